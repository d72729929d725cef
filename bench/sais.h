// A suffix array by induced sorting, the alternative measured against
// libdivsufsort for the rotation sort of aperiodic blocks. Benchmark-only.
#pragma once

#include <cstdint>

namespace tavik::bench {

// The suffixes of text[0 .. n) in ascending order (a suffix that is a prefix
// of another sorts first), into sa[0 .. n). Returns false when its scratch
// (n bytes of types plus the bucket tables) cannot be allocated.
bool sais_suffix_array(const uint8_t* text, int32_t* sa, int n);

}  // namespace tavik::bench
