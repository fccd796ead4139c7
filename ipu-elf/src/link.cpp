/*
 * Links parsed kernel objects into one tile image. link parses every object, then link_parsed runs
 * a fixed order of steps. It finds the sections reachable from the entry and retained symbols
 * through relocations, and lays them out from the image base. It checks their data against the
 * files, copies it into a zeroed image, and builds a symbol table from the placed definitions and
 * the externals. Last it applies the relocations and looks up the entry. SectionSet and Placements
 * share one flat index over all objects' sections, built by section_starts. Parse failures become
 * Object errors and all other failures become Link errors.
 */
#include "ipu-elf/link.hpp"

#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "ipu-elf/error.hpp"
#include "ipu-elf/relocation.hpp"
#include "ipu-platform/control_escape.hpp"
#include "ipu-platform/log.hpp"
#include "name_budget.hpp"
#include "work_stack.hpp"

namespace ipu::elf {

namespace {

using platform::name_escaped;

namespace pelf = platform::elf;
constexpr std::string_view kTarget = "ipu_elf";
// Tile addresses are 32-bit. This is the first address past the end, used as an exclusive bound.
constexpr std::uint64_t kAddressSpace = std::uint64_t{1} << 32;

// Marked noreturn, so callers use it in place of a return or throw after a failed check.
[[noreturn]] void link_error(std::string text) { throw ElfError::link(std::move(text)); }

// Reachability alone does not place a section; only a section of a kind other than Other gets an
// address.
bool is_laid_out(const pelf::Section& section) {
  return pelf::section_kind(section) != pelf::SectionKind::Other;
}

// The names one link pass reads may together come to at most this many times the bytes of the
// objects.
constexpr std::uint64_t kNameBytesPerInputByte = 8;

using detail::NameBudget;

// The limit is eight times the sum of the objects' byte counts. For example, objects of 1,000 and
// 3,000 bytes allow 32,000 name bytes. Each pass that reads names makes its own budget, so the
// limit applies to each pass separately.
NameBudget link_name_budget(std::span<const pelf::Object> objects) {
  std::uint64_t bytes = 0;
  for (const pelf::Object& object : objects) bytes += kNameBytesPerInputByte * object.bytes().size();
  return NameBudget(bytes, "Invalid ELF symbol names: more name bytes than the objects hold");
}

// The symbol's name, or an Object error when it cannot be read.
std::string_view required_name(const pelf::Object& object, const pelf::Symbol& symbol, NameBudget& budget) {
  auto name = object.symbol_name(symbol);
  // Unlike the passes that skip unreadable names, this throws a ParseError. The catch in
  // reachable_sections or in link turns it into an Object error.
  if (!name) throw pelf::ParseError(fmt::format("Invalid ELF symbol {} name", symbol.index));
  return budget.charge(*name);
}

std::string format_symbols(const std::map<std::string, std::uint32_t, std::less<>>& symbols) {
  std::string out = "{";
  for (const auto& [name, address] : symbols) {
    // Anything past the opening brace means an entry is already written and needs a separator. The
    // output looks like {"main": 311296}, with names quoted and escaped by fmt's debug form.
    if (out.size() > 1) out += ", ";
    out += fmt::format("{:?}: {}", name, address);
  }
  out += '}';
  return out;
}

// Prefix sums of the section counts, null sections included, followed by the total. Object o owns
// the flat indices start[o] to start[o+1]-1. For example, objects with 3 and 5 sections give {0,
// 3, 8}.
std::vector<std::size_t> section_starts(std::span<const pelf::Object> objects) {
  std::vector<std::size_t> start;
  start.reserve(objects.size() + 1);
  std::size_t total = 0;
  for (const auto& object : objects) {
    start.push_back(total);
    total += object.sections().size();
  }
  start.push_back(total);
  return start;
}

using SymbolTable = std::map<std::string, std::uint32_t, std::less<>>;

std::vector<std::string> link_roots(const LinkOptions& options) {
  std::vector<std::string> roots;
  roots.reserve(1 + options.retained_symbols.size());
  // The entry comes first, then the retained symbols in their given order. All of them are roots
  // of the reachability walk.
  roots.push_back(options.entry_symbol);
  roots.insert(roots.end(), options.retained_symbols.begin(), options.retained_symbols.end());
  return roots;
}

// Places the reachable sections that take room, in object and section order, each at its
// alignment; returns the image size.
std::size_t lay_out_sections(std::span<const pelf::Object> objects, const SectionSet& reachable, std::uint32_t base,
                             Placements& placements) {
  // An offset from the base, not an address. Its final value is the image size.
  std::size_t cursor = 0;
  for (std::size_t o = 0; o < objects.size(); ++o) {
    const auto sections = objects[o].sections();
    // Starting at 1 skips the null section at index 0.
    for (std::size_t s = 1; s < sections.size(); ++s) {
      const pelf::Section& section = sections[s];
      // A zero-size section gets no placement. A defined symbol in it is left out of the symbol
      // table, and a relocation against such a symbol fails as a discarded section.
      if (!reachable.contains(o, s) || !is_laid_out(section) || section.size == 0) continue;
      if (section.alignment > std::numeric_limits<std::size_t>::max()) link_error("section alignment overflow");
      // An alignment of 0 counts as 1. align rejects any other value that is not a power of two.
      const std::size_t alignment = section.alignment == 0 ? 1 : static_cast<std::size_t>(section.alignment);
      // The address is aligned, not the offset. With base 0x4c000 and alignment 0x10000, cursor 0
      // becomes 0x4000, which is address 0x50000.
      cursor = align_image_offset(base, cursor, alignment);
      if (section.size > std::numeric_limits<std::size_t>::max()) link_error("section size overflow");
      const auto size = static_cast<std::size_t>(section.size);
      // Both ends must be addressable: the last byte of a section lies below 2^32.
      const std::uint64_t address = std::uint64_t{base} + cursor;
      // For example, a section at 0xFFFFFFF0 may be 0x10 bytes long, ending at 0xFFFFFFFF, but a
      // size of 0x11 fails.
      if (address >= kAddressSpace || size > kAddressSpace - address) link_error("image address overflow");
      // The address is below 2^32 after the check above, so narrowing it to 32 bits keeps it
      // exact.
      placements.add({o, static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(address), cursor, size});
      if (cursor > std::numeric_limits<std::size_t>::max() - size) link_error("image size overflow");
      cursor += size;
    }
  }
  // Padding before each section is counted in the size, but nothing is added after the last
  // section.
  return cursor;
}

// Runs before the image is allocated, so that a broken size field fails as a broken object
// rather than as a huge allocation. Placed sections over the same file bytes would copy them
// once each, so together an object's placed data may hold no more than the object.
void check_placed_data(std::span<const pelf::Object> objects, const Placements& placements) {
  // Each object starts with its file size as the room its placed data may use.
  std::vector<std::size_t> bytes_left;
  bytes_left.reserve(objects.size());
  for (const pelf::Object& object : objects) bytes_left.push_back(object.bytes().size());
  for (const PlacedSection& placed : placements.sections()) {
    const pelf::Section& section = objects[placed.object_index].section(placed.section_index);
    // Uninitialized sections take room in the image, where they stay zero, but they have no file
    // bytes to check or charge.
    if (pelf::section_kind(section) == pelf::SectionKind::Uninitialized) continue;
    // The copy writes exactly the section's file data at the placed offset, so its length must
    // equal the laid-out size.
    if (objects[placed.object_index].section_data(section).size() != placed.size)
      link_error("section data size mismatch");
    std::size_t& left = bytes_left[placed.object_index];
    // For example, in a 1,000-byte file, two placed sections of 600 bytes each over the same bytes
    // fail at the second one.
    if (placed.size > left) throw pelf::ParseError("Invalid ELF sections: laid-out data exceeds the file");
    left -= placed.size;
  }
}

std::vector<std::uint8_t> copy_placed_sections(std::span<const pelf::Object> objects, const Placements& placements,
                                               std::size_t image_size) {
  std::vector<std::uint8_t> image;
  try {
    // resize zero-fills, so alignment gaps and uninitialized sections read as zero in the image.
    image.resize(image_size);
  } catch (const std::bad_alloc&) {
    link_error(fmt::format("image of {} bytes is too large", image_size));
  } catch (const std::length_error&) {
    link_error(fmt::format("image of {} bytes is too large", image_size));
  }
  for (const PlacedSection& placed : placements.sections()) {
    const pelf::Section& section = objects[placed.object_index].section(placed.section_index);
    if (pelf::section_kind(section) == pelf::SectionKind::Uninitialized) continue;
    const auto data = objects[placed.object_index].section_data(section);
    // Layout kept offset plus size within image_size, and check_placed_data matched the data
    // length to that size.
    std::copy(data.begin(), data.end(), image.begin() + static_cast<std::ptrdiff_t>(placed.offset));
  }
  return image;
}

// The placed definitions by name, then the externals over them.
SymbolTable resolve_symbols(std::span<const pelf::Object> objects, const Placements& placements,
                            const std::map<std::string, std::uint32_t>& externals) {
  SymbolTable symbols;
  NameBudget budget = link_name_budget(objects);
  for (std::size_t o = 0; o < objects.size(); ++o) {
    const pelf::Object& object = objects[o];
    for (std::size_t i = 0; i < object.symbol_count(); ++i) {
      const pelf::Symbol symbol = object.symbol(i);
      // Cheap tests first: a name is read only for a symbol in a placed section.
      if (!symbol.section) continue;
      // find gives null both for a section that was not placed and for an index outside the
      // object's table.
      const PlacedSection* placed = placements.find(o, *symbol.section);
      if (placed == nullptr || !object.is_definition(symbol)) continue;
      const auto name = object.symbol_name(symbol);
      // Here an unreadable or empty name is skipped, not treated as an error.
      if (!name || name->empty()) continue;
      budget.charge(*name);
      // address is below 2^32, so the subtraction cannot wrap. For example, placed address
      // 0xFFFFFF00 with value 0x100 fails.
      if (symbol.value > kAddressSpace - 1 - placed->address) link_error("symbol address overflow");
      const auto address = static_cast<std::uint32_t>(placed->address + symbol.value);
      // A second placed definition of the same name fails; it does not replace the first.
      if (!symbols.emplace(std::string(*name), address).second)
        link_error(fmt::format("duplicate symbol {}", name_escaped(*name)));
    }
  }
  // Externals replace placed definitions of the same name and add names that no object defines.
  for (const auto& [name, address] : externals) symbols.insert_or_assign(name, address);
  IPU_DEBUG(kTarget, "resolved linked symbols", {"symbols", platform::log::display(format_symbols(symbols))});
  return symbols;
}

// One object's relocations. An undefined symbol is looked up once, however many relocations
// name it; `resolved` holds the lookups, by symbol index, once the first one is made.
class ObjectRelocator {
 public:
  // Resolved addresses are below 2^32, so -1 cannot be mistaken for one.
  static constexpr std::int64_t kUnresolved = -1;

