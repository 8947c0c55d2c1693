// BufferPool: the storage engine's cache of pages.db pages, with pin counts,
// dirty flags and clock (second-chance) replacement.
//
// States of a frame:
//   EMPTY    no page                     -> CLEAN by a fetch (miss)
//   CLEAN    holds the disk image        -> DIRTY by update_page or a dirty
//                                           unpin; -> EMPTY by invalidate;
//                                           -> another page by eviction
//   DIRTY    holds a newer image         -> CLEAN by flush_all or the victim
//                                           write-back; -> EMPTY by
//                                           invalidate (the change is dropped)
//
// Invariants:
//   1. A page id maps to at most one frame, and a frame reached through the
//      page table holds that page.
//   2. Every image handed out is a copy; nothing outside sees a frame.
//   3. A frame is written back only while it holds a page; when the read of
//      a page fails after its victim was dropped, the frame is left EMPTY,
//      so it can never be written back or found for its former page.
//   4. The pool never syncs and never takes another lock while holding its
//      own; the engine calls fetch_page, flush_all and invalidate under its
//      page mutex (page mutex first, pool mutex second).
//
// Thread safety: every method is safe to call concurrently; one mutex
// guards the whole pool, held across the disk reads and writes of a miss or
// a flush.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "zorvadb/core/error.h"
#include "zorvadb/storage/page.h"

namespace zorvadb::storage {

class BufferPool {
 public:
  // An empty pool of at most `capacity` frames. Precondition: capacity > 0
  // ("buffer pool capacity must be > 0" aborts otherwise).
  explicit BufferPool(size_t capacity);

  // A copy of the page, pinned (each fetch needs one unpin). A miss reads
  // the page through `pm` (range and checksum checked) into a free, new or
  // clock-chosen frame, writing a dirty victim back first. Errors: Storage
  // "buffer pool full: all pages are pinned"; page-file errors unchanged.
  Result<Page> fetch_page(PageId id, PageManager& pm);
  // Drops one pin (an extra unpin is not an error); `dirty` marks the frame
  // dirty, it never clears it. Errors: Storage "page {} not in buffer pool".
  Result<> unpin_page(PageId id, bool dirty);
  // Replaces the cached image and marks it dirty; pins and reference bit
  // unchanged. Errors: Storage "page {} not in buffer pool".
  Result<> update_page(PageId id, const Page& page);
  // Copies the first `n` bytes of the cached image of `id` (n <= kPageSize)
  // to `out` and returns true; false, copying nothing, when the page is not
  // cached. Pins and reference bits are left alone: scans read around the
  // pool, so that a pass over the whole file neither evicts the working set
  // nor pays a copy into a frame for every page.
  bool copy_cached(PageId id, char* out, size_t n = kPageSize) const;
  // Forgets the cached image without writing it; an uncached id is ignored.
  void invalidate(PageId id);
  // Writes every dirty frame, in frame order, and marks it clean. The first
  // write error is returned at once, leaving that frame and later ones
  // dirty. Nothing is synced.
  Result<> flush_all(PageManager& pm);

  // Introspection for tests.
  size_t frame_count() const;
  std::optional<uint32_t> pin_count(PageId id) const;
  bool is_dirty(PageId id) const;

 private:
  struct Frame {
    std::optional<PageId> page_id;
    Page page;
    uint32_t pin_count = 0;
    bool dirty = false;
    bool referenced = false;
  };

  Result<size_t> choose_frame();

  mutable std::mutex mu_;
  std::vector<Frame> frames_;
  std::unordered_map<PageId, size_t> page_table_;
  size_t clock_hand_ = 0;
  const size_t capacity_;
};

}  // namespace zorvadb::storage
