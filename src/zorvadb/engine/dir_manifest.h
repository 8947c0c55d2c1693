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
//   {"version":1,"pages.db":{"min_pages":N},"wal.log":{"min_bytes":W},
//    "graph/graph.json":{"bytes":G},"graph/edges.jsonl":{"min_bytes":J}}
//
// pages.db must hold a header counting at least N pages (when N > 1: page
// 0 holds no record), and recovery refuses a file shorter than its header
// counts unless the log holds the missing pages; wal.log and edges.jsonl
// must hold at least W and J bytes; graph.json must exist
// and be G bytes long, or else load (a crash between a save's rename and
// the record's update leaves the new snapshot beside the old length). The
// graph.json entry is absent until a snapshot is written. A directory
// without the record (written before it existed) is checked as before and
// gains it at its first write.
//
// Invariants:
//   1. The record never asks for more than a directory left by any crash
//      holds: a value is raised only after the bytes it counts were synced,
//      and lowered, durably, before its file is rewritten shorter (wal.log
//      at a checkpoint or recovery, edges.jsonl when a snapshot empties
//      it). A lowering that cannot be written stops that rewrite.
//   2. It is replaced atomically: manifest.json.tmp written and synced,
//      renamed over manifest.json, the directory synced.
//   3. It is rewritten only when what it says changes: at a checkpoint,
//      recovery or graph snapshot that changes a value, and when wal.log or
//      edges.jsonl has been synced past 3/2 of its recorded length. So the
//      recorded length of each is always more than 2/3 of what was synced
//      (acknowledged) since, at the cost of a few rewrites per checkpoint
//      interval, never one per store.
//
// What a check at open detects: a primary file missing, emptied, or cut
// below its recorded length (so any cut to half or less of what was
// acknowledged). Not detected: a cut at a record or line boundary above
// the recorded length of wal.log or edges.jsonl (at most the last third of
// what was synced since the record), which reads as the file's end; a cut
// inside a record there reads as a crash-torn tail and is cut with a
// warning.
//
// Thread safety: the listener calls come from storage (under its log
// mutex) and the graph (under its journal mutex); one mutex orders the
// record's rewrites.
#pragma once

#include <cstdint>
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

// What the record says the primary files must hold (0: nothing required).
struct ManifestClaims {
  uint64_t min_pages = 0;
  uint64_t min_wal_bytes = 0;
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

  // graph_dir is the graph's folder inside data_dir.
  DirManifest(util::Env* env, std::string data_dir, std::string graph_dir);

  // Reads the record and checks every primary file against it, writing
  // nothing. Errors: Storage naming the file, what it lacks and what to do
  // (restore the file from a backup, or move the directory aside); those
  // of decode_manifest; Io when a file cannot be read.
  Result<> check();

  void synced(const storage::DurableFiles& now) override;
  Result<> shrinking(const storage::DurableFiles& now) override;
  void journal_synced(uint64_t bytes) override;
  Result<> snapshot_saved(uint64_t snapshot_bytes) override;

 private:
  // Replaces the record with `next` when it differs (a directory without
  // one gets it at the first report from storage, which counts page 0 at
  // least). Needs mu_.
  Result<> write_locked(const ManifestClaims& next);
  // A length grown past 3/2 of the recorded one is recorded anew.
  static uint64_t raised(uint64_t recorded, uint64_t synced);
  // The error that refuses the open: the file, what it is, what the record
  // asks of it, what is lost and what to do.
  ZorvaError refusal(const std::string& path, std::string_view found, std::string_view holds,
                     std::string_view lost) const;
  Result<> check_pages(const ManifestClaims& c) const;
  // A file that only grows between the rewrites that lower its entry must
  // be at least min_bytes long (0: nothing asked).
  Result<> check_length(const std::string& path, uint64_t min_bytes, std::string_view what,
                        std::string_view lost) const;
  // Length of the file, nullopt when it does not exist.
  Result<std::optional<uint64_t>> size_of(const std::string& path) const;

  util::Env* const env_;
  const std::string dir_;
  const std::string path_;
  const std::string graph_path_;
  const std::string journal_path_;

  mutable std::mutex mu_;
  ManifestClaims claims_;  // what the record on disk says; guarded by mu_
};

}  // namespace zorvadb