  ObjectRelocator(const pelf::Object& object, std::size_t object_index, const Placements& placements,
                  const SymbolTable& symbols, std::vector<std::int64_t>& resolved, NameBudget& budget)
      : object_(object), object_index_(object_index), placements_(placements), symbols_(symbols),
        resolved_(resolved), budget_(budget) {
    // The vector is shared across objects, so lookups made for the previous object's symbol
    // indices are dropped here.
    resolved_.clear();
  }

  void relocate_section(const PlacedSection& placed, std::uint32_t base, std::vector<std::uint8_t>& image) {
    for (const pelf::Relocation& relocation : object_.relocations(placed.section_index)) {
      // Symbol 0 is the null symbol, so a relocation without a target symbol is refused.
      if (relocation.symbol == 0) link_error("unsupported relocation target Absolute");
      std::int64_t value;
      // The sum is taken in 64 bits with an overflow check. A negative result, such as target
      // 0x100 with addend -0x200, fails below. A nonnegative one is passed on unsigned.
      if (__builtin_add_overflow(target(relocation.symbol), relocation.addend, &value))
        link_error("relocation value overflow");
      if (value < 0) link_error("negative relocation value");
      // The relocation offset is relative to its section; adding the placed offset makes it an
      // image offset. apply_relocation checks it against the image's bounds.
      if (relocation.offset > std::numeric_limits<std::size_t>::max() - placed.offset)
        link_error("relocation offset overflow");
      const std::size_t offset = placed.offset + static_cast<std::size_t>(relocation.offset);
      apply_relocation(image, offset, relocation.type, static_cast<std::uint64_t>(value), base);
    }
  }

