// Comparing -v reports of two runs: their times differ, nothing else may.
#pragma once

#include <string>

namespace tavik_test {

// The report with every time ("12.345 sec") replaced by "#.### sec".
// (Without std::regex: g++ 12 warns inside it under the sanitizers.)
std::string mask_times(const std::string& report);

}  // namespace tavik_test
