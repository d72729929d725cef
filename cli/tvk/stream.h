// The coding loops of tvk over file descriptors, through the streaming
// encoder and decoder of libtavik.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/tvk/io_thread.h"

namespace tavik {
class ProgressLine;
}

namespace tvk {

// Buffered reading of one input, with a look at bytes not yet consumed.
class Reader {
 public:
  Reader(int fd, const char* name);
  // Reads until at least n bytes wait (fewer only at the end of the input).
  // False after a read error (reported).
  bool want(std::size_t n);
  const uint8_t* data() const { return buffer_.data() + pos_; }
  std::size_t available() const { return end_ - pos_; }
  bool at_end() const { return at_end_; }
  void consume(std::size_t n);
  uint64_t consumed() const { return consumed_; }
  const char* name() const { return name_; }
  // From now on the input is read on a thread of its own (for a pipe).
  void read_on_thread() { thread_ = std::make_unique<ReadThread>(fd_); }

 private:
  bool fill(std::size_t n);

  int fd_;
  std::unique_ptr<ReadThread> thread_;
  const char* name_;
  std::vector<uint8_t> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool at_end_ = false;
  uint64_t consumed_ = 0;
};

// Where the coded bytes go: a descriptor, or nowhere (-t).
class Writer {
 public:
  int fd = -1;            // -1: the bytes are counted and dropped
  const char* name = "";  // for messages
  uint64_t written = 0;
  bool write(const uint8_t* data, std::size_t size);  // false: reported
  // From now on the bytes are written on a thread of its own (for a pipe).
  void write_on_thread();
  // Everything written to fd (also after a coding failure: the blocks
  // before a damaged record reach standard output); false: a failure,
  // reported.
  bool finish();

 private:
  bool failed(int err);
  std::unique_ptr<WriteThread> thread_;
  std::vector<uint8_t> pending_;
  bool broken_ = false;  // a write failed, and was reported
};

struct CodingSettings {
  int block_factor = 2;
  bool check = true;
  int threads = -1;         // -1: automatic
  uint64_t input_size = 0;  // of a regular input; 0: unknown
  // A progress line on a terminal's standard error for long runs.
  bool progress = false;
  // -vv: a line for every block: compressing, one written (its sizes, ratio
  // and whether it carries a tag), as the library describes the record;
  // decompressing, one restored (its record's payload and block sizes, and
  // whether its tag was checked), as the library reports it.
  bool block_lines = false;
};

// Compresses everything the reader gives. False after a failure, reported
// as "tvk: NAME: reason".
bool compress_stream(Reader& in, Writer& out, const CodingSettings& s);

// Decompresses the tavik file (or files, one after another) the reader
// gives; its header has been checked. False after a failure, reported.
// *trailing: the files were whole and were followed by bytes that begin no
// file, which were left unread (the caller warns).
bool decompress_stream(Reader& in, Writer& out, const CodingSettings& s, bool* trailing);

// The worker threads for a run, as settings.threads asks (automatic: the
// CPUs, no more than the blocks of a known input, as memory allows).
int thread_count(const CodingSettings& s, bool encoding, int block_factor);

// The progress line of the file being coded, erased before every message.
void erase_progress();

}  // namespace tvk
