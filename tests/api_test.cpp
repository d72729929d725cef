// The public C API (include/tavik.h), linked as an outside program links it.
//
// Every result is checked against the tavik executable: the API's bytes must
// be the executable's bytes, and its status on a damaged file must be the
// one that matches the executable's message.
#include <gtest/gtest.h>
#include <tavik.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace fs = std::filesystem;
using tavik_test::read_file;
using tavik_test::TempDir;
using tavik_test::write_file;

namespace {

// 524288 bytes. Inputs are sized from it so that their block limits fall where a test wants them:
// at block factor 1, `3 * kUnit / 2` bytes make one full block and one half block.
constexpr std::size_t kUnit = std::size_t{1} << 19;  // block size of block factor 1

// Init comes first because it sets the struct's own size, which the library checks, and the
// defaults of the fields not given here. The values are stored without a range check, so tests
// also use this to build parameters that must be refused.
tavik_params params_of(int block_factor, int doubling_sort, int threads) {
  tavik_params p;
  tavik_params_init(&p);
  p.block_factor = block_factor;
  p.doubling_sort = doubling_sort;
  p.threads = threads;
  return p;
}

struct Result {
  int status = 0;
  std::string bytes;
};

// Null params count as factor 0 for the bound, as both stand for the defaults. The string starts
// at the bound and is then cut to the size the call reports, so a refused call, which reports 0,
// gives empty bytes.
Result compress(const std::string& input, const tavik_params* params) {
  Result r;
  const int factor = params != nullptr ? params->block_factor : 0;
  std::string out(tavik_compress_bound(input.size(), factor), '\0');
  std::size_t size = 0;
  r.status = tavik_compress(out.data(), out.size(), &size, input.data(), input.size(), params);
  out.resize(size);
  r.bytes = out;
  return r;
}

// When the room is too small, the library reports the full size needed, which lies above room. The
// smaller of the two keeps only the bytes that can have been written; a plain resize to size would
// pad the result with zeros.
Result decompress(const std::string& file, std::size_t room, const tavik_params* params) {
  Result r;
  std::string out(room, '\0');
  std::size_t size = 0;
  r.status = tavik_decompress(out.data(), out.size(), &size, file.data(), file.size(), params);
  out.resize(std::min(size, room));
  r.bytes = out;
  return r;
}

// Streams src through an encoder or decoder with pieces of input and of
// output room drawn from [1, max_piece]; returns the produced bytes and the
// last status.
template <typename Object, typename Step>
Result stream(Object* obj, Step step, const std::string& src, std::size_t max_piece,
              uint64_t seed, std::size_t* consumed = nullptr) {
  // The fixed seed makes the cuts repeatable, so a failing run can be repeated with the same
  // pieces. A max_piece of 1 always gives 1, since anything modulo 1 is 0.
  std::mt19937_64 rng(seed);
  auto piece = [&] { return 1 + static_cast<std::size_t>(rng() % max_piece); };
  Result r;
  std::string room;
  std::size_t pos = 0;
  int status = TAVIK_OK;
  while (status == TAVIK_OK) {
    // The piece is cut to what is left, and may be empty once everything is read. With 10 bytes of
    // src, pos 8 and a drawn piece of 5, in_size is 2 and end becomes 1. An empty src gives end 1
    // on the first call.
    const std::size_t in_size = std::min(src.size() - pos, piece());
    const int end = pos + in_size == src.size() ? 1 : 0;
    tavik_in_buffer in{src.data() + pos, in_size, 0};
    room.assign(piece(), '\0');
    tavik_out_buffer out{room.data(), room.size(), 0};
    status = step(obj, &in, &out, end);
    EXPECT_LE(in.pos, in.size);
    EXPECT_LE(out.pos, out.size);
    r.bytes.append(room.data(), out.pos);
    // Only the bytes the call took are passed over. The rest are offered again on the next round,
    // in a piece of a newly drawn size.
    pos += in.pos;
    // The end, once given, is given again with whatever the call left.
    if (end == 1 && in.pos < in.size && status == TAVIK_OK) {
      // Going back to the outer loop here could withdraw the end: with 7 bytes left and a drawn
      // piece of 4, it would pass end 0 after an earlier 1. This loop therefore offers the whole
      // rest each time and draws only the output room anew. If the input was all taken, the outer
      // loop is fine, as an empty piece also gives end 1.
      while (status == TAVIK_OK) {
        tavik_in_buffer rest{src.data() + pos, src.size() - pos, 0};
        room.assign(piece(), '\0');
        tavik_out_buffer more{room.data(), room.size(), 0};
        status = step(obj, &rest, &more, 1);
        r.bytes.append(room.data(), more.pos);
        pos += rest.pos;
      }
    }
  }
  if (consumed != nullptr) *consumed = pos;
  r.status = status;
  return r;
}

// A failed creation is reported with EXPECT, because gtest's ASSERT macros cannot be used in a
// function that returns a value. The empty Result then has status TAVIK_OK, which callers waiting
// for TAVIK_FINISHED also reject.
Result stream_compress(const std::string& input, const tavik_params& params, std::size_t max_piece,
                       uint64_t seed) {
  tavik_encoder* enc = tavik_encoder_create(&params);
  EXPECT_NE(enc, nullptr);
  if (enc == nullptr) return {};
  Result r = stream(enc, tavik_encode, input, max_piece, seed);
  tavik_encoder_free(enc);
  return r;
}

// If consumed is given, it receives the number of bytes of file the decoder took, which can be
// less than the file's size when the last block ends before it. It stays unset when no decoder
// could be created.
Result stream_decompress(const std::string& file, const tavik_params& params, std::size_t max_piece,
                         uint64_t seed, std::size_t* consumed = nullptr) {
  tavik_decoder* dec = tavik_decoder_create(&params);
  EXPECT_NE(dec, nullptr);
  if (dec == nullptr) return {};
  Result r = stream(dec, tavik_decode, file, max_piece, seed, consumed);
  tavik_decoder_free(dec);
  return r;
}

// The executable's compressed bytes for input with the given options.
std::string executable_compress(const std::string& input, const std::vector<std::string>& options) {
  TempDir dir;
  write_file(dir.file("in"), input);
  std::vector<std::string> args = {"-e"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {dir.file("in"), dir.file("out")});
  const tavik_test::RunResult r = tavik_test::run_tavik(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return read_file(dir.file("out"));
}

// Factor 0 gives no -b option, so the executable picks its own default. The thread count is left
// out on purpose: the bytes must not depend on it, and the settings with 2 and 3 threads are
// compared with this same output.
std::vector<std::string> options_of(const tavik_params& p) {
  std::vector<std::string> options;
  if (p.block_factor != 0) options.push_back("-b" + std::to_string(p.block_factor));
  if (p.doubling_sort != 0) options.push_back("-s");
  return options;
}

// Generated shapes: each stresses another path of the stages.
struct Shape {
  // The name becomes part of the test's name, so it may hold only letters, digits and underscores.
  // The function pointer delays the building of the input until its test runs.
  const char* name;
  std::string (*make)();
};

// The line numbers step by 37 modulo 101: 0, 37, 74, 10 and so on. As 101 is prime, all 101 values
// come up before the text repeats. The result is cut to exactly n bytes, often in the middle of a
// line.
std::string text(std::size_t n) {
  std::string s;
  for (int k = 0; s.size() < n; ++k) {
    s += "Line " + std::to_string(k * 37 % 101) + ": the quick brown fox jumps over the lazy dog.\n";
  }
  s.resize(n);
  return s;
}

// The local static is built on the first call, so gtest can ask for the size and the names without
// depending on the order in which globals are initialised. A shape's index is its test parameter
// and also sets its seed, so a new entry in the middle changes the pieces of those after it.
const std::vector<Shape>& shapes() {
  static const std::vector<Shape> list = {
      {"empty", [] { return std::string(); }},
      {"one_byte", [] { return std::string("x"); }},
      {"text_small", [] { return text(5000); }},
      {"random", [] { return tavik_test::random_bytes(70000, 7); }},
      {"equal_bytes", [] { return std::string(100000, 'a'); }},
      // Periodic: the two-stage sort gives up, the rest is the doubling sort.
      {"periodic", [] {
         // The period is 9 bytes, and whole periods are added until 786432 is reached, which gives
         // 786438 bytes. At block factor 1 that is a full block and one of 262150 bytes; at factor
         // 2 it all fits in one block.
         std::string s;
         while (s.size() < 3 * kUnit / 2) s += "abcabcabd";
         return s;
       }},
      // Exactly two blocks of block factor 1, then one byte more.
      {"two_blocks_and_one", [] { return text(2 * kUnit) + "!"; }},
      {"exact_two_blocks", [] { return text(2 * kUnit); }},
  };
  return list;
}

// An empty list means that no corpus was found, and the caller skips its test. Files above two
// blocks of factor 1 (1048576 bytes) are left out, which bounds the time of a run.
std::vector<std::string> corpus_files() {
  std::vector<std::string> files;
  const std::string dir = tavik_test::corpus_dir();
  if (dir.empty()) return files;
  for (const char* set : {"canterbury", "calgary"}) {
    const fs::path sub = fs::path(dir) / set;
    if (!fs::is_directory(sub)) continue;
    for (const auto& e : fs::directory_iterator(sub)) {
      if (e.is_regular_file() && e.file_size() <= 2 * kUnit) files.push_back(e.path().string());
    }
  }
  // A directory iterator gives no fixed order, and the corpus test picks setting and seed by
  // position. Without the sort, the same file could get another setting on another machine.
  std::sort(files.begin(), files.end());
  return files;
}

// ---------------------------------------------------------------------------

TEST(ApiBasics, VersionAndMessages) {
  EXPECT_STREQ(tavik_version(), TAVIK_VERSION_STRING);
  EXPECT_EQ(tavik_version_number(), static_cast<unsigned>(TAVIK_VERSION_NUMBER));
  EXPECT_EQ(TAVIK_FORMAT_VERSION, 2);
  EXPECT_EQ(TAVIK_OK, 0);
  // A new status belongs in this list too, or neither its sign nor its text is checked.
  const int statuses[] = {TAVIK_OK, TAVIK_FINISHED, TAVIK_NOT_TAVIK, TAVIK_DAMAGED,
                          TAVIK_RANGE_DECODE_ERROR, TAVIK_ROOM_TOO_SMALL, TAVIK_OUT_OF_MEMORY,
                          TAVIK_BAD_PARAMETER, TAVIK_INTERNAL_ERROR, TAVIK_BLOCK_TOO_LARGE,
                          TAVIK_NOT_FOUND};
  std::vector<std::string> texts;
  for (const int s : statuses) {
    if (s != TAVIK_OK && s != TAVIK_FINISHED) {
      EXPECT_LT(s, 0);
    }
    ASSERT_NE(tavik_error_message(s), nullptr);
    texts.emplace_back(tavik_error_message(s));
  }
  // std::unique drops only equal neighbours, so the sort must come first. It returns the end
  // exactly when no two texts are the same.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(std::unique(texts.begin(), texts.end()), texts.end()) << "two statuses share a text";
  EXPECT_STREQ(tavik_error_message(12345), "unknown status");
  EXPECT_STREQ(tavik_error_message(TAVIK_DAMAGED), "damaged file");
}

TEST(ApiBasics, ParamsInitGivesTheDefaults) {
  tavik_params p;
  // Each int field starts as 0x07070707, which is none of the expected values, so a field that
  // init forgets to set fails below instead of passing by chance on a zero.
  std::memset(&p, 7, sizeof p);
  tavik_params_init(&p);
  EXPECT_EQ(p.size, sizeof p);
  EXPECT_EQ(p.block_factor, TAVIK_DEFAULT_BLOCK_FACTOR);
  EXPECT_EQ(p.doubling_sort, 0);
  EXPECT_EQ(p.threads, 1) << "the library starts no thread unless asked";
  EXPECT_EQ(p.check, 0);
  EXPECT_EQ(p.run_block_factor, 0);
  EXPECT_EQ(tavik_params_check(&p), TAVIK_OK);
  EXPECT_EQ(tavik_params_check(nullptr), TAVIK_OK);
}

// A caller built against the first, smaller struct: the fields it knows
// count, the later ones take their defaults; a size below that is refused.
TEST(ApiBasics, ParamsOfAnOlderCallerAndUninitialisedOnes) {
  // The members must match the start of tavik_params in order and type, as the struct is read
  // through that type below. With an 8-byte size_t they take 20 bytes and sizeof is 24, so the
  // size covers 4 bytes of padding that no member owns.
  struct Old {
    size_t size;
    int block_factor, doubling_sort, threads;
  } old;
  // Its padding holds what the caller's stack held: here, set bits, where
  // a later version has a field.
  std::memset(&old, 0xFF, sizeof old);
  old.size = sizeof old;
  old.block_factor = 1;
  old.doubling_sort = 0;
  old.threads = 2;
  const auto* as_params = reinterpret_cast<const tavik_params*>(&old);
  EXPECT_EQ(tavik_params_check(as_params), TAVIK_OK);
  const std::string input = text(3 * kUnit / 2);
  // The same settings in the current struct. Equal output shows that the later fields took their
  // defaults and that the set padding bits were not read as a value.
  tavik_params same = params_of(1, 0, 2);
  std::string a(tavik_compress_bound(input.size(), 1), '\0'), b = a;
  std::size_t na = 0, nb = 0;
  ASSERT_EQ(tavik_compress(a.data(), a.size(), &na, input.data(), input.size(), as_params), TAVIK_OK);
  ASSERT_EQ(tavik_compress(b.data(), b.size(), &nb, input.data(), input.size(), &same), TAVIK_OK);
  EXPECT_EQ(a.substr(0, na), b.substr(0, nb));
  tavik_params zero;
  // A zeroed struct has size 0, which is how parameters look that never went through init. The
  // size alone makes them bad, since zero is accepted in the other fields.
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(tavik_params_check(&zero), TAVIK_BAD_PARAMETER);
  EXPECT_EQ(tavik_encoder_create(&zero), nullptr);
}

TEST(ApiBasics, ParametersOutOfRangeAreRefused) {
  // One value just outside each limit, with the other fields good: the block factor goes from 0 to
  // 10, and the thread count is refused below 0 and at 257. Each refusal can thus come from one
  // field only.
  const tavik_params bad[] = {params_of(-1, 0, 1), params_of(11, 0, 1), params_of(2, 0, -1),
                              params_of(2, 0, 257)};
  const std::string input = text(1000);
  for (const tavik_params& p : bad) {
    SCOPED_TRACE("block_factor " + std::to_string(p.block_factor) + " threads " +
                 std::to_string(p.threads));
    EXPECT_EQ(tavik_params_check(&p), TAVIK_BAD_PARAMETER);
    EXPECT_EQ(tavik_encoder_create(&p), nullptr);
    EXPECT_EQ(tavik_encoder_memory(&p), 0u);
    // Ample room for 1000 bytes of input, so that the status can only come from the parameters.
    // The 99 in size shows that a refused call really writes 0 there and does not leave the
    // caller's old value.
    std::string out(100000, '\0');
    std::size_t size = 99;
    EXPECT_EQ(tavik_compress(out.data(), out.size(), &size, input.data(), input.size(), &p),
              TAVIK_BAD_PARAMETER);
    EXPECT_EQ(size, 0u);
  }
  const tavik_params bad_threads = params_of(2, 0, 300), bad_factor = params_of(11, 0, 1);
  EXPECT_EQ(tavik_decoder_create(&bad_threads), nullptr);
  EXPECT_EQ(tavik_decoder_memory(&bad_threads), 0u);
  EXPECT_EQ(tavik_decoder_memory(&bad_factor), 0u);
  EXPECT_EQ(tavik_compress_bound(10, 11), 0u);

  // Pointers that cannot be right.
  std::size_t size = 0;
  char byte = 0;
  // Each call has one null pointer where a length says there is data or where a result must go. A
  // null output with room 0 is another matter: the room tests pass it and get the size needed.
  EXPECT_EQ(tavik_compress(nullptr, 10, &size, "a", 1, nullptr), TAVIK_BAD_PARAMETER);
  EXPECT_EQ(tavik_compress(&byte, 1, nullptr, "a", 1, nullptr), TAVIK_BAD_PARAMETER);
  EXPECT_EQ(tavik_compress(&byte, 1, &size, nullptr, 1, nullptr), TAVIK_BAD_PARAMETER);
  EXPECT_EQ(tavik_decompress(&byte, 1, &size, nullptr, 5, nullptr), TAVIK_BAD_PARAMETER);
  EXPECT_EQ(tavik_encode(nullptr, nullptr, nullptr, 1), TAVIK_BAD_PARAMETER);
  EXPECT_EQ(tavik_decode(nullptr, nullptr, nullptr, 1), TAVIK_BAD_PARAMETER);
  tavik_encoder* enc = tavik_encoder_create(nullptr);
  ASSERT_NE(enc, nullptr);
  // With pos 4 and size 3, an unsigned size - pos would wrap to a huge count, so this has to be
  // refused before any byte is read.
  tavik_in_buffer in{"abc", 3, 4};  // pos beyond size
  tavik_out_buffer out{&byte, 1, 0};
  EXPECT_EQ(tavik_encode(enc, &in, &out, 1), TAVIK_BAD_PARAMETER);
  EXPECT_EQ(tavik_encode(enc, nullptr, &out, 1), TAVIK_BAD_PARAMETER);
  // The misuse failed the stream: a good call after it does not pass for
  // the end of a file.
  tavik_in_buffer good{"abc", 3, 0};
  EXPECT_EQ(tavik_encode(enc, &good, &out, 1), TAVIK_BAD_PARAMETER);
  // Reset is what takes the object out of the failed state; null params are accepted here as they
  // are at creation.
  EXPECT_EQ(tavik_encoder_reset(enc, nullptr), TAVIK_OK);
  tavik_encoder_free(enc);
  tavik_encoder_free(nullptr);
  tavik_decoder_free(nullptr);
}

TEST(ApiBasics, MemoryGrowsWithBlockSizeAndThreads) {
  tavik_params one = params_of(1, 0, 1), ten = params_of(10, 0, 1), ten4 = params_of(10, 0, 4);
  // The limits are loose lower bounds in bytes per block byte, not exact sizes: at factor 1 the
  // encoder must ask for more than 7 * 524288 = 3670016. The comparisons after it fix only the
  // order, so the working memory can change without breaking the test.
  EXPECT_GT(tavik_encoder_memory(&one), 7 * kUnit);
  EXPECT_LT(tavik_encoder_memory(&one), tavik_encoder_memory(&ten));
  EXPECT_LT(tavik_encoder_memory(&ten), tavik_encoder_memory(&ten4));
  EXPECT_GT(tavik_encoder_memory(nullptr), 0u);
  const tavik_params zero = params_of(0, 0, 1), two = params_of(2, 0, 1);
  EXPECT_GT(tavik_decoder_memory(&one), 6 * kUnit);
  EXPECT_LT(tavik_decoder_memory(&one), tavik_decoder_memory(&ten));
  EXPECT_LT(tavik_decoder_memory(&ten), tavik_decoder_memory(&ten4));
  // Factor 0 is counted as the default factor of 2.
  EXPECT_EQ(tavik_decoder_memory(&zero), tavik_decoder_memory(&two));
}

TEST(ApiBasics, CompressBoundHoldsTheWorstInput) {
  // An empty input gives just the header: four magic bytes and the block factor byte. The block
  // factor makes no difference to that.
  EXPECT_EQ(tavik_compress_bound(0, 0), 5u);
  EXPECT_EQ(tavik_compress_bound(0, 10), 5u);
  EXPECT_LT(tavik_compress_bound(kUnit, 1), tavik_compress_bound(kUnit + 1, 1));
  EXPECT_EQ(tavik_compress_bound(SIZE_MAX, 1), 0u) << "a bound past SIZE_MAX must say 0";
  // Random bytes hardly shrink, so this shows what the blocks' own overhead costs. The 100 bytes
  // past kUnit force a second, short block.
  const std::string noise = tavik_test::random_bytes(kUnit + 100, 3);
  const tavik_params p = params_of(1, 0, 1);
  const Result r = compress(noise, &p);
  ASSERT_EQ(r.status, TAVIK_OK);
  EXPECT_LE(r.bytes.size(), tavik_compress_bound(noise.size(), 1));
  // Tagged, where the tag weighs most: a short last block, whose coded
  // bytes are few next to the tag's 24.
  tavik_params tagged = params_of(1, 0, 1);
  tagged.check = 1;
  // The room is exactly the bound, so TAVIK_OK itself proves that the bound is enough. kUnit + 1
  // puts a single byte in a second block, the smallest block that can follow a full one.
  for (const std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{100}, kUnit + 1}) {
    const std::string input = noise.substr(0, n);
    std::string room(tavik_compress_bound(n, 1), '\0');
    std::size_t size = 0;
    EXPECT_EQ(tavik_compress(room.data(), room.size(), &size, input.data(), n, &tagged), TAVIK_OK)
        << n << " bytes, tagged";
  }
}

// ---------------------------------------------------------------------------
// Round trips: one-shot and streaming give the executable's bytes.

struct Setting {
  const char* name;
  tavik_params params;
};
// The corpus test picks entries 0 and 2 by index, so the order matters. Between them the settings
// cover both sorts, one and several threads, and the smallest and largest block factor.
const Setting kSettings[] = {
    {"b1_t1", params_of(1, 0, 1)},
    {"b1_s_t2", params_of(1, 1, 2)},
    {"automatic", params_of(0, 0, 0)},
    {"b10_t3", params_of(10, 0, 3)},
};

// The executable's output is the reference for both directions: the compressors must reproduce it,
// and the decompressors read it and not the API's own bytes, so that two matching errors in the
// API cannot cancel out. A failed ASSERT leaves only this function; the caller goes on to its next
// setting.
void check_round_trip(const std::string& input, const Setting& setting, uint64_t seed) {
  SCOPED_TRACE(setting.name);
  const tavik_params& p = setting.params;
  const std::string expected = executable_compress(input, options_of(p));

  const Result one = compress(input, &p);
  ASSERT_EQ(one.status, TAVIK_OK);
  // ASSERT_TRUE on the comparison instead of ASSERT_EQ, which would print both strings, up to a
  // megabyte each, when they differ.
  ASSERT_TRUE(one.bytes == expected) << "one-shot bytes differ from the executable's";

  // Factor 0 counts as 2, the default. The value only sizes the pieces below and does not reach
  // the library.
  const std::size_t block = kUnit * static_cast<std::size_t>(p.block_factor == 0 ? 2 : p.block_factor);
  // Pieces up to 4096 bytes spread a block over many calls, while pieces up to three blocks let
  // one call carry several. For factor 10 the larger limit is 15728640 bytes.
  for (const std::size_t max_piece : {std::size_t{1} << 12, 3 * block}) {
    SCOPED_TRACE("pieces up to " + std::to_string(max_piece));
    const Result streamed = stream_compress(input, p, max_piece, seed);
    ASSERT_EQ(streamed.status, TAVIK_FINISHED);
    ASSERT_TRUE(streamed.bytes == expected) << "streamed bytes differ from the executable's";

    const Result back = stream_decompress(expected, p, max_piece, seed + 1);
    ASSERT_EQ(back.status, TAVIK_FINISHED);
    ASSERT_TRUE(back.bytes == input) << "streamed decompression differs from the input";
  }
  // The room is exactly the input's length, with no byte to spare; for the empty shape it is 0,
  // and the call must still succeed.
  const Result restored = decompress(expected, input.size(), &p);
  ASSERT_EQ(restored.status, TAVIK_OK);
  ASSERT_TRUE(restored.bytes == input);
}

class ShapeRoundTrip : public ::testing::TestWithParam<std::size_t> {};

// The seed depends on the index alone, so every run cuts a shape in the same way and different
// shapes differently: index 2 gives 2 * 7919 + 1 = 15839.
TEST_P(ShapeRoundTrip, EverySettingGivesTheExecutablesBytes) {
  const std::string input = shapes()[GetParam()].make();
  for (const Setting& s : kSettings) check_round_trip(input, s, GetParam() * 7919 + 1);
}

// Range leaves out its upper end, so the indices run from 0 to the size less one. The lambda puts
// the shape's name in place of the bare index in the test's name.
INSTANTIATE_TEST_SUITE_P(Shapes, ShapeRoundTrip, ::testing::Range(std::size_t{0}, shapes().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& param) {
                           return std::string(shapes()[param.param].name);
                         });

TEST(CorpusRoundTrip, EveryFileGivesTheExecutablesBytes) {
  const std::vector<std::string> files = corpus_files();
  if (files.empty()) GTEST_SKIP() << "no corpus beside this checkout";
  uint64_t seed = 11;
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    // The settings alternate along the sorted list: the first file has seed 11, which is odd, and
    // gets "automatic", the next has 12 and gets "b1_t1". Each file is thus tried with one setting
    // only, to save time.
    check_round_trip(read_file(f), kSettings[seed % 2 == 0 ? 0 : 2], seed);
    ++seed;
  }
}

