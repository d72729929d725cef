// Compression: the driving thread cuts the input into blocks and hands each
// to a worker, which sorts it, recodes it with move-to-front and run-length
// codes and range codes it. Two things chain the blocks, and the driving
// thread settles both in file order before a block's payload is fixed:
// - the fallback: a block uses the two-stage sort only when no earlier block
//   made that sort give up; a block sorted that way before an earlier
//   give-up was known is sorted again in the doubling-sort mode;
// - the entropy coder's histories, which follow from the coded values of
//   the blocks before (advance_histories), so range coding waits for them.
// So every block runs in two jobs: sort and recode, then range code. Since
// the output and the range coding go in file order, one slow block makes
// the blocks after it wait; a waiting block whose sort is final keeps its
// coded values (later its payload) in memory of its own, within a budget,
// and gives the block-sized memory to the next block, so that the workers
// go on sorting. The workers take the queued jobs in file order, whatever
// their phase: a block sorted again after a give-up, or range coded, holds
// up the output and the memory of every block behind it.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "base/crc32c.h"
#include "base/limits.h"
#include "base/memory.h"
#include "container/format.h"
#include "container/tag.h"
#include "engine/codec/block_codec.h"
#include "engine/engine.h"
#include "engine/job_ring.h"
#include "engine/tag_state.h"
#include "engine/worker_pool.h"
#include "entropy/model.h"
#include "entropy/range_coder.h"
#include "recode/rle.h"

namespace tavik {

namespace {

// The payload of a block is written into the scratch's 4n-byte rotation
// table once the sort no longer needs it.
constexpr bool payload_fits_rotation_table() {
  for (int64_t f = kMinBlockFactor; f <= kMaxBlockFactor; ++f) {
    if (max_payload_length(f << kBlockUnitShift) > 4 * (f << kBlockUnitShift)) return false;
  }
  return true;
}
static_assert(payload_fits_rotation_table());

// A block's memory starts at this many bytes (or the block size, when
// smaller) and doubles as its input arrives, so that a small input does not
// take, clear and fault in block-sized tables.
constexpr int kFirstRoom = 1 << 16;

// A job's own memory grows in steps of this many bytes.
constexpr std::size_t kOwnStep = std::size_t{1} << 16;

// Blocks that hold a block's memory at once, and the own memory of all jobs
// together: half a block for each, about what the coded values of text
// take, so that as many blocks again can wait for their turn in the output.
// At several threads two blocks a worker and two more, so that a slow block
// does not leave the workers without the next ones: measured at -t8 against
// threads + 2, 0.93 of the wall time for 26 % more peak memory.
int max_blocks_of(int threads) { return threads == 1 ? 1 : 2 * threads + 2; }
std::size_t own_budget_of(int max_blocks, int block_size) {
  return static_cast<std::size_t>(max_blocks) * static_cast<std::size_t>(block_size) / 2;
}

// Words of the rotation table for a block of len bytes: one per rotation,
// and enough for the payload written there after the sort.
std::size_t table_words(int len) {
  const auto n = static_cast<std::size_t>(len);
  const auto payload_words = static_cast<std::size_t>((max_payload_length(len) + 3) / 4);
  return n > payload_words ? n : payload_words;
}

// A worker's: made by the driving thread before the worker starts (or, at
// one thread, the calling thread's), then touched only by its worker's jobs.
struct EncodeScratch final : WorkerScratch {
  PrepareScratch prep;  // its table then holds the payload
  std::unique_ptr<Model> model;

