// Tagged files (-c): they restore exactly, whatever -t; a tag is 24 bytes at
// the end of each record's payload and nothing else changes; a reader that
// knows nothing of tags restores them all the same; the costliest block the
// coder knows is left untagged; and damaged tagged files never restore to
// wrong bytes with status 0.
//
// The damage trials are seeded and reproducible (a failure prints the seed,
// the trial and the damage done). TAVIK_TAG_DAMAGE_TRIALS sets the random
// trials per kind of damage and TAVIK_TAG_DAMAGE_SEED the base seed, for
// longer sessions; TAVIK_TEST_SCALE divides the default trial counts (the
// sanitizer suites).
#include <gtest/gtest.h>
#include <tavik.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/crc32c.h"
#include "cli/messages.h"
#include "container/tag.h"
#include "engine/engine.h"
#include "entropy/range_coder.h"
#include "support/guarded_run.h"
#include "support/process.h"
#include "support/records.h"
#include "support/report_mask.h"
#include "support/worst_block.h"

using tavik_test::read_file;
using tavik_test::RunResult;
using tavik_test::TempDir;
using tavik_test::write_file;

namespace {

using Bytes = std::string;
constexpr std::size_t kUnit = std::size_t{1} << 19;  // block size of -b1
constexpr unsigned kDeadline = 300;

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 0) : fallback;
}
uint64_t scaled(uint64_t trials) {
  return std::max<uint64_t>(1, trials / std::max<uint64_t>(1, env_number("TAVIK_TEST_SCALE", 1)));
}

Bytes words(std::size_t n, uint32_t seed) {
  static const char* const vocabulary[] = {"block", "sort", "rotation", "front", "range", "coder",
                                           "the", "of", "and", "a", "model", "symbol", "table"};
  std::mt19937 rng(seed);
  Bytes s;
  while (s.size() < n) {
    s += vocabulary[rng() % 13];
    s += rng() % 11 == 0 ? ".\n" : " ";
  }
  s.resize(n);
  return s;
}
Bytes repeat(const Bytes& unit, std::size_t n) {
  Bytes s;
  while (s.size() < n) s += unit;
  s.resize(n);
  return s;
}
// Text in words with bursts of machine-code-like bytes.
Bytes mixed(std::size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  Bytes s;
  while (s.size() < n) {
    if (rng() % 8 == 0) {
      for (int k = 0; k < 24; ++k) s += static_cast<char>(0x48 + rng() % 3 * (rng() % 61));
    }
    s += words(5 + rng() % 40, static_cast<uint32_t>(rng()));
  }
  s.resize(n);
  return s;
}

tavik::BlockTag tag_of(const Bytes& file, const tavik_test::RecordInfo& rec, bool* ok) {
  tavik::BlockTag tag;
  *ok = tavik::tag_at_end(reinterpret_cast<const uint8_t*>(file.data()) + rec.end() - rec.payload_length,
                          static_cast<std::size_t>(rec.payload_length), &tag) != 0;
  return tag;
}

// The in-process engine's decoding of a whole file.
tavik::Status engine_decode(const Bytes& file, const tavik::EngineSettings& settings, Bytes* out) {
  tavik::Decoder decoder;
  if (decoder.start(settings) != tavik::Status::kOk) return decoder.failure().status;
  std::vector<uint8_t> room(kUnit);
  tavik::InBuffer in{reinterpret_cast<const uint8_t*>(file.data()), file.size(), 0};
  for (;;) {
    tavik::OutBuffer o{room.data(), room.size(), 0};
    bool finished = false;
    const tavik::Status status = decoder.decompress(in, o, true, &finished);
    out->append(reinterpret_cast<const char*>(room.data()), o.pos);
    if (status != tavik::Status::kOk || finished) return status;
  }
}

// ---------------------------------------------------------------------------
// Round trips and identity through the executable.

