// Throughput of the move-to-front coder alone, in each form this processor
// runs, on the last columns that the compressor would hand it: each file is
// cut into 1 MiB blocks and each block sorted by the doubling sort. Every
// form codes the same columns both ways; the best of several rounds is
// printed as nanoseconds per byte, and a form whose output differs from the
// two-word form's is marked.
//
//   mtf_bench [-r ROUNDS] FILE...
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "bwt/ls_sort.h"
#include "recode/mtf.h"

#include "bench_files.h"

namespace {

using tavik_bench::read_file;
using tavik_bench::seconds_since;

using Bytes = std::vector<uint8_t>;
using Coder = void (*)(uint8_t*, const uint8_t*, int);

constexpr int kBlockSize = 1 << 20;

struct Form {
  const char* name;
  Coder encode, decode;
  bool runs;
};



// The last column of each block of data, one after the other.
Bytes last_columns(const Bytes& data, tavik::LsSortWorkspace& ws) {
  Bytes columns(data.size()), block(kBlockSize + 1);
  std::vector<int32_t> index(kBlockSize), group(kBlockSize);
  for (std::size_t at = 0; at < data.size(); at += kBlockSize) {
    const int n = int(std::min<std::size_t>(kBlockSize, data.size() - at));
    std::memcpy(block.data(), data.data() + at, std::size_t(n));
    if (tavik::ls_sort(columns.data() + at, block.data(), index.data(), group.data(), n, ws) < 0) {
      std::fprintf(stderr, "sort failed\n");
      std::exit(1);
    }
  }
  return columns;
}

// Codes every block of src with f into dst; returns the seconds taken.
double code_blocks(Coder f, uint8_t* dst, const uint8_t* src, std::size_t size) {
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < size; at += kBlockSize) {
    f(dst + at, src + at, int(std::min<std::size_t>(kBlockSize, size - at)));
  }
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  int first = 1;
  if (!tavik_bench::rounds_and_files(argc, argv, "mtf_bench", rounds, first)) return 1;
  const Form forms[] = {{"two-word", tavik::mtf_encode_words, tavik::mtf_decode_words, true},
                        {"ssse3", tavik::mtf_encode_ssse3, tavik::mtf_decode_ssse3, tavik::mtf_has_ssse3()},
                        {"avx512", tavik::mtf_encode_avx512, tavik::mtf_decode_avx512,
                         tavik::mtf_has_avx512()}};
  const std::unique_ptr<tavik::LsSortWorkspace> ws(new (std::nothrow) tavik::LsSortWorkspace());
  if (ws == nullptr) {
    std::fprintf(stderr, "out of memory\n");
    return 1;
  }
  std::printf("| file | bytes | form | encode ns/byte | decode ns/byte |\n|---|---:|---|---:|---:|\n");
  for (int a = first; a < argc; ++a) {
    Bytes data;
    if (!read_file(argv[a], data) || data.empty()) {
      std::fprintf(stderr, "cannot read %s\n", argv[a]);
      continue;
    }
    const Bytes columns = last_columns(data, *ws);
    Bytes expected(columns.size()), coded(columns.size()), back(columns.size());
    code_blocks(tavik::mtf_encode_words, expected.data(), columns.data(), columns.size());
    for (const Form& form : forms) {
      if (!form.runs) continue;
      double best_encode = 1e30, best_decode = 1e30;
      bool same = true;
      for (int round = 0; round < rounds; ++round) {
        best_encode = std::min(best_encode, code_blocks(form.encode, coded.data(), columns.data(), columns.size()));
        best_decode = std::min(best_decode, code_blocks(form.decode, back.data(), expected.data(), expected.size()));
        same = same && coded == expected && back == columns;
      }
      const double n = double(columns.size());
      std::printf("| %s | %zu | %s | %.2f | %.2f |%s\n", argv[a], columns.size(), form.name,
                  best_encode * 1e9 / n, best_decode * 1e9 / n, same ? "" : " DIFFERS");
      std::fflush(stdout);
    }
  }
  return 0;
}
