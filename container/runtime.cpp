/*
 * Keeps the run's settings in globals and gives failures one way out. xmalloc and other callers
 * reach fail, which prints its message and hands over to end_run, and that calls whichever handler
 * is installed. reset_settings leaves the hook and the handler in place.
 */
#include "container/runtime.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "cli/messages.h"

namespace tavik {

int opt_encode = 0;
int opt_decode = 0;
int opt_ls_sort = 0;
int opt_verbose = 0;
int block_factor = 0;
std::string in_path;
std::string out_path;

void reset_settings() {
  opt_encode = opt_decode = opt_ls_sort = opt_verbose = 0;
  block_factor = 0;
  in_path.clear();
  out_path.clear();
}

void* xmalloc(std::size_t size) {
  // malloc(0) may return null, which the next line would take for exhausted memory, so an empty
  // request asks for one byte.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) fail("%s", kMsgOutOfMemory);
  return p;
}

namespace {
[[noreturn]] void exit_handler(int status) {
  std::fflush(stdout);
  std::exit(status);
}
EndRunHandler end_run_handler = exit_handler;
void (*before_failure_message)() = nullptr;
const auto process_start = std::chrono::steady_clock::now();
}  // namespace

void set_before_failure_message(void (*hook)()) { before_failure_message = hook; }

void set_end_run_handler(EndRunHandler handler) {
  end_run_handler = handler != nullptr ? handler : exit_handler;
}

[[noreturn]] void end_run(int status) {
  end_run_handler(status);
  std::abort();  // a handler that returns is a bug in the caller
}

[[noreturn]] void fail(const char* format, ...) {
  // The hook goes first and stdout is flushed before stderr is written, so progress text comes out
  // ahead of the message.
  if (before_failure_message != nullptr) before_failure_message();
  std::fflush(stdout);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
  end_run(1);
}

long long clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               process_start)
      .count();
}

}  // namespace tavik
