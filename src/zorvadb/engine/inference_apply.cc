// ZorvaDb's write-time inference: the recall and candidates of a stored
// record, store_batch's inference with its items planned ahead, and the
// application of the proposed actions (edges, rewrites, their syncs).
#include "zorvadb/engine/zorva_db.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <immintrin.h>
#include <mutex>
#include <thread>

#include "zorvadb/core/text.h"
#include "zorvadb/engine/engine_util.h"
#include "zorvadb/engine/zorva_db_internal.h"
#include "zorvadb/graph/manager.h"
#include "zorvadb/index/manager.h"
#include "zorvadb/storage/engine.h"
#include "zorvadb/util/concurrent.h"
#include "zorvadb/util/log.h"

namespace zorvadb {

using engine_util::make_edge;
using engine_util::now_us;
using namespace zorva_db_internal;

namespace {

// How long store_batch's applying thread polls for a plan under way before
// it sleeps on it: about one search on a large index.
constexpr std::chrono::microseconds kAheadPoll{1000};

}  // namespace

// ---- Write-time inference --------------------------------------------------

Result<> ZorvaDb::sync_rewrites(const UnsyncedRewrites& rewrites) {
  if (rewrites.empty()) return {};
  auto synced = storage_->sync_log();
  if (!synced.has_value()) {
    for (const MemoryId& id : rewrites) {
      std::lock_guard stripe_lock(stripe(id));
      records_.erase(id);
    }
  }
  return synced;
}

ZorvaDb::InferenceInputs ZorvaDb::inference_inputs() const {
  InferenceInputs in;
  in.vector = searches_.generations().vector;
  in.records = records_.stamp();
  in.drops = drop_edge_writes_.load(std::memory_order_acquire);
  return in;
}

void ZorvaDb::note_drop_edges(std::span<const MemoryEdge> edges) {
  const bool drops = std::any_of(edges.begin(), edges.end(), [](const MemoryEdge& e) {
    return e.edge_type == EdgeType::Contradicts || e.edge_type == EdgeType::Supersedes;
  });
  if (drops) drop_edge_writes_.fetch_add(1, std::memory_order_release);
}

bool ZorvaDb::run_batch_inference_unsynced(std::span<const MemoryNode> items,
                                           UnsyncedRewrites* rewrites) {
  static_assert(kBatchSearchAhead + 1 < SearchMemo::kEntries,
                "the ahead searches and the applied item's must fit in the memo");
  const size_t n = items.size();
  const unsigned hardware = std::thread::hardware_concurrency();
  const size_t threads =
      std::min({kBatchSearchThreads, size_t{hardware > 1 ? hardware - 1 : 0}, n > 0 ? n - 1 : 0});
  bool unsynced = false;
  if (threads == 0) {
    // As below: inference that throws ends early and fails nothing.
    if (auto fault = util::run_caught([&] {
          for (const MemoryNode& item : items) {
            unsynced = run_write_inference_unsynced(item, rewrites) || unsynced;
          }
        })) {
      ZORVA_LOG(WARN, kTarget, "write inference of a stored batch stopped: {}",
                engine_util::task_error(*fault).to_string());
    }
    return unsynced;
  }

  // The items are applied in order on this thread; the workers plan ahead
  // of it (recall, candidates, proposed actions: reads only). A plan is
  // applied only when what it read is as it was when it began: no index
  // change that moves a vector answer, no record written, no edge that
  // drops a recall hit. The actions of most items are related edges, which
  // change none of these, so most plans stand; any other write (an earlier
  // item's rewrite or supersession, or another caller's) sends this item
  // to a plan of its own, made afresh as a loop would, and the workers
  // start again after it.
  std::mutex mu;
  // Workers wait on one, this thread on the other: a finished plan wakes
  // only the thread that may be waiting for it.
  std::condition_variable work_cv, ready_cv;
  size_t at = 0;    // the item being applied
  size_t next = 0;  // the next item a worker plans
  bool finished = false;
  // What the plans of this epoch read. The versions only rise, so a plan
  // begun in the epoch (after base was read) read this when they still
  // equal it.
  InferenceInputs base = inference_inputs();
  uint64_t epoch = 0;  // advanced whenever base changes: earlier plans are of no use
  // Per item: 1 + the epoch its plan began in (0: none), whether that plan
  // is done (atomic: this thread polls it unlocked), and the plan.
  std::vector<uint64_t> begun(n, 0);
  std::vector<std::atomic<uint8_t>> ready(n);
  std::vector<WriteInferencePlan> ahead(n);

  auto worker = [&] {
    std::unique_lock lock(mu);
    for (;;) {
      work_cv.wait(lock,
                   [&] { return finished || (next < n && next < at + 1 + kBatchSearchAhead); });
      if (finished) return;
      const size_t k = next++;
      const uint64_t e = epoch;
      begun[k] = e + 1;
      ready[k].store(0, std::memory_order_relaxed);
      lock.unlock();
      WriteInferencePlan a;
      // A plan that throws (no memory) is no plan: the item is planned
      // where it is applied, and nobody waits for this one.
      const bool planned = !util::run_caught([&] { a = plan_write_inference(items[k]); });
      lock.lock();
      if (begun[k] == e + 1) {
        if (planned) {
          ahead[k] = std::move(a);
          ready[k].store(1, std::memory_order_release);
        } else {
          begun[k] = 0;
        }
        ready_cv.notify_one();
      }
    }
  };
  auto apply = [&] {
    // However the loop ends (an exception too), the workers are let go.
    struct Release {
      std::mutex& mu;
      bool& finished;
      std::condition_variable& cv;
      ~Release() {
        {
          std::lock_guard lock(mu);
          finished = true;
        }
        cv.notify_all();
      }
    } release{mu, finished, work_cv};
    for (size_t j = 0; j < n; ++j) {
      const InferenceInputs now_inputs = inference_inputs();
      std::unique_lock lock(mu);
      // Every plan begun before a write is of no use: planning starts
      // again from this item.
      const bool restart = now_inputs != base;
      if (restart) {
        base = now_inputs;
        ++epoch;
        next = j;
      }
      at = j;
      // An item no worker has begun is planned here.
      if (next <= j) next = j + 1;
      // The window moved by one item, or opened afresh.
      if (restart) {
        work_cv.notify_all();
      } else {
        work_cv.notify_one();
      }
      if (begun[j] == epoch + 1 && ready[j].load(std::memory_order_relaxed) == 0) {
        // The plan is under way on a worker. Waiting on the futex costs a
        // wake-up that is slow when the cores are busy, so this thread
        // first polls for a while: it would only sleep.
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + kAheadPoll;
        for (unsigned i = 1; ready[j].load(std::memory_order_acquire) == 0 &&
                             std::chrono::steady_clock::now() < until;
             ++i) {
          for (int p = 0; p < 64; ++p) _mm_pause();
          // The awaited worker may be queued behind this thread.
          if (i % 16 == 0) std::this_thread::yield();
        }
        lock.lock();
        ready_cv.wait(lock, [&] {
          return ready[j].load(std::memory_order_relaxed) != 0 || begun[j] != epoch + 1;
        });
      }
      const bool planned = begun[j] == epoch + 1 && ready[j].load(std::memory_order_relaxed) != 0;
      WriteInferencePlan a = std::move(ahead[j]);
      lock.unlock();
      if (planned) {
        unsynced = apply_write_inference_unsynced(items[j], a, rewrites) || unsynced;
      } else {
        unsynced = run_write_inference_unsynced(items[j], rewrites) || unsynced;
      }
    }
  };
  std::vector<std::function<void()>> tasks{apply};
  for (size_t i = 0; i < threads; ++i) tasks.emplace_back(worker);
  // The batch is stored by now: inference that throws ends early, with the
  // rewrites made so far still to be synced, and fails nothing.
  const util::TaskFaults faults = util::run_concurrently_caught(tasks);
  if (faults.any()) {
    ZORVA_LOG(WARN, kTarget, "write inference of a stored batch stopped: {}",
              engine_util::task_error(faults.faults.front()).to_string());
  }
  return unsynced;
}

void ZorvaDb::run_write_inference(const MemoryNode& node) {
  if (run_write_inference_unsynced(node)) {
    util::log_if_error(graph_->sync_journal(), kTarget, "graph edge log sync");
  }
}

std::vector<MemoryNode> ZorvaDb::inference_candidates(
    const MemoryNode& node, const ScoredIds& hits,
    const cognitive::WriteInferenceEngine& engine) const {
  std::vector<MemoryNode> candidates;
  candidates.reserve(hits.size());
  // Most neighbours only get (or miss) a related edge, decided by their
  // vector alone: they stand in as that, without a record read. Their
  // cosines are taken together.
  std::vector<std::optional<Sketch>> sketches;
  sketches.reserve(hits.size());
  std::vector<std::span<const float>> vectors;
  for (const auto& [id, score] : hits) {
    if (id == node.id) continue;
    sketches.push_back(sketch_of(id));
    if (sketches.back().has_value()) vectors.push_back(sketches.back()->embedding);
  }
  std::vector<float> cosines(vectors.size());
  cosine_similarities(node.embedding, vectors, cosines);
  size_t sketched = 0, next = 0;
  for (const auto& [id, score] : hits) {
    if (id == node.id) continue;
    std::optional<Sketch>& s = sketches[next++];
    if (s.has_value()) {
      const float cos = cosines[sketched++];
      if (!engine.needs_whole_candidate(node, cos, s->fields.agent_id, s->fields.user_id)) {
        MemoryNode& c = candidates.emplace_back();
        c.id = id;
        s->fields.copy_to(c);
        c.embedding = std::move(s->embedding);
        continue;
      }
    }
    auto c = get_memory_sketched(id, s.has_value() ? &*s : nullptr);
    if (c.has_value()) candidates.push_back(std::move(*c));
  }
  return candidates;
}

ZorvaDb::WriteInferencePlan ZorvaDb::plan_write_inference(const MemoryNode& node) const {
  const StoreNeighbours neighbours = store_neighbours(node, kInferenceRecallK);
  if (!neighbours.hits.has_value()) {
    WriteInferencePlan plan;
    plan.now = neighbours.at;
    return plan;
  }
  return plan_write_inference_from(node, *neighbours.hits, neighbours.at);
}

ZorvaDb::WriteInferencePlan ZorvaDb::plan_write_inference_from(const MemoryNode& node,
                                                               const ScoredIds& hits,
                                                               uint64_t now) const {
  WriteInferencePlan plan;
  plan.now = now;
  if (node.embedding.empty() || hits.empty()) return plan;
  const std::vector<MemoryNode> candidates = inference_candidates(node, hits, inference_engine_);
  if (candidates.empty()) return plan;
  plan.actions = inference_engine_.infer_on_write(node, candidates);
  return plan;
}

void ZorvaDb::apply_inferred_actions_unsynced(std::span<const cognitive::InferredAction> actions,
                                              uint64_t now, UnsyncedRewrites* rewrites) {
  // The edges' journal lines are synced once, after the last action.
  for (const auto& action : actions) {
    auto r =
        apply_inferred_with(action, now, graph::GraphManager::JournalSync::kDeferred, rewrites);
    if (!r.has_value()) {
      ZORVA_LOG(WARN, kTarget, "Failed to apply inferred action: {}", r.error().to_string());
    }
  }
}

bool ZorvaDb::apply_write_inference_unsynced(const MemoryNode& node,
                                             const WriteInferencePlan& plan,
                                             UnsyncedRewrites* rewrites) {
  const auto& actions = plan.actions;
  apply_inferred_actions_unsynced(actions, plan.now, rewrites);
  if (!actions.empty()) {
    ZORVA_LOG(DEBUG, kTarget, "Write inference for {} produced {} actions", node.id,
              actions.size());
  }
  return !actions.empty();
}

ZorvaDb::EarlyEdges ZorvaDb::take_early_edges(const MemoryNode& node, WriteInferencePlan& plan) {
  using A = cognitive::InferredAction;
  EarlyEdges early;
  std::vector<A> rest;
  rest.reserve(plan.actions.size());
  for (A& action : plan.actions) {
    const auto* e = std::get_if<A::AutoCreateEdge>(&action.value);
    if (e != nullptr && (e->source == node.id || e->target == node.id) &&
        e->edge_type != EdgeType::Contradicts && e->edge_type != EdgeType::Supersedes) {
      early.edges.push_back(make_edge(e->source, e->target, e->edge_type, e->weight, plan.now));
    } else {
      rest.push_back(std::move(action));
    }
  }
  plan.actions = std::move(rest);
  return early;
}

bool ZorvaDb::journal_early_edges(const MemoryNode& node, const EarlyEdges& early) {
  if (early.edges.empty()) return false;
  if (!graph_->add_memories_unsynced(std::span(&node.id, 1)).has_value()) return false;
  // The node is in: whatever happens to the edges, a failed store must take
  // it out again.
  if (auto fault = util::run_caught([&] { relate_inferred_edges(early.edges); })) {
    ZORVA_LOG(WARN, kTarget, "inferred edges of {} not applied: {}", node.id,
              engine_util::task_error(*fault).to_string());
  }
  return true;
}

void ZorvaDb::relate_inferred_edges(std::span<const MemoryEdge> edges) {
  std::vector<MemoryEdge> finite;
  finite.reserve(edges.size());
  for (const MemoryEdge& e : edges) {
    ZORVA_LOG(DEBUG, kTarget, "Auto-creating {} edge {} -> {}", edge_type_name(e.edge_type),
              e.source, e.target);
    if (auto bad = check_finite(e.weight, "edge weight"); !bad.has_value()) {
      ZORVA_LOG(WARN, kTarget, "Failed to apply inferred action: {}", bad.error().to_string());
      continue;
    }
    finite.push_back(e);
  }
  if (finite.empty()) return;
  std::vector<size_t> passed_over;
  auto added = relate_batch_with(finite, nullptr, graph::GraphManager::JournalSync::kDeferred,
                                 &passed_over);
  if (!added.has_value()) {
    for (size_t i = 0; i < finite.size(); ++i) {
      ZORVA_LOG(WARN, kTarget, "Failed to apply inferred action: {}", added.error().to_string());
    }
    return;
  }
  // An end forgotten since the plan, told as a single relate tells it.
  for (size_t i : passed_over) {
    const MemoryEdge& e = finite[i];
    const bool source_held = graph_->read_graph()->contains_node(e.source);
    ZORVA_LOG(WARN, kTarget, "Failed to apply inferred action: {}",
              ZorvaError::NotFound(source_held ? e.target : e.source).to_string());
  }
}

void ZorvaDb::finish_write_inference(const MemoryNode& node, const WriteInferencePlan& plan,
                                     const EarlyEdges& early) {
  const bool late_edges = !early.journaled && !early.edges.empty();
  if (late_edges) relate_inferred_edges(early.edges);
  apply_inferred_actions_unsynced(plan.actions, plan.now, nullptr);
  const size_t actions = early.edges.size() + plan.actions.size();
  if (actions == 0) return;
  ZORVA_LOG(DEBUG, kTarget, "Write inference for {} produced {} actions", node.id, actions);
  // The journaled early edges were synced beside the store.
  if (late_edges || !plan.actions.empty()) {
    util::log_if_error(graph_->sync_journal(), kTarget, "graph edge log sync");
  }
}

bool ZorvaDb::run_write_inference_unsynced(const MemoryNode& node, UnsyncedRewrites* rewrites) {
  return apply_write_inference_unsynced(node, plan_write_inference(node), rewrites);
}

Result<> ZorvaDb::apply_inferred(const cognitive::InferredAction& action, uint64_t now) {
  return apply_inferred_with(action, now, graph::GraphManager::JournalSync::kNow);
}

Result<> ZorvaDb::apply_inferred_with(const cognitive::InferredAction& action, uint64_t now,
                                      graph::GraphManager::JournalSync sync,
                                      UnsyncedRewrites* rewrites) {
  using A = cognitive::InferredAction;
  auto relate = [&](const MemoryEdge& e) { return relate_with(e, sync); };
  // A rewrite of one field; a memory gone since inference saw it is no
  // error.
  auto rewrite = [&](const MemoryId& id, auto change) -> Result<> {
    auto r = modify_memory_with(
        id,
        [&](MemoryNode& n) -> Result<> {
          change(n);
          return {};
        },
        rewrites);
    if (!r.has_value() && r.error().kind() != ZorvaError::Kind::NotFound) return Err(r.error());
    return {};
  };
  return std::visit(
      [&](const auto& a) -> Result<> {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, A::FlagContradiction>) {
          ZORVA_LOG(DEBUG, kTarget, "Contradiction detected: {} vs {} — {}", a.memory_a,
                    a.memory_b, a.reason);
          MemoryEdge e = make_edge(a.memory_b, a.memory_a, EdgeType::Contradicts, 1.0f, now);
          e.label = a.reason;
          return relate(e);
        } else if constexpr (std::is_same_v<T, A::MarkObsolete>) {
          ZORVA_LOG(DEBUG, kTarget, "Marking {} obsolete (superseded by {})", a.memory,
                    a.superseded_by);
          ZORVA_TRY(invalidate_memory_with(a.memory, now, rewrites));
          return relate(make_edge(a.superseded_by, a.memory, EdgeType::Supersedes, 1.0f, now));
        } else if constexpr (std::is_same_v<T, A::InvalidateMemory>) {
          ZORVA_LOG(DEBUG, kTarget, "Invalidating memory {} (superseded by {})", a.memory,
                    a.superseded_by);
          ZORVA_TRY(invalidate_memory_with(a.memory, a.valid_until, rewrites));
          return relate(make_edge(a.superseded_by, a.memory, EdgeType::Supersedes, 1.0f, now));
        } else if constexpr (std::is_same_v<T, A::DeduplicateExactCopy>) {
          ZORVA_LOG(DEBUG, kTarget, "Deduplicating exact copy {} into {}", a.duplicate, a.kept);
          ZORVA_TRY(invalidate_memory_with(a.duplicate, now, rewrites));
          return relate(make_edge(a.kept, a.duplicate, EdgeType::Derived, 1.0f, now));
        } else if constexpr (std::is_same_v<T, A::UpdateContent>) {
          ZORVA_LOG(DEBUG, kTarget, "Updating content of {}: {}", a.memory, "write inference");
          return rewrite(a.memory, [&](MemoryNode& n) { n.content = a.new_content; });
        } else if constexpr (std::is_same_v<T, A::AutoCreateEdge>) {
          ZORVA_LOG(DEBUG, kTarget, "Auto-creating {} edge {} -> {}", edge_type_name(a.edge_type),
                    a.source, a.target);
          return relate(make_edge(a.source, a.target, a.edge_type, a.weight, now));
        } else if constexpr (std::is_same_v<T, A::UpdateConfidence>) {
          ZORVA_LOG(DEBUG, kTarget, "Updating confidence for {} to {}", a.memory, a.confidence);
          ZORVA_TRY(check_finite(a.confidence, "confidence"));
          return rewrite(a.memory, [&](MemoryNode& n) { n.confidence = a.confidence; });
        } else {
          static_assert(std::is_same_v<T, A::PropagateBeliefChange>);
          ZORVA_LOG(DEBUG, kTarget, "Propagating belief change from {} (delta={})", a.memory,
                    a.delta);
          auto start = get_memory(a.memory);
          if (!start.has_value()) return {};
          float value = start->confidence + a.delta;
          if (!(value >= 0.0f)) value = 0.0f;  // NaN starts from 0 as well
          if (value > 1.0f) value = 1.0f;
          for (const auto& [id, confidence] : graph_->propagate_belief_change(a.memory, value)) {
            if (!std::isfinite(confidence)) continue;
            auto r = rewrite(id, [c = confidence](MemoryNode& n) { n.confidence = c; });
            if (!r.has_value()) {
              ZORVA_LOG(WARN, kTarget, "Failed to persist belief update for {}: {}", id,
                        r.error().to_string());
            }
          }
          return {};
        }
      },
      action.value);
}
}  // namespace zorvadb
