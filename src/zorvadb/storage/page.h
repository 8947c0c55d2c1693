// The page file pages.db: fixed 65536-byte pages, one memory record each.
//
// Every integer is little-endian. Page n occupies bytes [n * 65536,
// (n + 1) * 65536). Page 0 starts with the file header; its other 65504
// bytes are zero:
//
//   offset width field
//   0      8     magic           0x5A4F525641444231 ("ZORVADB1" reversed on disk)
//   8      4     version         1
//   12     4     reserved        written 0, never read
//   16     8     page_count      pages in the file, page 0 included
//   24     8     free_list_head  first free page, 0 = empty list
//
// Every other page has a 32-byte header and a 65504-byte data area:
//
//   0  8 page_id   25 7 padding (0)
//   8  8 lsn       32 65504 data
//   16 4 checksum  (CRC-32 of page_id, lsn, free_space, reserved,
//   20 2 free_space             page_type and data, in that order;
//   22 2 reserved               0 = not computed, never checked)
//   24 1 page_type (0 free, 1 data; 2 and 3 count as live)
//
// A data page holds a 32-bit length L (1..65500) and L bytes of compact JSON;
// a free page holds the id of the next free page in its first 8 data bytes.
//
// Invariants (PageManager):
//   1. The in-memory page_count and free_list_head equal the header on disk
//      after every successful open, free, extend, reload and rebuild, and
//      after allocate_pages once its write_allocation succeeded. A failed
//      header write leaves memory ahead of the file until the next
//      reload_header.
//   2. The file only grows. Pages at or beyond page_count are never read.
//   3. Nothing here syncs except sync() and the creation of a new file; the
//      storage engine decides when pages.db is durable and relies on the
//      write-ahead log for everything written since.
//   4. A new file becomes visible complete or not at all: page 0 is written
//      whole, the file synced, then its directory. A page 0 whose header
//      bytes are all zero (or a file shorter than a header) is a file that
//      was never set up and is initialised again.
//   5. allocate_page never hands out a page that is not verifiably free: a
//      popped list head must be a free page whose link is 0 or another page
//      in range; otherwise the list is rebuilt from the page types first.
//
// Thread safety: PageManager has no lock of its own; the storage engine
// calls it under its page mutex. Calls documented as "shared-safe" may run
// on several threads at once (under a shared hold), as long as no other
// call runs beside them. Page is a plain value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvadb/core/error.h"
#include "zorvadb/core/types.h"
#include "zorvadb/util/env.h"

namespace zorvadb::storage {

inline constexpr size_t kPageSize = 65536;
inline constexpr size_t kPageHeaderSize = 32;
inline constexpr size_t kPageDataSize = kPageSize - kPageHeaderSize;  // 65504
inline constexpr size_t kFileHeaderSize = 32;
inline constexpr uint64_t kPageFileMagic = 0x5A4F525641444231ULL;
inline constexpr uint32_t kPageFileVersion = 1;
inline constexpr const char* kPageFileName = "pages.db";

inline constexpr uint8_t kPageTypeFree = 0;
inline constexpr uint8_t kPageTypeData = 1;

// One owned 65536-byte page image. Copies are deep; a moved-from Page is
// empty and must not be used again.
class Page {
 public:
  // A page of zeros.
  Page();
  Page(const Page& other);
  Page& operator=(const Page& other);
  Page(Page&&) noexcept = default;
  Page& operator=(Page&&) noexcept = default;

  // A data page holding `record` (length prefix included) at the start of
  // the data area, the rest zero, with its checksum computed.
  // Precondition: record.size() <= kPageDataSize.
  static Page data_page(PageId id, uint64_t lsn, std::string_view record, uint16_t reserved = 0);
  // The bytes of data_page(id, lsn, record, reserved) up to the end of the
  // record; every byte after them in that page is zero. Saves building a
  // 64 KiB image for a page written at the end of the file.
  static std::string data_page_head(PageId id, uint64_t lsn, std::string_view record,
                                    uint16_t reserved = 0);
  // A free page linking to `next` (0 ends the list); no checksum.
  static Page free_page(PageId id, PageId next);
  // A page just appended for a new record: type 1, all data zero, no
  // checksum.
  static Page empty_data_page(PageId id);

