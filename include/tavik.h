/* libtavik: compression and decompression of tavik files in memory.
 *
 * A tavik file is the 5-byte header "TVK2" + block factor, then one record
 * per block of block_factor * 512 KiB input bytes. The bytes this library
 * writes are the bytes the tavik executable writes for the same input and
 * options, whatever the thread count and however the input is cut into
 * pieces.
 *
 * Tagged files (params.check): every record's payload then ends with a
 * 24-byte tag (the block's number, length, checksum and the coder's start
 * state; docs/format.md). Every reader of the format restores a tagged file
 * to the same bytes; this library checks the tags, decodes tagged blocks on
 * all its workers, finds record boundaries from any byte and decodes a run
 * of records by itself.
 *
 * Plain C (C99 or later, or C++). Every function returns; none prints, ends
 * the process or aborts, on bad input or when memory runs out. Objects are
 * independent: different objects may be used in different threads at once;
 * one object is used by one thread at a time. The functions without an
 * object may be called from any thread at any time.
 *
 * Sections: version; statuses; parameters; one-shot functions; streaming;
 * sizes and memory; tagged files; the per-block report (advanced).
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

/* ---- Version -------------------------------------------------------------
 * The library's version. Its major number moves with the binary interface
 * (the shared library is libtavik.so.MAJOR); the file format has a version
 * of its own, TAVIK_FORMAT_VERSION ("TVK2"), which this library reads and
 * writes. */
#define TAVIK_VERSION_MAJOR 3
#define TAVIK_VERSION_MINOR 1
#define TAVIK_VERSION_PATCH 0
#define TAVIK_VERSION_NUMBER \
  (TAVIK_VERSION_MAJOR * 10000 + TAVIK_VERSION_MINOR * 100 + TAVIK_VERSION_PATCH)
#define TAVIK_VERSION_STRING "3.1.0"
#define TAVIK_FORMAT_VERSION 2

/* "3.0.0" and 30000: the version of the library actually linked. */
TAVIK_API const char *tavik_version(void);
TAVIK_API unsigned tavik_version_number(void);

/* ---- Statuses ------------------------------------------------------------
 * TAVIK_OK is 0, TAVIK_FINISHED (streaming only) is positive, every failure
 * is negative. Functions return them as int; tavik_error_message gives an
 * English text for any int. Numbers -7 and -8 are retired. */
typedef enum tavik_status {
  TAVIK_OK = 0,
  TAVIK_FINISHED = 1,              /* streaming: the whole file has been produced */
  TAVIK_NOT_TAVIK = -1,            /* no "TVK2" magic, or a block factor outside 1..10 */
  TAVIK_DAMAGED = -2,              /* a record cut short, a block no compressor writes, or
                                      a tag that disagrees with its block or its place */
  TAVIK_RANGE_DECODE_ERROR = -3,   /* the range decoder met a value with no slot */
  TAVIK_ROOM_TOO_SMALL = -4,       /* one-shot: the destination cannot hold the result */
  TAVIK_OUT_OF_MEMORY = -5,        /* memory (or every worker thread) could not be had */
  TAVIK_BAD_PARAMETER = -6,        /* a parameter out of range, a NULL pointer, a misuse */
  TAVIK_INTERNAL_ERROR = -9,       /* a consistency check of the library itself failed
                                      (details: see tavik_encoder_error_detail) */
  TAVIK_BLOCK_TOO_LARGE = -10,     /* a block's payload does not fit its 24-bit length */
  TAVIK_NOT_FOUND = -11,           /* tavik_find_record: no record boundary in the bytes */
  TAVIK_READ_ERROR = -12           /* the reader given to a function that reads a file failed */
} tavik_status;

/* English text of a status, e.g. "damaged file". Never NULL; a number that
 * is no status gives "unknown status". The text lives as long as the
 * program. */
TAVIK_API const char *tavik_error_message(int status);

/* ---- Parameters ----------------------------------------------------------
 * The struct grows at its end in later versions; its first field tells the
 * library how much of it the caller knows. Always fill it with
 * tavik_params_init, then change the fields wanted: fields past size take
 * their defaults, and a size smaller than the first version's struct is
 * TAVIK_BAD_PARAMETER. */
