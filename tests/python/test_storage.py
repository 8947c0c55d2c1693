"""Storing, relating, forgetting, reading and searching through ZorvaDB."""

import math

import pytest

import _zorvadb_python as zp

NIL = "00000000-0000-0000-0000-000000000000"
SOME_ID = "67e55044-10b1-426f-9247-bb680e5fe0c8"


def unit(n, i):
    v = [0.0] * n
    v[i] = 1.0
    return v


MEMORY_TYPES = [
    ("episodic", "Episodic"), ("semantic", "Semantic"), ("procedural", "Procedural"),
    ("anti_pattern", "AntiPattern"), ("reasoning", "Reasoning"), ("correction", "Correction"),
]


@pytest.mark.parametrize("name,variant", MEMORY_TYPES)
def test_store_and_get_every_memory_type(db, name, variant):
    mid = db.store(f"content of a {name} memory", name, tags=["b", "a", "b"])
    m = db.get_memory(mid)
    assert list(m) == ["id", "content", "memory_type", "tags", "created_at"]
    assert m["id"] == mid and mid == mid.lower() and len(mid) == 36
    assert m["content"] == f"content of a {name} memory"
    assert m["memory_type"] == variant
    assert m["tags"] == ["b", "a", "b"]  # order and duplicates kept
    assert isinstance(m["created_at"], int) and m["created_at"] > 0


@pytest.mark.parametrize("name", ["Episodic", "SEMANTIC", "anti-pattern", "", "fact"])
def test_unknown_memory_type(db, name):
    with pytest.raises(RuntimeError) as info:
        db.store("x", name)
    assert str(info.value) == f"unknown memory type: {name}"


@pytest.mark.parametrize("name", ["part-of", "Related", "PartOf", "", "causes"])
def test_unknown_edge_type(db, name):
    a = db.store("first memory", "semantic")
    b = db.store("second memory", "semantic")
    with pytest.raises(RuntimeError) as info:
        db.relate(a, b, name, 0.5, None, None)
    assert str(info.value) == f"unknown edge type: {name}"


@pytest.mark.parametrize("edge", ["caused", "before", "related", "contradicts", "supports",
                                  "supersedes", "derived", "part_of"])
def test_every_edge_type_relates(db, edge):
    a = db.store(f"source of {edge}", "semantic")
    b = db.store(f"target of {edge}", "semantic")
    assert db.relate(a, b, edge, 0.7, 10, None) is None
    assert db.relate(source=a, target=b, edge_type=edge, weight=1, valid_from=None,
                     valid_until=20) is None


