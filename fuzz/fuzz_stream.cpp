// Fuzz target: the streaming decoder fed in pieces. The first bytes choose
// the piece and room sizes, the rest is taken as a compressed file. Whatever
// the cutting, the decoder must give exactly what the one-shot function gives
// for the same bytes (the same status and the same output), with a report of
// every block on the way.
//
//   byte 0: largest input piece - 1 (1 .. 256 bytes)
//   byte 1: largest room - 1 (1 .. 256 bytes)
//   byte 2: seed of the piece sizes
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_util.h"

namespace {
constexpr std::size_t kRoom = std::size_t{1} << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t max_piece = std::size_t{data[0]} + 1;
  const std::size_t max_room = std::size_t{data[1]} + 1;
  uint32_t rng = data[2] * 2654435761u + 1;
  auto draw = [&](std::size_t most) {
    rng = rng * 1664525u + 1013904223u;
    return 1 + (rng >> 8) % most;
  };
  const uint8_t* file = data + 3;
  const std::size_t file_size = size - 3;

  tavik_params params;
  tavik_params_init(&params);
  params.threads = 1;
  static std::vector<uint8_t> whole(kRoom);
  std::size_t whole_size = 0;
  const int expected = tavik_decompress(whole.data(), kRoom, &whole_size, file, file_size, &params);
  if (expected == TAVIK_ROOM_TOO_SMALL) return 0;  // long outputs are the one-shot target's

  tavik_decoder* dec = tavik_decoder_create(&params);
  if (dec == nullptr) tavik_fuzz::broken("no decoder");
  long reports = 0;
  if (tavik_decoder_set_report(dec, tavik_fuzz::check_report, &reports) != TAVIK_OK) {
    tavik_fuzz::broken("a report refused before the first call");
  }
  static std::vector<uint8_t> streamed(kRoom);
  std::size_t produced = 0, pos = 0;
  uint8_t room[256];
  int status = TAVIK_OK;
  while (status == TAVIK_OK) {
    const std::size_t piece = std::min(file_size - pos, draw(max_piece));
    const int end = pos + piece == file_size ? 1 : 0;
    tavik_in_buffer in{file + pos, piece, 0};
    tavik_out_buffer out{room, draw(max_room), 0};
    status = tavik_decode(dec, &in, &out, end);
    if (in.pos > in.size || out.pos > out.size) tavik_fuzz::broken("a position past its buffer");
    if (produced + out.pos > kRoom) tavik_fuzz::broken("more output than the one-shot call gave");
    std::memcpy(streamed.data() + produced, room, out.pos);
    produced += out.pos;
    pos += in.pos;
  }
  tavik_decoder_free(dec);
  const int want = expected == TAVIK_OK ? TAVIK_FINISHED : expected;
  if (status != want) tavik_fuzz::broken("streamed status differs from the one-shot status");
  if (produced != whole_size || std::memcmp(streamed.data(), whole.data(), produced) != 0) {
    tavik_fuzz::broken("streamed bytes differ from the one-shot bytes");
  }
  return 0;
}
