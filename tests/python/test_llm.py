"""ingest, extract and store_extracted against the chat stand-in
(chat_stub.py, a separate process on 127.0.0.1)."""

import json
import struct
import threading

import pytest

import _zorvadb_python as zp

PROMPT = "memory extraction engine"  # in the extraction system prompt

CONVERSATION = (
    "User: I think Talvi likes sailing a lot\r\n"
    "Assistant: Sailing is a fine hobby for a neighbour\n"
    "User: short one\n"
    "Narration that no speaker says\n"
)

REPLY = {
    "memories": [
        {"content": "Talvi likes sailing", "memory_type": "fact", "confidence": 0.9,
         "entities": ["Talvi"], "tags": ["hobby"], "context": ["Project Alpha", "project alpha"]},
        {"content": "Maybe it rains", "memory_type": "guess", "confidence": 0.2},
        {"content": "Exactly at the bar", "memory_type": "decision", "confidence": 0.7},
    ],
    "entities": [
        {"name": "Talvi", "entity_type": "person",
         "attributes": {"category": "Close_Friend", "relationship": "neighbour"}},
    ],
}


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


EXTRACTED = [
    {"content": "Talvi likes sailing", "memory_type": "fact", "tags": ["hobby"],
     "context": ["Project Alpha", "project alpha"], "confidence": f32(0.9),
     "embedding_key": "Talvi likes sailing [entities: Talvi] [topics: hobby] "
                      "[context: Project Alpha, project alpha]"},
    {"content": "Exactly at the bar", "memory_type": "decision", "tags": [], "context": [],
     "confidence": f32(0.7), "embedding_key": "Exactly at the bar"},
    {"content": "Close Friend — Talvi is a person. Attributes: relationship: neighbour",
     "memory_type": "entity", "tags": ["entity_type:person", "entity_name:Talvi"],
     "confidence": 0.85,
     "embedding_key": "Talvi (person) [categories: Close_Friend] relationship: neighbour",
     "entity_attributes": {"category": "Close_Friend", "relationship": "neighbour"},
     "entity_name": "Talvi", "entity_type": "person"},
    {"content": "I think Talvi likes sailing a lot", "memory_type": "episodic",
     "tags": ["turn", "turn:user"], "confidence": 0.8,
     "embedding_key": "I think Talvi likes sailing a lot"},
    {"content": "Sailing is a fine hobby for a neighbour", "memory_type": "episodic",
     "tags": ["turn", "turn:assistant"], "confidence": 0.8,
     "embedding_key": "Sailing is a fine hobby for a neighbour"},
]

PROVIDERS = ["openai", "anthropic", "ollama"]


def answer(stub, reply=REPLY):
    stub.rules({"match": PROMPT, "text": json.dumps(reply)})


def assert_sent(stub, provider):
    (req,) = stub.requests()
    assert req["method"] == "POST"
    assert req["path"] == {"openai": "/v1/chat/completions", "anthropic": "/v1/messages",
                           "ollama": "/api/chat"}[provider]
    body = json.loads(req["body"])
    assert body["model"] == {"openai": "gpt-4o-mini", "anthropic": "claude-haiku-4-5",
                             "ollama": "llama3"}[provider]
    assert CONVERSATION in req["body"] or json.dumps(CONVERSATION)[1:-1] in req["body"]
    headers = req["headers"]
    if provider == "openai":
        assert headers["authorization"] == "Bearer stub-key-0123456789"
    elif provider == "anthropic":
        assert headers["x-api-key"] == "stub-key-0123456789"
    else:
        assert "authorization" not in headers and "x-api-key" not in headers


@pytest.mark.parametrize("provider", PROVIDERS)
def test_extract_in_each_wire_shape(db, chat_stub, provider):
    chat_stub.use(provider)
    answer(chat_stub)
    assert db.extract(CONVERSATION) == EXTRACTED
    assert [list(d) for d in db.extract(CONVERSATION)] == [list(d) for d in EXTRACTED]
    assert len(chat_stub.requests()) == 2
    assert db.rebuild_indexes() == 0  # nothing stored


