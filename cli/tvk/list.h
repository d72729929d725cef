// tvk -l: what each file holds, from its record headers and tags.
#pragma once

#include "cli/tvk/options.h"

namespace tvk {

// Prints a table of the operands (regular files only): blocks, compressed
// size, restored size and ratio where known, and whether the blocks carry
// tags. -v gives exact byte counts and the block factor. False when any
// operand could not be listed (reported).
bool list_files(const Settings& s);

}  // namespace tvk
