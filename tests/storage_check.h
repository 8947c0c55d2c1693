// Checks shared by the storage crash, kill and concurrency tests: what must
// hold of pages.db and wal.log, read straight from their bytes, after any
// crash and reopen.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "zorvadb/storage/page.h"
#include "zorvadb/storage/wal.h"
#include "zorvadb/util/coding.h"

namespace zorvadb::storage::check {

struct PageFileReport {
  std::vector<std::string> problems;
  uint64_t page_count = 0;
  std::set<PageId> free_pages;  // pages on the free list
};

// The free list is exactly the pages of type 0: it starts at the header's
// head, visits each free page once, never a live one, and ends with 0.
inline PageFileReport check_page_file(std::string_view f) {
  PageFileReport r;
  if (f.size() < kPageSize) {
    r.problems.push_back(fmt::format("pages.db is {} bytes", f.size()));
    return r;
  }
  if (util::decode_fixed64(f.data()) != kPageFileMagic) r.problems.push_back("bad magic");
  r.page_count = util::decode_fixed64(f.data() + 16);
  const PageId head = util::decode_fixed64(f.data() + 24);
  if (f.size() < r.page_count * kPageSize) {
    r.problems.push_back(fmt::format("file of {} bytes holds fewer than {} pages", f.size(), r.page_count));
    return r;
  }
  auto type_of = [&](PageId id) { return static_cast<uint8_t>(f[id * kPageSize + 24]); };
  std::set<PageId> type0;
  for (PageId id = 1; id < r.page_count; ++id) {
    if (type_of(id) == kPageTypeFree) type0.insert(id);
  }
  for (PageId id = head; id != 0;) {
    if (id >= r.page_count) {
      r.problems.push_back(fmt::format("free list reaches page {} beyond count {}", id, r.page_count));
      break;
    }
    if (!r.free_pages.insert(id).second) {
      r.problems.push_back(fmt::format("free list cycles at page {}", id));
      break;
    }
    if (type_of(id) != kPageTypeFree) {
      r.problems.push_back(fmt::format("free list holds live page {}", id));
      break;
    }
    id = util::decode_fixed64(f.data() + id * kPageSize + kPageHeaderSize);
  }
  if (r.free_pages != type0) {
    r.problems.push_back(fmt::format("free list has {} pages, file has {} free pages", r.free_pages.size(),
                                     type0.size()));
  }
  return r;
}

// "" when every byte of the log belongs to a whole, decodable record.
inline std::string check_wal_file(std::string_view f) {
  auto scan = scan_wal_image(f, true, true);
  if (!scan.has_value()) return scan.error().to_string();
  if (scan->valid_end != f.size()) {
    return fmt::format("log decodes to byte {} of {}", scan->valid_end, f.size());
  }
  return "";
}

}  // namespace zorvadb::storage::check
