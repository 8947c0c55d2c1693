"""ZorvaDB.process_turn: arguments, the result dictionary, the turn memory,
the context delta, corrections, actions, and a long conversation."""

import gc
import itertools
import os
import random
import shutil
import tempfile

import pytest

import _zorvadb_python as zp

AGENT = "0f8fad5b-d9cb-469f-a165-70867728950e"
OTHER_AGENT = "67e55044-10b1-426f-9247-bb680e5fe0c8"
USER = "7c9e6679-7425-40de-944b-e07fc1f90ae7"
NIL = "00000000-0000-0000-0000-000000000000"
SANITIZED = bool(os.environ.get("ZORVA_SANITIZED"))

KEYS = [
    "context", "stored_ids", "episodic_id", "pain_warnings", "cache_hit", "inference_actions",
    "detected_actions", "proactive_recalls", "correction_id", "sentiment", "phantom_count",
    "contradiction_count", "predicted_topics", "facts_extracted", "edges_created",
    "delta_added", "delta_removed", "enrichment_pending",
]
COUNTS = ["inference_actions", "phantom_count", "contradiction_count", "facts_extracted",
          "edges_created"]


def is_id(text):
    return isinstance(text, str) and len(text) == 36 and text == text.lower() and text[8] == "-"


def check_shape(r):
    """The 18 keys in order, and every value of its documented type."""
    assert list(r) == KEYS
    for item in r["context"]:
        assert list(item) == ["id", "content", "score"]
        assert is_id(item["id"]) and isinstance(item["content"], str)
        assert isinstance(item["score"], float)
    assert all(is_id(i) for i in r["stored_ids"] + r["delta_added"] + r["delta_removed"])
    assert is_id(r["episodic_id"])
    for w in r["pain_warnings"]:
        assert list(w) == ["signal_id", "intensity", "description"]
    for a in r["detected_actions"]:
        assert list(a) == ["action_type", "detail"]
        assert isinstance(a["action_type"], str) and isinstance(a["detail"], str)
    for p in r["proactive_recalls"]:
        assert list(p) == ["memory_id", "content", "relevance", "action_type"]
        assert is_id(p["memory_id"]) and isinstance(p["relevance"], float)
    assert r["correction_id"] is None or is_id(r["correction_id"])
    assert type(r["cache_hit"]) is bool and type(r["enrichment_pending"]) is bool
    assert isinstance(r["sentiment"], float) and -1.0 <= r["sentiment"] <= 1.0
    for k in COUNTS:
        assert type(r[k]) is int and r[k] >= 0, k
    assert all(isinstance(t, str) for t in r["predicted_topics"])


def ids_of(r):
    return [m["id"] for m in r["context"]]


# ---- every combination of the optional arguments -------------------------

OPTIONAL = {
    "assistant_response": [None, "Sure, I will look into it."],
    "project_context": [None, "atlas"],
    "agent_id": [None, AGENT],
    "session_id": [None, "session one"],
    "user_id": [None, USER],
}
COMBINATIONS = [dict(zip(OPTIONAL, values)) for values in itertools.product(*OPTIONAL.values())]


@pytest.mark.parametrize("passing", ["keywords", "left out"])
@pytest.mark.parametrize("args", COMBINATIONS,
                         ids=lambda a: "+".join(k for k, v in a.items() if v) or "message only")
def test_every_argument_combination(db, args, passing):
    message = "Where did we put the notes from the planning call?"
    if passing == "keywords":
        r = db.process_turn(message, turn_id=1, **args)
    else:  # None and leaving the argument out are the same
        r = db.process_turn(message, turn_id=1, **{k: v for k, v in args.items() if v})
    check_shape(r)
    assert r["stored_ids"] == [r["episodic_id"]]
    assert r["correction_id"] is None
    assert r["cache_hit"] is False
    assert r["enrichment_pending"] is False
    m = db.get_memory(r["episodic_id"])
    response = args["assistant_response"] or ""
    assert m["content"] == f"User: {message}\nAssistant: {response}"
    assert m["memory_type"] == "Episodic"
    tags = ["turn"]
    if args["project_context"]:
        tags.append("scope:project:atlas")
    if args["session_id"]:
        tags.append("session:session one")
    assert m["tags"] == tags


