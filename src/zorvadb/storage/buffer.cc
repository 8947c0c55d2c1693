/*
 * Caches pages in a bounded set of frames, with a table from page id to frame index and clock
 * eviction. A fetch pins its page and unpinning makes it evictable again; update_page replaces the
 * cached content and marks it dirty. Dirty pages are written when their frame is reused or by
 * flush_all. The page operations hold mu_, and choose_frame runs under the lock its caller already
 * took.
 */
#include "zorvadb/storage/buffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "zorvadb/util/log.h"

namespace zorvadb::storage {

namespace {

constexpr const char* kTarget = "zorvadb_storage::buffer";

ZorvaError not_cached(PageId id) {
  return ZorvaError::Storage(fmt::format("page {} not in buffer pool", id));
}

}  // namespace

BufferPool::BufferPool(size_t capacity) : capacity_(capacity) {
  if (capacity == 0) {
    std::fputs("buffer pool capacity must be > 0\n", stderr);
    std::abort();
  }
}

// Prefers a frame emptied earlier, then grows up to capacity_, and only then looks for a victim.
// The chosen frame may still hold a page, which the caller must write out and unmap.
Result<size_t> BufferPool::choose_frame() {
  for (size_t i = 0; i < frames_.size(); ++i) {
    if (!frames_[i].page_id.has_value()) return i;
  }
  if (frames_.size() < capacity_) {
    frames_.emplace_back();
    return frames_.size() - 1;
  }
  const size_t n = frames_.size();
  // Two rounds suffice: the first may only clear referenced flags. With three unpinned, referenced
  // frames and the hand at 0, steps 0 to 2 clear them and the fourth returns frame 0.
  for (size_t examined = 0; examined < 2 * n; ++examined) {
    const size_t i = clock_hand_;
    clock_hand_ = (clock_hand_ + 1) % n;
    Frame& f = frames_[i];
    if (f.pin_count > 0) continue;
    if (f.referenced) {
      f.referenced = false;
      continue;
    }
    return i;
  }
  return Err(ZorvaError::Storage("buffer pool full: all pages are pinned"));
}

Result<Page> BufferPool::fetch_page(PageId id, PageManager& pm) {
  std::lock_guard l(mu_);
  if (auto it = page_table_.find(id); it != page_table_.end()) {
    Frame& f = frames_[it->second];
    ++f.pin_count;
    f.referenced = true;
    ZORVA_LOG(TRACE, kTarget, "buffer pool hit page_id={} frame_id={}", id, it->second);
    return f.page;
  }
  ZORVA_ASSIGN_OR_RETURN(size_t fi, choose_frame());
  Frame& f = frames_[fi];
  if (f.page_id.has_value()) {
    if (f.dirty) {
      // Written before the mapping is removed, so a failed write leaves the victim cached and
      // still dirty.
      ZORVA_TRY(pm.write_page_raw(*f.page_id, f.page));
      ZORVA_LOG(DEBUG, kTarget, "flushed dirty victim page_id={} frame_id={}", *f.page_id, fi);
    }
    page_table_.erase(*f.page_id);
    f.page_id.reset();
    f.pin_count = 0;
    f.dirty = false;
    f.referenced = false;
  }
  // If the read fails, the frame is already empty and unmapped, and the next choose_frame() can
  // take it.
  ZORVA_ASSIGN_OR_RETURN(Page p, pm.read_page(id));
  f.page = std::move(p);
  f.page_id = id;
  f.pin_count = 1;
  f.dirty = false;
  f.referenced = true;
  page_table_[id] = fi;
  ZORVA_LOG(TRACE, kTarget, "loaded page into buffer pool page_id={} frame_id={}", id, fi);
  return f.page;
}

Result<> BufferPool::unpin_page(PageId id, bool dirty) {
  std::lock_guard l(mu_);
  auto it = page_table_.find(id);
  if (it == page_table_.end()) return Err(not_cached(id));
  Frame& f = frames_[it->second];
  // An extra unpin leaves the count at 0 instead of wrapping around.
  if (f.pin_count > 0) --f.pin_count;
  // A false argument does not clear a dirty mark set earlier.
  if (dirty) f.dirty = true;
  return {};
}

Result<> BufferPool::update_page(PageId id, const Page& page) {
  std::lock_guard l(mu_);
  auto it = page_table_.find(id);
  if (it == page_table_.end()) return Err(not_cached(id));
  Frame& f = frames_[it->second];
  f.page = page;
  f.dirty = true;
  return {};
}

bool BufferPool::copy_cached(PageId id, char* out, size_t n) const {
  std::lock_guard l(mu_);
  auto it = page_table_.find(id);
  if (it == page_table_.end()) return false;
  // The length is not checked; n must not exceed the size of the page.
  std::memcpy(out, frames_[it->second].page.bytes(), n);
  return true;
}

void BufferPool::invalidate(PageId id) {
  std::lock_guard l(mu_);
  auto it = page_table_.find(id);
  if (it == page_table_.end()) return;
  Frame& f = frames_[it->second];
  // Discards the page even when it is pinned or dirty; unwritten changes are lost.
  f.page_id.reset();
  f.pin_count = 0;
  f.dirty = false;
  f.referenced = false;
  page_table_.erase(it);
  ZORVA_LOG(DEBUG, kTarget, "invalidated cached page page_id={}", id);
}

Result<> BufferPool::flush_all(PageManager& pm) {
  std::lock_guard l(mu_);
  for (Frame& f : frames_) {
    if (!f.dirty || !f.page_id.has_value()) continue;
    // The first failed write ends the flush: earlier pages are clean, and this one and later ones
    // stay dirty.
    ZORVA_TRY(pm.write_page_raw(*f.page_id, f.page));
    f.dirty = false;
  }
  ZORVA_LOG(DEBUG, kTarget, "flushed all dirty pages");
  return {};
}

size_t BufferPool::frame_count() const {
  std::lock_guard l(mu_);
  return frames_.size();
}

std::optional<uint32_t> BufferPool::pin_count(PageId id) const {
  std::lock_guard l(mu_);
  auto it = page_table_.find(id);
  if (it == page_table_.end()) return std::nullopt;
  return frames_[it->second].pin_count;
}

bool BufferPool::is_dirty(PageId id) const {
  std::lock_guard l(mu_);
  auto it = page_table_.find(id);
  return it != page_table_.end() && frames_[it->second].dirty;
}

}  // namespace zorvadb::storage
