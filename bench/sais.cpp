#include "bench/sais.h"

#include <algorithm>
#include <new>
#include <vector>

namespace tavik::bench {

namespace {

// S-type suffixes are smaller than the suffix after them, L-type greater; the
// virtual end marker after text[n - 1] is smaller than every byte.
constexpr uint8_t kL = 0;
constexpr uint8_t kS = 1;

template <typename Char>
class Level {
 public:
  Level(const Char* text, int n, int alphabet, std::vector<uint8_t>& type, std::vector<int32_t>& bucket)
      : t_(text), n_(n), k_(alphabet), type_(type), bucket_(bucket) {}

  // LMS: an S-type position whose left neighbour is L-type.
  bool is_lms(int i) const { return i > 0 && type_[i] == kS && type_[i - 1] == kL; }

  void classify() {
    type_[n_ - 1] = kL;
    for (int i = n_ - 2; i >= 0; --i)
      type_[i] = (t_[i] < t_[i + 1] || (t_[i] == t_[i + 1] && type_[i + 1] == kS)) ? kS : kL;
  }

  void bucket_heads() {
    count();
    int32_t sum = 0;
    for (int c = 0; c < k_; ++c) {
      const int32_t x = bucket_[c];
      bucket_[c] = sum;
      sum += x;
    }
  }
  void bucket_tails() {
    count();
    int32_t sum = 0;
    for (int c = 0; c < k_; ++c) {
      sum += bucket_[c];
      bucket_[c] = sum;
    }
  }

  // From LMS suffixes placed at their buckets' ends, the L-type suffixes
  // (left to right) and then the S-type ones (right to left).
  void induce(int32_t* sa) {
    bucket_heads();
    // The end marker comes first; the suffix before it is L-type.
    sa[bucket_[t_[n_ - 1]]++] = n_ - 1;
    for (int i = 0; i < n_; ++i) {
      const int32_t j = sa[i] - 1;
      if (j >= 0 && type_[j] == kL) sa[bucket_[t_[j]]++] = j;
    }
    bucket_tails();
    for (int i = n_ - 1; i >= 0; --i) {
      const int32_t j = sa[i] - 1;
      if (j >= 0 && type_[j] == kS) sa[--bucket_[t_[j]]] = j;
    }
  }

  // Whether the LMS substrings at p and q (up to and including the next LMS
  // position) are equal. One that runs into the end marker equals no other.
  bool same_lms_substring(int p, int q) const {
    for (int d = 0;; ++d) {
      if (p + d == n_ || q + d == n_) return false;
      if (t_[p + d] != t_[q + d] || type_[p + d] != type_[q + d]) return false;
      if (d > 0) {
        const bool lp = is_lms(p + d), lq = is_lms(q + d);
        if (lp || lq) return lp && lq;
      }
    }
  }

 private:
  void count() {
    std::fill(bucket_.begin(), bucket_.begin() + k_, 0);
    for (int i = 0; i < n_; ++i) ++bucket_[t_[i]];
  }

  const Char* t_;
  int n_;
  int k_;
  std::vector<uint8_t>& type_;
  std::vector<int32_t>& bucket_;
};

// One level of induced sorting. The reduced string has at most n / 2
// symbols, so the recursion is at most log2(n) deep (23 for the largest
// block): bounded.
template <typename Char>
void sais(const Char* text, int32_t* sa, int n, int alphabet, std::vector<uint8_t>& type,
          std::vector<int32_t>& bucket) {
  if (n == 1) {
    sa[0] = 0;
    return;
  }
  Level<Char> lv(text, n, alphabet, type, bucket);
  lv.classify();

  // Sort the LMS substrings: LMS positions at their buckets' ends, then induce.
  std::fill(sa, sa + n, -1);
  lv.bucket_tails();
  for (int i = n - 1; i >= 1; --i)
    if (lv.is_lms(i)) sa[--bucket[text[i]]] = i;
  lv.induce(sa);

  // Gather the sorted LMS positions into sa[0 .. m) and name their substrings
  // into sa[m + p / 2] (LMS positions are at least two apart).
  int m = 0;
  for (int i = 0; i < n; ++i)
    if (lv.is_lms(sa[i])) sa[m++] = sa[i];
  std::fill(sa + m, sa + n, -1);
  int names = 0;
  int prev = -1;
  for (int i = 0; i < m; ++i) {
    const int p = sa[i];
    if (prev < 0 || !lv.same_lms_substring(prev, p)) ++names;
    sa[m + p / 2] = names - 1;
    prev = p;
  }
  // The reduced string, in text order, into sa[n - m .. n).
  for (int i = n - 1, j = n - 1; i >= m; --i)
    if (sa[i] >= 0) sa[j--] = sa[i];
  int32_t* reduced = sa + n - m;

  // Order the LMS suffixes: by their names alone when all differ, otherwise
  // by the reduced string's own suffix array.
  if (names < m) {
    sais<int32_t>(reduced, sa, m, names, type, bucket);
    // The deeper level changed the types; this level needs its own again.
    lv.classify();
  } else {
    for (int i = 0; i < m; ++i) sa[reduced[i]] = i;
  }
  for (int i = 1, j = 0; i < n; ++i)
    if (lv.is_lms(i)) reduced[j++] = i;
  for (int i = 0; i < m; ++i) sa[i] = reduced[sa[i]];

  // The sorted LMS suffixes at their buckets' ends, then the final induction.
  std::fill(sa + m, sa + n, -1);
  lv.bucket_tails();
  for (int i = m - 1; i >= 0; --i) {
    const int32_t p = sa[i];
    sa[i] = -1;
    sa[--bucket[text[p]]] = p;
  }
  lv.induce(sa);
}

}  // namespace

bool sais_suffix_array(const uint8_t* text, int32_t* sa, int n) {
  std::vector<uint8_t> type;
  std::vector<int32_t> bucket;
  try {
    type.resize(static_cast<std::size_t>(n));
    bucket.resize(static_cast<std::size_t>(std::max(256, n / 2)));
  } catch (const std::bad_alloc&) {
    return false;
  }
  sais<uint8_t>(text, sa, n, 256, type, bucket);
  return true;
}

}  // namespace tavik::bench