struct Shape {
  const char* name;
  Bytes (*make)();
};
const std::vector<Shape>& shapes() {
  static const std::vector<Shape> list = {
      {"text", [] { return words(2 * kUnit + 12345, 1); }},
      {"random", [] { return tavik_test::random_bytes(kUnit + kUnit / 2, 2); }},
      {"equal_bytes", [] { return Bytes(kUnit + 999, 'z'); }},
      {"periodic", [] { return repeat("abcabcabd", 2 * kUnit + 77); }},
      {"exact_blocks", [] { return mixed(3 * kUnit, 3); }},
      {"one_byte", [] { return Bytes("q"); }},
      {"empty", [] { return Bytes(); }},
  };
  return list;
}

class TaggedThreads : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TaggedThreads, RestoreExactlyWithTheSameBytesForEveryThreadCount) {
  const Bytes input = shapes()[GetParam()].make();
  TempDir dir;
  write_file(dir.file("in"), input);
  auto run = [&](std::vector<std::string> args) {
    const RunResult r = tavik_test::run_tavik_guarded(args, kDeadline);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  };
  run({"-e", "-b1", dir.file("in"), dir.file("plain.tvk")});
  const Bytes plain = read_file(dir.file("plain.tvk"));
  Bytes tagged, report;
  for (const char* threads : {"-t1", "-t4", "-t3"}) {
    SCOPED_TRACE(threads);
    const RunResult r = run({"-e", "-c", "-b1", "-v", threads, dir.file("in"), dir.file("tagged.tvk")});
    const Bytes file = read_file(dir.file("tagged.tvk"));
    if (tagged.empty()) tagged = file, report = tavik_test::mask_times(r.out);
    EXPECT_TRUE(file == tagged);
    EXPECT_EQ(tavik_test::mask_times(r.out), report);
  }

  // The records are the untagged ones with a tag after the coder's bytes.
  const auto p = tavik_test::parse_layout(plain);
  const auto t = tavik_test::parse_layout(tagged);
  ASSERT_TRUE(p.ok && t.ok);
  ASSERT_EQ(t.records.size(), p.records.size());
  EXPECT_EQ(t.records.size(), (input.size() + kUnit - 1) / kUnit);
  EXPECT_EQ(tagged.size(), plain.size() + tavik::kTagSize * p.records.size());
  for (std::size_t i = 0; i < t.records.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    const auto& a = p.records[i];
    const auto& b = t.records[i];
    EXPECT_EQ(b.rle_flag, a.rle_flag);
    EXPECT_EQ(b.primary_index, a.primary_index);
    EXPECT_EQ(b.payload_length, a.payload_length + tavik::kTagSize);
    EXPECT_EQ(tagged.compare(b.offset + 7, a.payload_length, plain, a.offset + 7, a.payload_length), 0);
    bool ok = false;
    const tavik::BlockTag tag = tag_of(tagged, b, &ok);
    ASSERT_TRUE(ok);
    const Bytes block = input.substr(i * kUnit, kUnit);
    EXPECT_EQ(tag.number, i);
    EXPECT_EQ(tag.last, i + 1 == t.records.size());
    EXPECT_EQ(tag.block_factor, 1);
    EXPECT_EQ(tag.length, static_cast<int>(block.size()));
    EXPECT_EQ(tag.crc, tavik::crc32c(0, reinterpret_cast<const uint8_t*>(block.data()), block.size()));
    if (i == 0) {
      EXPECT_EQ(tag.state, 0);  // a file starts from empty histories
    }
  }

  report.clear();
  for (const char* threads : {"-t1", "-t4"}) {
    SCOPED_TRACE(threads);
    const RunResult r = run({"-d", "-v", threads, dir.file("tagged.tvk"), dir.file("restored")});
    EXPECT_TRUE(read_file(dir.file("restored")) == input);
    if (report.empty()) report = tavik_test::mask_times(r.out);
    EXPECT_EQ(tavik_test::mask_times(r.out), report);
  }

