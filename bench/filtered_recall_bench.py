"""Owner-filtered vector recall through ZQL beside hnswlib's filtered search.

100,000 memories of 50 owners (2,000 each; --size, or --quick for 10,000),
stored with store_extracted (one store_batch per call, 1,000 memories of one
owner each, the owners taking turns) and the built-in hash embedder: every
content is "memory NNNNNN of owner OO", and its vector, which the module
does not hand out, is computed here by the same FNV-1a hashing (384 values,
normalised); a sample of stored memories is looked up by its vector first,
and the bench stops when they are not found. 200 queries (seeded random
directions), each for one owner X:

  ZQL      db.recall("RECALL NEAR [q] WHERE agent = X LIMIT 10"), the
           context's contents mapped back to memories; recall@10 against an
           exact search (numpy, cosine) of X's 2,000 vectors, and the p50 of
           the call (the 384 numbers are parsed as part of it).
  hnswlib  the same vectors in hnswlib (cosine, M 16, ef_construction 200),
           knn_query(q, k=10, filter=lambda label: owner_of[label] == X) at
           several ef, one thread; recall@10 and p50 against the same exact
           answers. The peer row is the smallest ef that reaches recall 0.95
           (the highest recall when none does).

Beside them, as references of the same run: both searches without the
filter against the exact search of the whole store ("unfiltered recall@10":
how well each index answers on these vectors; hash vectors are uniformly
spread, the hardest case for a graph search), and an owner-scoped
process_turn(..., agent_id=X) p50 at this size, with the mean number of
context memories.

Goals printed: ZQL recall@10 >= 0.95, and ZQL p50 below the peer's.

At 100,000 the run takes about 8 minutes on a busy 8-core machine, most of
it the two fills (about 5.5 minutes ours, 1.5 hnswlib's on 4 threads);
--quick about half a minute.

The module is the first _zorvadb_python on PYTHONPATH, or the folder
ZORVA_PYTHON_MODULE_DIR names. The data directory lives on tmpfs when there
is one (ZORVA_BENCH_TMPDIR chooses another place). Needs numpy and hnswlib
(scripts/install-deps.sh --bench); without hnswlib the peer rows are
skipped.
"""
import argparse
import os
import random
import shutil
import statistics
import sys
import tempfile
import time
import uuid

import numpy as np

_override = os.environ.get("ZORVA_PYTHON_MODULE_DIR")
if _override:
    sys.path.insert(0, _override)

import _zorvadb_python as zp  # noqa: E402

DIM = 384
K = 10
M = 16
EF_CONSTRUCTION = 200
HNSWLIB_EFS = (10, 50, 100, 200, 400)
TARGET = 0.95
CHUNK = 1000
TURNS_WARM_UP = 5
TURNS_TIMED = 50

FNV_OFFSET = np.uint64(0xcbf29ce484222325)
FNV_PRIME = np.uint64(0x100000001b3)


def hash_vectors(texts):
    """The hash embedder's vectors of texts that all have the same length in
    bytes: dimension d hashes d's eight little-endian bytes and then the
    text's bytes with 64-bit FNV-1a, the hash h becomes h / 2^64 * 2 - 1,
    and the vector is normalised."""
    raw = np.frombuffer(b"".join(t.encode() for t in texts), dtype=np.uint8)
    raw = raw.reshape(len(texts), -1)
    dims = np.arange(DIM, dtype=np.uint64)
    seed = np.full(DIM, FNV_OFFSET, dtype=np.uint64)
    out = np.empty((len(texts), DIM), dtype=np.float32)
    with np.errstate(over="ignore"):
        for k in range(8):
            seed = (seed ^ ((dims >> np.uint64(8 * k)) & np.uint64(0xFF))) * FNV_PRIME
        for lo in range(0, len(texts), 20_000):
            block = raw[lo:lo + 20_000]
            h = np.repeat(seed[None, :], len(block), axis=0)
            for j in range(raw.shape[1]):
                h = (h ^ block[:, j:j + 1].astype(np.uint64)) * FNV_PRIME
            out[lo:lo + len(block)] = (h.astype(np.float64) / 18446744073709551616.0 * 2.0
                                       - 1.0).astype(np.float32)
    return out / np.linalg.norm(out, axis=1, keepdims=True)


