#include <gtest/gtest.h>

#include <memory>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bwt/two_stage_sort.h"
#include "engine/codec/block_codec.h"
#include "entropy/model.h"
#include "entropy/range_coder.h"
#include "recode/mtf.h"
#include "recode/rle.h"
#include "support/reference_model.h"
#include "support/text.h"

namespace tavik {

// How a test failure shows Histories.
void PrintTo(const Histories& h, std::ostream* os) {
  *os << "classes " << h.class_hist[0] << ' ' << h.class_hist[1] << ' ' << h.class_hist[2] << ' '
      << h.class_hist[3] << ", groups " << h.group_hist[0] << ' ' << h.group_hist[1];
}

namespace {

using namespace test;
using Bytes = std::vector<uint8_t>;
using Counts = std::vector<int>;

Counts freqs_of(const FreqTable* t) { return Counts(t->freq, t->freq + t->count); }
Counts cums_of(const FreqTable* t) { return Counts(t->cum, t->cum + t->count + 1); }

// --- Frequency table -----------------------------------------------------

// A table of up to 8 symbols over arrays of its own.
struct OwnTable {
  uint16_t freq[8];
  uint16_t cum[9];
  FreqTable table;
  OwnTable(int count, int limit, int increment)
      : table(freq_table_over(freq, cum, count, limit, increment)) {}
  OwnTable(const OwnTable&) = delete;
  OwnTable& operator=(const OwnTable&) = delete;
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
    OwnTable owner(c.count, c.limit, c.increment);
    FreqTable* t = &owner.table;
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
    OwnTable owner(int(c.freq.size()), 320, 4);
    FreqTable* t = &owner.table;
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
  static_assert(group_of[2] == 0 && group_of[3] == 1 && group_of[kEob] == 7);  // built at compile time
}

TEST(Model, TableShapes) {
  const ReferenceModel model;
  struct Case {
    const FreqTable* table;
    int count, limit, increment;
  };
  const Case cases[] = {
      {&model.class_ctx4[0], 3, 320, 2},      {&model.class_ctx4[26], 3, 320, 2},  // 0, 2, 2, 2
      {&model.class_ctx4[49], 3, 512, 2},                                          // 1, 2, 1, 1
      {&model.class_ctx4[80], 3, 512, 2},     {&model.class_ctx1[2], 3, 320, 14},
      {&model.class_mix, 3, 320, 4},          {&model.group_ctx2[63], 8, 512, 4},
      {&model.group_ctx0, 8, 512, 12},        {&model.group_mix, 8, 512, 4},
      {&model.offset_table[1], 2, 2048, 4},   {&model.offset_table[7], 128, 2048, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.table->count, c.count);
    EXPECT_EQ(c.table->limit, c.limit);
    EXPECT_EQ(c.table->increment, c.increment);
  }
  int high_limit = 0;
  for (const FreqTable& t : model.class_ctx4) high_limit += t.limit == 512;
  EXPECT_EQ(high_limit, 16);
}

// Every table's arrays lie inside its ReferenceModel, and no two share an entry.
TEST(Model, TablesLiveInsideTheObject) {
  const ReferenceModel model;
  std::vector<const FreqTable*> tables;
  for (const FreqTable& t : model.class_ctx4) tables.push_back(&t);
  for (const FreqTable& t : model.class_ctx1) tables.push_back(&t);
  tables.push_back(&model.class_mix);
  for (const FreqTable& t : model.group_ctx2) tables.push_back(&t);
  tables.push_back(&model.group_ctx0);
  tables.push_back(&model.group_mix);
  for (int g = 1; g < kGroups; ++g) tables.push_back(&model.offset_table[g]);
  ASSERT_EQ(tables.size(), 158u);

  const auto* begin = reinterpret_cast<const uint8_t*>(&model);
  const auto* end = begin + sizeof model;
  std::vector<std::pair<const uint8_t*, const uint8_t*>> spans;
  for (const FreqTable* t : tables) {
    spans.emplace_back(reinterpret_cast<const uint8_t*>(t->freq),
                       reinterpret_cast<const uint8_t*>(t->freq + t->count));
    spans.emplace_back(reinterpret_cast<const uint8_t*>(t->cum),
                       reinterpret_cast<const uint8_t*>(t->cum + t->count + 1));
  }
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    EXPECT_GE(spans[i].first, begin);
    EXPECT_LE(spans[i].second, end);
    if (i > 0) {
      EXPECT_LE(spans[i - 1].second, spans[i].first) << i;
    }
  }
}

// --- Range coder ---------------------------------------------------------

// The coding loops that a run uses: those the coder picks for this
// processor, or those of one instruction set.
struct Loops {
  const char* name;
  int (*encode)(uint8_t*, const uint8_t*, int, Model&, Histories&);
  int (*decode)(uint8_t*, int, const uint8_t*, int, Model&, Histories&, int*);
};
constexpr Loops kPickedLoops{"picked", range_encode_block, range_decode_block};

// The loops of every instruction set that this processor runs.
std::vector<Loops> every_loops() {
  std::vector<Loops> loops = {
      {"baseline", range_encode_block_baseline, range_decode_block_baseline}};
  if (range_coder_has_avx2()) {
    loops.push_back({"avx2", range_encode_block_avx2, range_decode_block_avx2});
  }
  return loops;
}

// One coding run: a model, and the histories that run on through its blocks.
struct CodingRun {
  Model model;
  Histories hist;
  Loops loops = kPickedLoops;

