/* Compresses a file with libtavik, writes the compressed bytes, restores
 * them and checks that they are the input again.
 *
 *   c_roundtrip INPUT COMPRESSED_OUTPUT
 *
 * Exit status 0 when the round trip gives the input back. The compressed
 * bytes are produced by the streaming encoder in small pieces; the one-shot
 * decoder restores them. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tavik.h>

static char *read_all(const char *path, size_t *size) {
  FILE *f = fopen(path, "rb");
  char *data = NULL;
  size_t used = 0, cap = 0;
  if (f == NULL) return NULL;
  for (;;) {
    if (used == cap) {
      char *grown;
      cap = cap ? cap * 2 : 65536;
      grown = realloc(data, cap);
      if (grown == NULL) { /* out of memory: no partial input */
        free(data);
        fclose(f);
        return NULL;
      }
      data = grown;
    }
    size_t got = fread(data + used, 1, cap - used, f);
    used += got;
    if (got == 0) break;
  }
  if (ferror(f)) { /* a read error: no partial input */
    free(data);
    fclose(f);
    return NULL;
  }
  fclose(f);
  *size = used;
  return data;
}

int main(int argc, char **argv) {
  size_t size = 0, pos = 0, packed_size = 0, back_size = 0;
  char *input, *packed, *back;
  char room[4096];
  tavik_encoder *enc;
  FILE *out;
  int status = TAVIK_OK;

  if (argc != 3) {
    fprintf(stderr, "usage: c_roundtrip INPUT COMPRESSED_OUTPUT\n");
    return 2;
  }
  input = read_all(argv[1], &size);
  if (input == NULL) return 2;
  packed = malloc(tavik_compress_bound(size, 0));
  enc = tavik_encoder_create(NULL);
  out = fopen(argv[2], "wb");
  if (packed == NULL || enc == NULL || out == NULL) return 2;

  while (status == TAVIK_OK) {
    size_t piece = size - pos < 1000 ? size - pos : 1000;
    tavik_in_buffer in = {input + pos, piece, 0};
    tavik_out_buffer o = {room, sizeof room, 0};
    status = tavik_encode(enc, &in, &o, pos + piece == size);
    fwrite(room, 1, o.pos, out);
    memcpy(packed + packed_size, room, o.pos);
    packed_size += o.pos;
    pos += in.pos;
  }
  tavik_encoder_free(enc);
  if (fclose(out) != 0 || status != TAVIK_FINISHED) {
    fprintf(stderr, "compression: %s\n", tavik_error_message(status));
    return 1;
  }

  back = malloc(size + 1);
  if (back == NULL) return 2;
  status = tavik_decompress(back, size, &back_size, packed, packed_size, NULL);
  if (status != TAVIK_OK || back_size != size || memcmp(back, input, size) != 0) {
    fprintf(stderr, "decompression: %s\n", tavik_error_message(status));
    return 1;
  }
  printf("tavik %s: %zu -> %zu bytes and back\n", tavik_version(), size, packed_size);
  free(input);
  free(packed);
  free(back);
  return 0;
}
