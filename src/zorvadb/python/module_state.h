// The module's state: the type objects of its seven classes, created by the
// execution step of multi-phase initialisation. Methods reach it through
// their own type (PyType_GetModule), so nothing lives in C++ globals and
// sub-interpreters each get their own types.
#pragma once

#include <memory>
#include <string>

#include "zorvadb/core/types.h"
#include "zorvadb/python/binding.h"

namespace zorvadb::python {

struct ModuleState {
  PyObject* zorvadb_type = nullptr;
  PyObject* recall_result_type = nullptr;
  PyObject* search_result_type = nullptr;
  PyObject* cognition_stream_type = nullptr;
  PyObject* stream_alert_type = nullptr;
  PyObject* trajectory_tracker_type = nullptr;
  PyObject* pain_registry_type = nullptr;
};

// The state of the module that defined obj's type; nullptr with an error set
// when there is none.
ModuleState* state_of(PyObject* obj);

// Registration data of each class (defined beside the class).
PyType_Spec* zorvadb_spec();
PyType_Spec* recall_result_spec();
PyType_Spec* search_result_spec();
PyType_Spec* cognition_stream_spec();
PyType_Spec* stream_alert_spec();
PyType_Spec* trajectory_tracker_spec();
PyType_Spec* pain_registry_spec();

// Result objects, made only by the module's methods.
PyObject* new_recall_result(ModuleState* st, std::string text, uint64_t total_tokens,
                            uint64_t memory_count);
PyObject* new_search_result(ModuleState* st, std::string id, float score);
PyObject* new_stream_alert(ModuleState* st, std::string alert_type, std::string memory_id,
                           std::string message);

// The module's one identifier parser: the four standard UUID text forms;
// otherwise the failure "invalid UUID: {the parser's description}". Needs
// no interpreter lock.
template <class Id>
Outcome<Id> uuid_of(const std::string& text) {
  auto id = Id::from_str(text);
  if (!id.has_value()) return Err(Failure("invalid UUID: " + id.error()));
  return *id;
}

// uuid_of for code that holds the interpreter lock: RuntimeError and false
// on failure.
template <class Id>
bool parse_uuid(const std::string& text, Id* out) {
  Outcome<Id> id = uuid_of<Id>(text);
  if (!id.has_value()) {
    raise_failure(id.error());
    return false;
  }
  *out = *id;
  return true;
}

// Allocates an instance of a heap type through its tp_alloc slot (also for
// types that Python code cannot instantiate).
PyObject* alloc_instance(PyObject* type);
// Frees an instance of a heap type and drops the instance's type reference.
void free_instance(PyObject* self);

// The Python object of a class that owns one C++ value (its "cell": the
// borrow flag and the wrapped component). The cell is made before the
// object, so a failed allocation never leaves a half-built object.
template <class Cell>
struct CellObject {
  PyObject_HEAD
  Cell* cell;
};

// The object's cell, or nullptr with RuntimeError set (an object that did
// not come from its constructor).
template <class Cell>
Cell* cell_of(PyObject* self) {
  Cell* c = reinterpret_cast<CellObject<Cell>*>(self)->cell;
  if (c == nullptr) raise_runtime("object is not initialised");
  return c;
}

template <class Cell>
void cell_dealloc(PyObject* self) {
  delete reinterpret_cast<CellObject<Cell>*>(self)->cell;
  free_instance(self);
}

template <class Cell>
PyObject* wrap_cell(PyTypeObject* type, std::unique_ptr<Cell> cell) {
  PyObject* o = alloc_instance(reinterpret_cast<PyObject*>(type));
  if (o == nullptr) return nullptr;
  reinterpret_cast<CellObject<Cell>*>(o)->cell = cell.release();
  return o;
}

}  // namespace zorvadb::python
