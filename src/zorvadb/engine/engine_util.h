// Small helpers shared by the engine's source files: the clock, plain
// edges, validity windows, the score order, saturating arithmetic, the
// cut of a text too long for a record and the error of a task that threw.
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
#include "zorvadb/core/error.h"
#include "zorvadb/core/memory.h"
#include "zorvadb/util/clock.h"
#include "zorvadb/util/concurrent.h"

namespace zorvadb::engine_util {

inline uint64_t now_us() { return util::now_micros(); }

// The error a call reports for a task of its own that threw: "resource
// exhausted: out of memory" for an allocation failure, else a storage error
// naming the exception.
inline ZorvaError task_error(const util::TaskFault& fault) {
  if (fault.out_of_memory) return ZorvaError::ResourceExhausted("out of memory");
  return ZorvaError::Storage("unexpected exception: " + fault.what);
}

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

// The room a cut record keeps below the storage limit: the engine rewrites
// stored records with fields it sets itself (a validity bound, access
// counts, context tags), and those rewrites must still fit.
inline constexpr size_t kRecordHeadroom = 512;

// A model's text may be longer than a record can hold. Cuts node.content on
// a UTF-8 character boundary to the longest prefix with which the record's
// JSON (every field as storage writes it) stays kRecordHeadroom below the
// storage limit. Returns the content's length before the cut when it cut;
// nullopt when the record is small enough already, or when it cannot be
// made small enough by its content (too many tags or attributes, a value
// storage refuses): store then refuses it as it would have.
std::optional<size_t> fit_content_to_record(MemoryNode& node);
// fit_content_to_record, with a DEBUG event (target "zorvadb") when it cut:
// "{what} cut to fit a record id={} from={} to={}".
void fit_content_logged(MemoryNode& node, std::string_view what);

}  // namespace zorvadb::engine_util
