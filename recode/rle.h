// Run-length code for runs of equal move-to-front values of 2 and more.
#pragma once

#include <cstdint>

namespace tavik {

// The run threshold both block loops use.
inline constexpr int kRunThreshold = 7;

// Codes len >= 1 bytes of src into dst, which must have room for
// len + run_threshold + 1 bytes. Returns the coded length, or len + 1 when the
// coder stopped early because the coded form is not shorter. The caller uses
// the coded form only when the result is below len. dst and src are separate.
int rle_encode(uint8_t* dst, const uint8_t* src, int len, int run_threshold);

// Decodes len >= 1 coded bytes of src into dst, which has room for dst_room
// bytes. Returns the decoded length, or -1 for a damaged stream (a count that
// lies past the end of src, or a run that would overflow dst_room). Never
// reads or writes outside the two buffers.
int rle_decode(uint8_t* dst, int dst_room, const uint8_t* src, int len, int run_threshold);

// The length rle_decode gives for the same arguments, -1 exactly where it
// fails, without writing anything: a block's length is known before it is
// decoded.
int rle_decoded_length(int dst_room, const uint8_t* src, int len, int run_threshold);

}  // namespace tavik
