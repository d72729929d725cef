#include "engine/codec/block_codec.h"

#include <algorithm>

#include "base/crc32c.h"
#include "bwt/bwt_inverse.h"
#include "entropy/range_coder.h"
#include "recode/mtf.h"
#include "recode/rle.h"

namespace tavik {

namespace {

// Room past the end of the value buffers, which the vector loops of the
// recoding stages may read.
constexpr std::size_t kSlack = 64;

long long now(const StageTimes* t) { return t != nullptr && t->clock_ms != nullptr ? t->clock_ms() : 0; }

}  // namespace

BlockFailure read_values(uint8_t* dst, int block_size, const uint8_t* payload, int payload_len, bool rle,
                         int primary_index, Model& model, Histories& hist, BlockValues* values,
                         StageTimes* times, int* used) {
  BlockFailure f;
  long long start = now(times);
  const int m = range_decode_block(dst, block_size, payload, payload_len, model, hist, used);
  if (times != nullptr) times->range_ms += now(times) - start;
  if (m < 0) {
    f.status = m == kRangeOverrun ? Status::kDamaged : Status::kRangeDecodeError;
    f.stage = BlockStage::kRangeDecode;
    if (m != kRangeOverrun) f.detail = -m;
    return f;
  }
  int n = m;
  if (rle) {
    start = now(times);
    n = m == 0 ? 0 : rle_decoded_length(block_size, dst, m, kRunThreshold);
    if (times != nullptr) times->rle_ms += now(times) - start;
    if (n < 0) {
      f.status = Status::kDamaged;
      f.stage = BlockStage::kRleDecode;
      return f;
    }
  }
  // The inverse transform needs a row that exists; an empty block is never
  // written by a compressor.
  if (primary_index >= n) {
    f.status = Status::kDamaged;
    f.stage = BlockStage::kIndexCheck;
    return f;
  }
  values->coded = m;
  values->len = n;
  return f;
}

BlockFailure restore(uint8_t* dst, const uint8_t* src, BlockValues values, bool rle, int primary_index,
                     uint8_t* last_col, uint32_t* table, StageTimes* times, uint32_t* crc) {
  BlockFailure f;
  const int len = values.len;
  long long start = now(times);
  if (rle) {
    // The length was measured by read_values; the values expand into the
    // last-column buffer and are move-to-front decoded there.
    rle_decode(last_col, len, src, values.coded, kRunThreshold);
    if (times != nullptr) times->rle_ms += now(times) - start;
    start = now(times);
    mtf_decode(last_col, last_col, len);
  } else {
    mtf_decode(last_col, src, len);
  }
  if (times != nullptr) times->mtf_ms += now(times) - start;

  start = now(times);
  const int restored = bwt_inverse_lanes(dst, last_col, table, primary_index, len);
  if (times != nullptr) times->inverse_ms += now(times) - start;
  if (restored != len) {
    f.status = Status::kDamaged;
    f.stage = BlockStage::kInverse;
    return f;
  }
  if (crc != nullptr) *crc = crc32c(0, dst, static_cast<std::size_t>(len));
  return f;
}

std::size_t restore_last_col_room(int len) {
  return std::max(static_cast<std::size_t>(len) + kSlack, bwt_inverse_lanes_src_room(len));
}

std::size_t restore_table_words(int len) { return bwt_inverse_lanes_work_words(len); }

}  // namespace tavik
