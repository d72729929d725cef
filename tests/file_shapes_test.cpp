// What a file is, asked of every reader of the library: single files, tagged
// and plain, with short and full last blocks; concatenations of every mix;
// damage in a later member; a missing last record; cuts inside records and
// at every record boundary; splices of two files; bytes after a whole file.
// Every reader gives the file's exact bytes or an error, and all of them the
// same verdict: the one-shot and streaming decoders (concatenated), the
// split plan with its ranges decoded one by one, and the member walk.
#include <gtest/gtest.h>
#include <tavik.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/records.h"
#include "support/text.h"

namespace {

using Bytes = std::string;
constexpr std::size_t kUnit = TAVIK_BLOCK_UNIT;

Bytes compress(const Bytes& input, bool check) {
  tavik_params p;
  tavik_params_init(&p);
  p.block_factor = 1;
  p.check = check ? 1 : 0;
  Bytes out(tavik_compress_bound(input.size(), 1), '\0');
  std::size_t size = 0;
  EXPECT_EQ(tavik_compress(out.data(), out.size(), &size, input.data(), input.size(), &p), TAVIK_OK);
  out.resize(size);
  return out;
}

struct Shape {
  std::string what;
  Bytes file;
  std::optional<Bytes> content;  // nothing: every reader must refuse the file
  bool trailing = false;         // whole members, then bytes that begin no file
};

// The inputs: text of two blocks and a bit (a short last block), of exactly
// two blocks, and of three blocks in two versions that share their first
// block (two versions of one file).
struct Inputs {
  Bytes a = tavik_test::generated_text(kUnit * 2 + 70'000, 1);
  Bytes b = tavik_test::generated_text(kUnit * 2, 2);
  Bytes v1 = tavik_test::generated_text(kUnit * 3, 3);
  Bytes v2 = [this] {
    Bytes v = v1;
    for (std::size_t i = kUnit + 1000; i < v.size(); i += 4099) v[i] = static_cast<char>('A' + i % 26);
    return v;
  }();
  Bytes ta = compress(a, true), tb = compress(b, true), pa = compress(a, false), pb = compress(b, false);
  Bytes tv1 = compress(v1, true), tv2 = compress(v2, true);
  Bytes tempty = compress("", true), pempty = compress("", false);
};

const Inputs& inputs() {
  static const Inputs in;
  return in;
}

Bytes record_range(const Bytes& file, std::size_t first, std::size_t end) {
  const auto layout = tavik_test::parse_layout(file);
  const std::size_t from = first < layout.records.size() ? layout.records[first].offset : file.size();
  const std::size_t to = end < layout.records.size() ? layout.records[end].offset : file.size();
  return file.substr(from, to - from);
}

std::vector<Shape> shapes() {
  const Inputs& in = inputs();
  std::vector<Shape> s = {
      {"tagged, short last block", in.ta, in.a},
      {"tagged, full last block", in.tb, in.b},
      {"plain, short last block", in.pa, in.a},
      {"plain, full last block", in.pb, in.b},
      {"tagged empty", in.tempty, Bytes()},
      {"tagged + tagged", in.ta + in.tb, in.a + in.b},
      {"tagged full + plain full", in.tb + in.pb, in.b + in.b},
      {"plain full + tagged", in.pb + in.ta, in.b + in.a},
      {"plain full + plain full", in.pb + in.pb, in.b + in.b},
      {"plain short + tagged + plain full", in.pa + in.ta + in.pb, in.a + in.a + in.b},
      {"empty + tagged + empty", in.pempty + in.ta + in.tempty, in.a},
      {"plain full + empty", in.pb + in.pempty, in.b},
      {"tagged + words", in.ta + "not a tavik file", in.a, true},
      // After a plain file's full last block, more bytes are its next
      // record: words there are a damaged record.
      {"plain full + words", in.pb + "no file here", std::nullopt},
      {"plain short + words", in.pa + "no file here", in.a, true},
      {"tagged + a bit of the magic", in.ta + "TV", in.a, true},
      {"tagged + the magic and a wrong block factor", in.ta + Bytes("TVK2\x0b", 5), std::nullopt},
      {"tagged + the magic alone", in.ta + "TVK2", std::nullopt},
  };
  // Damage in a later member: one byte of its second payload.
  {
    Bytes t = in.tb;
    const auto layout = tavik_test::parse_layout(t);
    t[layout.records[1].offset + 7 + 100] ^= 0x04;
    s.push_back({"tagged + damaged tagged", in.ta + t, std::nullopt});
    s.push_back({"plain full + damaged tagged", in.pb + t, std::nullopt});
  }
  // The last record missing, alone and before another member.
  const Bytes ta_head = in.ta.substr(0, 5) + record_range(in.ta, 0, 2);
  s.push_back({"tagged without its last record", ta_head, std::nullopt});
  s.push_back({"tagged without its last record + tagged", ta_head + in.tb, std::nullopt});
  // Cuts at every record boundary of a tagged member but its end, and
  // inside a record's header and payload.
  const auto layout = tavik_test::parse_layout(in.ta);
  for (std::size_t k = 0; k < layout.records.size(); ++k) {
    const std::size_t at = layout.records[k].offset;
    if (k > 0) s.push_back({"tagged cut before record " + std::to_string(k), in.ta.substr(0, at), std::nullopt});
    s.push_back({"tagged cut in record header " + std::to_string(k), in.ta.substr(0, at + 3), std::nullopt});
    s.push_back({"tagged cut in payload " + std::to_string(k), in.ta.substr(0, at + 200), std::nullopt});
  }
  s.push_back({"plain cut in its last payload", in.pa.substr(0, in.pa.size() - 10), std::nullopt});
  // Splices of two versions of one file, at every record boundary: each
  // tag checks its own block, the chain that the blocks before are its
  // file's. The versions agree on block 0, so a splice at record 1 is a
  // version of its own (the chain cannot tell, and need not).
  for (std::size_t k = 1; k < 3; ++k) {
    const Bytes head = in.tv1.substr(0, 5) + record_range(in.tv1, 0, k);
    const Bytes spliced = head + record_range(in.tv2, k, 3);
    if (k == 1) {
      s.push_back({"splice of agreeing versions at record 1", spliced, in.v1.substr(0, kUnit) + in.v2.substr(kUnit)});
    } else {
      s.push_back({"splice of two versions at record " + std::to_string(k), spliced, std::nullopt});
    }
    const Bytes swapped = head + record_range(in.tv2, k, k + 1) + record_range(in.tv1, k + 1, 3);
    s.push_back({"record " + std::to_string(k) + " from the other version", swapped, std::nullopt});
  }
  // A small tagged file in place of the first record of a larger one: the
  // small file is whole, and the rest begins no file.
  {
    const Bytes small = compress("a one-block file\n", true);
    s.push_back({"one-block file in place of record 0", small + record_range(in.tb, 1, 2), Bytes("a one-block file\n"), true});
  }
  // A record of a file that starts like this one, at block 0 (every file
  // starts from the same state there): the next record's chain refuses it.
  {
    const Bytes other = compress(in.a.substr(0, 1000) + in.b, true);
    s.push_back({"record 0 from another file", in.ta.substr(0, 5) + record_range(other, 0, 1) + record_range(in.ta, 1, 3),
                 std::nullopt});
  }
  return s;
}

struct Result {
  int status = TAVIK_OK;
  Bytes out;
  bool trailing = false;
  bool ok() const { return status == TAVIK_OK; }
};

Result one_shot(const Bytes& file, int threads) {
  tavik_params p;
  tavik_params_init(&p);
  p.threads = threads;
  p.concatenated = 1;
  Result r;
  r.out.resize(file.size() * 4 + 3 * kUnit);
  std::size_t size = 0;
  r.status = tavik_decompress(r.out.data(), r.out.size(), &size, file.data(), file.size(), &p);
  r.out.resize(size);
  return r;
}

Result streaming(const Bytes& file, int threads, std::size_t piece) {
  tavik_params p;
  tavik_params_init(&p);
  p.threads = threads;
  p.concatenated = 1;
  tavik_decoder* dec = tavik_decoder_create(&p);
  Result r;
  std::vector<char> room(70'001);
  std::size_t at = 0;
  int st = TAVIK_OK;
  while (st == TAVIK_OK) {
    const std::size_t n = std::min(piece, file.size() - at);
    const int end = at + n == file.size() ? 1 : 0;
    tavik_in_buffer in{file.data() + at, n, 0};
    do {
      tavik_out_buffer out{room.data(), room.size(), 0};
      st = tavik_decode(dec, &in, &out, end);
      r.out.append(room.data(), out.pos);
    } while (st == TAVIK_OK && (in.pos < in.size || end));
    at += in.pos;
  }
  r.status = st == TAVIK_FINISHED ? TAVIK_OK : st;
  r.trailing = tavik_decoder_trailing(dec) != 0;
  tavik_decoder_free(dec);
  return r;
}

long long read_bytes(void* opaque, unsigned long long offset, void* dst, size_t size) {
  const auto* file = static_cast<const Bytes*>(opaque);
  if (offset >= file->size()) return 0;
  const std::size_t n = std::min<std::size_t>(size, file->size() - offset);
  std::memcpy(dst, file->data() + offset, n);
  return static_cast<long long>(n);
}

// The split plan, its ranges decoded one by one and joined, as a split job
// over machines would.
Result split(const Bytes& file, unsigned long long range_size, bool* plan_trailing) {
  Result r;
  std::vector<tavik_range> ranges(file.size() / range_size + 2);
  std::size_t count = 0;
  unsigned long long data_end = 0;
  r.status = tavik_split_plan(read_bytes, const_cast<Bytes*>(&file), file.size(), range_size, ranges.data(),
                              ranges.size(), &count, &data_end);
  if (r.status != TAVIK_OK) return r;
  // After a plain file the plan cannot tell (it runs to the end): true.
  *plan_trailing = count > 0 && ranges[count - 1].content_size == TAVIK_UNKNOWN_SIZE ? true : data_end < file.size();
  unsigned long long expect_at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const tavik_range& g = ranges[i];
    EXPECT_EQ(g.offset, expect_at);
    EXPECT_EQ(g.last != 0, i + 1 == count);
    expect_at = g.offset + g.length;
    if (i > 0) {
      EXPECT_GE(ranges[i - 1].length, range_size);
    }
    Bytes out(g.length * 4 + 3 * kUnit, '\0');
    std::size_t size = 0;
    const int st = tavik_decompress_range(out.data(), out.size(), &size, file.data() + g.offset, g.length, &g, nullptr);
    if (st != TAVIK_OK) {
      r.status = st;
      return r;
    }
    if (g.content_offset != TAVIK_UNKNOWN_SIZE) {
      EXPECT_EQ(g.content_offset, r.out.size());
    }
    if (g.content_size != TAVIK_UNKNOWN_SIZE) {
      EXPECT_EQ(g.content_size, size);
    }
    r.out.append(out.data(), size);
  }
  EXPECT_EQ(expect_at, data_end);
  return r;
}

// The members walked one by one: their content sizes, and what follows.
Result members(const Bytes& file) {
  Result r;
  unsigned long long at = 0;
  unsigned long long content = 0;
  for (;;) {
    tavik_member_info info{};
    info.size = sizeof info;
    r.status = tavik_describe_member(read_bytes, const_cast<Bytes*>(&file), at, nullptr, &info);
    if (r.status != TAVIK_OK) return r;
    content += info.content_size;
    at += info.compressed_size;
    if (info.next != TAVIK_NEXT_MEMBER) {
      r.trailing = info.next == TAVIK_NEXT_TRAILING;
      r.out.resize(content);  // only the size is compared
      return r;
    }
  }
}

TEST(FileShapes, EveryReaderGivesTheFileOrAnError) {
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.what);
    const bool whole = shape.content.has_value();
    auto check = [&](const Result& r, const char* reader) {
      if (whole) {
        EXPECT_EQ(r.status, TAVIK_OK) << reader;
        EXPECT_TRUE(r.out == *shape.content) << reader << ": " << r.out.size() << " bytes";
      } else {
        EXPECT_NE(r.status, TAVIK_OK) << reader << ": " << r.out.size() << " bytes with success";
      }
    };
    check(one_shot(shape.file, 1), "one-shot, 1 thread");
    check(one_shot(shape.file, 4), "one-shot, 4 threads");
    const Result s = streaming(shape.file, 3, 9'999);
    check(s, "streaming");
    if (whole) {
      EXPECT_EQ(s.trailing, shape.trailing);
    }
    for (unsigned long long range : {1ull, 300'000ull, 1ull << 40}) {
      bool plan_trailing = false;
      const Result r = split(shape.file, range, &plan_trailing);
      check(r, ("split plan of " + std::to_string(range)).c_str());
      if (whole && shape.trailing) {
        EXPECT_TRUE(plan_trailing);
      }
    }
    const Result m = members(shape.file);
    if (whole) {
      EXPECT_EQ(m.status, TAVIK_OK);
      EXPECT_EQ(m.out.size(), shape.content->size());
      EXPECT_EQ(m.trailing, shape.trailing);
    } else if (m.status == TAVIK_OK) {
      // The walk reads no payload: damage inside one is found by decoding.
      EXPECT_TRUE(shape.what.find("damaged") != std::string::npos || shape.what.find("cut in payload") != std::string::npos ||
                  shape.what.find("from the other version") != std::string::npos ||
                  shape.what.find("from another file") != std::string::npos)
          << "the member walk passed it";
    }
  }
}

// The whole content's CRC-32C closes the last tag's chain, as the member
// walk reports it.
TEST(FileShapes, TheChainOfTheLastTagChecksTheWholeFile) {
  const Inputs& in = inputs();
  tavik_member_info info{};
  info.size = sizeof info;
  ASSERT_EQ(tavik_describe_member(read_bytes, const_cast<Bytes*>(&in.ta), 0, nullptr, &info), TAVIK_OK);
  EXPECT_EQ(info.chained, 1);
  EXPECT_EQ(info.blocks, 3u);
  EXPECT_EQ(info.content_size, in.a.size());
  EXPECT_EQ(info.compressed_size, in.ta.size());
  // The CRC-32C of the input, bit by bit.
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char c : in.a) {
    crc ^= c;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ ((crc & 1) != 0 ? 0x82F63B78u : 0);
  }
  EXPECT_EQ(info.checksum, ~crc);
}

}  // namespace

