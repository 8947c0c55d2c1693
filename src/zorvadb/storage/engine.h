// StorageEngine: the crash-safe record store of one data directory.
//
// Each memory record lives in one page of pages.db; every change is logged
// in wal.log, and the log synced, before it reaches a page; pages are cached
// in a buffer pool; the directory is held with an exclusive lock on LOCK.
// Files of the directory: LOCK (empty, only locked), pages.db, wal.log and,
// while the log is rewritten, wal.log.tmp.
//
// Record bytes: the compact JSON of a MemoryNode (at most 65500 bytes)
// behind its length as a 32-bit little-endian integer. The same bytes are
// the payload of the page-write log record and the start of the page's data
// area.
//
// Invariants:
//   1. Write-ahead: a page changes only after the log record describing it
//      is synced. Store and batch store write their pages after the sync;
//      update puts its image in the pool after the sync; delete frees the
//      page after the sync.
//      An unsynced update (update_memory_unsynced) keeps its frame pinned
//      in the pool until the log is synced, so neither an eviction nor a
//      flush can write its image ahead of its record.
//   2. Commit rule. A change is committed the moment its log record is
//      synced, and only then: a write returns success exactly when its
//      change is committed, and an error exactly when it is not, in which
//      case nothing of it survives: pages.db was not touched and its
//      records are cut off the log before the call returns (only when that
//      cut fails too is the log failed and the records' fate unknown).
//      Writing pages.db comes after the commit and cannot fail the write: a
//      page or header write that fails there leaves the change's pages
//      waiting in memory (unapplied_), where every read takes them from,
//      and the next logged change, checkpoint or close writes them before
//      anything else (a change that cannot write them first fails,
//      untouched). A checkpoint never cuts the log while pages wait, so
//      recovery at the next open applies whatever never reached pages.db.
//      Nothing after a commit allocates: what it needs is made before the
//      log is written. update_memory_unsynced commits at the sync that
//      makes its record durable (sync_log, or any later write, which syncs
//      the whole log); a failed sync takes its rewrite back.
//   3. Lock order: log mutex, then page mutex, then the pool's own mutex.
//      Store, batch store, update, delete, checkpoint, recovery and close
//      hold the log and page mutexes for the whole change, so a checkpoint
//      never slips between a log record and its page, and two updates of a
//      page reach the pool in log order. Loads and scans take only the page
//      mutex. Every logged change also holds the advisory lock on wal.log.
//   4. A cached frame is invalidated under the page mutex before its page is
//      freed or written directly, so no stale image can be flushed over a
//      freed or reused page.
//   5. After a checkpoint every change is in pages.db (synced) and wal.log
//      holds one checkpoint record. After a recovery that replayed records,
//      pages.db is synced, the free list rebuilt and wal.log empty, unless
//      the listener could not take the shorter log (a full disk): then the
//      log stays as found, every change in it applied. Recovery writes
//      every image of the log again (what reads right may be only in the
//      kernel's cache after a failed sync); a write that fails where the
//      file already reads right keeps the log, and the next checkpoint
//      replays it before cutting it, so on a full disk an open whose
//      changes all reached pages.db succeeds.
//   6. After close no write is accepted: the directory lock is released and
//      another handle may own the files.
//   7. The durability listener hears of every log sync after it, and of
//      every rewrite that shortens the log (checkpoint, recovery) before
//      it, once pages.db holds what the log held.
//
// Thread safety: every method may be called from any thread; close must not
// race with other calls (its caller owns the engine exclusively by then).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvadb/core/error.h"
#include "zorvadb/core/memory.h"
#include "zorvadb/core/types.h"
#include "zorvadb/storage/buffer.h"
#include "zorvadb/storage/page.h"
#include "zorvadb/storage/record.h"
#include "zorvadb/storage/wal.h"
#include "zorvadb/util/concurrent.h"
#include "zorvadb/util/env.h"

