"""resolve_entities and build_communities through the Python module, each
beside a peer measured in the same run.

resolve_entities over 1,000 and 5,000 entity memories (seeded 384-dim
vectors, 1% near-duplicates) beside numpy's all-pairs cosine over the same
vectors (normalise, one matrix product, the pairs above 0.85): the method
compares every pair of entities one at a time, so its time grows with the
square of the count; the ratio says what that costs against the vectorised
peer.

build_communities over 5,000 entity nodes (1,000 categories of five) with
the chat stand-in (tests/python/chat_stub.py) answering at once, beside a
plain Python loop that posts the same number of chat requests to the same
stand-in over one kept-alive connection: the difference is the method's own
work (loading every node once, the prompts, embedding and storing each
summary).

The data directory lives on tmpfs when there is one; ZORVA_BENCH_TMPDIR
chooses another place. ZORVA_PYTHON_MODULE_DIR points at a developer build
of _zorvadb_python instead of the installed module.
"""
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

_override = os.environ.get("ZORVA_PYTHON_MODULE_DIR")
if _override:
    sys.path.insert(0, _override)

import _zorvadb_python as zp  # noqa: E402

DIM = 384
AGENT = "0f8fad5b-d9cb-469f-a165-70867728950e"
STUB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python",
                    "chat_stub.py")


def entity_vectors(n, rng):
    v = rng.standard_normal((n, DIM)).astype(np.float32)
    # Every hundredth entity is a near copy of the one before it.
    for i in range(1, n, 100):
        v[i] = v[i - 1] + 0.05 * rng.standard_normal(DIM).astype(np.float32)
    return v


def numpy_pairs(v):
    unit = v / np.linalg.norm(v, axis=1, keepdims=True)
    sims = unit @ unit.T
    return int(np.count_nonzero(np.triu(sims > 0.85, k=1)))


def bench_resolve(work, n, rng):
    vectors = entity_vectors(n, rng)
    data_dir = os.path.join(work, f"resolve_{n}")
    db = zp.ZorvaDB(data_dir)
    try:
        for i, vec in enumerate(vectors):
            db.store(f"entity number {i}", "semantic", embedding=vec.tolist(), agent_id=AGENT,
                     tags=[f"entity_name:e{i}"])
        start = time.perf_counter()
        db.resolve_entities()
        ours = time.perf_counter() - start
    finally:
        db.close()
        shutil.rmtree(data_dir, ignore_errors=True)
    start = time.perf_counter()
    numpy_pairs(vectors)
    peer = time.perf_counter() - start
    return ours, peer


def start_stub():
    proc = subprocess.Popen([sys.executable, STUB], stdout=subprocess.PIPE, text=True)
    port = int(proc.stdout.readline())
    os.environ.update({
        "ZORVADB_LLM_PROVIDER": "openai",
        "ZORVADB_LLM_BASE_URL": f"http://127.0.0.1:{port}/v1/chat/completions",
        "ZORVADB_LLM_API_KEY": "bench-key",
        "NO_PROXY": "127.0.0.1", "no_proxy": "127.0.0.1",
    })
    for name in ["ZORVADB_SKIP_COMMUNITIES", "ZORVADB_DEBUG"]:
        os.environ.pop(name, None)
    return proc, port


def raw_requests(port, count):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    body = json.dumps({"model": "gpt-4o-mini", "temperature": 0, "messages": [
        {"role": "system", "content": "You create concise factual summaries."},
        {"role": "user", "content": "Create a brief summary of the user's category"}]})
    start = time.perf_counter()
    for _ in range(count):
        conn.request("POST", "/v1/chat/completions", body,
                     {"Content-Type": "application/json", "Authorization": "Bearer bench-key"})
        json.loads(conn.getresponse().read())
    elapsed = time.perf_counter() - start
    conn.close()
    return elapsed


def bench_communities(work, nodes, per_category):
    categories = nodes // per_category
    dicts = []
    for i in range(nodes):
        name = f"Item {i}"
        dicts.append({"content": f"{name} is a thing", "memory_type": "entity",
                      "tags": ["entity_type:thing", f"entity_name:{name}"],
                      "embedding_key": name, "entity_name": name, "entity_type": "thing",
                      "entity_attributes": {"category": f"group_{i % categories}",
                                            "relationship": "owns"}})
    proc, port = start_stub()
    data_dir = os.path.join(work, "communities")
    db = zp.ZorvaDB(data_dir)
    try:
        db.store_extracted(dicts, agent_id=AGENT)
        start = time.perf_counter()
        made = db.build_communities()
        ours = time.perf_counter() - start
        assert len(made) == categories, len(made)
        peer = raw_requests(port, categories)
    finally:
        db.close()
        shutil.rmtree(data_dir, ignore_errors=True)
        proc.kill()
        proc.wait()
    return categories, ours, peer


def main():
    base = os.environ.get("ZORVA_BENCH_TMPDIR")
    if base is None and os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        base = "/dev/shm"
    work = tempfile.mkdtemp(prefix="zorva_graph_resolution_bench_", dir=base)
    rng = np.random.default_rng(7)
    try:
        print(f"graph_resolution_bench: {DIM}-dim vectors, data in {os.path.dirname(work)}")
        print(f"{'entities':>8} {'resolve_entities s':>18} {'numpy all-pairs s':>17} {'ratio':>8}")
        for n in (1000, 5000):
            ours, peer = bench_resolve(work, n, rng)
            print(f"{n:>8} {ours:>18.3f} {peer:>17.4f} {ours / peer:>7.0f}x")
        categories, ours, peer = bench_communities(work, 5000, 5)
        print(f"{'nodes':>8} {'categories':>10} {'build_communities s':>19} "
              f"{'raw requests s':>14} {'ratio':>7}")
        print(f"{5000:>8} {categories:>10} {ours:>19.3f} {peer:>14.3f} {ours / peer:>6.1f}x")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
