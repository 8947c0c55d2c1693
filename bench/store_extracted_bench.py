"""store_extracted of 1,000 extract()-shaped dicts beside store() of the
same contents one by one, in the same run.

The dicts are what extract() returns for a batch of conversations: 600
memories (each naming one of the entities in its text), 100 entity dicts
with categories and 300 turn lines, seeded. store_extracted embeds them all
in batches of 100, writes the new memories with one log sync, and then adds
the mention and category links; store() embeds and syncs once per memory
and links nothing. Both run on a fresh database with the hash embedder;
the figures are whole seconds of wall time and their ratio.

Then the work in proportion to what is used: store_extracted of 100 such
dicts (10 entities, five of them entities the store already holds, 60
memories, 30 turn lines) into the seeded stores of scale_store.py at 1,000
and 100,000 memories, which hold the same story and, in the larger one,
99,000 background facts. Reported: the median of 5 calls (each with its own
dicts) at each size and their ratio beside the goal (at most 5x for 100
times the memories). SCALE_SMALL / SCALE_LARGE set the sizes
(ZORVA_BENCH_SMALL=1: 1,000 / 10,000).

The data directory lives on tmpfs when there is one; ZORVA_BENCH_TMPDIR
chooses another place. ZORVA_PYTHON_MODULE_DIR points at a developer build
of _zorvadb_python instead of the installed module.
"""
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

MEMORIES, ENTITIES, TURNS = 600, 100, 300
AGENT = "0f8fad5b-d9cb-469f-a165-70867728950e"
FIRST = ["Ivka", "Talvi", "Mira", "Oren", "Sade", "Lumi", "Arto", "Noor", "Eero", "Kaia"]
LAST = ["Dorren", "Berg", "Halme", "Rask", "Vale", "Orsa", "Kivi", "Laine", "Marr", "Sund"]
CATEGORIES = ["work friends", "family", "sailing", "tools", "garden", "music"]
FACTS = ["likes {o}", "moved to {o}", "works on {o}", "borrowed {o}", "asked about {o}"]
OBJECTS = ["the harbour", "a new boat", "the billing service", "the garden shed", "jazz records",
           "the q3 roadmap", "a cordless drill", "the north office"]


def dicts(rng):
    names = [f"{FIRST[i % 10]} {LAST[i // 10]}" for i in range(ENTITIES)]
    out = []
    for i in range(MEMORIES):
        name = rng.choice(names)
        content = f"{name} {rng.choice(FACTS).format(o=rng.choice(OBJECTS))} ({i})"
        context = [rng.choice(CATEGORIES)]
        out.append({"content": content, "memory_type": "fact", "tags": ["bench"],
                    "context": context, "confidence": 0.9,
                    "embedding_key": f"{content} [entities: {name}] [context: {context[0]}]"})
    for name in names:
        cats = ", ".join(rng.sample(CATEGORIES, 2))
        out.append({"content": f"{cats} — {name} is a person", "memory_type": "entity",
                    "tags": ["entity_type:person", f"entity_name:{name}"], "confidence": 0.85,
                    "embedding_key": f"{name} (person) [categories: {cats}]",
                    "entity_attributes": {"category": cats, "relationship": "colleague"},
                    "entity_name": name, "entity_type": "person"})
    for i in range(TURNS):
        text = f"I talked to {rng.choice(names)} about {rng.choice(OBJECTS)} today ({i})"
        out.append({"content": text, "memory_type": "episodic", "tags": ["turn", "turn:user"],
                    "confidence": 0.8, "embedding_key": text})
    return out


def hundred(rng, call):
    """100 dicts for one call: five story entities again, five new ones."""
    import scale_store as ss
    known = [f"{ss.NAMES[i % 10]} {ss.THINGS[i // 10 % 10]} {i}" for i in range(5 * call, 5 * call + 5)]
    names = known + [f"{FIRST[i]} {LAST[call % 10]} {call}" for i in range(5)]
    out = []
    for name in names:
        out.append({"content": f"{name} is an item", "memory_type": "entity",
                    "tags": ["entity_type:item", f"entity_name:{name}"], "confidence": 0.85,
                    "entity_attributes": {"category": rng.choice(CATEGORIES),
                                          "relationship": "owns"},
                    "entity_name": name, "entity_type": "item"})
    for i in range(60):
        content = f"{rng.choice(names)} {rng.choice(FACTS).format(o=rng.choice(OBJECTS))} ({call}.{i})"
        out.append({"content": content, "memory_type": "fact", "tags": ["bench"],
                    "context": [rng.choice(CATEGORIES)], "confidence": 0.9})
    for i in range(30):
        text = f"I talked to {rng.choice(names)} about {rng.choice(OBJECTS)} ({call}.{i})"
        out.append({"content": text, "memory_type": "episodic", "tags": ["turn", "turn:user"],
                    "confidence": 0.8})
    return out


def scale_rows():
    import scale_store as ss
    quick = os.environ.get("ZORVA_BENCH_SMALL") == "1"
    small = int(os.environ.get("SCALE_SMALL", 1_000))
    large = int(os.environ.get("SCALE_LARGE", 10_000 if quick else 100_000))
    medians = []
    for n in (small, large):
        rng = random.Random(11)
        with ss.Copy(n) as path:
            db = zp.ZorvaDB(path)
            try:
                times = []
                for call in range(5):
                    items = hundred(rng, call)
                    t = time.perf_counter()
                    db.store_extracted(items, agent_id=ss.AGENT)
                    times.append(time.perf_counter() - t)
            finally:
                db.close()
        medians.append(sorted(times)[len(times) // 2] * 1e3)
    print("store_extracted(100) on the scale stores (median of 5 calls, ms)")
    print(ss.header(small, large))
    print(ss.ratio_row("store_extracted(100)", medians[0], medians[1], 5.0))


def timed(work, name, body):
    data_dir = os.path.join(work, name)
    db = zp.ZorvaDB(data_dir)
    try:
        start = time.perf_counter()
        body(db)
        return time.perf_counter() - start
    finally:
        db.close()
        shutil.rmtree(data_dir, ignore_errors=True)


def main():
    base = os.environ.get("ZORVA_BENCH_TMPDIR")
    if base is None and os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        base = "/dev/shm"
    work = tempfile.mkdtemp(prefix="zorva_store_extracted_bench_", dir=base)
    items = dicts(random.Random(7))
    kinds = {"fact": "semantic", "entity": "semantic", "episodic": "episodic"}

    def one_by_one(db):
        for d in items:
            db.store(d["content"], kinds[d["memory_type"]], agent_id=AGENT, tags=d["tags"])

    try:
        batch_s = timed(work, "batch", lambda db: db.store_extracted(items, agent_id=AGENT))
        single_s = timed(work, "single", one_by_one)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"store_extracted_bench: {len(items)} dicts ({MEMORIES} memories, {ENTITIES} entities, "
          f"{TURNS} turn lines), hash embedder, data in {os.path.dirname(work)}")
    print(f"{'store_extracted s':>17} {'store() x1000 s':>15} {'ratio':>7}")
    print(f"{batch_s:>17.3f} {single_s:>15.3f} {single_s / batch_s:>6.1f}x")
    scale_rows()
    return 0


if __name__ == "__main__":
    sys.exit(main())
