// The ZorvaDB class: one data directory opened through the engine, the
// embedding provider of the Python layer, and the storage and search
// methods.
//
// The object's cell (db_cell.h) holds, in this order: the engine handle
// (absent after close), the Python side's embedding provider (see
// embedder.h for how the engine gets the same one), and the turn tracker
// under its mutex; the turn and enrichment methods live in turn_methods.cc.
// Every method takes a shared borrow except close, which takes it
// exclusively, so close can never free the engine while another call is
// inside it. All methods here hold the interpreter lock throughout.
#include <cmath>

#include <fmt/format.h>

#include "zorvadb/core/edge.h"
#include "zorvadb/core/memory.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/python/db_cell.h"
#include "zorvadb/python/embedder.h"
#include "zorvadb/python/module_state.h"
#include "zorvadb/util/clock.h"

namespace zorvadb::python {

namespace {

constexpr struct {
  std::string_view name;
  MemoryType type;
} kMemoryTypes[] = {
    {"episodic", MemoryType::Episodic},   {"semantic", MemoryType::Semantic},
    {"procedural", MemoryType::Procedural}, {"anti_pattern", MemoryType::AntiPattern},
    {"reasoning", MemoryType::Reasoning}, {"correction", MemoryType::Correction},
};

constexpr struct {
  std::string_view name;
  EdgeType type;
} kEdgeTypes[] = {
    {"caused", EdgeType::Caused},       {"before", EdgeType::Before},
    {"related", EdgeType::Related},     {"contradicts", EdgeType::Contradicts},
    {"supports", EdgeType::Supports},   {"supersedes", EdgeType::Supersedes},
    {"derived", EdgeType::Derived},     {"part_of", EdgeType::PartOf},
};

bool memory_type_of(const std::string& name, MemoryType* out) {
  for (const auto& t : kMemoryTypes) {
    if (t.name == name) {
      *out = t.type;
      return true;
    }
  }
  raise_runtime("unknown memory type: " + name);
  return false;
}

bool edge_type_of(const std::string& name, EdgeType* out) {
  for (const auto& t : kEdgeTypes) {
    if (t.name == name) {
      *out = t.type;
      return true;
    }
  }
  raise_runtime("unknown edge type: " + name);
  return false;
}

// NaN and infinities have no JSON form and poison every score they touch:
// refused here, with the place named, before the engine sees them.
bool check_finite(std::span<const float> v, const char* what) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (!std::isfinite(v[i])) {
      raise_runtime(fmt::format("{} contains a non-finite value at index {}", what, i));
      return false;
    }
  }
  return true;
}

// k when given, else its default; None is refused like any non-integer.
bool conv_k(PyObject* o, size_t* k) {
  if (o == nullptr) {
    *k = 10;
    return true;
  }
  return conv_usize(o, "k", k);
}

PyObject* search_results(PyObject* self, const ScoredIds& hits) {
  ModuleState* st = state_of(self);
  if (st == nullptr) return nullptr;
  return build_list(hits.size(), [&](size_t i) {
    return new_search_result(st, hits[i].first.to_string(), hits[i].second);
  });
}

// ---- constructor and close -------------------------------------------------

PyObject* db_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"data_dir", true},
                                 {"embedding_provider", false},
                                 {"embedding_api_key", false},
                                 {"embedding_model", false},
                                 {"dimension", false}};
  return construct_with_args("ZorvaDB", args, kwargs, params, [&](PyObject** a) -> PyObject* {
    EmbedderRequest request;
    std::optional<uint64_t> dimension;
    if (!conv_str(a[0], "data_dir", &request.data_dir) ||
        !conv_opt_str(a[1], "embedding_provider", &request.provider) ||
        !conv_opt_str(a[2], "embedding_api_key", &request.api_key) ||
        !conv_opt_str(a[3], "embedding_model", &request.model) ||
        !conv_opt_u64(a[4], "dimension", &dimension)) {
      return nullptr;
    }
    // A path is cut at its first NUL by the system calls: refused before
    // anything (the local model's cache included) touches the disk.
    if (request.data_dir.find('\0') != std::string::npos) {
      return raise_runtime("data_dir contains a NUL character");
    }
    auto chosen = make_embedding_provider(request, process_env());
    if (!chosen.has_value()) return raise_runtime(chosen.error());
    auto db = ZorvaDb::open_with_config(request.data_dir, CognitiveConfig::defaults());
    if (!db.has_value()) return to_pyerr(db.error());
    auto embedder = install_embedders(**db, std::move(*chosen), dimension);
    if (!embedder.has_value()) return to_pyerr(embedder.error());
    auto cell = std::make_unique<DbCell>();
    cell->embedder = std::move(*embedder);
    cell->db = std::move(*db);
    return wrap_cell(type, std::move(cell));
  });
}

