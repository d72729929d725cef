// The engine in-process: the compressed bytes, the restored bytes, the
// reported blocks and the failures are the same for every thread count and
// every way of cutting the input and output into pieces. These tests also run
// under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "support/process.h"
#include "support/text.h"

namespace tavik {
namespace {

using Bytes = std::string;
constexpr std::size_t kUnit = std::size_t{1} << 19;  // block size of -b1

// Text of a small vocabulary.
Bytes words(std::size_t n, uint32_t seed) {
  return tavik_test::generated_text(n, seed, {.vocabulary = 13, .skewed = false});
}

Bytes repeat(const Bytes& unit, std::size_t n) {
  Bytes s;
  while (s.size() < n) s += unit;
  s.resize(n);
  return s;
}

// What a report says, without its times.
struct Seen {
  int in, out, sort, rle, failed;
  bool operator==(const Seen&) const = default;
};
class Recorder final : public ReportSink {
 public:
  void block(const BlockReport& r) override {
    seen.push_back({r.input_length, r.output_length, static_cast<int>(r.sort), r.rle_used ? 1 : 0,
                    static_cast<int>(r.failed_at)});
  }
  std::vector<Seen> seen;
};

struct Outcome {
  Status status = Status::kOk;
  Failure failure;
  Bytes bytes;
  std::vector<Seen> reports;
};

// Pieces of random sizes from 1 byte to a few blocks; 0: all at once.
std::size_t piece(std::mt19937& rng, std::size_t max_piece) {
  if (max_piece == 0) return SIZE_MAX;
  return std::uniform_int_distribution<std::size_t>(1, max_piece)(rng);
}

template <typename Object, typename Call>
Outcome drive(Object& object, const Bytes& input, std::size_t max_piece, uint32_t seed, Call call) {
  Outcome o;
  std::mt19937 rng(seed);
  std::vector<uint8_t> room(4 * kUnit);
  std::size_t pos = 0;
  for (;;) {
    const std::size_t take = std::min(piece(rng, max_piece), input.size() - pos);
    InBuffer in{reinterpret_cast<const uint8_t*>(input.data()) + pos, take, 0};
    const bool end = pos + take == input.size();
    bool finished = false;
    do {
      OutBuffer out{room.data(), std::min(piece(rng, max_piece), room.size()), 0};
      o.status = call(object, in, out, end, &finished);
      o.bytes.append(reinterpret_cast<const char*>(room.data()), out.pos);
      if (o.status != Status::kOk || finished) {
        o.failure = object.failure();
        return o;
      }
    } while (in.pos < in.size || (end && !finished));
    pos += in.pos;
  }
}

// report: with a block report, as -v asks; without one the encoder may
// sort a block with one sorted order by any exact sort.
Outcome compress(const Bytes& input, EngineSettings settings, std::size_t max_piece = 0,
                 uint32_t seed = 1, bool report = true) {
  Encoder encoder;
  Recorder recorder;
  EXPECT_EQ(encoder.start(settings, report ? &recorder : nullptr), Status::kOk);
  Outcome o = drive(encoder, input, max_piece, seed,
                    [](Encoder& e, InBuffer& in, OutBuffer& out, bool end, bool* finished) {
                      return e.compress(in, out, end, finished);
                    });
  o.reports = recorder.seen;
  return o;
}

Outcome decompress(const Bytes& packed, int threads, std::size_t max_piece = 0, uint32_t seed = 1) {
  Decoder decoder;
  Recorder recorder;
  EngineSettings settings;
  settings.threads = threads;
  EXPECT_EQ(decoder.start(settings, &recorder), Status::kOk);
  Outcome o = drive(decoder, packed, max_piece, seed,
                    [](Decoder& d, InBuffer& in, OutBuffer& out, bool end, bool* finished) {
                      return d.decompress(in, out, end, finished);
                    });
  o.reports = recorder.seen;
  return o;
}

struct Input {
  const char* name;
  Bytes data;
};

// A block of random bytes with copies of one random string of `agree`
// bytes spread over it: the rotations at the copies agree on that many.
Bytes scattered_copies(std::size_t len, std::size_t agree, int copies, uint32_t seed) {
  const Bytes copy = tavik_test::random_bytes(agree, seed);
  Bytes out;
  for (int j = 0; j < copies; ++j) out += tavik_test::random_bytes(500, seed + 1 + j) + copy;
  return out + tavik_test::random_bytes(len - out.size(), seed + 1000);
}

const std::vector<Input>& inputs() {
  static const std::vector<Input> list = {
      {"empty", ""},
      {"one_byte", "x"},
      {"text_3_blocks", words(2 * kUnit + 1234, 1)},
      {"exact_2_blocks", words(2 * kUnit, 2)},
      // The two-stage sort gives up on the second block; later blocks use
      // the doubling-sort mode, one of them periodic.
      {"gives_up_in_the_middle", tavik_test::random_bytes(kUnit, 3) +
                                     repeat(tavik_test::random_bytes(2000, 4), kUnit) +
                                     words(kUnit, 5) + repeat("abcabcabd", kUnit) +
                                     repeat("xy", 1000)},
      // After the give-up on the second block, the third has repeats that
      // make the rule give up too but that quiet runs sort deeper.
      {"sorted_deeper_after_give_up",
       tavik_test::random_bytes(kUnit, 9) + repeat(tavik_test::random_bytes(2000, 10), kUnit) +
           scattered_copies(kUnit, 1500, 40, 11) + words(kUnit / 2, 12)},
      {"random", tavik_test::random_bytes(kUnit + 77, 6)},
      // A slow first block, then blocks that sort fast and whose coded
      // values take a whole block each: the blocks waiting behind the first
      // one keep their values in their own memory until its budget runs
      // out, then in the block's memory.
      {"slow_first_then_random", words(kUnit, 7) + tavik_test::random_bytes(9 * kUnit, 8)},
  };
  return list;
}

class EngineIdentity : public ::testing::TestWithParam<std::size_t> {};

TEST_P(EngineIdentity, SameBytesAndReportsForEveryThreadCount) {
  const Input& input = inputs()[GetParam()];
  // Plain, with the doubling sort, and tagged (-c).
  for (const auto& [doubling, check] : {std::pair{false, false}, {true, false}, {false, true}}) {
    EngineSettings one;
    one.block_factor = 1;
    one.doubling_sort = doubling;
    one.check = check;
    const Outcome base = compress(input.data, one);
    ASSERT_EQ(base.status, Status::kOk);
    for (const int threads : {2, 7}) {
      EngineSettings many = one;
      many.threads = threads;
      const Outcome o = compress(input.data, many, threads == 7 ? 3 * kUnit / 2 : 0, threads);
      ASSERT_EQ(o.status, Status::kOk);
      EXPECT_TRUE(o.bytes == base.bytes) << input.name << " -t" << threads << " doubling " << doubling;
      EXPECT_TRUE(o.reports == base.reports) << input.name << " -t" << threads;
    }
    // Quiet runs choose the sorts of later blocks freely, never the bytes.
    for (const int threads : {1, 7}) {
      EngineSettings quiet = one;
      quiet.threads = threads;
      const Outcome o = compress(input.data, quiet, 0, 1, false);
      ASSERT_EQ(o.status, Status::kOk);
      EXPECT_TRUE(o.bytes == base.bytes) << input.name << " quiet -t" << threads << " doubling " << doubling;
    }
    for (const int threads : {1, 3}) {
      const Outcome d = decompress(base.bytes, threads);
      ASSERT_EQ(d.status, Status::kOk) << input.name;
      EXPECT_TRUE(d.bytes == input.data) << input.name << " -t" << threads;
    }
  }
}

std::string input_name(const ::testing::TestParamInfo<std::size_t>& p) { return inputs()[p.param].name; }
INSTANTIATE_TEST_SUITE_P(Inputs, EngineIdentity, ::testing::Range(std::size_t{0}, inputs().size()),
                         input_name);

TEST(EnginePieces, AnyCutOfInputAndOutputGivesTheSameBytes) {
  const Bytes data = words(kUnit / 2, 7) + tavik_test::random_bytes(kUnit / 3, 8) + words(kUnit, 9);
  for (const bool check : {false, true}) {
    EngineSettings s;
    s.block_factor = 1;
    s.check = check;
    const Outcome whole = compress(data, s);
    ASSERT_EQ(whole.status, Status::kOk);
    for (const std::size_t max_piece : {std::size_t{1} << 8, std::size_t{100000}, 3 * kUnit}) {
      for (const int threads : {1, 4}) {
        s.threads = threads;
        const Outcome o = compress(data, s, max_piece, static_cast<uint32_t>(max_piece));
        EXPECT_TRUE(o.bytes == whole.bytes) << max_piece << " -t" << threads << " check " << check;
        const Outcome d = decompress(whole.bytes, threads, max_piece, static_cast<uint32_t>(max_piece) + 1);
        EXPECT_EQ(d.status, Status::kOk);
        EXPECT_TRUE(d.bytes == data) << max_piece << " -t" << threads << " check " << check;
      }
    }
  }
}

TEST(EnginePieces, OneByteAtATime) {
  const Bytes data = words(3000, 10);
  EngineSettings s;
  const Outcome whole = compress(data, s);
  const Outcome o = compress(data, s, 1, 11);
  EXPECT_TRUE(o.bytes == whole.bytes);
  const Outcome d = decompress(whole.bytes, 1, 1, 12);
  EXPECT_TRUE(d.bytes == data);
}

// Damage gives the same blocks, status and reports whatever the thread count.
TEST(EngineDamage, SameOutcomeForEveryThreadCount) {
  const Bytes data = words(3 * kUnit + 500, 13);
  for (const bool check : {false, true}) {
    SCOPED_TRACE(check ? "tagged" : "plain");
    EngineSettings s;
    s.block_factor = 1;
    s.check = check;
    const Bytes packed = compress(data, s).bytes;
    ASSERT_GT(packed.size(), 100u);
    std::vector<std::pair<std::string, Bytes>> damaged;
    damaged.emplace_back("cut inside the last record", packed.substr(0, packed.size() - 10));
    damaged.emplace_back("cut inside a later header", packed.substr(0, packed.size() / 2));
    damaged.emplace_back("bad magic", "TVK3" + packed.substr(4));
    damaged.emplace_back("short header", packed.substr(0, 3));
    std::mt19937 rng(14);
    for (int k = 0; k < 12; ++k) {
      Bytes b = packed;
      const std::size_t at = packed.size() / 3 + rng() % (packed.size() * 2 / 3);
      b[at] = static_cast<char>(b[at] ^ (1 + rng() % 255));
      damaged.emplace_back("byte " + std::to_string(at), b);
    }
    for (const auto& [what, bytes] : damaged) {
      const Outcome one = decompress(bytes, 1);
      for (const int threads : {2, 5}) {
        const Outcome many = decompress(bytes, threads, 70000, 15);
        EXPECT_EQ(many.status, one.status) << what;
        EXPECT_EQ(many.failure.detail, one.failure.detail) << what;
        EXPECT_TRUE(many.bytes == one.bytes) << what;
        EXPECT_TRUE(many.reports == one.reports) << what;
      }
    }
  }
}

// Independent objects in independent threads.
TEST(EngineThreads, ObjectsRunAtOnce) {
  const Bytes a = words(kUnit + 10, 16), b = tavik_test::random_bytes(kUnit / 2, 17);
  EngineSettings s;
  s.block_factor = 1;
  const Bytes pa = compress(a, s).bytes, pb = compress(b, s).bytes;
  Outcome ra, rb, da, db;
  std::thread t1([&] { ra = compress(a, s); da = decompress(pa, 2); });
  std::thread t2([&] { rb = compress(b, s); db = decompress(pb, 1); });
  t1.join();
  t2.join();
  EXPECT_TRUE(ra.bytes == pa);
  EXPECT_TRUE(rb.bytes == pb);
  EXPECT_TRUE(da.bytes == a);
  EXPECT_TRUE(db.bytes == b);
}

TEST(EngineSettings, OutOfRangeIsRefused) {
  Encoder e;
  EngineSettings s;
  s.block_factor = 11;
  EXPECT_EQ(e.start(s), Status::kBadParameter);
  s.block_factor = 1;
  s.threads = 0;
  EXPECT_EQ(e.start(s), Status::kBadParameter);
  Decoder d;
  s.threads = 257;
  EXPECT_EQ(d.start(s), Status::kBadParameter);
}

}  // namespace
}  // namespace tavik
