#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "recode/mtf.h"
#include "recode/rle.h"

namespace tavik {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes text_bytes(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

Bytes repeat(int n, uint8_t v) { return Bytes(std::size_t(n), v); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes mtf_encoded(const Bytes& src) {
  Bytes dst(src.size());
  mtf_encode(dst.data(), src.data(), int(src.size()));
  return dst;
}

Bytes mtf_decoded(const Bytes& src) {
  Bytes dst(src.size());
  mtf_decode(dst.data(), src.data(), int(src.size()));
  return dst;
}

// --- Move-to-front -------------------------------------------------------

struct MtfCase {
  Bytes source;
  Bytes indices;
};

TEST(Mtf, WorkedExamplesBothWays) {
  const MtfCase cases[] = {
      {{1, 1, 1}, {1, 0, 0}},
      {{1, 1}, {1, 0}},
      {{0, 1, 1}, {0, 1, 1}},
      {{0, 1, 1, 0, 0, 1}, {0, 1, 1, 1, 0, 1}},
      {{5, 5, 5, 6, 5, 6, 5}, {5, 1, 0, 6, 0, 1, 0}},
      {text_bytes("abracadabra"), {97, 98, 114, 3, 100, 2, 101, 2, 5, 5, 3}},
  };
  for (const MtfCase& c : cases) {
    EXPECT_EQ(mtf_encoded(c.source), c.indices);
    EXPECT_EQ(mtf_decoded(c.indices), c.source);
  }
}

TEST(Mtf, EntryAtPosition200MovesToSecondPlace) {
  // After "200" the table is 0, 200, 1, 2, ..., 199, 201, ...: the front
  // stays, the entries formerly at 1 .. 199 sit one place further back.
  const Bytes indices = mtf_encoded({200, 0, 200, 1, 199, 201});
  EXPECT_EQ(indices, (Bytes{200, 0, 1, 2, 200, 201}));
}

TEST(Mtf, InPlaceRoundTripOverAllValues) {
  std::mt19937 rng(7);
  Bytes src(1 << 16);
  for (std::size_t i = 0; i < src.size(); ++i) {
    // Every value, with stretches that repeat and stretches that jump.
    src[i] = (i & 0x400) ? uint8_t(i % 256) : uint8_t(rng() % (1 + (i >> 10) % 256));
  }
  Bytes buf = src;
  mtf_encode(buf.data(), buf.data(), int(buf.size()));
  EXPECT_EQ(*std::max_element(buf.begin(), buf.end()), 255);
  mtf_decode(buf.data(), buf.data(), int(buf.size()));
  EXPECT_EQ(buf, src);

  mtf_encode(nullptr, nullptr, 0);  // len 0 touches nothing
  mtf_decode(nullptr, nullptr, 0);
}

// The coder's rules on a plain 256-byte table, one entry at a time.
Bytes mtf_by_the_rules(const Bytes& src) {
  uint8_t table[256];
  for (int i = 0; i < 256; ++i) table[i] = uint8_t(i);
  Bytes out;
  int prev = 1;
  for (uint8_t x : src) {
    int j = 0;
    while (table[j] != x) ++j;
    out.push_back(uint8_t(j));
    const int to = j == 1 ? (prev != 0 ? 0 : 1) : (j == 0 ? 0 : 1);
    for (int k = j; k > to; --k) table[k] = table[k - 1];
    table[to] = x;
    prev = j;
  }
  return out;
}

// Every form of the coder that this processor runs: the one mtf_encode and
// mtf_decode pick, and each of those they pick from.
struct MtfForm {
  const char* name;
  void (*encode)(uint8_t*, const uint8_t*, int);
  void (*decode)(uint8_t*, const uint8_t*, int);
  bool runs;
};
const MtfForm kMtfForms[] = {
    {"chosen", mtf_encode, mtf_decode, true},
    {"two-word", mtf_encode_words, mtf_decode_words, true},
    {"ssse3", mtf_encode_ssse3, mtf_decode_ssse3, mtf_has_ssse3()},
    {"avx512", mtf_encode_avx512, mtf_decode_avx512, mtf_has_avx512()}};

void expect_rules_both_ways(const MtfForm& form, const Bytes& src) {
  const Bytes expected = mtf_by_the_rules(src);
  Bytes buf = src;  // in place, as the compressor calls it
  form.encode(buf.data(), buf.data(), int(buf.size()));
  EXPECT_EQ(buf, expected);
  Bytes back(src.size());
  form.decode(back.data(), expected.data(), int(expected.size()));
  EXPECT_EQ(back, src);
}

TEST(Mtf, MatchesTheRulesAtEveryTablePosition) {
  for (const MtfForm& form : kMtfForms) {
    if (!form.runs) continue;  // this processor lacks the form's instructions
    SCOPED_TRACE(form.name);
    // Streams whose indices fill each range: the first sixteen positions,
    // the piece boundaries further back, and the whole table; with runs.
    std::mt19937 rng(3);
    for (int spread : {2, 3, 8, 9, 16, 17, 31, 32, 33, 64, 200, 256}) {
      SCOPED_TRACE(spread);
      Bytes src;
      while (src.size() < 20000) {
        const uint8_t b = uint8_t(rng() % 4 == 0 ? rng() % 256 : rng() % uint32_t(spread));
        src.insert(src.end(), rng() % 3 == 0 ? 1 + rng() % 5 : 1, b);
      }
      expect_rules_both_ways(form, src);
    }
    // Every value brought from every position once: 255, 254, ... cycles
    // the entry at the back of the table to the front region.
    Bytes src;
    for (int r = 0; r < 3; ++r)
      for (int v = 255; v >= 0; --v) src.push_back(uint8_t(v));
    expect_rules_both_ways(form, src);
    for (const MtfCase& c : {MtfCase{{1, 1}, {1, 0}}, MtfCase{{0, 1, 1}, {0, 1, 1}}}) {
      EXPECT_EQ(mtf_by_the_rules(c.source), c.indices);
      expect_rules_both_ways(form, c.source);
    }
    form.encode(nullptr, nullptr, 0);
    form.decode(nullptr, nullptr, 0);
  }
}

// --- Run-length code -----------------------------------------------------

constexpr int kThreshold = kRunThreshold;
constexpr int kMaxItem = 7 + 32895;

Bytes alternating_runs(int runs, int each) {
  Bytes out;
  for (int r = 0; r < runs; ++r) out.insert(out.end(), std::size_t(each), uint8_t(2 + r % 2));
  return out;
}

struct RleCase {
  const char* name;
  Bytes source;
  int result;
  bool stopped_early;  // result len + 1 without a complete coded form
  Bytes coded;         // checked when given
};

TEST(Rle, WorkedExamples) {
  const Bytes r134x7 = alternating_runs(134, 7);
  const RleCase cases[] = {
      {"zeros", repeat(100, 0), 100, false, repeat(100, 0)},
      {"6x02", repeat(6, 2), 6, false, repeat(6, 2)},
      {"7x02", repeat(7, 2), 8, false, concat({repeat(7, 2), {0x00}})},
      {"8x02", repeat(8, 2), 8, false, concat({repeat(7, 2), {0x01}})},
      {"134x02", repeat(134, 2), 8, false, concat({repeat(7, 2), {0x7F}})},
      {"135x02", repeat(135, 2), 9, false, concat({repeat(7, 2), {0x80, 0x00}})},
      {"longest item", repeat(kMaxItem, 2), 9, false, concat({repeat(7, 2), {0xFF, 0xFF}})},
      {"longest item + 1", repeat(kMaxItem + 1, 2), 10, false,
       concat({repeat(7, 2), {0xFF, 0xFF, 0x02}})},
      {"longest item + 142", repeat(kMaxItem + 142, 2), 18, false,
       concat({repeat(7, 2), {0xFF, 0xFF}, repeat(7, 2), {0x80, 0x07}})},
      {"mixed", concat({repeat(10, 3), {0, 0, 1, 1, 1}}), 13, false,
       concat({repeat(7, 3), {0x03, 0, 0, 1, 1, 1}})},
      {"7x02 7x03", alternating_runs(2, 7), 16, false,
       concat({repeat(7, 2), {0}, repeat(7, 3), {0}})},
      {"early stop", alternating_runs(8, 7), 57, true, {}},
      {"every check passes",
       concat({r134x7, repeat(135, 5)}),
       int(r134x7.size()) + 135 + 8,
       false,
       {}},
  };
  for (const RleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int len = int(c.source.size());
    Bytes dst(c.source.size() + kThreshold + 1);
    const int result = rle_encode(dst.data(), c.source.data(), len, kThreshold);
    EXPECT_EQ(result, c.result);
    if (!c.coded.empty()) {
      dst.resize(std::size_t(result));
      EXPECT_EQ(dst, c.coded);
    }
    if (!c.stopped_early) {  // the whole source was coded: it decodes back
      Bytes back(c.source.size());
      EXPECT_EQ(rle_decode(back.data(), len, dst.data(), result, kThreshold), len);
      EXPECT_EQ(back, c.source);
    }
  }
}

// Runs of every length near the points where the coded form changes, of all
// values, with zeros and ones between.
Bytes run_lengths_stream(uint32_t seed) {
  const int lengths[] = {1,
                         2,
                         5,
                         6,
                         7,
                         8,
                         9,
                         133,
                         134,
                         135,
                         136,
                         137,
                         255,
                         256,
                         257,
                         383,
                         384,
                         385,
                         kMaxItem - 1,
                         kMaxItem,
                         kMaxItem + 1,
                         kMaxItem + 6,
                         kMaxItem + 7,
                         kMaxItem + 8,
                         2 * kMaxItem + 1};
  std::mt19937 rng(seed);
  Bytes out;
  int v = 0;
  for (int len : lengths) {
    for (int k = 0; k < 3; ++k) {
      v = (v + 1 + int(rng() % 255)) % 256;
      out.insert(out.end(), std::size_t(len), uint8_t(v));
      if (rng() % 2) out.push_back(uint8_t(rng() % 2));
    }
  }
  for (int i = 0; i < 4096; ++i) out.push_back(uint8_t(rng() % 4 == 0 ? rng() % 256 : rng() % 3));
  return out;
}

TEST(Rle, RoundTripOfGeneratedStreams) {
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    const Bytes src = run_lengths_stream(seed);
    const int len = int(src.size());
    Bytes coded(src.size() + kThreshold + 1);
    const int n = rle_encode(coded.data(), src.data(), len, kThreshold);
    ASSERT_LT(n, len);
    Bytes back(src.size());
    ASSERT_EQ(rle_decode(back.data(), len, coded.data(), n, kThreshold), len);
    EXPECT_EQ(back, src);
    // One byte less of room is a damaged stream, not an overflow.
    EXPECT_EQ(rle_decode(back.data(), len - 1, coded.data(), n, kThreshold), -1);
  }
}

TEST(Rle, DamagedStreamsAreRefused) {
  struct Damaged {
    const char* name;
    Bytes coded;
    int room;
  };
  const Damaged cases[] = {
      {"count missing after 7 equal values", repeat(7, 2), 1000},
      {"count missing after a longer stream", concat({{0, 1, 9}, repeat(7, 4)}), 1000},
      {"second count byte missing", concat({repeat(7, 2), {0x80}}), 100000},
      {"run overflows room", concat({repeat(7, 2), {0x7F}}), 133},
      {"long run overflows room", concat({repeat(7, 2), {0xFF, 0xFF}}), kMaxItem - 1},
      {"short run overflows room", {0, 5, 5, 5}, 3},
      {"single value overflows room", {0, 1, 0}, 2},
  };
  for (const Damaged& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly sized heap buffers, so that a stray access trips the sanitizer.
    std::vector<uint8_t> src(c.coded);
    std::vector<uint8_t> dst(std::size_t(c.room));
    EXPECT_EQ(rle_decode(dst.data(), c.room, src.data(), int(src.size()), kThreshold), -1);
    EXPECT_EQ(rle_decoded_length(c.room, src.data(), int(src.size()), kThreshold), -1);
  }
}

// --- Run-length code against its rules ------------------------------------
//
// The coder copies everything but long runs in pieces of 16 bytes; these
// tests compare it with the rules, one item at a time, on streams built to
// put long runs, short runs and the once-per-item check at every place
// relative to those pieces, for several thresholds.

// The encoder's result by the rules (without its output bytes when it stops
// early), and its output.
int rle_encode_by_the_rules(Bytes* out, const Bytes& src, int t) {
  const int len = int(src.size());
  out->clear();
  std::size_t p = 0;
  do {
    const uint8_t x = src[p++];
    if (int(out->size()) >= len) return len + 1;
    if (x < 2) {
      out->push_back(x);
      continue;
    }
    int n = 1;
    while (p < src.size() && n < t + 32895 && src[p] == x) ++n, ++p;
    if (n < t) {
      out->insert(out->end(), std::size_t(n), x);
      continue;
    }
    out->insert(out->end(), std::size_t(t), x);
    const int m = n - t;
    if (m <= 127) {
      out->push_back(uint8_t(m));
    } else {
      out->push_back(uint8_t(0x80 | ((m - 128) >> 8)));
      out->push_back(uint8_t((m - 128) & 0xFF));
    }
  } while (p < src.size());
  return int(out->size());
}

// The decoder by the rules: the decoded bytes, or -1 for a damaged stream.
int rle_decode_by_the_rules(Bytes* out, int room, const Bytes& src, int t) {
  out->clear();
  std::size_t p = 0;
  do {
    const uint8_t x = src[p++];
    int n = 1;
    if (x >= 2) {
      while (p < src.size() && n < t && src[p] == x) ++n, ++p;
      if (n == t) {
        if (p >= src.size()) return -1;
        const int b = src[p++];
        if (b >= 0x80) {
          if (p >= src.size()) return -1;
          n += ((b - 0x80) << 8) + src[p++] + 128;
        } else {
          n += b;
        }
      }
    }
    if (n > room - int(out->size())) return -1;
    out->insert(out->end(), std::size_t(n), x);
  } while (p < src.size());
  return int(out->size());
}

// Zeros and ones, short runs and long runs of values from 2 up, in random
// order; long runs of up to `longest` values.
Bytes mixed_runs(std::mt19937& rng, std::size_t size, int t, int longest) {
  Bytes out;
  while (out.size() < size) {
    const uint32_t kind = rng() % 8;
    const uint8_t v = uint8_t(2 + rng() % 4);
    if (kind < 3) {
      out.push_back(uint8_t(rng() % 2));
    } else if (kind < 6) {
      out.insert(out.end(), std::size_t(1 + rng() % uint32_t(t)), v);
    } else {
      out.insert(out.end(), std::size_t(t - 1 + int(rng() % uint32_t(longest - t + 2))), v);
    }
  }
  out.resize(size);
  return out;
}

TEST(RleRules, EncoderAndDecoderFollowTheRules) {
  std::mt19937 rng(17);
  for (int t : {2, 3, 7, 15, 16, 17, 20}) {
    SCOPED_TRACE(t);
    for (int round = 0; round < 300; ++round) {
      const std::size_t size = 1 + rng() % (round < 200 ? 120 : 3000);
      const int longest = round % 3 == 0 ? 40000 : t + 200;
      const Bytes src = mixed_runs(rng, size, t, longest);
      const int len = int(src.size());
      Bytes expected;
      const int result = rle_encode_by_the_rules(&expected, src, t);
      Bytes dst(src.size() + std::size_t(t) + 1);
      ASSERT_EQ(rle_encode(dst.data(), src.data(), len, t), result) << round;
      if (result == len + 1) continue;  // stopped early: the bytes are not used
      dst.resize(std::size_t(result));
      ASSERT_EQ(dst, expected) << round;

      // Decoding into exactly sized room, one byte less, and much more.
      for (int room : {len, len - 1, len + 64}) {
        Bytes want;
        const int want_n = rle_decode_by_the_rules(&want, room, expected, t);
        ASSERT_EQ(want_n, room >= len ? len : -1);
        std::vector<uint8_t> coded(expected);  // exactly sized, for the sanitizer
        std::vector<uint8_t> back(std::size_t(std::max(room, 0)));
        ASSERT_EQ(rle_decode(back.data(), room, coded.data(), int(coded.size()), t), want_n);
        ASSERT_EQ(rle_decoded_length(room, coded.data(), int(coded.size()), t), want_n);
        if (want_n >= 0) {
          back.resize(std::size_t(want_n));
          ASSERT_EQ(back, want);
        }
      }
    }
  }
}

TEST(RleRules, DamagedStreamsDecodeAsTheRulesSay) {
  // Arbitrary bytes: long runs without counts, counts that overflow the
  // room, counts cut off at the end; the result and, where decoded, the
  // bytes match the rules.
  std::mt19937 rng(23);
  for (int t : {3, 7, 16}) {
    SCOPED_TRACE(t);
    for (int round = 0; round < 2000; ++round) {
      Bytes coded = mixed_runs(rng, 1 + rng() % 200, t, t + 3);
      for (int k = 0; k < 3; ++k) coded[rng() % coded.size()] = uint8_t(rng());
      const int room = int(rng() % 400);
      Bytes want;
      const int want_n = rle_decode_by_the_rules(&want, room, coded, t);
      std::vector<uint8_t> back(static_cast<std::size_t>(room));
      ASSERT_EQ(rle_decode(back.data(), room, coded.data(), int(coded.size()), t), want_n) << round;
      ASSERT_EQ(rle_decoded_length(room, coded.data(), int(coded.size()), t), want_n) << round;
      if (want_n >= 0) {
        back.resize(std::size_t(want_n));
        ASSERT_EQ(back, want) << round;
      }
    }
  }
}

}  // namespace
}  // namespace tavik