#define TAVIK_DEFAULT_BLOCK_FACTOR 2

typedef struct tavik_params {
  size_t size;        /* sizeof(tavik_params), set by tavik_params_init */
  int block_factor;   /* 1..10: blocks of block_factor * 512 KiB; 0 means
                         TAVIK_DEFAULT_BLOCK_FACTOR. Decoding: not read (the
                         file's header says it), except by tavik_decoder_memory
                         and for a run of records (run_block_factor) */
  int doubling_sort;  /* compressing: nonzero sorts every block with the doubling
                         sort, as the executable's -s */
  int threads;        /* 0..256. 1 (the default): everything on the calling
                         thread; n >= 2: n worker threads; 0: tavik_cpu_count()
                         worker threads */
  int check;          /* compressing: nonzero writes a tag at the end of every
                         record (a tagged file, as the executable's -c). Decoding
                         needs no setting: tags are recognised by themselves */
  int run_block_factor; /* decoding: 0 (the default): the input is a whole file,
                         from its header. 1..10: the input is a run of whole tagged
                         records of a file with this block factor, without the
                         file header, starting at a record boundary (see
                         tavik_find_record); the run ends at the end of the input
                         or after the file's last block */
  int concatenated;   /* decoding: nonzero: the input is one or more files
                         (members) one after another, any mix of tagged and
                         plain, each ending on a full block or not, restored as
                         the bytes of all of them. A member ends after its last
                         block; what follows it is the next member when it
                         begins with "TVK2", and otherwise bytes that begin no
                         file: decoding then finishes there, leaving them in the
                         input, and tavik_decoder_trailing says so. 0 (the
                         default): the input is one file, and whatever follows
                         its last block is not read, as the tavik executable's
                         -d does */
} tavik_params;

/* Fills *params with the defaults: size = sizeof(tavik_params),
 * block_factor TAVIK_DEFAULT_BLOCK_FACTOR, threads 1, every other byte 0
 * (padding included: a field added later defaults to 0). Does nothing when
 * params is NULL. */
TAVIK_API void tavik_params_init(tavik_params *params);

/* TAVIK_OK when every field of params (NULL: the defaults) is in range,
 * for compression and decompression alike; otherwise TAVIK_BAD_PARAMETER. */
TAVIK_API int tavik_params_check(const tavik_params *params);

/* The CPUs this process may run on: its affinity mask, limited by a cgroup
 * CPU quota; 1..256. What threads = 0 means. */
TAVIK_API int tavik_cpu_count(void);

/* ---- One-shot functions --------------------------------------------------
 * A NULL params means the defaults of tavik_params_init. */

/* The largest compressed size of src_size input bytes at block_factor
 * (0: the default), tagged or not: a dst_capacity this large never gives
 * TAVIK_ROOM_TOO_SMALL. 0 when block_factor is outside 0..10 or the bound
 * does not fit a size_t. */
TAVIK_API size_t tavik_compress_bound(size_t src_size, int block_factor);

/* Compresses src[0 .. src_size) into dst[0 .. dst_capacity) as one tavik
 * file. src may be NULL when src_size is 0; dst may be NULL when
 * dst_capacity is 0; dst_size must not be NULL. Never writes past
 * dst_capacity. threads = 0 starts no more workers than the input has
 * blocks.
 * Returns TAVIK_OK with *dst_size = the file's size; TAVIK_ROOM_TOO_SMALL
 * with *dst_size = the size the file needs (dst then holds its first
 * dst_capacity bytes); or another failure (TAVIK_BAD_PARAMETER,
 * TAVIK_OUT_OF_MEMORY, TAVIK_INTERNAL_ERROR, TAVIK_BLOCK_TOO_LARGE) with
 * *dst_size = the bytes written to dst. */
TAVIK_API int tavik_compress(void *dst, size_t dst_capacity, size_t *dst_size,
                             const void *src, size_t src_size, const tavik_params *params);

