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
same questions, and the ratio of the p50s. ZORVA_PYTHON_MODULE_DIR points
at a developer build of _zorvadb_python instead of the installed module.
"""
import json
import os
import random
import shutil
import sys
import tempfile
import time

_override = os.environ.get("ZORVA_PYTHON_MODULE_DIR")
if _override:
    sys.path.insert(0, _override)

import _zorvadb_python as zp  # noqa: E402

from chat_stub_client import chat_stub, post  # noqa: E402

SIZES = [1_000, 10_000]
ROUNDS = 15
NAMES = ["Ivka", "Talvi", "Mira", "Oren", "Sade", "Lumi", "Arto", "Noor", "Eero", "Kaia"]
THINGS = ["road bike", "kayak", "yoga class", "pilates class", "guitar", "drill", "tent",
          "running shoes", "camera", "piano lessons"]
CATEGORIES = ["fitness", "outdoors", "music", "tools", "vehicles"]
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
    out = []
    entities = [f"{NAMES[i % 10]} {THINGS[i // 10 % 10]} {i}" for i in range(n // 20)]
    for name in entities:
        out.append({"content": f"{name} is an item", "memory_type": "entity",
                    "tags": ["entity_type:item", f"entity_name:{name}"],
                    "entity_name": name, "entity_type": "item",
                    "entity_attributes": {"category": ", ".join(rng.sample(CATEGORIES, 2)),
                                          "relationship": rng.choice(["owns", "wants"])}})
    for i in range(n - len(entities)):
        name = rng.choice(entities)
        text = (f"{rng.choice(NAMES)} and I used the {rng.choice(THINGS)} near "
                f"{name} on day {i}")
        out.append({"content": text, "memory_type": "episodic", "tags": [f"session:{i % 40}"],
                    "context": [rng.choice(CATEGORIES)], "confidence": 0.9,
                    "created_at": 1_700_000_000_000_000 + i * 3_600_000_000})
    return out


def pct(samples, p):
    s = sorted(samples)
    return s[min(len(s) - 1, int(p / 100 * len(s)))]


def main():
    with chat_stub() as port:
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
                        post(port, "/_stub/rules", {"rules": [
                            {"match": "You help search", "text": json.dumps(expansion)},
                            {"match": "You extract key nouns", "text": "classes"},
                            {"match": "You analyze search",
                             "text": '{"found": [], "gap_keywords": "tent"}'},
                            {"match": "You are a relevance", "text": "[8, 3, 0, 7]"},
                            {"match": "You recall facts", "text": "An answer."}]})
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


if __name__ == "__main__":
    main()
