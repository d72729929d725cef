#include "container/driver.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstring>

#include "bwt/bwt_inverse.h"
#include "bwt/ls_sort.h"
#include "bwt/two_stage_sort.h"
#include "container/buffers.h"
#include "container/format.h"
#include "container/messages.h"
#include "container/runtime.h"
#include "entropy/range_coder.h"
#include "recode/mtf.h"
#include "recode/rle.h"

namespace tavik {

namespace {

// Progress report of -v on standard output.
void progress(const char* format, ...) __attribute__((format(printf, 1, 2)));
void progress(const char* format, ...) {
  if (!opt_verbose) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

// Prints a stage's label and returns the clock reading its time starts from.
long long stage_begin(const char* label) {
  const long long start = clock_ms();
  progress("%s", label);
  return start;
}

void stage_done(long long start) {
  progress(kProgDone, static_cast<double>(clock_ms() - start) * 0.001);
}

// The entropy coder's tables, for this driver that codes one block at a time.
// (Its histories start at zero in every run; they are locals below.)
Model entropy_model;

// The files of the current run. A run that ends through a failure leaves
// them to the process exit; a driver that runs again in the same process
// (a fuzz target whose end-of-run handler unwinds) closes them first.
std::FILE* run_in = nullptr;
std::FILE* run_out = nullptr;

void close_leftover_files() {
  if (run_in != nullptr) std::fclose(run_in);
  if (run_out != nullptr) std::fclose(run_out);
  run_in = run_out = nullptr;
}

std::FILE* open_input() {
  close_leftover_files();
  run_in = std::fopen(in_path.c_str(), "rb");
  if (run_in == nullptr) fail(kMsgNotFound, in_path.c_str());
  return run_in;
}

// Opening the output truncates it. When it is the input itself (the same
// name, a link, another path to the same file), the input would be lost
// before it is read: refuse instead.
std::FILE* open_output(std::FILE* in) {
  struct stat in_stat;
  struct stat out_stat;
  if (fstat(fileno(in), &in_stat) == 0 && stat(out_path.c_str(), &out_stat) == 0 &&
      in_stat.st_dev == out_stat.st_dev && in_stat.st_ino == out_stat.st_ino) {
    fail(kMsgSameFile, out_path.c_str());
  }
  run_out = std::fopen(out_path.c_str(), "wb");
  if (run_out == nullptr) fail(kMsgCannotOpen, out_path.c_str());
  return run_out;
}

// Closing the output flushes what is still buffered; a full disk shows here.
void close_files(std::FILE* in, std::FILE* out) {
  run_in = run_out = nullptr;
  std::fclose(in);
  if (std::fclose(out) != 0) fail(kMsgCannotWrite, out_path.c_str());
}

int read_block(std::FILE* in) {
  const std::size_t got = std::fread(block_buf, 1, static_cast<std::size_t>(block_size), in);
  if (got < static_cast<std::size_t>(block_size) && std::ferror(in)) {
    fail(kMsgCannotRead, in_path.c_str());
  }
  return static_cast<int>(got);
}

// Sorts the block in block_buf, falling back to the doubling sort for this
// block and the rest of the run when the two-stage sort gives up.
int sort_block(int n) {
  if (opt_ls_sort) {
    const long long start = stage_begin(kLabelLsSort);
    const int primary = ls_sort(code_buf, block_buf, ls_index, ls_group, n);
    stage_done(start);
    return primary;
  }
  const long long start = stage_begin(kLabelTwoStageSort);
  int primary = two_stage_sort(code_buf, block_buf, rot_ptr, n);
  if (primary < 0) {
    progress("%s", kProgFallback);
    opt_ls_sort = 1;
    switch_to_ls_buffers();
    primary = ls_sort(code_buf, block_buf, ls_index, ls_group, n);
  }
  stage_done(start);
  return primary;
}

}  // namespace

void encode_blocks(std::FILE* in, std::FILE* out) {
  alloc_buffers();
  write_file_header(out, block_factor);
  Histories histories;
  for (;;) {
    const int n = read_block(in);
    if (n == 0) break;
    progress(kProgInput, n);

    const int primary = sort_block(n);

    long long start = stage_begin(kLabelMtfEncode);
    mtf_encode(code_buf, code_buf, n);
    stage_done(start);

    start = stage_begin(kLabelRleEncode);
    int coded = rle_encode(block_buf, code_buf, n, kRunThreshold);
    int rle_flag = 1;
    if (coded < n) {
      stage_done(start);
    } else {
      progress("%s", kProgRleSkipped);
      std::memcpy(block_buf, code_buf, static_cast<std::size_t>(n));
      coded = n;
      rle_flag = 0;
    }

    start = stage_begin(kLabelRangeEncode);
    const int payload_length = range_encode_block(payload_buf, block_buf, coded, entropy_model, histories);
    stage_done(start);
    // The record's length field has 24 bits; a longer payload cannot be
    // stored, and a truncated one would be lost data.
    if (payload_length > kMaxField24) fail(kMsgBlockTooLarge, in_path.c_str());

    write_block(payload_buf, primary, payload_length, rle_flag, out);
    progress(kProgOutput, payload_length);
  }
}

namespace {

// Ends the run when range decoding failed (a count below 0).
void check_range_decoded(int m) {
  if (m == kRangeOverrun) fail(kMsgDamaged, in_path.c_str());
  if (m < 0) fail(kMsgRangeDecodeError, -m);
}

void write_output(std::FILE* out, int n) {
  if (std::fwrite(block_buf, 1, static_cast<std::size_t>(n), out) != static_cast<std::size_t>(n)) {
    fail(kMsgCannotWrite, out_path.c_str());
  }
}

// Undoes the run-length and move-to-front codes: from the m values in
// code_buf to the block's last column in code_buf, with their -v report.
// Returns the block length.
int undo_recoding(const BlockRecord& rec, int m) {
  int n = m;
  if (rec.rle_flag != 0) {
    const long long start = stage_begin(kLabelRleDecode);
    n = m == 0 ? 0 : rle_decode(block_buf, block_size, code_buf, m, kRunThreshold);
    if (n < 0) fail(kMsgDamaged, in_path.c_str());
    stage_done(start);
  } else {
    progress("%s", kProgRleDecodeSkipped);
    std::memcpy(block_buf, code_buf, static_cast<std::size_t>(m));
  }
  // The inverse transform needs a row that exists; an empty block is never
  // written by the compressor.
  if (rec.primary_index >= n) fail(kMsgDamaged, in_path.c_str());

  const long long start = stage_begin(kLabelMtfDecode);
  mtf_decode(code_buf, block_buf, n);
  stage_done(start);
  return n;
}

// Decompression with the progress report: every stage of a block in turn,
// each timed on its own.
void decode_blocks_reported(std::FILE* in, std::FILE* out) {
  const int payload_limit = static_cast<int>(max_payload_length(block_size));
  BlockRecord rec;
  Histories histories;
  while (read_block_record(in, payload_buf, payload_limit, &rec)) {
    progress(kProgInput, rec.payload_length);
    long long start = stage_begin(kLabelRangeDecode);
    const int m = range_decode_block(code_buf, block_size, payload_buf, rec.payload_length,
                                     entropy_model, histories);
    check_range_decoded(m);
    stage_done(start);

    const int n = undo_recoding(rec, m);

    start = stage_begin(kLabelBwtDecode);
    bwt_inverse(block_buf, code_buf, rot_ptr, rec.primary_index, n);
    stage_done(start);

    write_output(out, n);
    progress(kProgOutput, n);
    if (n != block_size) break;  // a short block is the last
  }
}

// Decompression without the report. The inverse walk of a block waits on one
// memory load per byte and the range decoder on its arithmetic, so the walk
// of block k runs inside the range decoding of block k + 1 (whose payload has
// a room of its own, since the walk still needs rot_ptr). Block k is written
// before anything wrong with record k + 1 is reported, as when the blocks go
// one at a time.
void decode_blocks_overlapped(std::FILE* in, std::FILE* out) {
  const int payload_limit = static_cast<int>(max_payload_length(block_size));
  BlockRecord rec;
  RecordStatus status = read_record_header(in, payload_limit, &rec);
  if (status == RecordStatus::kEnd) return;
  uint8_t* payload = nullptr;
  if (status == RecordStatus::kOk) {
    payload = separate_payload_room(rec.payload_length);
    if (!read_record_payload(in, payload, rec)) status = RecordStatus::kDamaged;
  }
  if (status == RecordStatus::kDamaged) fail(kMsgDamaged, in_path.c_str());
  Histories histories;
  const int first = range_decode_block(code_buf, block_size, payload, rec.payload_length,
                                       entropy_model, histories);
  check_range_decoded(first);
  InverseWalk walk{rot_ptr, block_buf, 0, 0, 0};
  walk.len = undo_recoding(rec, first);
  walk.entry = bwt_inverse_table(rot_ptr, code_buf, rec.primary_index, walk.len);

  for (;;) {
    bool next = false;
    bool damaged = false;
    int m = 0;
    if (walk.len == block_size) {  // a short block is the last
      status = read_record_header(in, payload_limit, &rec);
      if (status == RecordStatus::kOk) {
        payload = separate_payload_room(rec.payload_length);
        if (read_record_payload(in, payload, rec)) {
          m = range_decode_block_walking(code_buf, block_size, payload, rec.payload_length,
                                         entropy_model, histories, &walk);
          next = true;
        } else {
          status = RecordStatus::kDamaged;
        }
      }
      damaged = status == RecordStatus::kDamaged;
    }
    bwt_inverse_walk(block_buf, rot_ptr, walk.entry, walk.done, walk.len);
    write_output(out, walk.len);
    if (damaged) fail(kMsgDamaged, in_path.c_str());
    if (!next) return;
    check_range_decoded(m);
    walk.done = 0;
    walk.len = undo_recoding(rec, m);
    walk.entry = bwt_inverse_table(rot_ptr, code_buf, rec.primary_index, walk.len);
  }
}

}  // namespace

void decode_blocks(std::FILE* in, std::FILE* out) {
  alloc_buffers();
  if (opt_verbose) {
    decode_blocks_reported(in, out);
  } else {
    decode_blocks_overlapped(in, out);
  }
}

void compress_file() {
  std::FILE* in = open_input();
  std::FILE* out = open_output(in);
  encode_blocks(in, out);
  close_files(in, out);
}

void decompress_file() {
  std::FILE* in = open_input();
  block_factor = read_file_header(in);
  std::FILE* out = open_output(in);
  decode_blocks(in, out);
  close_files(in, out);
}

}  // namespace tavik
