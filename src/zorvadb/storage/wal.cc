#include "zorvadb/storage/wal.h"

#include <lz4.h>

#include <algorithm>

#include <fmt/format.h>

#include "zorvadb/util/coding.h"
#include "zorvadb/util/crc32.h"
#include "zorvadb/util/log.h"
#include "zorvadb/util/lz4_block.h"

namespace zorvadb::storage {

namespace {

constexpr const char* kTarget = "zorvadb_storage::wal";

ZorvaError failed_state() {
  return ZorvaError::Storage("write-ahead log is in a failed state; reopen the database");
}

ZorvaError lz4_failed(std::string_view why) {
  return ZorvaError::Storage(fmt::format("LZ4 decompress failed: {}", why));
}

// The payload field: U, then one LZ4 block.
Result<std::string> decompress_payload(std::string_view field) {
  if (field.size() < 4) return Err(lz4_failed("payload shorter than its 4-byte length"));
  const uint32_t u = util::decode_fixed32(field.data());
  std::string_view block = field.substr(4);
  if (block.empty()) return Err(lz4_failed("empty block"));
  if (block.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
    return Err(lz4_failed("block too large"));
  }
  // An LZ4 block expands at most 255-fold, so a larger U cannot be honest:
  // never allocate more than the block can fill.
  const size_t cap = std::min<size_t>(u, block.size() * 255 + 16);
  std::string out(cap, '\0');
  const int n = LZ4_decompress_safe(block.data(), out.data(), static_cast<int>(block.size()),
                                    static_cast<int>(cap));
  if (n < 0) return Err(lz4_failed("malformed LZ4 block"));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A decoding fault of the log names the file it was read from.
Result<WalScan> scan_wal_file(std::string_view image, bool check_types, bool decode,
                              std::string_view path) {
  auto scan = scan_wal_image(image, check_types, decode);
  if (!scan.has_value()) {
    return Err(ZorvaError::Storage(fmt::format("{} in {}", scan.error().message(), path)));
  }
  return scan;
}

// Whether the bytes after the last record are only room (zeros), which
// open and a rescan keep, rather than a torn or damaged tail, which they cut.
bool zero_tail(std::string_view image, uint64_t valid_end) {
  return std::all_of(image.begin() + static_cast<std::ptrdiff_t>(valid_end), image.end(),
                     [](char c) { return c == 0; });
}

}  // namespace

void append_wal_record(std::string* out, uint64_t lsn, WalEntryType type, uint64_t page_id,
                       std::string_view payload) {
  const size_t start = out->size();
  const int bound = LZ4_compressBound(static_cast<int>(payload.size()));
  // Room for the frame around the largest block, trimmed once its size is
  // known.
  out->resize(start + 4 + kWalMinBody + 4 + static_cast<size_t>(bound) + 4);
  char* rec = out->data() + start;
  util::encode_fixed64(rec + 4, lsn);
  rec[12] = static_cast<char>(type);
  util::encode_fixed64(rec + 13, page_id);
  util::encode_fixed32(rec + 4 + kWalMinBody, static_cast<uint32_t>(payload.size()));
  char* block = rec + 4 + kWalMinBody + 4;
  // The same call util::lz4_compress_block makes: the same block bytes.
  const int n = LZ4_compress_default(payload.data(), block, static_cast<int>(payload.size()), bound);
  const uint32_t body_len = static_cast<uint32_t>(kWalMinBody + 4 + (n > 0 ? n : 0));
  util::encode_fixed32(rec, body_len);
  util::encode_fixed32(rec + 4 + body_len, util::crc32(std::string_view(rec + 4, body_len)));
  out->resize(start + 4 + body_len + 4);
}

std::string encode_wal_record(uint64_t lsn, WalEntryType type, uint64_t page_id,
                              std::string_view payload) {
  std::string rec;
  append_wal_record(&rec, lsn, type, page_id, payload);
  return rec;
}

Result<WalScan> scan_wal_image(std::string_view image, bool check_types, bool decode) {
  WalScan scan;
  uint64_t pos = 0;
  const uint64_t size = image.size();
  while (size - pos >= 4) {
    const uint64_t n = util::decode_fixed32(image.data() + pos);
    if (n < kWalMinBody || pos + 4 + n + 4 > size) break;
    std::string_view body = image.substr(pos + 4, n);
    const uint32_t stored = util::decode_fixed32(image.data() + pos + 4 + n);
    if (util::crc32(body) != stored) break;
    const uint8_t type = static_cast<uint8_t>(body[8]);
    if (check_types && (type < 1 || type > 4)) break;
    const uint64_t lsn = util::decode_fixed64(body.data());
    if (decode) {
      WalEntry e;
      e.lsn = lsn;
      e.entry_type = static_cast<WalEntryType>(type);
      e.page_id = util::decode_fixed64(body.data() + 9);
      e.checksum = stored;
      ZORVA_ASSIGN_OR_RETURN(e.payload, decompress_payload(body.substr(kWalMinBody)));
      scan.entries.push_back(std::move(e));
    }
    pos += 4 + n + 4;
    scan.valid_end = pos;
    scan.last_lsn = lsn;
    ++scan.records;
  }
  return scan;
}

Result<Wal> Wal::open(util::Env* env, const std::string& dir) {
  const std::string path = util::join_path(dir, kWalFileName);
  ZORVA_ASSIGN_OR_RETURN(auto file, env->open(path, util::OpenMode::kReadWrite));
  // Also for a file found on disk: a process that died before syncing the
  // directory may have left an entry that a power loss would still undo.
  ZORVA_TRY(env->sync_dir(dir));
  Wal wal(env, dir, std::move(file));
  ZORVA_ASSIGN_OR_RETURN(std::string image, wal.read_image());
  if (image.empty()) {
    ZORVA_LOG(INFO, kTarget, "created new WAL");
    return wal;
  }
  ZORVA_ASSIGN_OR_RETURN(WalScan scan, scan_wal_file(image, true, true, path));
  wal.file_len_ = image.size();
  if (!zero_tail(image, scan.valid_end)) {
    // A crash mid-append (or damage) left bytes that are not a record. They
    // must go before anything is appended: a record behind them could never
    // be read again.
    ZORVA_LOG(WARN, kTarget, "cutting damaged WAL tail valid_end={} file_size={}",
              scan.valid_end, image.size());
    ZORVA_TRY(wal.file_->truncate(scan.valid_end));
    ZORVA_TRY(wal.file_->sync());
    wal.file_len_ = scan.valid_end;
  }
  wal.end_ = scan.valid_end;
  wal.synced_end_ = scan.valid_end;
  wal.last_lsn_ = scan.last_lsn;
  wal.opened_entries_ = std::move(scan.entries);
  wal.opened_entries_valid_ = true;
  wal.next_lsn_ = scan.records > 0 ? scan.last_lsn + 1 : 1;
  ZORVA_LOG(INFO, kTarget, "opened existing WAL next_lsn={} entries={}", wal.next_lsn_,
            scan.records);
  return wal;
}

Result<std::string> Wal::read_image() {
  ZORVA_ASSIGN_OR_RETURN(uint64_t size, file_->size());
  std::string image(size, '\0');
  ZORVA_ASSIGN_OR_RETURN(size_t got, file_->read_at(0, image.data(), size));
  image.resize(got);
  return image;
}

Result<> Wal::check_usable() const {
  if (failed_) return Err(failed_state());
  return {};
}

Result<> Wal::cut_to(uint64_t length) {
  drop_opened_entries();
  auto r = file_->truncate(length);
  if (!r.has_value()) {
    failed_ = true;
    return Err(ZorvaError(r.error()));
  }
  end_ = length;
  file_len_ = length;
  last_lsn_known_ = false;
  return {};
}

Result<uint64_t> Wal::append(WalEntryType type, PageId page_id, std::string_view payload) {
  ZORVA_TRY(check_usable());
  drop_opened_entries();
  const uint64_t lsn = next_lsn_++;
  const std::string rec = encode_wal_record(lsn, type, page_id, payload);
  auto w = file_->write_at(end_, rec);
  wrote(end_, rec.size());
  if (!w.has_value()) {
    // Part of the record may be on disk; it must not stay there.
    ZorvaError err(w.error());
    auto cut = cut_to(end_);
    if (cut.has_value()) last_lsn_known_ = true;  // nothing after end_ changed
    return Err(std::move(err));
  }
  end_ += rec.size();
  last_lsn_ = lsn;
  ZORVA_LOG(TRACE, kTarget, "appended WAL entry lsn={} page_id={}", lsn, page_id);
  return lsn;
}

Result<uint64_t> Wal::append_batch(WalEntryType type, std::span<const PageId> page_ids,
                                   std::span<const std::string> payloads) {
  ZORVA_TRY(check_usable());
  drop_opened_entries();
  const uint64_t first = next_lsn_;
  next_lsn_ += page_ids.size();
  const uint64_t start = end_;
  const uint64_t last_before = last_lsn_;
  // Written in pieces of about 1 MiB: few writes, bounded memory however
  // large the batch.
  constexpr size_t kPiece = 1 << 20;
  std::string buf;
  uint64_t lsn = first;
  for (size_t i = 0; i < page_ids.size(); ++i) {
    append_wal_record(&buf, lsn++, type, page_ids[i], payloads[i]);
    if (buf.size() < kPiece && i + 1 < page_ids.size()) continue;
    auto w = file_->write_at(end_, buf);
    wrote(end_, buf.size());
    if (!w.has_value()) {
      // Earlier pieces and part of this one may be on disk; none may stay.
      ZorvaError err(w.error());
      auto cut = cut_to(start);
      if (cut.has_value()) {
        last_lsn_ = last_before;  // the file is as before the call
        last_lsn_known_ = true;
      }
      return Err(std::move(err));
    }
    end_ += buf.size();
    last_lsn_ = lsn - 1;
    buf.clear();
  }
  ZORVA_LOG(TRACE, kTarget, "appended WAL entries first_lsn={} count={}", first, page_ids.size());
  return first;
}

Result<> Wal::sync() {
  ZORVA_TRY(check_usable());
  auto s = file_->sync();
  if (!s.has_value()) {
    // Whether the unsynced records reached the disk is unknown from here on.
    ZorvaError err(s.error());
    (void)cut_to(synced_end_);
    failed_ = true;
    ZORVA_LOG(WARN, kTarget, "WAL sync failed; log is now failed: {}", err.to_string());
    return Err(std::move(err));
  }
  synced_end_ = end_;
  ZORVA_LOG(DEBUG, kTarget, "WAL synced");
  return {};
}

Result<> Wal::rollback_to(uint64_t offset) {
  ZORVA_TRY(check_usable());
  if (offset >= end_) return {};
  return cut_to(std::max(offset, synced_end_));
}

void Wal::drop_opened_entries() {
  opened_entries_valid_ = false;
  opened_entries_ = {};
}

Result<std::vector<WalEntry>> Wal::read_all_entries() {
  if (opened_entries_valid_) {
    opened_entries_valid_ = false;
    ZORVA_ASSIGN_OR_RETURN(uint64_t size, file_->size());
    if (size == file_len_) return std::move(opened_entries_);
    opened_entries_ = {};
  }
  ZORVA_ASSIGN_OR_RETURN(std::string image, read_image());
  ZORVA_ASSIGN_OR_RETURN(WalScan scan, scan_wal_file(image, true, true, path()));
  return std::move(scan.entries);
}

Result<> Wal::reload_lsn() {
  ZORVA_ASSIGN_OR_RETURN(uint64_t size, file_->size());
  if (size != file_len_ || !last_lsn_known_) {
    // Someone else changed the file, or this log cut it: rescan the framing.
    drop_opened_entries();
    ZORVA_ASSIGN_OR_RETURN(std::string image, read_image());
    ZORVA_ASSIGN_OR_RETURN(WalScan scan, scan_wal_file(image, false, false, path()));
    last_lsn_ = scan.records > 0 ? scan.last_lsn : 0;
    last_lsn_known_ = true;
    file_len_ = image.size();
    if (!failed_ && !zero_tail(image, scan.valid_end)) {
      ZORVA_LOG(WARN, kTarget, "cutting damaged WAL tail valid_end={} file_size={}",
                scan.valid_end, image.size());
      ZORVA_TRY(cut_to(scan.valid_end));
      last_lsn_known_ = true;
    }
    end_ = scan.valid_end;
    synced_end_ = std::min(synced_end_, end_);
  }
  next_lsn_ = last_lsn_ + 1;
  ZORVA_LOG(DEBUG, kTarget, "reloaded WAL LSN (fast scan) next_lsn={}", next_lsn_);
  return {};
}

Result<> Wal::truncate(uint64_t before_lsn) {
  ZORVA_TRY(check_usable());
  drop_opened_entries();
  std::string out;
  uint64_t last = 0;
  ZORVA_ASSIGN_OR_RETURN(uint64_t size, file_->size());
  // LSNs rise in file order: when the last one this log wrote or found is
  // below before_lsn (and nobody else changed the file), nothing is kept
  // and the file need not be read, as after a recovery.
  if (!(last_lsn_known_ && size == file_len_ && before_lsn > last_lsn_)) {
    // Kept records are copied byte for byte (a fresh encoding would give
    // the same bytes): nothing needs decompressing, which spares a
    // checkpoint a pass over every payload of a full log.
    ZORVA_ASSIGN_OR_RETURN(std::string image, read_image());
    ZORVA_ASSIGN_OR_RETURN(WalScan scan, scan_wal_file(image, true, false, path()));
    for (uint64_t pos = 0; pos < scan.valid_end;) {
      const uint64_t n = util::decode_fixed32(image.data() + pos);
      const uint64_t lsn = util::decode_fixed64(image.data() + pos + 4);
      if (lsn >= before_lsn) {
        out.append(image, pos, 4 + n + 4);
        last = lsn;
      }
      pos += 4 + n + 4;
    }
  }
  const std::string path = util::join_path(dir_, kWalFileName);
  const std::string tmp_path = util::join_path(dir_, kWalTempFileName);
  {
    ZORVA_ASSIGN_OR_RETURN(auto tmp, env_->open(tmp_path, util::OpenMode::kReadWriteTrunc));
    if (!out.empty()) ZORVA_TRY(tmp->write_at(0, out));
    ZORVA_TRY(tmp->sync());
  }
  ZORVA_TRY(env_->rename(tmp_path, path));
  // From here the old handle writes into a replaced file: any failure
  // leaves a log that must not take further appends.
  auto fail = [this](ZorvaError e) -> Result<> {
    failed_ = true;
    return Err(std::move(e));
  };
  if (auto r = env_->sync_dir(dir_); !r.has_value()) return fail(r.error());
  auto reopened = env_->open(path, util::OpenMode::kReadWrite);
  if (!reopened.has_value()) return fail(reopened.error());
  std::unique_ptr<util::File> file = std::move(reopened).value();
  if (auto r = file->lock_exclusive(); !r.has_value()) {
    return fail(ZorvaError::Storage(
        fmt::format("WAL flock re-acquire failed: {}", r.error().to_string())));
  }
  file_ = std::move(file);
  end_ = out.size();
  file_len_ = end_;
  synced_end_ = end_;
  last_lsn_ = last;
  last_lsn_known_ = true;
  ZORVA_LOG(DEBUG, kTarget, "WAL truncated (atomic) before_lsn={}", before_lsn);
  return {};
}

Result<> Wal::lock() {
  auto r = file_->lock_exclusive();
  if (!r.has_value()) {
    return Err(ZorvaError::Storage(fmt::format("WAL flock failed: {}", r.error().to_string())));
  }
  return {};
}

Result<> Wal::unlock() {
  auto r = file_->unlock();
  if (!r.has_value()) {
    return Err(ZorvaError::Storage(fmt::format("WAL unlock failed: {}", r.error().to_string())));
  }
  return {};
}

Result<> Wal::make_room(uint64_t low, uint64_t bytes) {
  // A failed log takes nothing, room included; its writes tell why.
  if (failed_) return {};
  if (synced_end_ != end_) return {};
  // Zeros are no record: a crash while they are written leaves room, or a
  // shorter file.
  auto w = util::grow_room(env_, dir_, *file_, end_, &file_len_, low, bytes);
  if (!w.has_value()) return Err(ZorvaError(std::move(w).error()));
  return {};
}

Result<> Wal::drop_room() {
  if (failed_) return {};
  auto r = util::cut_room(*file_, end_, &file_len_);
  if (!r.has_value()) return Err(ZorvaError(std::move(r).error()));
  return {};
}

}  // namespace zorvadb::storage
