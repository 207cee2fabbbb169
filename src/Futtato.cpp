#include "Futtato.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Ketten.h"
#include "Kimenet.h"
#include "Lanc.h"
#include "Memoria.h"
#include "Olvaso.h"

namespace {

enum Allapot { kRendben = 0, kKevesParameter = 1, kFajlhiba = 2, kHibasBemenet = 3, kIrasHiba = 4 };

void Hiba(const std::string& uzenet) { std::fprintf(stderr, "tablajoin: %s\n", uzenet.c_str()); }

// A file's whole content, read once into memory.
struct Tartalom {
  NagyPuffer puffer;
  size_t hossz = 0;
  std::string_view Szoveg() const { return std::string_view(puffer.get(), hossz); }
};

// Reads the file at `ut`; a pipe works as well as a regular file. False with
// errno set when it cannot be opened or read.
bool FajltOlvas(const char* ut, Tartalom& tartalom, struct stat& allapot) {
  int fd = open(ut, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool jo = fstat(fd, &allapot) == 0;
  if (!jo) allapot.st_mode = 0;
  tartalom.puffer = NagyPuffer(S_ISREG(allapot.st_mode) ? static_cast<size_t>(allapot.st_size) + 1
                                                        : size_t{1} << 16);
  while (jo) {
    if (tartalom.hossz == tartalom.puffer.size()) {
      NagyPuffer nagyobb(2 * tartalom.hossz);
      std::memcpy(nagyobb.get(), tartalom.puffer.get(), tartalom.hossz);
      tartalom.puffer = std::move(nagyobb);
    }
    ssize_t n =
        read(fd, tartalom.puffer.get() + tartalom.hossz, tartalom.puffer.size() - tartalom.hossz);
    if (n == 0) break;
    if (n < 0 && errno != EINTR) jo = false;
    if (n > 0) tartalom.hossz += static_cast<size_t>(n);
  }
  int hibakod = errno;
  close(fd);
  errno = hibakod;
  return jo;
}

// Opens `ut` for writing and empties it, but only once it is known not to be
// the input: truncating first would destroy the input before it is read.
int KimenetetNyit(const char* ut, const struct stat& bemenet, std::string& ok) {
  int fd = open(ut, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    ok = std::strerror(errno);
    return -1;
  }
  struct stat allapot;
  bool rendszerhiba = fstat(fd, &allapot) != 0;
  if (!rendszerhiba && allapot.st_dev == bemenet.st_dev && allapot.st_ino == bemenet.st_ino) {
    ok = "it is the input file";
    close(fd);
    return -1;
  }
  // An empty file is left as it is: truncating it changes nothing, yet ext4
  // then takes the file for one being rewritten and writes all of it out to
  // disk at close, a third of a second per 700 MB of result.
  const bool tartalmas = S_ISREG(allapot.st_mode) && allapot.st_size > 0;
  rendszerhiba = rendszerhiba || (tartalmas && ftruncate(fd, 0) != 0);
  if (!rendszerhiba) return fd;
  ok = std::strerror(errno);
  close(fd);
  return -1;
}

bool MindetIr(int fd, std::string_view s, int& hibakod) {
  while (!s.empty()) {
    ssize_t n = write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      hibakod = errno;
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads the tables of `bemenet` while a helper thread copies it to `ki_fd`,
// with the line feed that separates it from the result: the copy is the
// kernel's work and the reading the program's, so they overlap. True when
// the copy was written; a fault in the input is rethrown only then, since a
// failed write is reported first.
bool MasolvaOlvas(std::string_view bemenet, int ki_fd, int& hibakod, std::vector<Tabla>& tablak) {
  bool masolva = true;
  std::exception_ptr olvasasi_hiba;
  Ketten(true, [&](int resz) {
    if (resz == 1) {
      masolva = MindetIr(ki_fd, bemenet, hibakod) && MindetIr(ki_fd, "\n", hibakod);
      return;
    }
    try {
      tablak = Beolvas(bemenet);
    } catch (...) {
      olvasasi_hiba = std::current_exception();
    }
  });
  if (masolva && olvasasi_hiba) std::rethrow_exception(olvasasi_hiba);
  return masolva;
}

// Everything after the files are open: the copy, the reading, the join and
// the result.
int Feldolgoz(const char* be_ut, Tartalom bemenet, const char* ki_ut, int ki_fd) {
  int hibakod = 0;
  Kimenet ki([&](std::string_view s) { return MindetIr(ki_fd, s, hibakod); });
  auto iras_hiba = [&] {
    Hiba(std::string(ki_ut) + ": " + std::strerror(hibakod));
    return kIrasHiba;
  };
  bemenet.hossz = SorvegeketIgazit(bemenet.puffer.get(), bemenet.hossz);

  std::vector<Tabla> tablak;
  try {
    if (!MasolvaOlvas(bemenet.Szoveg(), ki_fd, hibakod, tablak)) return iras_hiba();
  } catch (const OlvasasiHiba& h) {
    std::string hely = std::string(be_ut) + (h.sor() ? ":" + std::to_string(h.sor()) : "");
    Hiba(hely + ": " + h.what());
    return kHibasBemenet;
  }
  bemenet = Tartalom();

  Kiir(ki, Osszefuz(tablak), "result");
  if (!ki.Flush()) return iras_hiba();
  return kRendben;
}

int FuttatVedve(int argc, char* argv[]) {
  if (argc < 3) {
    std::fputs("Hianyzo parameter vagy nulla hosszu blokk.", stdout);
    return kKevesParameter;
  }
  const char* be_ut = argv[1];
  const char* ki_ut = argv[2];
  Tartalom bemenet;
  struct stat be_allapot;
  if (!FajltOlvas(be_ut, bemenet, be_allapot)) {
    std::fputs("A megadott bemeneti fajlt nem talalom!\n", stdout);
    Hiba(std::string(be_ut) + ": " + std::strerror(errno));
    return kFajlhiba;
  }
  std::string ok;
  int ki_fd = KimenetetNyit(ki_ut, be_allapot, ok);
  if (ki_fd < 0) {
    std::fputs("A megadott kimeneti fajlt nem tudom letrehozni!\n", stdout);
    Hiba(std::string(ki_ut) + ": " + ok);
    return kFajlhiba;
  }
  int allapot = Feldolgoz(be_ut, std::move(bemenet), ki_ut, ki_fd);
  if (close(ki_fd) != 0 && allapot != kIrasHiba) {
    Hiba(std::string(ki_ut) + ": " + std::strerror(errno));
    return kIrasHiba;
  }
  return allapot;
}

}  // namespace

int Futtat(int argc, char* argv[]) {
  try {
    return FuttatVedve(argc, argv);
  } catch (const std::bad_alloc&) {
    Hiba("out of memory");
  } catch (const std::length_error& e) {
    Hiba(e.what());
  }
  return kIrasHiba;
}
