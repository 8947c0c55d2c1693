// ZorvaDB.search_expanded: the question-answering search of
// expanded_search.h behind the module's method shape. The environment (chat
// settings, ZORVADB_SYNTHESIS_MODEL, ZORVADB_DEBUG) is read with the
// interpreter lock held; the pipeline, whose chat requests may take
// minutes, runs with it released while the shared borrow is held, so close
// from another thread meanwhile waits for it.
//
// Ctrl-C stops the chat request in progress and every later one at once.
// The pipeline goes on without a failed request's reply (a failed answer
// check keeps the unchecked answer, which it then stores), so the embedder
// it is given also refuses once the call is stopped: nothing is embedded,
// and so nothing stored, after the interrupt.
#include "zorvadb/extraction/provider.h"
#include "zorvadb/python/db_cell.h"
#include "zorvadb/python/expanded_search.h"
#include "zorvadb/python/llm_config.h"
#include "zorvadb/python/module_state.h"
#include "zorvadb/util/cancel.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb::python {

namespace {

// The embedder, refusing every text once the call is stopped.
class StoppableEmbedder final : public embedding::EmbeddingProvider {
 public:
  explicit StoppableEmbedder(const embedding::EmbeddingProvider& inner) : inner_(inner) {}

  Result<embedding::Embedding> embed(std::string_view text) const override {
    if (util::cancel_requested()) return Err(stopped());
    return inner_.embed(text);
  }
  Result<std::vector<embedding::Embedding>> embed_batch(
      std::span<const std::string_view> texts) const override {
    if (util::cancel_requested()) return Err(stopped());
    return inner_.embed_batch(texts);
  }
  size_t dimensions() const override { return inner_.dimensions(); }
  std::string_view model_name() const override { return inner_.model_name(); }

 private:
  static ZorvaError stopped() { return ZorvaError::Storage("interrupted"); }
  const embedding::EmbeddingProvider& inner_;
};

}  // namespace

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
        synthesis_model = env("ZORVADB_SYNTHESIS_MODEL");
        if (synthesis_model && !util::is_valid_utf8(*synthesis_model)) synthesis_model.reset();
        debug = env_flag(env, "ZORVADB_DEBUG");
        return true;
      },
      // Runs only once the engine is known to be present: a closed
      // database is reported before the configuration.
      [&](ZorvaDb& db) -> Outcome<RankedList> {
        if (!config->has_value()) return Err(Failure(config->error()));
        auto main = extraction::HttpExtractionProvider::create(**config);
        if (!main.has_value()) return Err(Failure(main.error()));
        extraction::ExtractionConfig synth_config = **config;
        if (synthesis_model) synth_config.model = *synthesis_model;
        auto synthesis = extraction::HttpExtractionProvider::create(std::move(synth_config));
        if (!synthesis.has_value()) return Err(Failure(synthesis.error()));
        const StoppableEmbedder embedder(*c->embedder);
        return without_secrets(**config, [&]() -> Outcome<RankedList> {
          auto ranked = search_expanded(db, embedder, *main, *synthesis, call, debug);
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
