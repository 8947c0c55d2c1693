// The page map's file, page_map.bin beside pages.db: which page holds each stored
// memory, written by close so that the next open need not read a page of
// every record to learn it.
//
// Layout (little-endian):
//   0   8   magic "ZVPGMAP\x01"
//   8   40  the seal (storage::FileSeal) when the file was written: page
//           count and free-list head of pages.db, the lengths of pages.db
//           and wal.log, and the log's next LSN, 8 bytes each
//   48  8   n, the number of entries
//   56  24n entries in ascending page order: the memory's 16 id bytes,
//           then its page (8)
//   ... 4   CRC-32 of every byte before it
//
// Trust: the file is derived, never primary. An open uses it only when
// its bytes check, its seal equals what storage holds after a recovery
// that replayed nothing (any logged change moves the seal), and the clean
// marker of "indexes/", which close writes after this file and every open
// removes before anything can change a record, is there. Anything else
// costs the scan of pages.db, never an answer.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvadb/core/types.h"
#include "zorvadb/storage/engine.h"

namespace zorvadb {

inline constexpr const char* kPageMapFile = "page_map.bin";

// (memory, page) pairs in ascending page order, as the id scan gives them.
using PageMapEntries = std::vector<std::pair<MemoryId, PageId>>;

// The seal's 40 bytes as this file and fields.bin carry them, and back.
void append_seal(std::string* out, const storage::FileSeal& seal);
storage::FileSeal seal_at(const char* p);

// An id's 16 bytes as both files carry them, and back.
template <class Id>
void append_id(std::string* out, const Id& id) {
  out->append(reinterpret_cast<const char*>(id.uuid().bytes.data()), id.uuid().bytes.size());
}
template <class Id>
Id id_at(const char* p) {
  util::Uuid uuid;
  std::memcpy(uuid.bytes.data(), p, uuid.bytes.size());
  return Id(uuid);
}

// The file's bytes; `entries` in any order (they are written sorted).
std::string encode_page_map(const storage::FileSeal& seal, PageMapEntries entries);

// The entries, when `bytes` are a whole, intact file sealed with `expected`
// whose pages are ascending, distinct and inside the page file; nullopt
// for anything else (cut, damaged, foreign, stale).
std::optional<PageMapEntries> decode_page_map(std::string_view bytes,
                                              const storage::FileSeal& expected);

}  // namespace zorvadb