TEST(ApiStreaming, SingleByteStepsBothWays) {
  const std::string input = text(20000);
  const tavik_params p = params_of(1, 0, 1);
  const Result one = compress(input, &p);
  ASSERT_EQ(one.status, TAVIK_OK);
  // With max_piece 1 every call has one byte of input and room for one byte of output, so the
  // object must be able to stop and go on at any byte of the header, the block records and the
  // data.
  const Result streamed = stream_compress(input, p, 1, 5);
  ASSERT_EQ(streamed.status, TAVIK_FINISHED);
  EXPECT_TRUE(streamed.bytes == one.bytes);
  const Result back = stream_decompress(one.bytes, p, 1, 6);
  ASSERT_EQ(back.status, TAVIK_FINISHED);
  EXPECT_TRUE(back.bytes == input);
}

TEST(ApiStreaming, FinishedObjectsStayFinishedUntilReset) {
  const tavik_params p = params_of(1, 0, 1);
  tavik_encoder* enc = tavik_encoder_create(&p);
  ASSERT_NE(enc, nullptr);
  std::string room(1000, '\0');
  // The second round uses the same encoder after a reset. Its bytes must equal a fresh one-shot
  // result, so nothing of the first file may stay behind.
  for (int file = 0; file < 2; ++file) {
    tavik_in_buffer in{"hello", 5, 0};
    tavik_out_buffer out{room.data(), room.size(), 0};
    ASSERT_EQ(tavik_encode(enc, &in, &out, 1), TAVIK_FINISHED);
    const std::string first(room.data(), out.pos);
    EXPECT_EQ(first, compress("hello", &p).bytes);
    // A further call after the end reports TAVIK_FINISHED again but must add no byte, or a caller
    // that calls once too often would spoil its file.
    tavik_out_buffer again{room.data(), room.size(), 0};
    EXPECT_EQ(tavik_encode(enc, &in, &again, 1), TAVIK_FINISHED);
    EXPECT_EQ(again.pos, 0u);
    EXPECT_EQ(tavik_encoder_reset(enc, &p), TAVIK_OK);
  }
  tavik_encoder_free(enc);
}

