#include "cli/options.h"

#include <cctype>
#include <climits>
#include <cstdio>

#include "container/buffers.h"
#include "container/messages.h"
#include "container/runtime.h"

namespace tavik {

[[noreturn]] void usage() {
  std::fputs(kUsageTitle, stdout);
  std::fputs(kUsageLine, stdout);
  std::fputs(kUsageHelp, stdout);
  end_run(1);
}

int parse_block_number(const char* text) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  long long value = 0;
  while (std::isdigit(static_cast<unsigned char>(*text))) {
    if (value <= INT_MAX) value = value * 10 + (*text - '0');
    ++text;
  }
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<int>(negative ? -value : value);
}

void parse_options(int argc, char** argv) {
  if (argc <= 1) usage();
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const char* arg = argv[i];
    switch (std::toupper(static_cast<unsigned char>(arg[1]))) {
      case '?':
        usage();
      case 'B':
        block_factor = parse_block_number(arg + 2);
        if (block_factor < kMinBlockFactor || block_factor > kMaxBlockFactor) {
          fail("%s", kMsgBadBlockFactor);
        }
        break;
      case 'D':
        opt_decode = 1;
        break;
      case 'E':
        opt_encode = 1;
        break;
      case 'S':
        opt_ls_sort = 1;
        break;
      case 'V':
        opt_verbose = 1;
        break;
      default:
        std::fputs(kMsgBadOption, stderr);
        usage();
    }
  }
  if (opt_decode && opt_encode) fail("%s", kMsgBothModes);
  if (!opt_decode && !opt_encode) fail("%s", kMsgNoMode);
  if (block_factor == 0) block_factor = 2;
  if (i >= argc) fail("%s", kMsgNoInput);
  in_path = argv[i++];
  if (i >= argc) fail("%s", kMsgNoOutput);
  out_path = argv[i];
  // Arguments after the output name are ignored.
}

}  // namespace tavik
