/*
 * Runs the whole text through iconv in one call and throws if the converter is missing or the text
 * cannot be converted.
 */
#include "support/sjis.h"

#include <iconv.h>

#include <stdexcept>

namespace tavik_test {

std::string sjis(const std::string& utf8) {
  iconv_t cd = iconv_open("CP932", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("no CP932 converter");
  std::string in = utf8;
  // CP932 takes at most two bytes per character, so the output always fits.
  std::string out(in.size() * 2 + 16, '\0');
  char* src = in.data();
  std::size_t src_left = in.size();
  char* dst = out.data();
  std::size_t dst_left = out.size();
  if (iconv(cd, &src, &src_left, &dst, &dst_left) == static_cast<std::size_t>(-1)) {
    iconv_close(cd);
    throw std::runtime_error("text not convertible to CP932");
  }
  iconv_close(cd);
  out.resize(out.size() - dst_left);
  return out;
}

}  // namespace tavik_test
