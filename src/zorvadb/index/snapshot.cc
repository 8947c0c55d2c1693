/*
 * Turns values into snapshot bytes and back, and picks fields out of the legacy JSON form. The
 * writer only appends to its buffer, while the reader moves one position over bytes it borrows,
 * testing the length left before it touches them. Reads made of several steps note where they
 * began and go back there on failure, so a caller sees a value read whole or not at all. The JSON
 * helpers work on an already parsed tree and hand out pointers into it, so that tree has to
 * outlive their results.
 */
#include "zorvadb/index/snapshot.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "zorvadb/core/json_id.h"
#include "zorvadb/util/coding.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb::index {

namespace j = util::json;

namespace {
// In bytes of memory, not elements; capped_reserve divides it by the element size.
constexpr size_t kReserveBudget = size_t{1} << 20;
}  // namespace

void SnapshotWriter::put_u8(uint8_t v) { util::put_u8(&buf_, v); }
void SnapshotWriter::put_u16(uint16_t v) { util::put_fixed16(&buf_, v); }
void SnapshotWriter::put_u32(uint32_t v) { util::put_fixed32(&buf_, v); }
void SnapshotWriter::put_u64(uint64_t v) { util::put_fixed64(&buf_, v); }
void SnapshotWriter::put_f32(float v) { util::put_f32(&buf_, v); }
void SnapshotWriter::put_f64(double v) { util::put_f64(&buf_, v); }

void SnapshotWriter::put_str(std::string_view s) {
  // The prefix counts bytes, not characters: a two-byte letter counts as 2. Validity is not tested
  // here, and read_str would later refuse bad text.
  put_len(s.size());
  buf_.append(s);
}

void SnapshotWriter::put_bytes(std::span<const uint8_t> b) {
  put_len(b.size());
  // An empty span may carry a null pointer, so append is skipped and the prefix of 0 stands alone.
  if (!b.empty()) buf_.append(reinterpret_cast<const char*>(b.data()), b.size());
}

void SnapshotWriter::put_memory_id(const MemoryId& id) {
  // The length never varies, but read_memory_id insists on finding 16 here.
  put_len(16);
  buf_.append(reinterpret_cast<const char*>(id.uuid().bytes.data()), 16);
}

// The host is little-endian (coding.h asserts it), so lists of fixed-width
// values are their in-memory bytes.
void SnapshotWriter::put_f32_list(std::span<const float> v) {
  put_len(v.size());
  // The prefix counts elements while the copy counts bytes: three floats give a prefix of 3 and 12
  // bytes after it.
  if (!v.empty()) buf_.append(reinterpret_cast<const char*>(v.data()), v.size_bytes());
}

void SnapshotWriter::put_u32_list(std::span<const uint32_t> v) {
  put_len(v.size());
  if (!v.empty()) buf_.append(reinterpret_cast<const char*>(v.data()), v.size_bytes());
}

void SnapshotWriter::put_u64_list(std::span<const uint64_t> v) {
  put_len(v.size());
  if (!v.empty()) buf_.append(reinterpret_cast<const char*>(v.data()), v.size_bytes());
}

void SnapshotWriter::put_memory_id_list(std::span<const MemoryId> ids) {
  put_len(ids.size());
  // Each id has its own length prefix, so the list cannot be appended as one block like the
  // numeric lists.
  for (const MemoryId& id : ids) put_memory_id(id);
}

void SnapshotWriter::put_id_u32_list(std::span<const IdU32> v) {
  put_len(v.size());
  // Written field by field, as the encoding has the id's prefix and no padding, unlike the pair in
  // memory. Two pairs take 8 + 2 * 28 = 64 bytes.
  for (const auto& [id, n] : v) {
    put_memory_id(id);
    put_u32(n);
  }
}

// Reports the current position, so call it before rewinding.
ZorvaError SnapshotReader::truncated(uint64_t needed) const {
  return ZorvaError::Serialization(
      fmt::format("unexpected end of snapshot data: {} bytes needed at offset {}, {} left",
                  needed, pos_, remaining()));
}

