#include "cli/tvk/stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "cli/progress_line.h"
#include "cli/threads.h"
#include "cli/tvk/messages.h"
#include "include/tavik.h"

namespace tvk {

namespace {

// Input is read and output written in pieces of this size, as tavik does:
// system calls cost nothing next to the coding, and the pieces add little
// to the library's own memory.
constexpr std::size_t kChunk = std::size_t{1} << 16;
// What the writing thread takes at a time.
constexpr std::size_t kPiece = std::size_t{1} << 20;

tavik::ProgressLine* current_progress = nullptr;

// The progress line of one file, shown on a terminal for long runs.
class FileProgress {
 public:
  FileProgress(const CodingSettings& s, const char* name) {
    std::string shown = name;
    if (shown.size() > 40) shown = "..." + shown.substr(shown.size() - 37);
    label_ = "tvk: " + shown;
    line_ = std::make_unique<tavik::ProgressLine>(
        s.progress && tavik::ProgressLine::wanted(false), stderr, label_.c_str());
    line_->start(s.input_size);
    current_progress = line_.get();
  }
  ~FileProgress() {
    line_->finish();
    current_progress = nullptr;
  }
  void update(uint64_t done) { line_->update(done); }

 private:
  std::string label_;
  std::unique_ptr<tavik::ProgressLine> line_;
};

// "tvk: NAME: reason" from a failed object's status and details. member,
// block: where a decoder's failure lies (tavik_decoder_position; block
// counted from 0, and a member after the first is named too), or block ~0
// for an encoder's, which the details say enough of.
constexpr uint64_t kNoBlock = ~uint64_t{0};
void report(const char* name, int status, int detail, int detail2, uint64_t member = 0,
            uint64_t block = kNoBlock) {
  const char* reason = tavik_error_message(status);
  const bool placed = block != kNoBlock && (status == TAVIK_DAMAGED || status == TAVIK_RANGE_DECODE_ERROR);
  if (placed && member > 0) {
    say_error("%s: %s (block %llu of file %llu)", name, reason, static_cast<unsigned long long>(block + 1),
              static_cast<unsigned long long>(member + 1));
  } else if (placed) {
    say_error("%s: %s (block %llu)", name, reason, static_cast<unsigned long long>(block + 1));
  } else if (status == TAVIK_INTERNAL_ERROR && (detail != 0 || detail2 != 0)) {
    say_error("%s: %s (%d - %d)", name, reason, detail, detail2);
  } else {
    say_error("%s: %s", name, reason);
  }
}

// -vv: the records of the compressed bytes written so far, each described
// by the library (tavik_describe_record) once it is whole, one line each.
class BlockLines {
 public:
  BlockLines(bool wanted, const char* name, int block_factor)
      : wanted_(wanted), name_(name), block_factor_(block_factor) {}
  void feed(const uint8_t* data, std::size_t size) {
    if (!wanted_) return;
    pending_.insert(pending_.end(), data, data + size);
    std::size_t at = 0;
    if (!header_done_) {
      if (pending_.size() < TAVIK_HEADER_SIZE) return;
      at = TAVIK_HEADER_SIZE;
      header_done_ = true;
    }
    for (;;) {
      tavik_record_info r;
      r.size = sizeof r;
      if (tavik_describe_record(pending_.data() + at, pending_.size() - at, block_factor_, &r) != TAVIK_OK) break;
      ++block_;
      const uint64_t restored = r.tagged ? static_cast<uint64_t>(r.block_length) : 0;
      if (restored > 0) {
        say_note("  %s: block %llu: %llu -> %llu bytes, %6.3f:1, tagged", name_,
                 static_cast<unsigned long long>(block_), static_cast<unsigned long long>(restored),
                 r.record_size, static_cast<double>(restored) / static_cast<double>(r.record_size));
      } else {
        say_note("  %s: block %llu: %llu bytes, untagged", name_, static_cast<unsigned long long>(block_),
                 r.record_size);
      }
      at += r.record_size;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  }

 private:
  bool wanted_;
  const char* name_;
  int block_factor_;
  bool header_done_ = false;
  uint64_t block_ = 0;
  std::vector<uint8_t> pending_;
};

}  // namespace

void erase_progress() {
  if (current_progress != nullptr) current_progress->finish();
}

Reader::Reader(int fd, const char* name) : fd_(fd), name_(name), buffer_(2 * kChunk) {}

bool Reader::want(std::size_t n) {
  if (available() >= n || at_end_) return true;
  if (pos_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + pos_, available());
    end_ -= pos_;
    pos_ = 0;
  }
  if (buffer_.size() < n) buffer_.resize(n);
  return fill(n);
}

bool Reader::fill(std::size_t n) {
  while (end_ < n) {
    if (thread_) {
      std::vector<uint8_t> piece;
      if (!thread_->queue().pop(&piece)) {
        at_end_ = true;
        if (const int err = thread_->queue().error(); err != 0) {
          if (err == ENOMEM) throw std::bad_alloc();  // the reading thread's piece
          say_error("%s: read error: %s", name_, std::strerror(err));
          return false;
        }
        break;
      }
      if (buffer_.size() < end_ + piece.size()) buffer_.resize(end_ + piece.size());
      std::memcpy(buffer_.data() + end_, piece.data(), piece.size());
      end_ += piece.size();
      continue;
    }
    const ssize_t got = read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (got == 0) {
      at_end_ = true;
      break;
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      say_error("%s: read error: %s", name_, std::strerror(errno));
      return false;
    }
    end_ += static_cast<std::size_t>(got);
  }
  return true;
}

void Reader::consume(std::size_t n) {
  pos_ += n;
  consumed_ += n;
}

bool Writer::failed(int err) {
  broken_ = true;
  say_error("%s: write error: %s", name, std::strerror(err));
  return false;
}

bool Writer::write(const uint8_t* data, std::size_t size) {
  written += size;
  if (fd < 0) return true;
  if (thread_) {
    pending_.insert(pending_.end(), data, data + size);
    if (pending_.size() < kPiece) return true;
    std::vector<uint8_t> piece = thread_->queue().take_spare();
    piece.reserve(kPiece + kChunk);
    piece.swap(pending_);
    if (!thread_->queue().push(std::move(piece))) return failed(thread_->finish());
    return true;
  }
  while (size > 0) {
    const ssize_t w = ::write(fd, data, size);
    if (w < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    data += w;
    size -= static_cast<std::size_t>(w);
  }
  return true;
}

void Writer::write_on_thread() {
  if (fd < 0) return;
  pending_.reserve(kPiece + kChunk);
  thread_ = std::make_unique<WriteThread>(fd);
}

bool Writer::finish() {
  if (broken_) return false;
  if (!thread_) return true;
  if (!pending_.empty() && !thread_->queue().push(std::move(pending_))) return failed(thread_->finish());
  pending_.clear();
  const int err = thread_->finish();
  thread_.reset();
  return err == 0 || failed(err);
}

int thread_count(const CodingSettings& s, bool encoding, int block_factor) {
  if (s.threads > 0) return s.threads;
  // tavik's own policy: the CPUs, as memory allows.
  tavik_params p;
  tavik_params_init(&p);
  p.block_factor = block_factor;
  p.check = s.check ? 1 : 0;
  p.threads = 0;
  int n = tavik::automatic_threads(p, !encoding);
  // No more workers than a known input has blocks: one block runs on the
  // calling thread alone.
  if (encoding && s.input_size > 0) {
    const uint64_t block = uint64_t{static_cast<unsigned>(block_factor)} * TAVIK_BLOCK_UNIT;
    n = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(n), (s.input_size + block - 1) / block));
  }
  return std::max(n, 1);
}

