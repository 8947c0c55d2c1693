/* fault_shim: an LD_PRELOAD library that fails chosen file system calls.
 *
 * It wraps the calls the engine's file layer makes (and their close
 * relatives) and fails the Nth call of the chosen kinds that touches a path
 * under a prefix, with a chosen errno, once or from N on. Calls on other
 * paths (the interpreter, the workload's own side files, pipes) pass
 * through uncounted. Built by tests/tools/fault_sweep.py with the system
 * compiler:
 *
 *   cc -shared -fPIC -O2 -o fault_shim.so fault_shim.c -ldl
 *
 * Environment (read once, at load):
 *   FAULT_PREFIX      absolute path; only calls on paths that start with it
 *                     count (descriptors are resolved through /proc/self/fd)
 *   FAULT_OPS         comma list of kinds sharing one counter: write, fsync,
 *                     rename, open, ftruncate (default: all five)
 *   FAULT_N           the 1-based number of the matching call to fail;
 *                     0 or unset fails nothing (a counting run)
 *   FAULT_ERRNO       EIO, ENOSPC, or a number (default EIO)
 *   FAULT_MODE        once (only call N fails) or sticky (N and every later
 *                     matching call fail); default once
 *   FAULT_COUNT_FILE  the calls under the prefix this process made, by kind:
 *                     five little-endian int64 counters in the order write,
 *                     fsync, rename, open, ftruncate, kept in a shared
 *                     mapping of the file so they survive a SIGKILL
 *   FAULT_LOG         appended to at each injected failure:
 *                     "fail <kind> <call number> <path>"
 *   FAULT_WRITE_LOG   when set, every change to a regular file under the
 *                     prefix and every sync of one is recorded there, so
 *                     the driver can take away afterwards what a failed
 *                     sync lost (see "The write log" below)
 *
 * Kinds: write = write, pwrite, writev, pwritev (and their 64 and 2
 * forms); fsync = fsync, fdatasync, sync_file_range, including a
 * directory's sync; rename = rename, renameat, renameat2 (either path
 * under the prefix); open = open, openat, creat with O_CREAT or O_TRUNC
 * (plain opens for reading or writing do not count); ftruncate =
 * ftruncate, truncate.
 *
 * The write log. A failed fsync on Linux drops the file's dirty pages
 * (they are marked clean), so what was written since the last good sync is
 * gone at the next crash, even when a later fsync succeeds. An injected
 * failure drops nothing, so the log lets the driver do it: records of
 * little-endian fields, in the order the calls took effect (the calls on
 * logged files are serialised while the log is on):
 *   u8 type ('W' write, 'T' size set, 'O' emptied, 'S' sync), 7 bytes of padding,
 *   u64 st_dev, u64 st_ino, i64 value, u64 length, then length bytes.
 * W: value is the offset, the bytes are those the call wrote. T: value is
 * the new size an ftruncate set. O: a creating or truncating open left the
 * file empty (a new file begins, perhaps on a reused inode number). S:
 * value is 1 for a sync that succeeded, 0 for one that failed.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum kind { K_WRITE, K_FSYNC, K_RENAME, K_OPEN, K_FTRUNCATE, K_COUNT };
static const char* const kind_names[K_COUNT] = {"write", "fsync", "rename", "open",
                                                "ftruncate"};

static char prefix[PATH_MAX];
static size_t prefix_len;
static int selected[K_COUNT];
static long fail_at;
static int fail_errno = EIO;
static int sticky;
static char log_file[PATH_MAX];
static int wlog_fd = -1;
static pthread_mutex_t wlog_lock = PTHREAD_MUTEX_INITIALIZER;

static atomic_long own_counts[K_COUNT];
static atomic_long* seen = own_counts;  /* every call under the prefix, by kind */
static atomic_long matching;       /* calls of the selected kinds */
static atomic_int ready;

