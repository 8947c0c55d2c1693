/*
 * Keeps, for each tag, a compressed set of the memories that carry it, and answers tag queries by
 * set operations on them. Each memory gets a small integer offset when first tagged; the bitmaps
 * hold offsets, and translate turns a result back into ids. RoaringBitmap wraps the CRoaring
 * object and does its own reading and writing of the portable byte format. BitmapIndex guards its
 * tables with one lock, shared for queries and exclusive for changes. Saving copies the tables
 * into a BitmapSnapshot, encodes it and writes the file; loading reverses this.
 */
#include "zorvadb/index/bitmap.h"

#include <roaring/roaring.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "zorvadb/index/snapshot.h"
#include "zorvadb/util/coding.h"

namespace zorvadb::index {

namespace {

constexpr uint32_t kCookieNoRuns = 12346;
// Only the low 16 bits of the cookie hold this value; the high 16 hold the container count minus
// one.
constexpr uint16_t kCookieRuns = 12347;
// One container for each possible value of the high 16 bits.
constexpr size_t kMaxContainers = 65536;
// At 4096 values an array of 16-bit entries takes 8192 bytes, the same as a bitset; beyond that
// the bitset is smaller.
constexpr uint32_t kArrayLimit = 4096;
constexpr size_t kBitsetBytes = 8192;
// With run containers possible, fewer than this many containers means the offset table is left
// out.
constexpr size_t kNoOffsetThreshold = 4;

// Sequential little-endian reads over untrusted bytes; every short read is
// the one error "failed to fill whole buffer".
class ByteCursor {
 public:
  explicit ByteCursor(std::span<const uint8_t> b) : b_(b) {}
  bool u16(uint16_t* v) {
    // pos_ never passes the end, so this subtraction cannot wrap, whereas pos_ plus a large length
    // could.
    if (b_.size() - pos_ < 2) return false;
    *v = util::decode_fixed16(reinterpret_cast<const char*>(b_.data() + pos_));
    pos_ += 2;
    return true;
  }
  bool u32(uint32_t* v) {
    if (b_.size() - pos_ < 4) return false;
    *v = util::decode_fixed32(reinterpret_cast<const char*>(b_.data() + pos_));
    pos_ += 4;
    return true;
  }
  const uint8_t* take(size_t n) {
    if (b_.size() - pos_ < n) return nullptr;
    const uint8_t* p = b_.data() + pos_;
    pos_ += n;
    return p;
  }
  size_t pos() const { return pos_; }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

const char kShort[] = "failed to fill whole buffer";

}  // namespace

RoaringBitmap::RoaringBitmap() : r_(roaring_bitmap_create()) {}
RoaringBitmap::~RoaringBitmap() {
  // Null after a move, when the bitmap belongs to another object.
  if (r_ != nullptr) roaring_bitmap_free(r_);
}
RoaringBitmap::RoaringBitmap(RoaringBitmap&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
RoaringBitmap& RoaringBitmap::operator=(RoaringBitmap&& o) noexcept {
  // Without this test a self-move would free the bitmap and end up holding null.
  if (this != &o) {
    if (r_ != nullptr) roaring_bitmap_free(r_);
    r_ = o.r_;
    o.r_ = nullptr;
  }
  return *this;
}

// Merges into a fresh empty bitmap, so the copy shares nothing with the source.
RoaringBitmap RoaringBitmap::copy() const {
  RoaringBitmap out;
  roaring_bitmap_or_inplace(out.r_, r_);
  return out;
}
void RoaringBitmap::add(uint32_t v) { roaring_bitmap_add(r_, v); }
void RoaringBitmap::remove(uint32_t v) { roaring_bitmap_remove(r_, v); }
bool RoaringBitmap::contains(uint32_t v) const { return roaring_bitmap_contains(r_, v); }
uint64_t RoaringBitmap::cardinality() const { return roaring_bitmap_get_cardinality(r_); }
void RoaringBitmap::and_with(const RoaringBitmap& o) { roaring_bitmap_and_inplace(r_, o.r_); }
void RoaringBitmap::or_with(const RoaringBitmap& o) { roaring_bitmap_or_inplace(r_, o.r_); }

// Values come out in ascending order, which serialize_portable relies on to group them and
// translate to order its ids.
std::vector<uint32_t> RoaringBitmap::values() const {
  std::vector<uint32_t> out(static_cast<size_t>(cardinality()));
  if (!out.empty()) roaring_bitmap_to_uint32_array(r_, out.data());
  return out;
}

// Writes the form without runs: cookie and count, then key and cardinality per container, then
// offsets, then the container data. For {1, 65536} there are two containers, the header takes 8 +
// 8 * 2 = 24 bytes, the offsets are 24 and 26, and the output is 28 bytes long.
std::string RoaringBitmap::serialize_portable() const {
  const std::vector<uint32_t> vals = values();
  // Containers: runs of values sharing their high 16 bits.
  struct Container {
    uint16_t key;
    size_t begin, end;
  };
  std::vector<Container> cs;
  for (size_t i = 0; i < vals.size();) {
    const uint32_t key = vals[i] >> 16;
    size_t j = i;
    while (j < vals.size() && (vals[j] >> 16) == key) ++j;
    cs.push_back({static_cast<uint16_t>(key), i, j});
    i = j;
  }
  std::string out;
  util::put_fixed32(&out, kCookieNoRuns);
  util::put_fixed32(&out, static_cast<uint32_t>(cs.size()));
  for (const auto& c : cs) {
    util::put_fixed16(&out, c.key);
    // Stored minus one so that a full container of 65536 values fits in 16 bits.
    util::put_fixed16(&out, static_cast<uint16_t>(c.end - c.begin - 1));
  }
  size_t offset = 8 + 8 * cs.size();
  for (const auto& c : cs) {
    util::put_fixed32(&out, static_cast<uint32_t>(offset));
    const size_t card = c.end - c.begin;
    // This size must follow the same choice as the data loop below, or later offsets would point
    // at the wrong byte.
    offset += card <= kArrayLimit ? 2 * card : kBitsetBytes;
  }
  for (const auto& c : cs) {
    const size_t card = c.end - c.begin;
    if (card <= kArrayLimit) {
      for (size_t i = c.begin; i < c.end; ++i)
        util::put_fixed16(&out, static_cast<uint16_t>(vals[i] & 0xFFFF));
    } else {
      uint64_t words[1024] = {};
      for (size_t i = c.begin; i < c.end; ++i) {
        const uint32_t low = vals[i] & 0xFFFF;
        // Low value 70 lands in word 1, bit 6.
        words[low >> 6] |= uint64_t{1} << (low & 63);
      }
      for (uint64_t w : words) util::put_fixed64(&out, w);
    }
  }
  return out;
}

// Reads the portable form, with or without runs, from front to back. The first violated rule
// returns an error and the partly filled bitmap is dropped. Bytes left after the last container
// are not looked at.
Result<RoaringBitmap, std::string> RoaringBitmap::deserialize_portable(
    std::span<const uint8_t> bytes) {
  ByteCursor in(bytes);
  uint32_t cookie;
  if (!in.u32(&cookie)) return Err(std::string(kShort));
  size_t size;
  bool has_runs, has_offsets;
  if (cookie == kCookieNoRuns) {
    uint32_t n;
    if (!in.u32(&n)) return Err(std::string(kShort));
    size = n;
    has_runs = false;
    has_offsets = true;
  } else if ((cookie & 0xFFFF) == kCookieRuns) {
    // The stored count is minus one, so this form has at least one container and at most 65536.
    size = (cookie >> 16) + 1;
    has_runs = true;
    has_offsets = size >= kNoOffsetThreshold;
  } else {
    return Err(std::string("unknown cookie value"));
  }
  // Checked before the vectors below are sized from a count read from the input.
  if (size > kMaxContainers) return Err(std::string("size is greater than supported"));

  const uint8_t* run_flags = nullptr;
  if (has_runs) {
    // One bit per container, rounded up to whole bytes: 9 containers take 2 bytes.
    run_flags = in.take((size + 7) / 8);
    if (run_flags == nullptr) return Err(std::string(kShort));
  }
  std::vector<uint16_t> keys(size);
  std::vector<uint32_t> cards(size);
  for (size_t i = 0; i < size; ++i) {
    uint16_t key, card_minus_one;
    if (!in.u16(&key) || !in.u16(&card_minus_one)) return Err(std::string(kShort));
    // Keys must rise strictly, so a repeated key is refused as well.
    if (i > 0 && key <= keys[i - 1]) return Err(std::string("container keys are not sorted"));
    keys[i] = key;
    cards[i] = uint32_t{card_minus_one} + 1;
  }
  std::vector<uint32_t> offsets;
  if (has_offsets) {
    offsets.resize(size);
    for (size_t i = 0; i < size; ++i)
      if (!in.u32(&offsets[i])) return Err(std::string(kShort));
  }

  // Each container's values are checked in full before CRoaring sees them;
  // CRoaring never reads the bytes themselves.
  RoaringBitmap out;
  std::vector<uint32_t> chunk;
  for (size_t i = 0; i < size; ++i) {
    // Offsets are compared, not followed: each container must start exactly where the previous one
    // ended, without gaps or overlap.
    if (has_offsets && offsets[i] != in.pos()) {
      return Err(fmt::format("container {} is at byte {} but its offset says {}", i, in.pos(),
                             offsets[i]));
    }
    const uint32_t high = uint32_t{keys[i]} << 16;
    // The flag of container 10 is bit 2 of byte 1.
    const bool is_run = has_runs && ((run_flags[i / 8] >> (i % 8)) & 1) != 0;
    chunk.clear();
    if (is_run) {
      uint16_t n_runs;
      if (!in.u16(&n_runs)) return Err(std::string(kShort));
      if (n_runs == 0) return Err(std::string("run container with zero runs"));
      const uint8_t* p = in.take(size_t{n_runs} * 4);
      if (p == nullptr) return Err(std::string(kShort));
      // Signed and starting at -1 so that a first run may begin at 0. A run starting right after
      // the previous end is accepted; one starting on it is not.
      int64_t prev_end = -1;
      uint64_t total = 0;
      for (size_t r = 0; r < n_runs; ++r) {
        const uint32_t start = util::decode_fixed16(reinterpret_cast<const char*>(p + 4 * r));
        const uint32_t len = util::decode_fixed16(reinterpret_cast<const char*>(p + 4 * r + 2));
        const uint32_t end = start + len;
        // The sum is taken in 32 bits, so 65530 + 10 gives 65540 and is refused instead of
        // wrapping. This also keeps v within the low 16 bits, clear of the key in high.
        if (end > 0xFFFF) return Err(fmt::format("run {} of container {} ends past 65535", r, i));
        if (static_cast<int64_t>(start) <= prev_end)
          return Err(fmt::format("run {} of container {} overlaps or precedes the one before", r, i));
        prev_end = end;
        // The stored length is one less than the number of values, so start 5 with length 2 covers
        // 5, 6 and 7.
        total += len + 1;
        for (uint32_t v = start; v <= end; ++v) chunk.push_back(high | v);
      }
      if (total != cards[i])
        return Err(fmt::format("Expected cardinality was {} but was {}", cards[i], total));
    } else if (cards[i] <= kArrayLimit) {
      const uint8_t* p = in.take(size_t{cards[i]} * 2);
      if (p == nullptr) return Err(std::string(kShort));
      uint32_t prev = 0;
      for (size_t k = 0; k < cards[i]; ++k) {
        const uint16_t v = util::decode_fixed16(reinterpret_cast<const char*>(p + 2 * k));
        // Equal neighbours are told apart from falling ones only to give a different message; both
        // end the read.
        if (k > 0 && v == prev) return Err(fmt::format("Duplicate element found at index: {}", k));
        if (k > 0 && v < prev) return Err(fmt::format("An element was out of order at index: {}", k));
        prev = v;
        chunk.push_back(high | v);
      }
    } else {
      const uint8_t* p = in.take(kBitsetBytes);
      if (p == nullptr) return Err(std::string(kShort));
      uint64_t total = 0;
      for (size_t w = 0; w < 1024; ++w) {
        uint64_t word = util::decode_fixed64(reinterpret_cast<const char*>(p + 8 * w));
        total += static_cast<uint64_t>(std::popcount(word));
        while (word != 0) {
          const int bit = std::countr_zero(word);
          chunk.push_back(high | static_cast<uint32_t>(w * 64 + static_cast<size_t>(bit)));
          // Clears the lowest set bit, so each pass yields the next one: a word of binary 1010
          // gives bit 1, then bit 3.
          word &= word - 1;
        }
      }
      if (total != cards[i])
        return Err(fmt::format("Expected cardinality was {} but was {}", cards[i], total));
    }
    roaring_bitmap_add_many(out.r_, chunk.size(), chunk.data());
  }
  return out;
}

namespace {

namespace j = util::json;

// The fields are read in the order encode_bitmap_snapshot writes them, and that order must match.
Result<BitmapSnapshot> read_bitmap_binary(SnapshotReader& r) {
  BitmapSnapshot s;
  using TagEntry = std::pair<std::string, std::vector<uint8_t>>;
  ZORVA_ASSIGN_OR_RETURN(s.tag_bitmaps, r.read_list<TagEntry>([](SnapshotReader& r) -> Result<TagEntry> {
    ZORVA_ASSIGN_OR_RETURN(std::string tag, r.read_str());
    ZORVA_ASSIGN_OR_RETURN(std::vector<uint8_t> b, r.read_bytes());
    return TagEntry{std::move(tag), std::move(b)};
  }));
  ZORVA_ASSIGN_OR_RETURN(s.id_to_offset, r.read_id_u32_list());
  ZORVA_ASSIGN_OR_RETURN(s.offset_to_id, r.read_memory_id_list());
  return s;
}

// The JSON form holds the same three fields, with each bitmap's portable bytes as an array of
// numbers; those bytes are not parsed until from_snapshot.
Result<BitmapSnapshot, util::JsonError> read_bitmap_json(const util::JsonValue& v) {
  ZORVA_ASSIGN_OR_RETURN(JsonRecord rec, JsonRecord::read(v, "BitmapSnapshot",
                                                          {"tag_bitmaps", "id_to_offset",
                                                           "offset_to_id"}));
  BitmapSnapshot s;
  ZORVA_ASSIGN_OR_RETURN(const util::JsonValue* tags, rec.require("tag_bitmaps"));
  ZORVA_ASSIGN_OR_RETURN(const std::vector<util::JsonValue>* tag_items, j::get_array(*tags));
  for (const auto& t : *tag_items) {
    ZORVA_ASSIGN_OR_RETURN(const std::vector<util::JsonValue>* p, json_pair(t));
    ZORVA_ASSIGN_OR_RETURN(std::string tag, j::get_string((*p)[0]));
    ZORVA_ASSIGN_OR_RETURN(const std::vector<util::JsonValue>* bs, j::get_array((*p)[1]));
    std::vector<uint8_t> b;
    b.reserve(bs->size());
    for (const auto& x : *bs) {
      ZORVA_ASSIGN_OR_RETURN(uint8_t byte, j::get_u8(x));
      b.push_back(byte);
    }
    s.tag_bitmaps.emplace_back(std::move(tag), std::move(b));
  }
  ZORVA_ASSIGN_OR_RETURN(const util::JsonValue* pairs, rec.require("id_to_offset"));
  ZORVA_ASSIGN_OR_RETURN(s.id_to_offset, json_id_u32_list(*pairs));
  ZORVA_ASSIGN_OR_RETURN(const util::JsonValue* ids, rec.require("offset_to_id"));
  ZORVA_ASSIGN_OR_RETURN(s.offset_to_id, json_memory_id_list(*ids));
  return s;
}

}  // namespace

// The total size is added up first and handed to the writer. A change of layout has to be made in
// the size sum, in the writes and in read_bitmap_binary together.
std::string encode_bitmap_snapshot(const BitmapSnapshot& s) {
  size_t size = kLenSize;
  for (const auto& [tag, b] : s.tag_bitmaps) size += kLenSize + tag.size() + kLenSize + b.size();
  size += kLenSize + s.id_to_offset.size() * kIdU32Size;
  size += kLenSize + s.offset_to_id.size() * kMemoryIdSize;
  SnapshotWriter w(size);
  w.put_len(s.tag_bitmaps.size());
  for (const auto& [tag, b] : s.tag_bitmaps) {
    w.put_str(tag);
    w.put_bytes(b);
  }
  w.put_id_u32_list(s.id_to_offset);
  w.put_memory_id_list(s.offset_to_id);
  return w.release();
}

Result<BitmapSnapshot> decode_bitmap_snapshot(std::string_view bytes) {
  return decode_snapshot<BitmapSnapshot>(bytes, read_bitmap_binary, read_bitmap_json);
}

// Each object keeps its own mutex, since a mutex cannot be moved. No lock is taken here, so no
// other thread may be using the source during the move.
BitmapIndex::BitmapIndex(BitmapIndex&& o) noexcept
    : offset_to_id_(std::move(o.offset_to_id_)),
      tag_bitmaps_(std::move(o.tag_bitmaps_)),
      id_to_offset_(std::move(o.id_to_offset_)),
      changes_(o.changes_) {}

BitmapIndex& BitmapIndex::operator=(BitmapIndex&& o) noexcept {
  if (this != &o) {
    offset_to_id_ = std::move(o.offset_to_id_);
    tag_bitmaps_ = std::move(o.tag_bitmaps_);
    id_to_offset_ = std::move(o.id_to_offset_);
    changes_ = o.changes_;
  }
  return *this;
}

// A new memory gets the current length of offset_to_id_ as its offset and is appended there, so an
// offset is also its position in that vector. The first memory gets 0 and the second 1; another
// tag on the first reuses 0.
void BitmapIndex::add_tag(const MemoryId& id, std::string_view tag) {
  std::unique_lock lock(mu_);
  uint32_t offset;
  if (const uint32_t* held = id_to_offset_.find(id)) {
    offset = *held;
  } else {
    offset = static_cast<uint32_t>(offset_to_id_.size());
    id_to_offset_.try_emplace(id, offset);
    offset_to_id_.push_back(id);
  }
  auto t = tag_bitmaps_.find(tag);
  if (t == tag_bitmaps_.end()) t = tag_bitmaps_.emplace(std::string(tag), RoaringBitmap()).first;
  t->second.add(offset);
  ++changes_;
}

// Clears the memory from every bitmap but keeps its offset, so offset_of still answers and a later
// add_tag reuses the number. Emptied bitmaps stay in the map and still count in tag_count.
void BitmapIndex::remove_all(const MemoryId& id) {
  std::unique_lock lock(mu_);
  const uint32_t* offset = id_to_offset_.find(id);
  if (offset == nullptr) return;
  for (auto& [tag, b] : tag_bitmaps_) b.remove(*offset);
  // Counted for a known memory even if no bitmap held it; an unknown one returns above without
  // counting.
  ++changes_;
}

uint64_t BitmapIndex::changes() const {
  std::shared_lock lock(mu_);
  return changes_;
}

// Takes no lock itself, so the caller must hold mu_. Results follow offset order, which is the
// order in which add_tag first saw the memories. An offset past the table, which a loaded bitmap
// may contain, is skipped.
std::vector<MemoryId> BitmapIndex::translate(const RoaringBitmap& b) const {
  std::vector<MemoryId> out;
  out.reserve(static_cast<size_t>(b.cardinality()));
  for (uint32_t off : b.values())
    if (off < offset_to_id_.size()) out.push_back(offset_to_id_[off]);
  return out;
}

std::vector<MemoryId> BitmapIndex::query_tag(std::string_view tag) const {
  std::shared_lock lock(mu_);
  auto it = tag_bitmaps_.find(tag);
  if (it == tag_bitmaps_.end()) return {};
  return translate(it->second);
}

std::vector<MemoryId> BitmapIndex::query_tags_and(std::span<const std::string> tags) const {
  std::shared_lock lock(mu_);
  if (tags.empty()) return {};
  std::optional<RoaringBitmap> acc;
  for (const std::string& tag : tags) {
    auto it = tag_bitmaps_.find(tag);
    // A tag nobody has used makes the whole intersection empty.
    if (it == tag_bitmaps_.end()) return {};
    // The first bitmap is copied because and_with works in place and would otherwise change the
    // index under a shared lock.
    if (!acc) acc = it->second.copy();
    else acc->and_with(it->second);
  }
  // acc is set by now: tags is not empty, and each pass either sets it or returns.
  return translate(*acc);
}

std::vector<MemoryId> BitmapIndex::query_tags_or(std::span<const std::string> tags) const {
  std::shared_lock lock(mu_);
  if (tags.empty()) return {};
  RoaringBitmap acc;
  for (const std::string& tag : tags) {
    auto it = tag_bitmaps_.find(tag);
    // Unlike in the intersection, an unknown tag adds nothing and the others still count.
    if (it != tag_bitmaps_.end()) acc.or_with(it->second);
  }
  return translate(acc);
}

// Tags are kept sorted, so those sharing a prefix sit together. With tags "a", "ab" and "b", the
// prefix "a" starts at "a" and stops at "b". Merging into one bitmap lists a memory once however
// many of the tags it has.
std::vector<MemoryId> BitmapIndex::query_tag_prefix(std::string_view prefix) const {
  std::shared_lock lock(mu_);
  RoaringBitmap acc;
  for (auto it = tag_bitmaps_.lower_bound(prefix);
       it != tag_bitmaps_.end() && it->first.starts_with(prefix); ++it) {
    acc.or_with(it->second);
  }
  return translate(acc);
}

// Having an offset is not enough, since remove_all leaves it in place; some bitmap must still hold
// it.
bool BitmapIndex::contains(const MemoryId& id) const {
  std::shared_lock lock(mu_);
  const uint32_t* offset = id_to_offset_.find(id);
  if (offset == nullptr) return false;
  for (const auto& [tag, b] : tag_bitmaps_)
    if (b.contains(*offset)) return true;
  return false;
}

// Built from the bitmaps, not from offset_to_id_, which still lists memories that remove_all has
// cleared.
std::vector<MemoryId> BitmapIndex::ids() const {
  std::shared_lock lock(mu_);
  RoaringBitmap acc;
  for (const auto& [tag, b] : tag_bitmaps_) acc.or_with(b);
  return translate(acc);
}

std::optional<uint32_t> BitmapIndex::offset_of(const MemoryId& id) const {
  std::shared_lock lock(mu_);
  const uint32_t* offset = id_to_offset_.find(id);
  if (offset == nullptr) return std::nullopt;
  return *offset;
}

size_t BitmapIndex::tag_count() const {
  std::shared_lock lock(mu_);
  return tag_bitmaps_.size();
}

// The shared lock is held for the whole copy, so the bitmaps and both id tables describe the same
// moment.
BitmapSnapshot BitmapIndex::snapshot() const {
  std::shared_lock lock(mu_);
  BitmapSnapshot s;
  s.tag_bitmaps.reserve(tag_bitmaps_.size());
  for (const auto& [tag, b] : tag_bitmaps_) {
    std::string bytes = b.serialize_portable();
    s.tag_bitmaps.emplace_back(tag, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }
  s.id_to_offset.reserve(id_to_offset_.size());
  id_to_offset_.for_each(
      [&](const MemoryId& id, uint32_t off) { s.id_to_offset.emplace_back(id, off); });
  // Sorting by offset keeps the output from depending on the order in which the hash lookup table
  // is visited.
  std::sort(s.id_to_offset.begin(), s.id_to_offset.end(),
            [](const IdU32& a, const IdU32& b) { return a.second < b.second; });
  s.offset_to_id = offset_to_id_;
  return s;
}

// One bitmap that fails to parse fails the whole load. If a tag or id is listed twice, the last
// entry wins. The change counter is not part of a snapshot and is not restored.
Result<BitmapIndex> BitmapIndex::from_snapshot(const BitmapSnapshot& s) {
  BitmapIndex index;
  for (const auto& [tag, bytes] : s.tag_bitmaps) {
    auto b = RoaringBitmap::deserialize_portable(bytes);
    if (!b.has_value()) return Err(ZorvaError::Serialization(std::move(b).error()));
    index.tag_bitmaps_.insert_or_assign(tag, std::move(b).value());
  }
  index.id_to_offset_.reserve(s.id_to_offset.size());
  for (const auto& [id, off] : s.id_to_offset) index.id_to_offset_.insert_or_assign(id, off);
  index.offset_to_id_ = s.offset_to_id;
  return index;
}

Result<BitmapIndex> BitmapIndex::load(util::Env* env, const std::string& path) {
  ZORVA_ASSIGN_OR_RETURN(util::FileContents bytes, read_snapshot_file(env, path));
  ZORVA_ASSIGN_OR_RETURN(BitmapSnapshot snap, decode_bitmap_snapshot(bytes));
  return from_snapshot(snap);
}

std::string BitmapIndex::encode() const { return encode_bitmap_snapshot(snapshot()); }

// The lock is released once snapshot() returns, so encoding and writing the file do not hold up
// add_tag or remove_all; changes made meanwhile are not in the file.
Result<> BitmapIndex::save(util::Env* env, const std::string& path) const {
  return replace_snapshot_file(env, path, encode());
}

}  // namespace zorvadb::index
