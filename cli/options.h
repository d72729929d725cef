// Command line: tavik [options] input_file output_file
#pragma once

#include <string>

namespace tavik {

// What one run of the command asks for.
struct RunSettings {
  bool encode = false;   // -e
  bool decode = false;   // -d
  bool doubling_sort = false;  // -s: every block with the doubling sort
  bool check = false;    // -c: a tag at the end of every record
  bool verbose = false;  // -v: the stage report and the total time
  int block_factor = 0;  // -bn: blocks of n * 512 KiB, 1 .. 10; 2 after parsing when not given
  int threads = 0;       // -tn: worker threads, 0 .. 256; 0 = automatic
  std::string in_path;   // as typed
  std::string out_path;  // as typed
};

// Fills *settings from the command line. Returns only when they are complete
// and consistent; otherwise prints a message (or the usage text) and ends
// the process with status 1.
void parse_options(int argc, char** argv, RunSettings* settings);

// Prints the usage text on standard output and ends the process with
// status 1.
[[noreturn]] void usage();

// Reads the number of -b and -t: leading white space, one optional sign,
// decimal digits up to the first other character; no digits give 0. A
// number too large for an int saturates, so it is refused like any other
// out of range.
int parse_block_number(const char* text);

}  // namespace tavik