bool compress_stream(Reader& in, Writer& out, const CodingSettings& s) {
  tavik_params p;
  tavik_params_init(&p);
  p.block_factor = s.block_factor;
  p.check = s.check ? 1 : 0;
  p.threads = thread_count(s, true, s.block_factor);
  std::unique_ptr<tavik_encoder, decltype(&tavik_encoder_free)> enc(tavik_encoder_create(&p),
                                                                      tavik_encoder_free);
  if (!enc) {
    const int st = tavik_params_check(&p);
    say_error("%s: %s", in.name(), tavik_error_message(st != TAVIK_OK ? st : TAVIK_OUT_OF_MEMORY));
    return false;
  }
  FileProgress progress(s, in.name());
  BlockLines blocks(s.block_lines, in.name(), s.block_factor);
  std::vector<uint8_t> room(kChunk);
  for (;;) {
    if (!in.want(kChunk)) return false;
    const bool end = in.at_end();
    tavik_in_buffer ib{in.data(), in.available(), 0};
    for (;;) {
      tavik_out_buffer ob{room.data(), room.size(), 0};
      const int st = tavik_encode(enc.get(), &ib, &ob, end ? 1 : 0);
      if (!out.write(room.data(), ob.pos)) return false;
      blocks.feed(room.data(), ob.pos);
      if (st < 0) {
        int d = 0, d2 = 0;
        tavik_encoder_error_detail(enc.get(), &d, &d2);
        report(in.name(), st, d, d2);
        return false;
      }
      if (st == TAVIK_FINISHED) {
        in.consume(ib.pos);
        return true;
      }
      if (ib.pos == ib.size && !end) break;
    }
    in.consume(ib.pos);
    progress.update(in.consumed());
  }
}

