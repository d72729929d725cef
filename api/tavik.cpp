// The public C interface of include/tavik.h over the streaming engine.
//
// Every entry point catches whatever the C++ beneath it may throw (the
// engine reports its own failures as statuses; the standard library can
// still throw std::bad_alloc) and turns it into TAVIK_OUT_OF_MEMORY, so that
// no exception crosses into C.
#include "include/tavik.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "base/limits.h"
#include "base/memory.h"
#include "base/status.h"
#include "container/format.h"
#include "container/tag.h"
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
    case Status::kInternalError: return TAVIK_INTERNAL_ERROR;
    case Status::kBlockTooLarge: return TAVIK_BLOCK_TOO_LARGE;
    case Status::kBadParameter: return TAVIK_BAD_PARAMETER;
  }
  return TAVIK_INTERNAL_ERROR;
}

// The fields of the first version of tavik_params: a caller's struct is at
// least this large.
constexpr std::size_t kFirstParamsSize = offsetof(tavik_params, threads) + sizeof(int);
// The first version as a caller's compiler lays it out, with its padding:
// check lies in that padding, which holds whatever an older caller left
// there, so a later field is read only from a struct larger than this.
struct FirstParams {
  size_t size;
  int block_factor, doubling_sort, threads;
};

// A caller's parameters as this library's struct: the fields the caller's
// size covers, the defaults for the rest. false when size is too small.
bool read_params(const tavik_params* given, tavik_params* p) {
  tavik_params_init(p);
  if (given == nullptr) return true;
  if (given->size < kFirstParamsSize) return false;
  auto has = [given](std::size_t offset, std::size_t width) {
    return given->size > sizeof(FirstParams) && given->size >= offset + width;
  };
  p->block_factor = given->block_factor;
  p->doubling_sort = given->doubling_sort;
  p->threads = given->threads;
  if (has(offsetof(tavik_params, check), sizeof(int))) p->check = given->check;
  if (has(offsetof(tavik_params, run_block_factor), sizeof(int))) {
    p->run_block_factor = given->run_block_factor;
  }
  if (has(offsetof(tavik_params, concatenated), sizeof(int))) p->concatenated = given->concatenated;
  return true;
}

bool block_factor_ok(int block_factor) {
  return block_factor == 0 ||
         (block_factor >= tavik::kMinBlockFactor && block_factor <= tavik::kMaxBlockFactor);
}
bool threads_ok(int threads) { return threads >= 0 && threads <= tavik::kMaxThreads; }
int block_factor_of(int block_factor) {
  return block_factor == 0 ? tavik::kDefaultBlockFactor : block_factor;
}
bool params_ok(const tavik_params& p) {
  return block_factor_ok(p.block_factor) && threads_ok(p.threads) &&
         (p.run_block_factor == 0 || (p.run_block_factor >= tavik::kMinBlockFactor &&
                                      p.run_block_factor <= tavik::kMaxBlockFactor));
}
int threads_of(int threads) { return threads != 0 ? threads : tavik::cpu_count(); }

