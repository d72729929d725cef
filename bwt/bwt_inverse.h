// Inverse block-sorting transform.
//
// Every form restores the walk over the rows from the primary row, one row
// per byte. For any block that a sort produced, the walk is back at the
// primary row after exactly len steps: the rows form one cycle, or, for a block that repeats
// a shorter pattern, cycles whose length divides len. A damaged last column
// or primary index mostly breaks that, so each form checks it after the
// walk and reports a damaged block instead of passing on wrong bytes. (A
// primary index changed to another row of a cycle whose length divides len
// cannot be told apart.)
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavik {

// The result of every form when the walk did not come back to the primary
// row after len steps: the last column and primary index cannot be a sort's
// output. dst then holds len bytes of no use.
inline constexpr int kInverseDamaged = -1;

// Every form restores a block from its last column src[0 .. len) and
// primary_index into dst[0 .. len), dst not overlapping src, and returns len
// or kInverseDamaged. Requires 1 <= len and 0 <= primary_index < len
// (callers check the index of a record read from a file).

// Two walks at once, one from each end of the block, which must meet at the
// row where a single walk would be halfway; for blocks of at most
// kInverseTwoWalksMaxLen bytes. rot_ptr: len entries of scratch. src serves
// as scratch during the call and holds the last column again when it
// returns (also when the block is reported damaged).
inline constexpr int kInverseTwoWalksMaxLen = 1 << 20;
int bwt_inverse_two_walks(uint8_t* dst, uint8_t* src, uint32_t* rot_ptr, int primary_index,
                          int len);

// The decoder's form: many walks at once. Every row whose index is a
// multiple of 256, and the primary row, starts a segment of the walk that
// runs up to the next such row; kInverseLanes segments are walked side by
// side, so that their loads overlap, and the segments are then joined in
// the primary row's order. src (the last column) must have
// bwt_inverse_lanes_src_room(len) bytes, of which the first len hold the
// column, and work bwt_inverse_lanes_work_words(len) entries; both are
// scratch. Requires len <= kMaxBlockSize. Blocks shorter than
// kInverseLanesMinLen take the two walks instead, which are as fast there.
inline constexpr int kInverseLanes = 16;
inline constexpr int kInverseLanesMinLen = 1 << 16;
static_assert(kInverseLanesMinLen <= kInverseTwoWalksMaxLen, "short blocks take the two walks");
std::size_t bwt_inverse_lanes_src_room(int len);
std::size_t bwt_inverse_lanes_work_words(int len);
int bwt_inverse_lanes(uint8_t* dst, uint8_t* src, uint32_t* work, int primary_index, int len);

// The many walks of bwt_inverse_lanes at every length, short blocks too,
// with the same scratch (the tests hold them against the other forms on
// blocks of every size).
int bwt_inverse_lanes_any_len(uint8_t* dst, uint8_t* src, uint32_t* work, int primary_index,
                              int len);

// Where the processor has AVX-512, the decoder's form takes the same walks
// by vector gathers, with the same scratch and the same results.
// bwt_inverse_gather_any_len is that form at every length (elsewhere it is
// bwt_inverse_lanes_any_len), for the tests.
int bwt_inverse_gather_any_len(uint8_t* dst, uint8_t* src, uint32_t* work, int primary_index,
                               int len);

// The walk table that the many walks follow: fills rot_ptr (len entries)
// from src and returns the walk's first entry, rot_ptr[primary_index].
// Each entry packs the last-column index of its row's successor (upper 24
// bits) with that index's byte (lower kInverseEntryIndexShift bits): from
// entry e, the walk writes the byte e & 0xFF and goes on with
// rot_ptr[e >> kInverseEntryIndexShift], one dependent load per byte.
// Distinct rows have distinct entries. Requires len <= kMaxBlockSize.
inline constexpr int kInverseEntryIndexShift = 8;
uint32_t bwt_inverse_table(uint32_t* rot_ptr, const uint8_t* src, int primary_index, int len);

}  // namespace tavik
