// The public C interface of include/tavik.h over the streaming engine.
//
// Every entry point catches whatever the C++ beneath it may throw (the
// engine reports its own failures as statuses; the standard library can
// still throw std::bad_alloc, or std::system_error when a worker thread
// cannot be started) and turns it into TAVIK_OUT_OF_MEMORY, so that no
// exception crosses into C.
#include "include/tavik.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <new>

#include "base/limits.h"
#include "base/memory.h"
#include "base/status.h"
#include "engine/engine.h"
#include "entropy/range_coder.h"

namespace {

using tavik::Status;

// The status numbers of the header, by engine status.
int to_c(Status status) {
  switch (status) {
    case Status::kOk: return TAVIK_OK;
    case Status::kNotTavik: return TAVIK_NOT_TAVIK;
    case Status::kDamaged: return TAVIK_DAMAGED;
    case Status::kRangeDecodeError: return TAVIK_RANGE_DECODE_ERROR;
    case Status::kOutOfMemory: return TAVIK_OUT_OF_MEMORY;
    case Status::kReadError: return TAVIK_READ_ERROR;
    case Status::kWriteError: return TAVIK_WRITE_ERROR;
    case Status::kBlockSortError: return TAVIK_BLOCK_SORT_ERROR;
    case Status::kBlockTooLarge: return TAVIK_BLOCK_TOO_LARGE;
    case Status::kRoomTooSmall: return TAVIK_ROOM_TOO_SMALL;
    case Status::kBadParameter: return TAVIK_BAD_PARAMETER;
  }
  return TAVIK_BAD_PARAMETER;
}

tavik_params defaults() {
  tavik_params p;
  tavik_params_init(&p);
  return p;
}

bool block_factor_ok(int block_factor) {
  return block_factor == 0 ||
         (block_factor >= tavik::kMinBlockFactor && block_factor <= tavik::kMaxBlockFactor);
}
bool threads_ok(int threads) { return threads >= 0 && threads <= tavik::kMaxThreads; }
int block_factor_of(int block_factor) {
  return block_factor == 0 ? tavik::kDefaultBlockFactor : block_factor;
}

long long steady_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Worker threads for "0: as many as this process may use", with the memory
// one worker needs.
int encoder_threads(const tavik::EngineSettings& one_worker, int threads) {
  if (threads != 0) return threads;
  return tavik::automatic_threads(tavik::encoder_memory(one_worker));
}
// A decoder learns its block size only from the header, so the automatic
// count assumes the largest block: it never asks for more memory than it
// may take.
int decoder_threads(int block_factor, int threads) {
  if (threads != 0) return threads;
  return tavik::automatic_threads(tavik::decoder_memory(block_factor, 1));
}

// Settings of one encoder; params already checked.
tavik::EngineSettings encoder_settings(const tavik_params& p) {
  tavik::EngineSettings s;
  s.block_factor = block_factor_of(p.block_factor);
  s.doubling_sort = p.doubling_sort != 0;
  s.threads = 1;
  s.threads = encoder_threads(s, p.threads);
  return s;
}
tavik::EngineSettings decoder_settings(const tavik_params& p) {
  tavik::EngineSettings s;
  s.threads = decoder_threads(tavik::kMaxBlockFactor, p.threads);
  return s;
}

// Hands the engine's block reports to the caller's function.
class Reporter final : public tavik::ReportSink {
 public:
  tavik_report_fn fn = nullptr;
  void* opaque = nullptr;

  void block(const tavik::BlockReport& r) override {
    if (fn == nullptr) return;
    tavik_block_report c{};
    c.input_length = r.input_length;
    c.output_length = r.output_length;
    switch (r.sort) {
      case tavik::BlockReport::Sort::kTwoStage: c.sort = TAVIK_SORT_TWO_STAGE; break;
      case tavik::BlockReport::Sort::kDoubling: c.sort = TAVIK_SORT_DOUBLING; break;
      case tavik::BlockReport::Sort::kFallback: c.sort = TAVIK_SORT_FALLBACK; break;
    }
    c.rle_used = r.rle_used ? 1 : 0;
    c.sort_ms = r.sort_ms;
    c.mtf_ms = r.mtf_ms;
    c.rle_ms = r.rle_ms;
    c.range_ms = r.range_ms;
    c.inverse_ms = r.inverse_ms;
    switch (r.failed_at) {
      case tavik::BlockReport::Stage::kNone: c.failed_at = TAVIK_STAGE_NONE; break;
      case tavik::BlockReport::Stage::kRangeDecode: c.failed_at = TAVIK_STAGE_RANGE_DECODE; break;
      case tavik::BlockReport::Stage::kRleDecode: c.failed_at = TAVIK_STAGE_RLE_DECODE; break;
      case tavik::BlockReport::Stage::kMtfDecode: c.failed_at = TAVIK_STAGE_MTF_DECODE; break;
      case tavik::BlockReport::Stage::kInverse: c.failed_at = TAVIK_STAGE_INVERSE; break;
      case tavik::BlockReport::Stage::kIndexCheck: c.failed_at = TAVIK_STAGE_INDEX_CHECK; break;
    }
    fn(opaque, &c);
  }
};

bool buffers_ok(const tavik_in_buffer* in, const tavik_out_buffer* out) {
  if (in == nullptr || out == nullptr) return false;
  if (in->pos > in->size || out->pos > out->size) return false;
  if (in->src == nullptr && in->size != 0) return false;
  if (out->dst == nullptr && out->size != 0) return false;
  return true;
}

}  // namespace

