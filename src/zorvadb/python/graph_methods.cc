// The ZorvaDB methods over the entity graph: consolidate, resolve_states,
// resolve_entities and build_communities, around the C++ work of
// assisted/graph_ops.h. The environment (debug flag, chat settings) is read with
// the interpreter lock held; the work — graph reads, chat requests one at
// a time, embedding, engine writes — runs with it released and the shared
// borrow held, so close from another thread meanwhile waits for it. Ctrl-C
// stops a chat request and every one after it.
#include <optional>
#include <string>
#include <vector>

#include "zorvadb/assisted/graph_ops.h"
#include "zorvadb/assisted/llm_config.h"
#include "zorvadb/extraction/provider.h"
#include "zorvadb/python/db_cell.h"

namespace zorvadb::python {

using assisted::build_communities;
using assisted::build_extraction_config_from_env;
using assisted::consolidate_gists;
using assisted::env_flag;
using assisted::process_env;
using assisted::resolve_entities;
using assisted::resolve_states;

namespace {

using ConfigResult = Result<extraction::ExtractionConfig, std::string>;

// These methods take no provider argument: ZORVADB_LLM_PROVIDER decides.
ConfigResult chat_config() { return build_extraction_config_from_env(std::nullopt, process_env()); }

Outcome<extraction::HttpExtractionProvider> chat_client(const ConfigResult& config) {
  if (!config.has_value()) return Err(Failure(config.error()));
  auto client = extraction::HttpExtractionProvider::create(*config);
  if (!client.has_value()) return Err(Failure(client.error()));
  return std::move(*client);
}

}  // namespace

PyObject* db_consolidate(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"min_memories", true}};
  DbCell* c = cell_of<DbCell>(self);
  if (c == nullptr) return nullptr;
  uint64_t min_memories = 0;
  bool debug = false;
  std::optional<ConfigResult> config;
  return db_method(
      self, "consolidate", args, kwargs, params,
      [&](PyObject** a) {
        if (!conv_u64(a[0], "min_memories", &min_memories)) return false;
        debug = env_flag(process_env(), "ZORVADB_DEBUG");
        config.emplace(chat_config());
        return true;
      },
      // Runs once the engine is known to be present: a closed database is
      // reported before the provider.
      [&](ZorvaDb& db) -> Outcome<std::vector<MemoryId>> {
        ZORVA_ASSIGN_OR_RETURN(auto chat, chat_client(*config));
        return without_secrets(chat.config(), [&]() -> Outcome<std::vector<MemoryId>> {
          auto ids = consolidate_gists(db, *c->embedder, chat, min_memories, debug);
          if (!ids.has_value()) return Err(Failure(ids.error()));
          return std::move(*ids);
        });
      },
      [](const std::vector<MemoryId>& ids) { return py_id_list(ids); });
}

PyObject* db_resolve_states(PyObject* self, PyObject*) {
  const bool debug = env_flag(process_env(), "ZORVADB_DEBUG");
  return db_method(
      self, [&](ZorvaDb& db) -> Outcome<uint64_t> { return resolve_states(db, debug); },
      [](uint64_t count) { return py_u64(count); });
}

PyObject* db_resolve_entities(PyObject* self, PyObject*) {
  const bool debug = env_flag(process_env(), "ZORVADB_DEBUG");
  return db_method(
      self, [&](ZorvaDb& db) -> Outcome<uint64_t> { return resolve_entities(db, debug); },
      [](uint64_t count) { return py_u64(count); });
}

PyObject* db_build_communities(PyObject* self, PyObject*) {
  DbCell* c = cell_of<DbCell>(self);
  if (c == nullptr) return nullptr;
  bool debug = false;
  std::optional<ConfigResult> config;
  auto work = [&]() -> Outcome<std::vector<MemoryId>> {
    ZORVA_ASSIGN_OR_RETURN(ZorvaDb * db, engine_of(c));
    ZORVA_ASSIGN_OR_RETURN(auto chat, chat_client(*config));
    return without_secrets(chat.config(), [&]() -> Outcome<std::vector<MemoryId>> {
      auto ids = build_communities(*db, *c->embedder, chat, debug);
      if (!ids.has_value()) return Err(Failure(ids.error()));
      return std::move(*ids);
    });
  };
  auto build = [](const std::vector<MemoryId>& ids) { return py_id_list(ids); };
  return without_args(c->borrow, false, [&]() -> PyObject* {
    // The switch comes before everything else, the closed check included.
    if (env_flag(process_env(), "ZORVADB_SKIP_COMMUNITIES")) return PyList_New(0);
    debug = env_flag(process_env(), "ZORVADB_DEBUG");
    config.emplace(chat_config());
    return run_released(work, build);
  });
}

}  // namespace zorvadb::python
