// tvk -l: what each file holds, member after member, as the library
// describes it.
#pragma once

#include "cli/tvk/options.h"

namespace tvk {

// Prints a table of the operands (regular files only): blocks, compressed
// size, restored size and ratio, and whether the blocks carry tags. -v gives
// exact byte counts, the block factor and the CRC-32C of the restored bytes
// where the tags carry it. Returns the exit status: 1 when any operand
// could not be listed (reported), otherwise 2 when any held bytes after its
// compressed data (reported), 0.
int list_files(const Settings& s);

}  // namespace tvk
