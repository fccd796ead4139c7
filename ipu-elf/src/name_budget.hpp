#pragma once

// Names may share a file's bytes (suffixes of one long name, or one name for many entries), and
// a name that is read is scanned for its end and then hashed, compared, copied or printed whole.
// A pass charges every name it reads against what its input may carry and refuses the rest,
// so that no pass costs more than its input holds.

#include <cstdint>
#include <string_view>

#include "ipu-platform/elf.hpp"

namespace ipu::elf::detail {

class NameBudget {
 public:
  // `bytes` of names in all; beyond them an Object error with `refusal`, a text that outlives
  // the budget.
  NameBudget(std::uint64_t bytes, const char* refusal) : left_(bytes), refusal_(refusal) {}

  std::string_view charge(std::string_view name) {
    if (name.size() > left_) throw platform::elf::ParseError(refusal_);
    left_ -= name.size();
    return name;
  }

 private:
  std::uint64_t left_;
  const char* refusal_;
};

}  // namespace ipu::elf::detail
