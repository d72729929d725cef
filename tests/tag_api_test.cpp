// The library's tools for tagged files: tavik_find_record from every offset,
// the decoding of every run of whole records by itself (run_block_factor),
// one-shot and streaming, and the refusal of runs that do not start at a
// record boundary.
#include <gtest/gtest.h>
#include <tavik.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/records.h"

namespace {

using Bytes = std::string;
constexpr std::size_t kUnit = std::size_t{1} << 19;  // block size of block factor 1
constexpr std::size_t kTag = TAVIK_TAG_SIZE;

Bytes compress(const Bytes& input, int check) {
  tavik_params params;
  tavik_params_init(&params);
  params.block_factor = 1;
  params.check = check;
  Bytes out(tavik_compress_bound(input.size(), 1), '\0');
  std::size_t size = 0;
  EXPECT_EQ(tavik_compress(out.data(), out.size(), &size, input.data(), input.size(), &params), TAVIK_OK);
  out.resize(size);
  return out;
}

// Six blocks of few distinct bytes (payloads of a few hundred bytes, so that
// a search from every offset stays quick), the last one short.
struct Fixture {
  Bytes input;
  Bytes tagged;
  Bytes plain;
  std::vector<tavik_test::RecordInfo> records;
};
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture x;
    std::mt19937 rng(5);
    for (int k = 0; k < 6; ++k) {
      Bytes block(k == 5 ? 3000 : kUnit, static_cast<char>('a' + k));
      for (int j = 0; j < 40 + 30 * k; ++j) block[rng() % block.size()] = static_cast<char>(rng());
      x.input += block;
    }
    x.tagged = compress(x.input, 1);
    x.plain = compress(x.input, 0);
    x.records = tavik_test::parse_layout(x.tagged).records;
    return x;
  }();
  return f;
}

// Where record k starts; k = the number of records: the end of the file.
std::size_t boundary(const Fixture& f, std::size_t k) {
  return k < f.records.size() ? f.records[k].offset : f.tagged.size();
}

TEST(TagApiFindRecord, FromEveryOffsetFindsTheNextBoundary) {
  const Fixture& f = fixture();
  ASSERT_EQ(f.records.size(), 6u);
  const std::size_t n = f.records.size();
  std::size_t next = 0;  // the first record whose tag starts at or after the offset
  for (std::size_t at = 0; at < f.tagged.size(); ++at) {
    while (next < n && f.records[next].end() - kTag < at) ++next;
    std::size_t offset = 7777;
    unsigned long long block = 7777;
    int factor = 7777;
    const int status = tavik_find_record(f.tagged.data() + at, f.tagged.size() - at, &offset, &block, &factor);
    const std::size_t left = f.tagged.size() - at;
    if (next == n) {
      ASSERT_EQ(status, TAVIK_NOT_FOUND) << at;
      ASSERT_EQ(offset, left >= kTag ? left - (kTag - 1) : 0) << at;
      continue;
    }
    ASSERT_EQ(status, next + 1 == n ? TAVIK_FINISHED : TAVIK_OK) << at;
    ASSERT_EQ(at + offset, f.records[next].end()) << at;
    ASSERT_EQ(block, next + 1) << at;
    ASSERT_EQ(factor, 1) << at;
  }
}

TEST(TagApiFindRecord, NothingInUntaggedFilesOrTooFewBytes) {
  const Fixture& f = fixture();
  for (std::size_t at = 0; at < f.plain.size(); ++at) {
    std::size_t offset = 0;
    ASSERT_EQ(tavik_find_record(f.plain.data() + at, f.plain.size() - at, &offset, nullptr, nullptr),
              TAVIK_NOT_FOUND)
        << at;
  }
  // The last tag with one of its bytes missing, at either end.
  const std::size_t last_tag = f.tagged.size() - kTag;
  std::size_t offset = 1;
  EXPECT_EQ(tavik_find_record(f.tagged.data() + last_tag, kTag - 1, &offset, nullptr, nullptr), TAVIK_NOT_FOUND);
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(tavik_find_record(f.tagged.data() + last_tag + 1, kTag - 1, &offset, nullptr, nullptr), TAVIK_NOT_FOUND);
  EXPECT_EQ(tavik_find_record(f.tagged.data() + last_tag, kTag, &offset, nullptr, nullptr), TAVIK_FINISHED);
  EXPECT_EQ(offset, kTag);
  EXPECT_EQ(tavik_find_record(nullptr, 0, &offset, nullptr, nullptr), TAVIK_NOT_FOUND);
  EXPECT_EQ(tavik_find_record(nullptr, 5, &offset, nullptr, nullptr), TAVIK_BAD_PARAMETER);
  EXPECT_EQ(tavik_find_record(f.tagged.data(), f.tagged.size(), nullptr, nullptr, nullptr), TAVIK_BAD_PARAMETER);
}

struct Decoded {
  int status = 0;
  Bytes out;
};

