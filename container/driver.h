// The two block loops: they open the files, size the buffers, drive every
// block through the stages in order and print the -v progress report.
#pragma once

#include <cstdint>
#include <cstdio>

namespace tavik {

// Compresses in_path into out_path (run settings of container/runtime.h).
void compress_file();
// Decompresses in_path into out_path.
void decompress_file();

// Where the -v report goes (standard output when not set or null).
void set_report_stream(std::FILE* stream);
// Called after every block with the input bytes consumed so far (null: none).
void set_input_progress(void (*hook)(uint64_t bytes_consumed));

// The block loops over two open files.
void encode_blocks(std::FILE* in, std::FILE* out);
void decode_blocks(std::FILE* in, std::FILE* out);

}  // namespace tavik
