// Decompression. A plain record is range decoded by the driving thread in
// file order, since its decoding needs the entropy coder's histories that
// only decoding the block before yields; so is the length of its run-length
// code, which tells whether the block is the last, so that nothing after it
// is read. Move-to-front decoding and the inverse transform depend on the
// block alone and run on the workers.
//
// A tagged record says all of that itself: its start state, its length and
// whether it is the last. Its whole decoding runs on a worker, which also
// checks the restored bytes against the tag's checksum; the driving thread
// checks, in file order, that the tags number the blocks one after another
// and that each start state is the state the block before left.
//
// Blocks are handed out in file order; a damaged record is reported after
// every block before it.
#include <algorithm>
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
  std::unique_ptr<Model> model;  // for tagged records, taken with the first

  // Room for a block of len bytes: the tables follow the blocks' length, so
  // a short file does not take block-sized ones.
  bool ready(int len) {
    return last_col.reserve(restore_last_col_room(len)) && table.reserve(restore_table_words(len));
  }
};

bool ready_model(DecodeScratch& s) {
  if (!s.model) s.model.reset(try_new<Model>());
  return s.model != nullptr;
}

std::unique_ptr<WorkerScratch> make_decode_scratch(const void*) {
  return std::unique_ptr<WorkerScratch>(try_new<DecodeScratch>());
}

BlockReport::Stage report_stage(BlockStage stage) {
  switch (stage) {
    case BlockStage::kNone: return BlockReport::Stage::kNone;
    case BlockStage::kRangeDecode: return BlockReport::Stage::kRangeDecode;
    case BlockStage::kRleDecode: return BlockReport::Stage::kRleDecode;
    case BlockStage::kIndexCheck: return BlockReport::Stage::kIndexCheck;
    case BlockStage::kInverse: return BlockReport::Stage::kInverse;
    case BlockStage::kCheck: return BlockReport::Stage::kCheck;
  }
  return BlockReport::Stage::kNone;
}

// One block on its way through a worker: after range and run-length
// decoding for a plain record; from its payload for a tagged one. The job is
// the driving thread's except while it is in the pool, when the worker
// running it has it: [in] fields are set by the driving thread and read-only
// in the pool, [out] ones are written by the worker and read by the driving
// thread once the job is back, [both] ones are written by either while it
// holds the job, [drv] ones are the driving thread's alone.
struct DecodeJob final : Job {
  const EngineSettings* settings = nullptr;  // [in]
  int block_size = 0;                        // [in]
  int primary_index = 0;                     // [in]
  // [both] The range-decoded values (coded of them), replaced by the
  // restored block (len bytes).
  Buffer<uint8_t> data;
  int coded = 0;     // [both] set here for a plain record, by the worker for a tagged one
  bool rle = false;  // [in] the values are run-length coded
  int len = 0;       // [both] as coded
  // [in] A tagged record: its payload (the coder's payload_len bytes, then
  // the tag) and the tag. The worker range decodes it from the tag's start
  // state, leaving in end_state the state after the block.
  bool tagged = false;
  Buffer<uint8_t> payload;
  int payload_len = 0;
  BlockTag tag;
  Histories start_state;
  Histories end_state;   // [both] tagged: set by the worker; plain: by the driving thread
  uint64_t number = 0;   // [drv] the block's number in the file
  uint64_t member = 0;   // [drv] the file's, in a concatenation (from 0)
  Failure failure;       // [both]
  bool reported = true;  // [both] a failure of the record itself has no report lines
  BlockReport report;    // [both]
  bool done = false;     // [drv]
  // [drv] The block is written only once the record after it agrees with
  // it (its tag's chain), or it is known to be its file's last.
  bool confirmed = false;
  bool member_first = false;  // [drv] the first block of its file (of a concatenation)
  bool member_last = false;   // [drv] the last block of its file
  bool run_start = false;     // [drv] the first block of a run: its start state is unknown
  // [in] an untagged block of a tagged file: its CRC-32C is wanted for the
  // chain, [out] and is here.
  bool want_crc = false;
  uint32_t crc = 0;

  void fail_at(Status status, BlockReport::Stage stage) {
    failure.status = status;
    report.failed_at = stage;
  }

