// The command line through the real executable: every message, stream and
// exit status, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/sjis.h"

using tavik_test::run_tavik;
using tavik_test::sjis;

namespace {

std::string usage_text() {
  return "tavik ver 2.0\n"
         "usage : tavik [options] input_file output_file\n" +
         sjis("  -d  : 解凍\n  -e  : 圧縮\n  -bn : バッファサイズ (n * 512kbyte : default = 2)\n"
              "  -s  : Larsson, Sadakane 法 でソート\n  -v  : 実行経過を表示する\n");
}

struct CliCase {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

TEST(Cli, MessagesStreamsAndStatus) {
  const std::string usage = usage_text();
  const std::string bad_b = sjis("-b オプションには数値 (1 - 10) を指定してください\n");
  const std::string bad_opt = sjis("不正なオプションです\n");
  const std::string both = sjis("-d と -e は同時に指定できません\n");
  const std::string neither = sjis("-d と -e のどちらかを指定してください\n");
  const std::string no_in = sjis("入力ファイル名がありません\n");
  const std::string no_out = sjis("出力ファイル名がありません\n");
  const std::vector<CliCase> cases = {
      {{}, usage, "", 1},
      {{"-?"}, usage, "", 1},
      {{"-e", "-v", "-?"}, usage, "", 1},
      {{"-x"}, usage, bad_opt, 1},
      {{"-"}, usage, bad_opt, 1},
      {{"-x", "-y", "-b0"}, usage, bad_opt, 1},  // only the first error is reported
      {{"-v"}, "", neither, 1},
      {{"-s", "a", "b"}, "", neither, 1},
      {{"-d", "-e"}, "", both, 1},
      {{"-d", "-e", "a", "b"}, "", both, 1},
      {{"-D", "-E"}, "", both, 1},
      {{"-e"}, "", no_in, 1},
      {{"-E", "-V"}, "", no_in, 1},
      {{"-e", "a"}, "", no_out, 1},
      {{"-d", "-b7", "a"}, "", no_out, 1},
      {{"-b"}, "", bad_b, 1},
      {{"-b0"}, "", bad_b, 1},
      {{"-b11"}, "", bad_b, 1},
      {{"-b-3"}, "", bad_b, 1},
      {{"-bx"}, "", bad_b, 1},
      {{"-b4294967298", "-e"}, "", bad_b, 1},  // would wrap to 2 in 32 bits
      {{"-b99999999999999999999999"}, "", bad_b, 1},
      {{"-b0", "-x"}, "", bad_b, 1},
      {{"-b10", "-e"}, "", no_in, 1},
      {{"-b1", "-e"}, "", no_in, 1},
      {{"-b010", "-e"}, "", no_in, 1},
      {{"-b3k", "-e"}, "", no_in, 1},
      {{"-b +4", "-e"}, "", no_in, 1},
      {{"-B4", "-e", "a"}, "", no_out, 1},
      {{"-b3", "-b11", "-e"}, "", bad_b, 1},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE("args " + joined);
    const auto r = run_tavik(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(Cli, MissingInputIsReportedAndCreatesNoOutput) {
  tavik_test::TempDir dir;
  for (const char* mode : {"-e", "-d"}) {
    const auto r = run_tavik({mode, dir.file("missing"), dir.file("out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, dir.file("missing") + sjis(" が見つかりません\n"));
    EXPECT_FALSE(tavik_test::file_exists(dir.file("out")));
  }
}

TEST(Cli, UnopenableOutputIsReported) {
  tavik_test::TempDir dir;
  tavik_test::write_file(dir.file("in"), "hello");
  const std::string out = dir.file("no-such-dir/out");
  const auto r = run_tavik({"-e", dir.file("in"), out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, out + sjis(" をオープンできません\n"));
}

// Option parsing ends at the first name; later arguments are file names or
// ignored.
TEST(Cli, NamesAndIgnoredArguments) {
  tavik_test::TempDir dir;
  tavik_test::write_file(dir.file("x"), "some bytes to compress, some bytes to compress");
  // -e x y z: compresses x into y, z ignored.
  auto r = run_tavik({"-e", "x", "y", "z"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(tavik_test::file_exists(dir.file("y")));
  EXPECT_FALSE(tavik_test::file_exists(dir.file("z")));
  // -e x -v: the output is named -v and verbosity stays off.
  r = run_tavik({"-e", "x", "-v"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(tavik_test::read_file(dir.file("-v")), tavik_test::read_file(dir.file("y")));
  // -ev: only the second character counts, so this is -e without -v.
  r = run_tavik({"-ev", "x", "y2"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // -d with -b7 and -s: the file's own block factor is used, -s has no effect.
  r = run_tavik({"-d", "-b7", "-s", "y", "x2"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(tavik_test::read_file(dir.file("x2")), tavik_test::read_file(dir.file("x")));
  // A later -b replaces an earlier one: the header records 5.
  r = run_tavik({"-b3", "-b5", "-e", "x", "y5"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(tavik_test::read_file(dir.file("y5")).substr(0, 5), std::string("TVK2\x05", 5));
}

}  // namespace
