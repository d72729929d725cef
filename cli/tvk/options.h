// The command line of tvk: gzip-, bzip2-, xz- and zstd-style options and
// operands, read into one Settings.
#pragma once

#include <string>
#include <vector>

namespace tvk {

enum class Mode { kCompress, kDecompress, kTest, kList };

struct Settings {
  Mode mode = Mode::kCompress;
  bool to_stdout = false;   // -c: every output to standard output
  bool force = false;       // -f
  bool recursive = false;   // -r: the files of folders, folders within included
  bool remove_input = false;  // --rm (-k undoes it)
  bool sync = false;        // --sync: every output synced to the disk
  int quiet = 0;            // -q: no warnings and no progress line
  int verbose = 0;          // -v: a summary of every file on standard error
  int block_factor = 2;     // -1 .. -9, --best (10)
  int threads = -1;         // -T N; -1: automatic (0 asks for the same)
  bool check = true;        // --no-check: untagged files
  std::string suffix = ".tvk";  // -S SUF, --suffix=SUF
  std::string output;       // -o NAME; empty: the default name
  bool output_given = false;
  std::vector<std::string> operands;  // as typed; "-" is standard input
};

// What parse_options decided beside the settings.
enum class ParseResult {
  kRun,      // settings complete: handle the operands
  kExitOk,   // --help or --version printed: exit 0
  kExitBad,  // a message printed: exit 1
};

// Reads argv. program: the name tvk was started as (its base name): untvk
// starts in decompression mode and tvkcat as tvk -dc.
ParseResult parse_options(int argc, char** argv, const std::string& program, Settings* settings);

}  // namespace tvk
