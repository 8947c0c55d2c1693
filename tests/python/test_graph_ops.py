"""consolidate, resolve_states, resolve_entities and build_communities on
entity memories written by store_extracted, against the chat stand-in
(chat_stub.py, a separate process on 127.0.0.1)."""

import json
import uuid

import pytest

GIST_PROMPT = "You create factual summaries from memory evidence."
COMMUNITY_PROMPT = "You create concise factual summaries."
PROVIDER_MESSAGE = ("LLM provider not configured. Set ZORVADB_LLM_PROVIDER env var or pass "
                    "provider argument.")


def entity(name, entity_type, key, **attrs):
    return {"content": f"{name} is a {entity_type}", "memory_type": "entity",
            "tags": [f"entity_type:{entity_type}", f"entity_name:{name}"],
            "embedding_key": key, "entity_name": name, "entity_type": entity_type,
            "entity_attributes": attrs}


def talvi_with_facts(db, n=2):
    (talvi,) = db.store_extracted([entity("Talvi", "person", "Talvi the neighbour")])["stored_ids"]
    facts = ["Talvi sails every weekend on the lake", "Talvi owns a small red wooden boat",
             "Talvi works nights at the harbour office"][:n]
    for text in facts:
        fact = db.store(text, "semantic")
        db.relate(talvi, fact, "related", 0.5, None, None)
    return talvi


def chat_bodies(stub):
    return [json.loads(r["body"]) for r in stub.requests()]


def test_consolidate_makes_one_gist_per_entity(db, chat_stub):
    chat_stub.rules({"match": GIST_PROMPT, "text": "  Talvi sails and owns a boat.  "})
    talvi = talvi_with_facts(db)
    ids = db.consolidate(2)
    assert isinstance(ids, list) and len(ids) == 1
    assert str(uuid.UUID(ids[0])) == ids[0]
    gist = db.get_memory(ids[0])
    assert gist["content"] == "Talvi sails and owns a boat."
    assert gist["tags"] == ["gist", "gist_for:talvi"]
    assert gist["memory_type"] == "Semantic"
    (body,) = chat_bodies(chat_stub)
    assert "Summarize everything known about 'Talvi'" in body["messages"][1]["content"]
    assert "response_format" not in body
    # The gist is found on the next call: no second request, no second gist.
    assert db.consolidate(2) == []
    assert len(chat_stub.requests()) == 1
    assert db.get_memory(talvi)["tags"] == ["entity_type:person", "entity_name:Talvi"]


def test_consolidate_threshold_zero_is_five(db, chat_stub):
    chat_stub.rules({"match": GIST_PROMPT, "text": "A gist"})
    talvi_with_facts(db, 3)
    assert db.consolidate(0) == []
    assert chat_stub.requests() == []


def test_resolve_states_counts_as_int(db, chat_stub):
    db.store_extracted([entity("Saw", "item", "Saw", category="tools"),
                        entity("Drill", "item", "Drill", category="tools")])
    # same_category is no single-valued relation.
    count = db.resolve_states()
    assert type(count) is int and count == 0


def test_resolve_entities_merges_once(db, chat_stub, monkeypatch, capfd):
    monkeypatch.setenv("ZORVADB_DEBUG", "")  # the empty value counts as set
    ids = db.store_extracted([
        entity("Talvi", "person", "Talvi Virtanen the neighbour", category="friends"),
        entity("Talvi", "person", "Talvi Virtanen the neighbour", category="sailing"),
        entity("Boat", "thing", "A red wooden sailing boat moored at the pier",
               category="sailing"),
    ])["stored_ids"]
    assert len(ids) == 3
    capfd.readouterr()
    count = db.resolve_entities()
    assert type(count) is int and count == 1
    err = capfd.readouterr().err.splitlines()
    assert err == ["[resolve_entities] Merged 'Talvi' into 'Talvi' (sim=1.000)",
                   "[resolve_entities] Merged 1 duplicate entities"]
    # The second call finds the same duplicate again (and has nothing left
    # to copy onto the first).
    assert db.resolve_entities() == 1
    assert chat_stub.requests() == []


