// In-process runs of the real drivers for the fuzz targets: files live in
// memory (memfd), and a failing run unwinds back to the target instead of
// ending the process, so the next input starts from a clean slate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavik_fuzz {

// An anonymous in-memory file with a path that fopen accepts.
class MemFile {
 public:
  MemFile();
  ~MemFile();
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  const std::string& path() const { return path_; }
  void assign(const uint8_t* data, std::size_t size);  // replaces the contents
  std::string contents() const;

 private:
  int fd_;
  std::string path_;
};

struct RunOptions {
  bool decode = false;
  bool ls_sort = false;  // -s
  int block_factor = 1;  // -b, compression only
};

// Runs compress_file or decompress_file from in to out with fresh run
// settings and returns the status the run ended with: 0 when it completed,
// otherwise the status given to end_run (after its message on stderr).
int run_tavik(const RunOptions& options, const MemFile& in, const MemFile& out);

// Ends the process with a report when a rule of the target is broken.
[[noreturn]] void broken(const char* what);

}  // namespace tavik_fuzz
