/*
 * Simulates a file system in memory whose writes and syncs can fail and which can crash or lose
 * power on demand. The env, its open handles and its locks share one State, whose mutex guards the
 * maps, counters and file bytes. A mutating call first asks take_mutation whether the process
 * still lives, and a write or sync then asks its armed fault counter. Changes land in a node's
 * data and pending list, and a sync copies data to synced. A power loss rebuilds the live files
 * from the durable names and synced images, but a crash stays in force until crash_after is called
 * again.
 */
#include "zorvadb/testing/fault_env.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

namespace zorvadb::testing {

using util::IoError;
using util::IoResult;

// The helpers below take no lock themselves: the caller must already hold mu, which is not
// recursive.
struct FaultEnv::State {
  std::mutex mu;
  // The live names. Nodes are shared with open handles and with durable_files, so a handle keeps
  // working after its file is renamed or removed.
  std::map<std::string, std::shared_ptr<Node>> files;
  std::set<std::string> dirs;
  std::set<std::string> locks;
  // Below zero is unarmed, zero fails the next targeted write, and a positive count is how many
  // may still pass.
  int writes_left = -1;
  int syncs_left = -1;
  bool write_once = false;
  int write_errno = EIO;
  bool sync_once = false;

  // Crash simulation.
  int64_t mutations = 0;
  int64_t crash_at = -1;
  bool tear = false;
  bool crashed = false;
  bool strict_dirs = false;
  // The directory entries a power loss keeps.
  std::map<std::string, std::shared_ptr<Node>> durable_files;

  enum class Step { kGo, kCrashNow, kDead };
  // Counts one mutating call; kCrashNow for the call at which the process
  // dies, kDead for every call after it.
  Step take_mutation() {
    if (crashed) return Step::kDead;
    // With mutations at 5, crash_after(2) sets crash_at to 7: the calls that find 5 and 6 pass and
    // the one that finds 7 dies. That last call is not counted, so mutations stays at 7.
    if (crash_at >= 0 && mutations >= crash_at) {
      crashed = true;
      return Step::kCrashNow;
    }
    ++mutations;
    return Step::kGo;
  }
  bool alive() { return take_mutation() == Step::kGo; }

  // Mirrors a namespace change into the durable view unless directories
  // are strict.
  void name_changed(const std::string& path) {
    if (strict_dirs) return;
    auto it = files.find(path);
    if (it == files.end()) {
      durable_files.erase(path);
    } else {
      durable_files[path] = it->second;
    }
  }

  // Only files whose path ends with this take armed faults.
  std::string fault_suffix;
  bool targeted(const std::string& path) const { return path.ends_with(fault_suffix); }

  // Consumes one armed write; false when this write must fail.
  bool take_write(const std::string& path) {
    if (writes_left < 0 || !targeted(path)) return true;
    if (writes_left == 0) {
      // Without write_once the count stays at zero, so targeted writes keep failing until the
      // fault is armed anew or disarmed.
      if (write_once) writes_left = -1;
      return false;
    }
    --writes_left;
    return true;
  }
  bool take_sync(const std::string& path) {
    if (syncs_left < 0 || !targeted(path)) return true;
    if (syncs_left == 0) {
      if (sync_once) syncs_left = -1;
      return false;
    }
    --syncs_left;
    return true;
  }
};

namespace {

class MemFile final : public util::File {
 public:
  MemFile(std::shared_ptr<FaultEnv::State> s, std::shared_ptr<FaultEnv::Node> n, bool writable,
          std::string path)
      : state_(std::move(s)), node_(std::move(n)), writable_(writable), path_(std::move(path)) {}

  IoResult<size_t> read_at(uint64_t offset, char* buf, size_t n) override {
    std::lock_guard l(state_->mu);
    const std::string& d = node_->data;
    // Also keeps the subtraction below from wrapping around when offset is past the end.
    if (offset >= d.size()) return size_t{0};
    size_t k = std::min<size_t>(n, d.size() - offset);
    std::memcpy(buf, d.data() + offset, k);
    return k;
  }

  IoResult<> write_at(uint64_t offset, std::string_view data) override {
    std::lock_guard l(state_->mu);
    if (!writable_) return Err(IoError::from_errno(EBADF));
    // Taken before the armed fault is asked, so a write that fails by count is still a mutation.
    const auto step = state_->take_mutation();
    if (step != FaultEnv::State::Step::kGo) {
      if (step == FaultEnv::State::Step::kCrashNow && state_->tear) {
        // Half the write, rounded down to whole sectors: 3000 bytes give 1500, which holds 2
        // sectors, so 1024 are kept. Of a write below 1024 bytes nothing lands.
        const size_t kept = (data.size() / 2) / 512 * 512;
        if (kept > 0) apply_write(offset, data.substr(0, kept));
      }
      return Err(IoError::from_errno(EIO));
    }
    // Named as the POSIX env names its failures.
    if (!state_->take_write(path_)) {
      return Err(IoError::from_errno(state_->write_errno).at("cannot write", path_));
    }
    apply_write(offset, data);
    return {};
  }

