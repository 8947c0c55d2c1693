// ZorvaDB.search_expanded: the question-answering search of
// assisted/expanded_search behind the module's method shape. The
// environment (chat settings, ZORVADB_SYNTHESIS_MODEL, ZORVADB_DEBUG) is
// read with the interpreter lock held; the pipeline, whose chat requests may take
// minutes, runs with it released while the shared borrow is held, so close
// from another thread meanwhile waits for it.
//
// Ctrl-C stops the chat request in progress and every later one at once;
// the embedder the pipeline is given refuses once the call is stopped
// (assisted::StoppableEmbedder), so nothing is stored after the interrupt.
#include "zorvadb/assisted/embedder.h"
#include "zorvadb/assisted/expanded_search/expanded_search.h"
#include "zorvadb/assisted/llm_config.h"
#include "zorvadb/python/db_cell.h"
#include "zorvadb/python/module_state.h"

namespace zorvadb::python {

using assisted::build_extraction_config_from_env;
using assisted::env_flag;
using assisted::EnvLookup;
using assisted::ExpandedSearchArgs;
using assisted::process_env;
using assisted::RankedList;
using assisted::search_expanded;
using assisted::synthesis_model_from_env;

PyObject* db_search_expanded(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"query", true}, {"k", false},       {"provider", false},
                                 {"tags", false},  {"tags_or", false}, {"before", false}};
  DbCell* c = cell_of<DbCell>(self);
  if (c == nullptr) return nullptr;
  ExpandedSearchArgs call;
  std::optional<std::string> provider;
  std::optional<bool> tags_or;
  std::optional<Result<extraction::ExtractionConfig, std::string>> config;
  std::optional<std::string> synthesis_model;
  bool debug = false;
  return db_method(
      self, "search_expanded", args, kwargs, params,
      [&](PyObject** a) {
        if (!conv_str(a[0], "query", &call.query) ||
            (a[1] != nullptr && !conv_usize(a[1], "k", &call.k)) ||
            !conv_opt_str(a[2], "provider", &provider) ||
            !conv_opt_str_list(a[3], "tags", &call.tags) ||
            !conv_opt_bool(a[4], "tags_or", &tags_or) ||
            !conv_opt_u64(a[5], "before", &call.before)) {
          return false;
        }
        call.tags_or = tags_or.value_or(false);
        const EnvLookup env = process_env();
        config.emplace(build_extraction_config_from_env(provider, env));
        synthesis_model = synthesis_model_from_env(env);
        debug = env_flag(env, "ZORVADB_DEBUG");
        return true;
      },
      // Runs only once the engine is known to be present: a closed
      // database is reported before the configuration.
      [&](ZorvaDb& db) -> Outcome<RankedList> {
        if (!config->has_value()) return Err(Failure(config->error()));
        const assisted::StoppableEmbedder embedder(*c->embedder);
        return without_secrets(**config, [&]() -> Outcome<RankedList> {
          auto ranked = search_expanded(db, embedder, **config, synthesis_model, call, debug);
          if (!ranked.has_value()) return Err(Failure(ranked.error()));
          return std::move(*ranked);
        });
      },
      [&](const RankedList& ranked) -> PyObject* {
        ModuleState* st = state_of(self);
        if (st == nullptr) return nullptr;
        return build_list(ranked.size(), [&](size_t i) {
          return new_search_result(st, ranked[i].first, ranked[i].second);
        });
      });
}

}  // namespace zorvadb::python
