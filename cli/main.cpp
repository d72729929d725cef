// tavik: block-sorting file compressor. The front end: it reads the command
// line, opens the files, feeds the library (include/tavik.h) and turns its
// statuses into messages.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <vector>

#include "cli/console.h"
#include "cli/files.h"
#include "cli/messages.h"
#include "cli/options.h"
#include "cli/progress_line.h"
#include "cli/report.h"
#include "cli/threads.h"
#include "include/tavik.h"

namespace tavik {
namespace {

// Input is read and output written in pieces of this size: large enough
// that system calls cost nothing next to the coding, small enough to add
// little to the library's own memory.
constexpr std::size_t kChunk = std::size_t{1} << 16;

// How a run ended: what failed and the numbers its message shows.
struct Outcome {
  enum class Kind { kDone, kReadError, kWriteError, kLibrary };
  Kind kind = Kind::kDone;
  int status = TAVIK_OK;  // kLibrary: the object's status
  int detail = 0, detail2 = 0;
};

// Reads up to size bytes into data; fewer only at the end of the input.
// false when reading fails.
bool read_input(int fd, uint8_t* data, std::size_t size, std::size_t* got) {
  *got = 0;
  while (*got < size) {
    const ssize_t r = read(fd, data + *got, size - *got);
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    *got += static_cast<std::size_t>(r);
  }
  return true;
}

bool write_output(int fd, const uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t w = write(fd, data, size);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    size -= static_cast<std::size_t>(w);
  }
  return true;
}

// The message of a failed run, and the end of the process.
[[noreturn]] void fail_with(const Outcome& o, const RunSettings& s) {
  switch (o.kind) {
    case Outcome::Kind::kReadError:
      fail(kMsgCannotRead, s.in_path.c_str());
    case Outcome::Kind::kWriteError:
      fail(kMsgCannotWrite, s.out_path.c_str());
    default:
      break;
  }
  switch (o.status) {
    case TAVIK_NOT_TAVIK:
      fail(kMsgNotTavik, s.in_path.c_str());
    case TAVIK_RANGE_DECODE_ERROR:
      fail(kMsgRangeDecodeError, o.detail);
    case TAVIK_OUT_OF_MEMORY:
      fail("%s", kMsgOutOfMemory);
    case TAVIK_INTERNAL_ERROR:
      fail(kMsgBlockSortError, o.detail, o.detail2);
    case TAVIK_BLOCK_TOO_LARGE:
      fail(kMsgBlockTooLarge, s.in_path.c_str());
    default:
      fail(kMsgDamaged, s.in_path.c_str());
  }
}

// The calls of one direction of the library, so that one loop drives both.
template <typename Object>
struct Calls {
  Object* (*create)(const tavik_params*);
  void (*free)(Object*);
  int (*set_report)(Object*, tavik_report_fn, void*);
  int (*step)(Object*, tavik_in_buffer*, tavik_out_buffer*, int);
  int (*error_detail)(const Object*, int*, int*);
};
constexpr Calls<tavik_encoder> kEncoderCalls{tavik_encoder_create, tavik_encoder_free,
                                             tavik_encoder_set_report, tavik_encode,
                                             tavik_encoder_error_detail};
constexpr Calls<tavik_decoder> kDecoderCalls{tavik_decoder_create, tavik_decoder_free,
                                             tavik_decoder_set_report, tavik_decode,
                                             tavik_decoder_error_detail};

// Feeds the library from the input and hands what it produces to the
// output; pending holds input read before (the file header).
template <typename Object>
Outcome pump(const Calls<Object>& calls, const tavik_params& params, ProgressReport* report,
             const InputFile& in, const OutputFile& out, std::vector<uint8_t> pending,
             ProgressLine& progress) {
  Outcome outcome;
  Object* obj = calls.create(&params);
  if (obj == nullptr) {
    outcome.kind = Outcome::Kind::kLibrary;
    outcome.status = TAVIK_OUT_OF_MEMORY;
    return outcome;
  }
  int status = TAVIK_OK;
  if (report != nullptr) status = calls.set_report(obj, &ProgressReport::callback, report);
  std::vector<uint8_t> in_room(kChunk), out_room(kChunk);
  uint64_t consumed = 0;
  bool end = false;
  while (status == TAVIK_OK) {
    std::size_t size = pending.size();
    const uint8_t* data = pending.data();
    if (size == 0 && !end) {
      if (!read_input(in.fd, in_room.data(), kChunk, &size)) {
        outcome.kind = Outcome::Kind::kReadError;
        break;
      }
      data = in_room.data();
      end = size < kChunk;
    }
    tavik_in_buffer ib{data, size, 0};
    do {
      tavik_out_buffer ob{out_room.data(), out_room.size(), 0};
      status = calls.step(obj, &ib, &ob, end && pending.empty() ? 1 : 0);
      if (!write_output(out.fd, out_room.data(), ob.pos)) {
        outcome.kind = Outcome::Kind::kWriteError;
        break;
      }
    } while (status == TAVIK_OK && (ib.pos < ib.size || end));
    if (outcome.kind != Outcome::Kind::kDone) break;
    consumed += size;
    progress.update(consumed);
    pending.clear();
  }
  if (outcome.kind == Outcome::Kind::kDone && status != TAVIK_FINISHED) {
    outcome.kind = Outcome::Kind::kLibrary;
    outcome.status = calls.error_detail(obj, &outcome.detail, &outcome.detail2);
  }
  calls.free(obj);
  return outcome;
}

int run(int argc, char** argv) {
  const long long start = clock_ms();
  RunSettings s;
  parse_options(argc, argv, &s);

  install_interrupt_cleanup();
  InputFile in = open_input(s.in_path);
  tavik_params params;
  tavik_params_init(&params);
  params.block_factor = s.block_factor;
  params.doubling_sort = s.doubling_sort ? 1 : 0;
  params.check = s.check ? 1 : 0;
  params.threads = s.threads;
  // Decompressing, the file header is tested before the output is opened,
  // and the decoder's memory follows the file's block factor.
  std::vector<uint8_t> header;
  if (s.decode) {
    header.resize(TAVIK_HEADER_SIZE);
    std::size_t got = 0;
    if (!read_input(in.fd, header.data(), header.size(), &got)) fail(kMsgCannotRead, s.in_path.c_str());
    header.resize(got);
    const int factor = tavik_file_block_factor(header.data(), header.size());
    if (factor < 0) fail(kMsgNotTavik, s.in_path.c_str());
    params.block_factor = factor;
  }
  params.threads = automatic_threads(params, s.decode);
  OutputFile out = open_output(s.out_path, in);

  // The report must not mix with the output's bytes.
  std::FILE* report_stream = out.same_as_stdout ? stderr : stdout;
  ProgressReport report(s.decode, report_stream);
  ProgressLine progress(ProgressLine::wanted(s.verbose));
  progress.start(in.size);

  ProgressReport* sink = s.verbose ? &report : nullptr;
  const Outcome outcome = s.decode ? pump(kDecoderCalls, params, sink, in, out, header, progress)
                                   : pump(kEncoderCalls, params, sink, in, out, {}, progress);
  progress.finish();
  if (outcome.kind != Outcome::Kind::kDone) fail_with(outcome, s);
  close_input(&in);
  finish_output(&out, in);
  if (s.verbose) {
    std::fprintf(report_stream, kProgTotal, static_cast<double>(clock_ms() - start) * 0.001);
  }
  return 0;
}

}  // namespace
}  // namespace tavik

// An allocation of the front end's own (the argument copies, the pieces the
// input and output pass through) that fails ends the run as a failed
// allocation of the library does: its message and status 1, never a signal.
int main(int argc, char** argv) {
  try {
    return tavik::run(argc, argv);
  } catch (const std::bad_alloc&) {
    tavik::fail("%s", tavik::kMsgOutOfMemory);
  }
}
