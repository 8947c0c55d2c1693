"""10,000 calls of the storage surface leave Python's allocations and the
process's resident memory flat. Bounds are generous; nothing is timed."""

import gc
import tracemalloc

import _zorvadb_python as zp

CALLS = 10_000
AGENT = "0f8fad5b-d9cb-469f-a165-70867728950e"


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def one_round(db, ids, i):
    # Every kind of call, success and failure paths alike. The store is a
    # duplicate the engine skips, so the data set does not grow.
    db.store("leak check memory 0", "semantic", agent_id=AGENT, tags=["leak"])
    db.get_memory(ids[i % len(ids)])
    db.search([0.0] * 383 + [1.0], 5)
    db.search_text("leak check", k=5, tags=["leak"])
    for bad in (lambda: db.get_memory("bad"), lambda: db.store("x", "Bogus"),
                lambda: db.search([1.0], -1)):
        try:
            bad()
        except (RuntimeError, OverflowError):
            pass


def test_calls_keep_memory_flat(tmp_path):
    db = zp.ZorvaDB(str(tmp_path / "data"))
    ids = [db.store(f"leak check memory {i}", "semantic", agent_id=AGENT, tags=["leak"])
           for i in range(50)]
    rounds = CALLS // 4
    warm = rounds // 5
    for i in range(warm):
        one_round(db, ids, i)
    gc.collect()
    tracemalloc.start()
    py_before = tracemalloc.get_traced_memory()[0]
    rss_before = rss_bytes()
    for i in range(warm, rounds):
        one_round(db, ids, i)
    gc.collect()
    py_after = tracemalloc.get_traced_memory()[0]
    rss_after = rss_bytes()
    tracemalloc.stop()
    db.close()
    # A leak of one small object per call would be far above these bounds.
    assert py_after - py_before < 256 * 1024, (py_before, py_after)
    assert rss_after - rss_before < 24 * 1024 * 1024, (rss_before, rss_after)
