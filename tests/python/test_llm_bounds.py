"""What one chat reply can make the LLM-assisted methods do, and results that
hold together, against the chat stand-in (chat_stub.py): replies with many
entities, many sub-queries, texts longer than a record, repeated facts,
repeated answers; the counts the methods report."""

import json

import pytest

EXTRACTION = "memory extraction engine"
EXPANSION = "You help search a memory database"
NOUNS = "You extract key nouns"
RERANK = "You are a relevance scorer"
SYNTHESIS = "You recall facts from memory evidence"
GIST = "You create factual summaries from memory evidence."
COMMUNITY = "You create concise factual summaries."
RESOLUTION = "You are an entity resolution system"
PROFILE = "You are a profile generator"
SUMMARISER = "You are a knowledge summarizer"

RECORD_LIMIT = 65_500
LONG = "é" * 40_000  # 80,000 bytes of two-byte characters
AGENT = "00000000-0000-4000-8000-000000000001"


def fact(content, **more):
    return {"content": content, "memory_type": "fact", "confidence": 0.9, **more}


def extraction(chat_stub, reply):
    chat_stub.rules({"match": EXTRACTION, "text": json.dumps(reply)})


def assert_cut(content, full):
    """A prefix of the full text cut on a character boundary, within a record."""
    assert content and full.startswith(content) and len(content) < len(full)
    assert len(content.encode()) <= RECORD_LIMIT


def answers(db):
    return db.search_text("answer", k=1000, tags=["synthesis:true"])


# ---- entities and categories of one reply ------------------------------------


def test_extract_keeps_50_entities_of_ten_categories(db, chat_stub):
    chat_stub.rules({"match": EXTRACTION, "shape": {"kind": "entities", "count": 10_000,
                                                    "categories": 30,
                                                    "memories": [fact("Talvi sails")]}})
    out = db.extract("User: I talked about a great many people today")
    entities = [d for d in out if d["memory_type"] == "entity"]
    assert [e["entity_name"] for e in entities] == [f"Entity {i}" for i in range(50)]
    assert {e["entity_attributes"]["category"] for e in entities} == {
        ", ".join(f"c{j}" for j in range(10))}
    # store_extracted of that output stores those 50 and the fact.
    stored = db.store_extracted(out)["stored_ids"]
    assert len(stored) == len(out) == 1 + 50 + 1


def test_run_enrichment_stores_at_most_50_entities_per_reply(db, chat_stub):
    chat_stub.rules({"match": EXTRACTION, "shape": {"kind": "entities", "count": 200,
                                                    "categories": 40}})
    db.store("I met a great many people at the fair", "episodic", agent_id=AGENT)
    result = db.run_enrichment(skip_extraction=False)
    assert result["entities_extracted"] == 50
    assert result["memories_stored"] == 50
    tagged = db.entity_memories()
    assert len(tagged) == 50
    assert all(sum(t.startswith("category:") for t in m["tags"]) == 10 for m in tagged)


# ---- sub-queries of one expansion ---------------------------------------------


def test_search_expanded_searches_at_most_20_expansion_queries(db, chat_stub, monkeypatch,
                                                                capfd):
    monkeypatch.setenv("ZORVADB_DEBUG", "1")
    db.store("I keep a kayak in the garage", "semantic")
    chat_stub.rules(
        {"match": EXPANSION, "shape": {"kind": "queries", "count": 300_000,
                                       "extra": {"item_keywords": "kayak"}}},
        {"match": NOUNS, "text": "kayak"},
        {"match": SYNTHESIS, "text": "You keep a kayak."})
    results = db.search_expanded("Where is my kayak?")
    assert db.get_memory(results[0].id)["content"] == "You keep a kayak."
    err = capfd.readouterr().err
    assert "[search_expanded] Searching 20 of 300001 expansion queries" in err


# ---- texts longer than a record ---------------------------------------------


