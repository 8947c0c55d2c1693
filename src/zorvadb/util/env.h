// Env: every file, directory, sync, rename and lock call the system makes.
//
// Storage, indexes, graph and snapshots reach the file system only through
// an Env, so tests can swap in testing::FaultEnv (in memory, with injected
// write and sync failures and power loss) without a real crash.
//
// Invariants of the POSIX implementation:
//   1. Every descriptor is opened with O_CLOEXEC.
//   2. sync() makes the data and the length durable (fdatasync: the
//      file times are left out), retried on EINTR.
//   3. replace_file with sync writes a temporary sibling ("<path>.tmp"),
//      syncs it, renames it over the target and syncs the directory, so a
//      crash leaves either the old or the new file, never a mix.
//   4. Directory creation syncs the parent of each directory it makes.
//   5. try_lock_file uses flock(LOCK_EX|LOCK_NB) on its own open file
//      description, so a second lock of the same file fails even inside the
//      same process; the would-block refusal is told apart from failures.
//   6. Every error names what was attempted and the path it concerns
//      ("cannot open /d/pages.db: Permission denied (os error 13)").
//
// Thread safety: Env methods may be called concurrently. A File may be used
// from several threads for positioned reads and writes; append, truncate
// and the lock calls need the caller's own serialisation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvadb/util/io_error.h"
#include "zorvadb/util/result.h"

namespace zorvadb::util {

template <class T = void>
using IoResult = Result<T, IoError>;

class File {
 public:
  virtual ~File() = default;
  // Reads up to n bytes at offset; fewer only at the end of the file.
  virtual IoResult<size_t> read_at(uint64_t offset, char* buf, size_t n) = 0;
  // Writes all of data at offset, extending the file as needed.
  virtual IoResult<> write_at(uint64_t offset, std::string_view data) = 0;
  // Writes all of data at the end of the file.
  virtual IoResult<> append(std::string_view data) = 0;
  // Makes everything written so far durable (data and size).
  virtual IoResult<> sync() = 0;
  virtual IoResult<uint64_t> size() = 0;
  // True only when the file system reports [offset, offset + n) as a hole
  // with data after it: the range lies inside the file and reads as zeros
  // without being read. False when it holds data or it cannot tell (the
  // default), so a caller that gets false reads the range.
  virtual bool known_zero(uint64_t offset, uint64_t n) {
    (void)offset;
    (void)n;
    return false;
  }
  // Reads up to n bytes at offset, as read_at does, unless that would wait
  // for the device: nullopt when the bytes are not in memory yet (the
  // caller can then hint will_need and read them with read_at, so many
  // such reads are in flight at once). The default reads with read_at.
  virtual std::optional<IoResult<size_t>> read_at_unless_waiting(uint64_t offset, char* buf,
                                                                 size_t n) {
    return read_at(offset, buf, n);
  }
  // A hint that [offset, offset + n) will be read soon: the file system may
  // start reading it now. Does nothing by default.
  virtual void will_need(uint64_t offset, uint64_t n) {
    (void)offset;
    (void)n;
  }
  virtual IoResult<> truncate(uint64_t size) = 0;
  // Exclusive advisory lock on the whole file, waiting for other holders.
  virtual IoResult<> lock_exclusive() = 0;
  virtual IoResult<> unlock() = 0;
};

// A held lock on a lock file; destroying it releases the lock.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// Why try_lock_file failed: someone else holds the lock, or another error.
struct LockError {
  bool would_block = false;
  IoError error;
  const std::string& to_string() const { return error.to_string(); }
};

// A read-only view of a whole file (memory-mapped by the POSIX env).
class MappedFile {
 public:
  virtual ~MappedFile() = default;
  virtual std::string_view data() const = 0;
};

// The bytes of a whole file, read by read_file_contents: a mapping of it
// when the env can map it, else a copy. Movable; the bytes live as long as
// the object.
//
// A mapped file shares its pages with the file: a process that truncates
// the file while it is mapped makes reading the lost pages raise SIGBUS.
// Hold one only while its bytes are decoded. The engine's snapshots are
// read under the data directory's lock and replaced by rename (a mapping
// keeps the old file), so only a foreign process truncating them in place
// can do that.
class FileContents {
 public:
  FileContents() = default;
  explicit FileContents(std::string copy) : copy_(std::move(copy)), view_(copy_) {}
  explicit FileContents(std::unique_ptr<MappedFile> mapped)
      : mapped_(std::move(mapped)), view_(mapped_->data()) {}
  FileContents(FileContents&& other) noexcept { *this = std::move(other); }
  FileContents& operator=(FileContents&& other) noexcept {
    mapped_ = std::move(other.mapped_);
    copy_ = std::move(other.copy_);
    view_ = mapped_ ? mapped_->data() : std::string_view(copy_);
    other.view_ = {};
    return *this;
  }

