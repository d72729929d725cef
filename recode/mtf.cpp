#include "recode/mtf.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TAVIK_MTF_SHUFFLE 1  // coding by byte shuffles where the processor has them
#endif

namespace tavik {

namespace {

// The table is kept in two parts. Its first 16 entries, where after the
// block-sorting transform nearly every byte is found, live in two 64-bit
// words: entry e is byte e % 8 of word e / 8 (byte b = bits 8b .. 8b + 7).
// Finding a byte, taking an entry out and putting it at position 0 or 1 are
// then a few word operations without branches. Entries 16 .. 255, the tail,
// stay in memory and are shifted in 16-byte pieces.
constexpr int kHeadSize = 16;
constexpr int kTailSize = 256 - kHeadSize;
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Entries 0 .. 7 and 8 .. 15 of the table as it starts (entry e holds byte
// value e).
constexpr uint64_t kFirstHead0 = 0x0706050403020100ull;
constexpr uint64_t kFirstHead1 = 0x0F0E0D0C0B0A0908ull;

struct Table {
  uint64_t head0;  // entries 0 .. 7
  uint64_t head1;  // entries 8 .. 15
  alignas(16) uint8_t tail[kTailSize];

  Table() : head0(kFirstHead0), head1(kFirstHead1) {
    for (int i = 0; i < kTailSize; ++i) tail[i] = static_cast<uint8_t>(kHeadSize + i);
  }
};

// The new head after taking out entry j (0 <= j < 16) and inserting its
// byte x at position `to` (0 or 1): the entries from position `to` up to
// j - 1 move one place back. upto0 and upto1 select the bytes of positions
// 0 .. j in each word (all of head0 when j >= 8, none of head1 when j < 8);
// the same step with j >= 16 (both all ones) pushes entry 15 out of head1,
// and the caller moves it into the tail.
//
// to = 1 with j = 1 writes x over itself, and to = 0 with j = 0 likewise,
// so the cases that leave the table unchanged need no test of their own.
// Everything is plain arithmetic on purpose: apart from index 0, which comes
// in runs and which both loops take by a test of their own, the indices
// after the block-sorting transform follow no pattern a branch predictor
// could learn.
inline void head_move(Table& t, uint64_t upto0, uint64_t upto1, uint64_t x, uint64_t to) {
  const uint64_t keep_low = (0 - to) & 0xFF;  // position 0 stays unless to = 0
  const uint64_t h0 = t.head0;
  const uint64_t h1 = t.head1;
  t.head1 = (h1 & ~upto1) | (((h1 << 8) | (h0 >> 56)) & upto1);
  t.head0 = (h0 & (~upto0 | keep_low)) | ((h0 << 8) & upto0 & ~(keep_low << 8)) | (x << (8 * to));
}

// upto0 and upto1 of head_move for j = 0 .. 15.
struct UpTo {
  uint64_t word[2];
};
constexpr UpTo up_to(int j) {
  UpTo u{{0, 0}};
  for (int e = 0; e <= j; ++e) u.word[e / 8] |= 0xFFull << (8 * (e % 8));
  return u;
}
constexpr UpTo kUpTo[kHeadSize] = {up_to(0), up_to(1),  up_to(2),  up_to(3),  up_to(4),  up_to(5),
                                   up_to(6), up_to(7),  up_to(8),  up_to(9),  up_to(10), up_to(11),
                                   up_to(12), up_to(13), up_to(14), up_to(15)};

#if defined(__SSE2__)
// Bytes 0 .. o of a 16-byte piece, for 0 <= o < 16.
alignas(16) constexpr uint8_t kUpToMask[16][16] = {
    {0xFF},
    {0xFF, 0xFF},
    {0xFF, 0xFF, 0xFF},
    {0xFF, 0xFF, 0xFF, 0xFF},
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
     0xFF},
};

// Shifts one 16-byte piece up by one byte, its byte 0 taken from carry's
// byte 0; returns the piece's byte 15 in byte 0 as the next carry.
inline __m128i shift_piece(uint8_t* piece, __m128i carry) {
  const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(piece));
  _mm_store_si128(reinterpret_cast<__m128i*>(piece), _mm_or_si128(_mm_slli_si128(v, 1), carry));
  return _mm_srli_si128(v, 15);
}

// Shifts bytes 0 .. o of a piece up by one, byte 0 from carry; byte o is
// dropped and bytes o + 1 .. 15 stay.
inline void shift_piece_upto(uint8_t* piece, __m128i carry, int o) {
  const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(piece));
  const __m128i moved = _mm_or_si128(_mm_slli_si128(v, 1), carry);
  const __m128i m = _mm_load_si128(reinterpret_cast<const __m128i*>(kUpToMask[o]));
  _mm_store_si128(reinterpret_cast<__m128i*>(piece),
                  _mm_or_si128(_mm_and_si128(m, moved), _mm_andnot_si128(m, v)));
}
#endif

