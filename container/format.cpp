#include "container/format.h"

#include <cstring>

#include "cli/messages.h"
#include "container/runtime.h"

namespace tavik {

namespace {

void write_bytes(const void* data, std::size_t size, std::FILE* out) {
  if (size != 0 && std::fwrite(data, 1, size, out) != size) {
    fail(kMsgCannotWrite, out_path.c_str());
  }
}

// Reads up to size bytes; a read error (as opposed to the end of the file)
// ends the run instead of passing for a short file.
std::size_t read_bytes(void* data, std::size_t size, std::FILE* in) {
  const std::size_t got = std::fread(data, 1, size, in);
  if (got != size && std::ferror(in)) fail(kMsgCannotRead, in_path.c_str());
  return got;
}

}  // namespace

void write_file_header(std::FILE* out, int factor) {
  uint8_t header[kFileHeaderSize];
  std::memcpy(header, kMagic, sizeof kMagic);
  header[4] = static_cast<uint8_t>(factor);
  write_bytes(header, sizeof header, out);
}

void write_block(const uint8_t* payload, int primary_index, int payload_length, int rle_flag,
                 std::FILE* out) {
  uint8_t header[kRecordHeaderSize];
  header[0] = static_cast<uint8_t>(rle_flag);
  put_be24(header + 1, static_cast<uint32_t>(primary_index));
  put_be24(header + 4, static_cast<uint32_t>(payload_length));
  write_bytes(header, sizeof header, out);
  write_bytes(payload, static_cast<std::size_t>(payload_length), out);
}

int read_file_header(std::FILE* in) {
  uint8_t header[kFileHeaderSize];
  const std::size_t got = read_bytes(header, sizeof header, in);
  // Too short for the magic and the factor, another magic, or a factor the
  // compressor never writes: not a file of ours.
  if (got < sizeof header || std::memcmp(header, kMagic, sizeof kMagic) != 0 || header[4] < 1 ||
      header[4] > 10) {
    fail(kMsgNotTavik, in_path.c_str());
  }
  return header[4];
}

RecordStatus read_record_header(std::FILE* in, int payload_limit, BlockRecord* rec) {
  uint8_t header[kRecordHeaderSize];
  const std::size_t got = read_bytes(header, sizeof header, in);
  if (got == 0) return RecordStatus::kEnd;  // the stream ends at a record boundary
  if (got < sizeof header) return RecordStatus::kDamaged;
  rec->rle_flag = header[0] != 0 ? 1 : 0;
  rec->primary_index = static_cast<int>(get_be24(header + 1));
  rec->payload_length = static_cast<int>(get_be24(header + 4));
  return rec->payload_length > payload_limit ? RecordStatus::kDamaged : RecordStatus::kOk;
}

bool read_record_payload(std::FILE* in, uint8_t* payload, const BlockRecord& rec) {
  const auto want = static_cast<std::size_t>(rec.payload_length);
  return read_bytes(payload, want, in) == want;
}

bool read_block_record(std::FILE* in, uint8_t* payload, int payload_limit, BlockRecord* rec) {
  const RecordStatus status = read_record_header(in, payload_limit, rec);
  if (status == RecordStatus::kEnd) return false;
  if (status == RecordStatus::kDamaged || !read_record_payload(in, payload, *rec)) {
    fail(kMsgDamaged, in_path.c_str());
  }
  return true;
}

}  // namespace tavik
