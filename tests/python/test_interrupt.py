"""Ctrl-C during the LLM-assisted methods.

Each case runs one method in a child process against the chat stand-in,
where the request the call then waits on is never answered (or the call
pauses before a retry), and sends the child SIGINT: the call raises
KeyboardInterrupt there within the bound (well under the 120 s a request may
wait; the bound only tells an interrupted call from one that waited its
request out), what it stored before stays, nothing after the interrupt is
asked or stored, and the object stays usable."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

import _zorvadb_python as zp
from test_graph_ops import COMMUNITY_PROMPT, GIST_PROMPT, entity
from test_llm_enrichment import AGENT, PROMPT, REPLY as TALVI

BOUND = 15  # seconds from SIGINT to the child's exit
EXPANSION = "You help search a memory database"
ORDERING = "You extract events with dates"

# The child: opens the directory, makes the call and reports how it ended;
# after an interrupt it stores one memory, to show the object still works.
CHILD = r"""
import signal
import sys
import _zorvadb_python as zp

# A suite started in the background inherits SIGINT ignored, and Python then
# leaves it so: Ctrl-C is what the child is for.
signal.signal(signal.SIGINT, signal.default_int_handler)

data_dir, call = sys.argv[1], sys.argv[2]
db = zp.ZorvaDB(data_dir)
calls = {
    "extract": lambda: db.extract("user: I went sailing with Talvi"),
    "ingest": lambda: db.ingest("user: I went sailing with Talvi"),
    "search_expanded": lambda: db.search_expanded("What is my job?"),
    "search_expanded ordering": lambda: db.search_expanded(
        "Which did I start first, yoga or pilates?", before=1_710_000_000_000_000),
    "consolidate": lambda: db.consolidate(2),
    "build_communities": lambda: db.build_communities(),
    "run_enrichment": lambda: db.run_enrichment(current_turn=5),
}
try:
    calls[call]()
    print("returned", flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
    db.store("stored after the interrupt", "semantic")
db.close()
"""


def interrupt(chat_stub, data_dir, call, sent):
    """Runs call in the child, sends SIGINT once sent(requests) holds, and
    returns the child's report."""
    env = dict(os.environ)
    override = os.environ.get("ZORVA_PYTHON_MODULE_DIR")
    if override:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [override, env.get("PYTHONPATH")]))
    child = subprocess.Popen([sys.executable, "-c", CHILD, data_dir, call], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while not sent(chat_stub.requests()):
            assert child.poll() is None, child.communicate()
            assert time.monotonic() < deadline, "the call never reached its request"
            time.sleep(0.02)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=BOUND)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    assert out.split() == ["KeyboardInterrupt"], (out, err)
    return err


def systems(chat_stub):
    return [next(m["content"] for m in json.loads(r["body"])["messages"] if m["role"] == "system")
            for r in chat_stub.requests()]


def count(requests, text):
    return sum(text in r["body"] for r in requests)


def memories(data_dir):
    db = zp.ZorvaDB(data_dir)
    try:
        return db.rebuild_indexes()
    finally:
        db.close()


@pytest.fixture
def seeded(data_dir):
    """Seeds the directory with setup(db) and closes it for the child."""
    def seed(setup):
        db = zp.ZorvaDB(data_dir)
        try:
            setup(db)
        finally:
            db.close()
    return seed


@pytest.mark.parametrize("call", ["extract", "ingest"])
def test_waiting_for_the_extraction_reply(chat_stub, data_dir, seeded, call):
    seeded(lambda db: None)
    chat_stub.rules({"match": PROMPT, "silent": True})
    interrupt(chat_stub, data_dir, call, lambda reqs: len(reqs) == 1)
    assert memories(data_dir) == 1  # only the child's own store after it
    assert len(chat_stub.requests()) == 1


def test_in_the_pause_before_a_retry(chat_stub, data_dir, seeded):
    seeded(lambda db: None)
    chat_stub.rules({"match": PROMPT, "status": 503, "text": "busy"})
    interrupt(chat_stub, data_dir, "extract", lambda reqs: len(reqs) == 1)
    assert len(chat_stub.requests()) == 1  # no second attempt


def seed_search(db):
    db.store("I attend yoga class every Monday", "episodic")
    db.store("Started pilates on Thursdays", "episodic")
    db.store("My current job is data engineer at Lumo", "semantic")


