#include "cli/report.h"

#include "cli/messages.h"

namespace tavik {

void ProgressReport::block(const tavik_block_report& report) {
  if (decoding_) {
    decompressed(report);
  } else {
    compressed(report);
  }
}

void ProgressReport::done(long long ms) { std::fprintf(to_, kProgDone, static_cast<double>(ms) * 0.001); }

void ProgressReport::compressed(const tavik_block_report& r) {
  std::fprintf(to_, kProgInput, r.input_length);
  if (r.sort == TAVIK_SORT_DOUBLING) {
    std::fputs(kLabelLsSort, to_);
  } else {
    std::fputs(kLabelTwoStageSort, to_);
    // The two-stage sort gave up on this block; the doubling sort took over.
    if (r.sort == TAVIK_SORT_FALLBACK) std::fputs(kProgFallback, to_);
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
void ProgressReport::decompressed(const tavik_block_report& r) {
  std::fprintf(to_, kProgInput, r.input_length);
  std::fputs(kLabelRangeDecode, to_);
  if (r.failed_at == TAVIK_STAGE_RANGE_DECODE) return;
  done(r.range_ms);
  if (r.rle_used) {
    std::fputs(kLabelRleDecode, to_);
    if (r.failed_at == TAVIK_STAGE_RLE_DECODE) return;
    done(r.rle_ms);
  } else {
    std::fputs(kProgRleDecodeSkipped, to_);
  }
  if (r.failed_at == TAVIK_STAGE_INDEX_CHECK) return;
  std::fputs(kLabelMtfDecode, to_);
  done(r.mtf_ms);
  std::fputs(kLabelBwtDecode, to_);
  if (r.failed_at == TAVIK_STAGE_INVERSE) return;
  done(r.inverse_ms);
  // A block that disagrees with its tag has gone through every stage, but
  // its bytes are not the file's.
  if (r.failed_at == TAVIK_STAGE_CHECK) return;
  std::fprintf(to_, kProgOutput, r.output_length);
}

}  // namespace tavik
