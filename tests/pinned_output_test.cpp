// The compressed bytes are part of the format: any two correct builds give
// the same file for the same input and options. These checksums were taken
// from the first complete build; a change of speed must not change them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/process.h"

using tavik_test::read_file;
using tavik_test::run_tavik;
using tavik_test::TempDir;
using tavik_test::write_file;

namespace {

uint64_t fnv1a64(const std::string& bytes) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001B3ull;
  }
  return h;
}

// Deterministic text-like input: words of a small vocabulary with
// punctuation and line breaks, skewed towards the first words.
std::string pseudo_text(std::size_t n, uint32_t seed) {
  static const char* const words[] = {
      "the", "of", "and", "to", "a", "in", "that", "is", "was", "he", "for", "it", "with",
      "as", "his", "on", "be", "at", "by", "compressor", "block", "sorting", "rotation",
      "transform", "front", "range", "coder", "context", "model", "symbol", "table"};
  std::string s;
  uint32_t x = seed;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    const uint32_t r = (x >> 16) & 0x7FFF;
    const std::size_t w = (r * r) % (sizeof words / sizeof words[0] * 0x7FFF) / 0x7FFF;
    s += words[w];
    s += (r % 17 == 0) ? ".\n" : (r % 7 == 0 ? ", " : " ");
  }
  s.resize(n);
  return s;
}

struct Pinned {
  std::string name;
  std::string data;
  std::vector<std::string> options;
  uint64_t checksum;
  std::size_t size;
};

std::string repeat(const std::string& unit, std::size_t n) {
  std::string s;
  while (s.size() < n) s += unit;
  s.resize(n);
  return s;
}

std::string describe(const std::string& name, const std::string& packed) {
  char line[200];
  std::snprintf(line, sizeof line, "%s: 0x%016llXull, %zu\n", name.c_str(),
                static_cast<unsigned long long>(fnv1a64(packed)), packed.size());
  return line;
}

std::string compress(const TempDir& dir, const std::string& input,
                     const std::vector<std::string>& options) {
  std::vector<std::string> args = {"-e"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(input);
  args.push_back(dir.file("pinned.tvk"));
  const auto r = run_tavik(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return read_file(dir.file("pinned.tvk"));
}

TEST(PinnedOutput, CompressedBytesDoNotChange) {
  const std::string block_repeat = tavik_test::random_bytes(2000, 11);
  const std::vector<Pinned> cases = {
      {"text", pseudo_text(300000, 1), {}, 0x550F406E58CC8A56ull, 46058},
      {"text two blocks -b1", pseudo_text(700000, 2), {"-b1"}, 0x81BA3A753686094Aull, 107279},
      {"text -s", pseudo_text(200000, 3), {"-s"}, 0x8B94C84C3C99316Dull, 30970},
      {"random", tavik_test::random_bytes(150000, 4), {}, 0x94A6A792342A18FEull, 152290},
      {"all equal", std::string(100000, 'x'), {}, 0x548F917072A675C3ull, 98},
      {"period 3", repeat("abc", 90000), {}, 0xC1AD410E7E530F7Bull, 94},
      {"repeat falls back -b1",
       pseudo_text(524288, 5) + repeat(block_repeat, 524288) + pseudo_text(1000, 6),
       {"-b1"},
       0x5E47FA09D6228FCBull,
       85487},
  };
  TempDir dir;
  std::string table;
  bool all_match = true;
  for (const auto& c : cases) {
    write_file(dir.file("in"), c.data);
    const std::string packed = compress(dir, dir.file("in"), c.options);
    table += describe(c.name, packed);
    if (fnv1a64(packed) != c.checksum || packed.size() != c.size) all_match = false;
  }
  EXPECT_TRUE(all_match) << "compressed output changed:\n" << table;
}

// The two smallest pinned files, and the tagged form of one, are checked in
// (tests/data/pinned/) with every header field read here by hand: the
// executable must write exactly these bytes.
uint32_t crc32c_bitwise(const std::string& bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int i = 0; i < 8; ++i) c = (c >> 1) ^ ((c & 1) != 0 ? 0x82F63B78u : 0);
  }
  return ~c;
}

