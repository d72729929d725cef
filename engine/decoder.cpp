// Decompression: the driving thread reads the records and range decodes each
// payload in file order, since a block's decoding needs the entropy coder's
// histories that only decoding the block before yields. Move-to-front
// decoding and the inverse transform depend on the block alone and run on
// the workers. Blocks are handed out in file
// order; a damaged record is reported after every block before it. Run-length
// decoding stays on the driving thread too: it is quick, and it tells the
// block's length, so that nothing after the last block is read.
#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "base/limits.h"
#include "base/memory.h"
#include "bwt/bwt_inverse.h"
#include "container/format.h"
#include "engine/engine.h"
#include "engine/worker_pool.h"
#include "entropy/model.h"
#include "entropy/range_coder.h"
#include "recode/mtf.h"
#include "recode/rle.h"

namespace tavik {

namespace {

// Room past the end of the value buffers, which the vector loops of the
// recoding stages may read.
constexpr std::size_t kSlack = 64;

// The payload room first taken, before it grows with the payloads read.
constexpr std::size_t kFirstPayloadRoom = std::size_t{1} << 16;

// A worker's: made by the driving thread before the worker starts (or, at
// one thread, the calling thread's), then touched only by its worker's jobs.
struct DecodeScratch final : WorkerScratch {
  Buffer<uint8_t> last_col;  // the move-to-front decoded values
  Buffer<uint32_t> table;    // the inverse transform's walk table

  // Room for a block of len bytes: the tables follow the blocks' length, so
  // a short file does not take block-sized ones.
  bool ready(int len) {
    const auto n = static_cast<std::size_t>(len);
    return last_col.reserve(std::max(n + kSlack, bwt_inverse_lanes_src_room(len))) &&
           table.reserve(bwt_inverse_lanes_work_words(len));
  }
};

std::unique_ptr<WorkerScratch> make_decode_scratch(const void*) {
  return std::unique_ptr<WorkerScratch>(try_new<DecodeScratch>());
}

long long now(const EngineSettings& s) { return s.clock_ms != nullptr ? s.clock_ms() : 0; }

// One block after range and run-length decoding: a worker undoes the
// move-to-front code and the transform. The job is the driving thread's
// except while it is in the pool, when the worker running it has it:
// [in] fields are set by the driving thread and read-only in the pool,
// [both] ones are written by either while it holds the job, [drv] ones are
// the driving thread's alone.
struct DecodeJob final : Job {
  const EngineSettings* settings = nullptr;  // [in]
  int block_size = 0;                        // [in]
  int primary_index = 0;                     // [in]
  // [both] The range-decoded values (coded of them), replaced by the
  // restored block (len bytes).
  Buffer<uint8_t> data;
  int coded = 0;     // [in]
  bool rle = false;  // [in] the values are run-length coded
  int len = 0;       // [in]
  Failure failure;   // [both]
  bool reported = true;  // [both] a failure of the record itself has no report lines
  BlockReport report;    // [both]
  bool done = false;     // [drv]

  void run(WorkerScratch& base) override {
    auto& s = static_cast<DecodeScratch&>(base);
    if (!s.ready(len)) {
      failure.status = Status::kOutOfMemory;
      reported = false;
      return;
    }
    long long start = now(*settings);
    if (rle) {
      // The length was checked when the record was read; the values expand
      // into the last-column buffer and are move-to-front decoded there.
      rle_decode(s.last_col.data(), len, data.data(), coded, kRunThreshold);
      report.rle_ms += now(*settings) - start;
      start = now(*settings);
      mtf_decode(s.last_col.data(), s.last_col.data(), len);
    } else {
      mtf_decode(s.last_col.data(), data.data(), len);
    }
    report.mtf_ms = now(*settings) - start;

    start = now(*settings);
    const int restored = bwt_inverse_lanes(data.data(), s.last_col.data(), s.table.data(), primary_index, len);
    report.inverse_ms = now(*settings) - start;
    if (restored != len) {
      failure.status = Status::kDamaged;
      report.failed_at = BlockReport::Stage::kInverse;
    }
  }
};

}  // namespace

struct Decoder::Impl {
  EngineSettings settings;
  ReportSink* sink = nullptr;
  int max_jobs = 1;
  std::unique_ptr<WorkerPool> pool;
  std::vector<std::unique_ptr<DecodeJob>> spare;
  std::deque<DecodeJob*> jobs;  // in file order, oldest first

