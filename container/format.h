// The compressed file: a 5-byte header ("TVK2" and the block factor), then one
// record per block: rle_flag (1 byte), primary_index (24-bit big-endian),
// payload_length (24-bit big-endian), payload. Nothing else: no trailer, no
// block count, no checksum. A block shorter than the block size is the last.
#pragma once

#include <cstdint>

namespace tavik {

inline constexpr char kMagic[4] = {'T', 'V', 'K', '2'};
inline constexpr int kFileHeaderSize = 5;
inline constexpr int kRecordHeaderSize = 7;

struct BlockRecord {
  int rle_flag = 0;        // 0 or 1 (any nonzero byte in a file reads as 1)
  int primary_index = 0;   // 24 bits
  int payload_length = 0;  // 24 bits
};

// The magic and the block factor.
void put_file_header(uint8_t* dst, int block_factor);
// The block factor of a file header, or 0 when the bytes are not one: another
// magic, or a factor the compressor never writes (outside 1 .. 10).
int parse_file_header(const uint8_t* src);

// A record's seven header bytes. Only the low 24 bits of the numbers are
// written; the caller refuses a payload longer than kMaxField24 first.
void put_record_header(uint8_t* dst, const BlockRecord& rec);
BlockRecord parse_record_header(const uint8_t* src);

}  // namespace tavik