def test_search_expanded_waiting_for_the_expansion(chat_stub, data_dir, seeded):
    seeded(seed_search)
    chat_stub.rules({"match": EXPANSION, "silent": True})
    interrupt(chat_stub, data_dir, "search_expanded", lambda reqs: len(reqs) == 1)
    # No later request: every one after the interrupt ends before it is sent.
    assert len(chat_stub.requests()) == 1
    assert memories(data_dir) == 3 + 1  # no answer stored


def test_search_expanded_waiting_for_the_answer_check(chat_stub, data_dir, seeded):
    # The answer is synthesised; its check (the ordering of events) waits.
    # The unchecked answer would be stored if the call went on.
    seeded(seed_search)
    chat_stub.rules(
        {"match": EXPANSION, "text": json.dumps({"answer_type": "ACTIVITY",
                                                 "queries": ["yoga", "pilates"]})},
        {"match": ORDERING, "silent": True},
        {"match": "You are a relevance scorer", "text": "[8, 5, 0]"},
        {"match": "You recall facts from memory evidence", "text": "Pilates came first."},
    )
    interrupt(chat_stub, data_dir, "search_expanded ordering",
              lambda reqs: count(reqs, ORDERING) == 1)
    assert systems(chat_stub)[-1].startswith(ORDERING)
    assert memories(data_dir) == 3 + 1


def test_consolidate_keeps_the_gist_made_before(chat_stub, data_dir, seeded):
    def seed(db):
        for name in ["Talvi", "Zed"]:
            (eid,) = db.store_extracted([entity(name, "person", f"{name} the neighbour")])[
                "stored_ids"]
            for fact in ["sails every weekend on the lake", "owns a small red wooden boat"]:
                db.relate(eid, db.store(f"{name} {fact}", "semantic"), "related", 0.5, None, None)
    seeded(seed)
    chat_stub.rules({"match": "about 'Zed'", "silent": True},
                    {"match": GIST_PROMPT, "text": "A gist."})
    interrupt(chat_stub, data_dir, "consolidate", lambda reqs: count(reqs, "about 'Zed'") == 1)
    reqs = chat_stub.requests()
    # The entities are taken in no fixed order: Talvi's gist was asked for
    # (and stored) before the interrupt, or never.
    talvi_first = count(reqs, "about 'Talvi'") == 1
    assert len(reqs) == (2 if talvi_first else 1)
    assert memories(data_dir) == 6 + (1 if talvi_first else 0) + 1


def test_build_communities_keeps_the_summary_made_before(chat_stub, data_dir, seeded):
    seeded(lambda db: db.store_extracted([
        entity("Saw", "item", "Saw", category="alpha"), entity("Drill", "item", "Drill",
                                                               category="alpha"),
        entity("Oboe", "item", "Oboe", category="beta"), entity("Harp", "item", "Harp",
                                                                category="beta")]))
    chat_stub.rules({"match": "user's beta", "silent": True},
                    {"match": COMMUNITY_PROMPT, "text": "The user owns a saw and a drill."})
    # Categories go in name order: alpha is summarised, then beta waits.
    interrupt(chat_stub, data_dir, "build_communities", lambda reqs: len(reqs) == 2)
    assert len(chat_stub.requests()) == 2
    assert memories(data_dir) == 4 + 1 + 1


def test_run_enrichment_keeps_the_batches_stored_before(chat_stub, data_dir, seeded):
    def seed(db):
        for i in range(25):  # one owner, so three batches
            db.store(f"turn {i:02} of the day", "episodic", agent_id=AGENT,
                     created_at=1_000_000 + i)
    seeded(seed)
    # Batches of ten go oldest first: the second one waits.
    chat_stub.rules({"match": "turn 10", "silent": True},
                    {"match": PROMPT, "text": json.dumps(TALVI)})
    interrupt(chat_stub, data_dir, "run_enrichment", lambda reqs: len(reqs) == 2)
    assert len(chat_stub.requests()) == 2  # no third batch, no later phase
    db = zp.ZorvaDB(data_dir)
    try:
        (talvi,) = db.entity_memories()  # stored by the first batch
        assert "entity:talvi" in talvi["tags"]
        assert db.last_enrichment_turn() == 0  # the run did not finish
        assert len(db.enrichment_candidates()) == 25
    finally:
        db.close()