  uint8_t file_header[kFileHeaderSize];
  std::size_t file_header_got = 0;
  int factor = 0;
  int block_size = 0;
  int payload_limit = 0;

  uint8_t rec_header[kRecordHeaderSize];
  std::size_t rec_header_got = 0;
  BlockRecord rec;
  Buffer<uint8_t> payload;
  std::size_t payload_got = 0;

  std::unique_ptr<Model> model;
  Histories hist;

  bool reading_done = false;  // no further record is read
  bool ended = false;         // the last block has been handed out
  DecodeJob* out_job = nullptr;
  std::size_t out_pos = 0;
  bool started = false;
  Failure failure;

  ~Impl() { clear(); }

  void clear() {
    pool.reset();  // drops the queued jobs, stops the running ones and waits for them
    for (DecodeJob* job : jobs) delete job;
    jobs.clear();
    delete out_job;
    out_job = nullptr;
    spare.clear();
  }

  DecodeJob* acquire() {
    DecodeJob* job;
    if (!spare.empty()) {
      job = spare.back().release();
      spare.pop_back();
    } else {
      job = new (std::nothrow) DecodeJob();
      if (job == nullptr) return nullptr;
    }
    job->settings = &settings;
    job->block_size = block_size;
    job->failure = Failure{};
    job->report = BlockReport{};
    job->reported = true;
    job->done = false;
    job->len = 0;
    if (!job->data.reserve(static_cast<std::size_t>(block_size) + kSlack)) {
      delete job;
      return nullptr;
    }
    return job;
  }

  void recycle(DecodeJob* job) { spare.emplace_back(job); }

  // A record that cannot be read: it fails in its turn, without report lines.
  void queue_record_failure(Status status) {
    DecodeJob* job = new (std::nothrow) DecodeJob();
    reading_done = true;
    if (job == nullptr) {
      // Too little memory even to queue the failure: report that once the
      // blocks in flight are out.
      status = Status::kOutOfMemory;
      job = nullptr;
    }
    if (job == nullptr) {
      failure_after_jobs = status;
      return;
    }
    job->failure.status = status;
    job->reported = false;
    job->done = true;
    jobs.push_back(job);
  }
  Status failure_after_jobs = Status::kOk;

  void collect(bool wait) {
    for (Job* done = pool->take_done(wait); done != nullptr; done = pool->take_done(false)) {
      static_cast<DecodeJob*>(done)->done = true;
    }
  }

  // The payload just read: range and run-length decoding here, in file
  // order, the rest on a worker. Since the block's length is known here, so
  // is the last block, and nothing after it is read.
  void dispatch_record() {
    DecodeJob* job = acquire();
    if (job == nullptr) return queue_record_failure(Status::kOutOfMemory);
    jobs.push_back(job);
    job->primary_index = rec.primary_index;
    job->report.input_length = rec.payload_length;
    job->report.rle_used = rec.rle_flag != 0;
    long long start = now(settings);
    const int m = range_decode_block(job->data.data(), block_size, payload.data(), rec.payload_length,
                                     *model, hist);
    job->report.range_ms = now(settings) - start;
    job->done = true;  // unless it goes to a worker below
    if (m < 0) {
      job->failure = m == kRangeOverrun ? Failure{Status::kDamaged, 0, 0}
                                        : Failure{Status::kRangeDecodeError, -m, 0};
      job->report.failed_at = BlockReport::Stage::kRangeDecode;
      reading_done = true;
      return;
    }
    // The block's length decides whether it is the last, so the run-length
    // code is measured here, in file order; it is expanded on the worker.
    int n = m;
    if (rec.rle_flag != 0) {
      start = now(settings);
      n = m == 0 ? 0 : rle_decoded_length(block_size, job->data.data(), m, kRunThreshold);
      job->report.rle_ms = now(settings) - start;
      if (n < 0) {
        job->failure.status = Status::kDamaged;
        job->report.failed_at = BlockReport::Stage::kRleDecode;
        reading_done = true;
        return;
      }
    }
    job->coded = m;
    job->rle = rec.rle_flag != 0;
    // The inverse transform needs a row that exists; an empty block is never
    // written by a compressor.
    if (rec.primary_index >= n) {
      job->failure.status = Status::kDamaged;
      job->report.failed_at = BlockReport::Stage::kIndexCheck;
      reading_done = true;
      return;
    }
    job->len = n;
    job->report.output_length = n;
    if (n != block_size) reading_done = true;  // a short block is the last
    job->done = false;
    pool->submit(job);
  }

