#include "zorvadb/util/env.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "zorvadb/util/concurrent.h"

namespace zorvadb::util {

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string parent_dir(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

IoResult<> grow_room(Env* env, const std::string& dir, File& file, uint64_t end, uint64_t* len,
                     uint64_t low, uint64_t step) {
  if (step == 0 || *len - end >= low) return {};
  const std::optional<uint64_t> free = env->free_bytes(dir);
  if (free.has_value() && *free / 16 < step) return {};
  const std::string zeros(step, '\0');
  auto w = file.write_at(*len, zeros);
  if (w.has_value()) w = file.sync();
  if (!w.has_value()) {
    (void)file.truncate(*len);
    return w;
  }
  *len += step;
  return {};
}

IoResult<> cut_room(File& file, uint64_t end, uint64_t* len) {
  if (*len == end) return {};
  ZORVA_TRY(file.truncate(end));
  *len = end;
  return {};
}

// The helpers name the file in errors of any env (the POSIX one has named
// it already; at() keeps that first, nearer context).
IoResult<std::string> Env::read_file(const std::string& path) {
  auto read = [&]() -> IoResult<std::string> {
    ZORVA_ASSIGN_OR_RETURN(auto f, open(path, OpenMode::kRead));
    ZORVA_ASSIGN_OR_RETURN(uint64_t n, f->size());
    // The buffer is filled by the reads, not zeroed first: snapshots run to
    // hundreds of megabytes.
    std::string out;
    std::optional<IoError> failed;
    out.resize_and_overwrite(n, [&](char* buf, size_t) {
      size_t got_total = 0;
      while (got_total < n) {
        auto got = f->read_at(got_total, buf + got_total, n - got_total);
        if (!got.has_value()) {
          failed = std::move(got).error();
          return size_t{0};
        }
        if (*got == 0) break;
        got_total += *got;
      }
      return got_total;
    });
    if (failed.has_value()) return Err(std::move(*failed));
    return out;
  };
  auto out = read();
  if (!out.has_value()) return Err(std::move(out).error().at("cannot read", path));
  return out;
}

IoResult<FileContents> Env::read_file_contents(const std::string& path) {
  // A failed mapping (a file system without mmap, a special file) is no
  // reason to fail the read.
  if (auto mapped = map_read_only(path); mapped.has_value()) {
    return FileContents(std::move(mapped).value());
  }
  ZORVA_ASSIGN_OR_RETURN(std::string copy, read_file(path));
  return FileContents(std::move(copy));
}

IoResult<> Env::write_file(const std::string& path, std::string_view data, bool sync) {
  return write_file_pieces(path, std::span<const std::string_view>(&data, 1), sync);
}

IoResult<> Env::write_file_pieces(const std::string& path,
                                  std::span<const std::string_view> pieces, bool sync) {
  auto write = [&]() -> IoResult<> {
    ZORVA_ASSIGN_OR_RETURN(auto f, open(path, OpenMode::kReadWriteTrunc));
    // Copying the bytes into the page cache is most of a large write's
    // cost: pieces are copied side by side.
    std::vector<IoResult<>> wrote(pieces.size());
    std::vector<std::function<void()>> writes;
    uint64_t offset = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
      writes.push_back([&, i, offset] { wrote[i] = f->write_at(offset, pieces[i]); });
      offset += pieces[i].size();
    }
    run_concurrently(writes);
    for (IoResult<>& r : wrote) ZORVA_TRY(std::move(r));
    if (sync) ZORVA_TRY(f->sync());
    return {};
  };
  auto done = write();
  if (!done.has_value()) return Err(std::move(done).error().at("cannot write", path));
  return done;
}

IoResult<> Env::stage_file(const std::string& path, std::string_view data, bool sync) {
  return write_file(path + ".tmp", data, sync);
}

IoResult<> Env::stage_file_pieces(const std::string& path,
                                  std::span<const std::string_view> pieces, bool sync) {
  return write_file_pieces(path + ".tmp", pieces, sync);
}

IoResult<> Env::commit_staged(const std::string& path) {
  const std::string tmp = path + ".tmp";
  if (auto r = rename(tmp, path); !r.has_value()) {
    return Err(std::move(r).error().at("cannot rename", fmt::format("{} to {}", tmp, path)));
  }
  return {};
}

IoResult<> Env::sync_renames(const std::string& dir) {
  if (auto r = sync_dir(dir); !r.has_value()) {
    return Err(std::move(r).error().at("cannot sync directory", dir));
  }
  return {};
}

IoResult<> Env::replace_file(const std::string& path, std::string_view data, bool sync) {
  ZORVA_TRY(stage_file(path, data, sync));
  ZORVA_TRY(commit_staged(path));
  if (sync) ZORVA_TRY(sync_renames(parent_dir(path)));
  return {};
}

namespace {

// The failed call's errno, named by what was attempted on which path.
IoError last_error(std::string_view action, std::string_view path) {
  return IoError::from_errno(errno).at(action, path);
}

class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override { ::close(fd_); }