// One stream object of either direction: the engine object, its settings,
// the report adapter and where the file stands.
template <typename Engine>
struct Stream {
  Engine engine;
  tavik::EngineSettings settings;
  Reporter reporter;
  int state = TAVIK_OK;  // TAVIK_OK while running, TAVIK_FINISHED, or the failure
  bool begun = false;    // a call has been made since create or reset

  int start() {
    begun = false;
    const Status s = engine.start(settings, reporter.fn != nullptr ? &reporter : nullptr);
    state = to_c(s);
    return state;
  }

  template <typename Step>
  int step(tavik_in_buffer* in, tavik_out_buffer* out, int end, Step run) {
    if (!buffers_ok(in, out)) return TAVIK_BAD_PARAMETER;
    begun = true;
    if (state != TAVIK_OK) return state;
    tavik::InBuffer ein{static_cast<const uint8_t*>(in->src), in->size, in->pos};
    tavik::OutBuffer eout{static_cast<uint8_t*>(out->dst), out->size, out->pos};
    bool finished = false;
    Status s;
    try {
      s = run(engine, ein, eout, end != 0, &finished);
    } catch (...) {
      s = Status::kOutOfMemory;
    }
    in->pos = ein.pos;
    out->pos = eout.pos;
    if (s != Status::kOk) {
      state = to_c(s);
    } else if (finished) {
      state = TAVIK_FINISHED;
    }
    return state;
  }

  int detail(int* d1, int* d2) const {
    const tavik::Failure& f = engine.failure();
    if (d1 != nullptr) *d1 = f.detail;
    if (d2 != nullptr) *d2 = f.detail2;
    return state;
  }
};

struct tavik_encoder : Stream<tavik::Encoder> {};
struct tavik_decoder : Stream<tavik::Decoder> {};

