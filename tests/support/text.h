// Text-like input for the tests: words of a vocabulary of random lowercase
// words, separated by spaces, with a full stop and a line break now and then.
// The pinned outputs keep a generator of their own (pinned_output_test.cpp),
// whose bytes must never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavik_test {

struct TextShape {
  int vocabulary = 3000;  // distinct words, of 1 .. 9 letters
  // Whether the first words come far more often (word k about as often as
  // the sum of 1/j for j >= k), as in natural text; else all equally often.
  bool skewed = true;
  // About once per this many words, once the text is 20,000 bytes long, a
  // copy of an earlier passage of 100 .. 4,099 bytes; 0: none.
  int repeat_every = 0;
};

// n bytes of text of that shape; the same seed gives the same bytes.
std::string generated_text(std::size_t n, uint32_t seed, const TextShape& shape = {});

}  // namespace tavik_test