PyObject* db_close(PyObject* self, PyObject*) {
  DbCell* c = cell_of<DbCell>(self);
  if (c == nullptr) return nullptr;
  return without_args(c->borrow, true, [&]() -> PyObject* {
    std::unique_ptr<ZorvaDb> db = std::move(c->db);
    if (!db) return py_none();
    // The handle is dropped whatever close returns: the object stays closed.
    Result<> closed = db->close();
    db.reset();
    if (!closed.has_value()) return to_pyerr(closed.error());
    return py_none();
  });
}

// ---- storing, relating, forgetting ----------------------------------------

PyObject* db_store(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"content", true},   {"memory_type", true}, {"embedding", false},
                                 {"agent_id", false}, {"tags", false},       {"created_at", false}};
  DbCell* c = cell_of<DbCell>(self);
  if (c == nullptr) return nullptr;
  return with_args("store", args, kwargs, params, c->borrow, false, [&](PyObject** a) -> PyObject* {
    std::string content, type_name;
    std::optional<std::vector<float>> embedding;
    std::optional<std::string> agent_text;
    std::optional<std::vector<std::string>> tags;
    std::optional<uint64_t> created_at;
    if (!conv_str(a[0], "content", &content) || !conv_str(a[1], "memory_type", &type_name) ||
        !conv_opt_f32_list(a[2], "embedding", &embedding) ||
        !conv_opt_str(a[3], "agent_id", &agent_text) || !conv_opt_str_list(a[4], "tags", &tags) ||
        !conv_opt_u64(a[5], "created_at", &created_at)) {
      return nullptr;
    }
    ZorvaDb* db = open_db(c);
    if (db == nullptr) return nullptr;
    // Without an agent id every store gets an agent of its own.
    AgentId agent = AgentId::generate();
    if (agent_text.has_value() && !parse_uuid(*agent_text, &agent)) return nullptr;
    MemoryType memory_type;
    if (!memory_type_of(type_name, &memory_type)) return nullptr;
    std::vector<float> vector;
    if (embedding.has_value() && !embedding->empty()) {
      if (!check_finite(*embedding, "embedding")) return nullptr;
      vector = std::move(*embedding);
    } else {
      auto embedded = c->embedder->embed(content);
      if (!embedded.has_value()) return to_pyerr(embedded.error());
      vector = std::move(*embedded);
    }
    MemoryNode node = MemoryNode::create(agent, memory_type, std::move(content), std::move(vector));
    if (tags.has_value()) node.tags = std::move(*tags);
    if (created_at.has_value()) {
      node.created_at = *created_at;
      node.accessed_at = *created_at;
      node.valid_from = *created_at;
    }
    const MemoryId id = node.id;
    Result<> stored = db->store(std::move(node));
    if (!stored.has_value()) return to_pyerr(stored.error());
    return py_str(id.to_string());
  });
}

PyObject* db_relate(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"source", true}, {"target", true},     {"edge_type", true},
                                 {"weight", true}, {"valid_from", true}, {"valid_until", true}};
  DbCell* c = cell_of<DbCell>(self);
  if (c == nullptr) return nullptr;
  return with_args("relate", args, kwargs, params, c->borrow, false, [&](PyObject** a) -> PyObject* {
    std::string source_text, target_text, type_name;
    float weight = 0;
    std::optional<uint64_t> valid_from, valid_until;
    if (!conv_str(a[0], "source", &source_text) || !conv_str(a[1], "target", &target_text) ||
        !conv_str(a[2], "edge_type", &type_name) || !conv_f32(a[3], "weight", &weight) ||
        !conv_opt_u64(a[4], "valid_from", &valid_from) ||
        !conv_opt_u64(a[5], "valid_until", &valid_until)) {
      return nullptr;
    }
    ZorvaDb* db = open_db(c);
    if (db == nullptr) return nullptr;
    MemoryEdge edge;
    if (!parse_uuid(source_text, &edge.source) || !parse_uuid(target_text, &edge.target) ||
        !edge_type_of(type_name, &edge.edge_type)) {
      return nullptr;
    }
    if (!std::isfinite(weight)) return raise_runtime("weight is not a finite number");
    edge.weight = weight;
    edge.created_at = util::now_micros();
    edge.valid_from = valid_from;
    edge.valid_until = valid_until;
    Result<> related = db->relate(edge);
    if (!related.has_value()) return to_pyerr(related.error());
    return py_none();
  });
}

