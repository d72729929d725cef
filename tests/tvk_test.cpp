// tvk through the real executable: its conventions as a table of
// invocations (the files left, their bytes, the messages and the status),
// the files it shares with tavik, tar -I tvk round trips of a real tree,
// and what errors and interrupts leave on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "include/tavik.h"
#include "support/process.h"
#include "support/text.h"
#include "support/worst_block.h"

using tavik_test::file_exists;
using tavik_test::read_file;
using tavik_test::RunOptions;
using tavik_test::RunResult;
using tavik_test::TempDir;
using tavik_test::write_file;

namespace {

const std::string kTvk = TVK_EXE;
// The other command names are expected in the same folder as tvk: for /x/bin/tvk, sibling("untvk")
// is /x/bin/untvk.
std::string sibling(const char* name) {
  return std::filesystem::path(kTvk).parent_path().string() + "/" + name;
}

// Runs in cwd, so the tests can pass bare names such as a.tvk and expect the same bare names in
// the messages.
RunResult tvk(const std::vector<std::string>& args, const std::string& cwd,
              const std::string& stdin_path = "", const std::string& exe = kTvk) {
  RunOptions o;
  o.cwd = cwd;
  o.program = exe.c_str();
  o.stdin_path = stdin_path;
  return tavik_test::run_tavik_with(args, o);
}

RunResult tavik(const std::vector<std::string>& args) { return tavik_test::run_tavik(args); }

// Text: several blocks compress at a steady pace.
std::string word_text(std::size_t size, uint32_t seed) { return tavik_test::generated_text(size, seed); }

// tavik's output for these options and input, through named files.
std::string tavik_bytes(const std::vector<std::string>& options, const std::string& input) {
  TempDir dir;
  write_file(dir.file("in"), input);
  std::vector<std::string> args = options;
  args.push_back(dir.file("in"));
  args.push_back(dir.file("out"));
  // EXPECT rather than ASSERT, since ASSERT returns without a value and so compiles only in
  // functions returning void. After a failed run the caller still gets whatever read_file gives.
  EXPECT_EQ(tavik(args).status, 0);
  return read_file(dir.file("out"));
}

// Every entry of a folder and the folders within, by its path there:
// regular files by their bytes, the others by kind.
std::map<std::string, std::string> listing(const std::string& path) {
  std::map<std::string, std::string> entries;
  for (const auto& e : std::filesystem::recursive_directory_iterator(path)) {
    const std::string name = e.path().lexically_relative(path).string();
    if (e.is_symlink()) {
      entries[name] = "<link>";
    } else if (e.is_directory()) {
      entries[name] = "<dir>";
    } else if (e.is_fifo()) {
      entries[name] = "<fifo>";
    } else {
      entries[name] = read_file(e.path().string());
    }
  }
  return entries;
}

// Takes the wording from the library, so the expected text follows tavik_error_message. more goes
// in as it is and brings its own leading space: error_of("x.tvk", s, " (block 2)") ends in the
// message, a space and "(block 2)".
std::string error_of(const std::string& name, int status, const std::string& more = "") {
  return "tvk: " + name + ": " + tavik_error_message(status) + more + "\n";
}

// The record of block 2 (counted from 1) of a tavik file: where its payload
// starts and its length.
std::pair<std::size_t, std::size_t> second_payload(const std::string& file) {
  // The payload length is three bytes, high byte first, at offset 4 of a record's 7-byte header,
  // and the first record starts at offset 5. With a first payload of 300000 bytes, the second
  // record starts at 300012 and its payload at 300019. The file must hold at least two records, as
  // nothing here checks the offsets.
  auto length = [&](std::size_t record) {
    return std::size_t{static_cast<uint8_t>(file[record + 4])} << 16 |
           std::size_t{static_cast<uint8_t>(file[record + 5])} << 8 | static_cast<uint8_t>(file[record + 6]);
  };
  const std::size_t second = 5 + 7 + length(5);
  return {second + 7, length(second)};
}

struct Fixture {
  std::string a = word_text(1'300'000, 1);  // two blocks of -2, one of -9
  std::string b = word_text(40'000, 2);
  std::string packed_a = tavik_bytes({"-e", "-c"}, a);
  std::string plain_a = tavik_bytes({"-e"}, a);
  std::string packed_a9 = tavik_bytes({"-e", "-c", "-b9"}, a);
  std::string packed_a10 = tavik_bytes({"-e", "-c", "-b10"}, a);
  std::string packed_b = tavik_bytes({"-e", "-c"}, b);
  std::string packed_empty = tavik_bytes({"-e", "-c"}, "");
  std::string c = word_text(512 * 1024, 3);  // one full block of -1
  std::string plain_c1 = tavik_bytes({"-e", "-b1"}, c);
  std::string damaged = [this] {
    std::string d = packed_a;
    const auto [at, size] = second_payload(d);
    d[at + size - 1] ^= 0x10;  // the tag's own check: the record then lacks its tag
    return d;
  }();
};

const Fixture& fixture() {
  // Built on the first call and kept for the rest of the process, so the tavik runs behind it
  // happen once however many tests use it. Tests get it const and damage copies.
  static const Fixture f;
  return f;
}

using Files = std::map<std::string, std::string>;

// One row of the table. Rows are filled by position, so a new field belongs at the end with a
// default, or each row has to change; rows that expect no output and need no input stream stop
// after the field after.
struct Invocation {
  const char* what;
  Files before;                    // name: bytes, or <link> (to a), <dir>, <fifo>
  std::vector<std::string> args;
  int status;
  std::string err;                 // standard error, exactly
  Files after;                     // the folder's whole content afterwards
  std::string out = "";            // standard output, exactly
  std::string stdin_name = "";     // a file of the folder as standard input
  std::string exe = kTvk;
};

void make(const std::string& dir, const Files& files) {
  for (const auto& [name, bytes] : files) {
    const std::string path = dir + "/" + name;
    if (bytes == "<link>") {
      ASSERT_EQ(symlink("a", path.c_str()), 0);
    } else if (bytes.rfind("<link:", 0) == 0) {  // <link:TARGET>
      ASSERT_EQ(symlink(bytes.substr(6, bytes.size() - 7).c_str(), path.c_str()), 0);
    } else if (bytes == "<dir>") {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    } else if (bytes == "<fifo>") {
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    } else {
      write_file(path, bytes);
    }
  }
}

TEST(Tvk, ConventionsTable) {
  const Fixture& f = fixture();
  const std::string a = f.a, b = f.b, pa = f.packed_a, pb = f.packed_b;
  const std::string exists = "tvk: a.tvk: already exists; not overwritten (-f overwrites it)\n";
  const std::string try_help = "Try 'tvk --help' for more information.\n";
  auto trailing = [](const std::string& name) {
    return "tvk: " + name + ": trailing bytes after the compressed data ignored\n";
  };
  const std::vector<Invocation> cases = {
      // Operands and names.
      {"FILE to FILE.tvk, input kept", {{"a", a}}, {"a"}, 0, "", {{"a", a}, {"a.tvk", pa}}},
      {"several files", {{"a", a}, {"b", b}}, {"a", "b"}, 0, "",
       {{"a", a}, {"b", b}, {"a.tvk", pa}, {"b.tvk", pb}}},
      {"--no-check gives tavik -e's bytes", {{"a", a}}, {"--no-check", "a"}, 0, "",
       {{"a", a}, {"a.tvk", f.plain_a}}},
      {"-9", {{"a", a}}, {"-9", "a"}, 0, "", {{"a", a}, {"a.tvk", f.packed_a9}}},
      {"--best", {{"a", a}}, {"--best", "a"}, 0, "", {{"a", a}, {"a.tvk", f.packed_a10}}},
      {"-10 reads as --best", {{"a", a}}, {"-10", "a"}, 0, "", {{"a", a}, {"a.tvk", f.packed_a10}}},
      {"-T1 and --threads=3 give the same bytes", {{"a", a}, {"b", b}}, {"-T1", "a", "--threads=3", "b"}, 0,
       "", {{"a", a}, {"b", b}, {"a.tvk", pa}, {"b.tvk", pb}}},
      {"-d FILE.tvk to FILE", {{"a.tvk", pa}}, {"-d", "a.tvk"}, 0, "", {{"a", a}, {"a.tvk", pa}}},
      {"-d of tavik -e's file", {{"a.tvk", f.plain_a}}, {"-d", "a.tvk"}, 0, "", {{"a", a}, {"a.tvk", f.plain_a}}},
      {"untvk", {{"a.tvk", pa}}, {"a.tvk"}, 0, "", {{"a", a}, {"a.tvk", pa}}, "", "", sibling("untvk")},
      {"tvkcat", {{"a.tvk", pa}}, {"a.tvk"}, 0, "", {{"a.tvk", pa}}, a, "", sibling("tvkcat")},
      {"-c", {{"a", a}}, {"-c", "a"}, 0, "", {{"a", a}}, pa},
      {"-dc", {{"a.tvk", pa}}, {"-dc", "a.tvk"}, 0, "", {{"a.tvk", pa}}, a},
      {"-dc of several files", {{"a.tvk", pa}, {"b.tvk", pb}}, {"-dc", "a.tvk", "b.tvk"}, 0, "",
       {{"a.tvk", pa}, {"b.tvk", pb}}, a + b},
      {"a concatenation restores whole", {{"ab.tvk", pa + pb}}, {"-dc", "ab.tvk"}, 0, "", {{"ab.tvk", pa + pb}},
       a + b},
      {"a concatenation after an untagged full block", {{"cb.tvk", f.plain_c1 + pb + f.plain_c1}}, {"-dc", "cb.tvk"},
       0, "", {{"cb.tvk", f.plain_c1 + pb + f.plain_c1}}, f.c + b + f.c},
      {"the same on one thread", {{"cb.tvk", f.plain_c1 + pb}}, {"-T1", "-dc", "-"}, 0, "",
       {{"cb.tvk", f.plain_c1 + pb}}, f.c + b, "cb.tvk"},
      // Trailing bytes: a warning and gzip's warning status, 2; an error
      // elsewhere in the run still makes it 1.
      {"bytes after the end are ignored, with a warning", {{"x.tvk", pb + "junk"}}, {"-dc", "x.tvk"}, 2,
       trailing("x.tvk"), {{"x.tvk", pb + "junk"}}, b},
      {"-q drops the warning, not the status", {{"x.tvk", pb + "junk"}}, {"-q", "-t", "x.tvk"}, 2, "",
       {{"x.tvk", pb + "junk"}}},
      {"-d --rm keeps a file with trailing bytes", {{"x.tvk", pb + "junk"}}, {"-d", "--rm", "x.tvk"}, 2,
       "tvk: x.tvk: trailing bytes after the compressed data ignored -- not removed\n",
       {{"x.tvk", pb + "junk"}, {"x", b}}},
      {"-d --rm of several: only the whole one goes", {{"x.tvk", pb + "junk"}, {"a.tvk", pa}},
       {"-d", "--rm", "x.tvk", "a.tvk"}, 2,
       "tvk: x.tvk: trailing bytes after the compressed data ignored -- not removed\n",
       {{"x.tvk", pb + "junk"}, {"x", b}, {"a", a}}},
      {"an error outweighs the warning", {{"x.tvk", pb + "junk"}, {"d.tvk", f.damaged}}, {"-t", "x.tvk", "d.tvk"}, 1,
       trailing("x.tvk") + error_of("d.tvk", TAVIK_DAMAGED, " (block 2)"), {{"x.tvk", pb + "junk"}, {"d.tvk", f.damaged}}},
      {"no operand: a filter", {{"a", a}}, {}, 0, "", {{"a", a}}, pa, "a"},
      {"- is standard input", {{"a.tvk", pa}}, {"-d", "-"}, 0, "", {{"a.tvk", pa}}, a, "a.tvk"},
      {"-o names the output", {{"p", pa}}, {"-d", "-o", "x", "p"}, 0, "", {{"p", pa}, {"x", a}}},
      {"-o of standard input", {{"a", a}}, {"-oz.tvk"}, 0, "", {{"a", a}, {"z.tvk", pa}}, "", "a"},
      {"-o with two files", {{"a", a}, {"b", b}}, {"-o", "x", "a", "b"}, 1,
       "tvk: -o names the output of one file; 2 files given\n", {{"a", a}, {"b", b}}},
      {"-d without the suffix", {{"p", pa}}, {"-d", "p"}, 1,
       "tvk: p: unknown suffix (.tvk expected) -- skipped (-c or -o NAME gives an output)\n", {{"p", pa}}},
      {"-- ends the options", {{"-v", b}}, {"--", "-v"}, 0, "", {{"-v", b}, {"-v.tvk", pb}}},
      // Refusals and -f.
      {"an existing output is kept", {{"a", a}, {"a.tvk", "old"}}, {"a"}, 1, exists, {{"a", a}, {"a.tvk", "old"}}},
      {"-f replaces it", {{"a", a}, {"a.tvk", "old"}}, {"-f", "a"}, 0, "", {{"a", a}, {"a.tvk", pa}}},
      {"-kf9 combined", {{"a", a}, {"a.tvk", "old"}}, {"-kf9", "a"}, 0, "", {{"a", a}, {"a.tvk", f.packed_a9}}},
      {"-d keeps an existing output", {{"a", "old"}, {"a.tvk", pa}}, {"-d", "a.tvk"}, 1,
       "tvk: a: already exists; not overwritten (-f overwrites it)\n", {{"a", "old"}, {"a.tvk", pa}}},
      {"a failure does not stop the others", {{"a", a}, {"b", b}}, {"a", "missing", "b"}, 1,
       "tvk: missing: No such file or directory\n", {{"a", a}, {"b", b}, {"a.tvk", pa}, {"b.tvk", pb}}},
      // A file skipped by a rule is a warning: status 2, as gzip, bzip2 and
      // xz; one that cannot be read is an error.
      {"a symbolic link is skipped", {{"a", a}, {"l", "<link>"}}, {"l"}, 2,
       "tvk: l: is a symbolic link -- skipped (-f follows it)\n", {{"a", a}, {"l", "<link>"}}},
      {"-f follows it", {{"a", a}, {"l", "<link>"}}, {"-f", "l"}, 0, "", {{"a", a}, {"l", "<link>"}, {"l.tvk", pa}}},
      {"-q drops the warning, not the status", {{"a", a}, {"l", "<link>"}}, {"-q", "l"}, 2, "",
       {{"a", a}, {"l", "<link>"}}},
      {"a directory is skipped", {{"d", "<dir>"}}, {"d"}, 2, "tvk: d: is a directory -- skipped\n", {{"d", "<dir>"}}},
      {"a FIFO is skipped", {{"p", "<fifo>"}}, {"p"}, 2, "tvk: p: is not a regular file -- skipped (-c or -f reads it)\n",
       {{"p", "<fifo>"}}},
      {"a link to a device is read with -c", {{"n", "<link:/dev/null>"}}, {"-c", "n"}, 0, "",
       {{"n", "<link>"}}, f.packed_empty},
      {"a link to a regular file stays skipped, with -t too", {{"n", "<link:p.tvk>"}, {"p.tvk", pa}}, {"-t", "n"}, 2,
       "tvk: n: is a symbolic link -- skipped (-f follows it)\n", {{"n", "<link>"}, {"p.tvk", pa}}},
      {"a link to a device without -c", {{"n", "<link:/dev/null>"}}, {"n"}, 2,
       "tvk: n: is not a regular file -- skipped (-c or -f reads it)\n", {{"n", "<link>"}}},
      {"-l skips a folder as -t does", {{"d", "<dir>"}}, {"-l", "d"}, 2, "tvk: d: is a directory -- skipped\n",
       {{"d", "<dir>"}}},
      {"a skipped file and a failure: 1", {{"d", "<dir>"}}, {"d", "missing"}, 1,
       "tvk: d: is a directory -- skipped\ntvk: missing: No such file or directory\n", {{"d", "<dir>"}}},
      {"the output is the input", {{"a", a}}, {"-f", "-o", "a", "a"}, 1, "tvk: a: is the input itself -- skipped\n",
       {{"a", a}}},
      {"a link to a device is written through", {{"a", a}, {"n", "<link:/dev/null>"}}, {"-f", "-o", "n", "a"}, 0,
       "", {{"a", a}, {"n", "<link>"}}},
      {"the same decompressing", {{"a.tvk", pa}, {"n", "<link:/dev/null>"}}, {"-df", "-o", "n", "a.tvk"}, 0, "",
       {{"a.tvk", pa}, {"n", "<link>"}}},
      {"--rm keeps an input whose output is a device", {{"b", b}}, {"--rm", "-o", "/dev/null", "b"}, 0, "",
       {{"b", b}}},
      {"a full disk", {{"a", a}}, {"-o", "/dev/full", "a"}, 1,
       "tvk: /dev/full: write error: No space left on device\n", {{"a", a}}},
      {"a full disk, written on one thread", {{"a", a}}, {"-T1", "-o", "/dev/full", "a"}, 1,
       "tvk: /dev/full: write error: No space left on device\n", {{"a", a}}},
      // --rm and -k.
      {"--rm", {{"a", a}}, {"--rm", "a"}, 0, "", {{"a.tvk", pa}}},
      {"-d --rm", {{"a.tvk", pa}}, {"-d", "--rm", "a.tvk"}, 0, "", {{"a", a}}},
      {"-k after --rm keeps", {{"a", a}}, {"--rm", "-k", "a"}, 0, "", {{"a", a}, {"a.tvk", pa}}},
      {"--rm does nothing with -c", {{"a", a}}, {"--rm", "-c", "a"}, 0, "", {{"a", a}}, pa},
      {"--rm keeps the input of a failure", {{"x.tvk", f.damaged}}, {"-d", "--rm", "x.tvk"}, 1,
       error_of("x.tvk", TAVIK_DAMAGED, " (block 2)"), {{"x.tvk", f.damaged}}},
      // Failures leave no output, not even a temporary file.
      {"damaged: the block is named", {{"x.tvk", f.damaged}}, {"-d", "x.tvk"}, 1,
       error_of("x.tvk", TAVIK_DAMAGED, " (block 2)"), {{"x.tvk", f.damaged}}},
      {"cut short", {{"x.tvk", pa.substr(0, pa.size() - 100)}}, {"-d", "x.tvk"}, 1,
       error_of("x.tvk", TAVIK_DAMAGED, " (block 2)"), {{"x.tvk", pa.substr(0, pa.size() - 100)}}},
      {"not a tavik file", {{"x.tvk", b}}, {"-d", "x.tvk"}, 1, error_of("x.tvk", TAVIK_NOT_TAVIK), {{"x.tvk", b}}},
      {"-t", {{"a.tvk", pa}, {"x.tvk", f.damaged}}, {"-t", "a.tvk", "x.tvk"}, 1,
       error_of("x.tvk", TAVIK_DAMAGED, " (block 2)"), {{"a.tvk", pa}, {"x.tvk", f.damaged}}},
      {"-tv", {{"a.tvk", pa}}, {"-tv", "a.tvk"}, 0, "  a.tvk: ok\n", {{"a.tvk", pa}}},
      {"-dv of several files: their totals too", {{"a.tvk", pa}, {"b.tvk", pb}}, {"-dcv", "a.tvk", "b.tvk"}, 0,
       "  a.tvk: " + std::to_string(pa.size()) + " in, " + std::to_string(a.size()) + " out, done\n" +
           "  b.tvk: " + std::to_string(pb.size()) + " in, " + std::to_string(b.size()) + " out, done\n" +
           "  2 files: " + std::to_string(pa.size() + pb.size()) + " in, " + std::to_string(a.size() + b.size()) +
           " out, done\n",
       {{"a.tvk", pa}, {"b.tvk", pb}}, a + b},
      {"-t of standard input", {{"a.tvk", pa}}, {"-t"}, 0, "", {{"a.tvk", pa}}, "", "a.tvk"},
      // Options.
      {"-h", {}, {"-h"}, 0, "", {}, "<help>"},
      {"--help", {}, {"--help", "x"}, 0, "", {}, "<help>"},
      {"-V", {}, {"-V"}, 0, "", {}, std::string("tvk ") + TAVIK_VERSION_STRING + " (libtavik " + tavik_version() +
                                           ", format TVK2)\n"},
      {"an unknown option", {{"a", a}}, {"-x", "a"}, 1, "tvk: unknown option '-x'\n" + try_help, {{"a", a}}},
      {"an unknown long option", {}, {"--fastest"}, 1, "tvk: unknown option '--fastest'\n" + try_help, {}},
      {"-0", {}, {"-0"}, 1, "tvk: -0: the block factor must be 1 to 10\n", {}},
      {"-11", {}, {"-11"}, 1, "tvk: -11: the block factor must be 1 to 10\n", {}},
      {"-T above the limit is clamped", {{"b", b}}, {"-T", "257", "b"}, 0, "", {{"b", b}, {"b.tvk", pb}}},
      {"-T far above it too", {{"b", b}}, {"-T99999999999", "b"}, 0, "", {{"b", b}, {"b.tvk", pb}}},
      {"-T without a number", {}, {"-T"}, 1, "tvk: option '-T' needs a value\n" + try_help, {}},
      {"--threads=x", {}, {"--threads=x"}, 1, "tvk: the number of threads must be a number, not 'x'\n", {}},
      // -r: the files beneath a folder, by name.
      {"-r", {{"d", "<dir>"}, {"d/b", b}, {"d/e", "<dir>"}, {"d/e/a", a}, {"d/e/x.tvk", pb}},
       {"-r", "d"}, 0, "",
       {{"d", "<dir>"}, {"d/b", b}, {"d/b.tvk", pb}, {"d/e", "<dir>"}, {"d/e/a", a}, {"d/e/a.tvk", pa},
        {"d/e/x.tvk", pb}}},
      {"-dr takes the suffixed files only", {{"d", "<dir>"}, {"d/b.tvk", pb}, {"d/e", "<dir>"}, {"d/e/a.tvk", pa},
                                            {"d/p", b}},
       {"-dr", "--rm", "d"}, 0, "",
       {{"d", "<dir>"}, {"d/b", b}, {"d/e", "<dir>"}, {"d/e/a", a}, {"d/p", b}}},
      {"-rc in name order", {{"d", "<dir>"}, {"d/z", b}, {"d/e", "<dir>"}, {"d/e/a", a}}, {"-rc", "d"}, 0, "",
       {{"d", "<dir>"}, {"d/z", b}, {"d/e", "<dir>"}, {"d/e/a", a}}, pa + pb},
      {"-r of a file is the file", {{"b", b}}, {"-r", "b"}, 0, "", {{"b", b}, {"b.tvk", pb}}},
      // A killed run's temporary file is reported by the next run of that
      // output, and left; others' are not.
      {"a killed run's temporary file", {{"b", b}, {".b.tvk.Ab12Cd", "part"}, {".c.tvk.Ab12Cd", "x"}},
       {"--rm", "b"}, 2, "tvk: .b.tvk.Ab12Cd: a temporary file left by an interrupted run -- remove it\n",
       {{"b.tvk", pb}, {".b.tvk.Ab12Cd", "part"}, {".c.tvk.Ab12Cd", "x"}}},
      {"in a folder named", {{"d", "<dir>"}, {"d/b", b}, {"d/.b.tvk.Ab12Cd", "part"}}, {"d/b"}, 2,
       "tvk: d/.b.tvk.Ab12Cd: a temporary file left by an interrupted run -- remove it\n",
       {{"d", "<dir>"}, {"d/b", b}, {"d/b.tvk", pb}, {"d/.b.tvk.Ab12Cd", "part"}}},
      // -dcf passes what is not tavik's through, as zcat -f.
      {"-dcf passes other bytes through", {{"b", b}, {"a.tvk", pa}, {"e", ""}, {"s", "TV"}},
       {"-dcf", "b", "a.tvk", "e", "s"}, 0, "", {{"b", b}, {"a.tvk", pa}, {"e", ""}, {"s", "TV"}}, b + a + "TV"},
      {"from standard input too", {{"b", b}}, {"-dcf"}, 0, "", {{"b", b}}, b, "b"},
      {"not without -f", {{"b", b}}, {"-dc", "b"}, 1, error_of("b", TAVIK_NOT_TAVIK), {{"b", b}}},
      {"nor into a file", {{"b.tvk", b}}, {"-df", "b.tvk"}, 1, error_of("b.tvk", TAVIK_NOT_TAVIK), {{"b.tvk", b}}},
      // Suffixes.
      {"a FILE.tvk is not compressed again", {{"a.tvk", pa}}, {"a.tvk"}, 2,
       "tvk: a.tvk: already has the .tvk suffix -- skipped (-f compresses it)\n", {{"a.tvk", pa}}},
      {"-f compresses it", {{"b.tvk", b}}, {"-f", "b.tvk"}, 0, "", {{"b.tvk", b}, {"b.tvk.tvk", pb}}},
      {"-c compresses it", {{"b.tvk", b}}, {"-c", "b.tvk"}, 0, "", {{"b.tvk", b}}, pb},
      {"-S names the suffix", {{"b", b}}, {"-S", ".tz", "b"}, 0, "", {{"b", b}, {"b.tz", pb}}},
      {"--suffix= both ways", {{"b.tz", pb}}, {"-d", "--suffix=.tz", "b.tz"}, 0, "", {{"b", b}, {"b.tz", pb}}},
      {"-S of a name without it", {{"b.tvk", pb}}, {"-dS.tz", "b.tvk"}, 1,
       "tvk: b.tvk: unknown suffix (.tz expected) -- skipped (-c or -o NAME gives an output)\n", {{"b.tvk", pb}}},
      {"an empty suffix", {}, {"--suffix="}, 1, "tvk: invalid suffix ''\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    make(dir.path(), c.before);
    const RunResult r = tvk(c.args, dir.path(), c.stdin_name.empty() ? "" : dir.file(c.stdin_name), c.exe);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    if (c.out == "<help>") {
      EXPECT_EQ(r.out.rfind("Usage: tvk [OPTION]... [FILE]...\n", 0), 0u) << r.out;
    } else {
      EXPECT_TRUE(r.out == c.out) << "standard output: " << r.out.size() << " bytes, not " << c.out.size();
    }
    const Files after = listing(dir.path());
    EXPECT_EQ(after.size(), c.after.size());
    for (const auto& [name, bytes] : after) {
      const auto expected = c.after.find(name);
      if (expected == c.after.end()) {
        ADD_FAILURE() << "unexpected file " << name;
      } else {
        EXPECT_TRUE(bytes == expected->second) << name << ": " << bytes.size() << " bytes, not "
                                               << expected->second.size();
      }
    }
  }
}

TEST(Tvk, FilesGoBothWaysWithTavik) {
  const Fixture& f = fixture();
  TempDir dir;
  struct Way {
    std::vector<std::string> tvk_args;
    std::string tavik_mode;
  };
  for (const auto& packed_by_tvk : {std::vector<std::string>{"a"}, {"--no-check", "a"}, {"-1", "a"}}) {
    write_file(dir.file("a"), f.a);
    // Without -f tvk refuses to replace an existing output, so the a.tvk of the previous round has
    // to go first.
    std::remove(dir.file("a.tvk").c_str());
    ASSERT_EQ(tvk(packed_by_tvk, dir.path()).status, 0);
    ASSERT_EQ(tavik({"-d", dir.file("a.tvk"), dir.file("back")}).status, 0);
    EXPECT_TRUE(read_file(dir.file("back")) == f.a) << packed_by_tvk[0];
  }
  // The other direction: tavik packs the file a that the loop above left in the folder, and tvk
  // restores it to standard output, so no existing name is in its way.
  for (const auto& options : {std::vector<std::string>{"-e"}, {"-e", "-c", "-b7"}}) {
    std::vector<std::string> args = options;
    args.push_back(dir.file("a"));
    args.push_back(dir.file("t.tvk"));
    ASSERT_EQ(tavik(args).status, 0);
    const RunResult r = tvk({"-dc", "t.tvk"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == f.a) << options.back();
  }
}

// n right-aligned in width characters, as a column of -l.
std::string cell(uint64_t n, int width) {
  const std::string s = std::to_string(n);
  return std::string(static_cast<std::size_t>(std::max(width - static_cast<int>(s.size()), 0)), ' ') + s;
}

// CRC-32C bit by bit, as -l -v shows it of a file whose tags carry the
// chain.
uint32_t crc32c(const std::string& bytes) {
  uint32_t crc = ~uint32_t{0};
  for (const char c : bytes) {
    crc ^= static_cast<uint8_t>(c);
    for (int k = 0; k < 8; ++k) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0x82F63B78 : crc >> 1;
  }
  return ~crc;
}

// A file of one input as the library writes it, tagged or plain.
struct Member {
  std::string content;
  std::string bytes;
  bool tagged;
  std::vector<std::size_t> records;  // where each record starts
};

Member member(const std::string& content, bool tagged, int block_factor = 1) {
  Member m{content, "", tagged, {}};
  tavik_params p;
  tavik_params_init(&p);
  p.block_factor = block_factor;
  p.check = tagged ? 1 : 0;
  m.bytes.resize(tavik_compress_bound(content.size(), block_factor));
  std::size_t size = 0;
  EXPECT_EQ(tavik_compress(m.bytes.data(), m.bytes.size(), &size, content.data(), content.size(), &p), TAVIK_OK);
  m.bytes.resize(size);
  for (std::size_t at = TAVIK_HEADER_SIZE; at < size;) {
    tavik_record_info r;
    r.size = sizeof r;
    if (tavik_describe_record(m.bytes.data() + at, size - at, block_factor, &r) != TAVIK_OK) {
      ADD_FAILURE() << "no whole record at " << at;
      break;
    }
    m.records.push_back(at);
    at += r.record_size;
  }
  return m;
}

// What a file of some shape is, and what tvk makes of it.
struct Shape {
  std::string what;
  std::string bytes;
  int status;               // of -dc and -t: 0, 1 (an error) or 2 (trailing bytes)
  int list_status;          // of -l
  std::string content = ""; // with status 0 and 2: what -dc restores
  uint64_t trailing = 0;    // with status 2: bytes after the members
  uint64_t blocks = 0;      // with list_status 0 and 2, as -l counts them
  bool chained = false;     //   and whether -l -v knows the content's CRC-32C
};

// Whole members one after another, then extra bytes that begin no file.
Shape joined(const std::string& what, const std::vector<const Member*>& members, const std::string& extra = "") {
  Shape s{what, "", extra.empty() ? 0 : 2, extra.empty() ? 0 : 2};
  s.chained = true;
  for (const Member* m : members) {
    s.bytes += m->bytes;
    s.content += m->content;
    s.blocks += m->records.size();
    if (!m->records.empty()) s.chained = s.chained && m->tagged;
  }
  s.bytes += extra;
  s.trailing = extra.size();
  return s;
}

// Files of every shape through -dc, -t and -l: members tagged and plain,
// with a short and a full last block, alone and in every pair; concatenations
// of several block factors; cut and damaged members, first and later; bytes
// after the whole file. Restored bytes are exact, and the statuses are 0, 1
// (an error) and 2 (trailing bytes).
TEST(Tvk, FileShapes) {
  constexpr std::size_t kBlock = TAVIK_BLOCK_UNIT;
  const Member tagged_short = member(word_text(kBlock + 60'000, 21), true);
  const Member tagged_full = member(word_text(2 * kBlock, 22), true);
  const Member plain_short = member(word_text(kBlock + 70'000, 23), false);
  const Member plain_full = member(word_text(kBlock, 24), false);
  const Member tagged_empty = member("", true);
  const Member plain_empty = member("", false);
  const Member tagged_small = member(word_text(30'000, 25), true);
  const Member tagged_three = member(word_text(3 * kBlock + 5'000, 26), true, 3);
  ASSERT_EQ(tagged_short.records.size(), 2u);
  ASSERT_EQ(tagged_full.records.size(), 2u);
  ASSERT_EQ(plain_full.records.size(), 1u);

  const std::vector<std::pair<const char*, const Member*>> four = {
      {"tagged short", &tagged_short}, {"tagged full", &tagged_full},
      {"plain short", &plain_short}, {"plain full", &plain_full}};
  std::vector<Shape> shapes;
  for (const auto& [name, m] : four) shapes.push_back(joined(name, {m}));
  shapes.push_back(joined("tagged, empty", {&tagged_empty}));
  shapes.push_back(joined("plain, empty", {&plain_empty}));
  for (const auto& [first, a] : four) {
    for (const auto& [second, b] : four) shapes.push_back(joined(std::string(first) + " + " + second, {a, b}));
  }
  shapes.push_back(joined("empty members between others",
                          {&plain_empty, &tagged_short, &tagged_empty, &plain_full, &plain_empty, &tagged_small}));
  shapes.push_back(joined("block factors 1 and 3, full plain blocks between",
                          {&plain_full, &tagged_three, &plain_full, &plain_short, &tagged_three, &tagged_full}));

  // Bytes after the whole file that begin no file: among them, a later
  // member whose header was damaged.
  std::string unheaded = tagged_short.bytes;
  unheaded[0] = 'X';
  shapes.push_back(joined("tagged, then junk", {&tagged_short}, "junk\n"));
  shapes.push_back(joined("plain short, then junk", {&plain_short}, "junk\n"));
  shapes.push_back(joined("a concatenation, then zeros", {&tagged_full, &plain_short}, std::string(1000, '\0')));
  shapes.push_back(joined("a later member with a damaged header", {&tagged_full}, unheaded));

  // Damage and cuts.
  auto cut = [](const Member& m, std::size_t at) { return m.bytes.substr(0, at); };
  const std::size_t last_record = tagged_full.records.back();
  std::string damaged_payload = tagged_full.bytes;
  damaged_payload[last_record + (damaged_payload.size() - last_record) / 2] ^= 0x08;
  const std::vector<Shape> broken = {
      // The blocks of a tagged member are not decoded to list it.
      {"a later member damaged in a payload", tagged_small.bytes + damaged_payload, 1, 0,
       tagged_small.content + tagged_full.content, 0, 3, true},
      {"the last record missing", cut(tagged_full, last_record), 1, 1},
      {"a later member without its last record", tagged_small.bytes + cut(tagged_full, last_record), 1, 1},
      {"a member without its last record, then another", cut(tagged_full, last_record) + tagged_small.bytes, 1, 1},
      {"cut inside a record", cut(tagged_full, last_record + 100), 1, 1},
      {"a later member cut inside a record", plain_short.bytes + cut(tagged_short, last_record + 100), 1, 1},
      {"cut inside a record header", cut(tagged_full, last_record + 3), 1, 1},
      {"a plain member cut inside a record", cut(plain_short, plain_short.bytes.size() - 50), 1, 1},
      {"a later member's header cut", tagged_small.bytes + "TVK2", 1, 1},
      // An empty file is its header alone: what follows is a record.
      {"a byte after an empty member", tagged_empty.bytes + "x", 1, 1},
      {"no tavik file", "junk", 1, 1},
      {"an empty file", "", 1, 1},
  };
  shapes.insert(shapes.end(), broken.begin(), broken.end());

  TempDir dir;
  const std::string file = dir.file("x.tvk");
  struct Run {
    std::vector<std::string> args;
    const char* how;  // "file", "stdin" (a regular file) or "pipe"
  };
  const std::vector<Run> runs = {
      {{"-dc", "x.tvk"}, "file"}, {{"-T1", "-dc"}, "stdin"}, {{"-dc"}, "pipe"}, {{"-t", "x.tvk"}, "file"}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.what);
    write_file(file, shape.bytes);
    for (const Run& run : runs) {
      SCOPED_TRACE(run.args[0] + " from a " + run.how);
      const std::string how = run.how;
      RunResult r;
      if (how == "pipe") {
        RunOptions o;
        o.program = "/bin/sh";
        o.cwd = dir.path();
        r = tavik_test::run_tavik_with({"-c", "cat x.tvk | " + kTvk + " " + run.args[0]}, o);
      } else {
        r = tvk(run.args, dir.path(), how == "stdin" ? file : "");
      }
      EXPECT_EQ(r.status, shape.status) << r.err;
      const std::string name = how == "file" ? "x.tvk" : "(stdin)";
      if (shape.status == 1) {
        EXPECT_EQ(r.err.rfind("tvk: " + name + ": ", 0), 0u) << r.err;
        continue;
      }
      EXPECT_EQ(r.err, shape.status == 2 ? "tvk: " + name + ": trailing bytes after the compressed data ignored\n" : "");
      if (run.args[0] != "-t") {
        EXPECT_TRUE(r.out == shape.content) << r.out.size() << " bytes restored, not " << shape.content.size();
      }
    }
    const RunResult listed = tvk({"-lv", "x.tvk"}, dir.path());
    EXPECT_EQ(listed.status, shape.list_status) << listed.err;
    if (listed.status != shape.list_status) continue;
    if (shape.list_status == 1) {
      EXPECT_EQ(listed.err.rfind("tvk: x.tvk: ", 0), 0u) << listed.err;
      EXPECT_EQ(listed.out, "");
      continue;
    }
    // Blocks, then (past the factor) the compressed size without the
    // trailing bytes and the restored size; the CRC-32C before the name.
    const std::string line = listed.out.substr(listed.out.find('\n') + 1);
    EXPECT_EQ(line.substr(0, 6), cell(shape.blocks, 6)) << line;
    EXPECT_EQ(line.substr(14, 29), cell(shape.bytes.size() - shape.trailing, 14) + " " + cell(shape.content.size(), 14))
        << line;
    char checksum[16] = "-";
    if (shape.chained) std::snprintf(checksum, sizeof checksum, "%08x", crc32c(shape.content));
    EXPECT_NE(line.find(" " + std::string(checksum) + "  x.tvk\n"), std::string::npos) << line;
    EXPECT_EQ(listed.err, shape.list_status == 0 ? ""
                                                 : "tvk: x.tvk: trailing bytes after the compressed data ignored (" +
                                                       std::to_string(shape.trailing) + " not counted)\n");
  }
  // What is no tavik file, -l calls so as -t does.
  for (const std::string bytes : {"", "junk"}) {
    write_file(file, bytes);
    for (const char* mode : {"-t", "-l"}) {
      const RunResult r = tvk({mode, "x.tvk"}, dir.path());
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, error_of("x.tvk", TAVIK_NOT_TAVIK)) << mode << " of " << bytes.size() << " bytes";
    }
  }
}

// A damaged block is named by its number in its own file and the file's
// place in a concatenation, never by a count of the whole output (after a
// file with a short last block, no block's number): a later untagged file
// whose second block the range decoder refuses.
TEST(Tvk, DamagedBlockOfALaterFile) {
  const Member first = member(word_text(TAVIK_BLOCK_UNIT + 60'000, 31), false);
  const Member later = member(word_text(TAVIK_BLOCK_UNIT + 70'000, 32), false);
  ASSERT_EQ(later.records.size(), 2u);
  std::string damaged;
  for (std::size_t at = later.records[1] + 100; at < later.bytes.size() && damaged.empty(); at += 997) {
    std::string d = later.bytes;
    d[at] = static_cast<char>(d[at] ^ 0xff);
    std::string room(later.content.size(), '\0');
    std::size_t size = 0;
    if (tavik_decompress(room.data(), room.size(), &size, d.data(), d.size(), nullptr) == TAVIK_RANGE_DECODE_ERROR) {
      damaged = d;
    }
  }
  ASSERT_FALSE(damaged.empty()) << "no change of a byte the range decoder refuses";
  TempDir dir;
  write_file(dir.file("x.tvk"), first.bytes + damaged);
  const RunResult r = tvk({"-t", "x.tvk"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, error_of("x.tvk", TAVIK_RANGE_DECODE_ERROR, " (block 2 of file 2)"));
}

// -l: a row of every file, from its members; the total of several.
TEST(Tvk, ListsMembers) {
  const Fixture& f = fixture();
  TempDir dir;
  write_file(dir.file("a.tvk"), f.packed_a);
  write_file(dir.file("n.tvk"), f.plain_a);
  write_file(dir.file("ab.tvk"), f.packed_a + f.packed_b);
  write_file(dir.file("x.tvk"), f.b);
  const std::string cut = f.packed_a.substr(0, f.packed_a.size() - second_payload(f.packed_a).second - 7);
  write_file(dir.file("cut.tvk"), cut);
  auto ratio = [](uint64_t restored, uint64_t packed) {
    char text[16];
    std::snprintf(text, sizeof text, "%7.3f", static_cast<double>(restored) / static_cast<double>(packed));
    return std::string(text);
  };
  auto crc = [](const std::string& content) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", crc32c(content));
    return std::string(text);
  };
  const uint64_t pa = f.packed_a.size(), pb = f.packed_b.size(), a = f.a.size(), b = f.b.size();
  const uint64_t na = f.plain_a.size();

  // Exact sizes with -v (an untagged file's too: it is decoded to find its
  // end), and the CRC-32C of the restored bytes that tags with the chain
  // give; a file that is no tavik file, or one that lacks its last record,
  // is an error.
  const RunResult r = tvk({"-lv", "a.tvk", "n.tvk", "x.tvk", "ab.tvk", "cut.tvk"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, error_of("x.tvk", TAVIK_NOT_TAVIK) +
                       error_of("cut.tvk", TAVIK_DAMAGED, " (at byte " + std::to_string(cut.size()) + ")"));
  EXPECT_EQ(r.out,
            "Blocks Factor     Compressed   Uncompressed   Ratio Tagged  CRC-32C  Filename\n"
            "     2      2 " + cell(pa, 14) + " " + cell(a, 14) + " " + ratio(a, pa) + "    yes " + crc(f.a) +
            "  a.tvk\n" +
            "     2      2 " + cell(na, 14) + " " + cell(a, 14) + " " + ratio(a, na) + "     no        -  n.tvk\n" +
            "     3      2 " + cell(pa + pb, 14) + " " + cell(a + b, 14) + " " + ratio(a + b, pa + pb) + "    yes " +
            crc(f.a + f.b) + "  ab.tvk\n" + std::string(81, '-') + "\n" +
            "     7      2 " + cell(pa + na + pa + pb, 14) + " " + cell(3 * a + b, 14) + " " +
            ratio(3 * a + b, pa + na + pa + pb) + "   some        -  3 files\n");

  const RunResult human = tvk({"-l", "a.tvk"}, dir.path());
  EXPECT_EQ(human.status, 0);
  ASSERT_GE(pa, 100u << 10);
  ASSERT_LT(pa, 1000u << 10);
  char packed_cell[32];
  std::snprintf(packed_cell, sizeof packed_cell, "%7.0f KiB", static_cast<double>(pa) / 1024);
  EXPECT_EQ(human.out, "Blocks  Compressed  Uncompressed   Ratio Tagged  Filename\n"
                       "     2 " + std::string(packed_cell) + "      1.24 MiB " + ratio(a, pa) +
                       "    yes  a.tvk\n");
}

// A tagged file leaves a block untagged when its payload has no room for a
// tag (the costliest block the coder knows), first or later: the file is
// still tagged, -l still knows every size and the CRC-32C of the whole (the
// tags after the block carry it), and the file tests and restores.
TEST(Tvk, FileWithAnUntaggedBlock) {
  const std::string worst = tavik_test::block_of_values(tavik_test::least_likely_values(1 << 19));
  struct Case {
    const char* what;
    std::string input;
    int blocks;
  };
  const std::vector<Case> cases = {
      {"the first block untagged", worst + word_text(600'000, 6), 3},
      {"the second block untagged", word_text(TAVIK_BLOCK_UNIT, 5) + worst + word_text(600'000, 6), 4},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir.file("w"), c.input);
    ASSERT_EQ(tvk({"-f", "-1", "w"}, dir.path()).status, 0);
    const std::string packed = read_file(dir.file("w.tvk"));
    ASSERT_TRUE(packed == tavik_bytes({"-e", "-c", "-b1"}, c.input));
    const RunResult listed = tvk({"-lv", "w.tvk"}, dir.path());
    EXPECT_EQ(listed.status, 0) << listed.err;
    char row[128];
    std::snprintf(row, sizeof row, "%6d      1 %14zu %14zu %7.3f    yes %08x  w.tvk\n", c.blocks, packed.size(),
                  c.input.size(), static_cast<double>(c.input.size()) / static_cast<double>(packed.size()),
                  crc32c(c.input));
    EXPECT_NE(listed.out.find(row), std::string::npos) << listed.out;
    const RunResult tested = tvk({"-t", "w.tvk"}, dir.path());
    EXPECT_EQ(tested.status, 0) << tested.err;
    const RunResult restored = tvk({"-dc", "w.tvk"}, dir.path());
    EXPECT_EQ(restored.status, 0);
    EXPECT_TRUE(restored.out == c.input);
  }
}

// A tree of real files: this checkout's sources.
TEST(Tvk, TarRoundTrips) {
  TempDir dir;
  const std::string tree = TAVIK_SOURCE_DIR;
  const std::vector<std::string> folders = {"base", "bwt", "cli", "container", "engine", "entropy", "recode", "tests"};
  std::string list;
  // Each name gets a space in front, so the list can be put straight after other words of a shell
  // command.
  for (const auto& d : folders) list += " " + d;
  // Goes through a shell because the commands need its quoting, cd, && and for.
  auto sh = [](const std::string& command) {
    RunOptions o;
    o.program = "/bin/sh";
    return tavik_test::run_tavik_with({"-c", command}, o);
  };
  struct Way {
    std::string create, extract;
  };
  // GNU tar runs the program given with -I on its own to create and adds -d to extract. The third
  // way passes options inside the quoted command, and extracts with untvk, which therefore gets a
  // -d it doesn't need.
  const std::vector<Way> ways = {
      {"tar -I " + kTvk + " -cf", "tar -I " + kTvk + " -xf"},
      {"tar --use-compress-program=" + kTvk + " -cf", "tar --use-compress-program=" + kTvk + " -xf"},
      {"tar -I '" + kTvk + " -9 -T2' -cf", "tar -I " + sibling("untvk") + " -xf"},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.create);
    const std::string archive = dir.file("src.tar.tvk");
    const std::string out = dir.file("out");
    // Starts each way with an empty folder; files extracted by the previous way would otherwise
    // hide ones that this way failed to restore.
    std::filesystem::remove_all(out);
    std::filesystem::create_directory(out);
    RunResult r = sh(w.create + " " + archive + " -C " + tree + list);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The round trip alone would also pass if tar wrote a plain archive, so the first bytes are
    // checked to show that tvk took part.
    ASSERT_EQ(read_file(archive).substr(0, 4), "TVK2");
    r = sh(w.extract + " " + archive + " -C " + out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Without the exit 1, the status of the for loop would be that of its last diff, and a
    // difference in an earlier folder would go unnoticed. diff -r also reports files found on one
    // side only.
    r = sh("cd " + tree + " && diff -r" + list.substr(0, 0) + " base " + out + "/base && for d in" + list +
           "; do diff -r $d " + out + "/$d || exit 1; done");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::remove(archive.c_str());
  }
  // A damaged archive through the pipe: tvk names the block, tar fails.
  RunResult r = sh("tar -I " + kTvk + " -cf " + dir.file("a.tar.tvk") + " -C " + tree + list);
  ASSERT_EQ(r.status, 0);
  std::string damaged = read_file(dir.file("a.tar.tvk"));
  // The first record's length bytes: the 5 bytes before the record plus offset 4 give index 9. The
  // bit flipped below is in the middle of that payload, which starts at index 12, so block 1 is
  // the one that has to be named.
  const std::size_t first_payload = std::size_t{static_cast<uint8_t>(damaged[9])} << 16 |
                                    std::size_t{static_cast<uint8_t>(damaged[10])} << 8 |
                                    static_cast<uint8_t>(damaged[11]);
  damaged[5 + 7 + first_payload / 2] ^= 0x01;
  write_file(dir.file("a.tar.tvk"), damaged);
  std::filesystem::create_directory(dir.file("bad"));
  r = sh("tar -I " + kTvk + " -xf " + dir.file("a.tar.tvk") + " -C " + dir.file("bad"));
  // tvk reads the archive from a pipe here, hence the name (stdin) in the expected message. Only
  // the start of standard error is compared, since tar adds lines of its own after tvk's.
  EXPECT_NE(r.status, 0);
  // Found by the range decoder or by the tag's check, depending on the
  // bytes: either way the block is named.
  EXPECT_TRUE(r.err.rfind(error_of("(stdin)", TAVIK_DAMAGED, " (block 1)"), 0) == 0 ||
              r.err.rfind(error_of("(stdin)", TAVIK_RANGE_DECODE_ERROR, " (block 1)"), 0) == 0)
      << r.err;
}

// As root, /dev/stdout is a link in a folder root may write: an output
// named so is written through the descriptor (a pipe, or a file opened by
// the shell), never replaced by a file. Run in a private mount namespace
// with a /dev of its own, so that a fault cannot touch the machine's.
TEST(Tvk, DevStdoutAsRootIsWrittenThrough) {
  if (geteuid() != 0) GTEST_SKIP() << "the fault needs root";
  if (std::system("unshare -m --propagation private true 2>/dev/null") != 0) {
    GTEST_SKIP() << "no private mount namespace here";
  }
  const Fixture& f = fixture();
  TempDir dir;
  write_file(dir.file("b"), f.b);
  const std::string t = kTvk;
  const std::string script =
      "mount -t tmpfs tvk-test-dev /dev || exit 77\n"
      "ln -s /proc/self/fd/0 /dev/stdin && ln -s /proc/self/fd/1 /dev/stdout || exit 77\n"
      "set -o pipefail\n" +
      t + " -f -o /dev/stdout b | cat > piped || exit 1\n" +
      t + " -f -o /dev/stdout b > file || exit 2\n" +
      "printf pre > appended; " + t + " -f -o /dev/stdout b >> appended || exit 3\n" +
      t + " -df -o /dev/stdout piped > back || exit 4\n" +
      "test -L /dev/stdout || exit 5\n";
  RunOptions o;
  o.cwd = dir.path();
  o.program = "/usr/bin/unshare";
  const RunResult r = tavik_test::run_tavik_with({"-m", "--propagation", "private", "bash", "-c", script}, o);
  if (r.status == 77) GTEST_SKIP() << "no /dev of our own: " << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(read_file(dir.file("piped")) == f.packed_b);
  EXPECT_TRUE(read_file(dir.file("file")) == f.packed_b);
  EXPECT_TRUE(read_file(dir.file("appended")) == "pre" + f.packed_b);
  EXPECT_EQ(read_file(dir.file("back")), f.b);
}

// The names of the process's own descriptors are read as what they lead
// to, whatever that is (the peers read them all): /dev/stdin from a pipe
// or a file, a process substitution, /dev/fd/N; they name no output of
// their own and are never removed.
TEST(Tvk, DescriptorNamesAreRead) {
  const Fixture& f = fixture();
  TempDir dir;
  write_file(dir.file("a"), f.a);
  write_file(dir.file("a.tvk"), f.packed_a);
  struct Case {
    const char* what;
    std::string command;
    int status;
    std::string out;
    std::string err = "";
  };
  const std::string t = kTvk;
  const std::vector<Case> cases = {
      {"/dev/stdin from a pipe", "cat a | " + t + " -c /dev/stdin", 0, f.packed_a},
      {"/dev/stdin from a file", t + " -c /dev/stdin < a", 0, f.packed_a},
      {"-dc of a process substitution", t + " -dc <(cat a.tvk)", 0, f.a},
      {"-t of a process substitution", t + " -t <(cat a.tvk)", 0, ""},
      {"/dev/fd/N", t + " -dc /dev/fd/3 3< a.tvk", 0, f.a},
      {"-o NAME and --rm", t + " --rm -o x.tvk /dev/stdin < a && cat x.tvk", 0, f.packed_a},
      {"no output name of its own", t + " /dev/stdin < a", 2,
       "", "tvk: /dev/stdin: is not a regular file -- skipped (-c or -f reads it)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions o;
    o.cwd = dir.path();
    o.program = "/bin/bash";
    const RunResult r = tavik_test::run_tavik_with({"-c", c.command}, o);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.out == c.out) << r.out.size() << " bytes, not " << c.out.size();
    EXPECT_EQ(read_file(dir.file("a")), f.a);
  }
}

// -vv: a line for every block written, whose compressed sizes add up to
// the file's after its header, tagged or not as the file is; and for every
// block restored.
TEST(Tvk, VeryVerboseNamesEveryBlock) {
  const Fixture& f = fixture();
  TempDir dir;
  write_file(dir.file("a"), f.a);
  for (const bool tagged : {true, false}) {
    SCOPED_TRACE(tagged ? "tagged" : "untagged");
    const RunResult r = tvk(tagged ? std::vector<std::string>{"-vv", "-c", "a"}
                                   : std::vector<std::string>{"-vv", "-c", "--no-check", "a"},
                            dir.path());
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == (tagged ? f.packed_a : f.plain_a));
    std::size_t blocks = 0, restored = 0, compressed = TAVIK_HEADER_SIZE;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
      unsigned long long n = 0, in = 0, out = 0;
      if (std::sscanf(line.c_str(), "  a: block %llu: %llu -> %llu bytes", &n, &in, &out) == 3) {
        EXPECT_TRUE(tagged) << line;
        EXPECT_NE(line.find(", tagged"), std::string::npos) << line;
        restored += in;
        compressed += out;
        EXPECT_EQ(n, ++blocks);
      } else if (std::sscanf(line.c_str(), "  a: block %llu: %llu bytes, untagged", &n, &out) == 2) {
        EXPECT_FALSE(tagged) << line;
        compressed += out;
        EXPECT_EQ(n, ++blocks);
      }
    }
    EXPECT_EQ(blocks, 2u) << r.err;
    EXPECT_EQ(compressed, r.out.size());
    if (tagged) {
      EXPECT_EQ(restored, f.a.size());
    }
    // Decompressing: a line for every block restored, whose restored sizes
    // add up to the input's and whose payloads to the records' less their
    // headers.
    write_file(dir.file("a.tvk"), r.out);
    const RunResult d = tvk({"-dvv", "-c", "a.tvk"}, dir.path());
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_TRUE(d.out == f.a);
    std::size_t back = 0, payloads = TAVIK_HEADER_SIZE, restored_blocks = 0;
    std::istringstream dlines(d.err);
    for (std::string line; std::getline(dlines, line);) {
      unsigned long long n = 0, in = 0, out = 0;
      char kind[16] = {};
      if (std::sscanf(line.c_str(), "  a.tvk: block %llu: %llu -> %llu bytes, %15s", &n, &in, &out, kind) == 4) {
        EXPECT_EQ(n, ++restored_blocks);
        EXPECT_EQ(std::string(kind), tagged ? "tagged" : "untagged");
        payloads += in + TAVIK_RECORD_HEADER_SIZE;
        back += out;
      }
    }
    EXPECT_EQ(restored_blocks, 2u) << d.err;
    EXPECT_EQ(back, f.a.size());
    EXPECT_EQ(payloads, r.out.size());
  }
}

// TVK_DEFAULTS: options read before the command line's, which override
// them; operands and bad options there are refused.
TEST(Tvk, DefaultOptionsFromTheEnvironment) {
  const Fixture& f = fixture();
  struct Case {
    std::string defaults;
    std::vector<std::string> args;
    int status;
    std::string err;
    Files after;
  };
  const std::vector<Case> cases = {
      {"-9", {"a"}, 0, "", {{"a", f.a}, {"a.tvk", f.packed_a9}}},
      {"  -9   --rm ", {"a"}, 0, "", {{"a.tvk", f.packed_a9}}},
      {"-9 --rm", {"-2", "-k", "a"}, 0, "", {{"a", f.a}, {"a.tvk", f.packed_a}}},
      {"-T 2 --no-check", {"--check", "a"}, 0, "", {{"a", f.a}, {"a.tvk", f.packed_a}}},
      {"", {"a"}, 0, "", {{"a", f.a}, {"a.tvk", f.packed_a}}},
      {"a", {"a"}, 1, "tvk: TVK_DEFAULTS holds options only, not 'a'\n", {{"a", f.a}}},
      {"-x", {"a"}, 1,
       "tvk: unknown option '-x'\nTry 'tvk --help' for more information.\n"
       "tvk: the options of TVK_DEFAULTS are refused\n",
       {{"a", f.a}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("TVK_DEFAULTS=" + c.defaults);
    TempDir dir;
    write_file(dir.file("a"), f.a);
    std::vector<std::string> args = {"TVK_DEFAULTS=" + c.defaults, kTvk};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunOptions o;
    o.cwd = dir.path();
    o.program = "/usr/bin/env";
    const RunResult r = tavik_test::run_tavik_with(args, o);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    const Files after = listing(dir.path());
    EXPECT_EQ(after.size(), c.after.size());
    for (const auto& [name, bytes] : c.after) {
      EXPECT_TRUE(after.count(name) == 1 && after.at(name) == bytes) << name;
    }
  }
}

#ifdef TAVIK_FAIL_FSYNC
constexpr const char* kFailingFsync = TAVIK_FAIL_FSYNC;
#else
constexpr const char* kFailingFsync = nullptr;
#endif

// On a disk where every sync fails: an output is synced only with --sync
// (a failure leaves no output) and before its input is removed (--rm: a
// failure keeps the input beside its output); without either, no sync is
// asked for (as the peers), so the run succeeds.
TEST(Tvk, OutputsAreSyncedBeforeAnInputIsRemoved) {
  if (kFailingFsync == nullptr) GTEST_SKIP() << "a sanitizer's runtime must come first among preloads";
  const Fixture& f = fixture();
  const std::string eio = std::string(": ") + std::strerror(EIO) + "\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
    Files after;
  };
  const std::vector<Case> cases = {
      {{"b"}, 0, "", {{"b", f.b}, {"b.tvk", f.packed_b}}},
      {{"--sync", "b"}, 1, "tvk: b.tvk" + eio, {{"b", f.b}}},
      {{"--rm", "b"}, 1, "tvk: b: not removed: b.tvk" + eio, {{"b", f.b}, {"b.tvk", f.packed_b}}},
      {{"--rm", "--sync", "b"}, 1, "tvk: b.tvk" + eio, {{"b", f.b}}},
      {{"-c", "--sync", "b"}, 0, "", {{"b", f.b}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    TempDir dir;
    write_file(dir.file("b"), f.b);
    const std::vector<std::string> env_args = {std::string("LD_PRELOAD=") + kFailingFsync, kTvk};
    std::vector<std::string> args = env_args;
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunOptions o;
    o.cwd = dir.path();
    o.program = "/usr/bin/env";
    const RunResult r = tavik_test::run_tavik_with(args, o);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    const Files after = listing(dir.path());
    EXPECT_EQ(after.size(), c.after.size());
    for (const auto& [name, bytes] : c.after) {
      EXPECT_TRUE(after.count(name) == 1 && after.at(name) == bytes) << name;
    }
  }
}

// A regular file whose size is not what reading it gives (a file of /proc
// has size 0), and one that grows while it is read: a warning and status
// 2, what was read compressed whole, and --rm keeps the input.
TEST(Tvk, InputThatChangesSizeIsAWarning) {
  TempDir dir;
  const std::string proc = "/proc/version";
  const std::string content = read_file(proc);
  ASSERT_FALSE(content.empty());
  RunResult r = tvk({"-c", proc}, dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "tvk: " + proc + ": file size changed while compressed\n");
  write_file(dir.file("p.tvk"), r.out);
  r = tvk({"-dc", "p.tvk"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, content);

  // Grows: a writer appends while tvk reads at one thread, so the size
  // after the last read differs from the size when opened.
  const std::string start = word_text(4'000'000, 9);
  write_file(dir.file("g"), start);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    FILE* f = std::fopen(dir.file("g").c_str(), "ab");
    while (!done.load()) {
      std::fputs("more words\n", f);
      std::fflush(f);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::fclose(f);
  });
  r = tvk({"-T1", "-1", "--rm", "g"}, dir.path());
  done = true;
  writer.join();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "tvk: g: file size changed while compressed -- not removed\n");
  EXPECT_TRUE(file_exists(dir.file("g")));
  r = tvk({"-dc", "g.tvk"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.compare(0, start.size(), start), 0);
}

struct stat stat_of(const std::string& path) {
  // Zeroed first, so if stat fails the caller compares zeros and not leftover memory; EXPECT notes
  // the failure and lets the function return.
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(Tvk, OutputTakesTheInputsModeAndTime) {
  TempDir dir;
  const std::string text = word_text(100'000, 4);
  // The permission bits are copied; set-user-ID, set-group-ID and sticky
  // bits never are, either way (as bzip2, xz and zstd).
  const std::vector<std::pair<mode_t, mode_t>> modes = {
      {0600, 0600}, {0644, 0644}, {0640, 0640}, {0755, 0755},
      {04755, 0755}, {02750, 0750}, {06711, 0711}, {01644, 0644}};
  for (const auto& [mode, expected] : modes) {
    SCOPED_TRACE(mode);
    write_file(dir.file("in"), text);
    ASSERT_EQ(chmod(dir.file("in").c_str(), mode), 0);
    const struct timespec times[2] = {{1'500'000'000, 1}, {1'600'000'000, 987'654'321}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.file("in").c_str(), times, 0), 0);
    ASSERT_EQ(tvk({"--rm", "in"}, dir.path()).status, 0);
    EXPECT_EQ(stat_of(dir.file("in.tvk")).st_mode & 07777, expected);
    ASSERT_EQ(chmod(dir.file("in.tvk").c_str(), mode), 0);
    ASSERT_EQ(tvk({"-d", "in.tvk", "--rm"}, dir.path()).status, 0);
    for (const char* name : {"in"}) {
      const struct stat st = stat_of(dir.file(name));
      EXPECT_EQ(st.st_mode & 07777, expected);
      EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
      EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec);
    }
    EXPECT_EQ(read_file(dir.file("in")), text);
    EXPECT_FALSE(file_exists(dir.file("in.tvk")));
  }
  // The owner too, where permitted (as root).
  if (geteuid() == 0) {
    write_file(dir.file("owned"), text);
    ASSERT_EQ(chown(dir.file("owned").c_str(), 4321, 4322), 0);
    ASSERT_EQ(tvk({"owned"}, dir.path()).status, 0);
    const struct stat st = stat_of(dir.file("owned.tvk"));
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  // From standard input: a new file's usual mode.
  const mode_t old_mask = umask(027);
  const RunResult r = tvk({"-o", "piped.tvk"}, dir.path(), dir.file("in"));
  umask(old_mask);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(stat_of(dir.file("piped.tvk")).st_mode & 07777, 0640u);
}

// Runs tvk with standard input, output and error on one terminal; what the
// terminal showed and the status.
RunResult on_terminal(const std::vector<std::string>& args, const std::string& cwd, const std::string& typed = "") {
  int master = -1, terminal = -1;
  if (openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  std::string exe = kTvk;
  std::vector<std::string> copy = args;
  std::vector<char*> argv{exe.data()};
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    for (int fd = 0; fd < 3; ++fd) dup2(terminal, fd);
    close(terminal);
    close(master);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  close(terminal);
  if (!typed.empty() && write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) {
    ADD_FAILURE() << "typing on the terminal";
  }
  RunResult r;
  char buf[4096];
  for (;;) {
    const ssize_t got = read(master, buf, sizeof buf);
    if (got > 0) {
      r.err.append(buf, static_cast<std::size_t>(got));
    } else if (!(got < 0 && errno == EINTR)) {
      break;
    }
  }
  close(master);
  r.status = tavik_test::wait_tavik(pid);
  return r;
}

// On a terminal an existing output is asked about (as gzip and zstd): y
// replaces it, anything else keeps it; -q and -f ask nothing.
TEST(Tvk, OverwriteIsAskedOnATerminal) {
  const Fixture& f = fixture();
  struct Case {
    std::vector<std::string> args;
    std::string typed;
    int status;
    bool asked;
    std::string left;  // b.tvk afterwards
  };
  const std::vector<Case> cases = {
      {{"b"}, "y\n", 0, true, f.packed_b},
      {{"b"}, " yes\n", 0, true, f.packed_b},
      {{"b"}, "n\n", 1, true, "old"},
      {{"b"}, "\n", 1, true, "old"},
      {{"-q", "b"}, "y\n", 1, false, "old"},
      {{"-f", "b"}, "", 0, false, f.packed_b},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " answered " + c.typed);
    TempDir dir;
    write_file(dir.file("b"), f.b);
    write_file(dir.file("b.tvk"), "old");
    const RunResult r = on_terminal(c.args, dir.path(), c.typed);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.find("tvk: b.tvk already exists; overwrite (y/n)? ") != std::string::npos, c.asked) << r.err;
    EXPECT_TRUE(read_file(dir.file("b.tvk")) == c.left);
    EXPECT_EQ(read_file(dir.file("b")), f.b);
  }
}

TEST(Tvk, CompressedDataNeverMeetsATerminal) {
  const Fixture& f = fixture();
  TempDir dir;
  write_file(dir.file("b"), f.b);
  write_file(dir.file("b.tvk"), f.packed_b);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string shown;  // what the terminal shows
  };
  // The expected lines end in \r\n because the terminal turns each \n written to it into that
  // pair.
  const std::vector<Case> cases = {
      {{"-c", "b"}, 1, "tvk: standard output is a terminal; compressed data is not written to it (-f writes it)\r\n"},
      {{}, 1, "tvk: standard output is a terminal; compressed data is not written to it (-f writes it)\r\n"},
      {{"-d"}, 1, "tvk: (stdin): standard input is a terminal -- not read (-f reads it)\r\n"},
      {{"-t", "-"}, 1, "tvk: (stdin): standard input is a terminal -- not read (-f reads it)\r\n"},
      {{"-o", "x.tvk", "b"}, 0, ""},  // a file is no terminal
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no operand" : c.args[0]);
    const RunResult r = on_terminal(c.args, dir.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.shown);
  }
  // The file comes from the last row, which shows that only the compressed stream, not the error
  // stream, decides about the refusal.
  EXPECT_TRUE(read_file(dir.file("x.tvk")) == f.packed_b);
  // -f writes it.
  const RunResult forced = on_terminal({"-cf", "b"}, dir.path());
  EXPECT_EQ(forced.status, 0);
  EXPECT_GT(forced.err.size(), 5u);
  // Only the first bytes are compared: the terminal also rewrites newline bytes inside the
  // compressed data, so the whole output wouldn't match packed_b.
  EXPECT_EQ(forced.err.substr(0, 4), "TVK2");
}

// A long run, interrupted or killed: nothing under the output's name, and
// after an interrupt no temporary file either.
TEST(Tvk, InterruptsLeaveNoPartialOutput) {
  TempDir dir;
  write_file(dir.file("long"), word_text(40'000'000, 7));
  ASSERT_EQ(tvk({"-T1", "-c", "long"}, dir.path()).status, 0);  // warms the cache
  ASSERT_EQ(tvk({"-1", "long", "-o", "long.tvk"}, dir.path()).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string output;
    int sig;
  };
  const std::vector<Case> cases = {
      {{"-T1", "long", "-o", "out"}, "out", SIGINT},
      {{"-T1", "long", "-o", "out"}, "out", SIGTERM},
      {{"-T1", "-d", "long.tvk", "-o", "out"}, "out", SIGHUP},
      {{"-T1", "long", "-o", "out"}, "out", SIGKILL},
  };
  int interrupted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(a == "long" || a == "long.tvk" || a == "out" ? dir.file(a) : a);
    const int pid = tavik_test::start_tavik(args, kTvk);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    kill(pid, c.sig);
    const int status = tavik_test::wait_tavik(pid);
    if (status == 0) {
      std::remove(dir.file(c.output).c_str());
      continue;
    }
    ++interrupted;
    EXPECT_EQ(status, 128 + c.sig);
    EXPECT_FALSE(file_exists(dir.file(c.output))) << "a partial output under the real name";
    std::size_t temporary = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      if (name != "long" && name != "long.tvk") {
        ++temporary;
        std::filesystem::remove(e.path());
      }
    }
    EXPECT_EQ(temporary, c.sig == SIGKILL ? 1u : 0u) << "the temporary file after signal " << c.sig;
  }
  if (interrupted == 0) GTEST_SKIP() << "every run ended before its signal";
}

#ifdef TAVIK_FAIL_ON_WORKERS
constexpr const char* kFailingAllocator = TAVIK_FAIL_ON_WORKERS;
#else
constexpr const char* kFailingAllocator = nullptr;
#endif

// Every allocation fails after the K-th, on the main thread as well as on
// the workers and on tvk's reading and writing threads, swept over K: the
// executables' own allocations (arguments, buffers, names, progress label,
// queues) then fail as well as the library's. Each run of tvk and tavik
// either gives the right bytes with status 0 or says "out of memory" with
// status 1, and leaves no output file (tvk) -- never a signal.
TEST(Tvk, FailedAllocationsEndInOutOfMemory) {
  if (kFailingAllocator == nullptr) GTEST_SKIP() << "a sanitizer's allocator cannot be replaced by preloading";
  TempDir dir;
  const std::string plain = word_text(200'000, 31);
  const std::string packed = tavik_bytes({"-e", "-c"}, plain);
  write_file(dir.file("a"), plain);
  write_file(dir.file("p.tvk"), packed);
  const std::string tvk_oom = tavik_error_message(TAVIK_OUT_OF_MEMORY);
  const std::string preload = std::string("LD_PRELOAD=") + kFailingAllocator;
  const std::string tavik_exe = TAVIK_EXE;
  struct Case {
    const char* what;
    std::string command;  // run by sh -c in dir; $F is the environment that fails
    std::string result;   // file or standard output holding the bytes
    std::string expected;
    std::string message;  // in standard error when it fails
  };
  const std::vector<Case> cases = {
      {"tvk FILE", "$F " + kTvk + " -T4 a", "a.tvk", packed, tvk_oom},
      {"tvk -dc FILE to a pipe", "$F " + kTvk + " -T4 -dc p.tvk | cat > out", "out", plain, tvk_oom},
      {"tvk from a pipe to a pipe", "cat a | $F " + kTvk + " -T4 | cat > out", "out", packed, tvk_oom},
      {"tvk -l -v", "$F " + kTvk + " -l -v p.tvk > out", "", "", tvk_oom},
      {"tavik -e", "$F " + tavik_exe + " -e -c -t4 a out", "out", packed, "Out of Memory"},
      {"tavik -d", "$F " + tavik_exe + " -d -t4 p.tvk out", "out", plain, "Out of Memory"},
  };
  std::vector<long> counts;
  for (long k = 0; k < 120; ++k) counts.push_back(k);
  for (long k = 120; k < 600; k += 9) counts.push_back(k);
  counts.push_back(100'000);
  for (const Case& c : cases) {
    int failed = 0, finished = 0;
    for (const long k : counts) {
      SCOPED_TRACE(std::string(c.what) + " after " + std::to_string(k) + " allocations");
      for (const char* name : {"a.tvk", "out"}) std::remove(dir.file(name).c_str());
      const std::string script = "set -o pipefail; F='env " + preload + " TAVIK_FAIL_ALL_AFTER=" +
                                 std::to_string(k) + "'; " + c.command;
      RunOptions o;
      o.cwd = dir.path();
      o.program = "/bin/bash";
      o.timeout_seconds = 60;
      const RunResult r = tavik_test::run_tavik_with({"-c", script}, o);
      ASSERT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << ": " << r.err;
      if (r.status == 0) {
        ++finished;
        if (!c.result.empty()) {
          EXPECT_TRUE(read_file(dir.file(c.result)) == c.expected);
        }
      } else {
        ++failed;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (c.result == "a.tvk") {
          EXPECT_EQ(listing(dir.path()).size(), 2u) << "an output or temporary file left";
        }
      }
    }
    EXPECT_GT(failed, 0) << c.what;
    EXPECT_GT(finished, 0) << c.what;
  }
}

TEST(Tvk, ProgressLineOnATerminal) {
  TempDir dir;
  write_file(dir.file("long"), word_text(80'000'000, 8));
  const auto started = std::chrono::steady_clock::now();
  const RunResult shown = tavik_test::run_tavik_on_terminal({"-T1", dir.file("long")}, kTvk);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(shown.status, 0);
  // Not with -q, nor when the output is standard output (as under tar).
  for (const auto& args : {std::vector<std::string>{"-q", "-T1", "-f", dir.file("long")},
                           std::vector<std::string>{"-c", "-T1", dir.file("long")}}) {
    const RunResult quiet = tavik_test::run_tavik_on_terminal(args, kTvk);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "") << args[0];
  }
  // The line may not have been drawn yet in so short a run. The checks that the quiet runs show
  // nothing come earlier, so they count on fast machines too.
  if (seconds < 1.5) GTEST_SKIP() << "the run was too short for the progress line";
  std::string label = dir.file("long");  // a long name shows its end
  // Cuts to 40 characters, three dots and the last 37: a path of 50 loses its first 13.
  if (label.size() > 40) label = "..." + label.substr(label.size() - 37);
  EXPECT_NE(shown.err.find("\rtvk: " + label + ": "), std::string::npos) << shown.err;
  // The size is in decimal megabytes, 80000000 / 1000000.
  EXPECT_NE(shown.err.find(" / 80.0 MB"), std::string::npos) << shown.err;
  EXPECT_EQ(shown.err.find('\n'), std::string::npos) << "one line, redrawn in place";
  EXPECT_EQ(shown.err.back(), '\r') << "erased at the end";
}

}  // namespace