namespace zorvadb::storage {

inline constexpr size_t kMaxRecordJson = 65500;
inline constexpr const char* kLockFileName = "LOCK";

// What pages.db and wal.log durably hold: the page count of pages.db's
// header as last synced (the file holds at least that many pages), and the
// length of wal.log up to its last sync when it holds changes not yet
// synced into pages.db (0 when it holds none).
struct DurableFiles {
  uint64_t pages = 0;
  uint64_t wal_bytes = 0;
};

// Told what storage has made durable, by the owner of a record that says
// what the directory must hold. Called under the log mutex, so the calls
// come one at a time and in the order of the changes they describe.
class DurabilityListener {
 public:
  virtual ~DurabilityListener() = default;
  // After each sync of wal.log.
  virtual void synced(const DurableFiles& now) = 0;
  // Before wal.log is rewritten shorter (a checkpoint, or recovery at
  // open), pages.db having been synced with every change the log held:
  // `now` is what stays required (wal_bytes 0). The rewrite goes ahead only
  // when this succeeds; its error fails the checkpoint, while a recovery
  // keeps the log as it is (already applied) and the open goes on.
  virtual Result<> shrinking(const DurableFiles& now) = 0;
};

// What a file derived from pages.db, written beside it, is checked
// against before it is trusted: every logged change moves next_lsn (it
// survives checkpoints and reopening), and the header and lengths tell a
// file replaced, cut or extended behind the log's back.
struct FileSeal {
  uint64_t page_count = 0;
  uint64_t free_list_head = 0;
  uint64_t page_file_bytes = 0;
  uint64_t wal_bytes = 0;
  uint64_t next_lsn = 0;
  bool operator==(const FileSeal&) const = default;
};

// Settings of a StorageEngine.
struct StorageOptions {
  // Every file, directory and lock call goes through this env. Default: the
  // process's POSIX file system. Not owned; must outlive the engine.
  util::Env* env = util::Env::posix();
  // A store or batch store that leaves wal.log larger than this (strictly)
  // runs a checkpoint. Default 8 MiB.
  uint64_t auto_checkpoint_bytes = 8ULL * 1024 * 1024;
  // Room kept after the log's records in wal.log (zeros, synced; see
  // wal.h), made by make_log_room in steps of this size when less than a
  // quarter of a step is left; 0 keeps none. Default 1 MiB.
  uint64_t log_room_bytes = 1ULL << 20;
  // Frames of the page cache (each holds one 64 KiB page). Default 1024.
  size_t buffer_pool_capacity = 1024;
  // Told what the files durably hold. Not owned; must outlive the engine.
  DurabilityListener* durability = nullptr;
  // Run by open once LOCK is held and before any file of the directory is
  // opened or written; its error fails the open, leaving every file as it
  // was.
  std::function<Result<>()> check_before_open;
};

// The record bytes of a node: 32-bit length and compact JSON. Errors:
// Serialization (a float that is not finite, text that is not UTF-8);
// CapacityExceeded "memory node serialized to {} bytes (max 65500)".
Result<std::string> encode_memory_record(const MemoryNode& node);

// A page of a committed change as pages.db should hold it: the leading
// bytes of a data page image (Page::data_page_head; the rest is zero), or,
// when empty, a freed page.
struct UnappliedPage {
  PageId page = 0;
  std::string head;
};

class StorageEngine {
 public:
  // Opens (creating when missing) the data directory `dir`: the directory
  // and its parents are created, LOCK is locked without waiting, pages.db
  // and wal.log are opened and the log replayed (recovery) before it
  // returns (options.check_before_open runs between the lock and the
  // files). Errors: Io; Storage "database directory {} is locked by another
  // process" (also for a second open inside this process), "failed to lock
  // database directory {}: {}", those of check_before_open, and the
  // page-file, log and recovery errors. On failure everything opened is
  // closed again, releasing LOCK.
  static Result<std::unique_ptr<StorageEngine>> open(const std::string& dir,
                                                     StorageOptions options = {});

  // Dropping without close writes nothing further; the files close and LOCK
  // is released.
  ~StorageEngine();
  StorageEngine(const StorageEngine&) = delete;
  StorageEngine& operator=(const StorageEngine&) = delete;