  // A stage's failure as the job's; false when there is one.
  bool take(const BlockFailure& f) {
    if (f.status == Status::kOk) return true;
    fail_at(f.status, report_stage(f.stage));
    if (f.detail != 0) failure.detail = f.detail;
    return false;
  }

  StageTimes times() const { return StageTimes{settings->clock_ms}; }
  void add(const StageTimes& t) {
    report.sort_ms += t.sort_ms;
    report.mtf_ms += t.mtf_ms;
    report.rle_ms += t.rle_ms;
    report.range_ms += t.range_ms;
    report.inverse_ms += t.inverse_ms;
  }

  // Range decoding of the record's coder bytes (a tagged record's on its
  // worker, a plain one's on the driving thread) from hist, which is left at
  // the histories after the block; false when the block is damaged.
  bool read(const uint8_t* coder_bytes, int size, Model& model, Histories& hist, int* used = nullptr) {
    StageTimes t = times();
    BlockValues values;
    const BlockFailure f =
        read_values(data.data(), block_size, coder_bytes, size, rle, primary_index, model, hist, &values, &t, used);
    add(t);
    if (!take(f)) return false;
    coded = values.coded;
    len = values.len;
    report.output_length = len;
    return true;
  }

  void run(WorkerScratch& base) override {
    auto& s = static_cast<DecodeScratch&>(base);
    if (tagged) {
      if (!ready_model(s)) {
        failure.status = Status::kOutOfMemory;
        reported = false;
        return;
      }
      end_state = start_state;
      if (!read(payload.data(), payload_len, *s.model, end_state)) return;
    }
    if (!s.ready(len)) {
      failure.status = Status::kOutOfMemory;
      reported = false;
      return;
    }
    StageTimes t = times();
    uint32_t restored_crc = 0;
    const bool check = tagged || want_crc;
    const BlockFailure f = restore(data.data(), data.data(), BlockValues{coded, len}, rle, primary_index,
                                   s.last_col.data(), s.table.data(), &t, check ? &restored_crc : nullptr);
    add(t);
    if (!take(f)) return;
    if (tagged && (len != tag.length || restored_crc != tag.crc)) {
      fail_at(Status::kDamaged, BlockReport::Stage::kCheck);
    }
    if (want_crc) crc = restored_crc;
  }
};

}  // namespace

struct Decoder::Impl {
  EngineSettings settings;
  ReportSink* sink = nullptr;
  int max_jobs = 1;
  std::unique_ptr<WorkerPool> pool;
  std::vector<std::unique_ptr<DecodeJob>> spare;
  // In file order, oldest first: at most max_jobs in flight (out_job among
  // them) and one failure of a record after them.
  JobRing<DecodeJob> jobs;

  uint8_t file_header[kFileHeaderSize];
  std::size_t file_header_got = 0;
  int factor = 0;
  int block_size = 0;
  int payload_limit = 0;
  // A payload this long or longer carries no tag: its tag would have made it
  // longer than a tagged payload may be (tagged_payload_limit).
  int untaggable_from = 0;

  uint8_t rec_header[kRecordHeaderSize];
  std::size_t rec_header_got = 0;
  BlockRecord rec;
  Buffer<uint8_t> payload;
  std::size_t payload_got = 0;
  // The record just read whole, checked against the block before it, waits
  // for room among the jobs in flight.
  bool record_ready = false;
  BlockTag ready_tag;
  int ready_tag_size = 0;
  bool ready_could_carry = false;  // untagged, with room for a tag

  std::unique_ptr<Model> model;
  Histories hist;  // after the last plain record range decoded here

  // Tags, as the records of the current file (member) have shown them.
  bool tagged_file = false;          // a record carried a tag
  bool plain_could_carry = false;    // a record without a tag that had room for one
  uint64_t next_number = 0;          // the number the next record's tag must carry
  long long records_read = 0;
  bool member_chained = false;       // its tags carry the chain
  bool last_tagged = false;          // the record dispatched last carried a tag
  // The chain: CRC-32C of the member's blocks before the next record, when
  // known (an untagged block of a tagged file leaves it unknown until its
  // bytes are restored).
  uint32_t chain = 0;
  bool chain_known = true;
  // The block dispatched last, until the record after it (or the end of
  // the file) confirms it; it is not written before.
  DecodeJob* unconfirmed = nullptr;
  // The state the block handed out last leaves, which the next tagged block
  // must start from; unknown at the start of a run of records.
  Histories handed_state;
  bool handed_state_known = true;