// Removes tail entry k, shifting tail entries 0 .. k - 1 back by one and
// putting `in` at tail position 0.
inline void tail_remove(Table& t, int k, uint8_t in) {
#if defined(__SSE2__)
  __m128i carry = _mm_cvtsi32_si128(in);
  uint8_t* piece = t.tail;
  for (int q = k >> 4; q > 0; --q, piece += 16) carry = shift_piece(piece, carry);
  shift_piece_upto(piece, carry, k & 15);
#else
  std::memmove(t.tail + 1, t.tail, static_cast<std::size_t>(k));
  t.tail[0] = in;
#endif
}

// Finds x in the tail (it is there when it is not in the head), shifts the
// entries before it back by one with `in` at position 0, and returns its
// tail position.
inline int tail_find_remove(Table& t, uint8_t x, uint8_t in) {
#if defined(__SSE2__)
  const __m128i key = _mm_set1_epi8(static_cast<char>(x));
  __m128i carry = _mm_cvtsi32_si128(in);
  uint8_t* piece = t.tail;
  for (;; piece += 16) {
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(piece));
    const int hit = _mm_movemask_epi8(_mm_cmpeq_epi8(v, key));
    if (hit != 0) {
      const int o = __builtin_ctz(static_cast<unsigned>(hit));
      shift_piece_upto(piece, carry, o);
      return static_cast<int>(piece - t.tail) + o;
    }
    carry = shift_piece(piece, carry);
  }
#else
  const int k = static_cast<int>(static_cast<const uint8_t*>(std::memchr(t.tail, x, kTailSize)) -
                                 t.tail);
  tail_remove(t, k, in);
  return k;
#endif
}

}  // namespace

#if defined(TAVIK_MTF_SHUFFLE)
namespace {

// The sixteen front entries can also sit in one SSE register: moving entry
// j to position `to` is then one byte shuffle, its pattern chosen by j and by
// whether the previous index was 0. In decoding both are known before the
// table is, so the table carries from one index to the next through a
// single instruction; in encoding j comes from a compare of the register
// with x. The shuffle (SSSE3) is not part of the x86-64 baseline:
// mtf_encode and mtf_decode check for it at run time and otherwise use the
// two-word form.
struct ShufflePatterns {
  // Row 2 * j + z, where z is 1 when the previous index was 0: new entry p
  // = old entry pattern[row][p], and the byte taken out is then at
  // position `to`, byte shift[row] / 8 of the low word.
  alignas(16) uint8_t pattern[2 * kHeadSize][16];
  uint8_t shift[2 * kHeadSize];

  constexpr ShufflePatterns() : pattern(), shift() {
    for (int j = 0; j < kHeadSize; ++j) {
      for (int z = 0; z < 2; ++z) {
        // Position 1 after a non-zero index, and position 0, go to the
        // front; everything else goes to position 1.
        const int to = j >= 2 || (j == 1 && z == 1) ? 1 : 0;
        uint8_t* m = pattern[2 * j + z];
        for (int p = 0; p < 16; ++p) m[p] = static_cast<uint8_t>(p);
        for (int p = to + 1; p <= j; ++p) m[p] = static_cast<uint8_t>(p - 1);
        m[to] = static_cast<uint8_t>(j);
        shift[2 * j + z] = static_cast<uint8_t>(8 * to);
      }
    }
  }
};
constexpr ShufflePatterns kShuffle;

// Entry 0 stays, entries 1 .. 14 move to 2 .. 15, position 1 is cleared for
// a byte from the tail.
alignas(16) constexpr uint8_t kMakeRoomAt1[16] = {0, 0x80, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};

// The head register as the table starts, and after moving the entry that
// row 2 * j + z of kShuffle moves. The AVX-512 form below shares them.
inline __m128i first_head() {
  return _mm_set_epi64x(static_cast<long long>(kFirstHead1), static_cast<long long>(kFirstHead0));
}
__attribute__((target("ssse3"))) inline __m128i shuffled_head(__m128i head, unsigned row) {
  return _mm_shuffle_epi8(head, _mm_load_si128(reinterpret_cast<const __m128i*>(kShuffle.pattern[row])));
}

}  // namespace