BAD_UUIDS = ["", "not-a-uuid", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044x10b1"]

UUID_CALLS = [
    ("get_memory", lambda db, bad: db.get_memory(bad)),
    ("forget", lambda db, bad: db.forget(bad)),
    ("store agent", lambda db, bad: db.store("x", "semantic", agent_id=bad)),
    ("relate source", lambda db, bad: db.relate(bad, SOME_ID, "related", 0.5, None, None)),
    ("relate target", lambda db, bad: db.relate(SOME_ID, bad, "related", 0.5, None, None)),
]


@pytest.mark.parametrize("bad", BAD_UUIDS)
@pytest.mark.parametrize("what,call", UUID_CALLS)
def test_invalid_uuid(db, what, call, bad):
    with pytest.raises(RuntimeError) as info:
        call(db, bad)
    assert str(info.value).startswith("invalid UUID: ")
    assert len(str(info.value)) > len("invalid UUID: ")


@pytest.mark.parametrize("form", [
    SOME_ID.upper(), SOME_ID.replace("-", ""), "{" + SOME_ID + "}", "urn:uuid:" + SOME_ID,
])
def test_standard_uuid_forms_are_accepted(db, form):
    with pytest.raises(RuntimeError) as info:
        db.get_memory(form)
    assert str(info.value) == f"memory not found: {SOME_ID}"


def test_order_of_checks(db):
    # An invalid agent id is reported before an unknown memory type; the
    # source before the target; ids before the edge type.
    with pytest.raises(RuntimeError, match="^invalid UUID: "):
        db.store("x", "Bogus", agent_id="bad")
    with pytest.raises(RuntimeError, match="^invalid UUID: "):
        db.relate("bad", "worse", "bogus", 0.5, None, None)


def test_get_memory_of_an_unknown_id(db):
    with pytest.raises(RuntimeError) as info:
        db.get_memory(SOME_ID)
    assert str(info.value) == f"memory not found: {SOME_ID}"


def test_forget(db):
    mid = db.store("to be forgotten", "episodic")
    assert db.forget(mid) is None
    with pytest.raises(RuntimeError, match="^memory not found: "):
        db.get_memory(mid)
    assert db.forget(mid) is None  # again: still success
    assert db.forget(SOME_ID) is None  # never stored


def test_relate_needs_both_memories(db):
    a = db.store("present", "semantic")
    with pytest.raises(RuntimeError) as info:
        db.relate(a, SOME_ID, "related", 0.5, None, None)
    assert str(info.value) == f"memory not found: {SOME_ID}"


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf, 1e300])
def test_non_finite_values_are_refused(db, value):
    a = db.store("first", "semantic")
    b = db.store("second", "semantic")
    with pytest.raises(RuntimeError) as info:
        db.relate(a, b, "related", value, None, None)
    assert str(info.value) == "weight is not a finite number"
    vec = unit(384, 0)
    vec[5] = value
    with pytest.raises(RuntimeError) as info:
        db.store("third", "semantic", embedding=vec)
    assert str(info.value) == "embedding contains a non-finite value at index 5"
    with pytest.raises(RuntimeError) as info:
        db.search(vec, 3)
    assert str(info.value) == "embedding contains a non-finite value at index 5"


def test_store_with_its_own_vector(db):
    mid = db.store("vector given", "semantic", embedding=unit(384, 3))
    hits = db.search(unit(384, 3), 1)
    assert [h.id for h in hits] == [mid]
    assert isinstance(hits[0].score, float)


def test_store_with_an_empty_vector_embeds_the_content(db):
    mid = db.store("embedded by the provider", "semantic", embedding=[])
    other = db.store("something else entirely", "semantic")
    hits = db.search_text("embedded by the provider", k=1)
    assert [h.id for h in hits] == [mid]
    assert other != mid


@pytest.mark.parametrize("length", [1, 383, 385])
def test_vector_of_another_length(db, length):
    with pytest.raises(RuntimeError) as info:
        db.store("wrong length", "semantic", embedding=[0.5] * length)
    assert str(info.value) == f"embedding dimension mismatch: got {length}, expected 384"


def test_embedding_accepts_any_sequence_of_numbers(db):
    mid = db.store("tuple vector", "semantic", embedding=tuple([0] * 383 + [1]))
    assert [h.id for h in db.search(range(384), 1)]  # ints and a range are numbers
    assert db.get_memory(mid)["content"] == "tuple vector"


def test_two_stores_without_agent_get_different_agents(db):
    # Owner checks treat agents exactly: the same content under two fresh
    # agents is not deduplicated.
    a = db.store("same content", "semantic")
    b = db.store("same content", "semantic")
    assert a != b
    assert db.get_memory(a)["content"] == db.get_memory(b)["content"] == "same content"


def test_duplicate_store_returns_an_id_that_names_nothing(db):
    agent = "0f8fad5b-d9cb-469f-a165-70867728950e"
    first = db.store("the build uses ninja", "semantic", agent_id=agent)
    second = db.store("the build uses ninja", "semantic", agent_id=agent)
    assert first != second
    assert db.get_memory(first)["content"] == "the build uses ninja"
    with pytest.raises(RuntimeError) as info:
        db.get_memory(second)
    assert str(info.value) == f"memory not found: {second}"


def test_created_at(db):
    mid = db.store("dated", "episodic", created_at=1_000_000)
    assert db.get_memory(mid)["created_at"] == 1_000_000


