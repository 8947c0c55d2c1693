// The byte encoding of the five index snapshot files (hnsw.bin, bm25.bin,
// bitmap.bin, temporal.bin, salience.bin), and the reading of their legacy
// JSON forms.
//
// A snapshot file is one encoded record and nothing else: no magic number,
// version, checksum or overall length. Values are written as follows.
//
//   value                               bytes
//   ----------------------------------  -------------------------------------
//   u8 / u16 / u32 / u64                1 / 2 / 4 / 8, little-endian
//   node index, counter (machine size)  8, little-endian (as u64)
//   f32 / f64                           IEEE-754 bits, 4 / 8, little-endian;
//                                       every pattern unchanged (NaN payload,
//                                       negative zero)
//   text                                u64 byte length, then the UTF-8 bytes
//   list (also a list of bytes), set    u64 element count, then the elements
//                                       (a set in its iteration order)
//   map                                 u64 entry count, then key, value, ...
//   optional                            u8 0 = absent; u8 1, then the value
//   enumeration without payload         u32 variant index, from 0
//   pair, tuple, record                 fields in declaration order, no
//                                       count, names, padding or alignment
//   MemoryId                            u64 16, then the 16 UUID bytes in
//                                       text order: 24 bytes
//
// Sizes that follow: (MemoryId, u32) = 28 bytes, (MemoryId, u64) = 32 bytes,
// a list of n ids = 8 + 24n bytes.
//
// Reading (decode_snapshot): the bytes are decoded as the binary record; when
// that fails for any reason its error is dropped and the same bytes are read
// as the record's JSON form; when that fails too, the result is
// ZorvaError::Serialization with the JSON reader's message. The file name
// never selects the form. Bytes after a binary record are ignored.
//
// The legacy JSON form (read only): an object keyed by field name (any order,
// unknown keys skipped) or an array of the field values in declaration order;
// lists and sets are arrays, maps objects keyed by the key's text, a MemoryId
// its UUID text, an optional null or the value, an enumeration its variant
// name. JsonRecord below reads either shape.
//
// Writing: the caller builds the record under the index's read lock, encodes
// it with a SnapshotWriter reserved to the record's exact size, and writes it
// with write_snapshot_file (in place: no temporary file, no sync).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvadb/core/error.h"
#include "zorvadb/core/types.h"
#include "zorvadb/util/env.h"
#include "zorvadb/util/json_reader.h"
#include "zorvadb/util/result.h"

namespace zorvadb::index {

// Encoded sizes, for computing a record's exact size before writing it.
inline constexpr size_t kLenSize = 8;
inline constexpr size_t kMemoryIdSize = 24;
inline constexpr size_t kIdU32Size = kMemoryIdSize + 4;

// An id with a u32 beside it (a term count, a document length, an offset).
using IdU32 = std::pair<MemoryId, uint32_t>;

// Appends values in the binary snapshot encoding to one byte buffer.
// Writing cannot fail. Not thread-safe (one writer per buffer).
class SnapshotWriter {
 public:
  SnapshotWriter() = default;
  // Reserves `exact_size` bytes up front (the record's computed size).
  explicit SnapshotWriter(size_t exact_size) { buf_.reserve(exact_size); }

  void put_u8(uint8_t v);
  void put_u16(uint16_t v);
  void put_u32(uint32_t v);
  void put_u64(uint64_t v);
  void put_f32(float v);
  void put_f64(double v);
  // A count or length prefix (u64).
  void put_len(uint64_t n) { put_u64(n); }
  // Text: u64 byte length, then the bytes. Precondition: valid UTF-8.
  void put_str(std::string_view s);
  // A list of bytes: u64 count, then the bytes.
  void put_bytes(std::span<const uint8_t> b);
  // u64 16, then the 16 UUID bytes.
  void put_memory_id(const MemoryId& id);
  // The tag of an optional value: u8 1 (present) or 0 (absent); the caller
  // writes the value after a present tag.
  void put_option_tag(bool present) { put_u8(present ? 1 : 0); }
  // An enumeration without payload: u32 variant index.
  void put_variant(uint32_t index) { put_u32(index); }
  // Lists of fixed-width values: u64 count, then the elements.
  void put_f32_list(std::span<const float> v);
  void put_u32_list(std::span<const uint32_t> v);
  void put_u64_list(std::span<const uint64_t> v);
  // A list of ids: u64 count, then 24 bytes an id.
  void put_memory_id_list(std::span<const MemoryId> ids);
  // A list of (id, u32) pairs: u64 count, then 28 bytes a pair.
  void put_id_u32_list(std::span<const IdU32> v);

  size_t size() const { return buf_.size(); }
  const std::string& data() const { return buf_; }
  // Hands the buffer over; the writer is empty afterwards.
  std::string release() { return std::move(buf_); }

 private:
  std::string buf_;
};

// Reads values in the binary snapshot encoding from a byte span it does not
// own. Every read checks the remaining length first and never reads past the
// end; a failed read returns ZorvaError::Serialization and leaves the
// position where the failed value began. Lists of fixed-width elements check
// that the whole list is present before allocating; other lists should
// reserve through capped_reserve so that a corrupt count runs into the end of
// the data instead of exhausting memory. Not thread-safe.
class SnapshotReader {
 public:
  explicit SnapshotReader(std::string_view data) : data_(data) {}

