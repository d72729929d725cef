// Fuzz target: arbitrary bytes as a compressed file. The decompressor must
// either restore something or refuse the file with status 1; the sanitizers
// catch any read or write outside a buffer on the way.
#include <cstddef>
#include <cstdint>

#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static tavik_fuzz::MemFile in;
  static tavik_fuzz::MemFile out;
  in.assign(data, size);
  tavik_fuzz::RunOptions options;
  options.decode = true;
  const int status = tavik_fuzz::run_tavik(options, in, out);
  if (status != 0 && status != 1) tavik_fuzz::broken("decompression ended with a status other than 0 or 1");
  return 0;
}