  // A reader that knows nothing of tags restores the same bytes.
  for (int threads : {1, 3}) {
    tavik::EngineSettings settings;
    settings.read_tags = false;
    settings.threads = threads;
    Bytes out;
    EXPECT_EQ(engine_decode(tagged, settings, &out), tavik::Status::kOk) << threads;
    EXPECT_TRUE(out == input) << threads;
  }
}

// -c with the other options: every block factor's tag and limit, and the
// doubling sort; each record 24 bytes longer than without -c.
TEST(TaggedOptions, CombineWithBlockSizeAndSort) {
  TempDir dir;
  const Bytes input = mixed(5 * kUnit / 2, 4);
  write_file(dir.file("in"), input);
  for (const std::vector<std::string>& options :
       std::vector<std::vector<std::string>>{{"-b2"}, {"-b10"}, {"-b1", "-s"}, {"-b3", "-t2"}}) {
    std::string name;
    for (const auto& o : options) name += o + " ";
    SCOPED_TRACE(name);
    auto args = options;
    args.insert(args.begin(), "-e");
    args.insert(args.end(), {dir.file("in"), dir.file("plain.tvk")});
    ASSERT_EQ(tavik_test::run_tavik_guarded(args, kDeadline).status, 0);
    args.insert(args.begin() + 1, "-c");
    args.back() = dir.file("tagged.tvk");
    ASSERT_EQ(tavik_test::run_tavik_guarded(args, kDeadline).status, 0);
    const Bytes tagged = read_file(dir.file("tagged.tvk"));
    const auto layout = tavik_test::parse_layout(tagged);
    ASSERT_TRUE(layout.ok);
    EXPECT_EQ(tagged.size(), read_file(dir.file("plain.tvk")).size() + tavik::kTagSize * layout.records.size());
    for (const auto& rec : layout.records) {
      bool ok = false;
      EXPECT_EQ(tag_of(tagged, rec, &ok).block_factor, layout.block_factor);
      EXPECT_TRUE(ok);
    }
    const RunResult d = tavik_test::run_tavik_guarded({"-d", dir.file("tagged.tvk"), dir.file("out")}, kDeadline);
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_TRUE(read_file(dir.file("out")) == input);
  }
}

std::string shape_name(const ::testing::TestParamInfo<std::size_t>& p) { return shapes()[p.param].name; }
INSTANTIATE_TEST_SUITE_P(Shapes, TaggedThreads, ::testing::Range(std::size_t{0}, shapes().size()),
                         shape_name);

// ---------------------------------------------------------------------------
// The costliest block: always the least likely value. Its payload is the
// longest a tagged record may have (tagged_payload_limit), so with -c the
// block goes untagged, and so does a block like it anywhere in a file; the
// blocks around it carry tags and the file restores.

// The costliest block of a block factor, and the payload of its values.
struct Worst {
  Bytes block;
  int values_payload;
};
Worst worst_block(int block_factor) {
  const std::vector<uint8_t> values = tavik_test::least_likely_values(block_factor << 19);
  return {tavik_test::block_of_values(values), tavik_test::payload_length_of(values)};
}
const Worst& worst_b1() {
  static const Worst w = worst_block(1);
  return w;
}

