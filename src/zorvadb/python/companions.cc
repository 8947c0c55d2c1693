// CognitionStream, TrajectoryTracker and PainRegistry: stand-alone use of
// three cognitive components, without a database. Each object owns its
// component; nothing is shared with a ZorvaDB object and nothing is saved.
//
// Their methods hold the interpreter lock throughout (the one-body shapes of
// binding.h): each is a short computation on the object's own component,
// with no file, network or engine to wait on. Holding it also keeps the
// stream's own mutex uncontended: every taker holds the interpreter lock,
// so none can wait for the mutex while another waits for the interpreter.
#include <fmt/format.h>

#include "zorvadb/cognitive/common.h"
#include "zorvadb/cognitive/pain.h"
#include "zorvadb/cognitive/stream.h"
#include "zorvadb/cognitive/trajectory.h"
#include "zorvadb/python/module_state.h"
#include "zorvadb/util/clock.h"
#include "zorvadb/util/uuid.h"

namespace zorvadb::python {

namespace {

using cognitive::DecisionState;
using cognitive::StreamAlert;

// ---- CognitionStream -----------------------------------------------------

// The component guards its own queue, so every method borrows shared.
struct StreamCell {
  // Passes buffer_size on unchanged; the default is chosen in stream_new, so the cell itself has
  // none.
  explicit StreamCell(uint64_t buffer_size) : stream(buffer_size) {}
  BorrowFlag borrow{"CognitionStream"};
  cognitive::CognitionStream stream;
};

// Runs as the type's __new__. The argument is converted before a cell exists, so a bad buffer_size
// leaves nothing half built. CognitionStream() leaves the optional empty and value_or gives 1000;
// buffer_size=50 gives 50. value_or stands in only for a missing size, so a zero that converts
// would reach the stream as zero.
PyObject* stream_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"buffer_size", false}};
  return construct_with_args("CognitionStream", args, kwargs, params,
                             [&](PyObject** a) -> PyObject* {
                               std::optional<uint64_t> size;
                               if (!conv_opt_u64(a[0], "buffer_size", &size)) return nullptr;
                               // Ownership travels in the unique_ptr from here into the Python
                               // object; cell_dealloc<StreamCell> in the slot table is the
                               // matching end of its life.
                               return wrap_cell(type, std::make_unique<StreamCell>(
                                                          size.value_or(1000)));
                             });
}

// The cell is looked up before the arguments are read, because the borrow flag that with_args
// needs lives inside it. The false stands for a shared borrow, even though feeding a token changes
// the queue. A null return means to Python that an exception is set, so each early exit relies on
// the helper before it having set one.
PyObject* stream_feed_token(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"token", true}};
  StreamCell* c = cell_of<StreamCell>(self);
  if (c == nullptr) return nullptr;
  return with_args("feed_token", args, kwargs, params, c->borrow, false,
                   [&](PyObject** a) -> PyObject* {
                     std::string token;
                     if (!conv_str(a[0], "token", &token)) return nullptr;
                     c->stream.feed_token(token);
                     return py_none();
                   });
}

// The alert's Python form: its type name, the memory id and the message.
PyObject* alert_to_py(ModuleState* st, const StreamAlert& alert) {
  // The id text is made once for all kinds of alert. Each branch below moves it away, which is
  // fine because visit runs just one of them.
  std::string id = alert.memory_id().to_string();
  return std::visit(
      [&](const auto& a) -> PyObject* {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, StreamAlert::Contradiction>) {
          return new_stream_alert(st, "contradiction", std::move(id),
                                  fmt::format("AI said: {}; stored: {}", a.ai_said, a.stored));
        } else if constexpr (std::is_same_v<A, StreamAlert::Forgotten>) {
          return new_stream_alert(st, "forgotten", std::move(id), a.text);
        } else if constexpr (std::is_same_v<A, StreamAlert::Correction>) {
          return new_stream_alert(st, "correction", std::move(id),
                                  fmt::format("old: {}; new: {}", a.old_text, a.new_text));
        } else {
          // This last branch takes whatever alternative the three tests above did not name. An
          // alternative added to StreamAlert would compile without complaint and reach Python as
          // "reinforcement" with an empty message, so give it a branch of its own.
          return new_stream_alert(st, "reinforcement", std::move(id), "");
        }
      },
      alert.value);
}

