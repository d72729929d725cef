// Converts UTF-8 text to Shift_JIS (code page 932) bytes with the C library's
// converter, so that tests state the expected Japanese messages as readable
// text and check the bytes the program prints independently of its sources.
#pragma once

#include <string>

namespace tavik_test {
std::string sjis(const std::string& utf8);
}
