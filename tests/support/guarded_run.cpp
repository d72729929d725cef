#include "support/guarded_run.h"

#include <string>
#include <vector>

extern char** environ;

namespace tavik_test {

namespace {

// The child's environment: ours, with every sanitizer's exit status set (kept
// after any options already given, so it wins). ThreadSanitizer also stops at
// its first report, so that a race ends the run with that status.
std::vector<std::string> child_environment() {
  const std::string code = "exitcode=" + std::to_string(kSanitizerExitStatus);
  struct Sanitizer {
    const char* variable;
    std::string options;
    bool seen;
  };
  Sanitizer sanitizers[] = {
      {"ASAN_OPTIONS=", code, false},
      {"UBSAN_OPTIONS=", code, false},
      {"TSAN_OPTIONS=", "halt_on_error=1:" + code, false},
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string var = *e;
    for (Sanitizer& s : sanitizers) {
      if (var.rfind(s.variable, 0) == 0) {
        var += ":" + s.options;
        s.seen = true;
      }
    }
    env.push_back(var);
  }
  for (const Sanitizer& s : sanitizers) {
    if (!s.seen) env.push_back(s.variable + s.options);
  }
  return env;
}

}  // namespace

RunResult run_tavik_guarded(const std::vector<std::string>& args, unsigned timeout_seconds) {
  const std::vector<std::string> env = child_environment();
  RunOptions options;
  options.timeout_seconds = timeout_seconds;
  options.env = &env;
  return run_tavik_with(args, options);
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