  IoResult<size_t> read_at(uint64_t offset, char* buf, size_t n) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_, buf + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Err(last_error("cannot read", path_));
      }
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    return done;
  }

  IoResult<> write_at(uint64_t offset, std::string_view data) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t r = ::pwrite(fd_, data.data() + done, data.size() - done,
                           static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Err(last_error("cannot write", path_));
      }
      done += static_cast<size_t>(r);
    }
    return {};
  }

  IoResult<> append(std::string_view data) override {
    ZORVA_ASSIGN_OR_RETURN(uint64_t end, size());
    return write_at(end, data);
  }

  IoResult<> sync() override {
    // The data and what reading it back needs (the length, the blocks),
    // not the times: into space already allocated and committed (a log's
    // room) that is a data write and a cache flush, without a file-system
    // journal commit.
    while (::fdatasync(fd_) != 0) {
      if (errno != EINTR) return Err(last_error("cannot sync", path_));
    }
    return {};
  }

  IoResult<uint64_t> size() override {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return Err(last_error("cannot read the size of", path_));
    return static_cast<uint64_t>(st.st_size);
  }

  std::optional<IoResult<size_t>> read_at_unless_waiting(uint64_t offset, char* buf,
                                                         size_t n) override {
    iovec v{buf, n};
    for (;;) {
      const ssize_t r = ::preadv2(fd_, &v, 1, static_cast<off_t>(offset), RWF_NOWAIT);
      if (r >= 0) {
        // A part of the range may be in memory and the rest not; that part
        // is not worth keeping.
        if (static_cast<size_t>(r) < n && r > 0) return std::nullopt;
        if (r == 0 && n > 0) return read_at(offset, buf, n);  // at or past the end
        return static_cast<size_t>(r);
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return std::nullopt;
      // No such read here (an older kernel or file system): a plain one.
      return read_at(offset, buf, n);
    }
  }

  void will_need(uint64_t offset, uint64_t n) override {
    (void)::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(n),
                          POSIX_FADV_WILLNEED);
  }

  bool known_zero(uint64_t offset, uint64_t n) override {
    // The next data at or after offset; any failure (no data up to the end,
    // a file system without the call) means "cannot tell".
    const off_t data = ::lseek(fd_, static_cast<off_t>(offset), SEEK_DATA);
    return data >= 0 && static_cast<uint64_t>(data) >= offset + n;
  }

  IoResult<> truncate(uint64_t size) override {
    while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return Err(last_error("cannot truncate", path_));
    }
    return {};
  }

  IoResult<> lock_exclusive() override {
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return Err(last_error("cannot lock", path_));
    }
    return {};
  }

  IoResult<> unlock() override {
    if (::flock(fd_, LOCK_UN) != 0) return Err(last_error("cannot unlock", path_));
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

class PosixLock final : public FileLock {
 public:
  explicit PosixLock(int fd) : fd_(fd) {}
  // Closing the descriptor releases the flock.
  ~PosixLock() override { ::close(fd_); }

 private:
  int fd_;
};

class PosixMapped final : public MappedFile {
 public:
  PosixMapped(void* p, size_t n) : p_(p), n_(n) {}
  ~PosixMapped() override {
    if (n_ > 0) ::munmap(p_, n_);
  }
  std::string_view data() const override {
    return n_ == 0 ? std::string_view() : std::string_view(static_cast<const char*>(p_), n_);
  }

 private:
  void* p_;
  size_t n_;
};

int open_flags(OpenMode mode) {
  switch (mode) {
    case OpenMode::kRead: return O_RDONLY;
    case OpenMode::kReadWrite: return O_RDWR | O_CREAT;
    case OpenMode::kReadWriteTrunc: return O_RDWR | O_CREAT | O_TRUNC;
  }
  return O_RDONLY;
}

class PosixEnv final : public Env {
 public:
  IoResult<std::unique_ptr<File>> open(const std::string& path, OpenMode mode) override {
    int fd;
    do {
      fd = ::open(path.c_str(), open_flags(mode) | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Err(last_error("cannot open", path));
    return std::unique_ptr<File>(new PosixFile(fd, path));
  }

  bool file_exists(const std::string& path) override {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  bool dir_exists(const std::string& path) override {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  IoResult<> create_dirs(const std::string& path) override {
    // The empty path names no directory (mkdir refuses it the same way);
    // taking it as the working directory would put files where nobody
    // asked for them.
    if (path.empty()) return Err(IoError::from_errno(ENOENT).at("cannot create directory", path));
    if (dir_exists(path)) return {};
    std::string parent = parent_dir(path);
    if (parent != path) ZORVA_TRY(create_dirs(parent));
    if (::mkdir(path.c_str(), 0755) != 0) {
      if (errno == EEXIST && dir_exists(path)) return {};
      return Err(last_error("cannot create directory", path));
    }
    // The new entry is durable only once its parent is synced.
    return sync_dir(parent);
  }

  IoResult<> rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return Err(last_error("cannot rename", fmt::format("{} to {}", from, to)));
    }
    return {};
  }

  IoResult<> remove_file(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return Err(last_error("cannot remove", path));
    return {};
  }

  std::optional<uint64_t> free_bytes(const std::string& path) override {
    struct statvfs st{};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
  }

  IoResult<> sync_dir(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Err(last_error("cannot open directory", path));
    int rc;
    while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
    }
    int err = errno;
    ::close(fd);
    if (rc != 0) return Err(IoError::from_errno(err).at("cannot sync directory", path));
    return {};
  }

  IoResult<std::vector<std::string>> list_dir(const std::string& path) override {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return Err(last_error("cannot list directory", path));
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

  Result<std::unique_ptr<FileLock>, LockError> try_lock_file(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Err(LockError{false, last_error("cannot open", path)});
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Err(LockError{err == EWOULDBLOCK, IoError::from_errno(err).at("cannot lock", path)});
    }
    return std::unique_ptr<FileLock>(new PosixLock(fd));
  }

  IoResult<std::unique_ptr<MappedFile>> map_read_only(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Err(last_error("cannot open", path));
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
      IoError e = last_error("cannot read the size of", path);
      ::close(fd);
      return Err(e);
    }
    size_t n = static_cast<size_t>(st.st_size);
    void* p = nullptr;
    if (n > 0) {
      // Every caller reads the whole file: its pages are mapped up front
      // rather than one fault at a time.
      p = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (p == MAP_FAILED) {
        IoError e = last_error("cannot map", path);
        ::close(fd);
        return Err(e);
      }
    }
    ::close(fd);  // the mapping outlives the descriptor
    return std::unique_ptr<MappedFile>(new PosixMapped(p, n));
  }
};

}  // namespace

Env* Env::posix() {
  static PosixEnv* env = new PosixEnv;
  return env;
}

}  // namespace zorvadb::util
