// What the stage benchmarks (sort_bench, range_bench, mtf_bench) share:
// reading a whole input file, timing a stretch of work, and the command
// line "[-r ROUNDS] FILE...".
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tavik_bench {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Appends the bytes of the file at path to out; false when it cannot be read.
inline bool read_file(const char* path, std::vector<uint8_t>& out) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  uint8_t chunk[1 << 16];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
  std::fclose(f);
  return true;
}

// Reads "[-r ROUNDS] FILE..." into rounds (left as it is without -r) and
// the index of the first FILE; false, after printing the usage of the
// program name, when no FILE is given.
inline bool rounds_and_files(int argc, char** argv, const char* name, int& rounds, int& first) {
  first = 1;
  if (argc > 2 && std::strcmp(argv[1], "-r") == 0) {
    rounds = std::max(1, std::atoi(argv[2]));
    first = 3;
  }
  if (first < argc) return true;
  std::fprintf(stderr, "usage: %s [-r ROUNDS] FILE...\n", name);
  return false;
}

}  // namespace tavik_bench
