#include "container/buffers.h"

#include <cstdlib>

#include "container/runtime.h"
#include "entropy/model.h"
#include "entropy/range_coder.h"

namespace tavik {

int block_size = 0;
uint8_t* block_buf = nullptr;
uint8_t* code_buf = nullptr;
uint32_t* rot_ptr = nullptr;
int32_t* ls_index = nullptr;
int32_t* ls_group = nullptr;
uint8_t* payload_buf = nullptr;
int payload_room = 0;

namespace {
uint8_t* work_buf = nullptr;  // code_buf followed by the 4n-byte sort region

// Every block size's largest payload fits the smaller of the two rooms, 4n.
constexpr bool payload_fits_every_block_size() {
  for (int64_t f = kMinBlockFactor; f <= kMaxBlockFactor; ++f) {
    if (max_payload_length(f << kBlockUnitShift) > 4 * (f << kBlockUnitShift)) return false;
  }
  return true;
}
static_assert(payload_fits_every_block_size());
}  // namespace

void release_buffers() {
  std::free(block_buf);
  std::free(work_buf);
  std::free(ls_group);
  block_buf = code_buf = payload_buf = work_buf = nullptr;
  rot_ptr = nullptr;
  ls_index = ls_group = nullptr;
  payload_room = 0;
}

void alloc_buffers() {
  release_buffers();
  block_size = block_factor << kBlockUnitShift;
  const std::size_t n = static_cast<std::size_t>(block_size);
  if (opt_decode) {
    block_buf = static_cast<uint8_t*>(xmalloc(n));
  } else if (opt_ls_sort) {
    block_buf = static_cast<uint8_t*>(xmalloc(n + 256));
  } else {
    block_buf = static_cast<uint8_t*>(xmalloc(2 * n));
  }
  work_buf = static_cast<uint8_t*>(xmalloc(5 * n));
  code_buf = work_buf;
  uint8_t* region = work_buf + n;  // n is a multiple of 512 KiB: aligned for 32-bit entries
  if (opt_decode) {
    rot_ptr = reinterpret_cast<uint32_t*>(region);
    payload_buf = region;
    payload_room = 4 * block_size;
  } else {
    payload_buf = work_buf;
    payload_room = 5 * block_size;
    if (opt_ls_sort) {
      ls_index = reinterpret_cast<int32_t*>(region);
      ls_group = static_cast<int32_t*>(xmalloc(4 * n));
    } else {
      rot_ptr = reinterpret_cast<uint32_t*>(region);
    }
  }
  model_init();
}

void switch_to_ls_buffers() {
  ls_index = reinterpret_cast<int32_t*>(rot_ptr);
  rot_ptr = nullptr;
  ls_group = static_cast<int32_t*>(xmalloc(4 * static_cast<std::size_t>(block_size)));
}

}  // namespace tavik
