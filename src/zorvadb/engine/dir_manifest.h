// DirManifest: the data directory's record of what its primary files must
// hold, manifest.json, and the check of those files at open.
//
// Four files hold data kept nowhere else: pages.db (every record), wal.log
// (while it holds changes not yet synced into pages.db), graph/graph.json
// (the graph snapshot) and graph/edges.jsonl (graph changes since that
// snapshot). None of them can tell, from its own bytes, that it was
// deleted, emptied or cut at a record boundary: an empty page file looks
// new, and a journal cut between two lines looks whole. The record says,
// for each, the least it must hold:
//
//   {"version":1,"pages.db":{"min_pages":N},
//    "wal.log":{"min_bytes":W,"head_lsn":L,"head_crc":C},
//    "graph/graph.json":{"bytes":G},"graph/edges.jsonl":{"min_bytes":J}}
//
// pages.db must hold a header counting at least N pages (when N > 1: page
// 0 holds no record), and recovery refuses a file shorter than its header
// counts unless the log holds the missing pages; wal.log and edges.jsonl
// must hold at least W and J bytes; graph.json must exist
// and be G bytes long, or else load (a crash between a save's rename and
// the record's update leaves the new snapshot beside the old length). The
// graph.json entry is absent until a snapshot is written. head_lsn and
// head_crc name the first record of the log W counts (its LSN and stored
// CRC), absent when W is 0 or the head could not be read; readers that do
// not know them skip them. A directory without the record (written before
// it existed) is checked as before and gains it at its first write.
//
// Writers that do not keep the record (builds before it) shorten wal.log
// and edges.jsonl without lowering it. A file shorter than recorded is
// therefore taken when the directory shows that the record is older than
// what shortened it: the clean marker is there (a close came after the
// record, and every close checkpoints storage and snapshots the graph,
// while this build's closes lower the record first); for wal.log, its
// first record is another than the one recorded (a checkpoint or recovery
// rewrote it, each after putting every logged change into pages.db); for
// edges.jsonl, graph.json is another snapshot than the one recorded, and
// loads (a save took the journal in). The claim is then recorded anew at
// the next write that reports the file, or by the open just before it
// removes the marker when the marker alone showed it. A log cut
// below W keeps its first record and is refused, as is an emptied or
// missing one, whose first record tells nothing.
//
// Invariants:
//   1. The record never asks for more than a directory left by any crash
//      holds: a value is raised only after the bytes it counts were synced,
//      and lowered, durably, before its file is rewritten shorter (wal.log
//      at a checkpoint or recovery, edges.jsonl when a snapshot empties
//      it). A lowering that cannot be written stops that rewrite (a
//      recovery then keeps the log whole, see storage/engine.h).
//   2. It is replaced atomically: manifest.json.tmp written and synced,
//      renamed over manifest.json, the directory synced.
//   3. It is rewritten only when what it says changes: at a checkpoint,
//      recovery or graph snapshot that changes a value, and when wal.log or
//      edges.jsonl has been synced past 3/2 of its recorded length. So the
//      recorded length of each is always more than 2/3 of what was synced
//      (acknowledged) since, at the cost of a few rewrites per checkpoint
//      interval, never one per store. The check at open never writes it,
//      and the open only to settle a claim that the clean marker alone
//      showed older, so an open with nothing to write succeeds on a full
//      disk.
//   4. head_lsn and head_crc always name the first record of the log that
//      W counts: they are read when W is raised from a claim without them,
//      and dropped when W is lowered to 0; between the two the log is only
//      appended to.
//
// What a check at open detects: a primary file missing, emptied, or cut
// below its recorded length (so any cut to half or less of what was
// acknowledged). Not detected: a cut at a record or line boundary above
// the recorded length of wal.log or edges.jsonl (at most the last third of
// what was synced since the record), which reads as the file's end; a cut
// inside a record there reads as a crash-torn tail and is cut with a
// warning; a cut made before a writer that does not keep the record
// replayed and rewrote the file (that writer took it as whole).
//
// Thread safety: the listener calls come from storage (under its log
// mutex) and the graph (under its journal mutex); one mutex orders the
// record's rewrites.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zorvadb/core/error.h"
#include "zorvadb/graph/manager.h"
#include "zorvadb/storage/engine.h"
#include "zorvadb/util/env.h"
#include "zorvadb/util/result.h"