  bool reading_done = false;  // no further record of this file is read
  bool ended = false;         // the last block of the file has been handed out
  bool first_member = true;   // the file being read is the input's first
  uint64_t member_index = 0;  // files of the input begun before this one
  // Where the failure lies: the file of the input and the block within it
  // (for a file header, block 0).
  uint64_t failed_member = 0;
  uint64_t failed_block = 0;
  bool trailing = false;      // finished at bytes that begin no file
  std::size_t trailing_held = 0;  // of them, consumed before they could be told
  // The first bytes of the next file, read as a record header before they
  // showed the magic: they are that file's header.
  uint8_t carried[kRecordHeaderSize];
  std::size_t carried_size = 0;
  DecodeJob* out_job = nullptr;
  std::size_t out_pos = 0;
  bool started = false;
  Failure failure;
  Failure failure_after_jobs;

  ~Impl() { clear(); }

  void clear() {
    pool.reset();  // drops the queued jobs, stops the running ones and waits for them
    for (DecodeJob* job : jobs) delete job;
    jobs.clear();
    delete out_job;
    out_job = nullptr;
    unconfirmed = nullptr;
    spare.clear();
  }

  bool run_mode() const { return settings.run_block_factor != 0 && first_member; }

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
    job->tagged = false;
    job->len = 0;
    job->number = next_number;
    job->member = member_index;
    job->confirmed = false;
    job->member_first = records_read == 0;
    job->member_last = false;
    job->run_start = records_read == 0 && run_mode();
    job->want_crc = false;
    if (!job->data.reserve(static_cast<std::size_t>(block_size) + kSlack)) {
      delete job;
      return nullptr;
    }
    return job;
  }

  void recycle(DecodeJob* job) { keep_spare(spare, job); }

  // Stores a job among those in flight; false, the job freed and the
  // failure queued, should the bound on them not have held.
  bool keep(DecodeJob* job) {
    if (jobs.size() < jobs.capacity()) {
      jobs.push_back(job);
      return true;
    }
    delete job;
    reading_done = true;
    record_ready = false;
    failure_after_jobs = {Status::kInternalError, 0, 0};
    return false;
  }

  // The block (counted from 1) a failure of the next record concerns.
  int next_block() const { return static_cast<int>(std::min<uint64_t>(next_number + 1, kMaxField24)); }

  // A record that cannot be read: it fails in its turn, without report
  // lines; a block before it that it was to confirm is not written.
  void queue_record_failure(Status status) {
    reading_done = true;
    record_ready = false;
    const Failure f{status, status == Status::kDamaged ? next_block() : 0, 0};
    DecodeJob* job = new (std::nothrow) DecodeJob();
    if (job == nullptr) {
      // Too little memory even to queue the failure: report that once the
      // blocks in flight are out.
      failure_after_jobs = {Status::kOutOfMemory, 0, 0};
      return;
    }
    job->failure = f;
    job->number = next_number;
    job->member = member_index;
    job->reported = false;
    job->done = true;
    job->confirmed = true;
    keep(job);
  }

  // A block that is not its file's last, just dispatched. In a file whose
  // tags carry the chain it waits for the record after it; elsewhere there
  // is nothing to wait for, and every block before a damaged record is
  // written.
  void hold(DecodeJob* job) {
    job->confirmed = !member_chained;
    unconfirmed = job;
  }

  // The chain through the untagged block dispatched last, once its bytes
  // are restored (unknown if they are not yet).
  void fold_unconfirmed() {
    if (unconfirmed == nullptr || !unconfirmed->want_crc) return;
    if (unconfirmed->done && unconfirmed->failure.status == Status::kOk) {
      chain = crc32c_combine(chain, unconfirmed->crc, static_cast<uint64_t>(unconfirmed->len));
    } else {
      chain_known = false;
    }
    unconfirmed->want_crc = false;  // folded (or given up) once
  }

  // The block dispatched last is confirmed; last: it ends its file.
  void confirm(bool last) {
    if (unconfirmed == nullptr) return;
    unconfirmed->confirmed = true;
    if (last) unconfirmed->member_last = true;
    unconfirmed = nullptr;
  }

  void collect(bool wait) {
    for (Job* done = pool->take_done(wait); done != nullptr; done = pool->take_done(false)) {
      static_cast<DecodeJob*>(done)->done = true;
    }
  }

  // The tag at the end of the payload just read, if it has one that belongs
  // to this file: its size, or 0.
  int read_tag(BlockTag* tag) const {
    if (!settings.read_tags) return 0;
    const int size = tag_at_end(payload.data(), static_cast<std::size_t>(rec.payload_length), tag);
    return size != 0 && tag->block_factor == factor ? size : 0;
  }

  // The record just read whole, against the file so far and the block
  // before it: every check that needs no decoding, its tag's chain through
  // that block among them. The block before is then confirmed (a record
  // without a chain has nothing more to check it with), and the record
  // waits for a job. false when the record is refused.
  bool check_record() {
    ready_tag_size = read_tag(&ready_tag);
    const bool tagged = ready_tag_size != 0;
    const bool chained = tagged && ready_tag.chained;
    ready_could_carry = false;
    // The chain through an untagged block of a tagged file takes its bytes.
    if (chained && unconfirmed != nullptr && unconfirmed->want_crc) {
      while (!unconfirmed->done) collect(true);
    }
    fold_unconfirmed();
    if (settings.read_tags && !tagged) {
      // A tag inside a payload means the record was read from the wrong
      // place (a length changed, bytes lost): no payload holds one.
      BlockTag inner;
      if (find_tag(payload.data(), static_cast<std::size_t>(rec.payload_length), &inner) >= 0) return false;
      ready_could_carry = rec.payload_length < untaggable_from;
      // In a tagged file every record carries a tag unless it had no room.
      if (ready_could_carry && (tagged_file || run_mode())) return false;
      if (ready_could_carry) plain_could_carry = true;
    }
    if (!tagged && run_mode() && records_read == 0) return false;  // a run cannot start without a state
    if (tagged) {
      if (plain_could_carry) return false;
      // A run of records starts at whichever block it starts with.
      if (run_mode() && records_read == 0) {
        if (settings.run_first_block >= 0 && ready_tag.number != static_cast<uint64_t>(settings.run_first_block)) {
          return false;
        }
        next_number = ready_tag.number;
      }
      if (ready_tag.number != next_number) return false;
      // Once a file's tags carry the chain, every tag of it does.
      if (member_chained && !chained) return false;
      if (chained) {
        if (run_mode() && records_read == 0) {
          if (settings.run_chain_known && ready_tag.chain != settings.run_chain) return false;
        } else if (chain_known && ready_tag.chain != chain) {
          return false;  // the blocks before are not the ones this record's file had
        }
        member_chained = true;
        chain = ready_tag.chain;
        chain_known = true;
      }
    }
    confirm(false);
    record_ready = true;
    return true;
  }

  // The record checked last goes to a job, in file order.
  void dispatch_record() {
    record_ready = false;
    last_tagged = ready_tag_size != 0;
    if (ready_tag_size != 0) {
      tagged_file = true;
      if (!dispatch_tagged(ready_tag, ready_tag_size, state_to_histories(ready_tag.state))) return;
      if (member_chained) {
        chain = crc32c_combine(chain, ready_tag.crc, static_cast<uint64_t>(ready_tag.length));
      }
    } else if (!dispatch_plain(!ready_could_carry && settings.read_tags)) {
      return;
    }
    ++records_read;
    ++next_number;
  }

  // A tagged record: the whole of its decoding runs on a worker.
  bool dispatch_tagged(const BlockTag& tag, int tag_size, const Histories& start) {
    DecodeJob* job = acquire();
    if (job == nullptr) {
      queue_record_failure(Status::kOutOfMemory);
      return false;
    }
    if (!keep(job)) return false;
    job->tagged = true;
    job->tag = tag;
    job->start_state = start;
    job->primary_index = rec.primary_index;
    job->rle = rec.rle_flag != 0;
    job->payload_len = rec.payload_length - tag_size;
    job->report.input_length = rec.payload_length;
    job->report.rle_used = job->rle;
    job->report.tagged = true;
    // The payload room moves to the job, and the job's earlier room (or
    // none) comes back for the next record.
    std::swap(job->payload, payload);
    if (tag.last) {
      reading_done = true;
      job->confirmed = job->member_last = true;
    } else {
      hold(job);
    }
    pool->submit(job);
    return true;
  }

  // A plain record: range and run-length decoding here, in file order, the
  // rest on a worker. Since the block's length is known here, so is the
  // last block, and nothing after it is read. want_crc: an untagged block
  // that may stand in a tagged file, whose chain then needs its bytes.
  bool dispatch_plain(bool want_crc) {
    // The state the block before left: in a tagged file, the record before
    // may have been decoded on a worker.
    if (tagged_file) {
      while (!jobs.empty() && !jobs.back()->done) collect(true);
      hist = !jobs.empty() ? jobs.back()->end_state : handed_state;
    }
    DecodeJob* job = acquire();
    if (job == nullptr) {
      queue_record_failure(Status::kOutOfMemory);
      return false;
    }
    if (!keep(job)) return false;
    job->primary_index = rec.primary_index;
    job->report.input_length = rec.payload_length;
    job->report.rle_used = rec.rle_flag != 0;
    job->want_crc = want_crc;
    job->done = true;  // unless it goes to a worker below
    job->confirmed = true;  // a block that fails here is reported, not written
    job->rle = rec.rle_flag != 0;
    // The block's length decides whether it is the last, so the run-length
    // code is measured here, in file order; it is expanded on the worker.
    int used = 0;
    const bool read = job->read(payload.data(), rec.payload_length, *model, hist, &used);
    job->end_state = hist;
    // An encoder's payload ends where its coder's bytes end: a tag's worth
    // of bytes left unread, which are no tag, is a tag that was damaged (or
    // a length that was), in a file that may have had tags.
    const bool range_decoded = read || job->report.failed_at != BlockReport::Stage::kRangeDecode;
    if (range_decoded && settings.read_tags && rec.payload_length - used >= kShortTagSize &&
        rec.payload_length - kShortTagSize < untaggable_from) {
      job->failure = Failure{};
      job->fail_at(Status::kDamaged, BlockReport::Stage::kRangeDecode);
      reading_done = true;
      return false;
    }
    if (!read) {
      reading_done = true;
      return false;
    }
    const int n = job->len;
    if (n != block_size) {
      reading_done = true;  // a short block is the last
      job->member_last = true;
    } else {
      hold(job);
    }
    job->done = false;
    pool->submit(job);
    return true;
  }

  // The record header just read whole begins with the magic: in a
  // concatenation, another file starts here. A plain file that ended on a
  // full block ends at it; a tagged one lacks its last block.
  bool next_file_in_record_header() {
    if (!settings.concatenated || std::memcmp(rec_header, kMagic, sizeof kMagic) != 0) return false;
    if (tagged_file) {
      queue_record_failure(Status::kDamaged);
      return true;
    }
    std::memcpy(carried, rec_header, rec_header_got);
    carried_size = rec_header_got;
    rec_header_got = 0;
    confirm(true);
    reading_done = true;
    if (jobs.empty() && out_job == nullptr) ended = true;  // a file of no blocks
    return true;
  }

  // Takes input into the current record; true when something was consumed.
  bool read_record(InBuffer& in) {
    if (rec_header_got < kRecordHeaderSize) {
      const std::size_t take = std::min(kRecordHeaderSize - rec_header_got, in.size - in.pos);
      std::memcpy(rec_header + rec_header_got, in.data + in.pos, take);
      in.pos += take;
      rec_header_got += take;
      if (rec_header_got < kRecordHeaderSize) return true;
      if (next_file_in_record_header()) return true;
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
      if (!check_record()) queue_record_failure(Status::kDamaged);
    }
    return true;
  }

  // The check of a finished block against the block before it: a tagged
  // block starts from the state that block left.
  void check_order(DecodeJob* job) {
    if (job->member_first) {
      handed_state = Histories{};
      handed_state_known = !job->run_start;
    }
    if (job->failure.status == Status::kOk && job->tagged && handed_state_known &&
        !(job->start_state == handed_state)) {
      job->fail_at(Status::kDamaged, BlockReport::Stage::kCheck);
    }
    if (job->failure.status == Status::kDamaged && job->failure.detail == 0) {
      job->failure.detail = static_cast<int>(std::min<uint64_t>(job->number + 1, kMaxField24));
    }
    handed_state = job->end_state;
    handed_state_known = true;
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
        const bool last = out_job->member_last;
        if (out_job == unconfirmed) {
          // Written before the record after it was read (a file without
          // the chain): nothing is left to confirm.
          fold_unconfirmed();
          unconfirmed = nullptr;
        }
        recycle(out_job);
        out_job = nullptr;
        if (last && jobs.empty()) {
          ended = true;  // whatever follows the last block is not the file's
          return true;
        }
      }
      if (jobs.empty()) {
        if (failure_after_jobs.status != Status::kOk) failure = failure_after_jobs;
        return true;
      }
      DecodeJob* job = jobs.front();
      if (!job->done) return true;
      if (!job->confirmed && job->failure.status == Status::kOk) {
        // Only what follows it can confirm it: a failure there means this
        // block need not be the file's own, and it is not written.
        if (jobs.size() == 1 && !reading_done) return true;
        jobs.pop_front();
        if (job == unconfirmed) unconfirmed = nullptr;
        recycle(job);
        continue;
      }
      jobs.pop_front();
      check_order(job);
      if (job->failure.status != Status::kOk) {
        if (job->reported && sink != nullptr) sink->block(job->report);
        failure = job->failure;
        failed_member = job->member;
        failed_block = job->number;
        if (job == unconfirmed) unconfirmed = nullptr;
        delete job;
        return true;
      }
      if (sink != nullptr) sink->block(job->report);
      out_job = job;
      out_pos = 0;
    }
  }

  // The file's header has been read, or a run of records begins.
  void begin_blocks(int block_factor) {
    factor = block_factor;
    block_size = block_size_of(factor);
    payload_limit = static_cast<int>(max_payload_length(block_size));
    untaggable_from = tagged_payload_limit(factor) - kTagSize + 1;
  }

  // A new file begins (the input's first, or the next of a concatenation).
  void begin_file() {
    file_header_got = 0;
    factor = 0;
    block_size = 0;
    rec_header_got = 0;
    payload_got = 0;
    record_ready = false;
    hist = Histories{};
    tagged_file = false;
    plain_could_carry = false;
    member_chained = false;
    last_tagged = false;
    chain = 0;
    chain_known = true;
    unconfirmed = nullptr;
    next_number = 0;
    records_read = 0;
    reading_done = false;
    ended = false;
  }

  // Reads the file header; false when more input is wanted first. At the
  // start of a later file of a concatenation, bytes that are not its magic
  // end the input's files there (trailing bytes), left in in where they
  // can be.
  void read_file_header(InBuffer& in, bool end) {
    if (carried_size > 0) {
      // The carried bytes hold the whole magic and up to three bytes after it.
      const std::size_t n = std::min<std::size_t>(carried_size, kFileHeaderSize);
      std::memcpy(file_header, carried, n);
      file_header_got = n;
      std::memmove(rec_header, carried + n, carried_size - n);
      const std::size_t after = carried_size - n;
      carried_size = 0;
      if (file_header_got == kFileHeaderSize) {
        header_read();
        rec_header_got = after;
      }
      return;
    }
    if (!first_member && file_header_got < sizeof kMagic) {
      const std::size_t avail = in.size - in.pos;
      const std::size_t have = std::min(sizeof kMagic - file_header_got, avail);
      // Fewer bytes than the magic, at the end of the input, begin no file.
      if (std::memcmp(in.data + in.pos, kMagic + file_header_got, have) != 0 ||
          (end && file_header_got + avail < sizeof kMagic)) {
        trailing = true;  // bytes that begin no file
        trailing_held = file_header_got;
        ended = true;
        reading_done = true;
        return;
      }
      if (file_header_got + avail < sizeof kMagic && !end) {
        // Too few bytes to tell yet: they are kept.
        std::memcpy(file_header + file_header_got, in.data + in.pos, avail);
        file_header_got += avail;
        in.pos += avail;
        return;
      }
    }
    const std::size_t take = std::min(kFileHeaderSize - file_header_got, in.size - in.pos);
    std::memcpy(file_header + file_header_got, in.data + in.pos, take);
    in.pos += take;
    file_header_got += take;
    if (file_header_got == kFileHeaderSize) header_read();
  }

  void header_read() {
    const int f = parse_file_header(file_header);
    if (f == 0) {
      // The first file is no tavik file; a later one that shows the magic
      // and a wrong block factor is a damaged one.
      failure.status = first_member ? Status::kNotTavik : Status::kDamaged;
      return;
    }
    begin_blocks(f);
  }

  int in_flight() const { return static_cast<int>(jobs.size()) + (out_job != nullptr ? 1 : 0); }
};

