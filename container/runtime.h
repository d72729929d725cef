// Run settings and the process-wide helpers every stage may use: the one
// allocator and the one way a run ends on a failure.
#pragma once

#include <cstddef>
#include <string>

namespace tavik {

// Run settings, filled by parse_options before anything else runs. The block
// drivers change only opt_ls_sort (after a fallback to the doubling sort) and
// block_factor (taken from the file header when decompressing).
extern int opt_encode;
extern int opt_decode;
extern int opt_ls_sort;
extern int opt_verbose;
extern int block_factor;  // n of block_size = n * 512 KiB; 0 until -b or the default sets it
extern std::string in_path;
extern std::string out_path;

// Resets every run setting to its value before parsing (for drivers that run
// several times in one process, such as tests and fuzz targets).
void reset_settings();

// Allocates size bytes. On failure prints "Out of Memory" and ends the run
// with status 1, so the result is never null. A request for 0 bytes is valid.
void* xmalloc(std::size_t size);

// Prints a printf-style message on standard error and ends the run with
// status 1. Output already written to the output file stays.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Called by fail before its message is printed (null: nothing), so that a
// progress line can be erased first.
void set_before_failure_message(void (*hook)());

// Ends the run with the given status without a message (the usage text path).
[[noreturn]] void end_run(int status);

// What end_run does. The default calls exit(status); an in-process driver
// (a fuzz target) may install a handler that unwinds instead. The handler
// must not return.
using EndRunHandler = void (*)(int status);
void set_end_run_handler(EndRunHandler handler);

// Milliseconds since the process started, for the progress report.
long long clock_ms();

}  // namespace tavik
