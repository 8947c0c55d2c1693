"""search_expanded end to end against the chat stand-in (chat_stub.py):
one question of each kind, the tag filter, debug lines and the failures."""

import json
import struct

import pytest

DAY = 86_400_000_000
BEFORE = 1_710_000_000_000_000  # 2024-03-09

EXPANSION = "You help search a memory database"
NOUNS = "You extract key nouns"
GAP = "You analyze search results for completeness"
RERANK = "You are a relevance scorer"
SYNTHESIS = "You recall facts from memory evidence"
ORDERING = "You extract events with dates"
ENUMERATION = "You enumerate items from evidence"


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def system_of(request):
    body = json.loads(request["body"])
    return next(m["content"] for m in body["messages"] if m["role"] == "system")


def user_of(request):
    body = json.loads(request["body"])
    return next(m["content"] for m in body["messages"] if m["role"] == "user")


def kinds(chat_stub):
    names = [EXPANSION, NOUNS, GAP, RERANK, SYNTHESIS, ORDERING, ENUMERATION]
    out = []
    for r in chat_stub.requests():
        s = system_of(r)
        out.append(next((n for n in names if s.startswith(n)), s[:30]))
    return out


def rules(chat_stub, expansion, answer="You attend yoga and pilates.", extra=()):
    chat_stub.rules(
        {"match": EXPANSION, "text": json.dumps(expansion)},
        {"match": NOUNS, "text": "yoga classes"},
        {"match": GAP, "text": json.dumps({"found": ["yoga"], "gap_keywords": "pilates"})},
        {"match": RERANK, "text": "[8, 0, 5, 7]"},
        *extra,
        {"match": SYNTHESIS, "text": answer},
    )


@pytest.fixture
def seeded(db):
    ids = {
        "yoga": db.store("I attend yoga class every Monday", "episodic", tags=["fit", "session:a"],
                         created_at=BEFORE - 14 * DAY),
        "pilates": db.store("Started pilates on Thursdays", "episodic", tags=["fit", "session:b"],
                            created_at=BEFORE - 20 * DAY),
        "job": db.store("My current job is data engineer at Lumo", "semantic", tags=["work"],
                        created_at=BEFORE - 3 * DAY),
        "hike": db.store("Went hiking with Marcus and Julia near the lake", "episodic",
                         tags=["trip"], created_at=BEFORE - 30 * DAY),
        "hotel": db.store("I love quiet boutique hotels with a view", "semantic", tags=["trip"]),
    }
    return db, ids


def answer_of(db, results):
    first = db.get_memory(results[0].id)
    assert "synthesis:true" in first["tags"] and "ephemeral:true" in first["tags"]
    return first


def test_counting_with_keywords_runs_every_stage_in_order(seeded, chat_stub):
    db, ids = seeded
    rules(chat_stub, {"answer_type": "COUNTING", "queries": ["fitness classes"],
                      "item_keywords": "yoga, pilates", "broad_keywords": "Fitness Classes"})
    results = db.search_expanded("How many fitness classes do I attend?", k=10)
    assert kinds(chat_stub) == [EXPANSION, NOUNS, GAP, RERANK, SYNTHESIS]
    first = answer_of(db, results)
    assert first["content"] == "You attend yoga and pilates."
    assert first["memory_type"] == "Semantic"
    assert results[0].score == pytest.approx(1.5 * results[1].score, rel=1e-6)
    found = {r.id for r in results}
    assert ids["yoga"] in found and ids["pilates"] in found
    # The re-ranker saw the memories numbered from 0.
    rerank = [r for r in chat_stub.requests() if system_of(r).startswith(RERANK)][0]
    assert "This is a COUNTING question" in user_of(rerank)
    assert "[0] " in user_of(rerank)


def test_second_call_leaves_the_first_answer_out(seeded, chat_stub):
    db, _ = seeded
    rules(chat_stub, {"answer_type": "ITEM", "queries": ["job"]}, answer="Data engineer at Lumo")
    first = db.search_expanded("What is my job title?")
    rules(chat_stub, {"answer_type": "ITEM", "queries": ["job"]}, answer="Lumo data engineer role")
    second = db.search_expanded("What is my job title?")
    assert first[0].id != second[0].id
    assert first[0].id not in {r.id for r in second}
    assert db.get_memory(second[0].id)["content"] == "Lumo data engineer role"


def test_temporal_with_before_adds_the_dates_to_the_prompt(seeded, chat_stub):
    db, _ = seeded
    rules(chat_stub, {"answer_type": "ACTIVITY", "queries": ["activity"]})
    results = db.search_expanded("What did I do 2 weeks ago?", before=BEFORE)
    answer_of(db, results)
    synth = [r for r in chat_stub.requests() if system_of(r).startswith(SYNTHESIS)][0]
    text = user_of(synth)
    assert "[TEMPORAL CONTEXT] The question is being asked on: March 9, 2024" in text
    assert "[COMPUTED TARGET DATE] The referenced time resolves to: February 24, 2024" in text
    # Evidence dated by created_at, sorted by date.
    assert "[2024-02-" in text