PyObject* db_forget(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"memory_id", true}};
  DbCell* c = cell_of<DbCell>(self);
  if (c == nullptr) return nullptr;
  return with_args("forget", args, kwargs, params, c->borrow, false, [&](PyObject** a) -> PyObject* {
    std::string id_text;
    if (!conv_str(a[0], "memory_id", &id_text)) return nullptr;
    ZorvaDb* db = open_db(c);
    if (db == nullptr) return nullptr;
    MemoryId id;
    if (!parse_uuid(id_text, &id)) return nullptr;
    Result<> forgotten = db->forget(id);
    if (!forgotten.has_value()) return to_pyerr(forgotten.error());
    return py_none();
  });
}

PyObject* db_get_memory(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"memory_id", true}};
  DbCell* c = cell_of<DbCell>(self);
  if (c == nullptr) return nullptr;
  return with_args("get_memory", args, kwargs, params, c->borrow, false,
                   [&](PyObject** a) -> PyObject* {
                     std::string id_text;
                     if (!conv_str(a[0], "memory_id", &id_text)) return nullptr;
                     ZorvaDb* db = open_db(c);
                     if (db == nullptr) return nullptr;
                     MemoryId id;
                     if (!parse_uuid(id_text, &id)) return nullptr;
                     auto memory = db->get_memory(id);
                     if (!memory.has_value()) return to_pyerr(memory.error());
                     return DictBuilder()
                         .set("id", py_str(memory->id.to_string()))
                         .set("content", py_str(memory->content))
                         .set("memory_type", py_str(memory_type_name(memory->memory_type)))
                         .set("tags", py_str_list(memory->tags))
                         .set("created_at", py_u64(memory->created_at))
                         .finish();
                   });
}

// ---- recall and search ----------------------------------------------------

PyObject* db_recall(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"query", true}};
  DbCell* c = cell_of<DbCell>(self);
  if (c == nullptr) return nullptr;
  return with_args("recall", args, kwargs, params, c->borrow, false, [&](PyObject** a) -> PyObject* {
    std::string query;
    if (!conv_str(a[0], "query", &query)) return nullptr;
    ZorvaDb* db = open_db(c);
    if (db == nullptr) return nullptr;
    auto window = db->recall(query);
    if (!window.has_value()) return to_pyerr(window.error());
    // The contents in zone and rank order; the window's rendered text is
    // for prompts, not for this result.
    std::string text;
    uint64_t count = 0;
    for (const context::ContextBlock& block : window->blocks) {
      for (const context::ScoredMemory& m : block.memories) {
        if (!text.empty()) text += "\n---\n";
        text += m.memory.content;
        ++count;
      }
    }
    ModuleState* st = state_of(self);
    if (st == nullptr) return nullptr;
    return new_recall_result(st, std::move(text), window->total_tokens, count);
  });
}

PyObject* db_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"embedding", true}, {"k", true}};
  DbCell* c = cell_of<DbCell>(self);
  if (c == nullptr) return nullptr;
  return with_args("search", args, kwargs, params, c->borrow, false, [&](PyObject** a) -> PyObject* {
    std::vector<float> embedding;
    size_t k = 0;
    if (!conv_f32_list(a[0], "embedding", &embedding) || !conv_usize(a[1], "k", &k)) {
      return nullptr;
    }
    ZorvaDb* db = open_db(c);
    if (db == nullptr) return nullptr;
    if (!check_finite(embedding, "embedding")) return nullptr;
    auto hits = db->recall_similar(embedding, k);
    if (!hits.has_value()) return to_pyerr(hits.error());
    return search_results(self, *hits);
  });
}

PyObject* db_search_text(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {
      {"query", true}, {"k", false}, {"tags", false}, {"after", false}, {"before", false}};
  DbCell* c = cell_of<DbCell>(self);
  if (c == nullptr) return nullptr;
  return with_args("search_text", args, kwargs, params, c->borrow, false,
                   [&](PyObject** a) -> PyObject* {
                     std::string query;
                     size_t k = 0;
                     std::optional<std::vector<std::string>> tags;
                     std::optional<uint64_t> after, before;
                     if (!conv_str(a[0], "query", &query) || !conv_k(a[1], &k) ||
                         !conv_opt_str_list(a[2], "tags", &tags) ||
                         !conv_opt_u64(a[3], "after", &after) ||
                         !conv_opt_u64(a[4], "before", &before)) {
                       return nullptr;
                     }
                     ZorvaDb* db = open_db(c);
                     if (db == nullptr) return nullptr;
                     auto vector = c->embedder->embed(query);
                     if (!vector.has_value()) return to_pyerr(vector.error());
                     // A single bound restricts nothing: the range needs both.
                     std::optional<std::pair<uint64_t, uint64_t>> range;
                     if (after.has_value() && before.has_value()) range.emplace(*after, *before);
                     auto hits = db->recall_similar_filtered(*vector, k, std::move(tags), range);
                     if (!hits.has_value()) return to_pyerr(hits.error());
                     return search_results(self, *hits);
                   });
}

