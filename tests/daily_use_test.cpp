// Daily use through the real executable: the report of -v beside an output
// on standard output, what an interrupt leaves on disk, the output's mode
// and time, a directory as input, the -t option and the progress line on a
// terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cli/messages.h"
#include "support/process.h"
#include "support/report_mask.h"
#include "support/sjis.h"
#include "support/text.h"

using tavik_test::file_exists;
using tavik_test::read_file;
using tavik_test::run_tavik;
using tavik_test::RunResult;
using tavik_test::TempDir;
using tavik_test::write_file;

namespace {

// The buffer fits a format with at most one %s: the two characters of %s give way to the name, and
// the extra byte holds the terminating null. A second conversion in the format would read an
// argument that is not passed.
std::string with_name(const char* format, const std::string& name) {
  std::vector<char> buf(std::string(format).size() + name.size() + 1);
  std::snprintf(buf.data(), buf.size(), format, name.c_str());
  return buf.data();
}

// Text of pseudo-random words: compresses and restores at a steady pace,
// several blocks long.
std::string word_text(std::size_t size, uint32_t seed) {
  return tavik_test::generated_text(size, seed, {.vocabulary = 4000, .skewed = false});
}

// ProgressLineOnlyOnATerminal looks for this size as " / 60.0 MB", in megabytes of 1,000,000
// bytes, so the two must change together.
constexpr std::size_t kLongInput = 60'000'000;  // several seconds of work

// A failed stat does not end the calling test: it records a failure and returns the zeroed
// structure, so the caller's own checks then compare with mode 0 and time 0.
struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

// Each direction runs twice, first into a named file with the report on standard output, then into
// /dev/stdout. The second run must give the file's bytes on standard output and the same report on
// standard error. The decompression case reads ref.tvk, so the reference runs have to come first.
TEST(DailyUse, VerboseReportLeavesStandardOutputToTheData) {
  TempDir dir;
  const std::string input = word_text(1'500'000, 3);
  write_file(dir.file("in"), input);
  // The reference: the same runs into named files, the report on standard
  // output.
  const RunResult packed = run_tavik({"-e", "-v", "-b1", dir.file("in"), dir.file("ref.tvk")});
  ASSERT_EQ(packed.status, 0);
  const RunResult restored = run_tavik({"-d", "-v", dir.file("ref.tvk"), dir.file("ref.out")});
  ASSERT_EQ(restored.status, 0);
  ASSERT_EQ(read_file(dir.file("ref.out")), input);

  struct Case {
    std::vector<std::string> args;
    std::string expected_out;
    std::string expected_report;
  };
  const std::vector<Case> cases = {
      {{"-e", "-v", "-b1", dir.file("in"), "/dev/stdout"}, read_file(dir.file("ref.tvk")), packed.out},
      {{"-d", "-v", dir.file("ref.tvk"), "/dev/stdout"}, input, restored.out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const RunResult r = run_tavik(c.args);
    EXPECT_EQ(r.status, 0);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, here up to 1.5
    // million bytes, on a mismatch.
    EXPECT_TRUE(r.out == c.expected_out) << "standard output is not the data";
    // Times differ from run to run, so both sides are masked before they are compared.
    EXPECT_EQ(tavik_test::mask_times(r.err), tavik_test::mask_times(c.expected_report));
    EXPECT_NE(r.err.find("Input data <= "), std::string::npos);
    const std::size_t total = r.err.rfind("Total Time ");
    ASSERT_NE(total, std::string::npos);
    // The first line break after the last "Total Time " must be the final character. A report
    // without that line break fails too, since find then returns npos.
    EXPECT_EQ(r.err.find('\n', total), r.err.size() - 1) << "the total time is the last line";
  }
}

TEST(DailyUse, InterruptRemovesTheOutput) {
  TempDir dir;
  write_file(dir.file("long"), word_text(kLongInput, 11));
  // Besides checking a complete run, this makes the long.tvk that the -d cases read.
  ASSERT_EQ(run_tavik({"-e", dir.file("long"), dir.file("long.tvk")}).status, 0);

  struct Case {
    const char* mode;
    const char* input;
    int sig;
  };
  const std::vector<Case> cases = {
      {"-e", "long", SIGINT},     {"-e", "long", SIGTERM},     {"-e", "long", SIGHUP},
      {"-d", "long.tvk", SIGINT}, {"-d", "long.tvk", SIGTERM},
  };
  int interrupted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " signal " + std::to_string(c.sig));
    const std::string out = dir.file("interrupted");
    // One thread keeps the run long enough to be interrupted on any machine.
    const int pid = tavik_test::start_tavik({c.mode, "-t1", dir.file(c.input), out});
    // Gives the child time to get into its work, so that the signal meets a run with output under
    // way.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int status = 0;
    if (tavik_test::tavik_ended(pid, &status)) {
      // The run was faster than the signal: nothing to interrupt.
      EXPECT_EQ(status, 0);
      // All cases share one output name, so a completed output is deleted before the next case
      // starts.
      std::remove(out.c_str());
      continue;
    }
    kill(pid, c.sig);
    status = tavik_test::wait_tavik(pid);
    if (status == 0) {  // it completed just before the signal came
      std::remove(out.c_str());
      continue;
    }
    ++interrupted;
    // SIGINT is 2, so 130 is expected; SIGTERM (15) gives 143 and SIGHUP (1) gives 129.
    EXPECT_EQ(status, 128 + c.sig) << "the run must end by the signal itself";
    EXPECT_FALSE(file_exists(out)) << "the partial output stayed";
  }
  // A single interrupted run is enough for the test to count; it is skipped only when no case
  // reached the checks above.
  if (interrupted == 0) GTEST_SKIP() << "every run ended before its signal";
}