long long steady_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Settings of one encoder or decoder; params already checked.
tavik::EngineSettings engine_settings(const tavik_params& p) {
  tavik::EngineSettings s;
  s.block_factor = block_factor_of(p.block_factor);
  s.doubling_sort = p.doubling_sort != 0;
  s.threads = threads_of(p.threads);
  s.check = p.check != 0;
  s.run_block_factor = p.run_block_factor;
  s.open_end = p.run_block_factor != 0;  // a run may end at any record boundary
  s.concatenated = p.concatenated != 0;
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
    c.size = sizeof c;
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
      case tavik::BlockReport::Stage::kInverse: c.failed_at = TAVIK_STAGE_INVERSE; break;
      case tavik::BlockReport::Stage::kIndexCheck: c.failed_at = TAVIK_STAGE_INDEX_CHECK; break;
      case tavik::BlockReport::Stage::kCheck: c.failed_at = TAVIK_STAGE_CHECK; break;
    }
    c.tagged = r.tagged ? 1 : 0;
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
    try {
      state = to_c(engine.start(settings, reporter.fn != nullptr ? &reporter : nullptr));
    } catch (...) {
      state = TAVIK_OUT_OF_MEMORY;
    }
    return state;
  }

  int reset(const tavik_params* params) {
    tavik_params p;
    if (!read_params(params, &p) || !params_ok(p)) {
      state = TAVIK_BAD_PARAMETER;
      return state;
    }
    settings = engine_settings(p);
    reporter = Reporter{};
    settings.clock_ms = nullptr;
    return start();
  }

  int set_report(tavik_report_fn fn, void* opaque) {
    if (begun) return TAVIK_BAD_PARAMETER;
    reporter.fn = fn;
    reporter.opaque = opaque;
    settings.clock_ms = fn != nullptr ? steady_ms : nullptr;
    return start();
  }

  template <typename Step>
  int step(tavik_in_buffer* in, tavik_out_buffer* out, int end, Step run) {
    begun = true;
    if (state != TAVIK_OK) return state;
    // A misuse fails the stream, as every other failure does: the file it
    // was making cannot be trusted to be whole.
    if (!buffers_ok(in, out)) {
      state = TAVIK_BAD_PARAMETER;
      return state;
    }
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

  // The next file is the range of a split plan.
  int set_range(const tavik_range& r) {
    if (begun) return TAVIK_BAD_PARAMETER;
    if (r.block_factor != 0 && (r.block_factor < tavik::kMinBlockFactor || r.block_factor > tavik::kMaxBlockFactor ||
                                r.first_block >= tavik::kTagNumbers)) {
      return TAVIK_BAD_PARAMETER;
    }
    settings.run_block_factor = r.block_factor;
    settings.run_first_block = r.block_factor != 0 ? static_cast<int64_t>(r.first_block) : -1;
    settings.run_chain_known = r.block_factor != 0 && r.chained != 0;
    settings.run_chain = r.chain;
    settings.open_end = r.last == 0;
    settings.concatenated = true;
    return start();
  }

  int detail(int* d1, int* d2) const {
    const tavik::Failure& f = engine.failure();
    if (d1 != nullptr) *d1 = f.detail;
    if (d2 != nullptr) *d2 = f.detail2;
    return state;
  }

  size_t memory() const { return sizeof *this + engine.memory(); }
};

struct tavik_encoder : Stream<tavik::Encoder> {};
struct tavik_decoder : Stream<tavik::Decoder> {};

namespace {

template <typename Object>
Object* create(const tavik_params* params) {
  tavik_params p;
  if (!read_params(params, &p) || !params_ok(p)) return nullptr;
  auto* obj = new (std::nothrow) Object;
  if (obj == nullptr) return nullptr;
  if (obj->reset(params) != TAVIK_OK) {
    delete obj;
    return nullptr;
  }
  return obj;
}

}  // namespace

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
    case TAVIK_INTERNAL_ERROR: return "internal error";
    case TAVIK_BLOCK_TOO_LARGE: return "block too large for the format";
    case TAVIK_NOT_FOUND: return "no record boundary found";
    case TAVIK_READ_ERROR: return "the file could not be read";
    default: return "unknown status";
  }
}

const char* tavik_version(void) { return TAVIK_VERSION_STRING; }
unsigned tavik_version_number(void) { return TAVIK_VERSION_NUMBER; }

void tavik_params_init(tavik_params* params) {
  if (params == nullptr) return;
  // Every byte zero, padding included: a field added later, whose default
  // is always 0, may lie where an older struct had padding.
  std::memset(params, 0, sizeof *params);
  params->size = sizeof *params;
  params->block_factor = TAVIK_DEFAULT_BLOCK_FACTOR;
  params->threads = 1;
}

int tavik_params_check(const tavik_params* params) {
  tavik_params p;
  return read_params(params, &p) && params_ok(p) ? TAVIK_OK : TAVIK_BAD_PARAMETER;
}

int tavik_cpu_count(void) { return tavik::cpu_count(); }

