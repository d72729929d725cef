/*
 * Copies the report piece by piece, replacing the digits and dots right before each " sec" with a
 * fixed mask.
 */
#include "support/report_mask.h"

#include <cctype>
#include <string>

namespace tavik_test {

std::string mask_times(const std::string& report) {
  std::string masked;
  std::size_t from = 0;
  for (std::size_t at; (at = report.find(" sec", from)) != std::string::npos; from = at + 4) {
    std::size_t begin = at;
    // Stopping at from keeps the walk out of text already copied.
    while (begin > from && (std::isdigit(static_cast<unsigned char>(report[begin - 1])) ||
                            report[begin - 1] == '.')) {
      --begin;
    }
    masked.append(report, from, begin - from);
    masked += "#.### sec";
  }
  masked.append(report, from, std::string::npos);
  return masked;
}

}  // namespace tavik_test