/* The real calls, found once at load. */
static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_pwrite)(int, const void*, size_t, off_t);
static ssize_t (*real_pwrite64)(int, const void*, size_t, off_t);
static ssize_t (*real_writev)(int, const struct iovec*, int);
static ssize_t (*real_pwritev)(int, const struct iovec*, int, off_t);
static ssize_t (*real_pwritev64)(int, const struct iovec*, int, off_t);
static ssize_t (*real_pwritev2)(int, const struct iovec*, int, off_t, int);
static ssize_t (*real_pwritev64v2)(int, const struct iovec*, int, off_t, int);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_sync_file_range)(int, off_t, off_t, unsigned int);
static int (*real_rename)(const char*, const char*);
static int (*real_renameat)(int, const char*, int, const char*);
static int (*real_renameat2)(int, const char*, int, const char*, unsigned int);
static int (*real_open)(const char*, int, ...);
static int (*real_open64)(const char*, int, ...);
static int (*real_openat)(int, const char*, int, ...);
static int (*real_openat64)(int, const char*, int, ...);
static int (*real___open_2)(const char*, int);
static int (*real___open64_2)(const char*, int);
static int (*real___openat_2)(int, const char*, int);
static int (*real___openat64_2)(int, const char*, int);
static int (*real_creat)(const char*, mode_t);
static int (*real_creat64)(const char*, mode_t);
static int (*real_ftruncate)(int, off_t);
static int (*real_ftruncate64)(int, off_t);
static int (*real_truncate)(const char*, off_t);
static int (*real_truncate64)(const char*, off_t);

#define LOAD(name) real_##name = dlsym(RTLD_NEXT, #name)
/* A call made before the constructor ran (another library's constructor)
 * finds its real function here. */
#define REAL(name)            \
  ({                          \
    if (!real_##name) LOAD(name); \
    real_##name;              \
  })

/* Moves the counters into a shared mapping of path. */
static void map_counts(const char* path) {
  int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const size_t size = sizeof(atomic_long) * K_COUNT;
  if (syscall(SYS_ftruncate, fd, (off_t)size) == 0) {
    void* p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) seen = p;
  }
  (void)syscall(SYS_close, fd);
}

__attribute__((constructor)) static void shim_init(void) {
  LOAD(write);
  LOAD(pwrite);
  LOAD(pwrite64);
  LOAD(writev);
  LOAD(pwritev);
  LOAD(pwritev64);
  LOAD(pwritev2);
  LOAD(pwritev64v2);
  LOAD(fsync);
  LOAD(fdatasync);
  LOAD(sync_file_range);
  LOAD(rename);
  LOAD(renameat);
  LOAD(renameat2);
  LOAD(open);
  LOAD(open64);
  LOAD(openat);
  LOAD(openat64);
  LOAD(__open_2);
  LOAD(__open64_2);
  LOAD(__openat_2);
  LOAD(__openat64_2);
  LOAD(creat);
  LOAD(creat64);
  LOAD(ftruncate);
  LOAD(ftruncate64);
  LOAD(truncate);
  LOAD(truncate64);

  const char* p = getenv("FAULT_PREFIX");
  if (p && *p) {
    snprintf(prefix, sizeof prefix, "%s", p);
    prefix_len = strlen(prefix);
    while (prefix_len > 1 && prefix[prefix_len - 1] == '/') prefix[--prefix_len] = 0;
  }
  const char* ops = getenv("FAULT_OPS");
  if (!ops || !*ops || strcmp(ops, "all") == 0) {
    for (int k = 0; k < K_COUNT; ++k) selected[k] = 1;
  } else {
    for (int k = 0; k < K_COUNT; ++k) {
      const char* at = ops;
      size_t len = strlen(kind_names[k]);
      while ((at = strstr(at, kind_names[k])) != NULL) {
        int starts = at == ops || at[-1] == ',';
        int ends = at[len] == 0 || at[len] == ',';
        if (starts && ends) selected[k] = 1;
        at += len;
      }
    }
  }
  const char* n = getenv("FAULT_N");
  fail_at = n ? strtol(n, NULL, 10) : 0;
  const char* e = getenv("FAULT_ERRNO");
  if (e && *e) {
    if (strcmp(e, "EIO") == 0) fail_errno = EIO;
    else if (strcmp(e, "ENOSPC") == 0) fail_errno = ENOSPC;
    else if (strcmp(e, "EDQUOT") == 0) fail_errno = EDQUOT;
    else fail_errno = (int)strtol(e, NULL, 10);
  }
  const char* m = getenv("FAULT_MODE");
  sticky = m && strcmp(m, "sticky") == 0;
  const char* c = getenv("FAULT_COUNT_FILE");
  if (c && *c) map_counts(c);
  const char* l = getenv("FAULT_LOG");
  if (l) snprintf(log_file, sizeof log_file, "%s", l);
  const char* w = getenv("FAULT_WRITE_LOG");
  if (w && *w) {
    wlog_fd = (int)syscall(SYS_openat, AT_FDCWD, w, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC,
                           0644);
  }
  atomic_store(&ready, 1);
}

