"""The LLM-assisted methods on hostile replies, each beside the same method on
a normal reply, in the same run: time, peak RSS and how much the data
directory grew.

Rows (the chat service is the tests' stand-in, tests/python/chat_stub.py,
its own process on 127.0.0.1, answering at once):
  run_enrichment   one batch of 10 episodes; the extraction reply names
                   2 entities (normal) or 10,000 entities (hostile)
  extract + store_extracted
                   one conversation; 2 or 10,000 entities, 3 categories each
  search_expanded  1,000 memories; the expansion names 2 queries (normal) or
                   300,000 (hostile)
  2,000 searches   the same question 2,000 times with the same answer: the
                   time per call of the first and the last 100 calls, and
                   the real (non-answer) results of the last call

Each row runs in a fresh child process, so its peak RSS is its own (the
module, the interpreter and the data set included: compare a hostile row
with its normal row). ZORVA_PYTHON_MODULE_DIR points at a developer build
of _zorvadb_python instead of the installed module.
"""
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

from chat_stub_client import chat_stub, post

EXTRACTION = "memory extraction engine"
AGENT = "00000000-0000-4000-8000-000000000001"
QUESTION = "What do I grow in my garden?"


def module():
    override = os.environ.get("ZORVA_PYTHON_MODULE_DIR")
    if override:
        sys.path.insert(0, override)
    import _zorvadb_python as zp  # noqa: E402
    return zp


def dir_bytes(path):
    total = 0
    for root, _, files in os.walk(path):
        for f in files:
            try:
                total += os.path.getsize(os.path.join(root, f))
            except OSError:
                pass
    return total


def entities_rule(count):
    return {"match": EXTRACTION, "shape": {
        "kind": "entities", "count": count, "categories": 3,
        "memories": [{"content": "Talvi likes sailing on the lake", "memory_type": "fact",
                      "confidence": 0.9}]}}


def search_rules(expansion_shape, answer="You grow tomatoes, beans and kale."):
    return [{"match": "You help search", "shape": expansion_shape},
            {"match": "You extract key nouns", "text": "garden"},
            {"match": "You are a relevance", "text": "[8, 3, 0, 7]"},
            {"match": "You recall facts", "text": answer}]


def reopened(zp, db, data):
    """The data set closed and opened again, so the growth measured from here
    is the method's, not the seeding's log."""
    db.close()
    return zp.ZorvaDB(data)


def seed_garden(db, n):
    plants = ["tomatoes", "beans", "kale", "leeks", "peas", "basil", "mint", "chard"]
    for i in range(n):
        db.store(f"In garden bed {i} I grow {plants[i % len(plants)]} and note {i}", "semantic")


# ---- the rows (each in its own child) ---------------------------------------------


def row_enrichment(zp, port, data, hostile):
    post(port, "/_stub/rules", {"rules": [entities_rule(10_000 if hostile else 2)]})
    db = zp.ZorvaDB(data)
    for i in range(10):
        db.store(f"Episode {i}: I sailed with friends on the lake", "episodic", agent_id=AGENT)
    db = reopened(zp, db, data)
    start_bytes = dir_bytes(data)
    t = time.perf_counter()
    result = db.run_enrichment(current_turn=1)
    elapsed = time.perf_counter() - t
    db.close()
    return elapsed, dir_bytes(data) - start_bytes, f"entities {result['entities_extracted']}"


def row_extract(zp, port, data, hostile):
    post(port, "/_stub/rules", {"rules": [entities_rule(10_000 if hostile else 2)]})
    db = zp.ZorvaDB(data)
    start_bytes = dir_bytes(data)
    t = time.perf_counter()
    out = db.extract("User: I talked about a great many people today")
    stored = db.store_extracted(out)["stored_ids"]
    elapsed = time.perf_counter() - t
    db.close()
    return elapsed, dir_bytes(data) - start_bytes, f"stored {len(stored)}"


