// The -v progress report: every stage of every block with its time, as the
// engine reports the blocks in file order.
#pragma once

#include <cstdio>

#include "engine/engine.h"

namespace tavik {

class ProgressReport final : public ReportSink {
 public:
  // decoding: which direction's lines to print; to: the stream they go to.
  ProgressReport(bool decoding, std::FILE* to) : decoding_(decoding), to_(to) {}
  void block(const BlockReport& report) override;

 private:
  void compressed(const BlockReport& r);
  void decompressed(const BlockReport& r);
  void done(long long ms);

  bool decoding_;
  std::FILE* to_;
};

}  // namespace tavik