static int under_prefix(const char* path) {
  if (!prefix_len || !path) return 0;
  if (strncmp(path, prefix, prefix_len) != 0) return 0;
  return path[prefix_len] == 0 || path[prefix_len] == '/' || prefix[prefix_len - 1] == '/';
}

/* The absolute form of path as seen from dirfd, in out; 0 when unknown. */
static int resolve(int dirfd, const char* path, char* out, size_t size) {
  if (!path) return 0;
  if (path[0] == '/') {
    snprintf(out, size, "%s", path);
    return 1;
  }
  char base[PATH_MAX];
  if (dirfd == AT_FDCWD) {
    if (!getcwd(base, sizeof base)) return 0;
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = readlink(link, base, sizeof base - 1);
    if (n <= 0) return 0;
    base[n] = 0;
  }
  int n = snprintf(out, size, "%s/%s", base, path);
  if (n < 0 || (size_t)n >= size) return 0;
  return 1;
}

static int fd_path(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, size - 1);
  if (n <= 0) return 0;
  out[n] = 0;
  return 1;
}

static void log_failure(enum kind k, long number, const char* path) {
  if (!log_file[0]) return;
  char line[PATH_MAX + 64];
  int n = snprintf(line, sizeof line, "fail %s %ld %s\n", kind_names[k], number, path);
  int fd = (int)syscall(SYS_openat, AT_FDCWD, log_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                        0644);
  if (fd < 0) return;
  (void)syscall(SYS_write, fd, line, (size_t)n);
  (void)syscall(SYS_close, fd);
}

/* Counts a call of kind k on path (already known to be under the prefix)
 * and tells whether it is to fail. */
static int should_fail(enum kind k, const char* path) {
  atomic_fetch_add(&seen[k], 1);
  if (!selected[k]) return 0;
  long number = atomic_fetch_add(&matching, 1) + 1;
  if (fail_at <= 0) return 0;
  if (number == fail_at || (sticky && number > fail_at)) {
    log_failure(k, number, path);
    return 1;
  }
  return 0;
}

/* Whether fd names a file under the prefix (its path in path). */
static int fd_under(int fd, char* path, size_t size) {
  if (!atomic_load(&ready) || !prefix_len) return 0;
  return fd_path(fd, path, size) && under_prefix(path);
}

static int fd_fails(enum kind k, int fd) {
  char path[PATH_MAX];
  if (!fd_under(fd, path, sizeof path)) return 0;
  return should_fail(k, path);
}

static int path_fails(enum kind k, int dirfd, const char* p) {
  if (!atomic_load(&ready) || !prefix_len) return 0;
  char path[PATH_MAX];
  if (!resolve(dirfd, p, path, sizeof path) || !under_prefix(path)) return 0;
  return should_fail(k, path);
}

