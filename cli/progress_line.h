// One self-erasing progress line on standard error for long quiet runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace tavik {

// Shows bytes done (and the total with a percentage when the total is
// known) and the rate in MB/s, redrawn in place with a carriage return. It
// appears only when enabled, once the run has lasted longer than one second,
// and is erased by finish(). Disabled, every call returns at once. Used by
// one thread.
class ProgressLine {
 public:
  // enabled: standard error is a terminal and -v is not given (see
  // wanted()). stream: where the line goes (standard error). label: what
  // the line starts with, before ": " (kept by the caller while in use).
  explicit ProgressLine(bool enabled, std::FILE* stream = stderr, const char* label = "tavik");
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Whether a run should show the line: standard error is a terminal and
  // the stage report of -v is off.
  static bool wanted(bool verbose);

  // Starts the clock; total is the input size in bytes, 0 when unknown.
  void start(uint64_t total);
  // Input bytes done so far. Cheap: reads a clock, draws at most a few
  // times a second.
  void update(uint64_t done);
  // Erases the line if it is shown. Call before any message on the stream
  // and at the end of the run; update() may draw it again afterwards.
  void finish();

 private:
  using Clock = std::chrono::steady_clock;
  void draw(uint64_t done, Clock::time_point now);

  bool enabled_;
  std::FILE* stream_;
  const char* label_;
  uint64_t total_ = 0;
  Clock::time_point start_{};
  Clock::time_point last_draw_{};
  bool started_ = false;
  int shown_ = 0;  // characters on the line now; 0: nothing shown
};

}  // namespace tavik
