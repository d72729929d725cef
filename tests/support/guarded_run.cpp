#include "support/guarded_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace tavik_test {

namespace {

// The child's environment: ours, with the sanitizers' exit status set (kept
// after any options already given, so it wins).
std::vector<std::string> child_environment() {
  const std::string code = "exitcode=" + std::to_string(kSanitizerExitStatus);
  std::vector<std::string> env;
  bool asan = false;
  bool ubsan = false;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string var = *e;
    if (var.rfind("ASAN_OPTIONS=", 0) == 0) {
      var += ":" + code;
      asan = true;
    } else if (var.rfind("UBSAN_OPTIONS=", 0) == 0) {
      var += ":" + code;
      ubsan = true;
    }
    env.push_back(var);
  }
  if (!asan) env.push_back("ASAN_OPTIONS=" + code);
  if (!ubsan) env.push_back("UBSAN_OPTIONS=" + code);
  return env;
}

}  // namespace

RunResult run_tavik_guarded(const std::vector<std::string>& args, unsigned timeout_seconds) {
  std::string exe = TAVIK_EXE;
  std::vector<std::string> arg_copy = args;
  std::vector<char*> argv{exe.data()};
  for (auto& a : arg_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0) throw std::runtime_error("pipe");
  if (pipe(err_pipe) != 0) throw std::runtime_error("pipe");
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
    alarm(timeout_seconds);  // kept across execve: the deadline of the run
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  RunResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll");
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      const ssize_t got = read(fds[k].fd, buf, sizeof buf);
      if (got > 0) {
        (k == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else {
        close(fds[k].fd);
        fds[k].fd = -1;
        --open_fds;
      }
    }
  }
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

std::string misbehaviour(const RunResult& r) {
  if (r.err.find("Sanitizer") != std::string::npos ||
      r.err.find("runtime error") != std::string::npos || r.status == kSanitizerExitStatus) {
    return "sanitizer report (status " + std::to_string(r.status) + "):\n" + r.err;
  }
  if (r.status == kDeadlineStatus) return "no end before the deadline";
  if (r.status > 128) return "killed by signal " + std::to_string(r.status - 128);
  if (r.status != 0 && r.status != 1) return "exit status " + std::to_string(r.status);
  if (r.status == 1 && r.err.empty()) return "status 1 without a message";
  return "";
}

}  // namespace tavik_test