  // Stores one record in a page (the most recently freed page, else a new
  // one) and returns its id; durable when it returns. May run the
  // automatic checkpoint afterwards (a failure there is only logged, WARN
  // "auto-checkpoint failed: {}"). Errors: those of encode_memory_record
  // (nothing written), Io, Storage.
  Result<PageId> store_memory(const MemoryNode& node);
  // store_memory of a record encode_memory_record made (encoded ahead, off
  // the path of the write), durable when it returns, whose page is left
  // waiting in memory: settle_pages, the next logged change, a checkpoint
  // or close writes it, and reads take it from memory until then (the
  // caller writes it where the time is not waited for). Errors: Io,
  // Storage.
  Result<PageId> store_record(std::string record);
  // Writes the pages of committed changes still waiting (store_record's,
  // or those whose write failed after their commit). Errors: Io, Storage,
  // and the pages keep waiting.
  Result<> settle_pages();
  // Makes room after the log when it runs low (StorageOptions
  // log_room_bytes), for a caller with time no one waits for. Errors: Io,
  // Storage; the log is as before.
  Result<> make_log_room();
  // Stores every node, one page each, returning the ids in input order.
  // All records are logged and synced once before any page is written.
  // Nothing is written when a node cannot be encoded. An empty list still
  // syncs the log. Errors as store_memory; on an error no node is stored.
  Result<std::vector<PageId>> store_memory_batch(const std::vector<MemoryNode>& nodes);
  // Replaces the record on `page_id`, which must hold the memory with
  // node.id (else NotFound(node.id); nothing is logged). Durable when it
  // returns; the page image stays dirty in the pool until a checkpoint,
  // close or eviction. Errors: as store_memory, the page and pool errors
  // of reading the page, NotFound.
  Result<> update_memory(PageId page_id, const MemoryNode& node);
  // update_memory with the log record left unsynced: every read sees the
  // rewrite at once, and it is durable once sync_log, or any later write
  // of this engine, has synced the log. Until then its frame stays pinned
  // in the pool (with a copy of the image it replaced, 64 KiB): at most
  // max_unsynced_updates() rewrites wait so; the one beyond syncs the log
  // first. Errors: those of update_memory and, for that sync, of sync_log.
  Result<> update_memory_unsynced(PageId page_id, const MemoryNode& node);
  // Syncs the log: every change made so far is durable when it returns. A
  // failure takes back the unsynced rewrites (every read sees the records
  // they replaced, which is what the log holds) and fails the log; a log
  // that failed before is reported too. Errors: Io, Storage.
  Result<> sync_log();
  // How many rewrites update_memory_unsynced leaves waiting for a sync:
  // an eighth of the pool's frames, at most 64; with a pool of fewer than
  // 8 frames, none (every update syncs).
  size_t max_unsynced_updates() const;
  // Frees a data page; durable when it returns. Errors (nothing changed):
  // Storage "page {} out of range (count={})", "page {} is not a data
  // page" (page 0, a free page: a second delete of a page is refused), Io.
  Result<> delete_memory(PageId page_id);
  // Whether `page_id` is a data page (type 1, whatever its record or
  // checksum), as a load or delete would find it; false for page 0, a free
  // page, any other type, a page beyond the count or cut off the file.
  // Errors: Io.
  Result<bool> is_data_page(PageId page_id);
  // The record on `page_id` as last stored or updated. Errors: Storage
  // "page {} out of range (count={})", the checksum mismatch, "page {} is
  // not a data page", "invalid memory node length prefix: {}"; the pool's
  // errors; Serialization for an unreadable record. The page's type and
  // length faults end in " in <path of pages.db>". With kWithoutEmbedding
  // the embedding is left empty (see RecordParts). A page only read takes
  // no frame of the pool.
  Result<MemoryNode> load_memory(PageId page_id, RecordParts parts = RecordParts::kWhole);
  // A hint that the records on `pages` are about to be loaded one by one:
  // the reads of those not in memory yet (a cold cache after a restart)
  // are started together, so that they overlap instead of each waiting for
  // the device behind the one before. See PageManager::will_read_records:
  // pages already read, written or hinted since open cost nothing. Changes
  // no answer; never fails.
  void will_load(std::span<const PageId> pages);
  // (id, page) for every page from 1 to the page count - 1 holding a
  // readable record, in page order; pages that do not load are skipped.
  // Never fails. A memory found on several pages is listed for each.
  // Each page is judged and read as load_memory does it (a cached image
  // first, else the disk image with its checksum, the page's tail skipped
  // when the file system reports it as a hole), around the buffer pool,
  // which a scan leaves as it was.
  std::vector<std::pair<MemoryId, PageId>> scan_all_memories();
  // Calls fn(page, record JSON) for each of `pages` (ascending) whose record
  // load_memory would read, judging each page as it does, in list order;
  // the others are skipped. The text is valid during the call only, which
  // holds no lock of the engine. Pages are read as in scan_all_memories,
  // 16 per hold of the page lock. Never fails.
  void scan_records(std::span<const PageId> pages,
                    const std::function<void(PageId, std::string_view)>& fn);
  // (id, page) for every page from 1 to the page count - 1 that is a whole
  // data page with a valid length prefix whose record opens with its id
  // ({"id":"<UUID>"..., as every record of this writer does), in page
  // order; never fails. Only the first 128 bytes of such a page are read:
  // neither the checksum nor the record behind the id is checked, so a
  // page damaged there is listed too (load_memory reports its fault). A
  // record that does not open with its id is decoded whole and listed when
  // it decodes. This is what an id-to-page map needs at open, for the cost
  // of one small read per page instead of reading and decoding every
  // record.
  std::vector<std::pair<MemoryId, PageId>> scan_memory_ids();
  // Writes every cached change to pages.db, syncs it and cuts the log back
  // to one checkpoint record; with nothing logged since the log last held
  // only that, it writes nothing (so the files' seal stays). Errors: Io,
  // Storage.
  Result<> checkpoint();
  // Flushes the pool, syncs pages.db and the log, releases LOCK. Later
  // writes fail with Storage "storage engine is closed"; a second close
  // does nothing. A failure leaves LOCK held (until the engine is dropped).
  Result<> close();

