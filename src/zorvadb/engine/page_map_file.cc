#include "zorvadb/engine/page_map_file.h"

#include <algorithm>

#include "zorvadb/util/coding.h"
#include "zorvadb/util/crc32.h"

namespace zorvadb {
namespace {

constexpr std::string_view kMagic("ZVPGMAP\x01", 8);
constexpr size_t kHeaderBytes = 56;
constexpr size_t kEntryBytes = 24;
constexpr size_t kIdBytes = 16;

}  // namespace

void append_seal(std::string* out, const storage::FileSeal& seal) {
  for (uint64_t v : {seal.page_count, seal.free_list_head, seal.page_file_bytes, seal.wal_bytes,
                     seal.next_lsn}) {
    util::put_fixed64(out, v);
  }
}

storage::FileSeal seal_at(const char* p) {
  return {util::decode_fixed64(p), util::decode_fixed64(p + 8), util::decode_fixed64(p + 16),
          util::decode_fixed64(p + 24), util::decode_fixed64(p + 32)};
}

std::string encode_page_map(const storage::FileSeal& seal, PageMapEntries entries) {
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
                                              const storage::FileSeal& expected) {
  if (bytes.size() < kHeaderBytes + 4 || bytes.substr(0, kMagic.size()) != kMagic) {
    return std::nullopt;
  }
  const char* p = bytes.data();
  const storage::FileSeal seal = seal_at(p + kMagic.size());
  const uint64_t n = util::decode_fixed64(p + 48);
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
    if (page <= last || page >= seal.page_count) return std::nullopt;
    last = page;
    entries.emplace_back(id_at<MemoryId>(e), page);
  }
  return entries;
}

}  // namespace zorvadb
