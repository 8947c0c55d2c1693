/*
 * Packs the scan fields of memories into one checksummed byte string and unpacks them again. The
 * writer puts down the magic, the seal and a zero count on construction, appends one entry per
 * add, and ends with finish, which completes the header and moves the buffer out, so it comes
 * last. The decoder returns either the complete list or nullopt, never part of it. Both sides rely
 * on the same field order and must change together.
 */
#include "zorvadb/engine/fields_file.h"

#include <bit>
#include <utility>

#include "zorvadb/util/coding.h"
#include "zorvadb/util/crc32.h"

namespace zorvadb {
namespace {

constexpr std::string_view kMagic("ZVFIELD\x02", 8);
constexpr size_t kCountAt = 8 + kDerivedSealBytes;
constexpr size_t kHeaderBytes = kCountAt + 8;
// id, page, agent, user, two times, salience, access count, type, flags.
constexpr size_t kFixedBytes = 16 + 8 + 16 + 16 + 8 + 8 + 4 + 4 + 1 + 1;
// Bits of the flags byte. Each set bit announces an optional part after the fixed bytes, in this
// order.
constexpr uint8_t kValidFrom = 1, kValidUntil = 2, kTags = 4;
// The decoder refuses the whole input for a type byte of 6 or more, so a further MemoryType value
// needs this raised.
constexpr uint8_t kTypeCount = 6;

// Reads forward through [p, end), failing once anything runs past it.
struct Cursor {
  const char* p;
  const char* end;
  // Compares with the bytes left instead of forming p + n, which could point past the buffer for a
  // large n.
  bool has(size_t n) const { return static_cast<size_t>(end - p) >= n; }
  // Does no check of its own; call has with the same size first.
  const char* take(size_t n) {
    const char* at = p;
    p += n;
    return at;
  }
};

}  // namespace

FieldsFileWriter::FieldsFileWriter(const DerivedSeal& seal) {
  out_.append(kMagic);
  append_seal(&out_, seal);
  util::put_fixed64(&out_, 0);  // the count, set by finish
}

void FieldsFileWriter::add(const FieldEntry& e) {
  const ScanFields& s = e.slot;
  append_id(&out_, s.id);
  util::put_fixed64(&out_, s.page);
  append_id(&out_, s.agent_id);
  append_id(&out_, s.user_id);
  util::put_fixed64(&out_, s.created_at);
  util::put_fixed64(&out_, s.accessed_at);
  util::put_fixed32(&out_, std::bit_cast<uint32_t>(s.salience));
  util::put_fixed32(&out_, s.access_count);
  util::put_u8(&out_, static_cast<uint8_t>(s.memory_type));
  // An empty tag list sets no bit and writes no count, so a stored count of 0 never comes from
  // here. An entry with valid_until and tags has flags 2 | 4 = 6.
  const uint8_t flags = (e.valid_from ? kValidFrom : 0) | (e.valid_until ? kValidUntil : 0) |
                        (e.project_tags.empty() ? 0 : kTags);
  util::put_u8(&out_, flags);
  if (e.valid_from) util::put_fixed64(&out_, *e.valid_from);
  if (e.valid_until) util::put_fixed64(&out_, *e.valid_until);
  if (flags & kTags) {
    util::put_fixed32(&out_, static_cast<uint32_t>(e.project_tags.size()));
    for (const std::string& t : e.project_tags) {
      util::put_fixed32(&out_, static_cast<uint32_t>(t.size()));
      out_.append(t);
    }
  }
  ++count_;
}

std::string FieldsFileWriter::finish() && {
  // The count must be in place before the next line, because the checksum covers all bytes before
  // its own four.
  util::encode_fixed64(out_.data() + kCountAt, count_);
  util::put_fixed32(&out_, util::crc32(out_));
  return std::move(out_);
}

std::optional<std::vector<FieldEntry>> decode_fields_file(std::string_view bytes,
                                                          const DerivedSeal& expected) {
  // From here on the header and the trailing checksum are known to be within bounds.
  if (bytes.size() < kHeaderBytes + 4 || bytes.substr(0, kMagic.size()) != kMagic) {
    return std::nullopt;
  }
  const char* p = bytes.data();
  const DerivedSeal seal = seal_at(p + kMagic.size());
  // The seal first: a stale file is the common case, and needs no checksum.
  if (seal != expected) return std::nullopt;
  const size_t body = bytes.size() - 4;
  if (util::crc32(bytes.substr(0, body)) != util::decode_fixed32(p + body)) return std::nullopt;
  const uint64_t n = util::decode_fixed64(p + kCountAt);
  // Dividing avoids the overflow that n * kFixedBytes could cause, and keeps a huge count from
  // sizing the vector. With 200 bytes after the header, at most two entries of 82 bytes fit, so a
  // count of 3 is refused.
  if (n > (body - kHeaderBytes) / kFixedBytes) return std::nullopt;
  std::vector<FieldEntry> out(n);
  Cursor c{p + kHeaderBytes, p + body};
  for (FieldEntry& e : out) {
    // The bound on n covers fixed parts only; optional parts of earlier entries may have used up
    // the room.
    if (!c.has(kFixedBytes)) return std::nullopt;
    const char* f = c.take(kFixedBytes);
    ScanFields& s = e.slot;
    // The offsets follow the order of the puts in add, from the id at 0 to the type at 80 and the
    // flags at 81.
    s.id = id_at<MemoryId>(f);
    s.page = util::decode_fixed64(f + 16);
    s.agent_id = id_at<AgentId>(f + 24);
    s.user_id = id_at<UserId>(f + 40);
    s.created_at = util::decode_fixed64(f + 56);
    s.accessed_at = util::decode_fixed64(f + 64);
    s.salience = util::decode_f32(f + 72);
    s.access_count = util::decode_fixed32(f + 76);
    const uint8_t type = static_cast<uint8_t>(f[80]);
    const uint8_t flags = static_cast<uint8_t>(f[81]);
    // An unknown flag bit is refused, since the length of what it announces could not be known.
    if (type >= kTypeCount || (flags & ~(kValidFrom | kValidUntil | kTags)) != 0) {
      return std::nullopt;
    }
    s.memory_type = static_cast<MemoryType>(type);
    for (auto [bit, field] : {std::pair{kValidFrom, &e.valid_from},
                              std::pair{kValidUntil, &e.valid_until}}) {
      if (!(flags & bit)) continue;
      if (!c.has(8)) return std::nullopt;
      *field = util::decode_fixed64(c.take(8));
    }
    if (flags & kTags) {
      if (!c.has(4)) return std::nullopt;
      const uint32_t count = util::decode_fixed32(c.take(4));
      // Each tag takes at least its length: a count past the bytes left is
      // refused before anything is sized by it.
      if (count == 0 || count > static_cast<size_t>(c.end - c.p) / 4) return std::nullopt;
      e.project_tags.reserve(count);
      for (uint32_t i = 0; i < count; ++i) {
        if (!c.has(4)) return std::nullopt;
        const uint32_t len = util::decode_fixed32(c.take(4));
        if (!c.has(len)) return std::nullopt;
        e.project_tags.emplace_back(c.take(len), len);
      }
    }
  }
  // Bytes left over mean that the count and the entries disagree, so the result is dropped.
  if (c.p != c.end) return std::nullopt;
  return out;
}

}  // namespace zorvadb