/* Decompresses the tavik file at src[0 .. src_size) (or, with
 * run_block_factor, the run of records there) into dst[0 .. dst_capacity).
 * Of params only threads and run_block_factor are read. Bytes after the
 * file's last block (a block shorter than the block size, or the block
 * whose tag says it is the last) are ignored, as the executable ignores
 * them. Pointer rules as for tavik_compress. Never writes past
 * dst_capacity.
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

/* ---- Streaming -----------------------------------------------------------
 * An encoder or decoder takes a file's input in pieces of any size (down to
 * one byte, or none) and writes output into the caller's room of any size
 * (down to one byte) as it becomes ready, in file order. A call advances
 * in->pos past what it consumed and out->pos past what it produced;
 * in->src[in->pos .. in->size) is what remains, out->dst[out->pos ..
 * out->size) the room left. The caller gives the end of the input
 * explicitly with end nonzero. Output comes a block at a time; a room of
 * tavik_out_size_hint bytes (compressing) or of the block size
 * (decompressing) takes a block's output in one call.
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
 * NULL when a parameter is out of range or memory for the object or its
 * workers cannot be had (tavik_params_check tells which). The block buffers
 * are allocated by the first tavik_encode that needs them. */
TAVIK_API tavik_encoder *tavik_encoder_create(const tavik_params *params);
/* Releases the encoder and all its memory: queued blocks are dropped,
 * running sorts stopped, the workers joined. NULL does nothing. */
TAVIK_API void tavik_encoder_free(tavik_encoder *enc);
/* Drops the current file (finished, failed or half done: queued work is
 * dropped) and starts a new one with params (NULL: the defaults), keeping
 * memory that fits. Clears a report set with tavik_encoder_set_report.
 * Returns TAVIK_OK or TAVIK_BAD_PARAMETER / TAVIK_OUT_OF_MEMORY (the
 * encoder is then failed). */
TAVIK_API int tavik_encoder_reset(tavik_encoder *enc, const tavik_params *params);

/* Consumes input and produces compressed bytes.
 * end = 0: more input will follow. Returns TAVIK_OK when in is consumed or
 *   out is full (either may hold back bytes for whole blocks).
 * end != 0: in holds the last of the input (possibly nothing). Returns
 *   TAVIK_OK while there is more to produce (out was filled: empty it and
 *   call again with end != 0 and the rest of in), then TAVIK_FINISHED once
 *   every byte of the file has been produced. Further calls return
 *   TAVIK_FINISHED and do nothing, until tavik_encoder_reset.
 * A failure (negative) leaves the encoder failed: every later call returns
 *   the same status until tavik_encoder_reset. in->pos and out->pos still
 *   tell what was consumed and produced.
 * NULL enc, in or out, pos beyond size, or a NULL pointer with a nonzero
 *   size give TAVIK_BAD_PARAMETER, and leave the encoder failed too. */
TAVIK_API int tavik_encode(tavik_encoder *enc, tavik_in_buffer *in, tavik_out_buffer *out,
                           int end);

/* A new decoder. Of params (NULL: the defaults) threads and
 * run_block_factor are read. NULL when one is out of range or memory
 * cannot be had. */
TAVIK_API tavik_decoder *tavik_decoder_create(const tavik_params *params);
TAVIK_API void tavik_decoder_free(tavik_decoder *dec);
TAVIK_API int tavik_decoder_reset(tavik_decoder *dec, const tavik_params *params);

/* Consumes compressed input and produces the restored bytes.
 * Returns TAVIK_OK while more input or room is needed, and TAVIK_FINISHED
 * once the file has ended and all of it has been produced: after its last
 * block (what follows that record is not consumed and stays in in, and the
 * call may come before end is given), or, with end != 0, at the end of the
 * input on a record boundary (for a tagged file: only after the block whose
 * tag says it is the last; elsewhere the file was cut, TAVIK_DAMAGED).
 * With end != 0 and the input ending inside the header: TAVIK_NOT_TAVIK;
 * inside a record: TAVIK_DAMAGED.
 * The header is checked as soon as its 5 bytes have arrived (TAVIK_NOT_TAVIK
 * at once). A damaged record is reported only after every block before it
 * has been produced. A failure leaves the decoder failed as for the
 * encoder; bad arguments as for tavik_encode. */
