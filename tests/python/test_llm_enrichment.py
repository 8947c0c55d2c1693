"""run_enrichment, link_entities and entity_memories, with the chat
stand-in (chat_stub.py) answering the enrichment's requests."""

import json
import os
import re
import threading

import pytest

import _zorvadb_python as zp

KEYS = ["memories_stored", "edges_created", "entities_extracted", "duplicates_skipped",
        "contradictions_found", "sync_linked", "llm_linked", "communities_created",
        "user_model_updated"]

AGENT = "00000000-0000-4000-8000-000000000001"
PROMPT = "memory extraction engine"
REPLY = {"memories": [{"content": "Talvi likes sailing", "memory_type": "fact",
                       "confidence": 0.9, "entities": ["Talvi"]}],
         "entities": [{"name": "Talvi", "entity_type": "person",
                       "attributes": {"category": "friend"}}]}
NOT_CONFIGURED = ("LLM provider not configured. Set ZORVADB_LLM_PROVIDER env var or pass "
                  "provider argument.")


def candidate(db):
    db.store("I went sailing with Talvi today", "episodic", agent_id=AGENT)


def test_run_enrichment_extracts_and_reports_nine_keys(db, chat_stub):
    chat_stub.use("ollama", api_key=None)  # Ollama needs no key
    chat_stub.rules({"match": PROMPT, "text": json.dumps(REPLY)})
    candidate(db)
    result = db.run_enrichment(current_turn=7)
    assert list(result) == KEYS
    assert result["memories_stored"] >= 1 and result["entities_extracted"] == 1
    assert isinstance(result["user_model_updated"], bool)
    assert db.last_enrichment_turn() == 7
    (entity,) = db.entity_memories()
    assert list(entity) == ["id", "content", "memory_type", "tags", "created_at"]
    assert entity == db.get_memory(entity["id"])
    assert "entity:talvi" in entity["tags"]


def test_skip_extraction_still_returns_every_key(db, chat_stub):
    candidate(db)
    result = db.run_enrichment(skip_extraction=True)
    assert result == dict.fromkeys(KEYS[:-1], 0) | {"user_model_updated": False}
    assert list(result) == KEYS


@pytest.mark.parametrize("kwargs", [{"current_turn": None}, {"skip_extraction": None},
                                    {"skip_extraction": 1}])
def test_defaults_refuse_none(db, chat_stub, kwargs):
    with pytest.raises(TypeError):
        db.run_enrichment(**kwargs)


def test_run_enrichment_failures(db, chat_stub, monkeypatch):
    monkeypatch.delenv("ZORVADB_LLM_PROVIDER")
    with pytest.raises(RuntimeError, match=f"^{re.escape(NOT_CONFIGURED)}$"):
        db.run_enrichment()
    monkeypatch.delenv("ZORVADB_LLM_API_KEY")
    with pytest.raises(RuntimeError,
                       match="^config error: API key is required for this provider$"):
        db.run_enrichment(provider="anthropic")
    db.close()
    with pytest.raises(RuntimeError, match="^database is closed$"):
        db.run_enrichment()


def test_every_chat_request_failing_raises_the_provider_error(db, chat_stub):
    # "messages" is in every chat request body.
    chat_stub.rules({"match": "messages", "status": 401, "text": "no"})
    candidate(db)
    with pytest.raises(RuntimeError) as e:
        db.run_enrichment(current_turn=3)
    assert str(e.value).startswith("authentication failed: OpenAI returned 401 Unauthorized.")
    assert "stub-key-0123456789" not in str(e.value)
    # The turn is not recorded: the candidates wait for the next run.
    assert db.last_enrichment_turn() == 0
    assert len(db.enrichment_candidates()) == 1


def start_enrichment(db, chat_stub):
    """run_enrichment on a thread, its extraction request held at the stub."""
    chat_stub.rules({"match": PROMPT, "text": json.dumps(REPLY), "hold": True})
    candidate(db)
    out = {}

    def run():
        try:
            out["result"] = db.run_enrichment()
        except Exception as e:  # noqa: BLE001
            out["error"] = e

    t = threading.Thread(target=run)
    t.start()
    while not chat_stub.requests():
        pass
    return t, out


