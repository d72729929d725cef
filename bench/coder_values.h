// The range coder's input for whole files, as range_bench and range_ab use
// it: each file is cut into 1 MiB blocks, and each block goes through the
// doubling sort, move-to-front and run-length coding (as the encoder does
// where run-length coding is shorter).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bwt/ls_sort.h"
#include "recode/mtf.h"
#include "recode/rle.h"

namespace tavik_bench {

inline constexpr int kCoderBlockSize = 1 << 20;

// The coded values of each block of data; exits when a sort fails.
inline std::vector<std::vector<uint8_t>> coder_values(const std::vector<uint8_t>& data,
                                                      tavik::LsSortWorkspace& ws) {
  using Bytes = std::vector<uint8_t>;
  constexpr int kBlock = kCoderBlockSize;
  std::vector<Bytes> blocks;
  Bytes block(kBlock + 1), last(kBlock), coded(2 * std::size_t(kBlock) + 64);
  std::vector<int32_t> index(kBlock), group(kBlock);
  for (std::size_t at = 0; at < data.size(); at += kBlock) {
    const int n = int(std::min<std::size_t>(kBlock, data.size() - at));
    std::memcpy(block.data(), data.data() + at, std::size_t(n));
    if (tavik::ls_sort(last.data(), block.data(), index.data(), group.data(), n, ws) < 0) {
      std::fprintf(stderr, "sort failed\n");
      std::exit(1);
    }
    tavik::mtf_encode(last.data(), last.data(), n);
    const int m = tavik::rle_encode(coded.data(), last.data(), n, tavik::kRunThreshold);
    if (m < n) {
      blocks.emplace_back(coded.begin(), coded.begin() + m);
    } else {
      blocks.emplace_back(last.begin(), last.begin() + n);
    }
  }
  return blocks;
}

}  // namespace tavik_bench
