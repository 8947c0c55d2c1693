// The LLM-assisted ZorvaDB methods ingest, extract, store_extracted and
// run_enrichment, and the entity methods link_entities and entity_memories:
// conversions around the C++ work of assisted/ingest.h and the engine.
// Each converts its arguments (and reads the environment) with the
// interpreter lock held, does the
// work — chat requests that may take minutes, embedding, engine calls —
// with it released, and builds its Python result once it holds it again.
// The shared borrow is held throughout, so close from another thread
// meanwhile waits for the call to end. Ctrl-C stops a call that waits on a
// chat request (see StoppableRelease in binding.h); error texts carry no
// secret of the chat settings (without_secrets).
#include <cmath>

#include <fmt/format.h>

#include "zorvadb/assisted/ingest.h"
#include "zorvadb/assisted/llm_config.h"
#include "zorvadb/engine/enrichment.h"
#include "zorvadb/extraction/cognitive_adapter.h"
#include "zorvadb/extraction/provider.h"
#include "zorvadb/python/db_cell.h"
#include "zorvadb/python/module_state.h"

namespace zorvadb::python {

using assisted::build_extraction_config_from_env;
using assisted::env_flag;
using assisted::extract_conversation;
using assisted::Extraction;
using assisted::IngestResult;
using assisted::kEntityDictConfidence;
using assisted::kTurnDictConfidence;
using assisted::ParsedMemory;
using assisted::process_env;
using assisted::store_extracted;
using assisted::store_ingestion;
using assisted::turn_tags;
using assisted::TurnLine;

using extraction::ExtractedEntity;
using extraction::ExtractedMemory;
using extraction::ExtractionConfig;

namespace {

using ConfigResult = Result<ExtractionConfig, std::string>;

// The environment is read with the interpreter lock held (Python code
// changes it under that lock); a failure is kept and reported in its place
// in the method's order of checks.
ConfigResult config_from_env(const std::optional<std::string>& provider) {
  return build_extraction_config_from_env(provider, process_env());
}

PyObject* extracted_dict(const ExtractedMemory& m) {
  return DictBuilder()
      .set("content", py_str(m.content))
      .set("memory_type", py_str(m.memory_type))
      .set("tags", py_str_list(m.tags))
      .set("context", py_str_list(m.context))
      .set("confidence", py_f64(static_cast<double>(m.confidence)))
      .set("embedding_key", py_str(m.embedding_key()))
      .finish();
}

PyObject* entity_dict(const ExtractedEntity& e) {
  return DictBuilder()
      .set("content", py_str(e.to_content()))
      .set("memory_type", py_str("entity"))
      .set("tags", py_str_list({"entity_type:" + e.entity_type, "entity_name:" + e.name}))
      .set("confidence", py_f64(kEntityDictConfidence))
      .set("embedding_key", py_str(e.embedding_key()))
      .set("entity_attributes", py_str_map(e.attributes))
      .set("entity_name", py_str(e.name))
      .set("entity_type", py_str(e.entity_type))
      .finish();
}

PyObject* turn_dict(const TurnLine& t) {
  return DictBuilder()
      .set("content", py_str(t.content))
      .set("memory_type", py_str("episodic"))
      .set("tags", py_str_list(turn_tags(t)))
      .set("confidence", py_f64(kTurnDictConfidence))
      .set("embedding_key", py_str(t.content))
      .finish();
}

PyObject* extraction_list(const Extraction& ex) {
  const size_t n_mem = ex.accepted.size(), n_ent = ex.entities.size();
  return build_list(n_mem + n_ent + ex.turns.size(), [&](size_t i) {
    if (i < n_mem) return extracted_dict(ex.accepted[i]);
    if (i < n_mem + n_ent) return entity_dict(ex.entities[i - n_mem]);
    return turn_dict(ex.turns[i - n_mem - n_ent]);
  });
}

// One dictionary of store_extracted by its key table; the first value of a
// wrong type fails naming its place ("memories[2]['tags']").
bool read_parsed_memory(PyObject* dict, size_t index, ParsedMemory* m) {
  std::string place;
  auto item = [&](const char* key) {
    place = fmt::format("memories[{}]['{}']", index, key);
    return dict_item(dict, key);
  };
  Ref v;
  if ((v = item("content")) && !conv_str(v.get(), place.c_str(), &m->content)) return false;
  if ((v = item("memory_type")) && !conv_str(v.get(), place.c_str(), &m->memory_type)) return false;
  if ((v = item("tags")) && !conv_str_list(v.get(), place.c_str(), &m->tags)) return false;
  if ((v = item("context")) && !conv_str_list(v.get(), place.c_str(), &m->context)) return false;
  if ((v = item("confidence"))) {
    if (!conv_f32(v.get(), place.c_str(), &m->confidence)) return false;
    // Refused here, before anything is embedded or merged: the batch store
    // would refuse it only after entity merges were written.
    if (!std::isfinite(m->confidence)) {
      raise_runtime("confidence must be finite");
      return false;
    }
  }
  if ((v = item("embedding_key"))) {
    if (!conv_str(v.get(), place.c_str(), &m->embedding_key)) return false;
  } else {
    m->embedding_key = m->content;
  }
  if ((v = item("entity_name")) && !conv_opt_str(v.get(), place.c_str(), &m->entity_name)) return false;
  if ((v = item("entity_type")) && !conv_opt_str(v.get(), place.c_str(), &m->entity_type)) return false;
  if ((v = item("entity_attributes")) &&
      !conv_opt_str_map(v.get(), place.c_str(), &m->entity_attributes)) {
    return false;
  }
  if ((v = item("created_at"))) {
    // A value that is no unsigned integer is passed over, as if absent.
    uint64_t t = 0;
    if (conv_u64(v.get(), place.c_str(), &t)) {
      m->created_at = t;
    } else {
      PyErr_Clear();
    }
  }
  return true;
}

}  // namespace

PyObject* db_ingest(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"conversation", true}, {"provider", false}, {"agent_id", false}};
  DbCell* c = cell_of<DbCell>(self);
  if (c == nullptr) return nullptr;
  std::string conversation;
  std::optional<std::string> provider, agent_text;
  std::optional<ConfigResult> config;
  return db_method(
      self, "ingest", args, kwargs, params,
      [&](PyObject** a) {
        if (!conv_str(a[0], "conversation", &conversation) ||
            !conv_opt_str(a[1], "provider", &provider) ||
            !conv_opt_str(a[2], "agent_id", &agent_text)) {
          return false;
        }
        config.emplace(config_from_env(provider));
        return true;
      },
      // Runs only once the engine is known to be present: a closed
      // database is reported before the configuration.
      [&](ZorvaDb& db) -> Outcome<IngestResult> {
        if (!config->has_value()) return Err(Failure(config->error()));
        return without_secrets(**config, [&]() -> Outcome<IngestResult> {
          auto extracted = extract_conversation(**config, conversation);
          if (!extracted.has_value()) return Err(Failure(extracted.error()));
          auto stored = store_ingestion(db, *c->embedder, *extracted, agent_text);
          if (!stored.has_value()) return Err(Failure(stored.error()));
          return std::move(*stored);
        });
      },
      [](const IngestResult& r) {
        return DictBuilder()
            .set("memories_stored", py_u64(r.stored_ids.size()))
            .set("rejected_low_quality", py_u64(r.rejected_low_quality))
            .set("rejected_duplicate", py_u64(0))
            .set("contradictions", py_u64(0))
            .set("stored_ids", py_id_list(r.stored_ids))
            .finish();
      });
}

