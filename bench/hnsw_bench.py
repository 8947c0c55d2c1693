"""Vector index benchmark: ZorvaDB's HNSW beside hnswlib, faiss-cpu and
usearch (f32, cosine), each at the same M, ef_construction and ef.

Each index runs in its own process; times are that process's CPU time (the
machine may be shared), queries per second the best of three passes over all
queries, memory the growth of the resident size over the build.

100k clustered synthetic vectors of dimension 384 (cosine), the same M,
ef_construction and ef for all three, one thread each. Prints build time,
single-thread queries per second and recall@10 at each ef, memory per vector,
and the ratios against the peers. Our index runs in the benchmark driver
(ZORVA_BENCH_DIR/hnsw_bench --driver), the peers in this script's --peer
mode, all fed the same vectors through files.

Then, where the real embeddings are present (HNSW_BENCH_REAL, default
build/api-bench-data/minilm-103350.f32: all-MiniLM-L6-v2 rows of 384 f32,
rows 100000 on the queries), our index and hnswlib in this one process at
10k and 100k rows: our index through its C interface (libhnsw_bench_capi.so,
ctypes), built interleaved with hnswlib a chunk at a time, then queries at
ef 120 one call each (k 120 for ours, as the engine asks; k 10 and k 120
for hnswlib) and all in one call, and all in one call at the other beam
widths the engine asks for (60, 240, 600: its recalls and the turn's), three
repetitions in rotating order, medians of the calling thread's CPU time
(both run on it; idle BLAS threads would count in process time).

Last, the batch build: the index built in batches of 1000 (as store_batch
inserts them) on one thread and on the thread count store_batch uses, beside
hnswlib's add_items at both thread counts, wall times and recall@10 at ef 50
(real embeddings where present, else clustered synthetic ones; sizes
HNSW_BENCH_PARALLEL_SIZES, default 10000,100000). `hnsw_bench.py --parallel`
runs only that part.

Environment: ZORVA_BENCH_DIR (folder of hnsw_bench), HNSW_BENCH_N (base size,
default 100000), HNSW_BENCH_QUERIES (default 1000), HNSW_BENCH_REAL (the
embeddings file), HNSW_BENCH_REAL_SIZES (default 10000,100000).
`hnsw_bench.py --real` runs only the real-embedding part.
"""
import ctypes
import importlib.util
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

DIM = 384
M = 16
EF_CONSTRUCTION = 200
EFS = [10, 20, 30, 50, 80, 100, 200]
K = 10
TARGET = 0.95


def clustered(n, dim, rng, clusters=100):
    centres = rng.uniform(-1, 1, (clusters, dim)).astype(np.float32)
    spread = rng.uniform(0.1, 0.4, clusters).astype(np.float32)
    which = rng.integers(0, clusters, n)
    noise = rng.normal(0, 1, (n, dim)).astype(np.float32) * spread[which, None]
    return (centres[which] + noise).astype(np.float32)


def normalised(x):
    return x / np.linalg.norm(x, axis=1, keepdims=True)


def ground_truth(base, queries, k):
    b, q = normalised(base), normalised(queries)
    out = np.empty((len(q), k), dtype=np.int64)
    for s in range(0, len(q), 100):
        sims = q[s:s + 100] @ b.T
        part = np.argpartition(-sims, k, axis=1)[:, :k]
        order = np.argsort(-np.take_along_axis(sims, part, axis=1), axis=1)
        out[s:s + 100] = np.take_along_axis(part, order, axis=1)
    return out


def recall(found, truth):
    hits = sum(len(set(f[f >= 0]) & set(t)) for f, t in zip(found, truth))
    return hits / truth.size


def parse_driver_output(out, prefix):
    res = {"qps": {}, "found": {}}
    for line in out.splitlines():
        parts = line.split()
        if parts[0] == "build_seconds":
            res["build"] = float(parts[1])
        elif parts[0] == "memory_bytes":
            res["memory"] = int(parts[1])
        elif parts[0] == "ef":
            ef = int(parts[1])
            res["qps"][ef] = float(parts[3])
            res["found"][ef] = np.fromfile(f"{prefix}.ef{ef}.i32", dtype=np.int32).reshape(-1, K)
    return res