// Converts the whole fact list before the stream is asked anything. With three facts of which the
// second has a malformed id, parse_uuid fails, the call returns null, and check_alerts on the
// stream never runs. The answer is therefore for the full list or there is none.
PyObject* stream_check_alerts(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"known_facts", true}};
  StreamCell* c = cell_of<StreamCell>(self);
  if (c == nullptr) return nullptr;
  return with_args(
      "check_alerts", args, kwargs, params, c->borrow, false, [&](PyObject** a) -> PyObject* {
        std::vector<std::pair<std::string, std::string>> pairs;
        if (!conv_str_pair_list(a[0], "known_facts", &pairs)) return nullptr;
        std::vector<cognitive::StreamFact> facts;
        facts.reserve(pairs.size());
        // The pair is taken by non-const reference so that the fact text can be moved into facts;
        // pairs is not read again after this loop.
        for (auto& [id_text, fact] : pairs) {
          MemoryId id;
          if (!parse_uuid(id_text, &id)) return nullptr;
          facts.emplace_back(id, std::move(fact));
        }
        // alert_to_py needs the module state to build its result objects. It is fetched once,
        // before the check, so a failure here costs no work on the stream.
        ModuleState* st = state_of(self);
        if (st == nullptr) return nullptr;
        std::vector<StreamAlert> alerts = c->stream.check_alerts(facts);
        return build_list(alerts.size(), [&](size_t i) { return alert_to_py(st, alerts[i]); });
      });
}

// Python passes null as the second argument of a METH_NOARGS function, so it stays unnamed and
// without_args is used. The borrow is shared here too, although the call empties the stream.
PyObject* stream_drain_buffer(PyObject* self, PyObject*) {
  StreamCell* c = cell_of<StreamCell>(self);
  if (c == nullptr) return nullptr;
  return without_args(c->borrow, false, [&] { return py_str(c->stream.drain_buffer()); });
}

// The first line of each text, up to the "--" line, is what CPython shows as the method's
// signature; keep it in step with the Param array of the function, which does the real argument
// checking. The entry of nulls ends the table.
PyMethodDef stream_methods[] = {
    {"feed_token", as_cfunction(stream_feed_token), METH_VARARGS | METH_KEYWORDS,
     "feed_token($self, token)\n--\n\n"
     "Feed a single token into the stream buffer.\n\n"
     "Once buffer_size tokens are queued, the oldest moves into the overflow text."},
    {"check_alerts", as_cfunction(stream_check_alerts), METH_VARARGS | METH_KEYWORDS,
     "check_alerts($self, known_facts)\n--\n\n"
     "Check for contradictions and other alerts against known facts.\n\n"
     "known_facts is a list of (memory id, fact text) tuples. Returns a list of\n"
     "StreamAlertPy, at most one per fact, in fact order. The stream keeps its tokens."},
    {"drain_buffer", reinterpret_cast<PyCFunction>(stream_drain_buffer), METH_NOARGS,
     "drain_buffer($self)\n--\n\n"
     "Drain and return the accumulated buffer content.\n\n"
     "Returns the overflow text followed by the queued tokens and empties the stream."},
    {nullptr, nullptr, 0, nullptr},
};

// The new and dealloc slots belong together: stream_new wraps a StreamCell, so dealloc must be the
// StreamCell instance of the template. No init slot is needed, since the object is complete after
// __new__. The zero slot ends the list.
PyType_Slot stream_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(stream_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(cell_dealloc<StreamCell>)},
    {Py_tp_methods, stream_methods},
    {Py_tp_doc, const_cast<char*>("CognitionStream(buffer_size=None)\n--\n\n")},
    {0, nullptr},
};

