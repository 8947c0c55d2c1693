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
 *
 * Kinds: write = write, pwrite, writev, pwritev (and their 64 and 2
 * forms); fsync = fsync, fdatasync, sync_file_range, including a
 * directory's sync; rename = rename, renameat, renameat2 (either path
 * under the prefix); open = open, openat, creat with O_CREAT or O_TRUNC
 * (plain opens for reading or writing do not count); ftruncate =
 * ftruncate, truncate.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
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

static int fd_fails(enum kind k, int fd) {
  if (!atomic_load(&ready) || !prefix_len) return 0;
  char path[PATH_MAX];
  if (!fd_path(fd, path, sizeof path) || !under_prefix(path)) return 0;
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

#define FAIL_WITH(ret) \
  do {                 \
    errno = fail_errno; \
    return ret;        \
  } while (0)

/* ---- write ---------------------------------------------------------- */

ssize_t write(int fd, const void* buf, size_t n) {
  if (fd_fails(K_WRITE, fd)) FAIL_WITH(-1);
  return REAL(write)(fd, buf, n);
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  if (fd_fails(K_WRITE, fd)) FAIL_WITH(-1);
  return REAL(pwrite)(fd, buf, n, off);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) {
  if (fd_fails(K_WRITE, fd)) FAIL_WITH(-1);
  return REAL(pwrite64)(fd, buf, n, off);
}
ssize_t writev(int fd, const struct iovec* v, int n) {
  if (fd_fails(K_WRITE, fd)) FAIL_WITH(-1);
  return REAL(writev)(fd, v, n);
}
ssize_t pwritev(int fd, const struct iovec* v, int n, off_t off) {
  if (fd_fails(K_WRITE, fd)) FAIL_WITH(-1);
  return REAL(pwritev)(fd, v, n, off);
}
ssize_t pwritev64(int fd, const struct iovec* v, int n, off_t off) {
  if (fd_fails(K_WRITE, fd)) FAIL_WITH(-1);
  return REAL(pwritev64)(fd, v, n, off);
}
ssize_t pwritev2(int fd, const struct iovec* v, int n, off_t off, int flags) {
  if (fd_fails(K_WRITE, fd)) FAIL_WITH(-1);
  return REAL(pwritev2)(fd, v, n, off, flags);
}
ssize_t pwritev64v2(int fd, const struct iovec* v, int n, off_t off, int flags) {
  if (fd_fails(K_WRITE, fd)) FAIL_WITH(-1);
  return REAL(pwritev64v2)(fd, v, n, off, flags);
}

/* ---- fsync ---------------------------------------------------------- */

int fsync(int fd) {
  if (fd_fails(K_FSYNC, fd)) FAIL_WITH(-1);
  return REAL(fsync)(fd);
}
int fdatasync(int fd) {
  if (fd_fails(K_FSYNC, fd)) FAIL_WITH(-1);
  return REAL(fdatasync)(fd);
}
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
  return REAL(open)(path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  if (creates(flags) && path_fails(K_OPEN, AT_FDCWD, path)) FAIL_WITH(-1);
  return REAL(open64)(path, flags, mode);
}
int openat(int dirfd, const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  if (creates(flags) && path_fails(K_OPEN, dirfd, path)) FAIL_WITH(-1);
  return REAL(openat)(dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  if (creates(flags) && path_fails(K_OPEN, dirfd, path)) FAIL_WITH(-1);
  return REAL(openat64)(dirfd, path, flags, mode);
}
/* The fortified entry points, which take no mode (no O_CREAT). */
int __open_2(const char* path, int flags) {
  if (creates(flags) && path_fails(K_OPEN, AT_FDCWD, path)) FAIL_WITH(-1);
  return REAL(__open_2)(path, flags);
}
int __open64_2(const char* path, int flags) {
  if (creates(flags) && path_fails(K_OPEN, AT_FDCWD, path)) FAIL_WITH(-1);
  return REAL(__open64_2)(path, flags);
}
int __openat_2(int dirfd, const char* path, int flags) {
  if (creates(flags) && path_fails(K_OPEN, dirfd, path)) FAIL_WITH(-1);
  return REAL(__openat_2)(dirfd, path, flags);
}
int __openat64_2(int dirfd, const char* path, int flags) {
  if (creates(flags) && path_fails(K_OPEN, dirfd, path)) FAIL_WITH(-1);
  return REAL(__openat64_2)(dirfd, path, flags);
}
int creat(const char* path, mode_t mode) {
  if (path_fails(K_OPEN, AT_FDCWD, path)) FAIL_WITH(-1);
  return REAL(creat)(path, mode);
}
int creat64(const char* path, mode_t mode) {
  if (path_fails(K_OPEN, AT_FDCWD, path)) FAIL_WITH(-1);
  return REAL(creat64)(path, mode);
}

/* ---- ftruncate ------------------------------------------------------ */

int ftruncate(int fd, off_t size) {
  if (fd_fails(K_FTRUNCATE, fd)) FAIL_WITH(-1);
  return REAL(ftruncate)(fd, size);
}
int ftruncate64(int fd, off_t size) {
  if (fd_fails(K_FTRUNCATE, fd)) FAIL_WITH(-1);
  return REAL(ftruncate64)(fd, size);
}
int truncate(const char* path, off_t size) {
  if (path_fails(K_FTRUNCATE, AT_FDCWD, path)) FAIL_WITH(-1);
  return REAL(truncate)(path, size);
}
int truncate64(const char* path, off_t size) {
  if (path_fails(K_FTRUNCATE, AT_FDCWD, path)) FAIL_WITH(-1);
  return REAL(truncate64)(path, size);
}