Result<const char*> SnapshotReader::take(size_t n) {
  // Compares against what is left instead of computing pos_ + n, which could wrap for a huge n.
  // The position moves only on success, so single-step reads need no rewind.
  if (remaining() < n) return Err(truncated(n));
  const char* p = data_.data() + pos_;
  pos_ += n;
  return p;
}

Result<void> SnapshotReader::check_room(uint64_t count, size_t width) const {
  // Dividing avoids an overflow in count * width: 2^62 elements of 4 bytes would wrap to 0 and
  // pass. With 10 bytes left and a width of 4, a count of 2 passes and 3 fails. The width must not
  // be zero.
  if (count > remaining() / width) {
    return Err(ZorvaError::Serialization(fmt::format(
        "list of {} elements of {} bytes at offset {} runs past the end of the data ({} left)",
        count, width, pos_, remaining())));
  }
  return {};
}

Result<uint8_t> SnapshotReader::read_u8() {
  ZORVA_ASSIGN_OR_RETURN(const char* p, take(1));
  return static_cast<uint8_t>(*p);
}
Result<uint16_t> SnapshotReader::read_u16() {
  ZORVA_ASSIGN_OR_RETURN(const char* p, take(2));
  return util::decode_fixed16(p);
}
Result<uint32_t> SnapshotReader::read_u32() {
  ZORVA_ASSIGN_OR_RETURN(const char* p, take(4));
  return util::decode_fixed32(p);
}
Result<uint64_t> SnapshotReader::read_u64() {
  ZORVA_ASSIGN_OR_RETURN(const char* p, take(8));
  return util::decode_fixed64(p);
}
Result<float> SnapshotReader::read_f32() {
  ZORVA_ASSIGN_OR_RETURN(const char* p, take(4));
  return util::decode_f32(p);
}
Result<double> SnapshotReader::read_f64() {
  ZORVA_ASSIGN_OR_RETURN(const char* p, take(8));
  return util::decode_f64(p);
}

Result<std::string> SnapshotReader::read_str() {
  const size_t start = pos_;
  ZORVA_ASSIGN_OR_RETURN(uint64_t n, read_len());
  // Tested in 64 bits, before n is narrowed to size_t below.
  if (n > remaining()) {
    // The error is built before the rewind, so its offset is where the text's bytes begin, after
    // the prefix.
    ZorvaError e = truncated(n);
    pos_ = start;
    return Err(std::move(e));
  }
  std::string_view s(data_.data() + pos_, static_cast<size_t>(n));
  if (!util::is_valid_utf8(s)) {
    pos_ = start;
    return Err(ZorvaError::Serialization(
        fmt::format("invalid UTF-8 in text at offset {}", start)));
  }
  // The position passes the text only once it has proved valid.
  pos_ += s.size();
  return std::string(s);
}

Result<std::vector<uint8_t>> SnapshotReader::read_bytes() {
  const size_t start = pos_;
  // If the prefix itself is cut short, nothing has been consumed and a plain return is enough.
  ZORVA_ASSIGN_OR_RETURN(uint64_t n, read_len());
  if (auto room = check_room(n, 1); !room.has_value()) {
    pos_ = start;
    return Err(std::move(room).error());
  }
  const auto* p = reinterpret_cast<const uint8_t*>(data_.data() + pos_);
  pos_ += static_cast<size_t>(n);
  return std::vector<uint8_t>(p, p + n);
}

Result<MemoryId> SnapshotReader::read_memory_id() {
  const size_t start = pos_;
  ZORVA_ASSIGN_OR_RETURN(uint64_t n, read_len());
  if (n != 16) {
    pos_ = start;
    return Err(ZorvaError::Serialization(
        fmt::format("invalid id length {} at offset {}, expected 16", n, start)));
  }
  auto p = take(16);
  // The prefix is already consumed here, so a value begun at 0 would otherwise leave the position
  // at 8.
  if (!p.has_value()) {
    pos_ = start;
    return Err(std::move(p).error());
  }
  util::Uuid u;
  std::memcpy(u.bytes.data(), *p, 16);
  return MemoryId(u);
}

