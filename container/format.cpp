#include "container/format.h"

#include <cstring>

#include "base/bytes.h"
#include "base/limits.h"

namespace tavik {

void put_file_header(uint8_t* dst, int block_factor) {
  std::memcpy(dst, kMagic, sizeof kMagic);
  dst[4] = static_cast<uint8_t>(block_factor);
}

int parse_file_header(const uint8_t* src) {
  if (std::memcmp(src, kMagic, sizeof kMagic) != 0) return 0;
  if (src[4] < kMinBlockFactor || src[4] > kMaxBlockFactor) return 0;
  return src[4];
}

void put_record_header(uint8_t* dst, const BlockRecord& rec) {
  dst[0] = static_cast<uint8_t>(rec.rle_flag);
  put_be24(dst + 1, static_cast<uint32_t>(rec.primary_index));
  put_be24(dst + 4, static_cast<uint32_t>(rec.payload_length));
}

BlockRecord parse_record_header(const uint8_t* src) {
  BlockRecord rec;
  rec.rle_flag = src[0] != 0 ? 1 : 0;
  rec.primary_index = static_cast<int>(get_be24(src + 1));
  rec.payload_length = static_cast<int>(get_be24(src + 4));
  return rec;
}

}  // namespace tavik
