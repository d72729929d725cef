// One side of range_ab: the coding loops of one source tree, compiled by
// bench/range_ab.sh with -I pointing at that tree, -Dtavik=NAMESPACE (so
// that two trees' loops, tables and types live side by side in one program)
// and -DTAVIK_AB_SIDE=a or b. It exposes them through functions of plain
// types, since the two trees' Model and Histories may differ.
#include <cstdint>

#include "entropy/model.cpp"
#include "entropy/range_coder_avx2.cpp"

#define TAVIK_AB_JOIN2(x, y) x##y
#define TAVIK_AB_JOIN(x, y) TAVIK_AB_JOIN2(x, y)
#define TAVIK_AB_FN(name) TAVIK_AB_JOIN(range_ab_, TAVIK_AB_JOIN(TAVIK_AB_SIDE, name))

namespace {

// hist[0 .. 3]: the classes, hist[4 .. 5]: the groups.
tavik::Histories histories_of(const int* hist) {
  tavik::Histories h;
  for (int i = 0; i < 4; ++i) h.class_hist[i] = hist[i];
  h.group_hist[0] = hist[4];
  h.group_hist[1] = hist[5];
  return h;
}
void put_histories(const tavik::Histories& h, int* hist) {
  for (int i = 0; i < 4; ++i) hist[i] = h.class_hist[i];
  hist[4] = h.group_hist[0];
  hist[5] = h.group_hist[1];
}

}  // namespace

void* TAVIK_AB_FN(_new_model)() { return new tavik::Model(); }
void TAVIK_AB_FN(_delete_model)(void* model) { delete static_cast<tavik::Model*>(model); }

int TAVIK_AB_FN(_encode)(uint8_t* dst, const uint8_t* src, int n, void* model, int* hist) {
  tavik::Histories h = histories_of(hist);
  const int length =
      tavik::range_encode_block_avx2(dst, src, n, *static_cast<tavik::Model*>(model), h);
  put_histories(h, hist);
  return length;
}

int TAVIK_AB_FN(_decode)(uint8_t* dst, int room, const uint8_t* src, int length, void* model,
                         int* hist) {
  tavik::Histories h = histories_of(hist);
  const int n = tavik::range_decode_block_avx2(dst, room, src, length,
                                               *static_cast<tavik::Model*>(model), h);
  put_histories(h, hist);
  return n;
}