TEST(ApiStreaming, DecoderStopsAtTheLastBlockAndLeavesTheRest) {
  const std::string input = text(3000);
  const tavik_params p = params_of(1, 0, 1);
  const std::string file = compress(input, &p).bytes;
  const std::string trailing = "trailing bytes that are not read";
  std::size_t consumed = 0;
  // The small pieces go on past the end of the compressed file, so the decoder must find the end
  // from the last block and not from the end flag. The consumed count must be exact, since a
  // caller needs it to find what follows.
  const Result r = stream_decompress(file + trailing, p, 7, 9, &consumed);
  ASSERT_EQ(r.status, TAVIK_FINISHED);
  EXPECT_TRUE(r.bytes == input);
  EXPECT_EQ(consumed, file.size());
  const Result one = decompress(file + trailing, input.size(), &p);
  EXPECT_EQ(one.status, TAVIK_OK);
  EXPECT_TRUE(one.bytes == input);
}

TEST(ApiStreaming, DecoderTellsTheBlockFactorOfTheHeader) {
  const tavik_params p = params_of(7, 0, 1);
  const std::string file = compress("abc", &p).bytes;
  tavik_decoder* dec = tavik_decoder_create(nullptr);
  ASSERT_NE(dec, nullptr);
  EXPECT_EQ(tavik_decoder_block_factor(dec), 0);
  std::string room(16, '\0');
  // Only the five header bytes are given, without the end flag. The factor, the byte at index 4,
  // is therefore known before any block arrives; until then the decoder answers 0.
  tavik_in_buffer in{file.data(), 5, 0};
  tavik_out_buffer out{room.data(), room.size(), 0};
  EXPECT_EQ(tavik_decode(dec, &in, &out, 0), TAVIK_OK);
  EXPECT_EQ(tavik_decoder_block_factor(dec), 7);
  tavik_decoder_free(dec);
}

