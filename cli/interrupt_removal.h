// The one file that an interrupt removes: the output that tavik created or
// truncated, or the temporary file tvk writes before renaming it into place.
// On SIGINT, SIGTERM or SIGHUP the handler removes the armed file, restores
// the signal's default action and raises it again, so the process ends with
// that signal's status. It calls only unlink, sigaction and raise, so it is
// safe whichever thread receives the signal.
#pragma once

#include <signal.h>

namespace tavik {

// Installs the handlers (a signal ignored when the process started stays
// ignored). Call once, before any file is armed and before any worker
// thread starts.
void install_removal_on_interrupt();

// The three signals, for blocking them while a file is made and armed, so
// that none comes between the two.
sigset_t interrupt_signals();

// Arms the removal of path (copied; at most PATH_MAX bytes, else nothing is
// armed and false comes back). One file at a time.
bool arm_removal(const char* path);

// The file is no longer removed on an interrupt.
void disarm_removal();

}  // namespace tavik
