// The write-ahead log wal.log: every page change is appended here, and the
// log synced, before the change reaches pages.db.
//
// The file is a plain concatenation of records, little-endian, no header:
//
//   offset   width  field
//   0        4      N, the body length (at least 17)
//   4        N      body:  0  8  lsn
//                          8  1  entry type (1 page write, 2 reserved,
//                                3 checkpoint, 4 page freed)
//                          9  8  page_id
//                          17 .. payload: 32-bit uncompressed length U,
//                                then one LZ4 block decoding to U bytes
//   4 + N    4      CRC-32 of the N body bytes
//
// A page write's payload is the page's record (32-bit length L and L bytes
// of JSON); the other types carry an empty payload (U = 0, block 0x00), so
// a checkpoint or page-free record is exactly 30 bytes.
//
// Invariants:
//   1. The file holds only whole, valid records, then perhaps room (see 2):
//      open cuts a torn or damaged tail back to the end of the last good
//      record and syncs the cut before anything is read for recovery or
//      appended, so a synced record never sits behind garbage.
//   2. end_offset() is the log's length as far as this log has written it;
//      appends go there. synced_end is the length at the last successful
//      sync (or at open), and everything before it is durable. The file
//      may go on past the log with zero bytes (the room, made by
//      make_room): an append that fits overwrites blocks the file system
//      has already allocated and committed, so its sync writes data alone
//      instead of also committing the file's new length. A zero tail is
//      no record (its length field reads 0), so readers stop before it,
//      and open keeps it as room rather than cutting it as damage.
//   3. A failed append or sync leaves no partial record behind: the file is
//      cut back to its length before the append (for a sync, before the
//      unsynced appends). After a failed sync, a failed cut-back or a
//      failure after the rename of a rewrite, the log is failed: every
//      later append, sync and rewrite returns Storage "write-ahead log is in
//      a failed state; reopen the database", because what is durable is no
//      longer known (or appends would land in a replaced file).
//   4. A rewrite goes through wal.log.tmp: written, synced, renamed over
//      wal.log, then the directory synced, then the new file opened and
//      locked. A crash leaves the old or the new log, never a mix.
//   5. LSNs are assigned in file order, one per append; next_lsn is one
//      above the last record in the file after every reload_lsn.
//
// Thread safety: none of its own; the storage engine calls it under its log
// mutex. The advisory lock (lock/unlock) orders writers of other handles.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvadb/core/error.h"
#include "zorvadb/core/types.h"
#include "zorvadb/util/env.h"

namespace zorvadb::storage {

inline constexpr const char* kWalFileName = "wal.log";
inline constexpr const char* kWalTempFileName = "wal.log.tmp";
inline constexpr size_t kWalMinBody = 17;

enum class WalEntryType : uint8_t {
  PageWrite = 1,
  Reserved = 2,  // accepted when read, never written, ignored by recovery
  Checkpoint = 3,
  PageFree = 4,
};

// One decoded record.
struct WalEntry {
  uint64_t lsn = 0;
  WalEntryType entry_type = WalEntryType::PageWrite;
  uint64_t page_id = 0;
  std::string payload;  // decompressed
  uint32_t checksum = 0;  // the stored CRC of the body
};

// The bytes of one whole record (length, body, CRC) with a freshly
// compressed payload.
std::string encode_wal_record(uint64_t lsn, WalEntryType type, uint64_t page_id,
                              std::string_view payload);
// The same bytes, appended to `out` (compressed in place, no copies).
void append_wal_record(std::string* out, uint64_t lsn, WalEntryType type, uint64_t page_id,
                       std::string_view payload);

// Where decoding a log image ended and what it found.
struct WalScan {
  std::vector<WalEntry> entries;  // empty when not decoding
  uint64_t valid_end = 0;         // end of the last good record
  uint64_t last_lsn = 0;          // lsn of that record, 0 when none
  uint64_t records = 0;
};

// Decodes a log image from its start. Reading stops, without error, at the
// first record whose framing or CRC is bad (or, with check_types, whose
// type is not 1 to 4). With decode, payloads are decompressed; a record
// with a valid CRC whose payload is not one LZ4 block fails with Storage
// "LZ4 decompress failed: {}".
Result<WalScan> scan_wal_image(std::string_view image, bool check_types, bool decode);

class Wal {
 public:
  // Opens wal.log in `dir`, creating it when missing, syncs the directory,
  // decodes it (an LZ4 failure fails the open), cuts a damaged tail (WARN,
  // synced), and sets next_lsn one above the last record. Errors: Io,
  // Storage "LZ4 decompress failed: {} in <path of wal.log>" (so for every
  // decoding call below).
  static Result<Wal> open(util::Env* env, const std::string& dir);