def test_other_threads_progress_while_enrichment_waits(db, chat_stub):
    t, out = start_enrichment(db, chat_stub)
    done = []

    def storer():
        for i in range(5):
            db.store(f"stored during enrichment {i}", "semantic")
        done.append("store")

    def searcher():
        for _ in range(5):
            db.search_text("sailing", k=3)
        done.append("search")

    workers = [threading.Thread(target=storer), threading.Thread(target=searcher)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()  # both finish while the enrichment's reply is still held
    assert sorted(done) == ["search", "store"]
    assert t.is_alive()
    chat_stub.release()
    t.join()
    assert "error" not in out
    assert list(out["result"]) == KEYS


def test_close_waits_for_a_running_enrichment(db, chat_stub):
    t, out = start_enrichment(db, chat_stub)
    chat_stub.close_before_release(db, t)
    assert list(out["result"]) == KEYS
    with pytest.raises(RuntimeError, match="^database is closed$"):
        db.store("too late", "semantic")


def test_entity_methods_on_a_database_without_entities(db):
    db.store("plain memory", "semantic", tags=["entity_name:Talvi"])
    assert db.link_entities() == {"linked": 0, "ambiguous": 0, "edges_created": 0}
    assert list(db.link_entities()) == ["linked", "ambiguous", "edges_created"]
    assert db.entity_memories() == []


def test_entity_memories_lists_entity_tagged_memories(db):
    ids = {db.store(f"about Talvi {i}", "semantic", tags=["entity:Talvi"]) for i in range(2)}
    listed = db.entity_memories()
    assert {m["id"] for m in listed} == ids
    assert all(m == db.get_memory(m["id"]) for m in listed)


@pytest.mark.parametrize("method", ["link_entities", "entity_memories"])
def test_entity_methods_on_a_closed_database(db, method):
    db.close()
    with pytest.raises(RuntimeError, match="^database is closed$"):
        getattr(db, method)()


# ---- each memory taken up once ------------------------------------------------

def extraction_bodies(chat_stub, seen=0):
    """The extraction requests' bodies after the first `seen` requests."""
    return [r["body"] for r in chat_stub.requests()[seen:] if PROMPT in r["body"]]


def store_episodes(db, n, start=0):
    return [db.store(f"episode {i} went by", "episodic", agent_id=AGENT,
                     created_at=1_000_000 + i) for i in range(start, start + n)]


def test_each_memory_is_sent_once(db, chat_stub):
    store_episodes(db, 25)
    db.run_enrichment(current_turn=1)
    assert len(extraction_bodies(chat_stub)) == 3  # 10 + 10 + 5
    assert db.enrichment_candidates() == []
    # Nothing new: no extraction request, though the turn given is a turn
    # number far below every memory's created_at.
    seen = len(chat_stub.requests())
    db.run_enrichment(current_turn=2)
    assert extraction_bodies(chat_stub, seen) == []
    assert db.last_enrichment_turn() == 2
    (new,) = store_episodes(db, 1, start=25)
    assert [c["id"] for c in db.enrichment_candidates()] == [new]
    seen = len(chat_stub.requests())
    db.run_enrichment(current_turn=3)
    (body,) = extraction_bodies(chat_stub, seen)
    assert "episode 25 went by" in body and "episode 24 went by" not in body


def test_the_mark_outlives_the_handle(data_dir, chat_stub):
    db = zp.ZorvaDB(data_dir)
    store_episodes(db, 12)
    db.run_enrichment()
    assert len(extraction_bodies(chat_stub)) == 2
    del db  # dropped without close: the mark was written when the run ended
    db = zp.ZorvaDB(data_dir)
    seen = len(chat_stub.requests())
    db.run_enrichment()
    assert extraction_bodies(chat_stub, seen) == []
    db.close()
    # A directory from before the mark existed: its first run sends every
    # candidate, as runs always did.
    os.remove(os.path.join(data_dir, "cognitive", "enrichment.json"))
    db = zp.ZorvaDB(data_dir)
    try:
        assert len(db.enrichment_candidates()) == 12
        seen = len(chat_stub.requests())
        db.run_enrichment()
        assert len(extraction_bodies(chat_stub, seen)) == 2
    finally:
        db.close()


def test_a_batch_that_failed_is_sent_again(db, chat_stub):
    ids = store_episodes(db, 20)
    chat_stub.queue({"status": 400, "text": "refused"})  # the first request only
    db.run_enrichment()
    first = extraction_bodies(chat_stub)
    assert len(first) == 2 and "episode 0 went by" in first[0]
    # The failed batch, and what came after it, are candidates again.
    assert [c["id"] for c in db.enrichment_candidates()] == ids
    seen = len(chat_stub.requests())
    db.run_enrichment()
    again = extraction_bodies(chat_stub, seen)
    assert len(again) == 2 and "episode 0 went by" in again[0]
    assert db.enrichment_candidates() == []