namespace {

// Blocks in flight at once: at several threads, two for each worker and two
// more, so that a slow block does not leave the workers without the next
// ones (the output goes in file order). Measured at -t8 against threads + 2:
// 0.94 of the wall time for 17 % more peak memory.
int max_jobs_of(int threads) { return threads == 1 ? 1 : 2 * threads + 2; }

}  // namespace

std::size_t decoder_memory(int block_factor, int threads) {
  const std::size_t n = static_cast<std::size_t>(block_size_of(block_factor));
  const std::size_t workers = static_cast<std::size_t>(std::max(1, threads));
  const auto jobs = static_cast<std::size_t>(max_jobs_of(static_cast<int>(workers)));
  const auto payload = static_cast<std::size_t>(max_payload_length(static_cast<int64_t>(n)));
  // Per worker: the inverse transform's tables and, for tagged records, a
  // model; per block in flight: its values and, tagged, its payload; the
  // payload being read and the model of plain records.
  const std::size_t per_worker = restore_last_col_room(int(n)) + sizeof(uint32_t) * restore_table_words(int(n)) +
                                 sizeof(Model);
  const std::size_t per_job = n + kSlack + payload;
  return workers * per_worker + jobs * per_job + payload + sizeof(Model);
}

std::size_t Decoder::memory() const {
  const Impl& d = *impl_;
  std::size_t total = sizeof d + d.payload.size() + (d.model ? sizeof(Model) : 0);
  auto add = [&total](const DecodeJob* job) {
    if (job != nullptr) total += sizeof *job + job->data.size() + job->payload.size();
  };
  for (const DecodeJob* job : d.jobs) add(job);
  for (const auto& job : d.spare) add(job.get());
  add(d.out_job);
  return total;
}