bool decompress_stream(Reader& in, Writer& out, const CodingSettings& s, bool* trailing) {
  *trailing = false;
  // The header has been checked: its block factor sizes the workers.
  const int block_factor = tavik_file_block_factor(in.data(), in.available());
  tavik_params p;
  tavik_params_init(&p);
  p.threads = thread_count(s, false, block_factor);
  // The files of a concatenation restore one after another; where the
  // last one ends and what follows it, the decoder tells.
  p.concatenated = 1;
  std::unique_ptr<tavik_decoder, decltype(&tavik_decoder_free)> dec(tavik_decoder_create(&p),
                                                                      tavik_decoder_free);
  const char* name = in.name();
  if (!dec) {
    say_error("%s: %s", name, tavik_error_message(TAVIK_OUT_OF_MEMORY));
    return false;
  }
  // -vv: a line for every block restored, as the library reports it.
  struct Restored {
    const char* name;
    unsigned long long block = 0;
  } restored{name};
  if (s.block_lines) {
    tavik_decoder_set_report(
        dec.get(),
        [](void* opaque, const tavik_block_report* r) {
          auto* lines = static_cast<Restored*>(opaque);
          if (r->failed_at != TAVIK_STAGE_NONE) return;
          say_note("  %s: block %llu: %d -> %d bytes, %s", lines->name, ++lines->block, r->input_length,
                   r->output_length, r->tagged ? "tagged" : "untagged");
        },
        &restored);
  }
  FileProgress progress(s, name);
  std::vector<uint8_t> room(kChunk);
  std::size_t wanted = kChunk;
  for (;;) {
    if (!in.want(wanted)) return false;
    const bool end = in.at_end();
    tavik_in_buffer ib{in.data(), in.available(), 0};
    bool moved = false;
    for (;;) {
      tavik_out_buffer ob{room.data(), room.size(), 0};
      const std::size_t before = ib.pos;
      const int st = tavik_decode(dec.get(), &ib, &ob, end ? 1 : 0);
      if (!out.write(room.data(), ob.pos)) return false;
      moved = moved || ob.pos > 0 || ib.pos > before;
      if (st < 0) {
        int d = 0, d2 = 0;
        tavik_decoder_error_detail(dec.get(), &d, &d2);
        unsigned long long member = 0, block = 0;
        tavik_decoder_position(dec.get(), &member, &block);
        report(name, st, d, d2, member, block);
        return false;
      }
      if (st == TAVIK_FINISHED) {
        in.consume(ib.pos);
        *trailing = tavik_decoder_trailing(dec.get()) != 0;
        return true;
      }
      if (ib.pos == ib.size && !end) break;
      // Neither input taken nor output given: the decoder waits for more
      // input than is buffered.
      if (ob.pos == 0 && ib.pos == before && !end) break;
    }
    in.consume(ib.pos);
    // What is left waits for more: read beyond it.
    wanted = moved ? kChunk : in.available() + kChunk;
    progress.update(in.consumed());
  }
}

}  // namespace tvk
