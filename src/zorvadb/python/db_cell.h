// The value a ZorvaDB object owns, shared by the files that define its
// methods: the engine handle (absent after close), the Python side's
// embedding provider, and the turn tracker under its mutex.
#pragma once

#include <memory>
#include <mutex>

#include "zorvadb/context/delta.h"
#include "zorvadb/embedding/provider.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/python/binding.h"

namespace zorvadb::python {

struct DbCell {
  BorrowFlag borrow;
  std::unique_ptr<ZorvaDb> db;
  std::shared_ptr<embedding::EmbeddingProvider> embedder;
  // The previous turn's context ids, handed to the engine's turn pipeline.
  std::mutex delta_mu;
  context::DeltaTracker delta_tracker;
};

// The engine, or nullptr with RuntimeError "database is closed".
inline ZorvaDb* open_db(DbCell* c) {
  if (!c->db) {
    raise_runtime("database is closed");
    return nullptr;
  }
  return c->db.get();
}

// ZorvaDB methods defined in turn_methods.cc.
PyObject* db_process_turn(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* db_needs_enrichment(PyObject* self, PyObject*);
PyObject* db_last_enrichment_turn(PyObject* self, PyObject*);
PyObject* db_request_enrichment(PyObject* self, PyObject*);
PyObject* db_enrichment_candidates(PyObject* self, PyObject*);
PyObject* db_mark_enrichment_complete(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace zorvadb::python