def test_search_expanded_keeps_its_results_with_an_answer_too_long_for_a_record(
        db, chat_stub, monkeypatch, capfd):
    monkeypatch.setenv("ZORVADB_DEBUG", "")
    kayak = db.store("I keep a kayak in the garage", "semantic")
    chat_stub.rules({"match": EXPANSION, "text": json.dumps({"queries": ["kayak"]})},
                    {"match": NOUNS, "text": "kayak"},
                    {"match": SYNTHESIS, "shape": {"kind": "long_text", "unit": "é",
                                                   "count": 40_000}})
    results = db.search_expanded("Where is my kayak?")
    first = db.get_memory(results[0].id)
    assert "synthesis:true" in first["tags"]
    assert_cut(first["content"], LONG)
    assert kayak in [r.id for r in results]
    assert (f"[synthesis] Answer cut from 80000 to {len(first['content'].encode())} bytes "
            "to fit a memory record") in capfd.readouterr().err


def entity(name, entity_type, key, **attrs):
    return {"content": f"{name} is a {entity_type}", "memory_type": "entity",
            "tags": [f"entity_type:{entity_type}", f"entity_name:{name}"],
            "embedding_key": key, "entity_name": name, "entity_type": entity_type,
            "entity_attributes": attrs}


def test_consolidate_and_build_communities_keep_going_past_a_long_reply(db, chat_stub):
    chat_stub.rules({"match": GIST, "shape": {"kind": "long_text", "unit": "é",
                                              "count": 40_000}},
                    {"match": COMMUNITY, "shape": {"kind": "long_text", "unit": "é",
                                                   "count": 40_000}})
    ids = db.store_extracted([entity("Saw", "item", "Saw the tool", category="tools, garage"),
                              entity("Drill", "item", "Drill the tool", category="tools, garage")])
    saw = ids["stored_ids"][0]
    for text in ["the saw is sharp", "the saw hangs on the wall"]:
        db.relate(saw, db.store(text, "semantic"), "related", 0.5, None, None)
    (gist,) = db.consolidate(2)
    assert_cut(db.get_memory(gist)["content"], LONG)
    # Both categories get their summary: the first long one does not end the call.
    summaries = db.build_communities()
    assert len(summaries) == 2
    for s in summaries:
        assert_cut(db.get_memory(s)["content"], LONG)


def test_ingest_and_store_extracted_store_a_fact_too_long_for_a_record(db, chat_stub):
    extraction(chat_stub, {"memories": [fact(LONG), fact("Talvi sails")]})
    result = db.ingest("A very long story was told today")
    assert result["memories_stored"] == 2
    assert_cut(db.get_memory(result["stored_ids"][0])["content"], LONG)
    extracted = db.extract("A very long story was told today")
    assert extracted[0]["content"] == LONG  # extract returns what the model said
    (long_id, _) = db.store_extracted(extracted)["stored_ids"]
    assert_cut(db.get_memory(long_id)["content"], LONG)


def test_run_enrichment_stores_long_memories_summaries_and_profiles(db, chat_stub):
    chat_stub.rules(
        {"match": EXTRACTION, "text": json.dumps({
            "memories": [fact(LONG)],
            "entities": [{"name": "Talvi", "entity_type": "person"},
                         {"name": "Ivka", "entity_type": "person"}]})},
        {"match": RESOLUTION, "text": json.dumps({"groups": []})},
        {"match": SUMMARISER, "text": json.dumps({"summary": LONG})},
        {"match": PROFILE, "text": json.dumps({"profile": LONG})})
    db.store("I sailed with Talvi and Ivka", "episodic", agent_id=AGENT)
    result = db.run_enrichment()
    assert result["memories_stored"] == 3
    assert result["communities_created"] == 1
    assert result["user_model_updated"] is True
    stored = db.search_text("é", k=20, tags=["source:enrichment"])
    long_ones = [db.get_memory(r.id) for r in stored]
    long_ones = [m for m in long_ones if m["content"].startswith("éé")]
    assert {("community_summary" in m["tags"], "user_profile" in m["tags"])
            for m in long_ones} == {(False, False), (True, False), (False, True)}
    for m in long_ones:
        assert_cut(m["content"], LONG)


# ---- stored answers ---------------------------------------------------------


def garden(db):
    return [db.store(f"In my garden bed {i} I grow {plant}", "semantic")
            for i, plant in enumerate(["tomatoes", "beans", "kale", "leeks", "peas", "basil",
                                       "mint", "chard", "onions", "garlic", "radish", "squash"])]