TEST(ApiStreaming, ReportsOneBlockAtATimeInFileOrder) {
  const std::string input = text(2 * kUnit + 10);
  const tavik_params p = params_of(1, 0, 2);
  struct Seen {
    std::vector<tavik_block_report> reports;
  } seen;
  // The report is copied, as the pointer is used only during the call. The vector has no lock, so
  // even with two threads the callbacks must come one at a time.
  auto collect = [](void* opaque, const tavik_block_report* r) {
    static_cast<Seen*>(opaque)->reports.push_back(*r);
  };
  tavik_encoder* enc = tavik_encoder_create(&p);
  ASSERT_NE(enc, nullptr);
  ASSERT_EQ(tavik_encoder_set_report(enc, collect, &seen), TAVIK_OK);
  const Result r = stream(enc, tavik_encode, input, kUnit, 3);
  // This call comes after the stream has finished, so it must be refused; the matching call before
  // the stream succeeded.
  EXPECT_EQ(tavik_encoder_set_report(enc, nullptr, nullptr), TAVIK_BAD_PARAMETER)
      << "a report can be asked for only before the file begins";
  tavik_encoder_free(enc);
  ASSERT_EQ(r.status, TAVIK_FINISHED);
  EXPECT_TRUE(r.bytes == compress(input, &p).bytes) << "a report changes no byte";
  // 2 * kUnit + 10 bytes at factor 1 make two full blocks and one of 10 bytes. The length 10 in
  // the last place shows that the reports follow the file's order, whichever thread is done first.
  ASSERT_EQ(seen.reports.size(), 3u);
  EXPECT_EQ(seen.reports[0].input_length, static_cast<int>(kUnit));
  EXPECT_EQ(seen.reports[2].input_length, 10);

  Seen back;
  tavik_decoder* dec = tavik_decoder_create(&p);
  ASSERT_NE(dec, nullptr);
  ASSERT_EQ(tavik_decoder_set_report(dec, collect, &back), TAVIK_OK);
  const Result restored = stream(dec, tavik_decode, r.bytes, kUnit, 4);
  tavik_decoder_free(dec);
  ASSERT_EQ(restored.status, TAVIK_FINISHED);
  ASSERT_EQ(back.reports.size(), 3u);
  EXPECT_EQ(back.reports[2].output_length, 10);
  EXPECT_EQ(back.reports[1].failed_at, TAVIK_STAGE_NONE);
}

