// Preloaded into a process (LD_PRELOAD) to make memory or threads run out
// where its workers need them:
// - TAVIK_FAIL_AFTER=n: on every thread but the process's first, the first
//   n allocations succeed and every later one fails, counted over all those
//   threads together. The first thread's allocations always succeed, so
//   that the failure is met where a worker runs. The C allocation functions
//   and operator new are replaced; memory comes from the C library's own
//   allocator, so its free releases it.
// - TAVIK_FAIL_ALL_AFTER=n: the same counted over every thread, the
//   process's first one included (the front end's own allocations fail
//   too). Counting starts when this library is initialized.
// - TAVIK_FAIL_THREADS_AFTER=n: the first n calls of pthread_create succeed,
//   every later one fails with EAGAIN.
// Unset, either leaves its kind alone.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <new>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

std::atomic<long> successes_left{LONG_MAX};
std::atomic<long> threads_left{LONG_MAX};
bool every_thread = false;

long count_of(const char* variable) {
  const char* s = std::getenv(variable);
  if (s == nullptr) return LONG_MAX;
  long n = 0;
  for (; *s >= '0' && *s <= '9'; ++s) n = n * 10 + (*s - '0');
  return n;
}

// Read before main, while the process has one thread.
__attribute__((constructor)) void read_counts() {
  successes_left.store(count_of("TAVIK_FAIL_AFTER"));
  if (std::getenv("TAVIK_FAIL_ALL_AFTER") != nullptr) {
    successes_left.store(count_of("TAVIK_FAIL_ALL_AFTER"));
    every_thread = true;
  }
  threads_left.store(count_of("TAVIK_FAIL_THREADS_AFTER"));
}

// -1: not yet known; 0: the first thread; 1: another thread.
__thread int other_thread __attribute__((tls_model("initial-exec"))) = -1;

// A refusal sets errno as the C library's allocator does (its own callers,
// such as thread creation, rely on it).
bool refuse() {
  if (!every_thread) {
    if (other_thread < 0) other_thread = syscall(SYS_gettid) != getpid() ? 1 : 0;
    if (other_thread == 0) return false;
  }
  if (successes_left.fetch_sub(1, std::memory_order_relaxed) > 0) return false;
  errno = ENOMEM;
  return true;
}

void* aligned(std::size_t alignment, std::size_t size) {
  return refuse() ? nullptr : __libc_memalign(alignment, size);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) { return refuse() ? nullptr : __libc_malloc(size); }
void* calloc(std::size_t count, std::size_t size) {
  return refuse() ? nullptr : __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) { return refuse() ? nullptr : __libc_realloc(p, size); }
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  void* p = aligned(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  void* p = aligned(alignment, size);
  if (p == nullptr) errno = ENOMEM;
  return p;
}
void* memalign(std::size_t alignment, std::size_t size) { return aligned(alignment, size); }

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (next == nullptr || threads_left.fetch_sub(1, std::memory_order_relaxed) <= 0) return EAGAIN;
  return next(thread, attr, start, arg);
}

}  // extern "C"

void* operator new(std::size_t size) {
  void* p = malloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return malloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return malloc(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  void* p = aligned(static_cast<std::size_t>(alignment), size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return operator new(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return aligned(static_cast<std::size_t>(alignment), size);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return aligned(static_cast<std::size_t>(alignment), size);
}
