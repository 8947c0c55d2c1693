"""search_expanded beside search_text on the same questions, in the same run,
at 1,000 and 10,000 memories.

The chat service is the tests' stand-in (tests/python/chat_stub.py, its own
process on 127.0.0.1) answering at once, so the figures are the engine-side
cost of an expanded search: a dozen recalls, the categorical scan of every
memory (counting questions), spreading activation over the graph, fusion,
graph expansion, the synthesis preparation and the stored answer, plus five
local HTTP round trips. search_text is one embedding and one recall, the
lookup a caller without an LLM would make. The data set is seeded:
extract()-shaped memories with entities (categories, relationships) and
their mention links, stored by store_extracted; the hash embedder.

Reported per size: p50 and p99 in milliseconds of each method over the
same questions, and the ratio of the p50s.

Then the work in proportion to what is used: the same questions on the
seeded stores of scale_store.py at 1,000 and 100,000 memories, which hold
the same story (the data set above at 1,000) and, in the larger one, 99,000
background facts no question is about. Reported: the p50 of the method's
own time (wall time less its chat requests at the stand-in's bare round
trip, measured in the same run) at each size and their ratio beside the
goal (at most 5x for 100 times the memories). SCALE_SMALL / SCALE_LARGE set
the sizes (ZORVA_BENCH_SMALL=1: 1,000 / 10,000).

ZORVA_PYTHON_MODULE_DIR points at a developer build of _zorvadb_python
instead of the installed module.
"""
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

_override = os.environ.get("ZORVA_PYTHON_MODULE_DIR")
if _override:
    sys.path.insert(0, _override)

import _zorvadb_python as zp  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from chat_stub_client import STUB, post  # noqa: E402
SIZES = [1_000, 10_000]
ROUNDS = 15
QUESTIONS = [
    ("How many fitness classes do I attend?", {"answer_type": "COUNTING",
                                              "queries": ["fitness classes"],
                                              "item_keywords": "yoga, pilates",
                                              "broad_keywords": "fitness classes"}),
    ("What did I do 2 weeks ago?", {"answer_type": "ACTIVITY", "queries": ["activity"]}),
    ("Who did I go kayaking with?", {"answer_type": "PERSON", "queries": ["kayak trip"]}),
    ("What is my current camera?", {"answer_type": "ITEM", "queries": ["camera"]}),
]


def dicts(rng, n):
    import scale_store as ss
    return ss.story(rng, n)[0]


def pct(samples, p):
    s = sorted(samples)
    return s[min(len(s) - 1, int(p / 100 * len(s)))]


RULES = None  # the stand-in's replies, set in main


def scale_rows():
    """search_expanded's own time on the scale stores at two sizes."""
    import scale_store as ss
    quick = os.environ.get("ZORVA_BENCH_SMALL") == "1"
    small = int(os.environ.get("SCALE_SMALL", 1_000))
    large = int(os.environ.get("SCALE_LARGE", 10_000 if quick else 100_000))
    stub = ss.Stub()
    try:
        p50s = []
        for n in (small, large):
            with ss.Copy(n) as path:
                db = zp.ZorvaDB(path)
                try:
                    before = ss.STORY_START + ss.STORY * ss.HOUR
                    own = []
                    for _ in range(ROUNDS):
                        for question, expansion in QUESTIONS:
                            stub.reset(*RULES(expansion))
                            t = time.perf_counter()
                            db.search_expanded(question, k=10, before=before)
                            seconds = time.perf_counter() - t
                            own.append(ss.own_time(seconds, stub.request_count(), stub))
                finally:
                    db.close()
            p50s.append(pct(own, 50) * 1e3)
        print(f"search_expanded on the scale stores (own time p50, ms; bare chat round trip "
              f"{stub.round_trip() * 1e3:.3f} ms)")
        print(ss.header(small, large))
        print(ss.ratio_row("search_expanded p50", p50s[0], p50s[1], 5.0))
    finally:
        stub.close()


def main():
    global RULES

    def rules(expansion):
        return [{"match": "You help search", "text": json.dumps(expansion)},
                {"match": "You extract key nouns", "text": "classes"},
                {"match": "You analyze search",
                 "text": '{"found": [], "gap_keywords": "tent"}'},
                {"match": "You are a relevance", "text": "[8, 3, 0, 7]"},
                {"match": "You recall facts", "text": "An answer."}]
    RULES = rules
    proc = subprocess.Popen([sys.executable, STUB], stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline())
        os.environ.update({"ZORVADB_LLM_PROVIDER": "openai", "ZORVADB_LLM_API_KEY": "k",
                           "ZORVADB_LLM_BASE_URL":
                               f"http://127.0.0.1:{port}/v1/chat/completions",
                           "NO_PROXY": "127.0.0.1", "no_proxy": "127.0.0.1"})
        os.environ.pop("ZORVADB_DEBUG", None)
        print("search_expanded vs search_text (stub chat service answering at once)")
        for n in SIZES:
            root = tempfile.mkdtemp(prefix="zorva-xs-bench-", dir="/dev/shm"
                                    if os.path.isdir("/dev/shm") else None)
            try:
                db = zp.ZorvaDB(os.path.join(root, "data"))
                db.store_extracted(dicts(random.Random(7), n))
                before = 1_700_000_000_000_000 + n * 3_600_000_000
                expanded, plain = [], []
                for _ in range(ROUNDS):
                    for question, expansion in QUESTIONS:
                        post(port, "/_stub/reset", {})
                        post(port, "/_stub/rules", {"rules": rules(expansion)})
                        t = time.perf_counter()
                        db.search_expanded(question, k=10, before=before)
                        expanded.append(time.perf_counter() - t)
                        t = time.perf_counter()
                        db.search_text(question, k=10)
                        plain.append(time.perf_counter() - t)
                db.close()
            finally:
                shutil.rmtree(root, ignore_errors=True)
            e50, e99 = pct(expanded, 50) * 1e3, pct(expanded, 99) * 1e3
            p50, p99 = pct(plain, 50) * 1e3, pct(plain, 99) * 1e3
            print(f"  {n:>6} memories: search_expanded p50 {e50:8.2f} ms  p99 {e99:8.2f} ms | "
                  f"search_text p50 {p50:6.3f} ms  p99 {p99:6.3f} ms | ratio p50 {e50 / p50:6.1f}x")
    finally:
        proc.kill()
        proc.wait()
    scale_rows()


if __name__ == "__main__":
    main()