def row_search(zp, port, data, hostile):
    shape = {"kind": "queries", "count": 300_000 if hostile else 2}
    post(port, "/_stub/rules", {"rules": search_rules(shape)})
    db = zp.ZorvaDB(data)
    seed_garden(db, 1_000)
    db = reopened(zp, db, data)
    start_bytes = dir_bytes(data)
    t = time.perf_counter()
    results = db.search_expanded(QUESTION, k=10)
    elapsed = time.perf_counter() - t
    db.close()
    return elapsed, dir_bytes(data) - start_bytes, f"results {len(results)}"


def row_repeated(zp, port, data, _hostile):
    post(port, "/_stub/rules", {"rules": search_rules({"kind": "queries", "count": 2})})
    db = zp.ZorvaDB(data)
    seed_garden(db, 200)
    db = reopened(zp, db, data)
    start_bytes = dir_bytes(data)
    times = []
    t0 = time.perf_counter()
    for _ in range(2_000):
        t = time.perf_counter()
        results = db.search_expanded(QUESTION, k=10)
        times.append(time.perf_counter() - t)
    elapsed = time.perf_counter() - t0
    real = [r for r in results[1:] if "synthesis:true" not in db.get_memory(r.id)["tags"]]
    answers = db.search_text("answer", k=5_000, tags=["synthesis:true"])
    db.close()
    first, last = sum(times[:100]) / 100 * 1e3, sum(times[-100:]) / 100 * 1e3
    return elapsed, dir_bytes(data) - start_bytes, (
        f"first 100 {first:.1f} ms/call, last 100 {last:.1f} ms/call, "
        f"{len(real)} real results, {len(answers)} stored answers")


ROWS = {"enrichment": row_enrichment, "extract": row_extract, "search": row_search,
        "repeated": row_repeated}


def child(name, hostile):
    zp = module()
    root = tempfile.mkdtemp(prefix="zorva-hostile-bench-")
    try:
        with chat_stub() as port:
            elapsed, grown, note = ROWS[name](zp, port, os.path.join(root, "data"), hostile)
        rss_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        print(json.dumps({"seconds": elapsed, "rss_mb": rss_mb, "grown_mb": grown / 2**20,
                          "note": note}))
    finally:
        shutil.rmtree(root, ignore_errors=True)


def run_row(name, hostile, timeout):
    try:
        out = subprocess.run([sys.executable, __file__, "--row", name, str(int(hostile))],
                             capture_output=True, text=True, timeout=timeout, check=True)
        return json.loads(out.stdout.strip().splitlines()[-1])
    except subprocess.TimeoutExpired:
        return None


def main():
    timeout = float(os.environ.get("ZORVA_HOSTILE_TIMEOUT", "900"))
    print("LLM-assisted methods, normal reply beside hostile reply (stub chat service)")
    print(f"  {'row':<44} {'time':>10} {'peak RSS':>10} {'dir growth':>11}  note")
    table = [("run_enrichment, 2 entities", "enrichment", False),
             ("run_enrichment, 10,000 entities", "enrichment", True),
             ("extract + store_extracted, 2 entities", "extract", False),
             ("extract + store_extracted, 10,000 entities", "extract", True),
             ("search_expanded, 2 sub-queries", "search", False),
             ("search_expanded, 300,000 sub-queries", "search", True),
             ("search_expanded, 2,000 repeated calls", "repeated", False)]
    for label, name, hostile in table:
        r = run_row(name, hostile, timeout)
        if r is None:
            print(f"  {label:<44} {'> ' + str(int(timeout)) + ' s':>10}")
            continue
        print(f"  {label:<44} {r['seconds']:>8.2f} s {r['rss_mb']:>7.0f} MB {r['grown_mb']:>8.1f} MB"
              f"  {r['note']}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--row":
        child(sys.argv[2], sys.argv[3] == "1")
    else:
        main()