  // Room for a block of len bytes; tables only grow.
  bool ready(int len) {
    if (!model) model.reset(try_new<Model>());
    return model && prep.ready(len) && prep.table.reserve(table_words(len));
  }
};

std::unique_ptr<WorkerScratch> make_encode_scratch(const void*) {
  return std::unique_ptr<WorkerScratch>(try_new<EncodeScratch>());
}

enum class Phase { kSort, kCode };

// Who may touch a field. A job is the driving thread's except while it is
// in the pool (submitted, not yet taken back), when the worker running it
// has it:
//   [in]   set by the driving thread while it holds the job; read-only while
//          the job is in the pool (the driving thread may read it then too);
//   [out]  written by the worker's run, read by the driving thread once the
//          job is taken back;
//   [both] written by either, each only while it holds the job;
//   [any]  atomic: written by the driving thread at any time, read by the worker;
//   [drv]  the driving thread's alone.
struct EncodeJob final : Job {
  const EngineSettings* settings = nullptr;  // [in]
  int block_size = 0;                        // [in]
  long long seq = 0;                         // [in]
  Phase phase = Phase::kSort;                // [in]
  bool doubling = false;  // [in] the sort this run of the sort phase uses
  // [in] Nothing reports which sort ran (no -v report): a block whose
  // rotations all differ has one sorted order, so in the doubling-sort mode
  // it may take whichever exact sort is fastest, and a two-stage sort that
  // finished before an earlier give-up was known stands.
  bool any_exact_sort = false;
  bool periodic = false;      // [both] some rotations are equal; known once period_known
  bool period_known = false;  // [both]
  // [any] Set by the driving thread when an earlier block's give-up makes
  // this block's two-stage sort pointless, or by the pool's cancel (stop);
  // read by the worker's sort.
  std::atomic<bool> cancel{false};
  bool cancelled = false;  // [out] the two-stage sort stopped on cancel
  // [both] The block (len bytes) with room for its doubled copy: 2 * room +
  // kCodedSlack bytes, room growing up to block_size as the block fills.
  // After the sort phase the coded values (coded_len) start at block + room.
  Buffer<uint8_t> block;
  int room = 0;          // [in]
  int len = 0;           // [in]
  bool gave_up = false;  // [both] the two-stage sort gave up on this block
  int primary = 0;       // [out]
  uint32_t crc = 0;       // [out] of the block's bytes, when tags are written
  bool crc_done = false;  // [both] a block sorted again keeps its checksum
  int coded_len = 0;     // [out]
  int rle_flag = 0;      // [out]
  Histories start_hist;  // [in] set by the driving thread before the code phase
  // [out] The range coder's output, written where the coded values were
  // (they are spent by then): to block[0 .. payload_len), or to own.
  int payload_len = 0;
  // [both] The job's own memory. Once a block's sort is final, the driving
  // thread moves its coded values (or later its payload) here and gives the
  // block's memory to the next block, so that blocks waiting for their turn
  // (a slow block before them) do not hold up the reading and the sorting
  // of the blocks after them. The worker writes the payload here too when
  // it does not fit the block's memory. moved: own holds the job's data.
  Buffer<uint8_t> own;
  bool moved = false;
  std::size_t own_counted = 0;  // [drv] own.size() as the encoder's budget counts it
  Failure failure;          // [both]
  BlockReport report;       // [both]
  // [drv] Read by the driving thread only while it holds the job.
  bool sort_done = false;
  bool code_done = false;

  void stop() override { cancel.store(true, std::memory_order_relaxed); }

  uint8_t* coded() { return block.data() + room; }
  // The coded values once the sort phase is done, and the payload once the
  // code phase is.
  const uint8_t* values() { return moved ? own.data() : coded(); }
  const uint8_t* payload_data() const { return moved ? own.data() : block.data(); }

  // Room for at least want bytes of block (at most block_size), keeping the
  // len bytes read so far; false when the memory cannot be had.
  bool grow(int want) {
    if (want <= room) return true;
    int next = room > 0 ? room : kFirstRoom;
    while (next < want) next *= 2;
    if (next > block_size) next = block_size;
    Buffer<uint8_t> bigger;
    if (!bigger.reserve(2 * static_cast<std::size_t>(next) + kCodedSlack)) return false;
    if (len > 0) std::memcpy(bigger.data(), block.data(), static_cast<std::size_t>(len));
    block = std::move(bigger);
    room = next;
    return true;
  }

  void run(WorkerScratch& base) override {
    auto& s = static_cast<EncodeScratch&>(base);
    if (!s.ready(len)) {
      failure.status = Status::kOutOfMemory;
      return;
    }
    if (phase == Phase::kSort) {
      sort_and_recode(s);
    } else {
      range_code(s);
    }
  }

