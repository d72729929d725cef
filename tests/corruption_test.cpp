// Damaged compressed files through the real executable: every truncation
// point of a few small files, and thousands of seeded random corruptions.
//
// A damaged file may decode without notice (the format has no checksum), but
// every run must end by itself with status 0, or with status 1 and one of
// tavik's own messages on standard error; never a signal, a sanitizer report
// or a hang. The corruptions are reproducible: a failure prints the seed, the
// trial and the damage done. TAVIK_CORRUPTION_SEED changes the base seed and
// TAVIK_CORRUPTION_TRIALS the trials per test, for longer sessions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "cli/messages.h"
#include "support/guarded_run.h"
#include "support/process.h"
#include "support/records.h"

namespace fs = std::filesystem;
using tavik_test::read_file;
using tavik_test::RunResult;
using tavik_test::TempDir;
using tavik_test::write_file;

namespace {

constexpr std::size_t kUnit = std::size_t{1} << 19;  // block size of -b1
// Decoding one of these small files takes milliseconds; anything near this
// deadline is a hang.
constexpr unsigned kDecodeDeadlineSeconds = 30;

std::string with_name(const char* format, const std::string& name) {
  std::vector<char> buf(std::string(format).size() + name.size() + 1);
  std::snprintf(buf.data(), buf.size(), format, name.c_str());
  return buf.data();
}

// Whether err is exactly one of the messages a damaged file can give.
bool is_damage_message(const std::string& err, const std::string& in_path) {
  if (err == with_name(tavik::kMsgDamaged, in_path)) return true;
  if (err == with_name(tavik::kMsgNotTavik, in_path)) return true;
  const std::string range = "RangeCoder : decode error ";
  if (err.rfind(range, 0) == 0 && err.size() > range.size() + 1 && err.back() == '\n') {
    return std::all_of(err.begin() + static_cast<std::ptrdiff_t>(range.size()), err.end() - 1,
                       [](char c) { return c == '-' || (c >= '0' && c <= '9'); });
  }
  return false;
}

// A small compressed file made at test time by the real executable.
struct Sample {
  const char* name;
  std::string (*make)();
  std::vector<std::string> options;
  std::size_t block_size;
  bool run_length_form;  // whether its records code the run-length form
};

std::string prose() {
  std::string s;
  for (int k = 0; s.size() < 3000; ++k) {
    s += "Line " + std::to_string(k * 37 % 101) +
         ": the quick brown fox jumps over the lazy dog, then sorts its rotations.\n";
  }
  return s;
}
std::string noise() { return tavik_test::random_bytes(700, 1); }
// Little-endian 32-bit numbers in steps of 3: runs of equal move-to-front
// values, so the payload codes the run-length form.
std::string int_table() {
  std::string s;
  for (uint32_t k = 0; k < 800; ++k) {
    for (int b = 0; b < 4; ++b) s += static_cast<char>((k * 3) >> (8 * b) & 0xFF);
  }
  return s;
}
// A full block of repeated text, then a short one: the second record's
// payload depends on the model histories the first one left.
std::string full_block_then_text() {
  const std::string unit = prose().substr(0, 1000);
  std::string s;
  while (s.size() < kUnit) s += unit;
  s.resize(kUnit);
  return s + prose().substr(0, 300);
}

const std::vector<Sample>& samples() {
  static const std::vector<Sample> list = {
      {"prose", prose, {"-b1"}, kUnit, false},
      {"noise", noise, {}, 2 * kUnit, false},
      {"int_table", int_table, {"-s"}, 2 * kUnit, true},
      {"two_records", full_block_then_text, {"-b1"}, kUnit, false},
  };
  return list;
}

struct Prepared {
  std::string input;
  std::string packed;
  tavik_test::FileLayout layout;
};

Prepared prepare(const TempDir& dir, const Sample& s) {
  Prepared p;
  p.input = s.make();
  write_file(dir.file("input"), p.input);
  std::vector<std::string> args = {"-e"};
  args.insert(args.end(), s.options.begin(), s.options.end());
  args.insert(args.end(), {dir.file("input"), dir.file("good.tvk")});
  const RunResult enc = tavik_test::run_tavik_guarded(args, kDecodeDeadlineSeconds * 4);
  EXPECT_EQ(tavik_test::misbehaviour(enc), "");
  EXPECT_EQ(enc.status, 0) << enc.err;
  p.packed = read_file(dir.file("good.tvk"));
  p.layout = tavik_test::parse_layout(p.packed);
  EXPECT_TRUE(p.layout.ok);
  for (const auto& rec : p.layout.records) EXPECT_EQ(rec.rle_flag, s.run_length_form ? 1 : 0);
  return p;
}

// Decompresses bytes as a file and checks the rules every run must keep.
// Returns the run; a broken rule is a test failure with context.
RunResult decode_damaged(const TempDir& dir, const std::string& bytes, const std::string& context) {
  const std::string in = dir.file("damaged.tvk");
  const std::string out = dir.file("damaged.out");
  write_file(in, bytes);
  unlink(out.c_str());
  RunResult r = tavik_test::run_tavik_guarded({"-d", in, out}, kDecodeDeadlineSeconds);
  const std::string bad = tavik_test::misbehaviour(r);
  EXPECT_EQ(bad, "") << context;
  EXPECT_EQ(r.out, "") << context;
  if (r.status == 0) {
    EXPECT_EQ(r.err, "") << context;
  } else if (r.status == 1) {
    EXPECT_TRUE(is_damage_message(r.err, in)) << context << "\nunexpected message: " << r.err;
  }
  return r;
}

// ---------------------------------------------------------------------------
// Every truncation point: what comes out is fully determined. A cut inside
// the header is not a tavik file; a cut at a record boundary ends the stream
// quietly after the blocks before it; any other cut is a damaged file, and
// the blocks before the cut record are written all the same.

class Truncation : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Truncation, EveryCutGivesTheBlocksBeforeIt) {
  const Sample& s = samples()[GetParam()];
  TempDir dir;
  const Prepared p = prepare(dir, s);
  ASSERT_TRUE(p.layout.ok);
  const std::string in = dir.file("damaged.tvk");
  for (std::size_t cut = 0; cut < p.packed.size(); ++cut) {
    const std::string context = std::string(s.name) + " cut at " + std::to_string(cut);
    const RunResult r = decode_damaged(dir, p.packed.substr(0, cut), context);
    if (cut < 5) {
      ASSERT_EQ(r.status, 1) << context;
      ASSERT_EQ(r.err, with_name(tavik::kMsgNotTavik, in)) << context;
      ASSERT_FALSE(tavik_test::file_exists(dir.file("damaged.out"))) << context;
      continue;
    }
    std::size_t complete = 0;
    bool at_boundary = cut == 5;
    for (const auto& rec : p.layout.records) {
      if (rec.end() <= cut) ++complete;
      if (rec.end() == cut) at_boundary = true;
    }
    ASSERT_EQ(r.status, at_boundary ? 0 : 1) << context << "\n" << r.err;
    if (!at_boundary) {
      ASSERT_EQ(r.err, with_name(tavik::kMsgDamaged, in)) << context;
    }
    const std::string restored = read_file(dir.file("damaged.out"));
    ASSERT_TRUE(restored == p.input.substr(0, complete * s.block_size))
        << context << ": " << restored.size() << " bytes restored";
  }
}

