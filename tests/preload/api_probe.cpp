// One call of the C API in a process of its own, for the tests that make
// memory run out under it:
//   api_probe compress|decompress THREADS INPUT_FILE [OUTPUT_ROOM]
// calls tavik_compress or tavik_decompress on the file's bytes with THREADS
// worker threads, writes the status it returned to standard error as a
// decimal number and a newline, and, on TAVIK_OK, the result to standard
// output. Exits with 0 whenever the call returned; 2 on a usage or file
// error of its own.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tavik.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const bool compress = std::strcmp(argv[1], "compress") == 0;
  std::FILE* f = std::fopen(argv[3], "rb");
  if (f == nullptr) return 2;
  std::vector<unsigned char> src;
  unsigned char piece[1 << 16];
  for (std::size_t got; (got = std::fread(piece, 1, sizeof piece, f)) > 0;) {
    src.insert(src.end(), piece, piece + got);
  }
  std::fclose(f);

  tavik_params params;
  tavik_params_init(&params);
  params.block_factor = 0;
  params.threads = std::atoi(argv[2]);
  const std::size_t room =
      compress ? tavik_compress_bound(src.size(), 0) : (argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 0);
  std::vector<unsigned char> dst(room + 1);
  std::size_t size = 0;
  const int status = compress ? tavik_compress(dst.data(), room, &size, src.data(), src.size(), &params)
                              : tavik_decompress(dst.data(), room, &size, src.data(), src.size(), &params);
  std::fprintf(stderr, "%d\n", status);
  if (status == TAVIK_OK) std::fwrite(dst.data(), 1, size, stdout);
  return 0;
}
