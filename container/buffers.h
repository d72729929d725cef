// The block buffers, process-wide and sized once per run for the largest block.
//
// Buffer map (n = block_size). Two allocations hold everything a block needs;
// the second, `work`, is code_buf followed by a 4n-byte region that serves the
// rotation sorts and the inverse transform as rot_ptr (or ls_index), and holds
// the payload while no sort or walk needs it.
//
//   compressing, two-stage sort:  block_buf 2n (block + its doubled copy)
//                                 work 5n = code_buf n | rot_ptr 4n
//   compressing, doubling sort:   block_buf n + 256 (block + one byte)
//                                 work 5n = code_buf n | ls_index 4n
//                                 ls_group 4n
//   decompressing:                block_buf n
//                                 work 5n = code_buf n | rot_ptr 4n
//
// Where each stage reads and writes, compressing one block of len bytes:
//   read input       -> block_buf
//   rotation sort    block_buf -> code_buf (last column)
//   move-to-front    code_buf in place
//   run-length       code_buf -> block_buf (or a copy when not shorter)
//   range coder      block_buf -> work from code_buf on (payload room 5n,
//                    since neither code_buf nor the sort's region is needed)
// and decompressing one record (with -v; without it, see
// separate_payload_room):
//   read payload     -> payload_buf, the rot_ptr region (room 4n)
//   range decoder    payload_buf -> code_buf (at most n values)
//   run-length       code_buf -> block_buf (at most n bytes; or a copy)
//   move-to-front    block_buf -> code_buf
//   inverse          code_buf -> block_buf, walking rot_ptr
//
// The payload of a full block is at most max_payload_length(n) bytes (see
// entropy/range_coder.h), below 4n for every block size, so both rooms hold it
// without memory of its own.
#pragma once

#include <cstdint>

namespace tavik {

// A block holds block_factor * 512 KiB bytes; block_factor is 1 .. 10.
inline constexpr int kBlockUnitShift = 19;
inline constexpr int kMinBlockFactor = 1;
inline constexpr int kMaxBlockFactor = 10;

extern int block_size;
extern uint8_t* block_buf;
extern uint8_t* code_buf;
extern uint32_t* rot_ptr;   // null while the doubling sort's arrays are in use
extern int32_t* ls_index;   // null unless the doubling sort is in use
extern int32_t* ls_group;
extern uint8_t* payload_buf;  // where payloads are written (compressing) or read
extern int payload_room;      // bytes available at payload_buf

// Computes block_size from block_factor and allocates the buffers for the
// current mode (opt_decode, opt_ls_sort). Buffers of an earlier run in the
// same process are released first.
void alloc_buffers();
// Changes the compression buffers from the two-stage layout to the doubling
// sort's: the rot_ptr region becomes ls_index and ls_group is allocated.
void switch_to_ls_buffers();
// Decompressing without the progress report, a payload is range-decoded
// while the rot_ptr region still holds the previous block's walk table, so
// payloads are read into a room of their own instead: this one, which grows
// to the largest payload met (at most max_payload_length(n) bytes; a damaged
// length is refused before it is asked for). Returns room for len bytes.
uint8_t* separate_payload_room(int len);
// Releases every buffer (for drivers that run several times in one process).
void release_buffers();

}  // namespace tavik
