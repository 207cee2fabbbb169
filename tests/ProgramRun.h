// Runs the built program as a user would and collects what it left behind.
#ifndef TABLAJOIN_TESTS_PROGRAM_RUN_H_
#define TABLAJOIN_TESTS_PROGRAM_RUN_H_

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tablajoin {

struct RunResult {
  int status = -1;       // exit status, or -1 when it did not exit normally
  std::string out, err;  // standard output and standard error
};

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Runs `program` with `args` in the folder `dir`, standard input read from
// `input`, with the variables `env` ("NAME=VALUE") added to the
// environment; the program's own TABLAJOIN_ settings are cleared first, so
// that a user's do not change what the tests see.
inline RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                            const std::filesystem::path& dir,
                            const std::vector<std::string>& env = {},
                            const std::filesystem::path& input = "/dev/null") {
  std::filesystem::path out_path = dir / ".stdout", err_path = dir / ".stderr";
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    int in = open(input.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (const char* name :
         {"TABLAJOIN_QUIET", "TABLAJOIN_THREADS", "TABLAJOIN_MEMORY", "TABLAJOIN_TIMES"}) {
      unsetenv(name);
    }
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  RunResult f;
  f.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  f.out = ReadFile(out_path);
  f.err = ReadFile(err_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return f;
}

// A fresh empty folder under the system's temporary folder, removed on
// destruction.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tablajoin-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace tablajoin

#endif  // TABLAJOIN_TESTS_PROGRAM_RUN_H_