TEST(TaggedWorstBlock, IsLeftUntaggedBetweenTaggedBlocks) {
  // Pinned: a change of the model or the coder moves it.
  EXPECT_EQ(worst_b1().values_payload, 541619);
  const Bytes& worst = worst_b1().block;
  ASSERT_EQ(worst.size(), kUnit);

  struct Case {
    const char* name;
    Bytes input;
    std::size_t worst_record;
  };
  const std::vector<Case> cases = {
      {"first", worst + words(kUnit + 500, 7), 0},
      {"inner", words(kUnit, 8) + worst + words(500, 9), 1},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("in"), c.input);
    ASSERT_EQ(tavik_test::run_tavik_guarded({"-e", "-c", "-b1", dir.file("in"), dir.file("t.tvk")}, kDeadline)
                  .status,
              0);
    const Bytes file = read_file(dir.file("t.tvk"));
    const auto layout = tavik_test::parse_layout(file);
    ASSERT_TRUE(layout.ok);
    ASSERT_EQ(layout.records.size(), 3u);
    for (std::size_t i = 0; i < layout.records.size(); ++i) {
      bool ok = false;
      tag_of(file, layout.records[i], &ok);
      EXPECT_EQ(ok, i != c.worst_record) << "record " << i;
    }
    const int length = layout.records[c.worst_record].payload_length;
    // As the first block it codes from the histories the construction
    // assumes: its payload is the limit itself.
    if (c.worst_record == 0) {
      EXPECT_EQ(length, tavik::tagged_payload_limit(1));
    }
    EXPECT_GT(length + tavik::kTagSize, tavik::tagged_payload_limit(1));
    for (const char* threads : {"-t1", "-t4"}) {
      const RunResult r = tavik_test::run_tavik_guarded(
          {"-d", threads, dir.file("t.tvk"), dir.file("restored")}, kDeadline);
      EXPECT_EQ(r.status, 0) << threads << r.err;
      EXPECT_TRUE(read_file(dir.file("restored")) == c.input) << threads;
    }
    tavik::EngineSettings settings;
    settings.read_tags = false;
    Bytes out;
    EXPECT_EQ(engine_decode(file, settings, &out), tavik::Status::kOk);
    EXPECT_TRUE(out == c.input);
  }
}

// The limits of the other block factors are the payloads of the same
// construction at their block size; every one lies well inside what the
// decoder accepts, and above what random bytes (the costliest real data)
// give.
TEST(TaggedWorstBlock, LimitsOfEveryBlockFactor) {
  const int largest = env_number("TAVIK_TEST_SCALE", 1) > 1 ? 1 : 2;
  for (int f = 1; f <= largest; ++f) {
    const Bytes worst = f == 1 ? worst_b1().block : worst_block(f).block;
    TempDir dir;
    write_file(dir.file("in"), worst);
    ASSERT_EQ(tavik_test::run_tavik_guarded({"-e", "-b" + std::to_string(f), dir.file("in"), dir.file("w.tvk")},
                                            kDeadline)
                  .status,
              0);
    const auto layout = tavik_test::parse_layout(read_file(dir.file("w.tvk")));
    ASSERT_EQ(layout.records.size(), 1u);
    EXPECT_EQ(layout.records[0].payload_length, tavik::tagged_payload_limit(f)) << f;
  }
  for (int f = 1; f <= 10; ++f) {
    const int64_t n = int64_t{f} << 19;
    EXPECT_LT(tavik::tagged_payload_limit(f), tavik::max_payload_length(n)) << f;
    EXPECT_GT(tavik::tagged_payload_limit(f), n + n / 32) << f;  // random bytes: n + 1.5 %
  }
}

// ---------------------------------------------------------------------------
// Damage, in process through the C API (every trial) and through the
// executable (a sample, for its messages).

struct Verdict {
  int status = 0;
  Bytes out;
};

Verdict decode_api(const Bytes& file, std::size_t room, int threads) {
  tavik_params params;
  tavik_params_init(&params);
  params.threads = threads;
  Verdict v;
  v.out.assign(room, '\0');
  std::size_t size = 0;
  v.status = tavik_decompress(v.out.data(), v.out.size(), &size, file.data(), file.size(), &params);
  v.out.resize(std::min(size, room));
  return v;
}

struct DamageFile {
  const char* name;
  Bytes input;
  Bytes file;
  tavik_test::FileLayout layout;
};

