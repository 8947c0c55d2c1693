"""Filtered vector search: the k nearest of one owner's memories, ZorvaDB's
index beside hnswlib's knn_query with a filter callback, in one process on
the same vectors, the same M, ef_construction and ef.

100,000 vectors of dimension 384 (cosine; clustered synthetic ones from a
seeded generator, or FILTERED_BENCH_REAL: a file of f32 rows of 384, the
rows after the base ones serving as queries), 50 owners of 2,000 each,
assigned at random (seeded), so an owner's vectors lie all over the space,
the hard case for a graph walk. Our index is the index manager's, built as
store_batch builds it (index_batch in batches of 1000), through the C
interface libhnsw_bench_capi.so (ctypes); hnswlib's is built with add_items
on the same thread count. Each query asks for the 10 nearest memories of a
random owner:

  ours: manager   the index manager's hybrid search with the owner's ids as
                  its allowed set (what the engine calls): it scans a set
                  this small exactly
  ours: manager+list  the same with the owner's ids also given as a list
  ours: scan      the exact scan of the owner's id set alone (search_filtered)
  ours: walk      the filtered graph walk with owner membership as its test
                  (search_where), which the manager uses for large sets
  hnswlib filter  knn_query(q, k=10, filter=lambda label: ...) at ef 50

p50 and p90 over the queries of each call's wall time (its median over
three rounds; each method answers all queries in turn, the methods in
rotating order, after a warm-up), and recall@10 against an exact search of
the owner's vectors.

Then the crossover that sets the manager's choice between scan and walk: for
sets of a given share of the store (random rows; consecutive queries ask for
different sets), p50 of the exact scan of the set and of its list, of the
walk, and of hnswlib's filter, with their recall.

Environment: ZORVA_BENCH_DIR (folder of libhnsw_bench_capi.so, default
build/bench/bench), FILTERED_BENCH_N (default 100000), FILTERED_BENCH_QUERIES
(default 300), FILTERED_BENCH_REAL, FILTERED_BENCH_SHARES (default
0.005,0.01,0.02,0.05,0.1,0.2,0.5).
"""
import ctypes
import os
import sys
import time

import numpy as np

# The same clustered vectors as the unfiltered benchmark beside it.
from hnsw_bench import clustered, normalised  # noqa: E402

DIM = 384
M = 16
EF_CONSTRUCTION = 200
EF = 50  # the manager's ef_search
K = 10
OWNERS = 50
CHUNK = 1000


def load_capi(bench_dir):
    path = os.path.join(bench_dir, "libhnsw_bench_capi.so")
    if not os.path.exists(path):
        return None
    lib = ctypes.CDLL(path)
    vp, u64, fp = ctypes.c_void_p, ctypes.c_uint64, ctypes.c_void_p
    lib.zm_create.restype = vp
    lib.zm_create.argtypes = [u64, u64]
    lib.zm_free.argtypes = [vp]
    lib.zm_add.argtypes = [vp, fp, u64, u64, u64]
    lib.zm_set_groups.argtypes = [vp, fp, u64, u64]
    lib.zm_search_group.restype = ctypes.c_int64
    lib.zm_search_group.argtypes = [vp, fp, u64, u64, u64, ctypes.c_int, fp, fp]
    lib.zm_exact_scan_limit.restype = u64
    lib.zm_exact_scan_limit.argtypes = [vp]
    lib.zh_batch_threads.restype = u64
    lib.zh_batch_threads.argtypes = [u64]
    return lib


def exact_in_group(base_n, queries, members, k):
    """Per query, the k nearest rows of its group (members[i] is the sorted
    row array of query i's group)."""
    out = []
    for q, rows in zip(queries, members):
        sims = base_n[rows] @ q
        top = np.argsort(-sims, kind="stable")[:k]
        out.append(rows[top])
    return out


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * p))]


def recall(found, truth):
    hits = sum(len(set(int(x) for x in f if x >= 0) & set(int(x) for x in t))
               for f, t in zip(found, truth))
    return hits / sum(len(t) for t in truth)


