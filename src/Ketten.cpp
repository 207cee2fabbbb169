#include "Ketten.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

void Ketten(bool parhuzamosan, const std::function<void(int resz)>& resz) {
  std::thread segito;
  std::exception_ptr segito_hibaja;
  if (parhuzamosan) {
    try {
      segito = std::thread([&] {
        try {
          resz(1);
        } catch (...) {
          segito_hibaja = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: the caller's will do both.
    }
  }
  try {
    resz(0);
  } catch (...) {
    if (segito.joinable()) segito.join();
    throw;
  }
  if (!segito.joinable()) return resz(1);
  segito.join();
  if (segito_hibaja) std::rethrow_exception(segito_hibaja);
}

void KettenFelezve(size_t n, const std::function<void(size_t eleje, size_t vege)>& tartomany) {
  const size_t fel = n / 2;
  Ketten(n >= kKettenSorok, [&](int resz) { resz == 0 ? tartomany(0, fel) : tartomany(fel, n); });
}

namespace {

// Whose turn it is to hand bytes to the shared sink.
class Sorrend {
 public:
  // Waits until chunk c may go out; false if the work was called off.
  bool Var(size_t c) {
    std::unique_lock<std::mutex> zar(zar_);
    valtas_.wait(zar, [&] { return soron_ == c || megszakitva_; });
    return soron_ == c;
  }
  void Kesz(size_t c) {
    {
      std::lock_guard<std::mutex> zar(zar_);
      soron_ = c + 1;
    }
    valtas_.notify_all();
  }
  void Megszakit() {
    {
      std::lock_guard<std::mutex> zar(zar_);
      megszakitva_ = true;
    }
    valtas_.notify_all();
  }

 private:
  std::mutex zar_;
  std::condition_variable valtas_;
  size_t soron_ = 0;
  bool megszakitva_ = false;
};

}  // namespace

void KettenIr(Kimenet& ki, size_t db, bool parhuzamosan,
              const std::function<void(size_t c, Kimenet& helyi)>& darab) {
  Sorrend sorrend;
  std::atomic<size_t> kovetkezo{0};
  Ketten(parhuzamosan, [&](int) {
    size_t c = 0;
    // A chunk larger than this buffer goes out in pieces, each in its turn.
    Kimenet helyi([&](std::string_view s) {
      if (!sorrend.Var(c)) return false;
      ki.Ir(s);
      return ki.Ok();
    });
    try {
      // Each thread takes the next chunk free: a thread alone takes them all.
      while ((c = kovetkezo.fetch_add(1)) < db) {
        darab(c, helyi);
        helyi.Flush();
        if (!sorrend.Var(c)) return;
        sorrend.Kesz(c);
      }
    } catch (...) {
      sorrend.Megszakit();
      throw;
    }
  });
}
