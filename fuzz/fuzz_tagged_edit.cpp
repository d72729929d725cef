// Fuzz target: edits to a valid tagged file of four records at block factor
// 1 (three full blocks and a short one, made once at start-up), which is
// then decompressed, on one thread and on three, and twice over as a
// concatenation of two files (the first alone when bytes that begin no file
// follow it). The result must be exactly the original bytes
// with success, or a refusal of a damaged file; never other bytes with
// success, and before a refusal nothing but the original's first bytes.
// The one exception is a file left without any whole tag (every tag hit, or
// the file cut before the first one ends): it is then an untagged file, and
// one that ends at a record boundary restores what its records hold.
//
// The input is a list of edits of four bytes each, (op, a, b, c), applied in
// order to the file as its header and its records:
//   op % 8 = 0: byte (a * 256 + b) % size of the whole file ^= c (c = 0: 1)
//            1: byte b % length of record a (header and payload) = c
//            2: byte b % 28 of record a's tag = c
//            3: record a deleted
//            4: record a copied to before record b
//            5: records a and b swapped
//            6: the file cut after record a, or (c odd) a record's last c
//               bytes dropped
//            7: c % 16 bytes inserted (c even) or deleted at byte
//               (a * 256 + b) % size
// Record numbers are taken modulo the records there are at that point.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"

namespace {

using Bytes = std::string;
constexpr std::size_t kUnit = std::size_t{1} << 19;
constexpr std::size_t kTag = TAVIK_TAG_SIZE;

// Three full blocks of different shapes and a short one; few distinct
// bytes, so that the payloads stay short and the edits land on structure.
Bytes original_input() {
  Bytes s;
  uint32_t x = 12345;
  auto next = [&] { return x = x * 1103515245u + 12345u; };
  for (int k = 0; k < 3; ++k) {
    Bytes block(kUnit, static_cast<char>('a' + k));
    for (int j = 0; j < 300; ++j) block[(next() >> 8) % kUnit] = static_cast<char>('p' + (next() >> 12) % 8);
    s += block;
  }
  for (int j = 0; j < 5000; ++j) s += static_cast<char>("tagged "[(next() >> 10) % 7]);
  return s;
}

struct Original {
  Bytes input;
  Bytes header;
  std::vector<Bytes> records;
};

const Original& original() {
  static const Original o = [] {
    Original r;
    r.input = original_input();
    tavik_params params;
    tavik_params_init(&params);
    params.block_factor = 1;
    params.check = 1;
    Bytes file(tavik_compress_bound(r.input.size(), 1), '\0');
    std::size_t size = 0;
    if (tavik_compress(file.data(), file.size(), &size, r.input.data(), r.input.size(), &params) != TAVIK_OK) {
      tavik_fuzz::broken("the original file cannot be made");
    }
    file.resize(size);
    r.header = file.substr(0, TAVIK_HEADER_SIZE);
    for (std::size_t pos = TAVIK_HEADER_SIZE; pos < size;) {
      const auto b = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<uint8_t>(file[i])); };
      const std::size_t len = 7 + (b(pos + 4) << 16 | b(pos + 5) << 8 | b(pos + 6));
      r.records.push_back(file.substr(pos, len));
      pos += len;
    }
    if (r.records.size() != 4) tavik_fuzz::broken("the original file has not four records");
    return r;
  }();
  return o;
}

Bytes join(const Bytes& header, const std::vector<Bytes>& records) {
  Bytes s = header;
  for (const Bytes& r : records) s += r;
  return s;
}