  char* bytes() { return buf_.get(); }
  const char* bytes() const { return buf_.get(); }
  std::string_view view() const { return {buf_.get(), kPageSize}; }
  std::string_view data() const { return {buf_.get() + kPageHeaderSize, kPageDataSize}; }

  uint64_t page_id() const;
  uint64_t lsn() const;
  uint32_t checksum() const;
  uint16_t free_space() const;
  uint16_t reserved() const;
  uint8_t page_type() const;
  // The first 8 data bytes: the next free page of a free page.
  uint64_t free_link() const;

  void set_page_id(uint64_t v);
  void set_lsn(uint64_t v);
  void set_checksum(uint32_t v);
  void set_free_space(uint16_t v);
  void set_reserved(uint16_t v);
  void set_page_type(uint8_t v);

  // CRC-32 over page_id, lsn, free_space, reserved, page_type and data;
  // neither the checksum field nor the padding is covered.
  static uint32_t compute_checksum(const Page& page);
  // The same over a page image held elsewhere (kPageSize bytes).
  static uint32_t compute_checksum(const char* image);
  // The same over an image whose bytes from `n` on (n >= kPageHeaderSize)
  // are zeros, reading only the first n.
  static uint32_t compute_checksum(const char* image, size_t n);
  // Fields of a page image held elsewhere (at least kPageHeaderSize bytes,
  // plus 4 for the record length).
  static uint32_t checksum_of(const char* image);
  static uint8_t page_type_of(const char* image);
  static uint32_t record_length_of(const char* image);

  bool operator==(const Page& other) const;

 private:
  std::unique_ptr<char[]> buf_;
};

// What a read that does not insist on a sound page found.
enum class RawPageState {
  kOk,           // a whole page whose checksum is 0 or matches
  kShort,        // the file ends inside (or before) the page
  kBadChecksum,  // a whole page whose non-zero checksum differs
};

struct RawPage {
  RawPageState state;
  Page page;  // what was read; zero-filled past the end of the file
};

// pages.db in a directory as PageManager::open would find it, read without
// changing anything.
struct PageFileProbe {
  bool exists = false;
  uint64_t size = 0;
  // Open would set it up as a new, empty file: missing, shorter than its
  // header, or with a header of zero bytes only.
  bool blank = true;
  // The header's page count, when its magic number is right.
  std::optional<uint64_t> page_count;
};
Result<PageFileProbe> probe_page_file(util::Env* env, const std::string& dir);

// The open pages.db with its header values. Movable, not copyable.
class PageManager {
 public:
  // Opens pages.db in `dir`, creating it (page 0 written, file and directory
  // synced) when it is missing, empty or was never set up (see
  // page_file_has_header). Errors: Io; Storage "invalid page file magic
  // number", "unsupported page file version: {}", "invalid page file
  // header" (a page count of 0), each followed by " in <path of pages.db>".
  // A free list head at or beyond the page count is repaired by rebuilding
  // the list (WARN).
  static Result<PageManager> open(util::Env* env, const std::string& dir);