// ---------------------------------------------------------------------------
// Too small a room.

TEST(ApiRoom, TooSmallARoomTellsTheSizeNeededAndWritesNoFurther) {
  const std::string input = text(kUnit + 5000);
  const tavik_params p = params_of(1, 0, 1);
  const std::string file = compress(input, &p).bytes;
  // The input has two blocks, so the rooms end before the first byte, inside the first block,
  // exactly at its end, and one byte short of everything. The size reported must be the full one
  // in each case, although decoding cannot store it all.
  for (const std::size_t room : {std::size_t{0}, std::size_t{1}, std::size_t{4999}, kUnit,
                                 input.size() - 1}) {
    SCOPED_TRACE("room " + std::to_string(room));
    // A guard zone behind the room shows any write past it.
    std::string out(room + 64, '\x5A');
    std::size_t size = 0;
    ASSERT_EQ(tavik_decompress(room == 0 ? nullptr : out.data(), room, &size, file.data(),
                               file.size(), &p),
              TAVIK_ROOM_TOO_SMALL);
    EXPECT_EQ(size, input.size());
    EXPECT_EQ(out.substr(room), std::string(64, '\x5A'));
    EXPECT_TRUE(out.compare(0, room, input, 0, room) == 0) << "the room holds the first bytes";
  }
  // Room 4 ends inside the five-byte header, and the last one lacks a single byte. As with
  // decompression, size tells the whole length needed, so a caller can allocate it and try again.
  for (const std::size_t room : {std::size_t{0}, std::size_t{4}, file.size() - 1}) {
    SCOPED_TRACE("compress room " + std::to_string(room));
    std::string out(room + 64, '\x5A');
    std::size_t size = 0;
    ASSERT_EQ(tavik_compress(room == 0 ? nullptr : out.data(), room, &size, input.data(),
                             input.size(), &p),
              TAVIK_ROOM_TOO_SMALL);
    EXPECT_EQ(size, file.size());
    EXPECT_EQ(out.substr(room), std::string(64, '\x5A'));
    EXPECT_TRUE(out.compare(0, room, file, 0, room) == 0);
  }
  // Exactly enough room is enough.
  EXPECT_EQ(decompress(file, input.size(), &p).status, TAVIK_OK);
}

