// Hybrid recall: fused index candidates filtered by contradiction,
// supersession, owner and validity, decay-blended, project-penalised,
// optionally reranked and diversified.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "zorvadb/core/text.h"
#include "zorvadb/engine/engine_util.h"
#include "zorvadb/engine/mmr.h"
#include "zorvadb/engine/relevance.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/graph/manager.h"
#include "zorvadb/index/manager.h"
#include "zorvadb/storage/engine.h"
#include "zorvadb/util/log.h"
#include "zorvadb/util/prefetch.h"

namespace zorvadb {

using engine_util::now_us;
using engine_util::score_before;
using engine_util::valid_at;

size_t ZorvaDb::fetch_cap(size_t n) const {
  // Nothing is fetched beyond what the indexes can hold, so a caller's k
  // never sizes an allocation.
  return std::min(n, index_manager_->temporal().size());
}

std::vector<float> ZorvaDb::relevance_of(std::span<const float> query,
                                         std::optional<std::string_view> query_text,
                                         const ScoredIds& hits) const {
  std::vector<float> fused(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) fused[i] = hits[i].second;
  fused = relevance::scaled(fused);
  if (hits.empty()) return fused;
  // How near each hit is, by each measure the search used: the cosine of
  // its indexed vector with the query vector, and its BM25 score for the
  // query text. The fused rank leaves both out.
  std::vector<float> sims;
  if (!query.empty()) {
    sims.assign(hits.size(), NAN);
    index_manager_->hnsw().read([&](const index::HnswInner& in) {
      std::vector<std::span<const float>> vectors;
      std::vector<size_t> of;
      vectors.reserve(hits.size());
      of.reserve(hits.size());
      for (size_t i = 0; i < hits.size(); ++i) {
        const auto at = in.index_of(hits[i].first);
        if (!at.has_value() || in.is_deleted(*at)) continue;
        const auto v = in.node_vector(*at);
        if (v.size() != query.size()) continue;
        vectors.push_back(v);
        of.push_back(i);
      }
      std::vector<float> cosines(vectors.size());
      cosine_similarities(query, vectors, cosines);
      for (size_t k = 0; k < of.size(); ++k) sims[of[k]] = cosines[k];
      return 0;
    });
    if (std::all_of(sims.begin(), sims.end(), [](float x) { return std::isnan(x); })) sims.clear();
  }
  std::vector<float> texts;
  if (query_text.has_value() && !query_text->empty() && index_manager_->bm25().doc_count() > 0) {
    const index::IdSet among = [&] {
      index::IdSet set;
      set.reserve(hits.size());
      for (const auto& hit : hits) set.insert(hit.first);
      return set;
    }();
    std::unordered_map<MemoryId, float> bm25;
    for (const auto& [id, score] : index_manager_->bm25().search_impl(*query_text, hits.size(), &among)) {
      bm25.emplace(id, score);
    }
    if (!bm25.empty()) {
      texts.resize(hits.size());
      for (size_t i = 0; i < hits.size(); ++i) {
        auto it = bm25.find(hits[i].first);
        texts[i] = it == bm25.end() ? 0.0f : it->second;
      }
      texts = relevance::scaled(texts);
    }
  }
  if (sims.empty() && texts.empty()) return fused;
  std::vector<float> out(hits.size());
  if (!sims.empty()) {
    std::vector<float> scaled = relevance::scaled(sims);
    for (size_t i = 0; i < hits.size(); ++i) {
      // A hit without a vector of the query's length keeps its place in
      // the fused list on this measure.
      out[i] = std::isnan(sims[i]) ? fused[i] : scaled[i];
    }
  }
  if (!texts.empty()) {
    // Both measures count alike, as both lists do in the fusion.
    for (size_t i = 0; i < hits.size(); ++i) {
      out[i] = sims.empty() ? texts[i] : 0.5f * out[i] + 0.5f * texts[i];
    }
    out = relevance::scaled(out);
  }
  return out;
}

namespace {

// Owners with at most this many memories are searched through a set of
// their ids whatever the store's size.
constexpr size_t kOwnerSetMax = 4096;
// Up to this many memories of other owners, a scope's walk refuses them by
// a list, looked up once each, rather than asking about every node it
// meets (a walk meets some thousands).
constexpr size_t kRefusedListMax = 1024;

struct Candidate {
  MemoryId id;
  float score;
  std::optional<std::string> content;
  std::optional<std::vector<float>> embedding;
};

}  // namespace

ScoredIds ZorvaDb::fused_search(std::span<const float> embedding,
                                std::optional<std::string_view> query_text, size_t k,
                                const RecallFilter& filter) const {
  const bool rerank = reranker_ != nullptr && query_text.has_value() && !query_text->empty();
  const bool mmr_on = config_.mmr_lambda < 1.0f;
  const size_t factor =
      (rerank || mmr_on) ? static_cast<size_t>(std::max<uint64_t>(config_.recall_overfetch, 1)) : 3;
  const size_t fetch = fetch_cap(engine_util::saturating_mul(k, factor));

  // The same search with no index change since has the same answer.
  const SearchMemo::Key key{embedding,     query_text, &filter.tags, filter.tags_or,
                            filter.created_range, fetch, &filter.excluded_tags,
                            filter.agent_id, filter.user_id};
  const SearchMemo::Generations generations = searches_.generations();
  if (auto kept = searches_.find(key, generations)) return std::move(*kept);
  ScoredIds hits;
  if (!filter.agent_id.has_value() && !filter.user_id.has_value()) {
    hits = index_manager_->hybrid_search_with_query_mode(embedding, query_text, filter.tags,
                                                         filter.tags_or, filter.created_range,
                                                         fetch, filter.excluded_tags);
  } else {
    // The owner's memories are searched, not the store: a search of the
    // whole store would leave an owner of many few of its own.
    ensure_owner_index();
    const OwnerIndex::Scope scope{filter.agent_id, filter.user_id};
    hits = owners_.with_read([&](const OwnerIndex::View& view) {
      index::AllowedIds allowed;
      std::unordered_set<MemoryId> ids;
      std::optional<std::vector<MemoryId>> refused;
      // A set is worth making for an owner holding a small share of the
      // store; a large one is tested memory by memory during the search.
      // An owner sharing the store with few others: the vector search
      // refuses their memories by list (and checks its answer for memories
      // being stored, indexed before their owner is held); the text search
      // has no use for the list. In a small store, where a set would be
      // made, such an owner's vector-only search takes the list too: its
      // exact scan then reads the index front to back, where a set of most
      // of the store would cost a node per id to build and a lookup per id
      // to scan.
      const size_t bound = view.upper_bound(scope);
      const bool small_share =
          bound <= kOwnerSetMax || bound <= index_manager_->temporal().size() / 8;
      const bool vector_only = (!query_text.has_value() || query_text->empty()) &&
                               !filter.tags.has_value() && !filter.created_range.has_value() &&
                               (!filter.excluded_tags.has_value() || filter.excluded_tags->empty());
      // Beside a set, the list is asked for only where it is the shorter:
      // the count is told from the postings before any id is listed.
      if (!embedding.empty() && !small_share) {
        refused = view.refused(scope, kRefusedListMax);
      } else if (!embedding.empty() && vector_only && bound > 0) {
        refused = view.refused(scope, std::min(kRefusedListMax, bound - 1));
      }
      if (small_share && !refused.has_value()) {
        ids = view.matching(scope);
        allowed.ids = &ids;
      } else {
        allowed.pred = [&](const MemoryId& id) { return view.admits(id, scope); };
        if (refused.has_value()) allowed.refused_only = *refused;
      }
      return index_manager_->hybrid_search_with_query_mode(
          embedding, query_text, filter.tags, filter.tags_or, filter.created_range, fetch,
          filter.excluded_tags, &allowed);
    });
  }
  searches_.keep(key, generations, hits);
  return hits;
}

Result<ScoredIds> ZorvaDb::recall_hybrid_scoped_at_mode(std::span<const float> embedding,
                                                        std::optional<std::string_view> query_text,
                                                        size_t k, uint64_t at,
                                                        const RecallFilter& filter) const {
  const auto started = std::chrono::steady_clock::now();
  ZORVA_ASSIGN_OR_RETURN(ScoredIds result, recall_unsampled(embedding, query_text, k, at, filter));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const uint64_t sample = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  uint64_t avg = recall_latency_us_.load(std::memory_order_relaxed);
  uint64_t next;
  do {
    next = avg == 0 ? sample : (sample + 7 * avg) / 8;
  } while (!recall_latency_us_.compare_exchange_weak(avg, next, std::memory_order_relaxed));
  return result;
}

Result<ScoredIds> ZorvaDb::recall_unsampled(std::span<const float> embedding,
                                            std::optional<std::string_view> query_text, size_t k,
                                            uint64_t at, const RecallFilter& filter) const {
  ZORVA_LOG(DEBUG, "zorvadb", "Recall hybrid, k={}, at={}, bm25={}, tags_or={}", k, at,
            query_text.has_value(), filter.tags_or);
  // A query of another length than the stored vectors would find nothing
  // and say nothing: refused as a store of it would be.
  if (!embedding.empty() && embedding_dim_ != 0 && embedding.size() != embedding_dim_) {
    return Err(ZorvaError::DimensionMismatch(embedding.size(), embedding_dim_));
  }
  ScoredIds result;
  if (k == 0) return result;

  std::optional<std::string> project_tag;
  if (filter.project.has_value() && !filter.project->empty()) {
    project_tag = "scope:project:" + *filter.project;
  }
  const bool rerank = reranker_ != nullptr && query_text.has_value() && !query_text->empty();
  const bool mmr_on = config_.mmr_lambda < 1.0f;
  ScoredIds hits = fused_search(embedding, query_text, k, filter);
  // With the decay blend, each hit starts from its relevance within this
  // list; without it, from the fused score as the indexes gave it.
  std::vector<float> start_scores(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) start_scores[i] = hits[i].second;
  if (config_.decay_in_recall) start_scores = relevance_of(embedding, query_text, hits);

  // Owner, validity, decay blend and project penalty of one memory; false
  // when it is dropped. Tags are its tags, or just its project tags.
  auto passes = [&](const auto& m, const std::vector<std::string>& tags, float* score) {
    if (filter.agent_id.has_value() && !m.agent_id.is_nil() && m.agent_id != *filter.agent_id) {
      return false;
    }
    if (filter.user_id.has_value() && !m.user_id.is_nil() && m.user_id != *filter.user_id) {
      return false;
    }
    if (!valid_at(m.valid_from, m.valid_until, at)) return false;
    if (config_.decay_in_recall) {
      const float decayed =
          decay_engine_.compute_decay(m.salience, m.accessed_at, m.access_count, at);
      *score = relevance::blend(*score, decayed);
    }
    if (project_tag.has_value()) {
      const bool other_project = std::any_of(tags.begin(), tags.end(), [&](const auto& t) {
        return t.starts_with("scope:project:") && t != *project_tag;
      });
      if (other_project) *score *= 1.0f - config_.project_scope_penalty;
    }
    return true;
  };

  std::vector<Candidate> candidates;
  candidates.reserve(hits.size());
  {
    // Held for the lookups only: a writer of the graph or the page map
    // need not wait for the record loads and the ranking below.
    std::optional<graph::GraphReadGuard> guard(graph_->read_graph());
    std::shared_lock map_lock(page_map_mu_);
    // A graph without edges drops nothing: its lookups are skipped.
    const bool any_edges =
        !(*guard)->csc().col_indices.empty() || !(*guard)->delta_edges().empty();
    // Every hit is looked up in the graph, the page map and the field
    // table, each lookup a likely cache miss: their buckets are touched
    // first, and the field table is read under one hold of its lock.
    if (any_edges) {
      const graph::CsrGraph& g = **guard;
      util::touch_buckets(g.id_to_idx(), hits, [](const auto& hit) -> const MemoryId& {
        return hit.first;
      });
      for (const auto& hit : hits) g.prefetch_incoming(hit.first, false);
      for (const auto& hit : hits) g.prefetch_incoming(hit.first, true);
    }
    util::touch_buckets(page_map_, hits, [](const auto& hit) -> const MemoryId& {
      return hit.first;
    });
    // The hits that a contradiction or supersession does not drop, each
    // with its page when it has one.
    struct Pending {
      size_t hit;
      std::optional<PageId> page;
      bool known = false;
      bool keep = false;
      float score = 0.0f;
    };
    std::vector<Pending> pending;
    pending.reserve(hits.size());
    std::vector<std::pair<MemoryId, PageId>> paged;
    paged.reserve(hits.size());
    std::vector<size_t> paged_at;
    paged_at.reserve(hits.size());
    for (size_t i = 0; i < hits.size(); ++i) {
      const MemoryId& id = hits[i].first;
      bool dropped = false;
      if (any_edges) {
        dropped = (*guard)->any_incoming(id, [&](const graph::StoredEdge& edge) {
          return (edge.edge_type == EdgeType::Contradicts ||
                  edge.edge_type == EdgeType::Supersedes) &&
                 valid_at(edge.valid_from, edge.valid_until, at);
        });
      }
      if (dropped) continue;
      Pending p{i, std::nullopt};
      p.score = start_scores[i];
      if (auto it = page_map_.find(id); it != page_map_.end()) {
        p.page = it->second;
        paged.emplace_back(id, it->second);
        paged_at.push_back(pending.size());
      }
      pending.push_back(p);
    }
    map_lock.unlock();
    guard.reset();
    // The filter reads only a few fields: from the cache's table when
    // known, so a record is decoded only on a miss, or when the reranker or
    // the selection needs its content or vector; only the selection needs
    // the vector decoded.
    if (!rerank && !mmr_on) {
      records_.with_fields_each(paged, [&](size_t k, const RecordFields* f) {
        if (f == nullptr) return;
        Pending& p = pending[paged_at[k]];
        p.known = true;
        p.keep = passes(*f, f->project_tags, &p.score);
      });
    }
    // The records the loop below loads, asked for together: after a restart
    // each would otherwise wait for the disk behind the one before.
    std::vector<PageId> to_load;
    for (const Pending& p : pending) {
      if (p.page.has_value() && !p.known) to_load.push_back(*p.page);
    }
    storage_->will_load(to_load);
    for (const Pending& p : pending) {
      const MemoryId& id = hits[p.hit].first;
      Candidate c{id, p.score, std::nullopt, std::nullopt};
      // A hit no longer mapped to a page is kept as the indexes gave it.
      if (!p.page.has_value()) {
        candidates.push_back(std::move(c));
        continue;
      }
      if (p.known) {
        if (p.keep) candidates.push_back(std::move(c));
        continue;
      }
      auto loaded = load_checked(id, *p.page,
                                 mmr_on ? storage::RecordParts::kWhole
                                        : storage::RecordParts::kWithoutEmbedding);
      if (!loaded.has_value()) {
        candidates.push_back(std::move(c));
        continue;
      }
      const MemoryNode& m = *loaded;
      if (!passes(m, m.tags, &c.score)) continue;
      if (rerank) c.content = m.content;
      if (mmr_on && !m.embedding.empty()) c.embedding = m.embedding;
      candidates.push_back(std::move(c));
    }

    if (rerank) {
      std::vector<RerankCandidate> input;
      input.reserve(candidates.size());
      for (const auto& c : candidates) input.push_back({c.id, c.content.value_or(""), c.score});
      std::unordered_map<MemoryId, float> rescored;
      for (const auto& [id, s] : reranker_->rerank(*query_text, input)) rescored[id] = s;
      for (auto& c : candidates) {
        auto it = rescored.find(c.id);
        if (it != rescored.end()) c.score = it->second;
      }
    }

    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return score_before(a.score, b.score); });

