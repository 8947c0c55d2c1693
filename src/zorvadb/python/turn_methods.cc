// The enrichment bookkeeping methods of ZorvaDB: thin calls into the
// engine's enrichment state, with the results turned into new Python values.
// All of them borrow the object shared and hold the interpreter lock
// throughout.
#include <span>

#include "zorvadb/core/memory.h"
#include "zorvadb/python/db_cell.h"
#include "zorvadb/python/module_state.h"

namespace zorvadb::python {

namespace {

template <class Id>
PyObject* py_id(const Id& id) {
  return py_str(id.to_string());
}

// A new list of item(x) for every x of items, in order.
template <class T, class F>
PyObject* list_of(std::span<const T> items, F&& item) {
  return build_list(items.size(), [&](size_t i) { return item(items[i]); });
}

// Shape of the methods without parameters: shared borrow, engine present,
// then body(engine).
template <class F>
PyObject* with_engine(PyObject* self, F&& body) {
  DbCell* c = cell_of<DbCell>(self);
  if (c == nullptr) return nullptr;
  return without_args(c->borrow, false, [&]() -> PyObject* {
    ZorvaDb* db = open_db(c);
    if (db == nullptr) return nullptr;
    return body(*db);
  });
}

}  // namespace

// ---- enrichment bookkeeping ---------------------------------------------

PyObject* db_needs_enrichment(PyObject* self, PyObject*) {
  return with_engine(self, [](ZorvaDb& db) { return py_bool(db.needs_enrichment()); });
}

PyObject* db_last_enrichment_turn(PyObject* self, PyObject*) {
  return with_engine(self, [](ZorvaDb& db) { return py_u64(db.last_enrichment_turn()); });
}

PyObject* db_request_enrichment(PyObject* self, PyObject*) {
  return with_engine(self, [](ZorvaDb& db) {
    db.request_enrichment();
    return py_none();
  });
}

PyObject* db_enrichment_candidates(PyObject* self, PyObject*) {
  return with_engine(self, [](ZorvaDb& db) {
    const std::vector<MemoryNode> candidates = db.all_enrichment_candidates();
    return list_of(std::span(candidates), [](const MemoryNode& m) {
      return DictBuilder()
          .set("id", py_id(m.id))
          .set("content", py_str(m.content))
          .set("memory_type", py_str(memory_type_name(m.memory_type)))
          .set("created_at", py_u64(m.created_at))
          .finish();
    });
  });
}

PyObject* db_mark_enrichment_complete(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"turn_id", true}};
  DbCell* c = cell_of<DbCell>(self);
  if (c == nullptr) return nullptr;
  return with_args("mark_enrichment_complete", args, kwargs, params, c->borrow, false,
                   [&](PyObject** a) -> PyObject* {
                     uint64_t turn_id = 0;
                     if (!conv_u64(a[0], "turn_id", &turn_id)) return nullptr;
                     ZorvaDb* db = open_db(c);
                     if (db == nullptr) return nullptr;
                     db->mark_enrichment_complete(turn_id);
                     return py_none();
                   });
}

}  // namespace zorvadb::python
