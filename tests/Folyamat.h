// Runs the built program as a user would and collects what it left behind.
#ifndef TABLAJOIN_TESTS_FOLYAMAT_H_
#define TABLAJOIN_TESTS_FOLYAMAT_H_

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct Futas {
  int allapot = -1;                  // exit status, or -1 when it did not exit normally
  std::string kimenet, hibakimenet;  // standard output and standard error
};

inline std::string Tartalom(const std::filesystem::path& ut) {
  std::ifstream f(ut, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void Letrehoz(const std::filesystem::path& ut, const std::string& tartalom) {
  std::ofstream(ut, std::ios::binary) << tartalom;
}

// Runs `program` with `argumentumok` in the folder `hol`, standard input
// closed to /dev/null.
inline Futas Futtat(const std::string& program, const std::vector<std::string>& argumentumok,
                    const std::filesystem::path& hol) {
  std::filesystem::path ki = hol / ".stdout", hiba = hol / ".stderr";
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(hol.c_str()) != 0) _exit(127);
    int be = open("/dev/null", O_RDONLY);
    int k = open(ki.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int h = open(hiba.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(be, 0);
    dup2(k, 1);
    dup2(h, 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : argumentumok) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  Futas f;
  f.allapot = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  f.kimenet = Tartalom(ki);
  f.hibakimenet = Tartalom(hiba);
  std::filesystem::remove(ki);
  std::filesystem::remove(hiba);
  return f;
}

// A fresh empty folder under the system's temporary folder, removed on
// destruction.
class Munkamappa {
 public:
  Munkamappa() {
    std::string minta = (std::filesystem::temp_directory_path() / "tablajoin-XXXXXX").string();
    ut_ = mkdtemp(minta.data());
  }
  ~Munkamappa() { std::filesystem::remove_all(ut_); }
  const std::filesystem::path& ut() const { return ut_; }
  std::filesystem::path operator/(const std::string& nev) const { return ut_ / nev; }

 private:
  std::filesystem::path ut_;
};

#endif  // TABLAJOIN_TESTS_FOLYAMAT_H_