// Whether a concatenated decoding of bytes finishes at bytes after a whole
// file that begin no file.
bool trailing_after(const Bytes& bytes) {
  tavik_params params;
  tavik_params_init(&params);
  params.concatenated = 1;
  tavik_decoder* dec = tavik_decoder_create(&params);
  if (dec == nullptr) tavik_fuzz::broken("no decoder");
  static std::vector<uint8_t> room(std::size_t{1} << 20);
  tavik_in_buffer in{bytes.data(), bytes.size(), 0};
  int status = TAVIK_OK;
  while (status == TAVIK_OK) {
    tavik_out_buffer out{room.data(), room.size(), 0};
    status = tavik_decode(dec, &in, &out, 1);
  }
  const bool trailing = status == TAVIK_FINISHED && tavik_decoder_trailing(dec) != 0;
  tavik_decoder_free(dec);
  return trailing;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const Original& o = original();
  Bytes header = o.header;
  std::vector<Bytes> records = o.records;
  // Whole-file edits come after the record edits, in order.
  std::vector<const uint8_t*> byte_edits;
  for (std::size_t at = 0; at + 4 <= size && at < 4 * 64; at += 4) {
    const uint8_t op = data[at] % 8, a = data[at + 1], b = data[at + 2], c = data[at + 3];
    const std::size_t n = records.size();
    switch (op) {
      case 0:
      case 7:
        byte_edits.push_back(data + at);
        break;
      case 1:
        if (n > 0) {
          Bytes& r = records[a % n];
          r[b % r.size()] = static_cast<char>(c);
        }
        break;
      case 2:
        if (n > 0 && records[a % n].size() >= 7 + kTag) {
          Bytes& r = records[a % n];
          r[r.size() - kTag + b % kTag] = static_cast<char>(c);
        }
        break;
      case 3:
        if (n > 0) records.erase(records.begin() + a % n);
        break;
      case 4:
        if (n > 0) records.insert(records.begin() + b % (n + 1), Bytes(records[a % n]));
        break;
      case 5:
        if (n > 0) std::swap(records[a % n], records[b % n]);
        break;
      case 6:
        if (n == 0) break;
        if (c % 2 == 0) {
          records.resize(a % n + 1);
        } else {
          Bytes& r = records[a % n];
          r.resize(r.size() - std::min<std::size_t>(c, r.size()));
        }
        break;
    }
  }
  Bytes file = join(header, records);
  for (const uint8_t* e : byte_edits) {
    if (file.empty()) break;
    const std::size_t pos = (std::size_t{e[1]} * 256 + e[2]) % file.size();
    if (e[0] % 8 == 0) {
      file[pos] = static_cast<char>(file[pos] ^ (e[3] == 0 ? 1 : e[3]));
    } else if (e[3] % 2 == 0) {
      file.insert(pos, e[3] % 16, static_cast<char>(e[3]));
    } else {
      file.erase(pos, e[3] % 16);
    }
  }

  static std::vector<uint8_t> room(2 * o.input.size() + 1);
  auto decode = [&](const Bytes& bytes, int threads, int concatenated, std::size_t* restored) {
    tavik_params params;
    tavik_params_init(&params);
    params.threads = threads;
    params.concatenated = concatenated;
    return tavik_decompress(room.data(), room.size(), restored, bytes.data(), bytes.size(), &params);
  };
  std::size_t offset = 0;
  const bool has_tag = tavik_find_record(file.data(), file.size(), &offset, nullptr, nullptr) != TAVIK_NOT_FOUND;
  std::size_t restored = 0;
  const int status = decode(file, 1, 0, &restored);
  const bool same = restored == o.input.size() && std::memcmp(room.data(), o.input.data(), restored) == 0;
  const bool prefix = restored <= o.input.size() && std::memcmp(room.data(), o.input.data(), restored) == 0;
  if (status == TAVIK_OK) {
    if (has_tag && !same) tavik_fuzz::broken("a damaged tagged file restored to other bytes with success");
  } else if (status == TAVIK_ROOM_TOO_SMALL) {
    tavik_fuzz::broken("a damaged tagged file restored to more bytes than the original");
  } else if (!tavik_fuzz::is_refusal(status)) {
    tavik_fuzz::broken("a status a damaged file cannot give");
  } else if (has_tag && !prefix) {
    tavik_fuzz::broken("a refused tagged file wrote bytes that are not the original's");
  }
  // The blocks decoded on workers give the same verdict and bytes.
  std::size_t restored3 = 0;
  const int status3 = decode(file, 3, 0, &restored3);
  if (status3 != status || restored3 != restored) tavik_fuzz::broken("three threads gave another verdict");
  if (!has_tag) return 0;
  // Twice over, as two files one after the other: both whole, or refused;
  // or, when bytes that begin no file follow the first (a record copied
  // after its end), the first alone, the rest ignored.
  std::size_t restored2 = 0;
  const int status2 = decode(file + file, 2, 1, &restored2);
  if (status == TAVIK_OK) {
    const std::size_t copies = trailing_after(file) ? 1 : 2;
    bool same2 = status2 == TAVIK_OK && restored2 == copies * o.input.size();
    for (std::size_t k = 0; same2 && k < copies; ++k) {
      same2 = std::memcmp(room.data() + k * o.input.size(), o.input.data(), o.input.size()) == 0;
    }
    if (!same2) tavik_fuzz::broken("a whole tagged file twice over did not restore twice");
  } else if (status2 == TAVIK_OK) {
    tavik_fuzz::broken("a refused tagged file passed as the first of two files");
  }
  return 0;
}
