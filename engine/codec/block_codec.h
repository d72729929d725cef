// One block through the stages, in their order, with no threads: the only
// place that writes that order. The encoder's and decoder's jobs call these
// functions on their workers (or the driving thread), and so do the
// benchmarks and tests that need a block's coded values or its restoration.
//
// Decoding a block is two steps: read_values (range decoding from a start
// state, then the checks that need no more than the values) and restore
// (run-length and move-to-front decoding, the inverse transform, the
// checksum). Every buffer is the caller's; nothing here allocates, prints or
// touches state beyond its arguments.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/status.h"
#include "entropy/model.h"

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