def run_index(command, workdir, tag):
    """Runs one index in its own process (so its memory is its own) and reads
    the figures and result rows it leaves behind."""
    prefix = os.path.join(workdir, tag)
    out = subprocess.run(command + [prefix], check=True, capture_output=True, text=True).stdout
    return parse_driver_output(out, prefix)


# --- peer side, run as `hnsw_bench.py --peer NAME BASE QUERIES PREFIX` -------

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peer_main(name, bpath, qpath, prefix):
    base = np.fromfile(bpath, dtype=np.float32).reshape(-1, DIM)
    queries = np.fromfile(qpath, dtype=np.float32).reshape(-1, DIM)
    if name == "hnswlib":
        import hnswlib
        index = hnswlib.Index(space="cosine", dim=DIM)
        before = rss()
        index.init_index(max_elements=len(base), M=M, ef_construction=EF_CONSTRUCTION)
        index.set_num_threads(1)
        t = time.process_time()
        index.add_items(base, np.arange(len(base)))
        build = time.process_time() - t

        def search(ef):
            index.set_ef(ef)
            return index.knn_query(queries, k=K)[0]
    elif name == "usearch":
        from usearch.index import Index
        before = rss()
        index = Index(ndim=DIM, metric="cos", dtype="f32", connectivity=M,
                      expansion_add=EF_CONSTRUCTION)
        t = time.process_time()
        index.add(np.arange(len(base)), base, threads=1)
        build = time.process_time() - t

        def search(ef):
            index.expansion_search = ef
            return index.search(queries, K, threads=1).keys
    else:
        import faiss
        faiss.omp_set_num_threads(1)
        b, q = normalised(base), normalised(queries)
        del base
        index = faiss.IndexHNSWFlat(DIM, M, faiss.METRIC_INNER_PRODUCT)
        index.hnsw.efConstruction = EF_CONSTRUCTION
        before = rss()
        t = time.process_time()
        index.add(b)
        build = time.process_time() - t

        def search(ef):
            index.hnsw.efSearch = ef
            return index.search(q, K)[1]
    print(f"build_seconds {build:.4f}")
    print(f"memory_bytes {rss() - before}")
    for ef in EFS:
        best = float("inf")
        for _ in range(3):  # best of three passes, as the driver does
            t = time.process_time()
            labels = search(ef)
            best = min(best, time.process_time() - t)
        print(f"ef {ef} qps {len(queries) / best:.1f}")
        np.asarray(labels, dtype=np.int32).tofile(f"{prefix}.ef{ef}.i32")
    return 0


def at_target(res):
    """The QPS at the smallest ef whose recall reaches the target."""
    for ef in EFS:
        if res["recall"][ef] >= TARGET:
            return ef, res["qps"][ef]
    return None, None


