// Tests of the suffix-array rotation sort for blocks whose rotations all
// differ: it must give the doubling sort's last column and primary index,
// byte for byte, and its least-rotation search must agree with a brute force.
#include <gtest/gtest.h>

#include <memory>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/limits.h"
#include "bwt/ls_sort.h"
#include "bwt/period.h"
#include "bwt/unique_rotation_sort.h"
#include "support/reference_bwt.h"
#include "support/text.h"

namespace tavik {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kLargestBlock = kMaxBlockSize;

uint32_t draw(std::mt19937& rng) { return static_cast<uint32_t>(rng()); }

struct Sorted {
  int primary_index;
  Bytes last_col;
};

Sorted run_ls(const Bytes& block) {
  const int len = static_cast<int>(block.size());
  Bytes buf(block);
  buf.push_back(0);
  std::vector<int32_t> index(block.size()), group(block.size());
  Sorted out{0, Bytes(block.size())};
  auto ws = std::make_unique<LsSortWorkspace>();
  out.primary_index = ls_sort(out.last_col.data(), buf.data(), index.data(), group.data(), len, *ws);
  return out;
}

Sorted run_unique(const Bytes& block) {
  const int len = static_cast<int>(block.size());
  Bytes doubled(block);
  doubled.insert(doubled.end(), block.begin(), block.end());
  const Bytes before(doubled);
  std::vector<int32_t> sa(block.size());
  Sorted out{0, Bytes(block.size())};
  out.primary_index = unique_rotation_sort(out.last_col.data(), doubled.data(), sa.data(), len);
  EXPECT_EQ(doubled, before) << "the doubled block changed";
  return out;
}

// The suffix-array sort and the doubling sort agree on an aperiodic block.
void expect_same_as_ls(const Bytes& block) {
  const int len = static_cast<int>(block.size());
  ASSERT_EQ(smallest_period(block.data(), len), 0) << "test block is periodic";
  const Sorted ls = run_ls(block);
  const Sorted unique = run_unique(block);
  ASSERT_EQ(unique.primary_index, ls.primary_index);
  ASSERT_TRUE(unique.last_col == ls.last_col) << "last columns differ, length " << len;
}

// ---------------------------------------------------------------------------
// Blocks.

Bytes random_bytes(int len, unsigned alphabet, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(len);
  for (uint8_t& c : b) c = static_cast<uint8_t>(draw(rng) % alphabet);
  return b;
}

// English-like text: Zipf-ish words, sentences, and copies of earlier passages.
Bytes generated_text(int len, uint32_t seed) {
  const std::string text =
      tavik_test::generated_text(static_cast<std::size_t>(len), seed, {.repeat_every = 3000});
  return Bytes(text.begin(), text.end());
}

// Machine-code-like bytes: many zeros, small opcodes, little-endian offsets.
Bytes generated_binary(int len, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b;
  while (static_cast<int>(b.size()) < len) {
    switch (draw(rng) % 4) {
      case 0:
        b.insert(b.end(), 1 + draw(rng) % 24, 0);
        break;
      case 1: {
        const uint32_t v = draw(rng) % 65536;
        for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
        break;
      }
      case 2:
        b.push_back(static_cast<uint8_t>(0x40 + draw(rng) % 16));
        b.push_back(static_cast<uint8_t>(0x89 + draw(rng) % 3));
        b.push_back(static_cast<uint8_t>(draw(rng) % 256));
        break;
      default:
        if (b.size() > 64) {
          const std::size_t from = draw(rng) % (b.size() - 32);
          b.insert(b.end(), b.begin() + static_cast<std::ptrdiff_t>(from),
                   b.begin() + static_cast<std::ptrdiff_t>(from + 32));
        }
        break;
    }
  }
  b.resize(static_cast<std::size_t>(len));
  return b;
}

// A block of period p (random unit) with one byte changed, so it is aperiodic.
Bytes near_periodic(int len, int p, int changed_at, uint32_t seed) {
  const Bytes unit = random_bytes(p, 256, seed);
  Bytes b(len);
  for (int i = 0; i < len; ++i) b[i] = unit[i % p];
  b[changed_at] = static_cast<uint8_t>(b[changed_at] + 1);
  return b;
}

// A random half followed by a copy of itself with one byte changed.
Bytes long_repeat(int len, uint32_t seed) {
  Bytes b = random_bytes(len / 2, 4, seed);
  const Bytes copy(b);
  b.insert(b.end(), copy.begin(), copy.end());
  b.resize(static_cast<std::size_t>(len), 'x');
  b[b.size() - 7] ^= 1;
  return b;
}

// Every byte value, ascending, repeated with one value dropped from the last round.
Bytes all_byte_values(int rounds) {
  Bytes b;
  for (int r = 0; r < rounds; ++r)
    for (int v = 0; v < 256; ++v) b.push_back(static_cast<uint8_t>(v));
  b.erase(b.end() - 100);
  return b;
}

Bytes read_prefix(const std::string& path, std::size_t limit) {
  Bytes out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  uint8_t chunk[1 << 16];
  std::size_t n;
  while (out.size() < limit && (n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
    out.insert(out.end(), chunk, chunk + n);
  std::fclose(f);
  if (out.size() > limit) out.resize(limit);
  return out;
}

// Corpus text when the corpus is there, else generated text of the same size.
Bytes corpus_text(std::size_t len) {
  Bytes out;
  for (const char* name : {"large/bible.txt", "large/world192.txt", "calgary/book1"}) {
    const Bytes part = read_prefix(std::string(TAVIK_CORPUS_DIR) + "/" + name, len - out.size());
    out.insert(out.end(), part.begin(), part.end());
    if (out.size() == len) return out;
  }
  return generated_text(static_cast<int>(len), 7);
}

// A machine binary when one is found, else generated machine-code-like bytes.
Bytes binary_file(std::size_t len) {
  for (const char* path : {"/usr/bin/cmake", "/usr/bin/ninja", "/usr/lib/x86_64-linux-gnu/libstdc++.so.6",
                           "/usr/bin/ls"}) {
    Bytes b = read_prefix(path, len);
    if (b.size() >= len / 2) return b;
  }
  return generated_binary(static_cast<int>(len), 11);
}

// ---------------------------------------------------------------------------
// The sort against the doubling sort.

struct Case {
  const char* name;
  std::function<Bytes()> make;
};

TEST(UniqueRotationSort, SameAsDoublingSort) {
  const std::vector<Case> cases = {
      {"random_256", [] { return random_bytes(100000, 256, 1); }},
      {"random_2", [] { return random_bytes(100000, 2, 2); }},
      {"generated_text", [] { return generated_text(200000, 3); }},
      {"corpus_text", [] { return corpus_text(300000); }},
      {"binary", [] { return binary_file(300000); }},
      {"generated_binary", [] { return generated_binary(200000, 4); }},
      {"one_change_period_1", [] { return near_periodic(50000, 1, 0, 5); }},
      {"one_change_period_1_middle", [] { return near_periodic(50000, 1, 31337, 5); }},
      {"one_change_period_2", [] { return near_periodic(50000, 2, 777, 6); }},
      {"one_change_period_3", [] { return near_periodic(60001, 3, 60000, 7); }},
      {"one_change_period_7", [] { return near_periodic(70000, 7, 12345, 8); }},
      {"one_change_period_64", [] { return near_periodic(64000, 64, 5, 9); }},
      {"one_change_period_1000", [] { return near_periodic(100000, 1000, 54321, 10); }},
      {"one_change_period_4099", [] { return near_periodic(90000, 4099, 100, 11); }},
      {"length_not_multiple_of_period", [] { return near_periodic(50001, 2, 0, 12); }},
      {"long_repeat", [] { return long_repeat(200000, 13); }},
      {"all_byte_values", [] { return all_byte_values(40); }},
      {"descending", [] {
         Bytes b(5000);
         for (int i = 0; i < 5000; ++i) b[i] = static_cast<uint8_t>(255 - i % 256);
         b[0] = 0;
         return b;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_as_ls(c.make());
  }
}

// Every length 1 .. 300 of several patterns (the lengths where a pattern is
// periodic are left out), plus a few random lengths up to a few thousand.
// Short blocks also go through the independent reference sort.
TEST(UniqueRotationSort, EveryShortLength) {
  const Bytes fibonacci = [] {
    std::string a = "a", b = "ab";
    while (b.size() < 400) {
      std::string next = b + a;
      a = b;
      b = next;
    }
    return Bytes(b.begin(), b.end());
  }();
  const Bytes ternary = random_bytes(400, 3, 21);
  const Bytes wide = random_bytes(400, 256, 22);
  int checked = 0;
  for (const Bytes* pattern : {&fibonacci, &ternary, &wide}) {
    for (int len = 1; len <= 300; ++len) {
      SCOPED_TRACE(len);
      const Bytes block(pattern->begin(), pattern->begin() + len);
      if (smallest_period(block.data(), len) != 0) continue;
      expect_same_as_ls(block);
      ASSERT_EQ(run_unique(block).last_col, test::reference_last_column(block));
      ++checked;
    }
  }
  // a^(n-1) b: aperiodic at every length, and maximally repetitive.
  for (int len = 1; len <= 300; ++len) {
    SCOPED_TRACE(len);
    Bytes block(len, 'a');
    block[len - 1] = 'b';
    expect_same_as_ls(block);
    ++checked;
  }
  EXPECT_GT(checked, 3 * 300);  // few lengths of the patterns are periodic
  std::mt19937 rng(23);
  for (int k = 0; k < 12; ++k) {
    const int len = 301 + static_cast<int>(draw(rng) % 4000);
    SCOPED_TRACE(len);
    expect_same_as_ls(k % 2 == 0 ? generated_text(len, draw(rng)) : random_bytes(len, 1 + k, draw(rng)));
  }
}

// Full blocks of the largest size.
TEST(UniqueRotationSort, LargestBlocks) {
  const std::size_t n = kLargestBlock;
  const std::vector<Case> cases = {
      {"text", [] { return corpus_text(kLargestBlock); }},
      {"random", [] { return random_bytes(kLargestBlock, 256, 31); }},
      {"binary", [] {
         Bytes b = binary_file(kLargestBlock);
         const Bytes more = generated_binary(static_cast<int>(kLargestBlock - b.size()), 32);
         b.insert(b.end(), more.begin(), more.end());
         return b;
       }},
      {"one_change_period_1000", [] { return near_periodic(kLargestBlock, 1000, 4242, 33); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes block = c.make();
    ASSERT_EQ(block.size(), n);
    expect_same_as_ls(block);
  }
}

// ---------------------------------------------------------------------------
// Least rotation.

// The smallest start of a least rotation, by comparing every rotation.
int brute_least_rotation(const Bytes& s) {
  const int n = static_cast<int>(s.size());
  int best = 0;
  for (int r = 1; r < n; ++r) {
    for (int k = 0; k < n; ++k) {
      const uint8_t x = s[(r + k) % n], y = s[(best + k) % n];
      if (x != y) {
        if (x < y) best = r;
        break;
      }
    }
  }
  return best;
}

TEST(LeastRotation, AllBinaryStringsUpToLengthTen) {
  for (int len = 1; len <= 10; ++len) {
    for (unsigned bits = 0; bits < 1u << len; ++bits) {
      Bytes s(len);
      for (int i = 0; i < len; ++i) s[i] = static_cast<uint8_t>('a' + (bits >> i & 1));
      ASSERT_EQ(least_rotation(s.data(), len), brute_least_rotation(s))
          << std::string(s.begin(), s.end());
    }
  }
}

TEST(LeastRotation, RandomAndPeriodicStrings) {
  std::mt19937 rng(41);
  for (int t = 0; t < 3000; ++t) {
    const int len = 1 + static_cast<int>(draw(rng) % 60);
    const unsigned alphabet = 1 + draw(rng) % (t % 3 == 0 ? 256 : 4);
    Bytes s = random_bytes(len, alphabet, draw(rng));
    if (t % 4 == 1) {  // a power of a random unit: several least starts
      const int p = 1 + static_cast<int>(draw(rng) % static_cast<unsigned>(std::min(6, len)));
      for (int i = p; i < len; ++i) s[i] = s[i - p];
      s.resize(static_cast<std::size_t>(len - len % p));
    }
    SCOPED_TRACE(std::string(s.begin(), s.end()));
    ASSERT_EQ(least_rotation(s.data(), static_cast<int>(s.size())), brute_least_rotation(s));
  }
  // Byte values compare unsigned.
  const Bytes high = {0x80, 0x7F, 0xFF, 0x00, 0x80};
  EXPECT_EQ(least_rotation(high.data(), 5), 3);
}

// Longer strings, where the least byte's runs are found 64 places at a
// time: runs across those words and around the end, one longest run or
// several (ties that comparisons settle, and equal rotations).
TEST(LeastRotation, RunsOfTheLeastByteInLongerStrings) {
  std::mt19937 rng(43);
  for (int t = 0; t < 600; ++t) {
    const int len = 90 + static_cast<int>(draw(rng) % 300);
    Bytes s = random_bytes(len, 2 + draw(rng) % 3, draw(rng));
    const int runs = static_cast<int>(draw(rng) % 3);
    for (int r = 0; r < runs; ++r) {  // long runs of the least byte, maybe wrapping
      const int at = static_cast<int>(draw(rng) % static_cast<unsigned>(len));
      const int run = 1 + static_cast<int>(draw(rng) % 100);
      for (int k = 0; k < run && k < len - 1; ++k) s[(at + k) % len] = 0;
    }
    if (t % 4 == 1) {  // a power of a random unit: several least starts
      const int p = 1 + static_cast<int>(draw(rng) % 90);  // below len
      for (int i = p; i < len; ++i) s[i] = s[i - p];
      s.resize(static_cast<std::size_t>(len - len % p));
    }
    if (t % 5 == 0) std::fill(s.begin(), s.end(), uint8_t{0});  // one byte value only
    SCOPED_TRACE(t);
    ASSERT_EQ(least_rotation(s.data(), static_cast<int>(s.size())), brute_least_rotation(s));
  }
}

}  // namespace
}  // namespace tavik
