#include "engine/codec/block_codec.h"

#include <algorithm>

#include <cstring>

#include "base/crc32c.h"
#include "base/limits.h"
#include "bwt/bwt_inverse.h"
#include "bwt/period.h"
#include "bwt/unique_rotation_sort.h"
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

bool PrepareScratch::ready(int len) {
  const auto n = static_cast<std::size_t>(len);
  if (!ws) ws.reset(try_new<TwoStageWorkspace>());
  return ws && last_col.reserve(n + kCodedSlack) && table.reserve(n);
}

namespace {

// The doubling-sort mode: a block whose rotations all differ has one order,
// which a suffix sort of the block rotated to its least rotation gives
// fastest; a periodic block goes to the doubling sort itself.
int doubling_sort(uint8_t* block, int len, const SortPlan& plan, bool periodic, PrepareScratch& s,
                  Failure* failure) {
  if (!periodic) {
    // The two-stage sort is the faster where it finishes. Since only the
    // order counts here, it may go deeper than the rule's give-up: most
    // blocks of binaries on which the rule would give up have repeats a
    // little over its depth, and finish so sooner than the suffix sort. A
    // block the rule gave up on goes straight to the suffix sort.
    if (plan.any_exact_sort && !plan.gave_up_before) {
      const int primary_row = two_stage_sort(s.last_col.data(), block, s.table.data(), len, *s.ws, nullptr,
                                             two_stage_deep_limits(len));
      if (primary_row >= 0) return primary_row;
    }
    std::memcpy(block + len, block, static_cast<std::size_t>(len));
    const int primary_row =
        unique_rotation_sort(s.last_col.data(), block, reinterpret_cast<int32_t*>(s.table.data()), len);
    if (primary_row < 0) failure->status = Status::kOutOfMemory;
    return primary_row;
  }
  if (!s.ls_ws) s.ls_ws.reset(try_new<LsSortWorkspace>());
  if (!s.ls_ws || !s.group.reserve(static_cast<std::size_t>(len))) {
    failure->status = Status::kOutOfMemory;
    return kSortOutOfMemory;
  }
  const int primary_row =
      ls_sort(s.last_col.data(), block, reinterpret_cast<int32_t*>(s.table.data()), s.group.data(), len, *s.ls_ws);
  if (primary_row == kSortInconsistent) {
    *failure = {Status::kInternalError, s.ls_ws->error_row, s.ls_ws->error_group};
  } else if (primary_row < 0) {
    failure->status = Status::kOutOfMemory;
  }
  return primary_row;
}

}  // namespace

Failure prepare(uint8_t* coded, uint8_t* block, int len, const SortPlan& plan, bool want_crc,
                PrepareScratch& scratch, BlockFacts* facts, Prepared* out, StageTimes* times) {
  Failure failure;
  *out = Prepared{};
  if (want_crc && !facts->crc_known) {
    facts->crc = crc32c(0, block, static_cast<std::size_t>(len));
    facts->crc_known = true;
  }
  if (!facts->period_known && (plan.doubling || plan.any_exact_sort)) {
    facts->periodic = smallest_period(block, len) != 0;
    facts->period_known = true;
  }
  long long start = now(times);
  int primary_row;
  if (plan.doubling) {
    primary_row = doubling_sort(block, len, plan, facts->periodic, scratch, &failure);
  } else {
    primary_row = two_stage_sort(scratch.last_col.data(), block, scratch.table.data(), len, *scratch.ws,
                                 plan.cancel);
    if (primary_row == kSortCancelled || primary_row == kSortGaveUp) {
      out->cancelled = primary_row == kSortCancelled;
      out->gave_up = primary_row == kSortGaveUp;
      if (times != nullptr) times->sort_ms += now(times) - start;
      return failure;
    }
    if (primary_row < 0) failure.status = Status::kOutOfMemory;
  }
  if (times != nullptr) times->sort_ms += now(times) - start;
  if (failure.status != Status::kOk) return failure;
  out->primary = primary_row;

  start = now(times);
  mtf_encode(scratch.last_col.data(), scratch.last_col.data(), len);
  if (times != nullptr) times->mtf_ms += now(times) - start;

  start = now(times);
  int m = rle_encode(coded, scratch.last_col.data(), len, kRunThreshold);
  out->rle_flag = m < len ? 1 : 0;
  if (out->rle_flag == 0) {  // the run-length form is not shorter: keep the values
    std::memcpy(coded, scratch.last_col.data(), static_cast<std::size_t>(len));
    m = len;
  }
  out->coded_len = m;
  if (times != nullptr) times->rle_ms += now(times) - start;
  return failure;
}

Failure code(uint8_t* dst, const uint8_t* values, int n, Model& model, Histories& hist, int* payload_len,
             StageTimes* times) {
  Failure failure;
  const long long start = now(times);
  *payload_len = range_encode_block(dst, values, n, model, hist);
  if (times != nullptr) times->range_ms += now(times) - start;
  // The record's length field has 24 bits; a longer payload cannot be
  // stored, and a truncated one would be lost data.
  if (*payload_len > kMaxField24) failure.status = Status::kBlockTooLarge;
  return failure;
}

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
