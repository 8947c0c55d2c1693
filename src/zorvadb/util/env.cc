#include "zorvadb/util/env.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

IoResult<std::string> Env::read_file(const std::string& path) {
  ZORVA_ASSIGN_OR_RETURN(auto f, open(path, OpenMode::kRead));
  ZORVA_ASSIGN_OR_RETURN(uint64_t n, f->size());
  std::string out(n, '\0');
  size_t got_total = 0;
  while (got_total < n) {
    ZORVA_ASSIGN_OR_RETURN(size_t got, f->read_at(got_total, out.data() + got_total, n - got_total));
    if (got == 0) break;
    got_total += got;
  }
  out.resize(got_total);
  return out;
}

IoResult<> Env::write_file(const std::string& path, std::string_view data, bool sync) {
  ZORVA_ASSIGN_OR_RETURN(auto f, open(path, OpenMode::kReadWriteTrunc));
  ZORVA_TRY(f->write_at(0, data));
  if (sync) ZORVA_TRY(f->sync());
  return {};
}

IoResult<> Env::replace_file(const std::string& path, std::string_view data, bool sync) {
  const std::string tmp = path + ".tmp";
  ZORVA_TRY(write_file(tmp, data, sync));
  ZORVA_TRY(rename(tmp, path));
  if (sync) ZORVA_TRY(sync_dir(parent_dir(path)));
  return {};
}

namespace {

IoError last_error() { return IoError::from_errno(errno); }

class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { ::close(fd_); }

  IoResult<size_t> read_at(uint64_t offset, char* buf, size_t n) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_, buf + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Err(last_error());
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
        return Err(last_error());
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
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) return Err(last_error());
    }
    return {};
  }

  IoResult<uint64_t> size() override {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return Err(last_error());
    return static_cast<uint64_t>(st.st_size);
  }

  IoResult<> truncate(uint64_t size) override {
    while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return Err(last_error());
    }
    return {};
  }

  IoResult<> lock_exclusive() override {
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return Err(last_error());
    }
    return {};
  }

  IoResult<> unlock() override {
    if (::flock(fd_, LOCK_UN) != 0) return Err(last_error());
    return {};
  }

 private:
  int fd_;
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
    if (fd < 0) return Err(last_error());
    return std::unique_ptr<File>(new PosixFile(fd));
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
    if (path.empty() || dir_exists(path)) return {};
    std::string parent = parent_dir(path);
    if (parent != path) ZORVA_TRY(create_dirs(parent));
    if (::mkdir(path.c_str(), 0755) != 0) {
      if (errno == EEXIST && dir_exists(path)) return {};
      return Err(last_error());
    }
    // The new entry is durable only once its parent is synced.
    return sync_dir(parent);
  }

  IoResult<> rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return Err(last_error());
    return {};
  }

  IoResult<> remove_file(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return Err(last_error());
    return {};
  }

  IoResult<> sync_dir(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Err(last_error());
    int rc;
    while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
    }
    int err = errno;
    ::close(fd);
    if (rc != 0) return Err(IoError::from_errno(err));
    return {};
  }

  IoResult<std::vector<std::string>> list_dir(const std::string& path) override {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return Err(last_error());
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
    if (fd < 0) return Err(LockError{false, last_error()});
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Err(LockError{err == EWOULDBLOCK, IoError::from_errno(err)});
    }
    return std::unique_ptr<FileLock>(new PosixLock(fd));
  }

  IoResult<std::unique_ptr<MappedFile>> map_read_only(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Err(last_error());
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
      IoError e = last_error();
      ::close(fd);
      return Err(e);
    }
    size_t n = static_cast<size_t>(st.st_size);
    void* p = nullptr;
    if (n > 0) {
      p = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        IoError e = last_error();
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
