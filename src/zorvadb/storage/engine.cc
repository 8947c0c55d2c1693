#include "zorvadb/storage/engine.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <shared_mutex>

#include <fmt/format.h>

#include "zorvadb/storage/record.h"
#include "zorvadb/util/coding.h"
#include "zorvadb/util/log.h"

namespace zorvadb::storage {

namespace {

constexpr const char* kTarget = "zorvadb_storage::engine";

ZorvaError not_a_data_page(PageId id) {
  return ZorvaError::Storage(fmt::format("page {} is not a data page", id));
}

// Short enough to need no allocation of its own.
ZorvaError out_of_memory() { return ZorvaError::ResourceExhausted("out of memory"); }

// The first `n` bytes of the image a waiting page stands for.
void copy_unapplied(const UnappliedPage& u, char* out, size_t n) {
  std::memset(out, 0, n);
  if (u.head.empty()) {
    // A free page ending the list: its id, and zeros (type 0).
    if (n >= 8) util::encode_fixed64(out, u.page);
    return;
  }
  std::memcpy(out, u.head.data(), std::min(n, u.head.size()));
}

// Pages a record scan reads per hold of the page lock.
constexpr size_t kScanChunkPages = 16;
// Pages whose id probes an id scan takes per hold of the page mutex.
constexpr size_t kIdScanBatch = 256;
// What an id scan reads of a page: the header, the record length and
// {"id":"<36-character UUID>" (80 bytes), rounded up.
constexpr size_t kIdProbeBytes = 128;

// The record of a data page image, checked as load documents it.
Result<std::string_view> record_json(PageId id, const char* image) {
  if (Page::page_type_of(image) != kPageTypeData) return Err(not_a_data_page(id));
  const uint32_t len = Page::record_length_of(image);
  if (len == 0 || len > kMaxRecordJson) {
    return Err(ZorvaError::Storage(fmt::format("invalid memory node length prefix: {}", len)));
  }
  return std::string_view(image + kPageHeaderSize + 4, len);
}

Result<std::string_view> record_json(PageId id, const Page& page) {
  return record_json(id, page.bytes());
}

// Whether a page's record belongs to memory `id`. The writer always puts the
// id first, so the prefix answers almost every case without a parse.
bool page_holds(PageId page_id, const Page& page, const MemoryId& id) {
  auto json = record_json(page_id, page);
  if (!json.has_value()) return false;
  const std::string prefix = fmt::format("{{\"id\":\"{}\"", id.to_string());
  if (json->substr(0, prefix.size()) == prefix) return true;
  auto node = decode_memory_record(*json);
  return node.has_value() && node->id == id;
}

}  // namespace

Result<std::string> encode_memory_record(const MemoryNode& node) {
  ZORVA_ASSIGN_OR_RETURN(std::string json, memory_to_json(node));
  if (json.size() > kMaxRecordJson) {
    return Err(ZorvaError::CapacityExceeded(
        fmt::format("memory node serialized to {} bytes (max {})", json.size(), kMaxRecordJson)));
  }
  std::string record;
  record.reserve(4 + json.size());
  util::put_fixed32(&record, static_cast<uint32_t>(json.size()));
  record.append(json);
  return record;
}

StorageEngine::WalLockGuard::~WalLockGuard() {
  if (engine_ != nullptr) util::log_if_error(engine_->wal_.unlock(), kTarget, "WAL unlock");
}

StorageEngine::StorageEngine(std::string dir, StorageOptions options,
                             std::unique_ptr<util::FileLock> lock, PageManager pages, Wal wal)
    : dir_(std::move(dir)),
      options_(options),
      dir_lock_(std::move(lock)),
      wal_(std::move(wal)),
      pages_(std::move(pages)),
      pool_(options.buffer_pool_capacity) {
  // A rewrite waiting for its sync is noted after its commit, when nothing
  // may allocate.
  unsynced_.reserve(max_unsynced_updates());
}

StorageEngine::~StorageEngine() = default;

Result<std::unique_ptr<StorageEngine>> StorageEngine::open(const std::string& dir,
                                                           StorageOptions options) {
  util::Env* env = options.env;
  const bool existed = env->dir_exists(dir);
  ZORVA_TRY(env->create_dirs(dir));
  if (!existed) ZORVA_TRY(env->sync_dir(util::parent_dir(dir)));

  auto locked = env->try_lock_file(util::join_path(dir, kLockFileName));
  if (!locked.has_value()) {
    if (locked.error().would_block) {
      return Err(ZorvaError::Storage(
          fmt::format("database directory {} is locked by another process", dir)));
    }
    return Err(ZorvaError::Storage(
        fmt::format("failed to lock database directory {}: {}", dir, locked.error().error.detail())));
  }
  std::unique_ptr<util::FileLock> lock = std::move(locked).value();
  ZORVA_TRY(env->sync_dir(dir));  // the LOCK entry
  if (options.check_before_open) ZORVA_TRY(options.check_before_open());
  // Run once: it may refer to its caller's frame.
  options.check_before_open = nullptr;

  ZORVA_ASSIGN_OR_RETURN(PageManager pages, PageManager::open(env, dir));
  ZORVA_ASSIGN_OR_RETURN(Wal wal, Wal::open(env, dir));
  const uint64_t wal_end = wal.end_offset();
  std::unique_ptr<StorageEngine> engine(
      new StorageEngine(dir, options, std::move(lock), std::move(pages), std::move(wal)));
  // Recovery empties a log that named any page; one it leaves holds none.
  engine->wal_applied_end_ = wal_end;
  ZORVA_ASSIGN_OR_RETURN(engine->recovered_, engine->recover());
  if (engine->recovered_ > 0) {
    ZORVA_LOG(INFO, kTarget, "storage engine opened with WAL recovery recovered={} path={}",
              engine->recovered_, dir);
  } else {
    ZORVA_LOG(INFO, kTarget, "storage engine opened path={}", dir);
  }
  return engine;
}

Result<> StorageEngine::check_open() const {
  if (closed_.load()) return Err(ZorvaError::Storage("storage engine is closed"));
  return {};
}

Result<StorageEngine::WalLockGuard> StorageEngine::begin_write(bool reload_header) {
  ZORVA_TRY(check_open());
  ZORVA_TRY(wal_.lock());
  WalLockGuard guard(this);
  // Before the header is reread: the waiting pages' allocation is in memory
  // only until they are written.
  ZORVA_TRY(settle_unapplied_locked());
  if (reload_header) ZORVA_TRY(pages_.reload_header());
  ZORVA_TRY(wal_.reload_lsn());
  return guard;
}

const UnappliedPage* StorageEngine::unapplied_of(PageId page_id) const {
  if (unapplied_.empty()) return nullptr;
  auto it = std::lower_bound(unapplied_.begin(), unapplied_.end(), page_id,
                             [](const UnappliedPage& u, PageId p) { return u.page < p; });
  return it != unapplied_.end() && it->page == page_id ? &*it : nullptr;
}

Result<> StorageEngine::settle_unapplied_locked() {
  if (unapplied_.empty()) return {};
  const bool retried = unapplied_failed_;
  // Until a write of them succeeds, the pages are ones whose write failed.
  unapplied_failed_ = true;
  try {
    std::vector<PageManager::PageHead> writes;
    for (const UnappliedPage& u : unapplied_) {
      if (!u.head.empty()) writes.push_back({u.page, u.head});
    }
    if (!writes.empty()) {
      ZORVA_TRY(pages_.write_data_pages(writes));
      ZORVA_TRY(pages_.write_allocation());
    }
    // Again after a failure halfway is sound: a free page that no header
    // links yet is written and linked again.
    for (const UnappliedPage& u : unapplied_) {
      if (u.head.empty()) ZORVA_TRY(pages_.free_page(u.page));
    }
  } catch (const std::bad_alloc&) {
    return Err(out_of_memory());
  }
  if (retried) {
    ZORVA_LOG(INFO, kTarget, "wrote committed pages that had failed to reach pages.db pages={}",
              unapplied_.size());
  }
  unapplied_.clear();
  unapplied_failed_ = false;
  return {};
}

Result<uint64_t> StorageEngine::log_change_locked(const std::function<Result<uint64_t>()>& append,
                                                  bool sync) {
  const uint64_t start = wal_.end_offset();
  Result<uint64_t> lsn = Err(out_of_memory());
  try {
    lsn = append();
  } catch (const std::bad_alloc&) {
    // Whole records of the change may be in the file: a later sync would
    // commit what this call reports as failed.
    (void)wal_.rollback_to(start);
  }
  if (!lsn.has_value() || !sync) return lsn;
  ZORVA_TRY(sync_log_locked());
  return lsn;
}

void StorageEngine::apply_committed_locked(std::vector<UnappliedPage> pages, bool write_now) {
  unapplied_ = std::move(pages);
  if (!write_now) return;
  // The change holds: a failure here is left to the next write, checkpoint
  // or close (the log keeps its records until then).
  Result<> r = Err(out_of_memory());
  try {
    r = settle_unapplied_locked();
    if (!r.has_value()) {
      ZORVA_LOG(WARN, kTarget,
                "committed change not yet written to pages.db; the next write retries it: {}",
                r.error().to_string());
    }
  } catch (...) {
  }
}

Result<std::vector<PageId>> StorageEngine::store_records_locked(
    const std::vector<std::string>& records, bool write_pages) {
  // Allocated in memory only: the pages are written after the log sync and
  // the header after the pages, so a crash anywhere leaves a header that
  // counts no page the file lacks unless the log names it.
  ZORVA_ASSIGN_OR_RETURN(std::vector<PageId> ids, pages_.allocate_pages(records.size()));
  // The images are made before the commit (invariant 2); the log assigns
  // the LSNs from next_lsn on.
  std::vector<UnappliedPage> images;
  try {
    images.reserve(records.size());
    const uint64_t first = wal_.next_lsn();
    for (size_t i = 0; i < records.size(); ++i) {
      images.push_back({ids[i], Page::data_page_head(ids[i], first + i, records[i])});
    }
    std::sort(images.begin(), images.end(),
              [](const UnappliedPage& a, const UnappliedPage& b) { return a.page < b.page; });
  } catch (const std::bad_alloc&) {
    pages_.abandon_allocation();
    return Err(out_of_memory());
  }
  auto lsn = log_change_locked(
      [&] { return wal_.append_batch(WalEntryType::PageWrite, ids, records); }, true);
  if (!lsn.has_value()) {
    pages_.abandon_allocation();
    return Err(std::move(lsn).error());
  }
  for (PageId id : ids) pool_.invalidate(id);
  apply_committed_locked(std::move(images), write_pages);
  return ids;
}

void StorageEngine::maybe_auto_checkpoint() {
  bool over;
  {
    std::lock_guard log_lock(log_mu_);
    over = wal_.file_size() > options_.auto_checkpoint_bytes;
  }
  if (over) {
    auto r = checkpoint();
    if (!r.has_value()) {
      ZORVA_LOG(WARN, kTarget, "auto-checkpoint failed: {}", r.error().to_string());
    }
  }
}

Result<PageId> StorageEngine::store_memory(const MemoryNode& node) {
  ZORVA_ASSIGN_OR_RETURN(std::string record, encode_memory_record(node));
  return store_one(std::move(record), /*write_page=*/true);
}

Result<PageId> StorageEngine::store_record(std::string record) {
  return store_one(std::move(record), /*write_page=*/false);
}

Result<PageId> StorageEngine::store_one(std::string record, bool write_page) {
  const size_t bytes = record.size() - 4;
  PageId id;
  {
    std::lock_guard log_lock(log_mu_);
    std::lock_guard page_lock(page_mu_);
    ZORVA_ASSIGN_OR_RETURN(WalLockGuard guard, begin_write(true));
    std::vector<std::string> records;
    records.push_back(std::move(record));
    ZORVA_ASSIGN_OR_RETURN(std::vector<PageId> ids, store_records_locked(records, write_page));
    id = ids[0];
  }
  maybe_auto_checkpoint();
  ZORVA_LOG(INFO, kTarget, "stored memory node page_id={} bytes={}", id, bytes);
  return id;
}

Result<> StorageEngine::settle_pages() {
  std::lock_guard log_lock(log_mu_);
  std::lock_guard page_lock(page_mu_);
  if (unapplied_.empty()) return {};
  ZORVA_TRY(check_open());
  ZORVA_TRY(wal_.lock());
  WalLockGuard guard(this);
  return settle_unapplied_locked();
}

Result<> StorageEngine::make_log_room() {
  std::lock_guard log_lock(log_mu_);
  const uint64_t step = options_.log_room_bytes;
  // Most stores find room enough: no lock call for them.
  if (step == 0 || wal_.room() >= step / 4) return {};
  ZORVA_TRY(check_open());
  ZORVA_TRY(wal_.lock());
  WalLockGuard guard(this);
  return wal_.make_room(step / 4, step);
}

Result<std::vector<PageId>> StorageEngine::store_memory_batch(
    const std::vector<MemoryNode>& nodes) {
  std::vector<std::string> records;
  records.reserve(nodes.size());
  for (const MemoryNode& n : nodes) {
    ZORVA_ASSIGN_OR_RETURN(std::string r, encode_memory_record(n));
    records.push_back(std::move(r));
  }
  std::vector<PageId> ids;
  {
    std::lock_guard log_lock(log_mu_);
    std::lock_guard page_lock(page_mu_);
    ZORVA_ASSIGN_OR_RETURN(WalLockGuard guard, begin_write(true));
    ZORVA_ASSIGN_OR_RETURN(ids, store_records_locked(records));
  }
  maybe_auto_checkpoint();
  ZORVA_LOG(INFO, kTarget, "stored memory batch count={}", ids.size());
  return ids;
}

Result<> StorageEngine::update_memory(PageId page_id, const MemoryNode& node) {
  return update_record(page_id, node, true);
}

Result<> StorageEngine::update_memory_unsynced(PageId page_id, const MemoryNode& node) {
  return update_record(page_id, node, false);
}

size_t StorageEngine::max_unsynced_updates() const {
  return std::min<size_t>(64, options_.buffer_pool_capacity / 8);
}

Result<> StorageEngine::update_record(PageId page_id, const MemoryNode& node, bool sync) {
  ZORVA_ASSIGN_OR_RETURN(std::string record, encode_memory_record(node));
  std::lock_guard log_lock(log_mu_);
  std::lock_guard page_lock(page_mu_);
  ZORVA_ASSIGN_OR_RETURN(WalLockGuard guard, begin_write(false));
  if (page_id == 0) return Err(not_a_data_page(page_id));
  const bool defer = !sync && max_unsynced_updates() > 0;
  // The pins of waiting rewrites are bounded: the one beyond waits for no
  // one.
  if (defer && unsynced_.size() >= max_unsynced_updates()) ZORVA_TRY(sync_log_locked());
  ZORVA_ASSIGN_OR_RETURN(Page page, pool_.fetch_page(page_id, pages_));
  if (!page_holds(page_id, page, node.id)) {
    (void)pool_.unpin_page(page_id, false);
    return Err(ZorvaError::NotFound(node.id));
  }
  // The new image is made before the commit (invariant 2).
  std::optional<Page> image;
  try {
    image.emplace(Page::data_page(page_id, wal_.next_lsn(), record, page.reserved()));
  } catch (const std::bad_alloc&) {
    (void)pool_.unpin_page(page_id, false);
    return Err(out_of_memory());
  }
  auto lsn = log_change_locked(
      [&] { return wal_.append(WalEntryType::PageWrite, page_id, record); }, !defer);
  if (!lsn.has_value()) {
    (void)pool_.unpin_page(page_id, false);
    return Err(std::move(lsn).error());
  }
  // The frame is pinned and the page mutex held, so it is still cached.
  if (auto u = pool_.update_page(page_id, *image); !u.has_value()) {
    // Not possible while pinned; were it, reads would see the old image
    // until the next open replays the record.
    wal_.mark_failed();
  }
  const bool waiting =
      std::any_of(unsynced_.begin(), unsynced_.end(),
                  [&](const UnsyncedUpdate& u) { return u.page == page_id; });
  if (defer && !waiting) {
    // Pinned until the sync: the image may not reach pages.db before its
    // record is durable. Room was reserved: the count is bounded above.
    unsynced_.push_back({page_id, std::move(page)});
  } else {
    (void)pool_.unpin_page(page_id, true);
  }
  ZORVA_LOG(DEBUG, kTarget, "updated memory node page_id={} synced={}", page_id, !defer);
  return {};
}

DurableFiles StorageEngine::durable_files() const {
  const uint64_t synced = wal_.synced_end();
  return DurableFiles{pages_.synced_page_count(), synced > wal_applied_end_ ? synced : 0};
}

Result<> StorageEngine::report_log_shrinking() {
  if (options_.durability == nullptr) return {};
  return options_.durability->shrinking(DurableFiles{pages_.synced_page_count(), 0});
}

Result<> StorageEngine::sync_log_locked(bool report) {
  auto s = wal_.sync();
  if (!s.has_value()) {
    // The log is cut back to its last sync, without the waiting rewrites:
    // the pool goes back to the images they replaced.
    for (auto u = unsynced_.rbegin(); u != unsynced_.rend(); ++u) {
      (void)pool_.update_page(u->page, u->before);
      (void)pool_.unpin_page(u->page, false);
    }
    unsynced_.clear();
    return s;
  }
  for (const UnsyncedUpdate& u : unsynced_) (void)pool_.unpin_page(u.page, true);
  unsynced_.clear();
  if (report && options_.durability != nullptr) {
    // The sync has committed what the log held: nothing it reports may fail
    // that (a listener that runs out of memory only misses this report).
    try {
      options_.durability->synced(durable_files());
    } catch (const std::bad_alloc&) {
    }
  }
  return {};
}

Result<> StorageEngine::sync_log() {
  std::lock_guard log_lock(log_mu_);
  std::lock_guard page_lock(page_mu_);
  ZORVA_TRY(check_open());
  if (unsynced_.empty() && !wal_.failed()) return {};
  return sync_log_locked();
}

Result<> StorageEngine::delete_memory(PageId page_id) {
  std::lock_guard log_lock(log_mu_);
  std::lock_guard page_lock(page_mu_);
  ZORVA_ASSIGN_OR_RETURN(WalLockGuard guard, begin_write(true));
  if (page_id == 0) return Err(not_a_data_page(page_id));
  if (page_id >= pages_.page_count()) {
    return Err(ZorvaError::Storage(
        fmt::format("page {} out of range (count={})", page_id, pages_.page_count())));
  }
  // The type on disk is current (stores and frees write it directly); a
  // damaged data page can still be deleted.
  ZORVA_ASSIGN_OR_RETURN(RawPage raw, pages_.read_page_raw(page_id));
  if (raw.state == RawPageState::kShort || raw.page.page_type() != kPageTypeData) {
    return Err(not_a_data_page(page_id));
  }
  std::vector<UnappliedPage> freed;
  try {
    freed.push_back({page_id, {}});
  } catch (const std::bad_alloc&) {
    return Err(out_of_memory());
  }
  ZORVA_TRY(log_change_locked([&] { return wal_.append(WalEntryType::PageFree, page_id, {}); },
                              true));
  pool_.invalidate(page_id);
  apply_committed_locked(std::move(freed));
  ZORVA_LOG(INFO, kTarget, "deleted memory node page_id={}", page_id);
  return {};
}

Result<bool> StorageEngine::is_data_page(PageId page_id) {
  std::shared_lock page_lock(page_mu_);
  if (page_id == 0 || page_id >= pages_.page_count()) return false;
  if (const UnappliedPage* u = unapplied_of(page_id)) return !u->head.empty();
  char probe[kPageHeaderSize];
  if (pool_.copy_cached(page_id, probe, sizeof probe)) {
    return Page::page_type_of(probe) == kPageTypeData;
  }
  ZORVA_ASSIGN_OR_RETURN(size_t got, pages_.read_page_prefix(page_id, probe, sizeof probe));
  return got == sizeof probe && Page::page_type_of(probe) == kPageTypeData;
}

Result<> StorageEngine::read_record_image_locked(PageId page_id, char* out) {
  if (const UnappliedPage* u = unapplied_of(page_id)) {
    copy_unapplied(*u, out, kPageSize);
    return {};
  }
  if (pool_.copy_cached(page_id, out)) return {};
  return pages_.read_record_page_to(page_id, out);
}

Result<MemoryNode> StorageEngine::load_memory(PageId page_id, RecordParts parts) {
  // Read around the pool's frames: a cached image (an update not yet
  // flushed) is newer than the disk, but a page only read is not worth a
  // frame, nor the two copies of a fetch.
  std::unique_ptr<char[]> image(new char[kPageSize]);
  {
    std::shared_lock page_lock(page_mu_);
    ZORVA_TRY(read_record_image_locked(page_id, image.get()));
  }
  // What the page holds is the file's fault, and the error names the file
  // (a record that passed its checksum but does not decode is the writer's).
  auto json = record_json(page_id, image.get());
  if (!json.has_value()) {
    return Err(ZorvaError::Storage(fmt::format("{} in {}", json.error().message(),
                                               util::join_path(dir_, kPageFileName))));
  }
  return decode_memory_record(*json, parts);
}

void StorageEngine::will_load(std::span<const PageId> pages) {
  if (pages.empty()) return;
  std::shared_lock page_lock(page_mu_);
  pages_.will_read_records(pages);
}

uint64_t StorageEngine::scan_page_count() {
  std::lock_guard page_lock(page_mu_);
  // Not while pages wait: the header on disk may not count them yet.
  if (unapplied_.empty()) (void)pages_.reload_header();  // a failure keeps the count in memory
  return pages_.page_count();
}

void StorageEngine::scan_records(std::span<const PageId> pages,
                                 const std::function<void(PageId, std::string_view)>& fn) {
  std::unique_ptr<char[]> buf(new char[kScanChunkPages * kPageSize]);
  for (size_t next = 0; next < pages.size();) {
    // Each page is read as load_memory reads it: the pool's image, else its
    // header and record, the rest of the page only when the file system
    // cannot tell it is a hole. A whole-page read would copy 64 KiB for a
    // record of a few, most of the cost of a scan. One shared hold of the
    // lock per run of pages; the checksums and the decoding callbacks run
    // without it, so a scan waits only for writes.
    const size_t end = std::min(pages.size(), next + kScanChunkPages);
    // Per page: 0 for a pool image (not checked, as in load_memory), the
    // bytes to check for a read one, nullopt when it did not read.
    std::optional<size_t> checked[kScanChunkPages];
    {
      std::shared_lock page_lock(page_mu_);
      for (size_t k = next; k < end; ++k) {
        char* image = buf.get() + (k - next) * kPageSize;
        if (const UnappliedPage* u = unapplied_of(pages[k])) {
          copy_unapplied(*u, image, kPageSize);
          checked[k - next] = 0;
          continue;
        }
        if (pool_.copy_cached(pages[k], image)) {
          checked[k - next] = 0;
          continue;
        }
        auto n = pages_.read_record_page_unchecked(pages[k], image);
        checked[k - next] = n.has_value() ? std::optional<size_t>(*n) : std::nullopt;
      }
    }
    for (size_t k = next; k < end; ++k) {
      const auto& n = checked[k - next];
      const char* image = buf.get() + (k - next) * kPageSize;
      if (!n.has_value()) continue;
      if (*n != 0 && !pages_.check_record_page(pages[k], image, *n).has_value()) continue;
      auto json = record_json(pages[k], image);
      if (json.has_value()) fn(pages[k], *json);
    }
    next = end;
  }
}

std::vector<std::pair<MemoryId, PageId>> StorageEngine::scan_all_memories() {
  const uint64_t count = scan_page_count();
  std::vector<PageId> pages;
  pages.reserve(count > 0 ? count - 1 : 0);
  for (PageId id = 1; id < count; ++id) pages.push_back(id);
  std::vector<std::pair<MemoryId, PageId>> out;
  scan_records(pages, [&](PageId id, std::string_view json) {
    auto node = decode_memory_record(json);
    if (node.has_value()) out.emplace_back(node->id, id);
  });
  return out;
}

std::vector<std::pair<MemoryId, PageId>> StorageEngine::scan_memory_ids() {
  const uint64_t count = scan_page_count();
  std::vector<std::pair<MemoryId, PageId>> out;
  struct Probe {
    PageId page;
    std::optional<MemoryId> id;  // nullopt: the record must be decoded
  };
  std::vector<Probe> batch;
  batch.reserve(kIdScanBatch);
  // What each page of a batch gave; the probes are then looked at in page
  // order, whichever way they were read.
  enum class Got : uint8_t { kProbe, kSkip, kDecode, kWaiting };
  std::vector<Got> got(kIdScanBatch);
  std::vector<char> probes(kIdScanBatch * kIdProbeBytes);
  std::vector<PageId> waiting;
  for (PageId first = 1; first < count; first += kIdScanBatch) {
    const PageId last = std::min<uint64_t>(count, first + kIdScanBatch);
    batch.clear();
    {
      std::lock_guard page_lock(page_mu_);
      auto size = pages_.file_size();
      waiting.clear();
      for (PageId id = first; id < last; ++id) {
        char* probe = probes.data() + (id - first) * kIdProbeBytes;
        Got& g = got[id - first];
        g = Got::kProbe;
        if (const UnappliedPage* u = unapplied_of(id)) {
          copy_unapplied(*u, probe, kIdProbeBytes);
          continue;
        }
        if (pool_.copy_cached(id, probe, kIdProbeBytes)) continue;
        // A page cut short by the end of the file does not load.
        if (!size.has_value() || *size < (id + 1) * kPageSize) {
          g = size.has_value() ? Got::kSkip : Got::kDecode;
          continue;
        }
        auto read = pages_.read_page_prefix_unless_waiting(id, probe, kIdProbeBytes);
        if (!read.has_value()) {
          g = Got::kWaiting;
          waiting.push_back(id);
        } else if (!read->has_value() || **read < kIdProbeBytes) {
          g = Got::kDecode;
        }
      }
      // Probes not in memory (a cold cache after a restart): one read each
      // from the device, asked for together so that they overlap instead
      // of waiting one after another.
      for (PageId id : waiting) pages_.will_read_prefix(id, kIdProbeBytes);
      for (PageId id : waiting) {
        auto read = pages_.read_page_prefix(id, probes.data() + (id - first) * kIdProbeBytes,
                                            kIdProbeBytes);
        got[id - first] = read.has_value() && *read >= kIdProbeBytes ? Got::kProbe : Got::kDecode;
      }
      for (PageId id = first; id < last; ++id) {
        const char* probe = probes.data() + (id - first) * kIdProbeBytes;
        if (got[id - first] == Got::kSkip) continue;
        if (got[id - first] == Got::kDecode) {
          batch.push_back({id, std::nullopt});
          continue;
        }
        if (Page::page_type_of(probe) != kPageTypeData) continue;
        const uint32_t len = Page::record_length_of(probe);
        if (len == 0 || len > kMaxRecordJson) continue;
        const size_t avail = std::min<size_t>(len, kIdProbeBytes - kPageHeaderSize - 4);
        batch.push_back(
            {id, leading_memory_id(std::string_view(probe + kPageHeaderSize + 4, avail))});
      }
    }
    for (const Probe& p : batch) {
      if (p.id.has_value()) {
        out.emplace_back(*p.id, p.page);
        continue;
      }
      // Not written by this writer (or unreadable in part): the whole
      // record decides, as in scan_all_memories.
      auto node = load_memory(p.page);
      if (node.has_value()) out.emplace_back(node->id, p.page);
    }
  }
  return out;
}

Result<> StorageEngine::close() {
  std::lock_guard log_lock(log_mu_);
  std::lock_guard page_lock(page_mu_);
  if (closed_.load()) return {};
  // Waiting rewrites first: their images may not reach pages.db before
  // their records are durable.
  if (!unsynced_.empty()) ZORVA_TRY(sync_log_locked());
  // Pages of a committed change that could not be written before: the log
  // keeps them for the next open's recovery if they still cannot be.
  util::log_if_error(settle_unapplied_locked(), kTarget, "writing committed pages at close");
  ZORVA_TRY(pool_.flush_all(pages_));
  ZORVA_TRY(pages_.sync());
  ZORVA_TRY(sync_log_locked());
  // A closed log is its records alone; room left behind is harmless.
  util::log_if_error(wal_.drop_room(), kTarget, "cutting the log's room at close");
  {
    std::lock_guard l(lock_mu_);
    dir_lock_.reset();
  }
  closed_.store(true);
  ZORVA_LOG(INFO, kTarget, "storage engine closed");
  return {};
}

std::optional<FileSeal> StorageEngine::file_seal() {
  std::lock_guard log_lock(log_mu_);
  std::lock_guard page_lock(page_mu_);
  if (closed_.load() || !unsynced_.empty() || !unapplied_.empty() ||
      wal_.end_offset() != wal_applied_end_) {
    return std::nullopt;
  }
  auto size = pages_.file_size();
  if (!size.has_value()) return std::nullopt;
  return FileSeal{pages_.page_count(), pages_.free_list_head(), *size, wal_.end_offset(),
                  wal_.next_lsn()};
}

uint64_t StorageEngine::wal_file_size() {
  std::lock_guard log_lock(log_mu_);
  return wal_.file_size();
}

}  // namespace zorvadb::storage