 private:
  // The address the relocation's symbol stands for.
  std::int64_t target(std::uint32_t index) {
    const pelf::Symbol symbol = object_.symbol(index);
    if (symbol.undefined()) {
      // Sized on the first undefined symbol, so an object without undefined references allocates
      // nothing.
      if (resolved_.empty()) resolved_.resize(object_.symbol_count(), kUnresolved);
      std::int64_t& known = resolved_[index];
      if (known == kUnresolved) {
        // Only the first use of an undefined symbol reads its name and charges the budget; later
        // relocations reuse the stored address.
        const std::string_view name = required_name(object_, symbol, budget_);
        auto found = symbols_.find(name);
        // The table includes externals, so an external can satisfy an undefined reference.
        if (found == symbols_.end()) link_error(fmt::format("undefined symbol {}", name_escaped(name)));
        known = found->second;
      }
      return known;
    }
    // A defined symbol without a section, an absolute one, is refused.
    if (!symbol.section) link_error("absolute symbol unsupported");
    const PlacedSection& section = placement(placements_, object_index_, *symbol.section);
    // The check is made in 64 bits so that section address plus value cannot pass INT64_MAX.
    if (symbol.value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - section.address)
      link_error("relocation value overflow");
    return static_cast<std::int64_t>(section.address + symbol.value);
  }

