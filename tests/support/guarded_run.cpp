#include "support/guarded_run.h"

#include <string>
#include <vector>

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
