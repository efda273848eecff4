#pragma once

// An open-addressed index over entries kept in a dense array elsewhere: each
// slot holds an entry's hash and its position + 1 (0: empty), so a lookup
// reads a few adjacent slots and compares only the entry whose hash matches.
// Linear probing; a power of two in size, kept at most half full.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// What the lookups of this thread have cost, added up: slots read and entries
// compared. Lets tests check that a lookup's work stays bounded whatever the
// keys are.
struct HashSlotsCost {
  uint64_t slots_read = 0;
  uint64_t compared = 0;
};
inline thread_local HashSlotsCost hash_slots_cost;

class HashSlots {
 public:
  // Room for `entries` entries at most half full: grows (re-placing every
  // entry), never shrinks. Throws std::bad_alloc.
  void reserve(size_t entries) {
    const size_t wanted = std::bit_ceil(std::max<size_t>(2 * entries, 8));
    if (wanted <= slots_.size()) return;
    std::vector<Slot> old(wanted);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.entry != 0) insert(s.hash, s.entry - 1);
    }
  }

  // Whether `entries` entries fit at most half full without growing.
  bool fits(size_t entries) const noexcept { return 2 * entries <= slots_.size(); }

  // The entry with `hash` that `matches(entry)` accepts, if there is one.
  template <typename Matches>
  std::optional<uint32_t> find(uint64_t hash, Matches&& matches) const noexcept {
    if (slots_.empty()) return std::nullopt;
    const size_t mask = slots_.size() - 1;
    std::optional<uint32_t> found;
    uint64_t read = 0;
    uint64_t compared = 0;
    for (size_t i = hash & mask; slots_[i].entry != 0; i = (i + 1) & mask) {
      ++read;
      if (slots_[i].hash != hash) continue;
      ++compared;
      if (matches(slots_[i].entry - 1)) {
        found = slots_[i].entry - 1;
        break;
      }
    }
    hash_slots_cost.slots_read += read;
    hash_slots_cost.compared += compared;
    return found;
  }

  // Files `entry` under `hash`; there must be room (reserve).
  void insert(uint64_t hash, uint32_t entry) noexcept {
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (slots_[i].entry != 0) i = (i + 1) & mask;
    slots_[i] = Slot{hash, entry + 1};
  }

  // Takes out `entry`, filed under `hash`.
  void erase(uint64_t hash, uint32_t entry) noexcept {
    const size_t mask = slots_.size() - 1;
    size_t hole = hash & mask;
    while (slots_[hole].entry != entry + 1) hole = (hole + 1) & mask;
    // Backward shift: every later slot of the run whose home is not between
    // the hole and itself moves into the hole, so that no probe stops early.
    for (size_t i = (hole + 1) & mask; slots_[i].entry != 0; i = (i + 1) & mask) {
      const size_t home = slots_[i].hash & mask;
      if (((i - home) & mask) >= ((i - hole) & mask)) {
        slots_[hole] = slots_[i];
        hole = i;
      }
    }
    slots_[hole] = Slot{};
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    uint32_t entry = 0;
  };
  std::vector<Slot> slots_;
};
