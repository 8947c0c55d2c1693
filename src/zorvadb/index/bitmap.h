// BitmapIndex: which memories carry which tags, as one Roaring bitmap of
// dense 32-bit offsets per tag, and its snapshot file bitmap.bin.
//
// Every id that receives its first tag gets the next offset (0, 1, 2, ...)
// and keeps it for the life of the index, across removal, saving and
// loading; offsets are never reused. Queries work on bitmaps alone and
// translate offsets back to ids at the end, so results come in the order in
// which ids first received a tag. Tags compare as exact bytes.
//
// bitmap.bin (fixed-width little-endian, 64-bit counts, no header):
//
//   u64 tag count, then per tag:
//       u64 byte length + UTF-8 tag
//       u64 byte count + the tag's bitmap in the portable Roaring format
//   u64 pair count, then per id: MemoryId (u64 16 + 16 bytes), u32 offset
//   u64 id count, then the MemoryIds in offset order
//
// Portable Roaring format, as written here (every integer little-endian):
//
//   u32 cookie 12346, u32 container count n
//   n x (u16 key = high 16 bits, u16 cardinality - 1)
//   n x u32 byte offset of the container's data from the start
//   containers: up to 4096 values an array of u16 low bits, ascending;
//               above 4096 a bitset of 1024 u64 words
//
// The empty bitmap is the 8 bytes 3a 30 00 00 00 00 00 00. The reader also
// takes the cookie 12347 ((n - 1) << 16 | 12347, a run flag bitmap of
// ceil(n / 8) bytes, offsets only when n >= 4) with run containers (u16 run
// count, then (u16 start, u16 length - 1) pairs). CRoaring never reads the
// bytes: the reader checks the cookie, the container count, strictly
// ascending keys, the offsets, array order, bitset and run cardinalities and
// every length against the data left, and hands CRoaring only the values of
// containers that passed.
//
// Thread safety: every public method may be called concurrently; one
// reader-writer lock guards the index. File I/O runs after the lock is
// released.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zorvadb/core/error.h"
#include "zorvadb/core/types.h"
#include "zorvadb/util/env.h"
#include "zorvadb/util/flat_map.h"

struct roaring_bitmap_s;

namespace zorvadb::index {

// An owned CRoaring bitmap of 32-bit values.
class RoaringBitmap {
 public:
  RoaringBitmap();
  ~RoaringBitmap();
  RoaringBitmap(RoaringBitmap&& o) noexcept;
  RoaringBitmap& operator=(RoaringBitmap&& o) noexcept;
  RoaringBitmap(const RoaringBitmap&) = delete;
  RoaringBitmap& operator=(const RoaringBitmap&) = delete;

  RoaringBitmap copy() const;
  void add(uint32_t v);
  void remove(uint32_t v);
  bool contains(uint32_t v) const;
  uint64_t cardinality() const;
  void and_with(const RoaringBitmap& o);
  void or_with(const RoaringBitmap& o);
  // The values in ascending order.
  std::vector<uint32_t> values() const;

  // The portable serialization described above: arrays and bitsets, never runs.
  std::string serialize_portable() const;
  // Validates untrusted bytes and builds the bitmap. Trailing bytes after
  // the serialization are ignored. Errors are the reader's texts ("unknown
  // cookie value", "failed to fill whole buffer", ...).
  static Result<RoaringBitmap, std::string> deserialize_portable(std::span<const uint8_t> bytes);

 private:
  roaring_bitmap_s* r_;
};

// The snapshot record of bitmap.bin, field by field.
struct BitmapSnapshot {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> tag_bitmaps;
  std::vector<std::pair<MemoryId, uint32_t>> id_to_offset;
  std::vector<MemoryId> offset_to_id;
};

std::string encode_bitmap_snapshot(const BitmapSnapshot& s);
// Binary first, then the legacy JSON form. Bitmap bytes are not looked at.
Result<BitmapSnapshot> decode_bitmap_snapshot(std::string_view bytes);

class BitmapIndex {
 public:
  BitmapIndex() = default;
  // Moves are for construction and loading only.
  BitmapIndex(BitmapIndex&& o) noexcept;
  BitmapIndex& operator=(BitmapIndex&& o) noexcept;

  // Gives the id an offset when it has none and sets it in the tag's bitmap.
  void add_tag(const MemoryId& id, std::string_view tag);
  // Clears the id's offset from every tag's bitmap; tags and the offset stay.
  void remove_all(const MemoryId& id);

  // Ids carrying the tag, in offset order; empty for an unknown tag.
  std::vector<MemoryId> query_tag(std::string_view tag) const;
  // Ids carrying every listed tag; empty for an empty list or any unknown tag.
  std::vector<MemoryId> query_tags_and(std::span<const std::string> tags) const;
  // Ids carrying at least one listed tag; unknown tags add nothing.
  std::vector<MemoryId> query_tags_or(std::span<const std::string> tags) const;
  // Ids carrying at least one tag that begins with `prefix` (bytes; the
  // empty prefix names every tag), in offset order. The tags are kept
  // sorted, so only the matching ones are visited.
  std::vector<MemoryId> query_tag_prefix(std::string_view prefix) const;

  // True when some tag's bitmap holds the id's offset.
  bool contains(const MemoryId& id) const;
  // Every id some bitmap holds, in offset order.
  std::vector<MemoryId> ids() const;
  // The id's offset, if it ever received a tag.
  std::optional<uint32_t> offset_of(const MemoryId& id) const;
  size_t tag_count() const;

  BitmapSnapshot snapshot() const;
  // Serialization with the bitmap reader's message when a tag's bytes are
  // not a valid portable Roaring bitmap.
  static Result<BitmapIndex> from_snapshot(const BitmapSnapshot& s);

  static Result<BitmapIndex> load(util::Env* env, const std::string& path);
  std::string encode() const;
  // Writes bitmap.bin through a synced temporary sibling and a rename.
  Result<> save(util::Env* env, const std::string& path) const;
  // Counts the calls that changed the index, from 0 at construction or
  // load: a save compares it with the count its file was written at.
  uint64_t changes() const;

 private:
  std::vector<MemoryId> translate(const RoaringBitmap& b) const;

  mutable std::shared_mutex mu_;
  std::vector<MemoryId> offset_to_id_;
  // Ordered by tag so that the snapshot bytes depend on the contents alone.
  std::map<std::string, RoaringBitmap, std::less<>> tag_bitmaps_;
  util::FlatMap<MemoryId, uint32_t> id_to_offset_;
  uint64_t changes_ = 0;  // guarded by mu_
};

}  // namespace zorvadb::index
