#include "zorvadb/storage/recovery.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "zorvadb/storage/engine.h"
#include "zorvadb/util/log.h"

namespace zorvadb::storage {

namespace {
constexpr const char* kTarget = "zorvadb_storage::engine";
}  // namespace

std::vector<const WalEntry*> plan_recovery(const std::vector<WalEntry>& entries) {
  std::vector<PageId> order;
  std::unordered_map<PageId, const WalEntry*> latest;
  for (const WalEntry& e : entries) {
    if (e.entry_type != WalEntryType::PageWrite && e.entry_type != WalEntryType::PageFree) {
      continue;
    }
    auto [it, inserted] = latest.try_emplace(e.page_id, &e);
    if (inserted) {
      order.push_back(e.page_id);
    } else {
      it->second = &e;
    }
  }
  std::vector<const WalEntry*> plan;
  plan.reserve(order.size());
  for (PageId id : order) plan.push_back(latest[id]);
  return plan;
}

Result<> StorageEngine::checkpoint() {
  std::lock_guard log_lock(log_mu_);
  std::lock_guard page_lock(page_mu_);
  ZORVA_TRY(check_open());
  ZORVA_TRY(wal_.lock());
  WalLockGuard guard(this);
  ZORVA_TRY(wal_.reload_lsn());
  if (unsynced_.empty() && !replay_pending_ && unapplied_.empty() &&
      wal_.end_offset() == checkpointed_end_) {
    return {};
  }
  // Waiting rewrites first: their images may not reach pages.db before
  // their records are durable. Then the pages of a committed change that
  // did not reach pages.db: the log may lose their records only after.
  if (!unsynced_.empty()) ZORVA_TRY(sync_log_locked());
  if (replay_pending_) {
    // Recovery could not write every image the log holds: the log may
    // lose them only once they are written.
    ZORVA_ASSIGN_OR_RETURN(std::vector<WalEntry> entries, wal_.read_all_entries());
    ZORVA_ASSIGN_OR_RETURN(const Replay r, replay_locked(plan_recovery(entries)));
    if (!r.complete) {
      return Err(ZorvaError::Storage(fmt::format(
          "cannot checkpoint: {} could not be written with the log's changes",
          util::join_path(dir_, kPageFileName))));
    }
    replay_pending_ = false;
  }
  ZORVA_TRY(settle_unapplied_locked());
  ZORVA_TRY(pool_.flush_all(pages_));
  ZORVA_TRY(pages_.sync());
  ZORVA_ASSIGN_OR_RETURN(uint64_t c, wal_.append(WalEntryType::Checkpoint, 0, {}));
  // Not reported: the log is about to lose what it held.
  ZORVA_TRY(sync_log_locked(/*report=*/false));
  ZORVA_TRY(report_log_shrinking());
  ZORVA_TRY(wal_.truncate(c));
  wal_applied_end_ = checkpointed_end_ = wal_.end_offset();
  ZORVA_LOG(INFO, kTarget, "checkpoint complete lsn={}", c);
  return {};
}

Result<> StorageEngine::check_page_file_length(const std::vector<const WalEntry*>& plan) {
  ZORVA_ASSIGN_OR_RETURN(uint64_t whole, pages_.whole_pages());
  const uint64_t expected = pages_.page_count();
  if (whole >= expected) return {};
  // The header is written only after the pages it counts, and every page
  // written since the last checkpoint is in the log: a counted page that is
  // neither in the file nor in the log was cut off the file, with whatever
  // record it held.
  std::unordered_set<PageId> named;
  for (const WalEntry* e : plan) named.insert(e->page_id);
  uint64_t lost = 0;
  for (PageId id = std::max<uint64_t>(whole, 1); id < expected; ++id) lost += !named.contains(id);
  if (lost == 0) return {};
  return Err(ZorvaError::Storage(fmt::format(
      "page file {} is shorter than its header says: {} pages expected, {} found; {} missing "
      "pages are not in the log and their records cannot be restored. Restore pages.db from a "
      "backup; it was not changed",
      util::join_path(dir_, kPageFileName), expected, whole, lost)));
}

Result<StorageEngine::Replay> StorageEngine::replay_locked(
    const std::vector<const WalEntry*>& plan, std::vector<UnappliedPage>* waiting) {
  // Every image is written again even when pages.db already reads as it:
  // after a failed sync the kernel may serve pages it never wrote, and the
  // log is about to lose the only copy. A write that fails (a full disk)
  // is passed over only when the file already reads as the record says;
  // the log then stays, so the change is never left to the file alone.
  Replay r;
  for (const WalEntry* e : plan) {
    const PageId id = e->page_id;
    if (id == 0) {
      // Page 0 is the file header; no writer logs it.
      ZORVA_LOG(WARN, kTarget, "skipping WAL record for page 0 lsn={}", e->lsn);
      continue;
    }
    if (e->entry_type == WalEntryType::PageWrite) {
      pool_.invalidate(id);
      auto wait = [&](const ZorvaError& error) -> Result<> {
        if (waiting == nullptr) return Err(error);
        try {
          waiting->push_back({id, Page::data_page_head(id, e->lsn, e->payload)});
        } catch (const std::bad_alloc&) {
          return Err(ZorvaError::ResourceExhausted("out of memory"));
        }
        ZORVA_LOG(WARN, kTarget, "recovered page waits in memory page_id={}: {}", id,
                  error.to_string());
        r.complete = false;
        return {};
      };
      if (auto grown = pages_.extend_to(id); !grown.has_value()) {
        ZORVA_TRY(wait(grown.error()));
        ++r.count;
        continue;
      }
      ZORVA_ASSIGN_OR_RETURN(RawPage old, pages_.read_page_raw(id));
      const uint16_t reserved = old.state == RawPageState::kOk ? old.page.reserved() : 0;
      const Page image = Page::data_page(id, e->lsn, e->payload, reserved);
      if (auto w = pages_.write_page_raw(id, image); !w.has_value()) {
        if (old.state != RawPageState::kOk || !(old.page == image)) ZORVA_TRY(wait(w.error()));
        r.complete = false;
      }
      ++r.count;
    } else {
      if (id >= pages_.page_count()) continue;
      pool_.invalidate(id);
      ZORVA_ASSIGN_OR_RETURN(RawPage old, pages_.read_page_raw(id));
      if (auto w = pages_.write_page_raw(id, Page::free_page(id, 0)); !w.has_value()) {
        // A page the file's end cuts short counts as free, as the free
        // list's rebuild takes it.
        const bool free_already = old.state == RawPageState::kShort ||
                                  (old.state == RawPageState::kOk &&
                                   old.page.page_type() == kPageTypeFree);
        if (!free_already) return Err(w.error());
        r.complete = false;
      }
      ++r.count;
    }
  }
  std::vector<PageId> kept;
  if (waiting != nullptr && !waiting->empty()) {
    std::sort(waiting->begin(), waiting->end(),
              [](const UnappliedPage& a, const UnappliedPage& b) { return a.page < b.page; });
    for (const UnappliedPage& u : *waiting) kept.push_back(u.page);
  }
  if (r.count > 0) {
    ZORVA_TRY(pages_.rebuild_free_list(/*reclaim_empty=*/true, kept));
    // Counted once the rebuild is done, so it never looks at them.
    for (PageId id : kept) pages_.count_in_memory(id);
    // The header too may read right only from the kernel's cache.
    if (r.complete && !pages_.write_allocation().has_value()) r.complete = false;
    ZORVA_TRY(pages_.sync());
  }
  return r;
}

Result<uint64_t> StorageEngine::recover() {
  std::lock_guard log_lock(log_mu_);
  ZORVA_TRY(wal_.lock());
  WalLockGuard guard(this);
  ZORVA_ASSIGN_OR_RETURN(std::vector<WalEntry> entries, wal_.read_all_entries());
  std::lock_guard page_lock(page_mu_);
  ZORVA_TRY(pages_.reload_header());
  const std::vector<const WalEntry*> plan = plan_recovery(entries);
  ZORVA_TRY(check_page_file_length(plan));

  std::vector<UnappliedPage> waiting;
  ZORVA_ASSIGN_OR_RETURN(const Replay r, replay_locked(plan, &waiting));
  // Committed pages the file could not take are read from memory and
  // written by the next change, checkpoint or close, as after a commit.
  if (!waiting.empty()) unapplied_ = std::move(waiting);
  if (r.count > 0) {
    // Emptying the log only saves the next open from replaying it again:
    // when an image could not be written again, or the record of the
    // log's length cannot be lowered first (a full disk), the log stays as
    // it is and the open goes on; the next checkpoint replays it first.
    if (!r.complete) {
      ZORVA_LOG(WARN, kTarget, "WAL kept after recovery: pages.db could not be written");
      replay_pending_ = true;
    } else if (auto lowered = report_log_shrinking(); !lowered.has_value()) {
      ZORVA_LOG(WARN, kTarget, "WAL kept after recovery (every entry is applied): {}",
                lowered.error().to_string());
    } else {
      ZORVA_TRY(wal_.truncate(wal_.next_lsn()));
    }
    wal_applied_end_ = wal_.end_offset();
    ZORVA_LOG(INFO, kTarget, "WAL recovery replayed entries count={}", r.count);
  } else if (entries.size() == 1 && entries[0].entry_type == WalEntryType::Checkpoint) {
    // As a checkpoint left it: the next has nothing to do until a change.
    checkpointed_end_ = wal_.end_offset();
  }
  return r.count;
}

}  // namespace zorvadb::storage
