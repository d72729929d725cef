// tavik: block-sorting file compressor. The front end: it reads the command
// line, opens the files, feeds the engine and turns its statuses into
// messages.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/limits.h"
#include "cli/console.h"
#include "cli/files.h"
#include "cli/messages.h"
#include "cli/options.h"
#include "cli/progress_line.h"
#include "cli/report.h"
#include "container/format.h"
#include "engine/engine.h"

namespace tavik {
namespace {

// Input is read and output written in pieces of this size: large enough
// that system calls cost nothing next to the coding, small enough to add
// little to the engine's own memory.
constexpr std::size_t kChunk = std::size_t{1} << 16;

ProgressLine* run_progress = nullptr;
void erase_progress() {
  if (run_progress != nullptr) run_progress->finish();
}

// Reads up to size bytes; fewer only at the end of the input.
std::size_t read_input(int fd, uint8_t* data, std::size_t size, const RunSettings& s) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t r = read(fd, data + got, size - got);
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      fail(kMsgCannotRead, s.in_path.c_str());
    }
    got += static_cast<std::size_t>(r);
  }
  return got;
}

void write_output(int fd, const uint8_t* data, std::size_t size, const RunSettings& s) {
  while (size > 0) {
    const ssize_t w = write(fd, data, size);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail(kMsgCannotWrite, s.out_path.c_str());
    }
    data += w;
    size -= static_cast<std::size_t>(w);
  }
}

// The message of a failed run, and the end of the process.
[[noreturn]] void fail_with(const Failure& f, const RunSettings& s) {
  switch (f.status) {
    case Status::kNotTavik:
      fail(kMsgNotTavik, s.in_path.c_str());
    case Status::kRangeDecodeError:
      fail(kMsgRangeDecodeError, f.detail);
    case Status::kOutOfMemory:
      fail("%s", kMsgOutOfMemory);
    case Status::kBlockSortError:
      fail(kMsgBlockSortError, f.detail, f.detail2);
    case Status::kBlockTooLarge:
      fail(kMsgBlockTooLarge, s.in_path.c_str());
    case Status::kReadError:
      fail(kMsgCannotRead, s.in_path.c_str());
    case Status::kWriteError:
      fail(kMsgCannotWrite, s.out_path.c_str());
    default:
      fail(kMsgDamaged, s.in_path.c_str());
  }
}

int worker_count(const RunSettings& s, std::size_t memory_per_worker) {
  return s.threads != 0 ? s.threads : automatic_threads(memory_per_worker);
}

// Feeds the engine from the input and hands what it produces to the output;
// pending holds input read before the engine started (the file header).
template <typename Object, typename Step>
void pump(Object& engine, Step step, const InputFile& in, const OutputFile& out,
          std::vector<uint8_t> pending, const RunSettings& s, ProgressLine& progress) {
  std::vector<uint8_t> in_room(kChunk), out_room(kChunk);
  uint64_t consumed = 0;
  bool end = false;
  for (;;) {
    std::size_t size = pending.size();
    const uint8_t* data = pending.data();
    if (size == 0 && !end) {
      size = read_input(in.fd, in_room.data(), kChunk, s);
      data = in_room.data();
      end = size < kChunk;
    }
    InBuffer ib{data, size, 0};
    bool finished = false;
    do {
      OutBuffer ob{out_room.data(), out_room.size(), 0};
      const Status st = step(engine, ib, ob, end && pending.empty(), &finished);
      write_output(out.fd, out_room.data(), ob.pos, s);
      if (st != Status::kOk) fail_with(engine.failure(), s);
      if (finished) return;
    } while (ib.pos < ib.size || (end && !finished));
    consumed += size;
    progress.update(consumed);
    pending.clear();
  }
}

void compress(const RunSettings& s, const InputFile& in, const OutputFile& out, ReportSink* report,
              ProgressLine& progress) {
  EngineSettings e;
  e.block_factor = s.block_factor;
  e.doubling_sort = s.doubling_sort;
  e.threads = 1;
  e.threads = worker_count(s, encoder_memory(e));
  e.clock_ms = report != nullptr ? &clock_ms : nullptr;
  Encoder encoder;
  if (encoder.start(e, report) != Status::kOk) fail_with(encoder.failure(), s);
  pump(encoder, [](Encoder& x, InBuffer& i, OutBuffer& o, bool end, bool* f) { return x.compress(i, o, end, f); },
       in, out, {}, s, progress);
}

void decompress(const RunSettings& s, const InputFile& in, const OutputFile& out,
                const std::vector<uint8_t>& header, ReportSink* report, ProgressLine& progress) {
  EngineSettings e;
  e.threads = worker_count(s, decoder_memory(parse_file_header(header.data()), 1));
  e.clock_ms = report != nullptr ? &clock_ms : nullptr;
  Decoder decoder;
  if (decoder.start(e, report) != Status::kOk) fail_with(decoder.failure(), s);
  pump(decoder, [](Decoder& x, InBuffer& i, OutBuffer& o, bool end, bool* f) { return x.decompress(i, o, end, f); },
       in, out, header, s, progress);
}

int run(int argc, char** argv) {
  const long long start = clock_ms();
  RunSettings s;
  parse_options(argc, argv, &s);

  install_interrupt_cleanup();
  InputFile in = open_input(s.in_path);
  // Decompressing, the file header is tested before the output is opened.
  std::vector<uint8_t> header;
  if (s.decode) {
    header.resize(kFileHeaderSize);
    header.resize(read_input(in.fd, header.data(), kFileHeaderSize, s));
    if (header.size() < static_cast<std::size_t>(kFileHeaderSize) || parse_file_header(header.data()) == 0) {
      fail(kMsgNotTavik, s.in_path.c_str());
    }
  }
  OutputFile out = open_output(s.out_path, in);

  // The report must not mix with the output's bytes.
  std::FILE* report_stream = out.same_as_stdout ? stderr : stdout;
  ProgressReport report(s.decode, report_stream);
  ProgressLine progress(ProgressLine::wanted(s.verbose));
  run_progress = &progress;
  set_before_failure(erase_progress);
  progress.start(in.size);

  ReportSink* sink = s.verbose ? &report : nullptr;
  if (s.decode) {
    decompress(s, in, out, header, sink, progress);
  } else {
    compress(s, in, out, sink, progress);
  }
  progress.finish();
  close_input(&in);
  finish_output(&out, in);
  if (s.verbose) {
    std::fprintf(report_stream, kProgTotal, static_cast<double>(clock_ms() - start) * 0.001);
  }
  return 0;
}

}  // namespace
}  // namespace tavik

int main(int argc, char** argv) { return tavik::run(argc, argv); }
