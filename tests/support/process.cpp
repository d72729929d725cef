/*
 * Forks a child that execs the tavik executable, and turns what it writes and how it ends into a
 * RunResult. Each runner builds its argument pointers before the fork, leaving the child to set up
 * descriptors, signals or limits and then exec. The runs that collect output drain it to the end
 * before they reap the child, while a background run discards it and leaves its process id to be
 * polled or waited for. Temporary directories, whole-file access, the corpus path and repeatable
 * random bytes support such tests.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tavik_test {

namespace {

// Reads out_fd into result.out and err_fd into result.err until both end
// (end of a pipe, or EIO once a terminal's last writer is gone), and closes
// them.
void read_both(int out_fd, int err_fd, RunResult& result) {
  // Both streams are polled together: reading one to its end first would hang once the child fills
  // the other pipe and blocks on it.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll");
    }
    for (int k = 0; k < 2; ++k) {
      // A hang-up without POLLIN also gets through here, so that read can return the remaining
      // bytes or report the end.
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      const ssize_t got = read(fds[k].fd, buf, sizeof buf);
      if (got > 0) {
        (k == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else {
        close(fds[k].fd);
        // poll ignores a negative descriptor and sets its revents to 0, so the finished stream can
        // stay in the array.
        fds[k].fd = -1;
        --open_fds;
      }
    }
  }
}

}  // namespace

// Status 127 can also come from the child's own setup: a failed chdir, setrlimit or exec ends it
// that way.
RunResult run_tavik_with(const std::vector<std::string>& args, const RunOptions& options) {
  std::string exe = options.program != nullptr ? options.program : TAVIK_EXE;
  // exec wants writable char pointers, hence the copies. The pointers lead into these strings,
  // which must not change once they are taken.
  std::vector<std::string> arg_copy = args;
  std::vector<char*> argv{exe.data()};
  for (auto& a : arg_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy;
  std::vector<char*> envp;
  if (options.env != nullptr) {
    env_copy = *options.env;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[0]);
    close(err_pipe[1]);
    const int null_in = open("/dev/null", O_RDONLY);
    if (null_in >= 0) dup2(null_in, 0);
    // _exit rather than exit, here and below: the forked copy must not flush the parent's buffered
    // output or run its exit handlers.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    if (options.timeout_seconds > 0) alarm(options.timeout_seconds);  // kept across exec
    if (options.address_space > 0) {
      // Soft and hard limit are both set, so an unprivileged child cannot raise the limit again.
      const rlimit limit{options.address_space, options.address_space};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
    }
    if (options.env != nullptr) {
      execve(exe.c_str(), argv.data(), envp.data());
    } else {
      execv(exe.c_str(), argv.data());
    }
    _exit(127);
  }
  // The parent has to drop its write ends, or read_both would never see the end of either pipe.
  close(out_pipe[1]);
  close(err_pipe[1]);
  RunResult result;
  // Drained before waitpid, since a child blocked on a full pipe would never exit.
  read_both(out_pipe[0], err_pipe[0], result);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.status = 128 + WTERMSIG(wstatus);
  }
  return result;
}

RunResult run_tavik(const std::vector<std::string>& args, const std::string& cwd) {
  RunOptions options;
  options.cwd = cwd;
  return run_tavik_with(args, options);
}

namespace {

// The result points into exe and args: both must stay alive and unmodified until exec.
std::vector<char*> argv_of(std::string& exe, std::vector<std::string>& args) {
  std::vector<char*> argv{exe.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// In a child before exec: what the test process ignores or blocks is not
// passed on.
void default_signals() {
  // exec resets caught signals by itself, but keeps ignored ones and the blocked mask.
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Exit status 3 gives 3, and death by SIGTERM (15) gives 143.
int status_of(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

}  // namespace

// Returns without waiting, so the caller has to reap the process with tavik_ended or wait_tavik.
int start_tavik(const std::vector<std::string>& args) {
  std::string exe = TAVIK_EXE;
  std::vector<std::string> arg_copy = args;
  std::vector<char*> argv = argv_of(exe, arg_copy);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    default_signals();
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

bool tavik_ended(int pid, int* status) {
  int wstatus = 0;
  pid_t got;
  while ((got = waitpid(pid, &wstatus, WNOHANG)) < 0 && errno == EINTR) {
  }
  // waitpid gives 0 while the child still runs, and *status is then left alone. Once this function
  // has returned true the child is reaped, and its pid must not be waited for again.
  if (got != pid) return false;
  *status = status_of(wstatus);
  return true;
}

int wait_tavik(int pid) {
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  return status_of(wstatus);
}

RunResult run_tavik_on_terminal(const std::vector<std::string>& args) {
  std::string exe = TAVIK_EXE;
  std::vector<std::string> arg_copy = args;
  std::vector<char*> argv = argv_of(exe, arg_copy);
  int master = -1;
  int terminal = -1;
  if (openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  int out_pipe[2];
  if (pipe(out_pipe) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    default_signals();
    // A session of its own detaches the child from the controlling terminal of the test run.
    setsid();
    dup2(out_pipe[1], 1);
    dup2(terminal, 2);
    const int null_in = open("/dev/null", O_RDONLY);
    if (null_in >= 0) dup2(null_in, 0);
    close(out_pipe[0]);
    close(out_pipe[1]);
    close(terminal);
    close(master);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  // With the parent's copy closed, the child's exit removes the last writer and the read on master
  // ends.
  close(terminal);
  RunResult result;
  read_both(out_pipe[0], master, result);
  result.status = wait_tavik(pid);
  return result;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavik-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the writable buffer of tmpl.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, as a destructor must not throw.
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

std::string corpus_dir() {
  // TAVIK_CORPUS wins and is returned unchecked; only the built-in directory has to exist.
  if (const char* env = std::getenv("TAVIK_CORPUS")) return env;
  std::error_code ec;
  if (std::filesystem::is_directory(TAVIK_CORPUS_DIR, ec)) return TAVIK_CORPUS_DIR;
  return "";
}

std::string random_bytes(std::size_t n, uint64_t seed) {
  std::string s(n, '\0');
  // A xorshift state of 0 would stay 0; the added 1 makes seed 0 start from 1, and its first byte
  // is then 0x40.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace tavik_test
