// The compressed file format, the block loops and their progress report,
// through the real executable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/sjis.h"

using tavik_test::read_file;
using tavik_test::run_tavik;
using tavik_test::sjis;
using tavik_test::TempDir;
using tavik_test::write_file;

namespace {

constexpr int kUnit = 1 << 19;

struct Record {
  int rle_flag;
  int primary_index;
  int payload_length;
};

// Splits a compressed file into its records; fails the test on a bad layout.
std::vector<Record> records_of(const std::string& file) {
  std::vector<Record> recs;
  EXPECT_GE(file.size(), 5u);
  std::size_t pos = 5;
  auto byte = [&](std::size_t i) { return static_cast<int>(static_cast<uint8_t>(file[i])); };
  while (pos < file.size()) {
    EXPECT_LE(pos + 7, file.size());
    if (pos + 7 > file.size()) break;
    Record r{byte(pos), byte(pos + 1) << 16 | byte(pos + 2) << 8 | byte(pos + 3),
             byte(pos + 4) << 16 | byte(pos + 5) << 8 | byte(pos + 6)};
    recs.push_back(r);
    pos += 7 + static_cast<std::size_t>(r.payload_length);
  }
  EXPECT_EQ(pos, file.size());
  return recs;
}

// Replaces every "<digits>.<3 digits> sec" by "T sec" so that progress
// reports compare exactly apart from their timings.
std::string mask_times(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t j = i;
    while (j < s.size() && isdigit(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i && j + 4 < s.size() && s[j] == '.' && isdigit(static_cast<unsigned char>(s[j + 1])) &&
        isdigit(static_cast<unsigned char>(s[j + 2])) &&
        isdigit(static_cast<unsigned char>(s[j + 3])) && s.compare(j + 4, 4, " sec") == 0) {
      out += "T";
      i = j + 4;
    } else if (j > i) {
      out.append(s, i, j - i);
      i = j;
    } else {
      out += s[i++];
    }
  }
  return out;
}

struct Roundtrip {
  std::string compressed;
  std::string restored;
  tavik_test::RunResult enc, dec;
};

Roundtrip roundtrip(const TempDir& dir, const std::string& data,
                    const std::vector<std::string>& options = {}) {
  write_file(dir.file("in"), data);
  std::vector<std::string> args = {"-e"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(dir.file("in"));
  args.push_back(dir.file("in.tvk"));
  Roundtrip rt;
  rt.enc = run_tavik(args);
  rt.compressed = read_file(dir.file("in.tvk"));
  rt.dec = run_tavik({"-d", dir.file("in.tvk"), dir.file("out")});
  rt.restored = read_file(dir.file("out"));
  return rt;
}

TEST(Format, EmptyInputIsTheHeaderAlone) {
  TempDir dir;
  const auto rt = roundtrip(dir, "", {"-v"});
  EXPECT_EQ(rt.compressed, std::string("TVK2\x02", 5));
  EXPECT_EQ(mask_times(rt.enc.out), "Total Time T sec\n");  // no block lines
  EXPECT_EQ(rt.dec.status, 0);
  EXPECT_EQ(rt.restored, "");
}

// Record count and sizes follow the block size; every record but the last
// holds a full block.
TEST(Format, RecordsPerBlock) {
  TempDir dir;
  struct Case {
    std::size_t len;
    std::vector<std::string> options;
    std::size_t records;
  };
  const std::vector<Case> cases = {
      {1, {}, 1},
      {2 * kUnit, {}, 1},
      {2 * kUnit + 1, {}, 2},
      {3 * kUnit, {"-b1"}, 3},
      {3 * kUnit + 5, {"-b1", "-s"}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("len " + std::to_string(c.len));
    const std::string data = tavik_test::random_bytes(c.len, c.len);
    const auto rt = roundtrip(dir, data, c.options);
    ASSERT_EQ(rt.enc.status, 0) << rt.enc.err;
    const auto recs = records_of(rt.compressed);
    EXPECT_EQ(recs.size(), c.records);
    EXPECT_EQ(rt.dec.status, 0) << rt.dec.err;
    EXPECT_TRUE(rt.restored == data);
  }
}

TEST(Format, ProgressReportOfBothDirections) {
  TempDir dir;
  const std::string data = "abracadabra abracadabra abracadabra";
  const auto rt = roundtrip(dir, data, {"-v"});
  const auto recs = records_of(rt.compressed);
  ASSERT_EQ(recs.size(), 1u);
  const std::string rle_enc = recs[0].rle_flag ? "Run Length encoding ... done T sec\n"
                                               : "Run Length encoding ... size over, skipped Run "
                                                 "Length encoding\n";
  const std::string rle_dec =
      recs[0].rle_flag ? "Run Length decoding ... done T sec\n" : "Skipped Run Length decoding\n";
  const std::string payload = std::to_string(recs[0].payload_length);
  EXPECT_EQ(mask_times(rt.enc.out),
            "Input data <= 35 bytes\n" + sjis("Sorting (Two Stage Sort [三分割法:ratio-2]) ...") +
                " done T sec\nMove To Front encoding ... done T sec\n" + rle_enc +
                "RangeCoder encoding ... done T sec\nOutput data => " + payload +
                " bytes\n\nTotal Time T sec\n");
  const auto dec = run_tavik({"-d", "-v", dir.file("in.tvk"), dir.file("out2")});
  EXPECT_EQ(mask_times(dec.out), "Input data <= " + payload +
                                     " bytes\nRangeCoder decoding ... done T sec\n" + rle_dec +
                                     "Move To Front decoding ... done T sec\nBlockSort decoding "
                                     "... done T sec\nOutput data => 35 bytes\n\nTotal Time T "
                                     "sec\n");
  const auto ls = run_tavik({"-e", "-s", "-v", dir.file("in"), dir.file("ls.tvk")});
  EXPECT_NE(ls.out.find("Sorting (Larsson, Sadakane method) ... done "), std::string::npos);
}

// Hand-made damaged or foreign files: one message on standard error and
// status 1, whatever the damage.
TEST(Format, DamagedAndForeignFilesAreRefused) {
  TempDir dir;
  const std::string good_data = "to be or not to be, that is the question";
  const auto rt = roundtrip(dir, good_data, {"-b1"});
  ASSERT_EQ(rt.restored, good_data);
  const std::string good = rt.compressed;  // header + one record
  const std::string payload_room_exceeded = std::string("TVK2\x01", 5) + std::string("\x00\x00\x00\x00\xFF\xFF\xFF", 7);

  std::string primary_too_large = good;
  primary_too_large[6] = '\x7F';  // primary index far beyond the 40-byte block

  const std::string cannot = sjis(" では処理できないファイルです ");
  const std::string damaged = sjis("ファイルが壊れています ");
  struct Case {
    std::string name;
    std::string bytes;
    bool not_ours;  // true: the cannot-process message; false: damaged
  };
  const std::vector<Case> cases = {
      {"empty", "", true},
      {"one byte", "T", true},
      {"three bytes", "TVK", true},
      {"magic alone", "TVK2", true},
      {"bad magic", std::string("TVK1\x02", 5), true},
      {"lower-case magic", std::string("tvk2\x02", 5), true},
      {"factor 0", std::string("TVK2\x00", 5), true},
      {"factor 11", std::string("TVK2\x0B", 5), true},
      {"factor 255", std::string("TVK2\xFF", 5), true},
      {"cut after rle flag", good.substr(0, 6), false},
      {"cut inside record header", good.substr(0, 11), false},
      {"cut after record header", good.substr(0, 12), false},
      {"cut inside payload", good.substr(0, good.size() - 1), false},
      {"payload longer than any block's", payload_room_exceeded, false},
      {"primary index beyond the block", primary_too_large, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("bad.tvk"), c.bytes);
    unlink(dir.file("bad.out").c_str());
    const auto r = run_tavik({"-d", dir.file("bad.tvk"), dir.file("bad.out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (c.not_ours) {
      EXPECT_EQ(r.err, "tavik" + cannot + dir.file("bad.tvk") + "\n");
      // The header test comes before the output is opened.
      EXPECT_FALSE(tavik_test::file_exists(dir.file("bad.out")));
    } else {
      EXPECT_EQ(r.err, damaged + dir.file("bad.tvk") + "\n");
    }
  }
}

// What follows a file's last short block is never read; a file cut between
// two records after a full block ends there without a message; a nonzero
// rle flag is read as 1.
TEST(Format, EndOfStreamRules) {
  TempDir dir;
  const std::string data = tavik_test::random_bytes(kUnit + 1000, 7);
  const auto rt = roundtrip(dir, data, {"-b1"});
  ASSERT_EQ(rt.restored, data);
  const auto recs = records_of(rt.compressed);
  ASSERT_EQ(recs.size(), 2u);

  write_file(dir.file("appended.tvk"), rt.compressed + "trailing garbage");
  auto r = run_tavik({"-d", dir.file("appended.tvk"), dir.file("o1")});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(read_file(dir.file("o1")) == data);

  const std::size_t first_end = 5 + 7 + static_cast<std::size_t>(recs[0].payload_length);
  write_file(dir.file("cut.tvk"), rt.compressed.substr(0, first_end));
  r = run_tavik({"-d", dir.file("cut.tvk"), dir.file("o2")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(read_file(dir.file("o2")) == data.substr(0, kUnit));
}

TEST(Format, NonzeroRleFlagReadsAsOne) {
  TempDir dir;
  // The decimal numbers 0 .. 2999, one a line: their sorted rotations give
  // long runs of one move-to-front value of 2 or more, so the run-length form
  // is shorter.
  std::string data;
  for (int i = 0; i < 3000; ++i) data += std::to_string(i) + "\n";
  const auto rt = roundtrip(dir, data);
  ASSERT_EQ(rt.restored, data);
  auto recs = records_of(rt.compressed);
  ASSERT_EQ(recs.size(), 1u);
  ASSERT_EQ(recs[0].rle_flag, 1) << "input no longer produces a run-length coded block";
  for (int flag : {2, 0x80, 0xFF}) {
    std::string changed = rt.compressed;
    changed[5] = static_cast<char>(flag);
    write_file(dir.file("flag.tvk"), changed);
    const auto r = run_tavik({"-d", dir.file("flag.tvk"), dir.file("flag.out")});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(read_file(dir.file("flag.out")) == data);
  }
}

// Writing to a full disk is an error, not a success.
TEST(Format, WriteErrorsAreReported) {
  if (!tavik_test::file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  write_file(dir.file("in"), tavik_test::random_bytes(100000, 3));
  auto r = run_tavik({"-e", dir.file("in"), "/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, sjis("/dev/full に書き込めません\n"));
  ASSERT_EQ(run_tavik({"-e", dir.file("in"), dir.file("in.tvk")}).status, 0);
  r = run_tavik({"-d", dir.file("in.tvk"), "/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, sjis("/dev/full に書き込めません\n"));
}

// An output that is the input itself would truncate it before it is read.
TEST(Format, OutputThatIsTheInputIsRefused) {
  TempDir dir;
  const std::string data = "precious data, precious data";
  write_file(dir.file("a"), data);
  ASSERT_EQ(run_tavik({"-e", dir.file("a"), dir.file("a.tvk")}).status, 0);
  const std::string packed = read_file(dir.file("a.tvk"));
  ASSERT_EQ(symlink(dir.file("a").c_str(), dir.file("sym").c_str()), 0);
  ASSERT_EQ(link(dir.file("a.tvk").c_str(), dir.file("hard.tvk").c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    std::string out_name;
  };
  const std::vector<Case> cases = {
      {{"-e", "a", "a"}, "a"},
      {{"-e", "a", "./a"}, "./a"},
      {{"-e", "a", "sym"}, "sym"},
      {{"-d", "a.tvk", "a.tvk"}, "a.tvk"},
      {{"-d", "a.tvk", "hard.tvk"}, "hard.tvk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out_name);
    const auto r = run_tavik(c.args, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, sjis("入力ファイルと出力ファイルが同じです ") + c.out_name + "\n");
  }
  EXPECT_EQ(read_file(dir.file("a")), data);
  EXPECT_EQ(read_file(dir.file("a.tvk")), packed);
}

}  // namespace

// Without -v the inverse walk of one block runs inside the range decoding of
// the next; with -v every stage runs on its own. Both must write the same
// bytes and end the same way, for whole files and for files damaged in a
// later record (the blocks before it are written first).
TEST(Format, DecodingWithAndWithoutReportAgree) {
  TempDir dir;
  // Little-endian 32-bit numbers in steps of 3: the run-length form is
  // shorter.
  std::string table;
  for (uint32_t k = 0; table.size() < static_cast<std::size_t>(kUnit); ++k) {
    for (int b = 0; b < 4; ++b) table += static_cast<char>((k * 3) >> (8 * b) & 0xFF);
  }
  std::string prose;
  while (prose.size() < static_cast<std::size_t>(kUnit)) {
    prose += "the rotations of a block, sorted, and their last column. ";
  }
  prose.resize(kUnit);
  const std::string data = prose + table + tavik_test::random_bytes(kUnit, 3) + prose.substr(0, 999);
  const auto rt = roundtrip(dir, data, {"-b1"});
  ASSERT_TRUE(rt.restored == data);
  const auto recs = records_of(rt.compressed);
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[1].rle_flag, 1);  // both payload forms take part

  const std::size_t third = 5 + 14 + static_cast<std::size_t>(recs[0].payload_length) +
                            static_cast<std::size_t>(recs[1].payload_length);
  std::string flipped = rt.compressed;
  flipped[third + 7 + 40] = static_cast<char>(flipped[third + 7 + 40] ^ 0x10);
  std::string bad_length = rt.compressed;
  bad_length[third + 4] = '\x7F';
  const std::vector<std::pair<std::string, std::string>> files = {
      {"whole", rt.compressed},
      {"cut in the third payload", rt.compressed.substr(0, third + 100)},
      {"cut in the third record header", rt.compressed.substr(0, third + 3)},
      {"third payload changed", flipped},
      {"third payload length too large", bad_length},
  };
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    write_file(dir.file("f.tvk"), bytes);
    const auto quiet = run_tavik({"-d", dir.file("f.tvk"), dir.file("quiet")});
    const auto loud = run_tavik({"-d", "-v", dir.file("f.tvk"), dir.file("loud")});
    EXPECT_EQ(quiet.status, loud.status);
    EXPECT_EQ(quiet.err, loud.err);
    const std::string a = read_file(dir.file("quiet"));
    EXPECT_TRUE(a == read_file(dir.file("loud")));
    EXPECT_TRUE(data.compare(0, a.size(), a) == 0);
    if (name != "whole" && name != "third payload changed") {
      EXPECT_EQ(a.size(), 2u * kUnit);
    }
  }
}
