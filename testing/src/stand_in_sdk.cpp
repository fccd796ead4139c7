#include "testing/stand_in_sdk.hpp"

#include <sstream>

namespace testing_support {

namespace {

// What the stand-in ipu-objdump in `bin` prints for its "extract" run.
void write_object(const std::filesystem::path& bin, const std::vector<std::uint8_t>& bytes) {
  write_file(bin / "object.o", std::string(bytes.begin(), bytes.end()));
}

}  // namespace

void write_stand_in_sdk(const std::filesystem::path& root, const std::vector<std::uint8_t>& object) {
  const std::filesystem::path bin = root / "bin";
  std::filesystem::create_directories(bin);
  const std::filesystem::path tools = TARVEX_TESTING_TOOLS_DIR;
  for (const char* tool : {"ipu-cc", "ipu-objdump"})
    std::filesystem::copy_file(tools / tool, bin / tool, std::filesystem::copy_options::overwrite_existing);
  if (!object.empty()) write_object(bin, object);
}

StandInSdk::StandInSdk() { write_stand_in_sdk(path()); }

void StandInSdk::set_object(const std::vector<std::uint8_t>& bytes) { write_object(bin(), bytes); }

void StandInSdk::set_metadata(const std::string& text) { write_file(bin() / "metadata.json", text); }

void StandInSdk::set_behaviour(const std::string& tool, const std::string& behaviour) {
  write_file(bin() / (tool + ".behaviour"), behaviour);
}

// Each line of the .calls file is one call, with its arguments split at the \x1f character.
// "a\x1fb" gives {"a","b"} and "a\x1f" gives {"a",""}. An empty line gives no arguments rather
// than one empty argument, and a missing file gives no calls.
std::vector<std::vector<std::string>> StandInSdk::calls(const std::string& tool) const {
  std::vector<std::vector<std::string>> result;
  if (!std::filesystem::exists(bin() / (tool + ".calls"))) return result;
  std::istringstream in(read_file(bin() / (tool + ".calls")));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> args;
    std::size_t start = 0;
    while (true) {
      std::size_t end = line.find('\x1f', start);
      args.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (line.empty()) args.clear();
    result.push_back(std::move(args));
  }
  return result;
}

}  // namespace testing_support
