// Shared by the time and salience indexes: an ordered map from a key to the
// ids that carry it, where one key may hold several ids.
#pragma once

#include <algorithm>

#include "zorvadb/core/types.h"

namespace zorvadb::index {

// Removes id from the bucket of key, dropping the bucket when it empties
// (an empty bucket left by a bad snapshot is dropped too).
template <class Map, class Key>
void erase_from_bucket(Map& map, const Key& key, const MemoryId& id) {
  auto it = map.find(key);
  if (it == map.end()) return;
  auto& ids = it->second;
  if (ids.empty()) {
    map.erase(it);
  } else if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    if (ids.empty()) map.erase(it);
  }
}

}  // namespace zorvadb::index
