// Fuzz target: arbitrary bytes as a piece of a tagged file. tavik_find_record
// walks the record boundaries from the start, and each stretch between two
// boundaries found is decoded as a run of records (run_block_factor from
// the tag). Checked: every boundary lies inside the bytes, right after the
// 24 or 28 bytes of a tag that the search finds again from any offset up to their start and
// not from one past it; a search that finds nothing says where to resume;
// and the runs give success or a refusal of a damaged file, never more bytes
// than the room, and the same result one-shot and streamed.
//
//   byte 0: seed of the streaming pieces; the rest: the bytes searched
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_util.h"

namespace {

constexpr std::size_t kTag = TAVIK_TAG_SIZE;              // the longest tag
constexpr std::size_t kShortTag = TAVIK_SHORT_TAG_SIZE;   // the shortest
constexpr std::size_t kRoom = std::size_t{1} << 21;

struct Found {
  int status;
  std::size_t offset;
  unsigned long long block;
  int factor;
};

Found find(const uint8_t* src, std::size_t size) {
  Found f{0, 0, 0, 0};
  f.status = tavik_find_record(src, size, &f.offset, &f.block, &f.factor);
  return f;
}

// Decodes a run streamed in pieces; the status and the byte count.
int stream_run(const uint8_t* run, std::size_t size, int factor, uint32_t seed, std::size_t* produced,
               std::vector<uint8_t>& whole) {
  tavik_params params;
  tavik_params_init(&params);
  params.run_block_factor = factor;
  tavik_decoder* dec = tavik_decoder_create(&params);
  if (dec == nullptr) tavik_fuzz::broken("no decoder for a run");
  uint32_t rng = seed * 2654435761u + 7;
  auto draw = [&](std::size_t most) {
    rng = rng * 1664525u + 1013904223u;
    return 1 + (rng >> 8) % most;
  };
  std::size_t pos = 0;
  *produced = 0;
  uint8_t room[4096];
  int status = TAVIK_OK;
  while (status == TAVIK_OK) {
    const std::size_t piece = std::min(size - pos, draw(4096));
    tavik_in_buffer in{run + pos, piece, 0};
    tavik_out_buffer out{room, draw(sizeof room), 0};
    status = tavik_decode(dec, &in, &out, pos + piece == size ? 1 : 0);
    if (*produced + out.pos > whole.size() ||
        std::memcmp(room, whole.data() + *produced, out.pos) != 0) {
      tavik_fuzz::broken("a streamed run differs from the one-shot run");
    }
    *produced += out.pos;
    pos += in.pos;
  }
  tavik_decoder_free(dec);
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const uint32_t seed = data[0];
  const uint8_t* src = data + 1;
  const std::size_t n = size - 1;
  static std::vector<uint8_t> whole(kRoom);

  std::size_t at = 0;  // the boundary found last (0: the start of the bytes)
  bool at_boundary = false;
  for (int walked = 0; walked < 64; ++walked) {
    const Found f = find(src + at, n - at);
    if (f.status == TAVIK_NOT_FOUND) {
      const std::size_t left = n - at;
      if (f.offset != (left >= kTag ? left - (kTag - 1) : 0)) tavik_fuzz::broken("where to resume");
      break;
    }
    if (f.status != TAVIK_OK && f.status != TAVIK_FINISHED) tavik_fuzz::broken("a search status");
    if (f.offset < kShortTag || f.offset > n - at) tavik_fuzz::broken("a boundary outside the bytes");
    if (f.factor < 1 || f.factor > 10 || f.block < 1) tavik_fuzz::broken("a tag's fields");
    // A tag with the chain has its flag bit 1 set; the shorter one not.
    const std::size_t end = at + f.offset;
    const bool long_tag = f.offset >= kTag && src[end - kTag] == 0xB5 && (src[end - kTag + 4] & 2) != 0 &&
                          std::memcmp(src + end - kTag, "\xB5TAG", 4) == 0;
    const std::size_t tag = end - (long_tag ? kTag : kShortTag);
    // The same tag from its first byte and from halfway; not from past it.
    for (std::size_t from : {tag, at + (tag - at) / 2}) {
      const Found g = find(src + from, n - from);
      if (g.status != f.status || from + g.offset != at + f.offset || g.block != f.block ||
          g.factor != f.factor) {
        tavik_fuzz::broken("another result from an offset before the tag");
      }
    }
    const Found past = find(src + tag + 1, n - tag - 1);
    if (past.status != TAVIK_NOT_FOUND && tag + 1 + past.offset <= at + f.offset) {
      tavik_fuzz::broken("the tag found again from past its start");
    }
    // The records since the boundary before, as a run of their own.
    if (at_boundary) {
      tavik_params params;
      tavik_params_init(&params);
      params.run_block_factor = f.factor;
      std::size_t restored = 0;
      const std::size_t run_size = at + f.offset - at;
      const int status = tavik_decompress(whole.data(), kRoom, &restored, src + at, run_size, &params);
      if (status != TAVIK_OK && status != TAVIK_ROOM_TOO_SMALL && !tavik_fuzz::is_refusal(status)) {
        tavik_fuzz::broken("a status a run cannot give");
      }
      if (status != TAVIK_ROOM_TOO_SMALL) {
        if (restored > kRoom) tavik_fuzz::broken("a size beyond the room");
        std::size_t streamed = 0;
        const int s = stream_run(src + at, run_size, f.factor, seed, &streamed, whole);
        if (s != (status == TAVIK_OK ? TAVIK_FINISHED : status) || streamed != restored) {
          tavik_fuzz::broken("a streamed run ends otherwise than the one-shot run");
        }
      }
    }
    at += f.offset;
    at_boundary = true;
    if (f.status == TAVIK_FINISHED || at >= n) break;
  }
  return 0;
}
