// Reference rotation sort for the block-sorting tests: plain prefix doubling
// over rank pairs with std::sort, independent of both production sorts.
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

}  // namespace tavik::test
