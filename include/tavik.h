/* libtavik: compression and decompression of tavik files in memory.
 *
 * A tavik file is the 5-byte header "TVK2" + block factor, then one record
 * per block of block_factor * 512 KiB input bytes. The bytes this library
 * writes are the bytes the tavik executable writes for the same input and
 * options, whatever the thread count and however the input is cut into
 * pieces.
 *
 * Plain C (C99 or later, or C++). Every function returns; none prints, ends
 * the process or aborts, on bad input or when memory runs out. Objects are
 * independent: different objects may be used in different threads at once;
 * one object is used by one thread at a time. The functions without an
 * object may be called from any thread at any time.
 *
 * Sections: statuses; parameters; one-shot functions; streaming; the
 * per-block report (advanced).
 */
#ifndef TAVIK_H
#define TAVIK_H

#include <stddef.h>

#if defined(__GNUC__)
#define TAVIK_API __attribute__((visibility("default")))
#else
#define TAVIK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version. The major number is the format's: "TVK2". */
#define TAVIK_VERSION_MAJOR 2
#define TAVIK_VERSION_MINOR 0
#define TAVIK_VERSION_PATCH 0
#define TAVIK_VERSION_NUMBER \
  (TAVIK_VERSION_MAJOR * 10000 + TAVIK_VERSION_MINOR * 100 + TAVIK_VERSION_PATCH)
#define TAVIK_VERSION_STRING "2.0.0"

/* ---- Statuses ----------------------------------------------------------
 * TAVIK_OK is 0, TAVIK_FINISHED (streaming only) is positive, every failure
 * is negative. tavik_error_message gives an English text for any int. */
#define TAVIK_OK 0
#define TAVIK_FINISHED 1               /* streaming: the whole file has been produced */
#define TAVIK_NOT_TAVIK (-1)           /* no "TVK2" magic, or a block factor outside 1..10 */
#define TAVIK_DAMAGED (-2)             /* a record cut short, or a block no compressor writes */
#define TAVIK_RANGE_DECODE_ERROR (-3)  /* the range decoder met a value with no slot */
#define TAVIK_ROOM_TOO_SMALL (-4)      /* the destination cannot hold the result */
#define TAVIK_OUT_OF_MEMORY (-5)       /* memory (or a worker thread) could not be had */
#define TAVIK_BAD_PARAMETER (-6)       /* a parameter out of range, a NULL pointer, a misuse */
#define TAVIK_READ_ERROR (-7)          /* reading the input failed (the executable's files) */
#define TAVIK_WRITE_ERROR (-8)         /* writing the output failed (the executable's files) */
#define TAVIK_BLOCK_SORT_ERROR (-9)    /* the doubling sort's consistency check failed */
#define TAVIK_BLOCK_TOO_LARGE (-10)    /* a block's payload does not fit its 24-bit length */

/* English text of a status, e.g. "damaged file". Never NULL; a number that
 * is no status gives "unknown status". The text lives as long as the
 * program. */
TAVIK_API const char *tavik_error_message(int status);

/* "2.0.0": TAVIK_VERSION_STRING of the library actually linked. */
TAVIK_API const char *tavik_version(void);

/* ---- Parameters -------------------------------------------------------- */
typedef struct tavik_params {
  int block_factor;   /* 1..10: blocks of block_factor * 512 KiB; 0 means the default, 2 */
  int doubling_sort;  /* nonzero: sort every block with the doubling sort, as -s */
  int threads;        /* 0..256 worker threads; 0: as many as the CPUs this process may use
                         (fewer when memory is short); 1: the calling thread only */
} tavik_params;

/* Fills *params with the defaults: block_factor 2, doubling_sort 0,
 * threads 0. params must not be NULL. */
TAVIK_API void tavik_params_init(tavik_params *params);

/* ---- One-shot functions ------------------------------------------------
 * A NULL params means the defaults of tavik_params_init. */

/* The largest compressed size of src_size input bytes at block_factor
 * (0: the default): a dst_capacity this large never gives
 * TAVIK_ROOM_TOO_SMALL. 0 when block_factor is outside 0..10 or the bound
 * does not fit a size_t. */
TAVIK_API size_t tavik_compress_bound(size_t src_size, int block_factor);

/* Compresses src[0 .. src_size) into dst[0 .. dst_capacity) as one tavik
 * file. src may be NULL when src_size is 0; dst may be NULL when
 * dst_capacity is 0; dst_size must not be NULL. Never writes past
 * dst_capacity.
 * Returns TAVIK_OK with *dst_size = the file's size; TAVIK_ROOM_TOO_SMALL
 * with *dst_size = the size the file needs (dst then holds its first
 * dst_capacity bytes); or another failure (TAVIK_BAD_PARAMETER,
 * TAVIK_OUT_OF_MEMORY, TAVIK_BLOCK_SORT_ERROR, TAVIK_BLOCK_TOO_LARGE) with
 * *dst_size = the bytes written to dst. */
