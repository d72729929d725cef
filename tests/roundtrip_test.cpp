// Round trips through the real executable: public corpora, files found on
// this machine and generated inputs chosen for the block boundaries and the
// rotation sorts' hard cases. Every run must give back its input byte for
// byte, in a file whose records account for every byte of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/messages.h"
#include "support/guarded_run.h"
#include "support/process.h"
#include "support/records.h"
#include "support/text.h"

namespace fs = std::filesystem;
using tavik_test::read_file;
using tavik_test::TempDir;
using tavik_test::write_file;

namespace {

constexpr std::size_t kUnit = std::size_t{1} << 19;  // block size of -b1
// A round trip of several MB under the sanitizers on a loaded machine.
constexpr unsigned kRunDeadlineSeconds = 600;

struct NamedOptions {
  const char* name;
  std::vector<std::string> args;
  int block_factor;
};

const std::vector<NamedOptions>& option_sets() {
  static const std::vector<NamedOptions> sets = {
      {"default", {}, 2}, {"b1", {"-b1"}, 1}, {"b10", {"-b10"}, 10}, {"s", {"-s"}, 2}};
  return sets;
}

std::string format_options(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += " " + a;
  return s.empty() ? " (defaults)" : s;
}

// Compresses in_file with the given options, checks the compressed file's
// layout against the input's length, decompresses it and compares.
void expect_roundtrip(const TempDir& dir, const std::string& in_file,
                      const std::vector<std::string>& options, int block_factor) {
  SCOPED_TRACE(in_file + format_options(options));
  const std::string packed = dir.file("packed.tvk");
  const std::string restored = dir.file("restored");
  std::vector<std::string> args = {"-e"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {in_file, packed});
  const auto enc = tavik_test::run_tavik_guarded(args, kRunDeadlineSeconds);
  ASSERT_EQ(tavik_test::misbehaviour(enc), "");
  ASSERT_EQ(enc.status, 0) << enc.err;
  EXPECT_EQ(enc.err, "");

  const std::string input = read_file(in_file);
  const std::string file = read_file(packed);
  const auto layout = tavik_test::parse_layout(file);
  ASSERT_TRUE(layout.ok) << "records do not tile the file: 5 + sum(7 + payload) != "
                         << file.size();
  EXPECT_EQ(layout.block_factor, block_factor);
  const std::size_t block = kUnit * static_cast<std::size_t>(block_factor);
  ASSERT_EQ(layout.records.size(), (input.size() + block - 1) / block);
  for (std::size_t k = 0; k < layout.records.size(); ++k) {
    const std::size_t len = std::min(block, input.size() - k * block);
    EXPECT_LT(static_cast<std::size_t>(layout.records[k].primary_index), len) << "record " << k;
  }

  const auto dec = tavik_test::run_tavik_guarded({"-d", packed, restored}, kRunDeadlineSeconds);
  ASSERT_EQ(tavik_test::misbehaviour(dec), "");
  ASSERT_EQ(dec.status, 0) << dec.err;
  EXPECT_EQ(dec.err, "");
  const std::string output = read_file(restored);
  ASSERT_EQ(output.size(), input.size());
  EXPECT_TRUE(output == input) << "restored bytes differ";
}

// ---------------------------------------------------------------------------
// Public corpora, when this checkout has them beside it. Each group is a
// folder (every file in it) or a single large file.

struct CorpusCase {
  const char* group;
  std::size_t options;  // index into option_sets()
};

std::vector<CorpusCase> corpus_cases() {
  std::vector<CorpusCase> cases;
  for (const char* g : {"canterbury", "calgary", "artificial", "misc", "large/bible.txt",
                        "large/world192.txt"}) {
    for (std::size_t o = 0; o < option_sets().size(); ++o) cases.push_back({g, o});
  }
  return cases;
}

void PrintTo(const CorpusCase& c, std::ostream* os) {
  *os << c.group << " with" << format_options(option_sets()[c.options].args);
}

class CorpusRoundtrip : public ::testing::TestWithParam<CorpusCase> {};

TEST_P(CorpusRoundtrip, RestoresEveryFile) {
  const std::string root = tavik_test::corpus_dir();
  if (root.empty()) GTEST_SKIP() << "no corpus beside this checkout";
  const fs::path group = fs::path(root) / GetParam().group;
  std::vector<std::string> files;
  if (fs::is_directory(group)) {
    for (const auto& e : fs::directory_iterator(group)) {
      if (e.is_regular_file()) files.push_back(e.path().string());
    }
  } else if (fs::is_regular_file(group)) {
    files.push_back(group.string());
  }
  if (files.empty()) GTEST_SKIP() << group << " is missing";
  std::sort(files.begin(), files.end());
  const auto& opts = option_sets()[GetParam().options];
  TempDir dir;
  for (const auto& f : files) expect_roundtrip(dir, f, opts.args, opts.block_factor);
}

std::string corpus_case_name(const ::testing::TestParamInfo<CorpusCase>& param) {
  std::string name = param.param.group;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name + "_" + option_sets()[param.param.options].name;
}

INSTANTIATE_TEST_SUITE_P(Corpora, CorpusRoundtrip, ::testing::ValuesIn(corpus_cases()),
                         corpus_case_name);

// ---------------------------------------------------------------------------
// Files of this machine: executables and libraries (binary data with long
// zero runs and tables), licence texts and C headers. The choice depends only
// on the machine's files, never on the order a directory lists them.

std::vector<fs::path> regular_files(const fs::path& dir, std::uintmax_t min_size,
                                    std::uintmax_t max_size) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_symlink(ec) || !e.is_regular_file(ec)) continue;
    const auto size = e.file_size(ec);
    if (!ec && size >= min_size && size <= max_size) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// count files spread evenly over the sorted list.