// The expected mode is the input's mode without the bits of the umask: 0666 under 027 gives 0640,
// and 0755 under 077 gives 0700.
TEST(DailyUse, OutputTakesTheInputsModeAndTime) {
  struct Case {
    mode_t input_mode;
    mode_t mask;
    mode_t expected;
  };
  const std::vector<Case> cases = {
      {0600, 022, 0600},
      {0644, 022, 0644},
      {0666, 027, 0640},
      {0755, 077, 0700},
      {0640, 0, 0640},
  };
  for (const auto& c : cases) {
    // The trace shows both numbers in decimal: mode 0600 appears as 384 and umask 022 as 18.
    SCOPED_TRACE("mode " + std::to_string(c.input_mode) + " umask " + std::to_string(c.mask));
    TempDir dir;
    write_file(dir.file("in"), word_text(200'000, 5));
    ASSERT_EQ(chmod(dir.file("in").c_str(), c.input_mode), 0);
    // The first entry is the access time, the second the modification time. They differ, so an
    // output that took the wrong one fails, and the nanoseconds show a time cut to whole seconds.
    const struct timespec times[2] = {{1'500'000'000, 123'456'789}, {1'600'000'000, 987'654'321}};
    // Must follow write_file, which would set the modification time to the present.
    ASSERT_EQ(utimensat(AT_FDCWD, dir.file("in").c_str(), times, 0), 0);
    // An existing output of another mode is given the input's as well.
    write_file(dir.file("in.out"), "old");
    // No case expects 0666, so an output that merely kept its old mode fails every time.
    ASSERT_EQ(chmod(dir.file("in.out").c_str(), 0666), 0);

    const mode_t old_mask = umask(c.mask);  // the child inherits it
    const RunResult packed = run_tavik({"-e", dir.file("in"), dir.file("in.tvk")});
    const RunResult restored = run_tavik({"-d", dir.file("in.tvk"), dir.file("in.out")});
    // The umask belongs to the whole test process. It is restored before the first ASSERT that
    // could leave the function, so a failure cannot pass it on to later tests.
    umask(old_mask);
    ASSERT_EQ(packed.status, 0);
    ASSERT_EQ(restored.status, 0);
    EXPECT_EQ(read_file(dir.file("in.out")), read_file(dir.file("in")));
    for (const char* name : {"in.tvk", "in.out"}) {
      SCOPED_TRACE(name);
      const struct stat st = stat_of(dir.file(name));
      // The mask 07777 drops the file type and keeps the permission, setuid, setgid and sticky
      // bits.
      EXPECT_EQ(st.st_mode & 07777, c.expected);
      EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
      EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec);
    }
  }
}

TEST(DailyUse, FifoOutputIsLeftAlone) {
  TempDir dir;
  const std::string input = word_text(300'000, 9);
  write_file(dir.file("in"), input);
  // The input's 0600 differs from the FIFO's 0644, so a mode copied onto the FIFO would show.
  ASSERT_EQ(chmod(dir.file("in").c_str(), 0600), 0);
  ASSERT_EQ(run_tavik({"-e", dir.file("in"), dir.file("ref.tvk")}).status, 0);
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // mkfifo takes the umask off the mode it is given; chmod sets exactly 0644.
  ASSERT_EQ(chmod(fifo.c_str(), 0644), 0);

  std::string received;
  // The reader has to run beside the child: opening a FIFO for writing normally waits for a
  // reader, and a pipe holds only a limited amount of data. The join below comes before received
  // is looked at, so the two threads never use it at once.
  std::thread reader([&] { received = read_file(fifo); });
  const RunResult r = run_tavik({"-e", dir.file("in"), fifo});
  reader.join();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(received == read_file(dir.file("ref.tvk")));
  const struct stat st = stat_of(fifo);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "a FIFO's mode is not the output file's to change";
}

TEST(DailyUse, DirectoryInputLeavesTheOutputUntouched) {
  TempDir dir;
  const std::string folder = dir.file("folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  for (const char* mode : {"-e", "-d"}) {
    SCOPED_TRACE(mode);
    write_file(dir.file("out"), "precious bytes");
    // On Linux a directory can be opened for reading and fails only when it is read, so a
    // successful open of the input is no sign yet that the output may be truncated.
    const RunResult r = run_tavik({mode, folder, dir.file("out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, with_name(tavik::kMsgCannotRead, folder));
    EXPECT_EQ(read_file(dir.file("out")), "precious bytes");
  }
}

TEST(DailyUse, ThreadsOption) {
  TempDir dir;
  write_file(dir.file("in"), word_text(700'000, 2));
  ASSERT_EQ(run_tavik({"-e", dir.file("in"), dir.file("ref.tvk")}).status, 0);
  const std::string reference = read_file(dir.file("ref.tvk"));
  const std::string bad_t = tavik_test::sjis("-t オプションには数値 (0 - 256) を指定してください\n");
  const std::string bad_b = tavik_test::sjis("-b オプションには数値 (1 - 10) を指定してください\n");
  const std::string bad_opt = tavik_test::sjis("不正なオプションです\n");

  // Accepted: no digits or 0 ask for the automatic count.
  for (const std::string t : {"-t", "-t0", "-t1", "-t2", "-t256", "-T8", "-tx", "-t0256", "-t 3"}) {
    SCOPED_TRACE(t);
    // Without this, a run that wrote nothing could pass on the file left by the previous spelling.
    std::remove(dir.file("t.tvk").c_str());
    const RunResult r = run_tavik({t, "-e", dir.file("in"), dir.file("t.tvk")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(dir.file("t.tvk")) == reference);
    std::remove(dir.file("t.out").c_str());
    // Here the option follows the mode, while the run above puts it first, so both orders are
    // covered.
    const RunResult back = run_tavik({"-d", t, dir.file("t.tvk"), dir.file("t.out")});
    EXPECT_EQ(back.status, 0);
    EXPECT_TRUE(read_file(dir.file("t.out")) == read_file(dir.file("in")));
  }

  struct Refused {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  const std::vector<Refused> refused = {
      {{"-t-1", "-e", "in", "out"}, "", bad_t},
      {{"-t257", "-e", "in", "out"}, "", bad_t},
      {{"-t4294967297", "-e", "in", "out"}, "", bad_t},  // would wrap to 1 in 32 bits
      {{"-t-1", "-x"}, "", bad_t},                        // the walk stops at the first error
      {{"-t300", "-b0"}, "", bad_t},
      {{"-b0", "-t300"}, "", bad_b},
      {{"-x", "-t300"}, "", bad_opt},  // followed by the usage text on standard output
  };
  for (const auto& c : refused) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    // The names in and out are relative to the temporary directory, where in exists; a refusal is
    // thus due to the options and not to a missing input.
    const RunResult r = run_tavik(c.args, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    if (c.err != bad_opt) {
      EXPECT_EQ(r.out, c.out);
    } else {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(r.out.rfind("tavik ver 2.0\n", 0), 0u) << "the usage text";
    }
    EXPECT_FALSE(file_exists(dir.file("out")));
  }
}

TEST(DailyUse, ProgressLineOnlyOnATerminal) {
  TempDir dir;
  write_file(dir.file("long"), word_text(kLongInput, 13));
  const auto started = std::chrono::steady_clock::now();
  const RunResult on_terminal =
      tavik_test::run_tavik_on_terminal({"-e", "-t1", dir.file("long"), dir.file("long.tvk")});
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(on_terminal.status, 0);
  const std::string packed = read_file(dir.file("long.tvk"));

  // Through a pipe: exactly what a quiet run always printed, nothing.
  const RunResult piped = run_tavik({"-e", "-t1", dir.file("long"), dir.file("piped.tvk")});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "");
  EXPECT_TRUE(read_file(dir.file("piped.tvk")) == packed) << "the line changed the output";

  // Skipping here leaves out the damaged-input part below as well; the comparison of the packed
  // bytes has already been made.
  if (seconds < 1.5) GTEST_SKIP() << "the run was too short for the progress line";
  const std::string& seen = on_terminal.err;
  EXPECT_EQ(on_terminal.out, "");
  EXPECT_NE(seen.find("\rtavik: "), std::string::npos) << seen;
  EXPECT_NE(seen.find(" / 60.0 MB"), std::string::npos) << "the total of a regular input";
  EXPECT_NE(seen.find("%"), std::string::npos);
  EXPECT_NE(seen.find(" MB/s"), std::string::npos);
  EXPECT_EQ(seen.find('\n'), std::string::npos) << "one line, redrawn in place";
  // Erased at the end: the last carriage return follows only spaces.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back(), '\r');
  // The search starts before the final carriage return to find the one preceding it. In "\rabc\r
  // \r", 9 characters long, it finds index 4, and the text between is the 3 characters from index
  // 5.
  const std::size_t before_last = seen.rfind('\r', seen.size() - 2);
  ASSERT_NE(before_last, std::string::npos);
  const std::string blank = seen.substr(before_last + 1, seen.size() - before_last - 2);
  EXPECT_EQ(blank.find_first_not_of(' '), std::string::npos) << "the line was not erased";
  // An empty string also passes the check for spaces only, so this one demands that something was
  // overwritten.
  EXPECT_FALSE(blank.empty());

  // A failure late in a long run: the line is erased before the message, so
  // the message stands alone on its line.
  const std::string cut = dir.file("cut.tvk");
  // Keeping the first four fifths lets decoding go on for a while before the data runs out.
  write_file(cut, packed.substr(0, packed.size() * 4 / 5));
  const RunResult failed = tavik_test::run_tavik_on_terminal({"-d", "-t1", cut, dir.file("cut.out")});
  EXPECT_EQ(failed.status, 1);
  std::string message = with_name(tavik::kMsgDamaged, cut);
  // The message ends in a line break, and the carriage return goes in just before it.
  message.insert(message.size() - 1, "\r");  // the terminal shows a new line as CR LF
  ASSERT_GE(failed.err.size(), message.size());
  EXPECT_EQ(failed.err.substr(failed.err.size() - message.size()), message);
  const std::string shown = failed.err.substr(0, failed.err.size() - message.size());
  // Nothing precedes the message if the run failed before the progress line was first drawn, and
  // then there is nothing to erase.
  if (!shown.empty()) {
    EXPECT_NE(shown.find("\rtavik: "), std::string::npos) << shown;
    const std::size_t erase = shown.rfind('\r', shown.size() - 2);
    ASSERT_NE(erase, std::string::npos);
    EXPECT_EQ(shown.back(), '\r');
    EXPECT_EQ(shown.substr(erase + 1, shown.size() - erase - 2).find_first_not_of(' '),
              std::string::npos)
        << "the line was not erased before the message";
  }
}

}  // namespace
