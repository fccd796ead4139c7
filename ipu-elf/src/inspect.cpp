#include "ipu-elf/inspect.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ipu-elf/error.hpp"
#include "ipu-platform/elf.hpp"

namespace ipu::elf {

namespace pelf = platform::elf;

ObjectSummary inspect_object(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 20 || bytes[0] != 0x7f || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F' ||
      bytes[4] != pelf::kClass32 || bytes[5] != pelf::kLittleEndian)
    throw ElfError::link("kernel object is not little-endian ELF32");
  const unsigned machine = bytes[18] | static_cast<unsigned>(bytes[19]) << 8;
  if (machine != 248) throw ElfError::link(fmt::format("ELF machine 0x{:x} is not Zoredivo", machine));

  try {
    const auto object = pelf::Object::parse(bytes);
    ObjectSummary summary;
    summary.architecture = "Zoredivo";
    for (std::size_t i = 0; i < object.symbol_count(); ++i) {
      const pelf::Symbol symbol = object.symbol(i);
      if (symbol.type == pelf::kSymbolFile) continue;
      // The name is read only for a symbol that is listed: many entries may share a long one.
      auto* list = symbol.undefined()              ? &summary.undefined_symbols
                   : object.is_definition(symbol) ? &summary.defined_symbols
                                                  : nullptr;
      if (list == nullptr) continue;
      const auto name = object.symbol_name(symbol).value_or(std::string_view());
      if (!name.empty()) list->emplace_back(name);
    }
    std::sort(summary.defined_symbols.begin(), summary.defined_symbols.end());
    std::sort(summary.undefined_symbols.begin(), summary.undefined_symbols.end());

    const auto sections = object.sections();
    for (std::size_t i = 1; i < sections.size(); ++i) {
      for (const pelf::Relocation& relocation : object.relocations(i))
        summary.relocation_types.push_back(relocation.type);
      if (auto name = object.section_name(sections[i])) summary.sections.emplace_back(*name);
    }
    std::sort(summary.relocation_types.begin(), summary.relocation_types.end());
    summary.relocation_types.erase(std::unique(summary.relocation_types.begin(), summary.relocation_types.end()),
                                   summary.relocation_types.end());
    return summary;
  } catch (const pelf::ParseError& error) {
    throw ElfError::object(error);
  }
}

std::string to_json(const ObjectSummary& summary) {
  try {
    nlohmann::ordered_json json;
    json["architecture"] = summary.architecture;
    json["sections"] = summary.sections;
    json["defined_symbols"] = summary.defined_symbols;
    json["undefined_symbols"] = summary.undefined_symbols;
    json["relocation_types"] = summary.relocation_types;
    // Names come from foreign files: never let a stray byte stop the output.
    return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& error) {
    throw ElfError::json(platform::Error(error.what()));
  }
}

}  // namespace ipu::elf