size_t tavik_compress_bound(size_t src_size, int block_factor) {
  if (!block_factor_ok(block_factor)) return 0;
  const std::size_t block = static_cast<std::size_t>(tavik::block_size_of(block_factor_of(block_factor)));
  // A payload never exceeds the range coder's bound, nor (in a file that
  // was written at all) the record's 24-bit length field; a tag adds its 24
  // bytes, but never past the tag limit, below both bounds for a full block.
  const int limit = tavik::tagged_payload_limit(block_factor_of(block_factor));
  auto record = [limit](std::size_t len) {
    const int64_t coded = tavik::max_payload_length(static_cast<int64_t>(len));
    const int64_t plain = std::min<int64_t>(coded, tavik::kMaxField24);
    const int64_t tagged = std::min<int64_t>(coded + tavik::kTagSize, limit);
    return tavik::kRecordHeaderSize + static_cast<std::size_t>(std::max(plain, tagged));
  };
  const std::size_t full = src_size / block, rest = src_size % block;
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  const std::size_t per_full = record(block);
  constexpr std::size_t kHeader = tavik::kFileHeaderSize;
  // The record of the rest is never larger than a full one.
  if (full > (kMax - kHeader - per_full) / per_full) return 0;
  return kHeader + full * per_full + (rest != 0 ? record(rest) : 0);
}

size_t tavik_out_size_hint(int block_factor) {
  if (!block_factor_ok(block_factor)) return 0;
  const int64_t n = tavik::block_size_of(block_factor_of(block_factor));
  return tavik::kRecordHeaderSize +
         static_cast<std::size_t>(std::min<int64_t>(tavik::max_payload_length(n), tavik::kMaxField24));
}

int tavik_file_block_factor(const void* src, size_t size) {
  if (src == nullptr || size < static_cast<std::size_t>(tavik::kFileHeaderSize)) return TAVIK_NOT_TAVIK;
  const int factor = tavik::parse_file_header(static_cast<const uint8_t*>(src));
  return factor != 0 ? factor : TAVIK_NOT_TAVIK;
}

tavik_encoder* tavik_encoder_create(const tavik_params* params) {
  try {
    return create<tavik_encoder>(params);
  } catch (...) {
    return nullptr;
  }
}

void tavik_encoder_free(tavik_encoder* enc) { delete enc; }

int tavik_encoder_reset(tavik_encoder* enc, const tavik_params* params) {
  if (enc == nullptr) return TAVIK_BAD_PARAMETER;
  return enc->reset(params);
}

int tavik_encoder_set_report(tavik_encoder* enc, tavik_report_fn fn, void* opaque) {
  if (enc == nullptr) return TAVIK_BAD_PARAMETER;
  return enc->set_report(fn, opaque);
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
  try {
    return create<tavik_decoder>(params);
  } catch (...) {
    return nullptr;
  }
}

void tavik_decoder_free(tavik_decoder* dec) { delete dec; }

int tavik_decoder_reset(tavik_decoder* dec, const tavik_params* params) {
  if (dec == nullptr) return TAVIK_BAD_PARAMETER;
  return dec->reset(params);
}

int tavik_decoder_set_report(tavik_decoder* dec, tavik_report_fn fn, void* opaque) {
  if (dec == nullptr) return TAVIK_BAD_PARAMETER;
  return dec->set_report(fn, opaque);
}

int tavik_decode(tavik_decoder* dec, tavik_in_buffer* in, tavik_out_buffer* out, int end) {
  if (dec == nullptr) return TAVIK_BAD_PARAMETER;
  return dec->step(in, out, end,
                   [](tavik::Decoder& d, tavik::InBuffer& i, tavik::OutBuffer& o, bool last,
                      bool* finished) { return d.decompress(i, o, last, finished); });
}

int tavik_decoder_trailing(const tavik_decoder* dec) {
  if (dec == nullptr || dec->state != TAVIK_FINISHED || !dec->engine.trailing()) return 0;
  return 1 + static_cast<int>(dec->engine.trailing_held());
}

int tavik_decoder_set_range(tavik_decoder* dec, const tavik_range* range) {
  if (dec == nullptr || range == nullptr) return TAVIK_BAD_PARAMETER;
  try {
    return dec->set_range(*range);
  } catch (...) {
    return TAVIK_OUT_OF_MEMORY;
  }
}

int tavik_decoder_position(const tavik_decoder* dec, unsigned long long* member, unsigned long long* block) {
  if (dec == nullptr) return TAVIK_BAD_PARAMETER;
  uint64_t m = 0, b = 0;
  if (dec->state < 0) dec->engine.failure_position(&m, &b);
  if (member != nullptr) *member = m;
  if (block != nullptr) *block = b;
  return dec->state;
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
  tavik_params p;
  if (!read_params(params, &p) || !params_ok(p)) return 0;
  return tavik::encoder_memory(engine_settings(p));
}