def test_build_communities_once_per_category(db, chat_stub):
    chat_stub.rules({"match": COMMUNITY_PROMPT, "text": "The user owns a saw and a drill."})
    db.store_extracted([entity("Saw", "item", "Saw", category="tools", relationship="owns"),
                        entity("Drill", "item", "Drill", category="Tools")])
    ids = db.build_communities()
    assert isinstance(ids, list) and len(ids) == 1
    summary = db.get_memory(ids[0])
    assert summary["content"] == "The user owns a saw and a drill."
    assert summary["tags"] == ["community_summary", "community:tools"]
    (body,) = chat_bodies(chat_stub)
    assert "- Drill (item) — user relationship: unknown" in body["messages"][1]["content"]
    assert db.build_communities() == []
    assert len(chat_stub.requests()) == 1


def test_skip_communities_even_empty_and_after_close(db, chat_stub, monkeypatch):
    db.store_extracted([entity("Saw", "item", "Saw", category="tools"),
                        entity("Drill", "item", "Drill", category="tools")])
    monkeypatch.setenv("ZORVADB_SKIP_COMMUNITIES", "")
    assert db.build_communities() == []
    db.close()
    assert db.build_communities() == []
    assert chat_stub.requests() == []


@pytest.mark.parametrize("call", [lambda db: db.consolidate(0), lambda db: db.build_communities()])
def test_provider_message_without_a_provider(db, chat_stub, monkeypatch, call):
    monkeypatch.delenv("ZORVADB_LLM_PROVIDER")
    with pytest.raises(RuntimeError) as e:
        call(db)
    assert str(e.value) == PROVIDER_MESSAGE


@pytest.mark.parametrize("call", [lambda db: db.consolidate(0), lambda db: db.resolve_states(),
                                  lambda db: db.resolve_entities(),
                                  lambda db: db.build_communities()])
def test_closed_before_provider(db, monkeypatch, call):
    monkeypatch.delenv("ZORVADB_LLM_PROVIDER", raising=False)
    monkeypatch.delenv("ZORVADB_SKIP_COMMUNITIES", raising=False)
    db.close()
    with pytest.raises(RuntimeError, match="^database is closed$"):
        call(db)


def test_consolidate_argument_is_required_and_unsigned(db):
    with pytest.raises(TypeError):
        db.consolidate()
    with pytest.raises((OverflowError, ValueError, TypeError)):
        db.consolidate(-1)
    with pytest.raises(TypeError):
        db.consolidate(None)


def test_debug_lines_and_silence(db, chat_stub, monkeypatch, capfd):
    chat_stub.rules({"match": GIST_PROMPT, "text": "Talvi sails and owns a boat."},
                    {"match": COMMUNITY_PROMPT, "text": "Saw and drill."})
    talvi_with_facts(db)
    db.store_extracted([entity("Saw", "item", "Saw", category="tools"),
                        entity("Drill", "item", "Drill", category="tools")])
    capfd.readouterr()
    assert db.resolve_states() == 0
    assert len(db.build_communities()) == 1
    assert capfd.readouterr().err == ""

    monkeypatch.setenv("ZORVADB_DEBUG", "1")
    assert len(db.consolidate(2)) == 1
    assert db.resolve_states() == 0
    assert db.build_communities() == []
    err = capfd.readouterr().err.splitlines()
    assert err == [
        "[consolidate] Found 3 entity nodes",
        "[consolidate] Creating gist for 'Talvi' (2 memories)",
        "[consolidate] Gist: Talvi sails and owns a boat.",
        "[consolidate] Created 1 gist nodes",
        "[resolve_states] Resolved 0 conflicting states",
        "[community] Created 0 community summaries",
    ]