Result<bool> SnapshotReader::read_option_tag() {
  ZORVA_ASSIGN_OR_RETURN(uint8_t tag, read_u8());
  if (tag > 1) {
    // Steps back over the tag first, so the message names the tag's own offset.
    --pos_;
    return Err(ZorvaError::Serialization(
        fmt::format("invalid optional tag {} at offset {}, expected 0 or 1", tag, pos_)));
  }
  return tag == 1;
}

Result<uint32_t> SnapshotReader::read_variant(uint32_t variant_count) {
  ZORVA_ASSIGN_OR_RETURN(uint32_t v, read_u32());
  // With three variants, 0 to 2 pass and 3 fails; a variant_count of 0 refuses everything.
  if (v >= variant_count) {
    pos_ -= 4;
    return Err(ZorvaError::Serialization(fmt::format(
        "invalid variant index {} at offset {}, expected below {}", v, pos_, variant_count)));
  }
  return v;
}

// Copies the whole list in one step, so T must be a type whose memory is exactly its encoding.
// memcpy also copes with data that is not aligned for T.
template <class T>
Result<std::vector<T>> SnapshotReader::read_fixed_list() {
  const size_t start = pos_;
  ZORVA_ASSIGN_OR_RETURN(uint64_t n, read_len());
  // Must come before the vector is sized, or a corrupt count would decide the allocation.
  if (auto room = check_room(n, sizeof(T)); !room.has_value()) {
    pos_ = start;
    return Err(std::move(room).error());
  }
  std::vector<T> out(static_cast<size_t>(n));
  if (n > 0) std::memcpy(out.data(), data_.data() + pos_, out.size() * sizeof(T));
  pos_ += out.size() * sizeof(T);
  return out;
}

Result<std::vector<float>> SnapshotReader::read_f32_list() { return read_fixed_list<float>(); }
Result<std::vector<uint32_t>> SnapshotReader::read_u32_list() { return read_fixed_list<uint32_t>(); }
Result<std::vector<uint64_t>> SnapshotReader::read_u64_list() { return read_fixed_list<uint64_t>(); }

Result<std::vector<MemoryId>> SnapshotReader::read_memory_id_list() {
  return read_list<MemoryId>([](SnapshotReader& r) { return r.read_memory_id(); });
}

Result<std::vector<IdU32>> SnapshotReader::read_id_u32_list() {
  // A failure after the id was read leaves the position mid-pair; read_list then returns it to the
  // start of the list.
  return read_list<IdU32>([](SnapshotReader& r) -> Result<IdU32> {
    ZORVA_ASSIGN_OR_RETURN(MemoryId id, r.read_memory_id());
    ZORVA_ASSIGN_OR_RETURN(uint32_t n, r.read_u32());
    return IdU32{id, n};
  });
}

size_t SnapshotReader::capped_reserve(uint64_t count, size_t elem_size) {
  // For 4-byte elements the cap is 262144, so a claimed count of 2^60 reserves just that many. The
  // inner max prevents division by zero, and the outer one keeps the cap at 1 for elements larger
  // than the budget.
  const size_t cap = std::max<size_t>(1, kReserveBudget / std::max<size_t>(1, elem_size));
  // The minimum is taken in 64 bits, so the cast cannot cut off a large count.
  return static_cast<size_t>(std::min<uint64_t>(count, cap));
}

Result<util::FileContents> read_snapshot_file(util::Env* env, const std::string& path) {
  ZORVA_ASSIGN_OR_RETURN(util::FileContents bytes, env->read_file_contents(path));
  return bytes;
}

Result<> write_snapshot_file(util::Env* env, const std::string& path, std::string_view bytes) {
  ZORVA_TRY(env->write_file(path, bytes, /*sync=*/false));
  return {};
}

Result<> replace_snapshot_file(util::Env* env, const std::string& path, std::string_view bytes) {
  ZORVA_TRY(env->replace_file(path, bytes, /*sync=*/true));
  return {};
}

