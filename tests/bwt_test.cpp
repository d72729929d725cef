// Tests of the block-sorting transform: the two-stage sort, its multikey
// quicksort, the doubling sort and the inverse transform.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/limits.h"
#include "bwt/bwt_inverse.h"
#include "bwt/ls_sort.h"
#include "bwt/mkqs_sort.h"
#include "bwt/two_stage_sort.h"
#include "support/process.h"
#include "support/reference_bwt.h"
#include "support/text.h"

namespace tavik {
namespace {

using Bytes = std::vector<uint8_t>;
using test::compare_rotations;
using test::reference_last_column;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes repeat(const std::string& unit, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += unit;
  return bytes_of(s);
}

struct SortResult {
  int primary_index;
  Bytes last_col;
  std::vector<int> rows;  // start position of each row's rotation
};

// The workspaces of both sorts, as a thread that runs either keeps them.
struct Workspace {
  TwoStageWorkspace two_stage;
  LsSortWorkspace ls;
};

// A workspace of the tests' own (on the heap, as callers keep it).
std::unique_ptr<Workspace> new_workspace() {
  std::unique_ptr<Workspace> ws(new (std::nothrow) Workspace());
  if (ws == nullptr) ADD_FAILURE() << "no memory for a workspace";
  return ws;
}

// The one the tests of this file share, one thread at a time.
Workspace& shared_workspace() {
  static const std::unique_ptr<Workspace> ws = new_workspace();
  return *ws;
}

SortResult run_two_stage(const Bytes& block, Workspace& ws = shared_workspace()) {
  const int len = static_cast<int>(block.size());
  Bytes buf(2 * block.size());
  std::copy(block.begin(), block.end(), buf.begin());
  std::vector<uint32_t> rot(block.size());
  SortResult out{0, Bytes(block.size()), {}};
  out.primary_index = two_stage_sort(out.last_col.data(), buf.data(), rot.data(), len, ws.two_stage);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), buf.begin())) << "block changed";
  out.rows.assign(rot.begin(), rot.end());
  return out;
}

SortResult run_ls(const Bytes& block, Workspace& ws = shared_workspace()) {
  const int len = static_cast<int>(block.size());
  Bytes buf(block);
  buf.push_back(0);
  std::vector<int32_t> index(block.size()), group(block.size());
  SortResult out{0, Bytes(block.size()), {}};
  out.primary_index = ls_sort(out.last_col.data(), buf.data(), index.data(), group.data(), len, ws.ls);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), buf.begin())) << "block changed";
  EXPECT_EQ(buf[block.size()], block[0]);
  out.rows.assign(index.begin(), index.end());
  return out;
}

// Restores a block through every form of the inverse: the one walk of the
// tests' reference, the two walks (which leave the last column as it was;
// blocks of up to 2^20 bytes), the reference's table with the walk in two
// pieces, and the many walks (also by vector gathers where the processor
// has them), at every length and through the decoder's entry. All must
// agree on the bytes and on whether the block is damaged; nullopt when it
// is.
std::optional<Bytes> inverse_all_forms(const Bytes& last_col, int primary_index) {
  const int len = static_cast<int>(last_col.size());
  std::vector<uint32_t> rot(last_col.size());

  Bytes one(last_col.size());
  const int one_result = test::one_walk_inverse(one.data(), last_col.data(), rot.data(), primary_index, len);
  EXPECT_TRUE(one_result == len || one_result == kInverseDamaged) << one_result;

  Bytes two(last_col.size());
  if (len <= kInverseTwoWalksMaxLen) {
    Bytes src(last_col);
    const int two_result = bwt_inverse_two_walks(two.data(), src.data(), rot.data(), primary_index, len);
    EXPECT_TRUE(src == last_col) << "the two-walk form did not give the last column back";
    EXPECT_EQ(two_result, one_result) << "the two-walk form disagrees";
  }

  Bytes walked(last_col.size());
  uint32_t entry = bwt_inverse_table(rot.data(), last_col.data(), primary_index, len);
  entry = test::inverse_walk(walked.data(), rot.data(), entry, 0, len / 3);
  entry = test::inverse_walk(walked.data(), rot.data(), entry, len / 3, len);
  const bool closed = test::inverse_walk_closed(rot.data(), primary_index, entry);
  EXPECT_EQ(closed, one_result == len) << "the table and walk disagree";

  // The many-walk form, on exactly sized scratch (for the sanitizers), also
  // on blocks too short for the decoder's entry to give it; and that entry.
  std::vector<uint8_t> pool(bwt_inverse_lanes_src_room(len));
  std::vector<uint32_t> work(bwt_inverse_lanes_work_words(len));
  Bytes lanes(last_col.size());
  std::copy(last_col.begin(), last_col.end(), pool.begin());
  const int lanes_result = bwt_inverse_lanes_any_len(lanes.data(), pool.data(), work.data(), primary_index, len);
  EXPECT_EQ(lanes_result, one_result) << "the many-walk form disagrees";
  Bytes gathered(last_col.size());
  std::copy(last_col.begin(), last_col.end(), pool.begin());
  const int gather_result = bwt_inverse_gather_any_len(gathered.data(), pool.data(), work.data(), primary_index, len);
  EXPECT_EQ(gather_result, one_result) << "the gathered many-walk form disagrees";
  Bytes decoded(last_col.size());
  std::copy(last_col.begin(), last_col.end(), pool.begin());
  const int decoder_result = bwt_inverse_lanes(decoded.data(), pool.data(), work.data(), primary_index, len);
  EXPECT_EQ(decoder_result, one_result) << "the decoder's entry disagrees";

  if (one_result != len) return std::nullopt;
  if (len <= kInverseTwoWalksMaxLen) {
    EXPECT_TRUE(two == one) << "the two-walk form restored other bytes";
  }
  EXPECT_TRUE(lanes == one) << "the many-walk form restored other bytes";
  EXPECT_TRUE(gathered == one) << "the gathered many-walk form restored other bytes";
  EXPECT_TRUE(decoded == one) << "the decoder's entry restored other bytes";
  EXPECT_TRUE(walked == one) << "the table and walk restored other bytes";
  return one;
}

