// ForwardingEnv: an Env that hands every call to another one, and a File
// that does the same; tests and benchmarks derive from them to watch or
// change a few calls (count syncs, tear a write) and leave the rest alone.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zorvadb/util/env.h"

namespace zorvadb::testing {

class ForwardingFile : public util::File {
 public:
  explicit ForwardingFile(std::unique_ptr<util::File> f) : f_(std::move(f)) {}
  util::IoResult<size_t> read_at(uint64_t o, char* b, size_t n) override {
    return f_->read_at(o, b, n);
  }
  util::IoResult<> write_at(uint64_t o, std::string_view d) override { return f_->write_at(o, d); }
  util::IoResult<> append(std::string_view d) override { return f_->append(d); }
  util::IoResult<> sync() override { return f_->sync(); }
  util::IoResult<uint64_t> size() override { return f_->size(); }
  bool known_zero(uint64_t o, uint64_t n) override { return f_->known_zero(o, n); }
  // read_at_unless_waiting is left to the default, which reads through
  // read_at, so that a derived file watching or changing reads sees these.
  void will_need(uint64_t o, uint64_t n) override { f_->will_need(o, n); }
  util::IoResult<> truncate(uint64_t s) override { return f_->truncate(s); }
  util::IoResult<> lock_exclusive() override { return f_->lock_exclusive(); }
  util::IoResult<> unlock() override { return f_->unlock(); }

 private:
  std::unique_ptr<util::File> f_;
};

class ForwardingEnv : public util::Env {
 public:
  // base is not owned and must outlive this env.
  explicit ForwardingEnv(util::Env* base) : base_(base) {}

  util::IoResult<std::unique_ptr<util::File>> open(const std::string& path,
                                                   util::OpenMode mode) override {
    return base_->open(path, mode);
  }
  bool file_exists(const std::string& p) override { return base_->file_exists(p); }
  bool dir_exists(const std::string& p) override { return base_->dir_exists(p); }
  util::IoResult<> create_dirs(const std::string& p) override { return base_->create_dirs(p); }
  util::IoResult<> rename(const std::string& a, const std::string& b) override {
    return base_->rename(a, b);
  }
  util::IoResult<> remove_file(const std::string& p) override { return base_->remove_file(p); }
  util::IoResult<> sync_dir(const std::string& p) override { return base_->sync_dir(p); }
  util::IoResult<std::vector<std::string>> list_dir(const std::string& p) override {
    return base_->list_dir(p);
  }
  Result<std::unique_ptr<util::FileLock>, util::LockError> try_lock_file(
      const std::string& p) override {
    return base_->try_lock_file(p);
  }
  std::optional<uint64_t> free_bytes(const std::string& p) override { return base_->free_bytes(p); }
  util::IoResult<std::unique_ptr<util::MappedFile>> map_read_only(const std::string& p) override {
    return base_->map_read_only(p);
  }

 protected:
  util::Env* base() const { return base_; }

 private:
  util::Env* base_;
};

// Keeps the destination of every successful rename: the files a writer that
// replaces files through a temporary sibling (the snapshots) has replaced.
class RenameLogEnv final : public ForwardingEnv {
 public:
  using ForwardingEnv::ForwardingEnv;
  util::IoResult<> rename(const std::string& from, const std::string& to) override {
    auto r = ForwardingEnv::rename(from, to);
    if (r.has_value()) {
      std::lock_guard lock(mu_);
      renamed_.push_back(to);
    }
    return r;
  }
  // The destinations since the last call, in rename order.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(renamed_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> renamed_;
};

}  // namespace zorvadb::testing
