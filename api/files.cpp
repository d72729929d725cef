// Files as the readers of the public C interface see them: records, members
// (one tavik file each, one after another), the bytes after the last, and
// split plans. Every client asks these calls instead of reading record
// headers and tags itself, so that all of them give one verdict per file.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "base/crc32c.h"
#include "base/limits.h"
#include "container/format.h"
#include "container/tag.h"
#include "engine/engine.h"
#include "entropy/range_coder.h"
#include "include/tavik.h"

namespace {

using tavik::BlockTag;
using ull = unsigned long long;

// The first version of each struct that a caller fills the size of.
constexpr std::size_t kFirstRecordInfoSize = sizeof(tavik_record_info);
constexpr std::size_t kFirstMemberInfoSize = sizeof(tavik_member_info);

// Reads exactly size bytes at offset, or fewer at the end of the file; -1
// when the reader fails.
long long read_at(tavik_read_fn read, void* opaque, ull offset, void* dst, std::size_t size) {
  auto* p = static_cast<uint8_t*>(dst);
  std::size_t got = 0;
  while (got < size) {
    const long long n = read(opaque, offset + got, p + got, size - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(std::min<ull>(static_cast<ull>(n), size - got));
  }
  return static_cast<long long>(got);
}

bool is_magic(const uint8_t* p) { return std::memcmp(p, tavik::kMagic, sizeof tavik::kMagic) == 0; }

void fill_record(const tavik::BlockRecord& rec, tavik_record_info* info) {
  info->record_size = static_cast<ull>(tavik::kRecordHeaderSize) + static_cast<ull>(rec.payload_length);
  info->rle_flag = rec.rle_flag != 0 ? 1 : 0;
  info->primary_index = rec.primary_index;
  info->payload_length = rec.payload_length;
}

void fill_tag(const BlockTag& tag, int tag_size, tavik_record_info* info) {
  info->tagged = tag_size != 0;
  info->tag_size = tag_size;
  if (tag_size == 0) return;
  info->last = tag.last ? 1 : 0;
  info->block = tag.number;
  info->block_length = tag.length;
  info->start_state = tag.state;
  info->block_crc = tag.crc;
  info->chained = tag.chained ? 1 : 0;
  info->chain = tag.chain;
}

void clear_info(tavik_record_info* info) {
  const std::size_t size = info->size;
  std::memset(info, 0, sizeof *info);
  info->size = size;
}

// One record read through a reader: its header and the bytes where its tag
// would be. TAVIK_OK, TAVIK_DAMAGED when the file ends inside it or its
// payload is longer than a block's can be, TAVIK_READ_ERROR.
int read_record(tavik_read_fn read, void* opaque, ull at, int block_factor, tavik_record_info* info) {
  clear_info(info);
  uint8_t header[tavik::kRecordHeaderSize];
  const long long got = read_at(read, opaque, at, header, sizeof header);
  if (got < 0) return TAVIK_READ_ERROR;
  if (got < static_cast<long long>(sizeof header)) return TAVIK_DAMAGED;
  const tavik::BlockRecord rec = tavik::parse_record_header(header);
  fill_record(rec, info);
  if (rec.payload_length > tavik::max_payload_length(tavik::block_size_of(block_factor))) return TAVIK_DAMAGED;
  const std::size_t tail = std::min<std::size_t>(static_cast<std::size_t>(rec.payload_length), tavik::kTagSize);
  uint8_t end[tavik::kTagSize];
  const ull tail_at = at + info->record_size - tail;
  const long long got_tail = read_at(read, opaque, tail_at, end, tail);
  if (got_tail < 0) return TAVIK_READ_ERROR;
  if (got_tail < static_cast<long long>(tail)) return TAVIK_DAMAGED;
  BlockTag tag;
  int tag_size = tavik::tag_at_end(end, tail, &tag);
  if (tag_size != 0 && tag.block_factor != block_factor) tag_size = 0;
  fill_tag(tag, tag_size, info);
  return TAVIK_OK;
}

// The file header at offset: its block factor; 0 when the bytes there are
// no file header (or fewer than one), -1 when the magic is there with a
// block factor no compressor writes; TAVIK_READ_ERROR.
int read_file_header(tavik_read_fn read, void* opaque, ull offset) {
  uint8_t header[tavik::kFileHeaderSize];
  const long long got = read_at(read, opaque, offset, header, sizeof header);
  if (got < 0) return TAVIK_READ_ERROR;
  if (got < static_cast<long long>(sizeof tavik::kMagic) || !is_magic(header)) return 0;
  if (got < static_cast<long long>(sizeof header)) return -1;
  const int factor = tavik::parse_file_header(header);
  return factor != 0 ? factor : -1;
}

// What follows offset: the end, another member, or bytes that begin none.
int next_at(tavik_read_fn read, void* opaque, ull offset, int* next) {
  uint8_t magic[sizeof tavik::kMagic];
  const long long got = read_at(read, opaque, offset, magic, sizeof magic);
  if (got < 0) return TAVIK_READ_ERROR;
  if (got == 0) {
    *next = TAVIK_NEXT_END;
  } else {
    *next = got == static_cast<long long>(sizeof magic) && is_magic(magic) ? TAVIK_NEXT_MEMBER : TAVIK_NEXT_TRAILING;
  }
  return TAVIK_OK;
}

// Counts the output of a decoder without keeping it.
constexpr std::size_t kPiece = std::size_t{1} << 16;

// A plain member (or a tagged one with an untagged record, whose length only
// decoding tells) measured by decoding it.
int decode_member(tavik_read_fn read, void* opaque, ull offset, int threads, tavik_member_info* info) {
  tavik::EngineSettings settings;
  settings.threads = threads;
  settings.concatenated = true;
  settings.one_file = true;
  tavik::Decoder decoder;
  if (decoder.start(settings) != tavik::Status::kOk) return TAVIK_OUT_OF_MEMORY;
  std::vector<uint8_t> in_room(kPiece), out_room(kPiece);
  ull at = offset, produced = 0;
  bool end = false;
  for (;;) {
    const long long got = read_at(read, opaque, at, in_room.data(), in_room.size());
    if (got < 0) return TAVIK_READ_ERROR;
    end = got < static_cast<long long>(in_room.size());
    tavik::InBuffer in{in_room.data(), static_cast<std::size_t>(got), 0};
    for (;;) {
      tavik::OutBuffer out{out_room.data(), out_room.size(), 0};
      bool finished = false;
      const tavik::Status st = decoder.decompress(in, out, end, &finished);
      produced += out.pos;
      if (st != tavik::Status::kOk) {
        info->compressed_size = at + in.pos - offset;
        return st == tavik::Status::kRangeDecodeError ? TAVIK_RANGE_DECODE_ERROR : TAVIK_DAMAGED;
      }
      if (finished) {
        const ull member_end = at + in.pos - decoder.carried();
        const int factor = decoder.block_factor();
        const ull block = static_cast<ull>(tavik::block_size_of(factor));
        info->compressed_size = member_end - offset;
        info->content_size = produced;
        info->tagged = decoder.file_tagged() ? 1 : 0;
        uint32_t crc = 0;
        if (decoder.file_crc(&crc)) {
          info->chained = 1;
          info->checksum = crc;
        }
        info->blocks = (produced + block - 1) / block;
        return next_at(read, opaque, member_end, &info->next);
      }
      if (in.pos == in.size && out.pos < out.size) break;
    }
    at += static_cast<ull>(got);
    if (end) return TAVIK_DAMAGED;  // unreachable: the decoder finishes or fails at the end
  }
}

// The walk of one member by its records' headers and tags. Stops at the
// first record that carries no tag (*untagged), which decoding must measure.
struct MemberWalk {
  int block_factor = 0;
  ull end = 0;          // where the records walked so far end
  ull blocks = 0;
  ull content = 0;
  bool chained = false;
  uint32_t chain = 0;   // of the blocks walked
  bool whole = false;   // ended by the tag of its last block
  bool untagged = false;

  // Whether the tagged record rec can be the member's next: its number,
  // and the chain through the blocks walked when its tag carries one.
  bool follows(const tavik_record_info& rec) const {
    return rec.block == blocks && (blocks == 0 || chained == (rec.chained != 0)) &&
           (rec.chained == 0 || rec.chain == chain);
  }
  // Walks past it; whole when its tag says its block is the last.
  void take(const tavik_record_info& rec) {
    chained = rec.chained != 0;
    chain = tavik::crc32c_combine(chain, rec.block_crc, static_cast<uint64_t>(rec.block_length));
    blocks += 1;
    content += static_cast<ull>(rec.block_length);
    end += rec.record_size;
    whole = rec.last != 0;
  }
};

int walk_member(tavik_read_fn read, void* opaque, MemberWalk* w) {
  for (;;) {
    uint8_t probe[sizeof tavik::kMagic];
    const long long got = read_at(read, opaque, w->end, probe, sizeof probe);
    if (got < 0) return TAVIK_READ_ERROR;
    // The end of the file, or another member, at a record boundary: a
    // member without its last tag (an empty one when it has no record).
    if (got == 0 || (got == static_cast<long long>(sizeof probe) && is_magic(probe))) {
      w->whole = w->blocks == 0;
      return w->whole ? TAVIK_OK : TAVIK_DAMAGED;
    }
    tavik_record_info rec{};
    rec.size = sizeof rec;
    const int st = read_record(read, opaque, w->end, w->block_factor, &rec);
    if (st != TAVIK_OK) return st;
    if (!rec.tagged) {
      w->untagged = true;
      return TAVIK_OK;
    }
    if (!w->follows(rec)) return TAVIK_DAMAGED;
    w->take(rec);
    if (w->whole) return TAVIK_OK;
  }
}

}  // namespace

extern "C" {

int tavik_describe_record(const void* src, size_t size, int block_factor, tavik_record_info* info) {
  if (info == nullptr || info->size < kFirstRecordInfoSize || (src == nullptr && size != 0) ||
      block_factor < tavik::kMinBlockFactor || block_factor > tavik::kMaxBlockFactor) {
    return TAVIK_BAD_PARAMETER;
  }
  clear_info(info);
  const auto* p = static_cast<const uint8_t*>(src);
  if (size < static_cast<std::size_t>(tavik::kRecordHeaderSize)) return TAVIK_DAMAGED;
  const tavik::BlockRecord rec = tavik::parse_record_header(p);
  fill_record(rec, info);
  if (rec.payload_length > tavik::max_payload_length(tavik::block_size_of(block_factor)) ||
      size < info->record_size) {
    return TAVIK_DAMAGED;
  }
  BlockTag tag;
  int tag_size = tavik::tag_at_end(p + tavik::kRecordHeaderSize, static_cast<std::size_t>(rec.payload_length), &tag);
  if (tag_size != 0 && tag.block_factor != block_factor) tag_size = 0;
  fill_tag(tag, tag_size, info);
  return TAVIK_OK;
}

int tavik_describe_member(tavik_read_fn read, void* opaque, unsigned long long offset,
                          const tavik_params* params, tavik_member_info* info) {
  if (read == nullptr || info == nullptr || info->size < kFirstMemberInfoSize) return TAVIK_BAD_PARAMETER;
  int threads = 1;
  if (params != nullptr) {
    if (params->size < offsetof(tavik_params, threads) + sizeof(int) || params->threads < 0 ||
        params->threads > tavik::kMaxThreads) {
      return TAVIK_BAD_PARAMETER;
    }
    threads = params->threads == 0 ? tavik::cpu_count() : params->threads;
  }
  const std::size_t info_size = info->size;
  std::memset(info, 0, sizeof *info);
  info->size = info_size;
  info->offset = offset;
  try {
    const int factor = read_file_header(read, opaque, offset);
    if (factor == TAVIK_READ_ERROR) return factor;
    if (factor == 0) return TAVIK_NOT_TAVIK;
    if (factor < 0) return TAVIK_DAMAGED;
    info->block_factor = factor;
    MemberWalk w;
    w.block_factor = factor;
    w.end = offset + tavik::kFileHeaderSize;
    const int st = walk_member(read, opaque, &w);
    info->compressed_size = w.end - offset;
    info->blocks = w.blocks;
    info->content_size = w.content;
    info->tagged = w.blocks > 0 ? 1 : 0;
    if (st != TAVIK_OK) return st;
    if (w.untagged) {
      // Only decoding tells where a plain record's file ends; tags
      // before it are checked again on the way.
      return decode_member(read, opaque, offset, threads, info);
    }
    info->chained = w.chained ? 1 : 0;
    info->checksum = w.chained ? w.chain : 0;
    return next_at(read, opaque, w.end, &info->next);
  } catch (...) {
    return TAVIK_OUT_OF_MEMORY;
  }
}

int tavik_split_plan(tavik_read_fn read, void* opaque, unsigned long long file_size,
                     unsigned long long range_size, tavik_range* ranges, size_t capacity,
                     size_t* count, unsigned long long* data_end) {
  if (read == nullptr || count == nullptr || (ranges == nullptr && capacity != 0)) return TAVIK_BAD_PARAMETER;
  *count = 0;
  if (range_size == 0) range_size = 1;
  std::size_t n = 0;
  tavik_range current{};
  ull content = 0;         // restored bytes before the current range
  bool content_known = true;
  auto close_at = [&](ull at) {
    current.length = at - current.offset;
    if (n < capacity) ranges[n] = current;
    ++n;
    if (current.content_size == TAVIK_UNKNOWN_SIZE) {
      content_known = false;
    } else {
      content += current.content_size;
    }
    current = tavik_range{};
    current.offset = at;
    current.content_offset = content_known ? content : TAVIK_UNKNOWN_SIZE;
  };
  auto finish = [&](ull end) {
    current.last = 1;
    close_at(end);
    *count = n;
    if (data_end != nullptr) *data_end = end;
    return n > capacity ? TAVIK_ROOM_TOO_SMALL : TAVIK_OK;
  };
  // The rest of the file goes to the current range, whose decoding tells
  // what it holds (a plain member, a damaged or cut one).
  auto rest_of_file = [&]() {
    current.content_size = TAVIK_UNKNOWN_SIZE;
    return finish(file_size);
  };
  try {
    const int first = read_file_header(read, opaque, 0);
    if (first == TAVIK_READ_ERROR) return first;
    if (first == 0) return TAVIK_NOT_TAVIK;
    ull pos = 0;  // where the next member starts
    for (;;) {
      const int factor = read_file_header(read, opaque, pos);
      if (factor == TAVIK_READ_ERROR) return factor;
      if (factor == 0) {
        // Bytes that begin no file (or the end of the file).
        if (pos == 0) return TAVIK_NOT_TAVIK;
        return finish(pos);
      }
      if (factor < 0) return rest_of_file();
      if (pos > current.offset && pos - current.offset >= range_size) close_at(pos);
      MemberWalk w;
      w.block_factor = factor;
      w.end = pos + tavik::kFileHeaderSize;
      // The member's records, a range starting before any record that is
      // far enough from the range's start.
      for (;;) {
        if (w.end >= file_size) break;
        tavik_record_info rec{};
        rec.size = sizeof rec;
        const int st = read_record(read, opaque, w.end, factor, &rec);
        if (st == TAVIK_READ_ERROR) return st;
        if (st != TAVIK_OK || !rec.tagged) return rest_of_file();
        if (!w.follows(rec)) return rest_of_file();  // the range's decoding refuses it
        if (w.blocks > 0 && w.end - current.offset >= range_size) {
          close_at(w.end);
          current.block_factor = factor;
          current.first_block = w.blocks;
          current.chained = w.chained ? 1 : 0;
          current.chain = w.chain;
        }
        w.take(rec);
        current.content_size += static_cast<ull>(rec.block_length);
        if (w.whole) break;
      }
      if (!w.whole) {
        // The file ends, or another member begins, before this member's
        // last tag: its range's decoding reports it.
        if (w.blocks == 0 && w.end >= file_size) return finish(file_size);  // an empty member
        return rest_of_file();
      }
      pos = w.end;
      if (pos >= file_size) return finish(file_size);
    }
  } catch (...) {
    return TAVIK_OUT_OF_MEMORY;
  }
}

}  // extern "C"
