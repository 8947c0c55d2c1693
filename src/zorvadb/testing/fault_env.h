// FaultEnv: an in-memory Env for tests that need crashes and I/O failures.
//
// Each file keeps two images: what has been written and what has been made
// durable by sync(). power_loss() throws away everything not synced, as a
// machine that loses power would: every file goes back to its synced image
// (a file never synced comes back empty). Renames, removals and directory
// creation are treated as durable at once.
//
// Faults are armed by count: fail_write_after(n) lets n more writes (write_at
// and append) succeed and fails the next ones with EIO; fail_sync_after(n)
// does the same for sync(). set_write_errno(ENOSPC) makes the armed write
// faults report a full disk instead: fail_write_after(0) with it is a disk
// that takes no more bytes (creating, renaming and removing files, and
// cutting them shorter, still work, as on a full file system). A failed
// write names its file, as the POSIX env's errors do. Locks are tracked
// per path, so a second try_lock_file of a held path is refused with
// would_block.
//
// Crash simulation, for enumerating crash points over a workload:
//   - crash_after(n) lets n more mutating calls (write_at, append, truncate,
//     sync, sync_dir, rename, remove_file, an open that creates or empties a
//     file, a try_lock_file that creates one) succeed; every later one fails
//     with EIO and changes nothing, as if the process had died there. With
//     tear, the first failing write still lands its leading whole 512-byte
//     sectors (a write torn by the crash). mutation_count() tells how many
//     mutating calls ran, to size the enumeration.
//   - set_strict_directories(true): creating, renaming and removing files
//     become durable only when their directory is synced; power loss
//     forgets the rest (create_dirs stays durable at once, as the POSIX env
//     syncs the parents it creates).
//   - power_loss_partial(seed): like power_loss, but each write made since
//     the file's last sync independently survives whole, survives torn (a
//     prefix of whole sectors) or is lost, as a disk that reorders its
//     cache might leave it.
//
// Thread-safe: one mutex guards the whole file system.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "zorvadb/util/env.h"

namespace zorvadb::testing {

class FaultEnv final : public util::Env {
 public:
  FaultEnv();
  ~FaultEnv() override;

  util::IoResult<std::unique_ptr<util::File>> open(const std::string& path,
                                                   util::OpenMode mode) override;
  bool file_exists(const std::string& path) override;
  bool dir_exists(const std::string& path) override;
  util::IoResult<> create_dirs(const std::string& path) override;
  util::IoResult<> rename(const std::string& from, const std::string& to) override;
  util::IoResult<> remove_file(const std::string& path) override;
  util::IoResult<> sync_dir(const std::string& path) override;
  util::IoResult<std::vector<std::string>> list_dir(const std::string& path) override;
  Result<std::unique_ptr<util::FileLock>, util::LockError> try_lock_file(
      const std::string& path) override;
  util::IoResult<std::unique_ptr<util::MappedFile>> map_read_only(const std::string& path) override;

  // Drops every byte not yet synced, in every file.
  void power_loss();
  // -1 disarms. After n more successful calls, the next ones fail with EIO;
  // with once, only the next one fails and the fault disarms itself.
  void fail_write_after(int n, bool once = false);
  void fail_sync_after(int n, bool once = false);
  // The errno of the armed write faults (EIO until set).
  void set_write_errno(int err);
  // Armed write and sync faults count and fail only calls on files (or
  // directories, for a sync) whose path ends with `suffix`; "" (the start)
  // is every path.
  void fail_only_paths_ending(std::string suffix);

  // -1 disarms and revives a crashed env.
  void crash_after(int64_t n, bool tear = false);
  bool crashed();
  int64_t mutation_count();
  void set_strict_directories(bool on);
  void power_loss_partial(uint64_t seed);

  // Test access to the raw images.
  std::string contents(const std::string& path);
  std::string synced_contents(const std::string& path);
  void set_contents(const std::string& path, std::string data, bool synced = true);

  // An unsynced change of a file, kept for power_loss_partial.
  struct PendingOp {
    bool truncate = false;
    uint64_t offset = 0;  // the new size for a truncate
    std::string data;
  };
  struct Node {
    std::string data;
    std::string synced;
    std::vector<PendingOp> pending;
  };
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A fresh directory under the system temp folder, removed with its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace zorvadb::testing