  // The sort phase. A block whose two-stage sort gives up comes back at
  // once, before its doubling sort, so that the driving thread can stop the
  // later blocks' two-stage sorts without delay; it is then sorted again in
  // the doubling-sort mode.
  void sort_and_recode(EncodeScratch& s) {
    // The fallback block's sort time covers its abandoned two-stage sort.
    if (!(doubling && gave_up)) report.sort_ms = 0;
    const SortPlan plan{doubling, &cancel, any_exact_sort, gave_up};
    BlockFacts facts{crc_done, crc, period_known, periodic};
    Prepared p;
    StageTimes t{settings->clock_ms};
    const Failure f = prepare(coded(), block.data(), len, plan, settings->check, s.prep, &facts, &p, &t);
    crc_done = facts.crc_known;
    crc = facts.crc;
    period_known = facts.period_known;
    periodic = facts.periodic;
    report.sort_ms += t.sort_ms;
    cancelled = p.cancelled;
    if (p.cancelled || p.gave_up) {
      gave_up = p.gave_up;
      return;
    }
    if (f.status != Status::kOk) {
      failure = f;
      return;
    }
    report.mtf_ms = t.mtf_ms;
    report.rle_ms = t.rle_ms;
    primary = p.primary;
    coded_len = p.coded_len;
    rle_flag = p.rle_flag;
  }

  void range_code(EncodeScratch& s) {
    Histories hist = start_hist;
    auto* dst = reinterpret_cast<uint8_t*>(s.prep.table.data());
    StageTimes t{settings->clock_ms};
    const Failure f = code(dst, values(), coded_len, *s.model, hist, &payload_len, &t);
    report.range_ms = t.range_ms;
    if (f.status != Status::kOk) {
      failure = f;
      return;
    }
    // The coded values are spent: the payload takes their memory. The
    // block's memory holds every payload but those of values that cost more
    // than 16 bits each on average; its own memory may have to grow.
    const auto size = static_cast<std::size_t>(payload_len);
    if (!moved && size > block.size()) moved = true;
    if (moved && !own.reserve(size)) {
      failure.status = Status::kOutOfMemory;
      return;
    }
    std::memcpy(moved ? own.data() : block.data(), dst, size);
  }
};

}  // namespace

struct Encoder::Impl {
  EngineSettings settings;
  ReportSink* sink = nullptr;
  int block_size = 0;
  // Blocks in flight: read and not yet handed out. Of them, at most
  // max_blocks hold a block's memory (2 * room + kCodedSlack bytes): those
  // being read or sorted, and those whose data stays in it. The others hold
  // their coded values or their payload in their own memory, of which all
  // jobs together, spare ones included, keep at most own_budget bytes. So a
  // slow block holds up the output without holding up the workers.
  int max_jobs = 1;
  int max_blocks = 1;
  std::size_t own_budget = 0;
  std::size_t own_held = 0;  // the own memory of every job, spare ones included
  int blocks_held = 0;           // jobs holding a block's memory
  std::vector<Buffer<uint8_t>> free_blocks;  // block memory no job holds, at most max_blocks
  std::unique_ptr<WorkerPool> pool;
  std::vector<std::unique_ptr<EncodeJob>> spare;
  JobRing<EncodeJob> jobs;       // submitted, in file order, oldest first; at most max_jobs
  EncodeJob* filling = nullptr;  // the block being read
  long long next_seq = 0;
  long long accepted = 0;      // blocks before this one have their sort settled
  // The first block (in file order) whose two-stage sort is known to have
  // given up, from the blocks whose sort has come back so far. Every later
  // block has an earlier give-up whatever the blocks before it do, so it
  // takes the doubling-sort mode; once every block up to it is settled, it
  // is the fallback block of the file.
  long long fallback_at = -1;
  Histories hist;              // at the start of block `accepted`
  uint8_t header[kRecordHeaderSize];
  std::size_t header_size = 0, header_pos = 0;
  EncodeJob* out_job = nullptr;  // whose payload is being handed out
  std::size_t payload_pos = 0;
  uint8_t tag[kTagSize];
  std::size_t tag_size = 0, tag_pos = 0;
  bool tag_due = false;       // the tag of the record being handed out is still to be made
  uint32_t chain = 0;         // CRC-32C of the blocks handed out so far
  BlockTag tag_block;         // its fields, but for last
  bool input_ended = false;   // the end of the input has been given and consumed
  bool file_header_due = false;
  bool started = false;
  Failure failure;

