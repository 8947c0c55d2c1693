// Small helpers shared by the engine's source files: the clock, plain
// edges, validity windows, the score order and saturating arithmetic.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zorvadb/core/edge.h"
#include "zorvadb/util/clock.h"

namespace zorvadb::engine_util {

inline uint64_t now_us() { return util::now_micros(); }

// An edge with no validity window and no label.
inline MemoryEdge make_edge(const MemoryId& source, const MemoryId& target, EdgeType type,
                            float weight, uint64_t created_at) {
  MemoryEdge e;
  e.source = source;
  e.target = target;
  e.edge_type = type;
  e.weight = weight;
  e.created_at = created_at;
  return e;
}

// start <= t < end, each bound optional.
inline bool valid_at(const std::optional<uint64_t>& from, const std::optional<uint64_t>& until,
                     uint64_t t) {
  return (!from.has_value() || *from <= t) && (!until.has_value() || *until > t);
}

inline size_t saturating_mul(size_t a, size_t b) {
  size_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<size_t>::max();
  return out;
}

// "a ranks before b" for scores, highest first. A total order: NaN ranks
// after every number (and equal to another NaN), so sorting never breaks
// on it.
inline bool score_before(float a, float b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return !na && nb;
  return a > b;
}

// Pieces of text between characters that are neither alphabetic nor
// numeric, each lower-cased; empty pieces dropped.
std::vector<std::string> alnum_words(std::string_view text);

// The set of alnum_words.
std::set<std::string> token_set(std::string_view text);

// Leading and trailing Unicode white space removed.
std::string_view trim_white_space(std::string_view text);

}  // namespace zorvadb::engine_util
