// The two block loops: they open the files, size the buffers, drive every
// block through the stages in order and print the -v progress report.
#pragma once

#include <cstdio>

namespace tavik {

// Compresses in_path into out_path (run settings of container/runtime.h).
void compress_file();
// Decompresses in_path into out_path.
void decompress_file();

// The block loops over two open files.
void encode_blocks(std::FILE* in, std::FILE* out);
void decode_blocks(std::FILE* in, std::FILE* out);

}  // namespace tavik