  ~Impl() { clear(); }

  void clear() {
    pool.reset();  // drops the queued jobs, stops the running ones and waits for them
    for (EncodeJob* job : jobs) delete job;
    jobs.clear();
    delete filling;
    filling = nullptr;
    delete out_job;
    out_job = nullptr;
    spare.clear();
    free_blocks.clear();
    blocks_held = 0;
    own_held = 0;
  }

  bool doubling_for(long long seq) const {
    return settings.doubling_sort || (fallback_at >= 0 && fallback_at < seq);
  }

  // A job for the next block, with a block's memory: one given back by an
  // earlier block, or a new one that grows as the input arrives.
  EncodeJob* acquire() {
    EncodeJob* job = nullptr;
    if (!spare.empty()) {
      job = spare.back().release();
      spare.pop_back();
    } else {
      job = new (std::nothrow) EncodeJob();
      if (job == nullptr) return nullptr;
      job->block_size = block_size;
    }
    if (!free_blocks.empty()) {
      job->block = std::move(free_blocks.back());
      free_blocks.pop_back();
      job->room = static_cast<int>((job->block.size() - kCodedSlack) / 2);
    } else if (!job->grow(std::min(block_size, kFirstRoom))) {
      own_held -= job->own_counted;
      delete job;
      return nullptr;
    }
    ++blocks_held;
    return job;
  }

  // Brings own_held up to date with a job's own memory, after the driving
  // thread changed it or took the job back from a worker.
  void count_own(EncodeJob* job) {
    own_held = own_held - job->own_counted + job->own.size();
    job->own_counted = job->own.size();
  }

  // Gives a job's block memory to the blocks still to be read.
  void release_block(EncodeJob* job) {
    if (job->block.data() == nullptr) return;
    free_blocks.push_back(std::move(job->block));  // capacity max_blocks, taken in start
    job->block = Buffer<uint8_t>();
    job->room = 0;
    --blocks_held;
  }

  // Moves a job's data (size bytes at from: its coded values, or its
  // payload) to its own memory, which grows only within the budget, and
  // gives its block's memory to the next block. With no more jobs than
  // blocks, nothing would gain.
  void move_to_own(EncodeJob* job, const uint8_t* from, int size) {
    if (max_jobs == max_blocks || job->moved || job->failure.status != Status::kOk) return;
    const auto n = static_cast<std::size_t>(size);
    const std::size_t held = job->own.size();
    if (n > held) {
      // Grown in steps, so that data of similar sizes reuses memory.
      const std::size_t want = (n + kOwnStep - 1) / kOwnStep * kOwnStep;
      if (own_held - held + want > own_budget) return;
      const bool ok = job->own.reserve(want);
      count_own(job);
      if (!ok) return;  // the data stays in the block
    }
    std::memcpy(job->own.data(), from, n);
    job->moved = true;
    release_block(job);
  }

  void recycle(EncodeJob* job) {
    release_block(job);
    job->moved = false;
    // Memory the worker took beyond the budget is given back here.
    if (own_held > own_budget) {
      job->own = Buffer<uint8_t>();
      count_own(job);
    }
    job->failure = Failure{};
    job->report = BlockReport{};
    job->len = 0;
    job->sort_done = job->code_done = false;
    job->crc_done = false;
    job->period_known = job->periodic = false;
    keep_spare(spare, job);
  }

  // Sorts a block again in the doubling-sort mode: its two-stage sort gave
  // up, was stopped, or ran before an earlier block's give-up was known.
  void resort(EncodeJob* job) {
    job->phase = Phase::kSort;
    job->doubling = true;
    job->sort_done = false;
    job->cancel.store(false, std::memory_order_relaxed);
    pool->submit(job, job->seq);
  }

  void submit_sort(EncodeJob* job) {
    job->phase = Phase::kSort;
    job->doubling = doubling_for(job->seq);
    job->sort_done = false;
    job->code_done = false;
    job->cancel.store(false, std::memory_order_relaxed);
    pool->submit(job, job->seq);
  }

