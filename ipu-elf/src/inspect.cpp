#include "ipu-elf/inspect.hpp"

#include <algorithm>
#include <bitset>
#include <charconv>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ipu-elf/error.hpp"
#include "ipu-platform/control_escape.hpp"
#include "ipu-platform/elf.hpp"
#include "name_budget.hpp"

namespace ipu::elf {

namespace pelf = platform::elf;

namespace {

using Json = nlohmann::ordered_json;

// Output collected this far before it goes to the sink.
constexpr std::size_t kJsonChunk = 64 * 1024;

// The indented JSON of the summary, written piece by piece. Strings go through the JSON
// library's own serializer one at a time, so the text is the library's to the byte but for DEL
// and the C1 controls, which are escaped as well.
class JsonPieces {
 public:
  explicit JsonPieces(const std::function<void(std::string_view)>& sink)
      : sink_(sink),
        serializer_(nlohmann::detail::output_adapter<char>(string_), ' ',
                    // Names come from foreign files: never let a stray byte stop the output.
                    nlohmann::json::error_handler_t::replace),
        text_(std::string()) {}

  void raw(std::string_view text) { buffer_.append(text); }

  void string(std::string_view text) {
    text_.get_ref<std::string&>().assign(text);
    string_.clear();
    serializer_.dump(text_, false, false, 0);
    platform::append_json_controls_escaped(buffer_, string_);
    if (buffer_.size() >= kJsonChunk) flush();
  }

  void number(std::uint32_t value) {
    char digits[16];
    buffer_.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  }

  // `  "key": [` ... `]` with one element a line, or `[]` when empty.
  template <class List, class Element>
  void member_list(std::string_view key, const List& list, Element element) {
    raw(",\n  \"");
    raw(key);
    raw("\": ");
    if (list.empty()) {
      raw("[]");
      return;
    }
    raw("[\n");
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i != 0) raw(",\n");
      raw("    ");
      (this->*element)(list[i]);
    }
    raw("\n  ]");
  }

  void flush() {
    if (!buffer_.empty()) sink_(buffer_);
    buffer_.clear();
  }

 private:
  const std::function<void(std::string_view)>& sink_;
  std::string buffer_;
  std::string string_;  // one string as the library wrote it
  nlohmann::detail::serializer<Json> serializer_;
  Json text_;  // one string value, reused for every name
};

// The names an inspection lists may together come to at most this floor plus
// kListedNameBytesPerByte times the file: a small file cannot ask for gigabytes of output and
// minutes of sorting.
constexpr std::uint64_t kListedNameFloor = std::uint64_t{128} << 20;
constexpr std::uint64_t kListedNameBytesPerByte = 16;

// The named symbols that are listed, defined and undefined apart, each charged as it is read.
void list_symbols(const pelf::Object& object, detail::NameBudget& budget, ObjectSummaryView& summary) {
  for (std::size_t i = 0; i < object.symbol_count(); ++i) {
    const pelf::Symbol symbol = object.symbol(i);
    if (symbol.type == pelf::kSymbolFile) continue;
    // The name is read only for a symbol that is listed.
    auto* list = symbol.undefined()              ? &summary.undefined_symbols
                 : object.is_definition(symbol) ? &summary.defined_symbols
                                                : nullptr;
    if (list == nullptr) continue;
    const auto name = object.symbol_name(symbol).value_or(std::string_view());
    if (!name.empty()) list->push_back(budget.charge(name));
  }
}

void list_sections(const pelf::Object& object, detail::NameBudget& budget, ObjectSummaryView& summary) {
  const auto sections = object.sections();
  for (std::size_t i = 1; i < sections.size(); ++i)
    if (auto name = object.section_name(sections[i])) summary.sections.push_back(budget.charge(*name));
}

// Every relocation type the object uses, ascending, each once: kept as a set, so the list never
// grows with the number of relocations. An ELF32 type is the low byte of its info word.
std::vector<std::uint32_t> relocation_types(const pelf::Object& object) {
  std::bitset<256> used;
  for (std::size_t i = 1; i < object.sections().size(); ++i)
    for (const pelf::Relocation& relocation : object.relocations(i)) used.set(relocation.type & 0xff);
  std::vector<std::uint32_t> types;
  for (std::uint32_t type = 0; type < used.size(); ++type)
    if (used.test(type)) types.push_back(type);
  return types;
}

ObjectSummaryView as_view(const ObjectSummary& summary) {
  auto views = [](const std::vector<std::string>& names) {
    return std::vector<std::string_view>(names.begin(), names.end());
  };
  return ObjectSummaryView{summary.architecture, views(summary.sections), views(summary.defined_symbols),
                           views(summary.undefined_symbols), summary.relocation_types};
}

}  // namespace

ObjectSummaryView view_object(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 20 || bytes[0] != 0x7f || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F' ||
      bytes[4] != pelf::kClass32 || bytes[5] != pelf::kLittleEndian)
    throw ElfError::link("kernel object is not little-endian ELF32");
  const unsigned machine = bytes[18] | static_cast<unsigned>(bytes[19]) << 8;
  if (machine != 248) throw ElfError::link(fmt::format("ELF machine 0x{:x} is not Zoredivo", machine));

  try {
    const auto object = pelf::Object::parse(bytes);
    ObjectSummaryView summary;
    summary.architecture = "Zoredivo";
    detail::NameBudget budget(kListedNameFloor + kListedNameBytesPerByte * std::uint64_t{bytes.size()},
                              "Invalid ELF names: more name bytes to list than the object holds");
    list_symbols(object, budget, summary);
    list_sections(object, budget, summary);
    std::sort(summary.defined_symbols.begin(), summary.defined_symbols.end());
    std::sort(summary.undefined_symbols.begin(), summary.undefined_symbols.end());
    summary.relocation_types = relocation_types(object);
    return summary;
  } catch (const pelf::ParseError& error) {
    throw ElfError::object(error);
  }
}

InspectedObject view_owned_object(std::vector<std::uint8_t> bytes) {
  InspectedObject inspected;
  inspected.bytes = std::move(bytes);
  inspected.summary = view_object(inspected.bytes);
  return inspected;
}

ObjectSummary inspect_object(std::span<const std::uint8_t> bytes) {
  const ObjectSummaryView view = view_object(bytes);
  auto strings = [](const std::vector<std::string_view>& names) {
    return std::vector<std::string>(names.begin(), names.end());
  };
  return ObjectSummary{std::string(view.architecture), strings(view.sections), strings(view.defined_symbols),
                       strings(view.undefined_symbols), view.relocation_types};
}

void write_json(const ObjectSummaryView& summary, const std::function<void(std::string_view)>& sink) {
  try {
    JsonPieces out(sink);
    out.raw("{\n  \"architecture\": ");
    out.string(summary.architecture);
    out.member_list("sections", summary.sections, &JsonPieces::string);
    out.member_list("defined_symbols", summary.defined_symbols, &JsonPieces::string);
    out.member_list("undefined_symbols", summary.undefined_symbols, &JsonPieces::string);
    out.member_list("relocation_types", summary.relocation_types, &JsonPieces::number);
    out.raw("\n}");
    out.flush();
  } catch (const nlohmann::json::exception& error) {
    // The library's description enters as one message: its line breaks are not the report's.
    throw ElfError::json(platform::Error(platform::control_escaped(error.what())));
  }
}

std::string to_json(const ObjectSummary& summary) {
  std::string json;
  write_json(as_view(summary), [&](std::string_view piece) { json.append(piece); });
  return json;
}

}  // namespace ipu::elf
