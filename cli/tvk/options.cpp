#include "cli/tvk/options.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cli/tvk/messages.h"
#include "include/tavik.h"

namespace tvk {

namespace {

constexpr int kMaxBlockFactor = TAVIK_MAX_BLOCK_FACTOR;
constexpr int kMaxThreads = TAVIK_MAX_THREADS;

// A decimal number, at most limit (a larger one reads as limit); -1 for
// anything else.
int clamped_number(const char* text, int limit) {
  if (*text == '\0') return -1;
  long value = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return -1;
    value = std::min<long>(value * 10 + (*text - '0'), limit);
  }
  return static_cast<int>(value);
}

// More threads than the library takes are as many as it takes (as xz and
// zstd clamp -T).
bool set_threads(const char* text, Settings* s) {
  const int n = clamped_number(text, kMaxThreads);
  if (n < 0) {
    say_error("the number of threads must be a number, not '%s'", text);
    return false;
  }
  s->threads = n == 0 ? -1 : n;
  return true;
}

bool set_suffix(const char* text, Settings* s) {
  if (*text == '\0' || std::strchr(text, '/') != nullptr) {
    say_error("invalid suffix '%s'", text);
    return false;
  }
  s->suffix = text;
  return true;
}

bool set_block_factor(int n, Settings* s) {
  if (n < 1 || n > kMaxBlockFactor) {
    say_error("-%d: the block factor must be 1 to %d", n, kMaxBlockFactor);
    return false;
  }
  s->block_factor = n;
  return true;
}

ParseResult unknown(const char* what) {
  say_error("unknown option '%s'", what);
  std::fprintf(stderr, "Try 'tvk --help' for more information.\n");
  return ParseResult::kExitBad;
}

ParseResult missing_value(const char* option) {
  say_error("option '%s' needs a value", option);
  std::fprintf(stderr, "Try 'tvk --help' for more information.\n");
  return ParseResult::kExitBad;
}

}  // namespace

ParseResult parse_options(int argc, char** argv, const std::string& program, Settings* settings) {
  Settings& s = *settings;
  if (program == "untvk") s.mode = Mode::kDecompress;
  if (program == "tvkcat") {
    s.mode = Mode::kDecompress;
    s.to_stdout = true;
  }
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (options_done || arg[0] != '-' || arg[1] == '\0') {
      s.operands.emplace_back(arg);
      continue;
    }
    if (std::strcmp(arg, "--") == 0) {
      options_done = true;
      continue;
    }
    if (arg[1] == '-') {
      const char* name = arg + 2;
      const char* eq = std::strchr(name, '=');
      const std::string key = eq != nullptr ? std::string(name, eq) : std::string(name);
      auto takes_no_value = [&]() { return eq == nullptr; };
      if (key == "suffix") {
        const char* value = eq != nullptr ? eq + 1 : (i + 1 < argc ? argv[++i] : nullptr);
        if (value == nullptr) return missing_value("--suffix");
        if (!set_suffix(value, &s)) return ParseResult::kExitBad;
        continue;
      }
      if (key == "threads") {
        const char* value = eq != nullptr ? eq + 1 : (i + 1 < argc ? argv[++i] : nullptr);
        if (value == nullptr) return missing_value("--threads");
        if (!set_threads(value, &s)) return ParseResult::kExitBad;
        continue;
      }
      if (!takes_no_value()) return unknown(arg);
      if (key == "stdout" || key == "to-stdout") {
        s.to_stdout = true;
      } else if (key == "decompress" || key == "uncompress") {
        s.mode = Mode::kDecompress;
      } else if (key == "compress") {
        s.mode = Mode::kCompress;
      } else if (key == "test") {
        s.mode = Mode::kTest;
      } else if (key == "list") {
        s.mode = Mode::kList;
      } else if (key == "keep") {
        s.remove_input = false;
      } else if (key == "rm") {
        s.remove_input = true;
      } else if (key == "sync" || key == "synchronous") {
        s.sync = true;
      } else if (key == "recursive") {
        s.recursive = true;
      } else if (key == "force") {
        s.force = true;
      } else if (key == "quiet") {
        ++s.quiet;
      } else if (key == "verbose") {
        ++s.verbose;
      } else if (key == "best") {
        s.block_factor = kMaxBlockFactor;
      } else if (key == "fast") {
        s.block_factor = 1;
      } else if (key == "no-check") {
        s.check = false;
      } else if (key == "check") {
        s.check = true;
      } else if (key == "help") {
        print_help();
        return ParseResult::kExitOk;
      } else if (key == "version") {
        print_version();
        return ParseResult::kExitOk;
      } else {
        return unknown(arg);
      }
      continue;
    }
    // A cluster of short options: -dc, -kf9, -T4, -oNAME.
    for (const char* p = arg + 1; *p != '\0'; ++p) {
      if (*p >= '0' && *p <= '9') {
        int n = 0;
        while (*p >= '0' && *p <= '9' && n <= 1000) n = n * 10 + (*p++ - '0');
        --p;
        if (!set_block_factor(n, &s)) return ParseResult::kExitBad;
        continue;
      }
      switch (*p) {
        case 'c': s.to_stdout = true; break;
        case 'd': s.mode = Mode::kDecompress; break;
        case 'z': s.mode = Mode::kCompress; break;
        case 't': s.mode = Mode::kTest; break;
        case 'l': s.mode = Mode::kList; break;
        case 'k': s.remove_input = false; break;
        case 'f': s.force = true; break;
        case 'r': s.recursive = true; break;
        case 'q': ++s.quiet; break;
        case 'v': ++s.verbose; break;
        case 'h':
          print_help();
          return ParseResult::kExitOk;
        case 'V':
          print_version();
          return ParseResult::kExitOk;
        case 'o':
        case 'S':
        case 'T': {
          // The value is the rest of the argument or the next argument.
          const char option = *p;
          const char* value = p[1] != '\0' ? p + 1 : (i + 1 < argc ? argv[++i] : nullptr);
          if (value == nullptr) return missing_value(option == 'o' ? "-o" : option == 'S' ? "-S" : "-T");
          if (option == 'T') {
            if (!set_threads(value, &s)) return ParseResult::kExitBad;
          } else if (option == 'S') {
            if (!set_suffix(value, &s)) return ParseResult::kExitBad;
          } else {
            s.output = value;
            s.output_given = true;
          }
          p = arg + std::strlen(arg) - 1;
          break;
        }
        default: {
          const char text[3] = {'-', *p, '\0'};
          return unknown(text);
        }
      }
    }
  }
  return ParseResult::kRun;
}

}  // namespace tvk