def test_message_positionally(db):
    r = db.process_turn("hello there", "hi", 3, "atlas", AGENT, "s", USER)
    check_shape(r)
    m = db.get_memory(r["episodic_id"])
    assert m["content"] == "User: hello there\nAssistant: hi"
    assert m["tags"] == ["turn", "scope:project:atlas", "session:s"]


def test_results_are_new_objects(db):
    first = db.process_turn("the build server runs on port 8080")
    first["stored_ids"].append("x")
    first["context"].clear()
    second = db.process_turn("the build server runs on port 8080 again")
    assert len(second["stored_ids"]) == 1


# ---- owners ----------------------------------------------------------------

def test_standing_rules_follow_the_owner_filter(db):
    own = db.store("always answer in english", "procedural", agent_id=AGENT,
                   tags=["scope:always"])
    shared = db.store("never share api keys", "procedural", agent_id=NIL, tags=["scope:always"])
    foreign = db.store("always sign as the other bot", "procedural", agent_id=OTHER_AGENT,
                       tags=["scope:always"])
    r = db.process_turn("tell me about the weather today", agent_id=AGENT, turn_id=1)
    ids = ids_of(r)
    assert own in ids and shared in ids and foreign not in ids
    assert ids.count(own) == 1 and ids.count(shared) == 1
    # Without an agent there is no agent filter.
    r = db.process_turn("and what about tomorrow's forecast", turn_id=2)
    assert {own, shared, foreign} <= set(ids_of(r))


# ---- argument errors ---------------------------------------------------------

def bad_uuid_message(db, **kwargs):
    with pytest.raises(RuntimeError) as info:
        db.process_turn("a message that must not be stored", **kwargs)
    text = str(info.value)
    assert text.startswith("invalid UUID: ") and len(text) > len("invalid UUID: ")
    return text


@pytest.mark.parametrize("bad", ["", "not-a-uuid", "67e55044-10b1-426f-9247-bb680e5fe0c",
                                 "0f8fad5b d9cb"])
@pytest.mark.parametrize("field", ["agent_id", "user_id"])
def test_invalid_uuid_stores_nothing(db, field, bad):
    bad_uuid_message(db, **{field: bad})
    assert db.enrichment_candidates() == []  # no episodic memory at all
    assert db.search_text("a message that must not be stored", k=5) == []


def test_agent_id_is_checked_before_user_id(db):
    agent_fault = bad_uuid_message(db, agent_id="zzz")
    user_fault = bad_uuid_message(db, user_id="")
    assert agent_fault != user_fault
    assert bad_uuid_message(db, agent_id="zzz", user_id="") == agent_fault


def test_a_failed_call_leaves_the_delta_alone(db):
    first = db.process_turn("the release train leaves on thursday", turn_id=1)
    bad_uuid_message(db, agent_id="nope")
    second = db.process_turn("the release train leaves on thursday, right?", turn_id=2)
    assert sorted(second["delta_removed"]) == sorted(set(ids_of(first)) - set(ids_of(second)))
    assert second["delta_added"] == [i for i in ids_of(second) if i not in ids_of(first)]


LABELS = len("User: \nAssistant: ")


