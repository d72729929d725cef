#include "bwt/mkqs_sort.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/bytes.h"
#include "base/memory.h"
#include "bwt/period.h"
#include "bwt/rotation_compare.h"

namespace tavik {

namespace {

inline int byte_at(const uint32_t* rot_ptr, const uint8_t* text, int row, int depth) {
  return text[rot_ptr[row] + static_cast<uint32_t>(depth)];
}

// Every this many depths, a continued equal range is probed for a give-up
// that is already certain (see give_up_is_certain).
constexpr int kGiveUpProbe = 32;

// Twelve rotations that agree on their first max_depth bytes (the give-up
// depth) always stay in one range of more than kMkqsSmallRange rows, so they
// are never finished by the insertion sort, and the equal range holding
// them at depth max_depth - 1 ends the sort with a give-up (when len exceeds
// max_depth). Returns whether the first twelve rows of lo .. hi, which agree
// on depth bytes, are such rotations (below a deeper give-up, depth may
// already be past the rule's max_depth).
bool give_up_is_certain(const uint32_t* rot_ptr, const uint8_t* text, int lo, int hi, int depth,
                        int len, int max_depth) {
  if (len <= max_depth || hi - lo < kMkqsSmallRange) return false;
  if (depth >= max_depth) return true;
  const std::size_t n = static_cast<std::size_t>(max_depth - depth);
  const uint8_t* first = text + rot_ptr[lo] + depth;
  for (int r = lo + 1; r <= lo + kMkqsSmallRange; ++r) {
    if (std::memcmp(first, text + rot_ptr[r] + depth, n) != 0) return false;
  }
  return true;
}

// The same at the rule's depth first: set past_rule when the rows agree on
// that, and only then look on to a deeper give-up depth (max_depth).
bool give_up_is_certain_past_rule(const uint32_t* rot_ptr, const uint8_t* text, int lo, int hi,
                                  int depth, int len, int max_depth, bool& past_rule) {
  if (!give_up_is_certain(rot_ptr, text, lo, hi, depth, len, kMkqsMaxDepth)) return false;
  past_rule = true;
  return max_depth == kMkqsMaxDepth ||
         give_up_is_certain(rot_ptr, text, lo, hi, depth, len, max_depth);
}

// Long repeats in a block make the insertion sort compare the same two
// copies from many starting points; one EqualStretch per distance
// (MkqsBlock::stretches) answers them all.
// Stretches shorter than this are found again faster than they are looked up.
constexpr std::size_t kLongStretch = 4096;
// Comparisons that agree on fewer bytes than this never consult the stretches.
constexpr std::size_t kShortCompare = 256;
// Index of the first byte where a[0 .. n) and b[0 .. n) differ, or n.
std::size_t first_mismatch(const uint8_t* a, const uint8_t* b, std::size_t n) {
  constexpr std::size_t kChunk = 4096;
  std::size_t k = 0;
  while (n - k >= kChunk && std::memcmp(a + k, b + k, kChunk) == 0) k += kChunk;
  while (n - k >= 8) {
    const uint64_t x = load_be64(a + k) ^ load_be64(b + k);
    if (x != 0) return k + static_cast<std::size_t>(__builtin_clzll(x) / 8);
    k += 8;
  }
  while (k < n && a[k] == b[k]) ++k;
  return k;
}

// Compares text[x .. x + n) with text[y .. y + n) through the stretch table.
int stretch_compare(MkqsBlock& blk, uint32_t x, uint32_t y, std::size_t n) {
  const uint8_t* t = blk.facts_text;
  const bool flip = x > y;
  if (flip) std::swap(x, y);
  const uint32_t s = y - x;
  const std::size_t end = x + n;
  auto result_at = [&](std::size_t i) {
    if (i >= end) return 0;
    const int c = t[i] < t[i + s] ? -1 : 1;
    return flip ? -c : c;
  };

  // A stretch at this distance that covers x, or else the nearest one that
  // starts after x within the compared bytes.
  EqualStretch* covering = nullptr;
  EqualStretch* ahead = nullptr;
  for (int j = 0; j < blk.stretch_count; ++j) {
    EqualStretch& st = blk.stretches[j];
    if (st.shift != s) continue;
    if (st.lo <= x && x <= st.hi) covering = &st;
    if (x < st.lo && st.lo <= end && (ahead == nullptr || st.lo < ahead->lo)) ahead = &st;
  }
  auto remember = [&](std::size_t m, std::size_t limit) {
    if (m < kLongStretch) return;
    EqualStretch* slot;
    if (blk.stretch_count < kStretchSlots) {
      slot = &blk.stretches[blk.stretch_count++];
    } else {
      slot = &blk.stretches[blk.stretch_victim];
      blk.stretch_victim = (blk.stretch_victim + 1) % kStretchSlots;
    }
    *slot = EqualStretch{s, x, static_cast<uint32_t>(x + m), m < limit};
  };
  if (covering == nullptr && ahead != nullptr) {
    const std::size_t gap = ahead->lo - x;
    const std::size_t m = first_mismatch(t + x, t + y, gap);
    if (m < gap) {
      remember(m, gap);
      return result_at(x + m);
    }
    ahead->lo = x;
    covering = ahead;
  }
  if (covering != nullptr) {
    if (covering->hi < end && !covering->mismatch) {
      const std::size_t from = covering->hi;
      const std::size_t m = first_mismatch(t + from, t + from + s, end - from);
      covering->hi = static_cast<uint32_t>(from + m);
      covering->mismatch = from + m < end;
    }
    return result_at(covering->hi);
  }
  const std::size_t m = first_mismatch(t + x, t + y, n);
  remember(m, n);
  return result_at(x + m);
}

// Compares the rotations at x and y from byte offset depth on, n = len -
// depth bytes: negative, zero or positive, as memcmp would.
inline int compare_rotations_from(MkqsBlock& blk, const uint8_t* text, uint32_t x, uint32_t y,
                                  std::size_t n) {
  const uint8_t* a = text + x;
  const uint8_t* b = text + y;
  if (n < kShortCompare || !blk.facts_on) return compare_bytes(a, b, n);
  const int c = compare_bytes(a, b, kShortCompare);
  if (c != 0) return c;
  return stretch_compare(blk, x + static_cast<uint32_t>(kShortCompare),
                         y + static_cast<uint32_t>(kShortCompare), n - kShortCompare);
}

// The multikey quicksort of rows lo .. hi, which agree on their first depth
// bytes: kMkqsSorted, kMkqsGaveUp or kMkqsCancelled.
int quicksort(uint32_t* rot_ptr, const uint8_t* text, int lo, int hi, int depth, int len,
              MkqsBlock& blk) {
  int32_t* stack_lo = blk.tables->stack_lo;
  int32_t* stack_hi = blk.tables->stack_hi;
  int32_t* stack_depth = blk.tables->stack_depth;
  const int stack_size = blk.stack_size();
  int pending = 0;
  stack_lo[pending] = lo;
  stack_hi[pending] = hi;
  stack_depth[pending] = depth;
  ++pending;

  while (pending > 0) {
    if (blk.cancelled()) return kMkqsCancelled;
    --pending;
    lo = stack_lo[pending];
    hi = stack_hi[pending];
    depth = stack_depth[pending];

    for (;;) {
      if (hi - lo <= kMkqsSmallRange - 1) {
        mkqs_insertion_sort(rot_ptr, text, lo, hi, depth, len, blk);
        break;
      }
      // Past the rule's limits, the work counts against the bound.
      if (blk.past_rule) {
        blk.work_left -= hi - lo + 1;
        if (blk.work_left < 0) return kMkqsGaveUp;
      }
      const int v = median_of_three(rot_ptr, text, lo, hi, depth);
      const uint8_t* at = text + depth;

      // Split-end partition: equal bytes gather at both ends, the less rows
      // after the left block, the greater rows before the right block.
      int e = lo, p = lo, q = hi, f = hi;
      for (;;) {
        while (p <= q) {
          const int c = at[rot_ptr[p]];
          if (c > v) break;
          if (c == v) std::swap(rot_ptr[e++], rot_ptr[p]);
          ++p;
        }
        while (p <= q) {
          const int c = at[rot_ptr[q]];
          if (c < v) break;
          if (c == v) std::swap(rot_ptr[q], rot_ptr[f--]);
          --q;
        }
        if (p > q) break;
        std::swap(rot_ptr[p++], rot_ptr[q--]);
      }

      // Bring the equal blocks to the middle.
      const int s = std::min(e - lo, p - e);
      for (int k = 0; k < s; ++k) std::swap(rot_ptr[lo + k], rot_ptr[q - k]);
      const int t = std::min(hi - f, f - q);
      for (int k = 0; k < t; ++k) std::swap(rot_ptr[p + k], rot_ptr[hi - k]);

      const int less_rows = p - e;
      const int greater_rows = f - q;
      const int eq_lo = lo + less_rows;
      const int eq_hi = hi - greater_rows;

      // Where the rule's stack or depth would end the sort, a deeper
      // give-up goes on, with its work counted from then on.
      blk.past_rule = blk.past_rule || pending >= kMkqsStackSize - 1;
      if (less_rows >= 2) {
        if (pending == stack_size) return kMkqsGaveUp;
        stack_lo[pending] = lo;
        stack_hi[pending] = eq_lo - 1;
        stack_depth[pending] = depth;
        ++pending;
      }
      if (greater_rows >= 2) {
        if (pending == stack_size) return kMkqsGaveUp;
        stack_lo[pending] = eq_hi + 1;
        stack_hi[pending] = hi;
        stack_depth[pending] = depth;
        ++pending;
      }

      // The equal rows agree on one more byte; identical rotations (depth
      // len - 1) need nothing more.
      if (eq_hi - eq_lo < 1 || depth + 1 == len) break;
      blk.past_rule = blk.past_rule || depth + 1 >= kMkqsMaxDepth;
      if (pending >= stack_size - 1 || depth + 1 >= blk.max_depth) return kMkqsGaveUp;
      lo = eq_lo;
      hi = eq_hi;
      ++depth;
      if (depth % kGiveUpProbe == 0 &&
          give_up_is_certain_past_rule(rot_ptr, text, lo, hi, depth, len, blk.max_depth,
                                       blk.past_rule)) {
        return kMkqsGaveUp;
      }
    }
  }
  return blk.cancelled() ? kMkqsCancelled : kMkqsSorted;
}

// Direct sort of a whole range, with a proof that the multikey quicksort
// below would end the same way.
//
// The multikey quicksort pays for each row once per byte of depth and once
// per partition, with a branch per row that is mispredicted about every
// other time; a radix sort of eight-byte words is cheaper. Only the
// quicksort's give-up depends on how it partitions, and its two causes can
// be ruled out while the radix sort runs:
//  - the depth limit needs two rows that agree on the give-up depth's bytes;
//  - the stack limit: the pending ranges are always unvisited parts of the
//    partitions on the path from the first range to the current one. Along
//    that path, the rows that agree on a prefix P are partitioned on the
//    byte after P at most once per distinct value of that byte (each
//    partition drops its pivot value), and only if there are more than
//    kMkqsSmallRange of them and two or more values (else nothing is
//    pushed); each partition pushes at most two ranges. The radix sort
//    splits the rows at exactly these prefixes, so it adds up that bound
//    along each of its own paths. Besides, disjoint pending ranges of two or
//    more rows number at most (rows - 2) / 2.
// When neither can happen, and no two rotations are equal (equal rotations
// would keep an order the quicksort chooses), the quicksort returns 1 with
// the rows in the one ascending order, which is what the direct sort built.
// Otherwise the rows are put back as they came and the quicksort runs.

// Ranges of this many rows or fewer are sorted by insertion.
constexpr int kDirectSmallRange = 32;
// Ranges above both this many rows and an eighth of the block go straight
// to the quicksort, so that the scratch stays small.
constexpr int kDirectMinLimit = 1 << 12;
// More than kMkqsSmallRange rows that agree on a whole word are probed for a
// certain give-up every this many bytes of depth.
constexpr int kDirectProbeDepth = 64;
// With fewer rows than this, the quicksort cannot reach its stack limit.
constexpr int direct_stack_safe_rows(int stack_size) { return 2 * stack_size; }
// Scratch per row: a word, the radix sort's other word, a position and the
// saved position.
constexpr std::size_t kDirectBytesPerRow = 2 * sizeof(uint64_t) + 2 * sizeof(uint32_t);

void release_direct(MkqsBlock& blk) {
  if (!blk.direct_borrowed) {
    release_memory(blk.direct_word);
    release_memory(blk.direct_word_tmp);
    release_memory(blk.direct_pos_tmp);
    release_memory(blk.direct_saved);
  }
  blk.direct_word = blk.direct_word_tmp = nullptr;
  blk.direct_pos_tmp = blk.direct_saved = nullptr;
  blk.direct_capacity = 0;
  blk.direct_borrowed = false;
}

// Lays the scratch out in the caller's bytes [scratch, scratch + size).
void borrow_direct(MkqsBlock& blk, uint8_t* scratch, std::size_t size) {
  release_direct(blk);
  const std::size_t skip = (8 - reinterpret_cast<std::uintptr_t>(scratch) % 8) % 8;
  if (size <= skip) return;
  const std::size_t rows = (size - skip) / kDirectBytesPerRow;
  uint8_t* at = scratch + skip;
  blk.direct_word = reinterpret_cast<uint64_t*>(at);
  blk.direct_word_tmp = blk.direct_word + rows;
  blk.direct_pos_tmp = reinterpret_cast<uint32_t*>(blk.direct_word_tmp + rows);
  blk.direct_saved = blk.direct_pos_tmp + rows;
  blk.direct_capacity = rows;
  blk.direct_borrowed = true;
}

// Whether the scratch holds n rows, allocating it when it is not borrowed.
// A refused allocation leaves the range to the quicksort.
bool reserve_direct(MkqsBlock& blk, std::size_t n) {
  if (n <= blk.direct_capacity) return true;
  if (blk.direct_borrowed) return false;
  release_direct(blk);
  blk.direct_word = static_cast<uint64_t*>(try_alloc(n * sizeof(uint64_t)));
  blk.direct_word_tmp = static_cast<uint64_t*>(try_alloc(n * sizeof(uint64_t)));
  blk.direct_pos_tmp = static_cast<uint32_t*>(try_alloc(n * sizeof(uint32_t)));
  blk.direct_saved = static_cast<uint32_t*>(try_alloc(n * sizeof(uint32_t)));
  if (blk.direct_word == nullptr || blk.direct_word_tmp == nullptr ||
      blk.direct_pos_tmp == nullptr || blk.direct_saved == nullptr) {
    release_direct(blk);
    return false;
  }
  blk.direct_capacity = n;
  return true;
}

// The direct sort of one range: the doubled block, the rows, the scratch
// and the tables it works in, and the bounds the quicksort's limits set.
struct DirectCall {
  const uint8_t* text;
  uint32_t end;          // length of the doubled block
  int len;
  int first_depth;       // depth of the whole range
  int max_depth;         // the quicksort's give-up depth
  bool past_rule = false;  // rows agree beyond the rule's give-up depth
  int cap;               // rows agreeing on this many bytes end the direct sort
  int most_pending;      // the bound on pending ranges may not exceed this
  uint32_t* pos;         // the rows, rot_ptr + lo
  bool give_up = false;  // a give-up of the quicksort is certain
  uint64_t* word;        // eight bytes of each row's rotation
  uint64_t* word_tmp;    // the radix sort's other half
  uint32_t* pos_tmp;
  MkqsTables* tables;    // the count tables (zero between uses) and the stack
  MkqsBlock* blk;        // for the insertion sort of small deep groups
  // Small groups of rows that agree deep may be finished as the quicksort
  // would (kSmallGroupDepth): the block has no equal rotations, known from
  // its period, and is longer than the cap.
  bool small_groups;
  // Below a deeper give-up only the order counts: rows that agree as deep
  // as the cap go to the quicksort (quicksort_deep) instead of ending the
  // direct sort, which would leave the whole range to it.
  bool only_order;
};

// Bytes text[at .. at + 8) as a big-endian word; bytes at or past the end of
// the doubled block read as 0. Such bytes lie past a rotation's last byte;
// two rows that reach them agree on a whole rotation, which ends the direct
// sort before the difference counts.
inline uint64_t load_word(const DirectCall& c, uint32_t at) {
  if (at + 8 <= c.end) return load_be64(c.text + at);
  uint64_t k = 0;
  for (uint32_t i = 0; i < 8; ++i) k = k << 8 | (at + i < c.end ? c.text[at + i] : 0u);
  return k;
}

// Bound on the pushes of the quicksort within m rows sorted by insertion
// here: a chain of nested prefixes shared by more than kMkqsSmallRange of
// them has at most m - kMkqsSmallRange links and at most m + (links - 1)
// distinct next bytes in all.
inline int small_range_pushes(int m) {
  return m > kMkqsSmallRange ? 2 * (2 * m - kMkqsSmallRange - 1) : 0;
}

// Where only the order counts, the direct sort's rows count against the
// quicksort's work bound from this depth on.
constexpr int kDeepWordDepth = 256;

// Sorts rows a .. b - 1 of the range, which agree on depth bytes (as deep
// as the cap), by the quicksort from there, where only the order counts
// (c.only_order); its work counts against the bound once it passes the
// rule's limits. False when it gives up (c.give_up set) or is cancelled.
bool quicksort_deep(DirectCall& c, int a, int b, int depth) {
  const int outcome = quicksort(c.pos, c.text, a, b - 1, depth, c.len, *c.blk);
  c.give_up = outcome == kMkqsGaveUp;
  return outcome == kMkqsSorted;
}

// Rows that agree on this many bytes, when there are at most
// kMkqsSmallRange of them, are never partitioned by the quicksort at this
// depth or deeper: any range of it that holds one of them from there on holds
// only rows of the group, so it goes to the insertion sort. The quicksort's
// depth limit needs a range of more rows partitioned at this depth; so such a
// group ends in the one ascending order, however deep its rows agree.
constexpr int kSmallGroupDepth = kMkqsMaxDepth - 1;

// The direct sort is a most significant byte first radix sort, written as a
// loop over an explicit stack (MkqsTables::direct_stack) rather than as recursion:
// its nesting grows with the depth at which rows part, up to the give-up depth.
// The stack holds, below the range in hand, what each enclosing level has
// left to do, and the entries are taken in exactly the order a recursive
// form would visit them. The kinds of entry:
enum DirectKind : uint8_t {
  kSortRows,   // sort rows a .. b - 1, which agree on the bytes before `byte` of their words
  kNextPart,   // rows a .. b - 1 are distributed by `byte`: go on with the part starting at a
  kNextRun,    // rows a .. b - 1 are in order of their words: go on with the run starting at a
};

struct DirectStack {
  DirectTask* entry;
  int top = 0;
  // False when full, which the bound on its size rules out; the direct
  // sort then proves nothing and the quicksort decides.
  bool push(const DirectTask& t) {
    if (top == kDirectStackSize) return false;
    entry[top++] = t;
    return true;
  }
};

// Goes on with the run of equal words starting at row t.a among rows
// t.a .. t.b - 1, which are in order of their words (bytes t.word_depth ..
// t.word_depth + 7): runs of a few rows are finished by insertion on the
// spot where that is the quicksort's outcome; the first other run of two or
// more rows is stacked to be sorted on from the next word, after an entry
// for the runs after it.
bool next_run(DirectCall& c, const DirectTask& t, DirectStack& stack) {
  const uint64_t* w = c.word;
  const int next = t.word_depth + 8;
  int run = t.a;
  for (int i = t.a + 1; i <= t.b; ++i) {
    if (i < t.b) {
      if (w[i] == w[i - 1]) continue;
      // Neighbouring rows agree on no more bytes than any other two.
      if (!c.only_order && t.word_depth + __builtin_clzll(w[i] ^ w[i - 1]) / 8 >= c.cap) {
        return false;
      }
    }
    if (i - run >= 2 && i - run <= kMkqsSmallRange && next <= kSmallGroupDepth &&
        c.small_groups) {
      // The run is all the rows that agree on next bytes, few enough for the
      // quicksort to finish them by insertion (kSmallGroupDepth): so does
      // this, comparing them whole, which is faster than word by word where
      // they agree deep.
      mkqs_insertion_sort(c.pos, c.text, run, i - 1, next, c.len, *c.blk);
      if (c.blk->cancelled()) return false;
    } else if (i - run >= 2 && next >= c.cap) {
      if (!c.only_order || !quicksort_deep(c, run, i, next)) return false;
    } else if (i - run >= 2) {
      // Rows with equal words read their next words together, so that the
      // block is read with many loads in flight rather than one at a time.
      for (int r = run; r < i; ++r) {
        c.word[r] = load_word(c, c.pos[r] + static_cast<uint32_t>(next));
      }
      if (i < t.b && !stack.push({i, t.b, t.word_depth, t.pushes, 0, kNextRun, true})) return false;
      return stack.push({run, i, next, t.pushes, 0, kSortRows, true});
    }
    run = i;
  }
  return true;
}

// Finishes rows t.a .. t.b - 1, in order of their words and at the last word
// before the cap, where every run of equal words would end the direct sort:
// the rows that share kSmallGroupDepth bytes form groups, contiguous here,
// and a group whose rows agree on the cap's bytes (neighbours tell) is
// sorted by the quicksort's insertion sort when it is small, as the
// quicksort would. The other groups are in order already. False when a
// large group agrees that deep, or on a cancel. Needs rows that agree on no
// more than kSmallGroupDepth bytes so far (all rows of the group are then in
// the range) and no equal rotations (whose order the insertion sort keeps).
bool finish_small_deep_groups(DirectCall& c, const DirectTask& t) {
  const int shared = kSmallGroupDepth - t.word_depth;  // bytes of the words the groups share
  const uint64_t group_mask = shared == 0 ? 0 : ~uint64_t(0) << (64 - 8 * shared);
  const uint64_t* w = c.word;
  int g = t.a;
  while (g < t.b) {
    int e = g + 1;
    bool deep = false;
    while (e < t.b && ((w[e] ^ w[g]) & group_mask) == 0) {
      const uint64_t x = w[e] ^ w[e - 1];
      deep = deep || x == 0 || t.word_depth + __builtin_clzll(x) / 8 >= c.cap;
      ++e;
    }
    if (deep && e - g > kMkqsSmallRange) {
      if (!c.only_order || !quicksort_deep(c, g, e, kSmallGroupDepth)) return false;
    } else if (deep) {
      mkqs_insertion_sort(c.pos, c.text, g, e - 1, kSmallGroupDepth, c.len, *c.blk);
      if (c.blk->cancelled()) return false;
    }
    g = e;
  }
  return true;
}

// Insertion sort of rows a .. b - 1 by their words alone, which hold bytes
// word_depth .. word_depth + 7; rows with equal words are sorted on from
// the next word (next_run), or at the last word before the cap as small
// groups (finish_small_deep_groups).
bool direct_insertion_sort(DirectCall& c, DirectTask t, DirectStack& stack) {
  if (!t.counted) {
    t.pushes += small_range_pushes(t.b - t.a);
    if (t.pushes > c.most_pending) return false;
  }
  uint64_t* w = c.word;
  uint32_t* pos = c.pos;
  for (int i = t.a + 1; i < t.b; ++i) {
    const uint64_t wq = w[i];
    const uint32_t q = pos[i];
    int j = i - 1;
    while (j >= t.a && wq < w[j]) {
      w[j + 1] = w[j];
      pos[j + 1] = pos[j];
      --j;
    }
    w[j + 1] = wq;
    pos[j + 1] = q;
  }
  if (t.word_depth + 8 >= c.cap && c.small_groups && t.word_depth + t.byte <= kSmallGroupDepth) {
    return finish_small_deep_groups(c, t);
  }
  return next_run(c, t, stack);
}

// Goes on with the part starting at row t.a among rows t.a .. t.b - 1,
// which are in order of byte t.byte of their words: the first part of two or
// more rows is stacked to be sorted on from the next byte, after an entry
// for the parts after it.
bool next_part(DirectCall& c, const DirectTask& t, DirectStack& stack) {
  uint64_t* w = c.word;
  const int shift = 56 - 8 * t.byte;
  int s = t.a;
  int e;
  for (;;) {
    const uint64_t v = w[s] >> shift & 0xFF;
    e = s + 1;
    while (e < t.b && (w[e] >> shift & 0xFF) == v) ++e;
    if (e - s >= 2) break;
    if (e == t.b) return true;
    s = e;
  }
  if (e < t.b && !stack.push({e, t.b, t.word_depth, t.pushes, t.byte, kNextPart, t.counted})) {
    return false;
  }
  if (t.byte == 7) {
    const int next = t.word_depth + 8;
    if (next >= c.cap) return c.only_order && quicksort_deep(c, s, e, next);
    for (int r = s; r < e; ++r) w[r] = load_word(c, c.pos[r] + static_cast<uint32_t>(next));
    return stack.push({s, e, next, t.pushes, 0, kSortRows, t.counted});
  }
  return stack.push({s, e, t.word_depth, t.pushes, static_cast<uint8_t>(t.byte + 1), kSortRows,
                     t.counted});
}

// Sorts rows t.a .. t.b - 1, whose words hold bytes t.word_depth .. +7
// and agree on the first t.byte bytes of them (and on all bytes before):
// rows are distributed by their first byte where not all of them agree, and
// each part is sorted on (next_part). False when the outcome is not proven
// (c.give_up is then set if a give-up is certain).
bool direct_sort_rows(DirectCall& c, DirectTask t, DirectStack& stack) {
  uint64_t* w = c.word;
  uint32_t* pos = c.pos;
  const int a = t.a;
  const int b = t.b;
  int byte = t.byte;
  for (;;) {
    const int n = b - a;
    // Where only the order counts, once the rule's limits are passed, the
    // rows it reads deep count against the bound as the quicksort's
    // partitions do: rows that agree long, and often, are sorted faster by
    // the suffix sort.
    if (c.only_order && c.blk->past_rule && t.word_depth >= kDeepWordDepth) {
      c.blk->work_left -= n;
      if (c.blk->work_left < 0) {
        c.give_up = true;
        return false;
      }
    }
    if (n <= kDirectSmallRange) {
      t.byte = static_cast<uint8_t>(byte);
      return direct_insertion_sort(c, t, stack);
    }
    uint64_t differ = 0;
    for (int i = a + 1; i < b; ++i) differ |= w[i] ^ w[a];
    if (differ == 0) {
      // All rows agree on word_depth + 8 bytes.
      const int next = t.word_depth + 8;
      if (next >= c.cap) return c.only_order && quicksort_deep(c, a, b, next);
      if ((next - c.first_depth) % kDirectProbeDepth == 0 &&
          give_up_is_certain_past_rule(c.pos, c.text, a, b - 1, next, c.len, c.max_depth,
                                       c.past_rule)) {
        c.give_up = true;
        return false;
      }
      for (int r = a; r < b; ++r) w[r] = load_word(c, pos[r] + static_cast<uint32_t>(next));
      t.word_depth = next;
      byte = 0;
      continue;
    }
    byte = std::max(byte, __builtin_clzll(differ) / 8);
    // All rows agree on the bytes before this one.
    if (t.word_depth + byte >= c.cap) {
      return c.only_order && quicksort_deep(c, a, b, t.word_depth + byte);
    }
    break;
  }

  // Distribute by the byte at which the rows first differ. The two halves
  // of the range are counted and moved with counts of their own, so that
  // rows with equal bytes, which are common, do not wait on one another's
  // count. The counts are shared by all levels and left zero; only the
  // values between the smallest and the largest byte present are visited.
  const int shift = 56 - 8 * byte;
  uint32_t* count0 = c.tables->direct_count[0];
  uint32_t* count1 = c.tables->direct_count[1];
  const int mid = a + (b - a) / 2;
  const int halves = mid - a;
  int low = 255;
  int high = 0;
  for (int i = 0; i < halves; ++i) {
    const int v0 = static_cast<int>(w[a + i] >> shift & 0xFF);
    const int v1 = static_cast<int>(w[mid + i] >> shift & 0xFF);
    ++count0[v0];
    ++count1[v1];
    low = std::min(low, std::min(v0, v1));
    high = std::max(high, std::max(v0, v1));
  }
  if (mid + halves < b) {
    const int v = static_cast<int>(w[b - 1] >> shift & 0xFF);
    ++count1[v];
    low = std::min(low, v);
    high = std::max(high, v);
  }
  // Parts, one per byte value present (at least two).
  int parts = 0;
  uint32_t sum = 0;
  for (int v = low; v <= high; ++v) {
    const uint32_t c0 = count0[v];
    const uint32_t c1 = count1[v];
    count0[v] = sum;
    count1[v] = sum + c0;
    sum += c0 + c1;
    parts += c0 + c1 != 0;
  }
  const std::size_t cleared = static_cast<std::size_t>(high - low + 1) * sizeof(uint32_t);
  if (!t.counted) {
    t.pushes += 2 * parts;
    if (t.pushes > c.most_pending) {
      std::memset(count0 + low, 0, cleared);
      std::memset(count1 + low, 0, cleared);
      return false;
    }
  }
  uint64_t* wt = c.word_tmp + a;
  uint32_t* pt = c.pos_tmp + a;
  for (int i = 0; i < halves; ++i) {
    const uint64_t x0 = w[a + i];
    const uint64_t x1 = w[mid + i];
    const uint32_t to0 = count0[x0 >> shift & 0xFF]++;
    const uint32_t to1 = count1[x1 >> shift & 0xFF]++;
    wt[to0] = x0;
    pt[to0] = pos[a + i];
    wt[to1] = x1;
    pt[to1] = pos[mid + i];
  }
  if (mid + halves < b) {
    const uint64_t x = w[b - 1];
    const uint32_t to = count1[x >> shift & 0xFF]++;
    wt[to] = x;
    pt[to] = pos[b - 1];
  }
  std::memset(count0 + low, 0, cleared);
  std::memset(count1 + low, 0, cleared);
  const std::size_t n = static_cast<std::size_t>(b - a);
  std::memcpy(w + a, wt, n * sizeof(uint64_t));
  std::memcpy(pos + a, pt, n * sizeof(uint32_t));

  t.byte = static_cast<uint8_t>(byte);
  t.kind = kNextPart;
  return next_part(c, t, stack);
}

// Runs the direct sort on rows 0 .. n - 1 of c.pos until its stack is
// empty; false as soon as a step leaves the outcome unproven.
bool direct_sort_all(DirectCall& c, int n, int depth, bool counted) {
  DirectStack stack{c.tables->direct_stack};
  stack.push({0, n, depth, 0, 0, kSortRows, counted});
  while (stack.top > 0) {
    const DirectTask t = stack.entry[--stack.top];
    bool proven;
    switch (t.kind) {
      case kSortRows:
        proven = direct_sort_rows(c, t, stack);
        break;
      case kNextPart:
        proven = next_part(c, t, stack);
        break;
      default:
        proven = next_run(c, t, stack);
        break;
    }
    if (!proven) return false;
  }
  return true;
}

// What the quicksort would return for rows lo .. hi, kMkqsSorted (with the
// rows sorted) or kMkqsGaveUp, or kDirectUnproven, with the rows as they
// came.
constexpr int kDirectUnproven = -1;

int direct_sort(uint32_t* rot_ptr, const uint8_t* text, int lo, int hi, int depth, int len,
                MkqsBlock& blk) {
  const int n = hi - lo + 1;
  if (n > std::max(kDirectMinLimit, len / 8)) return kDirectUnproven;
  if (!reserve_direct(blk, static_cast<std::size_t>(n))) return kDirectUnproven;
  DirectCall c;
  c.text = text;
  c.end = 2 * static_cast<uint32_t>(len);
  c.len = len;
  c.first_depth = depth;
  c.max_depth = blk.max_depth;
  // Below a deeper give-up too, the direct sort stops where that of the
  // rule stops and leaves such a range to the quicksort: rows that agree on
  // over 1,024 bytes are sorted faster by comparing them whole than by
  // reading them eight bytes at a time.
  c.cap = std::min(len, kMkqsMaxDepth);
  const bool stack_safe = n < direct_stack_safe_rows(blk.stack_size());
  c.most_pending = stack_safe ? n : blk.stack_size() - 2;
  c.pos = rot_ptr + lo;
  c.word = blk.direct_word;
  c.word_tmp = blk.direct_word_tmp;
  c.pos_tmp = blk.direct_pos_tmp;
  c.tables = blk.tables;
  c.blk = &blk;
  c.small_groups = blk.facts_on && blk.facts_period == 0 && len > kMkqsMaxDepth;
  c.only_order = blk.max_depth > kMkqsMaxDepth && len > 2 * kMkqsMaxDepth;
  std::memcpy(blk.direct_saved, c.pos, static_cast<std::size_t>(n) * sizeof(uint32_t));
  for (int i = 0; i < n; ++i) c.word[i] = load_word(c, c.pos[i] + static_cast<uint32_t>(depth));
  const bool proven = direct_sort_all(c, n, depth, stack_safe);
  blk.past_rule = blk.past_rule || c.past_rule;
  if (proven) return kMkqsSorted;
  std::memcpy(c.pos, blk.direct_saved, static_cast<std::size_t>(n) * sizeof(uint32_t));
  return c.give_up ? kMkqsGaveUp : kDirectUnproven;
}

}  // namespace

MkqsBlock::MkqsBlock(MkqsTables& t, const std::atomic<bool>* cancel_flag, const MkqsLimits& limits)
    : tables(&t),
      cancel(cancel_flag),
      max_depth(std::clamp(limits.depth, kMkqsMaxDepth, kMkqsDeepMaxDepth)),
      work_left(limits.work) {}

MkqsBlock::~MkqsBlock() { release_direct(*this); }

void mkqs_begin_block(MkqsBlock& blk, const uint8_t* text, int len, uint8_t* scratch,
                      std::size_t scratch_size) {
  borrow_direct(blk, scratch, scratch_size);
  blk.facts_on = true;
  blk.facts_text = text;
  blk.stretch_count = 0;
  blk.stretch_victim = 0;
  blk.facts_period = static_cast<uint32_t>(smallest_period(text, len));
}

void mkqs_end_block(MkqsBlock& blk) {
  blk.facts_on = false;
  release_direct(blk);
}

int median_of_three(const uint32_t* rot_ptr, const uint8_t* text, int lo, int hi, int depth) {
  const int x = byte_at(rot_ptr, text, lo, depth);
  const int y = byte_at(rot_ptr, text, (lo + hi) / 2, depth);
  const int z = byte_at(rot_ptr, text, hi, depth);
  const int m1 = std::min(x, y);
  const int m2 = std::max(x, y);
  if (z >= m2) return m2;
  if (z >= m1) return z;
  return m1;
}

void mkqs_insertion_sort(uint32_t* rot_ptr, const uint8_t* text, int lo, int hi, int depth,
                         int len, MkqsBlock& blk) {
  const std::size_t n = static_cast<std::size_t>(len - depth);
  const uint32_t d = static_cast<uint32_t>(depth);
  const uint32_t period = blk.facts_on ? blk.facts_period : 0;
  // q below the rotation at r; rotations a multiple of the period apart are
  // equal and need no reading.
  auto below = [&](uint32_t q, uint32_t r) {
    if (period != 0 && (q > r ? q - r : r - q) % period == 0) return false;
    return compare_rotations_from(blk, text, q + d, r + d, n) < 0;
  };
  for (int i = lo + 1; i <= hi; ++i) {
    // Rows agreeing on long stretches make each step costly: a cancelled
    // sort stops here (its partial order is never used).
    if (blk.cancelled()) return;
    const uint32_t q = rot_ptr[i];
    int j = i - 1;
    // Only a strictly smaller rotation moves left: equal rotations keep
    // their order.
    while (j >= lo && below(q, rot_ptr[j])) {
      rot_ptr[j + 1] = rot_ptr[j];
      --j;
    }
    rot_ptr[j + 1] = q;
  }
}

int mkqs_sort(uint32_t* rot_ptr, const uint8_t* text, int lo, int hi, int depth, int len,
              MkqsBlock& blk) {
  if (blk.cancelled()) return kMkqsCancelled;
  if (hi - lo >= kMkqsSmallRange) {
    const int outcome = direct_sort(rot_ptr, text, lo, hi, depth, len, blk);
    if (!blk.facts_on) release_direct(blk);
    if (outcome != kDirectUnproven) return outcome;
  }
  return quicksort(rot_ptr, text, lo, hi, depth, len, blk);
}

}  // namespace tavik
