#include "cli/console.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace tavik {

namespace {
void (*before_failure)() = nullptr;
const auto process_start = std::chrono::steady_clock::now();
}  // namespace

void set_before_failure(void (*hook)()) { before_failure = hook; }

void fail(const char* format, ...) {
  if (before_failure != nullptr) before_failure();
  std::fflush(stdout);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
  std::exit(1);
}

long long clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               process_start)
      .count();
}

}  // namespace tavik