std::vector<fs::path> spread(const std::vector<fs::path>& files, std::size_t count) {
  std::vector<fs::path> chosen;
  for (std::size_t k = 0; k < count && k < files.size(); ++k) {
    chosen.push_back(files[k * files.size() / std::min(count, files.size())]);
  }
  return chosen;
}

TEST(MachineRoundtrip, Executables) {
  const auto chosen = spread(regular_files("/usr/bin", 8 << 10, 3 << 20), 6);
  if (chosen.empty()) GTEST_SKIP() << "no files in /usr/bin";
  TempDir dir;
  for (const auto& f : chosen) {
    expect_roundtrip(dir, f.string(), {"-b1"}, 1);
    expect_roundtrip(dir, f.string(), {"-s"}, 2);
  }
}

TEST(MachineRoundtrip, LicenceTexts) {
  const auto chosen = spread(regular_files("/usr/share/common-licenses", 1, 1 << 20), 12);
  if (chosen.empty()) GTEST_SKIP() << "no licence texts";
  TempDir dir;
  for (const auto& f : chosen) expect_roundtrip(dir, f.string(), {}, 2);
}

// The top-level C headers joined into one text of up to 1.5 MB, several
// blocks at -b1.
TEST(MachineRoundtrip, JoinedHeaders) {
  std::string text;
  for (const auto& f : regular_files("/usr/include", 1, 1 << 20)) {
    if (f.extension() != ".h") continue;
    text += read_file(f.string());
    if (text.size() >= 3 * kUnit) break;
  }
  if (text.empty()) GTEST_SKIP() << "no headers in /usr/include";
  TempDir dir;
  write_file(dir.file("headers"), text);
  expect_roundtrip(dir, dir.file("headers"), {"-b1"}, 1);
  expect_roundtrip(dir, dir.file("headers"), {}, 2);
}

// ---------------------------------------------------------------------------
// Generated inputs.

// Text-like bytes: words of a small vocabulary, spaces and line breaks.
std::string words(std::size_t n, uint32_t seed) {
  return tavik_test::generated_text(n, seed, {.vocabulary = 27});
}

std::string repeat(const std::string& unit, std::size_t n) {
  std::string s;
  s.reserve(n + unit.size());
  while (s.size() < n) s += unit;
  s.resize(n);
  return s;
}

// Runs of random bytes with random lengths of 1 to 400: long runs of equal
// move-to-front values, so the run-length form is used.
std::string runs(std::size_t n, uint64_t seed) {
  const std::string noise = tavik_test::random_bytes(2 * n / 8 + 2, seed);
  std::string s;
  for (std::size_t k = 0; s.size() < n; k += 2) {
    const std::size_t len = 1 + static_cast<uint8_t>(noise[k]) * 400 / 256;
    s.append(len, noise[k + 1]);
  }
  s.resize(n);
  return s;
}

std::string every_byte_value() {
  std::string s;
  for (int v = 0; v < 256; ++v) s += static_cast<char>(v);
  return s;
}

struct GeneratedCase {
  const char* name;
  std::function<std::string()> make;
  std::vector<std::string> options;
  int block_factor;
};

