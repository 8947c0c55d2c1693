#include "zorvadb/index/manager.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "zorvadb/index/mark_ids.h"
#include "zorvadb/util/concurrent.h"

namespace zorvadb::index {

namespace {

constexpr std::string_view kHnsw = "hnsw";
constexpr std::string_view kBm25 = "bm25";
constexpr std::string_view kBitmap = "bitmap";
constexpr std::string_view kTemporal = "temporal";
constexpr std::string_view kSalience = "salience";

size_t saturating_mul(size_t a, size_t b) {
  if (a != 0 && b > std::numeric_limits<size_t>::max() / a) return std::numeric_limits<size_t>::max();
  return a * b;
}

// Best first: higher score, NaN after every number; a stable sort keeps the
// order of equal scores.
bool higher(const std::pair<MemoryId, float>& a, const std::pair<MemoryId, float>& b) {
  if (std::isnan(a.second)) return false;
  if (std::isnan(b.second)) return true;
  return a.second > b.second;
}

// The salience part of a score; a memory the index does not hold gets a
// fixed term.
float salience_term_of(std::optional<float> salience) {
  return salience.has_value() ? *salience * kSalienceWeight : kMissingSalienceTerm;
}

void sort_and_cut(ScoredIds* v, size_t k) {
  if (v->size() <= k) {
    std::stable_sort(v->begin(), v->end(), higher);
    return;
  }
  // Only the best k are kept: a partial sort by (score, position) picks
  // exactly the first k a stable sort would, without ordering the rest.
  std::vector<size_t> order(v->size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const ScoredIds& list = *v;
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(),
                    [&](size_t a, size_t b) {
                      if (higher(list[a], list[b])) return true;
                      return !higher(list[b], list[a]) && a < b;
                    });
  ScoredIds best;
  best.reserve(k);
  for (size_t i = 0; i < k; ++i) best.push_back(list[order[i]]);
  *v = std::move(best);
}

}  // namespace

IndexManager::IndexManager(std::unique_ptr<BitmapIndex> bitmap,
                           std::unique_ptr<TemporalIndex> temporal,
                           std::unique_ptr<SalienceIndex> salience, std::unique_ptr<HnswIndex> hnsw,
                           std::unique_ptr<Bm25Index> bm25)
    : bitmap_(std::move(bitmap)),
      temporal_(std::move(temporal)),
      salience_(std::move(salience)),
      hnsw_(std::move(hnsw)),
      bm25_(std::move(bm25)),
      saved_(std::make_unique<SavedState>()) {}

IndexManager::IndexManager(IndexManager&&) noexcept = default;
IndexManager& IndexManager::operator=(IndexManager&&) noexcept = default;
IndexManager::~IndexManager() = default;

Result<IndexManager> IndexManager::create(const HnswConfig& config) {
  ZORVA_ASSIGN_OR_RETURN(std::unique_ptr<HnswIndex> hnsw, HnswIndex::create(config));
  return IndexManager(std::make_unique<BitmapIndex>(), std::make_unique<TemporalIndex>(),
                      std::make_unique<SalienceIndex>(), std::move(hnsw),
                      std::make_unique<Bm25Index>());
}

IndexManager IndexManager::create_default() {
  // The default configuration (m 16) is always accepted.
  return std::move(create(HnswConfig{}).value());
}

void IndexManager::index_memory(const MemoryNode& node, const HnswInsertPlan* plan) {
  if (!node.embedding.empty()) {
    // A live duplicate keeps the vector it has: re-indexing is not an error.
    (void)(plan != nullptr ? hnsw_->insert_planned(node.id, node.embedding, *plan)
                           : hnsw_->insert(node.id, node.embedding));
  }
  index_entries(node);
}

void IndexManager::index_batch(std::span<const MemoryNode> nodes) {
  std::vector<MemoryId> ids;
  std::vector<std::span<const float>> vectors;
  ids.reserve(nodes.size());
  vectors.reserve(nodes.size());
  for (const MemoryNode& node : nodes) {
    if (node.embedding.empty()) continue;
    ids.push_back(node.id);
    vectors.emplace_back(node.embedding);
  }
  // As in index_memory, a live duplicate keeps the vector it has.
  (void)hnsw_->insert_batch(ids, vectors);
  for (const MemoryNode& node : nodes) index_entries(node);
}

void IndexManager::index_entries(const MemoryNode& node) {
  const std::string text = node.indexed_text();
  if (!text.empty()) bm25_->insert(node.id, text);
  bitmap_->remove_all(node.id);
  for (const std::string& tag : node.tags) bitmap_->add_tag(node.id, tag);
  temporal_->insert(node.id, node.created_at);
  salience_->insert(node.id, node.salience);
}

void IndexManager::remove_memory(const MemoryId& id, const MemoryNode& node) {
  // An id that never had a vector is fine to remove.
  if (auto r = hnsw_->remove(id); !r.has_value()) {
  }
  bm25_->remove(id);
  bitmap_->remove_all(id);
  temporal_->remove(id, node.created_at);
  salience_->remove(id, node.salience);
}

bool IndexManager::holds_vector_of(const MemoryNode& node) const {
  return hnsw_->read([&](const HnswInner& h) {
    const auto i = h.index_of(node.id);
    if (!i.has_value() || h.is_deleted(*i)) return false;
    const auto held = h.node_vector(*i);
    return std::equal(held.begin(), held.end(), node.embedding.begin(), node.embedding.end());
  });
}

void IndexManager::refresh_memory(const MemoryNode& node) {
  if (!holds_vector_of(node)) {
    if (auto r = hnsw_->remove(node.id); !r.has_value()) {
    }
  }
  bm25_->remove(node.id);
  bitmap_->remove_all(node.id);
  temporal_->remove_id(node.id);
  salience_->remove_id(node.id);
  index_memory(node);
}

void IndexManager::reconcile_memory(const MemoryNode& node) {
  if (!holds_vector_of(node)) {
    if (auto r = hnsw_->remove(node.id); !r.has_value()) {
    }
    // A live duplicate keeps the vector it has: re-indexing is not an error.
    if (!node.embedding.empty()) {
      if (auto r = hnsw_->insert(node.id, node.embedding); !r.has_value()) {
      }
    }
  }
  const std::string text = node.indexed_text();
  if (!bm25_->holds_document(node.id, text)) {
    if (text.empty()) {
      bm25_->remove(node.id);
    } else {
      bm25_->insert(node.id, text);
    }
  }
  // Tag sets keep each id's place whatever is removed and added.
  bitmap_->remove_all(node.id);
  for (const std::string& tag : node.tags) bitmap_->add_tag(node.id, tag);
  if (temporal_->time_of(node.id) != node.created_at) {
    temporal_->remove_id(node.id);
    temporal_->insert(node.id, node.created_at);
  }
  const std::optional<float> salience = salience_->get_salience(node.id);
  if (!salience.has_value() ||
      std::bit_cast<uint32_t>(*salience) != std::bit_cast<uint32_t>(node.salience)) {
    salience_->remove_id(node.id);
    salience_->insert(node.id, node.salience);
  }
}

bool IndexManager::refresh_keeps_vector_answers(const MemoryNode& node) const {
  if (!holds_vector_of(node)) return false;
  const std::optional<float> held = salience_->get_salience(node.id);
  return held.has_value() && std::bit_cast<uint32_t>(*held) == std::bit_cast<uint32_t>(node.salience);
}

void IndexManager::remove_vector_only(const MemoryId& id) {
  if (auto r = hnsw_->remove(id); !r.has_value()) {
  }
  bm25_->remove(id);
}

void IndexManager::remove_id(const MemoryId& id) {
  if (auto r = hnsw_->remove(id); !r.has_value()) {
  }
  bm25_->remove(id);
  bitmap_->remove_all(id);
  temporal_->remove_id(id);
  salience_->remove_id(id);
}

bool IndexManager::contains_vector(const MemoryId& id) const { return hnsw_->contains(id); }
bool IndexManager::contains_text(const MemoryId& id) const { return bm25_->contains(id); }
bool IndexManager::contains_tags(const MemoryId& id) const { return bitmap_->contains(id); }
bool IndexManager::contains_time(const MemoryId& id) const { return temporal_->contains(id); }
bool IndexManager::contains_salience(const MemoryId& id) const { return salience_->contains(id); }
std::vector<MemoryId> IndexManager::vector_ids() const { return hnsw_->ids(); }

IndexManager::Coverage IndexManager::coverage(std::span<const MemoryId> ids) const {
  // One pass per index, each on its own thread with a mask of its own; an
  // index whose id count exceeds the set's ids it holds holds others too
  // (its ids list the ids it contains, each once).
  struct Pass {
    uint8_t bit;
    // Marks a slice of the ids (index lock held once per slice).
    std::function<size_t(std::span<const MemoryId>, std::span<uint8_t>)> mark;
    std::function<size_t()> size;
    std::function<void()> prepare = nullptr;
    std::vector<uint8_t> held{};
    bool others = false;
  };
  // A tag lookup by id walks every tag's bitmap: the tagged ids are
  // listed once instead (one union of the bitmaps).
  IdSet tagged;
  Pass passes[] = {
      {kHeldVector,
       [&](auto s, auto h) { return hnsw_->mark_contained(s, kHeldVector, h); },
       [&] { return hnsw_->len(); }, {}},
      {kHeldText, [&](auto s, auto h) { return bm25_->mark_contained(s, kHeldText, h); },
       [&] { return bm25_->id_count(); }, {}},
      {kHeldTags,
       [&](auto s, auto h) {
         return mark_ids(s, kHeldTags, h, [&](const MemoryId& id) { return tagged.contains(id); });
       },
       [&] { return tagged.size(); },
       [&] {
         const std::vector<MemoryId> listed = bitmap_->ids();
         tagged.reserve(listed.size());
         tagged.insert(listed.begin(), listed.end());
       }},
      {kHeldTime, [&](auto s, auto h) { return temporal_->mark_contained(s, kHeldTime, h); },
       [&] { return temporal_->size(); }, {}},
      {kHeldSalience,
       [&](auto s, auto h) { return salience_->mark_contained(s, kHeldSalience, h); },
       [&] { return salience_->size(); }, {}},
  };
  std::vector<std::function<void()>> tasks;
  for (Pass& pass : passes) {
    tasks.push_back([&pass, ids] {
      if (pass.prepare) pass.prepare();
      pass.held.resize(ids.size());
      // The lookups are independent reads, most of them cache misses: a
      // large set is looked up in a few slices side by side.
      constexpr size_t kSlices = 4, kMinSlice = 8192;
      const size_t slices = std::clamp<size_t>(ids.size() / kMinSlice, 1, kSlices);
      const size_t per = (ids.size() + slices - 1) / slices;
      std::array<size_t, kSlices> counts{};
      std::vector<std::function<void()>> lookups;
      for (size_t s = 0; s < slices; ++s) {
        lookups.push_back([&pass, &counts, ids, s, per] {
          const size_t from = std::min(ids.size(), s * per);
          const size_t end = std::min(ids.size(), (s + 1) * per);
          counts[s] = pass.mark(ids.subspan(from, end - from),
                                std::span(pass.held).subspan(from, end - from));
        });
      }
      util::run_concurrently(lookups);
      size_t count = 0;
      for (size_t c : counts) count += c;
      pass.others = pass.size() > count;
    });
  }
  util::run_concurrently(tasks);
  Coverage out;
  out.held.assign(ids.size(), 0);
  for (const Pass& pass : passes) {
    for (size_t i = 0; i < ids.size(); ++i) out.held[i] |= pass.held[i];
    out.holds_others = out.holds_others || pass.others;
  }
  return out;
}

std::vector<MemoryId> IndexManager::indexed_ids() const {
  return indexed_ids_where([](const MemoryId&) { return true; });
}

std::vector<MemoryId> IndexManager::indexed_ids_where(
    const std::function<bool(const MemoryId&)>& pick) const {
  std::vector<MemoryId> out;
  std::unordered_set<MemoryId> seen;
  auto add = [&](std::vector<MemoryId> ids) {
    for (const MemoryId& id : ids)
      if (pick(id) && seen.insert(id).second) out.push_back(id);
  };
  add(hnsw_->ids());
  add(bm25_->ids());
  add(bitmap_->ids());
  add(temporal_->ids());
  add(salience_->ids());
  return out;
}

float IndexManager::salience_term(const MemoryId& id) const {
  return salience_term_of(salience_->get_salience(id));
}

ScoredIds IndexManager::hybrid_search_with_query_mode(
    std::span<const float> embedding, std::optional<std::string_view> query,
    const std::optional<std::vector<std::string>>& tags, bool tags_or,
    std::optional<TimeRange> range, size_t k,
    const std::optional<std::vector<std::string>>& excluded_tags,
    const AllowedIds* allowed) const {
  if (k == 0) return {};

  // Tag and time sets, and the candidate set they make with the allowed ids.
  std::optional<IdSet> tag_set;
  if (tags.has_value()) {
    tag_set.emplace();
    if (!tags->empty()) {
      std::vector<MemoryId> ids =
          tags_or ? bitmap_->query_tags_or(*tags) : bitmap_->query_tags_and(*tags);
      tag_set->insert(ids.begin(), ids.end());
    }
  }
  std::optional<IdSet> time_set;
  if (range.has_value()) {
    std::vector<MemoryId> ids = temporal_->range(range->first, range->second);
    time_set.emplace(ids.begin(), ids.end());
  }
  // The memories no hit may name, found through the tag index.
  IdSet excluded;
  if (excluded_tags.has_value() && !excluded_tags->empty()) {
    const std::vector<MemoryId> ids = bitmap_->query_tags_or(*excluded_tags);
    excluded.insert(ids.begin(), ids.end());
  }
  std::vector<const IdSet*> sets;
  if (tag_set) sets.push_back(&*tag_set);
  if (time_set) sets.push_back(&*time_set);
  const IdSet* allowed_set = allowed != nullptr ? allowed->ids : nullptr;
  if (allowed_set != nullptr) sets.push_back(allowed_set);
  const std::function<bool(const MemoryId&)>* pred =
      allowed != nullptr && allowed->pred ? &allowed->pred : nullptr;
  const bool filtered = !sets.empty() || !excluded.empty() || pred != nullptr;

  // The candidate set: the one set given as it is, else the smallest one's
  // ids that the others hold and that are not excluded.
  const IdSet* candidates = nullptr;
  IdSet both;
  if (sets.size() == 1 && excluded.empty()) {
    candidates = sets[0];
  } else if (!sets.empty()) {
    std::sort(sets.begin(), sets.end(),
              [](const IdSet* a, const IdSet* b) { return a->size() < b->size(); });
    for (const MemoryId& id : *sets[0]) {
      if (excluded.contains(id)) continue;
      bool everywhere = true;
      for (size_t i = 1; i < sets.size() && everywhere; ++i) everywhere = sets[i]->contains(id);
      if (everywhere) both.insert(id);
    }
    candidates = &both;
  }
  // An empty candidate set can keep nothing, whichever path would run.
  if (candidates != nullptr && candidates->empty()) return {};

  // Whether an id passes every filter, for the walks that meet ids one by
  // one; an explicit candidate set already lacks the excluded ids.
  const std::function<bool(const MemoryId&)> passes = [&](const MemoryId& id) {
    if (candidates != nullptr ? !candidates->contains(id) : excluded.contains(id)) return false;
    return pred == nullptr || (*pred)(id);
  };
  const size_t fetch = saturating_mul(kOverFetch, k);
  const bool want_text = query.has_value() && bm25_->doc_count() > 0;
  const bool refused_only = pred != nullptr && allowed->refused_only.has_value() &&
                            candidates == nullptr && excluded.empty();
  ScoredIds vector_list, text_list;
  if (!embedding.empty()) {
    if (refused_only) {
      // As with a candidate set: an exact scan when the ids it can pass
      // are few beside the index, else the walk.
      const std::span<const MemoryId> refused = *allowed->refused_only;
      const size_t live = hnsw_->len();
      const bool scan = live - std::min(live, refused.size()) <= exact_scan_limit(live);
      vector_list = scan ? hnsw_->scan_except(embedding, fetch, refused)
                         : hnsw_->search_except(embedding, fetch, refused);
      // An id the list does not name may still fail (a memory being
      // stored): such a list is searched again with the predicate.
      const bool all_pass = std::all_of(vector_list.begin(), vector_list.end(),
                                        [&](const auto& hit) { return (*pred)(hit.first); });
      if (!all_pass) {
        vector_list = scan ? hnsw_->scan_except(embedding, fetch, refused, pred)
                           : hnsw_->search_where(embedding, fetch, passes);
      }
    } else if (!filtered) {
      vector_list = hnsw_->search(embedding, fetch);
    } else if (candidates != nullptr && candidates->size() <= exact_scan_limit(hnsw_->len())) {
      const bool listed = candidates == allowed_set && allowed->listed.size() == candidates->size();
      vector_list = listed ? hnsw_->search_listed(embedding, fetch, allowed->listed, pred)
                           : hnsw_->search_filtered(embedding, fetch, *candidates, pred);
    } else {
      vector_list = hnsw_->search_where(embedding, fetch, passes);
    }
  }
  if (want_text) {
    if (!filtered) {
      text_list = bm25_->search_impl(*query, fetch, nullptr);
    } else if (candidates != nullptr && candidates->size() <= exact_scan_limit(bm25_->doc_count())) {
      // Only the candidates' postings are scored.
      text_list = bm25_->search_impl(*query, fetch, candidates, pred);
    } else {
      text_list = bm25_->search_impl(*query, fetch, nullptr, &passes);
    }
  }
  if (vector_list.empty() && text_list.empty()) return {};

  // Each kept (id, fused score) becomes (id, final score). The salience
  // lookups of the whole list go to the index at once: one by one they
  // wait on a table miss each.
  std::vector<MemoryId> scored_ids;
  std::vector<std::optional<float>> saliences;
  // Finishes the scores of list[from, to).
  auto finish_range = [&](ScoredIds* list, size_t from, size_t to) {
    scored_ids.clear();
    for (size_t i = from; i < to; ++i) scored_ids.push_back((*list)[i].first);
    saliences.resize(to - from);
    salience_->get_saliences(scored_ids, saliences);
    for (size_t i = from; i < to; ++i) {
      const float weighted = (*list)[i].second * kFusedWeight;
      const float with_salience = weighted + salience_term_of(saliences[i - from]);
      (*list)[i].second = with_salience + kScoreFloor;
    }
  };
  auto finish_scores = [&](ScoredIds* list) { finish_range(list, 0, list->size()); };

  // One list (a vector-only or text-only search, the common case): its ids
  // are distinct, so each fused score is its one rank term and no map is
  // needed. Same floats as the fusion below (0 + term == term).
  if (vector_list.empty() || text_list.empty()) {
    const ScoredIds& list = vector_list.empty() ? text_list : vector_list;
    ScoredIds out;
    out.reserve(list.size());
    for (size_t r = 0; r < list.size(); ++r) {
      out.emplace_back(list[r].first, 0.0f + 1.0f / (static_cast<float>(r) + kRrfOffset));
    }
    // The fused terms fall with the position and no salience term exceeds
    // the largest the index holds, so a score is bounded by its position's
    // term with that largest salience. Scores are finished in position
    // order, a block at a time, until that bound of the next position is
    // no higher than the k-th best score so far: every later result has a
    // lower or equal score and a later position, so it would be cut (a
    // stable order puts it after the k-th). The results not finished are
    // dropped without a salience lookup each.
    const std::optional<float> top = salience_->max_salience();
    constexpr size_t kBlock = 16;
    if (top.has_value() && std::isfinite(*top) && out.size() > k + kBlock) {
      const float top_term = std::max(*top * kSalienceWeight, kMissingSalienceTerm);
      std::vector<float> finished;
      size_t done = 0;
      while (done < out.size()) {
        const size_t next = std::min(out.size(), done == 0 ? k : done + kBlock);
        finish_range(&out, done, next);
        done = next;
        if (done == out.size()) break;
        finished.clear();
        for (size_t i = 0; i < done; ++i) finished.push_back(out[i].second);
        // The k-th best in the order of higher(): numbers first, NaN last.
        auto better = [](float a, float b) { return !std::isnan(a) && (std::isnan(b) || a > b); };
        std::nth_element(finished.begin(), finished.begin() + static_cast<std::ptrdiff_t>(k - 1),
                         finished.end(), better);
        const float kth = finished[k - 1];
        const float bound = (out[done].second * kFusedWeight + top_term) + kScoreFloor;
        if (!std::isnan(kth) && bound <= kth) break;
      }
      out.resize(done);
    } else {
      finish_scores(&out);
    }
    sort_and_cut(&out, k);
    return out;
  }

  // Reciprocal-rank fusion over list positions, in first-seen order.
  ScoredIds fused;
  std::unordered_map<MemoryId, size_t> at;
  fused.reserve(vector_list.size() + text_list.size());
  at.reserve(vector_list.size() + text_list.size());
  auto add_list = [&](const ScoredIds& list) {
    for (size_t r = 0; r < list.size(); ++r) {
      const float term = 1.0f / (static_cast<float>(r) + kRrfOffset);
      auto [it, fresh] = at.try_emplace(list[r].first, fused.size());
      if (fresh) fused.emplace_back(list[r].first, 0.0f);
      fused[it->second].second += term;
    }
  };
  add_list(vector_list);
  add_list(text_list);

  ScoredIds out = std::move(fused);
  finish_scores(&out);
  sort_and_cut(&out, k);
  return out;
}

ScoredIds IndexManager::hybrid_search(std::span<const float> embedding,
                                      const std::optional<std::vector<std::string>>& tags,
                                      std::optional<TimeRange> range, size_t k) const {
  return hybrid_search_with_query_mode(embedding, std::nullopt, tags, false, range, k);
}

ScoredIds IndexManager::candidate_search(const std::optional<std::vector<std::string>>& tags,
                                         bool tags_or, std::optional<TimeRange> range,
                                         size_t k) const {
  if (k == 0 || (!tags.has_value() && !range.has_value())) return {};
  std::vector<MemoryId> ordered;
  std::optional<IdSet> time_set;
  if (range.has_value()) {
    std::vector<MemoryId> in_range = temporal_->range(range->first, range->second);
    if (tags.has_value()) time_set.emplace(in_range.begin(), in_range.end());
    else ordered = std::move(in_range);
  }
  if (tags.has_value() && !tags->empty()) {
    ordered = tags_or ? bitmap_->query_tags_or(*tags) : bitmap_->query_tags_and(*tags);
  }
  ScoredIds out;
  IdSet seen;
  for (const MemoryId& id : ordered) {
    if (time_set && !time_set->contains(id)) continue;
    if (!seen.insert(id).second) continue;  // an id listed under two times
    const float weighted = 0.0f * kFusedWeight;
    out.emplace_back(id, (weighted + salience_term(id)) + kScoreFloor);
  }
  sort_and_cut(&out, k);
  return out;
}

std::string IndexManager::resolve_path(util::Env* env, const std::string& folder,
                                       std::string_view name) {
  std::string bin = util::join_path(folder, std::string(name) + ".bin");
  if (env->file_exists(bin)) return bin;
  return util::join_path(folder, std::string(name) + ".json");
}

Result<IndexManager> IndexManager::load(util::Env* env, const std::string& folder,
                                       std::string* failed_file) {
  // The five files are read side by side; the error returned is the first
  // in the order of the table above, whatever finished first. A file
  // missing in both forms is named by the name this writer gives it.
  auto path_of = [&](std::string_view name) { return resolve_path(env, folder, name); };
  const std::string hnsw_path = path_of(kHnsw), bitmap_path = path_of(kBitmap);
  const std::string temporal_path = path_of(kTemporal), salience_path = path_of(kSalience);
  const std::string bm25_bin = util::join_path(folder, "bm25.bin");
  const std::string bm25_json = util::join_path(folder, "bm25.json");
  std::optional<std::string> bm25_path;
  if (env->file_exists(bm25_bin)) {
    bm25_path = bm25_bin;
  } else if (env->file_exists(bm25_json)) {
    bm25_path = bm25_json;
  }

  std::optional<Result<std::unique_ptr<HnswIndex>>> hnsw;
  std::optional<Result<Bm25Index>> bm25;
  std::optional<Result<BitmapIndex>> bitmap;
  std::optional<Result<TemporalIndex>> temporal;
  std::optional<Result<SalienceIndex>> salience;
  const std::function<void()> loads[] = {
      [&] { hnsw.emplace(HnswIndex::load(env, hnsw_path, kLoadedEfSearch)); },
      [&] { bm25.emplace(bm25_path ? Bm25Index::load(env, *bm25_path) : Bm25Index()); },
      [&] { bitmap.emplace(BitmapIndex::load(env, bitmap_path)); },
      [&] { temporal.emplace(TemporalIndex::load(env, temporal_path)); },
      [&] { salience.emplace(SalienceIndex::load(env, salience_path)); },
  };
  util::run_concurrently(loads);

  auto fail = [&](const std::string& path, const ZorvaError& e) -> Result<IndexManager> {
    if (failed_file != nullptr) {
      *failed_file = path;
      if (!env->file_exists(path) && path.ends_with(".json")) {
        failed_file->replace(failed_file->size() - 5, 5, ".bin");
      }
    }
    return Err(e);
  };
  if (!hnsw->has_value()) return fail(hnsw_path, hnsw->error());
  if (!bm25->has_value()) return fail(*bm25_path, bm25->error());
  if (!bitmap->has_value()) return fail(bitmap_path, bitmap->error());
  if (!temporal->has_value()) return fail(temporal_path, temporal->error());
  if (!salience->has_value()) return fail(salience_path, salience->error());
  if (failed_file != nullptr) failed_file->clear();
  IndexManager loaded(std::make_unique<BitmapIndex>(std::move(*bitmap).value()),
                      std::make_unique<TemporalIndex>(std::move(*temporal).value()),
                      std::make_unique<SalienceIndex>(std::move(*salience).value()),
                      std::move(*hnsw).value(),
                      std::make_unique<Bm25Index>(std::move(*bm25).value()));
  // Only files in the form save writes hold what a save would write.
  auto is_bin = [](const std::string& path) { return path.ends_with(".bin"); };
  const bool in_bin[kSnapshotFiles] = {bm25_path == bm25_bin, is_bin(bitmap_path),
                                       is_bin(temporal_path), is_bin(salience_path),
                                       is_bin(hnsw_path)};
  loaded.saved_->folder = folder;
  for (size_t f = 0; f < kSnapshotFiles; ++f) {
    if (in_bin[f]) loaded.saved_->at[f] = loaded.changes_of(static_cast<SnapshotFile>(f));
  }
  return loaded;
}

Result<> IndexManager::save(util::Env* env, const std::string& folder) const {
  return save_files(env, folder, /*changed_only=*/false);
}

Result<> IndexManager::save_changed(util::Env* env, const std::string& folder) const {
  return save_files(env, folder, /*changed_only=*/true);
}

uint64_t IndexManager::changes_of(SnapshotFile file) const {
  switch (file) {
    case kBm25File: return bm25_->changes();
    case kBitmapFile: return bitmap_->changes();
    case kTemporalFile: return temporal_->changes();
    case kSalienceFile: return salience_->changes();
    default: return hnsw_->changes();
  }
}

Result<> IndexManager::save_files(util::Env* env, const std::string& folder,
                                  bool changed_only) const {
  ZORVA_TRY(env->create_dirs(folder));
  SavedState& saved = *saved_;
  std::lock_guard lock(saved.mu);
  if (!changed_only || saved.folder != folder) {
    saved.folder = folder;
    saved.at.fill(SavedState::kUnsaved);
  }
  static constexpr std::string_view kNames[kSnapshotFiles] = {kBm25, kBitmap, kTemporal,
                                                              kSalience, kHnsw};
  struct Job {
    SnapshotFile file;
    std::string path;
    // Read before encoding: a change the encoding catches but the count
    // missed only costs the next save a rewrite.
    uint64_t changes;
    Result<> staged{};
  };
  std::vector<Job> jobs;
  for (size_t f = 0; f < kSnapshotFiles; ++f) {
    const auto file = static_cast<SnapshotFile>(f);
    const uint64_t changes = changes_of(file);
    if (changes == saved.at[f]) continue;
    jobs.push_back({file, util::join_path(folder, std::string(kNames[f]) + ".bin"), changes});
    saved.at[f] = SavedState::kUnsaved;  // until its file is in place
  }
  if (jobs.empty()) return {};
  // The vector index's file, the largest by far, is encoded and copied
  // into the file in a few pieces side by side.
  constexpr size_t kVectorPieces = 4;
  auto encode = [this](SnapshotFile file) -> std::vector<std::string> {
    switch (file) {
      case kBm25File: return {bm25_->encode()};
      case kBitmapFile: return {bitmap_->encode()};
      case kTemporalFile: return {temporal_->encode()};
      case kSalienceFile: return {salience_->encode()};
      default: return hnsw_->serialize_pieces(kVectorPieces);
    }
  };
  std::vector<std::function<void()>> tasks;
  for (Job& job : jobs) {
    tasks.push_back([&job, env, &encode] {
      const std::vector<std::string> pieces = encode(job.file);
      const std::vector<std::string_view> views(pieces.begin(), pieces.end());
      if (auto r = env->stage_file_pieces(job.path, views, /*sync=*/true); !r.has_value()) {
        job.staged = Err(ZorvaError(std::move(r).error()));
      }
    });
  }
  util::run_concurrently(tasks);

  // Renames in file order, hnsw.bin only once every other file is in
  // place (invariant 2); the first error in that order is the result.
  Result<> result;
  auto fail = [&](Result<> r) {
    if (result.has_value() && !r.has_value()) result = std::move(r);
  };
  std::vector<const Job*> placed;
  auto place = [&](Job& job) {
    if (job.staged.has_value()) {
      if (auto r = env->commit_staged(job.path); r.has_value()) {
        placed.push_back(&job);
        return;
      } else {
        fail(Err(ZorvaError(std::move(r).error())));
      }
    } else {
      fail(std::move(job.staged));
    }
    // Best effort: a temporary file left behind is replaced by the next save.
    (void)env->remove_file(job.path + ".tmp").has_value();
  };
  auto sync_placed = [&] {
    if (auto r = env->sync_renames(folder); !r.has_value()) {
      fail(Err(ZorvaError(std::move(r).error())));
      return false;
    }
    return true;
  };
  // A file counts as written once its rename is durable.
  auto note_placed = [&] {
    for (const Job* job : placed) saved.at[job->file] = job->changes;
    placed.clear();
  };
  Job* vector_job = jobs.back().file == kHnswFile ? &jobs.back() : nullptr;
  for (Job& job : jobs) {
    if (&job != vector_job) place(job);
  }
  if (!placed.empty() && sync_placed()) note_placed();
  if (vector_job != nullptr) {
    if (result.has_value()) {
      place(*vector_job);
      if (!placed.empty() && sync_placed()) note_placed();
    } else {
      (void)env->remove_file(vector_job->path + ".tmp").has_value();
    }
  }
  return result;
}

}  // namespace zorvadb::index
