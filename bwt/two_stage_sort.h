// Two-stage rotation sort: bucket sort by the first two bytes, comparison
// sort of one kind of bucket (descending or ascending, whichever holds fewer
// rotations), induction of every other rotation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "bwt/mkqs_sort.h"
#include "bwt/rotation_sort.h"

namespace tavik {

// The tables of the two-stage sort, which every call rebuilds for its block:
// the caller keeps one per thread, so that sorting allocates nothing but a
// larger defer list when a block needs one. Nothing of a call stays in it
// that a later call reads, so a block's result depends on the block alone.
struct TwoStageWorkspace {
  TwoStageWorkspace() = default;
  ~TwoStageWorkspace();
  TwoStageWorkspace(const TwoStageWorkspace&) = delete;
  TwoStageWorkspace& operator=(const TwoStageWorkspace&) = delete;

  // How many rotations begin with each byte pair (used up while buckets
  // fill); the first row of each bucket, entry kPairKeys holding the block
  // length.
  int32_t pair_count[kPairKeys];
  int32_t bucket_start[kPairKeys + 1];
  // During the induction pass of group i, for each first byte x: the next
  // free row at the front and at the back of bucket (x, i).
  int32_t bucket_head[256];
  int32_t bucket_tail[256];
  // By key, for the buckets of the compared kind: the row that receives the
  // next induced rotation of the bucket.
  int32_t bucket_fill[kPairKeys];
  // Positions whose placement waits for the other scan of the same group;
  // grown as blocks need (try_alloc), released with the workspace.
  uint32_t* defer_list = nullptr;
  std::size_t defer_capacity = 0;
  // The comparison sort's.
  MkqsTables mkqs;
};

// Sorts the len cyclic rotations of block[0 .. len).
//   last_col: receives the last column, len bytes. Until the induction it
//             also serves as the direct sort's scratch, so after a give-up
//             its bytes are unspecified.
//   block:    holds the block; must have room for 2 * len bytes, since the
//             sort copies the block to block[len .. 2 * len).
//   rot_ptr:  len entries; receives the sorted start positions.
//   ws:       the calling thread's workspace.
//   cancel:   set by another thread when the block's result may stop being
//             wanted while it sorts; the sort looks at it between ranges.
//             Null: never.
//   limits:   where the comparison sort gives up (MkqsLimits): by
//             default the rule's, by which a run falls back to the
//             doubling sort; two_stage_deep_limits where only the sorted
//             order counts.
// Returns the primary row, or kSortGaveUp when the block is too repetitive
// for the comparison sort, kSortCancelled when *cancel was set while it
// sorted, or kSortOutOfMemory when the defer list cannot grow; block[0 ..
// len) is then unchanged. 1 <= len <= kMaxBlockSize.
int two_stage_sort(uint8_t* last_col, uint8_t* block, uint32_t* rot_ptr, int len,
                   TwoStageWorkspace& ws, const std::atomic<bool>* cancel = nullptr,
                   const MkqsLimits& limits = {});

// The limits for a block of which only the sorted order counts: the
// deepest give-up, and once the rule's limits are passed, work of one
// partitioned row per rotation. Most blocks of binaries that the rule
// gives up on finish within it, sooner than the suffix sort would sort
// them; past it, as on blocks of long near-repeats whose rows agree deep
// and often, the suffix sort is the faster.
MkqsLimits two_stage_deep_limits(int len);

}  // namespace tavik