// The size must be that of CellObject for the same cell type as in the slots, because Python
// allocates the object by it. The immutable flag stops Python code from setting attributes on the
// type, and without the base-type flag the class cannot be subclassed.
PyType_Spec stream_spec = {"_zorvadb_python.CognitionStream", sizeof(CellObject<StreamCell>), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, stream_slots};

// ---- TrajectoryTracker ---------------------------------------------------

struct TrajectoryCell {
  // Unlike the stream's cell, this one relies on the borrow flag to keep writers apart:
  // record_turn takes it exclusively, the two reading methods take it shared.
  explicit TrajectoryCell(uint64_t max_turns) : tracker(max_turns) {}
  BorrowFlag borrow{"TrajectoryTracker"};
  cognitive::TrajectoryTracker tracker;
};

// The decision state named by text, tested in this order; anything else is
// Investigating.
DecisionState decision_state_from(std::string_view text) {
  // Both prefixes include the colon, so "narrowed_to" without one matches nothing and ends as
  // investigating. The comparison is exact in case as well: "Decided" is investigating. The text
  // after the colon is trimmed, so "narrowed_to:  index size " gives narrowed_to("index size").
  constexpr std::string_view kNarrowed = "narrowed_to:";
  constexpr std::string_view kDecided = "decided:";
  if (text == "investigating") return DecisionState::investigating();
  // The bare word carries no decision text, so the word itself is stored as the text. "decided:"
  // with nothing behind it takes the prefix branch instead and yields an empty text.
  if (text == "decided") return DecisionState::decided("decided");
  if (text == "completed") return DecisionState::completed();
  if (text == "interrupted") return DecisionState::interrupted();
  if (text.starts_with(kNarrowed)) {
    return DecisionState::narrowed_to(
        std::string(cognitive::trim_white_space(text.substr(kNarrowed.size()))));
  }
  if (text.starts_with(kDecided)) {
    return DecisionState::decided(
        std::string(cognitive::trim_white_space(text.substr(kDecided.size()))));
  }
  return DecisionState::investigating();
}

// Same construction as stream_new, with 100 turns when max_turns is missing.
PyObject* trajectory_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"max_turns", false}};
  return construct_with_args("TrajectoryTracker", args, kwargs, params,
                             [&](PyObject** a) -> PyObject* {
                               std::optional<uint64_t> max_turns;
                               if (!conv_opt_u64(a[0], "max_turns", &max_turns)) return nullptr;
                               return wrap_cell(type, std::make_unique<TrajectoryCell>(
                                                          max_turns.value_or(100)));
                             });
}

// Takes the exclusive borrow (the true), because the tracker changes. All three arguments are
// converted before the node is built, so a failed conversion leaves the recorded turns as they
// were. Parameter order matters: a[0], a[1] and a[2] follow the Param array.
PyObject* trajectory_record_turn(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {
      {"topic", true}, {"decision_state", true}, {"open_questions", true}};
  TrajectoryCell* c = cell_of<TrajectoryCell>(self);
  if (c == nullptr) return nullptr;
  return with_args("record_turn", args, kwargs, params, c->borrow, true,
                   [&](PyObject** a) -> PyObject* {
                     std::string topic, state;
                     std::vector<std::string> questions;
                     if (!conv_str(a[0], "topic", &topic) ||
                         !conv_str(a[1], "decision_state", &state) ||
                         !conv_str_list(a[2], "open_questions", &questions)) {
                       return nullptr;
                     }
                     cognitive::TrajectoryNode node;
                     node.decision_state = decision_state_from(state);
                     node.topic = std::move(topic);
                     node.open_questions = std::move(questions);
                     // The count held before this turn: it stops growing once
                     // the tracker is full.
                     node.turn_id = c->tracker.turns().size();
                     // The time is that of the call. Python code cannot supply one, so turns
                     // replayed from an old conversation carry the time of the replay.
                     node.timestamp = util::now_micros();
                     c->tracker.record_turn(std::move(node));
                     return py_none();
                   });
}

