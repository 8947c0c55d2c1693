"""Memory and scale: what a store of many memories costs in RAM and disk,
and how its figures grow from 100k to 1M memories.

Each store is filled by ZORVA_BENCH_DIR/scale_driver (ZorvaDb::store_batch,
1,000 at a time, deduplication and write-time inference off as a bulk
import runs; seeded random unit vectors at d = 384, short texts of 8-14
words, two or three tags each, one edge per ten memories), closed, and then
opened in a fresh Python process through _zorvadb_python, which answers
100 vector searches (k = 10) before its RSS is read: that is the headline
figure, per memory, beside the goal of 3.5 KB. The driver also reports the
RSS of the filling process, and, at the breakdown size, the heap bytes of
each structure alone (each index loaded from its snapshot alone, the graph,
the page map and record cache the engine keeps for that many memories) and
what the whole engine holds after an open, so every KB is accounted for.

The peer is the floor: hnswlib's own bytes per element for the same kind
of vectors (index_file_size of a 20k-element index, M 16), which holds only
the vectors and their links.

Then for each size: store rate, search p50 and recall@10 (against brute
force, computed by the driver during the fill), reopen time, RSS and disk
(allocated and apparent), and beside the largest size the ratio to the
smallest per 10x of memories (linear growth is 10x per 10x for RSS, disk
and fill time; a search may grow by less).

Sizes: ZORVA_SCALE_SIZES (default "100000,300000"; the breakdown runs at
300k when it is among them, else at the largest). The fill is store_batch,
whose vector index links each batch on up to 8 threads: 1,500-3,000
memories a second on 8 cores, so the default sizes take a few minutes;
the 1M run takes about 6 minutes more and needs ~12 GB of free disk: it
runs when ZORVA_SCALE_1M=1 (then sizes default to 100000,300000,1000000),
and a line says so when it is skipped. Stores live under
build/scale-bench-* (ZORVA_BENCH_TMPDIR chooses another place) and are
removed afterwards.
"""
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GOAL_KB = 3.5
BREAKDOWN_AT = 300_000
QUERIES = 100
K = 10


def driver_path():
    bench_dir = os.environ.get("ZORVA_BENCH_DIR", os.path.join(HERE, "..", "build", "bench", "bench"))
    path = os.path.join(bench_dir, "scale_driver")
    if not os.path.exists(path):
        sys.exit(f"scale_bench: {path} is missing (cmake --preset bench && "
                 f"cmake --build --preset bench --target scale_driver)")
    return path


def pairs(lines):
    out = {}
    for line in lines.splitlines():
        parts = line.split()
        if len(parts) == 2:
            out[parts[0]] = float(parts[1])
        elif len(parts) == 4 and parts[0] == "part":
            # malloc's count, or the anonymous RSS where the part maps its own
            out["part " + parts[1]] = max(float(parts[2]), float(parts[3]))
    return out


def run(args):
    done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"scale_bench: {' '.join(args)} failed:\n{done.stderr}")
    return pairs(done.stdout)


def disk(path):
    allocated = int(subprocess.run(["du", "-sk", path], capture_output=True, text=True,
                                   check=True).stdout.split()[0]) * 1024
    apparent = int(subprocess.run(["du", "-sb", "--apparent-size", path], capture_output=True,
                                  text=True, check=True).stdout.split()[0])
    return allocated, apparent


def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def open_and_search(data_dir, queries_prefix):
    """Child mode: the Python user's process. Prints its figures."""
    import numpy as np
    override = os.environ.get("ZORVA_PYTHON_MODULE_DIR")
    if override:
        sys.path.insert(0, override)
    import _zorvadb_python as zp
    vectors = np.fromfile(queries_prefix + ".f32", dtype=np.float32).reshape(-1, 384)
    with open(queries_prefix + ".truth") as f:
        truth = [line.split() for line in f]
    before = rss()
    t = time.perf_counter()
    db = zp.ZorvaDB(data_dir)
    opened = time.perf_counter() - t
    after_open = rss()
    for v in vectors:  # first pass warms the index pages the searches touch
        db.search(v, K)
    times, hits = [], 0
    for v, gt in zip(vectors, truth):
        t = time.perf_counter()
        found = db.search(v, K)
        times.append(time.perf_counter() - t)
        hits += len({r.id for r in found} & set(gt))
    print(f"open_seconds {opened}")
    print(f"search_p50 {statistics.median(times)}")
    print(f"recall {hits / (K * len(truth))}")
    print(f"rss_before {before}")
    print(f"rss_open {after_open}")
    print(f"rss_search {rss()}")
    db.close()


def hnswlib_floor():
    """hnswlib's bytes per element: vectors and links, nothing else."""
    import hnswlib
    import numpy as np
    n = 20_000
    data = np.random.default_rng(5).standard_normal((n, 384)).astype(np.float32)
    data /= np.linalg.norm(data, axis=1, keepdims=True)
    index = hnswlib.Index(space="cosine", dim=384)
    index.init_index(max_elements=n, M=16, ef_construction=200)
    index.set_num_threads(os.cpu_count() or 1)
    index.add_items(data)
    return index.index_file_size() / n


def measure(n, breakdown, root):
    data = os.path.join(root, f"store-{n}")
    queries = os.path.join(root, f"queries-{n}")
    drv = driver_path()
    filled = run([drv, "fill", data, str(n), str(QUERIES), queries])
    allocated, apparent = disk(data)
    subprocess.run(["sync"], check=True)
    opened = run([sys.executable, os.path.abspath(__file__), "--open", data, queries])
    parts = run([drv, "parts", data, str(n)]) if breakdown else {}
    shutil.rmtree(data, ignore_errors=True)
    return {"n": n, "fill": filled, "open": opened, "parts": parts,
            "allocated": allocated, "apparent": apparent}


