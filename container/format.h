// The compressed file: a 5-byte header ("TVK2" and the block factor), then one
// record per block: rle_flag (1 byte), primary_index (24-bit big-endian),
// payload_length (24-bit big-endian), payload. Nothing else: no trailer, no
// block count, no checksum. A block shorter than block_size is the last.
#pragma once

#include <cstdint>
#include <cstdio>

namespace tavik {

inline constexpr char kMagic[4] = {'T', 'V', 'K', '2'};
inline constexpr int kFileHeaderSize = 5;
inline constexpr int kRecordHeaderSize = 7;
inline constexpr int kMaxField24 = 0xFFFFFF;

struct BlockRecord {
  int rle_flag;        // 0 or 1 (any nonzero byte in a file reads as 1)
  int primary_index;   // 24 bits
  int payload_length;  // 24 bits
};

// Big-endian 24-bit fields.
inline void put_be24(uint8_t* dst, uint32_t v) {
  dst[0] = static_cast<uint8_t>(v >> 16);
  dst[1] = static_cast<uint8_t>(v >> 8);
  dst[2] = static_cast<uint8_t>(v);
}
inline uint32_t get_be24(const uint8_t* src) {
  return (uint32_t{src[0]} << 16) | (uint32_t{src[1]} << 8) | uint32_t{src[2]};
}

// Writes the magic and the block factor. A write error ends the run with a
// message naming out_path.
void write_file_header(std::FILE* out, int factor);

// Writes one record. Only the low 24 bits of the two numbers are written;
// the caller refuses a payload longer than kMaxField24 first.
void write_block(const uint8_t* payload, int primary_index, int payload_length, int rle_flag,
                 std::FILE* out);

// Reads and tests the magic, then the block factor. A file shorter than 5
// bytes, with another magic, or with a factor outside 1 .. 10 is refused
// ("cannot process") before anything is sized from it.
int read_file_header(std::FILE* in);

// Reads one record and its payload into payload_buf (room payload_room bytes).
// Returns false at the end of the stream (the file ends at a record boundary).
// A record cut short, or a payload_length above payload_limit (the largest
// payload a block can have), ends the run with the damaged-file message.
bool read_block_record(std::FILE* in, uint8_t* payload_buf, int payload_limit, BlockRecord* rec);

// read_block_record in two steps that report a damaged record instead of
// ending the run, for a caller that first finishes the block before it.
enum class RecordStatus { kEnd, kOk, kDamaged };
// Reads a record's header; kOk only when payload_length <= payload_limit.
RecordStatus read_record_header(std::FILE* in, int payload_limit, BlockRecord* rec);
// Reads the payload of the record just read; false when the file ends first.
bool read_record_payload(std::FILE* in, uint8_t* payload_buf, const BlockRecord& rec);

}  // namespace tavik
