// The working memory of the rotation sorts: every table they rebuild for a
// block, and the state of the sort in progress. The sorts keep nothing
// anywhere else, so two threads with a workspace each sort at the same time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tavik {

// Results of two_stage_sort and ls_sort besides a primary index (>= 0).
inline constexpr int kSortGaveUp = -1;        // two_stage_sort: the block is too repetitive
inline constexpr int kSortOutOfMemory = -2;   // a scratch allocation failed
inline constexpr int kSortInconsistent = -3;  // ls_sort's consistency check (error_row, error_group)
inline constexpr int kSortCancelled = -4;     // two_stage_sort: *cancel was set while it ran

// Keys of the byte-pair tables: first byte * 256 + second byte.
inline constexpr int kPairKeys = 65536;

// Pending ranges the multikey quicksort's stack can hold, and the depth at
// which it gives up: a block whose rotations agree on 1,024 bytes is left
// to the doubling sort, whose cost does not grow with the length of repeats.
inline constexpr int kMkqsStackSize = 1025;
inline constexpr int kMkqsMaxDepth = 1024;
// Ranges of this many rows or fewer go to the insertion sort.
inline constexpr int kMkqsSmallRange = 11;

// Pending work of the direct sort (mkqs_sort.cpp). Each entry but the top
// one waits at a byte offset (into the rows' rotations) above that of the
// entry below it and below the offset where the direct sort stops
// (kMkqsMaxDepth at most), so no more than kMkqsMaxDepth wait, plus the
// range in hand.
inline constexpr int kDirectStackSize = kMkqsMaxDepth + 1;

// Long stretches of equal bytes remembered per block by the insertion sort.
inline constexpr int kStretchSlots = 16;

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

struct SortWorkspace {
  SortWorkspace() = default;
  ~SortWorkspace();
  SortWorkspace(const SortWorkspace&) = delete;
  SortWorkspace& operator=(const SortWorkspace&) = delete;

  // Set by the caller of two_stage_sort when the block's result may stop
  // being wanted while it sorts (another thread then sets the flag); the
  // sort looks at it between ranges and returns kSortCancelled. Null: never.
  const std::atomic<bool>* cancel = nullptr;
  bool cancelled() const { return cancel != nullptr && cancel->load(std::memory_order_relaxed); }

  // Both sorts. How many rotations begin with each byte pair (used up while
  // buckets fill); the first row of each bucket, entry kPairKeys holding the
  // block length.
  int32_t pair_count[kPairKeys];
  int32_t bucket_start[kPairKeys + 1];

  // Two-stage sort. During the induction pass of group i, for each first
  // byte x: the next free row at the front and at the back of bucket (x, i).
  int32_t bucket_head[256];
  int32_t bucket_tail[256];
  // By key, for the buckets of the compared kind: the row that receives the
  // next induced rotation of the bucket.
  int32_t bucket_fill[kPairKeys];
  // Positions whose placement waits for the other scan of the same group;
  // grown as blocks need (try_alloc), released with the workspace.
  uint32_t* defer_list = nullptr;
  std::size_t defer_capacity = 0;

  // Multikey quicksort: pending ranges, last in first out.
  int32_t stack_lo[kMkqsStackSize];
  int32_t stack_hi[kMkqsStackSize];
  int32_t stack_depth[kMkqsStackSize];

  // Facts of the block in work (mkqs_begin_block .. mkqs_end_block).
  bool facts_on = false;
  const uint8_t* facts_text = nullptr;
  uint32_t facts_period = 0;  // 0: no period below len
  EqualStretch stretches[kStretchSlots];
  int stretch_count = 0;
  int stretch_victim = 0;

  // Direct sort: scratch (in the caller's memory inside a bracket, else
  // allocated for one call), the call in progress, its counts (zero
  // between uses) and its stack.
  uint64_t* direct_word = nullptr;      // eight bytes of each row's rotation
  uint64_t* direct_word_tmp = nullptr;  // the radix sort's other half
  uint32_t* direct_pos_tmp = nullptr;
  uint32_t* direct_saved = nullptr;     // the rows as they came
  std::size_t direct_capacity = 0;
  bool direct_borrowed = false;
  const uint8_t* dc_text = nullptr;
  uint32_t dc_end = 0;      // length of the doubled block
  int dc_len = 0;
  int dc_first_depth = 0;   // depth of the whole range
  int dc_cap = 0;           // rows agreeing on this many bytes end the direct sort
  int dc_most_pending = 0;  // the bound on pending ranges may not exceed this
  uint32_t* dc_pos = nullptr;  // the rows, rot_ptr + lo
  bool dc_give_up = false;     // a give-up of the quicksort is certain
  uint32_t direct_count[2][256];
  DirectTask direct_stack[kDirectStackSize];

  // Doubling sort: the call in progress and its pivot draws, reseeded by
  // every call so that a block's result depends on the block alone.
  const uint8_t* ls_block = nullptr;
  int32_t* ls_idx = nullptr;
  int32_t* ls_grp = nullptr;
  int ls_len = 0;
  uint32_t pivot_state = 0;

  // Set by ls_sort when it returns kSortInconsistent: the row where a group
  // was expected and the group number found there.
  int error_row = 0;
  int error_group = 0;
};

}  // namespace tavik
