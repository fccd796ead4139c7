#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "elf_seeds.hpp"
#include "ipu-elf/link.hpp"
#include "ipu-platform/error.hpp"
#include "testing/quiet_logs.hpp"

// Input: a mode byte, then either one object (bit 0 clear) or a 4-byte little-endian length,
// the first object and the second. Bit 1 puts the image base just below 2^32.
namespace {

constexpr std::uint64_t kLargest = std::uint64_t{1} << 24;

std::vector<std::uint8_t> encode(std::uint8_t mode, const std::vector<std::uint8_t>& a,
                                 const std::vector<std::uint8_t>* b) {
  std::vector<std::uint8_t> out{mode};
  if (b) {
    const auto n = static_cast<std::uint32_t>(a.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  }
  out.insert(out.end(), a.begin(), a.end());
  if (b) out.insert(out.end(), b->begin(), b->end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Records are built down to debug level, so their formatting is exercised, and then dropped.
  testing_support::quiet_logs("debug");
  fuzz_seeds::write_if_asked([] {
    std::vector<std::vector<std::uint8_t>> seeds;
    const auto provider = fuzz_seeds::provider();
    for (const auto& object : fuzz_seeds::objects()) {
      seeds.push_back(encode(0, object, nullptr));
      seeds.push_back(encode(1, object, &provider));
      seeds.push_back(encode(3, object, &provider));
    }
    return seeds;
  }, [] {
    std::vector<std::vector<std::uint8_t>> regressions;
    for (const auto& object : fuzz_seeds::hostile_objects()) regressions.push_back(encode(0, object, nullptr));
    return regressions;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  std::vector<std::span<const std::uint8_t>> objects;
  if (mode & 1) {
    if (rest.size() < 4) return 0;
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(rest[i]) << (8 * i);
    rest = rest.subspan(4);
    if (n > rest.size()) return 0;
    objects.push_back(rest.first(n));
    objects.push_back(rest.subspan(n));
  } else {
    objects.push_back(rest);
  }
  // Images up to the 4 GiB address space are valid and are allocated in full; leave the huge
  // ones out so that the fuzzer's memory limit finds real faults.
  std::uint64_t extent = 0;
  for (const auto& bytes : objects) {
    try {
      const auto object = ipu::platform::elf::Object::parse(bytes);
      for (const auto& section : object.sections()) {
        if (section_kind(section) == ipu::platform::elf::SectionKind::Other) continue;
        if (section.size > kLargest || section.alignment > kLargest) return 0;
        extent += section.size + section.alignment;
      }
    } catch (const ipu::platform::Error&) {
    }
  }
  if (extent > kLargest) return 0;
  ipu::elf::LinkOptions options;
  options.entry_symbol = "main";
  options.image_base = (mode & 2) ? 0xfffffff0u : 0x4c000u;
  if (mode & 4) options.retained_symbols = {"buffer", "table"};
  if (mode & 8) options.externals = {{"ext_fn", 0x50000}};
  try {
    (void)ipu::elf::link(std::span<const std::span<const std::uint8_t>>(objects), options);
  } catch (const ipu::platform::Error&) {
  }
  return 0;
}