PyObject* db_search_multi(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"queries", true}, {"k", false}, {"tags", false}, {"before", false}};
  DbCell* c = cell_of<DbCell>(self);
  if (c == nullptr) return nullptr;
  return with_args("search_multi", args, kwargs, params, c->borrow, false,
                   [&](PyObject** a) -> PyObject* {
                     std::vector<std::string> queries;
                     size_t k = 0;
                     std::optional<std::vector<std::string>> tags;
                     std::optional<uint64_t> before;
                     if (!conv_str_list(a[0], "queries", &queries) || !conv_k(a[1], &k) ||
                         !conv_opt_str_list(a[2], "tags", &tags) ||
                         !conv_opt_u64(a[3], "before", &before)) {
                       return nullptr;
                     }
                     ZorvaDb* db = open_db(c);
                     if (db == nullptr) return nullptr;
                     // One request per query for a hosted provider, in order.
                     std::vector<std::vector<float>> vectors;
                     vectors.reserve(queries.size());
                     for (const std::string& q : queries) {
                       auto v = c->embedder->embed(q);
                       if (!v.has_value()) return to_pyerr(v.error());
                       vectors.push_back(std::move(*v));
                     }
                     std::optional<std::pair<uint64_t, uint64_t>> range;
                     if (before.has_value()) range.emplace(0, *before);
                     std::optional<std::vector<std::string>> texts(std::move(queries));
                     auto hits = db->recall_hybrid_multi(vectors, texts, k, std::move(tags), range);
                     if (!hits.has_value()) return to_pyerr(hits.error());
                     return search_results(self, *hits);
                   });
}

PyObject* db_rebuild_indexes(PyObject* self, PyObject*) {
  DbCell* c = cell_of<DbCell>(self);
  if (c == nullptr) return nullptr;
  return without_args(c->borrow, false, [&]() -> PyObject* {
    ZorvaDb* db = open_db(c);
    if (db == nullptr) return nullptr;
    auto count = db->rebuild_indexes();
    if (!count.has_value()) return to_pyerr(count.error());
    return py_u64(*count);
  });
}

constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

