/*
 * Turns two records into bytes and back: a clean marker holding a close token, and a page map
 * holding a seal and the page of each id. Both start with a magic and end with a CRC-32 of
 * everything before it. Decoding returns nullopt on any mismatch, and a page map must also carry
 * exactly the seal the caller expects. Reading and writing the actual files is left to callers.
 */
#include "zorvadb/engine/page_map_file.h"

#include <algorithm>

#include "zorvadb/util/coding.h"
#include "zorvadb/util/crc32.h"
#include "zorvadb/util/random.h"

namespace zorvadb {
namespace {

constexpr std::string_view kMagic("ZVPGMAP\x02", 8);
constexpr std::string_view kMarkerMagic("ZVCLEAN\x01", 8);
constexpr size_t kCountAt = 8 + kDerivedSealBytes;
constexpr size_t kHeaderBytes = kCountAt + 8;
// One entry is a 16-byte id followed by its page as a fixed 64-bit number.
constexpr size_t kEntryBytes = 24;
constexpr size_t kIdBytes = 16;

}  // namespace

CloseToken new_close_token() {
  CloseToken t;
  auto& rng = util::thread_rng();
  // Copies eight bytes per step, so the token's size must be a multiple of 8.
  for (size_t i = 0; i < t.size(); i += 8) {
    const uint64_t v = rng();
    std::memcpy(t.data() + i, &v, 8);
  }
  return t;
}

std::string encode_clean_marker(const CloseToken& token) {
  std::string out(kMarkerMagic);
  out.append(reinterpret_cast<const char*>(token.data()), token.size());
  // The checksum is computed before put_fixed32 appends it, so it covers the magic and token but
  // not itself.
  util::put_fixed32(&out, util::crc32(out));
  return out;
}

std::optional<CloseToken> decode_clean_marker(std::string_view bytes) {
  // The exact size is tested first, which keeps the later reads in range and also refuses trailing
  // bytes.
  constexpr size_t kBody = kMarkerMagic.size() + sizeof(CloseToken);
  if (bytes.size() != kBody + 4 || bytes.substr(0, kMarkerMagic.size()) != kMarkerMagic ||
      util::crc32(bytes.substr(0, kBody)) != util::decode_fixed32(bytes.data() + kBody)) {
    return std::nullopt;
  }
  CloseToken t;
  std::memcpy(t.data(), bytes.data() + kMarkerMagic.size(), t.size());
  return t;
}

void append_seal(std::string* out, const DerivedSeal& seal) {
  out->append(reinterpret_cast<const char*>(seal.token.data()), seal.token.size());
  const storage::FileSeal& f = seal.files;
  for (uint64_t v : {f.page_count, f.free_list_head, f.page_file_bytes, f.wal_bytes, f.next_lsn}) {
    util::put_fixed64(out, v);
  }
}

// Reads the fields in the order append_seal writes them and checks no length: the caller must have
// a whole seal at p.
DerivedSeal seal_at(const char* p) {
  DerivedSeal s;
  std::memcpy(s.token.data(), p, s.token.size());
  p += s.token.size();
  s.files = {util::decode_fixed64(p), util::decode_fixed64(p + 8), util::decode_fixed64(p + 16),
             util::decode_fixed64(p + 24), util::decode_fixed64(p + 32)};
  return s;
}

std::string encode_page_map(const DerivedSeal& seal, PageMapEntries entries) {
  // decode_page_map accepts only strictly rising pages, so the order is part of the format, and
  // two ids on one page would make the result undecodable.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  std::string out;
  out.reserve(kHeaderBytes + entries.size() * kEntryBytes + 4);
  out.append(kMagic);
  append_seal(&out, seal);
  util::put_fixed64(&out, entries.size());
  for (const auto& [id, page] : entries) {
    append_id(&out, id);
    util::put_fixed64(&out, page);
  }
  util::put_fixed32(&out, util::crc32(out));
  return out;
}

std::optional<PageMapEntries> decode_page_map(std::string_view bytes,
                                              const DerivedSeal& expected) {
  if (bytes.size() < kHeaderBytes + 4 || bytes.substr(0, kMagic.size()) != kMagic) {
    return std::nullopt;
  }
  const char* p = bytes.data();
  const DerivedSeal seal = seal_at(p + kMagic.size());
  // n is untrusted until bounded by division below; multiplying first could wrap. For n = 2^61, n
  // * 24 is 0 in 64 bits and would pass the size test of an empty map.
  const uint64_t n = util::decode_fixed64(p + kCountAt);
  // The seal first: a stale file is the common case, and needs no checksum.
  if (seal != expected || n > (bytes.size() - kHeaderBytes - 4) / kEntryBytes ||
      bytes.size() != kHeaderBytes + n * kEntryBytes + 4) {
    return std::nullopt;
  }
  const size_t body = bytes.size() - 4;
  if (util::crc32(bytes.substr(0, body)) != util::decode_fixed32(p + body)) return std::nullopt;
  PageMapEntries entries;
  entries.reserve(n);
  PageId last = 0;  // page 0 is the file header
  for (const char* e = p + kHeaderBytes; e < p + body; e += kEntryBytes) {
    const PageId page = util::decode_fixed64(e + kIdBytes);
    // Starting from last = 0, this refuses page 0, repeats and falling order: pages 3, 7, 7 fail
    // at the third entry. Pages must also lie below the sealed page count.
    if (page <= last || page >= seal.files.page_count) return std::nullopt;
    last = page;
    entries.emplace_back(id_at<MemoryId>(e), page);
  }
  return entries;
}

}  // namespace zorvadb