static int rename_fails(int olddir, const char* from, int newdir, const char* to) {
  if (!atomic_load(&ready) || !prefix_len) return 0;
  char a[PATH_MAX], b[PATH_MAX];
  int ra = resolve(olddir, from, a, sizeof a) && under_prefix(a);
  int rb = resolve(newdir, to, b, sizeof b) && under_prefix(b);
  if (!ra && !rb) return 0;
  return should_fail(K_RENAME, rb ? b : a);
}

/* ---- the write log ------------------------------------------------- */

struct wlog_head {
  unsigned char type;
  unsigned char pad[7];
  uint64_t dev;
  uint64_t ino;
  int64_t value;
  uint64_t length;
};

/* Appends one record with `length` bytes of data. One append of the
 * whole record; a short one (never seen on a local file) would leave the
 * log unreadable, which the driver reports. */
static void wlog_put(char type, const struct stat* st, int64_t value, const void* data,
                     uint64_t length) {
  struct wlog_head h;
  memset(&h, 0, sizeof h);
  h.type = (unsigned char)type;
  h.dev = (uint64_t)st->st_dev;
  h.ino = (uint64_t)st->st_ino;
  h.value = value;
  h.length = length;
  struct iovec parts[2] = {{&h, sizeof h}, {(void*)data, (size_t)length}};
  (void)syscall(SYS_writev, wlog_fd, parts, length ? 2 : 1);
}

/* Logs a write of r bytes at offset from the buffers v: a record each. */
static void wlog_write(const struct stat* st, int64_t offset, const struct iovec* v, int count,
                       ssize_t r) {
  uint64_t left = (uint64_t)r;
  for (int i = 0; i < count && left > 0; ++i) {
    uint64_t take = v[i].iov_len < left ? v[i].iov_len : left;
    if (take) wlog_put('W', st, offset, v[i].iov_base, take);
    offset += (int64_t)take;
    left -= take;
  }
}

/* The file fd names, when the log is on and it is a regular file under
 * the prefix; the caller then holds wlog_lock until wlog_done. */
static int wlog_begin(int fd, struct stat* st) {
  char path[PATH_MAX];
  if (wlog_fd < 0 || !fd_under(fd, path, sizeof path)) return 0;
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) return 0;
  pthread_mutex_lock(&wlog_lock);
  return 1;
}

static void wlog_done(void) { pthread_mutex_unlock(&wlog_lock); }

/* Where a write() that wrote r bytes began. */
static int64_t write_offset(int fd, ssize_t r) {
  return (int64_t)lseek(fd, 0, SEEK_CUR) - (int64_t)r;
}

#define FAIL_WITH(ret) \
  do {                 \
    errno = fail_errno; \
    return ret;        \
  } while (0)

/* ---- write ---------------------------------------------------------- */

/* One body for every write call: `call` is the real call, `at` the offset
 * it wrote at (evaluated after it, with r its result). */
#define WRITE_BODY(iov, count, call, at)                         \
  do {                                                           \
    if (fd_fails(K_WRITE, fd)) FAIL_WITH(-1);                    \
    struct stat st;                                              \
    if (!wlog_begin(fd, &st)) return call;                       \
    ssize_t r = call;                                            \
    int saved = errno;                                           \
    if (r > 0) wlog_write(&st, (at), (iov), (count), r);       \
    wlog_done();                                                 \
    errno = saved;                                               \
    return r;                                                    \
  } while (0)