class Ours:
    MANAGER, SCAN, WALK, MANAGER_LISTED, LISTED = 0, 1, 2, 4, 5

    def __init__(self, lib, handle):
        self.lib, self.h = lib, handle
        self.rows = np.empty(K, dtype=np.int32)
        self.dists = np.empty(K, dtype=np.float32)

    def search(self, q, group, mode):
        self.lib.zm_search_group(self.h, q.ctypes.data, DIM, K, group, mode,
                                 self.rows.ctypes.data, self.dists.ctypes.data)
        return self.rows.copy()


def main():
    import hnswlib

    bench_dir = os.environ.get("ZORVA_BENCH_DIR", "build/bench/bench")
    lib = load_capi(bench_dir)
    if lib is None:
        print(f"filtered_search_bench: no libhnsw_bench_capi.so in {bench_dir}; build the "
              "bench preset first")
        return 1
    n = int(os.environ.get("FILTERED_BENCH_N", "100000"))
    nq = int(os.environ.get("FILTERED_BENCH_QUERIES", "300"))
    shares = [float(x) for x in
              os.environ.get("FILTERED_BENCH_SHARES", "0.005,0.01,0.02,0.05,0.1,0.2,0.5").split(",")]
    rng = np.random.default_rng(20261217)
    real = os.environ.get("FILTERED_BENCH_REAL")
    if real:
        data = np.fromfile(real, dtype=np.float32).reshape(-1, DIM)
        base, queries = np.ascontiguousarray(data[:n]), np.ascontiguousarray(data[n:n + nq])
        source = f"real vectors from {real}"
    else:
        data = clustered(n + nq, DIM, rng)
        base, queries = np.ascontiguousarray(data[:n]), np.ascontiguousarray(data[n:])
        source = "clustered synthetic vectors"
    owner_of = (rng.permutation(n) % OWNERS).astype(np.int32)
    query_owner = rng.integers(0, OWNERS, len(queries))

    threads = int(lib.zh_batch_threads(CHUNK))
    ours_h = lib.zm_create(M, EF_CONSTRUCTION)
    theirs = hnswlib.Index(space="cosine", dim=DIM)
    theirs.init_index(max_elements=n, M=M, ef_construction=EF_CONSTRUCTION)
    build = {"ours": 0.0, "hnswlib": 0.0}
    for s in range(0, n, CHUNK):
        part = base[s:s + CHUNK]
        t = time.perf_counter()
        lib.zm_add(ours_h, part.ctypes.data, s, len(part), DIM)
        build["ours"] += time.perf_counter() - t
        t = time.perf_counter()
        theirs.add_items(part, np.arange(s, s + len(part)), num_threads=threads)
        build["hnswlib"] += time.perf_counter() - t
    theirs.set_ef(EF)
    theirs.set_num_threads(1)
    ours = Ours(lib, ours_h)
    base_n = normalised(base)
    queries_n = normalised(queries)

    # --- owners ------------------------------------------------------------
    lib.zm_set_groups(ours_h, owner_of.ctypes.data, n, OWNERS)
    owner_list = owner_of.tolist()
    members = [np.flatnonzero(owner_of == o) for o in range(OWNERS)]
    truth = exact_in_group(base_n, queries_n, [members[o] for o in query_owner], K)
    qlist = list(queries)

    def timed(methods, reps=3):
        # Each method over all queries in turn (consecutive queries ask for
        # different owners, as callers do), the methods in rotating order
        # over `reps` rounds after a warm-up; per query the median round.
        names = list(methods)
        for j in range(min(20, len(qlist))):
            for name in names:
                methods[name](j, qlist[j])
        times = {x: [[] for _ in qlist] for x in names}
        found = {x: [None] * len(qlist) for x in names}
        for r in range(reps):
            for name in names[r % len(names):] + names[:r % len(names)]:
                fn = methods[name]
                for i, q in enumerate(qlist):
                    t = time.perf_counter()
                    rows = fn(i, q)
                    times[name][i].append((time.perf_counter() - t) * 1e6)
                    found[name][i] = rows
        return {x: [sorted(ts)[len(ts) // 2] for ts in times[x]] for x in names}, found

    def hnswlib_filter(i, q):
        o = int(query_owner[i])
        labels, _ = theirs.knn_query(q, k=K, num_threads=1,
                                     filter=lambda label: owner_list[label] == o)
        return labels[0]

    methods = {
        "ours: manager": lambda i, q: ours.search(q, int(query_owner[i]), Ours.MANAGER),
        "ours: manager+list": lambda i, q: ours.search(q, int(query_owner[i]), Ours.MANAGER_LISTED),
        "ours: scan": lambda i, q: ours.search(q, int(query_owner[i]), Ours.SCAN),
        "ours: walk": lambda i, q: ours.search(q, int(query_owner[i]), Ours.WALK),
        "hnswlib filter": hnswlib_filter,
    }
    times, found = timed(methods)
    load = os.getloadavg()[0]
    print(f"Filtered search, {n} {source} of {DIM}, {OWNERS} owners of {n // OWNERS}, "
          f"M={M}, ef_construction={EF_CONSTRUCTION}, ef={EF}, k={K}, {len(qlist)} queries, "
          f"load {load:.2f}")
    print(f"  build ({threads} threads): ours {build['ours']:.1f} s, hnswlib "
          f"{build['hnswlib']:.1f} s; the manager scans sets of up to "
          f"{lib.zm_exact_scan_limit(ours_h)} ids")
    ref = pct(times["hnswlib filter"], 0.5)
    for name in methods:
        p50, p90 = pct(times[name], 0.5), pct(times[name], 0.9)
        print(f"  {name:18} p50 {p50:8.1f} us  p90 {p90:8.1f} us  recall@{K} "
              f"{recall(found[name], truth):.4f}  ({ref / p50:.1f}x hnswlib's speed at p50)")

    # --- crossover ---------------------------------------------------------
    # Sets of one share of the store (random rows), as many disjoint ones as
    # fit up to 50, query i asking for set i mod their count: like the
    # owners, consecutive queries find a set's records cold.
    print(f"  crossover, sets of a share of the store (random rows), p50 us and recall@{K}:")
    print(f"  {'share':>7} {'ids':>7} {'scan':>9} {'list':>9} {'walk':>9} {'hnswlib':>9}   "
          f"{'r scan':>6} {'r walk':>6} {'r hnsw':>6}")
    for share in shares:
        size = max(1, int(round(share * n)))
        sets = max(1, min(OWNERS, int(1 / share)))
        reps = 1 if share < 0.02 else 3  # the walks of tiny shares take long
        perm = rng.permutation(n)
        group_of = np.full(n, -1, dtype=np.int32)
        for g in range(sets):
            group_of[perm[g * size:(g + 1) * size]] = g
        lib.zm_set_groups(ours_h, group_of.ctypes.data, n, sets)
        groups = [np.sort(perm[g * size:(g + 1) * size]) for g in range(sets)]
        inside = [set(x.tolist()) for x in groups]
        g_truth = exact_in_group(base_n, queries_n, [groups[i % sets] for i in range(len(qlist))], K)
        sweep = {
            "scan": lambda i, q: ours.search(q, i % sets, Ours.SCAN),
            "list": lambda i, q: ours.search(q, i % sets, Ours.LISTED),
            "walk": lambda i, q: ours.search(q, i % sets, Ours.WALK),
            "hnswlib": lambda i, q: theirs.knn_query(
                q, k=K, num_threads=1, filter=inside[i % sets].__contains__)[0][0],
        }
        t, f = timed(sweep, reps)
        print(f"  {share:7.3f} {size:7d} {pct(t['scan'], 0.5):9.1f} {pct(t['list'], 0.5):9.1f} "
              f"{pct(t['walk'], 0.5):9.1f} {pct(t['hnswlib'], 0.5):9.1f}   "
              f"{recall(f['scan'], g_truth):6.3f} {recall(f['walk'], g_truth):6.3f} "
              f"{recall(f['hnswlib'], g_truth):6.3f}")
    lib.zm_free(ours_h)
    return 0


if __name__ == "__main__":
    sys.exit(main())
