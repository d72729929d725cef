// CRC-32C (the Castagnoli polynomial, reflected, as iSCSI, ext4 and
// SSE 4.2's crc32 instruction compute it) of the tags' checksums.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavik {

// The CRC-32C of data[0 .. size) continued from crc (0 to start a new one):
// crc32c(crc32c(0, a), b) == crc32c(0, a followed by b). "123456789" gives
// 0xE3069283. Uses the processor's crc32 instruction where it has one.
uint32_t crc32c(uint32_t crc, const uint8_t* data, std::size_t size);

}  // namespace tavik

namespace tavik {

// The CRC-32C of a followed by b, from crc_a = CRC-32C of a, crc_b = CRC-32C
// of b and the length of b: what lets a check of everything before a block
// be carried on from the blocks' own checks, without their bytes.
uint32_t crc32c_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b);

}  // namespace tavik