namespace {

// Bytes after a whole file that begin like the magic are taken in until they
// can be told from it; the decoder says how many it took, so that a caller
// can give all of them back.
TEST(FileShapes, TrailingBytesTakenInAreCounted) {
  const Bytes file = compress("a short file\n", true);
  struct Case {
    std::vector<Bytes> pieces;  // after the file, in calls of their own
    int trailing;               // 1 + the bytes of them consumed
    std::size_t left;           // bytes of the last piece left in the input
  };
  const std::vector<Case> cases = {
      {{"xyz"}, 1, 3}, {{"T", "Vx"}, 2, 2}, {{"TV", "K", "3"}, 4, 1}, {{"T", "Q"}, 2, 1}, {{"TV", ""}, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pieces.front());
    tavik_params p;
    tavik_params_init(&p);
    p.concatenated = 1;
    tavik_decoder* dec = tavik_decoder_create(&p);
    std::vector<char> room(1000);
    tavik_in_buffer in{file.data(), file.size(), 0};
    tavik_out_buffer out{room.data(), room.size(), 0};
    ASSERT_EQ(tavik_decode(dec, &in, &out, 0), TAVIK_OK);
    EXPECT_EQ(Bytes(room.data(), out.pos), "a short file\n");
    int st = TAVIK_OK;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      in = tavik_in_buffer{c.pieces[i].data(), c.pieces[i].size(), 0};
      st = tavik_decode(dec, &in, &out, i + 1 == c.pieces.size() ? 1 : 0);
      if (i + 1 < c.pieces.size()) {
        EXPECT_EQ(st, TAVIK_OK);
        EXPECT_EQ(in.pos, in.size);
      }
    }
    EXPECT_EQ(st, TAVIK_FINISHED);
    EXPECT_EQ(tavik_decoder_trailing(dec), c.trailing);
    EXPECT_EQ(in.size - in.pos, c.left);
    tavik_decoder_free(dec);
  }
}

}  // namespace

