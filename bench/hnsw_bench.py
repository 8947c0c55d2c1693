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

Environment: ZORVA_BENCH_DIR (folder of hnsw_bench), HNSW_BENCH_N (base size,
default 100000), HNSW_BENCH_QUERIES (default 1000).
"""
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


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "--peer":
        sys.exit(peer_main(*sys.argv[2:]))
    sys.exit(main())