@pytest.mark.parametrize("provider", PROVIDERS)
def test_ingest_in_each_wire_shape(db, chat_stub, provider):
    chat_stub.use(provider)
    answer(chat_stub)
    result = db.ingest(CONVERSATION)
    assert_sent(chat_stub, provider)
    assert list(result) == ["memories_stored", "rejected_low_quality", "rejected_duplicate",
                            "contradictions", "stored_ids"]
    ids = result["stored_ids"]
    assert result == {"memories_stored": 4, "rejected_low_quality": 1, "rejected_duplicate": 0,
                      "contradictions": 0, "stored_ids": ids}
    got = [db.get_memory(i) for i in ids]
    assert [(m["content"], m["memory_type"], m["tags"]) for m in got] == [
        ("Talvi likes sailing", "Semantic", ["hobby", "context:project_alpha"]),
        ("Exactly at the bar", "Semantic", []),
        ("I think Talvi likes sailing a lot", "Episodic", ["turn", "turn:user"]),
        ("Sailing is a fine hobby for a neighbour", "Episodic", ["turn", "turn:assistant"]),
    ]


def test_ingest_reply_without_memories_stores_turns_only(db, chat_stub):
    answer(chat_stub, {"memories": []})
    result = db.ingest(CONVERSATION, agent_id="00000000-0000-4000-8000-000000000001")
    assert result["memories_stored"] == 2
    assert db.get_memory(result["stored_ids"][0])["tags"] == ["turn", "turn:user"]


def test_ingest_threshold_from_the_environment(db, chat_stub, monkeypatch):
    monkeypatch.setenv("ZORVADB_EXTRACTION_QUALITY_THRESHOLD", "0.1")
    answer(chat_stub)
    assert db.ingest(CONVERSATION)["rejected_low_quality"] == 0


# ---- failures ---------------------------------------------------------------

NOT_CONFIGURED = ("LLM provider not configured. Set ZORVADB_LLM_PROVIDER env var or pass "
                  "provider argument.")


def test_closed_database(db, chat_stub, monkeypatch):
    answer(chat_stub)
    db.close()
    monkeypatch.delenv("ZORVADB_LLM_PROVIDER")
    with pytest.raises(RuntimeError, match="^database is closed$"):
        db.ingest(CONVERSATION)
    # extract needs no engine.
    assert db.extract(CONVERSATION, provider="OpenAI") == EXTRACTED
    with pytest.raises(RuntimeError, match="^database is closed$"):
        db.store_extracted([{"tags": "not a list"}], agent_id="bad")


@pytest.mark.parametrize("method", ["ingest", "extract"])
@pytest.mark.parametrize("setup,provider,message", [
    ("unset", None, NOT_CONFIGURED),
    ("env", "", NOT_CONFIGURED),           # an empty argument wins over the variable
    ("env", " openai", NOT_CONFIGURED),
    ("no key", None, "config error: API key is required for this provider"),
    ("401", None, "authentication failed: OpenAI returned 401 Unauthorized. Check your API key "
                  "(ZORVADB_LLM_API_KEY). Current provider: OpenAI, model: gpt-4o-mini"),
    ("500 body", None, "provider error: OpenAI API returned 400 Bad Request: nope"),
])
def test_failure_rows(db, chat_stub, monkeypatch, method, setup, provider, message):
    if setup == "unset":
        monkeypatch.delenv("ZORVADB_LLM_PROVIDER")
    elif setup == "no key":
        monkeypatch.delenv("ZORVADB_LLM_API_KEY")
    elif setup == "401":
        chat_stub.queue({"status": 401, "text": "bad key stub-key-0123456789"})
    elif setup == "500 body":
        chat_stub.queue({"status": 400, "text": "nope"})
    with pytest.raises(RuntimeError) as e:
        getattr(db, method)(CONVERSATION, provider=provider)
    assert str(e.value) == message
    assert "stub-key-0123456789" not in str(e.value)
    sent = 1 if setup in ("401", "500 body") else 0
    assert len(chat_stub.requests()) == sent


