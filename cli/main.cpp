// tavik: block-sorting file compressor.
#include <cstdio>

#include "cli/options.h"
#include "container/driver.h"
#include "container/messages.h"
#include "container/runtime.h"

int main(int argc, char** argv) {
  const long long start = tavik::clock_ms();
  tavik::parse_options(argc, argv);
  if (tavik::opt_decode) {
    tavik::decompress_file();
  } else {
    tavik::compress_file();
  }
  if (tavik::opt_verbose) {
    std::printf(tavik::kProgTotal, static_cast<double>(tavik::clock_ms() - start) * 0.001);
  }
  return 0;
}