extern "C" {

const char* tavik_error_message(int status) {
  switch (status) {
    case TAVIK_OK: return "no error";
    case TAVIK_FINISHED: return "finished";
    case TAVIK_NOT_TAVIK: return "not a tavik file";
    case TAVIK_DAMAGED: return "damaged file";
    case TAVIK_RANGE_DECODE_ERROR: return "range decode error";
    case TAVIK_ROOM_TOO_SMALL: return "output room too small";
    case TAVIK_OUT_OF_MEMORY: return "out of memory";
    case TAVIK_BAD_PARAMETER: return "bad parameter";
    case TAVIK_READ_ERROR: return "read error";
    case TAVIK_WRITE_ERROR: return "write error";
    case TAVIK_BLOCK_SORT_ERROR: return "block sort error";
    case TAVIK_BLOCK_TOO_LARGE: return "block too large for the format";
    default: return "unknown status";
  }
}

const char* tavik_version(void) { return TAVIK_VERSION_STRING; }

void tavik_params_init(tavik_params* params) {
  if (params == nullptr) return;
  params->block_factor = 0;
  params->doubling_sort = 0;
  params->threads = 0;
}

int tavik_params_check(const tavik_params* params) {
  const tavik_params p = params != nullptr ? *params : defaults();
  return block_factor_ok(p.block_factor) && threads_ok(p.threads) ? TAVIK_OK : TAVIK_BAD_PARAMETER;
}

size_t tavik_compress_bound(size_t src_size, int block_factor) {
  if (!block_factor_ok(block_factor)) return 0;
  constexpr std::size_t kHeader = 5, kRecordHead = 7;
  const std::size_t block = static_cast<std::size_t>(tavik::block_size_of(block_factor_of(block_factor)));
  // A payload never exceeds the range coder's bound, nor (in a file that
  // was written at all) the record's 24-bit length field.
  auto record = [](std::size_t len) {
    const auto payload = static_cast<std::size_t>(std::min<int64_t>(
        tavik::max_payload_length(static_cast<int64_t>(len)), tavik::kMaxField24));
    return kRecordHead + payload;
  };
  const std::size_t full = src_size / block, rest = src_size % block;
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  const std::size_t per_full = record(block);
  // The record of the rest is never larger than a full one.
  if (full > (kMax - kHeader - per_full) / per_full) return 0;
  return kHeader + full * per_full + (rest != 0 ? record(rest) : 0);
}

tavik_encoder* tavik_encoder_create(const tavik_params* params) {
  if (tavik_params_check(params) != TAVIK_OK) return nullptr;
  try {
    auto* enc = new (std::nothrow) tavik_encoder;
    if (enc == nullptr) return nullptr;
    if (tavik_encoder_reset(enc, params) != TAVIK_OK) {
      delete enc;
      return nullptr;
    }
    return enc;
  } catch (...) {
    return nullptr;
  }
}

void tavik_encoder_free(tavik_encoder* enc) { delete enc; }

int tavik_encoder_reset(tavik_encoder* enc, const tavik_params* params) {
  if (enc == nullptr) return TAVIK_BAD_PARAMETER;
  if (tavik_params_check(params) != TAVIK_OK) {
    enc->state = TAVIK_BAD_PARAMETER;
    return enc->state;
  }
  try {
    enc->settings = encoder_settings(params != nullptr ? *params : defaults());
    enc->reporter = Reporter{};
    enc->settings.clock_ms = nullptr;
    return enc->start();
  } catch (...) {
    enc->state = TAVIK_OUT_OF_MEMORY;
    return enc->state;
  }
}

int tavik_encoder_set_report(tavik_encoder* enc, tavik_report_fn fn, void* opaque) {
  if (enc == nullptr || enc->begun) return TAVIK_BAD_PARAMETER;
  enc->reporter.fn = fn;
  enc->reporter.opaque = opaque;
  enc->settings.clock_ms = fn != nullptr ? steady_ms : nullptr;
  try {
    return enc->start();
  } catch (...) {
    enc->state = TAVIK_OUT_OF_MEMORY;
    return enc->state;
  }
}

int tavik_encode(tavik_encoder* enc, tavik_in_buffer* in, tavik_out_buffer* out, int end) {
  if (enc == nullptr) return TAVIK_BAD_PARAMETER;
  return enc->step(in, out, end,
                   [](tavik::Encoder& e, tavik::InBuffer& i, tavik::OutBuffer& o, bool last,
                      bool* finished) { return e.compress(i, o, last, finished); });
}

int tavik_encoder_error_detail(const tavik_encoder* enc, int* detail, int* detail2) {
  if (enc == nullptr) return TAVIK_BAD_PARAMETER;
  return enc->detail(detail, detail2);
}

tavik_decoder* tavik_decoder_create(const tavik_params* params) {
  if (params != nullptr && !threads_ok(params->threads)) return nullptr;
  try {
    auto* dec = new (std::nothrow) tavik_decoder;
    if (dec == nullptr) return nullptr;
    if (tavik_decoder_reset(dec, params) != TAVIK_OK) {
      delete dec;
      return nullptr;
    }
    return dec;
  } catch (...) {
    return nullptr;
  }
}

void tavik_decoder_free(tavik_decoder* dec) { delete dec; }

int tavik_decoder_reset(tavik_decoder* dec, const tavik_params* params) {
  if (dec == nullptr) return TAVIK_BAD_PARAMETER;
  const tavik_params p = params != nullptr ? *params : defaults();
  if (!threads_ok(p.threads)) {
    dec->state = TAVIK_BAD_PARAMETER;
    return dec->state;
  }
  try {
    dec->settings = decoder_settings(p);
    dec->reporter = Reporter{};
    dec->settings.clock_ms = nullptr;
    return dec->start();
  } catch (...) {
    dec->state = TAVIK_OUT_OF_MEMORY;
    return dec->state;
  }
}

int tavik_decoder_set_report(tavik_decoder* dec, tavik_report_fn fn, void* opaque) {
  if (dec == nullptr || dec->begun) return TAVIK_BAD_PARAMETER;
  dec->reporter.fn = fn;
  dec->reporter.opaque = opaque;
  dec->settings.clock_ms = fn != nullptr ? steady_ms : nullptr;
  try {
    return dec->start();
  } catch (...) {
    dec->state = TAVIK_OUT_OF_MEMORY;
    return dec->state;
  }
}

int tavik_decode(tavik_decoder* dec, tavik_in_buffer* in, tavik_out_buffer* out, int end) {
  if (dec == nullptr) return TAVIK_BAD_PARAMETER;
  return dec->step(in, out, end,
                   [](tavik::Decoder& d, tavik::InBuffer& i, tavik::OutBuffer& o, bool last,
                      bool* finished) { return d.decompress(i, o, last, finished); });
}

int tavik_decoder_block_factor(const tavik_decoder* dec) {
  if (dec == nullptr || !dec->engine.header_done()) return 0;
  return dec->engine.block_factor();
}

int tavik_decoder_error_detail(const tavik_decoder* dec, int* detail, int* detail2) {
  if (dec == nullptr) return TAVIK_BAD_PARAMETER;
  return dec->detail(detail, detail2);
}

size_t tavik_encoder_memory(const tavik_params* params) {
  if (tavik_params_check(params) != TAVIK_OK) return 0;
  try {
    return tavik::encoder_memory(encoder_settings(params != nullptr ? *params : defaults()));
  } catch (...) {
    return 0;
  }
}

size_t tavik_decoder_memory(int block_factor, int threads) {
  if (!block_factor_ok(block_factor) || !threads_ok(threads)) return 0;
  try {
    const int factor = block_factor_of(block_factor);
    return tavik::decoder_memory(factor, decoder_threads(factor, threads));
  } catch (...) {
    return 0;
  }
}

}  // extern "C"

