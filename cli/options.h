// Command line: tavik [options] input_file output_file
#pragma once

namespace tavik {

// Fills the run settings from the command line. Returns only when they are
// complete and consistent; otherwise prints a message (or the usage text)
// and ends the run with status 1.
void parse_options(int argc, char** argv);

// Prints the usage text on standard output and ends the run with status 1.
[[noreturn]] void usage();

// Reads the number of -b: leading white space, one optional sign, decimal
// digits up to the first other character; no digits give 0. A number too
// large for an int saturates, so it is refused like any other out of range.
int parse_block_number(const char* text);

}  // namespace tavik
