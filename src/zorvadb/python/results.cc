// RecallResult, SearchResult and StreamAlertPy: immutable snapshots with
// read-only attributes and a __repr__, made only by the module's methods.
// Each object owns a copy of its values (a small C++ record allocated before
// the Python object, so a failed allocation never leaves a half-built
// object behind).
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "zorvadb/python/module_state.h"

namespace zorvadb::python {

// Allocates through the type's own tp_alloc slot, with CPython's generic allocator as the
// fallback. The new instance starts zeroed with a reference count of 1 and holds a reference to
// its heap type, which free_instance gives back. A null return means the allocation failed and a
// Python error is set.
PyObject* alloc_instance(PyObject* type) {
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  if (alloc == nullptr) alloc = PyType_GenericAlloc;
  return alloc(tp, 0);
}

// Counterpart of alloc_instance. It frees the object's memory and nothing inside it, so the caller
// must destroy the contents first, as value_dealloc does.
void free_instance(PyObject* self) {
  // Read before the memory goes: the type pointer is stored in the object itself, and the last
  // line still needs it after self is freed.
  PyTypeObject* tp = Py_TYPE(self);
  auto f = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  if (f == nullptr) f = PyObject_Free;
  f(self);
  Py_DECREF(tp);  // heap-type instances own a reference to their type
}

namespace {

// new_recall_result fills this by position, and the two counts share a type, so swapping them
// would still compile but exchange the numbers Python sees.
struct RecallValues {
  std::string text;
  uint64_t total_tokens;
  uint64_t memory_count;
};
struct SearchValues {
  std::string id;
  float score;
};
struct AlertValues {
  std::string alert_type;
  std::string memory_id;
  std::string message;
};

// The Python object: the header and the owned values (never null once the
// module made the object; instances cannot be made any other way).
template <class V>
struct ValueObject {
  PyObject_HEAD
  V* values;
};

// The cast is unchecked: V must be the record type the object was made with. Each getter table
// below belongs to one spec, which keeps the pair matched.
template <class V>
V* values_of(PyObject* o) {
  return reinterpret_cast<ValueObject<V>*>(o)->values;
}

// Deletes the record first because the pointer to it lives in the object's own memory, which
// free_instance then releases.
template <class V>
void value_dealloc(PyObject* self) {
  delete values_of<V>(self);
  free_instance(self);
}

template <class V>
PyObject* make_value_object(PyObject* type, std::unique_ptr<V> values) {
  // While this can fail, the unique_ptr still owns the record, so the early return frees it.
  // Ownership passes to the Python object only after the allocation succeeded, and value_dealloc
  // ends it.
  PyObject* o = alloc_instance(type);
  if (o == nullptr) return nullptr;
  reinterpret_cast<ValueObject<V>*>(o)->values = values.release();
  return o;
}

// Rust-style "{:.4}" of an f32: four decimals of the exact value, and the
// non-finite values spelled as Rust spells them.
std::string format_score(float v) {
  // Tested first because fmt would print "nan" and "inf" on its own. Finite scores get four
  // decimals: 0.5 becomes "0.5000" and 0.87654 becomes "0.8765".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{:.4f}", v);
}

// ---- RecallResult --------------------------------------------------------

PyObject* recall_text(PyObject* self, void*) { return py_str(values_of<RecallValues>(self)->text); }
PyObject* recall_tokens(PyObject* self, void*) {
  return py_u64(values_of<RecallValues>(self)->total_tokens);
}
PyObject* recall_count(PyObject* self, void*) {
  return py_u64(values_of<RecallValues>(self)->memory_count);
}
// Formatting can throw std::bad_alloc, and no C++ exception may cross into the interpreter's C
// code, so it runs inside guarded. The text is left out: 12 tokens and 3 memories print as
// "RecallResult(tokens=12, memories=3)".
PyObject* recall_repr(PyObject* self) {
  const RecallValues* v = values_of<RecallValues>(self);
  return guarded([&] {
    return py_str(
        fmt::format("RecallResult(tokens={}, memories={})", v->total_tokens, v->memory_count));
  });
}

// The null setters make the attributes read-only: assigning one raises AttributeError. The
// all-null row ends the table.
PyGetSetDef recall_getset[] = {
    {"text", recall_text, nullptr,
     "The contents of the recalled memories, in context order, joined by \"\\n---\\n\".", nullptr},
    {"total_tokens", recall_tokens, nullptr, "The context window's estimated token count.",
     nullptr},
    {"memory_count", recall_count, nullptr, "The number of memories in the context window.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot recall_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(value_dealloc<RecallValues>)},
    {Py_tp_getset, recall_getset},
    {Py_tp_repr, reinterpret_cast<void*>(recall_repr)},
    {0, nullptr},
};

// The basic size must be that of ValueObject with the same record type, or the allocation would
// have no room for the values pointer.
PyType_Spec recall_spec = {"_zorvadb_python.RecallResult", sizeof(ValueObject<RecallValues>), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                               Py_TPFLAGS_IMMUTABLETYPE,
                           recall_slots};

// ---- SearchResult --------------------------------------------------------

PyObject* search_id(PyObject* self, void*) { return py_str(values_of<SearchValues>(self)->id); }
// Widening float to double is exact, so a stored 0.1f reads as 0.10000000149011612 in Python,
// while the repr shows 0.1000.
PyObject* search_score(PyObject* self, void*) {
  return py_f64(static_cast<double>(values_of<SearchValues>(self)->score));
}
PyObject* search_repr(PyObject* self) {
  const SearchValues* v = values_of<SearchValues>(self);
  return guarded([&] {
    return py_str(fmt::format("SearchResult(id='{}', score={})", v->id, format_score(v->score)));
  });
}

PyGetSetDef search_getset[] = {
    {"id", search_id, nullptr, "The memory id, hyphenated lower-case.", nullptr},
    {"score", search_score, nullptr, "The recall score (higher is better).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot search_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(value_dealloc<SearchValues>)},
    {Py_tp_getset, search_getset},
    {Py_tp_repr, reinterpret_cast<void*>(search_repr)},
    {0, nullptr},
};

PyType_Spec search_spec = {"_zorvadb_python.SearchResult", sizeof(ValueObject<SearchValues>), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                               Py_TPFLAGS_IMMUTABLETYPE,
                           search_slots};

// ---- StreamAlertPy -------------------------------------------------------

PyObject* alert_type(PyObject* self, void*) {
  return py_str(values_of<AlertValues>(self)->alert_type);
}
PyObject* alert_memory(PyObject* self, void*) {
  return py_str(values_of<AlertValues>(self)->memory_id);
}
PyObject* alert_message(PyObject* self, void*) {
  return py_str(values_of<AlertValues>(self)->message);
}
// The message is left out of the repr, so it has to be read through its attribute.
PyObject* alert_repr(PyObject* self) {
  const AlertValues* v = values_of<AlertValues>(self);
  return guarded([&] {
    return py_str(
        fmt::format("StreamAlert(type='{}', memory_id='{}')", v->alert_type, v->memory_id));
  });
}

PyGetSetDef alert_getset[] = {
    {"alert_type", alert_type, nullptr,
     "\"contradiction\", \"forgotten\", \"correction\" or \"reinforcement\".", nullptr},
    {"memory_id", alert_memory, nullptr, "The id of the memory the alert is about.", nullptr},
    {"message", alert_message, nullptr, "What the alert says (empty for a reinforcement).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot alert_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(value_dealloc<AlertValues>)},
    {Py_tp_getset, alert_getset},
    {Py_tp_repr, reinterpret_cast<void*>(alert_repr)},
    {0, nullptr},
};

PyType_Spec alert_spec = {"_zorvadb_python.StreamAlertPy", sizeof(ValueObject<AlertValues>), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                              Py_TPFLAGS_IMMUTABLETYPE,
                          alert_slots};

}  // namespace

// The specs have internal linkage, so these accessors are how code in other files reaches them.
PyType_Spec* recall_result_spec() { return &recall_spec; }
PyType_Spec* search_result_spec() { return &search_spec; }
PyType_Spec* stream_alert_spec() { return &alert_spec; }

// make_unique reports a failed allocation by throwing, while make_value_object returns null with a
// Python error set. A caller has to be ready for both.
PyObject* new_recall_result(ModuleState* st, std::string text, uint64_t total_tokens,
                            uint64_t memory_count) {
  return make_value_object(st->recall_result_type, std::make_unique<RecallValues>(RecallValues{
                                                       std::move(text), total_tokens,
                                                       memory_count}));
}

PyObject* new_search_result(ModuleState* st, std::string id, float score) {
  return make_value_object(st->search_result_type,
                           std::make_unique<SearchValues>(SearchValues{std::move(id), score}));
}

// All three arguments are strings, so an exchanged pair compiles and mislabels the alert. The
// order is type, memory id, message.
PyObject* new_stream_alert(ModuleState* st, std::string alert_type, std::string memory_id,
                           std::string message) {
  return make_value_object(
      st->stream_alert_type,
      std::make_unique<AlertValues>(
          AlertValues{std::move(alert_type), std::move(memory_id), std::move(message)}));
}

}  // namespace zorvadb::python