  Result<uint8_t> read_u8();
  Result<uint16_t> read_u16();
  Result<uint32_t> read_u32();
  Result<uint64_t> read_u64();
  Result<float> read_f32();
  Result<double> read_f64();
  // A count or length prefix (u64), unchecked against the data left.
  Result<uint64_t> read_len() { return read_u64(); }
  // Text; fails when the bytes are not valid UTF-8.
  Result<std::string> read_str();
  Result<std::vector<uint8_t>> read_bytes();
  // Fails unless the length prefix is 16 and all 16 bytes are present.
  Result<MemoryId> read_memory_id();
  // An optional's tag: true = present. Any byte but 0 or 1 fails.
  Result<bool> read_option_tag();
  // A u32 variant index; fails unless it is below `variant_count`.
  Result<uint32_t> read_variant(uint32_t variant_count);
  Result<std::vector<float>> read_f32_list();
  Result<std::vector<uint32_t>> read_u32_list();
  Result<std::vector<uint64_t>> read_u64_list();
  Result<std::vector<MemoryId>> read_memory_id_list();
  Result<std::vector<IdU32>> read_id_u32_list();

  // A list whose elements are read by read_elem(SnapshotReader&) ->
  // Result<T>; reserves at most about 1 MiB up front.
  template <class T, class F>
  Result<std::vector<T>> read_list(F&& read_elem) {
    const size_t start = pos_;
    ZORVA_ASSIGN_OR_RETURN(uint64_t n, read_len());
    std::vector<T> out;
    out.reserve(capped_reserve(n, sizeof(T)));
    for (uint64_t i = 0; i < n; ++i) {
      Result<T> v = read_elem(*this);
      if (!v.has_value()) {
        pos_ = start;
        return Err(std::move(v).error());
      }
      out.push_back(std::move(v).value());
    }
    return out;
  }

  // The number of elements to reserve for a list of `count` elements of
  // `elem_size` bytes in memory: min(count, max(1, 1 MiB / elem_size)).
  static size_t capped_reserve(uint64_t count, size_t elem_size);

  size_t position() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }

 private:
  // Fails unless n more bytes are present; returns their start.
  Result<const char*> take(size_t n);
  // Fails unless count elements of `width` bytes each are present.
  Result<void> check_room(uint64_t count, size_t width) const;
  template <class T>
  Result<std::vector<T>> read_fixed_list();
  ZorvaError truncated(uint64_t needed) const;

  std::string_view data_;
  size_t pos_ = 0;
};

// Reads a snapshot record in either form. `binary(SnapshotReader&) ->
// Result<T>` decodes the binary record; `json(const util::JsonValue&) ->
// Result<T, util::JsonError>` decodes the legacy JSON form. Errors:
// ZorvaError::Serialization with the JSON reader's located message when both
// fail (the binary error is dropped).
template <class T, class BinaryFn, class JsonFn>
Result<T> decode_snapshot(std::string_view bytes, BinaryFn&& binary, JsonFn&& json) {
  {
    SnapshotReader reader(bytes);
    Result<T> r = binary(reader);
    if (r.has_value()) return r;
  }
  Result<T, util::JsonError> j = util::decode_json<T>(bytes, json);
  if (!j.has_value()) return Err(ZorvaError(j.error()));
  return std::move(j).value();
}

// The whole content of a snapshot file, mapped where the env can map it
// (see util::FileContents). Errors: ZorvaError::Io with the OS error
// (missing file, no permission).
Result<util::FileContents> read_snapshot_file(util::Env* env, const std::string& path);

// Writes bytes as the file's whole content in place (created or truncated;
// no temporary file, rename or sync). Errors: ZorvaError::Io; the file may
// then be partly written.
Result<> write_snapshot_file(util::Env* env, const std::string& path, std::string_view bytes);

// Replaces the file's content durably: a synced temporary sibling renamed
// over it, then the directory synced, so a crash leaves the old or the new
// content, never a mix. Errors: ZorvaError::Io.
Result<> replace_snapshot_file(util::Env* env, const std::string& path, std::string_view bytes);

// The fields of one record in its legacy JSON form: an object keyed by field
// name or an array of the field values in declaration order. Error texts are
// the JSON reader's ("missing field `x`", "duplicate field `x`", "invalid
// length 3, expected struct X with 4 elements", "invalid type: ...").
class JsonRecord {
 public:
  // `name` is the record's type name ("HnswInner"); `fields` lists every
  // field in declaration order.
  static Result<JsonRecord, util::JsonError> read(const util::JsonValue& v,
                                                  std::string_view name,
                                                  std::initializer_list<std::string_view> fields);

  // The value of a required field; "missing field `x`" when an object lacks it.
  Result<const util::JsonValue*, util::JsonError> require(std::string_view field) const;
  // The value of an optional field: nullptr when absent or null.
  const util::JsonValue* get_optional(std::string_view field) const;

 private:
  const util::JsonValue* array_ = nullptr;
  std::vector<std::string_view> names_;
  util::json::ObjectFields object_;
};

// A MemoryId from its UUID text; "UUID parsing failed: ..." otherwise.
Result<MemoryId, util::JsonError> json_memory_id(const util::JsonValue& v);
// An array of UUID texts.
Result<std::vector<MemoryId>, util::JsonError> json_memory_id_list(const util::JsonValue& v);
// The items of a two-element array, the legacy form of a pair; "invalid
// length N, expected a tuple of size 2" otherwise.
Result<const std::vector<util::JsonValue>*, util::JsonError> json_pair(const util::JsonValue& v);
// An array of [UUID text, u32] pairs.
Result<std::vector<IdU32>, util::JsonError> json_id_u32_list(const util::JsonValue& v);

}  // namespace zorvadb::index