Decoder::Decoder() : impl_(std::make_unique<Impl>()) {}
Decoder::~Decoder() = default;

const Failure& Decoder::failure() const { return impl_->failure; }
bool Decoder::header_done() const { return impl_->factor != 0; }
int Decoder::block_factor() const { return impl_->factor; }
bool Decoder::trailing() const { return impl_->trailing; }
std::size_t Decoder::trailing_held() const { return impl_->trailing_held; }
void Decoder::failure_position(uint64_t* member, uint64_t* block) const {
  *member = impl_->failed_member;
  *block = impl_->failed_block;
}
std::size_t Decoder::carried() const { return impl_->carried_size; }
bool Decoder::file_tagged() const { return impl_->tagged_file; }
bool Decoder::file_crc(uint32_t* crc) const {
  const Impl& d = *impl_;
  // The chain is folded through every tagged record once it is dispatched;
  // an untagged last record would need its bytes.
  if (!d.member_chained || !d.chain_known || !d.last_tagged) return false;
  *crc = d.chain;
  return true;
}

Status Decoder::start(const EngineSettings& settings, ReportSink* sink) {
  Impl& d = *impl_;
  d.clear();
  d.failure = Failure{};
  d.failure_after_jobs = Failure{};
  d.started = false;
  if (settings.threads < 1 || settings.threads > kMaxThreads || settings.run_block_factor < 0 ||
      settings.run_block_factor > kMaxBlockFactor ||
      (settings.run_first_block >= 0 && static_cast<uint64_t>(settings.run_first_block) >= kTagNumbers)) {
    d.failure.status = Status::kBadParameter;
    return d.failure.status;
  }
  d.settings = settings;
  d.sink = sink;
  d.max_jobs = max_jobs_of(settings.threads);
  if (!d.jobs.allocate(d.max_jobs + 1)) {
    d.failure.status = Status::kOutOfMemory;
    return d.failure.status;
  }
  // Every job in the pool is in jobs, which holds at most max_jobs.
  d.pool.reset(new (std::nothrow) WorkerPool(settings.threads == 1 ? 0 : settings.threads,
                                             d.max_jobs, &make_decode_scratch, nullptr));
  const Status pool_status = d.pool != nullptr ? d.pool->start() : Status::kOutOfMemory;
  if (pool_status != Status::kOk) {
    d.pool.reset();
    d.failure.status = pool_status;
    return d.failure.status;
  }
  d.first_member = true;
  d.member_index = 0;
  d.failed_member = d.failed_block = 0;
  d.trailing = false;
  d.trailing_held = 0;
  d.carried_size = 0;
  d.begin_file();
  if (settings.run_block_factor != 0) d.begin_blocks(settings.run_block_factor);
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
      if (d.factor == 0) {  // a file header: no block was reached
        d.failed_member = d.member_index;
        d.failed_block = 0;
      }
      d.clear();
      return d.failure.status;
    }
    if (d.ended) {
      // In a concatenation, the next file may follow.
      if (d.settings.concatenated && !d.settings.one_file && !d.trailing &&
          (d.carried_size > 0 || in.pos < in.size || !end)) {
        if (d.carried_size == 0 && in.pos == in.size) return Status::kOk;  // more input wanted
        d.first_member = false;
        ++d.member_index;
        d.begin_file();
        continue;
      }
      if (finished != nullptr) *finished = true;
      return Status::kOk;
    }
    if (d.factor == 0 && !d.reading_done) {
      if (d.carried_size == 0 && in.pos == in.size) {
        if (!end) return Status::kOk;
        // The input ends inside the header; of a later file, after its
        // magic (before it, the bytes begin no file).
        if (!d.first_member && d.file_header_got < sizeof kMagic) {
          d.trailing = d.ended = d.reading_done = true;
          d.trailing_held = d.file_header_got;
          continue;
        }
        d.failure.status = d.first_member ? Status::kNotTavik : Status::kDamaged;
        continue;
      }
      d.read_file_header(in, end);
      continue;
    }
    if (d.record_ready) {
      if (d.in_flight() < d.max_jobs) {
        d.dispatch_record();
      } else {
        d.collect(true);
      }
      continue;
    }
    if (!d.reading_done && in.pos < in.size) {
      d.read_record(in);
      continue;
    }
    if (!d.reading_done) {
      if (!end) return Status::kOk;  // more input wanted
      if (d.rec_header_got > 0) {
        // The input ends inside a record; or, in a concatenation after a
        // plain file that ended on a full block, inside the next file's
        // header.
        if (d.settings.concatenated && !d.tagged_file && d.rec_header_got >= sizeof kMagic &&
            std::memcmp(d.rec_header, kMagic, sizeof kMagic) == 0 && d.rec_header_got >= kFileHeaderSize) {
          std::memcpy(d.carried, d.rec_header, d.rec_header_got);
          d.carried_size = d.rec_header_got;
          d.rec_header_got = 0;
          d.confirm(true);
          d.reading_done = true;
          if (d.jobs.empty() && d.out_job == nullptr) d.ended = true;
        } else {
          d.queue_record_failure(Status::kDamaged);
        }
      } else if (d.tagged_file && !d.settings.open_end) {
        // A tagged file ends only after the block its tag calls the last:
        // this one was cut at a record boundary.
        d.queue_record_failure(Status::kDamaged);
      } else {
        d.confirm(true);
        d.reading_done = true;  // the file ends at a record boundary
      }
      continue;
    }
    if (d.jobs.empty() && d.out_job == nullptr) {
      if (d.failure_after_jobs.status != Status::kOk) {
        d.failure = d.failure_after_jobs;
        continue;
      }
      d.ended = true;
      continue;
    }
    d.collect(true);
  }
}

}  // namespace tavik