  // The directory as given to open.
  const std::string& path() const { return dir_; }
  // Current length of wal.log (0 when unreadable).
  uint64_t wal_file_size();
  // Number of pages rewritten by the recovery at open.
  uint64_t recovered_pages() const { return recovered_; }
  // The files' seal as they stand; nullopt while wal.log holds a change
  // pages.db lacks (only after a checkpoint, or an open that replayed
  // nothing, do the files alone say what is stored) or when the page
  // file's length cannot be read.
  std::optional<FileSeal> file_seal();

 private:
  StorageEngine(std::string dir, StorageOptions options, std::unique_ptr<util::FileLock> lock,
                PageManager pages, Wal wal);

  // Releases the wal.log lock when a logged change ends, however it ends
  // (an unlock failure is logged, WARN: the change itself already holds).
  class WalLockGuard {
   public:
    explicit WalLockGuard(StorageEngine* engine) : engine_(engine) {}
    ~WalLockGuard();
    WalLockGuard(WalLockGuard&& o) noexcept : engine_(std::exchange(o.engine_, nullptr)) {}
    WalLockGuard& operator=(WalLockGuard&&) = delete;

   private:
    StorageEngine* engine_;
  };

  Result<> check_open() const;
  // The newest image of a page a record load reads into `out` (kPageSize
  // bytes): the pool's cached image (an update not yet flushed), else the
  // disk's, checked. Around the pool's frames. Needs page_mu_, shared or
  // exclusive.
  Result<> read_record_image_locked(PageId page_id, char* out);
  // Starts a logged change: checks that the engine is open, takes the
  // wal.log lock and rereads what another writer may have changed (the page
  // header too with reload_header). The guard releases the lock. Needs both
  // mutexes.
  Result<WalLockGuard> begin_write(bool reload_header);
  // store_memory of an encoded record; without `write_page` the page waits
  // in unapplied_.
  Result<PageId> store_one(std::string record, bool write_page);
  // Logs, syncs and writes one new page per record (without `write_pages`
  // the pages wait in unapplied_). Needs both mutexes and the wal.log lock.
  Result<std::vector<PageId>> store_records_locked(const std::vector<std::string>& records,
                                                   bool write_pages = true);
  // update_memory and update_memory_unsynced. Needs neither mutex.
  Result<> update_record(PageId page_id, const MemoryNode& node, bool sync);
  // Syncs the log, then lets the pool write back the rewrites that waited
  // for it; on failure puts back the images they replaced. Reports what is
  // durable to the listener unless told not to. Needs both mutexes.
  Result<> sync_log_locked(bool report = true);
  // What pages.db and wal.log durably hold now. Needs both mutexes.
  DurableFiles durable_files() const;
  // Tells the listener, before the log is rewritten shorter, that it will
  // hold no change pages.db lacks. Needs both mutexes.
  Result<> report_log_shrinking();
  // Writes the pages of a committed change that did not reach pages.db
  // (unapplied_), then forgets them (INFO when an earlier write of them
  // had failed). Needs both mutexes.
  Result<> settle_unapplied_locked();
  // The waiting page `page_id`, or null. Needs page_mu_, shared or
  // exclusive.
  const UnappliedPage* unapplied_of(PageId page_id) const;
  // Appends a change's records with `append` (which returns the first LSN),
  // then syncs the log unless told not to: the change's commit. Errors
  // leave the log as before the call (or failed); an allocation failure
  // inside the append is one of them. Needs both mutexes.
  Result<uint64_t> log_change_locked(const std::function<Result<uint64_t>()>& append, bool sync);
  // Once a change is committed: its pages, made before the commit, are
  // written to pages.db, or wait in unapplied_ (WARN) for a later write;
  // without `write_now` they wait in any case. Never fails. Needs both
  // mutexes.
  void apply_committed_locked(std::vector<UnappliedPage> pages, bool write_now = true);
  void maybe_auto_checkpoint();
  Result<uint64_t> recover();
  // Writes the images of a recovery plan to pages.db, rebuilds the free
  // list and syncs. `complete` is false when an image or the header could
  // not be written where the file already read as it should: the log must
  // then keep its records. Needs both mutexes.
  struct Replay {
    uint64_t count = 0;
    bool complete = true;
  };
  // With `waiting`, an image that cannot be written where the file does
  // not hold it (a full disk) is put there instead, to wait in memory as
  // a committed change's pages do; without, it fails the replay.
  Result<Replay> replay_locked(const std::vector<const WalEntry*>& plan,
                               std::vector<UnappliedPage>* waiting = nullptr);
  // Fails recovery when pages.db lacks counted pages that the log cannot
  // rebuild (the file was cut). Needs both mutexes.
  Result<> check_page_file_length(const std::vector<const WalEntry*>& plan);
  // Rereads the header (a failure keeps the count in memory) for a scan.
  uint64_t scan_page_count();

