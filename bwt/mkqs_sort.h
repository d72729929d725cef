// Multikey quicksort of a range of rotation rows, with a fixed explicit stack,
// and the faster direct sort that stands in for it where its outcome is
// proven to be the quicksort's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tavik {

// Pending ranges the multikey quicksort's stack can hold, and the depth at
// which it gives up: a block whose rotations agree on 1,024 bytes is left
// to the doubling sort, whose cost does not grow with the length of repeats.
inline constexpr int kMkqsStackSize = 1025;
inline constexpr int kMkqsMaxDepth = 1024;
// The deepest give-up a caller may ask for instead (MkqsLimits), with a
// stack of one more range than the depth, as above. Where nothing reports
// which sort a block took, a block of repeats a little longer than 1,024
// bytes is sorted faster by going deeper than by a suffix sort.
inline constexpr int kMkqsDeepMaxDepth = 4096;
// The stack of a quicksort that gives up at depth max_depth.
constexpr int mkqs_stack_size(int max_depth) { return max_depth + 1; }
static_assert(mkqs_stack_size(kMkqsMaxDepth) == kMkqsStackSize);
inline constexpr long long kMkqsNoWorkLimit = 1LL << 62;

// Where the sorts of a block give up, besides the stack limit: at a depth
// (kMkqsMaxDepth, that of the rule by which a run falls back to the
// doubling sort, up to kMkqsDeepMaxDepth), and, below a deeper give-up,
// once the quicksort's work after the rule's limits would have made it
// give up (the rows of its partitions, summed) passes a bound (none by
// default). A limit other than the rule's changes which blocks give up,
// never the order of a block sorted to the end.
struct MkqsLimits {
  int depth = kMkqsMaxDepth;
  long long work = kMkqsNoWorkLimit;
};

// Ranges of this many rows or fewer go to the insertion sort.
inline constexpr int kMkqsSmallRange = 11;

// Pending work of the direct sort (mkqs_sort.cpp). Each entry but the top
// one waits at a byte offset (into the rows' rotations) above that of the
// entry below it and below the offset where the direct sort stops (the
// give-up depth at most), so no more than that many wait, plus the range
// in hand.
inline constexpr int kDirectStackSize = kMkqsDeepMaxDepth + 1;

// Long stretches of equal bytes remembered per block by the insertion sort.
inline constexpr int kStretchSlots = 16;

// Outcomes of mkqs_sort.
inline constexpr int kMkqsSorted = 1;
inline constexpr int kMkqsGaveUp = 0;     // at its depth or stack limit
inline constexpr int kMkqsCancelled = -1;  // the block's cancel flag was set meanwhile

// A known stretch of the doubled block: text[i] == text[i + shift] for
// lo <= i < hi, and text[hi] != text[hi + shift] when mismatch is set.
struct EqualStretch {
  uint32_t shift;
  uint32_t lo;
  uint32_t hi;
  bool mismatch;
};

// One entry of the direct sort's stack: rows a .. b - 1 of the range in work,
// whose words hold bytes word_depth .. word_depth + 7 of their rotations.
struct DirectTask {
  int32_t a;
  int32_t b;
  int32_t word_depth;
  int32_t pushes;  // bound on the quicksort's pending ranges from the prefixes above
  uint8_t byte;    // first byte of the word where the rows may differ
  uint8_t kind;    // what is left to do (mkqs_sort.cpp)
  bool counted;    // the rows lie in a range whose bound is already in pushes
};

// The tables of the quicksort and the direct sort, which every call
// rebuilds: kept by the caller (in its two-stage workspace) so that no call
// allocates or clears them.
struct MkqsTables {
  // The quicksort's pending ranges, last in first out: room for the
  // deepest give-up.
  int32_t stack_lo[mkqs_stack_size(kMkqsDeepMaxDepth)];
  int32_t stack_hi[mkqs_stack_size(kMkqsDeepMaxDepth)];
  int32_t stack_depth[mkqs_stack_size(kMkqsDeepMaxDepth)];
  // The direct sort's counts (zero between uses) and its stack.
  uint32_t direct_count[2][256];
  DirectTask direct_stack[kDirectStackSize];
};

