#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "entropy/freq_table.h"
#include "entropy/model.h"
#include "entropy/range_coder.h"

namespace tavik {
namespace {

using Bytes = std::vector<uint8_t>;
using Counts = std::vector<int>;

Counts freqs_of(const FreqTable* t) { return Counts(t->freq, t->freq + t->count); }
Counts cums_of(const FreqTable* t) { return Counts(t->cum, t->cum + t->count + 1); }

// --- Frequency table -----------------------------------------------------

// The program never releases a table; a test that makes its own does, so that
// the leak checker stays quiet. xmalloc memory is released with free.
struct TableOwner {
  FreqTable* table;
  explicit TableOwner(FreqTable* t) : table(t) {}
  ~TableOwner() {
    std::free(table->freq);
    std::free(table->cum);
    std::free(table);
  }
  TableOwner(const TableOwner&) = delete;
  TableOwner& operator=(const TableOwner&) = delete;
};

TEST(FreqTable, UpdatesAndHalving) {
  struct Case {
    const char* name;
    int count, limit, increment;
    std::vector<int> updates;
    Counts freq;
    int total;
  };
  const Case cases[] = {
      {"22 updates stay below the limit", 3, 320, 14, std::vector<int>(22, 0), {308, 0, 0}, 308},
      {"the 23rd reaches it", 3, 320, 14, std::vector<int>(23, 0), {161, 0, 0}, 161},
      {"exactly at the limit halves", 3, 512, 2, std::vector<int>(256, 1), {0, 256, 0}, 256},
      {"halving drops remainders", 3, 4, 1, {0, 0, 1, 0}, {1, 0, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TableOwner owner(freq_table_new(c.count, c.limit, c.increment));
    FreqTable* t = owner.table;
    freq_table_clear(t);
    for (int s : c.updates) freq_table_update(t, s);
    EXPECT_EQ(freqs_of(t), c.freq);
    Counts expected_cum(std::size_t(c.count), 0);  // an update never writes the lower cum
    expected_cum.push_back(c.total);
    EXPECT_EQ(cums_of(t), expected_cum);
  }
}

TEST(FreqTable, SlotsOfConsistentTables) {
  struct Case {
    Counts freq;
    uint32_t total;
    std::vector<uint32_t> slot_starts;  // one per symbol, then the total
  };
  const Case cases[] = {
      {{0, 0, 0}, 3, {0, 1, 2, 3}},
      {{10, 0, 5}, 18, {0, 11, 12, 18}},
  };
  for (const Case& c : cases) {
    const TableOwner owner(freq_table_new(int(c.freq.size()), 320, 4));
    FreqTable* t = owner.table;
    freq_table_clear(t);
    for (std::size_t i = 0; i < c.freq.size(); ++i) {
      t->freq[i] = uint16_t(c.freq[i]);
      t->cum[i + 1] = uint16_t(t->cum[i] + c.freq[i]);
    }
    EXPECT_EQ(coding_total(t), c.total);
    for (int s = 0; s < t->count; ++s) {
      const uint32_t start = c.slot_starts[s], end = c.slot_starts[s + 1];
      EXPECT_EQ(slot_start(t, s), start);
      EXPECT_EQ(slot_width(t, s), end - start);
      EXPECT_EQ(freq_table_find(t, start), s);
      EXPECT_EQ(freq_table_find(t, end - 1), s);
      EXPECT_EQ(freq_table_find(t, 0x10000u + start), s);  // only the low 16 bits count
    }
    EXPECT_EQ(freq_table_find(t, c.total), -1);
    EXPECT_EQ(freq_table_find(t, 0xFFFFu), -1);
  }
}

// --- Symbol model --------------------------------------------------------

TEST(Model, ValueSplits) {
  model_init();
  struct Case {
    int value, group, offset;
  };
  const Case cases[] = {{2, 0, 0},    {3, 1, 0},   {4, 1, 1},     {5, 2, 0},
                        {16, 3, 7},   {17, 4, 0},  {64, 5, 31},   {65, 6, 0},
                        {128, 6, 63}, {129, 7, 0}, {255, 7, 126}, {kEob, 7, 127}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const int g = group_of[c.value];
    EXPECT_EQ(g, c.group);
    EXPECT_EQ(c.value - 2 - group_base[g], c.offset);
    EXPECT_LT(c.offset, group_size[g]);
  }
}

TEST(Model, TableShapes) {
  model_init();
  struct Case {
    const FreqTable* table;
    int count, limit, increment;
  };
  const Case cases[] = {
      {class_ctx4[0], 3, 320, 2},    {class_ctx4[26], 3, 320, 2},  // history 0, 2, 2, 2
      {class_ctx4[49], 3, 512, 2},                                 // history 1, 2, 1, 1
      {class_ctx4[80], 3, 512, 2},   {class_ctx1[2], 3, 320, 14},     {class_mix, 3, 320, 4},
      {group_ctx2[63], 8, 512, 4},   {group_ctx0, 8, 512, 12},        {group_mix, 8, 512, 4},
      {offset_table[1], 2, 2048, 4}, {offset_table[7], 128, 2048, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.table->count, c.count);
    EXPECT_EQ(c.table->limit, c.limit);
    EXPECT_EQ(c.table->increment, c.increment);
  }
  int high_limit = 0;
  for (const FreqTable* t : class_ctx4) high_limit += t->limit == 512;
  EXPECT_EQ(high_limit, 16);
}

TEST(Model, HistoriesAfterTheFirstBlock) {
  struct Case {
    Bytes values;
    std::vector<int> classes, groups;
  };
  const Case cases[] = {
      {{0, 0, 2, 200}, {0, 2, 2, 2}, {7, 7}},
      {{0, 1, 1, 0, 1}, {1, 0, 1, 2}, {0, 7}},
  };
  for (const Case& c : cases) {
    model_init();
    std::vector<uint8_t> payload(std::size_t(max_payload_length(int64_t(c.values.size()))));
    range_encode_block(payload.data(), c.values.data(), int(c.values.size()));
    EXPECT_EQ(std::vector<int>(class_hist, class_hist + 4), c.classes);
    EXPECT_EQ(std::vector<int>(group_hist, group_hist + 2), c.groups);
  }
}

// --- Range coder ---------------------------------------------------------

Bytes encode(const Bytes& values) {
  Bytes payload(std::size_t(max_payload_length(int64_t(values.size()))));
  payload.resize(
      std::size_t(range_encode_block(payload.data(), values.data(), int(values.size()))));
  return payload;
}

// Decodes from an exactly sized copy, so that a read past the payload or a
// write past the room trips the sanitizer.
int decode(const Bytes& payload, std::size_t cut, int room, Bytes* values) {
  Bytes src(payload.begin(), payload.end() - std::ptrdiff_t(cut));
  values->assign(std::size_t(room), 0);
  const int n = range_decode_block(values->data(), room, src.data(), int(src.size()));
  if (n >= 0) values->resize(std::size_t(n));
  return n;
}

TEST(RangeCoder, PayloadBytes) {
  struct Case {
    const char* name;
    std::vector<Bytes> blocks;  // coded in order in one run
    Bytes last_payload;
  };
  const Bytes four = {0, 0, 2, 200};
  const Case cases[] = {
      {"first block", {four}, {0x4A, 0x70, 0xC1, 0x1B, 0x20, 0xC0, 0x33}},
      {"second block", {four, four}, {0x1A, 0xFA, 0xE9, 0x4C, 0x9C, 0xC2, 0x90, 0x00}},
      {"empty first block", {{}}, {0xFF, 0xEA, 0xAA, 0x7B, 0x00}},
      {"empty block after others", {{0, 1, 1, 0, 1}, four, {}}, {0xFF, 0xEA, 0xAA, 0x7B, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model_init();
    std::vector<Bytes> payloads;
    for (const Bytes& b : c.blocks) payloads.push_back(encode(b));
    EXPECT_EQ(payloads.back(), c.last_payload);

    model_init();  // a fresh run decodes the blocks in the same order
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
      Bytes values;
      EXPECT_EQ(decode(payloads[i], 0, 16, &values), int(c.blocks[i].size()));
      EXPECT_EQ(values, c.blocks[i]);
    }
  }
}

TEST(RangeCoder, DecodeFailures) {
  struct Case {
    const char* name;
    Bytes payload;
    int room;
    int result;
  };
  const Case cases[] = {
      {"no slot for the first class", {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}, 16, -3},
      {"one byte cut", {0x4A, 0x70, 0xC1, 0x1B, 0x20, 0xC0}, 16, kRangeOverrun},
      {"shorter than the first four bytes", {0x4A, 0x70, 0xC1}, 16, kRangeOverrun},
      {"more values than room", {0x4A, 0x70, 0xC1, 0x1B, 0x20, 0xC0, 0x33}, 3, kRangeOverrun},
      {"exactly enough room", {0x4A, 0x70, 0xC1, 0x1B, 0x20, 0xC0, 0x33}, 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model_init();
    Bytes values;
    EXPECT_EQ(decode(c.payload, 0, c.room, &values), c.result);
  }
}

TEST(RangeCoder, CarryPropagation) {
  struct Case {
    Bytes before;
    int pos;
    Bytes after;
  };
  const Case cases[] = {
      {{0x12, 0x34}, 0, {0x12, 0x34}},
      {{0x12, 0x34}, 1, {0x13, 0x34}},
      {{0x01, 0xFF, 0xFF, 0x77}, 3, {0x02, 0x00, 0x00, 0x77}},
      {{0xFF, 0xFF}, 2, {0x00, 0x00}},
  };
  for (const Case& c : cases) {
    Bytes buf = c.before;
    carry_propagate(buf.data(), c.pos);
    EXPECT_EQ(buf, c.after);
  }
}

Bytes generated(const char* kind, int n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::geometric_distribution<int> geometric(0.35);
  Bytes out(static_cast<std::size_t>(n));
  const std::string k = kind;
  for (int i = 0; i < n; ++i) {
    if (k == "uniform") {
      out[i] = uint8_t(rng());
    } else if (k == "mtf-like") {
      out[i] = uint8_t(std::min(geometric(rng), 255));
    } else if (k == "one value") {
      out[i] = 200;
    } else {  // "runs": long runs of values of every class and group
      out[i] = uint8_t((i >> 9) * 37 % 256);
    }
  }
  return out;
}

TEST(RangeCoder, RoundTripsAcrossBlocks) {
  // One run of blocks of every kind; each payload decodes in a fresh run that
  // replays the blocks before it, consuming exactly its bytes.
  const char* kinds[] = {"uniform", "mtf-like", "one value", "runs", "mtf-like"};
  std::vector<Bytes> blocks;
  for (int i = 0; i < 5; ++i) blocks.push_back(generated(kinds[i], 50000 + 17 * i, uint32_t(i)));
  blocks.push_back({});

  model_init();
  std::vector<Bytes> payloads;
  for (const Bytes& b : blocks) {
    payloads.push_back(encode(b));
    EXPECT_LE(int64_t(payloads.back().size()), max_payload_length(int64_t(b.size())));
  }
  for (int g = 1; g < kGroups; ++g) {  // the coder left every offset table consistent
    const Counts cum = cums_of(offset_table[g]);
    EXPECT_EQ(cums_of(offset_cum_table(g)), cum);
  }
  model_init();
  EXPECT_NE(encode(blocks[1]), payloads[1]);  // coded first, the same values differ

  for (std::size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    const int n = int(blocks[i].size());
    for (std::size_t cut : {std::size_t(1), std::size_t(0)}) {
      model_init();
      Bytes values;
      for (std::size_t j = 0; j < i; ++j) ASSERT_GE(decode(payloads[j], 0, n + 64000, &values), 0);
      const int result = decode(payloads[i], cut, n, &values);
      if (cut == 0) {
        EXPECT_EQ(result, n);
        EXPECT_EQ(values, blocks[i]);
      } else {
        EXPECT_EQ(result, kRangeOverrun);
      }
    }
  }
}

TEST(RangeCoder, PayloadLengths) {
  model_init();
  const int n = 1 << 20;
  const Bytes payload = encode(generated("uniform", n, 11));
  EXPECT_GT(payload.size(), std::size_t(n) * 1010 / 1000);
  EXPECT_LT(payload.size(), std::size_t(n) * 1020 / 1000);

  // The costliest values the model allows: each value is the one whose
  // decisions have the narrowest slots in the tables of that moment.
  model_init();
  model_reset();
  auto bits = [](const FreqTable* t, int s) {
    return std::log2(double(coding_total(t)) / double(slot_width(t, s)));
  };
  Bytes worst;
  while (worst.size() < 100000) {
    const FreqTable* ct = class_mix_table();
    const FreqTable* gt = group_mix_table();
    int best = 0;
    double best_bits = -1;
    auto consider = [&](int v, double b) {
      if (b > best_bits) best = v, best_bits = b;
    };
    consider(0, bits(ct, 0));
    consider(1, bits(ct, 1));
    consider(2, bits(ct, 2) + bits(gt, 0));
    for (int g = 1; g < kGroups; ++g) {
      const FreqTable* t = offset_cum_table(g);
      const int offsets = g == 7 ? group_size[g] - 1 : group_size[g];  // EOB excluded
      int narrowest = 0;
      for (int o = 1; o < offsets; ++o) {
        if (slot_width(t, o) < slot_width(t, narrowest)) narrowest = o;
      }
      consider(narrowest + group_base[g] + 2, bits(ct, 2) + bits(gt, g) + bits(t, narrowest));
    }
    class_update(std::min(best, 2));
    if (best >= 2) {
      const int g = group_of[best];
      group_update(g);
      if (g > 0) freq_table_update(offset_table[g], best - 2 - group_base[g]);
    }
    worst.push_back(uint8_t(best));
  }
  model_init();
  const Bytes worst_payload = encode(worst);
  EXPECT_LE(int64_t(worst_payload.size()), max_payload_length(int64_t(worst.size())));
  EXPECT_GT(worst_payload.size(), worst.size());
  EXPECT_LT(worst_payload.size(), worst.size() * 11 / 10);  // a third of the bound at most
}

// The coding steps written out plainly over the public model functions:
// the coder's loops must match them byte for byte and result for result.
struct Reference {
  static Bytes encode(const Bytes& values) {
    model_reset();
    Bytes out;
    uint32_t low = 0, range = 0xFFFFFFFFu;
    auto code = [&](const FreqTable* t, int s) {
      const uint32_t r = range / coding_total(t);
      const uint32_t p = r * slot_start(t, s);
      if (p > 0xFFFFFFFFu - low) carry_propagate(out.data(), int(out.size()));
      low += p;
      range = r * slot_width(t, s);
      for (; range < (1u << 24); range <<= 8, low <<= 8) out.push_back(uint8_t(low >> 24));
    };
    for (std::size_t j = 0; j <= values.size(); ++j) {
      const int v = j < values.size() ? values[j] : kEob;
      const int k = std::min(v, 2);
      code(class_mix_table(), k);
      class_update(k);
      if (k < 2) continue;
      const int g = group_of[v];
      code(group_mix_table(), g);
      group_update(g);
      if (g == 0) continue;
      FreqTable* t = offset_cum_table(g);
      code(t, v - 2 - group_base[g]);
      freq_table_update(t, v - 2 - group_base[g]);
    }
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(low >> shift));
    return out;
  }

  static int decode(const Bytes& payload, int room, Bytes* values) {
    model_reset();
    values->clear();
    if (payload.size() < 4) return kRangeOverrun;
    std::size_t pos = 4;
    uint32_t code = uint32_t(payload[0]) << 24 | payload[1] << 16 | payload[2] << 8 | payload[3];
    uint32_t range = 0xFFFFFFFFu;
    int failure = 0;
    auto decide = [&](const FreqTable* t) {
      const uint32_t r = range / coding_total(t);
      const int s = freq_table_find(t, code / r);
      if (s < 0) return failure = -int(t->count), -1;
      code -= r * slot_start(t, s);
      range = r * slot_width(t, s);
      for (; range < (1u << 24); range <<= 8) {
        if (pos == payload.size()) return failure = kRangeOverrun, -1;
        code = code << 8 | payload[pos++];
      }
      return s;
    };
    for (;;) {
      const int k = decide(class_mix_table());
      if (k < 0) return failure;
      class_update(k);
      int v = k;
      if (k == 2) {
        const int g = decide(group_mix_table());
        if (g < 0) return failure;
        group_update(g);
        if (g > 0) {
          FreqTable* t = offset_cum_table(g);
          const int o = decide(t);
          if (o < 0) return failure;
          freq_table_update(t, o);
          v = o + group_base[g] + 2;
        }
      }
      if (v == kEob) return int(values->size());
      if (int(values->size()) == room) return kRangeOverrun;
      values->push_back(uint8_t(v));
    }
  }
};

// Every count of the 156 counting tables, and the histories.
Counts model_state() {
  Counts state(class_hist, class_hist + 4);
  state.insert(state.end(), group_hist, group_hist + 2);
  auto add = [&state](const FreqTable* t) {
    const Counts f = freqs_of(t);
    state.insert(state.end(), f.begin(), f.end());
    state.push_back(t->cum[t->count]);
  };
  for (const FreqTable* t : class_ctx4) add(t);
  for (const FreqTable* t : class_ctx1) add(t);
  for (const FreqTable* t : group_ctx2) add(t);
  add(group_ctx0);
  for (int g = 1; g < kGroups; ++g) add(offset_table[g]);
  return state;
}

// Decodes a damaged payload with the coder and with the plain steps from
// fresh models: the same result, and the same values when it succeeds.
// Returns the result.
int decode_as_reference(const Bytes& damaged, int room, int trial) {
  Bytes expected, values;
  model_init();
  const int expected_result = Reference::decode(damaged, room, &expected);
  model_init();
  const int result = decode(damaged, 0, room, &values);
  EXPECT_EQ(result, expected_result) << trial;
  if (result >= 0 && result == expected_result) {
    EXPECT_EQ(values, expected) << trial;
  }
  return result;
}

TEST(RangeCoder, MatchesTheReferenceSteps) {
  const char* kinds[] = {"mtf-like", "uniform", "runs", "one value", "mtf-like"};
  std::vector<Bytes> blocks;
  for (int i = 0; i < 5; ++i)
    blocks.push_back(generated(kinds[i], 20000 + 311 * i, uint32_t(40 + i)));

  std::vector<Bytes> payloads;
  std::vector<Counts> states;
  model_init();
  for (const Bytes& b : blocks) {
    payloads.push_back(Reference::encode(b));
    states.push_back(model_state());
  }
  model_init();
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(encode(blocks[i]), payloads[i]) << i;
    EXPECT_EQ(model_state(), states[i]) << i;
  }

  // Damaged payloads: the same result and values as the plain steps,
  // without an access outside the buffers.
  std::mt19937 rng(5);
  for (int trial = 0; trial < 800; ++trial) {
    Bytes damaged = payloads[trial % 2 == 0 ? 0 : 1];
    if (trial % 4 < 2) {
      damaged[rng() % damaged.size()] ^= uint8_t(1u << (rng() % 8));
    } else {
      damaged.resize(rng() % 64);
      for (uint8_t& b : damaged) b = uint8_t(rng());
    }
    const int room = int(rng() % 30000);
    decode_as_reference(damaged, room, trial);
    if (HasFailure()) return;  // the first mismatch says all
  }
}

// Random payloads, and payloads of every kind of value with damaged bytes:
// every kind of decision (class, group, the offsets of the groups) must
// refuse, or go on, exactly as the plain steps do.
TEST(RangeCoder, DamagedPayloadsOfEveryDecisionMatchTheReferenceSteps) {
  std::mt19937 rng(17);
  std::vector<Bytes> payloads;
  model_init();
  for (const char* kind : {"uniform", "mtf-like", "runs"}) {
    payloads.push_back(Reference::encode(generated(kind, 3000, uint32_t(payloads.size()))));
  }
  std::vector<int> failures;  // every failure result seen
  for (int trial = 0; trial < 3000; ++trial) {
    Bytes damaged;
    if (trial % 3 == 0) {
      damaged.resize(4 + rng() % 3000);
      for (uint8_t& b : damaged) b = uint8_t(rng());
    } else {
      damaged = payloads[std::size_t(trial / 3) % payloads.size()];
      for (int flips = 1 + int(rng() % 3); flips > 0; --flips) {
        damaged[rng() % damaged.size()] ^= uint8_t(1u + rng() % 255);
      }
    }
    const int room = int(rng() % 4000);
    const int result = decode_as_reference(damaged, room, trial);
    if (HasFailure()) return;  // the first mismatch says all
    if (result < 0) failures.push_back(result);
  }
  // The trials reach the refusals of class, group and offset decisions (a
  // class decision refuses with 3, a group decision with 8).
  for (int expected_failure : {-3, -kGroups, kRangeOverrun}) {
    EXPECT_NE(std::find(failures.begin(), failures.end(), expected_failure), failures.end())
        << expected_failure;
  }
  EXPECT_TRUE(std::any_of(failures.begin(), failures.end(),
                          [](int f) { return f <= -2 && f >= -128 && f != -3 && f != -kGroups; }));
}

}  // namespace
}  // namespace tavik
