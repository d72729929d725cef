// The tag of a tagged file: 28 bytes at the end of a record's payload, after
// the bytes the range coder wrote. A reader that knows nothing of tags never
// reads them (the range decoder stops at the block's end-of-block value), so
// a tagged file is still a plain file of the format. The tag makes a block
// checkable, decodable without the blocks before it, findable from any byte
// of the file, and tied to every block before it (docs/format.md):
//
//   offset size  field (numbers big-endian)
//    0      4    magic B5 54 41 47 ("\xB5TAG")
//    4      1    flags: bit 0 set for the file's last block; bit 1 set: the
//                chain below is there; other bits 0
//    5      1    the file's block factor, 1 .. 10
//    6      2    the entropy coder's start state, below 5184 (see tag_state.h)
//    8      5    the block's number in the file, from 0
//   13      3    the block's length in bytes, 1 .. block size
//   16      4    CRC-32C of the block's restored bytes
//   20      4    the chain: CRC-32C of all the file's restored bytes before
//                the block
//   24      4    CRC-32C of bytes 0 .. 23 of the tag
//
// Files written before the chain have 24-byte tags: bit 1 clear, no chain,
// and the tag's own CRC at offset 20 over bytes 0 .. 19. They are read as
// they always were.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavik {

inline constexpr int kTagSize = 28;       // the tag written now, with the chain
inline constexpr int kShortTagSize = 24;  // the tag without it
inline constexpr uint8_t kTagMagic[4] = {0xB5, 'T', 'A', 'G'};
// Start states are below this; the block number below 2^40.
inline constexpr int kTagStates = 5184;
inline constexpr uint64_t kTagNumbers = uint64_t{1} << 40;

struct BlockTag {
  bool last = false;
  int block_factor = 0;
  int state = 0;  // 0 .. kTagStates - 1; what it holds is the engine's business
  uint64_t number = 0;
  int length = 0;
  uint32_t crc = 0;
  bool chained = false;  // the chain is there (a tag of kTagSize bytes)
  uint32_t chain = 0;

  int size() const { return chained ? kTagSize : kShortTagSize; }
};

// The longest payload a tagged record has at a block factor (1 .. 10): the
// payload of the costliest block known at that block size, one whose
// move-to-front values are each the least likely value of the coder's model
// (tests/support/worst_block.h builds it; tests/tagged_test.cpp pins these
// numbers). A block can have a payload this long, so every reader's payload
// room holds it; a tag never makes a payload longer, and a block whose
// payload and tag would pass it goes untagged.
int tagged_payload_limit(int block_factor);

// Writes the tag's tag.size() bytes.
void put_tag(uint8_t* dst, const BlockTag& tag);

// Reads the bytes at src[0 .. avail) as a tag that begins there: its size
// (kTagSize or kShortTagSize), or 0 unless the magic, the tag's own check,
// the flags, the block factor and the length (1 .. block size; a block that
// is not the last is full) all hold.
int parse_tag(const uint8_t* src, std::size_t avail, BlockTag* tag);

// The tag that ends the payload[0 .. size): its size, or 0 when it has none.
int tag_at_end(const uint8_t* payload, std::size_t size, BlockTag* tag);

// Where the first tag in src[0 .. size) begins (its bytes all in src), or -1
// when none does. Used to find record boundaries from any byte, and to catch
// a record read from the wrong place (a tag inside a payload, where none can
// be).
std::ptrdiff_t find_tag(const uint8_t* src, std::size_t size, BlockTag* tag);

}  // namespace tavik
