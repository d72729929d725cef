// Helpers for tests that drive the real tavik executable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavik_test {

struct RunResult {
  int status = -1;      // exit status, or 128 + signal number when killed
  std::string out;      // standard output bytes
  std::string err;      // standard error bytes
};

// Runs the tavik executable with the given arguments (without the program
// name) in directory cwd (empty: the current one) and waits for it.
RunResult run_tavik(const std::vector<std::string>& args, const std::string& cwd = "");

struct RunOptions {
  std::string cwd;                             // empty: the current directory
  unsigned timeout_seconds = 0;                // SIGALRM after this long; 0: none
  const std::vector<std::string>* env = nullptr;  // the child's environment; null: ours
  std::size_t address_space = 0;  // the child's RLIMIT_AS in bytes, set before exec; 0: ours
  const char* program = nullptr;  // the executable run instead of tavik; null: tavik
};
RunResult run_tavik_with(const std::vector<std::string>& args, const RunOptions& options);

// Starts the tavik executable in the background, with standard input,
// output and error on /dev/null and the default action for every signal;
// returns its process id.
int start_tavik(const std::vector<std::string>& args);
// Whether the started run has ended; if so, *status is set as in RunResult.
bool tavik_ended(int pid, int* status);
// Waits for the started run and returns its status as in RunResult.
int wait_tavik(int pid);

// Runs tavik with its standard error on a pseudo-terminal and its standard
// output on a pipe; err holds what the terminal received.
RunResult run_tavik_on_terminal(const std::vector<std::string>& args);

// A fresh temporary directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

// Where the public corpora are, or "" when this checkout has none beside it.
std::string corpus_dir();

// Deterministic pseudo-random bytes.
std::string random_bytes(std::size_t n, uint64_t seed);

}  // namespace tavik_test