  // Appends one record at the end, assigning it next_lsn (which is raised
  // even when the append fails). Not synced. Errors: Io (the file is cut
  // back to its previous length; if that fails too, the log is failed),
  // Storage failed-state.
  Result<uint64_t> append(WalEntryType type, PageId page_id, std::string_view payload);
  // Appends one record per page, in order, with consecutive LSNs from
  // next_lsn, and returns the first; the records are written in a few
  // large writes instead of one write each. Same bytes, same failure
  // handling as that many appends: on an error the file is cut back to
  // its length before the call (next_lsn still moves past every record).
  // Precondition: page_ids.size() == payloads.size().
  Result<uint64_t> append_batch(WalEntryType type, std::span<const PageId> page_ids,
                                std::span<const std::string> payloads);
  // Full device sync. On failure the unsynced records are cut off and the
  // log is failed; the error returned is the sync's own.
  Result<> sync();
  // Cuts the file back to `offset` (an end_offset() taken earlier, not
  // before the last sync): used to take back the records of a change that
  // failed before its sync. A failed cut fails the log.
  Result<> rollback_to(uint64_t offset);

  // Every record in file order, decoded (see scan_wal_image). The first
  // call after open, before anything was appended or cut, hands over what
  // open already decoded (when the file is still the length open left it)
  // instead of reading and decoding the log a second time.
  Result<std::vector<WalEntry>> read_all_entries();
  // Sets next_lsn from the file: one above the last record with valid
  // framing and CRC, 1 for an empty log. Errors: Io.
  Result<> reload_lsn();
  // Atomically rewrites the log keeping the records with lsn >= before_lsn,
  // then locks the new file. next_lsn is unchanged. Errors: Io, Storage
  // "WAL flock re-acquire failed: {}", failed-state.
  Result<> truncate(uint64_t before_lsn);

  // Blocking exclusive advisory lock on wal.log. Storage "WAL flock failed:
  // {}" on failure.
  Result<> lock();
  // Storage "WAL unlock failed: {}" on failure.
  Result<> unlock();

  // When less than `low` bytes of room are left after the log, writes
  // `bytes` more zero bytes after the room and syncs them; nothing while a
  // record is unsynced or the log is failed. Best effort: a failure leaves
  // the log as it was (an append then lengthens the file as without room).
  // Errors: Io.
  Result<> make_room(uint64_t low, uint64_t bytes);
  // Cuts the room off, so a closed log is records only (a failed log is
  // left as it is). Errors: Io.
  Result<> drop_room();
  // The room's bytes: the file's length past the log's end.
  uint64_t room() const { return file_len_ - end_; }
  // The log's length (its records), not counting the room.
  uint64_t file_size() const { return end_; }
  uint64_t next_lsn() const { return next_lsn_; }
  uint64_t end_offset() const { return end_; }
  // The file's length at the last successful sync (or as found at open).
  uint64_t synced_end() const { return synced_end_; }
  std::string path() const { return util::join_path(dir_, kWalFileName); }
  bool failed() const { return failed_; }
  // Puts the log in the failed state (a change it cannot take back).
  void mark_failed() { failed_ = true; }

 private:
  Wal(util::Env* env, std::string dir, std::unique_ptr<util::File> file)
      : env_(env), dir_(std::move(dir)), file_(std::move(file)) {}
  Result<std::string> read_image();
  Result<> check_usable() const;
  // Cuts the file to `length`; fails the log when that is impossible.
  Result<> cut_to(uint64_t length);
  void drop_opened_entries();
  // After a write of [at, at + n): the file reaches at least its end.
  void wrote(uint64_t at, uint64_t n) { file_len_ = std::max(file_len_, at + n); }

  util::Env* env_;
  std::string dir_;
  std::unique_ptr<util::File> file_;
  uint64_t next_lsn_ = 1;
  uint64_t end_ = 0;
  // The file's length as this log left it: end_ plus the room.
  uint64_t file_len_ = 0;
  uint64_t synced_end_ = 0;
  uint64_t last_lsn_ = 0;
  bool last_lsn_known_ = true;
  bool failed_ = false;
  // What open decoded, for the recovery that follows it; dropped by the
  // first change to the file.
  std::vector<WalEntry> opened_entries_;
  bool opened_entries_valid_ = false;
};

}  // namespace zorvadb::storage
