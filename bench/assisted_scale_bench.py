"""The LLM-assisted methods against the size of the store, through the Python
module, with the chat stand-in (tests/python/chat_stub.py) answering at once.

Work in proportion to what a method uses: consolidate, build_communities and
run_enrichment on the seeded stores of scale_store.py at 1,000 and 100,000
memories. Both hold the same story (50 entities, 950 memories naming them,
one owner); the 99,000 background facts of the larger store are nothing
these methods use. Each row runs on a fresh copy of the store (the median
of 3): consolidate(5) writes one gist per entity (50 requests),
build_communities one summary per category (5), run_enrichment extracts
the 950 episodic memories ten at a time (95 requests) and writes the
owner's profile. The first run after an open takes the owners' fields
(no index holds owners or types) from fields.bin, which the close that
left the store wrote, instead of reading every record; "warm" is the same
run in a process that has run enrichment before (here one run with
skip_extraction), where those fields are in memory; "run_enrichment again"
is a second run with nothing new, which sends no extraction request at
all. Reported: the method's own time,
that is its wall time less its chat requests at the stand-in's bare round
trip (measured in the same run over a kept-alive connection), at each size
and their ratio beside the goal (at most 5x for 100 times the memories).

One pass for all owners: run_enrichment over 1,000 and 10,000 memories
stored with store() (one in ten episodic, the rest semantic), all of one
owner, and each of its own owner (store() without agent_id), and
enrichment_candidates() on the same stores before the run. The candidates
and the owner list cost one pass, so both grow linearly: the ratio of
10,000 to 1,000 beside the linear 10x (goal at most 12x). Under each run
row, where its time goes: the recall of the owner's existing memories that
the run makes for each batch (over the whole vector index, so its cost
grows with the index, not with the owner), timed alone after the run, and
their share of the run.

SCALE_SMALL / SCALE_LARGE set the two store sizes (ZORVA_BENCH_SMALL=1 runs
1,000 / 10,000 for a quick look). ZORVA_PYTHON_MODULE_DIR points at a
developer build of _zorvadb_python instead of the installed module.
"""
import os
import shutil
import sys
import tempfile
import time

import scale_store as ss

zp = ss.zp
QUICK = os.environ.get("ZORVA_BENCH_SMALL") == "1"
SMALL = int(os.environ.get("SCALE_SMALL", 1_000))
LARGE = int(os.environ.get("SCALE_LARGE", 10_000 if QUICK else 100_000))
REPEATS = 3
GOAL = 5.0
LINEAR_GOAL = 12.0
PROFILE = '{"profile": "The user keeps many notes."}'
SUMMARY = '{"summary": "A group of items.", "key_facts": []}'


RULES = [{"match": "profile generator", "text": PROFILE},
         {"match": "knowledge summarizer", "text": SUMMARY},
         {"match": "You create factual summaries", "text": "A gist."},
         {"match": "You create concise factual", "text": "A summary."}]


