"""store p50 of two or more builds of the Python module, beside the peer,
in one process, interleaved per operation: the before-and-after figure of a
change to the store path, where bench/api_bench.py runs one build at a time
(and its ratio moves with the machine's load between runs).

Each build gets its own copy of one filled directory: real sentences with
their all-MiniLM-L6-v2 vectors (bench/api_bench.py's data, embedded once
and cached under build/api-bench-data/), N memories loaded as api_bench.py
loads them (engine_bench --load: the fill without write-time inference,
the last 3,000 with it, then a close), then opened by each build. Then
STORES single stores, the builds and the peer one after another for each
text: ZorvaDB.store(text, "semantic", embedding=list) durable, as
api_bench.py's store row calls it, and one SQLite commit (WAL, synchronous
FULL) + one hnswlib add_items (M 16, ef_construction 200, one thread) of
the same text and vector (the peer pre-filled with the same N vectors).
Prints each build's p50 and its ratio (peer / ours: at least 1.0 is the
goal).

  python3 bench/store_builds_bench.py MODULE_DIR [MODULE_DIR ...]

(run bare, it measures the installed build).

Environment: ZORVA_STORE_BUILDS_N (10000), ZORVA_STORE_BUILDS_STORES
(150), ZORVA_BENCH_DIR (build/bench/bench, for engine_bench and
embed_driver), ZORVA_BENCH_TMPDIR (build).
"""
import importlib
import importlib.util
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import time
import uuid

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

DIM = 384
INFERRED_TAIL = 3000  # the last memories of the fill, loaded with inference


def load_module(path):
    """A _zorvadb_python build from its own folder, beside the others."""
    sys.path.insert(0, path)
    try:
        sys.modules.pop("_zorvadb_python", None)
        return importlib.import_module("_zorvadb_python")
    finally:
        sys.path.pop(0)
        sys.modules.pop("_zorvadb_python", None)


def main():
    modules = sys.argv[1:]
    if not modules:
        # Run bare (make bench): the installed build alone.
        spec = importlib.util.find_spec("_zorvadb_python")
        if spec is None or spec.origin is None:
            print(__doc__.strip().split("\n\n")[2])
            return
        modules = [os.path.dirname(spec.origin)]
    n = int(os.environ.get("ZORVA_STORE_BUILDS_N", "10000"))
    stores = int(os.environ.get("ZORVA_STORE_BUILDS_STORES", "150"))
    bench_dir = os.environ.get("ZORVA_BENCH_DIR", "build/bench/bench")
    root = os.path.join(os.environ.get("ZORVA_BENCH_TMPDIR", "build"), "store-builds-run")
    import api_bench
    import hnswlib
    texts, vecs, texts_path, vec_path = api_bench.texts_and_vectors(bench_dir)
    if n + stores > len(vecs):
        sys.exit(f"the data holds {len(vecs)} memories: N + STORES must not exceed it")
    shutil.rmtree(root, ignore_errors=True)
    filled = os.path.join(root, "filled")
    driver = [os.path.join(bench_dir, "engine_bench"), "--load", filled, texts_path, vec_path,
              str(DIM)]
    tail = min(n, INFERRED_TAIL)
    if n > tail:
        subprocess.run(driver + ["0", str(n - tail), "bulk"], check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(driver + [str(n - tail), str(n)], check=True, stdout=subprocess.DEVNULL)
    dbs = []
    for i, path in enumerate(modules):
        copy = os.path.join(root, f"build{i}")
        shutil.copytree(filled, copy)
        dbs.append(load_module(path).ZorvaDB(copy))
    os.sync()
    index = hnswlib.Index(space="cosine", dim=DIM)
    index.init_index(max_elements=n + stores, M=16, ef_construction=200)
    index.set_num_threads(1)
    index.add_items(vecs[:n], np.arange(n))
    conn = sqlite3.connect(os.path.join(root, "peer.sqlite"), isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA synchronous=FULL")
    conn.execute("CREATE TABLE memories (rowid INTEGER PRIMARY KEY, id TEXT UNIQUE, "
                 "content TEXT, embedding BLOB)")
    ours = [[] for _ in dbs]
    peer = []
    # The texts after the fill, as api_bench.py's store row takes them.
    for r in range(n, n + stores):
        for i, db in enumerate(dbs):
            vl = vecs[r].tolist()
            t = time.perf_counter()
            db.store(texts[r], "semantic", embedding=vl)
            ours[i].append(time.perf_counter() - t)
        t = time.perf_counter()
        conn.execute("BEGIN")
        conn.execute("INSERT INTO memories VALUES (?, ?, ?, ?)",
                     (r, str(uuid.uuid4()), texts[r], vecs[r].tobytes()))
        conn.execute("COMMIT")
        index.add_items(vecs[r][None, :], [r])
        peer.append(time.perf_counter() - t)
    p50 = lambda xs: statistics.median(xs) * 1e6
    print(f"store p50 (durable) at {n} memories, {stores} stores each, interleaved per operation")
    print(f"  SQLite commit+hnswlib add   {p50(peer):8.0f} us")
    for path, samples in zip(modules, ours):
        print(f"  {path:<27} {p50(samples):8.0f} us   peer/ours {p50(peer) / p50(samples):.2f}x"
              f"   goal >= 1.0x")
    for db in dbs:
        db.close()
    conn.close()


if __name__ == "__main__":
    main()
