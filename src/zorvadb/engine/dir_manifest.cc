/*
 * Keeps a small JSON record of the least each primary file must hold and compares the files with
 * it at open. check() must come first: it loads the claims into memory and notes which are older
 * than their files. After that, each report from storage or the graph copies the claims under the
 * mutex, changes the copy and hands it to one shared write step, which replaces the file and only
 * then adopts the copy. Reports that raise a claim log a failed write, while those that come
 * before a file is shortened return it, so that the caller can stop.
 */
#include "zorvadb/engine/dir_manifest.h"

#include <algorithm>

#include <fmt/format.h>

#include "zorvadb/graph/csr.h"
#include "zorvadb/storage/page.h"
#include "zorvadb/storage/wal.h"
#include "zorvadb/util/coding.h"
#include "zorvadb/util/json_reader.h"
#include "zorvadb/util/json_writer.h"
#include "zorvadb/util/log.h"

namespace zorvadb {

namespace {

constexpr const char* kTarget = "zorvadb";
// The decoder accepts exactly this number, so raising it makes this build refuse the records
// already on disk.
constexpr uint64_t kVersion = 1;

// The record's keys: each file as a path inside the directory.
constexpr std::string_view kPagesKey = "pages.db";
constexpr std::string_view kWalKey = "wal.log";
constexpr std::string_view kGraphKey = "graph/graph.json";
constexpr std::string_view kJournalKey = "graph/edges.jsonl";

namespace j = util::json;

ZorvaError damaged_record(const std::string& path, std::string_view why) {
  return ZorvaError::Storage(fmt::format(
      "data directory record {} is damaged: {}. It says which files the directory must hold; "
      "restore it from a backup, or remove it to open the directory with only the checks its "
      "files allow by themselves",
      path, why));
}

// {"<field>": n} inside the record.
Result<uint64_t, util::JsonError> field_u64(const util::JsonValue& entry, std::string_view field) {
  ZORVA_ASSIGN_OR_RETURN(auto fields, j::ObjectFields::read(entry, "file entry", {field}));
  ZORVA_ASSIGN_OR_RETURN(const util::JsonValue* v, fields.require(field));
  return j::get_u64(*v);
}

// These two are optional and are used as a pair; the other keys of the log entry do not depend on
// them.
constexpr std::string_view kHeadLsn = "head_lsn";
constexpr std::string_view kHeadCrc = "head_crc";

std::string found_text(const std::optional<uint64_t>& size) {
  if (!size.has_value()) return "missing";
  if (*size == 0) return "empty";
  return fmt::format("{} bytes long", *size);
}

}  // namespace

// A record is a 4-byte body length, the body, which starts with the 8-byte LSN, then a 4-byte CRC.
// A body of 100 bytes puts the CRC at offset 104 and needs 108 bytes in all. The CRC is not
// checked against the body, as it serves only to tell one first record from another. Read errors
// give nullopt as well, which callers treat as no evidence.
std::optional<LogHead> read_log_head(util::Env* env, const std::string& path) {
  if (!env->file_exists(path)) return std::nullopt;
  auto file = env->open(path, util::OpenMode::kRead);
  if (!file.has_value()) return std::nullopt;
  char head[12];
  auto got = (*file)->read_at(0, head, sizeof head);
  if (!got.has_value() || *got != sizeof head) return std::nullopt;
  const uint32_t body = util::decode_fixed32(head);
  if (body < storage::kWalMinBody) return std::nullopt;
  char crc[4];
  // Widened to 64 bits before adding: in 32 bits a length of 4294967295 plus 4 would wrap to
  // offset 3.
  got = (*file)->read_at(4 + uint64_t{body}, crc, sizeof crc);
  if (!got.has_value() || *got != sizeof crc) return std::nullopt;
  return LogHead{util::decode_fixed64(head + 4), util::decode_fixed32(crc)};
}

Result<std::string> encode_manifest(const ManifestClaims& c) {
  util::JsonWriter w;
  w.begin_object();
  w.key("version").u64(kVersion);
  w.key(kPagesKey).begin_object().key("min_pages").u64(c.min_pages).end_object();
  w.key(kWalKey).begin_object().key("min_bytes").u64(c.min_wal_bytes);
  // Absent values leave their keys out altogether, while a length of 0 is still written, because
  // the decoder requires the min_bytes keys.
  if (c.wal_head.has_value()) {
    w.key(kHeadLsn).u64(c.wal_head->lsn).key(kHeadCrc).u64(c.wal_head->crc);
  }
  w.end_object();
  if (c.graph_bytes.has_value()) {
    w.key(kGraphKey).begin_object().key("bytes").u64(*c.graph_bytes).end_object();
  }
  w.key(kJournalKey).begin_object().key("min_bytes").u64(c.min_journal_bytes).end_object();
  w.end_object();
  auto text = std::move(w).finish();
  if (!text.has_value()) return Err(ZorvaError::Serialization(std::move(text).error()));
  return std::move(text).value();
}

Result<ManifestClaims> decode_manifest(std::string_view text, const std::string& path) {
  // Set from inside the callback, since a JSON error alone could not be told from damage. It is
  // tested before the decode result, so another version gets its own message instead of advice to
  // restore a backup.
  std::optional<uint64_t> other_version;
  auto decoded = util::decode_json<ManifestClaims>(
      text, [&](const util::JsonValue& v) -> Result<ManifestClaims, util::JsonError> {
        ZORVA_ASSIGN_OR_RETURN(auto fields,
                               j::ObjectFields::read(v, "data directory record",
                                                     {"version", kPagesKey, kWalKey, kGraphKey,
                                                      kJournalKey}));
        ZORVA_ASSIGN_OR_RETURN(const util::JsonValue* version, fields.require("version"));
        ZORVA_ASSIGN_OR_RETURN(uint64_t n, j::get_u64(*version));
        // Compared before any file entry is required, so that a record laid out differently is
        // reported by its version and not by a key it lacks.
        if (n != kVersion) {
          other_version = n;
          return Err(j::error_at(version->end, "unsupported version"));
        }
        ManifestClaims c;
        ZORVA_ASSIGN_OR_RETURN(const util::JsonValue* pages, fields.require(kPagesKey));
        ZORVA_ASSIGN_OR_RETURN(c.min_pages, field_u64(*pages, "min_pages"));
        ZORVA_ASSIGN_OR_RETURN(const util::JsonValue* wal, fields.require(kWalKey));
        ZORVA_ASSIGN_OR_RETURN(auto wal_fields, j::ObjectFields::read(*wal, "file entry",
                                                                      {"min_bytes", kHeadLsn,
                                                                       kHeadCrc}));
        ZORVA_ASSIGN_OR_RETURN(const util::JsonValue* min_bytes, wal_fields.require("min_bytes"));
        ZORVA_ASSIGN_OR_RETURN(c.min_wal_bytes, j::get_u64(*min_bytes));
        const util::JsonValue* head_lsn = wal_fields.get(kHeadLsn);
        const util::JsonValue* head_crc = wal_fields.get(kHeadCrc);
        // One without the other counts as no head. The length is still enforced; only the means of
        // recognising a rewritten log is given up.
        if (head_lsn != nullptr && head_crc != nullptr) {
          LogHead h;
          ZORVA_ASSIGN_OR_RETURN(h.lsn, j::get_u64(*head_lsn));
          ZORVA_ASSIGN_OR_RETURN(uint64_t crc, j::get_u64(*head_crc));
          // Without this test the cast would drop the high bits, turning 4294967296 into 0.
          if (crc > UINT32_MAX) return Err(j::error_at(head_crc->end, "head_crc out of range"));
          h.crc = static_cast<uint32_t>(crc);
          c.wal_head = h;
        }
        if (const util::JsonValue* graph = fields.get_optional(kGraphKey)) {
          ZORVA_ASSIGN_OR_RETURN(c.graph_bytes, field_u64(*graph, "bytes"));
        }
        ZORVA_ASSIGN_OR_RETURN(const util::JsonValue* journal, fields.require(kJournalKey));
        ZORVA_ASSIGN_OR_RETURN(c.min_journal_bytes, field_u64(*journal, "min_bytes"));
        return c;
      });
  if (other_version.has_value()) {
    return Err(ZorvaError::Storage(fmt::format(
        "data directory record {} has version {}, which this build does not read: open the "
        "directory with the build that wrote it",
        path, *other_version)));
  }
  if (!decoded.has_value()) return Err(damaged_record(path, decoded.error().to_string()));
  return std::move(decoded).value();
}

// Paths are built from dir_, not from data_dir, which has been moved from by then. This relies on
// dir_ being declared before them in the class, as members are initialised in that order.
DirManifest::DirManifest(util::Env* env, std::string data_dir, std::string graph_dir,
                         std::string clean_marker)
    : env_(env),
      dir_(std::move(data_dir)),
      path_(util::join_path(dir_, kFileName)),
      graph_path_(util::join_path(graph_dir, graph::GraphManager::kSnapshotFile)),
      journal_path_(util::join_path(graph_dir, graph::GraphManager::kJournalFile)),
      wal_path_(util::join_path(dir_, storage::kWalFileName)),
      marker_path_(std::move(clean_marker)) {}

// A missing file is a value here, not an error, and stays distinct from a length of 0. Errors are
// left for files that exist but cannot be opened or measured.
Result<std::optional<uint64_t>> DirManifest::size_of(const std::string& path) const {
  if (!env_->file_exists(path)) return std::optional<uint64_t>();
  ZORVA_ASSIGN_OR_RETURN(auto file, env_->open(path, util::OpenMode::kRead));
  ZORVA_ASSIGN_OR_RETURN(uint64_t size, file->size());
  return std::optional<uint64_t>(size);
}

ZorvaError DirManifest::refusal(const std::string& path, std::string_view found,
                                std::string_view holds, std::string_view lost) const {
  return ZorvaError::Storage(fmt::format(
      "{} is {} but the data directory's record {} says it must hold {}: {}. Restore {} from a "
      "backup, or move the data directory {} aside to start an empty database; no file was "
      "changed",
      path, found, path_, holds, lost, path, dir_));
}

Result<> DirManifest::check_pages(const ManifestClaims& c) const {
  // Page 0 holds no record: only a file that counted more must be there. A
  // file cut short of its header's count is the recovery's to judge, which
  // rebuilds the pages the log holds and refuses the others.
  if (c.min_pages <= 1) return {};
  const std::string path = util::join_path(dir_, storage::kPageFileName);
  ZORVA_ASSIGN_OR_RETURN(storage::PageFileProbe probe, storage::probe_page_file(env_, dir_));
  std::string found;
  if (!probe.exists || probe.size == 0) {
    found = found_text(probe.exists ? std::optional<uint64_t>(0) : std::nullopt);
  } else if (probe.blank) {
    found = "without a page file header";
  } else if (probe.page_count.has_value() && *probe.page_count < c.min_pages) {
    // With 40 pages recorded, a header counting 12 is refused here, while one counting 40 or 55
    // passes.
    found = fmt::format("counting {} pages in its header", *probe.page_count);
  } else {
    // A wrong magic number is left to the page file's own open, which names it.
    return {};
  }
  return Err(refusal(path, found, fmt::format("{} pages, counted in its header", c.min_pages),
                     "the records stored on the missing pages are lost"));
}

// Members are assigned only after every test has passed, so a refused open leaves them as they
// were. Without a record the claims are all zero or absent, and each test lets the files through.
Result<> DirManifest::check() {
  std::lock_guard lock(mu_);
  ManifestClaims c;
  ZORVA_ASSIGN_OR_RETURN(auto record, size_of(path_));
  // Existence decides, not length: an empty manifest.json goes to the decoder and is refused as
  // damaged, not taken for a directory without a record.
  if (record.has_value()) {
    ZORVA_ASSIGN_OR_RETURN(std::string text, env_->read_file(path_));
    ZORVA_ASSIGN_OR_RETURN(c, decode_manifest(text, path_));
  }
  ZORVA_TRY(check_pages(c));
  bool wal_stale = false, journal_stale = false;
  ZORVA_TRY(check_length(wal_path_, c.min_wal_bytes,
                         "logged changes, which pages.db may not hold yet",
                         "those changes are lost", [&] { return older_claim_wal(c); },
                         &wal_stale));
  ZORVA_ASSIGN_OR_RETURN(auto graph_size, size_of(graph_path_));
  // Any difference counts, longer or shorter. With 500 bytes recorded, a file of 500 is accepted
  // without being loaded, one of 480 or 620 must load, and a missing one is refused.
  if (c.graph_bytes.has_value() && graph_size != c.graph_bytes) {
    // A save renamed a new snapshot in before the record followed, or the
    // file was cut: only a whole snapshot loads.
    std::string found = found_text(graph_size);
    bool whole = false;
    if (graph_size.has_value()) {
      auto loaded = graph::CsrGraph::load(env_, graph_path_);
      whole = loaded.has_value();
      if (!whole) found += fmt::format(" and does not load ({})", loaded.error().message());
    }
    if (!whole) {
      return Err(refusal(graph_path_, found,
                         fmt::format("the graph snapshot ({} bytes)", *c.graph_bytes),
                         "the edges it holds are kept nowhere else"));
    }
  }
  // Comes after the snapshot test because its evidence may be the snapshot's size.
  ZORVA_TRY(check_length(journal_path_, c.min_journal_bytes,
                         "edge records made since the last graph snapshot",
                         "those edges are kept nowhere else",
                         [&] { return older_claim_journal(c, graph_size); }, &journal_stale));
  // The snapshot found is the one to keep (also in a directory that has no
  // record yet); the graph's own open judges its content.
  if (graph_size.has_value()) c.graph_bytes = *graph_size;
  claims_ = c;
  wal_claim_stale_ = wal_stale;
  journal_claim_stale_ = journal_stale;
  // Only the marker showed it, and the open removes the marker.
  settle_before_marker_goes_ = (wal_stale || journal_stale) && env_->file_exists(marker_path_);
  return {};
}

// Acts only when check() set the flag, and any successful record write in between clears it. The
// caller must run this before deleting the marker.
Result<> DirManifest::settle_before_marker_goes() {
  std::lock_guard lock(mu_);
  if (!settle_before_marker_goes_) return {};
  ManifestClaims next = claims_;
  // Still stale after storage opened: recovery replayed nothing (it lowers
  // the claim first), so the log holds no change pages.db lacks.
  if (wal_claim_stale_) {
    next.min_wal_bytes = 0;
    next.wal_head.reset();
  }
  if (journal_claim_stale_) {
    // What a writer before this open left (and synced) is what the
    // journal holds of edges kept nowhere else.
    ZORVA_ASSIGN_OR_RETURN(auto size, size_of(journal_path_));
    // The journal is claimed at its present length and not at 0, so what it still holds stays
    // protected from the next open on.
    next.min_journal_bytes = size.value_or(0);
  }
  // Both bits are passed even if one claim was stale: the stale one was set anew above, and the
  // other goes through unchanged.
  return write_locked(next, kSetsWal | kSetsJournal);
}

std::string DirManifest::older_claim_wal(const ManifestClaims& c) const {
  if (env_->file_exists(marker_path_)) {
    return "a clean close by a build that does not keep the record came after it";
  }
  const std::optional<LogHead> head = read_log_head(env_, wal_path_);
  // Both heads must be known. If either is missing nothing is proved, the reason stays empty and
  // check_length refuses the file.
  if (c.wal_head.has_value() && head.has_value() && *head != *c.wal_head) {
    return "the log was rewritten since by a checkpoint or recovery (its first record is "
           "another), which put every change it held into pages.db";
  }
  return "";
}

std::string DirManifest::older_claim_journal(const ManifestClaims& c,
                                             const std::optional<uint64_t>& graph_size) const {
  if (env_->file_exists(marker_path_)) {
    return "a clean close by a build that does not keep the record came after it";
  }
  // A snapshot other than the recorded one took the journal in before it
  // was emptied (this build lowers the claim before emptying it); the
  // check above made sure it loads.
  if (graph_size.has_value() && graph_size != c.graph_bytes) {
    return "a graph snapshot was saved since, taking in the edge records";
  }
  return "";
}

// With 1000 bytes asked, 1000 or more passes without calling older, which may read files; 999
// passes only if older gives a reason. *stale is only ever set to true, so the caller must start
// it at false.
Result<> DirManifest::check_length(const std::string& path, uint64_t min_bytes,
                                   std::string_view what, std::string_view lost,
                                   const std::function<std::string()>& older, bool* stale) const {
  if (min_bytes == 0) return {};
  ZORVA_ASSIGN_OR_RETURN(auto size, size_of(path));
  if (size.has_value() && *size >= min_bytes) return {};
  // A missing file was removed by no writer of this directory.
  const std::string why = size.has_value() ? older() : "";
  if (!why.empty()) {
    ZORVA_LOG(INFO, kTarget,
              "{} is {}, shorter than the {} bytes the data directory's record {} asks, but the "
              "record is older: {}; the length is recorded anew at the next write",
              path, found_text(size), min_bytes, path_, why);
    *stale = true;
    return {};
  }
  return Err(refusal(path, found_text(size),
                     fmt::format("at least {} bytes of {}", min_bytes, what), lost));
}

// With 1000 recorded, 1500 synced keeps 1000 and 1501 records 1501. From 0 any positive length is
// recorded at once. The result is never below the recorded value.
uint64_t DirManifest::raised(uint64_t recorded, uint64_t synced) {
  return synced > recorded + recorded / 2 ? synced : recorded;
}

Result<> DirManifest::write_locked(ManifestClaims next, uint8_t sets) {
  // A claim found older than its file is never written back as it was: a
  // rewrite that does not record it anew lowers it (a record may always ask
  // for less), so that nothing it writes, the graph snapshot's length for
  // one, can hide what showed the claim older.
  if (wal_claim_stale_ && !(sets & kSetsWal)) {
    next.min_wal_bytes = 0;
    next.wal_head.reset();
  }
  if (journal_claim_stale_ && !(sets & kSetsJournal)) next.min_journal_bytes = 0;
  // A report that changes nothing costs no disk write, which is the usual case while a file grows
  // within its margin.
  if (next != claims_) {
    ZORVA_ASSIGN_OR_RETURN(std::string text, encode_manifest(next));
    // claims_ follows only once the file is replaced. On failure this returns early with the
    // claims and the stale flags untouched, so the next report tries again.
    ZORVA_TRY(env_->replace_file(path_, text, /*sync=*/true));
    claims_ = next;
  }
  // By now each stale claim has been either recorded anew or lowered to 0, so nothing is left for
  // later reports or the settling step to correct.
  wal_claim_stale_ = journal_claim_stale_ = settle_before_marker_goes_ = false;
  return {};
}

void DirManifest::claim_wal_locked(ManifestClaims* next, uint64_t synced) const {
  const uint64_t before = next->min_wal_bytes;
  // A stale claim is replaced even by a smaller number: 9000 recorded and 300 synced gives 300,
  // where raised() would keep 9000.
  next->min_wal_bytes = wal_claim_stale_ ? synced : raised(before, synced);
  if (next->min_wal_bytes == 0) {
    next->wal_head.reset();
  } else if (wal_claim_stale_ || !next->wal_head.has_value()) {
    // Read when the claim starts anew, and tried again at each report while no head is known. A
    // known head is kept as the length grows, since appending leaves the first record alone.
    next->wal_head = read_log_head(env_, wal_path_);
  }
}

void DirManifest::synced(const storage::DurableFiles& now) {
  std::lock_guard lock(mu_);
  ManifestClaims next = claims_;
  // The page count only ever goes up, here and in shrinking().
  next.min_pages = std::max(next.min_pages, now.pages);
  claim_wal_locked(&next, now.wal_bytes);
  // A record left behind only asks for less than is there.
  util::log_if_error(write_locked(next, kSetsWal), kTarget, "data directory record");
}

// Must succeed before the log is cut, hence the returned error. The length is taken as given,
// without the 3/2 margin, and the head is dropped because the rewritten log will start with
// another record; the next synced() reads the new one.
Result<> DirManifest::shrinking(const storage::DurableFiles& now) {
  std::lock_guard lock(mu_);
  ManifestClaims next = claims_;
  next.min_pages = std::max(next.min_pages, now.pages);
  next.min_wal_bytes = now.wal_bytes;
  next.wal_head.reset();
  return write_locked(next, kSetsWal);
}

// With 2000 recorded, a sync at 2500 writes nothing and one at 3001 rewrites the record. A failed
// write is only logged, as the older claim asks for less.
void DirManifest::journal_synced(uint64_t bytes) {
  std::lock_guard lock(mu_);
  ManifestClaims next = claims_;
  next.min_journal_bytes =
      journal_claim_stale_ ? bytes : raised(next.min_journal_bytes, bytes);
  util::log_if_error(write_locked(next, kSetsJournal), kTarget, "data directory record");
}

// The new snapshot length and the journal's 0 go out in one replacement, so no crash can leave one
// without the other. The journal may be emptied only after this succeeds. A stale log claim is
// lowered to 0 along the way, since this report says nothing about the log.
Result<> DirManifest::snapshot_saved(uint64_t snapshot_bytes) {
  std::lock_guard lock(mu_);
  ManifestClaims next = claims_;
  next.graph_bytes = snapshot_bytes;
  next.min_journal_bytes = 0;
  return write_locked(next, kSetsJournal);
}

}  // namespace zorvadb