  const pelf::Object& object_;
  std::size_t object_index_;
  const Placements& placements_;
  const SymbolTable& symbols_;
  std::vector<std::int64_t>& resolved_;
  NameBudget& budget_;
};

// Applies the relocations of every placed section, object by object in section order.
void apply_relocations(std::span<const pelf::Object> objects, const Placements& placements, const SymbolTable& symbols,
                       std::uint32_t base, std::vector<std::uint8_t>& image) {
  // Created once and reused by each object's relocator, so its storage is kept from object to
  // object.
  std::vector<std::int64_t> resolved;
  NameBudget budget = link_name_budget(objects);
  for (std::size_t o = 0; o < objects.size(); ++o) {
    ObjectRelocator relocator(objects[o], o, placements, symbols, resolved, budget);
    const std::size_t section_count = objects[o].sections().size();
    for (std::size_t s = 1; s < section_count; ++s) {
      // Only placed sections have their relocations applied; relocations of discarded sections are
      // never read.
      const PlacedSection* placed = placements.find(o, s);
      if (placed != nullptr) relocator.relocate_section(*placed, base, image);
    }
  }
}

LinkedImage link_parsed(std::span<const pelf::Object> objects, const LinkOptions& options) {
  const std::uint32_t base = options.image_base;
  // Must come before layout, since only reachable sections are laid out.
  const SectionSet reachable = reachable_sections(objects, link_roots(options));
  IPU_DEBUG(kTarget, "retained reachable sections", {"sections", reachable.size()});
  Placements placements(objects);
  const std::size_t image_size = lay_out_sections(objects, reachable, base, placements);
  // Runs before the copy, so a bad size fails before the image is allocated.
  check_placed_data(objects, placements);
  std::vector<std::uint8_t> image = copy_placed_sections(objects, placements, image_size);
  SymbolTable symbols = resolve_symbols(objects, placements, options.externals);
  // Needs the complete table, externals included, and the copied section bytes that the
  // relocations patch.
  apply_relocations(objects, placements, symbols, base, image);

  // Looked up after the externals are merged, so an external of the same name supplies the entry
  // address.
  auto entry = symbols.find(options.entry_symbol);
  if (entry == symbols.end()) link_error(fmt::format("missing entry symbol {}", name_escaped(options.entry_symbol)));
  LinkedImage linked{base, entry->second, std::move(image), std::move(symbols)};
  IPU_INFO(kTarget, "tile image linked", {"bytes", linked.bytes.size()}, {"symbols", linked.symbols.size()},
           {"entry", platform::log::display(fmt::format("0x{:x}", linked.entry))});
  return linked;
}

}  // namespace

SectionSet::SectionSet(std::span<const pelf::Object> objects)
    : start_(section_starts(objects)), bits_(start_.back(), false) {}

bool SectionSet::contains(std::size_t object_index, std::uint64_t section_index) const {
  // An index outside the tables counts as not contained; it is not an error.
  if (object_index + 1 >= start_.size() || section_index >= start_[object_index + 1] - start_[object_index])
    return false;
  return bits_[start_[object_index] + static_cast<std::size_t>(section_index)];
}

bool SectionSet::insert(std::size_t object_index, std::uint64_t section_index) {
  // Unlike the rest of the linker, a bad index here throws std::out_of_range rather than an
  // ElfError.
  if (object_index + 1 >= start_.size() || section_index >= start_[object_index + 1] - start_[object_index])
    throw std::out_of_range("section outside its object");
  // The vector<bool> reference proxy writes through to bits_ when assigned.
  auto bit = bits_[start_[object_index] + static_cast<std::size_t>(section_index)];
  if (bit) return false;
  bit = true;
  ++size_;
  return true;
}

namespace {

SectionSet find_reachable(std::span<const pelf::Object> objects, std::span<const std::string> roots) {
  using Pair = std::pair<std::size_t, std::uint64_t>;
  // Keys view the names in the objects' bytes, so the map is valid only while the objects are.
  std::unordered_map<std::string_view, Pair> definitions;
  NameBudget budget = link_name_budget(objects);
  for (std::size_t o = 0; o < objects.size(); ++o) {
    const pelf::Object& object = objects[o];
    for (std::size_t i = 0; i < object.symbol_count(); ++i) {
      const pelf::Symbol symbol = object.symbol(i);
      // Binding first: a local's name is never read here.
      if (symbol.binding == pelf::kBindLocal || !symbol.section || !object.is_definition(symbol)) continue;
      const auto name = object.symbol_name(symbol);
      // An unreadable name is skipped here; such a symbol cannot serve as a root or as a lookup
      // target.
      if (!name) continue;
      if (!definitions.emplace(budget.charge(*name), Pair{o, *symbol.section}).second)
        link_error(fmt::format("duplicate symbol {}", name_escaped(*name)));
    }
  }

  SectionSet reachable(objects);
  detail::WorkStack work(section_starts(objects));
  // A section already reached is not pushed again: taken off, it would be skipped.
  auto push = [&](const Pair& pair) {
    if (!reachable.contains(pair.first, pair.second)) work.push(pair);
  };
  for (const std::string& root : roots) {
    auto found = definitions.find(root);
    // Every root needs a non-local definition before the walk begins.
    if (found == definitions.end()) link_error(fmt::format("missing retained symbol {}", name_escaped(root)));
    push(found->second);
  }

  // Name lookups of symbols without a section, per object and symbol, done at most once each.
  using Lookup = std::optional<decltype(definitions)::const_iterator>;
  // Filled lazily per object and sized on that object's first sectionless symbol.
  std::vector<std::vector<Lookup>> looked_up(objects.size());
  while (!work.empty()) {
    const auto [o, s] = work.pop();
    const pelf::Object& object = objects[o];
    object.section(s);  // an index outside the table is the object's fault
    // A section is marked when taken off the stack, so the roots' own sections are included.
    reachable.insert(o, s);
    for (const pelf::Relocation& relocation : object.relocations(s)) {
      if (relocation.symbol == 0) continue;
      const pelf::Symbol symbol = object.symbol(relocation.symbol);
      // A symbol with a section leads to that section of the same object, whatever its binding.
      if (symbol.section) {
        push({o, *symbol.section});
        continue;
      }
      auto& lookups = looked_up[o];
      if (lookups.empty()) lookups.resize(object.symbol_count());
      Lookup& found = lookups[relocation.symbol];
      // A failed lookup is remembered as the end iterator and adds nothing. Such a reference fails
      // later, during relocation, only if its section is placed.
      if (!found) found = definitions.find(required_name(object, symbol, budget));
      if (*found != definitions.end()) push((*found)->second);
    }
  }
  return reachable;
}

}  // namespace

// Turns parse failures found during the walk into Object errors; duplicate and missing symbols are
// already Link errors.
SectionSet reachable_sections(std::span<const pelf::Object> objects, std::span<const std::string> roots) {
  try {
    return find_reachable(objects, roots);
  } catch (const pelf::ParseError& error) {
    throw ElfError::object(error);
  }
}

Placements::Placements(std::span<const pelf::Object> objects)
    : start_(section_starts(objects)), slot_(start_.back(), 0) {}

void Placements::add(const PlacedSection& placed) {
  placed_.push_back(placed);
  // at() throws std::out_of_range on indices outside the tables. The slot holds the 1-based
  // position in placed_.
  slot_.at(start_.at(placed.object_index) + placed.section_index) = static_cast<std::uint32_t>(placed_.size());
}

const PlacedSection* Placements::find(std::size_t object_index, std::uint64_t section_index) const {
  if (object_index + 1 >= start_.size() || section_index >= start_[object_index + 1] - start_[object_index])
    return nullptr;
  const std::uint32_t slot = slot_[start_[object_index] + static_cast<std::size_t>(section_index)];
  return slot == 0 ? nullptr : &placed_[slot - 1];
}

const PlacedSection& placement(const Placements& placements, std::size_t object_index, std::uint64_t section_index) {
  const PlacedSection* placed = placements.find(object_index, section_index);
  if (placed == nullptr) link_error("symbol refers to discarded section");
  return *placed;
}

std::size_t align(std::size_t value, std::size_t alignment) {
  // Zero and non-powers of two such as 3 are refused before the mask is built.
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) link_error("non-power-of-two section alignment");
  std::size_t sum;
  if (__builtin_add_overflow(value, alignment - 1, &sum)) link_error("alignment overflow");
  // For example, value 0x4c001 with alignment 0x10 gives 0x4c010.
  return sum & ~(alignment - 1);
}

