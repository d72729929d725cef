/*
 * A failure prints its message, then leaves through the same flush and exit as any early end;
 * times count from one static start point.
 */
#include "cli/console.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace tavik {

namespace {
// Set during static initialization; a steady clock, so changing the system time cannot make
// elapsed times jump.
const auto process_start = std::chrono::steady_clock::now();
}  // namespace

void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Runs exit handlers and static destructors, but not the destructors of callers' locals.
  std::exit(status);
}

void fail(const char* format, ...) {
  std::fflush(stdout);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  end_process(1);
}

long long clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               process_start)
      .count();
}

}  // namespace tavik