// A missing text becomes None and not an empty string, so the caller can tell "no turns yet" from
// a text that happens to be empty.
PyObject* trajectory_resume_context(PyObject* self, PyObject*) {
  TrajectoryCell* c = cell_of<TrajectoryCell>(self);
  if (c == nullptr) return nullptr;
  return without_args(c->borrow, false, [&]() -> PyObject* {
    std::optional<std::string> text = c->tracker.get_resume_context();
    return text ? py_str(*text) : py_none();
  });
}

// Only reads the tracker, hence the shared borrow; the result is copied into a new Python list,
// which later turns do not change.
PyObject* trajectory_predict(PyObject* self, PyObject*) {
  TrajectoryCell* c = cell_of<TrajectoryCell>(self);
  if (c == nullptr) return nullptr;
  return without_args(c->borrow, false,
                      [&] { return py_str_list(c->tracker.predict_next_topics()); });
}

PyMethodDef trajectory_methods[] = {
    {"record_turn", as_cfunction(trajectory_record_turn), METH_VARARGS | METH_KEYWORDS,
     "record_turn($self, topic, decision_state, open_questions)\n--\n\n"
     "Record a conversation turn.\n\n"
     "decision_state is \"investigating\", \"decided\", \"completed\", \"interrupted\",\n"
     "\"narrowed_to:<text>\" or \"decided:<text>\"; anything else counts as investigating."},
    {"get_resume_context", reinterpret_cast<PyCFunction>(trajectory_resume_context), METH_NOARGS,
     "get_resume_context($self)\n--\n\n"
     "Get a resume context string for the current conversation trajectory.\n\n"
     "Returns None when no turn has been recorded."},
    {"predict_next_topics", reinterpret_cast<PyCFunction>(trajectory_predict), METH_NOARGS,
     "predict_next_topics($self)\n--\n\n"
     "Predict likely next topics based on the trajectory so far.\n\n"
     "Returns at most three topics."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot trajectory_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(trajectory_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(cell_dealloc<TrajectoryCell>)},
    {Py_tp_methods, trajectory_methods},
    {Py_tp_doc, const_cast<char*>("TrajectoryTracker(max_turns=None)\n--\n\n")},
    {0, nullptr},
};

// Built like stream_spec: size, dealloc slot and trajectory_new must all name TrajectoryCell.
PyType_Spec trajectory_spec = {"_zorvadb_python.TrajectoryTracker",
                               sizeof(CellObject<TrajectoryCell>), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, trajectory_slots};

// ---- PainRegistry --------------------------------------------------------

struct PainCell {
  // As with the tracker, record_pain borrows the registry exclusively and check_triggers borrows
  // it shared.
  explicit PainCell(uint64_t max_warnings) : registry(max_warnings) {}
  BorrowFlag borrow{"PainRegistry"};
  cognitive::PainRegistry registry;
};

// max_warnings is fixed for the life of the object; 5 is used when it is missing.
PyObject* pain_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"max_warnings", false}};
  return construct_with_args("PainRegistry", args, kwargs, params, [&](PyObject** a) -> PyObject* {
    std::optional<uint64_t> max_warnings;
    if (!conv_opt_u64(a[0], "max_warnings", &max_warnings)) return nullptr;
    return wrap_cell(type, std::make_unique<PainCell>(max_warnings.value_or(5)));
  });
}

