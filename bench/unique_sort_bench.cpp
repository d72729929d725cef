// The rotation sort of aperiodic blocks, three ways on the same blocks: the
// doubling sort (ls_sort), the suffix-array path through libdivsufsort
// (unique_rotation_sort, the one in the library) and the same path through
// an induced-sorting suffix array (bench/sais.cpp). Blocks of 1 MiB and
// 5 MiB: text (the corpus, /usr/share/doc, /usr/include), shared libraries,
// and adversarial shapes. The counter ms_per_MiB is the time of one sort per
// MiB of block. Before timing, every block's three results are compared.
//
//   unique_sort_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/sais.h"
#include "bwt/ls_sort.h"
#include "bwt/period.h"
#include "bwt/unique_rotation_sort.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Appends the files under dir (sorted by path) whose name passes keep, or dir
// itself when it is a file, until out holds len bytes.
void gather(Bytes& out, const fs::path& dir, std::size_t len,
            const std::function<bool(const fs::path&)>& keep) {
  // Errors are taken through ec and not thrown. A missing directory leaves the list empty, and a
  // plain file given as dir makes the iterator's constructor fail, so the walk is skipped and only
  // the file itself is used, without asking keep.
  std::error_code ec;
  std::vector<fs::path> files;
  if (fs::is_regular_file(dir, ec)) files.push_back(dir);
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && keep(it->path())) files.push_back(it->path());
  }
  // Directory order is unspecified; sorting by path gives the same block on each run over the same
  // files.
  std::sort(files.begin(), files.end());
  for (const fs::path& p : files) {
    if (out.size() >= len) break;
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (f == nullptr) continue;
    uint8_t chunk[1 << 16];
    std::size_t n;
    // The length is tested before reading, and the last chunk is trimmed to fit. With len
    // 1,048,576 and 1,000,000 bytes held, a full chunk of 65,536 adds only 48,576.
    while (out.size() < len && (n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
      out.insert(out.end(), chunk, chunk + std::min(n, len - out.size()));
    std::fclose(f);
  }
}

// Compares the last extension with its dot, case included: "a.tar.gz" gives ".gz", and a name
// without a dot gives an empty string.
bool has_ext(const fs::path& p, std::initializer_list<const char*> exts) {
  const std::string e = p.extension().string();
  return std::any_of(exts.begin(), exts.end(), [&](const char* x) { return e == x; });
}

Bytes corpus(std::size_t len) {
  Bytes out;
  const char* dir = std::getenv("TAVIK_CORPUS");
  const fs::path base = dir != nullptr ? dir : TAVIK_DEFAULT_CORPUS;
  // Each call appends only what is still lacking, so later files matter only when the earlier ones
  // are too short. The result can still be shorter than len, which main checks.
  for (const char* name : {"large/bible.txt", "large/world192.txt"}) gather(out, base / name, len, [](auto&) { return true; });
  gather(out, base / "calgary", len, [](auto&) { return true; });
  return out;
}

Bytes docs(std::size_t len) {
  Bytes out;
  gather(out, "/usr/share/doc", len, [](const fs::path& p) {
    // These formats are mostly compressed or binary, and their bytes would make the block
    // something other than text.
    return !has_ext(p, {".gz", ".xz", ".bz2", ".png", ".jpg", ".gif", ".pdf", ".zip", ".woff", ".woff2", ".ico"});
  });
  return out;
}

Bytes headers(std::size_t len) {
  Bytes out;
  gather(out, "/usr/include", len, [](const fs::path& p) { return has_ext(p, {".h", ".hpp"}); });
  return out;
}

Bytes shared_libs(std::size_t len) {
  Bytes out;
  gather(out, "/usr/lib/x86_64-linux-gnu", len, [](const fs::path& p) {
    // The walk enters subdirectories, so the parent test keeps only libraries directly in this
    // one. Searching for ".so" anywhere in the path also accepts versioned names such as
    // libz.so.1, whose extension is ".1".
    return p.parent_path() == "/usr/lib/x86_64-linux-gnu" && p.string().find(".so") != std::string::npos;
  });
  return out;
}

// The standard fixes the output of mt19937 for a given seed, so the same arguments give the same
// block everywhere.
Bytes random_block(std::size_t len, unsigned alphabet, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(len);
  for (uint8_t& c : b) c = static_cast<uint8_t>(rng() % alphabet);
  return b;
}

Bytes all_equal_one_change(std::size_t len) {
  Bytes b(len, 'a');
  // The single different byte makes all rotations distinct while they still share very long runs.
  // Without it the block would have period 1 and main would skip it.
  b[len / 3] = 'b';
  return b;
}

Bytes period_one_change(std::size_t len, std::size_t p) {
  const Bytes unit = random_block(p, 256, 5);
  Bytes b(len);
  for (std::size_t i = 0; i < len; ++i) b[i] = unit[i % p];
  // Flipping the lowest bit is certain to change the byte, whatever the random unit holds, and so
  // breaks the repetition.
  b[len / 2] ^= 1;
  return b;
}

// Copies of one 20 000-byte random chunk, each with a few bytes changed.
Bytes near_repeats(std::size_t len) {
  std::mt19937 rng(9);
  const Bytes chunk = random_block(20000, 256, 8);
  Bytes b;
  // For 1 MiB this appends 53 copies, 1,060,000 bytes, and the resize below cuts off the excess.
  while (b.size() < len) {
    Bytes copy(chunk);
    for (int k = 0; k < 3; ++k) copy[rng() % copy.size()] = static_cast<uint8_t>(rng());
    b.insert(b.end(), copy.begin(), copy.end());
  }
  b.resize(len);
  return b;
}

struct Result {
  int primary_index;
  Bytes last_col;
};

// The scratch of one sort, sized once per block.
struct Work {
  // buf is the block with one extra byte after it, for ls_sort. doubled is the block twice over,
  // so the rotation starting at any r below len can be read as len consecutive bytes from doubled
  // + r.
  explicit Work(const Bytes& block)
      : len(static_cast<int>(block.size())), buf(block), doubled(block), last(block.size()),
        a(block.size()), b(block.size()) {
    buf.push_back(0);
    doubled.insert(doubled.end(), block.begin(), block.end());
  }
  int len;
  Bytes buf, doubled, last;
  std::vector<int32_t> a, b;
};

int run_ls(Work& w) {
  // Allocated on a thread's first call and then kept, so later sorts do not pay for it. The
  // comparison in main makes that first call before any timing.
  static thread_local tavik::LsSortWorkspace* ws = new tavik::LsSortWorkspace();
  return tavik::ls_sort(w.last.data(), w.buf.data(), w.a.data(), w.b.data(), w.len, *ws);
}

int run_divsufsort(Work& w) {
  return tavik::unique_rotation_sort(w.last.data(), w.doubled.data(), w.a.data(), w.len);
}

// unique_rotation_sort's steps with the induced-sorting suffix array.
int run_sais(Work& w) {
  const int len = w.len;
  // The text starts at the least rotation because, for an aperiodic block, its suffixes then sort
  // in the same order as its rotations. From an arbitrary start, a suffix that ends early could
  // sort differently from the rotation that wraps round.
  const int r = tavik::least_rotation(w.doubled.data(), len);
  const uint8_t* text = w.doubled.data() + r;
  if (!tavik::bench::sais_suffix_array(text, w.a.data(), len)) return tavik::kSortOutOfMemory;
  // Where the block's own first byte lies in the rotated text. For "banana" r is 5, the text is
  // "abanan" and origin is 1; its suffixes sort as 0, 4, 2, 1, 5, 3, so primary is 3 and the last
  // column is "nnbaaa".
  const int32_t origin = r == 0 ? 0 : len - r;
  int primary = 0;
  for (int row = 0; row < len; ++row) {
    const int32_t s = w.a[row];
    // The last column holds the byte before each suffix; the suffix at 0 wraps round to the end of
    // the text.
    w.last[row] = s != 0 ? text[s - 1] : text[len - 1];
    if (s == origin) primary = row;
  }
  return primary;
}

struct Method {
  const char* name;
  int (*run)(Work&);
};
constexpr Method kMethods[] = {{"ls_sort", run_ls}, {"divsufsort", run_divsufsort}, {"sais", run_sais}};

void time_sort(benchmark::State& state, const Bytes* block, const Method* method) {
  // Built outside the timed loop, so allocating and copying the block are not measured.
  Work w(*block);
  for (auto _ : state) {
    benchmark::DoNotOptimize(method->run(w));
    benchmark::ClobberMemory();
  }
  const double mib = static_cast<double>(block->size()) / static_cast<double>(kMiB);
  // The rate divides mib / 1000 per iteration by the time, and kInvert turns it over. A 5 MiB
  // block sorted in 0.4 s gives 0.005 / 0.4 = 0.0125, inverted to 80 ms per MiB.
  state.counters["ms_per_MiB"] =
      benchmark::Counter(mib / 1000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  struct Input {
    std::string name;
    std::function<Bytes(std::size_t)> make;
  };
  const std::vector<Input> inputs = {
      {"text_corpus", corpus},
      {"text_doc", docs},
      {"text_headers", headers},
      {"binary_so", shared_libs},
      {"all_equal_one_change", all_equal_one_change},
      {"period2_one_change", [](std::size_t n) { return period_one_change(n, 2); }},
      {"period1000_one_change", [](std::size_t n) { return period_one_change(n, 1000); }},
      {"near_repeats", near_repeats},
      {"random", [](std::size_t n) { return random_block(n, 256, 3); }},
  };
  std::vector<Bytes> blocks;  // lives as long as the registered benchmarks
  // Registered benchmarks hold pointers to elements of blocks, so the vector must not reallocate.
  // The factor of 2 covers the two sizes made of each input.
  blocks.reserve(2 * inputs.size());
  for (const std::size_t mib : {std::size_t{1}, std::size_t{5}}) {
    for (const Input& in : inputs) {
      Bytes block = in.make(mib * kMiB);
      const std::string name = in.name + "/" + std::to_string(mib) + "MiB";
      // The length is tested first, so a short or empty block never reaches smallest_period, whose
      // 0 means that no period was found. The suffix-array methods need aperiodic blocks.
      if (block.size() != mib * kMiB ||
          tavik::smallest_period(block.data(), static_cast<int>(block.size())) != 0) {
        std::fprintf(stderr, "skipping %s: %zu bytes found, or periodic\n", name.c_str(), block.size());
        continue;
      }
      // The three results must agree before any is timed.
      std::vector<Result> results;
      for (const Method& m : kMethods) {
        // Each method gets fresh buffers, so it cannot pass on a column left by the one before.
        Work w(block);
        const int p = m.run(w);
        results.push_back({p, w.last});
      }
      for (const Result& r : results) {
        // Both the primary index and the column must match those of the first method. A mismatch
        // ends the program before any benchmark runs.
        if (r.primary_index != results[0].primary_index || r.last_col != results[0].last_col) {
          std::fprintf(stderr, "%s: the sorts disagree\n", name.c_str());
          return 1;
        }
      }
      blocks.push_back(std::move(block));
      for (const Method& m : kMethods) {
        // The pointers stay valid until the run below: blocks never reallocates and kMethods is
        // static. One iteration means one sort per repetition, so the spread comes from the
        // repetitions flag.
        benchmark::RegisterBenchmark((name + "/" + m.name).c_str(), time_sort, &blocks.back(), &m)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->UseRealTime();
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
