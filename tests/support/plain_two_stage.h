// The give-up decision of the two-stage rotation sort, computed the plain
// way: the buckets of the compared kind laid out as the bucket sort and its
// split leave them, each sorted by the multikey quicksort alone (no direct
// radix sort, no equal-stretch table, no early probe for a certain give-up).
// Written apart from the production sort, so that tests can hold the
// optimised sort's decision against it.
#pragma once

#include <cstdint>
#include <vector>

namespace tavik::test {

// The give-up depth of the rule; the quicksort's stack holds one more range.
inline constexpr int kPlainRuleDepth = 1024;

// Whether the two-stage sort gives up on block (non-empty) when rotations
// that agree on max_depth bytes make it give up.
bool plain_two_stage_gives_up(const std::vector<uint8_t>& block, int max_depth = kPlainRuleDepth);

// The multikey quicksort's verdict on rows (start positions of rotations of
// the doubled block text, whose block has len bytes), which agree on their
// first depth bytes: false when it gives up at its depth limit (max_depth)
// or its stack limit (max_depth + 1 ranges). Ranges small enough for the
// insertion sort are left as they are, since their order decides nothing
// else.
bool plain_mkqs_completes(std::vector<uint32_t> rows, const uint8_t* text, int depth, int len,
                          int max_depth = kPlainRuleDepth);

}  // namespace tavik::test
