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

// The result of bwt_inverse when the walk did not come back to the primary
// row after len steps: the last column and primary index cannot be a sort's
// output. dst then holds len bytes of no use.
inline constexpr int kInverseDamaged = -1;

// Restores a block from its last column src[0 .. len) and primary_index into
// dst[0 .. len). rot_ptr: len entries of scratch. dst must not overlap src.
// Requires 1 <= len <= kMaxBlockSize and 0 <= primary_index < len (callers
// check the index of a record read from a file). Returns len, or
// kInverseDamaged.
int bwt_inverse(uint8_t* dst, const uint8_t* src, uint32_t* rot_ptr, int primary_index, int len);

// The same, faster: blocks of 2 .. kMaxBlockSize bytes are restored by two
// walks at once, one from each end of the block, which must meet at the row
// where a single walk would be halfway. src serves as scratch during the
// call and holds the last column again when it returns (also when the block
// is reported damaged).
int bwt_inverse(uint8_t* dst, uint8_t* src, uint32_t* rot_ptr, int primary_index, int len);

// The fastest form, for the decoder: many walks at once. Every row whose
// index is a multiple of 256, and the primary row, starts a segment of the
// walk that runs up to the next such row; kInverseLanes segments are walked side by
// side, so that their loads overlap, and the segments are then joined in
// the primary row's order. The result is that of bwt_inverse, damaged
// blocks included. src (the last column) must have
// bwt_inverse_lanes_src_room(len) bytes, of which the first len hold the
// column, and work bwt_inverse_lanes_work_words(len) entries; both are
// scratch. Same requirements otherwise.
// Blocks shorter than min_len take the two walks of bwt_inverse instead,
// which are as fast there; tests lower it to walk small blocks this way.
inline constexpr int kInverseLanes = 16;
inline constexpr int kInverseLanesMinLen = 1 << 16;
std::size_t bwt_inverse_lanes_src_room(int len);
std::size_t bwt_inverse_lanes_work_words(int len);
int bwt_inverse_lanes(uint8_t* dst, uint8_t* src, uint32_t* work, int primary_index, int len,
                      int min_len = kInverseLanesMinLen);

// The one-walk form in parts (the many-walk form builds on its table):
// bwt_inverse_table fills rot_ptr (len
// entries) from src and returns the walk's first entry; then steps 0 .. len - 1
// (bwt_inverse_walk, in one call or in pieces), each writing dst[k] from the
// entry's low byte and moving to rot_ptr[entry >> 8], restore the block.
// Each entry holds its row's successor and byte, so distinct rows have
// distinct entries; bwt_inverse_walk_closed tells, from the entry after the
// last step, whether the walk came back to the primary row, as it does for
// every block a sort produced. Same requirements as bwt_inverse.
uint32_t bwt_inverse_table(uint32_t* rot_ptr, const uint8_t* src, int primary_index, int len);

// Steps from .. to - 1 of the walk, starting at entry; returns the entry
// after the last step.
inline uint32_t bwt_inverse_walk(uint8_t* dst, const uint32_t* rot_ptr, uint32_t entry, int from,
                                 int to) {
  for (int k = from; k < to; ++k) {
    dst[k] = static_cast<uint8_t>(entry);
    entry = rot_ptr[entry >> 8];
  }
  return entry;
}

// Whether final_entry, the entry after all len steps, is the first entry
// again (rot_ptr and primary_index as given to bwt_inverse_table): false for
// a damaged block.
inline bool bwt_inverse_walk_closed(const uint32_t* rot_ptr, int primary_index,
                                    uint32_t final_entry) {
  return final_entry == rot_ptr[primary_index];
}

}  // namespace tavik
