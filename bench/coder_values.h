// The range coder's input for whole files, as range_bench and range_ab use
// it: each file is cut into 1 MiB blocks, and each block goes through the
// encoder's block codec in the doubling-sort mode (sort, move-to-front and,
// where shorter, run-length coding).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/codec/block_codec.h"

namespace tavik_bench {

inline constexpr int kCoderBlockSize = 1 << 20;

// The coded values of each block of data, as the encoder's block codec
// prepares them in the doubling-sort mode; exits when a sort fails.
inline std::vector<std::vector<uint8_t>> coder_values(const std::vector<uint8_t>& data) {
  using Bytes = std::vector<uint8_t>;
  constexpr int kBlock = kCoderBlockSize;
  std::vector<Bytes> blocks;
  Bytes block(2 * std::size_t(kBlock)), coded(std::size_t(kBlock) + tavik::kCodedSlack);
  tavik::PrepareScratch scratch;
  tavik::SortPlan plan;
  plan.doubling = true;
  for (std::size_t at = 0; at < data.size(); at += kBlock) {
    const int n = int(std::min<std::size_t>(kBlock, data.size() - at));
    std::memcpy(block.data(), data.data() + at, std::size_t(n));
    tavik::BlockFacts facts;
    tavik::Prepared p;
    if (!scratch.ready(n) ||
        tavik::prepare(coded.data(), block.data(), n, plan, false, scratch, &facts, &p, nullptr).status !=
            tavik::Status::kOk) {
      std::fprintf(stderr, "sort failed\n");
      std::exit(1);
    }
    blocks.emplace_back(coded.begin(), coded.begin() + p.coded_len);
  }
  return blocks;
}

}  // namespace tavik_bench
