#include "base/memory.h"

#include <sys/mman.h>

#include <cstdlib>

namespace tavik {

namespace {

// In large buffers read at random, much time goes to address translation
// misses, and with many threads at work to faulting in and freeing small
// pages. So buffers of kLargePage bytes and more are aligned to it, and the
// whole large pages inside them are advised as such where the system offers
// them. A large page is filled whole when first touched. The buffers are
// sized to the block they serve, which fills their whole large pages (a
// block memory grown past its input leaves at most one of them partly
// unused); the tail past the last whole one, like every smaller buffer,
// stays on small pages, since as a large page it would cost up to 2 MiB of
// memory for bytes never used.
constexpr std::size_t kLargePage = std::size_t{2} << 20;

}  // namespace

void* try_alloc(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }

void* try_alloc_block_sized(std::size_t size) {
  if (size < kLargePage) return try_alloc(size);
  void* p = nullptr;
  if (posix_memalign(&p, kLargePage, size) != 0) return nullptr;
#ifdef MADV_HUGEPAGE
  // Advice only: a refusal changes nothing.
  madvise(p, size / kLargePage * kLargePage, MADV_HUGEPAGE);
#endif
  return p;
}

void release_memory(void* p) { std::free(p); }

}  // namespace tavik
