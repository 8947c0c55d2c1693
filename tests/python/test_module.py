"""The module frame: classes, names, signatures, docstrings, construction."""

import inspect
import os
import subprocess
import sys

import pytest

import _zorvadb_python as zp

CLASSES = [
    "ZorvaDB",
    "RecallResult",
    "SearchResult",
    "CognitionStream",
    "StreamAlertPy",
    "TrajectoryTracker",
    "PainRegistry",
]

# (class, method, text signature, first sentence of the docstring)
METHODS = [
    ("ZorvaDB", "store",
     "($self, content, memory_type, embedding=None, agent_id=None, tags=None, created_at=None)",
     "Store a memory and return its UUID string."),
    ("ZorvaDB", "recall", "($self, query)", "Recall memories using an ZQL query string."),
    ("ZorvaDB", "search", "($self, embedding, k)", "Vector similarity search."),
    ("ZorvaDB", "search_text", "($self, query, k=10, tags=None, after=None, before=None)",
     "Text-based similarity search using the configured embedding provider."),
    ("ZorvaDB", "search_multi", "($self, queries, k=10, tags=None, before=None)",
     "Multi-query search with Reciprocal Rank Fusion."),
    ("ZorvaDB", "search_expanded",
     "($self, query, k=10, provider=None, tags=None, tags_or=None, before=None)",
     "Expanded search: uses the engine's LLM to decompose a query into\n"
     "sub-queries, then runs adaptive multi-pass retrieval with escalating K."),
    ("ZorvaDB", "relate", "($self, source, target, edge_type, weight, valid_from, valid_until)",
     "Add a typed, weighted edge between two memories."),
    ("ZorvaDB", "forget", "($self, memory_id)", "Remove a memory by its UUID string."),
    ("ZorvaDB", "get_memory", "($self, memory_id)", "Retrieve a memory by its UUID string."),
    ("ZorvaDB", "ingest", "($self, conversation, provider=None, agent_id=None)",
     "Extract memories from a conversation and store them."),
    ("ZorvaDB", "extract", "($self, conversation, provider=None)",
     "Extract memories from a conversation without storing them."),
    ("ZorvaDB", "store_extracted", "($self, memories, agent_id=None)",
     "Store pre-extracted memories (from extract()) into the database."),
    ("ZorvaDB", "consolidate", "($self, min_memories)",
     "Run consolidation: gist extraction for entities with many connected memories."),
    ("ZorvaDB", "resolve_states", "($self)",
     "State resolution: for entities with conflicting edge labels, keep latest and mark "
     "older edges."),
    ("ZorvaDB", "resolve_entities", "($self)",
     "Embedding-based entity resolution: merge near-duplicate entities."),
    ("ZorvaDB", "build_communities", "($self)",
     "Generate community summaries for clusters of related entities."),
    ("ZorvaDB", "process_turn",
     "($self, user_message, assistant_response=None, turn_id=0, project_context=None, "
     "agent_id=None, session_id=None, user_id=None)",
     "Process a conversation turn through the full cognitive pipeline."),
    ("ZorvaDB", "close", "($self)", "Flush and close the database."),
    ("ZorvaDB", "rebuild_indexes", "($self)", "Rebuild all indexes from storage."),
    ("ZorvaDB", "needs_enrichment", "($self)", "Check if enrichment is pending."),
    ("ZorvaDB", "last_enrichment_turn", "($self)",
     "Get the turn ID of the last completed enrichment."),
    ("ZorvaDB", "request_enrichment", "($self)",
     "Manually request enrichment on the next check."),
    ("ZorvaDB", "enrichment_candidates", "($self)",
     "Get episodic memories that need enrichment."),
    ("ZorvaDB", "mark_enrichment_complete", "($self, turn_id)",
     "Mark enrichment as complete at the given turn."),
    ("ZorvaDB", "link_entities", "($self)",
     "Link entities across sessions by name + embedding similarity."),
    ("ZorvaDB", "entity_memories", "($self)",
     "Get all entity memory nodes (memories tagged with `entity:{name}`)."),
    ("ZorvaDB", "run_enrichment", "($self, provider=None, current_turn=0, skip_extraction=False)",
     "Run the full 4-phase sleeptime enrichment pipeline."),
    ("CognitionStream", "feed_token", "($self, token)",
     "Feed a single token into the stream buffer."),
    ("CognitionStream", "check_alerts", "($self, known_facts)",
     "Check for contradictions and other alerts against known facts."),
    ("CognitionStream", "drain_buffer", "($self)",
     "Drain and return the accumulated buffer content."),
    ("TrajectoryTracker", "record_turn", "($self, topic, decision_state, open_questions)",
     "Record a conversation turn."),
    ("TrajectoryTracker", "get_resume_context", "($self)",
     "Get a resume context string for the current conversation trajectory."),
    ("TrajectoryTracker", "predict_next_topics", "($self)",
     "Predict likely next topics based on the trajectory so far."),
    ("PainRegistry", "record_pain", "($self, memory_id, intensity, triggers, description)",
     "Record a pain signal associated with a memory."),
    ("PainRegistry", "check_triggers", "($self, keywords)",
     "Check if any recorded pain signals match the given keywords."),
]