  // Takes finished jobs back (waiting for one when asked) and settles the
  // blocks in file order.
  void collect(bool wait) {
    for (Job* done = pool->take_done(wait); done != nullptr; done = pool->take_done(false)) {
      auto* job = static_cast<EncodeJob*>(done);
      if (job->phase == Phase::kSort) {
        if (job->failure.status == Status::kOk && !job->doubling && (job->gave_up || job->cancelled)) {
          if (job->gave_up && (fallback_at < 0 || job->seq < fallback_at)) {
            fallback_at = job->seq;
            if (!job->any_exact_sort) cancel_after(job->seq);
          }
          resort(job);
          continue;
        }
        job->sort_done = true;
        // A sort that no earlier block's give-up can undo: the block's
        // bytes are no longer needed.
        if (job->doubling || (job->any_exact_sort && !job->periodic)) {
          move_to_own(job, job->coded(), job->coded_len);
        }
      } else {
        job->code_done = true;
        count_own(job);
        move_to_own(job, job->block.data(), job->payload_len);
      }
    }
    settle();
  }

  // Later blocks still in their two-stage sort stop it: they will be sorted
  // in the doubling-sort mode.
  void cancel_after(long long seq) {
    for (EncodeJob* job : jobs) {
      if (job->seq > seq && job->phase == Phase::kSort && !job->doubling && !job->sort_done) {
        job->cancel.store(true, std::memory_order_relaxed);
      }
    }
  }

  void settle() {
    for (EncodeJob* job : jobs) {
      if (job->seq < accepted) continue;
      if (job->seq != accepted || !job->sort_done) return;
      if (job->failure.status != Status::kOk) {
        job->code_done = true;  // nothing more runs for it; it fails in its turn
        ++accepted;
        continue;
      }
      if (!job->doubling && doubling_for(job->seq) && (!job->any_exact_sort || job->periodic)) {
        // Sorted by the two-stage sort before an earlier block's give-up was
        // known: sort it again, as a one-thread run would have (a block
        // with one sorted order keeps it when nothing reports the sort).
        resort(job);
        return;
      }
      if (!job->doubling) {
        job->report.sort = BlockReport::Sort::kTwoStage;
      } else if (job->gave_up && job->seq == fallback_at) {
        job->report.sort = BlockReport::Sort::kFallback;
      } else {
        job->report.sort = BlockReport::Sort::kDoubling;
      }
      job->report.input_length = job->len;
      job->report.rle_used = job->rle_flag != 0;
      move_to_own(job, job->coded(), job->coded_len);
      job->start_hist = hist;
      advance_histories(hist, job->values(), job->coded_len);
      ++accepted;
      job->phase = Phase::kCode;
      pool->submit(job, job->seq);
    }
  }

  // Whether the block whose tag is due is the file's last; false while that
  // is not known yet (a full block with no input after it, before the end).
  bool last_known(bool* last) const {
    const bool more = !jobs.empty() || (filling != nullptr && filling->len > 0);
    *last = !more && (tag_block.length < block_size || input_ended);
    return more || *last;
  }

  // Copies pending bytes of one piece of the record into out; false when
  // out is full first.
  static bool put(OutBuffer& out, const uint8_t* src, std::size_t size, std::size_t* pos) {
    const std::size_t n = std::min(size - *pos, out.size - out.pos);
    if (n > 0) std::memcpy(out.data + out.pos, src + *pos, n);
    out.pos += n;
    *pos += n;
    return *pos == size;
  }

