// One block through the stages, in their order, with no threads: the only
// place that writes that order. The encoder's and decoder's jobs call these
// functions on their workers (or the driving thread), and so do the
// benchmarks and tests that need a block's coded values or its restoration.
//
// Encoding a block is two steps: prepare (its CRC and period, the rotation
// sort, move-to-front and run-length coding) and code (range coding from a
// start state). Decoding is two steps: read_values (range decoding from a start
// state, then the checks that need no more than the values) and restore
// (run-length and move-to-front decoding, the inverse transform, the
// checksum). Every buffer is the caller's; nothing here allocates, prints or
// touches state beyond its arguments.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/memory.h"
#include "base/status.h"
#include "bwt/ls_sort.h"
#include "bwt/two_stage_sort.h"
#include "entropy/model.h"
#include "recode/rle.h"

namespace tavik {

// Milliseconds spent in each stage, added to by the functions below when
// clock_ms is set (null: no times are taken).
struct StageTimes {
  long long (*clock_ms)() = nullptr;
  long long sort_ms = 0, mtf_ms = 0, rle_ms = 0, range_ms = 0, inverse_ms = 0;
};

// The stage that found a block damaged.
enum class BlockStage { kNone, kRangeDecode, kRleDecode, kIndexCheck, kInverse, kCheck };

struct BlockFailure {
  Status status = Status::kOk;
  BlockStage stage = BlockStage::kNone;
  int detail = 0;  // a range decoding error: the size of the table with no slot
};

// ---- Encoding ----------------------------------------------------------

// How prepare sorts a block's rotations.
struct SortPlan {
  // false: the two-stage sort, which may give up on a block too repetitive
  // for it or stop when *cancel is set; true: the doubling-sort mode.
  bool doubling = false;
  const std::atomic<bool>* cancel = nullptr;
  // The doubling-sort mode when nothing reports which sort ran: a block whose
  // rotations all differ has one order, so any exact sort may give it (the
  // two-stage sort with a deeper give-up first, unless it gave up already).
  bool any_exact_sort = false;
  bool gave_up_before = false;
};

// What prepare learns of a block that a later run of it (a block sorted
// again after a give-up) need not learn again. Set known to false first.
struct BlockFacts {
  bool crc_known = false;
  uint32_t crc = 0;         // CRC-32C of the block, when want_crc
  bool period_known = false;
  bool periodic = false;    // some rotations are equal
};

// Scratch of prepare for blocks of up to len bytes; the caller's, reused.
// The doubling sort's tables are taken on its first use.
struct PrepareScratch {
  std::unique_ptr<TwoStageWorkspace> ws;
  std::unique_ptr<LsSortWorkspace> ls_ws;
  Buffer<uint8_t> last_col;  // the last column, then its move-to-front values
  Buffer<uint32_t> table;    // rot_ptr, suffix array, ls_index
  Buffer<int32_t> group;     // ls_group
  bool ready(int len);       // false when the memory cannot be had
};

// Room after the coded values that prepare writes, for the run-length
// coder's look-ahead.
inline constexpr std::size_t kCodedSlack = kRunThreshold + 16;

struct Prepared {
  int primary = 0;    // the row of the unrotated block
  int coded_len = 0;  // values written
  int rle_flag = 0;   // 1: they are the run-length form
  // The two-stage sort gave up on the block (or was stopped): nothing was
  // written, and the block is to be sorted again in the doubling-sort mode.
  bool gave_up = false;
  bool cancelled = false;
};

// Turns a block into the values the range coder codes.
// Pre: block[0 .. len) holds the block, with room for 2 * len bytes (the
//   suffix sort reads a doubled copy); coded has room for len + kCodedSlack
//   bytes; scratch is ready(len); facts as left by an earlier run for this
//   block, or fresh.
// Post: unless gave_up or cancelled (or a failure: kOutOfMemory, or
//   kInternalError of the doubling sort with its row and group), coded
//   holds out->coded_len values: the block's sorted last column recoded by
//   move-to-front, in its run-length form when that is shorter; facts hold
//   the block's CRC (when want_crc) and whether it is periodic.
Failure prepare(uint8_t* coded, uint8_t* block, int len, const SortPlan& plan, bool want_crc,
                PrepareScratch& scratch, BlockFacts* facts, Prepared* out, StageTimes* times);

// Range codes a block's values from a start state.
// Pre: values[0 .. n) from prepare; hist the histories the blocks before
//   left; dst has room for max_payload_length(n) bytes.
// Post: dst holds the payload and the result is its length, hist the
//   histories after the block; or kBlockTooLarge when the payload does not
//   fit a record's 24-bit length.
Failure code(uint8_t* dst, const uint8_t* values, int n, Model& model, Histories& hist, int* payload_len,
             StageTimes* times);

// ---- Decoding ----------------------------------------------------------

// A block's values as range decoding gave them.
struct BlockValues {
  int coded = 0;  // values in the buffer (the run-length form's, when rle)
  int len = 0;    // bytes of the block they stand for
};

// Range decodes one record's coder bytes and checks what the values say.
// Pre: payload[0 .. payload_len) are the record's coder bytes (without a
//   tag); hist holds the coder's histories at the block's start; dst has
//   room for block_size values and the recoding stages' slack.
// Post: on success dst holds values->coded values, values->len is the
//   block's length (the run-length form measured, not expanded), the
//   primary index lies inside the block, hist holds the histories after the
//   block, and *used (when not null) the coder bytes read. On failure, the
//   stage and status that refused it.
BlockFailure read_values(uint8_t* dst, int block_size, const uint8_t* payload, int payload_len, bool rle,
                         int primary_index, Model& model, Histories& hist, BlockValues* values,
                         StageTimes* times, int* used = nullptr);

// Restores a block from its values.
// Pre: values came from read_values with the same rle and primary_index;
//   src holds them (values.coded of them); last_col has room for
//   restore_last_col_room(values.len) bytes and table for
//   restore_table_words(values.len) words; dst has room for values.len
//   bytes (dst may be src).
// Post: dst holds the block's values.len bytes and *crc (when not null)
//   their CRC-32C; or the inverse transform found the values damaged.
BlockFailure restore(uint8_t* dst, const uint8_t* src, BlockValues values, bool rle, int primary_index,
                     uint8_t* last_col, uint32_t* table, StageTimes* times, uint32_t* crc);

std::size_t restore_last_col_room(int len);
std::size_t restore_table_words(int len);

}  // namespace tavik