  // A copy of page `id`. Errors: Storage "page {} out of range (count={})"
  // for id >= page_count; Io for a failed or short read; Storage "page {}
  // checksum mismatch (stored={:#x}, computed={:#x}) in <path>".
  Result<Page> read_page(PageId id);
  // As read_page, into `out` (room for kPageSize bytes), with the same
  // checks and errors; what `out` holds after an error is unspecified. Lets
  // a reader reuse one buffer instead of a fresh zeroed page per read.
  Result<> read_page_to(PageId id, char* out);
  // As read_page_to for a reader of the page's header and record only:
  // when the record ends early in the page and the file system reports the
  // rest of the page as a hole, that rest is neither read nor copied (it
  // reads as zeros, and the checksum is computed so), and what `out` holds
  // there is unspecified. Same checks and errors. Shared-safe.
  Result<> read_record_page_to(PageId id, char* out);
  // read_record_page_to in two steps, for a caller that holds a lock over
  // the reads but not over the checks: the reads, returning how many
  // leading bytes of `out` make the image (the rest reads as zeros), with
  // the range and read errors; then check_record_page, the checksum check
  // of such an image (it reads only the file's path, which never changes,
  // so needs no lock). The reads are shared-safe.
  Result<size_t> read_record_page_unchecked(PageId id, char* out);
  Result<> check_record_page(PageId id, const char* image, size_t n) const;
  // Reads a page without failing on a short file or a bad checksum (only a
  // failed read call is an error). No range check.
  Result<RawPage> read_page_raw(PageId id);
  // The first `n` bytes of page `id` (n <= kPageSize); returns the bytes
  // read. No range or checksum check.
  Result<size_t> read_page_prefix(PageId id, char* out, size_t n);
  // read_page_prefix unless the bytes are not in memory yet (nullopt); a
  // caller with many such pages hints will_read_prefix for all of them and
  // then reads them, so their reads are in flight together.
  std::optional<Result<size_t>> read_page_prefix_unless_waiting(PageId id, char* out, size_t n);
  void will_read_prefix(PageId id, size_t n);
  // A hint that the records of `ids` will be read soon: for each page in
  // range that this manager has not read, written or hinted since open,
  // the file system is asked for the start of the page (where a record's
  // header and most records lie), so that the reads of pages not in memory
  // are in flight together. A page already met is skipped: it was in
  // memory then and very likely still is, so a warm cache pays no call.
  // The pages met are kept as one bit per page (page_count / 8 bytes at
  // most). Changes nothing a read returns. Shared-safe.
  void will_read_records(std::span<const PageId> ids);
  // The length of pages.db. Errors: Io.
  Result<uint64_t> file_size();
  // Writes all 65536 bytes at id * 65536. No range check, no checksum, no
  // sync. Extends the file when id lies at or beyond its end.
  Result<> write_page_raw(PageId id, const Page& page);

  // A page for a new record: a checked pop of the free list, else a page
  // appended at the end (written as an empty data page). The header is
  // rewritten before it returns.
  // With fill false an appended page is only counted, not written: the
  // caller writes or frees it before anything else reads the file (a crash
  // in between leaves a file shorter than its count, which recovery
  // repairs). This saves writing 64 KiB of zeros that the record's image
  // overwrites at once.
  Result<PageId> allocate_page(bool fill = true);
  // `count` pages for the records of one change (the engine's stores, under
  // its page mutex), as `count` unfilled allocate_page calls would give them
  // (free-list pages first, most recently freed first, then new pages
  // counted at the end), in memory only: the header on disk keeps the old
  // count and list head until the caller, having logged the records and
  // written the pages, calls write_allocation (or gives the pages back with
  // abandon_allocation). So the header never counts a page the file lacks
  // and never skips a free page whose record did not reach the log: a file
  // shorter than its count is always damage, never a crash. Pages popped
  // here stay free pages on disk until the caller writes them, so a damaged
  // list met after the first pop is not rebuilt now (a rebuild would link
  // those pages again and hand them out twice): the remaining pages are
  // appended and the next allocation repairs the list. A rebuild needed
  // for the first pop is written at once. On an error nothing is allocated
  // (memory as before).
  Result<std::vector<PageId>> allocate_pages(size_t count);
  // Writes the header of the allocations made since the header was last
  // written. Errors: Io (memory stays ahead of the file, as for any failed
  // header write).
  Result<> write_allocation() { return write_header(); }
  // Forgets the allocations made since the header was last written or read:
  // nothing of them reached the file.
  void abandon_allocation() {
    page_count_ = header_page_count_;
    free_list_head_ = header_free_list_head_;
  }
  // The page images of a store, each given by its head (data_page_head:
  // the rest of the page is zero). A page that lies within the file is
  // written whole, so none of its old bytes survive; a page at or beyond
  // its end is written up to the end of its head only, and the file is
  // grown once at the end to cover the last such page (the rest reads as
  // zeros). Same file content as write_page_raw of each full image. No
  // sync. A failure can leave some pages written and the file short of
  // them; the caller's log records repair both.
  struct PageHead {
    PageId id;
    std::string_view head;
  };
  Result<> write_data_pages(std::span<const PageHead> pages);
  // Makes `id` a free page at the head of the list and rewrites the header.
  // Errors: Storage "page {} out of range (count={})" for id 0 or id >=
  // page_count. The caller passes a page that is not already free.
  Result<> free_page(PageId id);
  // Appends empty data pages until `id` < page_count, then rewrites the
  // header; nothing when id is already in range. Used by recovery, which
  // must not take pages off the free list.
  Result<> extend_to(PageId id);