  // Hands out what is ready, in file order; false when out is full first.
  // A record goes out as its header, its payload and, in a tagged file, its
  // tag, which waits until it is known whether the block is the last.
  bool drain(OutBuffer& out) {
    for (;;) {
      if (!put(out, header, header_size, &header_pos)) return false;
      if (out_job != nullptr) {
        if (!put(out, out_job->payload_data(), static_cast<std::size_t>(out_job->payload_len), &payload_pos)) {
          return false;
        }
        // The job's work is done: what its tag needs is kept here, so that
        // a tag waiting for the next block holds no block memory.
        if (tag_due) {
          tag_block.number = static_cast<uint64_t>(out_job->seq);
          tag_block.length = out_job->len;
          tag_block.crc = out_job->crc;
          tag_block.state = histories_to_state(out_job->start_hist);
          tag_block.chained = true;
          tag_block.chain = chain;
        }
        // The chain runs through every block of a tagged file, those that
        // go untagged included.
        if (settings.check) chain = crc32c_combine(chain, out_job->crc, static_cast<uint64_t>(out_job->len));
        recycle(out_job);
        out_job = nullptr;
      }
      if (tag_due) {
        if (!last_known(&tag_block.last)) return true;
        put_tag(tag, tag_block);
        tag_size = static_cast<std::size_t>(tag_block.size());
        tag_pos = 0;
        tag_due = false;
      }
      if (!put(out, tag, tag_size, &tag_pos)) return false;
      if (jobs.empty() || !jobs.front()->code_done) return true;
      EncodeJob* job = jobs.front();
      jobs.pop_front();
      if (job->failure.status != Status::kOk) {
        failure = job->failure;
        recycle(job);
        return true;
      }
      // A tag never makes a payload longer than the longest a full block
      // can have, so that the file keeps within every bound a reader
      // knows; a block whose payload would pass it goes untagged.
      tag_due = settings.check && job->payload_len + kTagSize <= tagged_payload_limit(settings.block_factor);
      const int payload_length = job->payload_len + (tag_due ? kTagSize : 0);
      job->report.output_length = payload_length;
      job->report.tagged = tag_due;
      if (sink != nullptr) sink->block(job->report);
      put_record_header(header, BlockRecord{job->rle_flag, job->primary, payload_length});
      tag_block.block_factor = settings.block_factor;
      header_size = kRecordHeaderSize;
      header_pos = 0;
      out_job = job;
      payload_pos = 0;
      tag_size = tag_pos = 0;
    }
  }

  void submit_block() {
    EncodeJob* job = filling;
    jobs.push_back(job);  // within max_jobs: see compress
    filling = nullptr;
    job->settings = &settings;
    job->block_size = block_size;
    job->seq = next_seq++;
    job->gave_up = false;
    job->any_exact_sort = sink == nullptr && !settings.doubling_sort;
    submit_sort(job);
  }