std::string sample_name(const ::testing::TestParamInfo<std::size_t>& param) {
  return samples()[param.param].name;
}

INSTANTIATE_TEST_SUITE_P(Samples, Truncation, ::testing::Range(std::size_t{0}, samples().size()),
                         sample_name);

// ---------------------------------------------------------------------------
// Seeded corruptions.

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 0) : fallback;
}

// One random damage to a file; describes what it did.
std::string corrupt(std::string& file, const tavik_test::FileLayout& layout, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto byte_value = [&] { return static_cast<char>(rng() & 0xFF); };
  auto hex = [](char c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", static_cast<unsigned>(static_cast<uint8_t>(c)));
    return std::string(buf);
  };
  // Change one byte at pos to something else.
  auto change = [&](std::size_t pos) {
    const char old = file[pos];
    char now = byte_value();
    if (now == old) now = static_cast<char>(old ^ 0x5A);
    file[pos] = now;
    char buf[48];
    std::snprintf(buf, sizeof buf, " %zu:0x%02X->0x%02X", pos,
                  static_cast<unsigned>(static_cast<uint8_t>(old)),
                  static_cast<unsigned>(static_cast<uint8_t>(now)));
    return std::string(buf);
  };
  switch (rng() % 7) {
    case 0:
      return "one byte" + change(pick(file.size()));
    case 1: {
      const std::size_t pos = pick(file.size());
      const int bit = static_cast<int>(rng() % 8);
      file[pos] = static_cast<char>(file[pos] ^ (1 << bit));
      return "bit " + std::to_string(bit) + " of byte " + std::to_string(pos);
    }
    case 2: {
      std::string what = "bytes";
      for (std::size_t k = 2 + pick(7); k > 0; --k) what += change(pick(file.size()));
      return what;
    }
    case 3: {
      const std::size_t pos = pick(file.size());
      const std::size_t len = std::min(file.size() - pos, 2 + pick(15));
      for (std::size_t k = 0; k < len; ++k) file[pos + k] = byte_value();
      return "burst of " + std::to_string(len) + " at " + std::to_string(pos);
    }
    case 4: {
      const std::size_t pos = pick(file.size());
      file.erase(pos, 1);
      return "byte " + std::to_string(pos) + " deleted";
    }
    case 5: {
      const std::size_t pos = pick(file.size() + 1);
      const char v = byte_value();
      file.insert(pos, 1, v);
      return hex(v) + " inserted at " + std::to_string(pos);
    }
    default: {
      // A field: the file header's block factor, or a byte of a record's
      // seven header bytes (flag, primary index, payload length).
      std::vector<std::size_t> fields = {4};
      for (const auto& rec : layout.records) {
        for (std::size_t k = 0; k < 7; ++k) fields.push_back(rec.offset + k);
      }
      return "field" + change(fields[pick(fields.size())]);
    }
  }
}

