#include "cli/tvk/list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/tvk/messages.h"
#include "include/tavik.h"

namespace tvk {

namespace {

constexpr std::size_t kHeaderSize = TAVIK_HEADER_SIZE;  // "TVK2" and the block factor
constexpr std::size_t kRecordHeaderSize = 7;  // rle flag, primary index, payload length
// A tagged record's payload ends with a tag (docs/format.md):
// the magic, flags, block factor, coder state, then at these offsets the
// block's number (5 bytes) and its restored length (3 bytes), big-endian;
// the CRCs of the block and of the tag itself close it.
constexpr std::size_t kTagSize = TAVIK_TAG_SIZE;
constexpr std::size_t kTagLengthAt = 13;

struct Listing {
  uint64_t blocks = 0;
  int tagged_files = 0;  // files of a concatenation with tags
  uint64_t compressed = 0;
  uint64_t restored = 0;
  bool restored_known = true;
  int block_factor = 0;  // of the first file of a concatenation
  int files = 0;         // tavik files one after another
};

bool read_at(int fd, void* data, std::size_t size, uint64_t offset) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    const ssize_t got = pread(fd, p, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// Walks the records of the file open on fd. False after a reported
// failure.
bool walk(int fd, uint64_t size, const char* name, Listing* listing) {
  uint64_t pos = 0;
  while (pos < size) {
    uint8_t header[kHeaderSize];
    const int block_factor = size - pos >= kHeaderSize && read_at(fd, header, kHeaderSize, pos)
                                 ? tavik_file_block_factor(header, kHeaderSize)
                                 : TAVIK_NOT_TAVIK;
    if (block_factor < 0) {
      if (listing->files > 0) break;  // bytes after the end, which decoding ignores
      say_error("%s: %s", name, tavik_error_message(TAVIK_NOT_TAVIK));
      return false;
    }
    if (listing->files++ == 0) {
      listing->block_factor = block_factor;
    } else if (listing->block_factor != block_factor) {
      listing->block_factor = 0;
    }
    pos += kHeaderSize;
    uint64_t blocks = 0;
    uint64_t tagged = 0;
    bool ended_by_tag = false;
    bool last_tagged = false;  // the member's last record so far has a tag
    uint64_t restored = 0;
    while (pos < size) {
      uint8_t record[kRecordHeaderSize];
      // A record header never begins with a file header (its primary index
      // would lie beyond every block): that is the next file of a
      // concatenation.
      if (size - pos >= kHeaderSize && read_at(fd, record, kHeaderSize, pos) &&
          tavik_file_block_factor(record, kHeaderSize) > 0) {
        break;
      }
      if (size - pos < kRecordHeaderSize || !read_at(fd, record, kRecordHeaderSize, pos)) {
        say_error("%s: %s (block %llu cut short)", name, tavik_error_message(TAVIK_DAMAGED),
                  static_cast<unsigned long long>(listing->blocks + blocks + 1));
        return false;
      }
      const std::size_t payload = std::size_t{record[4]} << 16 | std::size_t{record[5]} << 8 | record[6];
      if (payload > size - pos - kRecordHeaderSize) {
        say_error("%s: %s (block %llu cut short)", name, tavik_error_message(TAVIK_DAMAGED),
                  static_cast<unsigned long long>(listing->blocks + blocks + 1));
        return false;
      }
      bool has_tag = false;
      bool last = false;
      uint8_t tag[kTagSize];
      if (payload >= kTagSize && read_at(fd, tag, kTagSize, pos + kRecordHeaderSize + payload - kTagSize)) {
        std::size_t next = 0;
        unsigned long long next_block = 0;
        int tag_factor = 0;
        const int st = tavik_find_record(tag, kTagSize, &next, &next_block, &tag_factor);
        has_tag = (st == TAVIK_OK || st == TAVIK_FINISHED) && next == kTagSize &&
                  next_block == blocks + 1 && tag_factor == block_factor;
        last = has_tag && st == TAVIK_FINISHED;
      }
      ++blocks;
      last_tagged = has_tag;
      if (has_tag) {
        ++tagged;
        restored += uint64_t{tag[kTagLengthAt]} << 16 | uint64_t{tag[kTagLengthAt + 1]} << 8 |
                    tag[kTagLengthAt + 2];
      }
      pos += kRecordHeaderSize + payload;
      if (last) {
        ended_by_tag = true;
        break;
      }
    }
    listing->blocks += blocks;
    if (tagged > 0) ++listing->tagged_files;
    // A tagged file ends with the block its tag marks the last: a file that
    // stops after a tag not so marked was cut.
    if (last_tagged && !ended_by_tag) {
      say_error("%s: %s (cut short after block %llu)", name, tavik_error_message(TAVIK_DAMAGED),
                static_cast<unsigned long long>(listing->blocks));
      return false;
    }
    // A tagged file leaves a record untagged only when its payload is too
    // long for a tag (docs/format.md); such a block before the last one is
    // full. Any other untagged block's length is known only by decoding it.
    if (blocks == 0) continue;
    if (ended_by_tag) {
      listing->restored += restored + (blocks - tagged) * (uint64_t{static_cast<unsigned>(block_factor)} << 19);
    } else {
      listing->restored_known = false;
    }
  }
  listing->compressed = size;
  return true;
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

// A file is tagged when its records carry tags (all but those too long for
// one).
const char* tagged_cell(const Listing& l) {
  if (l.blocks == 0) return "-";
  if (l.tagged_files == l.files) return "yes";
  return l.tagged_files == 0 ? "no" : "some";
}

void print_row(const Listing& l, const char* name, bool exact) {
  const std::string restored = l.restored_known ? size_cell(l.restored, exact) : "-";
  char ratio[32] = "-";
  if (l.restored_known && l.compressed > 0 && l.blocks > 0) {
    std::snprintf(ratio, sizeof ratio, "%.3f", static_cast<double>(l.restored) / static_cast<double>(l.compressed));
  }
  if (exact) {
    // Files of different block factors (a concatenation, the total): "-".
    const std::string factor = l.block_factor > 0 ? std::to_string(l.block_factor) : "-";
    std::printf("%6llu %6s %14s %14s %7s %6s  %s\n", static_cast<unsigned long long>(l.blocks), factor.c_str(),
                size_cell(l.compressed, true).c_str(), restored.c_str(), ratio, tagged_cell(l), name);
  } else {
    std::printf("%6llu %11s %13s %7s %6s  %s\n", static_cast<unsigned long long>(l.blocks),
                size_cell(l.compressed, false).c_str(), restored.c_str(), ratio, tagged_cell(l), name);
  }
}

}  // namespace

bool list_files(const Settings& s) {
  const bool exact = s.verbose > 0;
  bool all_ok = true;
  bool printed_header = false;
  Listing total;
  int listed = 0;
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
    if (!S_ISREG(st.st_mode)) {
      say_error("%s: is not a regular file -- skipped", name);
      close(fd);
      all_ok = false;
      continue;
    }
    Listing l;
    const bool ok = walk(fd, static_cast<uint64_t>(st.st_size), name, &l);
    close(fd);
    if (!ok) {
      all_ok = false;
      continue;
    }
    if (!printed_header) {
      std::printf(exact ? "Blocks Factor     Compressed   Uncompressed   Ratio Tagged  Filename\n"
                        : "Blocks  Compressed  Uncompressed   Ratio Tagged  Filename\n");
      printed_header = true;
    }
    print_row(l, name, exact);
    ++listed;
    total.blocks += l.blocks;
    total.tagged_files += l.tagged_files;
    total.files += l.files;
    total.compressed += l.compressed;
    total.restored += l.restored;
    total.restored_known = total.restored_known && l.restored_known;
    total.block_factor = listed == 1 || total.block_factor == l.block_factor ? l.block_factor : 0;
  }
  if (listed > 1) {
    std::printf("%s\n", std::string(exact ? 72 : 60, '-').c_str());
    const std::string label = std::to_string(listed) + " files";
    print_row(total, label.c_str(), exact);
  }
  std::fflush(stdout);
  return all_ok;
}

}  // namespace tvk
