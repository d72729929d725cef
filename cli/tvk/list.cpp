#include "cli/tvk/list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/tvk/messages.h"
#include "cli/tvk/stream.h"
#include "include/tavik.h"

namespace tvk {

namespace {

struct Listing {
  uint64_t blocks = 0;
  int tagged_files = 0;    // members with blocks, tagged
  int untagged_files = 0;  // members with blocks, plain
  uint64_t compressed = 0;  // the members' bytes, trailing bytes apart
  uint64_t restored = 0;
  int block_factor = 0;  // of every member; 0: they differ
  int files = 0;         // members one after another
  // The CRC-32C of all restored bytes, known when every member with
  // blocks carries the chain.
  bool checksum_known = true;
  uint32_t checksum = 0;
};

// The CRC-32C of two pieces joined, from the CRCs of both and the second's
// length: the first's CRC is carried over the second's length of zero
// bits, x^(8 n) modulo the polynomial, and added to the second's. Bits are
// reflected, as in the CRC itself (the highest bit is x^0).
constexpr uint32_t kPolynomial = 0x82F63B78;

uint32_t multiply_modulo(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t bit = uint32_t{1} << 31; bit != 0; bit >>= 1) {
    if ((a & bit) != 0) product ^= b;
    b = (b & 1) != 0 ? (b >> 1) ^ kPolynomial : b >> 1;
  }
  return product;
}

uint32_t crc32c_join(uint32_t first, uint32_t second, uint64_t second_length) {
  uint32_t power = uint32_t{1} << 31;   // x^0
  uint32_t square = uint32_t{1} << 23;  // x^8: one byte
  for (uint64_t n = second_length; n != 0; n >>= 1) {
    if ((n & 1) != 0) power = multiply_modulo(power, square);
    square = multiply_modulo(square, square);
  }
  return multiply_modulo(power, first) ^ second;
}

void add_member(Listing* l, const tavik_member_info& m) {
  if (l->files++ == 0) {
    l->block_factor = m.block_factor;
  } else if (l->block_factor != m.block_factor) {
    l->block_factor = 0;
  }
  l->blocks += m.blocks;
  l->compressed += m.compressed_size;
  if (m.blocks > 0) {
    ++(m.tagged ? l->tagged_files : l->untagged_files);
    if (m.chained) {
      l->checksum = crc32c_join(l->checksum, m.checksum, m.content_size);
    } else {
      l->checksum_known = false;
    }
  }
  l->restored += m.content_size;
}

struct Source {
  int fd;
  int error = 0;  // errno of a failed read
};

long long read_at(void* opaque, unsigned long long offset, void* dst, size_t size) {
  auto* source = static_cast<Source*>(opaque);
  auto* p = static_cast<uint8_t*>(dst);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = pread(source->fd, p + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      source->error = errno;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<long long>(done);
}

enum class Walk { kWhole, kTrailing, kFailed };

// Describes the members of the file open on fd, one after another, with
// threads for the plain ones (which are decoded to find their ends).
// kFailed after a reported failure; kTrailing (reported) when bytes that
// begin no file follow the last member.
Walk walk(int fd, uint64_t size, const char* name, int threads, Listing* listing) {
  Source source{fd};
  tavik_params p;
  tavik_params_init(&p);
  p.threads = threads;
  unsigned long long offset = 0;
  for (;;) {
    tavik_member_info m;
    std::memset(&m, 0, sizeof m);
    m.size = sizeof m;
    const int st = tavik_describe_member(read_at, &source, offset, &p, &m);
    if (st == TAVIK_READ_ERROR) {
      say_error("%s: read error: %s", name, std::strerror(source.error));
      return Walk::kFailed;
    }
    if (st == TAVIK_DAMAGED || st == TAVIK_RANGE_DECODE_ERROR) {
      // The member's bytes count up to its first record that is not whole.
      say_error("%s: %s (at byte %llu)", name, tavik_error_message(st),
                static_cast<unsigned long long>(offset + m.compressed_size));
      return Walk::kFailed;
    }
    if (st != TAVIK_OK) {
      say_error("%s: %s", name, tavik_error_message(st));
      return Walk::kFailed;
    }
    add_member(listing, m);
    offset += m.compressed_size;
    if (m.next == TAVIK_NEXT_MEMBER) continue;
    if (m.next == TAVIK_NEXT_TRAILING) {
      const unsigned long long trailing = size - offset;
      say_warning("%s: trailing bytes after the compressed data ignored (%llu not counted)", name, trailing);
      return Walk::kTrailing;
    }
    return Walk::kWhole;
  }
}

// 1.07 MiB, 72.3 KiB, 575 KiB, 15 B.
std::string human(uint64_t bytes) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 5) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, value < 10 ? "%.2f %s" : value < 100 ? "%.1f %s" : "%.0f %s", value,
                units[unit]);
  return text;
}

