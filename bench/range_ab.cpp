// The range coder of two source trees timed against each other in one
// process, so that the machine's drift between runs, which moves whole runs
// of a benchmark by several per cent, falls on both alike. Each file's coded
// values (coder_values.h) are range-coded block by block with both sides'
// loops, in file order with the histories running on; in each round every
// block is coded by both sides in turn, the side that goes first changing
// from round to round. Both sides must give the same payloads, histories
// and values. Printed per file: the median over the rounds of each side's
// nanoseconds per value, and the median, least and largest of the per-round
// ratios b / a. Built and run by bench/range_ab.sh, which says which trees
// the two sides come from.
//
//   range_ab [-r ROUNDS] FILE...
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "bench_files.h"
#include "coder_values.h"

void* range_ab_a_new_model();
void range_ab_a_delete_model(void* model);
int range_ab_a_encode(uint8_t* dst, const uint8_t* src, int n, void* model, int* hist);
int range_ab_a_decode(uint8_t* dst, int room, const uint8_t* src, int length, void* model,
                      int* hist);
void* range_ab_b_new_model();
void range_ab_b_delete_model(void* model);
int range_ab_b_encode(uint8_t* dst, const uint8_t* src, int n, void* model, int* hist);
int range_ab_b_decode(uint8_t* dst, int room, const uint8_t* src, int length, void* model,
                      int* hist);

namespace {

using Bytes = std::vector<uint8_t>;
using Hist = std::array<int, 6>;
using tavik_bench::seconds_since;

struct Side {
  int (*encode)(uint8_t*, const uint8_t*, int, void*, int*);
  int (*decode)(uint8_t*, int, const uint8_t*, int, void*, int*);
  void* model;
};

// Room for a block's payload: more than any tree's bound on it.
std::size_t payload_room(std::size_t values) { return 4 * values + 64; }

struct Figures {
  double a, b, ratio, least, largest;  // medians of ns per value; ratios b / a
};

Figures figures(std::vector<double> a, std::vector<double> b, std::size_t values) {
  std::vector<double> ratios;
  for (std::size_t r = 0; r < a.size(); ++r) ratios.push_back(b[r] / a[r]);
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double per_value = 1e9 / double(values);
  return {median(a) * per_value, median(b) * per_value, median(ratios),
          *std::min_element(ratios.begin(), ratios.end()),
          *std::max_element(ratios.begin(), ratios.end())};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 9;
  int first = 1;
  if (!tavik_bench::rounds_and_files(argc, argv, "range_ab", rounds, first)) return 1;
#if defined(__x86_64__) || defined(__i386__)
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("bmi2")) {
    std::fprintf(stderr, "range_ab times the AVX2 loops: this processor has no AVX2\n");
    return 1;
  }
#endif
  Side sides[2] = {{range_ab_a_encode, range_ab_a_decode, range_ab_a_new_model()},
                   {range_ab_b_encode, range_ab_b_decode, range_ab_b_new_model()}};
  if (sides[0].model == nullptr || sides[1].model == nullptr) {
    std::fprintf(stderr, "out of memory\n");
    return 1;
  }
  std::printf("| file | values | decode a ns/value | decode b ns/value |"
              " decode b/a (least .. largest) | encode a ns/value | encode b ns/value |"
              " encode b/a (least .. largest) |\n");
  std::printf("|---|---:|---:|---:|---|---:|---:|---|\n");
  for (int f = first; f < argc; ++f) {
    Bytes data;
    if (!tavik_bench::read_file(argv[f], data) || data.empty()) {
      std::fprintf(stderr, "cannot read %s\n", argv[f]);
      continue;
    }
    const std::vector<Bytes> blocks = tavik_bench::coder_values(data);
    std::size_t values = 0;
    for (const Bytes& b : blocks) values += b.size();
    // Payloads by side a, with the histories at each block's start.
    std::vector<Bytes> payloads(blocks.size()), other(blocks.size());
    std::vector<int> lengths(blocks.size());
    std::vector<Hist> hist(blocks.size() + 1, Hist{});
    bool same = true;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      payloads[i].resize(payload_room(blocks[i].size()));
      other[i].resize(payloads[i].size());
      Hist h = hist[i];
      lengths[i] = sides[0].encode(payloads[i].data(), blocks[i].data(), int(blocks[i].size()),
                                   sides[0].model, h.data());
      hist[i + 1] = h;
    }
    std::vector<double> encode[2], decode[2];
    Bytes out(std::size_t(tavik_bench::kCoderBlockSize) + 64);
    for (int r = 0; r < rounds; ++r) {
      double enc[2] = {0, 0}, dec[2] = {0, 0};
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        for (int turn = 0; turn < 2; ++turn) {
          const int s = turn ^ (r & 1);
          Hist h = hist[i];
          auto start = std::chrono::steady_clock::now();
          const int length = sides[s].encode(other[i].data(), blocks[i].data(),
                                             int(blocks[i].size()), sides[s].model, h.data());
          enc[s] += seconds_since(start);
          same = same && length == lengths[i] && h == hist[i + 1] &&
                 std::memcmp(other[i].data(), payloads[i].data(), std::size_t(length)) == 0;
          h = hist[i];
          start = std::chrono::steady_clock::now();
          const int n = sides[s].decode(out.data(), int(out.size()), payloads[i].data(),
                                        lengths[i], sides[s].model, h.data());
          dec[s] += seconds_since(start);
          same = same && n == int(blocks[i].size()) && h == hist[i + 1] &&
                 std::equal(blocks[i].begin(), blocks[i].end(), out.begin());
        }
      }
      for (int s = 0; s < 2; ++s) {
        encode[s].push_back(enc[s]);
        decode[s].push_back(dec[s]);
      }
    }
    const Figures d = figures(decode[0], decode[1], values);
    const Figures e = figures(encode[0], encode[1], values);
    std::printf("| %s | %zu | %.2f | %.2f | %.3f (%.3f .. %.3f) | %.2f | %.2f |"
                " %.3f (%.3f .. %.3f) |%s\n",
                argv[f], values, d.a, d.b, d.ratio, d.least, d.largest, e.a, e.b, e.ratio,
                e.least, e.largest, same ? "" : " SIDES DIFFER");
    std::fflush(stdout);
  }
  range_ab_a_delete_model(sides[0].model);
  range_ab_b_delete_model(sides[1].model);
  return 0;
}
