#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

#include "ipu-compiler/graph.hpp"
#include "ipu-compiler/schedule.hpp"
#include "ipu-exchange/topology.hpp"
#include "ipu-exchange/words.hpp"

namespace ipu::compiler {

// How the rows of a lowered group address tile memory; lowering only produces Absolute.
enum class ExchangeAddressing : std::uint8_t { Relative, Absolute };

struct ExchangeCost {
  std::uint32_t launches = 0;          // 1 when the phase has a group, else 0
  std::uint64_t estimated_cycles = 0;  // the horizon at which every tile program of the phase ends
  std::uint64_t payload_words = 0;     // words moved by all groups of the phase

  bool operator==(const ExchangeCost&) const = default;
};

// One planned exchange: one sender, one tensor share, one or more receivers, with rows that
// are executable and carry absolute addresses.
struct LoweredExchangeGroup {
  std::uint16_t source_tile = 0;
  std::vector<std::uint16_t> destination_tiles;  // ascending
  TensorId tensor = 0;
  std::uint32_t bytes = 0;
  ExchangeAddressing addressing = ExchangeAddressing::Absolute;
  ipu::exchange::ExchangeRow sender{};
  std::vector<ipu::exchange::ExchangeRow> receivers;  // one per destination, in destination order

  bool operator==(const LoweredExchangeGroup&) const = default;
};

// Finished exchange programs by ascending logical tile, in one word buffer: the program of
// tiles[i] is words[ends[i - 1], ends[i]), from word 0 for the first. Iterates as
// (tile, program) pairs.
struct TilePrograms {
  std::vector<std::uint16_t> tiles;
  std::vector<std::uint32_t> ends;
  std::vector<std::uint32_t> words;

  using value_type = std::pair<std::uint16_t, std::span<const std::uint32_t>>;

  class Iterator {
   public:
    using iterator_concept = std::forward_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = TilePrograms::value_type;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    Iterator(const TilePrograms* programs, std::size_t index) : programs_(programs), index_(index) {}
    value_type operator*() const { return programs_->at_index(index_); }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    const TilePrograms* programs_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = Iterator;
  using const_iterator = Iterator;

  TilePrograms() = default;
  TilePrograms(std::initializer_list<std::pair<std::uint16_t, std::vector<std::uint32_t>>> programs)
      : TilePrograms(programs.begin(), programs.end()) {}
  // From (tile, words) pairs in ascending tile order.
  template <class PairIterator>
  TilePrograms(PairIterator first, PairIterator last) {
    for (; first != last; ++first) append(first->first, first->second);
  }

  // Adds the program of a tile above every tile present.
  void append(std::uint16_t tile, std::span<const std::uint32_t> program) {
    tiles.push_back(tile);
    words.insert(words.end(), program.begin(), program.end());
    ends.push_back(static_cast<std::uint32_t>(words.size()));
  }

  std::size_t size() const { return tiles.size(); }
  bool empty() const { return tiles.empty(); }
  value_type at_index(std::size_t i) const {
    const std::uint32_t begin = i == 0 ? 0 : ends[i - 1];
    return {tiles[i], std::span<const std::uint32_t>(words).subspan(begin, ends[i] - begin)};
  }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, tiles.size()); }

  bool operator==(const TilePrograms&) const = default;
};

struct LoweredExchangeEpoch {
  std::vector<LoweredExchangeGroup> groups;  // slot by slot
  // The finished exchange program of every tile that takes part.
  TilePrograms tile_rows;
  ExchangeCost cost;

  bool operator==(const LoweredExchangeEpoch&) const = default;
};

struct LoweredExchangePhase {
  std::size_t phase = 0;                     // index of the exchange phase in the schedule
  std::vector<LoweredExchangeEpoch> epochs;  // empty without groups, else exactly one
  ExchangeCost cost;

  bool operator==(const LoweredExchangePhase&) const = default;
};

// One exchange group while it is being scheduled.
struct PendingGroup {
  std::uint16_t source = 0;
  TensorId tensor = 0;
  std::uint32_t bytes = 0;
  std::vector<std::uint16_t> destinations;

  bool operator==(const PendingGroup&) const = default;
};

// Merges transfers with equal source, tensor and size into one group, in the order of each
// group's first transfer; destinations ascending without repeats.
std::vector<PendingGroup> group_transfers(std::span<const Transfer> transfers);

// Whether two groups would need one tile in two roles, or in one role twice, at once.
// Destination lists may be in any order.
bool exchange_groups_conflict(std::uint16_t left_source, std::span<const std::uint16_t> left_destinations,
                              std::uint16_t right_source, std::span<const std::uint16_t> right_destinations);

// Saturation-degree colouring of the groups' conflict graph: one colour per group, ties
// broken by degree, then the smaller source, then the smaller tensor, then the later group.
std::vector<std::size_t> color_exchange_groups(std::span<const PendingGroup> groups);

}  // namespace ipu::compiler
