// Shared by the fuzz targets: everything runs through the public C API in
// memory, one thread, with a report callback so that the paths of -v run too.
#pragma once

#include <tavik.h>

#include <cstdio>
#include <cstdlib>

namespace tavik_fuzz {

// Ends the process with a report when a rule of the target is broken.
[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "fuzz target rule broken: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// A report callback that reads every field, so that a field left
// uninitialised or out of range shows under the sanitizers.
inline void check_report(void* opaque, const tavik_block_report* r) {
  auto* count = static_cast<long*>(opaque);
  ++*count;
  if (r->input_length < 0 || r->output_length < 0) broken("a report with a negative length");
  if (r->sort < TAVIK_SORT_TWO_STAGE || r->sort > TAVIK_SORT_FALLBACK) broken("a report's sort");
  if (r->failed_at < TAVIK_STAGE_NONE || r->failed_at > TAVIK_STAGE_CHECK) {
    broken("a report's failed stage");
  }
  if (r->sort_ms < 0 || r->mtf_ms < 0 || r->rle_ms < 0 || r->range_ms < 0 || r->inverse_ms < 0) {
    broken("a report with a negative time");
  }
}

// Whether status is one a damaged file may give.
inline bool is_refusal(int status) {
  return status == TAVIK_NOT_TAVIK || status == TAVIK_DAMAGED ||
         status == TAVIK_RANGE_DECODE_ERROR;
}

}  // namespace tavik_fuzz
