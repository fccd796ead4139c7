#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ipu-platform/elf.hpp"
#include "testing/elf_builder.hpp"

namespace {

using namespace testing_support;
namespace elf = ipu::platform::elf;

struct SymbolOrder {
  std::string name;
  std::vector<std::uint8_t> bindings;  // of the added symbols, in order
  std::uint32_t info = 0;              // the symbol table's info field
  bool elf64 = false;
  bool big_endian = false;
};

// The symbol table's info field is one past its last local symbol, whatever the order in which
// locals and globals were added; the null symbol counts as local.
TEST(ElfBuilder, SymbolTableInfoIsOnePastTheLastLocal) {
  const std::vector<SymbolOrder> cases = {
      {"no symbols", {}, 1},
      {"globals only", {elf::kBindGlobal, elf::kBindWeak}, 1},
      {"locals only", {elf::kBindLocal, elf::kBindLocal}, 3},
      {"locals first", {elf::kBindLocal, elf::kBindLocal, elf::kBindGlobal}, 3},
      {"a local after globals", {elf::kBindLocal, elf::kBindGlobal, elf::kBindGlobal, elf::kBindLocal}, 5},
      {"a weak last", {elf::kBindGlobal, elf::kBindLocal, elf::kBindWeak}, 3},
      {"64-bit big-endian", {elf::kBindGlobal, elf::kBindLocal, elf::kBindGlobal}, 3, true, true},
  };
  for (const SymbolOrder& c : cases) {
    SCOPED_TRACE(c.name);
    ElfBuilder b({.elf64 = c.elf64, .big_endian = c.big_endian});
    const auto text = b.add_text(".text", {0, 0, 0, 0});
    for (std::size_t i = 0; i < c.bindings.size(); ++i)
      b.add_symbol({.name = fmt::format("s{}", i), .binding = c.bindings[i], .section = text});
    b.force_symbol_table();
    const BuiltElf built = b.build();
    const elf::Object object = elf::Object::parse(built.bytes);

    std::uint32_t end_of_locals = 1;
    ASSERT_EQ(object.symbol_count(), c.bindings.size() + 1);
    for (std::uint32_t i = 0; i < object.symbol_count(); ++i) {
      if (object.symbol(i).binding == elf::kBindLocal) end_of_locals = i + 1;
    }
    EXPECT_EQ(end_of_locals, c.info);
    EXPECT_EQ(object.section(built.symbol_table_index).info, c.info);
  }
}

}  // namespace
