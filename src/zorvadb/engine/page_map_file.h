// The page map's file, page_map.bin beside pages.db: which page holds each stored
// memory, written by close so that the next open need not read a page of
// every record to learn it. Beside it, the clean marker's form, which
// vouches for this file and fields.bin.
//
// Layout (little-endian):
//   0   8   magic "ZVPGMAP\x02" (the last byte is the version)
//   8   56  the seal (DerivedSeal) when the file was written: the close's
//           token (16 bytes), then page count and free-list head of
//           pages.db, the lengths of pages.db and wal.log, and the log's
//           next LSN, 8 bytes each
//   64  8   n, the number of entries
//   72  24n entries in ascending page order: the memory's 16 id bytes,
//           then its page (8)
//   ... 4   CRC-32 of every byte before it
//
// The clean marker, "indexes/clean": magic "ZVCLEAN\x01", the token (16
// bytes), CRC-32 of both. A marker without a token (an empty file, as
// builds that do not know the token write it, or one torn or damaged)
// vouches for the index snapshots as before, never for the derived files.
//
// Trust: the file is derived, never primary. An open uses it only when
// its bytes check, its version is this one, it carries the token of the
// clean marker found at open, and its seal equals what storage holds after
// a recovery that replayed nothing. Invariants:
//   1. Each close that writes the derived files draws a fresh random
//      token, writes both files with it and only then the marker with it
//      (the files before the marker, each replaced whole). A file whose
//      write failed keeps an earlier token, which no marker will carry
//      again. The one exception: a close that finds storage sealed as the
//      files its open took describe it (nothing written since) keeps their
//      token, leaves a file whose bytes would not change as it is and
//      rewrites the other with that token; every file carrying it, old or
//      new, then describes the same storage, and the marker is still
//      written after them.
//   2. Every open removes the marker (and with it the files' trust)
//      before anything can change a record; a writer that does not know
//      the token removes or empties it too, so files older than its last
//      close never match.
//   3. The seal is checked as well: storage changed behind a closed
//      directory (a tool on pages.db alone) moves it.
// Anything else costs the scan of pages.db, never an answer.
#pragma once

#include <array>
#include <cstdint>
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

// Drawn by a close for the files it writes and the marker after them.
using CloseToken = std::array<uint8_t, 16>;
CloseToken new_close_token();

// The marker's bytes, and its token back: nullopt for a marker without one
// (empty, torn, damaged or of another form).
std::string encode_clean_marker(const CloseToken& token);
std::optional<CloseToken> decode_clean_marker(std::string_view bytes);

// What a derived file is checked against: the token of the close that
// wrote it and the files it describes.
struct DerivedSeal {
  CloseToken token{};
  storage::FileSeal files;
  bool operator==(const DerivedSeal&) const = default;
};
inline constexpr size_t kDerivedSealBytes = 56;

// The seal's 56 bytes as this file and fields.bin carry them, and back.
void append_seal(std::string* out, const DerivedSeal& seal);
DerivedSeal seal_at(const char* p);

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
std::string encode_page_map(const DerivedSeal& seal, PageMapEntries entries);

// The entries, when `bytes` are a whole, intact file of this version
// sealed with `expected` whose pages are ascending, distinct and inside the
// page file; nullopt for anything else (cut, damaged, foreign, stale, of
// another version).
std::optional<PageMapEntries> decode_page_map(std::string_view bytes,
                                              const DerivedSeal& expected);

}  // namespace zorvadb