TAVIK_API int tavik_decode(tavik_decoder *dec, tavik_in_buffer *in, tavik_out_buffer *out,
                           int end);

/* The block factor of the file being decoded, 1..10, once its header has
 * been checked (or the run's); of the member being decoded in a
 * concatenation; 0 before. */
TAVIK_API int tavik_decoder_block_factor(const tavik_decoder *dec);

/* Nonzero once a decoder with params.concatenated has finished at bytes that
 * follow a whole file and begin no file: TAVIK_FINISHED was returned with
 * them left in the input, but for the first k bytes of them (0..3), which
 * had been consumed in earlier calls before they could be told from the
 * start of a member ("T", "TV", "TVK"); the result is then 1 + k. 0
 * otherwise, and for NULL. */
TAVIK_API int tavik_decoder_trailing(const tavik_decoder *dec);

/* After a failure of a decoder: the file (member) of the input it concerns,
 * counted from 0 (the first of a concatenation, or the only one), and the
 * block within that file, counted from 0: the block that failed to decode
 * or the record that could not be read (block 0 for a file header). Both
 * 0 when the decoder has not failed. Either pointer may be NULL. Returns
 * the object's status, or TAVIK_BAD_PARAMETER for NULL dec. */
TAVIK_API int tavik_decoder_position(const tavik_decoder *dec, unsigned long long *member,
                                     unsigned long long *block);

/* The numbers behind the last failure of the object, for messages such as
 * the executable's "RangeCoder : decode error %d" (TAVIK_RANGE_DECODE_ERROR;
 * detail: the table size), "BlockSort error %d - %d" (TAVIK_INTERNAL_ERROR
 * of the doubling sort; detail, detail2: its row and group) and the block
 * number of a damaged tagged file (TAVIK_DAMAGED; detail: the block, counted
 * from 1, or 0 when unknown); 0 when the failure has none. Either pointer
 * may be NULL. Returns the object's status: TAVIK_OK, TAVIK_FINISHED or the
 * failure. */
TAVIK_API int tavik_encoder_error_detail(const tavik_encoder *enc, int *detail, int *detail2);
TAVIK_API int tavik_decoder_error_detail(const tavik_decoder *dec, int *detail, int *detail2);

/* ---- Sizes and memory ------------------------------------------------------ */

/* Bytes of the file header: "TVK2" and the block factor. */
#define TAVIK_HEADER_SIZE 5
/* Bytes of a record's header: the run-length flag, the primary index and the
 * payload length (3 bytes each, big-endian). */
#define TAVIK_RECORD_HEADER_SIZE 7
/* A block holds block_factor * TAVIK_BLOCK_UNIT bytes (the last of a file
 * fewer), block_factor from TAVIK_MIN_BLOCK_FACTOR to TAVIK_MAX_BLOCK_FACTOR. */
#define TAVIK_BLOCK_UNIT 524288
#define TAVIK_MIN_BLOCK_FACTOR 1
#define TAVIK_MAX_BLOCK_FACTOR 10
/* The largest params.threads. */
#define TAVIK_MAX_THREADS 256
/* Bytes of the tag this library writes at the end of each record of a tagged
 * file; files of library versions before 3.1 have tags of
 * TAVIK_SHORT_TAG_SIZE bytes, without the chain (docs/format.md), which
 * are read as before. */
#define TAVIK_TAG_SIZE 28
#define TAVIK_SHORT_TAG_SIZE 24

/* The block factor (1..10) of the tavik file whose first bytes are
 * src[0 .. size): TAVIK_NOT_TAVIK when size < 5 or they are no tavik
 * header. */
TAVIK_API int tavik_file_block_factor(const void *src, size_t size);

/* The largest record (header and payload) of a file with this block factor
 * (0: the default): an output room of this size takes any block's
 * compressed bytes in one call. 0 when block_factor is outside 0..10. */
TAVIK_API size_t tavik_out_size_hint(int block_factor);

