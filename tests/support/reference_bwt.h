// References for the block-sorting tests: a rotation sort by plain prefix
// doubling over rank pairs with std::sort, independent of the production
// sorts, and the inverse transform as one walk over bwt_inverse_table's
// table, one step per byte, which the faster production forms are held
// against.
#pragma once

#include <cstdint>
#include <vector>

namespace tavik::test {

// Start positions of the cyclic rotations of block in ascending order;
// rotations equal as strings stand in ascending order of position.
std::vector<int> reference_rotation_order(const std::vector<uint8_t>& block);

// The last column of that order: for each row, the byte cyclically before
// its rotation's first byte.
std::vector<uint8_t> reference_last_column(const std::vector<uint8_t>& block);

// Compares rotations p and q of block byte by byte (negative, 0, positive).
int compare_rotations(const std::vector<uint8_t>& block, int p, int q);

// Restores a block from its last column src[0 .. len) and primary_index into
// dst[0 .. len): len, or kInverseDamaged when the walk does not come back to
// the primary row after len steps. rot_ptr: len entries of scratch. Same
// requirements as the forms of bwt/bwt_inverse.h.
int one_walk_inverse(uint8_t* dst, const uint8_t* src, uint32_t* rot_ptr, int primary_index,
                     int len);

// The walk in pieces: steps from .. to - 1, starting at entry (of the table
// bwt_inverse_table filled), each writing dst[k] from the entry's low byte
// and moving to rot_ptr[entry >> kInverseEntryIndexShift]; returns the
// entry after the last step.
uint32_t inverse_walk(uint8_t* dst, const uint32_t* rot_ptr, uint32_t entry, int from, int to);

// Whether final_entry, the entry after all len steps, is the first entry
// again: false for a damaged block.
bool inverse_walk_closed(const uint32_t* rot_ptr, int primary_index, uint32_t final_entry);

}  // namespace tavik::test
