// Throughput of the block-sorting stages on whole files, one block each of
// the largest block size: the two-stage sort, the doubling sort and the
// inverse transform. Prints a markdown table on standard output.
//
//   sort_bench FILE...
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "bwt/bwt_inverse.h"
#include "bwt/ls_sort.h"
#include "bwt/two_stage_sort.h"

#include "bench_files.h"

namespace {

using tavik_bench::read_file;
using tavik_bench::seconds_since;

using tavik::bwt_inverse_lanes;
using tavik::ls_sort;
using tavik::two_stage_sort;

// 10 << 19 is 5,242,880 bytes, or 5 MiB; a longer file is cut to this length.
constexpr std::size_t kBlockSize = std::size_t{10} << 19;  // the largest block
constexpr double kMinSeconds = 0.3;                         // repeat short runs up to this


// Runs f repeatedly until kMinSeconds have passed; returns the best time of one run.
template <typename F>
double best_time(F&& f) {
  // Larger than any real time, so the first run replaces it. The loop tests its limit at the end,
  // so even a sort slower than the limit is timed once.
  double best = 1e30;
  double total = 0;
  do {
    const auto start = std::chrono::steady_clock::now();
    f();
    const double t = seconds_since(start);
    best = std::min(best, t);
    total += t;
  } while (total < kMinSeconds);
  return best;
}


}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sort_bench FILE...\n");
    return 1;
  }
  std::printf("| file | size | two-stage MB/s | doubling MB/s | inverse MB/s |\n");
  std::printf("|---|---:|---:|---:|---:|\n");
  // The buffers are sized once for the largest block and reused for every file. Bytes past len may
  // be left over from an earlier file, so the comparisons below stop at len.
  std::vector<uint8_t> buf(2 * kBlockSize), last(kBlockSize), restored(kBlockSize);
  std::vector<uint32_t> rot(kBlockSize);
  std::vector<uint8_t> column(tavik::bwt_inverse_lanes_src_room(static_cast<int>(kBlockSize)));
  std::vector<uint32_t> inverse_work(tavik::bwt_inverse_lanes_work_words(static_cast<int>(kBlockSize)));
  std::vector<int32_t> ls_index(kBlockSize), ls_group(kBlockSize);
  const std::unique_ptr<tavik::TwoStageWorkspace> ws(new (std::nothrow) tavik::TwoStageWorkspace());
  const std::unique_ptr<tavik::LsSortWorkspace> ls_ws(new (std::nothrow) tavik::LsSortWorkspace());
  if (ws == nullptr || ls_ws == nullptr) {
    std::fprintf(stderr, "out of memory\n");
    return 1;
  }
  for (int a = 1; a < argc; ++a) {
    std::vector<uint8_t> data;
    if (!read_file(argv[a], data)) {
      std::fprintf(stderr, "cannot read %s\n", argv[a]);
      continue;
    }
    // Cutting the data here keeps every later copy within the buffers. An empty file is passed
    // over without a row.
    if (data.size() > kBlockSize) data.resize(kBlockSize);
    if (data.empty()) continue;
    const int len = static_cast<int>(data.size());
    const double mb = static_cast<double>(len) / 1e6;

    int two_primary = 0;
    const double t_two = best_time([&] {
      // The sort takes buf as writable memory, so each run starts from a fresh copy of the data.
      // The copy is inside the timed part and counts towards the figure, for both sorts alike.
      std::copy(data.begin(), data.end(), buf.begin());
      two_primary = two_stage_sort(last.data(), buf.data(), rot.data(), len, *ws);
    });
    // Kept aside because the doubling sort writes its own column into last.
    const std::vector<uint8_t> two_last(last.begin(), last.begin() + len);

    int ls_primary = 0;
    const double t_ls = best_time([&] {
      std::copy(data.begin(), data.end(), buf.begin());
      ls_primary = ls_sort(last.data(), buf.data(), ls_index.data(), ls_group.data(), len, *ls_ws);
    });
    // A negative result means that the two-stage sort left no column to compare, so such a file is
    // not marked as different.
    const bool same = two_primary < 0 || std::equal(two_last.begin(), two_last.end(), last.begin());

    int inverse_result = 0;
    const double t_inv = best_time([&] {
      // The inverse works from the doubling sort's column and primary index, so it can be timed
      // even where the two-stage sort gave up. The column is copied anew for each run into a
      // buffer of the size that bwt_inverse_lanes_src_room asks for.
      std::copy(last.begin(), last.begin() + len, column.begin());
      inverse_result =
          bwt_inverse_lanes(restored.data(), column.data(), inverse_work.data(), ls_primary, len);
    });
    const bool restores = inverse_result == len &&
                          std::equal(data.begin(), data.end(), restored.begin());

    char two_cell[32];
    // Tested before the general negative case, so that giving up is shown in words and not as an
    // error number.
    if (two_primary == tavik::kSortGaveUp) {
      std::snprintf(two_cell, sizeof two_cell, "gave up");
    } else if (two_primary < 0) {
      std::snprintf(two_cell, sizeof two_cell, "failed (%d)", two_primary);
    } else {
      // MB here means a million bytes: a full block is 5.24 MB, and sorting it in 0.5 s prints
      // 10.5.
      std::snprintf(two_cell, sizeof two_cell, "%.1f", mb / t_two);
    }
    std::printf("| %s | %d | %s | %.1f | %.1f |%s%s\n", argv[a], len, two_cell, mb / t_ls,
                mb / t_inv, same ? "" : " LAST COLUMNS DIFFER", restores ? "" : " NOT RESTORED");
    std::fflush(stdout);
  }
  return 0;
}
