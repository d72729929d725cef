#include "cli/interrupt_removal.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tavik {

namespace {

// The path is copied before the file is armed, so the handler reads only a
// finished buffer.
enum ArmState : int { kIdle = 0, kArmed = 1, kRemoving = 2, kRemoved = 3 };
char armed_path[PATH_MAX + 1];
std::atomic<int> arm_state{kIdle};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free flag");

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void remove_armed_and_reraise(int sig) {
  const int saved_errno = errno;
  int expected = kArmed;
  if (arm_state.compare_exchange_strong(expected, kRemoving)) {
    unlink(armed_path);
    arm_state.store(kRemoved);
  } else {
    // Another thread's handler may be removing the file: let it finish
    // before this signal ends the process.
    while (arm_state.load() == kRemoving) {
    }
  }
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  // Pending until this handler returns (the signal is blocked while it
  // runs), then the default action ends the process.
  raise(sig);
  errno = saved_errno;
}

}  // namespace

void install_removal_on_interrupt() {
  for (const int sig : kSignals) {
    struct sigaction old_action;
    if (sigaction(sig, nullptr, &old_action) == 0 && old_action.sa_handler == SIG_IGN) continue;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = remove_armed_and_reraise;
    // Another of the three arriving meanwhile waits for this handler.
    action.sa_mask = interrupt_signals();
    sigaction(sig, &action, nullptr);
  }
}

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kSignals) sigaddset(&set, sig);
  return set;
}

bool arm_removal(const char* path) {
  if (std::strlen(path) > PATH_MAX) return false;
  std::strcpy(armed_path, path);
  arm_state.store(kArmed);
  return true;
}

void disarm_removal() {
  int expected = kArmed;
  arm_state.compare_exchange_strong(expected, kIdle);
}

}  // namespace tavik