    if (mmr_on && candidates.size() >= 2) {
      std::vector<float> relevance;
      std::vector<std::optional<std::vector<float>>> embeddings;
      relevance.reserve(candidates.size());
      embeddings.reserve(candidates.size());
      for (auto& c : candidates) {
        relevance.push_back(c.score);
        embeddings.push_back(std::move(c.embedding));
      }
      for (size_t pos : mmr::mmr_select(relevance, embeddings, k, config_.mmr_lambda)) {
        result.emplace_back(candidates[pos].id, candidates[pos].score);
      }
    } else {
      const size_t n = std::min(k, candidates.size());
      result.reserve(n);
      for (size_t i = 0; i < n; ++i) result.emplace_back(candidates[i].id, candidates[i].score);
    }
  }

  return result;
}

Result<ScoredIds> ZorvaDb::recall_hybrid_at_mode(
    std::span<const float> embedding, std::optional<std::string_view> query_text, size_t k,
    uint64_t at, std::optional<std::vector<std::string>> tags, bool tags_or,
    std::optional<std::pair<uint64_t, uint64_t>> range, std::optional<std::string> project) const {
  RecallFilter filter;
  filter.tags = std::move(tags);
  filter.tags_or = tags_or;
  filter.created_range = range;
  filter.project = std::move(project);
  return recall_hybrid_scoped_at_mode(embedding, query_text, k, at, filter);
}