  IoResult<> append(std::string_view data) override {
    uint64_t end;
    {
      // This lock must end before write_at, which takes the same mutex. The checks and the
      // counting are left to write_at, so an append is one mutation and one armed write.
      std::lock_guard l(state_->mu);
      end = node_->data.size();
    }
    return write_at(end, data);
  }

  IoResult<> sync() override {
    std::lock_guard l(state_->mu);
    if (!state_->alive()) return Err(IoError::from_errno(EIO));
    if (!state_->take_sync(path_)) return Err(IoError::from_errno(EIO));
    node_->synced = node_->data;
    node_->pending.clear();
    return {};
  }

  IoResult<uint64_t> size() override {
    std::lock_guard l(state_->mu);
    return static_cast<uint64_t>(node_->data.size());
  }

  IoResult<> truncate(uint64_t size) override {
    std::lock_guard l(state_->mu);
    if (!writable_) return Err(IoError::from_errno(EBADF));
    if (!state_->alive()) return Err(IoError::from_errno(EIO));
    // Growing fills with zeros. Armed write faults are not asked here, so a file can still be cut
    // on a full disk.
    node_->data.resize(size, '\0');
    node_->pending.push_back({true, size, {}});
    return {};
  }

  IoResult<> lock_exclusive() override { return {}; }
  IoResult<> unlock() override { return {}; }

 private:
  // Caller holds the state mutex.
  void apply_write(uint64_t offset, std::string_view data) {
    std::string& d = node_->data;
    if (d.size() < offset + data.size()) d.resize(offset + data.size(), '\0');
    std::memcpy(d.data() + offset, data.data(), data.size());
    node_->pending.push_back({false, offset, std::string(data)});
  }