def test_ingest_bad_agent_id_after_the_call(db, chat_stub):
    answer(chat_stub)
    with pytest.raises(RuntimeError, match="^invalid UUID: "):
        db.ingest(CONVERSATION, agent_id="not-a-uuid")
    assert len(chat_stub.requests()) == 1
    assert db.search_text("Talvi sailing", k=10) == []


def test_ingest_embedding_failure_stores_nothing(tmp_path, chat_stub, monkeypatch):
    # The hosted embedding service is reachable only through a "proxy" that
    # refuses to tunnel (the stub answers CONNECT with 501).
    monkeypatch.setenv("HTTPS_PROXY", f"http://127.0.0.1:{chat_stub.port}")
    monkeypatch.setenv("https_proxy", f"http://127.0.0.1:{chat_stub.port}")
    db = zp.ZorvaDB(str(tmp_path / "data"), embedding_provider="openai", embedding_api_key="k")
    try:
        answer(chat_stub)
        with pytest.raises(RuntimeError) as e:
            db.ingest(CONVERSATION)
        assert "embedding request failed" in str(e.value)
        assert len(chat_stub.requests()) == 1  # the chat call came first
        assert db.rebuild_indexes() == 0
    finally:
        db.close()


def test_one_transient_failure_is_retried(db, chat_stub):
    chat_stub.queue({"status": 503, "text": "busy"}, {"text": json.dumps(REPLY)})
    assert db.ingest(CONVERSATION)["memories_stored"] == 4
    assert len(chat_stub.requests()) == 2


def test_a_dropped_connection_fails_the_call(db, chat_stub):
    chat_stub.queue({"close": True})
    with pytest.raises(RuntimeError, match="^http error: "):
        db.extract(CONVERSATION)


# ---- threads ----------------------------------------------------------------

def test_extract_on_four_threads_at_once(db, chat_stub):
    # Every reply waits until all four requests have arrived: possible only
    # when each extract lets the others run while it waits.
    chat_stub.rules({"match": PROMPT, "text": json.dumps(REPLY), "hold": True})
    results, errors = [], []

    def run():
        try:
            results.append(db.extract(CONVERSATION))
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    while len(chat_stub.requests()) < 4:
        assert all(t.is_alive() for t in threads)
    chat_stub.release()
    for t in threads:
        t.join()
    assert errors == []
    assert results == [EXTRACTED] * 4


def test_close_waits_for_a_running_extract(db, chat_stub):
    chat_stub.rules({"match": PROMPT, "text": json.dumps(REPLY), "hold": True})
    out = {}
    t = threading.Thread(target=lambda: out.update(result=db.extract(CONVERSATION)))
    t.start()
    while not chat_stub.requests():
        pass
    chat_stub.close_before_release(db, t)
    assert out["result"] == EXTRACTED
    with pytest.raises(RuntimeError, match="^database is closed$"):
        db.store("too late", "semantic")


def test_close_gives_up_on_a_call_that_does_not_end(db, chat_stub):
    chat_stub.rules({"match": PROMPT, "text": json.dumps(REPLY), "hold": True})
    out = {}
    t = threading.Thread(target=lambda: out.update(result=db.extract(CONVERSATION)))
    t.start()
    while not chat_stub.requests():
        pass
    with pytest.raises(RuntimeError) as e:
        db.close()  # waits 30 s, then gives up
    assert str(e.value) == (
        "ZorvaDB.close() gave up after waiting 30 s: the ZorvaDB object is still borrowed by 1 "
        "call on other threads (close waits for the running calls and holds new ones back "
        "meanwhile); the database stays open: try again when it finishes")
    # The object stays open and usable; the call finishes normally.
    db.store("still open", "semantic")
    chat_stub.release()
    t.join()
    assert out["result"] == EXTRACTED


