// The field table's file, fields.bin beside pages.db: what the record
// cache knew at close of each stored memory's owner, type, times, salience,
// access count, validity and project tags, so that the first owner pass,
// archival or consolidation scan after an open need not read a page of
// every record to learn them again.
//
// Layout (little-endian):
//   0   8   magic "ZVFIELD\x02" (the last byte is the version)
//   8   56  the seal (DerivedSeal: the close's token and the files' seal),
//           as in page_map.bin
//   64  8   n, the number of entries
//   72  ... n entries: id (16), page (8), agent (16), user (16),
//           created_at (8), accessed_at (8), salience (4, its f32 bits),
//           access_count (4), type (1), flags (1: bit 0 valid_from
//           follows, bit 1 valid_until, bit 2 project tags); then
//           valid_from (8), valid_until (8) and the project tags (count 4,
//           then each tag's length 4 and bytes), each only when flagged
//   ... 4   CRC-32 of every byte before it
//
// Trust: derived, never primary, and taken only where page_map.bin is
// (page_map_file.h): by an open that found the clean marker with this
// file's token, and this seal on storage. Even then an entry only fills a
// field table slot the cache does not have yet, for an id the page map
// holds on the entry's page and that no write since the open touched (see
// RecordCache::adopt).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvadb/engine/page_map_file.h"
#include "zorvadb/engine/record_cache.h"

namespace zorvadb {

inline constexpr const char* kFieldsFile = "fields.bin";

// Builds the file's bytes one entry at a time.
class FieldsFileWriter {
 public:
  explicit FieldsFileWriter(const DerivedSeal& seal);
  void add(const FieldEntry& entry);
  std::string finish() &&;

 private:
  std::string out_;
  uint64_t count_ = 0;
};

// The entries, when `bytes` are a whole, intact file of this version
// sealed with `expected`, every entry inside it with a known type; nullopt
// for anything else (cut, damaged, foreign, stale, of another version).
std::optional<std::vector<FieldEntry>> decode_fields_file(std::string_view bytes,
                                                          const DerivedSeal& expected);

}  // namespace zorvadb