Bytes run_inverse(const Bytes& last_col, int primary_index) {
  const std::optional<Bytes> restored = inverse_all_forms(last_col, primary_index);
  EXPECT_TRUE(restored.has_value()) << "reported damaged, primary index " << primary_index;
  return restored.value_or(Bytes{});
}

// Checks a sort's result against the block: rows hold every position once in
// ascending rotation order, the last column and primary index match them, and
// the inverse restores the block. With check_ties, every row whose rotation
// equals the block must restore it as well.
void check_result(const Bytes& block, const SortResult& res, bool check_ties) {
  const int len = static_cast<int>(block.size());
  Bytes doubled(block);
  doubled.insert(doubled.end(), block.begin(), block.end());
  auto compare = [&](int p, int q) { return std::memcmp(&doubled[p], &doubled[q], block.size()); };
  ASSERT_EQ(res.rows.size(), block.size());
  std::vector<char> seen(block.size(), 0);
  for (int r = 0; r < len; ++r) {
    const int p = res.rows[r];
    ASSERT_TRUE(p >= 0 && p < len && !seen[p]) << "row " << r;
    seen[p] = 1;
    ASSERT_EQ(res.last_col[r], block[(p + len - 1) % len]) << "row " << r;
    if (r > 0) {
      ASSERT_LE(compare(res.rows[r - 1], p), 0) << "row " << r;
    }
  }
  ASSERT_EQ(res.rows[res.primary_index], 0);
  ASSERT_EQ(run_inverse(res.last_col, res.primary_index), block);
  if (!check_ties) return;
  for (int r = res.primary_index - 1; r >= 0 && compare(res.rows[r], 0) == 0; --r)
    ASSERT_EQ(run_inverse(res.last_col, r), block) << "row " << r;
  for (int r = res.primary_index + 1; r < len && compare(res.rows[r], 0) == 0; ++r)
    ASSERT_EQ(run_inverse(res.last_col, r), block) << "row " << r;
}

// ---------------------------------------------------------------------------
// Worked examples with a fully determined result.

struct Example {
  const char* name;
  Bytes block;
  std::vector<int> rows;
  std::string last_col;
  int primary_index;
};

std::vector<Example> examples() {
  std::vector<int> ascending(1000);
  for (int i = 0; i < 1000; ++i) ascending[i] = i;
  return {
      {"banana", bytes_of("banana"), {5, 3, 1, 0, 4, 2}, "nnbaaa", 3},
      {"abab", bytes_of("abab"), {0, 2, 1, 3}, "bbaa", 0},
      {"dcba_ascending_variant", bytes_of("dcba"), {3, 2, 1, 0}, "bcda", 3},
      {"mississippi", bytes_of("mississippi"), {10, 7, 4, 1, 0, 9, 8, 6, 3, 5, 2}, "pssmipissii", 4},
      {"one_byte", bytes_of("x"), {0}, "x", 0},
      {"ab", bytes_of("ab"), {0, 1}, "ba", 0},
      {"ba", bytes_of("ba"), {1, 0}, "ba", 1},
      {"all_equal", Bytes(1000, 'q'), ascending, std::string(1000, 'q'), 0},
  };
}

TEST(BwtExamples, TwoStageSort) {
  for (const Example& ex : examples()) {
    SCOPED_TRACE(ex.name);
    const SortResult res = run_two_stage(ex.block);
    EXPECT_EQ(res.rows, ex.rows);
    EXPECT_EQ(std::string(res.last_col.begin(), res.last_col.end()), ex.last_col);
    EXPECT_EQ(res.primary_index, ex.primary_index);
  }
}