TAVIK_API int tavik_compress(void *dst, size_t dst_capacity, size_t *dst_size,
                             const void *src, size_t src_size, const tavik_params *params);

/* Decompresses the tavik file at src[0 .. src_size) into dst[0 ..
 * dst_capacity). Of params only threads is read (the file gives its block
 * factor). Bytes after the file's last block (a block shorter than the block
 * size) are ignored, as the executable ignores them. Pointer rules as for
 * tavik_compress. Never writes past dst_capacity.
 * Returns TAVIK_OK with *dst_size = the restored size; TAVIK_ROOM_TOO_SMALL
 * with *dst_size = the size the whole result needs (found by decoding on
 * without storing; dst holds the first dst_capacity bytes); or a failure
 * that the file itself causes (TAVIK_NOT_TAVIK, TAVIK_DAMAGED,
 * TAVIK_RANGE_DECODE_ERROR) or TAVIK_BAD_PARAMETER / TAVIK_OUT_OF_MEMORY,
 * with *dst_size = the bytes written to dst: the blocks before a damaged
 * record, as the executable leaves them in its output. A file that is both
 * damaged and too large for dst gives the damage status. */
TAVIK_API int tavik_decompress(void *dst, size_t dst_capacity, size_t *dst_size,
                               const void *src, size_t src_size, const tavik_params *params);

/* ---- Streaming ---------------------------------------------------------
 * An encoder or decoder takes a file's input in pieces of any size (down to
 * one byte, or none) and writes output into the caller's room of any size
 * (down to one byte) as it becomes ready, in file order. A call advances
 * in->pos past what it consumed and out->pos past what it produced;
 * in->src[in->pos .. in->size) is what remains, out->dst[out->pos ..
 * out->size) the room left. The caller gives the end of the input
 * explicitly with end nonzero.
 *
 * The usual loop: call with end = 0 while there is more input (refill in
 * when it is consumed, empty out when it is full); after the last piece,
 * call with end = 1, emptying out between calls, until TAVIK_FINISHED. */
typedef struct tavik_in_buffer {
  const void *src; /* the input piece; may be NULL when size is 0 */
  size_t size;     /* bytes at src */
  size_t pos;      /* bytes already consumed, 0..size; advanced by the calls */
} tavik_in_buffer;

typedef struct tavik_out_buffer {
  void *dst;   /* the room; may be NULL when size is 0 */
  size_t size; /* bytes of room at dst */
  size_t pos;  /* bytes already produced, 0..size; advanced by the calls */
} tavik_out_buffer;

typedef struct tavik_encoder tavik_encoder;
typedef struct tavik_decoder tavik_decoder;

/* A new encoder for one file with these parameters (NULL: the defaults).
 * NULL when a parameter is out of range or memory for the object cannot be
 * had (tavik_params_check tells which). The block buffers are allocated by
 * the first tavik_encode that needs them. */
TAVIK_API tavik_encoder *tavik_encoder_create(const tavik_params *params);
/* Releases the encoder and all its memory, stopping its workers. NULL is
 * allowed and does nothing. */
TAVIK_API void tavik_encoder_free(tavik_encoder *enc);
/* Drops the current file (finished, failed or half done) and starts a new
 * one with params (NULL: the defaults), keeping memory that fits. Clears a
 * report set with tavik_encoder_set_report. Returns TAVIK_OK or
 * TAVIK_BAD_PARAMETER / TAVIK_OUT_OF_MEMORY (the encoder is then failed). */
TAVIK_API int tavik_encoder_reset(tavik_encoder *enc, const tavik_params *params);

/* Consumes input and produces compressed bytes.
 * end = 0: more input will follow. Returns TAVIK_OK when in is consumed or
 *   out is full (either may hold back bytes for whole blocks: output
 *   appears a block at a time).
 * end != 0: in holds the last of the input (possibly nothing). Returns
 *   TAVIK_OK while there is more to produce (out was filled: empty it and
 *   call again with end != 0 and the rest of in), then TAVIK_FINISHED once
 *   every byte of the file has been produced. Further calls return
 *   TAVIK_FINISHED and do nothing, until tavik_encoder_reset.
 * A failure (negative) leaves the encoder failed: every later call returns
 *   the same status until tavik_encoder_reset. in->pos and out->pos still
 *   tell what was consumed and produced.
 * NULL enc, in or out, or pos beyond size, gives TAVIK_BAD_PARAMETER. */
TAVIK_API int tavik_encode(tavik_encoder *enc, tavik_in_buffer *in, tavik_out_buffer *out,
                           int end);

/* A new decoder for one file. Of params (NULL: the defaults) only threads
 * is read. NULL when threads is out of range or memory cannot be had. */