# ---- store_extracted ---------------------------------------------------------

def test_store_extracted_round_trip_and_entity_reuse(db, chat_stub):
    answer(chat_stub)
    first = db.store_extracted(db.extract(CONVERSATION))["stored_ids"]
    assert len(first) == 5
    talvi = first[2]
    assert db.get_memory(talvi)["tags"] == ["entity_type:person", "entity_name:Talvi"]
    # Mentions of Talvi carry her category.
    assert db.get_memory(first[0])["tags"] == ["hobby", "context:project_alpha",
                                               "context:close_friend"]
    second = db.store_extracted(db.extract(CONVERSATION))["stored_ids"]
    assert second[0] == talvi
    assert len(second) == 5 and talvi not in second[1:]


def test_store_extracted_defaults_and_dates(db):
    assert db.store_extracted([]) == {"stored_ids": []}
    ids = db.store_extracted([
        {"content": "only content"},
        {"content": "dated", "tags": ["date:2024/03/01"]},
        {"content": "ignored time", "tags": ["date:2024/03/01"], "created_at": "yesterday"},
        {"content": "negative time", "created_at": -5, "tags": ["date:2024/3/5 (Tue)"]},
        {"content": "given time", "created_at": 7, "tags": ["date:2024/03/01"]},
    ])["stored_ids"]
    got = [db.get_memory(i) for i in ids]
    assert got[0]["memory_type"] == "Episodic"
    assert [m["created_at"] for m in got[1:]] == [1709251200000000, 1709251200000000,
                                                  1709596800000000, 7]


@pytest.mark.parametrize("memories,error,text", [
    ("not a list", TypeError, "memories"),
    (["not a dict"], TypeError, "memories"),
    ([{"tags": "a text"}], TypeError, "memories[0]['tags']"),
    ([{"content": "ok"}, {"context": "a text"}], TypeError, "memories[1]['context']"),
    ([{"content": 5}], TypeError, "memories[0]['content']"),
    ([{"confidence": "high"}], TypeError, "memories[0]['confidence']"),
    ([{"entity_attributes": {"k": 1}}], TypeError, "memories[0]['entity_attributes']"),
    ([{"entity_name": "X", "entity_attributes": {}, "confidence": float("inf")}],
     RuntimeError, "confidence must be finite"),
    ([{"confidence": 1e39}], RuntimeError, "confidence must be finite"),
    ([{"confidence": float("nan")}], RuntimeError, "confidence must be finite"),
])
def test_store_extracted_refuses_bad_dicts_before_storing(db, memories, error, text):
    db.store("Talvi is a person", "semantic", tags=["entity_name:X", "entity_type:unknown"])
    with pytest.raises(error) as e:
        db.store_extracted(memories)
    assert text in str(e.value)
    assert db.rebuild_indexes() == 1


def test_store_extracted_agent_id_checked_before_the_dicts(db):
    with pytest.raises(RuntimeError, match="^invalid UUID: "):
        db.store_extracted([{"tags": "a text"}], agent_id="nope")


def test_store_extracted_debug_lines(db, monkeypatch, capfd):
    monkeypatch.setenv("ZORVADB_DEBUG", "1")
    tool = {"memory_type": "entity", "entity_type": "item"}
    db.store_extracted([
        dict(tool, content="Saw", entity_name="Saw", entity_attributes={"category": "tools"}),
        dict(tool, content="Drill", entity_name="Drill", entity_attributes={"category": "Tools"}),
    ])
    err = capfd.readouterr().err.splitlines()
    assert len(err) == 2
    assert err[0].startswith("[store_extracted] embed=") and err[0].endswith("ms count=2")
    assert err[1] == "[store_extracted] Connected 2 entities in category 'tools'"