  std::string_view data() const { return view_; }
  operator std::string_view() const { return view_; }

 private:
  std::unique_ptr<MappedFile> mapped_;
  std::string copy_;
  std::string_view view_;
};

enum class OpenMode {
  kRead,            // existing file, read only
  kReadWrite,       // read and write, created when missing
  kReadWriteTrunc,  // read and write, created or emptied
};

class Env;
class File;

// A log's room: zero bytes after the log's end `end`, up to the file's
// length *len, written and synced ahead of the records that fill them.
// grow_room adds `step` of them at *len when less than `low` are left and
// the file system holding dir is not known to have less than 16 steps
// free (a nearly full disk gives its space to records). On failure the
// file is cut back to *len (best effort: zeros left over are room of a
// length nobody counted), *len is unchanged and the first error returned.
IoResult<> grow_room(Env* env, const std::string& dir, File& file, uint64_t end, uint64_t* len,
                     uint64_t low, uint64_t step);
// cut_room cuts the file back to `end` and sets *len to it.
IoResult<> cut_room(File& file, uint64_t end, uint64_t* len);

class Env {
 public:
  virtual ~Env() = default;

  // The process's POSIX file system. Stateless; never destroyed.
  static Env* posix();

  virtual IoResult<std::unique_ptr<File>> open(const std::string& path, OpenMode mode) = 0;
  virtual bool file_exists(const std::string& path) = 0;
  virtual bool dir_exists(const std::string& path) = 0;
  // mkdir -p; existing directories are fine, the empty path is an error.
  virtual IoResult<> create_dirs(const std::string& path) = 0;
  virtual IoResult<> rename(const std::string& from, const std::string& to) = 0;
  virtual IoResult<> remove_file(const std::string& path) = 0;
  virtual IoResult<> sync_dir(const std::string& path) = 0;
  // Names (not paths) of the entries of a directory, sorted.
  virtual IoResult<std::vector<std::string>> list_dir(const std::string& path) = 0;
  // Creates the file when missing and takes a non-blocking exclusive lock.
  virtual Result<std::unique_ptr<FileLock>, LockError> try_lock_file(const std::string& path) = 0;
  virtual IoResult<std::unique_ptr<MappedFile>> map_read_only(const std::string& path) = 0;
  // Bytes an unprivileged writer may still add on the file system holding
  // path, when known (the default: not known).
  virtual std::optional<uint64_t> free_bytes(const std::string& path) {
    (void)path;
    return std::nullopt;
  }

  // Helpers built on the calls above.
  IoResult<std::string> read_file(const std::string& path);
  // The whole file without copying it where the env can map it (see
  // FileContents), else through read_file. Errors: those of read_file.
  IoResult<FileContents> read_file_contents(const std::string& path);
  // Rewrites the file in place (created or emptied), synced when asked.
  IoResult<> write_file(const std::string& path, std::string_view data, bool sync);
  // The same with the content given as consecutive pieces, written side by
  // side (one thread a piece, each at its offset).
  IoResult<> write_file_pieces(const std::string& path, std::span<const std::string_view> pieces,
                               bool sync);
  // Replaces the file through "<path>.tmp" and a rename; with sync the
  // temporary file is synced before and the directory after the rename.
  IoResult<> replace_file(const std::string& path, std::string_view data, bool sync);
  // replace_file in two steps, for a caller that writes several files side
  // by side and renames them in an order of its own: stage_file writes
  // "<path>.tmp" (synced when asked), commit_staged renames it over the
  // file, and sync_renames syncs the folder once for the renames made in
  // it.
  IoResult<> stage_file(const std::string& path, std::string_view data, bool sync);
  IoResult<> stage_file_pieces(const std::string& path, std::span<const std::string_view> pieces,
                               bool sync);
  IoResult<> commit_staged(const std::string& path);
  IoResult<> sync_renames(const std::string& dir);
};

// "dir/name" with exactly one separator.
std::string join_path(std::string_view dir, std::string_view name);
// The directory part of a path ("." when there is none).
std::string parent_dir(std::string_view path);

}  // namespace zorvadb::util