  // Rereads page_count and free_list_head. Errors: Io; Storage "invalid
  // page file magic on reload"; "invalid page file header" for count 0
  // (both followed by " in <path>").
  Result<> reload_header();
  // Recomputes the free list from the page types, from the last page down
  // to 1: type 1 to 3 is live; types 0 and 4 to 255 and pages cut short by
  // the end of the file become free pages, each linking to the next higher
  // free page. A page with a bad checksum is left alone (WARN when its type
  // would have freed it). Of a live page only the header and record length
  // are read. Rewrites the header. Errors: Io.
  // With reclaim_empty, data pages that never received a record (length 0:
  // appended by a change that did not reach the log, or by recovery to
  // fill a gap) are freed too; only valid when no change is in flight.
  // Pages in `keep` (sorted) stay out of the list whatever the file holds:
  // their images wait in memory to be written.
  Result<> rebuild_free_list(bool reclaim_empty = false, std::span<const PageId> keep = {});
  // Counts pages up to `id` in memory only, for an image that waits in
  // memory; the header counts them once write_allocation succeeds.
  void count_in_memory(PageId id) { page_count_ = std::max<uint64_t>(page_count_, id + 1); }

  // Full device sync of pages.db.
  Result<> sync();
  // The page count of the header as last made durable: by sync, by the
  // set-up of a new file, or as found at open (see open). The file holds
  // at least this many whole pages whenever the storage engine syncs it.
  uint64_t synced_page_count() const { return synced_page_count_; }
  // The number of whole pages the file holds (page 0 included).
  Result<uint64_t> whole_pages();

  uint64_t page_count() const { return page_count_; }
  PageId free_list_head() const { return free_list_head_; }

 private:
  PageManager(std::unique_ptr<util::File> file, std::string path)
      : file_(std::move(file)), path_(std::move(path)) {}
  Result<> write_header();
  // The rest of page `id` from byte `have` (the bytes before it already in
  // `out`), with the whole-page check of read_page_to.
  Result<> read_rest(PageId id, char* out, size_t have);
  // The checksum check of an image whose bytes from `n` on are zeros.
  Result<> check_checksum(PageId id, const char* image, size_t n) const;
  // Writes page `id` as an empty data page.
  Result<> append_empty_page(PageId id);
  Result<> initialise(util::Env* env, const std::string& dir);
  // Marks page `id` as met (read or written); returns whether it was.
  bool meet(PageId id);
  // meet for shared-safe calls: the bits are set atomically, and a page
  // beyond the bits sized so far (one allocated since the last exclusive
  // call) is left unmarked, which costs at most a repeated hint.
  bool meet_shared(PageId id);
  // Sizes the bits for every page counted.
  void size_met();

  std::unique_ptr<util::File> file_;
  std::string path_;  // for errors
  uint64_t page_count_ = 1;
  PageId free_list_head_ = 0;
  // The values in the header on disk, as last written or read.
  uint64_t header_page_count_ = 1;
  PageId header_free_list_head_ = 0;
  uint64_t synced_page_count_ = 1;
  // One bit per page read, written or hinted since open (see
  // will_read_records).
  std::vector<uint64_t> met_;
};

}  // namespace zorvadb::storage