// Converts and checks everything first, the memory id last, and only then builds the signal, so a
// malformed id records nothing. The memory id is only parsed, not looked up: this object has no
// database, and an id of a memory that does not exist is accepted.
PyObject* pain_record(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {
      {"memory_id", true}, {"intensity", true}, {"triggers", true}, {"description", true}};
  PainCell* c = cell_of<PainCell>(self);
  if (c == nullptr) return nullptr;
  return with_args("record_pain", args, kwargs, params, c->borrow, true,
                   [&](PyObject** a) -> PyObject* {
                     std::string id_text, description;
                     float intensity = 0;
                     std::vector<std::string> triggers;
                     if (!conv_str(a[0], "memory_id", &id_text) ||
                         !conv_f32(a[1], "intensity", &intensity) ||
                         !conv_str_list(a[2], "triggers", &triggers) ||
                         !conv_str(a[3], "description", &description)) {
                       return nullptr;
                     }
                     MemoryId memory_id;
                     if (!parse_uuid(id_text, &memory_id)) return nullptr;
                     cognitive::PainSignal signal;
                     // Each call makes a signal with a new id of its own. Recording the same
                     // memory twice therefore hands the registry two signals with one memory_id,
                     // not an update of the first.
                     signal.id = util::Uuid::new_v4();
                     signal.memory_id = memory_id;
                     signal.triggers = std::move(triggers);
                     signal.description = std::move(description);
                     // The intensity goes in as converted to a 32-bit float; no range is checked
                     // in this method.
                     signal.intensity = intensity;
                     signal.created_at = util::now_micros();
                     // Fixed for every signal recorded from Python; record_pain has no parameter
                     // for it.
                     signal.decay_rate = 0.1f;
                     c->registry.record_pain(std::move(signal));
                     return py_none();
                   });
}

// Works in two steps: the registry first picks and ranks the signals for the keywords, then turns
// that ranking into the text that is returned. Both run under one shared borrow, so no record_pain
// can change the registry between them.
PyObject* pain_check(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"keywords", true}};
  PainCell* c = cell_of<PainCell>(self);
  if (c == nullptr) return nullptr;
  return with_args("check_triggers", args, kwargs, params, c->borrow, false,
                   [&](PyObject** a) -> PyObject* {
                     std::vector<std::string> keywords;
                     if (!conv_str_list(a[0], "keywords", &keywords)) return nullptr;
                     auto ranked = c->registry.get_pain_for_context(keywords);
                     return py_str(c->registry.format_pain_warnings(ranked));
                   });
}

PyMethodDef pain_methods[] = {
    {"record_pain", as_cfunction(pain_record), METH_VARARGS | METH_KEYWORDS,
     "record_pain($self, memory_id, intensity, triggers, description)\n--\n\n"
     "Record a pain signal associated with a memory.\n\n"
     "triggers are the words that bring the signal back in check_triggers."},
    {"check_triggers", as_cfunction(pain_check), METH_VARARGS | METH_KEYWORDS,
     "check_triggers($self, keywords)\n--\n\n"
     "Check if any recorded pain signals match the given keywords.\n\n"
     "Returns one caution line per matching signal, best first, at most\n"
     "max_warnings lines; the empty string when nothing matches."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot pain_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(pain_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(cell_dealloc<PainCell>)},
    {Py_tp_methods, pain_methods},
    {Py_tp_doc, const_cast<char*>("PainRegistry(max_warnings=None)\n--\n\n")},
    {0, nullptr},
};

// Built like stream_spec: size, dealloc slot and pain_new must all name PainCell.
PyType_Spec pain_spec = {"_zorvadb_python.PainRegistry", sizeof(CellObject<PainCell>), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, pain_slots};

}  // namespace

// The specs are local to this source, so these three functions are the way for other code to reach
// them. The pointers refer to static data and must not be freed; they are non-const because
// CPython's type-creation functions take a non-const spec.
PyType_Spec* cognition_stream_spec() { return &stream_spec; }
PyType_Spec* trajectory_tracker_spec() { return &trajectory_spec; }
PyType_Spec* pain_registry_spec() { return &pain_spec; }

}  // namespace zorvadb::python
