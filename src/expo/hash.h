// The hashes a gather indexes families and series by. Descriptors that
// passed their checks carry them precomputed.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "expo/model.h"

namespace quill::expo {

inline uint64_t HashText(std::string_view s) { return std::hash<std::string_view>{}(s); }

// The combination step of boost::hash_combine, widened to 64 bits.
inline uint64_t MixHash(uint64_t h, uint64_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 12) + (h >> 4)); }

// A series' identity as a hash: its family's name hash and the label pairs.
inline uint64_t SeriesHash(uint64_t nameHash, std::span<const LabelView> labels) {
  uint64_t h = nameHash;
  for (const LabelView& lp : labels) {
    h = MixHash(h, HashText(lp.name));
    h = MixHash(h, HashText(lp.value));
  }
  return h;
}

}  // namespace quill::expo