  // Takes input into the current record; true when something was consumed.
  bool read_record(InBuffer& in) {
    if (rec_header_got < kRecordHeaderSize) {
      const std::size_t take = std::min(kRecordHeaderSize - rec_header_got, in.size - in.pos);
      std::memcpy(rec_header + rec_header_got, in.data + in.pos, take);
      in.pos += take;
      rec_header_got += take;
      if (rec_header_got < kRecordHeaderSize) return true;
      rec = parse_record_header(rec_header);
      payload_got = 0;
      // A payload longer than any block's is damage; refused before any
      // room is sized from it.
      if (rec.payload_length > payload_limit) {
        queue_record_failure(Status::kDamaged);
        return true;
      }
      // The payload room grows with the payloads read, doubling, up to the
      // largest a block can have.
      const auto need = static_cast<std::size_t>(rec.payload_length);
      if ((need > payload.size() || payload.data() == nullptr) &&
          !payload.reserve(std::min(static_cast<std::size_t>(payload_limit),
                                    std::max({need, 2 * payload.size(), kFirstPayloadRoom})))) {
        queue_record_failure(Status::kOutOfMemory);
        return true;
      }
    }
    const auto want = static_cast<std::size_t>(rec.payload_length);
    const std::size_t take = std::min(want - payload_got, in.size - in.pos);
    std::memcpy(payload.data() + payload_got, in.data + in.pos, take);
    in.pos += take;
    payload_got += take;
    if (payload_got == want) {
      rec_header_got = 0;
      dispatch_record();
    }
    return true;
  }

  // Hands out finished blocks in file order; false when out is full first.
  bool drain(OutBuffer& out) {
    for (;;) {
      if (out_job != nullptr) {
        const auto total = static_cast<std::size_t>(out_job->len);
        const std::size_t put = std::min(total - out_pos, out.size - out.pos);
        if (put > 0) std::memcpy(out.data + out.pos, out_job->data.data() + out_pos, put);
        out.pos += put;
        out_pos += put;
        if (out_pos < total) return false;
        const bool last = out_job->len != block_size;
        recycle(out_job);
        out_job = nullptr;
        if (last) {
          ended = true;  // whatever follows the last block is not the file's
          return true;
        }
      }
      if (jobs.empty()) {
        if (failure_after_jobs != Status::kOk) failure.status = failure_after_jobs;
        return true;
      }
      if (!jobs.front()->done) return true;
      DecodeJob* job = jobs.front();
      jobs.pop_front();
      if (job->failure.status != Status::kOk) {
        if (job->reported && sink != nullptr) sink->block(job->report);
        failure = job->failure;
        delete job;
        return true;
      }
      if (sink != nullptr) sink->block(job->report);
      out_job = job;
      out_pos = 0;
    }
  }