std::size_t align_image_offset(std::uint32_t base, std::size_t offset, std::size_t alignment) {
  std::size_t address;
  // The sum is done in size_t, so on a 64-bit size_t it can pass 2^32. The 32-bit bound is checked
  // in lay_out_sections.
  if (__builtin_add_overflow(static_cast<std::size_t>(base), offset, &address)) link_error("image address overflow");
  const std::size_t aligned = align(address, alignment);
  if (aligned < base) link_error("aligned image address precedes base");
  return aligned - base;
}

LinkedImage link(std::span<const std::span<const std::uint8_t>> objects, const LinkOptions& options) {
  IPU_INFO(kTarget, "linking tile image", {"objects", objects.size()},
           {"base", platform::log::display(fmt::format("0x{:x}", options.image_base))},
           {"entry", platform::log::display(options.entry_symbol)});
  try {
    std::vector<pelf::Object> parsed;
    parsed.reserve(objects.size());
    // Every object is parsed before linking starts, so a broken object fails before any layout is
    // done.
    for (const auto& bytes : objects) parsed.push_back(pelf::Object::parse(bytes));
    return link_parsed(parsed, options);
  } catch (const pelf::ParseError& error) {
    throw ElfError::object(error);
  }
}

LinkedImage link(const std::vector<std::vector<std::uint8_t>>& objects, const LinkOptions& options) {
  // The spans view the vectors' storage, which the caller keeps alive for the call.
  std::vector<std::span<const std::uint8_t>> spans(objects.begin(), objects.end());
  return link(spans, options);
}

}  // namespace ipu::elf