// Everything that decides the shuffle is computed from the indices alone,
// in plain arithmetic (no flag-setting compare results merged into
// registers), so nothing of the table's chain leaks into the next index's
// address computation.
__attribute__((target("ssse3"))) void mtf_decode_ssse3(uint8_t* dst, const uint8_t* src, int len) {
  Table t;
  __m128i head = first_head();
  const __m128i make_room = _mm_load_si128(reinterpret_cast<const __m128i*>(kMakeRoomAt1));
  unsigned zero_before = 0;  // the previous index starts at 1
  for (int i = 0; i < len; ++i) {
    const unsigned j = src[i];
    if (j < kHeadSize) {
      const unsigned row = 2 * j + zero_before;
      head = shuffled_head(head, row);
      dst[i] = static_cast<uint8_t>(static_cast<unsigned>(_mm_cvtsi128_si32(head)) >> kShuffle.shift[row]);
    } else {
      const int k = static_cast<int>(j) - kHeadSize;
      const uint8_t x = t.tail[k];
      tail_remove(t, k, static_cast<uint8_t>(_mm_extract_epi16(head, 7) >> 8));
      head = _mm_or_si128(_mm_shuffle_epi8(head, make_room), _mm_cvtsi32_si128(x << 8));
      dst[i] = x;
    }
    zero_before = (j - 1) >> 31;  // 1 only for j = 0
  }
}

// Index 0 keeps a test of its own, as in the two-word form.
__attribute__((target("ssse3"))) void mtf_encode_ssse3(uint8_t* dst, const uint8_t* src, int len) {
  Table t;
  __m128i head = first_head();
  const __m128i make_room = _mm_load_si128(reinterpret_cast<const __m128i*>(kMakeRoomAt1));
  const __m128i zero = _mm_setzero_si128();
  unsigned zero_before = 0;  // the previous index starts at 1
  unsigned front = 0;        // entry 0
  for (int i = 0; i < len; ++i) {
    const uint8_t x = src[i];
    if (x == front) {
      dst[i] = 0;
      zero_before = 1;
      continue;
    }
    const __m128i key = _mm_shuffle_epi8(_mm_cvtsi32_si128(x), zero);
    const unsigned hit = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(head, key)));
    unsigned j;
    if (hit != 0) {
      j = static_cast<unsigned>(__builtin_ctz(hit));
      head = shuffled_head(head, 2 * j + zero_before);
    } else {
      j = kHeadSize + static_cast<unsigned>(tail_find_remove(
                          t, x, static_cast<uint8_t>(_mm_extract_epi16(head, 7) >> 8)));
      head = _mm_or_si128(_mm_shuffle_epi8(head, make_room), _mm_cvtsi32_si128(x << 8));
    }
    front = static_cast<unsigned>(_mm_cvtsi128_si32(head)) & 0xFF;
    dst[i] = static_cast<uint8_t>(j);
    zero_before = 0;
  }
}

// With AVX-512 (its byte permutes, VBMI, and byte masks, BW) the tail
// leaves memory too: its 240 entries sit in four 64-byte registers, the
// last one padded. Taking out tail entry k and shifting the entries before
// it back by one is then the same few instructions for every k: each
// register shifted up by a byte across registers, kept where the mask of
// positions 0 .. k says, with no loop whose length follows k and no trip
// through memory. The sixteen front entries stay in their SSE register as
// in the form above.
#define TAVIK_MTF_AVX512_TARGET "ssse3,avx512f,avx512bw,avx512vl,avx512vbmi,bmi2"
// GCC 12 takes the low quarter of a 64-byte register through an extract
// whose "undefined" filler it then reports as maybe uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
namespace {

struct RegisterTail {
  __m512i r0, r1, r2, r3;  // tail positions 0 .. 63, 64 .. 127, 128 .. 191, 192 .. 239