// The state of the sorts of one block, made by their caller for the call
// and gone with it: its tables, its cancel flag, the direct sort's scratch,
// and within a bracket (mkqs_begin_block .. mkqs_end_block) facts about the
// block that let the insertion sort skip long equal stretches instead of
// reading them again: the block's smallest period (rows whose positions
// differ by a multiple of it hold equal rotations) and a few long runs of
// equal bytes found at a fixed distance. The facts change no result, only
// the work; outside a bracket the insertion sort reads every byte it
// compares.
struct MkqsBlock {
  explicit MkqsBlock(MkqsTables& t, const std::atomic<bool>* cancel_flag = nullptr,
                     const MkqsLimits& limits = {});
  ~MkqsBlock();
  MkqsBlock(const MkqsBlock&) = delete;
  MkqsBlock& operator=(const MkqsBlock&) = delete;

  MkqsTables* tables;
  // Set by another thread when the block's result stops being wanted; the
  // sorts look at it between ranges and return kMkqsCancelled. Null: never.
  const std::atomic<bool>* cancel;
  bool cancelled() const { return cancel != nullptr && cancel->load(std::memory_order_relaxed); }
  // The depth at which the quicksort gives up (kMkqsMaxDepth ..
  // kMkqsDeepMaxDepth), its stack holding one more range than that; the
  // work it may still do once past_rule: the rule's limits were passed.
  int max_depth;
  int stack_size() const { return mkqs_stack_size(max_depth); }
  long long work_left;
  bool past_rule = false;

  bool facts_on = false;
  const uint8_t* facts_text = nullptr;
  uint32_t facts_period = 0;  // 0: no period below len
  EqualStretch stretches[kStretchSlots];
  int stretch_count = 0;
  int stretch_victim = 0;

  // The direct sort's scratch: in the caller's memory inside a bracket, else
  // allocated for one call.
  uint64_t* direct_word = nullptr;
  uint64_t* direct_word_tmp = nullptr;
  uint32_t* direct_pos_tmp = nullptr;
  uint32_t* direct_saved = nullptr;  // the rows as they came
  std::size_t direct_capacity = 0;
  bool direct_borrowed = false;
};

// two_stage_sort brackets its calls of mkqs_sort for one block with
// mkqs_begin_block and mkqs_end_block. text and len as for mkqs_sort.
// scratch (scratch_size bytes, unused by the caller until mkqs_end_block)
// is the direct sort's memory inside the bracket: a range of more rows than
// it holds goes to the quicksort.
void mkqs_begin_block(MkqsBlock& blk, const uint8_t* text, int len, uint8_t* scratch,
                      std::size_t scratch_size);
void mkqs_end_block(MkqsBlock& blk);

// Sorts rows lo .. hi (inclusive) of rot_ptr in ascending order of their
// rotations, which all agree on their first depth bytes (depth < len).
// text is the doubled block: byte k of the rotation at p is text[p + k].
// Returns kMkqsSorted, kMkqsGaveUp (the rows then hold the same positions
// in a partial order) or kMkqsCancelled. Most ranges are sorted by a faster
// direct sort whose outcome is proven to be the quicksort's; below a deeper
// give-up, where only the order counts, it hands rows that agree deep to the
// quicksort and may give up where the quicksort alone would not, or the
// other way round. Its scratch (24 bytes per row of the largest such range,
// which has at most 4,096 rows or an eighth of the block) is the bracket's
// (mkqs_begin_block), or outside a bracket allocated for the call; when
// that allocation fails, the quicksort alone sorts the range, with the same
// result.
int mkqs_sort(uint32_t* rot_ptr, const uint8_t* text, int lo, int hi, int depth, int len,
              MkqsBlock& blk);

// Orders rows lo .. hi by bytes depth .. len - 1 of their rotations; stable.
void mkqs_insertion_sort(uint32_t* rot_ptr, const uint8_t* text, int lo, int hi, int depth,
                         int len, MkqsBlock& blk);

// Median of the bytes at depth of rows lo, (lo + hi) / 2 and hi.
int median_of_three(const uint32_t* rot_ptr, const uint8_t* text, int lo, int hi, int depth);

}  // namespace tavik
