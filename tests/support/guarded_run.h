// Running the tavik executable on hostile input: with a deadline, and with
// sanitizer reports made distinguishable from tavik's own exit status 1.
#pragma once

#include <string>
#include <vector>

#include "support/process.h"

namespace tavik_test {

// Exit status that a sanitizer-instrumented tavik uses for a report
// (AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer, ThreadSanitizer).
inline constexpr int kSanitizerExitStatus = 86;
// Status of a run that did not end before its deadline (128 + SIGALRM).
inline constexpr int kDeadlineStatus = 128 + 14;

// Like run_tavik, but the process is killed by SIGALRM when it runs longer
// than timeout_seconds, and sanitizer reports end it with kSanitizerExitStatus.
RunResult run_tavik_guarded(const std::vector<std::string>& args, unsigned timeout_seconds);

// Why a run does not look like tavik ending normally on its own ("" when it
// does): a signal, the deadline, a sanitizer report, an unexpected status.
std::string misbehaviour(const RunResult& r);

}  // namespace tavik_test