/* The memory in bytes an encoder with params (NULL: the defaults) takes at
 * most, its workers included: about 16 n at one thread and 24 n per worker
 * at eight (the blocks in flight: two a worker and two more), n = the block
 * size, since it counts the doubling sort's tables
 * and every payload at the largest size a block can have (real runs take
 * about half of it). threads 0 counts as tavik_cpu_count(). 0 for
 * parameters out of range. */
TAVIK_API size_t tavik_encoder_memory(const tavik_params *params);
/* The same for a decoder of files with params->block_factor (0: the
 * default) and params->threads: about 14 n at one thread and 17 n per
 * worker at eight. */
TAVIK_API size_t tavik_decoder_memory(const tavik_params *params);

/* The memory the object holds now, in bytes. 0 for NULL. */
TAVIK_API size_t tavik_encoder_sizeof(const tavik_encoder *enc);
TAVIK_API size_t tavik_decoder_sizeof(const tavik_decoder *dec);

/* ---- Tagged files ----------------------------------------------------------
 * A reader that starts at any byte of a tagged file finds the next record
 * boundary with tavik_find_record, and a decoder with run_block_factor
 * decodes the whole records from there by themselves: one file can be
 * shared out by byte ranges between processes or machines. A range
 * [a, b) of a file is decoded as the records that start in it: find the
 * boundaries at a and at b (a boundary at or before offset 5 is offset 5,
 * the first record) and decode the bytes between them. */

/* Searches src[0 .. size) forward for the first tag and says where the
 * record after it starts. A tag is found wherever it ends in src, its
 * TAVIK_TAG_SIZE bytes included: to find the boundaries at or after offset
 * a of a file, search from a - TAVIK_TAG_SIZE (or from 0). A tagged file
 * leaves a record untagged only when the tag would pass the longest payload
 * of a block (a block built to be incompressible); a run cannot start at
 * such a record (TAVIK_DAMAGED): start it one boundary earlier.
 * Returns TAVIK_OK with *offset = where the next record starts (relative to
 * src) and *block = its block number, counted from 0; TAVIK_FINISHED with
 * *offset = the end of the file's last record (the tag there says its block
 * is the last; *block = the number of blocks); TAVIK_NOT_FOUND when no tag
 * ends in src (*offset = size - 23, or 0: where a search with more bytes
 * may resume); TAVIK_BAD_PARAMETER for NULL src with a nonzero size or a
 * NULL offset. *block_factor, when not NULL, receives the file's block
 * factor from the tag. block and block_factor may be NULL. A false find
 * has a chance below 2^-64 a position, and the record's own checks refuse
 * it when decoded. */
TAVIK_API int tavik_find_record(const void *src, size_t size, size_t *offset,
                                unsigned long long *block, int *block_factor);

/* ---- Files, members and split plans ---------------------------------------
 * A file as the readers of this library see it: one or more members (tavik
 * files, each from its "TVK2" header to its last block) one after another,
 * then possibly bytes that begin no file. What a record, a tag, a member
 * and the end of a file are is decided here, once, for every client.
 *
 * The functions that read a file take a reader: read(opaque, offset, dst,
 * size) copies up to size bytes of the file from offset into dst and
 * returns how many it copied, fewer than size only at the end of the file
 * (0 at or past it), or a negative number when the bytes cannot be read
 * (the function then returns TAVIK_READ_ERROR). */
typedef long long (*tavik_read_fn)(void *opaque, unsigned long long offset, void *dst,
                                   size_t size);

/* What one record says of itself. The struct grows at its end in later
 * versions: set size to sizeof(tavik_record_info) before the call. */
typedef struct tavik_record_info {
  size_t size;                 /* set by the caller */
  unsigned long long record_size; /* header and payload: where the next record starts */
  int rle_flag;                /* 0 or 1 */
  int primary_index;
  int payload_length;
  int tagged;                  /* the payload ends with a tag of a file of this block factor */
  int tag_size;                /* TAVIK_TAG_SIZE, TAVIK_SHORT_TAG_SIZE, or 0 */
  int last;                    /* the tag says the block is its file's last */
  unsigned long long block;    /* the tag's block number, from 0 */
  int block_length;            /* the tag's: the block's restored bytes */
  int start_state;             /* the tag's: the coder's histories at the block's start */
  unsigned block_crc;          /* the tag's: CRC-32C of the block's restored bytes */
  int chained;                 /* the tag carries the chain (TAVIK_TAG_SIZE bytes) */
  unsigned chain;              /* the chain: CRC-32C of the member's restored bytes
                                  before the block */
} tavik_record_info;