// ---------------------------------------------------------------------------
// Bad input: the API's status and bytes against the executable's message and
// output, for every damaged-file seed and for seeded random damage.

// The status that the executable's message on standard error stands for.
int status_of_message(const tavik_test::RunResult& r, const std::string& in_path) {
  // The order of the tests matters. Damage is recognised only by the file name at the end, which
  // the "tavik " message has too, so the narrower test must come first. 999 is no status of the
  // API and makes an unknown message fail in the caller.
  if (r.status == 0) return TAVIK_OK;
  const std::string name = in_path + "\n";
  auto ends_with = [&](const std::string& s) {
    // The length test must come first: for a message shorter than the name, the unsigned
    // subtraction would wrap and compare would throw.
    return s.size() >= name.size() && s.compare(s.size() - name.size(), name.size(), name) == 0;
  };
  if (r.err.rfind("RangeCoder : decode error ", 0) == 0) return TAVIK_RANGE_DECODE_ERROR;
  if (r.err.rfind("tavik ", 0) == 0 && ends_with(r.err)) return TAVIK_NOT_TAVIK;
  if (ends_with(r.err)) return TAVIK_DAMAGED;
  return 999;
}

struct Verdict {
  int status;
  std::string bytes;
};

Verdict executable_decompress(const std::string& file) {
  TempDir dir;
  write_file(dir.file("in.tvk"), file);
  const tavik_test::RunResult r = tavik_test::run_tavik({"-d", dir.file("in.tvk"), dir.file("out")});
  Verdict v{status_of_message(r, dir.file("in.tvk")), ""};
  // A failed run may leave the bytes of the blocks before the damage, or no file at all, which
  // counts as no bytes. These partial bytes are compared too, so the API must stop at the same
  // point as the executable.
  if (tavik_test::file_exists(dir.file("out"))) v.bytes = read_file(dir.file("out"));
  return v;
}