namespace {

// A failure names the file of the input and the block within it.
TEST(FileShapes, AFailureSaysWhichFileAndBlock) {
  const Inputs& in = inputs();
  Bytes damaged = in.tb;
  const auto layout = tavik_test::parse_layout(damaged);
  damaged[layout.records[1].offset + 7 + 100] ^= 0x04;
  const auto ta = tavik_test::parse_layout(in.ta);
  struct Case {
    const char* what;
    Bytes file;
    unsigned long long member, block;
  };
  const std::vector<Case> cases = {
      {"the first file cut in its third record", in.ta.substr(0, ta.records[2].offset + 50), 0, 2},
      {"a damaged second block of the second file", in.ta + damaged, 1, 1},
      {"after a plain file, a damaged second block", in.pb + damaged, 1, 1},
      {"a third file with a wrong block factor", in.ta + in.tb + Bytes("TVK2\x0b", 5), 2, 0},
      {"a second file without its last record", in.tb + in.ta.substr(0, ta.records[2].offset) + in.tb, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int threads : {1, 4}) {
      tavik_params p;
      tavik_params_init(&p);
      p.concatenated = 1;
      p.threads = threads;
      tavik_decoder* dec = tavik_decoder_create(&p);
      std::vector<char> room(1 << 20);
      tavik_in_buffer inb{c.file.data(), c.file.size(), 0};
      int st = TAVIK_OK;
      while (st == TAVIK_OK) {
        tavik_out_buffer out{room.data(), room.size(), 0};
        st = tavik_decode(dec, &inb, &out, 1);
      }
      EXPECT_LT(st, 0);
      unsigned long long member = 99, block = 99;
      EXPECT_EQ(tavik_decoder_position(dec, &member, &block), st);
      EXPECT_EQ(member, c.member);
      EXPECT_EQ(block, c.block);
      tavik_decoder_free(dec);
    }
  }
}

}  // namespace