def test_search_text_time_range(db):
    old = db.store("release notes alpha", "episodic", created_at=1_000)
    mid = db.store("release notes beta", "episodic", created_at=2_000)
    new = db.store("release notes gamma", "episodic", created_at=3_000)
    everything = {h.id for h in db.search_text("release notes", k=10)}
    assert everything == {old, mid, new}
    # One bound alone restricts nothing.
    assert {h.id for h in db.search_text("release notes", k=10, after=2_500)} == everything
    assert {h.id for h in db.search_text("release notes", k=10, before=1_500)} == everything
    both = {h.id for h in db.search_text("release notes", k=10, after=2_000, before=3_000)}
    assert both == {mid, new}  # inclusive
    none_given = db.search_text("release notes", 10, None, None, None)
    assert {h.id for h in none_given} == everything


def test_search_text_tags(db):
    a = db.store("tagged one", "semantic", tags=["work", "urgent"])
    db.store("tagged two", "semantic", tags=["work"])
    hits = db.search_text("tagged", k=10, tags=["work", "urgent"])
    assert [h.id for h in hits] == [a]


@pytest.mark.parametrize("k", [0, 1, 3, 2**63])
def test_k_bounds_the_results(db, k):
    for i in range(5):
        db.store(f"memory number {i}", "semantic")
    assert len(db.search_text("memory number", k=k)) == min(k, 5)
    assert len(db.search(unit(384, 0), k)) <= min(k, 5)
    assert len(db.search_multi(["memory", "number"], k=k)) == min(k, 5)


def test_search_multi(db):
    a = db.store("coffee brewing guide", "procedural", created_at=5)
    b = db.store("tea ceremony notes", "semantic", created_at=50)
    hits = db.search_multi(["coffee brewing guide", "tea ceremony notes"], k=10)
    assert {h.id for h in hits} == {a, b}
    assert db.search_multi([], k=10) == []
    assert [h.id for h in db.search_multi(["coffee", "tea"], before=10)] == [a]


def test_search_result_repr(db):
    mid = db.store("repr check", "semantic", embedding=unit(384, 7))
    hit = db.search(unit(384, 7), 1)[0]
    text = repr(hit)
    assert text.startswith(f"SearchResult(id='{mid}', score=")
    score = text[len(f"SearchResult(id='{mid}', score="):-1]
    assert len(score.split(".")[1]) == 4
    assert abs(float(score) - hit.score) < 1e-4
    with pytest.raises(AttributeError):
        hit.score = 2.0


def test_recall_joins_contents(db):
    db.store("alpha memory about coffee", "semantic", tags=["drinks"])
    db.store("beta memory about coffee", "semantic", tags=["drinks"])
    db.store("gamma memory about coffee", "semantic", tags=["drinks"])
    r = db.recall("RECALL memories WHERE tag = drinks LIMIT 10")
    parts = r.text.split("\n---\n")
    assert r.memory_count == 3 == len(parts)
    assert sorted(parts) == ["alpha memory about coffee", "beta memory about coffee",
                             "gamma memory about coffee"]
    assert r.total_tokens > 0
    assert repr(r) == f"RecallResult(tokens={r.total_tokens}, memories=3)"


def test_recall_by_meaning_uses_the_engine_embedder(db):
    mid = db.store("espresso needs finely ground beans", "procedural")
    r = db.recall('RECALL memories WHERE content ~> "espresso needs finely ground beans" LIMIT 1')
    assert r.text == "espresso needs finely ground beans"
    assert db.get_memory(mid)["content"] == r.text


def test_recall_with_nothing_found(db):
    r = db.recall("RECALL memories WHERE tag = nothing")
    assert (r.text, r.memory_count, r.total_tokens) == ("", 0, 0)
    assert db.recall(f'FORGET "{SOME_ID}"').memory_count == 0


@pytest.mark.parametrize("query", ["", "SELECT * FROM memories", "RECALL memories WHERE",
                                   "RECALL memories LIMIT -1"])
def test_recall_query_errors(db, query):
    with pytest.raises(RuntimeError) as info:
        db.recall(query)
    assert str(info.value).startswith("query error: ")