TEST(BwtExamples, DoublingSort) {
  for (const Example& ex : examples()) {
    SCOPED_TRACE(ex.name);
    const SortResult res = run_ls(ex.block);
    EXPECT_EQ(res.rows, ex.rows);
    EXPECT_EQ(std::string(res.last_col.begin(), res.last_col.end()), ex.last_col);
    EXPECT_EQ(res.primary_index, ex.primary_index);
  }
}

TEST(BwtExamples, InverseOfShortColumns) {
  EXPECT_EQ(run_inverse(bytes_of("ba"), 0), bytes_of("ab"));
  EXPECT_EQ(run_inverse(bytes_of("ba"), 1), bytes_of("ba"));
  EXPECT_EQ(run_inverse(bytes_of("z"), 0), bytes_of("z"));
  const Bytes same(300, 7);
  for (int r = 0; r < 300; ++r) ASSERT_EQ(run_inverse(same, r), same) << r;
}

TEST(BwtExamples, AacaabRepeatedTwelveTimes) {
  const Bytes block = repeat("aacaab", 12);
  const SortResult ls = run_ls(block);
  check_result(block, ls, true);
  EXPECT_EQ(ls.primary_index, 23);
  const std::string doubled = std::string(block.begin(), block.end()) + std::string(block.begin(), block.end());
  for (int r = 0; r < 24; ++r) {
    EXPECT_EQ(doubled.substr(ls.rows[r], 6), r < 12 ? "aabaac" : "aacaab") << "row " << r;
  }
  const std::string expected_last = std::string(12, 'c') + std::string(12, 'b') + std::string(48, 'a');
  EXPECT_EQ(std::string(ls.last_col.begin(), ls.last_col.end()), expected_last);
  for (int r = 12; r < 24; ++r) EXPECT_EQ(run_inverse(ls.last_col, r), block) << "row " << r;

  const SortResult two = run_two_stage(block);
  check_result(block, two, true);
  EXPECT_EQ(two.last_col, ls.last_col);
}

// A bucket of 513 identical rotations needs comparison depth 1,024: the
// two-stage sort gives up and leaves the block as it was (run_two_stage
// checks the block).
TEST(BwtExamples, TwoStageGivesUpOnDeepRepeats) {
  const Bytes sorted_block = repeat("ab", 512);
  const SortResult res = run_two_stage(sorted_block);
  ASSERT_GE(res.primary_index, 0);
  check_result(sorted_block, res, true);

  const Bytes deep_block = repeat("ab", 513);
  Bytes last(deep_block.size(), 0xEE);
  Bytes buf(2 * deep_block.size());
  std::copy(deep_block.begin(), deep_block.end(), buf.begin());
  std::vector<uint32_t> rot(deep_block.size());
  EXPECT_EQ(two_stage_sort(last.data(), buf.data(), rot.data(), static_cast<int>(deep_block.size()),
                           shared_workspace().two_stage),
            kSortGaveUp);
  EXPECT_TRUE(std::equal(deep_block.begin(), deep_block.end(), buf.begin()));
  EXPECT_EQ(last, Bytes(deep_block.size(), 0xEE)) << "last column written after a give-up";
  check_result(deep_block, run_ls(deep_block), true);
}

// ---------------------------------------------------------------------------
// Multikey quicksort on its own.

struct MkqsFixture {
  Bytes text;  // doubled block
  std::vector<uint32_t> rot;
  int len;
  explicit MkqsFixture(const Bytes& block) : text(block), len(static_cast<int>(block.size())) {
    text.insert(text.end(), block.begin(), block.end());
  }
};

TEST(MkqsSort, MedianOfThree) {
  struct Case {
    uint8_t lo, mid, hi, median;
  };
  const Case cases[] = {{5, 5, 1, 5}, {1, 9, 5, 5}, {7, 2, 9, 7}, {0x80, 0x7F, 0xFF, 0x80},
                        {3, 3, 3, 3}, {9, 1, 1, 1},  {200, 100, 150, 150}};
  for (const Case& c : cases) {
    MkqsFixture f(Bytes{c.lo, c.mid, c.hi});
    f.rot = {0, 1, 2};
    EXPECT_EQ(median_of_three(f.rot.data(), f.text.data(), 0, 2, 0), c.median)
        << int(c.lo) << "," << int(c.mid) << "," << int(c.hi);
  }
}

TEST(MkqsSort, InsertionSortIsStableAndUnsigned) {
  // Positions 0, 4, 8, 12 hold equal rotations of a period-4 block; the
  // rotation at 1 begins with 0x10 and sorts below 0x90.
  const Bytes unit{0x90, 0x10, 2, 3};
  MkqsFixture f(repeat(std::string(unit.begin(), unit.end()), 4));
  f.rot = {8, 1, 0, 12, 4};
  MkqsBlock blk(shared_workspace().two_stage.mkqs);
  mkqs_insertion_sort(f.rot.data(), f.text.data(), 0, 4, 0, f.len, blk);
  EXPECT_EQ(f.rot, (std::vector<uint32_t>{1, 8, 0, 12, 4}));
}