/* Describes the record that starts at src[0] in a file of block_factor
 * (1..10). TAVIK_OK when src[0 .. size) holds the whole record;
 * TAVIK_DAMAGED when it ends inside it (record_size is then set once the
 * 7 header bytes are there, 0 before) or the payload is longer than any
 * block of this factor has; TAVIK_BAD_PARAMETER for NULL pointers, a size
 * field below the first version's, or a factor out of range. */
TAVIK_API int tavik_describe_record(const void *src, size_t size, int block_factor,
                                    tavik_record_info *info);

/* What follows a member: */
#define TAVIK_NEXT_END 0       /* the end of the file */
#define TAVIK_NEXT_MEMBER 1    /* another member */
#define TAVIK_NEXT_TRAILING 2  /* bytes that begin no file */

/* One member of a file. The struct grows at its end in later versions: set
 * size to sizeof(tavik_member_info) before the call. */
typedef struct tavik_member_info {
  size_t size;                    /* set by the caller */
  unsigned long long offset;      /* where the member starts */
  unsigned long long compressed_size; /* its bytes, header to the end of its last record */
  unsigned long long blocks;      /* its records */
  unsigned long long content_size;/* its restored bytes */
  int block_factor;
  int tagged;                     /* its records carry tags (a record whose tag would
                                     pass the longest payload goes without) */
  int chained;                    /* its tags carry the chain: checksum is the CRC-32C
                                     of its restored bytes */
  unsigned checksum;
  int next;                       /* TAVIK_NEXT_*: what follows the member */
} tavik_member_info;

/* Finds where the member that starts at offset of the file ends, and
 * whether it is whole. A tagged member is walked by its record headers and
 * tags alone (the tags' numbers, last flag and chain are checked, the
 * blocks are not decoded); a plain one, whose end only its blocks' lengths
 * tell, is decoded with params->threads (other fields of params are not
 * read; NULL: one thread) without storing the result.
 * TAVIK_OK: the member is whole and *info describes it. TAVIK_NOT_TAVIK:
 * no file header at offset. TAVIK_DAMAGED (or TAVIK_RANGE_DECODE_ERROR for a
 * plain member): the member is cut or damaged; info->compressed_size then
 * counts the bytes up to the first record that is not whole. Also
 * TAVIK_READ_ERROR, TAVIK_OUT_OF_MEMORY, TAVIK_BAD_PARAMETER. */
TAVIK_API int tavik_describe_member(tavik_read_fn read, void *opaque, unsigned long long offset,
                                    const tavik_params *params, tavik_member_info *info);

/* A byte range of a file that is decoded by itself: the ranges of a split
 * plan, decoded one by one and their results joined in order, give the whole
 * file's restored bytes, every member included. This struct does not grow. */
#define TAVIK_UNKNOWN_SIZE (~0ULL)
typedef struct tavik_range {
  unsigned long long offset;   /* the range is the file's bytes [offset, offset + length) */
  unsigned long long length;
  unsigned long long content_offset; /* where its restored bytes stand in the whole
                                        result; TAVIK_UNKNOWN_SIZE after a plain member */
  unsigned long long content_size;   /* its restored bytes; TAVIK_UNKNOWN_SIZE when it
                                        holds plain records */
  int block_factor;            /* 0: the range starts with a member's header;
                                  1..10: at a record boundary inside a tagged member
                                  of this factor */
  unsigned long long first_block; /* with block_factor: the number of its first block */
  int chained;                 /* with block_factor: the member's tags carry the chain, */
  unsigned chain;              /* and this is the chain its first block's tag must hold */
  int last;                    /* the plan's last range: it must end with a whole member */
} tavik_range;