ssize_t write(int fd, const void* buf, size_t n) {
  struct iovec v = {(void*)buf, n};
  WRITE_BODY(&v, 1, REAL(write)(fd, buf, n), write_offset(fd, r));
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  struct iovec v = {(void*)buf, n};
  WRITE_BODY(&v, 1, REAL(pwrite)(fd, buf, n, off), off);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) {
  struct iovec v = {(void*)buf, n};
  WRITE_BODY(&v, 1, REAL(pwrite64)(fd, buf, n, off), off);
}
ssize_t writev(int fd, const struct iovec* v, int n) {
  WRITE_BODY(v, n, REAL(writev)(fd, v, n), write_offset(fd, r));
}
ssize_t pwritev(int fd, const struct iovec* v, int n, off_t off) {
  WRITE_BODY(v, n, REAL(pwritev)(fd, v, n, off), off);
}
ssize_t pwritev64(int fd, const struct iovec* v, int n, off_t off) {
  WRITE_BODY(v, n, REAL(pwritev64)(fd, v, n, off), off);
}
/* An offset of -1 writes at the file position. */
ssize_t pwritev2(int fd, const struct iovec* v, int n, off_t off, int flags) {
  WRITE_BODY(v, n, REAL(pwritev2)(fd, v, n, off, flags), off == -1 ? write_offset(fd, r) : off);
}
ssize_t pwritev64v2(int fd, const struct iovec* v, int n, off_t off, int flags) {
  WRITE_BODY(v, n, REAL(pwritev64v2)(fd, v, n, off, flags),
             off == -1 ? write_offset(fd, r) : off);
}

/* ---- fsync ---------------------------------------------------------- */

/* A failed sync, injected or real, is logged as one that lost its writes. */
#define SYNC_BODY(call)                                   \
  do {                                                    \
    struct stat st;                                       \
    int logged = wlog_begin(fd, &st);                     \
    int r = fd_fails(K_FSYNC, fd) ? (errno = fail_errno, -1) : call; \
    int saved = errno;                                    \
    if (logged) {                                         \
      wlog_put('S', &st, r == 0, NULL, 0);                \
      wlog_done();                                        \
    }                                                     \
    errno = saved;                                        \
    return r;                                             \
  } while (0)

int fsync(int fd) { SYNC_BODY(REAL(fsync)(fd)); }
int fdatasync(int fd) { SYNC_BODY(REAL(fdatasync)(fd)); }
/* Not a durability guarantee: counted and failed, never logged as a sync. */
int sync_file_range(int fd, off_t off, off_t n, unsigned int flags) {
  if (fd_fails(K_FSYNC, fd)) FAIL_WITH(-1);
  return REAL(sync_file_range)(fd, off, n, flags);
}

/* ---- rename --------------------------------------------------------- */

int rename(const char* from, const char* to) {
  if (rename_fails(AT_FDCWD, from, AT_FDCWD, to)) FAIL_WITH(-1);
  return REAL(rename)(from, to);
}
int renameat(int olddir, const char* from, int newdir, const char* to) {
  if (rename_fails(olddir, from, newdir, to)) FAIL_WITH(-1);
  return REAL(renameat)(olddir, from, newdir, to);
}
int renameat2(int olddir, const char* from, int newdir, const char* to, unsigned int flags) {
  if (rename_fails(olddir, from, newdir, to)) FAIL_WITH(-1);
  return REAL(renameat2)(olddir, from, newdir, to, flags);
}

/* ---- open ----------------------------------------------------------- */

static int creates(int flags) { return (flags & (O_CREAT | O_TRUNC)) != 0; }

/* Logs a creating or truncating open that left a file empty: a new file
 * (perhaps on a reused inode number) starts there. Returns fd. */
static int opened(int fd, int flags) {
  if (fd < 0 || !creates(flags)) return fd;
  int saved = errno;
  struct stat st;
  if (wlog_begin(fd, &st)) {
    if (st.st_size == 0) wlog_put('O', &st, 0, NULL, 0);
    wlog_done();
  }
  errno = saved;
  return fd;
}