def test_rebuild_indexes_counts_the_memories(db):
    ids = [db.store(f"indexed memory {i}", "semantic") for i in range(4)]
    db.forget(ids[0])
    assert db.rebuild_indexes() == 3
    assert {h.id for h in db.search_text("indexed memory", k=10)} == set(ids[1:])


def test_results_are_new_objects(db):
    mid = db.store("fresh objects", "semantic")
    first = db.get_memory(mid)
    first["tags"].append("mutated")
    assert db.get_memory(mid)["tags"] == []


def test_text_round_trips_unicode(db):
    text = "naïve café — 東京 🚀 \u0000 end"
    mid = db.store(text, "semantic", tags=["ünï", "🏷"])
    m = db.get_memory(mid)
    assert m["content"] == text and m["tags"] == ["ünï", "🏷"]


def test_lone_surrogates_are_a_conversion_error(db):
    with pytest.raises(ValueError) as info:
        db.store("bad \udc80 text", "semantic")
    assert "argument 'content'" in str(info.value)


CLOSED_CALLS = [
    lambda db: db.store("x", "semantic"),
    lambda db: db.store("x", "Bogus"),
    lambda db: db.store("x", "semantic", agent_id="bad"),
    lambda db: db.recall("not zql"),
    lambda db: db.search([0.1], 1),
    lambda db: db.search([math.nan], 1),
    lambda db: db.search_text("q"),
    lambda db: db.search_multi(["q"]),
    lambda db: db.relate("bad", "bad", "bogus", math.nan, None, None),
    lambda db: db.forget("bad"),
    lambda db: db.get_memory("bad"),
    lambda db: db.rebuild_indexes(),
]


@pytest.mark.parametrize("call", CLOSED_CALLS)
def test_closed_database(data_dir, call):
    db = zp.ZorvaDB(data_dir)
    assert db.close() is None
    with pytest.raises(RuntimeError) as info:
        call(db)
    assert str(info.value) == "database is closed"
    # Conversion still comes first.
    with pytest.raises(TypeError):
        db.store(5, "semantic")


class _Reentrant:
    """A sequence whose items run a callback while the module converts it."""

    def __init__(self, items, callback):
        self.items, self.callback, self.seen = items, callback, []

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        if i == 0:
            try:
                self.callback()
                self.seen.append("ran")
            except RuntimeError as e:
                self.seen.append(str(e))
        return self.items[i]


def test_close_inside_another_call_is_refused(db):
    # The store holds a shared borrow while it converts its arguments, so a
    # close from inside it cannot free the engine under it.
    tags = _Reentrant(["t"], db.close)
    mid = db.store("stored while close was attempted", "semantic", tags=tags)
    # At once: waiting would never end, the store waits for its own close.
    assert tags.seen == ["ZorvaDB.close() was called from inside another call on the same "
                         "ZorvaDB object, which holds it borrowed until it returns; call it "
                         "after that call returns"]
    assert db.get_memory(mid)["tags"] == ["t"]


def test_shared_calls_may_nest(db):
    mid = db.store("nested read", "semantic")
    tags = _Reentrant(["x"], lambda: db.get_memory(mid))
    db.store("outer store", "semantic", tags=tags)
    assert tags.seen == ["ran"]


@pytest.mark.parametrize("size,text", [
    (10 << 20, "capacity exceeded: memory content is 10485760 bytes (max 65500)"),
    (65501, "capacity exceeded: memory content is 65501 bytes (max 65500)"),
    # Within the early bound, the whole record's own limit still holds.
    (65500, "capacity exceeded: memory node serialized to "),
])
def test_content_too_long_for_a_record(db, size, text):
    with pytest.raises(RuntimeError) as info:
        db.store("x" * size, "semantic")
    assert str(info.value).startswith(text)
    assert db.rebuild_indexes() == 0


def test_content_too_long_is_refused_before_it_is_embedded(slow_provider):
    db, endpoint = slow_provider
    with pytest.raises(RuntimeError) as info:
        db.store("x" * (10 << 20), "semantic")
    assert str(info.value) == "capacity exceeded: memory content is 10485760 bytes (max 65500)"
    # The hosted provider was never asked.
    assert endpoint.connections() == 0