@pytest.mark.parametrize("message,response,turn_bytes", [
    ("m" * (65501 - LABELS), None, 65501),
    ("short", "r" * 65500, 65500 + LABELS + 5),
    ("m" * (10 << 20), "ok", (10 << 20) + LABELS + 2),
])
def test_turn_too_long_for_its_memory_is_refused_at_once(db, message, response, turn_bytes):
    # The turn memory "User: {}\nAssistant: {}" must fit one record; there
    # is no truncation, so the turn is refused before anything is embedded,
    # stored or tracked.
    first = db.process_turn("the release train leaves on thursday", turn_id=1)
    stored = db.rebuild_indexes()
    with pytest.raises(RuntimeError) as info:
        db.process_turn(message, response, turn_id=2)
    assert str(info.value) == f"capacity exceeded: turn text is {turn_bytes} bytes (max 65500)"
    assert db.rebuild_indexes() == stored
    second = db.process_turn("the release train leaves on thursday, right?", turn_id=3)
    assert sorted(second["delta_removed"]) == sorted(set(ids_of(first)) - set(ids_of(second)))


CONVERSION_ERRORS = [
    ({"turn_id": None}, TypeError, "turn_id"),
    ({"turn_id": -1}, OverflowError, "turn_id"),
    ({"turn_id": 2**64}, OverflowError, "turn_id"),
    ({"turn_id": 1.5}, TypeError, "turn_id"),
    ({"turn_id": "7"}, TypeError, "turn_id"),
    ({"assistant_response": 5}, TypeError, "assistant_response"),
    ({"project_context": b"x"}, TypeError, "project_context"),
    ({"agent_id": 1}, TypeError, "agent_id"),
    ({"session_id": ["s"]}, TypeError, "session_id"),
    ({"user_id": 2.0}, TypeError, "user_id"),
    # Conversion runs in signature order: the first bad argument is named.
    ({"turn_id": None, "agent_id": 1}, TypeError, "turn_id"),
]


@pytest.mark.parametrize("closed", [False, True])
@pytest.mark.parametrize("kwargs,exc,name", CONVERSION_ERRORS)
def test_conversion_errors_come_first(data_dir, kwargs, exc, name, closed):
    db = zp.ZorvaDB(data_dir)
    if closed:
        db.close()
    with pytest.raises(exc) as info:
        db.process_turn("hello", **kwargs)
    assert f"'{name}'" in str(info.value)
    if not closed:
        assert db.enrichment_candidates() == []
        db.close()


@pytest.mark.parametrize("call", [
    lambda db: db.process_turn(),
    lambda db: db.process_turn(None),
    lambda db: db.process_turn(5),
    lambda db: db.process_turn("m", message="m"),
    lambda db: db.process_turn("m", None, 0, None, None, None, None, None),
    lambda db: db.process_turn(user_message="m", user_message2="m"),
])
def test_argument_errors(db, call):
    with pytest.raises(TypeError):
        call(db)


@pytest.mark.parametrize("kwargs", [{}, {"agent_id": "not-a-uuid"}, {"user_id": "bad"},
                                    {"turn_id": 100}])
def test_closed_database(data_dir, kwargs):
    db = zp.ZorvaDB(data_dir)
    db.close()
    with pytest.raises(RuntimeError, match="^database is closed$"):
        db.process_turn("hello", **kwargs)


# ---- delta, corrections, actions ------------------------------------------

def test_two_consecutive_turns_report_the_delta(db):
    for i, text in enumerate(["the staging database runs postgres 15",
                              "the staging database is backed up nightly",
                              "lunch is at noon on fridays"]):
        db.store(text, "semantic", agent_id=AGENT, created_at=1_000 + i)
    first = db.process_turn("what runs on the staging database?", agent_id=AGENT, turn_id=1)
    assert first["delta_added"] == ids_of(first)  # nothing came before
    assert first["delta_removed"] == []
    assert len(ids_of(first)) > 0
    second = db.process_turn("what runs on the staging database?", agent_id=AGENT, turn_id=2)
    a, b = ids_of(first), ids_of(second)
    assert second["delta_added"] == [i for i in b if i not in a]
    assert sorted(second["delta_removed"]) == sorted(set(a) - set(b))
    # The first turn's memory is recalled by the repeat.
    assert first["episodic_id"] in b and first["episodic_id"] in second["delta_added"]