Result<JsonRecord, util::JsonError> JsonRecord::read(
    const util::JsonValue& v, std::string_view name,
    std::initializer_list<std::string_view> fields) {
  JsonRecord rec;
  // The list is copied because its backing array may end with the call, but the names remain views
  // of the caller's text, which must outlive the record.
  rec.names_.assign(fields.begin(), fields.end());
  const std::string expected = fmt::format("struct {}", name);
  if (v.kind == util::JsonKind::kArray) {
    // The exact match is what lets require and get_optional index items by a field's place in
    // names_.
    if (v.items.size() != rec.names_.size()) {
      return Err(j::error_at(v.end, fmt::format("invalid length {}, expected {} with {} elements",
                                                v.items.size(), expected, rec.names_.size())));
    }
    // A non-null array_ marks the array form for the other methods. It points at v, which the
    // record does not own.
    rec.array_ = &v;
    return rec;
  }
  // Every kind but an array comes this way, so ObjectFields decides what to do with a value that
  // is no object.
  ZORVA_ASSIGN_OR_RETURN(rec.object_, j::ObjectFields::read(v, expected, fields));
  return rec;
}

Result<const util::JsonValue*, util::JsonError> JsonRecord::require(std::string_view field) const {
  if (array_ == nullptr) return object_.require(field);
  for (size_t i = 0; i < names_.size(); ++i) {
    // Names and items run in parallel: with fields a and b, asking for b returns items[1]. A null
    // item is returned as it is, unlike in get_optional.
    if (names_[i] == field) return &array_->items[i];
  }
  // The lengths are known to match, so this is reached only for a name that was not in the list
  // given to read.
  return Err(j::error_at(array_->end, fmt::format("missing field `{}`", field)));
}

const util::JsonValue* JsonRecord::get_optional(std::string_view field) const {
  if (array_ == nullptr) return object_.get_optional(field);
  for (size_t i = 0; i < names_.size(); ++i) {
    // Null becomes nullptr, so callers need a single test for a value that is not there.
    if (names_[i] == field) return array_->items[i].is_null() ? nullptr : &array_->items[i];
  }
  return nullptr;
}

Result<MemoryId, util::JsonError> json_memory_id(const util::JsonValue& v) {
  return decode_json_id<MemoryId>(v);
}

Result<std::vector<MemoryId>, util::JsonError> json_memory_id_list(const util::JsonValue& v) {
  ZORVA_ASSIGN_OR_RETURN(const std::vector<util::JsonValue>* items, j::get_array(v));
  std::vector<MemoryId> ids;
  ids.reserve(items->size());
  for (const auto& x : *items) {
    // The first bad element fails the whole list; order and duplicates are kept as found.
    ZORVA_ASSIGN_OR_RETURN(MemoryId id, json_memory_id(x));
    ids.push_back(id);
  }
  return ids;
}

Result<const std::vector<util::JsonValue>*, util::JsonError> json_pair(const util::JsonValue& v) {
  ZORVA_ASSIGN_OR_RETURN(const std::vector<util::JsonValue>* items, j::get_array(v));
  // This check is what makes indexing the result with 0 and 1 valid in callers such as
  // json_id_u32_list.
  if (items->size() != 2)
    return Err(j::error_at(v.end, fmt::format("invalid length {}, expected a tuple of size 2",
                                              items->size())));
  return items;
}

Result<std::vector<IdU32>, util::JsonError> json_id_u32_list(const util::JsonValue& v) {
  ZORVA_ASSIGN_OR_RETURN(const std::vector<util::JsonValue>* items, j::get_array(v));
  std::vector<IdU32> out;
  out.reserve(items->size());
  for (const auto& item : *items) {
    ZORVA_ASSIGN_OR_RETURN(const std::vector<util::JsonValue>* p, json_pair(item));
    // The id is decoded before the number, so when both are bad the id's error is the one
    // reported.
    ZORVA_ASSIGN_OR_RETURN(MemoryId id, json_memory_id((*p)[0]));
    ZORVA_ASSIGN_OR_RETURN(uint32_t n, j::get_u32((*p)[1]));
    out.emplace_back(id, n);
  }
  return out;
}

}  // namespace zorvadb::index