const std::vector<DamageFile>& damage_files() {
  static const std::vector<DamageFile> list = [] {
    // The second file ends with a full block, and its middle block repeats
    // eight bytes: another primary index in the same cycle of rows restores
    // a rotation of the block, which only the checksum tells.
    std::vector<DamageFile> files = {
        {"mixed", mixed(3 * kUnit + kUnit / 3, 21), {}, {}},
        {"exact", words(kUnit, 22) + repeat("tavik-c.", kUnit) + words(kUnit, 23), {}, {}}};
    for (DamageFile& f : files) {
      tavik_params params;
      tavik_params_init(&params);
      params.block_factor = 1;
      params.check = 1;
      params.threads = 4;
      f.file.assign(tavik_compress_bound(f.input.size(), 1), '\0');
      std::size_t size = 0;
      if (tavik_compress(f.file.data(), f.file.size(), &size, f.input.data(), f.input.size(), &params) != TAVIK_OK) {
        size = 0;
      }
      f.file.resize(size);
      f.layout = tavik_test::parse_layout(f.file);
    }
    return files;
  }();
  return list;
}

bool is_damage_status(int status) {
  return status == TAVIK_DAMAGED || status == TAVIK_RANGE_DECODE_ERROR || status == TAVIK_NOT_TAVIK;
}

struct Tally {
  int refused = 0, harmless = 0;
};

// The rule: status 0 only with exactly the input; otherwise a damage status
// with whole blocks of the input before the damage, and the same verdict
// with several threads.
void judge(const DamageFile& f, const Bytes& damaged, bool also_threads, const std::string& context,
           Tally* tally) {
  const Verdict one = decode_api(damaged, f.input.size() + 1, 1);
  if (one.status == TAVIK_OK) {
    ASSERT_TRUE(one.out == f.input) << context << ": wrong bytes with status 0 (" << one.out.size()
                                    << " bytes)";
    ++tally->harmless;
  } else {
    ASSERT_TRUE(is_damage_status(one.status)) << context << ": status " << one.status;
    ASSERT_EQ(one.out.size() % kUnit, 0u) << context;
    ASSERT_TRUE(f.input.compare(0, one.out.size(), one.out) == 0) << context << ": wrong bytes written";
    ++tally->refused;
  }
  if (also_threads) {
    const Verdict four = decode_api(damaged, f.input.size() + 1, 4);
    ASSERT_EQ(four.status, one.status) << context << " at -t4";
    ASSERT_TRUE(four.out == one.out) << context << " at -t4";
  }
}

// The damage done to a file, described.
struct Damage {
  Bytes file;
  std::string what;
};

Damage change_byte(const Bytes& file, std::size_t pos, std::mt19937_64& rng) {
  Damage d{file, ""};
  const auto old = static_cast<uint8_t>(file[pos]);
  const auto now = static_cast<uint8_t>(old ^ (1 + rng() % 255));
  d.file[pos] = static_cast<char>(now);
  char buf[64];
  std::snprintf(buf, sizeof buf, "byte %zu: 0x%02X->0x%02X", pos, old, now);
  d.what = buf;
  return d;
}

// Positions of one kind of field in a file's records.
using FieldPick = std::function<std::size_t(const DamageFile&, std::mt19937_64&)>;
std::size_t any_record(const DamageFile& f, std::mt19937_64& rng) {
  return static_cast<std::size_t>(rng() % f.layout.records.size());
}

struct FieldKind {
  const char* name;
  FieldPick pick;
};