std::string size_cell(uint64_t bytes, bool exact) { return exact ? std::to_string(bytes) : human(bytes); }

// A file is tagged when its members' records carry tags (all but those too
// long for one).
const char* tagged_cell(const Listing& l) {
  if (l.tagged_files + l.untagged_files == 0) return "-";
  if (l.untagged_files == 0) return "yes";
  return l.tagged_files == 0 ? "no" : "some";
}

void print_row(const Listing& l, const char* name, bool exact) {
  const std::string restored = size_cell(l.restored, exact);
  char ratio[32] = "-";
  if (l.compressed > 0 && l.blocks > 0) {
    std::snprintf(ratio, sizeof ratio, "%.3f", static_cast<double>(l.restored) / static_cast<double>(l.compressed));
  }
  if (exact) {
    // Members of different block factors (a concatenation, the total): "-".
    const std::string factor = l.block_factor > 0 ? std::to_string(l.block_factor) : "-";
    char checksum[16] = "-";
    if (l.checksum_known) std::snprintf(checksum, sizeof checksum, "%08x", l.checksum);
    std::printf("%6llu %6s %14s %14s %7s %6s %8s  %s\n", static_cast<unsigned long long>(l.blocks),
                factor.c_str(), size_cell(l.compressed, true).c_str(), restored.c_str(), ratio, tagged_cell(l),
                checksum, name);
  } else {
    std::printf("%6llu %11s %13s %7s %6s  %s\n", static_cast<unsigned long long>(l.blocks),
                size_cell(l.compressed, false).c_str(), restored.c_str(), ratio, tagged_cell(l), name);
  }
}

}  // namespace

int list_files(const Settings& s) {
  const bool exact = s.verbose > 0;
  bool all_ok = true;
  bool any_warning = false;
  bool printed_header = false;
  Listing total;
  int listed = 0;
  CodingSettings coding;
  coding.threads = s.threads;
  for (const auto& operand : s.operands) {
    const char* name = operand.c_str();
    if (operand == "-") {
      say_error("(stdin): -l lists files, not standard input");
      all_ok = false;
      continue;
    }
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      say_error("%s: %s", name, std::strerror(errno));
      if (fd >= 0) close(fd);
      all_ok = false;
      continue;
    }
    // Skipped by a rule, as -t skips them: a warning (status 2).
    if (!S_ISREG(st.st_mode)) {
      say_warning(S_ISDIR(st.st_mode) ? "%s: is a directory -- skipped" : "%s: is not a regular file -- skipped",
                  name);
      close(fd);
      any_warning = true;
      continue;
    }
    // The workers of plain members as -t would have them.
    uint8_t header[TAVIK_HEADER_SIZE];
    const ssize_t got = pread(fd, header, sizeof header, 0);
    const int block_factor = got > 0 ? tavik_file_block_factor(header, static_cast<std::size_t>(got)) : 0;
    const int threads = thread_count(coding, false, block_factor > 0 ? block_factor : TAVIK_DEFAULT_BLOCK_FACTOR);
    Listing l;
    const Walk walked = walk(fd, static_cast<uint64_t>(st.st_size), name, threads, &l);
    close(fd);
    if (walked == Walk::kFailed) {
      all_ok = false;
      continue;
    }
    any_warning = any_warning || walked == Walk::kTrailing;
    if (!printed_header) {
      std::printf(exact ? "Blocks Factor     Compressed   Uncompressed   Ratio Tagged  CRC-32C  Filename\n"
                        : "Blocks  Compressed  Uncompressed   Ratio Tagged  Filename\n");
      printed_header = true;
    }
    print_row(l, name, exact);
    ++listed;
    total.blocks += l.blocks;
    total.tagged_files += l.tagged_files;
    total.untagged_files += l.untagged_files;
    total.files += l.files;
    total.compressed += l.compressed;
    total.restored += l.restored;
    total.block_factor = listed == 1 || total.block_factor == l.block_factor ? l.block_factor : 0;
  }
  if (listed > 1) {
    std::printf("%s\n", std::string(exact ? 81 : 60, '-').c_str());
    const std::string label = std::to_string(listed) + " files";
    total.checksum_known = false;  // of no one file
    print_row(total, label.c_str(), exact);
  }
  std::fflush(stdout);
  return !all_ok ? 1 : any_warning ? 2 : 0;
}

}  // namespace tvk
