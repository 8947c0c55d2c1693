// Overlapping the cache misses of many hash-table lookups.
//
// A lookup in a large std::unordered_map misses the processor cache twice
// (the bucket, then its first node), and a loop of lookups waits for each
// pair before it starts the next. Touching the buckets of all keys first,
// in a loop whose loads depend on nothing, lets those misses run side by
// side; the lookups that follow then find the lines already on their way.
//
// Thread safety: reads the table only; the caller holds whatever lock
// guards it for the lookups that follow.
#pragma once

#include <cstddef>
#include <iterator>

namespace zorvadb::util {

// Touches the first node of the bucket of key_of(item) for each item (the
// line its lookup starts at, for a table with prefetch()).
template <class Map, class Items, class KeyOf>
void touch_buckets(const Map& map, const Items& items, KeyOf&& key_of) {
  if (map.empty()) return;
  if constexpr (requires { map.prefetch(key_of(*std::begin(items))); }) {
    // An open-addressing table (flat_map.h): one line per key.
    for (const auto& item : items) map.prefetch(key_of(item));
  } else {
    for (const auto& item : items) {
      const size_t b = map.bucket(key_of(item));
      auto first = map.begin(b);
      if (first != map.end(b)) __builtin_prefetch(&*first);
    }
  }
}

// The same for a range of keys.
template <class Map, class Keys>
void touch_buckets(const Map& map, const Keys& keys) {
  touch_buckets(map, keys, [](const auto& key) -> const auto& { return key; });
}

}  // namespace zorvadb::util
