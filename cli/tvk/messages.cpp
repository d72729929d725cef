#include "cli/tvk/messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "include/tavik.h"

namespace tvk {

namespace {

int quiet_level = 0;
// Null means no hook.
void (*before_message)() = nullptr;

void print(const char* prefix, const char* format, va_list args) {
  // The hook runs before any text is written, so it can clear a partly drawn line. It must not
  // print through these functions itself, or it would be called again without end.
  if (before_message != nullptr) before_message();
  std::fputs(prefix, stderr);
  // Uses up args: the caller may only end the list afterwards, not format from it again.
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace

// Levels above 2 act like 2.
void set_quiet(int level) { quiet_level = level; }
void set_before_message(void (*hook)()) { before_message = hook; }

void say_error(const char* format, ...) {
  // Returns before va_start, so there is no list to end. Level 1 still lets errors through, while
  // warnings stop there.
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

// Returns the operand's own pointer for any name but "-", so the result lasts only as long as the
// operand does.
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
      "  -c, --stdout        write to standard output; keep the input (--to-stdout;\n"
      "                      -dc: as tvkcat; -dcf: other files as they are)\n"
      "  -t, --test          decompress and check, write nothing\n"
      "  -l, --list          list blocks, sizes, ratio and tags of each file\n"
      "  -o NAME             write the output of the single FILE to NAME\n"
      "  -k, --keep          keep the input files (the default)\n"
      "      --rm            remove each input file once its output is complete and\n"
      "                      synced to the disk\n"
      "  -r, --recursive     the files beneath each folder FILE\n"
      "  -S, --suffix=SUF    the suffix of compressed files (default .tvk)\n"
      "      --sync          sync every output to the disk (--synchronous)\n"
      "  -f, --force         overwrite outputs, write to or read from a terminal,\n"
      "                      follow symbolic links, read non-regular files and\n"
      "                      compress files that already have the suffix\n"
      "  -1 .. -9            blocks of 1 .. 9 x 512 KiB (default -2; --fast: -1)\n"
      "      --best, -10     blocks of 10 x 512 KiB\n"
      "  -T N, --threads=N   N worker threads (at most 256); 0 (the default): every\n"
      "                      CPU, as memory allows\n"
      "      --no-check      no tags: the blocks carry no check (as tavik -e writes)\n"
      "      --check         tags (the default)\n"
      "  -q, --quiet         no warnings and no progress line (-qq: no errors either)\n"
      "  -v, --verbose       a summary of every file on standard error, and totals\n"
      "                      (-vv: a line for every block compressed)\n"
      "  -h, --help          print this help and exit\n"
      "  -V, --version       print the version and exit\n"
      "      --              every later argument is a FILE\n"
      "\n"
      "/dev/stdin, /dev/fd/N and <(...) are read as the pipes or files they lead to;\n"
      "other symbolic links to regular files are skipped unless -f is given.\n"
      "TVK_DEFAULTS holds options read before the command line's.\n"
      "\n"
      "Exit status: 0 when every FILE was handled, 1 after an error, otherwise 2\n"
      "after a warning (a file skipped, trailing bytes ignored, a size changed).\n",
      stdout);
  std::fflush(stdout);
}

void print_version() {
  // The first version is fixed when this program is compiled; the second is asked of the library
  // at run time.
  std::printf("tvk %s (libtavik %s, format TVK%d)\n", TAVIK_VERSION_STRING, tavik_version(),
              TAVIK_FORMAT_VERSION);
  std::fflush(stdout);
}

}  // namespace tvk
