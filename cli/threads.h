// The executable's thread policy for -t0 (the default): as many workers as
// the CPUs this process may run on, fewer when their memory would not fit.
#pragma once

#include "include/tavik.h"

namespace tavik {

// The worker count for params (threads 0 means automatic; any other count
// is kept): at most tavik_cpu_count(), lowered until the object's memory
// (tavik_encoder_memory or tavik_decoder_memory) stays within a quarter of
// physical memory and within half of the address space a ulimit -v allows.
// The address-space count includes what every worker thread takes beside
// the object's buffers: its stack and the heap arena the C library gives
// each thread that allocates.
int automatic_threads(const tavik_params& params, bool decoding);

}  // namespace tavik
