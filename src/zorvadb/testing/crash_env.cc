/*
 * Asks take_step before each disk change whether it may go through; files opened here carry the
 * same check into their own writes. Opening, renaming and removing files also logs in changes_
 * what is needed to undo them, until sync_dir settles the entries or power_loss plays them
 * backwards. One non-recursive mutex guards the counter and the log, so take_step must be called
 * before a method locks it.
 */
#include "zorvadb/testing/crash_env.h"

#include <cerrno>

namespace zorvadb::testing {

using util::IoError;
using util::IoResult;

namespace {

IoError crash_error() { return IoError::from_errno(EIO); }

// Reads, size and locks take no step, so they still reach the disk after the crash. The
// environment must outlive the file, which calls back into it.
class CrashFile final : public util::File {
 public:
  CrashFile(CrashEnv* env, std::unique_ptr<util::File> inner)
      : env_(env), inner_(std::move(inner)) {}

  IoResult<size_t> read_at(uint64_t offset, char* buf, size_t n) override {
    return inner_->read_at(offset, buf, n);
  }
  IoResult<> write_at(uint64_t offset, std::string_view data) override {
    switch (env_->take_step(true)) {
      case CrashEnv::Step::kFull: return inner_->write_at(offset, data);
      case CrashEnv::Step::kTorn:
        // Half is rounded down: 5 bytes leave 2, and a single byte leaves nothing. The inner
        // result is dropped because the caller gets the crash error either way.
        if (data.size() > 1) (void)inner_->write_at(offset, data.substr(0, data.size() / 2));
        return Err(crash_error());
      case CrashEnv::Step::kDead: break;
    }
    return Err(crash_error());
  }
  IoResult<> append(std::string_view data) override {
    switch (env_->take_step(true)) {
      case CrashEnv::Step::kFull: return inner_->append(data);
      case CrashEnv::Step::kTorn:
        if (data.size() > 1) (void)inner_->append(data.substr(0, data.size() / 2));
        return Err(crash_error());
      case CrashEnv::Step::kDead: break;
    }
    return Err(crash_error());
  }
  IoResult<> sync() override {
    if (env_->take_step(false) != CrashEnv::Step::kFull) return Err(crash_error());
    return inner_->sync();
  }
  IoResult<uint64_t> size() override { return inner_->size(); }
  IoResult<> truncate(uint64_t size) override {
    if (env_->take_step(false) != CrashEnv::Step::kFull) return Err(crash_error());
    return inner_->truncate(size);
  }
  IoResult<> lock_exclusive() override { return inner_->lock_exclusive(); }
  IoResult<> unlock() override { return inner_->unlock(); }

 private:
  CrashEnv* env_;
  std::unique_ptr<util::File> inner_;
};

}  // namespace

// After crash_at(2), steps 0 and 1 run in full, step 2 is torn if it is a write and dead
// otherwise, and later ones are dead. The count goes on past the crash, which crashed() relies on.
CrashEnv::Step CrashEnv::take_step(bool is_write) {
  std::lock_guard l(mu_);
  const int step = steps_++;
  if (crash_step_ < 0 || step < crash_step_) return Step::kFull;
  return step == crash_step_ && is_write ? Step::kTorn : Step::kDead;
}

void CrashEnv::crash_at(int n) {
  std::lock_guard l(mu_);
  crash_step_ = n;
  steps_ = 0;
}

int CrashEnv::steps() const {
  std::lock_guard l(mu_);
  return steps_;
}

bool CrashEnv::crashed() const {
  std::lock_guard l(mu_);
  return crash_step_ >= 0 && steps_ > crash_step_;
}

void CrashEnv::power_loss() {
  std::lock_guard l(mu_);
  disk_->power_loss();
  // Newest first, since changes build on each other: for a new file renamed over an old one,
  // undoing the rename puts the source back and the creation's undo then removes it. In the other
  // order the source would survive.
  for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) {
    switch (it->kind) {
      case DirChange::kCreate: (void)disk_->remove_file(it->path); break;
      case DirChange::kRename: {
        disk_->set_contents(it->from, disk_->synced_contents(it->path));
        if (it->had_old)
          disk_->set_contents(it->path, it->old_synced);
        else
          (void)disk_->remove_file(it->path);
        break;
      }
      case DirChange::kRemove: disk_->set_contents(it->path, it->old_synced); break;
    }
  }
  changes_.clear();
  crash_step_ = -1;
  steps_ = 0;
}

IoResult<std::unique_ptr<util::File>> CrashEnv::open(const std::string& path,
                                                     util::OpenMode mode) {
  if (mode != util::OpenMode::kRead) {
    if (take_step(false) != Step::kFull) return Err(crash_error());
    std::lock_guard l(mu_);
    // Checked before the disk opens the file, when a new file can still be told from an existing
    // one.
    if (!disk_->file_exists(path)) changes_.push_back({DirChange::kCreate, path, {}, false, {}});
  }
  ZORVA_ASSIGN_OR_RETURN(auto inner, disk_->open(path, mode));
  return std::unique_ptr<util::File>(new CrashFile(this, std::move(inner)));
}

IoResult<> CrashEnv::create_dirs(const std::string& path) {
  if (take_step(false) != Step::kFull) return Err(crash_error());
  return disk_->create_dirs(path);
}

IoResult<> CrashEnv::rename(const std::string& from, const std::string& to) {
  if (take_step(false) != Step::kFull) return Err(crash_error());
  std::lock_guard l(mu_);
  // Filled in before the rename, which replaces the target and its old bytes.
  DirChange c{DirChange::kRename, to, from, disk_->file_exists(to), disk_->synced_contents(to)};
  ZORVA_TRY(disk_->rename(from, to));
  changes_.push_back(std::move(c));
  return {};
}

IoResult<> CrashEnv::remove_file(const std::string& path) {
  if (take_step(false) != Step::kFull) return Err(crash_error());
  std::lock_guard l(mu_);
  DirChange c{DirChange::kRemove, path, {}, true, disk_->synced_contents(path)};
  ZORVA_TRY(disk_->remove_file(path));
  changes_.push_back(std::move(c));
  return {};
}

IoResult<> CrashEnv::sync_dir(const std::string& path) {
  if (take_step(false) != Step::kFull) return Err(crash_error());
  ZORVA_TRY(disk_->sync_dir(path));
  std::lock_guard l(mu_);
  // Runs only after the disk's own sync, so a failed one leaves the changes open to undo. A rename
  // needs both its directories to be this one; other kinds have an empty source.
  std::erase_if(changes_, [&](const DirChange& c) {
    return util::parent_dir(c.path) == path && (c.from.empty() || util::parent_dir(c.from) == path);
  });
  return {};
}

}  // namespace zorvadb::testing