  __attribute__((target(TAVIK_MTF_AVX512_TARGET))) RegisterTail() {
    alignas(64) uint8_t bytes[256];
    for (int i = 0; i < 256; ++i) bytes[i] = static_cast<uint8_t>(kHeadSize + i);  // the padding unused
    r0 = _mm512_load_si512(bytes);
    r1 = _mm512_load_si512(bytes + 64);
    r2 = _mm512_load_si512(bytes + 128);
    r3 = _mm512_load_si512(bytes + 192);
  }

  // The positions of register q (0 .. 3) at or below tail position k.
  __attribute__((target(TAVIK_MTF_AVX512_TARGET))) static __mmask64 up_to(int k, int q) {
    const int count = k + 1 - 64 * q;
    return _bzhi_u64(~0ull, static_cast<unsigned>(count & ~(count >> 31)));  // 64 and more: all
  }

  // Every byte of the result is tail entry k (0 <= k < 240).
  __attribute__((target(TAVIK_MTF_AVX512_TARGET))) __m512i entry(int k) const {
    const __m512i at = _mm512_set1_epi8(static_cast<char>(k));
    const __m512i low = _mm512_permutex2var_epi8(r0, at, r1);  // by bits 0 .. 6 of k
    const __m512i high = _mm512_permutex2var_epi8(r2, at, r3);
    return _mm512_mask_blend_epi8(0 - static_cast<__mmask64>(k >> 7), low, high);
  }

  // Removes entry k, moving entries 0 .. k - 1 back by one, and puts byte
  // 15 of head (the entry that leaves the front) at position 0.
  __attribute__((target(TAVIK_MTF_AVX512_TARGET))) void remove(int k, __m128i head) {
    // Byte p of a shifted register is byte p - 1 of its own register, and
    // byte 0 the last byte of the register before it: index 64 + i picks
    // byte i of the second operand.
    static constexpr auto kUpOne = [] {
      struct Patterns {
        alignas(64) uint8_t from_head[64], from_before[64];
      } p{};
      for (int i = 1; i < 64; ++i) p.from_head[i] = p.from_before[i] = static_cast<uint8_t>(i - 1);
      p.from_head[0] = 64 + kHeadSize - 1;
      p.from_before[0] = 64 + 63;
      return p;
    }();
    const __m512i from_head = _mm512_load_si512(kUpOne.from_head);
    const __m512i from_before = _mm512_load_si512(kUpOne.from_before);
    const __m512i s0 = _mm512_permutex2var_epi8(r0, from_head, _mm512_zextsi128_si512(head));
    const __m512i s1 = _mm512_permutex2var_epi8(r1, from_before, r0);
    const __m512i s2 = _mm512_permutex2var_epi8(r2, from_before, r1);
    const __m512i s3 = _mm512_permutex2var_epi8(r3, from_before, r2);
    r0 = _mm512_mask_mov_epi8(r0, up_to(k, 0), s0);
    r1 = _mm512_mask_mov_epi8(r1, up_to(k, 1), s1);
    r2 = _mm512_mask_mov_epi8(r2, up_to(k, 2), s2);
    r3 = _mm512_mask_mov_epi8(r3, up_to(k, 3), s3);
  }

  // The tail position of byte x, which is in the tail.
  __attribute__((target(TAVIK_MTF_AVX512_TARGET))) int find(uint8_t x) const {
    const __m512i key = _mm512_set1_epi8(static_cast<char>(x));
    const uint64_t m0 = _mm512_cmpeq_epi8_mask(r0, key), m1 = _mm512_cmpeq_epi8_mask(r1, key),
                   m2 = _mm512_cmpeq_epi8_mask(r2, key),
                   m3 = _mm512_cmpeq_epi8_mask(r3, key) & ((1ull << (kTailSize - 192)) - 1);
    // Exactly one of the four has a bit: x is in the table once.
    return __builtin_ctzll(m0 | m1 | m2 | m3) + 64 * (int(m1 != 0) + 2 * int(m2 != 0) + 3 * int(m3 != 0));
  }
};

}  // namespace