def test_same_context_gives_an_empty_delta(db):
    # The repeats of a turn store nothing new (the turn memory is a
    # duplicate), so their contexts settle and the delta becomes empty.
    db.store("keep answers short", "procedural", agent_id=AGENT, tags=["scope:always"])
    for i in range(12):
        db.store(f"kiwi orchard fact number {i} about kiwi orchards", "semantic",
                 agent_id=AGENT, created_at=10 + i)
    msg = "kiwi orchard kiwi orchards"
    results = [db.process_turn(msg, agent_id=AGENT, turn_id=t) for t in range(1, 7)]
    settled = 0
    for prev, cur in zip(results, results[1:]):
        a, b = ids_of(prev), ids_of(cur)
        assert cur["delta_added"] == [i for i in b if i not in a]
        assert sorted(cur["delta_removed"]) == sorted(set(a) - set(b))
        if a == b:
            assert cur["delta_added"] == [] and cur["delta_removed"] == []
            settled += 1
    assert settled > 0


@pytest.mark.parametrize("message,corrected", [
    ("Actually, I meant the staging server, not production.", True),
    ("SCRATCH THAT, use the other bucket", True),
    ("Update: the meeting moved to three", True),
    ("The staging server is fine.", False),
    ("Let me know when the report is ready", False),
])
def test_corrections_mark_the_turn_memory(db, message, corrected):
    r = db.process_turn(message, turn_id=1)
    check_shape(r)
    tags = db.get_memory(r["episodic_id"])["tags"]
    if corrected:
        assert r["correction_id"] == r["episodic_id"]
        assert tags == ["turn", "auto-correction"]
    else:
        assert r["correction_id"] is None
        assert tags == ["turn"]


def test_actions_give_detected_actions_and_proactive_recalls(db):
    script = db.store("the deploy script lives in ops/deploy.sh and needs the vpn",
                      "procedural", agent_id=AGENT)
    r = db.process_turn("Please deploy the release", agent_id=AGENT, turn_id=1)
    check_shape(r)
    assert r["detected_actions"] == [
        {"action_type": "deployment", "detail": "please deploy the release"},
        {"action_type": "release", "detail": "please deploy the release"},
    ]
    recalls = r["proactive_recalls"]
    assert recalls and len(recalls) <= 6  # at most 3 per action
    assert {p["action_type"] for p in recalls} <= {"deployment", "release"}
    assert [p["action_type"] for p in recalls] == sorted(
        (p["action_type"] for p in recalls), key=["deployment", "release"].index)
    by_id = {p["memory_id"]: p for p in recalls}
    assert script in by_id
    assert by_id[script]["content"] == "the deploy script lives in ops/deploy.sh and needs the vpn"


def test_sentiment_of_the_message(db):
    assert db.process_turn("Thanks, that works great")["sentiment"] == 0.75
    assert db.process_turn("this is bad")["sentiment"] == pytest.approx(-1 / 3, rel=1e-6)
    assert db.process_turn("")["sentiment"] == 0.0


def test_repeated_turn_reports_the_stored_memory(db):
    first = db.process_turn("the printer on floor two is out of toner", agent_id=AGENT,
                            turn_id=1)
    again = db.process_turn("the printer on floor two is out of toner", agent_id=AGENT,
                            turn_id=2)
    check_shape(again)
    # The repeat is not stored again; the turn goes on with the stored one.
    assert again["episodic_id"] == first["episodic_id"]
    assert again["stored_ids"] == [first["episodic_id"]]
    assert [c["id"] for c in db.enrichment_candidates()] == [first["episodic_id"]]


# ---- a long conversation ---------------------------------------------------

TOPICS = ["billing", "deploys", "onboarding", "the api", "search", "backups", "the roadmap",
          "pricing", "the mobile app", "security review"]
WORDS = ["quickly", "carefully", "tomorrow", "next week", "again", "for the team", "today",
         "before friday", "with the vendor", "in staging"]
TEMPLATES = ["How do we handle {t} {w}?", "Can you summarise {t} {w}?",
             "I need notes on {t} {w}, item {n}.", "What changed in {t} {w} since {n}?",
             "Remind me about {t} {w}, ticket {n}.", "Is {t} blocked {w}? case {n}"]
