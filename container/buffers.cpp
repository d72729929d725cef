#include "container/buffers.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>

#include "container/runtime.h"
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

// The block-sized buffers are read at random by the sorts and the inverse
// walk. In large ones much of that time goes to address translation misses,
// so buffers of kLargePageFrom bytes and more are aligned to and advised for
// 2 MiB pages where the system offers them. Smaller ones are left to small
// pages: a large page is filled whole when first touched, which would cost a
// small input up to 2 MiB of memory per buffer for no gain.
constexpr std::size_t kLargePage = std::size_t{2} << 20;
constexpr std::size_t kLargePageFrom = std::size_t{8} << 20;

void* alloc_block_sized(std::size_t size) {
  if (size < kLargePageFrom) return xmalloc(size);
  void* p = nullptr;
  if (posix_memalign(&p, kLargePage, size) != 0) return xmalloc(size);
#ifdef MADV_HUGEPAGE
  madvise(p, size, MADV_HUGEPAGE);  // advice only: a refusal changes nothing
#endif
  return p;
}

uint8_t* work_buf = nullptr;  // code_buf followed by the 4n-byte sort region
uint8_t* separate_payload = nullptr;
int separate_payload_size = 0;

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
  std::free(separate_payload);
  separate_payload = nullptr;
  separate_payload_size = 0;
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
    block_buf = static_cast<uint8_t*>(alloc_block_sized(n));
  } else if (opt_ls_sort) {
    block_buf = static_cast<uint8_t*>(alloc_block_sized(n + 256));
  } else {
    block_buf = static_cast<uint8_t*>(alloc_block_sized(2 * n));
  }
  work_buf = static_cast<uint8_t*>(alloc_block_sized(5 * n));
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
      ls_group = static_cast<int32_t*>(alloc_block_sized(4 * n));
    } else {
      rot_ptr = reinterpret_cast<uint32_t*>(region);
    }
  }
}

uint8_t* separate_payload_room(int len) {
  if (len > separate_payload_size) {
    // Growing by half again keeps the copies few; a payload is read whole
    // right after, so nothing needs keeping.
    const int64_t limit = max_payload_length(block_size);
    int64_t size = std::max<int64_t>(len, int64_t{separate_payload_size} * 3 / 2);
    size = std::min(std::max<int64_t>(size, 4096), std::max<int64_t>(limit, len));
    std::free(separate_payload);
    separate_payload = static_cast<uint8_t*>(xmalloc(static_cast<std::size_t>(size)));
    separate_payload_size = static_cast<int>(size);
  }
  return separate_payload;
}

void switch_to_ls_buffers() {
  ls_index = reinterpret_cast<int32_t*>(rot_ptr);
  rot_ptr = nullptr;
  ls_group = static_cast<int32_t*>(alloc_block_sized(4 * static_cast<std::size_t>(block_size)));
}

}  // namespace tavik
