/*
 * Builds the entropy coder's costliest input in two steps and measures its payload. The values
 * come from a greedy search that prices every candidate with the reference model, then teaches the
 * model its pick, so each choice depends on all earlier ones. To turn them into a block, they are
 * decoded to a last column, which is repaired until its rows form one cycle and then walked
 * backwards.
 */
#include "support/worst_block.h"

#include <algorithm>
#include <memory>
#include <numeric>

#include "entropy/model.h"
#include "entropy/range_coder.h"
#include "recode/mtf.h"
#include "support/reference_model.h"

namespace tavik_test {

using tavik::group_base;
using tavik::test::coding_total;
using tavik::test::FreqTable;
using tavik::test::slot_width;
using tavik::group_of;
using tavik::group_size;
using tavik::kGroups;

std::vector<uint8_t> least_likely_values(int n) {
  auto model = std::make_unique<tavik::test::ReferenceModel>();
  tavik::test::model_reset(*model);
  tavik::Histories hist;
  std::vector<uint8_t> values(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    // The probability of each candidate: its class's, times its group's and
    // its offset's for class 2, as the coder weighs them.
    const FreqTable* ct = tavik::test::class_mix_table(*model, hist);
    const double class_total = coding_total(ct);
    // Above any probability, so the first candidate is always taken; the strict comparisons below
    // then keep the earlier one on a tie.
    double least = 2;
    int pick = 0;
    for (int k = 0; k < 2; ++k) {
      const double p = slot_width(ct, k) / class_total;
      if (p < least) least = p, pick = k;
    }
    const double p2 = slot_width(ct, 2) / class_total;
    const FreqTable* gt = tavik::test::group_mix_table(*model, hist);
    const double group_total = coding_total(gt);
    for (int g = 0; g < kGroups; ++g) {
      const double pg = p2 * slot_width(gt, g) / group_total;
      if (g == 0) {
        if (pg < least) least = pg, pick = 2;
        // Group 0 is the value 2 alone, so its price has no offset factor.
        continue;
      }
      const FreqTable* ot = tavik::test::offset_cum_table(*model, g);
      const double offset_total = coding_total(ot);
      for (int o = 0; o < group_size[g]; ++o) {
        const int v = 2 + group_base[g] + o;
        if (v > 255) break;  // 256 is the end of the block, not a value
        const double p = pg * slot_width(ot, o) / offset_total;
        if (p < least) least = p, pick = v;
      }
    }
    values[static_cast<std::size_t>(i)] = static_cast<uint8_t>(pick);
    const int k = pick < 2 ? pick : 2;
    // Learning comes after all pricing, since it changes the counts and histories that the blends
    // are made from.
    tavik::test::class_update(*model, hist, k);
    if (k == 2) {
      const int g = group_of[pick];
      tavik::test::group_update(*model, hist, g);
      if (g != 0) tavik::test::freq_table_update(&model->offset_table[g], pick - 2 - group_base[g]);
    }
  }
  return values;
}

namespace {

// The row each row of the last column L steps to in the inverse walk.
std::vector<int> walk_of(const std::string& last) {
  const int n = static_cast<int>(last.size());
  int start[257] = {0};
  for (char c : last) ++start[static_cast<uint8_t>(c) + 1];
  // The running sums make start[c] the first row of byte c in the sorted column. For "bab", a
  // starts at 0 and b at 1, so next is 1, 0, 2: two cycles.
  for (int c = 0; c < 256; ++c) start[c + 1] += start[c];
  std::vector<int> next(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) next[static_cast<std::size_t>(i)] = start[static_cast<uint8_t>(last[i])]++;
  return next;
}

}  // namespace

std::string block_of_values(const std::vector<uint8_t>& values) {
  const int n = static_cast<int>(values.size());
  std::string last(values.size(), '\0');
  tavik::mtf_decode(reinterpret_cast<uint8_t*>(last.data()), values.data(), n);
  std::vector<int> next, cycle(values.size());
  // Each pass joins two cycles, so the loop ends. "bab" becomes "bba", whose next is 1, 2, 0: one
  // cycle.
  for (;;) {
    next = walk_of(last);
    std::fill(cycle.begin(), cycle.end(), -1);
    int cycles = 0;
    for (int i = 0; i < n; ++i) {
      if (cycle[i] >= 0) continue;
      for (int j = i; cycle[j] < 0; j = next[j]) cycle[j] = cycles;
      ++cycles;
    }
    if (cycles == 1) break;
    // Swapping two neighbouring, different bytes of the column swaps their
    // successors and joins their cycles.
    int i = n - 2;
    while (i >= 0 && (cycle[i] == cycle[i + 1] || last[i] == last[i + 1])) --i;
    // Empty input also leaves here, with i at -2.
    if (i < 0) return "";  // cannot happen for values of more than one byte
    std::swap(last[i], last[i + 1]);
  }
  std::string block(values.size(), '\0');
  // The walk yields the bytes last to first: "bba" gives "abb". Another starting row would give a
  // rotation of the same block.
  int row = 0;
  for (int k = n - 1; k >= 0; --k) {
    block[k] = last[row];
    row = next[row];
  }
  return block;
}

int payload_length_of(const std::vector<uint8_t>& values) {
  auto model = std::make_unique<tavik::Model>();
  tavik::Histories hist;
  const auto n = static_cast<int>(values.size());
  std::vector<uint8_t> payload(static_cast<std::size_t>(tavik::max_payload_length(n)));
  // Only the length is kept; the coded bytes go with the buffer.
  return tavik::range_encode_block(payload.data(), values.data(), n, *model, hist);
}

}  // namespace tavik_test