PyObject* db_extract(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"conversation", true}, {"provider", false}};
  DbCell* c = cell_of<DbCell>(self);
  if (c == nullptr) return nullptr;
  std::string conversation;
  std::optional<std::string> provider;
  std::optional<ConfigResult> config;
  // No engine is used, so a closed database extracts too.
  return with_args(
      "extract", args, kwargs, params, c->borrow, false,
      [&](PyObject** a) {
        if (!conv_str(a[0], "conversation", &conversation) ||
            !conv_opt_str(a[1], "provider", &provider)) {
          return false;
        }
        config.emplace(config_from_env(provider));
        return true;
      },
      [&]() -> Outcome<Extraction> {
        if (!config->has_value()) return Err(Failure(config->error()));
        return without_secrets(**config, [&]() -> Outcome<Extraction> {
          auto extracted = extract_conversation(**config, conversation);
          if (!extracted.has_value()) return Err(Failure(extracted.error()));
          return std::move(*extracted);
        });
      },
      [](const Extraction& ex) { return extraction_list(ex); });
}

PyObject* db_store_extracted(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"memories", true}, {"agent_id", false}};
  DbCell* c = cell_of<DbCell>(self);
  if (c == nullptr) return nullptr;
  std::vector<Ref> dicts;
  std::optional<std::string> agent_text;
  AgentId agent;
  bool debug = false;
  std::vector<ParsedMemory> parsed;
  return db_method(
      self, "store_extracted", args, kwargs, params,
      [&](PyObject** a) {
        if (!conv_dict_list(a[0], "memories", &dicts) ||
            !conv_opt_str(a[1], "agent_id", &agent_text)) {
          return false;
        }
        // The dictionaries' values are read only on an open database and
        // after the agent id; both checks need no wait, so they run here,
        // where the values can be read. The shared borrow keeps close out.
        if (!c->db) {
          raise_runtime("database is closed");
          return false;
        }
        debug = env_flag(process_env(), "ZORVADB_DEBUG");
        if (agent_text.has_value()) {
          if (!parse_uuid(*agent_text, &agent)) return false;
        } else {
          agent = AgentId::generate();
        }
        parsed.resize(dicts.size());
        for (size_t i = 0; i < dicts.size(); ++i) {
          if (!read_parsed_memory(dicts[i].get(), i, &parsed[i])) return false;
        }
        dicts.clear();  // references are dropped while the lock is held
        return true;
      },
      [&](ZorvaDb& db) -> Outcome<std::vector<MemoryId>> {
        auto ids = store_extracted(db, *c->embedder, agent, std::move(parsed), debug);
        if (!ids.has_value()) return Err(Failure(ids.error()));
        return std::move(*ids);
      },
      [](const std::vector<MemoryId>& ids) {
        return DictBuilder().set("stored_ids", py_id_list(ids)).finish();
      });
}

