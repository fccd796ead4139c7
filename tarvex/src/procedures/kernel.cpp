#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ipu-elf/inspect.hpp"
#include "ipu-elf/link.hpp"
#include "ipu-elf/toolchain.hpp"
#include "ipu-platform/control_escape.hpp"
#include "ipu-platform/error.hpp"
#include "ipu-platform/sha256.hpp"
#include "ipu-platform/utf8.hpp"
#include "tarvex/files.hpp"
#include "tarvex/output.hpp"
#include "tarvex/procedures.hpp"

namespace tarvex {

namespace {

namespace platform = ipu::platform;

// A kernel object, with the path as context when it cannot be read.
std::vector<std::uint8_t> read_object(const Path& path) {
  try {
    return read_bounded_file(path, ipu::elf::kObjectFileBound);
  } catch (const platform::Error& error) {
    throw platform::context(fmt::format("read {}", display_path(path)), error);
  }
}

// The source's last component without its final extension; "" when it has no last component.
std::string kernel_name(const Path& source) {
  std::string text = source.native();
  // Trailing separators and "." components name nothing of their own.
  while (true) {
    if (text.size() > 1 && text.back() == '/') {
      text.pop_back();
    } else if (text == "." || (text.size() >= 2 && text.ends_with("/."))) {
      text.resize(text.size() - 1);
      if (text.empty()) break;
    } else {
      break;
    }
  }
  const std::size_t slash = text.rfind('/');
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  if (name.empty() || name == "..") return "";
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  return platform::lossy_utf8(name);
}

// Output collected this far before it is written.
constexpr std::size_t kPrintPiece = 64 * 1024;

// "defined=" and the names joined by ",". The names may come to far more than the object holds,
// so the line goes out in pieces, each name escaped as it is added: symbol names are the
// object's choice, and escaped the field stays one line.
void print_defined(const std::vector<std::string_view>& names) {
  std::string piece = "defined=";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) piece += ',';
    platform::append_name_escaped(piece, names[i]);
    if (piece.size() >= kPrintPiece) {
      print(piece);
      piece.clear();
    }
  }
  piece += '\n';
  print(piece);
}

}  // namespace

void run(const KernelCompile& command) {
  const std::string name = command.name ? *command.name : kernel_name(command.source);
  const auto toolchain = ipu::elf::Toolchain::from_sdk(command.sdk);
  const auto kernel = toolchain.compile_inspected(command.source, command.output_directory, name, command.flags);
  print_line("object=" + display_path(kernel.artifact.object));
  print_line("metadata=" + display_path(kernel.artifact.metadata));
  // The digest of the bytes that were checked, read once.
  print_line("sha256=" + platform::to_hex(platform::sha256(kernel.object.bytes)));
  print_defined(kernel.object.summary.defined_symbols);
  print_line(fmt::format("relocations=[{}]", fmt::join(kernel.object.summary.relocation_types, ", ")));
}

void run(const ObjectInspect& command) {
  const auto bytes = read_object(command.object);
  ipu::elf::write_json(ipu::elf::view_object(bytes), print);
  print("\n");
}

void run(const ObjectLink& command) {
  std::vector<std::vector<std::uint8_t>> objects;
  objects.reserve(command.objects.size());
  for (const Path& path : command.objects) objects.push_back(read_object(path));
  ipu::elf::LinkOptions options;
  options.image_base = command.base;
  options.entry_symbol = command.entry;
  for (const auto& [name, value] : command.symbol) options.externals.insert_or_assign(name, value);
  const auto image = ipu::elf::link(objects, options);
  write_file(command.output, image.bytes);
  print_line(fmt::format("base=0x{:x} entry=0x{:x} bytes={} symbols={}", image.base, image.entry,
                         image.bytes.size(), image.symbols.size()));
}

}  // namespace tarvex