uint64_t be(const std::string& s, std::size_t at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

TEST(PinnedOutput, SmallestFilesAsCheckedIn) {
  struct Case {
    const char* file;
    std::string data;
    std::vector<std::string> options;
  };
  const std::vector<Case> cases = {
      {"all_equal.tvk", std::string(100000, 'x'), {}},
      {"period_3.tvk", repeat("abc", 90000), {}},
      {"all_equal_tagged.tvk", std::string(100000, 'x'), {"-c"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string pinned = read_file(std::string(TAVIK_SOURCE_DIR) + "/tests/data/pinned/" + c.file);
    ASSERT_GT(pinned.size(), 12u);
    // "TVK2", block factor 2, then one record: run-length flag 0 (these
    // move-to-front values have no runs of 2 and more), primary index 0 (every
    // rotation that starts the block is the first of its equal rows), and a
    // payload reaching to the end of the file.
    EXPECT_EQ(pinned.substr(0, 5), std::string("TVK2\x02", 5));
    EXPECT_EQ(be(pinned, 5, 1), 0u);
    EXPECT_EQ(be(pinned, 6, 3), 0u);
    EXPECT_EQ(be(pinned, 9, 3), pinned.size() - 12);
    const bool tagged = !c.options.empty();
    if (tagged) {
      // The tag: magic, last block with the chain, factor 2, state 0, block
      // 0, the length and CRC-32C of the input, the chain (nothing before
      // the first block: 0), and the tag's own CRC-32C.
      const std::string tag = pinned.substr(pinned.size() - 28);
      EXPECT_EQ(tag.substr(0, 4), "\xB5TAG");
      EXPECT_EQ(be(tag, 4, 1), 3u);
      EXPECT_EQ(be(tag, 5, 1), 2u);
      EXPECT_EQ(be(tag, 6, 2), 0u);
      EXPECT_EQ(be(tag, 8, 5), 0u);
      EXPECT_EQ(be(tag, 13, 3), c.data.size());
      EXPECT_EQ(be(tag, 16, 4), crc32c_bitwise(c.data));
      EXPECT_EQ(be(tag, 20, 4), 0u);
      EXPECT_EQ(be(tag, 24, 4), crc32c_bitwise(tag.substr(0, 24)));
    }
    write_file(dir.file("in"), c.data);
    EXPECT_TRUE(compress(dir, dir.file("in"), c.options) == pinned) << "the executable's bytes differ";
  }
  // The tag is the only difference between the two forms of one input.
  const std::string plain = read_file(std::string(TAVIK_SOURCE_DIR) + "/tests/data/pinned/all_equal.tvk");
  const std::string with_tag =
      read_file(std::string(TAVIK_SOURCE_DIR) + "/tests/data/pinned/all_equal_tagged.tvk");
  EXPECT_EQ(with_tag.substr(12, plain.size() - 12), plain.substr(12));
}

// Real files, where the corpus is at hand. Both sorts give the same bytes:
// these files have no two equal rotations.
TEST(PinnedOutput, CorpusFilesDoNotChange) {
  const std::string corpus = tavik_test::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "no corpus beside this checkout";
  struct Case {
    std::string file;
    uint64_t checksum;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {"calgary/book1", 0xF031044E3AC007D4ull, 221081},
      {"calgary/pic", 0xCB47E4BF9705619Bull, 47293},
      {"calgary/obj2", 0xD111C94FA441F77Bull, 74489},
      {"canterbury/kennedy.xls", 0xBA892E01A8174B5Eull, 88329},
      {"large/world192.txt", 0x307782BD8C9062A5ull, 464671},
  };
  TempDir dir;
  std::string table;
  bool all_match = true;
  for (const auto& c : cases) {
    for (const auto& options : {std::vector<std::string>{}, std::vector<std::string>{"-s"}}) {
      const std::string packed = compress(dir, corpus + "/" + c.file, options);
      table += describe(c.file + (options.empty() ? "" : " -s"), packed);
      if (fnv1a64(packed) != c.checksum || packed.size() != c.size) all_match = false;
    }
  }
  EXPECT_TRUE(all_match) << "compressed output changed:\n" << table;
}

}  // namespace