REPLIES = [None, "Sure.", "Here is what I found about {t}.", "I will check {t} {w}.",
           "Noted, ticket {n}."]


def conversation(seed, turns):
    rng = random.Random(seed)
    said = []
    for i in range(turns):
        if said and rng.random() < 0.05:
            message, reply = rng.choice(said)  # the user repeats an earlier turn
        else:
            fill = {"t": rng.choice(TOPICS), "w": rng.choice(WORDS), "n": rng.randrange(10_000)}
            message = rng.choice(TEMPLATES).format(**fill)
            reply = rng.choice(REPLIES)
            reply = reply.format(**fill) if reply else None
            said.append((message, reply))
        yield i + 1, message, reply


def rss_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS line")


@pytest.fixture
def fast_dir(tmp_path):
    """A data directory on tmpfs when there is one: every stored turn syncs
    its log, and on a disk those syncs, not the pipeline, would set the
    pace of a long conversation."""
    if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        root = tempfile.mkdtemp(prefix="zorva_turn_", dir="/dev/shm")
        yield os.path.join(root, "data")
        shutil.rmtree(root, ignore_errors=True)
    else:
        yield str(tmp_path / "data")


def test_long_conversation_keeps_rules_and_bounded_memory(fast_dir):
    turns = 200 if SANITIZED else 1_000
    warm_up = turns // 10
    db = zp.ZorvaDB(fast_dir)
    try:
        rules = [db.store("always cite the ticket number", "procedural", agent_id=AGENT,
                          tags=["scope:always"]),
                 db.store("answers stay under five sentences", "procedural", agent_id=NIL,
                          tags=["scope:always"])]
        foreign = db.store("always reply in french", "procedural", agent_id=OTHER_AGENT,
                           tags=["scope:always"])
        rss_start = None
        for turn_id, message, reply in conversation(seed=20261215, turns=turns):
            r = db.process_turn(message, reply, turn_id, "atlas", AGENT, "long", USER)
            ids = ids_of(r)
            assert all(rule in ids for rule in rules), turn_id
            assert foreign not in ids, turn_id
            assert r["stored_ids"] == [r["episodic_id"]]
            db.get_memory(r["episodic_id"])  # a repeated turn names the stored memory
            assert len(ids) <= 10 + len(rules)
            assert len(r["predicted_topics"]) <= 3
            if turn_id == warm_up:
                gc.collect()
                rss_start = rss_bytes()
        check_shape(r)
        gc.collect()
        growth = rss_bytes() - rss_start
        episodic = len(db.enrichment_candidates())
    finally:
        db.close()
    assert episodic < turns  # the repeats were not stored twice
    if not SANITIZED:  # the sanitizers' quarantine keeps freed memory resident
        # What the turns legitimately add: each turn memory takes a 64 KiB
        # storage page, and the buffer pool keeps up to 1,024 of them, so
        # over ~900 stored turns it fills towards its 64 MiB cap; vectors,
        # texts, index and graph entries add a few MB more. 96 MiB is that
        # plus slack; a leak of ~32 KiB or more per turn (a page or a copy
        # of the recalled records kept by every turn, a cache that never
        # evicts) goes past it.
        assert growth < 96 * 1024 * 1024, growth


def test_standing_rules_stay_on_a_cache_hit(db):
    rules = [db.store("always cite the ticket number", "procedural", agent_id=AGENT,
                      tags=["scope:always"]),
             db.store("answers stay under five sentences", "procedural", agent_id=NIL,
                      tags=["scope:always"])]
    hits = 0
    for turn_id, message, reply in conversation(seed=20261215, turns=40):
        r = db.process_turn(message, reply, turn_id, "atlas", AGENT, "long", USER)
        hits += r["cache_hit"]
        assert all(rule in ids_of(r) for rule in rules), (turn_id, r["cache_hit"])
    assert hits > 0