def expanded_rules(chat_stub, answer):
    chat_stub.rules({"match": EXPANSION,
                     "text": json.dumps({"queries": ["what I grow in my garden"]})},
                    {"match": NOUNS, "text": "garden"},
                    {"match": RERANK, "text": "[5, 5, 5]"},
                    {"match": SYNTHESIS, "text": answer})


def test_an_answer_equal_to_a_stored_one_is_not_stored_again(db, chat_stub):
    garden(db)
    expanded_rules(chat_stub, "You grow tomatoes, beans and kale in your garden.")
    firsts = [db.search_expanded("What do I grow in my garden?")[0].id for _ in range(5)]
    assert len(set(firsts)) == 1
    assert [a.id for a in answers(db)] == firsts[:1]


def test_earlier_answers_take_no_place_from_real_memories(db, chat_stub):
    real = set(garden(db))
    question = "What do I grow in my garden?"
    for i in range(40):
        expanded_rules(chat_stub, f"In your garden you grow what you grow, answer {i}.")
        db.search_expanded(question, k=10)
    assert len(answers(db)) == 40
    expanded_rules(chat_stub, "In your garden you grow what you grow, the last answer.")
    results = db.search_expanded(question, k=10)
    assert "synthesis:true" in db.get_memory(results[0].id)["tags"]
    assert len([r.id for r in results[1:] if r.id in real]) == 10
    # The re-ranker and the synthesis saw real memories only.
    bodies = [r["body"] for r in chat_stub.requests()[-2:]]
    assert not any("answer 3" in b for b in bodies)


# ---- entities keep their name, facts are stored once -------------------------


def test_a_reused_entity_keeps_its_name_and_type(db, chat_stub):
    first = db.store_extracted([entity("drill", "tool", "drill (tool)", category="tools"),
                                entity("saw", "tool", "saw (tool)", category="tools")])
    again = entity("drill", "tool", "drill (tool)", colour="red")
    again["entity_attributes"].update(entity_name="hijack", entity_type="weapon")
    second = db.store_extracted([again])
    assert second["stored_ids"] == first["stored_ids"][:1]
    chat_stub.rules({"match": COMMUNITY, "text": "The user keeps a drill and a saw."})
    db.build_communities()
    (request,) = chat_stub.requests()
    prompt = json.loads(request["body"])["messages"][1]["content"]
    assert "- drill (tool) — user relationship: unknown" in prompt
    assert "hijack" not in prompt and "weapon" not in prompt


def test_ingest_stores_a_repeated_fact_once_and_no_blank_ones(db, chat_stub):
    extraction(chat_stub, {"memories": [fact("Talvi likes sailing")] * 5 +
                           [fact(""), fact("   \n"), fact(" Talvi likes sailing "),
                            fact("Talvi owns a boat")]})
    result = db.ingest("Narration only")
    assert result["memories_stored"] == 2
    assert result["rejected_low_quality"] == 2
    assert result["rejected_duplicate"] == 5
    assert [db.get_memory(i)["content"] for i in result["stored_ids"]] == [
        "Talvi likes sailing", "Talvi owns a boat"]


# ---- counts say what happened -------------------------------------------------


def test_run_enrichment_counts_what_a_failed_batch_stored(db, chat_stub):
    # The second memory's tags alone are more than a record holds.
    too_many_tags = [f"topic-{i:05d}-" + "x" * 20 for i in range(3000)]
    extraction(chat_stub, {"memories": [fact("Talvi likes sailing"),
                                        fact("Talvi owns a boat", tags=too_many_tags),
                                        fact("Talvi lives by the lake")]})
    db.store("A quiet day at home", "episodic", agent_id=AGENT)
    result = db.run_enrichment()
    assert result["memories_stored"] == 1
    assert result["edges_created"] >= 1


def test_resolve_entities_counts_a_duplicate_without_edges(db, chat_stub):
    db.store_extracted([entity("Talvi", "person", "Talvi the neighbour"),
                        entity("Talvi", "person", "Talvi the neighbour")])
    assert db.resolve_entities() == 1
