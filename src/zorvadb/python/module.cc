// The extension module _zorvadb_python: multi-phase initialisation whose one
// execution step creates the seven classes, in registration order, as heap
// types bound to this module, and lists them in __all__. Nothing else runs
// at import and the module has no functions.
#include "zorvadb/python/module_state.h"

namespace zorvadb::python {

namespace {

// The member pointer lets one loop reach a class's field in whichever module's state it is given,
// as st->*c.slot.
struct ClassEntry {
  const char* name;
  PyType_Spec* (*spec)();
  PyObject* ModuleState::*slot;
};

// Creation, garbage-collector visits and release all loop over this table, so a type field of
// ModuleState without a row here is never filled, visited or released.
constexpr ClassEntry kClasses[] = {
    {"ZorvaDB", zorvadb_spec, &ModuleState::zorvadb_type},
    {"RecallResult", recall_result_spec, &ModuleState::recall_result_type},
    {"SearchResult", search_result_spec, &ModuleState::search_result_type},
    {"CognitionStream", cognition_stream_spec, &ModuleState::cognition_stream_type},
    {"StreamAlertPy", stream_alert_spec, &ModuleState::stream_alert_type},
    {"TrajectoryTracker", trajectory_tracker_spec, &ModuleState::trajectory_tracker_type},
    {"PainRegistry", pain_registry_spec, &ModuleState::pain_registry_type},
};

ModuleState* get_state(PyObject* module) {
  return static_cast<ModuleState*>(PyModule_GetState(module));
}

// Returns 0, or -1 with a Python error set. Types stored before a failure stay in the state, where
// module_clear releases them.
int module_exec(PyObject* module) {
  if (module == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "module object missing");
    return -1;
  }
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "expected a module object");
    return -1;
  }
  ModuleState* st = get_state(module);
  Ref all(PyList_New(0));
  if (!all) return -1;
  for (const ClassEntry& c : kClasses) {
    PyObject* type = PyType_FromModuleAndSpec(module, c.spec(), nullptr);
    if (type == nullptr) return -1;
    st->*c.slot = type;  // the state keeps one reference
    // The new type arrives with one reference, which the state took; this second one is for
    // PyModule_AddObject to steal. If that call fails, only the second is dropped.
    Py_INCREF(type);
    if (PyModule_AddObject(module, c.name, type) != 0) {  // steals on success
      Py_DECREF(type);
      return -1;
    }
    Ref name(PyUnicode_FromString(c.name));
    if (!name || PyList_Append(all.get(), name.get()) != 0) return -1;
  }
  if (PyModule_AddObject(module, "__all__", all.get()) != 0) return -1;
  // Ownership is given up only after success; on failure the list is still owned here and freed on
  // return.
  all.release();
  return 0;
}

// Py_VISIT skips null slots, uses the parameter names visit and arg, and returns early on a
// nonzero result.
int module_traverse(PyObject* module, visitproc visit, void* arg) {
  ModuleState* st = get_state(module);
  if (st == nullptr) return 0;
  for (const ClassEntry& c : kClasses) Py_VISIT(st->*c.slot);
  return 0;
}

// Can run twice, from the collector and then from module_free: Py_CLEAR nulls each slot, so the
// second pass does nothing.
int module_clear(PyObject* module) {
  ModuleState* st = get_state(module);
  if (st == nullptr) return 0;
  for (const ClassEntry& c : kClasses) Py_CLEAR(st->*c.slot);
  return 0;
}

void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_zorvadb_python",
    "",
    sizeof(ModuleState),
    nullptr,  // no module-level functions
    module_slots,
    module_traverse,
    module_clear,
    module_free,
};

}  // namespace

// PyType_GetModule looks at the exact type, not its bases.
ModuleState* state_of(PyObject* obj) {
  PyObject* module = PyType_GetModule(Py_TYPE(obj));
  if (module == nullptr) return nullptr;
  return get_state(module);
}

}  // namespace zorvadb::python

// Returns only the definition; the interpreter then creates the module and runs module_exec on it.
extern "C" PyMODINIT_FUNC PyInit__zorvadb_python(void) {
  return PyModuleDef_Init(&zorvadb::python::module_def);
}