def timed_on_copy(n, stub, body, prepare=None):
    """(own seconds, requests) of body(db) on a fresh copy (after
    prepare(db), untimed), the median of REPEATS by own time."""
    samples = []
    for _ in range(REPEATS):
        with ss.Copy(n) as path:
            db = zp.ZorvaDB(path)
            try:
                if prepare:
                    prepare(db)
                stub.reset(*RULES)
                t = time.perf_counter()
                body(db)
                seconds = time.perf_counter() - t
                requests = stub.request_count()
            finally:
                db.close()
        samples.append((ss.own_time(seconds, requests, stub), requests))
    samples.sort()
    return samples[len(samples) // 2]


def goal_one(stub):
    print(f"Goal: work in proportion to what is used (own time, ms; median of {REPEATS})")
    print(ss.header(SMALL, LARGE))
    def first_run(db):
        db.run_enrichment(current_turn=1)

    def warm_up(db):
        db.run_enrichment(current_turn=1, skip_extraction=True)

    rows = [("consolidate(5)", lambda db: db.consolidate(5), None),
            ("build_communities()", lambda db: db.build_communities(), None),
            ("run_enrichment(), first after open", first_run, None),
            ("run_enrichment(), warm", first_run, warm_up),
            ("run_enrichment again", lambda db: db.run_enrichment(current_turn=2), first_run)]
    for label, body, prepare in rows:
        (small, rq_s), (large, rq_l) = (timed_on_copy(n, stub, body, prepare)
                                        for n in (SMALL, LARGE))
        print(ss.ratio_row(f"{label} [{rq_s}/{rq_l} requests]", small * 1e3, large * 1e3, GOAL),
              flush=True)
    # What the rows above pay for each memory they store or rewrite (a gist,
    # a summary, the profile): the write path at each size, for reference.
    first, p50 = [], []
    for n in (SMALL, LARGE):
        with ss.Copy(n) as path:
            db = zp.ZorvaDB(path)
            try:
                times = []
                for i in range(40):
                    t = time.perf_counter()
                    db.store(f"a summary of group {i} and its items", "semantic",
                             tags=["community_summary", f"community:group_{i}"])
                    times.append(time.perf_counter() - t)
            finally:
                db.close()
        first.append(times[0] * 1e3)
        p50.append(sorted(times)[len(times) // 2] * 1e3)
    print(f"  (for reference, store() of one memory: first after open {first[0]:.2f} / "
          f"{first[1]:.2f} ms, p50 {p50[0]:.2f} / {p50[1]:.2f} ms)")


def owners_store(path, n, own_owner_each):
    db = zp.ZorvaDB(path)
    for i in range(n):
        kind = "episodic" if i % 10 == 0 else "semantic"
        agent = None if own_owner_each else ss.AGENT
        db.store(f"note {i} about the harbour office and its {i % 97} boats", kind,
                 agent_id=agent, created_at=1_700_000_000_000_000 + i)
    return db


def batch_recalls(db, candidates, own_owner_each):
    """Seconds for the run's per-batch recall of the owner's existing
    memories, made alone: the same core recall (30 hits from 90 fused
    candidates) of each batch's text as the run makes it (ten candidates of
    one owner joined, cut to 500 bytes), through search_text. The owner
    filter only drops hits, so leaving it out costs no less."""
    size = 1 if own_owner_each else 10
    texts = ["\n---\n".join(c["content"] for c in candidates[i:i + size])[:500]
             for i in range(0, len(candidates), size)]
    t = time.perf_counter()
    for text in texts:
        db.search_text(text, 30)
    return time.perf_counter() - t


def goal_six(stub):
    small, large = 1_000, 10_000
    print(f"Goal: one pass for all owners (own time, median of {REPEATS}; linear is "
          f"{large // small}x)")
    print(ss.header(small, large))
    for own_owner_each, label in [(False, "one owner"), (True, "an owner per memory")]:
        runs, listings = [], []
        for n in (small, large):
            samples = []
            for _ in range(REPEATS):
                root = tempfile.mkdtemp(prefix="zorva-owners-", dir=ss.tmp_base())
                try:
                    db = owners_store(os.path.join(root, "data"), n, own_owner_each)
                    t = time.perf_counter()
                    candidates = db.enrichment_candidates()
                    listing = time.perf_counter() - t
                    stub.reset({"match": "profile generator", "text": PROFILE})
                    t = time.perf_counter()
                    db.run_enrichment(current_turn=1)
                    seconds = time.perf_counter() - t
                    requests = stub.request_count()
                    # After the run: its profile write changed the index, so
                    # no recall here is answered from the search memo.
                    recalls = batch_recalls(db, candidates, own_owner_each)
                    db.close()
                finally:
                    shutil.rmtree(root, ignore_errors=True)
                samples.append((ss.own_time(seconds, requests, stub), requests, listing,
                                recalls))
            samples.sort()
            own, requests, _, recalls = samples[len(samples) // 2]
            runs.append((own, requests, recalls))
            listings.append(sorted(x[2] for x in samples)[len(samples) // 2])
        (s, rq_s, rc_s), (l, rq_l, rc_l) = runs
        print(ss.ratio_row(f"run_enrichment, {label} [{rq_s}/{rq_l} req]", s * 1e3, l * 1e3,
                           LINEAR_GOAL), flush=True)
        print(ss.ratio_row("  its per-batch recalls, made alone", rc_s * 1e3, rc_l * 1e3, None) +
              f"   ({rc_s / s:.0%} / {rc_l / l:.0%} of the run)", flush=True)
        print(ss.ratio_row(f"enrichment_candidates(), {label}", listings[0] * 1e3,
                           listings[1] * 1e3, LINEAR_GOAL), flush=True)


def main():
    stub = ss.Stub()
    try:
        print(f"assisted_scale_bench: hash embedder, chat stand-in answering at once "
              f"(bare round trip {stub.round_trip() * 1e3:.3f} ms)")
        goal_one(stub)
        goal_six(stub)
    finally:
        stub.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