namespace zorvadb {

// The first record of a log: its LSN and the CRC stored behind it.
struct LogHead {
  uint64_t lsn = 0;
  uint32_t crc = 0;
  bool operator==(const LogHead&) const = default;
};
// The head of the log at `path`; nullopt when the file is missing or
// shorter than its first whole record.
std::optional<LogHead> read_log_head(util::Env* env, const std::string& path);

// What the record says the primary files must hold (0: nothing required).
struct ManifestClaims {
  uint64_t min_pages = 0;
  uint64_t min_wal_bytes = 0;
  std::optional<LogHead> wal_head;  // of the log min_wal_bytes counts
  std::optional<uint64_t> graph_bytes;  // absent: no snapshot written
  uint64_t min_journal_bytes = 0;
  bool operator==(const ManifestClaims&) const = default;
};

// The text of manifest.json.
Result<std::string> encode_manifest(const ManifestClaims& claims);
// Storage "data directory record {path} is damaged: {why}. ..." for text
// that is not a record, "data directory record {path} has version {n},
// which this build does not read: ..." for another version.
Result<ManifestClaims> decode_manifest(std::string_view text, const std::string& path);

class DirManifest final : public storage::DurabilityListener, public graph::JournalListener {
 public:
  static constexpr const char* kFileName = "manifest.json";

  // graph_dir is the graph's folder inside data_dir; clean_marker the path
  // of the marker a clean close leaves.
  DirManifest(util::Env* env, std::string data_dir, std::string graph_dir,
              std::string clean_marker);

  // Reads the record and checks every primary file against it, writing
  // nothing (a claim found older than its file is recorded anew by the next
  // write that reports the file). Errors: Storage naming the file, what it
  // lacks and what to do
  // (restore the file from a backup, or move the directory aside); those
  // of decode_manifest; Io when a file cannot be read.
  Result<> check();
  // Before the open removes the clean marker: when the marker was what
  // showed a claim older than its file, the claim is recorded anew now,
  // since nothing will show it once the marker is gone. Writes nothing
  // otherwise. Errors: Io of the record's write (the open fails, leaving
  // the marker).
  Result<> settle_before_marker_goes();

  void synced(const storage::DurableFiles& now) override;
  Result<> shrinking(const storage::DurableFiles& now) override;
  void journal_synced(uint64_t bytes) override;
  Result<> snapshot_saved(uint64_t snapshot_bytes) override;

 private:
  // Replaces the record with `next` when it differs (a directory without
  // one gets it at the first report from storage, which counts page 0 at
  // least). `sets` says which claims `next` records anew; a claim found
  // older than its file that it does not set is lowered to 0. Needs mu_.
  static constexpr uint8_t kSetsWal = 1, kSetsJournal = 2;
  Result<> write_locked(ManifestClaims next, uint8_t sets);
  // The log claim of `next` for `synced` bytes: raised as raised() says,
  // or recorded anew when the one on disk is older than the log; the head
  // read when the claim is new. Needs mu_.
  void claim_wal_locked(ManifestClaims* next, uint64_t synced) const;
  // Why a file shorter than its claim is still whole ("" when nothing
  // shows it). Needs mu_.
  std::string older_claim_wal(const ManifestClaims& c) const;
  std::string older_claim_journal(const ManifestClaims& c,
                                  const std::optional<uint64_t>& graph_size) const;
  // A length grown past 3/2 of the recorded one is recorded anew.
  static uint64_t raised(uint64_t recorded, uint64_t synced);
  // The error that refuses the open: the file, what it is, what the record
  // asks of it, what is lost and what to do.
  ZorvaError refusal(const std::string& path, std::string_view found, std::string_view holds,
                     std::string_view lost) const;
  Result<> check_pages(const ManifestClaims& c) const;
  // A file that only grows between the rewrites that lower its entry must
  // be at least min_bytes long (0: nothing asked), unless `older` tells
  // why the claim is older than the file (then *stale is set and the
  // reason logged).
  Result<> check_length(const std::string& path, uint64_t min_bytes, std::string_view what,
                        std::string_view lost, const std::function<std::string()>& older,
                        bool* stale) const;
  // Length of the file, nullopt when it does not exist.
  Result<std::optional<uint64_t>> size_of(const std::string& path) const;

  util::Env* const env_;
  const std::string dir_;
  const std::string path_;
  const std::string graph_path_;
  const std::string journal_path_;
  const std::string wal_path_;
  const std::string marker_path_;

  mutable std::mutex mu_;
  ManifestClaims claims_;  // what the record on disk says; guarded by mu_
  // The claim on disk for the log or the journal is older than the file
  // (see check): the next report records it anew. Guarded by mu_.
  bool wal_claim_stale_ = false;
  bool journal_claim_stale_ = false;
  bool settle_before_marker_goes_ = false;
};

}  // namespace zorvadb
