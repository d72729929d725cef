/*
 * Packs a block's tag into fixed big-endian fields, reads it back with checks, and searches bytes
 * for one. put_tag and parse_tag rely on the same offsets, so they must change together. find_tag
 * uses parse_tag to tell a tag from bytes that merely start like one.
 */
#include "container/tag.h"

#include <cstring>

#include "base/crc32c.h"
#include "base/limits.h"

namespace tavik {

namespace {

constexpr int kCheckedBytes = kTagSize - 4;

// Big-endian numbers of width bytes.
void put_be(uint8_t* dst, uint64_t v, int width) {
  // With width 3, 0x010203 is shifted by 16, 8 and 0 and gives 01 02 03; bits above the width are
  // dropped.
  for (int i = 0; i < width; ++i) dst[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}
uint64_t get_be(const uint8_t* src, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | src[i];
  return v;
}

}  // namespace

int tagged_payload_limit(int block_factor) {
  // The payloads of the costliest blocks, coded as a file's first block.
  static constexpr int kLimit[kMaxBlockFactor] = {541612,  1083122, 1624641, 2166075, 2707640,
                                                  3249172, 3790672, 4332191, 4873675, 5415209};
  // The factor is not checked here, so the caller must pass 1 to 10.
  return kLimit[block_factor - 1];
}

void put_tag(uint8_t* dst, const BlockTag& tag) {
  std::memcpy(dst, kTagMagic, sizeof kTagMagic);
  dst[4] = tag.last ? 1 : 0;
  dst[5] = static_cast<uint8_t>(tag.block_factor);
  put_be(dst + 6, static_cast<uint64_t>(tag.state), 2);
  put_be(dst + 8, tag.number, 5);
  put_be(dst + 13, static_cast<uint64_t>(tag.length), 3);
  put_be(dst + 16, tag.crc, 4);
  // Comes last because it covers the 20 bytes written above.
  put_be(dst + 20, crc32c(0, dst, kCheckedBytes), 4);
}

bool parse_tag(const uint8_t* src, BlockTag* tag) {
  if (std::memcmp(src, kTagMagic, sizeof kTagMagic) != 0) return false;
  if (get_be(src + 20, 4) != crc32c(0, src, kCheckedBytes)) return false;
  if ((src[4] & ~1u) != 0) return false;
  const int factor = src[5];
  if (factor < kMinBlockFactor || factor > kMaxBlockFactor) return false;
  const auto state = static_cast<int>(get_be(src + 6, 2));
  const uint64_t length = get_be(src + 13, 3);
  const auto block_size = static_cast<uint64_t>(block_size_of(factor));
  const bool last = (src[4] & 1) != 0;
  if (state >= kTagStates || length == 0 || length > block_size || (!last && length != block_size)) {
    return false;
  }
  // Stored only once the checks have passed, so a false return leaves the caller's tag as it was.
  tag->last = last;
  tag->block_factor = factor;
  tag->state = state;
  tag->number = get_be(src + 8, 5);
  tag->length = static_cast<int>(length);
  tag->crc = static_cast<uint32_t>(get_be(src + 16, 4));
  return true;
}

std::ptrdiff_t find_tag(const uint8_t* src, std::size_t size, BlockTag* tag) {
  if (size < static_cast<std::size_t>(kTagSize)) return -1;
  // With size 24 this is src + 1: one start is tried, and parse_tag has its 24 bytes.
  const uint8_t* const end = src + size - kTagSize + 1;  // a tag may begin before here
  for (const uint8_t* p = src; p < end;) {
    const void* hit = std::memchr(p, kTagMagic[0], static_cast<std::size_t>(end - p));
    if (hit == nullptr) return -1;
    p = static_cast<const uint8_t*>(hit);
    if (parse_tag(p, tag)) return p - src;
    // Moves one byte, not a tag's length, since a tag may begin inside the bytes just rejected.
    ++p;
  }
  return -1;
}

}  // namespace tavik