PyMethodDef db_methods[] = {
    {"store", as_cfunction(db_store), kArgs,
     "store($self, content, memory_type, embedding=None, agent_id=None, tags=None, "
     "created_at=None)\n--\n\n"
     "Store a memory and return its UUID string.\n\n"
     "memory_type is one of \"episodic\", \"semantic\", \"procedural\", \"anti_pattern\",\n"
     "\"reasoning\", \"correction\". Without an embedding (or with an empty one) the\n"
     "content is embedded by the database's provider. Without agent_id the memory\n"
     "gets a fresh agent id. created_at (microseconds) also sets accessed_at and\n"
     "valid_from. A duplicate the database skips still returns the new id."},
    {"recall", as_cfunction(db_recall), kArgs,
     "recall($self, query)\n--\n\n"
     "Recall memories using an ZQL query string.\n\n"
     "Returns a RecallResult whose text joins the contents of the context's\n"
     "memories with \"\\n---\\n\"."},
    {"search", as_cfunction(db_search), kArgs,
     "search($self, embedding, k)\n--\n\n"
     "Vector similarity search.\n\n"
     "Returns at most k SearchResult objects, best first."},
    {"search_text", as_cfunction(db_search_text), kArgs,
     "search_text($self, query, k=10, tags=None, after=None, before=None)\n--\n\n"
     "Text-based similarity search using the configured embedding provider.\n\n"
     "tags restricts the results to memories carrying all of them; after and before\n"
     "(microseconds, inclusive) restrict the creation time only when both are given."},
    {"search_multi", as_cfunction(db_search_multi), kArgs,
     "search_multi($self, queries, k=10, tags=None, before=None)\n--\n\n"
     "Multi-query search with Reciprocal Rank Fusion.\n\n"
     "Each query is embedded and recalled on its own; the rankings are fused."},
    {"relate", as_cfunction(db_relate), kArgs,
     "relate($self, source, target, edge_type, weight, valid_from, valid_until)\n--\n\n"
     "Add a typed, weighted edge between two memories.\n\n"
     "edge_type is one of \"caused\", \"before\", \"related\", \"contradicts\", \"supports\",\n"
     "\"supersedes\", \"derived\", \"part_of\". valid_from and valid_until may be None."},
    {"forget", as_cfunction(db_forget), kArgs,
     "forget($self, memory_id)\n--\n\n"
     "Remove a memory by its UUID string.\n\n"
     "Forgetting an id that is not stored succeeds."},
    {"get_memory", as_cfunction(db_get_memory), kArgs,
     "get_memory($self, memory_id)\n--\n\n"
     "Retrieve a memory by its UUID string.\n\n"
     "Returns a dict with the keys id, content, memory_type, tags and created_at."},
    {"process_turn", as_cfunction(db_process_turn), kArgs,
     "process_turn($self, user_message, assistant_response=None, turn_id=0, "
     "project_context=None, agent_id=None, session_id=None, user_id=None)\n--\n\n"
     "Process a conversation turn through the full cognitive pipeline.\n\n"
     "Stores the turn as an episodic memory (\"User: {}\\nAssistant: {}\") and returns a\n"
     "dict with the keys context, stored_ids, episodic_id, pain_warnings, cache_hit,\n"
     "inference_actions, detected_actions, proactive_recalls, correction_id,\n"
     "sentiment, phantom_count, contradiction_count, predicted_topics,\n"
     "facts_extracted, edges_created, delta_added, delta_removed and\n"
     "enrichment_pending. The delta is against the previous process_turn on this\n"
     "object. turn_id drives periodic maintenance (archival every 100th turn,\n"
     "consolidation every 200th); agent_id and user_id are UUID strings."},
    {"close", reinterpret_cast<PyCFunction>(db_close), METH_NOARGS,
     "close($self)\n--\n\n"
     "Flush and close the database.\n\n"
     "Writes every snapshot and releases the directory. A second close does nothing."},
    {"rebuild_indexes", reinterpret_cast<PyCFunction>(db_rebuild_indexes), METH_NOARGS,
     "rebuild_indexes($self)\n--\n\n"
     "Rebuild all indexes from storage.\n\n"
     "Returns the number of memories indexed."},
    {"needs_enrichment", reinterpret_cast<PyCFunction>(db_needs_enrichment), METH_NOARGS,
     "needs_enrichment($self)\n--\n\n"
     "Check if enrichment is pending.\n\n"
     "Always False unless the database's automatic enrichment trigger is on."},
    {"last_enrichment_turn", reinterpret_cast<PyCFunction>(db_last_enrichment_turn),
     METH_NOARGS,
     "last_enrichment_turn($self)\n--\n\n"
     "Get the turn ID of the last completed enrichment.\n\n"
     "0 after opening; not kept across close and reopen."},
    {"request_enrichment", reinterpret_cast<PyCFunction>(db_request_enrichment), METH_NOARGS,
     "request_enrichment($self)\n--\n\n"
     "Manually request enrichment on the next check.\n\n"
     "Sets the pending flag until mark_enrichment_complete clears it."},
    {"enrichment_candidates", reinterpret_cast<PyCFunction>(db_enrichment_candidates),
     METH_NOARGS,
     "enrichment_candidates($self)\n--\n\n"
     "Get episodic memories that need enrichment.\n\n"
     "Returns dicts with the keys id, content, memory_type and created_at, oldest\n"
     "first: every owner's episodic memories not produced by enrichment and created\n"
     "after the last enrichment turn's number."},
    {"mark_enrichment_complete", as_cfunction(db_mark_enrichment_complete), kArgs,
     "mark_enrichment_complete($self, turn_id)\n--\n\n"
     "Mark enrichment as complete at the given turn.\n\n"
     "Sets the last enrichment turn (also to a smaller number) and clears a pending\n"
     "request."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot db_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(db_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(cell_dealloc<DbCell>)},
    {Py_tp_methods, db_methods},
    {Py_tp_doc, const_cast<char*>("ZorvaDB(data_dir, embedding_provider=None, embedding_api_key=None, "
                                  "embedding_model=None, dimension=None)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec db_spec = {"_zorvadb_python.ZorvaDB", sizeof(CellObject<DbCell>), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, db_slots};

}  // namespace

PyType_Spec* zorvadb_spec() { return &db_spec; }

}  // namespace zorvadb::python
