// Range coder with 32-bit registers: codes the values of one block through
// the symbol model into a payload, and back.
//
// Re-entrant: a call touches only its arguments. Each call clears the
// tables of the Model it is given and reads and moves on the
// Histories it is given, from the start of the block to its end. Blocks of a
// file may therefore be coded at once by several threads, each with a Model
// of its own, when each is given the histories that the blocks before it
// leave (advance_histories computes them without coding).
#pragma once

#include <cstdint>

#include "entropy/model.h"

namespace tavik {

// Upper bound on the payload of a block of n values, proven as follows.
// Every decision starts with range >= 2^24 and leaves r * (freq + 1) with
// r = floor(range / total) > range / total - 1 >= range / total * (1 - total
// / 2^24), so a decision with coding total T shrinks the interval by at most
// T / (1 - T / 2^24). The coding totals are at most 833 (class), 1,030
// (group) and 2,175 (offset), so a value (at most three decisions) costs
// less than 30.8 bits. Since range stays below 2^32 and above 2^24, the bytes
// shifted out are fewer than the bits of shrinkage / 8, and the final four
// bytes follow: n values and EOB give at most floor((n + 1) * 3.85) + 4
// bytes; two more are spare. (range_coder.cpp checks the 30.8 bits from the
// model's limits at compile time.)
inline constexpr int64_t kPayloadBytesPerValueX100 = 385;
constexpr int64_t max_payload_length(int64_t n) {
  return (n + 1) * kPayloadBytesPerValueX100 / 100 + 6;
}

// Codes src[0 .. n) and EOB into dst, which must have room for
// max_payload_length(n) bytes. Clears model's tables first; hist
// holds the histories at the start of the block and receives those at its
// end. Returns the payload length. The payload's bytes depend on the values
// and on hist only.
int range_encode_block(uint8_t* dst, const uint8_t* src, int n, Model& model, Histories& hist);

// Failure results of range_decode_block besides -count (no slot held the
// quotient in a table of count symbols; count >= 2):
inline constexpr int kRangeOverrun = -1;  // payload ended early, or too many values

// Decodes the payload src[0 .. src_len) into dst (room for dst_room values).
// Returns the number of values before EOB; -count when a decision found no
// slot in a table of count symbols; kRangeOverrun when the payload would be
// read past its end or would yield more than dst_room values. Clears
// model's tables first; hist holds the histories at the start of
// the block and receives those at its end (on a failure: those after the
// last decision taken, of no further use). used, when not null, receives
// the payload bytes the decoder read: at the end of a payload that the
// encoder wrote, all of them.
int range_decode_block(uint8_t* dst, int dst_room, const uint8_t* src, int src_len, Model& model,
                       Histories& hist, int* used = nullptr);

// The coding loops behind the two functions above, by instruction set: one
// for every processor, and one for processors with AVX2, BMI1 and BMI2
// (range_coder_has_avx2 tells; x86 only: elsewhere the _avx2 functions run
// the baseline loops). They give the same payloads, values and results; the
// two functions above take the AVX2 loops where the processor has them.
bool range_coder_has_avx2();
int range_encode_block_baseline(uint8_t* dst, const uint8_t* src, int n, Model& model,
                                Histories& hist);
int range_decode_block_baseline(uint8_t* dst, int dst_room, const uint8_t* src, int src_len,
                                Model& model, Histories& hist, int* used = nullptr);
int range_encode_block_avx2(uint8_t* dst, const uint8_t* src, int n, Model& model,
                            Histories& hist);
int range_decode_block_avx2(uint8_t* dst, int dst_room, const uint8_t* src, int src_len,
                            Model& model, Histories& hist, int* used = nullptr);

}  // namespace tavik