def main():
    bench_dir = os.environ.get("ZORVA_BENCH_DIR", "build/bench/bench")
    driver = os.path.join(bench_dir, "hnsw_bench")
    if not os.access(driver, os.X_OK):
        print(f"hnsw_bench: driver {driver} not built; skipping")
        return 0
    n = int(os.environ.get("HNSW_BENCH_N", "100000"))
    nq = int(os.environ.get("HNSW_BENCH_QUERIES", "1000"))
    rng = np.random.default_rng(20261215)
    data = clustered(n + nq, DIM, rng)
    base, queries = data[:n], data[n:]
    truth = ground_truth(base, queries, K)

    results = {}
    with tempfile.TemporaryDirectory() as workdir:
        bpath, qpath = os.path.join(workdir, "base.f32"), os.path.join(workdir, "queries.f32")
        base.tofile(bpath)
        queries.tofile(qpath)
        results["zorvadb"] = run_index(
            [driver, "--driver", bpath, qpath, str(DIM), str(M), str(EF_CONSTRUCTION),
             ",".join(map(str, EFS)), str(K)], workdir, "zorvadb")
        for name, module in (("hnswlib", "hnswlib"), ("faiss", "faiss"), ("usearch", "usearch")):
            if importlib.util.find_spec(module) is None:
                print(f"hnsw_bench: peer {name} missing; run scripts/install-deps.sh --bench")
                continue
            results[name] = run_index(
                [sys.executable, os.path.abspath(__file__), "--peer", name, bpath, qpath],
                workdir, name)
    for res in results.values():
        res["recall"] = {ef: recall(res["found"][ef], truth) for ef in EFS}

    names = list(results)
    print(f"HNSW, {n} clustered vectors x {DIM} (cosine), {nq} queries, M={M}, "
          f"ef_construction={EF_CONSTRUCTION}, k={K}, one thread")
    print(f"{'':10}" + "".join(f"{nm:>24}" for nm in names))
    print(f"{'build s':10}" + "".join(f"{results[nm]['build']:>24.2f}" for nm in names))
    print(f"{'bytes/vec':10}" + "".join(f"{results[nm]['memory'] / n:>24.0f}" for nm in names))
    for ef in EFS:
        cells = "".join(f"{results[nm]['recall'][ef]:>12.3f}{results[nm]['qps'][ef]:>10.0f}/s"
                        for nm in names)
        print(f"{'ef ' + str(ef):10}{cells}")
    ours = results["zorvadb"]
    ef0, qps0 = at_target(ours)
    print(f"zorvadb reaches recall@{K} >= {TARGET} at ef={ef0} ({qps0 and round(qps0)} q/s)")
    for nm in names[1:]:
        peer = results[nm]
        ef1, qps1 = at_target(peer)
        print(f"vs {nm}: build {ours['build'] / peer['build']:.2f}x its time, "
              f"memory {ours['memory'] / max(peer['memory'], 1):.2f}x")
        print(f"vs {nm}: at equal ef, recall ours-theirs: "
              + ", ".join(f"ef{ef} {ours['recall'][ef] - peer['recall'][ef]:+.3f}" for ef in EFS))
        print(f"vs {nm}: QPS at equal ef: "
              + ", ".join(f"ef{ef} {ours['qps'][ef] / peer['qps'][ef]:.2f}x" for ef in EFS))
        if qps0 and qps1:
            print(f"vs {nm}: QPS at recall >= {TARGET} (ours ef={ef0}, theirs ef={ef1}): "
                  f"{qps0 / qps1:.2f}x (goal >= 1.0x)")
        else:
            print(f"vs {nm}: recall {TARGET} not reached by {'ours' if not qps0 else nm} "
                  f"within ef <= {EFS[-1]}")
    return 0


# --- real embeddings, one process ------------------------------------------

REAL_EF = 120
# The other beam widths the engine searches with, measured in one call.
REAL_OTHER_EFS = (60, 240, 600)
REAL_QUERY_ROW = 100000
PARALLEL_CHUNK = 1000
PARALLEL_EF = 50


def load_capi(bench_dir):
    path = os.path.join(bench_dir, "libhnsw_bench_capi.so")
    if not os.path.exists(path):
        return None
    lib = ctypes.CDLL(path)
    vp, u64, fp = ctypes.c_void_p, ctypes.c_uint64, ctypes.c_void_p
    lib.zh_create.restype = vp
    lib.zh_create.argtypes = [u64, u64]
    lib.zh_free.argtypes = [vp]
    lib.zh_add.restype = ctypes.c_int
    lib.zh_add.argtypes = [vp, fp, u64, u64, u64, fp]
    lib.zh_add_batch.restype = ctypes.c_int
    lib.zh_add_batch.argtypes = [vp, fp, u64, u64, u64, fp, u64]
    lib.zh_batch_threads.restype = u64
    lib.zh_batch_threads.argtypes = [u64]
    lib.zh_search.restype = ctypes.c_int64
    lib.zh_search.argtypes = [vp, fp, u64, u64, u64, fp, fp]
    lib.zh_search_many.argtypes = [vp, fp, u64, u64, u64, u64, fp, fp]
    return lib


