#!/usr/bin/env python3
"""turn_bench's loop replayed so that two builds can be compared answer for answer.

  turn_replay.py MODULE_DIR SIZE TURNS OUT   writes every process_turn result,
                                             store id and search_multi result,
                                             then a size and SHA-256 of every
                                             file of the closed data directory

Two builds that give the same answers write identical OUT files (compare them
with cmp). What would differ from run to run is pinned down: the process
runs under a small preloaded library, compiled here with cc, that serves
getrandom from a fixed seed (one stream for the main thread, where ids are
made, one for all others) and answers CLOCK_REALTIME with one fixed instant
(so record times, decay and validity are the same in every run; the clocks
that time things run as usual); PYTHONHASHSEED is fixed too.

The store is filled as turn_bench fills it (engine_bench --load, hash
embedder, the same seeded texts, under the same library, so it comes out
byte for byte the same wherever it is made), once per size under a work
folder on /dev/shm (ZORVA_REPLAY_DIR chooses another), and copied for each
replay with its holes kept: a record read costs what it costs in turn_bench
only when the page file stays sparse (a plain copy fills the holes and every
read then takes the whole 64 KiB page). ZORVA_BENCH_DIR is the folder of
engine_bench (build/bench/bench).
"""
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SHIM = r"""
/* Kept apart from <time.h> and <pthread.h>: the clock call is declared here
   with a two-word struct of its own, which is the kernel's layout on 64-bit
   Linux. */
#define _GNU_SOURCE
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>
struct two_words { long sec; long nsec; };
static uint64_t main_state = 0x1234567u, other_state = 0x9abcdefu;
static volatile int busy = 0;
static uint64_t next(uint64_t* s) {
  uint64_t z = (*s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
ssize_t getrandom(void* buf, size_t n, unsigned flags) {
  (void)flags;
  while (__sync_lock_test_and_set(&busy, 1)) {
  }
  uint64_t* s = syscall(SYS_gettid) == getpid() ? &main_state : &other_state;
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = next(s);
    memcpy((char*)buf + i, &v, n - i < 8 ? n - i : 8);
  }
  __sync_lock_release(&busy);
  return (ssize_t)n;
}
int clock_gettime(int id, struct two_words* t) {
  if (id == 0) { /* CLOCK_REALTIME */
    t->sec = 1790000000;
    t->nsec = 0;
    return 0;
  }
  return (int)syscall(SYS_clock_gettime, id, t);
}
"""


def shim_path(work):
    so = os.path.join(work, "replay_env.so")
    if not os.path.exists(so):
        src = os.path.join(work, "replay_env.c")
        with open(src, "w") as f:
            f.write(SHIM)
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", so, src], check=True)
    return so


def bench_module(module_dir):
    # turn_bench's texts and turns; it imports the module from module_dir.
    os.environ["ZORVA_PYTHON_MODULE_DIR"] = module_dir
    sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))
    import turn_bench
    return turn_bench


def template(tb, work, size, bench_dir):
    path = os.path.join(work, f"store-{size}")
    if not os.path.isdir(path):
        rng = random.Random(size)
        texts = os.path.join(work, f"store-{size}.texts")
        with open(texts, "w", encoding="utf-8", newline="") as f:
            f.write("\n".join(("semantic\t" if i % 3 else "episodic\t") + tb.memory_text(rng, i)
                              for i in range(size)))
        # Under the fixed randomness and clock too, so the same store is
        # made wherever it is made.
        subprocess.run([os.path.join(bench_dir, "engine_bench"), "--load", path, texts, "hash",
                        "384", "0", str(size), "bulk"], check=True, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, LD_PRELOAD=shim_path(work)))
        os.remove(texts)
    return path


def replay(tb, data_dir, size, turns, out_path):
    db = tb.zp.ZorvaDB(data_dir, embedding_provider="hash")
    rng = random.Random(size)
    for i in range(size):
        tb.memory_text(rng, i)  # the preload's draws, so the turns are turn_bench's
    with open(out_path, "w") as out:
        for turn_id, (message, reply) in enumerate(tb.turns(rng, turns), start=1):
            r = db.process_turn(message, reply, turn_id, "atlas", tb.AGENT, "bench", tb.USER)
            sid = db.store(f"{message} {reply or ''} (stored {turn_id})", "episodic",
                           agent_id=tb.AGENT)
            q = db.search_multi([f"{reply or message} {turn_id}"], 10)
            out.write(f"{r!r}\n{sid!r}\n{q!r}\n")
        db.close()
        for root, dirs, files in sorted(os.walk(data_dir)):
            dirs.sort()
            for name in sorted(files):
                p = os.path.join(root, name)
                with open(p, "rb") as f:
                    data = f.read()
                out.write(f"FILE {os.path.relpath(p, data_dir)} {len(data)} "
                          f"{hashlib.sha256(data).hexdigest()}\n")


def main(argv):
    if len(argv) == 7 and argv[1] == "child":
        replay(bench_module(argv[2]), argv[3], int(argv[4]), int(argv[5]), argv[6])
        return 0
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    module_dir, size, turns, out_path = argv[1], int(argv[2]), int(argv[3]), argv[4]
    work = os.environ.get("ZORVA_REPLAY_DIR", "/dev/shm/zorva_turn_replay")
    os.makedirs(work, exist_ok=True)
    bench_dir = os.environ.get("ZORVA_BENCH_DIR", "build/bench/bench")
    tmpl = template(bench_module(module_dir), work, size, bench_dir)
    data_dir = tempfile.mkdtemp(prefix="replay-", dir=work)
    try:
        os.rmdir(data_dir)
        subprocess.run(["cp", "-a", "--sparse=always", tmpl, data_dir], check=True)
        env = dict(os.environ, LD_PRELOAD=shim_path(work), PYTHONHASHSEED="0")
        env["OPENBLAS_NUM_THREADS"] = "1"
        subprocess.run([sys.executable, os.path.abspath(__file__), "child", module_dir, data_dir,
                        str(size), str(turns), os.path.abspath(out_path)], check=True, env=env)
    finally:
        shutil.rmtree(data_dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