// The API agrees with the executable on file, in one shot and streamed.
// Returns the status.
int check_against_executable(const std::string& file, const std::string& context) {
  const Verdict exe = executable_decompress(file);
  EXPECT_NE(exe.status, 999) << context << ": a message of no known status";
  const tavik_params p = params_of(0, 0, 1);
  // The room is 8388608 bytes. A file that decodes to more would give TAVIK_ROOM_TOO_SMALL, which
  // no message of the executable stands for, so seeds have to stay below that.
  const Result one = decompress(file, 16 * kUnit, &p);
  EXPECT_EQ(one.status, exe.status) << context;
  EXPECT_TRUE(one.bytes == exe.bytes) << context << ": one-shot bytes differ";
  const Result streamed = stream_decompress(file, params_of(0, 0, 2), 4096, file.size());
  // Success has two names: the one-shot call returns TAVIK_OK, while a stream ends with
  // TAVIK_FINISHED. Errors are the same in both.
  EXPECT_EQ(streamed.status, exe.status == TAVIK_OK ? TAVIK_FINISHED : exe.status) << context;
  EXPECT_TRUE(streamed.bytes == exe.bytes) << context << ": streamed bytes differ (" << streamed.bytes.size() << " against " << exe.bytes.size() << ")";
  return exe.status;
}

TEST(ApiBadInput, DamagedFileSeedsGiveTheExecutablesVerdict) {
  const fs::path seeds = fs::path(TAVIK_SOURCE_DIR) / "fuzz" / "seeds" / "decompress";
  ASSERT_TRUE(fs::is_directory(seeds));
  std::vector<int> seen;
  for (const auto& e : fs::directory_iterator(seeds)) {
    seen.push_back(check_against_executable(read_file(e.path().string()), e.path().filename()));
  }
  // Guards against a seed directory that is empty or one-sided, with which the loop above would
  // pass without testing much.
  for (const int s : {TAVIK_OK, TAVIK_NOT_TAVIK, TAVIK_DAMAGED}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), s), seen.end()) << tavik_error_message(s);
  }
}

TEST(ApiBadInput, HandMadeCases) {
  const tavik_params p = params_of(1, 0, 1);
  const std::string good = compress(text(3000), &p).bytes;
  struct Case {
    const char* name;
    std::string file;
    int status;
  };
  std::string factor0 = good, factor11 = good, bad_magic = good;
  // Index 4 holds the block factor, and 0 and 11 lie just outside what a file may hold. Factor 0
  // is good as a parameter, where it means the default, but not in a header.
  factor0[4] = 0;
  factor11[4] = 11;
  bad_magic[3] = '3';
  // The cuts go through the format in order. Four bytes lack the factor, five are a complete empty
  // file, nine stop four bytes into the first record, and the last case lacks only the final byte.
  const Case cases[] = {
      {"empty", "", TAVIK_NOT_TAVIK},
      {"three bytes", good.substr(0, 3), TAVIK_NOT_TAVIK},
      {"magic only", good.substr(0, 4), TAVIK_NOT_TAVIK},
      {"header only", good.substr(0, 5), TAVIK_OK},
      {"bad magic", bad_magic, TAVIK_NOT_TAVIK},
      {"factor 0", factor0, TAVIK_NOT_TAVIK},
      {"factor 11", factor11, TAVIK_NOT_TAVIK},
      {"cut in the record header", good.substr(0, 9), TAVIK_DAMAGED},
      {"cut in the payload", good.substr(0, good.size() - 1), TAVIK_DAMAGED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_against_executable(c.file, c.name), c.status) << c.name;
  }
}

