// Fuzz target: arbitrary bytes compressed, then decompressed; the result must
// be the input itself, in a file whose records tile it exactly, and
// compressing through the streaming encoder in pieces (with a report of every
// block) must give the same bytes as the one-shot function.
//
// The first byte chooses the run, the rest is the data:
//   bit 0  sort with the doubling sort from the start (-s)
//   bit 1  repeat the data to 8 KiB first: periodic blocks are what make the
//          two-stage sort give up and fall back to the doubling sort
//   bits 2 .. 7  largest input piece and room of the streaming pass - 1
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"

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

std::string streamed(const std::string& input, const tavik_params& params, std::size_t max_piece) {
  tavik_encoder* enc = tavik_encoder_create(&params);
  if (enc == nullptr) tavik_fuzz::broken("no encoder");
  long reports = 0;
  if (tavik_encoder_set_report(enc, tavik_fuzz::check_report, &reports) != TAVIK_OK) {
    tavik_fuzz::broken("a report refused before the first call");
  }
  std::string out;
  std::vector<char> room(max_piece);
  std::size_t pos = 0;
  int status = TAVIK_OK;
  for (std::size_t k = 0; status == TAVIK_OK; ++k) {
    const std::size_t piece = std::min(input.size() - pos, 1 + (k * 7919) % max_piece);
    tavik_in_buffer in{input.data() + pos, piece, 0};
    tavik_out_buffer o{room.data(), 1 + (k * 104729) % max_piece, 0};
    status = tavik_encode(enc, &in, &o, pos + piece == input.size() ? 1 : 0);
    out.append(room.data(), o.pos);
    pos += in.pos;
  }
  tavik_encoder_free(enc);
  if (status != TAVIK_FINISHED) tavik_fuzz::broken("streaming compression failed");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const uint8_t mode = size > 0 ? data[0] : 0;
  std::string input;
  if (size > 1) input.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((mode & 2) != 0 && !input.empty()) {
    while (input.size() < kTiledSize) input += input;
    input.resize(kTiledSize);
  }

  tavik_params params;
  tavik_params_init(&params);
  params.block_factor = 1;
  params.doubling_sort = (mode & 1) != 0 ? 1 : 0;
  params.threads = 1;
  std::string packed(tavik_compress_bound(input.size(), params.block_factor), '\0');
  std::size_t packed_size = 0;
  if (tavik_compress(packed.data(), packed.size(), &packed_size, input.data(), input.size(),
                     &params) != TAVIK_OK) {
    tavik_fuzz::broken("compression failed");
  }
  packed.resize(packed_size);
  if (!layout_is_exact(packed, params.block_factor)) {
    tavik_fuzz::broken("compressed records do not tile the file");
  }
  if (streamed(input, params, static_cast<std::size_t>((mode >> 2) & 63) + 1) != packed) {
    tavik_fuzz::broken("streamed compression differs from the one-shot bytes");
  }
  std::string restored(input.size(), '\0');
  std::size_t restored_size = 0;
  if (tavik_decompress(restored.data(), restored.size(), &restored_size, packed.data(),
                       packed.size(), &params) != TAVIK_OK) {
    tavik_fuzz::broken("decompression of a fresh file failed");
  }
  restored.resize(restored_size);
  if (restored != input) tavik_fuzz::broken("restored bytes differ from the input");
  return 0;
}