__attribute__((target(TAVIK_MTF_AVX512_TARGET))) void mtf_decode_avx512(uint8_t* dst, const uint8_t* src,
                                                                      int len) {
  RegisterTail tail;
  __m128i head = first_head();
  const __m128i make_room = _mm_load_si128(reinterpret_cast<const __m128i*>(kMakeRoomAt1));
  // The head without the byte the last tail step put at position 1: its
  // byte 15 is the same, and the next tail step takes it from here, so that
  // one step's removal does not wait for the entry the step before it took
  // out of the tail.
  __m128i head_edge = head;
  unsigned zero_before = 0;  // the previous index starts at 1
  for (int i = 0; i < len; ++i) {
    const unsigned j = src[i];
    if (j < kHeadSize) {
      const unsigned row = 2 * j + zero_before;
      head = shuffled_head(head, row);
      head_edge = head;
      dst[i] = static_cast<uint8_t>(static_cast<unsigned>(_mm_cvtsi128_si32(head)) >> kShuffle.shift[row]);
    } else {
      const int k = static_cast<int>(j) - kHeadSize;
      const __m128i x = _mm512_castsi512_si128(tail.entry(k));
      tail.remove(k, head_edge);
      head_edge = _mm_shuffle_epi8(head, make_room);
      head = _mm_mask_mov_epi8(head_edge, 0x2, x);
      dst[i] = static_cast<uint8_t>(_mm_cvtsi128_si32(x));
    }
    zero_before = (j - 1) >> 31;  // 1 only for j = 0
  }
}