TEST(ApiBadInput, SeededDamageGivesTheExecutablesVerdict) {
  const tavik_params p = params_of(1, 0, 1);
  // The text fills the first block exactly, and the 7000 bytes after it form a second block of
  // random bytes and text. Damage can so hit different kinds of coded data, and in the second
  // block it leaves a good first block to compare.
  const std::string input = text(kUnit) + tavik_test::random_bytes(3000, 2) + text(4000);
  const std::string good = compress(input, &p).bytes;
  std::mt19937_64 rng(20240607);
  std::vector<int> seen;
  for (int trial = 0; trial < 120; ++trial) {
    std::string file = good;
    // The position starts at 5, so the header stays whole and the damage reaches the blocks. The
    // loop then changes one to three bytes in a row, stopping at the end of the file.
    const std::size_t pos = 5 + static_cast<std::size_t>(rng() % (file.size() - 5));
    const int bursts = 1 + static_cast<int>(rng() % 3);
    for (int b = 0; b < bursts && pos + b < file.size(); ++b) {
      // The mask is between 1 and 255, never 0, so XOR is sure to change the byte.
      file[pos + b] = static_cast<char>(file[pos + b] ^ static_cast<char>(1 + rng() % 255));
    }
    seen.push_back(check_against_executable(file, "trial " + std::to_string(trial) + " at " +
                                                      std::to_string(pos)));
    // One failure is enough, since each further trial starts the executable again and would bury
    // the first message.
    if (HasFailure()) break;
  }
  // The trials are random, so these checks make sure that both kinds of error really came up. A
  // change to the format or the seed can make them fail without any fault in decoding.
  EXPECT_NE(std::find(seen.begin(), seen.end(), TAVIK_RANGE_DECODE_ERROR), seen.end())
      << "no trial reached the range decoder's error";
  EXPECT_NE(std::find(seen.begin(), seen.end(), TAVIK_DAMAGED), seen.end());
}

TEST(ApiBadInput, FailedObjectsStayFailedUntilReset) {
  tavik_decoder* dec = tavik_decoder_create(nullptr);
  ASSERT_NE(dec, nullptr);
  std::string room(64, '\0');
  tavik_in_buffer in{"XXXXXXXX", 8, 0};
  tavik_out_buffer out{room.data(), room.size(), 0};
  EXPECT_EQ(tavik_decode(dec, &in, &out, 0), TAVIK_NOT_TAVIK);
  // The second call gives the first error again, even with the end flag set, and not a new one
  // about the input that is left.
  EXPECT_EQ(tavik_decode(dec, &in, &out, 1), TAVIK_NOT_TAVIK);
  // Both start at -1 so that the 0 read back for d1 is known to have been written by the call.
  int d1 = -1, d2 = -1;
  EXPECT_EQ(tavik_decoder_error_detail(dec, &d1, &d2), TAVIK_NOT_TAVIK);
  EXPECT_EQ(d1, 0);
  ASSERT_EQ(tavik_decoder_reset(dec, nullptr), TAVIK_OK);
  const std::string file = compress("again", nullptr).bytes;
  tavik_in_buffer good{file.data(), file.size(), 0};
  tavik_out_buffer out2{room.data(), room.size(), 0};
  EXPECT_EQ(tavik_decode(dec, &good, &out2, 1), TAVIK_FINISHED);
  EXPECT_EQ(std::string(room.data(), out2.pos), "again");
  tavik_decoder_free(dec);
}

// ---------------------------------------------------------------------------

TEST(ApiDefaults, NullParamsAreTheDefaults) {
  const std::string input = text(50000);
  const Result with_null = compress(input, nullptr);
  ASSERT_EQ(with_null.status, TAVIK_OK);
  EXPECT_TRUE(with_null.bytes == executable_compress(input, {}));
  EXPECT_EQ(static_cast<uint8_t>(with_null.bytes[4]), 2);
  const Result back = decompress(with_null.bytes, input.size(), nullptr);
  EXPECT_EQ(back.status, TAVIK_OK);
  EXPECT_TRUE(back.bytes == input);
  tavik_encoder* enc = tavik_encoder_create(nullptr);
  tavik_decoder* dec = tavik_decoder_create(nullptr);
  EXPECT_NE(enc, nullptr);
  EXPECT_NE(dec, nullptr);
  tavik_encoder_free(enc);
  tavik_decoder_free(dec);
}

TEST(ApiThreads, TwoObjectsInTwoThreadsAtOnce) {
  const std::string a = text(kUnit + 777), b = tavik_test::random_bytes(kUnit / 2, 4) + text(9000);
  const tavik_params p = params_of(1, 0, 1);
  const std::string a_file = executable_compress(a, {"-b1"});
  const std::string b_file = executable_compress(b, {"-b1"});
  Result ra, rb, da, db;
  // Each thread writes only its own two results and otherwise reads shared constants, so the test
  // needs no lock. Each compresses one input and decodes the other's file, so encoders and
  // decoders with different data overlap. Three rounds make an overlap likelier, but only the last
  // round's results are kept and checked.
  std::thread ta([&] {
    for (int k = 0; k < 3; ++k) {
      ra = stream_compress(a, p, 5000, 10 + k);
      da = stream_decompress(b_file, p, 3000, 20 + k);
    }
  });
  std::thread tb([&] {
    for (int k = 0; k < 3; ++k) {
      rb = stream_compress(b, p, 7000, 30 + k);
      db = stream_decompress(a_file, p, 2000, 40 + k);
    }
  });
  // The results may be read only after both joins.
  ta.join();
  tb.join();
  EXPECT_EQ(ra.status, TAVIK_FINISHED);
  EXPECT_EQ(rb.status, TAVIK_FINISHED);
  EXPECT_TRUE(ra.bytes == a_file);
  EXPECT_TRUE(rb.bytes == b_file);
  EXPECT_TRUE(da.bytes == b);
  EXPECT_TRUE(db.bytes == a);
}

}  // namespace
