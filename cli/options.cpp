/*
 * Reads the command line in one pass: options up to the first argument without a leading dash,
 * then the input name, then the output name. Bad letters and numbers end the process inside the
 * loop, while conflicting modes and absent names are tested after it, so -d and -e clash in either
 * order. A caller that gets control back has exactly one mode set.
 */
#include "cli/options.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/limits.h"
#include "cli/console.h"
#include "cli/messages.h"

namespace tavik {

namespace {

// Prints a message of the command line on standard error and ends the
// process with status 1.
[[noreturn]] void refuse(const char* message) { fail("%s", message); }

}  // namespace

[[noreturn]] void usage() {
  std::fputs(kUsageTitle, stdout);
  std::fputs(kUsageLine, stdout);
  std::fputs(kUsageHelp, stdout);
  end_process(1);
}

int parse_block_number(const char* text) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  long long value = 0;
  while (std::isdigit(static_cast<unsigned char>(*text))) {
    // Past INT_MAX the value stops growing while further digits are still skipped, so the
    // multiplication cannot overflow: 99999999999 stops at 9999999999 and is then cut to INT_MAX.
    if (value <= INT_MAX) value = value * 10 + (*text - '0');
    ++text;
  }
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<int>(negative ? -value : value);
}

void parse_options(int argc, char** argv, RunSettings* settings) {
  RunSettings& run = *settings;
  if (argc <= 1) usage();
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const char* arg = argv[i];
    // Only the letter after the dash selects the option, in either case: -dv sets decode alone,
    // and a lone dash ends in the default branch.
    switch (std::toupper(static_cast<unsigned char>(arg[1]))) {
      case '?':
        usage();
      case 'B':
        run.block_factor = parse_block_number(arg + 2);
        if (run.block_factor < kMinBlockFactor || run.block_factor > kMaxBlockFactor) {
          refuse(kMsgBadBlockFactor);
        }
        break;
      case 'T':
        // No digits or 0: as many workers as the process may run on.
        run.threads = parse_block_number(arg + 2);
        if (run.threads < 0 || run.threads > kMaxThreads) refuse(kMsgBadThreads);
        break;
      case 'D':
        run.decode = true;
        break;
      case 'E':
        run.encode = true;
        break;
      case 'S':
        run.doubling_sort = true;
        break;
      case 'C':
        run.check = true;
        break;
      case 'V':
        run.verbose = true;
        break;
      default:
        std::fputs(kMsgBadOption, stderr);
        usage();
    }
  }
  if (run.decode && run.encode) refuse(kMsgBothModes);
  if (!run.decode && !run.encode) refuse(kMsgNoMode);
  if (run.block_factor == 0) run.block_factor = kDefaultBlockFactor;
  if (i >= argc) refuse(kMsgNoInput);
  run.in_path = argv[i++];
  if (i >= argc) refuse(kMsgNoOutput);
  run.out_path = argv[i];
  // Arguments after the output name are ignored.
}

}  // namespace tavik
