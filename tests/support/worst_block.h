// The costliest block the entropy coder knows: values that are, one after
// another, the least likely value of the coder's model, and a block of input
// bytes whose move-to-front values are (but for a few) those values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavik_test {

// n move-to-front values (0 .. 255), each the least likely value under the
// model as it stands after the values before it, from the histories a file
// starts with. Ties go to the smaller value.
std::vector<uint8_t> least_likely_values(int n);

// A block of values.size() bytes whose sorted last column has exactly these
// move-to-front values, except where a few neighbouring bytes of the last
// column had to be swapped so that the column is one that a sort of a block
// gives (its rows form one cycle). Swaps are made as near the end as
// possible.
std::string block_of_values(const std::vector<uint8_t>& values);

// Range coder payload length of the values from the file's start histories.
int payload_length_of(const std::vector<uint8_t>& values);

}  // namespace tavik_test
