// CrashEnv: an Env over a FaultEnv that stops a run at a chosen step, as if
// the process died there, for crash tests that try every step in turn.
//
// Every call that changes the disk is one step: opening for writing, write,
// append, sync, truncate, rename, remove, directory sync and creation. From
// the step given to crash_at on, calls fail with EIO and change nothing,
// except that a write or append at the crash step itself puts the first half
// of its bytes down (a write torn by the crash).
//
// Unlike FaultEnv alone, directory entries are durable only once their
// directory is synced: power_loss() drops unsynced bytes and also undoes
// every file creation, rename and removal not followed by a sync of its
// directory, as a file system without that guarantee may.
//
// Thread-safe. Files opened through it must be closed before power_loss().
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zorvadb/testing/fault_env.h"
#include "zorvadb/util/env.h"

namespace zorvadb::testing {

class CrashEnv final : public util::Env {
 public:
  explicit CrashEnv(FaultEnv* disk) : disk_(disk) {}

  // The n-th step from now on (counted from 0) and all later ones fail;
  // -1 disarms and restarts the count.
  void crash_at(int n);
  // Steps taken since the last crash_at (to enumerate the crash points).
  int steps() const;
  bool crashed() const;
  // Power goes: unsynced bytes and directory changes are lost; disarms.
  void power_loss();

  util::IoResult<std::unique_ptr<util::File>> open(const std::string& path,
                                                   util::OpenMode mode) override;
  bool file_exists(const std::string& path) override { return disk_->file_exists(path); }
  bool dir_exists(const std::string& path) override { return disk_->dir_exists(path); }
  util::IoResult<> create_dirs(const std::string& path) override;
  util::IoResult<> rename(const std::string& from, const std::string& to) override;
  util::IoResult<> remove_file(const std::string& path) override;
  util::IoResult<> sync_dir(const std::string& path) override;
  util::IoResult<std::vector<std::string>> list_dir(const std::string& path) override {
    return disk_->list_dir(path);
  }
  Result<std::unique_ptr<util::FileLock>, util::LockError> try_lock_file(
      const std::string& path) override {
    return disk_->try_lock_file(path);
  }
  util::IoResult<std::unique_ptr<util::MappedFile>> map_read_only(
      const std::string& path) override {
    return disk_->map_read_only(path);
  }

  // How a step may go: in full, torn (first half of a write), or not at all.
  enum class Step { kFull, kTorn, kDead };
  // Counts one step. Public for the file wrapper.
  Step take_step(bool is_write);

 private:
  struct DirChange {
    enum Kind { kCreate, kRename, kRemove } kind;
    std::string path;       // created or removed file; rename target
    std::string from;       // rename source
    bool had_old = false;   // rename over / removal of an existing file
    std::string old_synced; // its synced bytes
  };

  FaultEnv* const disk_;
  mutable std::mutex mu_;
  int crash_step_ = -1;
  int steps_ = 0;
  std::vector<DirChange> changes_;
};

}  // namespace zorvadb::testing