// ---- enrichment and entities ------------------------------------------------

PyObject* db_run_enrichment(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {
      {"provider", false}, {"current_turn", false}, {"skip_extraction", false}};
  DbCell* c = cell_of<DbCell>(self);
  if (c == nullptr) return nullptr;
  std::optional<std::string> provider;
  uint64_t current_turn = 0;
  bool skip_extraction = false;
  std::optional<ConfigResult> config;
  return db_method(
      self, "run_enrichment", args, kwargs, params,
      [&](PyObject** a) {
        // The defaults apply when left out; None is refused like any other
        // value of the wrong type.
        if (!conv_opt_str(a[0], "provider", &provider) ||
            (a[1] != nullptr && !conv_u64(a[1], "current_turn", &current_turn)) ||
            (a[2] != nullptr && !conv_bool(a[2], "skip_extraction", &skip_extraction))) {
          return false;
        }
        config.emplace(config_from_env(provider));
        return true;
      },
      [&](ZorvaDb& db) -> Outcome<enrichment::EnrichmentResult> {
        if (!config->has_value()) return Err(Failure(config->error()));
        return without_secrets(**config, [&]() -> Outcome<enrichment::EnrichmentResult> {
          auto client = extraction::HttpExtractionProvider::create(**config);
          if (!client.has_value()) return Err(Failure(client.error()));
          extraction::ExtractionLlmJudge judge(std::move(*client));
          // The run's own verdict: it fails only when every chat request
          // failed, and then its candidates stay for the next run.
          auto result = enrichment::run_enrichment(db, **config, *c->embedder, &judge,
                                                   current_turn, skip_extraction);
          if (!result.has_value()) return Err(Failure(result.error()));
          return *result;
        });
      },
      [](const enrichment::EnrichmentResult& r) {
        return DictBuilder()
            .set("memories_stored", py_u64(r.memories_stored))
            .set("edges_created", py_u64(r.edges_created))
            .set("entities_extracted", py_u64(r.entities_extracted))
            .set("duplicates_skipped", py_u64(r.duplicates_skipped))
            .set("contradictions_found", py_u64(r.contradictions_found))
            .set("sync_linked", py_u64(r.sync_linked))
            .set("llm_linked", py_u64(r.llm_linked))
            .set("communities_created", py_u64(r.communities_created))
            .set("user_model_updated", py_bool(r.user_model_updated))
            .finish();
      });
}

PyObject* db_link_entities(PyObject* self, PyObject*) {
  return db_method(
      self,
      [](ZorvaDb& db) -> Outcome<EntityLinkCounts> {
        ZORVA_ASSIGN_OR_RETURN(EntityLinkCounts counts, db.link_entities());
        return counts;
      },
      [](const EntityLinkCounts& counts) {
        return DictBuilder()
            .set("linked", py_u64(counts.linked))
            .set("ambiguous", py_u64(counts.ambiguous))
            .set("edges_created", py_u64(counts.edges))
            .finish();
      });
}

PyObject* db_entity_memories(PyObject* self, PyObject*) {
  return db_method(
      self, [](ZorvaDb& db) -> Outcome<std::vector<MemoryNode>> { return db.entity_memories(); },
      [](const std::vector<MemoryNode>& memories) {
        return build_list(memories.size(), [&](size_t i) { return memory_dict(memories[i]); });
      });
}

}  // namespace zorvadb::python
