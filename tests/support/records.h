// Reading the layout of a compressed file: its header and block records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavik_test {

struct RecordInfo {
  std::size_t offset;  // of the record's first byte in the file
  int rle_flag;
  int primary_index;
  int payload_length;
  std::size_t end() const { return offset + 7 + static_cast<std::size_t>(payload_length); }
};

struct FileLayout {
  bool ok = false;          // magic present and the records tile the file exactly
  int block_factor = -1;
  std::vector<RecordInfo> records;
};

// Splits a compressed file into its records without judging their contents.
inline FileLayout parse_layout(const std::string& file) {
  FileLayout layout;
  if (file.size() < 5 || file.compare(0, 4, "TVK2") != 0) return layout;
  auto byte = [&](std::size_t i) { return static_cast<int>(static_cast<uint8_t>(file[i])); };
  layout.block_factor = byte(4);
  std::size_t pos = 5;
  while (pos + 7 <= file.size()) {
    RecordInfo r{pos, byte(pos), byte(pos + 1) << 16 | byte(pos + 2) << 8 | byte(pos + 3),
                 byte(pos + 4) << 16 | byte(pos + 5) << 8 | byte(pos + 6)};
    if (r.end() > file.size()) return layout;
    layout.records.push_back(r);
    pos = r.end();
  }
  layout.ok = pos == file.size();
  return layout;
}

}  // namespace tavik_test
