// How the front end ends a run and tells the time: the only place where
// tavik ends the process.
#pragma once

namespace tavik {

// Prints a printf-style message on standard error and ends the process with
// status 1. Standard output is flushed first; what was written to the
// output file stays.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Flushes standard output and standard error and ends the process with
// status: the one place where a run ends early.
[[noreturn]] void end_process(int status);

// Milliseconds since the process started, for the -v report.
long long clock_ms();

}  // namespace tavik