// Rows of 12 or more identical rotations: sorted when the block is at most
// 1,024 bytes long, given up on when the depth would reach 1,024.
TEST(MkqsSort, IdenticalRotationsAndDepthLimit) {
  for (int len : {12, 13, 1024, 1025, 2048}) {
    SCOPED_TRACE(len);
    MkqsFixture f(Bytes(len, 'z'));
    f.rot.resize(len);
    for (int i = 0; i < len; ++i) f.rot[i] = static_cast<uint32_t>(len - 1 - i);
    MkqsBlock blk(shared_workspace().two_stage.mkqs);
    EXPECT_EQ(mkqs_sort(f.rot.data(), f.text.data(), 0, len - 1, 0, len, blk),
              len <= 1024 ? 1 : 0);
  }
}

// Each depth d of the chain splits off two rows below and two above the
// equal rows that continue; 2 pushes per level reach 1,024 pending ranges
// long before depth 1,024.
TEST(MkqsSort, GivesUpWhenPendingRangesReachLimit) {
  for (int levels : {300, 600}) {
    SCOPED_TRACE(levels);
    Bytes block;
    std::vector<uint32_t> rows;
    int tag = 0;
    auto add_run = [&](int run, uint8_t end_byte, int first_k, int last_k) {
      const int start = static_cast<int>(block.size());
      block.insert(block.end(), run, 'm');
      block.push_back(end_byte);
      block.push_back(static_cast<uint8_t>('A' + tag % 26));
      block.push_back(static_cast<uint8_t>('A' + tag / 26 % 26));
      ++tag;
      for (int k = first_k; k <= last_k; ++k) rows.push_back(static_cast<uint32_t>(start + run - k));
    };
    for (int i = 0; i < 2; ++i) add_run(levels, 'a', 1, levels);
    for (int i = 0; i < 2; ++i) add_run(levels, 'z', 1, levels);
    for (int i = 0; i < 20; ++i) add_run(levels + 2 + i, 'b', levels + 2 + i, levels + 2 + i);
    MkqsFixture f(block);
    f.rot = rows;
    const int hi = static_cast<int>(rows.size()) - 1;
    MkqsBlock blk(shared_workspace().two_stage.mkqs);
    const int done = mkqs_sort(f.rot.data(), f.text.data(), 0, hi, 1, f.len, blk);
    EXPECT_EQ(done, levels < 512 ? 1 : 0);
    if (done) {
      for (int r = 1; r <= hi; ++r) {
        ASSERT_LT(compare_rotations(block, static_cast<int>(f.rot[r - 1]), static_cast<int>(f.rot[r])), 0);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Generated blocks against the reference sort.

enum class Shape { kRandom, kPeriodic, kRepeatedChunks, kRuns };

Bytes generate(Shape shape, int len, int alphabet, int period, std::mt19937& rng) {
  auto byte = [&] { return static_cast<uint8_t>(rng() % static_cast<unsigned>(alphabet)); };
  Bytes b;
  switch (shape) {
    case Shape::kRandom:
      while (static_cast<int>(b.size()) < len) b.push_back(byte());
      break;
    case Shape::kPeriodic: {
      Bytes unit;
      for (int i = 0; i < period; ++i) unit.push_back(byte());
      while (static_cast<int>(b.size()) < len) b.push_back(unit[b.size() % unit.size()]);
      break;
    }
    case Shape::kRepeatedChunks:
      while (static_cast<int>(b.size()) < len) {
        if (b.size() > 8 && rng() % 2 == 0) {
          const std::size_t from = rng() % b.size();
          const std::size_t n = 1 + rng() % std::min<std::size_t>(b.size() - from, period);
          for (std::size_t i = 0; i < n; ++i) b.push_back(b[from + i]);
        } else {
          b.push_back(byte());
        }
      }
      break;
    case Shape::kRuns:
      while (static_cast<int>(b.size()) < len) b.insert(b.end(), 1 + rng() % period, byte());
      break;
  }
  b.resize(len);
  return b;
}

void check_against_reference(const Bytes& block) {
  const Bytes expected = reference_last_column(block);
  const SortResult ls = run_ls(block);
  ASSERT_EQ(ls.last_col, expected);
  check_result(block, ls, true);
  const SortResult two = run_two_stage(block);
  if (two.primary_index == kSortGaveUp) return;
  ASSERT_EQ(two.last_col, expected);
  check_result(block, two, true);
}

// Within a block's bracket the sorts use what they know of the block (its
// period, long equal stretches, small groups of rows that agree deep); the
// order must be that of a call outside any bracket, which uses none of it.
// Equal rotations, which periodic blocks have in groups of a few, keep the
// order that the quicksort leaves them in.
TEST(MkqsSort, BlockFactsChangeNoOrder) {
  std::mt19937 rng(2024);
  struct Case {
    const char* name;
    Bytes block;
  };
  const Case cases[] = {
      {"period_1100_times_2", generate(Shape::kPeriodic, 2200, 256, 1100, rng)},
      {"period_1100_times_11", generate(Shape::kPeriodic, 12100, 256, 1100, rng)},
      {"period_3000_times_3", generate(Shape::kPeriodic, 9000, 4, 3000, rng)},
      {"repeated_chunks", generate(Shape::kRepeatedChunks, 20000, 4, 3000, rng)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MkqsFixture f(c.block);
    const int rows = std::min(f.len, 4000);
    std::vector<uint32_t> plain(static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; ++i) plain[static_cast<std::size_t>(i)] = static_cast<uint32_t>(i);
    std::vector<uint32_t> with_facts = plain;
    MkqsTables& tables = shared_workspace().two_stage.mkqs;
    {
      MkqsBlock blk(tables);
      ASSERT_EQ(mkqs_sort(plain.data(), f.text.data(), 0, rows - 1, 0, f.len, blk), kMkqsSorted);
    }
    MkqsBlock blk(tables);
    Bytes scratch(static_cast<std::size_t>(rows) * 24 + 8);
    mkqs_begin_block(blk, f.text.data(), f.len, scratch.data(), scratch.size());
    ASSERT_EQ(mkqs_sort(with_facts.data(), f.text.data(), 0, rows - 1, 0, f.len, blk), kMkqsSorted);
    mkqs_end_block(blk);
    EXPECT_EQ(with_facts, plain);
  }
}

TEST(BwtProperty, ReferenceSortOfShortBlocks) {
  std::mt19937 rng(12345);
  for (int len = 1; len <= 300; ++len) {
    for (int alphabet : {1, 2, 3, 4, 256}) {
      for (Shape shape : {Shape::kRandom, Shape::kRepeatedChunks, Shape::kRuns}) {
        const Bytes block = generate(shape, len, alphabet, 1 + len / 4, rng);
        SCOPED_TRACE(testing::Message() << "len " << len << " alphabet " << alphabet << " shape "
                                        << static_cast<int>(shape));
        check_against_reference(block);
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(BwtProperty, ReferenceSortOfPeriodicBlocks) {
  std::mt19937 rng(777);
  const int periods[] = {1, 2, 3, 5, 6, 7, 11, 12, 13, 64, 100, 255, 511, 512, 700, 1000, 1023, 1024,
                         1025, 1500, 2000, 3000};
  for (int period : periods) {
    for (int copies : {1, 2, 3, 11, 12, 13}) {
      for (int alphabet : {2, 256}) {
        for (int extra : {0, 1}) {
          const int len = period * copies + extra;
          if (len > 40000) continue;
          SCOPED_TRACE(testing::Message() << "period " << period << " copies " << copies
                                          << " alphabet " << alphabet << " extra " << extra);
          check_against_reference(generate(Shape::kPeriodic, len, alphabet, period, rng));
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

TEST(BwtProperty, ReferenceSortOfMediumBlocks) {
  std::mt19937 rng(4242);
  for (int len : {1000, 4096, 20000, 65537, 200000}) {
    for (Shape shape : {Shape::kRandom, Shape::kRepeatedChunks, Shape::kRuns}) {
      for (int alphabet : {2, 4, 256}) {
        SCOPED_TRACE(testing::Message() << "len " << len << " alphabet " << alphabet << " shape "
                                        << static_cast<int>(shape));
        check_against_reference(generate(shape, len, alphabet, 20000, rng));
        if (HasFatalFailure()) return;
      }
    }
  }
}

// English-like text of the largest block size, with copies of earlier
// passages, sorted by both sorts.
TEST(BwtProperty, LargestBlockBothSorts) {
  const std::string text =
      tavik_test::generated_text(kMaxBlockSize, 99, {.vocabulary = 5000, .repeat_every = 5000});
  const Bytes block = bytes_of(text);
  const SortResult two = run_two_stage(block);
  ASSERT_GE(two.primary_index, 0);
  const SortResult ls = run_ls(block);
  EXPECT_EQ(two.last_col, ls.last_col);
  EXPECT_EQ(run_inverse(two.last_col, two.primary_index), block);
  EXPECT_EQ(run_inverse(ls.last_col, ls.primary_index), block);
}

// ---------------------------------------------------------------------------
// Blocks that stress the amount of work rather than the result.

Bytes with_period(int len, int period, uint32_t seed) {
  std::mt19937 rng(seed);
  return generate(Shape::kPeriodic, len, 256, period, rng);
}

TEST(BwtStress, RepetitiveLargeBlocks) {
  struct Case {
    const char* name;
    Bytes block;
  };
  Bytes two_copies = with_period(1 << 21, 1 << 20, 5);
  Bytes near_copies = two_copies;
  near_copies[near_copies.size() - 7] ^= 1;  // two 1 MiB halves that differ in one byte
  const Case cases[] = {
      {"all_equal", Bytes(kMaxBlockSize, 'e')},
      {"period_2", repeat("xy", 5 << 18)},
      {"period_1000", with_period(4 << 20, 1000, 1)},
      {"period_3000", with_period(4 << 20, 3000, 2)},
      {"two_copies_of_1MiB", two_copies},
      {"near_copies_of_1MiB", near_copies},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SortResult ls = run_ls(c.block);
    ASSERT_EQ(run_inverse(ls.last_col, ls.primary_index), c.block);
    const SortResult two = run_two_stage(c.block);
    if (two.primary_index != kSortGaveUp) {
      EXPECT_EQ(two.last_col, ls.last_col);
      EXPECT_EQ(run_inverse(two.last_col, two.primary_index), c.block);
    }
  }
}

// A group whose splits each leave all but three rows in the lesser range,
// whatever row the pivot draw picks: the three candidate rows of every split
// (first, middle, last) hold the largest remaining key. Unbounded recursion
// on the lesser range would nest 30,000 deep (and the work grows with the
// square of that, which bounds the size of this test). The group is bucket
// (0, 0) of the block built from units 0 0 x y, whose keys in the first pass
// are the pairs (x, y).
TEST(BwtStress, DoublingSortSplitChainDoesNotRecurse) {
  constexpr int kLevels = 30000;
  const int rows = 3 * kLevels + 11;
  std::vector<int> unit_at(rows);  // unit whose rotation stands at each row
  for (int r = 0; r < rows; ++r) unit_at[r] = r;
  std::vector<int> value(rows, -1);
  int next_value = kLevels + 11;
  int lo = 0, hi = rows - 1;
  // Replays the split-end partition with the three candidates equal to the
  // pivot and every other row below it.
  while (hi - lo > 10) {
    const int mid = (lo + hi) / 2;
    for (int r : {lo, mid, hi}) value[unit_at[r]] = next_value;
    const int v = next_value--;
    auto key = [&](int r) { return value[unit_at[r]] == v ? 1 : 0; };
    int a = lo, b = lo, y = hi;
    while (b <= y) {
      if (key(b) == 1) std::swap(unit_at[a++], unit_at[b]);
      ++b;
    }
    const int s = std::min(a - lo, b - a);
    for (int t = 0; t < s; ++t) std::swap(unit_at[lo + t], unit_at[y - t]);
    hi = lo + (b - a) - 1;
  }
  for (int r = lo; r <= hi; ++r) value[unit_at[r]] = next_value--;
  ASSERT_GE(next_value, 0);

  Bytes block;
  for (int u = 0; u < rows; ++u) {
    block.insert(block.end(), {0, 0, static_cast<uint8_t>(1 + value[u] / 255),
                               static_cast<uint8_t>(1 + value[u] % 255)});
  }
  const SortResult ls = run_ls(block);
  ASSERT_EQ(ls.last_col, reference_last_column(block));
  ASSERT_EQ(run_inverse(ls.last_col, ls.primary_index), block);
}

// ---------------------------------------------------------------------------
// The inverse transform's check that its walk came back to the primary row.

// Every row whose rotation equals the block's restores it through every form,
// from both sorts' outputs: for a block that repeats a shorter pattern, the
// rows form cycles whose length divides the length. Blocks above 2^20 bytes
// are too long for the two walks. Up to kRowsPerBlock tied rows are tried,
// spread over the ties.
TEST(BwtInverse, EveryTiedRowOfPeriodicBlocksRestores) {
  constexpr int kRowsPerBlock = 12;
  struct Case {
    const char* name;
    Bytes block;
  };
  std::mt19937 rng(31);
  const Case cases[] = {
      {"one_byte_odd", Bytes(999, 'k')},
      {"ab_times_500", repeat("ab", 500)},
      {"abc_times_333", repeat("abc", 333)},
      {"aacaab_times_12", repeat("aacaab", 12)},
      {"period_7_times_11", generate(Shape::kPeriodic, 77, 3, 7, rng)},
      {"period_1025_times_13", generate(Shape::kPeriodic, 1025 * 13, 2, 1025, rng)},
      {"period_4096_times_3", generate(Shape::kPeriodic, 4096 * 3, 256, 4096, rng)},
      {"two_copies_of_2^19", generate(Shape::kPeriodic, 1 << 20, 256, 1 << 19, rng)},
      {"three_copies_above_2^20", generate(Shape::kPeriodic, 3 * 400001, 4, 400001, rng)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int len = static_cast<int>(c.block.size());
    const SortResult ls = run_ls(c.block);
    const SortResult two = run_two_stage(c.block);
    for (const SortResult* res : {&ls, &two}) {
      if (res->primary_index == kSortGaveUp) continue;
      ASSERT_GE(res->primary_index, 0);
      std::vector<int> tied;
      for (int r = 0; r < len; ++r) {
        if (compare_rotations(c.block, res->rows[r], 0) == 0) tied.push_back(r);
      }
      ASSERT_GE(tied.size(), 2u) << "not periodic";
      const std::size_t step = std::max<std::size_t>(1, tied.size() / kRowsPerBlock);
      for (std::size_t k = 0; k < tied.size(); k += step) {
        ASSERT_EQ(run_inverse(res->last_col, tied[k]), c.block) << "row " << tied[k];
      }
      ASSERT_EQ(run_inverse(res->last_col, tied.back()), c.block) << "row " << tied.back();
    }
  }
}

// Seeded single-byte changes of the last column of real text: all forms give
// the same verdict, and nearly every change is refused (a change can, rarely,
// leave the primary row on a cycle whose length divides the length).
TEST(BwtInverse, RefusesMostDamagedLastColumns) {
  const std::string corpus = tavik_test::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "no corpus beside this checkout";
  std::ifstream in(corpus + "/large/bible.txt", std::ios::binary);
  ASSERT_TRUE(in);
  const Bytes text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // One block the two walks take (up to 2^20 bytes), one too long for them (odd).
  struct Size {
    std::size_t len;
    int trials;
  };
  for (const Size size : {Size{65536, 60}, Size{(3u << 19) + 1, 12}}) {
    const std::size_t len = size.len;
    SCOPED_TRACE(len);
    ASSERT_GE(text.size(), len);
    const Bytes block(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(len));
    const SortResult ls = run_ls(block);
    ASSERT_EQ(run_inverse(ls.last_col, ls.primary_index), block);
    std::mt19937 rng(static_cast<uint32_t>(len));
    int refused = 0;
    for (int trial = 0; trial < size.trials; ++trial) {
      Bytes damaged = ls.last_col;
      const std::size_t at = rng() % len;
      damaged[at] = static_cast<uint8_t>(damaged[at] + 1 + rng() % 255);
      const std::optional<Bytes> restored = inverse_all_forms(damaged, ls.primary_index);
      if (!restored.has_value()) {
        ++refused;
      } else {
        EXPECT_NE(*restored, block) << "a damaged column restored the block";
      }
      if (HasFailure()) return;
    }
    EXPECT_GE(refused, size.trials * 9 / 10);
  }
}

// ---------------------------------------------------------------------------
// The inverse's forms against one another on blocks of every size class,
// from the reference sort's columns. The two walks borrow the column as
// scratch and must give it back unchanged (inverse_all_forms checks).

// Last column and primary row of block, from the reference sort.
struct Column {
  Bytes last;
  int primary;
};

Column column_of(const Bytes& block) {
  const std::vector<int> order = test::reference_rotation_order(block);
  Column c{reference_last_column(block), 0};
  while (order[std::size_t(c.primary)] != 0) ++c.primary;
  return c;
}

TEST(InverseWritable, ShortAndOddBlocks) {
  for (const char* s : {"z", "ab", "ba", "abc", "abracadabra", "mississippi!", "aaaaab"}) {
    SCOPED_TRACE(s);
    const Bytes block = bytes_of(s);
    const Column c = column_of(block);
    EXPECT_EQ(run_inverse(c.last, c.primary), block);
  }
  // Every value once among many of one value: stretches of one-row buckets.
  Bytes block(9001, 'a');
  for (int v = 0; v < 256; ++v) block[std::size_t(v) * 35] = uint8_t(v);
  const Column c = column_of(block);
  EXPECT_EQ(run_inverse(c.last, c.primary), block);
}

TEST(InverseWritable, RepeatedBlocksFromEveryEqualRow) {
  // A block that repeats a shorter unit: every row whose rotation equals the
  // block restores it, and both walks go around the short cycle many times.
  const Bytes block = repeat("aacaab", 12);
  const Column c = column_of(block);
  for (int r = 12; r < 24; ++r) EXPECT_EQ(run_inverse(c.last, r), block) << "row " << r;
  const Bytes same(301, 7);
  const Column s = column_of(same);
  for (int r = 0; r < 301; r += 50) EXPECT_EQ(run_inverse(s.last, r), same) << "row " << r;
}

TEST(InverseWritable, LargeBlocksAroundTheTwoWalkLimit) {
  // Up to 2^20 bytes the two walks apply; one byte more is too long for
  // them. Values of all 256 buckets, with crowded stretches of tiny buckets
  // and long runs.
  std::mt19937 rng(11);
  for (int len : {(1 << 16) + 1, 1 << 20, (1 << 20) + 1}) {
    SCOPED_TRACE(len);
    Bytes block(static_cast<std::size_t>(len));
    for (int i = 0; i < len; ++i) {
      const uint32_t k = rng() % 16;
      block[std::size_t(i)] = k < 12 ? uint8_t('a' + rng() % 4) : k < 15 ? uint8_t(rng()) : uint8_t(i >> 12);
    }
    const Column c = column_of(block);
    EXPECT_EQ(run_inverse(c.last, c.primary), block);
  }
}

TEST(InverseWritable, BlocksOfEverySizeClass) {
  // Blocks above 2^20 bytes, whose row indices take 21, 22 and 23 bits
  // beside a byte in each entry of the walk table. The last column comes
  // from the doubling sort here, whose own tests check it against the
  // reference.
  std::mt19937 rng(29);
  for (int len : {(1 << 20) + 1, 3 << 19, (1 << 21) + 3, 3 << 20, 5 << 20}) {
    SCOPED_TRACE(len);
    const std::size_t n = static_cast<std::size_t>(len);
    Bytes block(n);
    for (std::size_t i = 0; i < n; ++i) {
      const uint32_t k = rng() % 16;
      block[i] = k < 12 ? uint8_t('a' + rng() % 3) : k < 15 ? uint8_t(rng()) : uint8_t(i >> 14);
    }
    const SortResult ls = run_ls(block);
    EXPECT_EQ(run_inverse(ls.last_col, ls.primary_index), block);
  }
}

// ---------------------------------------------------------------------------
// Workspaces: results depend on the block alone, and threads with a
// workspace each sort at the same time.

TEST(SortWorkspaceUse, ResultsDoNotDependOnEarlierBlocks) {
  std::mt19937 rng(8);
  const Bytes first = generate(Shape::kRepeatedChunks, 50000, 4, 3000, rng);
  const Bytes periodic = generate(Shape::kPeriodic, 12 * 3001, 3, 3001, rng);
  const Bytes deep = repeat("ab", 513);  // makes the two-stage sort give up
  const std::unique_ptr<Workspace> fresh_ws = new_workspace();
  ASSERT_NE(fresh_ws, nullptr);
  const SortResult ls_fresh = run_ls(periodic, *fresh_ws);
  const SortResult two_fresh = run_two_stage(periodic, *fresh_ws);

  const std::unique_ptr<Workspace> used_ws = new_workspace();
  ASSERT_NE(used_ws, nullptr);
  run_ls(first, *used_ws);
  run_two_stage(first, *used_ws);
  EXPECT_EQ(run_two_stage(deep, *used_ws).primary_index, kSortGaveUp);
  run_ls(deep, *used_ws);
  const SortResult ls_used = run_ls(periodic, *used_ws);
  const SortResult two_used = run_two_stage(periodic, *used_ws);
  // The rows too: the order of equal rotations follows the pivot draws.
  EXPECT_EQ(ls_used.rows, ls_fresh.rows);
  EXPECT_EQ(ls_used.primary_index, ls_fresh.primary_index);
  EXPECT_EQ(two_used.rows, two_fresh.rows);
  EXPECT_EQ(two_used.primary_index, two_fresh.primary_index);
}

TEST(SortWorkspaceUse, TwoThreadsSortAtOnce) {
  std::mt19937 rng(17);
  const Bytes blocks[2] = {generate(Shape::kRandom, 1 << 20, 4, 1, rng),
                           generate(Shape::kRuns, 3 << 18, 3, 40, rng)};
  SortResult two_alone[2], ls_alone[2];
  for (int b = 0; b < 2; ++b) {
    two_alone[b] = run_two_stage(blocks[b]);
    ls_alone[b] = run_ls(blocks[b]);
    ASSERT_GE(two_alone[b].primary_index, 0);
  }
  constexpr int kRounds = 3;
  bool same[2] = {true, true};
  auto work = [&](int b) {
    const std::unique_ptr<Workspace> ws = new_workspace();
    if (ws == nullptr) {
      same[b] = false;
      return;
    }
    for (int round = 0; round < kRounds; ++round) {
      const SortResult two = run_two_stage(blocks[b], *ws);
      const SortResult ls = run_ls(blocks[b], *ws);
      same[b] = same[b] && two.primary_index == two_alone[b].primary_index &&
                two.last_col == two_alone[b].last_col && two.rows == two_alone[b].rows &&
                ls.primary_index == ls_alone[b].primary_index && ls.rows == ls_alone[b].rows;
    }
  };
  std::thread first(work, 0);
  std::thread second(work, 1);
  first.join();
  second.join();
  EXPECT_TRUE(same[0]);
  EXPECT_TRUE(same[1]);
}

}  // namespace
}  // namespace tavik

namespace tavik {
namespace {

// A set cancel flag stops the two-stage sort with its own result, leaving
// the block as it was; a clear one changes nothing.
TEST(SortWorkspaceUse, CancelStopsTheTwoStageSort) {
  Bytes block(50000);
  std::mt19937 rng(5);
  for (auto& b : block) b = static_cast<uint8_t>('a' + rng() % 3);
  const int len = static_cast<int>(block.size());
  const std::unique_ptr<Workspace> ws = new_workspace();
  ASSERT_NE(ws, nullptr);
  std::atomic<bool> cancel{true};
  Bytes buf(2 * block.size()), last(block.size());
  std::copy(block.begin(), block.end(), buf.begin());
  std::vector<uint32_t> rot(block.size());
  EXPECT_EQ(two_stage_sort(last.data(), buf.data(), rot.data(), len, ws->two_stage, &cancel),
            kSortCancelled);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), buf.begin()));
  cancel = false;
  const int primary = two_stage_sort(last.data(), buf.data(), rot.data(), len, ws->two_stage, &cancel);
  const SortResult plain = run_two_stage(block, *ws);
  EXPECT_EQ(primary, plain.primary_index);
  EXPECT_EQ(last, plain.last_col);
}

}  // namespace
}  // namespace tavik
