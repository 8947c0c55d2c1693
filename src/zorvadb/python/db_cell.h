// The value a ZorvaDB object owns, shared by the files that define its
// methods: the engine handle (absent after close), the Python side's
// embedding provider, and the turn tracker under its mutex; and the one
// shape all of those methods share.
//
// Lock order: the object's borrow, then delta_mu (taken only with the
// interpreter lock released, so a thread waiting for it never holds the
// interpreter), then whatever the engine takes inside. No method waits for
// a C++ lock while it holds the interpreter lock (the borrow flag's own
// mutex is only ever held for a moment, or inside a wait that releases it).
#pragma once

#include <memory>
#include <mutex>
#include <type_traits>

#include "zorvadb/context/delta.h"
#include "zorvadb/embedding/provider.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/extraction/config.h"
#include "zorvadb/extraction/secrets.h"
#include "zorvadb/python/binding.h"
#include "zorvadb/python/module_state.h"

namespace zorvadb::python {

struct DbCell {
  BorrowFlag borrow{"ZorvaDB"};
  std::unique_ptr<ZorvaDb> db;
  std::shared_ptr<embedding::EmbeddingProvider> embedder;
  // The previous turn's context ids, handed to the engine's turn pipeline.
  std::mutex delta_mu;
  context::DeltaTracker delta_tracker;
};

// The engine, or the failure "database is closed". Safe without the
// interpreter lock: the caller's shared borrow keeps close (exclusive) from
// taking the handle meanwhile.
inline Outcome<ZorvaDb*> engine_of(DbCell* c) {
  if (!c->db) return Err(Failure("database is closed"));
  return c->db.get();
}

// The shape of every ZorvaDB method that uses the engine: arguments split,
// shared borrow, convert(given) with the interpreter lock held, then
// work(ZorvaDb&) -> Outcome<T> with the lock released once the engine is
// known to be present, then build(T&) with the lock held again (see
// with_args in binding.h for what each stage may do).
template <size_t N, class Convert, class Work, class Build>
PyObject* db_method(PyObject* self, const char* method, PyObject* args, PyObject* kwargs,
                    const Param (&params)[N], Convert&& convert, Work&& work, Build&& build) {
  DbCell* c = cell_of<DbCell>(self);
  if (c == nullptr) return nullptr;
  auto engine_work = [&]() -> std::invoke_result_t<Work&, ZorvaDb&> {
    ZORVA_ASSIGN_OR_RETURN(ZorvaDb * db, engine_of(c));
    return work(*db);
  };
  return with_args(method, args, kwargs, params, c->borrow, false, convert, engine_work, build);
}

// The same for a method without parameters.
template <class Work, class Build>
PyObject* db_method(PyObject* self, Work&& work, Build&& build) {
  DbCell* c = cell_of<DbCell>(self);
  if (c == nullptr) return nullptr;
  auto engine_work = [&]() -> std::invoke_result_t<Work&, ZorvaDb&> {
    ZORVA_ASSIGN_OR_RETURN(ZorvaDb * db, engine_of(c));
    return work(*db);
  };
  return without_args(c->borrow, false, engine_work, build);
}

// The work of an LLM-assisted method, its failure text cleared of the chat
// settings' secrets: the last guard for texts made from a reply beyond the
// chat client (a parse error quoting the reply, say), which redacts its own.
template <class Work>
std::invoke_result_t<Work&> without_secrets(const extraction::ExtractionConfig& config, Work&& work) {
  auto out = work();
  if (!out.has_value() && !out.error().out_of_memory) {
    out.error().text = extraction::SecretRedactor(config).redact(out.error().text);
  }
  return out;
}

// ZorvaDB methods defined in turn_methods.cc.
PyObject* db_process_turn(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_needs_enrichment(PyObject* self, PyObject*);
PyObject* db_last_enrichment_turn(PyObject* self, PyObject*);
PyObject* db_request_enrichment(PyObject* self, PyObject*);
PyObject* db_enrichment_candidates(PyObject* self, PyObject*);
PyObject* db_mark_enrichment_complete(PyObject* self, PyObject* args, PyObject* kwargs);

// ZorvaDB methods defined in llm_methods.cc.
PyObject* db_ingest(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_extract(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_store_extracted(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_link_entities(PyObject* self, PyObject*);
PyObject* db_entity_memories(PyObject* self, PyObject*);
PyObject* db_run_enrichment(PyObject* self, PyObject* args, PyObject* kwargs);

// ZorvaDB method defined in search_methods.cc.
PyObject* db_search_expanded(PyObject* self, PyObject* args, PyObject* kwargs);

// ZorvaDB methods defined in graph_methods.cc.
PyObject* db_consolidate(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_resolve_states(PyObject* self, PyObject*);
PyObject* db_resolve_entities(PyObject* self, PyObject*);
PyObject* db_build_communities(PyObject* self, PyObject*);

// The dict of get_memory: id, content, memory_type, tags, created_at.
PyObject* memory_dict(const MemoryNode& memory);

// The ids as a list of their texts.
PyObject* py_id_list(const std::vector<MemoryId>& ids);

}  // namespace zorvadb::python