const std::vector<FieldKind>& field_kinds() {
  static const std::vector<FieldKind> kinds = {
      {"any byte", [](const DamageFile& f, std::mt19937_64& rng) { return std::size_t(rng() % f.file.size()); }},
      {"block factor", [](const DamageFile&, std::mt19937_64&) { return std::size_t{4}; }},
      {"rle flag", [](const DamageFile& f, std::mt19937_64& rng) { return f.layout.records[any_record(f, rng)].offset; }},
      {"primary index",
       [](const DamageFile& f, std::mt19937_64& rng) {
         return f.layout.records[any_record(f, rng)].offset + 1 + std::size_t(rng() % 3);
       }},
      {"payload length",
       [](const DamageFile& f, std::mt19937_64& rng) {
         return f.layout.records[any_record(f, rng)].offset + 4 + std::size_t(rng() % 3);
       }},
      {"coded payload",
       [](const DamageFile& f, std::mt19937_64& rng) {
         const auto& r = f.layout.records[any_record(f, rng)];
         return r.offset + 7 + std::size_t(rng() % std::size_t(r.payload_length - tavik::kTagSize));
       }},
      {"tag",
       [](const DamageFile& f, std::mt19937_64& rng) {
         return f.layout.records[any_record(f, rng)].end() - tavik::kTagSize + std::size_t(rng() % tavik::kTagSize);
       }},
  };
  return kinds;
}

class TaggedDamage : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TaggedDamage, SingleByteChangesAreRefusedOrHarmless) {
  const DamageFile& f = damage_files()[GetParam()];
  ASSERT_TRUE(f.layout.ok);
  const uint64_t seed = env_number("TAVIK_TAG_DAMAGE_SEED", 0) * 1000 + GetParam();
  const uint64_t trials = env_number("TAVIK_TAG_DAMAGE_TRIALS", scaled(24));
  for (const FieldKind& kind : field_kinds()) {
    std::mt19937_64 rng(seed * 31 + static_cast<uint64_t>(&kind - field_kinds().data()));
    Tally tally;
    for (uint64_t t = 0; t < trials; ++t) {
      const Damage d = change_byte(f.file, kind.pick(f, rng), rng);
      judge(f, d.file, t % 4 == 0, std::string(f.name) + " " + kind.name + " seed " + std::to_string(seed) +
                                       " trial " + std::to_string(t) + ": " + d.what,
            &tally);
      if (HasFailure()) return;
    }
    // A change of the block factor, a payload length or a tag never goes
    // unnoticed. (A run-length flag of 1 changed to another nonzero byte
    // still reads as 1, and a primary index may move to a row equal to its
    // own in a block that repeats a pattern.)
    const std::string name = kind.name;
    if (name == "block factor" || name == "payload length" || name == "tag") {
      EXPECT_EQ(tally.refused, static_cast<int>(trials)) << kind.name;
    }
  }
}

// Records deleted, duplicated and swapped, and the file cut at every record
// boundary: every one is refused, with the blocks before the first wrong
// record written but the one right before it, which only a record that
// agrees with it (or the end of its file) lets out. (A cut right after the
// file header leaves the file of an empty input, which is indistinguishable.)
TEST_P(TaggedDamage, RecordsMovedOrLostAreRefused) {
  const DamageFile& f = damage_files()[GetParam()];
  ASSERT_TRUE(f.layout.ok);
  const auto& recs = f.layout.records;
  const std::size_t n = recs.size();
  auto record = [&](std::size_t i) { return f.file.substr(recs[i].offset, recs[i].end() - recs[i].offset); };
  auto assemble = [&](const std::vector<std::size_t>& order) {
    Bytes s = f.file.substr(0, 5);
    for (std::size_t i : order) s += record(i);
    return s;
  };
  struct Case {
    std::string what;
    Bytes file;
    std::size_t good_blocks;  // the blocks restored before the refusal
  };
  std::vector<Case> cases;
  // The blocks written when the first record out of place stands at i.
  auto before = [](std::size_t i) { return i > 0 ? i - 1 : 0; };
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  for (std::size_t i = 0; i < n; ++i) {
    auto order = all;
    order.erase(order.begin() + static_cast<std::ptrdiff_t>(i));
    cases.push_back({"record " + std::to_string(i) + " deleted", assemble(order), before(i)});
    // (A copy of the last record after it follows the file's end: it is
    // not read.)
    if (i + 1 < n) {
      order = all;
      order.insert(order.begin() + static_cast<std::ptrdiff_t>(i), i);
      cases.push_back({"record " + std::to_string(i) + " duplicated", assemble(order), before(i + 1)});
    }
    for (std::size_t j = i + 1; j < n; ++j) {
      order = all;
      std::swap(order[i], order[j]);
      cases.push_back({"records " + std::to_string(i) + " and " + std::to_string(j) + " swapped",
                       assemble(order), before(i)});
    }
    if (i + 1 < n) {
      cases.push_back({"cut after record " + std::to_string(i), f.file.substr(0, recs[i].end()), before(i + 1)});
    }
  }
  for (const Case& c : cases) {
    const std::string context = std::string(f.name) + ": " + c.what;
    const Verdict one = decode_api(c.file, f.input.size() + 1, 1);
    EXPECT_EQ(one.status, TAVIK_DAMAGED) << context;
    EXPECT_TRUE(one.out == f.input.substr(0, c.good_blocks * kUnit)) << context << ": " << one.out.size();
    const Verdict four = decode_api(c.file, f.input.size() + 1, 4);
    EXPECT_EQ(four.status, one.status) << context;
    EXPECT_TRUE(four.out == one.out) << context;
  }
}

