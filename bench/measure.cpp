// measure: runs one command and reports its wall time and peak memory.
//
//   measure RESULT_FILE TIMEOUT_SECONDS PROGRAM [ARGS...]
//
// Forks, executes PROGRAM with the standard streams it was given, waits for
// it with wait4 and writes one line to RESULT_FILE:
//   <exit status or "timeout"> <wall nanoseconds> <ru_maxrss KiB>
//
// Why a separate program: a child's ru_maxrss starts from the resident size
// of the process it was forked from (the copied address space counts until
// exec, and the kernel keeps the larger figure across exec). Forked from the
// Python driver the floor would be its ~16 MiB; forked from this small static
// program it is well under 1 MiB, so the peak of a small tool is its own.
// The driver pins this program to one core; the child inherits that.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t timed_out = 0;
pid_t child = -1;

void on_alarm(int) {
  timed_out = 1;
  if (child > 0) kill(child, SIGKILL);
}

long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: measure RESULT_FILE TIMEOUT_SECONDS PROGRAM [ARGS...]\n");
    return 2;
  }
  const char* result_path = argv[1];
  const unsigned timeout = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));

  struct sigaction sa{};
  sa.sa_handler = on_alarm;
  sigaction(SIGALRM, &sa, nullptr);

  const long long start = now_ns();
  child = fork();
  if (child < 0) {
    std::perror("fork");
    return 2;
  }
  if (child == 0) {
    execvp(argv[3], argv + 3);
    std::perror(argv[3]);
    _exit(127);
  }
  if (timeout > 0) alarm(timeout);

  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0) {
  }
  const long long wall = now_ns() - start;
  alarm(0);

  FILE* out = std::fopen(result_path, "w");
  if (out == nullptr) {
    std::perror(result_path);
    return 2;
  }
  if (timed_out) {
    std::fprintf(out, "timeout");
  } else if (WIFEXITED(status)) {
    std::fprintf(out, "%d", WEXITSTATUS(status));
  } else {
    std::fprintf(out, "signal%d", WTERMSIG(status));
  }
  std::fprintf(out, " %lld %ld\n", wall, usage.ru_maxrss);
  std::fclose(out);
  return 0;
}
