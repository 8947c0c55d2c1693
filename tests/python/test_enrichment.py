"""The enrichment bookkeeping methods of ZorvaDB: pending flag, last
enrichment turn and the candidate list."""

import pytest

import _zorvadb_python as zp

AGENT = "0f8fad5b-d9cb-469f-a165-70867728950e"
OTHER_AGENT = "67e55044-10b1-426f-9247-bb680e5fe0c8"


def test_fresh_database(db):
    assert db.last_enrichment_turn() == 0
    assert db.needs_enrichment() is False
    assert db.enrichment_candidates() == []


def test_no_episodic_memory_gives_no_candidates(db):
    for t in ("semantic", "procedural", "anti_pattern", "reasoning", "correction"):
        db.store(f"a {t} memory about the build server", t)
    assert db.enrichment_candidates() == []


def test_request_leaves_needs_enrichment_off_without_the_auto_trigger(db):
    # The database opens with the automatic trigger off, and then the engine
    # answers False whatever was requested; the Python layer keeps no flag.
    assert db.request_enrichment() is None
    assert db.needs_enrichment() is False
    db.request_enrichment()
    assert db.needs_enrichment() is False
    db.mark_enrichment_complete(3)
    assert db.needs_enrichment() is False


@pytest.mark.parametrize("turns", [[7], [7, 7], [7, 2], [0], [2**64 - 1, 5]])
def test_mark_complete_sets_the_last_turn_as_given(db, turns):
    for t in turns:
        assert db.mark_enrichment_complete(t) is None
    assert db.last_enrichment_turn() == turns[-1]  # also when smaller


def test_mark_complete_by_keyword(db):
    db.mark_enrichment_complete(turn_id=42)
    assert db.last_enrichment_turn() == 42


def test_candidates_are_episodic_unenriched_and_oldest_first(db):
    late = db.store("the team moved the standup to ten", "episodic", agent_id=AGENT,
                    created_at=3_000)
    early = db.store("we shipped the billing fix on monday", "episodic", agent_id=OTHER_AGENT,
                     created_at=1_000)
    middle = db.store("the intern asked about the style guide", "episodic", agent_id=AGENT,
                      created_at=2_000)
    db.store("the billing service is written in go", "semantic", agent_id=AGENT,
             created_at=1_500)
    db.store("a fact that enrichment produced earlier", "episodic", agent_id=AGENT,
             tags=["x", "source:enrichment"], created_at=1_200)
    # Only the exact tag excludes.
    near = db.store("a memory with a similar tag", "episodic", agent_id=AGENT,
                    tags=["source:enrichment2", "Source:Enrichment"], created_at=2_500)
    got = db.enrichment_candidates()
    assert [c["id"] for c in got] == [early, middle, near, late]
    for c in got:
        assert list(c) == ["id", "content", "memory_type", "created_at"]
        assert c["memory_type"] == "Episodic"
        assert c["id"] == c["id"].lower() and len(c["id"]) == 36
    assert got[0]["content"] == "we shipped the billing fix on monday"
    assert [c["created_at"] for c in got] == [1_000, 2_000, 2_500, 3_000]


def test_last_turn_is_compared_with_created_at_as_a_number(db):
    a = db.store("the first release went out", "episodic", agent_id=AGENT, created_at=100)
    b = db.store("the second release was rolled back", "episodic", agent_id=AGENT,
                 created_at=200)
    db.mark_enrichment_complete(100)  # strictly greater stays a candidate
    assert [c["id"] for c in db.enrichment_candidates()] == [b]
    db.mark_enrichment_complete(99)
    assert [c["id"] for c in db.enrichment_candidates()] == [a, b]
    db.mark_enrichment_complete(200)
    assert db.enrichment_candidates() == []


def test_candidates_are_new_objects(db):
    db.store("the deploy window is friday", "episodic", agent_id=AGENT, created_at=10)
    first = db.enrichment_candidates()
    first[0]["content"] = "changed"
    assert db.enrichment_candidates()[0]["content"] == "the deploy window is friday"


def test_state_is_not_kept_across_reopen(data_dir):
    db = zp.ZorvaDB(data_dir)
    mid = db.store("the cache was cleared", "episodic", agent_id=AGENT, created_at=50)
    db.mark_enrichment_complete(60)
    db.request_enrichment()
    assert db.enrichment_candidates() == []
    db.close()
    db = zp.ZorvaDB(data_dir)
    try:
        assert db.last_enrichment_turn() == 0
        assert db.needs_enrichment() is False
        assert [c["id"] for c in db.enrichment_candidates()] == [mid]
    finally:
        db.close()


CLOSED_CALLS = [
    lambda db: db.needs_enrichment(),
    lambda db: db.last_enrichment_turn(),
    lambda db: db.request_enrichment(),
    lambda db: db.enrichment_candidates(),
    lambda db: db.mark_enrichment_complete(1),
]


@pytest.mark.parametrize("call", CLOSED_CALLS)
def test_closed_database(data_dir, call):
    db = zp.ZorvaDB(data_dir)
    db.close()
    with pytest.raises(RuntimeError, match="^database is closed$"):
        call(db)


TURN_ID_ERRORS = [
    (None, TypeError), (-1, OverflowError), (2**64, OverflowError), (1.5, TypeError),
    ("3", TypeError),
]


@pytest.mark.parametrize("closed", [False, True])
@pytest.mark.parametrize("value,exc", TURN_ID_ERRORS)
def test_turn_id_conversion_comes_before_the_closed_check(data_dir, value, exc, closed):
    db = zp.ZorvaDB(data_dir)
    db.mark_enrichment_complete(5)
    if closed:
        db.close()
    with pytest.raises(exc) as info:
        db.mark_enrichment_complete(value)
    assert "turn_id" in str(info.value)
    if not closed:
        assert db.last_enrichment_turn() == 5
        db.close()


@pytest.mark.parametrize("call,exc", [
    (lambda db: db.mark_enrichment_complete(), TypeError),
    (lambda db: db.mark_enrichment_complete(1, 2), TypeError),
    (lambda db: db.mark_enrichment_complete(turn=1), TypeError),
    (lambda db: db.needs_enrichment(1), TypeError),
    (lambda db: db.enrichment_candidates(None), TypeError),
])
def test_argument_errors(db, call, exc):
    with pytest.raises(exc):
        call(db)
