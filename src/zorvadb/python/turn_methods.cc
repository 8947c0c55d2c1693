// ZorvaDB.process_turn and the enrichment bookkeeping methods: thin calls
// into the engine's turn pipeline and enrichment state, with the results
// turned into new Python dicts and lists. All of them borrow the object
// shared and release the interpreter lock around the engine call
// (db_method).
#include <mutex>
#include <span>

#include "zorvadb/core/memory.h"
#include "zorvadb/engine/turn.h"
#include "zorvadb/python/db_cell.h"
#include "zorvadb/python/module_state.h"

namespace zorvadb::python {

namespace {

template <class Id>
PyObject* py_id(const Id& id) {
  return py_str(id.to_string());
}

template <class Id>
PyObject* py_opt_id(const std::optional<Id>& id) {
  return id.has_value() ? py_id(*id) : py_none();
}

// A new list of item(x) for every x of items, in order.
template <class T, class F>
PyObject* list_of(std::span<const T> items, F&& item) {
  return build_list(items.size(), [&](size_t i) { return item(items[i]); });
}

PyObject* py_id_list(std::span<const MemoryId> ids) {
  return list_of(ids, [](const MemoryId& id) { return py_id(id); });
}

// The result of one turn; the keys in the order of the result record.
PyObject* turn_result_dict(const ProcessTurnResult& r) {
  Ref context_list(list_of(std::span(r.context), [](const context::ScoredMemory& m) {
    return DictBuilder()
        .set("id", py_id(m.memory.id))
        .set("content", py_str(m.memory.content))
        .set("score", py_f64(m.score))
        .finish();
  }));
  if (!context_list) return nullptr;
  Ref pain(list_of(std::span(r.pain_warnings), [](const PainWarning& w) {
    return DictBuilder()
        .set("signal_id", py_id(w.signal_id))
        .set("intensity", py_f64(w.intensity))
        .set("description", py_str(w.description))
        .finish();
  }));
  if (!pain) return nullptr;
  Ref actions(list_of(std::span(r.detected_actions), [](const DetectedAction& a) {
    return DictBuilder()
        .set("action_type", py_str(a.action_type))
        .set("detail", py_str(a.detail))
        .finish();
  }));
  if (!actions) return nullptr;
  Ref recalls(list_of(std::span(r.proactive_recalls), [](const ProactiveRecall& p) {
    return DictBuilder()
        .set("memory_id", py_id(p.memory_id))
        .set("content", py_str(p.content))
        .set("relevance", py_f64(p.relevance))
        .set("action_type", py_str(p.action_type))
        .finish();
  }));
  if (!recalls) return nullptr;
  return DictBuilder()
      .set("context", context_list.release())
      .set("stored_ids", py_id_list(r.stored_ids))
      .set("episodic_id", py_opt_id(r.episodic_id))
      .set("pain_warnings", pain.release())
      .set("cache_hit", py_bool(r.cache_hit))
      .set("inference_actions", py_u64(r.inference_actions))
      .set("detected_actions", actions.release())
      .set("proactive_recalls", recalls.release())
      .set("correction_id", py_opt_id(r.correction_id))
      .set("sentiment", py_f64(r.sentiment))
      .set("phantom_count", py_u64(r.phantom_count))
      .set("contradiction_count", py_u64(r.contradiction_count))
      .set("predicted_topics", py_str_list(r.predicted_topics))
      .set("facts_extracted", py_u64(r.facts_extracted))
      .set("edges_created", py_u64(r.edges_created))
      .set("delta_added", py_id_list(r.delta_added))
      .set("delta_removed", py_id_list(r.delta_removed))
      .set("enrichment_pending", py_bool(r.enrichment_pending))
      .finish();
}

}  // namespace

PyObject* db_process_turn(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"user_message", true},     {"assistant_response", false},
                                 {"turn_id", false},         {"project_context", false},
                                 {"agent_id", false},        {"session_id", false},
                                 {"user_id", false}};
  DbCell* c = cell_of<DbCell>(self);
  if (c == nullptr) return nullptr;
  ProcessTurnInput input;
  std::optional<std::string> agent_text, user_text;
  return db_method(
      self, "process_turn", args, kwargs, params,
      [&](PyObject** a) {
        // turn_id defaults to 0 when left out; None is refused like any
        // other non-integer.
        return conv_str(a[0], "user_message", &input.user_message) &&
               conv_opt_str(a[1], "assistant_response", &input.assistant_response) &&
               (a[2] == nullptr || conv_u64(a[2], "turn_id", &input.turn_id)) &&
               conv_opt_str(a[3], "project_context", &input.project_context) &&
               conv_opt_str(a[4], "agent_id", &agent_text) &&
               conv_opt_str(a[5], "session_id", &input.session_id) &&
               conv_opt_str(a[6], "user_id", &user_text);
      },
      [&](ZorvaDb& db) -> Outcome<ProcessTurnResult> {
        if (agent_text.has_value()) {
          ZORVA_ASSIGN_OR_RETURN(input.agent_id, uuid_of<AgentId>(*agent_text));
        }
        if (user_text.has_value()) {
          ZORVA_ASSIGN_OR_RETURN(input.user_id, uuid_of<UserId>(*user_text));
        }
        // Held around the engine call, so the tracker's state and the
        // reported delta always belong together; the result is this call's
        // own copy, so the dict is built after the tracker is free again.
        // Taken without the interpreter lock: a turn waiting for another
        // turn's tracker never stops other Python threads. std::mutex has no
        // poisoned state (the tracker is only changed by the engine's
        // update), so there is no "lock poisoned" failure to report.
        std::lock_guard<std::mutex> tracker_lock(c->delta_mu);
        ZORVA_ASSIGN_OR_RETURN(ProcessTurnResult result,
                               db.process_turn(std::move(input), c->delta_tracker));
        return result;
      },
      [](const ProcessTurnResult& result) { return turn_result_dict(result); });
}

// ---- enrichment bookkeeping ---------------------------------------------

PyObject* db_needs_enrichment(PyObject* self, PyObject*) {
  return db_method(
      self, [](ZorvaDb& db) -> Outcome<bool> { return db.needs_enrichment(); },
      [](bool pending) { return py_bool(pending); });
}

PyObject* db_last_enrichment_turn(PyObject* self, PyObject*) {
  return db_method(
      self, [](ZorvaDb& db) -> Outcome<uint64_t> { return db.last_enrichment_turn(); },
      [](uint64_t turn) { return py_u64(turn); });
}

PyObject* db_request_enrichment(PyObject* self, PyObject*) {
  return db_method(
      self,
      [](ZorvaDb& db) -> Outcome<> {
        db.request_enrichment();
        return {};
      },
      [] { return py_none(); });
}

PyObject* db_enrichment_candidates(PyObject* self, PyObject*) {
  return db_method(
      self,
      [](ZorvaDb& db) -> Outcome<std::vector<MemoryNode>> {
        return db.all_enrichment_candidates();
      },
      [](const std::vector<MemoryNode>& candidates) {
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
  uint64_t turn_id = 0;
  return db_method(
      self, "mark_enrichment_complete", args, kwargs, params,
      [&](PyObject** a) { return conv_u64(a[0], "turn_id", &turn_id); },
      [&](ZorvaDb& db) -> Outcome<> {
        db.mark_enrichment_complete(turn_id);
        return {};
      },
      [] { return py_none(); });
}

}  // namespace zorvadb::python
