// Guard rails for the two-stage sort's optimisations: its give-up decision
// and primary index held against the plain multikey quicksort (no direct
// radix sort, no shortcuts) on blocks built around the two give-up limits,
// at the rule's depth and at the deeper one,
// and a full-size block of real text sorted and restored end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "base/limits.h"
#include "bwt/bwt_inverse.h"
#include "bwt/ls_sort.h"
#include "bwt/mkqs_sort.h"
#include "bwt/two_stage_sort.h"
#include "support/plain_two_stage.h"
#include "support/process.h"
#include "support/reference_bwt.h"

namespace tavik {
namespace {

using Bytes = std::vector<uint8_t>;

struct Sorted {
  int primary_index;  // or kSortGaveUp
  Bytes last_col;
};

TwoStageWorkspace& two_stage_workspace() {
  static const std::unique_ptr<TwoStageWorkspace> ws(new (std::nothrow) TwoStageWorkspace());
  return *ws;
}

LsSortWorkspace& ls_workspace() {
  static const std::unique_ptr<LsSortWorkspace> ws(new (std::nothrow) LsSortWorkspace());
  return *ws;
}

Sorted two_stage(const Bytes& block, const MkqsLimits& limits = {}) {
  Bytes buf(2 * block.size());
  std::copy(block.begin(), block.end(), buf.begin());
  std::vector<uint32_t> rot(block.size());
  Sorted out{0, Bytes(block.size())};
  out.primary_index =
      two_stage_sort(out.last_col.data(), buf.data(), rot.data(), static_cast<int>(block.size()),
                     two_stage_workspace(), nullptr, limits);
  return out;
}

Sorted doubling(const Bytes& block) {
  Bytes buf(block);
  buf.push_back(0);
  std::vector<int32_t> index(block.size()), group(block.size());
  Sorted out{0, Bytes(block.size())};
  out.primary_index = ls_sort(out.last_col.data(), buf.data(), index.data(), group.data(),
                              static_cast<int>(block.size()), ls_workspace());
  return out;
}

// Through the decoder's form of the inverse.
Bytes restore(const Bytes& last_col, int primary_index) {
  const int len = static_cast<int>(last_col.size());
  Bytes src(bwt_inverse_lanes_src_room(len));
  std::copy(last_col.begin(), last_col.end(), src.begin());
  Bytes dst(last_col.size());
  std::vector<uint32_t> work(bwt_inverse_lanes_work_words(len));
  EXPECT_EQ(bwt_inverse_lanes(dst.data(), src.data(), work.data(), primary_index, len), len);
  return dst;
}

// The row of rotation 0 in a block whose rotations all differ: the number of
// rotations below it.
int rank_of_rotation_zero(const Bytes& block) {
  int below = 0;
  for (int p = 1; p < static_cast<int>(block.size()); ++p) {
    below += test::compare_rotations(block, p, 0) < 0 ? 1 : 0;
  }
  return below;
}

// Which kind of bucket the two-stage sort compares: descending (first byte
// above the second) unless ascending buckets hold fewer rotations.
bool compares_descending(const Bytes& block) {
  long long desc = 0, asc = 0;
  for (std::size_t i = 0; i < block.size(); ++i) {
    const uint8_t a = block[i];
    const uint8_t b = block[(i + 1) % block.size()];
    desc += a > b;
    asc += a < b;
  }
  return desc <= asc;
}

// The optimised sort against the plain one on a block whose rotations all
// differ, both giving up at give_up_depth; returns whether it gave up. When
// it sorts, the result must be the one sorted order: the doubling sort's
// last column, the rank of rotation 0, and a round trip through the inverse.
bool check_against_plain(const Bytes& block, int give_up_depth = kMkqsMaxDepth) {
  const Sorted two = two_stage(block, MkqsLimits{give_up_depth});
  const bool plain_gives_up = test::plain_two_stage_gives_up(block, give_up_depth);
  EXPECT_TRUE(two.primary_index >= 0 || two.primary_index == kSortGaveUp) << two.primary_index;
  EXPECT_EQ(two.primary_index == kSortGaveUp, plain_gives_up) << "give-up decision";
  if (two.primary_index == kSortGaveUp) return true;
  EXPECT_EQ(two.primary_index, rank_of_rotation_zero(block));
  const Sorted ls = doubling(block);
  EXPECT_EQ(two.primary_index, ls.primary_index);
  EXPECT_TRUE(two.last_col == ls.last_col) << "last column differs from the doubling sort's";
  EXPECT_TRUE(restore(two.last_col, two.primary_index) == block) << "round trip";
  return false;
}

// Filler whose byte pairs nearly all rise (rising = true) or all fall, so
// that the sort compares the other kind of bucket: a walk of random steps
// of 1 .. 7, which repeats no long stretch.
Bytes walk_filler(std::size_t n, bool rising, std::mt19937& rng) {
  Bytes out;
  int b = 128;
  for (std::size_t i = 0; i < n; ++i) {
    const int step = 1 + static_cast<int>(rng() % 7);
    b = rising ? (b + step) % 256 : (b + 256 - step) % 256;
    out.push_back(static_cast<uint8_t>(b));
  }
  return out;
}

// Copies of one random string s of `agree` bytes, each followed by a byte
// of its own (with pairs_agree, the copies in pairs share one more byte), so
// that the rotations at the copies agree on exactly agree (agree + 1) bytes.
// s begins with a front-part pattern of the compared kind (descending: first
// byte above the second, third at most the first; ascending: the mirror
// image), so the copies' rotations lie in a compared bucket part and are
// sorted from depth 2.
Bytes deep_repeats_block(int agree, int copies, bool descending, bool pairs_agree, uint32_t seed,
                         std::size_t filler = 1 << 16) {
  std::mt19937 rng(seed);
  Bytes s(static_cast<std::size_t>(agree));
  for (uint8_t& c : s) c = static_cast<uint8_t>(rng());
  if (descending) {
    s[0] = 0xC0, s[1] = 0x40, s[2] = 0x80;
  } else {
    s[0] = 0x40, s[1] = 0xC0, s[2] = 0x80;
  }
  // Rising filler makes the descending buckets the fewer, and so compared.
  Bytes block = walk_filler(filler, descending, rng);
  for (int j = 0; j < copies; ++j) {
    block.insert(block.end(), s.begin(), s.end());
    if (pairs_agree) block.push_back(static_cast<uint8_t>(0x11 + j / 2));
    block.push_back(static_cast<uint8_t>(0x31 + j));
    Bytes gap = walk_filler(64, descending, rng);
    block.insert(block.end(), gap.begin(), gap.end());
  }
  return block;
}

// Calls check(block, agree, copies) for deep_repeats_block of every case of
// a table: each agree and number of copies, both kinds of compared bucket,
// with or without pairs of copies agreeing one byte further; stops at the
// first failure.
template <typename Check>
void for_each_deep_repeats(std::initializer_list<int> agrees,
                           std::initializer_list<int> copy_counts, uint32_t seed, Check check) {
  for (int agree : agrees) {
    for (int copies : copy_counts) {
      for (bool descending : {true, false}) {
        for (bool pairs_agree : {false, true}) {
          SCOPED_TRACE(testing::Message() << "agree " << agree << " copies " << copies
                                          << (descending ? " descending" : " ascending")
                                          << (pairs_agree ? " pairs agree further" : ""));
          const Bytes block = deep_repeats_block(agree, copies, descending, pairs_agree, seed++);
          ASSERT_EQ(compares_descending(block), descending);
          check(block, agree, copies);
          if (testing::Test::HasFailure()) return;
        }
      }
    }
  }
}

TEST(SortGuard, RotationsAgreeingAroundTheDepthLimit) {
  int gave_up = 0, sorted = 0;
  for_each_deep_repeats({1023, 1024, 1025, 1026}, {2, 11, 12, 13, 40}, 1,
                        [&](const Bytes& block, int, int) {
                          (check_against_plain(block) ? gave_up : sorted)++;
                        });
  // The table lies on both sides of the limit.
  EXPECT_GT(gave_up, 0);
  EXPECT_GT(sorted, 0);
}

// Copies of one string of `agree` bytes in groups of group_size, the copies
// of each group sharing `further` random bytes more: rows agree on agree
// bytes across groups and past the depth limit within one. The quicksort
// finishes a group of up to eleven rows by insertion, however deep its rows
// agree, as long as the groups part before the depth limit's last byte;
// twelve rows that agree past it make it give up.
Bytes small_groups_block(int agree, int copies, int group_size, int further, bool descending,
                         uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes s(static_cast<std::size_t>(agree));
  for (uint8_t& c : s) c = static_cast<uint8_t>(rng());
  s[0] = descending ? 0xC0 : 0x40, s[1] = descending ? 0x40 : 0xC0, s[2] = 0x80;
  Bytes block = walk_filler(1 << 16, descending, rng);
  Bytes tail;
  for (int j = 0; j < copies; ++j) {
    if (j % group_size == 0) {
      tail.assign(static_cast<std::size_t>(further), 0);
      for (uint8_t& c : tail) c = static_cast<uint8_t>(rng());
    }
    block.insert(block.end(), s.begin(), s.end());
    block.insert(block.end(), tail.begin(), tail.end());
    block.push_back(static_cast<uint8_t>(0x31 + j));
    const Bytes gap = walk_filler(64, descending, rng);
    block.insert(block.end(), gap.begin(), gap.end());
  }
  return block;
}

// Below the deeper give-up (here without its work bound), where only the
// order counts, groups too large for that hand their rows to the quicksort
// at the depth where they agree; the order must be the one sorted order.
// Groups agree on 1,025 or 1,026 bytes (parting inside the direct sort's
// last word or right after it) or on over 1,100.
TEST(SortGuard, SmallGroupsAgreeingPastTheDepthLimit) {
  uint32_t seed = 900;
  int deep_sorted = 0;
  // 24 copies are sorted by insertion on their words, 40 by the radix sort.
  for (int agree : {1000, 1016, 1019, 1022, 1023}) {
    for (int further : {1025 - agree, 1026 - agree, 100}) {
      for (int copies : {24, 40}) {
        for (int group_size : {2, 11, 12, 40}) {
          for (bool descending : {true, false}) {
            SCOPED_TRACE(testing::Message() << "agree " << agree << " further " << further
                                            << " copies " << copies << " groups of " << group_size
                                            << (descending ? " descending" : " ascending"));
            const Bytes block =
                small_groups_block(agree, copies, group_size, further, descending, seed++);
            ASSERT_EQ(compares_descending(block), descending);
            EXPECT_EQ(check_against_plain(block), group_size > kMkqsSmallRange || agree >= 1023);
            const Sorted deep = two_stage(block, MkqsLimits{kMkqsDeepMaxDepth});
            if (deep.primary_index != kSortGaveUp) {
              ++deep_sorted;
              const Sorted ls = doubling(block);
              EXPECT_EQ(deep.primary_index, ls.primary_index);
              EXPECT_TRUE(deep.last_col == ls.last_col) << "the deeper sort's order differs";
            }
            if (HasFailure()) return;
          }
        }
      }
    }
  }
  EXPECT_EQ(deep_sorted, 5 * 3 * 2 * 4 * 2) << "the deeper sort gave up on some";
}

// The deeper give-up that runs may take where nothing reports the sort:
// repeats just past the rule's depth are sorted, and the give-up and the
// sorted order hold against the plain sort around the deeper limit too.
// Within the work bound of such runs the sort gives up sooner, on the
// blocks of many long copies, and otherwise sorts the same.
TEST(SortGuard, DeeperGiveUpAroundItsLimit) {
  static_assert(test::kPlainRuleDepth == kMkqsMaxDepth);
  int gave_up = 0, sorted = 0, over_work = 0;
  const auto check = [&](const Bytes& block, int agree, int copies) {
    const bool deep_gave_up = check_against_plain(block, kMkqsDeepMaxDepth);
    (deep_gave_up ? gave_up : sorted)++;
    const Sorted bounded = two_stage(block, two_stage_deep_limits(static_cast<int>(block.size())));
    if (bounded.primary_index == kSortGaveUp) {
      over_work += deep_gave_up ? 0 : 1;
    } else {
      EXPECT_FALSE(deep_gave_up) << "gave up only without the work bound";
      const Sorted unbounded = two_stage(block, MkqsLimits{kMkqsDeepMaxDepth});
      EXPECT_EQ(bounded.primary_index, unbounded.primary_index);
      EXPECT_TRUE(bounded.last_col == unbounded.last_col);
    }
    if (agree == 1100 && copies > 2) {
      EXPECT_EQ(two_stage(block).primary_index, kSortGaveUp) << "the rule gives up";
      EXPECT_FALSE(deep_gave_up) << "the deeper give-up sorts";
    }
  };
  // Forty copies reach the direct sort's probe, which needs more than 32
  // rows; around the deeper depth only the quicksort's applies.
  for_each_deep_repeats({1100}, {2, 12, 13, 40}, 500, check);
  for_each_deep_repeats({kMkqsDeepMaxDepth - 1, kMkqsDeepMaxDepth, kMkqsDeepMaxDepth + 1},
                        {2, 12, 13}, 600, check);
  EXPECT_GT(gave_up, 0);
  EXPECT_GT(sorted, 0);
  EXPECT_GT(over_work, 0);
}

// In a block of a run's size, a dozen copies a little past the rule's depth
// make the rule give up but lie well within the work bound of the deeper
// give-up, which sorts them.
TEST(SortGuard, DeeperGiveUpSortsRepeatsJustPastTheRule) {
  const Bytes block = deep_repeats_block(1100, 12, true, false, 77, std::size_t{1} << 20);
  EXPECT_EQ(two_stage(block).primary_index, kSortGaveUp);
  const Sorted deep = two_stage(block, two_stage_deep_limits(static_cast<int>(block.size())));
  ASSERT_NE(deep.primary_index, kSortGaveUp);
  const Sorted ls = doubling(block);
  EXPECT_EQ(deep.primary_index, ls.primary_index);
  EXPECT_TRUE(deep.last_col == ls.last_col);
}

// Rotations that share prefixes of one string r: at each of `levels` depths,
// `low` rows part below and `high` rows above the rows that go on; twenty
// rows go on past the last level, one ending at each depth. With two and
// two, the quicksort pushes two ranges per depth and meets its stack limit
// (1,024 / 1,025 pending ranges) after some 512 depths, long before its
// depth limit.
Bytes prefix_chain_block(int levels, int low, int high, uint32_t seed) {
  std::mt19937 rng(seed);
  constexpr uint8_t kLow = 0x01, kHigh = 0xFE;
  const int r_len = levels + 40;
  Bytes r;
  // Bytes 0x40 .. 0xBF; r begins with a descending front-part pattern that
  // does not occur again in it.
  r.push_back(0xA0);
  r.push_back(0x9F);
  while (static_cast<int>(r.size()) < r_len) {
    const uint8_t c = static_cast<uint8_t>(0x40 + rng() % 0x80);
    if (r.back() == 0xA0 && c == 0x9F) continue;
    r.push_back(c);
  }
  Bytes block;
  int tag = 0;
  auto add_unit = [&](int prefix, uint8_t end_byte) {
    block.insert(block.end(), r.begin(), r.begin() + prefix);
    block.push_back(end_byte);
    block.push_back(static_cast<uint8_t>(0x02 + tag % 62));
    block.push_back(static_cast<uint8_t>(0x02 + tag / 62 % 62));
    ++tag;
  };
  for (int k = 2; k < 2 + levels; ++k) {
    for (int copy = 0; copy < low; ++copy) add_unit(k, kLow);
    for (int copy = 0; copy < high; ++copy) add_unit(k, kHigh);
  }
  for (int i = 0; i < 20; ++i) add_unit(2 + levels + i, kLow);
  // Rising filler, so that descending buckets are compared.
  std::mt19937 filler_rng(seed + 1000);
  const Bytes filler = walk_filler(block.size() / 2 + 4096, true, filler_rng);
  block.insert(block.end(), filler.begin(), filler.end());
  return block;
}

TEST(SortGuard, PendingRangesAroundTheStackLimit) {
  int gave_up = 0, sorted = 0;
  for (int levels : {505, 509, 510, 511, 512, 513, 514, 518}) {
    SCOPED_TRACE(testing::Message() << "levels " << levels);
    const Bytes block = prefix_chain_block(levels, 2, 2, static_cast<uint32_t>(levels));
    ASSERT_TRUE(compares_descending(block));
    (check_against_plain(block) ? gave_up : sorted)++;
    if (HasFailure()) return;
  }
  EXPECT_GT(gave_up, 0);
  EXPECT_GT(sorted, 0);
}

// One row parting above the others at each depth: the direct sort's parts
// nest as deep as the rows agree, up to the depth limit, each level leaving
// the part above for later (its stack's worst case). Around 1,012 levels,
// twelve of the twenty rows that go on agree on 1,024 bytes and the sort
// gives up.
TEST(SortGuard, PartsNestedAroundTheDepthLimit) {
  int gave_up = 0, sorted = 0;
  for (int levels : {1000, 1008, 1010, 1011, 1012, 1013, 1014}) {
    SCOPED_TRACE(testing::Message() << "levels " << levels);
    const Bytes block = prefix_chain_block(levels, 0, 1, static_cast<uint32_t>(levels));
    ASSERT_TRUE(compares_descending(block));
    (check_against_plain(block) ? gave_up : sorted)++;
    if (HasFailure()) return;
  }
  EXPECT_GT(gave_up, 0);
  EXPECT_GT(sorted, 0);
}

// The largest block, 10 x 512 KiB of real text, sorted by both sorts and
// restored.
TEST(SortGuard, LargestBlockOfRealTextEndToEnd) {
  const std::string corpus = tavik_test::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "no corpus beside this checkout";
  Bytes block;
  const std::size_t len = kMaxBlockSize;
  for (const char* name : {"/large/bible.txt", "/large/world192.txt"}) {
    std::ifstream in(corpus + name, std::ios::binary);
    ASSERT_TRUE(in) << name;
    block.insert(block.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GE(block.size(), len);
  block.resize(len);
  EXPECT_FALSE(check_against_plain(block)) << "real text should not make the sort give up";
  const Sorted ls = doubling(block);
  EXPECT_TRUE(restore(ls.last_col, ls.primary_index) == block);
}

}  // namespace
}  // namespace tavik
