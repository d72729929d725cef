/*
 * Draws a vocabulary and then the text from a single seeded generator, so the order of the draws
 * fixes the bytes.
 */
#include "support/text.h"

#include <random>
#include <vector>

namespace tavik_test {

std::string generated_text(std::size_t n, uint32_t seed, const TextShape& shape) {
  constexpr std::size_t kRepeatsAfter = 20000;
  constexpr std::size_t kLongestRepeat = 4099;
  std::mt19937 rng(seed);
  auto draw = [&rng](uint32_t below) { return static_cast<uint32_t>(rng()) % below; };
  std::vector<std::string> words(static_cast<std::size_t>(shape.vocabulary));
  for (std::string& w : words) {
    const uint32_t letters = 1 + draw(9);
    for (uint32_t k = 0; k < letters; ++k) w.push_back(static_cast<char>('a' + draw(26)));
  }
  const auto count = static_cast<uint32_t>(words.size());
  std::string text;
  text.reserve(n + kLongestRepeat + 16);
  while (text.size() < n) {
    if (shape.repeat_every > 0 && text.size() > kRepeatsAfter &&
        draw(static_cast<uint32_t>(shape.repeat_every)) == 0) {
      // A copy starts at size - 4100 at the latest and takes 100 .. 4099 bytes, so it lies wholly
      // within the text so far.
      const std::size_t from = draw(static_cast<uint32_t>(text.size() - kLongestRepeat));
      text.append(text, from, 100 + draw(kLongestRepeat - 99));
      continue;
    }
    // The nested draw favours low indices: of 3 words, the first comes with probability 11/18, the
    // last with 1/9.
    text += words[shape.skewed ? draw(1 + draw(count)) : draw(count)];
    text += draw(12) == 0 ? ".\n" : " ";
  }
  text.resize(n);
  return text;
}

}  // namespace tavik_test