/* O_CREAT and O_TMPFILE carry a mode argument. */
#define MODE_ARG(flags, mode)                                   \
  mode_t mode = 0;                                              \
  if ((flags) & O_CREAT || ((flags) & O_TMPFILE) == O_TMPFILE) { \
    va_list ap;                                                 \
    va_start(ap, flags);                                        \
    mode = (mode_t)va_arg(ap, int);                             \
    va_end(ap);                                                 \
  }

int open(const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  if (creates(flags) && path_fails(K_OPEN, AT_FDCWD, path)) FAIL_WITH(-1);
  return opened(REAL(open)(path, flags, mode), flags);
}
int open64(const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  if (creates(flags) && path_fails(K_OPEN, AT_FDCWD, path)) FAIL_WITH(-1);
  return opened(REAL(open64)(path, flags, mode), flags);
}
int openat(int dirfd, const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  if (creates(flags) && path_fails(K_OPEN, dirfd, path)) FAIL_WITH(-1);
  return opened(REAL(openat)(dirfd, path, flags, mode), flags);
}
int openat64(int dirfd, const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  if (creates(flags) && path_fails(K_OPEN, dirfd, path)) FAIL_WITH(-1);
  return opened(REAL(openat64)(dirfd, path, flags, mode), flags);
}
/* The fortified entry points, which take no mode (no O_CREAT). */
int __open_2(const char* path, int flags) {
  if (creates(flags) && path_fails(K_OPEN, AT_FDCWD, path)) FAIL_WITH(-1);
  return opened(REAL(__open_2)(path, flags), flags);
}
int __open64_2(const char* path, int flags) {
  if (creates(flags) && path_fails(K_OPEN, AT_FDCWD, path)) FAIL_WITH(-1);
  return opened(REAL(__open64_2)(path, flags), flags);
}
int __openat_2(int dirfd, const char* path, int flags) {
  if (creates(flags) && path_fails(K_OPEN, dirfd, path)) FAIL_WITH(-1);
  return opened(REAL(__openat_2)(dirfd, path, flags), flags);
}
int __openat64_2(int dirfd, const char* path, int flags) {
  if (creates(flags) && path_fails(K_OPEN, dirfd, path)) FAIL_WITH(-1);
  return opened(REAL(__openat64_2)(dirfd, path, flags), flags);
}
int creat(const char* path, mode_t mode) {
  if (path_fails(K_OPEN, AT_FDCWD, path)) FAIL_WITH(-1);
  return opened(REAL(creat)(path, mode), O_CREAT | O_TRUNC);
}
int creat64(const char* path, mode_t mode) {
  if (path_fails(K_OPEN, AT_FDCWD, path)) FAIL_WITH(-1);
  return opened(REAL(creat64)(path, mode), O_CREAT | O_TRUNC);
}

/* ---- ftruncate ------------------------------------------------------ */

#define TRUNCATE_BODY(call)                     \
  do {                                          \
    if (fd_fails(K_FTRUNCATE, fd)) FAIL_WITH(-1); \
    struct stat st;                             \
    if (!wlog_begin(fd, &st)) return call;      \
    int r = call;                               \
    int saved = errno;                          \
    if (r == 0) wlog_put('T', &st, (int64_t)size, NULL, 0);  \
    wlog_done();                                \
    errno = saved;                              \
    return r;                                   \
  } while (0)

int ftruncate(int fd, off_t size) { TRUNCATE_BODY(REAL(ftruncate)(fd, size)); }
int ftruncate64(int fd, off_t size) { TRUNCATE_BODY(REAL(ftruncate64)(fd, size)); }

/* By path: the engine never truncates so; counted and failed, not logged. */
int truncate(const char* path, off_t size) {
  if (path_fails(K_FTRUNCATE, AT_FDCWD, path)) FAIL_WITH(-1);
  return REAL(truncate)(path, size);
}
int truncate64(const char* path, off_t size) {
  if (path_fails(K_FTRUNCATE, AT_FDCWD, path)) FAIL_WITH(-1);
  return REAL(truncate64)(path, size);
}