CONSTRUCTORS = [
    ("ZorvaDB",
     "(data_dir, embedding_provider=None, embedding_api_key=None, embedding_model=None, "
     "dimension=None)"),
    ("CognitionStream", "(buffer_size=None)"),
    ("TrajectoryTracker", "(max_turns=None)"),
    ("PainRegistry", "(max_warnings=None)"),
]


def test_exactly_the_seven_classes_and_no_functions():
    public = sorted(n for n in dir(zp) if not n.startswith("__"))
    assert public == sorted(CLASSES)
    assert zp.__all__ == CLASSES
    for name in CLASSES:
        cls = getattr(zp, name)
        assert isinstance(cls, type)
        assert cls.__module__ == "_zorvadb_python"
    assert zp.__doc__ in (None, "")


def test_the_file_is_the_stable_abi_module():
    assert os.path.basename(zp.__file__) == "_zorvadb_python.abi3.so"


def test_imports_in_dev_mode():
    # -X dev turns on the debug hooks of the allocator and all warnings as
    # errors-in-waiting; import and a short session must stay silent.
    script = (
        "import sys, tempfile, os\n"
        "import _zorvadb_python as zp\n"
        "d = tempfile.mkdtemp()\n"
        "db = zp.ZorvaDB(os.path.join(d, 'x'))\n"
        "i = db.store('hello world', 'semantic')\n"
        "assert db.get_memory(i)['content'] == 'hello world'\n"
        "db.close()\n"
        "print('ok')\n"
    )
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(zp.__file__) + os.pathsep + env.get("PYTHONPATH", "")
    out = subprocess.run([sys.executable, "-X", "dev", "-W", "error", "-c", script],
                         capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
    assert out.stderr == ""


@pytest.mark.parametrize("cls,method,signature,first", METHODS)
def test_every_method_has_a_text_signature_and_docstring(cls, method, signature, first):
    fn = getattr(getattr(zp, cls), method)
    assert fn.__text_signature__ == signature
    inspect.signature(fn)  # parses
    assert fn.__doc__.startswith(first)


CHAT = ["ZORVADB_LLM_PROVIDER", "ZORVADB_LLM_API_KEY", "ZORVADB_LLM_BASE_URL",
        "ZORVADB_LLM_MODEL"]


@pytest.mark.parametrize("method,settings", [
    ("ingest", CHAT + ["ZORVADB_EXTRACTION_QUALITY_THRESHOLD", "ZORVADB_EXTRACTION_PASSES"]),
    ("extract", CHAT + ["ZORVADB_EXTRACTION_QUALITY_THRESHOLD", "ZORVADB_EXTRACTION_PASSES"]),
    ("consolidate", CHAT + ["ZORVADB_DEBUG"]),
    ("search_expanded", CHAT + ["ZORVADB_SYNTHESIS_MODEL", "ZORVADB_DEBUG"]),
    ("build_communities", CHAT + ["ZORVADB_SKIP_COMMUNITIES", "ZORVADB_DEBUG"]),
    ("run_enrichment", CHAT + ["ZORVADB_EXTRACTION_PASSES"]),
])
def test_llm_methods_name_the_settings_they_read(method, settings):
    doc = getattr(zp.ZorvaDB, method).__doc__
    for name in settings:
        assert name in doc, name


def test_help_shows_the_constructor_and_the_query_language():
    doc = zp.ZorvaDB.__doc__
    for provider in ["hash", "local", "eigen", "openai", "cohere", "voyage", "bedrock"]:
        assert f'"{provider}"' in doc, provider
    assert "dimension" in doc and "embedding_api_key" in doc
    recall = zp.ZorvaDB.recall.__doc__
    assert "4096 tokens" in recall
    for clause in ["RECALL [MEMORIES] [NEAR", "[WHERE condition]", "[ORDER [BY] field [ASC|DESC]]",
                   "[LIMIT n] [AS OF time]", "TRAVERSE id DEPTH n", "RELATE id -> id AS",
                   "FORGET id", "CONSOLIDATE [WHERE", "content", "salience", "~>", "CONTAINS"]:
        assert clause in recall, clause


def test_no_method_is_left_out_of_the_table():
    listed = {(c, m) for c, m, _, _ in METHODS}
    for name in CLASSES:
        cls = getattr(zp, name)
        for attr, value in vars(cls).items():
            if callable(value) and not attr.startswith("__"):
                assert (name, attr) in listed, f"{name}.{attr}"


@pytest.mark.parametrize("cls,signature", CONSTRUCTORS)
def test_constructor_signatures(cls, signature):
    assert str(inspect.signature(getattr(zp, cls))) == signature


@pytest.mark.parametrize("cls", ["RecallResult", "SearchResult", "StreamAlertPy"])
def test_result_classes_cannot_be_constructed(cls):
    with pytest.raises(TypeError):
        getattr(zp, cls)()
    with pytest.raises(TypeError):
        getattr(zp, cls).__new__(getattr(zp, cls))


@pytest.mark.parametrize("cls", CLASSES)
def test_classes_cannot_be_subclassed_or_changed(cls):
    with pytest.raises(TypeError):
        type("Sub", (getattr(zp, cls),), {})
    with pytest.raises(TypeError):
        setattr(getattr(zp, cls), "extra", 1)


@pytest.mark.parametrize("cls,attrs", [
    ("RecallResult", ["text", "total_tokens", "memory_count"]),
    ("SearchResult", ["id", "score"]),
    ("StreamAlertPy", ["alert_type", "memory_id", "message"]),
])
def test_result_attributes_are_read_only_descriptors(cls, attrs):
    t = getattr(zp, cls)
    declared = [n for n, v in vars(t).items() if type(v).__name__ == "getset_descriptor"]
    assert declared == attrs
    for a in attrs:
        assert vars(t)[a].__doc__


ARG_ERRORS = [
    # (call, exception, text fragment)
    (lambda db: db.store("only content"), TypeError, "memory_type"),
    (lambda db: db.store("c", "semantic", bogus=1), TypeError, "bogus"),
    (lambda db: db.store("c", "semantic", None, None, None, None, 7), TypeError, "positional"),
    (lambda db: db.store("c", "semantic", content="again"), TypeError, "content"),
    (lambda db: db.store(5, "semantic"), TypeError, "content"),
    (lambda db: db.store("c", "semantic", embedding="abc"), TypeError, "embedding"),
    (lambda db: db.store("c", "semantic", embedding=["x"]), TypeError, "embedding"),
    (lambda db: db.store("c", "semantic", tags="abc"), TypeError, "tags"),
    (lambda db: db.store("c", "semantic", tags=[1]), TypeError, "tags"),
    (lambda db: db.store("c", "semantic", created_at=-1), OverflowError, "created_at"),
    (lambda db: db.store("c", "semantic", created_at=2**64), OverflowError, "created_at"),
    (lambda db: db.store("c", "semantic", created_at=1.5), TypeError, "created_at"),
    (lambda db: db.search([0.1], -1), OverflowError, "k"),
    (lambda db: db.search([0.1], None), TypeError, "k"),
    (lambda db: db.search_text("q", k=None), TypeError, "k"),
    (lambda db: db.search_text("q", k=-3), OverflowError, "k"),
    (lambda db: db.search_multi("not a list"), TypeError, "queries"),
    (lambda db: db.relate("a", "b", "related", "heavy", None, None), TypeError, "weight"),
    (lambda db: db.relate("a", "b", "related", 0.5, None), TypeError, "valid_until"),
    (lambda db: db.get_memory(None), TypeError, "memory_id"),
    (lambda db: db.close(1), TypeError, ""),
    (lambda db: db.rebuild_indexes(None), TypeError, ""),
]


@pytest.mark.parametrize("call,exc,fragment", ARG_ERRORS)
def test_binding_layer_argument_errors(db, call, exc, fragment):
    with pytest.raises(exc) as info:
        call(db)
    assert fragment in str(info.value)


def test_constructor_argument_errors(data_dir):
    cases = [
        (lambda: zp.ZorvaDB(), TypeError, "data_dir"),
        (lambda: zp.ZorvaDB(data_dir, dimension=-1), OverflowError, "dimension"),
        (lambda: zp.ZorvaDB(data_dir, dimension="64"), TypeError, "dimension"),
        (lambda: zp.ZorvaDB(data_dir, embedding_provider=3), TypeError, "embedding_provider"),
        (lambda: zp.CognitionStream(buffer_size=-1), OverflowError, "buffer_size"),
        (lambda: zp.TrajectoryTracker(max_turns=2.0), TypeError, "max_turns"),
        (lambda: zp.PainRegistry(5, 6), TypeError, "positional"),
    ]
    for call, exc, fragment in cases:
        with pytest.raises(exc) as info:
            call()
        assert fragment in str(info.value)
    assert not os.path.exists(data_dir)
