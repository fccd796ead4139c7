#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

// Names of the cases of parameterized tests: only letters, digits and '_', so that neither ctest
// nor --gtest_filter ever sees the bytes of a parameter.
namespace testing_support {

// The case's index, then `text` with letters and digits kept and every run of other characters
// as one '_'. The index keeps two cases that read alike apart.
inline std::string indexed_name(std::size_t index, std::string_view text) {
  std::string name = std::to_string(index) + "_";
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name += c;
    } else if (name.back() != '_') {
      name += '_';
    }
  }
  if (name.back() == '_') name.pop_back();
  return name;
}

}  // namespace testing_support