def test_before_is_no_filter(seeded, chat_stub):
    db, ids = seeded
    rules(chat_stub, {"answer_type": "OTHER", "queries": []})
    results = db.search_expanded("Where did I stay?", before=1)
    assert ids["hotel"] in {r.id for r in results}


def test_ordering_question_gets_a_verified_order(seeded, chat_stub):
    db, _ = seeded
    events = {"events": [{"description": "yoga", "date": "2024-02-24"},
                         {"description": "pilates", "date": "2024-02-18"}]}
    rules(chat_stub, {"answer_type": "ACTIVITY", "queries": ["yoga", "pilates"]},
          extra=[{"match": ORDERING, "text": json.dumps(events)}])
    results = db.search_expanded("Which did I start first, yoga or pilates?", before=BEFORE)
    content = answer_of(db, results)["content"]
    assert content.startswith("[VERIFIED COMPUTATION]")
    assert content.endswith("ANSWER: The order from earliest to latest is: pilates, then yoga")


def test_recommendation_question(seeded, chat_stub):
    db, ids = seeded
    rules(chat_stub, {"answer_type": "PLACE", "queries": ["hotel"]},
          answer="Try a quiet boutique hotel.")
    results = db.search_expanded("Can you suggest a hotel for my trip?")
    assert answer_of(db, results)["content"] == "Try a quiet boutique hotel."
    assert ids["hotel"] in {r.id for r in results}


def test_knowledge_update_question(seeded, chat_stub):
    db, ids = seeded
    rules(chat_stub, {"answer_type": "ITEM", "queries": ["job"]}, answer="Data engineer")
    results = db.search_expanded("What is my current job?")
    answer_of(db, results)
    assert ids["job"] in {r.id for r in results}


def test_who_did_runs_the_contextual_pass(seeded, chat_stub, monkeypatch, capfd):
    db, _ = seeded
    monkeypatch.setenv("ZORVADB_DEBUG", "")
    rules(chat_stub, {"answer_type": "PERSON", "queries": ["hiking with Marcus and Julia"]},
          answer="Marcus and Julia.")
    results = db.search_expanded("Who did I go hiking with?")
    answer_of(db, results)
    err = capfd.readouterr().err
    line = next(l for l in err.splitlines() if l.startswith("[contextual] Extracted keywords"))
    assert '"Julia"' in line and '"Marcus"' in line and '"This"' not in line
    assert "[contextual] Follow-up search found" in err
    assert "[search_expanded] synthesis model: gpt-4o-mini" in err
    assert "[synthesis] Generated: Marcus and Julia." in err


def test_silent_without_the_debug_variable(seeded, chat_stub, capfd):
    db, _ = seeded
    rules(chat_stub, {"answer_type": "PERSON", "queries": ["hiking"]})
    db.search_expanded("Who did I go hiking with?")
    assert capfd.readouterr().err == ""


def test_synthesis_model_from_the_environment(seeded, chat_stub, monkeypatch):
    db, _ = seeded
    monkeypatch.setenv("ZORVADB_SYNTHESIS_MODEL", "big-model")
    rules(chat_stub, {"answer_type": "ITEM", "queries": ["job"]})
    db.search_expanded("What is my job title?")
    models = {kind: json.loads(r["body"])["model"]
              for kind, r in zip(kinds(chat_stub), chat_stub.requests())}
    assert models[SYNTHESIS] == "big-model"
    assert models[EXPANSION] == "gpt-4o-mini"


@pytest.mark.parametrize("tags,tags_or,allowed", [
    (["fit"], None, [{"fit"}]),
    (["fit", "work"], True, [{"fit"}, {"work"}]),
    (["fit", "work"], False, [{"fit", "work"}]),
])
def test_tags_reach_the_engine_recalls(seeded, chat_stub, tags, tags_or, allowed):
    db, _ = seeded
    rules(chat_stub, {"answer_type": "ITEM", "queries": ["job", "yoga"]})
    results = db.search_expanded("What is my job and my yoga class?", tags=tags, tags_or=tags_or)
    for r in results:
        t = set(db.get_memory(r.id)["tags"])
        if "synthesis:true" in t:
            continue
        assert any(a <= t for a in allowed), t


def test_reply_without_text_stores_no_answer(seeded, chat_stub):
    db, _ = seeded
    rules(chat_stub, {"answer_type": "ITEM", "queries": ["job"]}, answer="   ")
    results = db.search_expanded("What is my job title?")
    assert results
    for r in results:
        assert "synthesis:true" not in db.get_memory(r.id)["tags"]


def test_closed_database_and_missing_provider(db, chat_stub, monkeypatch):
    monkeypatch.delenv("ZORVADB_LLM_PROVIDER")
    with pytest.raises(RuntimeError, match="LLM provider not configured"):
        db.search_expanded("anything")
    db.close()
    with pytest.raises(RuntimeError, match="^database is closed$"):
        db.search_expanded("anything")
    with pytest.raises(TypeError):
        db.search_expanded(5)
