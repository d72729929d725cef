/*
 * Gives the pair tables their single, zero-initialised storage, shared by all threads.
 */
#include "bwt/pair_tables.h"

namespace tavik {

int32_t pair_count[kPairKeys];
int32_t bucket_start[kPairKeys + 1];

}  // namespace tavik
