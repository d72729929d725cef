#include "container/tag.h"

#include <cstring>

#include "base/crc32c.h"
#include "base/limits.h"

namespace tavik {

namespace {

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
  dst[4] = static_cast<uint8_t>((tag.last ? 1 : 0) | (tag.chained ? 2 : 0));
  dst[5] = static_cast<uint8_t>(tag.block_factor);
  put_be(dst + 6, static_cast<uint64_t>(tag.state), 2);
  put_be(dst + 8, tag.number, 5);
  put_be(dst + 13, static_cast<uint64_t>(tag.length), 3);
  put_be(dst + 16, tag.crc, 4);
  if (tag.chained) put_be(dst + 20, tag.chain, 4);
  const int checked = tag.size() - 4;
  put_be(dst + checked, crc32c(0, dst, static_cast<std::size_t>(checked)), 4);
}

int parse_tag(const uint8_t* src, std::size_t avail, BlockTag* tag) {
  if (avail < static_cast<std::size_t>(kShortTagSize) || std::memcmp(src, kTagMagic, sizeof kTagMagic) != 0) {
    return 0;
  }
  if ((src[4] & ~3u) != 0) return 0;
  const bool chained = (src[4] & 2) != 0;
  const int size = chained ? kTagSize : kShortTagSize;
  if (avail < static_cast<std::size_t>(size)) return 0;
  const int checked = size - 4;
  if (get_be(src + checked, 4) != crc32c(0, src, static_cast<std::size_t>(checked))) return 0;
  const int factor = src[5];
  if (factor < kMinBlockFactor || factor > kMaxBlockFactor) return 0;
  const auto state = static_cast<int>(get_be(src + 6, 2));
  const uint64_t length = get_be(src + 13, 3);
  const auto block_size = static_cast<uint64_t>(block_size_of(factor));
  const bool last = (src[4] & 1) != 0;
  if (state >= kTagStates || length == 0 || length > block_size || (!last && length != block_size)) {
    return 0;
  }
  tag->last = last;
  tag->block_factor = factor;
  tag->state = state;
  tag->number = get_be(src + 8, 5);
  tag->length = static_cast<int>(length);
  tag->crc = static_cast<uint32_t>(get_be(src + 16, 4));
  tag->chained = chained;
  tag->chain = chained ? static_cast<uint32_t>(get_be(src + 20, 4)) : 0;
  return size;
}

int tag_at_end(const uint8_t* payload, std::size_t size, BlockTag* tag) {
  if (size >= static_cast<std::size_t>(kTagSize) && parse_tag(payload + size - kTagSize, kTagSize, tag) == kTagSize) {
    return kTagSize;
  }
  if (size >= static_cast<std::size_t>(kShortTagSize) &&
      parse_tag(payload + size - kShortTagSize, kShortTagSize, tag) == kShortTagSize) {
    return kShortTagSize;
  }
  return 0;
}

std::ptrdiff_t find_tag(const uint8_t* src, std::size_t size, BlockTag* tag) {
  if (size < static_cast<std::size_t>(kShortTagSize)) return -1;
  const uint8_t* const end = src + size - kShortTagSize + 1;  // a tag may begin before here
  for (const uint8_t* p = src; p < end;) {
    const void* hit = std::memchr(p, kTagMagic[0], static_cast<std::size_t>(end - p));
    if (hit == nullptr) return -1;
    p = static_cast<const uint8_t*>(hit);
    if (parse_tag(p, static_cast<std::size_t>(src + size - p), tag) != 0) return p - src;
    ++p;
  }
  return -1;
}

}  // namespace tavik
