#include "zorvadb/testing/fault_env.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace zorvadb::testing {

using util::IoError;
using util::IoResult;

struct FaultEnv::State {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Node>> files;
  std::set<std::string> dirs;
  std::set<std::string> locks;
  int writes_left = -1;
  int syncs_left = -1;

  // Consumes one armed write; false when this write must fail.
  bool take_write() {
    if (writes_left < 0) return true;
    if (writes_left == 0) return false;
    --writes_left;
    return true;
  }
  bool take_sync() {
    if (syncs_left < 0) return true;
    if (syncs_left == 0) return false;
    --syncs_left;
    return true;
  }
};

namespace {

class MemFile final : public util::File {
 public:
  MemFile(std::shared_ptr<FaultEnv::State> s, std::shared_ptr<FaultEnv::Node> n, bool writable)
      : state_(std::move(s)), node_(std::move(n)), writable_(writable) {}

  IoResult<size_t> read_at(uint64_t offset, char* buf, size_t n) override {
    std::lock_guard l(state_->mu);
    const std::string& d = node_->data;
    if (offset >= d.size()) return size_t{0};
    size_t k = std::min<size_t>(n, d.size() - offset);
    std::memcpy(buf, d.data() + offset, k);
    return k;
  }

  IoResult<> write_at(uint64_t offset, std::string_view data) override {
    std::lock_guard l(state_->mu);
    if (!writable_) return Err(IoError::from_errno(EBADF));
    if (!state_->take_write()) return Err(IoError::from_errno(EIO));
    std::string& d = node_->data;
    if (d.size() < offset + data.size()) d.resize(offset + data.size(), '\0');
    std::memcpy(d.data() + offset, data.data(), data.size());
    return {};
  }

  IoResult<> append(std::string_view data) override {
    std::lock_guard l(state_->mu);
    if (!writable_) return Err(IoError::from_errno(EBADF));
    if (!state_->take_write()) return Err(IoError::from_errno(EIO));
    node_->data.append(data);
    return {};
  }

  IoResult<> sync() override {
    std::lock_guard l(state_->mu);
    if (!state_->take_sync()) return Err(IoError::from_errno(EIO));
    node_->synced = node_->data;
    return {};
  }

  IoResult<uint64_t> size() override {
    std::lock_guard l(state_->mu);
    return static_cast<uint64_t>(node_->data.size());
  }

  IoResult<> truncate(uint64_t size) override {
    std::lock_guard l(state_->mu);
    if (!writable_) return Err(IoError::from_errno(EBADF));
    node_->data.resize(size, '\0');
    return {};
  }

  IoResult<> lock_exclusive() override { return {}; }
  IoResult<> unlock() override { return {}; }

 private:
  std::shared_ptr<FaultEnv::State> state_;
  std::shared_ptr<FaultEnv::Node> node_;
  bool writable_;
};

class MemLock final : public util::FileLock {
 public:
  MemLock(std::shared_ptr<FaultEnv::State> s, std::string path)
      : state_(std::move(s)), path_(std::move(path)) {}
  ~MemLock() override {
    std::lock_guard l(state_->mu);
    state_->locks.erase(path_);
  }

 private:
  std::shared_ptr<FaultEnv::State> state_;
  std::string path_;
};

class MemMapped final : public util::MappedFile {
 public:
  explicit MemMapped(std::string d) : data_(std::move(d)) {}
  std::string_view data() const override { return data_; }

 private:
  std::string data_;
};

}  // namespace

FaultEnv::FaultEnv() : state_(std::make_shared<State>()) {}
FaultEnv::~FaultEnv() = default;

IoResult<std::unique_ptr<util::File>> FaultEnv::open(const std::string& path,
                                                     util::OpenMode mode) {
  std::lock_guard l(state_->mu);
  auto it = state_->files.find(path);
  if (it == state_->files.end()) {
    if (mode == util::OpenMode::kRead) return Err(IoError::from_errno(ENOENT));
    if (!state_->dirs.contains(util::parent_dir(path))) return Err(IoError::from_errno(ENOENT));
    it = state_->files.emplace(path, std::make_shared<Node>()).first;
  } else if (mode == util::OpenMode::kReadWriteTrunc) {
    it->second->data.clear();
  }
  return std::unique_ptr<util::File>(
      new MemFile(state_, it->second, mode != util::OpenMode::kRead));
}