Decoded one_shot(const Bytes& run, int factor, int threads) {
  tavik_params params;
  tavik_params_init(&params);
  params.run_block_factor = factor;
  params.threads = threads;
  Decoded d;
  d.out.assign(fixture().input.size() + 1, '\0');
  std::size_t size = 0;
  d.status = tavik_decompress(d.out.data(), d.out.size(), &size, run.data(), run.size(), &params);
  d.out.resize(std::min(size, d.out.size()));
  return d;
}

// In pieces of 1 .. max_piece bytes both ways.
Decoded streaming(const Bytes& run, int factor, int threads, std::size_t max_piece, uint32_t seed) {
  tavik_params params;
  tavik_params_init(&params);
  params.run_block_factor = factor;
  params.threads = threads;
  tavik_decoder* dec = tavik_decoder_create(&params);
  EXPECT_NE(dec, nullptr);
  std::mt19937 rng(seed);
  auto piece = [&] { return std::size_t{1} + rng() % max_piece; };
  Decoded d;
  std::vector<char> room(max_piece);
  std::size_t pos = 0;
  for (;;) {
    const std::size_t take = std::min(piece(), run.size() - pos);
    tavik_in_buffer in{run.data() + pos, take, 0};
    const int end = pos + take == run.size();
    tavik_out_buffer out{room.data(), piece(), 0};
    d.status = tavik_decode(dec, &in, &out, end);
    d.out.append(room.data(), out.pos);
    pos += in.pos;
    if (d.status != TAVIK_OK) break;
  }
  tavik_decoder_free(dec);
  return d;
}

TEST(TagApiRuns, EveryRunOfRecordsDecodesToItsBlocks) {
  const Fixture& f = fixture();
  const std::size_t n = f.records.size();
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t m = k + 1; m <= n; ++m) {
      const std::string context = "records " + std::to_string(k) + " .. " + std::to_string(m);
      const Bytes run = f.tagged.substr(boundary(f, k), boundary(f, m) - boundary(f, k));
      const Bytes want = f.input.substr(k * kUnit, (m - k) * kUnit);
      const Decoded a = one_shot(run, 1, static_cast<int>((k + m) % 3) + 1);
      EXPECT_EQ(a.status, TAVIK_OK) << context;
      EXPECT_TRUE(a.out == want) << context << ": " << a.out.size();
      const Decoded b = streaming(run, 1, static_cast<int>((k + m) % 2) * 3 + 1, 4096, static_cast<uint32_t>(k * 10 + m));
      EXPECT_EQ(b.status, TAVIK_FINISHED) << context;
      EXPECT_TRUE(b.out == want) << context << ": " << b.out.size();
    }
  }
}

TEST(TagApiRuns, ARunFromAnywhereElseIsRefused) {
  const Fixture& f = fixture();
  const std::size_t n = f.records.size();
  std::vector<std::size_t> starts = {0};  // the file header is no record
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t b = boundary(f, k);
    for (std::size_t d : {1, 2, 3, 4, 6, 7, 8, 23, 24, 25, 100}) {
      starts.push_back(b + d);
      if (k > 0) starts.push_back(b - d);
    }
  }
  for (std::size_t at : starts) {
    const Bytes run = f.tagged.substr(at);
    const Decoded a = one_shot(run, 1, 1);
    EXPECT_TRUE(a.status == TAVIK_DAMAGED || a.status == TAVIK_RANGE_DECODE_ERROR)
        << "from " << at << ": " << a.status;
    EXPECT_TRUE(a.out.empty()) << "from " << at;
    const Decoded b = streaming(run, 1, 1, 1000, static_cast<uint32_t>(at));
    EXPECT_EQ(b.status, a.status) << "from " << at;
  }
  // Whole records of another block factor, and of an untagged file.
  EXPECT_EQ(one_shot(f.tagged.substr(5), 2, 1).status, TAVIK_DAMAGED);
  EXPECT_EQ(one_shot(f.plain.substr(5), 1, 1).status, TAVIK_DAMAGED);
}

// A tagged file read whole ends only after its last block's tag; an
// untagged one may end at any record boundary.
TEST(TagApiRuns, WholeFilesCutAtARecordBoundary) {
  const Fixture& f = fixture();
  const Bytes tagged_cut = f.tagged.substr(0, boundary(f, 3));
  EXPECT_EQ(one_shot(tagged_cut, 0, 1).status, TAVIK_DAMAGED);
  EXPECT_EQ(streaming(tagged_cut, 0, 2, 999, 1).status, TAVIK_DAMAGED);
  const Decoded run = one_shot(tagged_cut.substr(5), 1, 1);  // as a run it is whole
  EXPECT_EQ(run.status, TAVIK_OK);
  EXPECT_TRUE(run.out == f.input.substr(0, 3 * kUnit));
  const auto plain = tavik_test::parse_layout(f.plain).records;
  const Decoded untagged = one_shot(f.plain.substr(0, plain[3].offset), 0, 1);
  EXPECT_EQ(untagged.status, TAVIK_OK);
  EXPECT_TRUE(untagged.out == f.input.substr(0, 3 * kUnit));
}

}  // namespace
