// The -v progress report: every stage of every block with its time, as the
// library reports the blocks in file order.
#pragma once

#include <cstdio>

#include "include/tavik.h"

namespace tavik {

class ProgressReport {
 public:
  // decoding: which direction's lines to print; to: the stream they go to.
  ProgressReport(bool decoding, std::FILE* to) : decoding_(decoding), to_(to) {}
  void block(const tavik_block_report& report);

  // A tavik_report_fn over a ProgressReport.
  static void callback(void* self, const tavik_block_report* report) {
    static_cast<ProgressReport*>(self)->block(*report);
  }

 private:
  void compressed(const tavik_block_report& r);
  void decompressed(const tavik_block_report& r);
  void done(long long ms);

  bool decoding_;
  std::FILE* to_;
};

}  // namespace tavik