bool FaultEnv::file_exists(const std::string& path) {
  std::lock_guard l(state_->mu);
  return state_->files.contains(path);
}

bool FaultEnv::dir_exists(const std::string& path) {
  std::lock_guard l(state_->mu);
  return state_->dirs.contains(path);
}

IoResult<> FaultEnv::create_dirs(const std::string& path) {
  std::lock_guard l(state_->mu);
  std::string p = path;
  while (!p.empty() && p != "." && p != "/") {
    state_->dirs.insert(p);
    p = util::parent_dir(p);
  }
  state_->dirs.insert(p.empty() ? "." : p);
  return {};
}

IoResult<> FaultEnv::rename(const std::string& from, const std::string& to) {
  std::lock_guard l(state_->mu);
  auto it = state_->files.find(from);
  if (it == state_->files.end()) return Err(IoError::from_errno(ENOENT));
  auto node = it->second;
  state_->files.erase(it);
  state_->files[to] = std::move(node);
  return {};
}

IoResult<> FaultEnv::remove_file(const std::string& path) {
  std::lock_guard l(state_->mu);
  if (state_->files.erase(path) == 0) return Err(IoError::from_errno(ENOENT));
  return {};
}

IoResult<> FaultEnv::sync_dir(const std::string& path) {
  std::lock_guard l(state_->mu);
  if (!state_->dirs.contains(path)) return Err(IoError::from_errno(ENOENT));
  if (!state_->take_sync()) return Err(IoError::from_errno(EIO));
  return {};
}

IoResult<std::vector<std::string>> FaultEnv::list_dir(const std::string& path) {
  std::lock_guard l(state_->mu);
  if (!state_->dirs.contains(path)) return Err(IoError::from_errno(ENOENT));
  std::set<std::string> names;
  auto collect = [&](const std::string& p) {
    if (util::parent_dir(p) == path) names.insert(p.substr(p.rfind('/') + 1));
  };
  for (const auto& [p, n] : state_->files) collect(p);
  for (const auto& d : state_->dirs) collect(d);
  return std::vector<std::string>(names.begin(), names.end());
}

Result<std::unique_ptr<util::FileLock>, util::LockError> FaultEnv::try_lock_file(
    const std::string& path) {
  {
    std::lock_guard l(state_->mu);
    if (state_->locks.contains(path))
      return Err(util::LockError{true, IoError::from_errno(EWOULDBLOCK)});
    if (!state_->dirs.contains(util::parent_dir(path)))
      return Err(util::LockError{false, IoError::from_errno(ENOENT)});
    state_->locks.insert(path);
    if (!state_->files.contains(path)) state_->files.emplace(path, std::make_shared<Node>());
  }
  return std::unique_ptr<util::FileLock>(new MemLock(state_, path));
}

IoResult<std::unique_ptr<util::MappedFile>> FaultEnv::map_read_only(const std::string& path) {
  std::lock_guard l(state_->mu);
  auto it = state_->files.find(path);
  if (it == state_->files.end()) return Err(IoError::from_errno(ENOENT));
  return std::unique_ptr<util::MappedFile>(new MemMapped(it->second->data));
}

void FaultEnv::power_loss() {
  std::lock_guard l(state_->mu);
  for (auto& [p, n] : state_->files) n->data = n->synced;
  state_->locks.clear();
}

void FaultEnv::fail_write_after(int n) {
  std::lock_guard l(state_->mu);
  state_->writes_left = n;
}

void FaultEnv::fail_sync_after(int n) {
  std::lock_guard l(state_->mu);
  state_->syncs_left = n;
}

std::string FaultEnv::contents(const std::string& path) {
  std::lock_guard l(state_->mu);
  auto it = state_->files.find(path);
  return it == state_->files.end() ? std::string() : it->second->data;
}

std::string FaultEnv::synced_contents(const std::string& path) {
  std::lock_guard l(state_->mu);
  auto it = state_->files.find(path);
  return it == state_->files.end() ? std::string() : it->second->synced;
}

void FaultEnv::set_contents(const std::string& path, std::string data, bool synced) {
  std::lock_guard l(state_->mu);
  auto& node = state_->files[path];
  if (!node) node = std::make_shared<Node>();
  node->data = data;
  if (synced) node->synced = std::move(data);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zorvadb-test-XXXXXX").string();
  char* p = ::mkdtemp(tmpl.data());
  if (p == nullptr) std::abort();
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return util::join_path(path_, name); }

}  // namespace zorvadb::testing
