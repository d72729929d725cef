#include "cli/tvk/messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "include/tavik.h"

namespace tvk {

namespace {

int quiet_level = 0;
void (*before_message)() = nullptr;

void print(const char* prefix, const char* format, va_list args) {
  if (before_message != nullptr) before_message();
  std::fputs(prefix, stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace

void set_quiet(int level) { quiet_level = level; }
void set_before_message(void (*hook)()) { before_message = hook; }

void say_error(const char* format, ...) {
  if (quiet_level >= 2) return;
  va_list args;
  va_start(args, format);
  print("tvk: ", format, args);
  va_end(args);
}

void say_warning(const char* format, ...) {
  if (quiet_level >= 1) return;
  va_list args;
  va_start(args, format);
  print("tvk: ", format, args);
  va_end(args);
}

void say_note(const char* format, ...) {
  va_list args;
  va_start(args, format);
  print("", format, args);
  va_end(args);
}

const char* shown_name(const char* operand) {
  return std::strcmp(operand, "-") == 0 ? "(stdin)" : operand;
}

void print_help() {
  std::fputs(
      "Usage: tvk [OPTION]... [FILE]...\n"
      "Compress or decompress FILEs with tavik (.tvk), block by block.\n"
      "With no FILE, or when FILE is -, read standard input and write standard output.\n"
      "\n"
      "  -z, --compress      compress (the default)\n"
      "  -d, --decompress    decompress FILE.tvk into FILE (--uncompress; as untvk)\n"
      "  -c, --stdout        write to standard output; keep the input (-dc: as tvkcat)\n"
      "  -t, --test          decompress and check, write nothing\n"
      "  -l, --list          list blocks, sizes, ratio and tags of each file\n"
      "  -o NAME             write the output of the single FILE to NAME\n"
      "  -k, --keep          keep the input files (the default)\n"
      "      --rm            remove each input file after its output is complete\n"
      "  -f, --force         overwrite outputs, write to or read from a terminal,\n"
      "                      follow symbolic links and read non-regular files\n"
      "  -1 .. -9            blocks of 1 .. 9 x 512 KiB (default -2)\n"
      "      --best          blocks of 10 x 512 KiB (-10)\n"
      "  -T N, --threads=N   N worker threads; 0 (the default): every CPU, as\n"
      "                      memory allows\n"
      "      --no-check      no tags: the blocks carry no check (as tavik -e writes)\n"
      "  -q, --quiet         no warnings and no progress line (-qq: no errors either)\n"
      "  -v, --verbose       a summary of every file on standard error\n"
      "  -h, --help          print this help and exit\n"
      "  -V, --version       print the version and exit\n"
      "      --              every later argument is a FILE\n"
      "\n"
      "The exit status is 0 when every FILE was handled, 1 when any failed, and\n"
      "otherwise 2 when any held bytes after its compressed data (ignored).\n",
      stdout);
  std::fflush(stdout);
}

void print_version() {
  std::printf("tvk %s (libtavik %s, format TVK%d)\n", TAVIK_VERSION_STRING, tavik_version(),
              TAVIK_FORMAT_VERSION);
  std::fflush(stdout);
}

}  // namespace tvk