Result<ScoredIds> ZorvaDb::recall_similar(std::span<const float> embedding, size_t k) const {
  return recall_hybrid_scoped_at_mode(embedding, std::nullopt, k, now_us(), RecallFilter{});
}

Result<ScoredIds> ZorvaDb::recall_similar_filtered(
    std::span<const float> embedding, size_t k, std::optional<std::vector<std::string>> tags,
    std::optional<std::pair<uint64_t, uint64_t>> range) const {
  RecallFilter filter;
  filter.tags = std::move(tags);
  filter.created_range = range;
  return recall_hybrid_scoped_at_mode(embedding, std::nullopt, k, now_us(), filter);
}

Result<ScoredIds> ZorvaDb::recall_hybrid_multi_mode(
    const std::vector<std::vector<float>>& embeddings,
    const std::optional<std::vector<std::string>>& query_texts, size_t k,
    std::optional<std::vector<std::string>> tags, bool tags_or,
    std::optional<std::pair<uint64_t, uint64_t>> range) const {
  RecallFilter filter;
  filter.tags = std::move(tags);
  filter.tags_or = tags_or;
  filter.created_range = range;
  return recall_hybrid_multi_filtered(embeddings, query_texts, k, filter);
}

Result<ScoredIds> ZorvaDb::recall_hybrid_multi_filtered(
    const std::vector<std::vector<float>>& embeddings,
    const std::optional<std::vector<std::string>>& query_texts, size_t k,
    const RecallFilter& filter) const {
  const uint64_t now = now_us();
  // Fused scores, in order of first appearance so ties stay deterministic.
  std::vector<std::pair<MemoryId, float>> fused;
  std::unordered_map<MemoryId, size_t> slot;
  for (size_t i = 0; i < embeddings.size(); ++i) {
    std::optional<std::string_view> text;
    if (query_texts.has_value() && i < query_texts->size()) text = (*query_texts)[i];
    ZORVA_ASSIGN_OR_RETURN(auto hits,
                           recall_hybrid_scoped_at_mode(embeddings[i], text, k, now, filter));
    for (size_t r = 0; r < hits.size(); ++r) {
      const float add = 1.0f / (static_cast<float>(r) + 60.0f);
      auto [it, inserted] = slot.try_emplace(hits[r].first, fused.size());
      if (inserted) fused.emplace_back(hits[r].first, 0.0f);
      fused[it->second].second += add;
    }
  }
  std::stable_sort(fused.begin(), fused.end(),
                   [](const auto& a, const auto& b) { return score_before(a.second, b.second); });
  if (fused.size() > k) fused.resize(k);
  return fused;
}

Result<ScoredIds> ZorvaDb::recall_hybrid_multi(
    const std::vector<std::vector<float>>& embeddings,
    const std::optional<std::vector<std::string>>& query_texts, size_t k,
    std::optional<std::vector<std::string>> tags,
    std::optional<std::pair<uint64_t, uint64_t>> range) const {
  return recall_hybrid_multi_mode(embeddings, query_texts, k, std::move(tags), false, range);
}

}  // namespace zorvadb
