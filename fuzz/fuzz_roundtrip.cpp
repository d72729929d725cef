// Fuzz target: arbitrary bytes compressed, then decompressed; the result must
// be the input itself, in a file whose records tile it exactly.
//
// The first byte chooses the run, the rest is the data:
//   bit 0  sort with the doubling sort from the start (-s)
//   bit 1  repeat the data to 8 KiB first: periodic blocks are what make the
//          two-stage sort give up and fall back to the doubling sort
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/harness.h"

namespace {

constexpr std::size_t kTiledSize = 8192;

// 5 + sum(7 + payload_length) == size, with the magic and the block factor.
bool layout_is_exact(const std::string& file, int block_factor) {
  if (file.size() < 5 || file.compare(0, 4, "TVK2") != 0) return false;
  if (static_cast<uint8_t>(file[4]) != block_factor) return false;
  std::size_t pos = 5;
  while (pos + 7 <= file.size()) {
    const std::size_t payload = std::size_t{static_cast<uint8_t>(file[pos + 4])} << 16 |
                                std::size_t{static_cast<uint8_t>(file[pos + 5])} << 8 |
                                std::size_t{static_cast<uint8_t>(file[pos + 6])};
    pos += 7 + payload;
  }
  return pos == file.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static tavik_fuzz::MemFile raw;
  static tavik_fuzz::MemFile packed;
  static tavik_fuzz::MemFile restored;
  const uint8_t mode = size > 0 ? data[0] : 0;
  std::string input;
  if (size > 1) input.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((mode & 2) != 0 && !input.empty()) {
    while (input.size() < kTiledSize) input += input;
    input.resize(kTiledSize);
  }
  raw.assign(reinterpret_cast<const uint8_t*>(input.data()), input.size());

  tavik_fuzz::RunOptions options;
  options.ls_sort = (mode & 1) != 0;
  options.block_factor = 1;
  if (tavik_fuzz::run_tavik(options, raw, packed) != 0) tavik_fuzz::broken("compression failed");
  if (!layout_is_exact(packed.contents(), options.block_factor)) {
    tavik_fuzz::broken("compressed records do not tile the file");
  }
  options.decode = true;
  if (tavik_fuzz::run_tavik(options, packed, restored) != 0) {
    tavik_fuzz::broken("decompression of a fresh file failed");
  }
  if (restored.contents() != input) tavik_fuzz::broken("restored bytes differ from the input");
  return 0;
}