namespace {

// Room the one-shot functions count the rest of a result in, once the
// caller's room is full.
constexpr std::size_t kCountingRoom = std::size_t{1} << 16;

// Runs a whole stream from src into dst; past dst_capacity, the output is
// only counted, so that *dst_size can tell the size needed.
template <typename Object, typename Step>
int one_shot(Object* obj, Step step, void* dst, size_t dst_capacity, size_t* dst_size,
             const void* src, size_t src_size) {
  tavik_in_buffer in{src, src_size, 0};
  tavik_out_buffer out{dst, dst_capacity, 0};
  int status = step(obj, &in, &out, 1);
  while (status == TAVIK_OK && out.pos < out.size) status = step(obj, &in, &out, 1);
  *dst_size = out.pos;
  if (status != TAVIK_OK) return status == TAVIK_FINISHED ? TAVIK_OK : status;

  // dst is full and the file goes on.
  void* scratch = tavik::try_alloc(kCountingRoom);
  if (scratch == nullptr) return TAVIK_OUT_OF_MEMORY;
  std::size_t needed = dst_capacity;
  while (status == TAVIK_OK) {
    tavik_out_buffer count{scratch, kCountingRoom, 0};
    status = step(obj, &in, &count, 1);
    needed += count.pos;
  }
  tavik::release_memory(scratch);
  if (status != TAVIK_FINISHED) return status;  // a failure of the input itself comes first
  *dst_size = needed;
  return TAVIK_ROOM_TOO_SMALL;
}

bool one_shot_args_ok(const void* dst, size_t dst_capacity, const size_t* dst_size,
                      const void* src, size_t src_size) {
  return dst_size != nullptr && (dst != nullptr || dst_capacity == 0) &&
         (src != nullptr || src_size == 0);
}

}  // namespace

extern "C" {

int tavik_compress(void* dst, size_t dst_capacity, size_t* dst_size, const void* src,
                   size_t src_size, const tavik_params* params) {
  if (dst_size != nullptr) *dst_size = 0;
  if (!one_shot_args_ok(dst, dst_capacity, dst_size, src, src_size)) return TAVIK_BAD_PARAMETER;
  if (tavik_params_check(params) != TAVIK_OK) return TAVIK_BAD_PARAMETER;
  tavik_params p = params != nullptr ? *params : defaults();
  if (p.threads == 0) {
    // Workers beyond the number of blocks would have nothing to do.
    const std::size_t block =
        static_cast<std::size_t>(tavik::block_size_of(block_factor_of(p.block_factor)));
    const std::size_t blocks = src_size / block + (src_size % block != 0 ? 1 : 0);
    tavik::EngineSettings one;
    one.block_factor = block_factor_of(p.block_factor);
    one.doubling_sort = p.doubling_sort != 0;
    const int automatic = encoder_threads(one, 0);
    p.threads = blocks < static_cast<std::size_t>(automatic) ? static_cast<int>(std::max<std::size_t>(blocks, 1))
                                                            : automatic;
  }
  tavik_encoder* enc = tavik_encoder_create(&p);
  if (enc == nullptr) return TAVIK_OUT_OF_MEMORY;
  const int status = one_shot(enc, tavik_encode, dst, dst_capacity, dst_size, src, src_size);
  tavik_encoder_free(enc);
  return status;
}

int tavik_decompress(void* dst, size_t dst_capacity, size_t* dst_size, const void* src,
                     size_t src_size, const tavik_params* params) {
  if (dst_size != nullptr) *dst_size = 0;
  if (!one_shot_args_ok(dst, dst_capacity, dst_size, src, src_size)) return TAVIK_BAD_PARAMETER;
  if (params != nullptr && !threads_ok(params->threads)) return TAVIK_BAD_PARAMETER;
  tavik_decoder* dec = tavik_decoder_create(params);
  if (dec == nullptr) return TAVIK_OUT_OF_MEMORY;
  const int status = one_shot(dec, tavik_decode, dst, dst_capacity, dst_size, src, src_size);
  tavik_decoder_free(dec);
  return status;
}

}  // extern "C"