  CodingRun() = default;
  explicit CodingRun(const Histories& start) : hist(start) {}
  explicit CodingRun(const Loops& l) : loops(l) {}

  Bytes encode(const Bytes& values) {
    Bytes payload(std::size_t(max_payload_length(int64_t(values.size()))));
    payload.resize(std::size_t(
        loops.encode(payload.data(), values.data(), int(values.size()), model, hist)));
    return payload;
  }

  // Decodes from an exactly sized copy, so that a read past the payload or
  // a write past the room trips the sanitizer. *used: the bytes read.
  int decode(const Bytes& payload, std::size_t cut, int room, Bytes* values, int* used = nullptr) {
    Bytes src(payload.begin(), payload.end() - std::ptrdiff_t(cut));
    values->assign(std::size_t(room), 0);
    const int n = loops.decode(values->data(), room, src.data(), int(src.size()), model, hist, used);
    if (n >= 0) values->resize(std::size_t(n));
    return n;
  }
};

TEST(Model, HistoriesAfterTheFirstBlock) {
  struct Case {
    Bytes values;
    Histories after;
  };
  const Case cases[] = {
      {{0, 0, 2, 200}, {{0, 2, 2, 2}, {7, 7}}},
      {{0, 1, 1, 0, 1}, {{1, 0, 1, 2}, {0, 7}}},
  };
  for (const Case& c : cases) {
    CodingRun run;
    run.encode(c.values);
    EXPECT_EQ(run.hist, c.after);
    Histories advanced;
    advance_histories(advanced, c.values.data(), int(c.values.size()));
    EXPECT_EQ(advanced, c.after);
  }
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
    CodingRun encoding;
    std::vector<Bytes> payloads;
    for (const Bytes& b : c.blocks) payloads.push_back(encoding.encode(b));
    EXPECT_EQ(payloads.back(), c.last_payload);

    CodingRun decoding;  // a fresh run decodes the blocks in the same order
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
      Bytes values;
      EXPECT_EQ(decoding.decode(payloads[i], 0, 16, &values), int(c.blocks[i].size()));
      EXPECT_EQ(values, c.blocks[i]);
    }
    EXPECT_EQ(decoding.hist, encoding.hist);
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
    CodingRun run;
    Bytes values;
    EXPECT_EQ(run.decode(c.payload, 0, c.room, &values), c.result);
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

// Values as the compressor hands them to the range coder: text-like bytes
// through the rotation sort, move-to-front and (where shorter) run-length
// coding.
Bytes pipeline_values(int n, uint32_t seed) {
  const auto size = static_cast<std::size_t>(n);
  const std::string text = tavik_test::generated_text(size, seed, {.vocabulary = 17});
  Bytes block(2 * size), coded(size + kCodedSlack);
  std::copy(text.begin(), text.begin() + n, block.begin());
  PrepareScratch scratch;
  BlockFacts facts;
  Prepared p;
  EXPECT_TRUE(scratch.ready(n));
  const Failure f = prepare(coded.data(), block.data(), n, SortPlan{}, false, scratch, &facts, &p, nullptr);
  if (f.status != Status::kOk || p.gave_up) ADD_FAILURE() << "sort gave up";
  coded.resize(std::size_t(p.coded_len));
  return coded;
}

TEST(RangeCoder, RoundTripsAcrossBlocks) {
  // One run of blocks of every kind; each payload decodes in a fresh run that
  // replays the blocks before it, consuming exactly its bytes.
  const char* kinds[] = {"uniform", "mtf-like", "one value", "runs", "mtf-like"};
  std::vector<Bytes> blocks;
  for (int i = 0; i < 5; ++i) blocks.push_back(generated(kinds[i], 50000 + 17 * i, uint32_t(i)));
  blocks.push_back({});

  CodingRun run;
  std::vector<Bytes> payloads;
  for (const Bytes& b : blocks) {
    payloads.push_back(run.encode(b));
    EXPECT_LE(int64_t(payloads.back().size()), max_payload_length(int64_t(b.size())));
  }
  {  // the coder left every offset table consistent: its slot starts sum its counts
    ReferenceModel tables;
    read_coder_tables(run.model, tables);
    for (int g = 1; g < kGroups; ++g) {
      const Counts cum = cums_of(&tables.offset_table[g]);
      EXPECT_EQ(cums_of(offset_cum_table(tables, g)), cum);
    }
  }
  EXPECT_NE(CodingRun().encode(blocks[1]), payloads[1]);  // coded first, the same values differ

  for (std::size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    const int n = int(blocks[i].size());
    for (std::size_t cut : {std::size_t(1), std::size_t(0)}) {
      CodingRun replay;
      Bytes values;
      for (std::size_t j = 0; j < i; ++j) ASSERT_GE(replay.decode(payloads[j], 0, n + 64000, &values), 0);
      const int result = replay.decode(payloads[i], cut, n, &values);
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
  const int n = 1 << 20;
  const Bytes payload = CodingRun().encode(generated("uniform", n, 11));
  EXPECT_GT(payload.size(), std::size_t(n) * 1010 / 1000);
  EXPECT_LT(payload.size(), std::size_t(n) * 1020 / 1000);

  // The costliest values the model allows: each value is the one whose
  // decisions have the narrowest slots in the tables of that moment.
  ReferenceModel model;
  Histories hist;
  model_reset(model);
  auto bits = [](const FreqTable* t, int s) {
    return std::log2(double(coding_total(t)) / double(slot_width(t, s)));
  };
  Bytes worst;
  while (worst.size() < 100000) {
    const FreqTable* ct = class_mix_table(model, hist);
    const FreqTable* gt = group_mix_table(model, hist);
    int best = 0;
    double best_bits = -1;
    auto consider = [&](int v, double b) {
      if (b > best_bits) best = v, best_bits = b;
    };
    consider(0, bits(ct, 0));
    consider(1, bits(ct, 1));
    consider(2, bits(ct, 2) + bits(gt, 0));
    for (int g = 1; g < kGroups; ++g) {
      const FreqTable* t = offset_cum_table(model, g);
      const int offsets = g == 7 ? group_size[g] - 1 : group_size[g];  // EOB excluded
      int narrowest = 0;
      for (int o = 1; o < offsets; ++o) {
        if (slot_width(t, o) < slot_width(t, narrowest)) narrowest = o;
      }
      consider(narrowest + group_base[g] + 2, bits(ct, 2) + bits(gt, g) + bits(t, narrowest));
    }
    class_update(model, hist, std::min(best, 2));
    if (best >= 2) {
      const int g = group_of[best];
      group_update(model, hist, g);
      if (g > 0) freq_table_update(&model.offset_table[g], best - 2 - group_base[g]);
    }
    worst.push_back(uint8_t(best));
  }
  const Bytes worst_payload = CodingRun().encode(worst);
  EXPECT_LE(int64_t(worst_payload.size()), max_payload_length(int64_t(worst.size())));
  EXPECT_GT(worst_payload.size(), worst.size());
  EXPECT_LT(worst_payload.size(), worst.size() * 11 / 10);  // a third of the bound at most
}

// The coding steps written out plainly over the public model functions:
// the coder's loops must match them byte for byte and result for result.
struct Reference {
  static Bytes encode(const Bytes& values, ReferenceModel& model, Histories& hist) {
    model_reset(model);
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
      code(class_mix_table(model, hist), k);
      class_update(model, hist, k);
      if (k < 2) continue;
      const int g = group_of[v];
      code(group_mix_table(model, hist), g);
      group_update(model, hist, g);
      if (g == 0) continue;
      FreqTable* t = offset_cum_table(model, g);
      code(t, v - 2 - group_base[g]);
      freq_table_update(t, v - 2 - group_base[g]);
    }
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(low >> shift));
    return out;
  }

  static int decode(const Bytes& payload, int room, Bytes* values, ReferenceModel& model,
                    Histories& hist) {
    model_reset(model);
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
      const int k = decide(class_mix_table(model, hist));
      if (k < 0) return failure;
      class_update(model, hist, k);
      int v = k;
      if (k == 2) {
        const int g = decide(group_mix_table(model, hist));
        if (g < 0) return failure;
        group_update(model, hist, g);
        if (g > 0) {
          FreqTable* t = offset_cum_table(model, g);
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
Counts model_state(const ReferenceModel& model, const Histories& hist) {
  Counts state(hist.class_hist, hist.class_hist + 4);
  state.insert(state.end(), hist.group_hist, hist.group_hist + 2);
  auto add = [&state](const FreqTable& t) {
    const Counts f = freqs_of(&t);
    state.insert(state.end(), f.begin(), f.end());
    state.push_back(t.cum[t.count]);
  };
  for (const FreqTable& t : model.class_ctx4) add(t);
  for (const FreqTable& t : model.class_ctx1) add(t);
  for (const FreqTable& t : model.group_ctx2) add(t);
  add(model.group_ctx0);
  for (int g = 1; g < kGroups; ++g) add(model.offset_table[g]);
  return state;
}

// The same for the coder's tables, read as the plain model holds them.
Counts coder_state(const Model& coder, const Histories& hist) {
  ReferenceModel tables;
  read_coder_tables(coder, tables);
  return model_state(tables, hist);
}

// Decodes a damaged payload with the coder's loops of every instruction set
// and with the plain steps, from fresh models: the same result, and the
// same values when it succeeds. Returns the result.
int decode_as_reference(const Bytes& damaged, int room, int trial) {
  Bytes expected, values;
  ReferenceModel model;
  Histories hist;
  const int expected_result = Reference::decode(damaged, room, &expected, model, hist);
  for (const Loops& loops : every_loops()) {
    CodingRun run(loops);
    const int result = run.decode(damaged, 0, room, &values);
    EXPECT_EQ(result, expected_result) << trial << ' ' << loops.name;
    if (result >= 0 && result == expected_result) {
      EXPECT_EQ(values, expected) << trial << ' ' << loops.name;
    }
  }
  return expected_result;
}

TEST(RangeCoder, MatchesTheReferenceSteps) {
  const char* kinds[] = {"mtf-like", "uniform", "runs", "one value", "mtf-like"};
  std::vector<Bytes> blocks;
  for (int i = 0; i < 5; ++i)
    blocks.push_back(generated(kinds[i], 20000 + 311 * i, uint32_t(40 + i)));

  std::vector<Bytes> payloads;
  std::vector<Counts> states;
  {
    ReferenceModel model;
    Histories hist;
    for (const Bytes& b : blocks) {
      payloads.push_back(Reference::encode(b, model, hist));
      states.push_back(model_state(model, hist));
    }
  }
  for (const Loops& loops : every_loops()) {
    CodingRun run(loops);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(run.encode(blocks[i]), payloads[i]) << i << ' ' << loops.name;
      EXPECT_EQ(coder_state(run.model, run.hist), states[i]) << i << ' ' << loops.name;
    }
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
  ReferenceModel model;
  Histories hist;
  for (const char* kind : {"uniform", "mtf-like", "runs"}) {
    payloads.push_back(
        Reference::encode(generated(kind, 3000, uint32_t(payloads.size())), model, hist));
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

// --- Histories between blocks --------------------------------------------

// advance_histories gives exactly the histories that the encoder and the
// decoder leave, for blocks of every shape and from starts of every kind.
TEST(Histories, AdvanceMatchesTheCoders) {
  Bytes every_value;
  for (int v = 0; v < 256; ++v) every_value.push_back(uint8_t(v));
  for (int v = 255; v >= 0; --v) every_value.push_back(uint8_t(v));
  Bytes late_class2(3000, 1);  // the last value of class 2 lies far back
  late_class2[5] = 40;
  for (std::size_t i = 6; i < late_class2.size(); i += 3) late_class2[i] = 0;
  struct Input {
    const char* name;
    Bytes values;
  };
  const Input inputs[] = {
      {"EOB alone", {}},
      {"one value of class 0", {0}},
      {"one value of class 1", {1}},
      {"one value of group 0", {2}},
      {"one value of group 7", {255}},
      {"two values", {9, 0}},
      {"three values", {1, 200, 0}},
      {"four values", {0, 1, 2, 3}},
      {"four values, class 2 first", {70, 1, 0, 1}},
      {"no value of class 2", {0, 1, 1, 0, 1}},
      {"class 2 only far back", late_class2},
      {"ends in group 0", {5, 1, 2}},
      {"all zero", Bytes(70000, 0)},
      {"every value", every_value},
      {"uniform", generated("uniform", 40000, 3)},
      {"mtf-like", generated("mtf-like", 40000, 4)},
      {"runs", generated("runs", 30000, 5)},
      {"sorted, move-to-front and run-length coded text", pipeline_values(60000, 6)},
  };
  const Histories starts[] = {
      {},                           // the start of a file
      {{1, 2, 1, 1}, {3, 5}},
      {{2, 2, 2, 2}, {7, 7}},
      {{0, 1, 2, 2}, {0, 7}},       // as a block of values 0 and 1 leaves them
      {{2, 0, 1, 0}, {4, 0}},
  };
  for (const Input& in : inputs) {
    for (const Histories& start : starts) {
      SCOPED_TRACE(testing::Message() << in.name << ", start " << testing::PrintToString(start));
      const int n = int(in.values.size());
      Histories advanced = start;
      advance_histories(advanced, in.values.data(), n);

      CodingRun encoding(start);
      const Bytes payload = encoding.encode(in.values);
      EXPECT_EQ(encoding.hist, advanced);

      CodingRun decoding(start);
      Bytes values;
      EXPECT_EQ(decoding.decode(payload, 0, n, &values), n);
      EXPECT_EQ(values, in.values);
      EXPECT_EQ(decoding.hist, advanced);
    }
  }
}

// The blocks of a "file": several kinds, as the compressor would hand them
// over, and a short last one.
std::vector<Bytes> file_blocks() {
  std::vector<Bytes> blocks;
  for (int i = 0; i < 3; ++i) blocks.push_back(pipeline_values(40000 + 1000 * i, uint32_t(60 + i)));
  blocks.push_back(generated("mtf-like", 30000, 70));
  blocks.push_back(Bytes(20000, 0));
  blocks.push_back(generated("runs", 30000, 71));
  blocks.push_back(pipeline_values(5000, 72));
  blocks.push_back({3});
  return blocks;
}

// The histories at the start of each block, by advance_histories alone.
std::vector<Histories> block_starts(const std::vector<Bytes>& blocks) {
  std::vector<Histories> starts;
  Histories h;
  for (const Bytes& b : blocks) {
    starts.push_back(h);
    advance_histories(h, b.data(), int(b.size()));
  }
  return starts;
}

// What a multithreaded engine relies on: each block coded on its own, with
// a fresh Model and the histories advance_histories gives for its start,
// is the block that the chained run codes, in both directions.
TEST(Histories, BlocksCodedApartMatchTheChainedRun) {
  const std::vector<Bytes> blocks = file_blocks();
  const std::vector<Histories> starts = block_starts(blocks);
  CodingRun chained;
  std::vector<Bytes> payloads;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(chained.hist, starts[i]) << i;
    payloads.push_back(chained.encode(blocks[i]));
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    CodingRun apart(starts[i]);
    EXPECT_EQ(apart.encode(blocks[i]), payloads[i]);
    CodingRun decoding(starts[i]);
    Bytes values;
    EXPECT_EQ(decoding.decode(payloads[i], 0, int(blocks[i].size()), &values),
              int(blocks[i].size()));
    EXPECT_EQ(values, blocks[i]);
    if (i + 1 < blocks.size()) {
      EXPECT_EQ(decoding.hist, starts[i + 1]);
    }
  }
  // A Model that coded other blocks before codes the same bytes: it keeps
  // nothing from one block to the next.
  CodingRun reused(starts[2]);
  reused.encode(blocks[5]);
  reused.hist = starts[2];
  EXPECT_EQ(reused.encode(blocks[2]), payloads[2]);
}

// Two threads, each with a Model of its own, code the blocks of one file at
// the same time (even blocks on one, odd on the other, each from the start
// histories advance_histories gives) and give the single-threaded bytes and
// values. CodingRun under ThreadSanitizer, this also shows that the coder shares
// no mutable state.
TEST(Histories, TwoThreadsGiveTheSingleThreadedBytes) {
  const std::vector<Bytes> blocks = file_blocks();
  const std::vector<Histories> starts = block_starts(blocks);
  std::vector<Bytes> expected;
  CodingRun single;
  for (const Bytes& b : blocks) expected.push_back(single.encode(b));

  std::vector<Bytes> payloads(blocks.size());
  std::vector<Bytes> decoded(blocks.size());
  auto work = [&](std::size_t first) {
    CodingRun run;
    for (int round = 0; round < 3; ++round) {  // several passes, to overlap in time
      for (std::size_t i = first; i < blocks.size(); i += 2) {
        run.hist = starts[i];
        payloads[i] = run.encode(blocks[i]);
        run.hist = starts[i];
        run.decode(payloads[i], 0, int(blocks[i].size()), &decoded[i]);
      }
    }
  };
  std::thread even(work, 0);
  std::thread odd(work, 1);
  even.join();
  odd.join();
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(payloads[i], expected[i]) << i;
    EXPECT_EQ(decoded[i], blocks[i]) << i;
  }
}

}  // namespace
}  // namespace tavik