struct CorruptionCase {
  std::size_t sample;
  uint64_t seed;
  uint64_t trials;
};

std::vector<CorruptionCase> corruption_cases() {
  // The two-record sample decodes a full block in most runs: fewer trials.
  return {{0, 1, 600}, {0, 2, 600}, {1, 3, 600}, {1, 4, 600},
          {2, 5, 600}, {2, 6, 600}, {3, 7, 400}, {3, 8, 400}};
}

void PrintTo(const CorruptionCase& c, std::ostream* os) {
  *os << samples()[c.sample].name << ", seed " << c.seed << ", " << c.trials << " trials";
}

class Corruption : public ::testing::TestWithParam<CorruptionCase> {};

TEST_P(Corruption, NeverMisbehaves) {
  const CorruptionCase& c = GetParam();
  const Sample& s = samples()[c.sample];
  TempDir dir;
  const Prepared p = prepare(dir, s);
  ASSERT_TRUE(p.layout.ok);
  const uint64_t seed = env_number("TAVIK_CORRUPTION_SEED", 0) * 1000 + c.seed;
  const uint64_t trials = env_number("TAVIK_CORRUPTION_TRIALS", c.trials);
  std::mt19937_64 rng(seed);
  int refused = 0;
  for (uint64_t t = 0; t < trials; ++t) {
    std::string file = p.packed;
    const std::string what = corrupt(file, p.layout, rng);
    const std::string context = std::string(s.name) + " seed " + std::to_string(seed) +
                                " trial " + std::to_string(t) + ": " + what;
    const RunResult r = decode_damaged(dir, file, context);
    if (HasFailure()) return;  // the first failure says all; keep the log short
    refused += r.status == 1;
  }
  // Most damage is noticed; a suite where none is would be testing nothing.
  EXPECT_GT(refused, static_cast<int>(trials / 4));
}

