// Sizes that every layer agrees on.
#pragma once

#include <cstdint>

namespace tavik {

// A block holds block_factor * 512 KiB bytes; block_factor is 1 .. 10.
inline constexpr int kBlockUnitShift = 19;
inline constexpr int kMinBlockFactor = 1;
inline constexpr int kMaxBlockFactor = 10;
inline constexpr int kDefaultBlockFactor = 2;
inline constexpr int kMaxBlockSize = kMaxBlockFactor << kBlockUnitShift;

constexpr int block_size_of(int block_factor) { return block_factor << kBlockUnitShift; }

// The largest number a record's 24-bit fields hold; every block length and so
// every primary index stays below it.
inline constexpr int kMaxField24 = 0xFFFFFF;
static_assert(kMaxBlockSize <= kMaxField24, "a primary index must fit its 24-bit field");

// Worker threads a run may ask for.
inline constexpr int kMaxThreads = 256;

}  // namespace tavik
