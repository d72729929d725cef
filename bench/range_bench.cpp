// Throughput of the range coder alone on the values that the compressor
// would hand it for whole files: each file is cut into 1 MiB blocks, and each
// block goes through the doubling sort, move-to-front and run-length coding
// (as the encoder does where run-length coding is shorter). Then every block
// is range-coded in file order with one Model and the histories running on,
// and decoded back the same way; the best of several rounds is printed as
// nanoseconds per value and millions of values per second, with a checksum
// of the payloads so that two builds can be compared byte for byte.
//
//   range_bench [-r ROUNDS] FILE...
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "entropy/model.h"
#include "entropy/range_coder.h"

#include "bench_files.h"
#include "coder_values.h"

namespace {

using tavik_bench::coder_values;
using tavik_bench::read_file;
using tavik_bench::seconds_since;

using Bytes = std::vector<uint8_t>;

constexpr int kBlockSize = tavik_bench::kCoderBlockSize;

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  int first = 1;
  if (!tavik_bench::rounds_and_files(argc, argv, "range_bench", rounds, first)) return 1;
  const std::unique_ptr<tavik::Model> model(new (std::nothrow) tavik::Model());
  if (model == nullptr) {
    std::fprintf(stderr, "out of memory\n");
    return 1;
  }
  std::printf("| file | values | payload bytes | checksum | encode ns/value | decode ns/value |"
              " encode Mvalues/s | decode Mvalues/s |\n");
  std::printf("|---|---:|---:|---|---:|---:|---:|---:|\n");
  for (int a = first; a < argc; ++a) {
    Bytes data;
    if (!read_file(argv[a], data) || data.empty()) {
      std::fprintf(stderr, "cannot read %s\n", argv[a]);
      continue;
    }
    const std::vector<Bytes> blocks = coder_values(data);
    std::size_t values = 0;
    for (const Bytes& b : blocks) values += b.size();
    std::vector<Bytes> payloads(blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      payloads[i].resize(std::size_t(tavik::max_payload_length(int64_t(blocks[i].size()))));
    }
    Bytes decoded(kBlockSize + 64);
    double best_encode = 1e30, best_decode = 1e30;
    std::size_t payload_bytes = 0;
    uint64_t checksum = 0;
    bool ok = true;
    for (int round = 0; round < rounds; ++round) {
      tavik::Histories hist;
      std::vector<int> lengths(blocks.size());
      auto start = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        lengths[i] = tavik::range_encode_block(payloads[i].data(), blocks[i].data(),
                                               int(blocks[i].size()), *model, hist);
      }
      best_encode = std::min(best_encode, seconds_since(start));

      tavik::Histories dhist;
      start = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        const int n = tavik::range_decode_block(decoded.data(), int(decoded.size()),
                                                payloads[i].data(), lengths[i], *model, dhist);
        if (n != int(blocks[i].size())) ok = false;
      }
      best_decode = std::min(best_decode, seconds_since(start));

      payload_bytes = 0;
      checksum = 1469598103934665603u;  // FNV-1a over every payload
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        payload_bytes += std::size_t(lengths[i]);
        for (int j = 0; j < lengths[i]; ++j) checksum = (checksum ^ payloads[i][j]) * 1099511628211u;
      }
    }
    // Decoded once more, to check the values.
    {
      tavik::Histories dhist;
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        const int n = tavik::range_decode_block(decoded.data(), int(decoded.size()),
                                                payloads[i].data(), int(payloads[i].size()),
                                                *model, dhist);
        if (n != int(blocks[i].size()) ||
            !std::equal(blocks[i].begin(), blocks[i].end(), decoded.begin())) {
          ok = false;
        }
      }
    }
    const double v = double(values);
    std::printf("| %s | %zu | %zu | %016llx | %.2f | %.2f | %.1f | %.1f |%s\n", argv[a], values,
                payload_bytes, static_cast<unsigned long long>(checksum), best_encode * 1e9 / v,
                best_decode * 1e9 / v, v / best_encode / 1e6, v / best_decode / 1e6,
                ok ? "" : " NOT RESTORED");
    std::fflush(stdout);
  }
  return 0;
}
