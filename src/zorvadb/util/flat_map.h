// FlatMap: an open-addressing hash map for small keys and values (an id
// and an offset, a time, a slot number), for the per-memory maps that
// would otherwise pay a heap node each (std::unordered_map: a 32-48 byte
// node plus a bucket pointer per entry, and a cache miss per lookup).
//
// Linear probing over one array of key/value pairs and one byte per
// position telling whether it is taken; the capacity is a power of two and
// at most 3/4 of it is taken. An erase shifts the later entries of its run
// back instead of leaving a tombstone, so a table that sees many erases
// never fills up with dead positions.
//
// Order of iteration is the table's, which changes with growth and erases:
// callers that need an order sort. Pointers to values stay valid only until
// the next insert or erase. Not thread-safe: its owner's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace zorvadb::util {

template <class K, class V, class Hash = std::hash<K>>
class FlatMap {
 public:
  FlatMap() = default;
  FlatMap(const FlatMap&) = default;
  FlatMap& operator=(const FlatMap&) = default;
  // A moved-from map is empty.
  FlatMap(FlatMap&& o) noexcept
      : slots_(std::move(o.slots_)),
        taken_(std::move(o.taken_)),
        size_(std::exchange(o.size_, 0)),
        shift_(std::exchange(o.shift_, 64)) {}
  FlatMap& operator=(FlatMap&& o) noexcept {
    if (this != &o) {
      slots_ = std::move(o.slots_);
      taken_ = std::move(o.taken_);
      size_ = std::exchange(o.size_, 0);
      shift_ = std::exchange(o.shift_, 64);
      o.slots_.clear();
      o.taken_.clear();
    }
    return *this;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The value of `key`, or null.
  V* find(const K& key) {
    const size_t at = position_of(key);
    return at == kNone ? nullptr : &slots_[at].second;
  }
  const V* find(const K& key) const { return const_cast<FlatMap*>(this)->find(key); }
  bool contains(const K& key) const { return position_of(key) != kNone; }

  // Inserts (key, value) when the key is absent; returns the held value and
  // whether it was inserted.
  std::pair<V*, bool> try_emplace(const K& key, V value = V()) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    size_t i = home(key);
    while (taken_[i] != 0) {
      if (slots_[i].first == key) return {&slots_[i].second, false};
      i = (i + 1) & mask();
    }
    taken_[i] = 1;
    slots_[i] = {key, std::move(value)};
    ++size_;
    return {&slots_[i].second, true};
  }
  // Sets the key's value, inserting it when absent.
  void insert_or_assign(const K& key, V value) {
    if (V* held = find(key)) {
      *held = std::move(value);
    } else {
      try_emplace(key, std::move(value));
    }
  }
  V& operator[](const K& key) { return *try_emplace(key).first; }

  // Removes the key; returns whether it was held.
  bool erase(const K& key) {
    size_t hole = position_of(key);
    if (hole == kNone) return false;
    // Each later entry of the run moves into the hole unless its home lies
    // cyclically in (hole, i]: then it is already reachable from home.
    for (size_t i = (hole + 1) & mask(); taken_[i] != 0; i = (i + 1) & mask()) {
      const size_t h = home(slots_[i].first);
      const bool reachable = hole <= i ? (hole < h && h <= i) : (hole < h || h <= i);
      if (reachable) continue;
      slots_[hole] = std::move(slots_[i]);
      hole = i;
    }
    taken_[hole] = 0;
    slots_[hole] = {};
    --size_;
    return true;
  }

  void clear() {
    std::vector<std::pair<K, V>>().swap(slots_);
    std::vector<uint8_t>().swap(taken_);
    size_ = 0;
  }
  // Room for n entries without growing.
  void reserve(size_t n) {
    size_t cap = kMinCapacity;
    while (cap * 3 < n * 4) cap *= 2;
    if (cap > slots_.size()) rehash(cap);
  }

  // fn(const K&, const V&) for every entry, in table order.
  template <class F>
  void for_each(F&& fn) const {
    for (size_t i = 0; i < slots_.size(); ++i)
      if (taken_[i] != 0) fn(slots_[i].first, slots_[i].second);
  }
  // fn(const K&, V&) for every entry, in table order.
  template <class F>
  void for_each_mut(F&& fn) {
    for (size_t i = 0; i < slots_.size(); ++i)
      if (taken_[i] != 0) fn(std::as_const(slots_[i].first), slots_[i].second);
  }

  // Starts loading the line where a lookup of `key` begins, so a loop of
  // lookups can overlap its cache misses (see prefetch.h).
  void prefetch(const K& key) const {
    if (size_ != 0) __builtin_prefetch(&slots_[home(key)]);
  }

  // Bytes of the table's arrays.
  size_t bytes() const { return slots_.capacity() * sizeof(slots_[0]) + taken_.capacity(); }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  static constexpr size_t kMinCapacity = 16;

  size_t mask() const { return slots_.size() - 1; }
  // Fibonacci hashing: the top bits of the product, so keys whose hash
  // differs only in high or only in low bits still spread.
  size_t home(const K& key) const {
    return static_cast<size_t>((static_cast<uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ull) >>
                               shift_);
  }
  size_t position_of(const K& key) const {
    if (size_ == 0) return kNone;
    for (size_t i = home(key); taken_[i] != 0; i = (i + 1) & mask())
      if (slots_[i].first == key) return i;
    return kNone;
  }
  void grow() { rehash(slots_.empty() ? kMinCapacity : slots_.size() * 2); }
  void rehash(size_t cap) {
    std::vector<std::pair<K, V>> old = std::move(slots_);
    std::vector<uint8_t> old_taken = std::move(taken_);
    slots_.assign(cap, {});
    taken_.assign(cap, 0);
    shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(cap));
    for (size_t i = 0; i < old.size(); ++i) {
      if (old_taken[i] == 0) continue;
      size_t j = home(old[i].first);
      while (taken_[j] != 0) j = (j + 1) & mask();
      taken_[j] = 1;
      slots_[j] = std::move(old[i]);
    }
  }

  std::vector<std::pair<K, V>> slots_;
  std::vector<uint8_t> taken_;
  size_t size_ = 0;
  unsigned shift_ = 64;
};

}  // namespace zorvadb::util
