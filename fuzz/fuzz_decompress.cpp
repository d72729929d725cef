// Fuzz target: arbitrary bytes as a compressed file, decompressed in one
// shot. The result must be success or one of the refusals of a damaged file
// (or the room being too small: the room is kept small so that long outputs
// cost little), never a write outside the room; the sanitizers catch any
// read or write outside a buffer on the way.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_util.h"

namespace {
// Room for the restored bytes; anything longer is counted, not stored.
constexpr std::size_t kRoom = std::size_t{1} << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static std::vector<uint8_t> room(kRoom + 1);
  tavik_params params;
  tavik_params_init(&params);
  params.threads = 1;
  room[kRoom] = 0xA5;
  std::size_t restored = 0;
  const int status = tavik_decompress(room.data(), kRoom, &restored, data, size, &params);
  if (room[kRoom] != 0xA5) tavik_fuzz::broken("a write past the room");
  if (status == TAVIK_OK || tavik_fuzz::is_refusal(status)) {
    if (restored > kRoom) tavik_fuzz::broken("a size beyond the room");
  } else if (status == TAVIK_ROOM_TOO_SMALL) {
    if (restored <= kRoom) tavik_fuzz::broken("room too small, yet the size needed fits");
  } else {
    tavik_fuzz::broken("a status a damaged file cannot give");
  }
  return 0;
}