size_t tavik_decoder_memory(const tavik_params* params) {
  tavik_params p;
  if (!read_params(params, &p) || !params_ok(p)) return 0;
  return tavik::decoder_memory(block_factor_of(p.block_factor), threads_of(p.threads));
}

size_t tavik_encoder_sizeof(const tavik_encoder* enc) { return enc != nullptr ? enc->memory() : 0; }
size_t tavik_decoder_sizeof(const tavik_decoder* dec) { return dec != nullptr ? dec->memory() : 0; }

int tavik_find_record(const void* src, size_t size, size_t* offset, unsigned long long* block,
                      int* block_factor) {
  if (offset == nullptr || (src == nullptr && size != 0)) return TAVIK_BAD_PARAMETER;
  tavik::BlockTag tag;
  const std::ptrdiff_t at = tavik::find_tag(static_cast<const uint8_t*>(src), size, &tag);
  if (at < 0) {
    *offset = size >= static_cast<std::size_t>(tavik::kTagSize) ? size - (tavik::kTagSize - 1) : 0;
    return TAVIK_NOT_FOUND;
  }
  *offset = static_cast<std::size_t>(at) + static_cast<std::size_t>(tag.size());
  if (block != nullptr) *block = tag.number + 1;
  if (block_factor != nullptr) *block_factor = tag.block_factor;
  return tag.last ? TAVIK_FINISHED : TAVIK_OK;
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
             const void* src, size_t src_size, std::size_t* consumed = nullptr) {
  tavik_in_buffer in{src, src_size, 0};
  tavik_out_buffer out{dst, dst_capacity, 0};
  int status = step(obj, &in, &out, 1);
  while (status == TAVIK_OK && out.pos < out.size) status = step(obj, &in, &out, 1);
  *dst_size = out.pos;
  if (consumed != nullptr) *consumed = in.pos;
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
  if (consumed != nullptr) *consumed = in.pos;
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
  tavik_params p;
  if (!read_params(params, &p) || !params_ok(p)) return TAVIK_BAD_PARAMETER;
  if (p.threads == 0) {
    // Workers beyond the number of blocks would have nothing to do.
    const std::size_t block =
        static_cast<std::size_t>(tavik::block_size_of(block_factor_of(p.block_factor)));
    const std::size_t blocks = src_size / block + (src_size % block != 0 ? 1 : 0);
    p.threads = static_cast<int>(std::clamp<std::size_t>(blocks, 1, static_cast<std::size_t>(tavik::cpu_count())));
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
  tavik_params p;
  if (!read_params(params, &p) || !params_ok(p)) return TAVIK_BAD_PARAMETER;
  tavik_decoder* dec = tavik_decoder_create(&p);
  if (dec == nullptr) return TAVIK_OUT_OF_MEMORY;
  const int status = one_shot(dec, tavik_decode, dst, dst_capacity, dst_size, src, src_size);
  tavik_decoder_free(dec);
  return status;
}

int tavik_decompress_range(void* dst, size_t dst_capacity, size_t* dst_size, const void* src,
                           size_t src_size, const tavik_range* range, const tavik_params* params) {
  if (dst_size != nullptr) *dst_size = 0;
  if (range == nullptr || !one_shot_args_ok(dst, dst_capacity, dst_size, src, src_size)) return TAVIK_BAD_PARAMETER;
  tavik_params p;
  if (!read_params(params, &p) || !params_ok(p)) return TAVIK_BAD_PARAMETER;
  p.run_block_factor = 0;
  tavik_decoder* dec = tavik_decoder_create(&p);
  if (dec == nullptr) return TAVIK_OUT_OF_MEMORY;
  int status = tavik_decoder_set_range(dec, range);
  if (status == TAVIK_OK) {
    std::size_t consumed = 0;
    status = one_shot(dec, tavik_decode, dst, dst_capacity, dst_size, src, src_size, &consumed);
    // A range holds its records and nothing else: what a plan made of the
    // same bytes never leaves more, but for bytes that begin no file after
    // the plain file that ends the last range (the plan does not decode).
    const bool trailing_allowed = range->last != 0 && dec->engine.trailing();
    if ((status == TAVIK_OK || status == TAVIK_ROOM_TOO_SMALL) && consumed != src_size && !trailing_allowed) {
      status = TAVIK_DAMAGED;
    }
  }
  tavik_decoder_free(dec);
  return status;
}

}  // extern "C"