def median(xs):
    return sorted(xs)[len(xs) // 2]


def real_size(lib, data, n, nq, reps):
    import hnswlib
    base = np.ascontiguousarray(data[:n])
    queries = np.ascontiguousarray(data[REAL_QUERY_ROW:REAL_QUERY_ROW + nq])
    draws = np.random.default_rng(20261216).bit_generator.random_raw(n).astype(np.uint64)
    ours = lib.zh_create(M, EF_CONSTRUCTION)
    theirs = hnswlib.Index(space="cosine", dim=DIM)
    theirs.init_index(max_elements=n, M=M, ef_construction=EF_CONSTRUCTION)
    theirs.set_num_threads(1)
    build = {"ours": 0.0, "hnswlib": 0.0}
    chunk = 1000
    for s in range(0, n, chunk):
        part = base[s:s + chunk]
        t = time.thread_time()
        if lib.zh_add(ours, part.ctypes.data, s, len(part), DIM, draws[s:].ctypes.data) != 0:
            raise RuntimeError("zh_add failed")
        build["ours"] += time.thread_time() - t
        t = time.thread_time()
        theirs.add_items(part, np.arange(s, s + len(part)))
        build["hnswlib"] += time.thread_time() - t
    theirs.set_ef(REAL_EF)

    rows = np.empty((nq, REAL_EF), dtype=np.int32)
    dists = np.empty((nq, REAL_EF), dtype=np.float32)

    def ours_calls():
        for i in range(nq):
            lib.zh_search(ours, queries[i].ctypes.data, DIM, REAL_EF, REAL_EF,
                          rows[i].ctypes.data, dists[i].ctypes.data)

    def ours_batch():
        lib.zh_search_many(ours, queries.ctypes.data, nq, DIM, REAL_EF, REAL_EF,
                           rows.ctypes.data, dists.ctypes.data)

    def theirs_calls(k):
        def run():
            theirs.set_ef(REAL_EF)
            for i in range(nq):
                theirs.knn_query(queries[i:i + 1], k=k)
        return run

    def theirs_batch(k, ef=REAL_EF):
        def run():
            theirs.set_ef(ef)
            theirs.knn_query(queries, k=k, num_threads=1)
        return run

    def ours_batch_at(ef):
        out_rows = np.empty((nq, ef), dtype=np.int32)
        out_dists = np.empty((nq, ef), dtype=np.float32)
        return lambda: lib.zh_search_many(ours, queries.ctypes.data, nq, DIM, ef, ef,
                                          out_rows.ctypes.data, out_dists.ctypes.data)

    cases = [("ours k120 calls", ours_calls), ("hnswlib k10 calls", theirs_calls(10)),
             ("hnswlib k120 calls", theirs_calls(REAL_EF)), ("ours k120 batch", ours_batch),
             ("hnswlib k10 batch", theirs_batch(10)), ("hnswlib k120 batch", theirs_batch(REAL_EF))]
    for ef in REAL_OTHER_EFS:
        cases += [(f"ours ef{ef} batch", ours_batch_at(ef)),
                  (f"hnswlib ef{ef} k10 batch", theirs_batch(10, ef))]
    times = {name: [] for name, _ in cases}
    for rep in range(reps):
        for name, fn in cases[rep % len(cases):] + cases[:rep % len(cases)]:
            t = time.thread_time()
            fn()
            times[name].append(time.thread_time() - t)
    qps = {name: nq / median(ts) for name, ts in times.items()}

    theirs.set_ef(REAL_EF)
    ours_calls()
    truth = ground_truth(base, queries, K)
    ours_recall = recall(rows[:, :K], truth)
    theirs_recall = recall(theirs.knn_query(queries, k=K)[0], truth)
    lib.zh_free(ours)
    return build, qps, ours_recall, theirs_recall


def real_main(bench_dir):
    path = os.environ.get("HNSW_BENCH_REAL", "build/api-bench-data/minilm-103350.f32")
    lib = load_capi(bench_dir)
    if lib is None or not os.path.exists(path) or importlib.util.find_spec("hnswlib") is None:
        print("hnsw_bench: real embeddings, the C interface or hnswlib missing; skipping "
              "the one-process comparison")
        return 0
    data = np.fromfile(path, dtype=np.float32).reshape(-1, DIM)
    nq = min(int(os.environ.get("HNSW_BENCH_QUERIES", "1000")), len(data) - REAL_QUERY_ROW)
    sizes = [int(x) for x in os.environ.get("HNSW_BENCH_REAL_SIZES", "10000,100000").split(",")]
    for n in sizes:
        build, qps, r_ours, r_theirs = real_size(lib, data, min(n, REAL_QUERY_ROW), nq, 3)
        load = os.getloadavg()[0]
        print(f"HNSW, {n} real MiniLM vectors, one process, M={M}, "
              f"ef_construction={EF_CONSTRUCTION}, ef={REAL_EF}, {nq} queries, load {load:.2f}")
        print(f"  insert: ours {build['ours'] / n * 1e6:.1f} us/item, hnswlib "
              f"{build['hnswlib'] / n * 1e6:.1f} us/item, ours {build['ours'] / build['hnswlib']:.2f}x "
              f"its time")
        print(f"  recall@{K}: ours {r_ours:.4f}, hnswlib {r_theirs:.4f}")
        for mode in ("calls", "batch"):
            o = qps[f"ours k120 {mode}"]
            t10, t120 = qps[f"hnswlib k10 {mode}"], qps[f"hnswlib k120 {mode}"]
            print(f"  {mode:5}: ours {o:.0f} q/s; hnswlib k10 {t10:.0f} q/s ({o / t10:.2f}x), "
                  f"k120 {t120:.0f} q/s ({o / t120:.2f}x)")
        for ef in REAL_OTHER_EFS:
            o, t10 = qps[f"ours ef{ef} batch"], qps[f"hnswlib ef{ef} k10 batch"]
            print(f"  ef {ef:3} batch (ours k{ef}): ours {o:.0f} q/s; hnswlib k10 {t10:.0f} q/s "
                  f"({o / t10:.2f}x)")
    return 0


def parallel_build(lib, base, queries, threads, reps):
    """Wall times of building the index in batches of 1000, as store_batch
    inserts them, and recall@10 at ef 50 of each build: ours on one thread
    and on `threads`, hnswlib's add_items on `threads` and on one. Every
    build takes the same vectors and, for ours, the same level draws. The
    builds rotate in order across repetitions; times are medians."""
    import hnswlib
    n = len(base)
    truth = ground_truth(base, queries, K)
    draws = np.random.default_rng(20261217).bit_generator.random_raw(n).astype(np.uint64)

    def ours(t):
        def build():
            h = lib.zh_create(M, EF_CONSTRUCTION)
            start = time.perf_counter()
            for s in range(0, n, PARALLEL_CHUNK):
                part = base[s:s + PARALLEL_CHUNK]
                if lib.zh_add_batch(h, part.ctypes.data, s, len(part), DIM,
                                    draws[s:].ctypes.data, t) != 0:
                    raise RuntimeError("zh_add_batch failed")
            elapsed = time.perf_counter() - start
            rows = np.empty((len(queries), K), dtype=np.int32)
            dists = np.empty((len(queries), K), dtype=np.float32)
            lib.zh_search_many(h, queries.ctypes.data, len(queries), DIM, K, PARALLEL_EF,
                               rows.ctypes.data, dists.ctypes.data)
            lib.zh_free(h)
            return elapsed, recall(rows, truth)
        return build

    def theirs(t):
        def build():
            index = hnswlib.Index(space="cosine", dim=DIM)
            index.init_index(max_elements=n, M=M, ef_construction=EF_CONSTRUCTION)
            index.set_num_threads(t)
            start = time.perf_counter()
            for s in range(0, n, PARALLEL_CHUNK):
                index.add_items(base[s:s + PARALLEL_CHUNK], np.arange(s, min(n, s + PARALLEL_CHUNK)))
            elapsed = time.perf_counter() - start
            index.set_ef(PARALLEL_EF)
            return elapsed, recall(index.knn_query(queries, k=K, num_threads=1)[0], truth)
        return build

    cases = [("ours 1", ours(1)), (f"ours {threads}", ours(threads)),
             (f"hnswlib {threads}", theirs(threads)), ("hnswlib 1", theirs(1))]
    got = {name: [] for name, _ in cases}
    for rep in range(reps):
        for name, fn in cases[rep % len(cases):] + cases[:rep % len(cases)]:
            got[name].append(fn())
    return {name: (median([t for t, _ in v]), median([r for _, r in v])) for name, v in got.items()}


def parallel_main(bench_dir):
    """Our batch insert on several threads beside the sequential build and
    hnswlib's add_items at the same thread count."""
    lib = load_capi(bench_dir)
    if lib is None or importlib.util.find_spec("hnswlib") is None:
        print("hnsw_bench: the C interface or hnswlib missing; skipping the parallel build")
        return 0
    path = os.environ.get("HNSW_BENCH_REAL", "build/api-bench-data/minilm-103350.f32")
    nq = int(os.environ.get("HNSW_BENCH_QUERIES", "1000"))
    threads = int(lib.zh_batch_threads(PARALLEL_CHUNK))
    reps = int(os.environ.get("HNSW_BENCH_PARALLEL_REPS", "3"))
    for n in [int(x) for x in os.environ.get("HNSW_BENCH_PARALLEL_SIZES", "10000,100000").split(",")]:
        if os.path.exists(path):
            data = np.fromfile(path, dtype=np.float32).reshape(-1, DIM)
            n = min(n, REAL_QUERY_ROW)
            base = np.ascontiguousarray(data[:n])
            queries = np.ascontiguousarray(data[REAL_QUERY_ROW:REAL_QUERY_ROW + nq])
            what = "real MiniLM"
        else:
            rng = np.random.default_rng(7)
            data = normalised(clustered(n + nq, DIM, rng))
            base, queries = np.ascontiguousarray(data[:n]), np.ascontiguousarray(data[n:])
            what = "clustered synthetic"
        res = parallel_build(lib, base, queries, threads, reps if n <= 20000 else 1)
        load = os.getloadavg()
        print(f"HNSW batch build, {n} {what} vectors in batches of {PARALLEL_CHUNK}, M={M}, "
              f"ef_construction={EF_CONSTRUCTION}, recall@{K} at ef {PARALLEL_EF} over {nq} "
              f"queries; wall times, load {load[0]:.1f} on {os.cpu_count()} cores")
        t1, r1 = res["ours 1"]
        tt, rt = res[f"ours {threads}"]
        ht, hr = res[f"hnswlib {threads}"]
        h1, hr1 = res["hnswlib 1"]
        print(f"  1 thread     : ours {t1:7.2f} s recall {r1:.4f}   hnswlib {h1:7.2f} s recall "
              f"{hr1:.4f}   ({h1 / t1:.2f}x)")
        print(f"  {threads} threads    : ours {tt:7.2f} s recall {rt:.4f}   hnswlib {ht:7.2f} s recall "
              f"{hr:.4f}   ({ht / tt:.2f}x)   speed-up ours {t1 / tt:.2f}x, hnswlib {h1 / ht:.2f}x")
        print(f"  parallel recall - sequential recall: {rt - r1:+.4f}   goal: >= -0.005 "
              f"(two sequential builds differ by about that)")
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 2 and sys.argv[1] == "--parallel":
        sys.exit(parallel_main(os.environ.get("ZORVA_BENCH_DIR", "build/bench/bench")))
    if len(sys.argv) == 6 and sys.argv[1] == "--peer":
        sys.exit(peer_main(*sys.argv[2:]))
    if len(sys.argv) == 2 and sys.argv[1] == "--real":
        sys.exit(real_main(os.environ.get("ZORVA_BENCH_DIR", "build/bench/bench")))
    bench_dir = os.environ.get("ZORVA_BENCH_DIR", "build/bench/bench")
    sys.exit(main() or real_main(bench_dir) or parallel_main(bench_dir))