/* Plans the decoding of the file of file_size bytes that read gives, in
 * ranges of about range_size bytes (at least 1): every range but the last
 * starts on a record boundary of a tagged member at or after the end of the
 * range before, so a range holds at least range_size bytes unless it is the
 * last. Plain members cannot be split: a range that holds one runs to the
 * end of the file. Only record headers and tags are read.
 * Fills ranges[0 .. capacity) and sets *count to the ranges of the plan;
 * returns TAVIK_ROOM_TOO_SMALL when there are more than capacity (call again
 * with *count of them; file_size / range_size + 2 always suffice). *data_end,
 * when not NULL, receives where the plan ends: the file's size, or where
 * bytes that begin no file follow its last whole member. (After a plain
 * member, which only decoding measures, the plan runs to the file's size;
 * decoding its last range then passes over such bytes.)
 * A cut, a damaged record or a member without its last tag does not fail
 * the plan: it lies in a range, whose decoding then fails. TAVIK_NOT_TAVIK
 * when the file does not begin with a file header (an empty file included);
 * also TAVIK_READ_ERROR, TAVIK_BAD_PARAMETER. */
TAVIK_API int tavik_split_plan(tavik_read_fn read, void *opaque, unsigned long long file_size,
                               unsigned long long range_size, tavik_range *ranges,
                               size_t capacity, size_t *count, unsigned long long *data_end);

/* Makes the next file of a decoder (after create or reset, before its first
 * tavik_decode) the range of a plan: its input is then the range's bytes
 * alone. Sets concatenated and the run's block factor; of a range that is
 * not the plan's last, the input may end at any record boundary.
 * TAVIK_BAD_PARAMETER after the first tavik_decode, or for a range whose
 * fields are out of range. */
TAVIK_API int tavik_decoder_set_range(tavik_decoder *dec, const tavik_range *range);

/* Decodes the bytes of one range, src[0 .. src_size) = the file's bytes
 * [range->offset, range->offset + range->length), into dst, as
 * tavik_decompress does a file (params: threads). TAVIK_DAMAGED as well when
 * the range's bytes hold more than its records. */
TAVIK_API int tavik_decompress_range(void *dst, size_t dst_capacity, size_t *dst_size,
                                     const void *src, size_t src_size, const tavik_range *range,
                                     const tavik_params *params);

/* ---- Per-block report (advanced) -------------------------------------------
 * What the executable's -v prints, as data: one report per block, in file
 * order, from inside tavik_encode / tavik_decode on the calling thread, as
 * the block's output is produced. The struct grows at its end in later
 * versions: its size field says how much of it this library fills. */
#define TAVIK_SORT_TWO_STAGE 0  /* the two-stage sort */
#define TAVIK_SORT_DOUBLING 1   /* the doubling sort (-s, or after an earlier fallback) */
#define TAVIK_SORT_FALLBACK 2   /* the two-stage sort gave up on this block; then doubling */

#define TAVIK_STAGE_NONE 0      /* the block completed */
#define TAVIK_STAGE_RANGE_DECODE 1
#define TAVIK_STAGE_RLE_DECODE 2
#define TAVIK_STAGE_INVERSE 4
#define TAVIK_STAGE_INDEX_CHECK 5 /* the primary index lies outside the decoded block */
#define TAVIK_STAGE_CHECK 6       /* the block's tag disagrees with it or its place */

typedef struct tavik_block_report {
  size_t size;        /* sizeof(tavik_block_report) of the library */
  int input_length;   /* compressing: block bytes; decompressing: payload bytes */
  int output_length;  /* compressing: payload bytes; decompressing: block bytes */
  int sort;           /* TAVIK_SORT_*; compressing only */
  int rle_used;       /* nonzero: run-length form stored (compressing) or undone */
  /* Milliseconds the thread that ran each stage spent in it. */
  long long sort_ms, mtf_ms, rle_ms, range_ms, inverse_ms;
  int failed_at;      /* decompressing: TAVIK_STAGE_* that found the block damaged */
  int tagged;         /* nonzero: the record carries a tag (written or checked) */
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
