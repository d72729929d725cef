#include "cli/threads.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

namespace tavik {

namespace {

// Address space a worker thread takes beside the object's buffers: the
// library's worker stack and the 64 MiB heap arena that glibc reserves for
// each thread that allocates (on 64-bit systems), both counted against a
// ulimit -v though little of them is ever touched.
constexpr unsigned long long kThreadAddressSpace = (1ull << 20) + (64ull << 20);

unsigned long long memory_of(tavik_params p, int threads, bool decoding) {
  p.threads = threads;
  return decoding ? tavik_decoder_memory(&p) : tavik_encoder_memory(&p);
}

}  // namespace

int automatic_threads(const tavik_params& params, bool decoding) {
  if (params.threads != 0) return params.threads;
  int count = tavik_cpu_count();
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  unsigned long long physical = 0, address = 0;  // 0: no limit known
  if (pages > 0 && page_size > 0) {
    physical = static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page_size) / 4;
  }
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) address = limit.rlim_cur / 2;
  auto fits = [&](int n) {
    const unsigned long long memory = memory_of(params, n, decoding);
    const unsigned long long threads = n > 1 ? static_cast<unsigned long long>(n) : 0;
    return (physical == 0 || memory <= physical) &&
           (address == 0 || memory + threads * kThreadAddressSpace <= address);
  };
  while (count > 1 && !fits(count)) --count;
  return std::max(count, 1);
}

}  // namespace tavik