def content(i, owner):
    return f"memory {i:06d} of owner {owner:02d}"


def p50_ms(samples):
    return statistics.median(samples) * 1e3


def near(vector):
    """The NEAR text of a vector and the vector it stands for (the printed
    digits, so the exact search and the peer see what the query says)."""
    # Fixed point: ZQL reads no exponent (1e-05 does not parse).
    text = ", ".join(f"{x:.8f}" for x in vector)
    return text, np.array(text.split(", "), dtype=np.float32)


def fill(db, n, owners, agents):
    per_owner = n // owners
    t = time.perf_counter()
    for start in range(0, per_owner, CHUNK):
        for o in range(owners):
            batch = [{"content": content(j * owners + o, o), "memory_type": "semantic"}
                     for j in range(start, min(start + CHUNK, per_owner))]
            db.store_extracted(batch, agent_id=agents[o])
    return time.perf_counter() - t


def recall_ids(db, query, index_of):
    text = db.recall(query).text
    return [index_of[c] for c in text.split("\n---\n") if c in index_of] if text else []


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--size", type=int, default=100_000, help="memories (default 100000)")
    parser.add_argument("--quick", action="store_true", help="10,000 memories")
    parser.add_argument("--owners", type=int, default=50)
    parser.add_argument("--queries", type=int, default=200)
    args = parser.parse_args()
    n = 10_000 if args.quick else args.size
    owners = args.owners
    n -= n % owners
    if n >= 1_000_000 or n < owners * K:
        print("filtered_recall_bench: the size must be below 1,000,000 and give each owner 10")
        return 2
    try:
        import hnswlib
    except ImportError:
        hnswlib = None

    rng = random.Random(48)
    agents = [str(uuid.uuid5(uuid.NAMESPACE_URL, f"zorvadb-filtered-bench/owner/{o}"))
              for o in range(owners)]
    owner_of = [i % owners for i in range(n)]
    owner_arr = np.array(owner_of)
    texts = [content(i, i % owners) for i in range(n)]
    index_of = {t: i for i, t in enumerate(texts)}
    vectors = hash_vectors(texts)
    # Seeded Gaussian directions, not hash vectors: the hash of texts that
    # differ only in their last bytes hardly changes (cosine ~1).
    directions = np.random.default_rng(48).normal(size=(args.queries, DIM)).astype(np.float32)
    queries = [(rng.randrange(owners), near(v / np.linalg.norm(v))) for v in directions]

    base = os.environ.get("ZORVA_BENCH_TMPDIR")
    if base is None and os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        base = "/dev/shm"
    work = tempfile.mkdtemp(prefix="zorva_filtered_bench_", dir=base)
    load = os.getloadavg()[0]
    print(f"filtered_recall_bench: {n} memories of {owners} owners ({n // owners} each), hash "
          f"embedder, {len(queries)} queries, k {K}; module {zp.__file__}; load average {load:.1f}")
    try:
        db = zp.ZorvaDB(os.path.join(work, "db"))
        fill_s = fill(db, n, owners, agents)
        sample = rng.sample(range(n), 20)
        found = sum(index_of.get(db.get_memory(r[0].id)["content"]) == i
                    for i in sample for r in [db.search(vectors[i].tolist(), 1)] if r)
        if found < len(sample):
            print(f"  only {found} of {len(sample)} stored memories are found by this bench's copy "
                  f"of their vectors: the hash embedder has changed; nothing measured")
            return 1
        print(f"  filled in {fill_s:.0f} s ({n / fill_s:.0f} memories/s); {found}/{len(sample)} "
              f"sampled memories found by their vectors")

        exact = []
        for o, (_, q) in queries:
            mine = np.flatnonzero(owner_arr == o)
            sims = vectors[mine] @ q
            exact.append(set(mine[np.argsort(-sims, kind="stable")[:K]].tolist()))

        def measure(call):
            times, recall = [], 0.0
            for (o, (text, q)), truth in zip(queries, exact):
                t = time.perf_counter()
                got = call(o, text, q)
                times.append(time.perf_counter() - t)
                recall += len(truth & set(got[:K])) / K
            return recall / len(queries), p50_ms(times)

        zql_recall, zql_p50 = measure(lambda o, text, q: recall_ids(
            db, f"RECALL NEAR [{text}] WHERE agent = {agents[o]} LIMIT {K}", index_of))
        whole_truth = [set(np.argsort(-(vectors @ q), kind="stable")[:K].tolist())
                       for _, (_, q) in queries]
        whole_recall = sum(len(truth & set(recall_ids(db, f"RECALL NEAR [{text}] LIMIT {K}",
                                                      index_of))) / K
                           for truth, (_, (text, _)) in zip(whole_truth, queries)) / len(queries)

        turn_times, context = [], []
        for j in range(TURNS_WARM_UP + TURNS_TIMED):
            o = rng.randrange(owners)
            t = time.perf_counter()
            turn = db.process_turn(f"What did I note about item {rng.randrange(n)}?",
                                   agent_id=agents[o], turn_id=j + 1)
            if j >= TURNS_WARM_UP:
                turn_times.append(time.perf_counter() - t)
                context.append(len(turn["context"]))
        db.close()

        rows = []
        if hnswlib is not None:
            t = time.perf_counter()
            peer = hnswlib.Index(space="cosine", dim=DIM)
            peer.init_index(max_elements=n, M=M, ef_construction=EF_CONSTRUCTION, random_seed=48)
            peer.add_items(vectors, np.arange(n), num_threads=4)
            build_s = time.perf_counter() - t
            for ef in HNSWLIB_EFS:
                peer.set_ef(ef)

                def knn(o, text, q):
                    labels, _ = peer.knn_query(q, k=K, num_threads=1,
                                               filter=lambda label: owner_of[label] == o)
                    return labels[0].tolist()
                try:
                    filtered = measure(knn)
                except RuntimeError as e:  # fewer than k found at this ef
                    filtered = (float("nan"), float("nan"))
                    print(f"  hnswlib ef {ef}: {e}")
                labels, _ = peer.knn_query(np.stack([q for _, (_, q) in queries]), k=K)
                unfiltered = sum(len(t & set(l.tolist())) / K
                                 for t, l in zip(whole_truth, labels)) / len(queries)
                rows.append((ef,) + filtered + (unfiltered,))

        print(f"  {'':<44} {'recall@10':>9} {'p50 ms':>8} {'unfiltered recall@10':>20}")
        print(f"  {'ZQL NEAR q WHERE agent = X LIMIT 10':<44} {zql_recall:>9.3f} {zql_p50:>8.3f} "
              f"{whole_recall:>20.3f}")
        peer_row = None
        if rows:
            reaching = [r for r in rows if r[1] >= TARGET]
            peer_row = reaching[0] if reaching else max(rows, key=lambda r: r[1])
            for row in rows:
                ef, rec, p50, whole = row
                mark = "  <- peer" if row == peer_row else ""
                print(f"  {f'hnswlib filtered knn_query, ef {ef}':<44} {rec:>9.3f} {p50:>8.3f} "
                      f"{whole:>20.3f}{mark}")
            print(f"  (hnswlib built in {build_s:.0f} s on 4 threads; queries on one)")
        else:
            print("  hnswlib: not installed (scripts/install-deps.sh --bench); no peer rows")
        print(f"  {'process_turn(..., agent_id=X)':<44} {'':>9} {p50_ms(turn_times):>8.3f}  "
              f"(mean context {statistics.mean(context):.1f} memories, {TURNS_TIMED} turns)")
        print(f"  goal: ZQL recall@10 >= {TARGET}: {'met' if zql_recall >= TARGET else 'not met'}")
        if peer_row is not None:
            faster = zql_p50 < peer_row[2]
            print(f"  goal: ZQL p50 below hnswlib's filtered knn_query (ef {peer_row[0]}): "
                  f"{zql_p50:.3f} vs {peer_row[2]:.3f} ms, {'met' if faster else 'not met'}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