// Through the executable: the damaged-file message, status 1, the blocks
// before the damage in the output; never a signal or a hang.
TEST_P(TaggedDamage, TheExecutableGivesItsMessage) {
  const DamageFile& f = damage_files()[GetParam()];
  ASSERT_TRUE(f.layout.ok);
  TempDir dir;
  const std::string in = dir.file("bad.tvk");
  std::mt19937_64 rng(env_number("TAVIK_TAG_DAMAGE_SEED", 0) * 1000 + 500 + GetParam());
  std::vector<Damage> damages;
  for (std::size_t i = 0; i + 1 < f.layout.records.size(); ++i) {
    damages.push_back({f.file.substr(0, f.layout.records[i].end()), "cut after record " + std::to_string(i)});
  }
  for (const FieldKind& kind : field_kinds()) {
    for (int k = 0; k < 2; ++k) damages.push_back(change_byte(f.file, kind.pick(f, rng), rng));
  }
  for (const Damage& d : damages) {
    const std::string context = std::string(f.name) + ": " + d.what;
    write_file(in, d.file);
    unlink(dir.file("out").c_str());
    const RunResult r = tavik_test::run_tavik_guarded({"-d", "-t2", in, dir.file("out")}, kDeadline);
    EXPECT_EQ(tavik_test::misbehaviour(r), "") << context;
    const Bytes out = read_file(dir.file("out"));
    if (r.status == 0) {
      EXPECT_TRUE(out == f.input) << context << ": wrong bytes with status 0";
      continue;
    }
    EXPECT_EQ(r.status, 1) << context;
    const std::string damaged = [&] {
      char buf[512];
      std::snprintf(buf, sizeof buf, tavik::kMsgDamaged, in.c_str());
      return std::string(buf);
    }();
    const std::string not_tavik = [&] {
      char buf[512];
      std::snprintf(buf, sizeof buf, tavik::kMsgNotTavik, in.c_str());
      return std::string(buf);
    }();
    const bool range = r.err.rfind("RangeCoder : decode error ", 0) == 0;
    EXPECT_TRUE(r.err == damaged || r.err == not_tavik || range) << context << ": " << r.err;
    EXPECT_EQ(out.size() % kUnit, 0u) << context;
    EXPECT_TRUE(f.input.compare(0, out.size(), out) == 0) << context;
  }
}

std::string damage_name(const ::testing::TestParamInfo<std::size_t>& p) { return damage_files()[p.param].name; }
INSTANTIATE_TEST_SUITE_P(Files, TaggedDamage, ::testing::Range(std::size_t{0}, std::size_t{2}), damage_name);

}  // namespace
