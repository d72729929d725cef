// Range coder with 32-bit registers: codes the values of one block through
// the symbol model into a payload, and back.
#pragma once

#include <cstdint>

#include "entropy/freq_table.h"

namespace tavik {

// Upper bound on the payload of a block of n values, proven as follows.
// Every decision starts with range >= 2^24 and leaves r * (freq + 1) with
// r = floor(range / total) >= range / total * (1 - 2^-13), so it shrinks the
// interval by at most total / (1 - 2^-13). The coding totals stay below
// 833 (class), 1,030 (group) and 2,175 (offset), so a value (at most three
// decisions) costs at most log2(833 * 1030 * 2175) + 0.001 < 30.8 bits. Since
// range stays below 2^32, the bytes shifted out cannot exceed the bits of
// shrinkage / 8, and the final four bytes follow: n values and EOB give at
// most (n + 1) * 3.85 + 4 bytes, rounded up.
constexpr int64_t max_payload_length(int64_t n) { return (n + 1) * 385 / 100 + 6; }

// Codes src[0 .. n) and EOB into dst, which must have room for
// max_payload_length(n) bytes. Clears the model's tables first. Returns the
// payload length.
int range_encode_block(uint8_t* dst, const uint8_t* src, int n);

// Failure results of range_decode_block besides -count (no slot held the
// quotient in a table of count symbols; count >= 2):
inline constexpr int kRangeOverrun = -1;  // payload ended early, or too many values

// Decodes the payload src[0 .. src_len) into dst (room for dst_room values).
// Returns the number of values before EOB; -count when a decision found no
// slot in a table of count symbols; kRangeOverrun when the payload would be
// read past its end or would yield more than dst_room values. Clears the
// model's tables first.
int range_decode_block(uint8_t* dst, int dst_room, const uint8_t* src, int src_len);

// The inverse transform's walk over an earlier block, advanced one step per
// value by range_decode_block_walking: a walk waits on one memory load per
// step and the decoder on its arithmetic, so the two overlap on one core.
// Each step writes dst[done] from entry and moves entry to table[entry >> 8]
// (the table of bwt_inverse_table).
struct InverseWalk {
  const uint32_t* table;
  uint8_t* dst;
  uint32_t entry;
  int done;
  int len;
};

// range_decode_block, advancing walk by one step per decoded value (and not
// past walk->len). The result is that of range_decode_block.
int range_decode_block_walking(uint8_t* dst, int dst_room, const uint8_t* src, int src_len,
                               InverseWalk* walk);

// Adds one to the big-endian number in buf[0 .. pos).
void carry_propagate(uint8_t* buf, int pos);
// The symbol whose slot holds q (low 16 bits) in the consistent table t, or
// -1 when q lies at or beyond the coding total.
int freq_table_find(const FreqTable* t, uint32_t q);

}  // namespace tavik
