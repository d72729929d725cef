#include "cli/report.h"

#include "cli/messages.h"

namespace tavik {

void ProgressReport::block(const BlockReport& report) {
  if (decoding_) {
    decompressed(report);
  } else {
    compressed(report);
  }
}

void ProgressReport::done(long long ms) { std::fprintf(to_, kProgDone, static_cast<double>(ms) * 0.001); }

void ProgressReport::compressed(const BlockReport& r) {
  std::fprintf(to_, kProgInput, r.input_length);
  if (r.sort == BlockReport::Sort::kDoubling) {
    std::fputs(kLabelLsSort, to_);
  } else {
    std::fputs(kLabelTwoStageSort, to_);
    // The two-stage sort gave up on this block; the doubling sort took over.
    if (r.sort == BlockReport::Sort::kFallback) std::fputs(kProgFallback, to_);
  }
  done(r.sort_ms);
  std::fputs(kLabelMtfEncode, to_);
  done(r.mtf_ms);
  std::fputs(kLabelRleEncode, to_);
  if (r.rle_used) {
    done(r.rle_ms);
  } else {
    std::fputs(kProgRleSkipped, to_);
  }
  std::fputs(kLabelRangeEncode, to_);
  done(r.range_ms);
  std::fprintf(to_, kProgOutput, r.output_length);
}

// A damaged block shows the stages it went through and the label of the
// one that found the damage, as the message on standard error follows.
void ProgressReport::decompressed(const BlockReport& r) {
  using Stage = BlockReport::Stage;
  std::fprintf(to_, kProgInput, r.input_length);
  std::fputs(kLabelRangeDecode, to_);
  if (r.failed_at == Stage::kRangeDecode) return;
  done(r.range_ms);
  if (r.rle_used) {
    std::fputs(kLabelRleDecode, to_);
    if (r.failed_at == Stage::kRleDecode) return;
    done(r.rle_ms);
  } else {
    std::fputs(kProgRleDecodeSkipped, to_);
  }
  if (r.failed_at == Stage::kIndexCheck) return;
  std::fputs(kLabelMtfDecode, to_);
  if (r.failed_at == Stage::kMtfDecode) return;
  done(r.mtf_ms);
  std::fputs(kLabelBwtDecode, to_);
  if (r.failed_at == Stage::kInverse) return;
  done(r.inverse_ms);
  std::fprintf(to_, kProgOutput, r.output_length);
}

}  // namespace tavik