  std::shared_ptr<FaultEnv::State> state_;
  std::shared_ptr<FaultEnv::Node> node_;
  bool writable_;
  // The path given to open. A later rename does not change it, so armed faults and error texts go
  // on using the old name.
  std::string path_;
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
  // Holds its own bytes, so later writes and power losses do not show through the mapping.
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
    if (!state_->alive()) return Err(IoError::from_errno(EIO));
    it = state_->files.emplace(path, std::make_shared<Node>()).first;
    state_->name_changed(path);
  } else if (mode == util::OpenMode::kReadWriteTrunc) {
    if (!state_->alive()) return Err(IoError::from_errno(EIO));
    // Only the live bytes go; synced keeps the old content, which a power loss before the next
    // sync can bring back.
    it->second->data.clear();
    it->second->pending.push_back({true, 0, {}});
  }
  return std::unique_ptr<util::File>(
      new MemFile(state_, it->second, mode != util::OpenMode::kRead, path));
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
  // Counts as one mutation however many parents are added, and as none if the path is already
  // there.
  if (!state_->dirs.contains(path) && !state_->alive()) return Err(IoError::from_errno(EIO));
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
  // A missing source is refused before alive(), so it neither counts as a mutation nor triggers
  // the crash.
  if (it == state_->files.end()) return Err(IoError::from_errno(ENOENT));
  if (!state_->alive()) return Err(IoError::from_errno(EIO));
  auto node = it->second;
  state_->files.erase(it);
  state_->files[to] = std::move(node);
  // name_changed looks each path up in files, so both calls must come after the map has reached
  // its final state.
  state_->name_changed(from);
  state_->name_changed(to);
  return {};
}

IoResult<> FaultEnv::remove_file(const std::string& path) {
  std::lock_guard l(state_->mu);
  if (!state_->files.contains(path)) return Err(IoError::from_errno(ENOENT));
  if (!state_->alive()) return Err(IoError::from_errno(EIO));
  state_->files.erase(path);
  state_->name_changed(path);
  return {};
}

IoResult<> FaultEnv::sync_dir(const std::string& path) {
  std::lock_guard l(state_->mu);
  if (!state_->dirs.contains(path)) return Err(IoError::from_errno(ENOENT));
  if (!state_->alive()) return Err(IoError::from_errno(EIO));
  if (!state_->take_sync(path)) return Err(IoError::from_errno(EIO));
  // The entries of this directory are now what a power loss keeps.
  for (auto it = state_->durable_files.begin(); it != state_->durable_files.end();) {
    // Only direct children are settled. With strict directories, after renaming a durable a/x to
    // b/x and syncing just b, a power loss brings back both names on the same node.
    if (util::parent_dir(it->first) == path && !state_->files.contains(it->first)) {
      it = state_->durable_files.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [p, n] : state_->files) {
    if (util::parent_dir(p) == path) state_->durable_files[p] = n;
  }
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
    // Creating the lock file is a mutation; locking an existing one is not, so that still works
    // after a crash.
    if (!state_->files.contains(path)) {
      if (!state_->alive()) return Err(util::LockError{false, IoError::from_errno(EIO)});
      state_->files.emplace(path, std::make_shared<Node>());
      state_->name_changed(path);
    }
    state_->locks.insert(path);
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
  // The nodes are shared, so handles still open on these files see the rolled-back bytes too.
  // Directories stay as they are.
  state_->files = state_->durable_files;
  for (auto& [p, n] : state_->files) {
    n->data = n->synced;
    n->pending.clear();
  }
  state_->locks.clear();
}

void FaultEnv::power_loss_partial(uint64_t seed) {
  std::lock_guard l(state_->mu);
  // Files are walked in path order and changes in call order, so the same seed and history give
  // the same outcome.
  std::mt19937_64 rng(seed);
  state_->files = state_->durable_files;
  for (auto& [p, n] : state_->files) {
    std::string img = n->synced;
    for (const PendingOp& op : n->pending) {
      const uint64_t fate = rng() % 3;  // 0 lost, 1 whole, 2 torn
      if (fate == 0) continue;
      if (op.truncate) {
        // A truncate cannot tear, so fates 1 and 2 both apply it whole.
        img.resize(op.offset, '\0');
        continue;
      }
      size_t len = op.data.size();
      // A torn 4096-byte write keeps 0 to 8 sectors, so it may also vanish or land whole. Under
      // 512 bytes the only choice is 0, so a small torn write is lost.
      if (fate == 2) len = (rng() % (len / 512 + 1)) * 512;
      if (len == 0) continue;
      if (img.size() < op.offset + len) img.resize(op.offset + len, '\0');
      std::memcpy(img.data() + op.offset, op.data.data(), len);
    }
    n->data = img;
    // What the disk holds after the restart counts as durable. This also keeps a node with two
    // names right: the second visit starts from this image and finds nothing pending.
    n->synced = std::move(img);
    n->pending.clear();
  }
  state_->locks.clear();
}

void FaultEnv::crash_after(int64_t n, bool tear) {
  std::lock_guard l(state_->mu);
  state_->crash_at = n < 0 ? -1 : state_->mutations + n;
  state_->tear = tear;
  state_->crashed = false;
}

bool FaultEnv::crashed() {
  std::lock_guard l(state_->mu);
  return state_->crashed;
}

int64_t FaultEnv::mutation_count() {
  std::lock_guard l(state_->mu);
  // A workload that adds N to this count has its crash points at crash_after(0) to crash_after(N -
  // 1), each run from the same starting state.
  return state_->mutations;
}

void FaultEnv::set_strict_directories(bool on) {
  std::lock_guard l(state_->mu);
  state_->strict_dirs = on;
  // Leaving strict mode makes every name change so far durable at once.
  if (!on) state_->durable_files = state_->files;
}

void FaultEnv::fail_write_after(int n, bool once) {
  std::lock_guard l(state_->mu);
  state_->writes_left = n;
  state_->write_once = once;
}

void FaultEnv::fail_only_paths_ending(std::string suffix) {
  std::lock_guard l(state_->mu);
  state_->fault_suffix = std::move(suffix);
}

void FaultEnv::set_write_errno(int err) {
  std::lock_guard l(state_->mu);
  state_->write_errno = err;
}

void FaultEnv::fail_sync_after(int n, bool once) {
  std::lock_guard l(state_->mu);
  state_->syncs_left = n;
  state_->sync_once = once;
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
  // Goes past the mutation count, the armed faults and the directory check. An existing node is
  // reused, so open handles see the new bytes.
  auto& node = state_->files[path];
  if (!node) node = std::make_shared<Node>();
  node->data = data;
  node->pending.clear();
  if (synced) {
    node->synced = std::move(data);
  } else {
    // Recorded as emptying the file and then writing it whole, so a partial power loss can leave
    // old bytes, new ones or a mix.
    node->pending.push_back({true, 0, {}});
    node->pending.push_back({false, 0, node->data});
  }
  state_->durable_files[path] = node;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zorvadb-test-XXXXXX").string();
  char* p = ::mkdtemp(tmpl.data());
  if (p == nullptr) std::abort();
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports a failure without throwing, which matters in a destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return util::join_path(path_, name); }

}  // namespace zorvadb::testing