const std::vector<GeneratedCase>& generated_cases() {
  static const std::vector<GeneratedCase> cases = {
      {"empty", [] { return std::string(); }, {}, 2},
      {"empty_ls", [] { return std::string(); }, {"-s"}, 2},
      {"one_byte", [] { return std::string("\x00", 1); }, {}, 2},
      {"one_byte_ls", [] { return std::string("\xFF", 1); }, {"-s"}, 2},
      {"two_bytes", [] { return std::string("ba"); }, {}, 2},
      {"every_byte_value", every_byte_value, {}, 2},
      {"block_minus_one", [] { return words(kUnit - 1, 1); }, {"-b1"}, 1},
      {"exact_block", [] { return words(kUnit, 2); }, {"-b1"}, 1},
      {"block_plus_one", [] { return words(kUnit + 1, 3); }, {"-b1"}, 1},
      {"exact_two_blocks", [] { return words(2 * kUnit, 4); }, {"-b1"}, 1},
      {"exact_block_b2", [] { return words(2 * kUnit, 5); }, {}, 2},
      {"exact_block_b2_ls", [] { return words(2 * kUnit, 6); }, {"-s"}, 2},
      {"block_plus_one_ls", [] { return words(kUnit + 1, 7); }, {"-b1", "-s"}, 1},
      {"all_equal", [] { return std::string(2 * kUnit + 17, 'z'); }, {"-b1"}, 1},
      {"all_equal_ls", [] { return std::string(kUnit + 3, '\0'); }, {"-b1", "-s"}, 1},
      {"period_2", [] { return repeat("ab", kUnit + 5); }, {"-b1"}, 1},
      {"period_2_ls", [] { return repeat("\xFF\x00", kUnit - 5); }, {"-b1", "-s"}, 1},
      {"period_1000",
       [] { return repeat(tavik_test::random_bytes(1000, 8), 2 * kUnit + 999); }, {"-b1"}, 1},
      {"period_1000_b2", [] { return repeat(words(1000, 9), 3 * kUnit); }, {}, 2},
      {"random", [] { return tavik_test::random_bytes(2 * kUnit + 77, 10); }, {"-b1"}, 1},
      {"random_b10", [] { return tavik_test::random_bytes(3 * kUnit, 11); }, {"-b10"}, 10},
      {"random_ls", [] { return tavik_test::random_bytes(kUnit / 2, 12); }, {"-s"}, 2},
      {"runs", [] { return runs(2 * kUnit + 1, 13); }, {"-b1"}, 1},
      {"runs_ls", [] { return runs(kUnit / 2, 14); }, {"-s"}, 2},
  };
  return cases;
}

class GeneratedRoundtrip : public ::testing::TestWithParam<std::size_t> {};

TEST_P(GeneratedRoundtrip, RestoresTheInput) {
  const auto& c = generated_cases()[GetParam()];
  TempDir dir;
  write_file(dir.file(c.name), c.make());
  expect_roundtrip(dir, dir.file(c.name), c.options, c.block_factor);
}

std::string generated_case_name(const ::testing::TestParamInfo<std::size_t>& param) {
  return generated_cases()[param.param].name;
}

INSTANTIATE_TEST_SUITE_P(Inputs, GeneratedRoundtrip,
                         ::testing::Range(std::size_t{0}, generated_cases().size()),
                         generated_case_name);

// A file whose second block repeats 2,000 bytes over and over: the two-stage
// sort gives up on that block, in the middle of the file, and every later
// block goes straight to the doubling sort.
TEST(FallbackRoundtrip, GivesUpOnceInTheMiddleOfAFile) {
  const std::string data = tavik_test::random_bytes(kUnit, 20) +
                           repeat(tavik_test::random_bytes(2000, 21), kUnit) +
                           words(kUnit, 22) + words(kUnit / 3, 23);
  TempDir dir;
  write_file(dir.file("repeats"), data);
  const auto enc = tavik_test::run_tavik_guarded(
      {"-e", "-b1", "-v", dir.file("repeats"), dir.file("verbose.tvk")}, kRunDeadlineSeconds);
  ASSERT_EQ(tavik_test::misbehaviour(enc), "");
  ASSERT_EQ(enc.status, 0) << enc.err;

  // The report of each block starts with its "Input data" line.
  std::vector<std::string> blocks;
  for (std::size_t pos = enc.out.find("Input data <= "); pos != std::string::npos;) {
    const std::size_t next = enc.out.find("Input data <= ", pos + 1);
    blocks.push_back(enc.out.substr(pos, next - pos));
    pos = next;
  }
  ASSERT_EQ(blocks.size(), 4u) << enc.out;
  const std::string two_stage = tavik::kLabelTwoStageSort;
  const std::string ls = tavik::kLabelLsSort;
  const std::string gave_up = two_stage + tavik::kProgFallback + " done ";
  auto count = [](const std::string& s, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(enc.out, tavik::kProgFallback), 1u);
  EXPECT_EQ(count(blocks[0], two_stage + " done "), 1u) << blocks[0];
  EXPECT_EQ(count(blocks[1], gave_up), 1u) << blocks[1];
  for (std::size_t k = 2; k < blocks.size(); ++k) {
    EXPECT_EQ(count(blocks[k], ls + " done "), 1u) << blocks[k];
    EXPECT_EQ(count(blocks[k], two_stage), 0u) << blocks[k];
  }

  // The same file round-trips, and -v changes nothing in the compressed bytes.
  expect_roundtrip(dir, dir.file("repeats"), {"-b1"}, 1);
  EXPECT_TRUE(read_file(dir.file("verbose.tvk")) == read_file(dir.file("packed.tvk")));
}

}  // namespace
