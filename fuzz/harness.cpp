/*
 * Runs the file drivers inside the fuzzing process on in-memory files. A run sets the drivers'
 * shared variables, hands over both files by path, and catches the exception thrown by the end-run
 * handler, so a failed run comes back as a status. Since those variables are shared, runs go one
 * at a time.
 */
#include "fuzz/harness.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "container/buffers.h"
#include "container/driver.h"
#include "container/runtime.h"

namespace tavik_fuzz {

namespace {

struct RunEnded {
  int status;
};

// Throwing means the code that ended the run is never resumed.
[[noreturn]] void unwind_run(int status) { throw RunEnded{status}; }

}  // namespace

MemFile::MemFile() : fd_(memfd_create("tavik-fuzz", 0)) {
  if (fd_ < 0) broken("memfd_create failed");
  // The path works only while fd_ stays open.
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemFile::~MemFile() { close(fd_); }

void MemFile::assign(const uint8_t* data, std::size_t size) {
  // Without this, writing 3 bytes over 10 would leave 7 old ones behind.
  if (ftruncate(fd_, 0) != 0) broken("ftruncate failed");
  std::size_t done = 0;
  while (done < size) {
    const ssize_t put = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
    if (put <= 0) broken("pwrite failed");
    done += static_cast<std::size_t>(put);
  }
}

std::string MemFile::contents() const {
  struct stat st;
  if (fstat(fd_, &st) != 0) broken("fstat failed");
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = pread(fd_, bytes.data() + done, bytes.size() - done,
                              static_cast<off_t>(done));
    // Zero counts as failure too, or the loop would never advance.
    if (got <= 0) broken("pread failed");
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

int run_tavik(const RunOptions& options, const MemFile& in, const MemFile& out) {
  tavik::set_end_run_handler(unwind_run);
  tavik::reset_settings();
  tavik::opt_decode = options.decode ? 1 : 0;
  tavik::opt_encode = options.decode ? 0 : 1;
  tavik::opt_ls_sort = options.ls_sort ? 1 : 0;
  tavik::block_factor = options.block_factor;
  tavik::in_path = in.path();
  tavik::out_path = out.path();
  int status = 0;
  try {
    if (options.decode) {
      tavik::decompress_file();
    } else {
      tavik::compress_file();
    }
  } catch (const RunEnded& e) {
    // Reached only through the handler; a run that completes keeps status 0.
    status = e.status;
  }
  // The next run sizes its own; dropping these keeps the footprint of a
  // long session at one run's.
  tavik::release_buffers();
  return status;
}

void broken(const char* what) {
  std::fprintf(stderr, "fuzz target rule broken: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace tavik_fuzz
