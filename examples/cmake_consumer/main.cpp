// Compresses a file with libtavik in one shot, writes the compressed bytes,
// decompresses them and checks the result.
//   cmake_roundtrip INPUT COMPRESSED_OUTPUT
#include <tavik.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: cmake_roundtrip INPUT COMPRESSED_OUTPUT\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string input{std::istreambuf_iterator<char>(in), {}};

  // The 0 pairs with the null params of the call below; a caller that sets block_factor passes
  // that value here.
  std::string packed(tavik_compress_bound(input.size(), 0), '\0');
  std::size_t packed_size = 0;
  int status = tavik_compress(packed.data(), packed.size(), &packed_size, input.data(),
                              input.size(), nullptr);
  if (status != TAVIK_OK) {
    std::fprintf(stderr, "compression: %s\n", tavik_error_message(status));
    return 1;
  }
  // Drops the unused tail of the worst-case room, so neither the file nor the decoder gets padding
  // zeros.
  packed.resize(packed_size);
  // The temporary stream closes at the end of this statement, which flushes the file.
  std::ofstream(argv[2], std::ios::binary) << packed;

  std::string back(input.size(), '\0');
  std::size_t back_size = 0;
  status = tavik_decompress(back.data(), back.size(), &back_size, packed.data(), packed.size(),
                            nullptr);
  // back keeps its full zero-filled length, so back_size needs its own check: for input 'a' plus a
  // zero byte, restoring only 'a' would still compare equal.
  if (status != TAVIK_OK || back_size != input.size() || back != input) {
    std::fprintf(stderr, "decompression: %s\n", tavik_error_message(status));
    return 1;
  }
  std::printf("tavik %s: %zu -> %zu bytes and back\n", tavik_version(), input.size(), packed_size);
  return 0;
}