def kb(x, n):
    return x / n / 1024


def print_breakdown(m, floor):
    n, parts = m["n"], m["parts"]
    print(f"\nwhere the memory goes at {n:,} memories (heap bytes in use, each part alone; KB per memory)")
    names = [("hnsw", "vector index: vectors, links, 8-bit codes, id map"),
             ("bm25", "text index"), ("tags", "tag bitmaps and id map"),
             ("temporal", "time index"), ("salience", "salience index"),
             ("graph", "graph (one edge per ten memories)"),
             ("page_map", "page map (same container as the engine's)"),
             ("record_cache", "record cache: field table, scan table, 32 MB of records")]
    total = 0.0
    for key, label in names:
        b = parts.get("part " + key, 0.0)
        total += b
        print(f"  {label:<58} {kb(b, n):>6.2f}")
    print(f"  {'sum of the parts':<58} {kb(total, n):>6.2f}")
    whole = parts.get("part engine_open", 0.0)
    print(f"  {'the engine after an open (heap), beside the sum':<58} {kb(whole, n):>6.2f}"
          f"   (the rest: {kb(whole - total, n):+.2f}; the record cache and page map fill"
          f" as memories are read)")
    rss_py = m["open"]["rss_search"] - m["open"]["rss_before"]
    print(f"  {'RSS of the Python process (open + searches)':<58} {kb(rss_py, n):>6.2f}")
    fill = m["fill"]
    print(f"  the filling process: RSS {kb(fill['rss_bytes'], n):.2f} = anonymous"
          f" {kb(fill['rss_anon'], n):.2f} (malloc in use {kb(fill['heap_bytes'], n):.2f},"
          f" malloc free {kb(fill['heap_free'], n):.2f}, the vector arena and the rest"
          f" {kb(fill['rss_anon'] - fill['heap_bytes'] - fill['heap_free'], n):.2f})"
          f" + file-backed {kb(fill['rss_file'], n):.2f}")
    print(f"  {'hnswlib bytes per element (vectors+links floor)':<58} {floor / 1024:>6.2f}")


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--open":
        open_and_search(sys.argv[2], sys.argv[3])
        return
    big = os.environ.get("ZORVA_SCALE_1M") == "1"
    default = "100000,300000,1000000" if big else "100000,300000"
    sizes = sorted(int(s) for s in os.environ.get("ZORVA_SCALE_SIZES", default).split(","))
    if not big and 1_000_000 not in sizes:
        print("scale_bench: the 1M-memory run is skipped (ZORVA_SCALE_1M=1 runs it)")
    breakdown_at = BREAKDOWN_AT if BREAKDOWN_AT in sizes else sizes[-1]
    base = os.environ.get("ZORVA_BENCH_TMPDIR") or os.path.join(HERE, "..", "build")
    os.makedirs(base, exist_ok=True)
    root = tempfile.mkdtemp(prefix="scale-bench-", dir=base)
    try:
        floor = hnswlib_floor()
        results = []
        for n in sizes:
            results.append(measure(n, n == breakdown_at, root))
            m = results[-1]
            rss_py = m["open"]["rss_search"] - m["open"]["rss_before"]
            print(f"{n:>9,} memories: RSS per memory {kb(rss_py, n):.2f} KB through the module"
                  f" (goal <= {GOAL_KB} KB: {'met' if kb(rss_py, n) <= GOAL_KB else 'NOT met'}),"
                  f" {kb(m['fill']['rss_bytes'], n):.2f} KB in the filling process;"
                  f" hnswlib floor {floor / 1024:.2f} KB (ratio {kb(rss_py, n) * 1024 / floor:.2f}x);"
                  f" load {os.getloadavg()[0]:.1f}", flush=True)
        print_breakdown(next(m for m in results if m["n"] == breakdown_at), floor)
        print("\nscale (each figure, and beside the largest the ratio to the smallest per 10x"
              " of memories; linear is 10.0 for totals)")
        rows = [("store rate (memories/s)", lambda m: m["n"] / m["fill"]["fill_seconds"], "{:,.0f}"),
                ("fill time (s)", lambda m: m["fill"]["fill_seconds"], "{:.1f}"),
                ("search p50 (ms)", lambda m: m["open"]["search_p50"] * 1e3, "{:.3f}"),
                ("recall@10", lambda m: m["open"]["recall"], "{:.3f}"),
                ("reopen (s)", lambda m: m["open"]["open_seconds"], "{:.3f}"),
                ("RSS through the module (MB)",
                 lambda m: (m["open"]["rss_search"] - m["open"]["rss_before"]) / 2**20, "{:,.0f}"),
                ("RSS of the fill (MB)", lambda m: m["fill"]["rss_bytes"] / 2**20, "{:,.0f}"),
                ("disk allocated (MB)", lambda m: m["allocated"] / 2**20, "{:,.0f}"),
                ("disk apparent (MB)", lambda m: m["apparent"] / 2**20, "{:,.0f}")]
        header = "".join(f"{m['n']:>14,}" for m in results)
        print(f"  {'':<30}{header}   per 10x")
        first, last = results[0], results[-1]
        decades = math.log10(last["n"] / first["n"]) if last["n"] > first["n"] else 1.0
        for label, f, fmt in rows:
            cells = "".join(f"{fmt.format(f(m)):>14}" for m in results)
            a, b = f(first), f(last)
            ratio = (b / a) ** (1 / decades) if a > 0 and len(results) > 1 else float("nan")
            print(f"  {label:<30}{cells}   {ratio:>6.2f}")
        print(f"  load average {os.getloadavg()[0]:.1f}")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
