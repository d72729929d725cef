// The engine: streaming compression and decompression of whole tavik files,
// with the blocks spread over worker threads. The output never depends on
// the thread count or on timing.
//
// Both objects are driven the same way: the caller hands over input in
// pieces of any size and gives output room of any size; each call consumes
// what it can and produces what is ready, in file order. Objects are
// independent of one another; one object is used by one thread at a time.
// Nothing here prints or ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/status.h"

namespace tavik {

struct InBuffer {
  const uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;  // advanced past what was consumed
};
struct OutBuffer {
  uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;  // advanced past what was produced
};

struct EngineSettings {
  int block_factor = 2;        // 1 .. 10; compression only
  bool doubling_sort = false;  // sort every block in the doubling-sort mode (-s)
  int threads = 1;             // worker threads, 1 .. 256; 1: all on the calling thread
  bool check = false;          // compressing: end every record's payload with a tag
  // Decompressing: recognise tags (off: read every record as a reader that
  // knows nothing of tags does, which restores a tagged file all the same).
  bool read_tags = true;
  // Decompressing: 0, the input is a whole file; 1 .. 10, it is a run of
  // whole tagged records of a file with this block factor, without the file
  // header, from a record boundary.
  int run_block_factor = 0;
  // Decompressing a run: the number its first block must have (-1: any),
  // and the chain its first tag must hold (run_chain_known).
  int64_t run_first_block = -1;
  bool run_chain_known = false;
  uint32_t run_chain = 0;
  // Decompressing: the input may end at any record boundary of a tagged
  // file, as a run of records or a range of a split plan (not the last) may.
  bool open_end = false;
  // Decompressing: the input is one or more files one after another. What
  // follows a file's last block is the next file when it begins with the
  // magic, and otherwise bytes that begin no file: decoding finishes there
  // and trailing() says so.
  bool concatenated = false;
  // With concatenated: finish at the end of the first file all the same
  // (the bytes of the next file's header that were read to find that end
  // are carried()).
  bool one_file = false;
  // Millisecond clock for the stage times of BlockReport; null: no times.
  long long (*clock_ms)() = nullptr;
};

// What one block went through, for the -v report. Blocks are reported in file
// order, on the thread that drives the object, as their output is produced.
// Times are milliseconds spent by the thread that ran the stage.
struct BlockReport {
  enum class Sort { kTwoStage, kDoubling, kFallback };  // kFallback: two-stage gave up, then doubling
  // kIndexCheck: the primary index lies outside the decoded block (found
  // after run-length decoding, before move-to-front decoding). kCheck: the
  // restored block disagrees with its tag, or the tag with its place.
  enum class Stage { kNone, kRangeDecode, kRleDecode, kIndexCheck, kInverse, kCheck };
  int input_length = 0;    // compressing: block bytes; decompressing: payload bytes
  int output_length = 0;   // compressing: payload bytes; decompressing: block bytes
  Sort sort = Sort::kTwoStage;
  bool rle_used = false;   // run-length form stored (compressing) or undone (decompressing)
  long long sort_ms = 0, mtf_ms = 0, rle_ms = 0, range_ms = 0, inverse_ms = 0;
  // Decompressing: the stage that found the block damaged (kNone: it completed).
  // The stages before it completed and have their times.
  Stage failed_at = Stage::kNone;
  bool tagged = false;     // the record carries a tag (written or checked)
};

class ReportSink {
 public:
  virtual ~ReportSink() = default;
  virtual void block(const BlockReport& report) = 0;
};

// Memory one object takes at most for the given settings, in bytes.
std::size_t encoder_memory(const EngineSettings& settings);
std::size_t decoder_memory(int block_factor, int threads);

class Encoder {
 public:
  Encoder();
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Starts a new file; any earlier one is dropped. kBadParameter for
  // settings out of range.
  Status start(const EngineSettings& settings, ReportSink* sink = nullptr);

  // Consumes input and produces compressed bytes. With end set, in holds the
  // last of the input; the call then also flushes, and *finished becomes
  // true once every byte of the file has been produced. Without end, the
  // call returns when in is consumed or out is full. On a failure the
  // object stays failed until start; failure() tells the details.
  Status compress(InBuffer& in, OutBuffer& out, bool end, bool* finished);
  const Failure& failure() const;
  // Bytes held now by the blocks in flight and kept for reuse.
  std::size_t memory() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // threads as in EngineSettings; settings.block_factor and doubling_sort
  // are not read (the file says its block factor).
  Status start(const EngineSettings& settings, ReportSink* sink = nullptr);

  // Consumes compressed input and produces the restored bytes. *finished
  // becomes true when the file has ended: after its last block (a block
  // shorter than the block size; whatever follows it is not read and stays
  // in in), or, with end set, at the end of the input on a record boundary.
  // A damaged record is reported only once every block before it has been
  // produced. The header is checked as soon as its 5 bytes have been given:
  // header_done() then tells that it was a tavik header.
  Status decompress(InBuffer& in, OutBuffer& out, bool end, bool* finished);
  bool header_done() const;
  int block_factor() const;  // from the header, once header_done()
  // Finished at bytes that follow a whole file and begin no file
  // (concatenated only).
  bool trailing() const;
  // Of those bytes, how many were consumed (in earlier calls) before they
  // could be told from the start of a file: 0 .. 3.
  std::size_t trailing_held() const;
  // Bytes consumed past the end of the file that finished (one_file).
  std::size_t carried() const;
  // Of the file read last: whether a record of it carried a tag, and the
  // CRC-32C of all its restored bytes when its tags carry the chain through
  // its last block (false otherwise).
  bool file_tagged() const;
  // After a failure: the file of the input (from 0) and the block within it
  // (from 0) that it concerns.
  void failure_position(uint64_t* member, uint64_t* block) const;
  bool file_crc(uint32_t* crc) const;
  const Failure& failure() const;
  // Bytes held now by the blocks in flight, the payload room and the model.
  std::size_t memory() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The CPUs this process may run on: those of its affinity mask, limited by
// a cgroup CPU quota; 1 .. kMaxThreads.
int cpu_count();

}  // namespace tavik
