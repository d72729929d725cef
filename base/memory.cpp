#include "base/memory.h"

#include <sys/mman.h>

#include <cstdlib>

namespace tavik {

namespace {

// In large buffers read at random, much time goes to address translation
// misses, so buffers of kLargePageFrom bytes and more are aligned to and
// advised for 2 MiB pages where the system offers them. Smaller ones are left
// to small pages: a large page is filled whole when first touched, which
// would cost a small input up to 2 MiB of memory per buffer for no gain.
constexpr std::size_t kLargePage = std::size_t{2} << 20;
constexpr std::size_t kLargePageFrom = std::size_t{8} << 20;

}  // namespace

void* try_alloc(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }

void* try_alloc_block_sized(std::size_t size) {
  if (size < kLargePageFrom) return try_alloc(size);
  void* p = nullptr;
  if (posix_memalign(&p, kLargePage, size) != 0) return nullptr;
#ifdef MADV_HUGEPAGE
  madvise(p, size, MADV_HUGEPAGE);  // advice only: a refusal changes nothing
#endif
  return p;
}

void release_memory(void* p) { std::free(p); }

}  // namespace tavik