std::string corruption_case_name(const ::testing::TestParamInfo<CorruptionCase>& param) {
  return std::string(samples()[param.param.sample].name) + "_seed" +
         std::to_string(param.param.seed);
}

INSTANTIATE_TEST_SUITE_P(Seeded, Corruption, ::testing::ValuesIn(corruption_cases()),
                         corruption_case_name);

// ---------------------------------------------------------------------------
// The decompression fuzz target's seeds (hand-made damaged files among them)
// and files that once made the decompressor misbehave (kept in
// tests/data/damaged), through the real executable.

TEST(DamagedRegressions, KeepTheRules) {
  std::vector<fs::path> files;
  for (const char* folder : {"fuzz/seeds/decompress", "tests/data/damaged"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(TAVIK_SOURCE_DIR) / folder, ec)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
  }
  if (files.empty()) GTEST_SKIP() << "no seed or regression files";
  std::sort(files.begin(), files.end());
  TempDir dir;
  for (const auto& f : files) decode_damaged(dir, read_file(f.string()), f.filename().string());
}

}  // namespace

// ---------------------------------------------------------------------------
// One changed byte inside the payload of a block that is not the file's last
// one usually makes that block decode to a shorter length, which would pass
// for the last block and drop the rest of the file without notice. The
// inverse walk notices: such a change is refused (status 1, the blocks
// before it written) or, where it did not matter, restores the input. Never
// status 0 with other bytes.

namespace {

// Three blocks at -b1 of text in words and of machine-code-like bytes.
std::string three_blocks() {
  std::mt19937_64 rng(11);
  static const char* const words[] = {"block", "sort", "rotation", "the", "of", "index",
                                      "primary", "range", "coder", "model", "and", "run"};
  std::string s;
  while (s.size() < 2 * kUnit + kUnit / 3) {
    if (rng() % 8 == 0) {
      for (int k = 0; k < 24; ++k) s += static_cast<char>(0x48 + rng() % 3 * (rng() % 61));
    }
    s += words[rng() % 12];
    s += rng() % 9 == 0 ? "\n" : " ";
  }
  return s;
}

}  // namespace

TEST(InnerPayloadDamage, IsRefusedOrHarmless) {
  TempDir dir;
  const std::string input = three_blocks();
  write_file(dir.file("input"), input);
  const RunResult enc = tavik_test::run_tavik_guarded(
      {"-e", "-b1", dir.file("input"), dir.file("good.tvk")}, kDecodeDeadlineSeconds * 4);
  ASSERT_EQ(enc.status, 0) << enc.err;
  const std::string packed = read_file(dir.file("good.tvk"));
  const tavik_test::FileLayout layout = tavik_test::parse_layout(packed);
  ASSERT_TRUE(layout.ok);
  ASSERT_EQ(layout.records.size(), 3u);
  std::mt19937_64 rng(env_number("TAVIK_CORRUPTION_SEED", 0) * 1000 + 31);
  const uint64_t trials = env_number("TAVIK_CORRUPTION_TRIALS", 40);
  int refused = 0;
  for (uint64_t t = 0; t < trials; ++t) {
    const auto& rec = layout.records[t % 2];  // the first or the second block
    const std::size_t at =
        rec.offset + 7 + rng() % static_cast<std::size_t>(rec.payload_length);
    std::string file = packed;
    file[at] = static_cast<char>(file[at] ^ (1 + rng() % 255));
    const std::string context = "trial " + std::to_string(t) + ": byte " + std::to_string(at);
    const RunResult r = decode_damaged(dir, file, context);
    if (HasFailure()) return;
    if (r.status == 0) {
      ASSERT_TRUE(read_file(dir.file("damaged.out")) == input) << context << ": wrong bytes, status 0";
    } else {
      ++refused;
      // The blocks before the damaged one are written all the same.
      const std::size_t before = (t % 2) * kUnit;
      const std::string out = read_file(dir.file("damaged.out"));
      ASSERT_GE(out.size(), before) << context;
      ASSERT_TRUE(out.compare(0, before, input, 0, before) == 0) << context;
    }
  }
  EXPECT_GT(refused, static_cast<int>(trials / 2));
}