  const std::string dir_;
  const StorageOptions options_;

  std::mutex lock_mu_;
  std::unique_ptr<util::FileLock> dir_lock_;  // guarded by lock_mu_

  std::mutex log_mu_;
  Wal wal_;  // guarded by log_mu_
  // wal.log's length when it last held no change pages.db lacks (after a
  // checkpoint or recovery, or as found at open when recovery replayed
  // nothing). Guarded by log_mu_.
  uint64_t wal_applied_end_ = 0;
  // wal.log's length when it last held one checkpoint record and nothing
  // else (after a checkpoint, or as found at open), UINT64_MAX when it did
  // not: a checkpoint that finds the log at this length has nothing to
  // write. Guarded by log_mu_.
  uint64_t checkpointed_end_ = UINT64_MAX;
  // Recovery kept the log because pages.db could not take every image
  // again: the next checkpoint replays it before cutting it. Guarded by
  // log_mu_.
  bool replay_pending_ = false;

  // A rewrite whose log record is not synced yet: its frame is pinned once
  // for it, and `before` is the image it replaced.
  struct UnsyncedUpdate {
    PageId page;
    Page before;
  };
  std::vector<UnsyncedUpdate> unsynced_;  // guarded by log_mu_ and page_mu_

  // The pages of a committed change whose write to pages.db failed (see
  // invariant 2): at most one change's, sorted by page. Changed under both
  // mutexes, read under page_mu_.
  std::vector<UnappliedPage> unapplied_;
  bool unapplied_failed_ = false;  // an earlier write of unapplied_ failed

  // Record reads (load_memory, scan_records, will_load) hold it shared, so
  // readers on several threads read side by side; everything that changes
  // pages.db or the manager's state holds it exclusively, ahead of readers
  // that come after it.
  util::WriterFirstSharedMutex page_mu_;
  PageManager pages_;  // guarded by page_mu_

  BufferPool pool_;
  std::atomic<bool> closed_{false};
  uint64_t recovered_ = 0;
};

}  // namespace zorvadb::storage
