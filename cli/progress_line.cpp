/*
 * Keeps one status line up to date by overwriting it in place. Updates count only after start(),
 * and drawing waits for the quiet period, then for the redraw interval. The width of the last
 * drawn line is the shared state: drawing uses it to cover leftovers, finish() to blank the line,
 * and zero means nothing needs erasing.
 */
#include "cli/progress_line.h"

#include <unistd.h>

namespace tavik {

namespace {

constexpr auto kQuietStart = std::chrono::seconds(1);
constexpr auto kRedrawInterval = std::chrono::milliseconds(200);

double megabytes(uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

}  // namespace

ProgressLine::ProgressLine(bool enabled, std::FILE* stream, const char* label)
    : enabled_(enabled), stream_(stream), label_(label) {}

ProgressLine::~ProgressLine() { finish(); }

bool ProgressLine::wanted(bool verbose) { return !verbose && isatty(STDERR_FILENO) == 1; }

void ProgressLine::start(uint64_t total) {
  total_ = total;
  start_ = Clock::now();
  started_ = true;
}

void ProgressLine::update(uint64_t done) {
  if (!enabled_ || !started_) return;
  const Clock::time_point now = Clock::now();
  if (now - start_ <= kQuietStart) return;
  // With nothing on the line the interval is not applied, so the first draw, or one after
  // finish(), comes at once.
  if (shown_ > 0 && now - last_draw_ < kRedrawInterval) return;
  draw(done, now);
}

void ProgressLine::draw(uint64_t done, Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = seconds > 0 ? megabytes(done) / seconds : 0.0;
  char line[128];
  int length;
  if (total_ > 0) {
    // Clamped so that an input that grew past its starting size stays at 100%; the division rounds
    // down, so 999 of 1000 bytes shows 99%.
    const uint64_t shown_done = done < total_ ? done : total_;
    const int percent = static_cast<int>(shown_done * 100 / total_);
    length = std::snprintf(line, sizeof line, "%s: %.1f / %.1f MB  %3d%%  %.1f MB/s",
                           label_, megabytes(shown_done), megabytes(total_), percent, rate);
  } else {
    length = std::snprintf(line, sizeof line, "%s: %.1f MB  %.1f MB/s", label_, megabytes(done),
                           rate);
  }
  if (length < 0) return;
  if (length >= static_cast<int>(sizeof line)) length = static_cast<int>(sizeof line) - 1;
  // Spaces cover what a longer earlier line left.
  const int pad = shown_ > length ? shown_ - length : 0;
  std::fprintf(stream_, "\r%s%*s", line, pad, "");
  // Printed again so the cursor ends right after the text, not after the padding.
  if (pad > 0) std::fprintf(stream_, "\r%s", line);
  std::fflush(stream_);
  shown_ = length;
  last_draw_ = now;
}

void ProgressLine::finish() {
  if (shown_ == 0) return;
  std::fprintf(stream_, "\r%*s\r", shown_, "");
  std::fflush(stream_);
  shown_ = 0;
}

}  // namespace tavik