TAVIK_API tavik_decoder *tavik_decoder_create(const tavik_params *params);
TAVIK_API void tavik_decoder_free(tavik_decoder *dec);
TAVIK_API int tavik_decoder_reset(tavik_decoder *dec, const tavik_params *params);

/* Consumes compressed input and produces the restored bytes.
 * Returns TAVIK_OK while more input or room is needed, and TAVIK_FINISHED
 * once the file has ended and all of it has been produced: after its last
 * block (a block shorter than the block size; what follows that record is
 * not consumed and stays in in, and the call may come before end is
 * given), or, with end != 0, at the end of the input on a record boundary.
 * With end != 0 and the input ending inside the header: TAVIK_NOT_TAVIK;
 * inside a record: TAVIK_DAMAGED.
 * The header is checked as soon as its 5 bytes have arrived (TAVIK_NOT_TAVIK
 * at once). A damaged record is reported only after every block before it
 * has been produced. A failure leaves the decoder failed as for the
 * encoder. NULL arguments or pos beyond size give TAVIK_BAD_PARAMETER. */
TAVIK_API int tavik_decode(tavik_decoder *dec, tavik_in_buffer *in, tavik_out_buffer *out,
                           int end);

/* The block factor of the file being decoded, 1..10, once its header has
 * been checked; 0 before. */
TAVIK_API int tavik_decoder_block_factor(const tavik_decoder *dec);

/* The numbers behind the last failure of the object, for messages such as
 * the executable's "RangeCoder : decode error %d" (detail: the table size)
 * and "BlockSort error %d - %d" (detail, detail2); 0 when the failure has
 * none. Either pointer may be NULL. Returns the object's status: TAVIK_OK,
 * TAVIK_FINISHED or the failure. */
TAVIK_API int tavik_encoder_error_detail(const tavik_encoder *enc, int *detail, int *detail2);
TAVIK_API int tavik_decoder_error_detail(const tavik_decoder *dec, int *detail, int *detail2);

/* TAVIK_OK when params (NULL: the defaults) are in range for compression,
 * otherwise TAVIK_BAD_PARAMETER. */
TAVIK_API int tavik_params_check(const tavik_params *params);

/* The memory in bytes an encoder with params (NULL: the defaults) takes at
 * most, all its workers included; about 7 n per worker (11 n once the
 * doubling sort is in use), n = the block size. threads 0 is counted as
 * the thread count it would give. 0 for parameters out of range. */
TAVIK_API size_t tavik_encoder_memory(const tavik_params *params);
/* The same for a decoder of files with this block factor (1..10, 0: the
 * default; the file's header says it) and threads (0..256, 0 as above):
 * about 6 n per worker. 0 for parameters out of range. */
TAVIK_API size_t tavik_decoder_memory(int block_factor, int threads);

/* ---- Per-block report (advanced) ---------------------------------------
 * What the executable's -v prints, as data: one report per block, in file
 * order, from inside tavik_encode / tavik_decode on the calling thread, as
 * the block's output is produced. */
#define TAVIK_SORT_TWO_STAGE 0  /* the two-stage sort */
#define TAVIK_SORT_DOUBLING 1   /* the doubling sort (-s, or after an earlier fallback) */
#define TAVIK_SORT_FALLBACK 2   /* the two-stage sort gave up on this block; then doubling */

#define TAVIK_STAGE_NONE 0      /* the block completed */
#define TAVIK_STAGE_RANGE_DECODE 1
#define TAVIK_STAGE_RLE_DECODE 2
#define TAVIK_STAGE_MTF_DECODE 3
#define TAVIK_STAGE_INVERSE 4
#define TAVIK_STAGE_INDEX_CHECK 5 /* the primary index lies outside the decoded block */

typedef struct tavik_block_report {
  int input_length;   /* compressing: block bytes; decompressing: payload bytes */
  int output_length;  /* compressing: payload bytes; decompressing: block bytes */
  int sort;           /* TAVIK_SORT_*; compressing only */
  int rle_used;       /* nonzero: run-length form stored (compressing) or undone */
  /* Milliseconds the thread that ran each stage spent in it. */
  long long sort_ms, mtf_ms, rle_ms, range_ms, inverse_ms;
  int failed_at;      /* decompressing: TAVIK_STAGE_* that found the block damaged */
} tavik_block_report;

typedef void (*tavik_report_fn)(void *opaque, const tavik_block_report *report);

/* Asks for a report of every block of the current file through fn (NULL:
 * no reports). Only before the first tavik_encode / tavik_decode of a file
 * (after create or reset); TAVIK_BAD_PARAMETER later. The callback must not
 * call the object that reports. */
TAVIK_API int tavik_encoder_set_report(tavik_encoder *enc, tavik_report_fn fn, void *opaque);
TAVIK_API int tavik_decoder_set_report(tavik_decoder *dec, tavik_report_fn fn, void *opaque);

#ifdef __cplusplus
}
#endif

#endif /* TAVIK_H */