  int in_flight() const { return static_cast<int>(jobs.size()) + (out_job != nullptr ? 1 : 0); }
};

std::size_t decoder_memory(int block_factor, int threads) {
  const std::size_t n = static_cast<std::size_t>(block_size_of(block_factor));
  const std::size_t workers = static_cast<std::size_t>(std::max(1, threads));
  const std::size_t jobs = workers == 1 ? 1 : workers + 2;
  const std::size_t per_worker = std::max(n + kSlack, bwt_inverse_lanes_src_room(int(n))) +
                                 sizeof(uint32_t) * bwt_inverse_lanes_work_words(int(n));
  const std::size_t per_job = n + kSlack;
  return workers * per_worker + jobs * per_job +
         static_cast<std::size_t>(max_payload_length(static_cast<int64_t>(n))) + sizeof(Model);
}

Decoder::Decoder() : impl_(std::make_unique<Impl>()) {}
Decoder::~Decoder() = default;

const Failure& Decoder::failure() const { return impl_->failure; }
bool Decoder::header_done() const { return impl_->factor != 0; }
int Decoder::block_factor() const { return impl_->factor; }

Status Decoder::start(const EngineSettings& settings, ReportSink* sink) {
  Impl& d = *impl_;
  d.clear();
  d.failure = Failure{};
  d.failure_after_jobs = Status::kOk;
  d.started = false;
  if (settings.threads < 1 || settings.threads > kMaxThreads) {
    d.failure.status = Status::kBadParameter;
    return d.failure.status;
  }
  d.settings = settings;
  d.sink = sink;
  d.max_jobs = settings.threads == 1 ? 1 : settings.threads + 2;
  // Every job in the pool is in jobs, which holds at most max_jobs.
  d.pool.reset(new (std::nothrow) WorkerPool(settings.threads == 1 ? 0 : settings.threads,
                                             d.max_jobs, &make_decode_scratch, nullptr));
  const Status pool_status = d.pool != nullptr ? d.pool->start() : Status::kOutOfMemory;
  if (pool_status != Status::kOk) {
    d.pool.reset();
    d.failure.status = pool_status;
    return d.failure.status;
  }
  d.file_header_got = 0;
  d.factor = 0;
  d.block_size = 0;
  d.rec_header_got = 0;
  d.payload_got = 0;
  d.hist = Histories{};
  d.reading_done = false;
  d.ended = false;
  d.out_pos = 0;
  if (!d.model) d.model.reset(try_new<Model>());
  if (!d.model) {
    d.failure.status = Status::kOutOfMemory;
    return d.failure.status;
  }
  d.started = true;
  return Status::kOk;
}

Status Decoder::decompress(InBuffer& in, OutBuffer& out, bool end, bool* finished) {
  Impl& d = *impl_;
  if (finished != nullptr) *finished = false;
  if (!d.started && d.failure.status == Status::kOk) d.failure.status = Status::kBadParameter;
  if (d.failure.status != Status::kOk) return d.failure.status;
  for (;;) {
    d.collect(false);
    if (!d.drain(out)) return Status::kOk;  // out is full
    if (d.failure.status != Status::kOk) {
      d.clear();
      return d.failure.status;
    }
    if (d.ended) {
      if (finished != nullptr) *finished = true;
      return Status::kOk;
    }
    if (!d.reading_done && in.pos < in.size) {
      if (d.factor == 0) {
        const std::size_t take = std::min(kFileHeaderSize - d.file_header_got, in.size - in.pos);
        std::memcpy(d.file_header + d.file_header_got, in.data + in.pos, take);
        in.pos += take;
        d.file_header_got += take;
        if (d.file_header_got < kFileHeaderSize) continue;
        d.factor = parse_file_header(d.file_header);
        if (d.factor == 0) {
          d.failure.status = Status::kNotTavik;
          continue;
        }
        d.block_size = block_size_of(d.factor);
        d.payload_limit = static_cast<int>(max_payload_length(d.block_size));
        continue;
      }
      if (d.rec_header_got == 0 && d.in_flight() >= d.max_jobs) {
        d.collect(true);
        continue;
      }
      d.read_record(in);
      continue;
    }
    if (!d.reading_done) {
      if (!end) return Status::kOk;  // more input wanted
      if (d.factor == 0) {
        d.failure.status = Status::kNotTavik;
        continue;
      }
      if (d.rec_header_got > 0) {
        d.queue_record_failure(Status::kDamaged);  // the file ends inside a record
      } else {
        d.reading_done = true;  // the file ends at a record boundary
      }
      continue;
    }
    if (d.jobs.empty() && d.out_job == nullptr) {
      if (d.failure_after_jobs != Status::kOk) {
        d.failure.status = d.failure_after_jobs;
        continue;
      }
      d.ended = true;
      continue;
    }
    d.collect(true);
  }
}

}  // namespace tavik
