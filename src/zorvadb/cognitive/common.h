// Small helpers the cognitive services share: the normalised key of topics
// and entity names, character classes the foundation does not cover,
// two-decimal float text, and the unsynced snapshot write.
//
// Inputs reach these services from Python strings and stored records, which
// are UTF-8; the character walks here still go through utf8_or_replaced so
// that a stray invalid byte can never make a decoder read past the text.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "zorvadb/util/env.h"

namespace zorvadb::cognitive {

// The text itself when it is valid UTF-8, else a copy in which every byte
// that does not start a valid sequence is replaced by U+FFFD.
std::string utf8_or_replaced(std::string_view text);

// Split at Unicode white space, each word lower-cased (full mapping), the
// words joined with one blank.
std::string normalize_key(std::string_view text);

// Unicode White_Space trimmed from both ends (valid UTF-8 expected).
std::string_view trim_white_space(std::string_view text);

// Unicode Uppercase / Lowercase properties (what Rust's char::is_uppercase
// and is_lowercase test).
bool is_upper_case(char32_t c);
bool is_lower_case(char32_t c);

// "{:.2}" of an f32: the exact binary value rounded half to even to two
// decimals; "NaN", "inf", "-inf" for the non-finite values.
std::string format_f32_2(float v);

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}
inline uint32_t saturating_add32(uint32_t a, uint32_t b) {
  return a > std::numeric_limits<uint32_t>::max() - b ? std::numeric_limits<uint32_t>::max()
                                                      : a + b;
}

// The sibling a snapshot is written to before the rename: the path with its
// extension replaced by "tmp" ("cognitive/speculative.json" becomes
// "cognitive/speculative.tmp"; a name without extension gets ".tmp").
std::string snapshot_tmp_path(std::string_view path);

// Writes data to the tmp sibling and renames it over path, unless the file
// already holds exactly these bytes. No sync: the snapshots are caches of
// derived state, and a crash that loses the newest one only costs what it
// learned since the last close.
util::IoResult<> write_snapshot(util::Env& env, const std::string& path, std::string_view data);

}  // namespace zorvadb::cognitive