__attribute__((target(TAVIK_MTF_AVX512_TARGET))) void mtf_encode_avx512(uint8_t* dst, const uint8_t* src,
                                                                      int len) {
  RegisterTail tail;
  __m128i head = first_head();
  const __m128i make_room = _mm_load_si128(reinterpret_cast<const __m128i*>(kMakeRoomAt1));
  unsigned zero_before = 0;  // the previous index starts at 1
  unsigned front = 0;        // entry 0
  for (int i = 0; i < len; ++i) {
    const uint8_t x = src[i];
    if (x == front) {
      dst[i] = 0;
      zero_before = 1;
      continue;
    }
    const unsigned hit = _mm_cmpeq_epi8_mask(head, _mm_set1_epi8(static_cast<char>(x)));
    unsigned j;
    if (hit != 0) {
      j = static_cast<unsigned>(__builtin_ctz(hit));
      head = shuffled_head(head, 2 * j + zero_before);
    } else {
      const int k = tail.find(x);
      tail.remove(k, head);
      head = _mm_or_si128(_mm_shuffle_epi8(head, make_room), _mm_cvtsi32_si128(x << 8));
      j = kHeadSize + static_cast<unsigned>(k);
    }
    front = static_cast<unsigned>(_mm_cvtsi128_si32(head)) & 0xFF;
    dst[i] = static_cast<uint8_t>(j);
    zero_before = 0;
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

void mtf_encode_words(uint8_t* dst, const uint8_t* src, int len) {
  Table t;
  // The flags (see below) of the positions from which x goes to the front:
  // 0 always, 1 when the previous index was not 0 (it starts at 1).
  uint64_t front_hits = 0x8080;
  for (int i = 0; i < len; ++i) {
    const uint8_t x = src[i];
    if (x == static_cast<uint8_t>(t.head0)) {
      dst[i] = 0;
      front_hits = 0x80;
      continue;
    }
    // A zero byte of head ^ (x in every byte) marks x; the lowest flag of
    // the usual zero-byte test is exact, and the entries are distinct, so
    // only the word holding x has flags.
    const uint64_t d0 = t.head0 ^ (kOnes * x);
    const uint64_t d1 = t.head1 ^ (kOnes * x);
    const uint64_t m0 = (d0 - kOnes) & ~d0 & kHighs;
    const uint64_t m1 = (d1 - kOnes) & ~d1 & kHighs;
    // Bytes up to and including the lowest flagged one; all ones without a
    // flag, which is what a word before the one holding x needs.
    const uint64_t in0 = 0 - static_cast<uint64_t>(m0 != 0);
    const uint64_t upto0 = m0 ^ (m0 - 1);
    const uint64_t upto1 = (m1 ^ (m1 - 1)) & ~in0;
    const uint64_t to = (m0 & front_hits) == 0 ? 1 : 0;
    int j;
    if ((m0 | m1) != 0) {
      // Flag bit 8e + 7 for entry e; m1's bits count from entry 8.
      const uint64_t m = (m0 & in0) | (m1 & ~in0);
      j = (__builtin_ctzll(m) >> 3) + static_cast<int>(~in0 & 8);
    } else {
      j = kHeadSize + tail_find_remove(t, x, static_cast<uint8_t>(t.head1 >> 56));
    }
    head_move(t, upto0, upto1, x, to);
    dst[i] = static_cast<uint8_t>(j);
    front_hits = 0x8080;  // j is not 0 here
  }
}


void mtf_decode_words(uint8_t* dst, const uint8_t* src, int len) {
  Table t;
  int prev = 1;
  for (int i = 0; i < len; ++i) {
    const int j = src[i];
    if (j == 0) {
      dst[i] = static_cast<uint8_t>(t.head0);
      prev = 0;
      continue;
    }
    // x goes to position 1, except from position 1 after a non-zero index.
    const uint64_t to = static_cast<uint64_t>((j >= 2) | ((j == 1) & (prev == 0)));
    uint64_t x;
    uint64_t upto0;
    uint64_t upto1;
    if (j < kHeadSize) {
      const uint64_t second = 0 - static_cast<uint64_t>(j >> 3);  // entry in head1
      const uint64_t word = t.head0 ^ ((t.head0 ^ t.head1) & second);
      x = (word >> (8 * (j & 7))) & 0xFF;
      upto0 = kUpTo[j].word[0];
      upto1 = kUpTo[j].word[1];
    } else {
      const int k = j - kHeadSize;
      x = t.tail[k];
      tail_remove(t, k, static_cast<uint8_t>(t.head1 >> 56));
      upto0 = upto1 = ~0ull;
    }
    head_move(t, upto0, upto1, x, to);
    dst[i] = static_cast<uint8_t>(x);
    prev = j;
  }
}

bool mtf_has_ssse3() {
#if defined(TAVIK_MTF_SHUFFLE)
  static const bool have = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3"));
  return have;
#else
  return false;
#endif
}

bool mtf_has_avx512() {
#if defined(TAVIK_MTF_SHUFFLE)
  static const bool have =
      (__builtin_cpu_init(), __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                 __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
                                 __builtin_cpu_supports("bmi2"));
  return have;
#else
  return false;
#endif
}

#if !defined(TAVIK_MTF_SHUFFLE)
void mtf_encode_ssse3(uint8_t* dst, const uint8_t* src, int len) { mtf_encode_words(dst, src, len); }
void mtf_decode_ssse3(uint8_t* dst, const uint8_t* src, int len) { mtf_decode_words(dst, src, len); }
void mtf_encode_avx512(uint8_t* dst, const uint8_t* src, int len) { mtf_encode_words(dst, src, len); }
void mtf_decode_avx512(uint8_t* dst, const uint8_t* src, int len) { mtf_decode_words(dst, src, len); }
#endif

void mtf_encode(uint8_t* dst, const uint8_t* src, int len) {
  if (mtf_has_avx512()) {
    mtf_encode_avx512(dst, src, len);
  } else if (mtf_has_ssse3()) {
    mtf_encode_ssse3(dst, src, len);
  } else {
    mtf_encode_words(dst, src, len);
  }
}

void mtf_decode(uint8_t* dst, const uint8_t* src, int len) {
  if (mtf_has_avx512()) {
    mtf_decode_avx512(dst, src, len);
  } else if (mtf_has_ssse3()) {
    mtf_decode_ssse3(dst, src, len);
  } else {
    mtf_decode_words(dst, src, len);
  }
}

}  // namespace tavik