  int in_flight() const { return static_cast<int>(jobs.size()) + (out_job != nullptr ? 1 : 0); }
};

std::size_t encoder_memory(const EngineSettings& settings) {
  const int factor = settings.block_factor == 0 ? kDefaultBlockFactor : settings.block_factor;
  const std::size_t n = static_cast<std::size_t>(block_size_of(factor));
  const std::size_t workers = static_cast<std::size_t>(std::max(1, settings.threads));
  const int blocks = max_blocks_of(static_cast<int>(workers));
  // Per worker: the last column, the rotation table, the doubling sort's
  // second table and the sort's own tables; per block holding a block's
  // memory: the block with its doubled copy, and its payload; and the own
  // memory of the blocks waiting for their turn.
  const std::size_t per_worker = n + kCodedSlack + 4 * n + 4 * n + sizeof(TwoStageWorkspace) +
                                 sizeof(LsSortWorkspace) + sizeof(Model);
  const std::size_t per_job = 2 * n + kCodedSlack + static_cast<std::size_t>(max_payload_length(static_cast<int64_t>(n)));
  return workers * per_worker + static_cast<std::size_t>(blocks) * per_job +
         (blocks > 1 ? own_budget_of(blocks, static_cast<int>(n)) : 0);
}

std::size_t Encoder::memory() const {
  const Impl& m = *impl_;
  std::size_t total = sizeof m;
  auto add = [&total](const EncodeJob* job) {
    if (job != nullptr) total += sizeof *job + job->block.size() + job->own.size();
  };
  for (const EncodeJob* job : m.jobs) add(job);
  for (const auto& job : m.spare) add(job.get());
  for (const Buffer<uint8_t>& block : m.free_blocks) total += block.size();
  add(m.filling);
  add(m.out_job);
  return total;
}

Encoder::Encoder() : impl_(std::make_unique<Impl>()) {}
Encoder::~Encoder() = default;

const Failure& Encoder::failure() const { return impl_->failure; }

Status Encoder::start(const EngineSettings& settings, ReportSink* sink) {
  Impl& m = *impl_;
  m.clear();
  m.failure = Failure{};
  m.started = false;
  EngineSettings s = settings;
  if (s.block_factor == 0) s.block_factor = kDefaultBlockFactor;
  if (s.block_factor < kMinBlockFactor || s.block_factor > kMaxBlockFactor || s.threads < 1 ||
      s.threads > kMaxThreads) {
    m.failure.status = Status::kBadParameter;
    return m.failure.status;
  }
  m.settings = s;
  m.sink = sink;
  m.block_size = block_size_of(s.block_factor);
  // One worker thread keeps everything on the calling thread.
  const int workers = s.threads == 1 ? 0 : s.threads;
  m.max_blocks = max_blocks_of(s.threads);
  m.max_jobs = s.threads == 1 ? 1 : 2 * m.max_blocks;
  if (!m.jobs.allocate(m.max_jobs)) {
    m.failure.status = Status::kOutOfMemory;
    return m.failure.status;
  }
  m.own_budget = own_budget_of(m.max_blocks, m.block_size);
  m.free_blocks.reserve(static_cast<std::size_t>(m.max_blocks));
  // Every job in the pool is in jobs too, which holds at most max_jobs; a
  // block taken back and submitted again (to be sorted again, or range
  // coded) is in the pool once at a time.
  m.pool.reset(new (std::nothrow) WorkerPool(workers, m.max_jobs, &make_encode_scratch, nullptr));
  const Status pool_status = m.pool != nullptr ? m.pool->start() : Status::kOutOfMemory;
  if (pool_status != Status::kOk) {
    m.pool.reset();
    m.failure.status = pool_status;
    return m.failure.status;
  }
  m.next_seq = 0;
  m.accepted = 0;
  m.fallback_at = -1;
  m.hist = Histories{};
  put_file_header(m.header, s.block_factor);
  m.header_size = kFileHeaderSize;
  m.header_pos = 0;
  m.payload_pos = 0;
  m.tag_size = m.tag_pos = 0;
  m.tag_due = false;
  m.chain = 0;
  m.input_ended = false;
  m.started = true;
  return Status::kOk;
}

Status Encoder::compress(InBuffer& in, OutBuffer& out, bool end, bool* finished) {
  Impl& m = *impl_;
  if (finished != nullptr) *finished = false;
  if (!m.started && m.failure.status == Status::kOk) m.failure.status = Status::kBadParameter;
  if (m.failure.status != Status::kOk) return m.failure.status;
  const auto n = static_cast<std::size_t>(m.block_size);
  for (;;) {
    m.collect(false);
    if (!m.drain(out)) return Status::kOk;  // out is full
    if (m.failure.status != Status::kOk) {
      m.clear();
      return m.failure.status;
    }
    if (in.pos < in.size) {
      if (m.filling == nullptr) {
        if (m.in_flight() >= m.max_jobs || m.blocks_held >= m.max_blocks) {
          m.collect(true);
          continue;
        }
        m.filling = m.acquire();
        if (m.filling == nullptr) {
          m.failure.status = Status::kOutOfMemory;
          continue;
        }
      }
      EncodeJob& job = *m.filling;
      if (job.len == job.room && !job.grow(job.room + 1)) {
        m.failure.status = Status::kOutOfMemory;
        continue;
      }
      const std::size_t take =
          std::min(static_cast<std::size_t>(job.room - job.len), in.size - in.pos);
      std::memcpy(job.block.data() + job.len, in.data + in.pos, take);
      in.pos += take;
      job.len += static_cast<int>(take);
      if (static_cast<std::size_t>(job.len) == n) m.submit_block();
      continue;
    }
    if (!end) return Status::kOk;
    m.input_ended = true;
    if (m.filling != nullptr) {
      if (m.filling->len > 0) {
        m.submit_block();
      } else {
        m.recycle(m.filling);
        m.filling = nullptr;
      }
      continue;
    }
    if (m.jobs.empty() && m.out_job == nullptr && m.header_pos == m.header_size && !m.tag_due &&
        m.tag_pos == m.tag_size) {
      if (finished != nullptr) *finished = true;
      return Status::kOk;
    }
    m.collect(true);
  }
}

}  // namespace tavik
