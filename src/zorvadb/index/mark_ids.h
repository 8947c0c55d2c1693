// The loop behind the indexes' mark_contained: one pass over a slice of
// ids, made under the caller's single hold of its index's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "zorvadb/core/types.h"

namespace zorvadb::index {

// held[i] = bit where in(ids[i]), else 0; returns how many ids `in` holds.
template <class In>
size_t mark_ids(std::span<const MemoryId> ids, uint8_t bit, std::span<uint8_t> held, In&& in) {
  size_t count = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    const bool is_in = in(ids[i]);
    held[i] = is_in ? bit : 0;
    count += is_in ? 1 : 0;
  }
  return count;
}

}  // namespace zorvadb::index
