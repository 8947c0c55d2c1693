// The turn pipeline: ZorvaDb::process_turn and its steps, and the keyword
// rules they apply.
#include "zorvadb/engine/turn.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "zorvadb/cognitive/common.h"
#include "zorvadb/consolidation/extraction.h"
#include "zorvadb/engine/engine_util.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/graph/manager.h"
#include "zorvadb/index/manager.h"
#include "zorvadb/storage/engine.h"
#include "zorvadb/util/concurrent.h"
#include "zorvadb/util/log.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb {

using engine_util::make_edge;
using engine_util::now_us;

namespace {

constexpr const char* kTarget = "zorvadb::process_turn";

constexpr size_t kContextK = 10;
constexpr float kCacheScore = 0.9f;
constexpr float kStandingRuleScore = 0.85f;
constexpr size_t kNeighbourK = 50;
constexpr size_t kActionRecallK = 3;
constexpr float kFactEdgeWeight = 0.5f;
constexpr float kGhostConfidence = 0.3f;
constexpr size_t kGhostChars = 300;
constexpr size_t kSentenceChars = 200;
constexpr size_t kTopicChars = 100;

constexpr struct {
  std::string_view keyword;
  std::string_view action_type;
} kActionKeywords[] = {
    {"deploy", "deployment"},     {"release", "release"},         {"migrate", "migration"},
    {"refactor", "refactoring"},  {"debug", "debugging"},         {"install", "installation"},
    {"configure", "configuration"}, {"test", "testing"},          {"build", "building"},
    {"commit", "version_control"}, {"merge", "version_control"}, {"review", "code_review"},
};

constexpr std::string_view kPositiveWords[] = {
    "great", "excellent", "perfect", "thanks",  "awesome", "love",      "good",  "nice",
    "wonderful", "fantastic", "helpful", "amazing", "brilliant", "works", "solved"};
constexpr std::string_view kNegativeWords[] = {
    "bad",  "terrible", "awful",       "hate",     "wrong",    "broken",   "fail",         "error",
    "bug",  "frustrating", "annoying", "useless", "horrible", "worst", "disappointed"};

constexpr std::string_view kCorrectionPhrases[] = {
    "actually",  "correction", "i was wrong", "that's not right", "let me correct", "i meant",
    "not quite", "to clarify", "i misspoke",  "update:",          "scratch that"};

constexpr std::string_view kHedgePhrases[] = {
    "might be",  "probably",    "seems like",     "i think", "looks like",
    "considering", "planning to", "thinking about", "maybe"};

constexpr std::string_view kStandingRuleTag = "scope:always";
constexpr std::string_view kCorrectionTag = "auto-correction";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

template <size_t N>
bool contains_any(std::string_view text, const std::string_view (&parts)[N]) {
  return std::any_of(std::begin(parts), std::end(parts),
                     [&](std::string_view p) { return contains(text, p); });
}

// The words of a text, each lower-cased.
std::vector<std::string> lowered_words(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view w : util::split_whitespace(text)) out.push_back(util::to_lower(w));
  return out;
}

uint32_t add_one(uint32_t n) { return n == std::numeric_limits<uint32_t>::max() ? n : n + 1; }

// An owner filter admits a memory whose owner is nil or the filter's.
bool owner_allows(const MemoryNode& m, const RecallFilter& owners) {
  if (owners.agent_id && !m.agent_id.is_nil() && m.agent_id != *owners.agent_id) return false;
  if (owners.user_id && !m.user_id.is_nil() && m.user_id != *owners.user_id) return false;
  return true;
}

void relate_logged(ZorvaDb& db, const MemoryEdge& edge, const char* message) {
  auto r = db.relate(edge);
  if (!r.has_value()) ZORVA_LOG(WARN, kTarget, "{}: {}", message, r.error().to_string());
}

// Work a turn runs ahead on a scoped thread, taken back by the turn when
// the thread has not started by the time the turn needs it: on a busy
// machine a new thread may wait milliseconds for a processor, far longer
// than the work itself. Whoever claims the work first runs it. Gated work
// waits for open(), so its thread can be started early in the turn, long
// before the work may begin. The thread is joined when the object goes, at
// the end of the turn, by when it has long been scheduled; work it claims
// after the turn took it back never runs.
class AheadTask {
 public:
  // The work is handed a flag the turn sets once it needs the work over:
  // work that can end early checks it.
  explicit AheadTask(std::function<void(const std::atomic<bool>* stop)> work,
                     bool gated = false)
      : work_(std::move(work)), open_(!gated) {
    try {
      thread_ = std::jthread([this] {
        open_.wait(false, std::memory_order_acquire);
        if (!claim()) return;
        // Nothing leaves the thread: what the work throws goes to finish.
        fault_ = util::run_caught([this] { work_(&stop_); });
        finished_.store(true, std::memory_order_release);
        finished_.notify_all();
      });
    } catch (const std::system_error&) {
      // No thread: the turn runs the work itself.
    }
  }
  AheadTask(const AheadTask&) = delete;
  AheadTask& operator=(const AheadTask&) = delete;
  ~AheadTask() {
    stop_.store(true, std::memory_order_relaxed);
    (void)claim();
    open();
  }

  // Lets gated work begin.
  void open() {
    open_.store(true, std::memory_order_release);
    open_.notify_all();
  }

  // Returns once the work is over: waited for when the thread has it (its
  // stop flag set), else `instead` runs here (when given) and the work never
  // will. The result is what the work threw on the thread, if it did.
  [[nodiscard]] std::optional<util::TaskFault> finish(const std::function<void()>& instead) {
    stop_.store(true, std::memory_order_relaxed);
    if (claim()) {
      if (instead) instead();
      return std::nullopt;
    }
    finished_.wait(false, std::memory_order_acquire);
    return fault_;
  }

 private:
  bool claim() { return !claimed_.exchange(true, std::memory_order_acq_rel); }

  std::function<void(const std::atomic<bool>*)> work_;
  std::atomic<bool> claimed_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> open_;
  // Written by the thread before finished_ is set.
  std::optional<util::TaskFault> fault_;
  // Last, so it is joined before the members above go.
  std::jthread thread_;
};

bool stopped(const std::atomic<bool>* stop) {
  return stop != nullptr && stop->load(std::memory_order_relaxed);
}

Result<> check_utf8(std::string_view text, std::string_view what) {
  if (util::is_valid_utf8(text)) return {};
  return Err(ZorvaError::Serialization(fmt::format("invalid UTF-8 in {}", what)));
}

}  // namespace

// ---- Keyword rules ---------------------------------------------------------

namespace turn {

constexpr std::string_view kUserLabel = "User: ";
constexpr std::string_view kAssistantLabel = "\nAssistant: ";

std::string turn_text(std::string_view user_message, std::string_view assistant_response) {
  return fmt::format("{}{}{}{}", kUserLabel, user_message, kAssistantLabel, assistant_response);
}

size_t turn_text_size(std::string_view user_message, std::string_view assistant_response) {
  return kUserLabel.size() + user_message.size() + kAssistantLabel.size() +
         assistant_response.size();
}

std::string_view first_chars(std::string_view text, size_t max_chars) {
  size_t pos = 0;
  for (size_t n = 0; n < max_chars && pos < text.size(); ++n) (void)util::next_char(text, &pos);
  return text.substr(0, pos);
}

std::string extract_sentence_containing(std::string_view text, std::string_view keyword) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    if (contains(piece, keyword)) {
      return std::string(first_chars(engine_util::trim_white_space(piece), kSentenceChars));
    }
    start = end + 1;
  }
  return std::string(first_chars(engine_util::trim_white_space(keyword), kSentenceChars));
}

std::vector<DetectedAction> detect_actions(std::string_view message, std::string_view response) {
  const std::string lowered = util::to_lower(fmt::format("{} {}", message, response));
  std::vector<DetectedAction> out;
  for (const auto& row : kActionKeywords) {
    if (!contains(lowered, row.keyword)) continue;
    out.push_back({std::string(row.action_type), extract_sentence_containing(lowered, row.keyword)});
  }
  return out;
}

float analyze_sentiment(std::string_view text) {
  const auto words = lowered_words(text);
  if (words.empty()) return 0.0f;
  int64_t positive = 0, negative = 0;
  for (const std::string& w : words) {
    positive += contains_any(w, kPositiveWords) ? 1 : 0;
    negative += contains_any(w, kNegativeWords) ? 1 : 0;
  }
  const float score = static_cast<float>(positive - negative) / static_cast<float>(words.size());
  return std::clamp(score, -1.0f, 1.0f);
}

bool is_correction(std::string_view user_message) {
  return contains_any(util::to_lower(user_message), kCorrectionPhrases);
}

bool has_hedge(std::string_view text) { return contains_any(text, kHedgePhrases); }

std::string trajectory_topic(std::string_view user_message) {
  const std::string_view head = first_chars(user_message, kTopicChars);
  if (head.size() == user_message.size()) return std::string(user_message);
  return fmt::format("{}...", head);
}

}  // namespace turn

// ---- The pipeline ----------------------------------------------------------

Result<ProcessTurnResult> ZorvaDb::process_turn(ProcessTurnInput input,
                                                context::DeltaTracker& delta_tracker) {
  // The turn memory's text ("User: {}\nAssistant: {}") must fit one record;
  // refused before anything is embedded or changed.
  ZORVA_TRY(check_text_size(
      "turn text",
      turn::turn_text_size(input.user_message,
                           input.assistant_response ? std::string_view(*input.assistant_response)
                                                    : std::string_view())));
  // Every rule below walks characters; a text that is not UTF-8 is refused
  // before anything changes (storing it would fail later anyway).
  ZORVA_TRY(check_utf8(input.user_message, "user message"));
  if (input.assistant_response) ZORVA_TRY(check_utf8(*input.assistant_response, "assistant response"));
  if (input.project_context) ZORVA_TRY(check_utf8(*input.project_context, "project context"));
  if (input.session_id) ZORVA_TRY(check_utf8(*input.session_id, "session id"));

  ProcessTurnResult out;
  const AgentId agent = input.agent_id.value_or(AgentId::nil());
  const UserId user = input.user_id.value_or(UserId::nil());
  RecallFilter owners;
  owners.agent_id = input.agent_id;
  owners.user_id = input.user_id;
  const std::string response = input.assistant_response.value_or(std::string());
  const std::string text = turn::turn_text(input.user_message, response);

  ZORVA_ASSIGN_OR_RETURN(std::vector<float> query, embed_or_empty(input.user_message));
  // The steps after the store run the proactive recalls' and the
  // pre-assembly's index searches ahead into the search memo on another
  // scoped thread, started here but held until the store is done; an index
  // change in between only makes them useless, never wrong. Action
  // detection reads nothing but the texts, so it is had first.
  out.detected_actions = turn::detect_actions(input.user_message, response);
  std::vector<AheadVector> ahead;
  std::vector<cognitive::TopicEmbedding> embedded;
  std::optional<AheadTask> steps_ahead;
  if (config_.speculative_cache && embedding_provider_ != nullptr) {
    ahead = std::vector<AheadVector>(out.detected_actions.size());
    steps_ahead.emplace(
        [&](const std::atomic<bool>* stop) {
          prepare_action_searches(out.detected_actions, ahead, stop);
          embedded = prepare_topic_searches(input.user_message, stop);
        },
        /*gated=*/true);
  }
  // The turn memory's vector, needed at the store, and the search its
  // paraphrase check will run there are had beside the context recall, on
  // a scoped thread: neither changes anything, and nothing is written
  // before the store. The vector's error is reported where the store would
  // have met it.
  Result<std::vector<float>> turn_vector = std::vector<float>();
  Result<std::vector<context::ScoredMemory>> context = std::vector<context::ScoredMemory>();
  const auto embed_turn = [&] { turn_vector = embed_or_empty(text); };
  std::optional<AheadTask> turn_ahead;
  if (embedding_provider_ != nullptr) {
    turn_ahead.emplace([&](const std::atomic<bool>*) {
      embed_turn();
      // The store's one search of the owner's neighbours (the turn memory
      // is no standing rule), scoped as the store will scope it.
      if (turn_vector.has_value() && !turn_vector->empty() && store_neighbours_k() > 0) {
        RecallFilter node_owner;
        node_owner.agent_id = agent;
        node_owner.user_id = user;
        prepare_vector_search(*turn_vector, store_neighbours_k(), node_owner);
      }
    });
  }
  context = retrieve_context(input, query, owners, &out.cache_hit);
  if (turn_ahead) {
    if (auto fault = turn_ahead->finish(embed_turn)) {
      turn_vector = Err(engine_util::task_error(*fault));
    }
  } else {
    embed_turn();
  }
  ZORVA_TRY(context);
  out.context = std::move(context).value();
  std::vector<MemoryId> context_ids;
  context_ids.reserve(out.context.size());
  for (const auto& m : out.context) context_ids.push_back(m.memory.id);

  out.pain_warnings = check_pain_signals(input.user_message);

  // The tracker moves on only with the stored turn: a call that fails
  // leaves it as it was.
  context::ContextDelta delta =
      context::DeltaTracker::compute_delta(context_ids, delta_tracker.previous_ids());
  out.delta_added = std::move(delta.added);
  out.delta_removed = std::move(delta.removed);

  // The turn memory. A turn that repeats a stored memory goes on with that
  // memory: every later step reads the turn memory back by its id.
  ZORVA_TRY(turn_vector);
  MemoryNode node =
      MemoryNode::create(agent, MemoryType::Episodic, text, std::move(turn_vector).value());
  node.user_id = user;
  node.tags = {"turn"};
  if (input.project_context) node.tags.push_back(fmt::format("scope:project:{}", *input.project_context));
  if (input.session_id) node.tags.push_back(fmt::format("session:{}", *input.session_id));
  ZORVA_ASSIGN_OR_RETURN(StoreOutcome stored, store_reporting(std::move(node)));
  const MemoryId episodic = stored.id;
  if (!stored.written) {
    ZORVA_LOG(DEBUG, kTarget, "turn repeats stored memory {}; continuing with it", episodic);
  }
  out.stored_ids = {episodic};
  out.episodic_id = episodic;
  delta_tracker.update(context_ids);

  // The turn memory is stored: from here on nothing fails the call, or an
  // error would report a turn that is in fact stored (and a retry would
  // store it again). A step that fails is logged (WARN) and leaves its part
  // of the result empty; the steps after it still run.
  auto steps = [&] {
    if (auto r = run_explicit_write_inference(episodic, owners);
        util::log_if_error(r, kTarget, "write-time inference of the turn")) {
      out.inference_actions = *r;
    }
    if (auto links = extract_and_link_facts(episodic, owners);
        util::log_if_error(links, kTarget, "fact links of the turn")) {
      out.facts_extracted = links->first;
      out.edges_created = links->second;
    }
    if (auto recalls = proactive_recalls(out.detected_actions, owners, ahead);
        util::log_if_error(recalls, kTarget, "proactive recalls of the turn")) {
      out.proactive_recalls = std::move(*recalls);
    }
    if (turn::is_correction(input.user_message)) {
      if (auto marked = mark_correction(episodic);
          util::log_if_error(marked, kTarget, "correction mark of the turn")) {
        out.correction_id = *marked;
      }
    }
    out.sentiment = turn::analyze_sentiment(input.user_message);

    std::tie(out.phantom_count, out.contradiction_count) =
        detect_phantoms_and_check_stream(text, response, out.context, input.turn_id);

    const std::string combined = fmt::format("{} {}", input.user_message, response);
    if (auto topics = update_trajectory(input, agent, user, out.detected_actions.size(), combined,
                                        std::span<const float>(query));
        util::log_if_error(topics, kTarget, "trajectory of the turn")) {
      out.predicted_topics = std::move(*topics);
    }
  };
  if (steps_ahead) steps_ahead->open();
  // An exception (no memory) ends the steps, not the call.
  auto fault = util::run_caught(steps);
  // What did not run ahead in time the steps and the pre-assembly do
  // themselves; work ahead that threw only did not help.
  if (steps_ahead) (void)steps_ahead->finish(nullptr);
  if (!fault.has_value()) {
    fault = util::run_caught([&] {
      update_speculative_cache_from_predictions(out.predicted_topics, embedded);
      maybe_run_maintenance(input.turn_id);
    });
  }
  if (fault.has_value()) {
    ZORVA_LOG(WARN, kTarget, "steps after the stored turn {} stopped: {}", episodic,
              engine_util::task_error(*fault).to_string());
  }
  out.enrichment_pending = needs_enrichment();
  return out;
}

Result<std::vector<context::ScoredMemory>> ZorvaDb::retrieve_context(
    const ProcessTurnInput& input, std::span<const float> query, const RecallFilter& owners,
    bool* cache_hit) {
  *cache_hit = false;
  std::vector<context::ScoredMemory> context;
  if (config_.speculative_cache) {
    std::optional<cognitive::CacheEntry> hit;
    {
      // An empty vector (no provider) carries nothing to compare: topics are
      // then matched by their words.
      std::optional<std::span<const float>> embedding;
      if (!query.empty()) embedding = query;
      std::unique_lock lock(spec_cache_->mu);
      hit = spec_cache_->value.try_hit(input.user_message, embedding);
    }
    if (hit) {
      will_load_memories(hit->memory_ids);
      for (const MemoryId& id : hit->memory_ids) {
        auto m = get_memory_held(id);
        if (!m.has_value() || !owner_allows(*m, owners)) continue;
        context.push_back({std::move(*m), kCacheScore});
      }
      // An entry most of whose memories are gone (or not the owner's) is
      // stale: recall instead.
      if (context.size() >= hit->memory_ids.size() / 2) {
        *cache_hit = true;
      } else {
        context.clear();
      }
    }
  }

  if (!*cache_hit) {
    ZORVA_ASSIGN_OR_RETURN(
        ScoredIds hits,
        recall_hybrid_scoped_at_mode(query, input.user_message, kContextK, now_us(), owners));
    for (const auto& [id, score] : hits) {
      auto m = get_memory_held(id);
      if (m.has_value()) context.push_back({std::move(*m), score});
    }
  }
  // Standing rules join every context, recalled or cached: a rule that
  // applies "always" must not drop out on the turns the cache answers.
  std::unordered_set<MemoryId> seen;
  for (const auto& m : context) seen.insert(m.memory.id);
  const auto rules = index_manager_->bitmap().query_tag(kStandingRuleTag);
  will_load_memories(rules);
  for (const MemoryId& id : rules) {
    if (seen.contains(id)) continue;
    auto m = get_memory_held(id);
    if (!m.has_value() || !owner_allows(*m, owners)) continue;
    seen.insert(id);
    context.push_back({std::move(*m), kStandingRuleScore});
  }
  return context;
}

void ZorvaDb::will_load_memories(std::span<const MemoryId> ids) const {
  std::vector<PageId> pages;
  pages.reserve(ids.size());
  {
    std::shared_lock lock(page_map_mu_);
    for (const MemoryId& id : ids) {
      if (auto it = page_map_.find(id); it != page_map_.end()) pages.push_back(it->second);
    }
  }
  storage_->will_load(pages);
}

Result<MemoryNode> ZorvaDb::get_memory_held(const MemoryId& id) const {
  auto page = page_of(id);
  if (!page.has_value()) return Err(ZorvaError::NotFound(id));
  if (auto held = records_.record(id, *page)) return std::move(*held);
  std::lock_guard stripe_lock(stripe(id));
  // Looked up again: a write of the id may have finished before the stripe
  // was had.
  page = page_of(id);
  if (!page.has_value()) return Err(ZorvaError::NotFound(id));
  const uint64_t stamp = records_.stamp();
  auto vector = indexed_record_vector(id);
  if (!vector.has_value()) return load_checked(id, *page);
  ZORVA_ASSIGN_OR_RETURN(MemoryNode node,
                         storage_->load_memory(*page, storage::RecordParts::kWithoutEmbedding));
  if (node.id != id) return Err(ZorvaError::NotFound(id));
  node.embedding = std::move(*vector);
  records_.offer(node, *page, stamp);
  return node;
}

std::vector<MemoryNode> ZorvaDb::recalled_neighbours(const MemoryNode& memory, size_t k,
                                                     const RecallFilter& owners) const {
  std::vector<MemoryNode> out;
  auto hits = recall_hybrid_scoped_at_mode(memory.embedding, std::nullopt, k, now_us(), owners);
  if (!hits.has_value()) return out;
  for (const auto& [id, score] : *hits) {
    if (id == memory.id) continue;
    auto m = get_memory_held(id);
    if (m.has_value()) out.push_back(std::move(*m));
  }
  return out;
}

Result<uint32_t> ZorvaDb::run_explicit_write_inference(const MemoryId& episodic_id,
                                                       const RecallFilter& owners) {
  ZORVA_ASSIGN_OR_RETURN(MemoryNode turn_memory, get_memory(episodic_id));
  // The default rules, whatever the handle was configured with.
  const cognitive::WriteInferenceEngine engine;
  std::vector<MemoryNode> candidates;
  if (auto hits = recall_hybrid_scoped_at_mode(turn_memory.embedding, std::nullopt, kNeighbourK,
                                               now_us(), owners);
      hits.has_value()) {
    candidates = inference_candidates(turn_memory, *hits, engine);
  }
  const auto actions = engine.infer_on_write(turn_memory, candidates);

  const uint64_t now = now_us();
  uint32_t handled = 0;
  // A change to a stored memory, in place; true when the memory loaded.
  auto change = [&](const MemoryId& id, const std::function<void(MemoryNode&)>& fn) {
    bool loaded = false;
    auto r = modify_memory(id, [&](MemoryNode& n) -> Result<> {
      loaded = true;
      fn(n);
      return {};
    });
    if (!r.has_value() && loaded) {
      ZORVA_LOG(DEBUG, kTarget, "inferred change of {} not written: {}", id, r.error().to_string());
    }
    return loaded;
  };
  using A = cognitive::InferredAction;
  for (const auto& action : actions) {
    const bool counted = std::visit(
        [&](const auto& a) -> bool {
          using T = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<T, A::FlagContradiction>) {
            relate_logged(*this, make_edge(a.memory_b, a.memory_a, EdgeType::Contradicts, 1.0f, now),
                          "failed to create inferred edge");
            return true;
          } else if constexpr (std::is_same_v<T, A::MarkObsolete>) {
            relate_logged(*this, make_edge(a.superseded_by, a.memory, EdgeType::Supersedes, 1.0f, now),
                          "failed to create inferred edge");
            return true;
          } else if constexpr (std::is_same_v<T, A::InvalidateMemory>) {
            return change(a.memory, [&](MemoryNode& n) { n.valid_until = a.valid_until; });
          } else if constexpr (std::is_same_v<T, A::DeduplicateExactCopy>) {
            change(a.duplicate, [&](MemoryNode& n) { n.valid_until = now; });
            relate_logged(*this, make_edge(a.kept, a.duplicate, EdgeType::Derived, 1.0f, now),
                          "failed to create dedup edge");
            return true;
          } else if constexpr (std::is_same_v<T, A::UpdateContent>) {
            return change(a.memory, [&](MemoryNode& n) { n.content = a.new_content; });
          } else if constexpr (std::is_same_v<T, A::AutoCreateEdge>) {
            relate_logged(*this, make_edge(a.source, a.target, a.edge_type, a.weight, now),
                          "failed to create inferred edge");
            return true;
          } else if constexpr (std::is_same_v<T, A::UpdateConfidence>) {
            return change(a.memory, [&](MemoryNode& n) { n.confidence = a.confidence; });
          } else {
            static_assert(std::is_same_v<T, A::PropagateBeliefChange>);
            return true;
          }
        },
        action.value);
    if (counted) handled = add_one(handled);
  }
  return handled;
}

Result<std::optional<MemoryId>> ZorvaDb::mark_correction(const MemoryId& episodic_id) {
  // Not mapped, or not loadable: the turn memory is not marked.
  auto current = get_memory(episodic_id);
  if (!current.has_value()) return std::optional<MemoryId>();
  const auto has_tag = [](const MemoryNode& n) {
    return std::find(n.tags.begin(), n.tags.end(), kCorrectionTag) != n.tags.end();
  };
  if (has_tag(*current)) return std::optional<MemoryId>(episodic_id);
  // An in-place rewrite under the memory's stripe, re-indexed like every
  // other change, so the tag index agrees with the stored record.
  bool loaded = false;
  auto r = modify_memory(episodic_id, [&](MemoryNode& n) -> Result<> {
    loaded = true;
    if (!has_tag(n)) n.tags.emplace_back(kCorrectionTag);
    return {};
  });
  if (!r.has_value()) {
    if (!loaded) return std::optional<MemoryId>();
    return Err(r.error());
  }
  return std::optional<MemoryId>(episodic_id);
}

// ---- Steps -------------------------------------------------------------------

std::vector<cognitive::PainSignal> ZorvaDb::all_pain_signals() const {
  std::shared_lock lock(pain_registry_->mu);
  return pain_registry_->value.signals();
}

std::vector<PainWarning> ZorvaDb::check_pain_signals(std::string_view message) const {
  const std::vector<std::string> keywords = lowered_words(message);
  std::vector<std::pair<cognitive::PainSignal, float>> kept;
  for (cognitive::PainSignal& s : all_pain_signals()) {
    if (s.triggers.empty()) continue;
    size_t matched = 0;
    for (const std::string& t : s.triggers) {
      const std::string lowered = util::to_lower(cognitive::utf8_or_replaced(t));
      matched += std::any_of(keywords.begin(), keywords.end(),
                             [&](const std::string& k) { return contains(k, lowered); })
                     ? 1
                     : 0;
    }
    if (matched == 0) continue;
    const float score =
        static_cast<float>(matched) / static_cast<float>(s.triggers.size()) * s.intensity;
    kept.emplace_back(std::move(s), score);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return engine_util::score_before(a.second, b.second);
  });
  std::vector<PainWarning> out;
  out.reserve(kept.size());
  for (auto& [s, score] : kept) out.push_back({s.id, s.intensity, std::move(s.description)});
  return out;
}

Result<std::pair<uint64_t, uint32_t>> ZorvaDb::extract_and_link_facts(const MemoryId& episodic_id,
                                                                       const RecallFilter& owners) {
  ZORVA_ASSIGN_OR_RETURN(MemoryNode turn_memory, get_memory(episodic_id));
  const auto facts = consolidation::FactExtractor().extract_facts(turn_memory);
  if (facts.empty()) return std::pair<uint64_t, uint32_t>(0, 0);
  // Facts are matched against the neighbours' texts only.
  const std::vector<MemoryNode> related = recalled_neighbours(turn_memory, kNeighbourK, owners);
  const uint64_t t = now_us();
  uint32_t edges = 0;
  for (const auto& fact : facts) {
    for (const MemoryNode& m : related) {
      if (!contains(m.content, fact.subject) && !contains(m.content, fact.object)) continue;
      relate_logged(*this, make_edge(turn_memory.id, m.id, EdgeType::Related, kFactEdgeWeight, t),
                    "failed to create inferred edge");
      edges = add_one(edges);
    }
  }
  return std::pair<uint64_t, uint32_t>(facts.size(), edges);
}

namespace {

std::string action_query(const DetectedAction& action) {
  return fmt::format("{} {}", action.action_type, action.detail);
}

}  // namespace

void ZorvaDb::prepare_action_searches(std::span<const DetectedAction> actions,
                                      std::span<AheadVector> ahead,
                                      const std::atomic<bool>* stop) const {
  for (size_t i = 0; i < actions.size() && i < ahead.size() && !stopped(stop); ++i) {
    auto vector = embed_text(action_query(actions[i]));
    // A failed embedding is left to the recall, which embeds again and
    // meets the error itself.
    if (!vector.has_value() || !vector->has_value()) continue;
    prepare_vector_search(**vector, kActionRecallK);
    ahead[i].vector = std::move(**vector);
    ahead[i].ready.store(true, std::memory_order_release);
  }
}

Result<std::vector<ProactiveRecall>> ZorvaDb::proactive_recalls(
    std::span<const DetectedAction> actions, const RecallFilter& owners,
    std::span<const AheadVector> ahead) const {
  std::vector<ProactiveRecall> out;
  if (!embedding_provider_) return out;
  for (size_t i = 0; i < actions.size(); ++i) {
    const DetectedAction& action = actions[i];
    std::optional<std::vector<float>> vector;
    if (i < ahead.size() && ahead[i].ready.load(std::memory_order_acquire)) {
      vector = ahead[i].vector;
    } else {
      ZORVA_ASSIGN_OR_RETURN(vector, embed_text(action_query(action)));
    }
    if (!vector) continue;
    auto hits = recall_hybrid_scoped_at_mode(*vector, std::nullopt, kActionRecallK, now_us(), owners);
    if (!hits.has_value()) continue;
    for (const auto& [id, score] : *hits) {
      auto m = get_memory_parts(id, storage::RecordParts::kWithoutEmbedding);
      if (!m.has_value()) continue;
      out.push_back({id, std::move(m->content), score, action.action_type});
    }
  }
  return out;
}

std::pair<uint64_t, uint64_t> ZorvaDb::detect_phantoms_and_check_stream(
    std::string_view turn_text, std::string_view assistant_text,
    std::span<const context::ScoredMemory> context, uint64_t turn_id) {
  uint64_t gaps = 0;
  if (config_.phantom_detection) {
    std::vector<std::string> known;
    for (const auto& m : context) {
      for (std::string& w : lowered_words(m.memory.content)) known.push_back(std::move(w));
    }
    std::unique_lock lock(phantom_tracker_->mu);
    gaps = phantom_tracker_->value.detect_gaps(turn_text, known, turn_id).size();
  }
  if (context.empty()) return {gaps, 0};

  std::vector<cognitive::StreamFact> facts;
  facts.reserve(context.size());
  for (const auto& m : context) facts.emplace_back(m.memory.id, m.memory.content);
  std::vector<cognitive::StreamAlert> alerts;
  {
    // Feed, check and drain as one step: each turn is judged on its own
    // reply, and the stream never keeps what earlier turns said.
    std::lock_guard turn_lock(stream_turn_mu_);
    cognition_stream_->feed_token(assistant_text);
    alerts = cognition_stream_->check_alerts(facts);
    (void)cognition_stream_->drain_buffer();
  }
  const auto contradictions = std::count_if(alerts.begin(), alerts.end(), [](const auto& a) {
    return a.kind() == cognitive::StreamAlert::Kind::Contradiction;
  });
  return {gaps, static_cast<uint64_t>(contradictions)};
}

void ZorvaDb::record_trajectory_turn(cognitive::TrajectoryNode node) {
  std::unique_lock lock(trajectory_tracker_->mu);
  trajectory_tracker_->value.record_turn(std::move(node));
}

std::vector<std::string> ZorvaDb::predict_next_topics() const {
  std::shared_lock lock(trajectory_tracker_->mu);
  return trajectory_tracker_->value.predict_next_topics();
}

Result<std::vector<std::string>> ZorvaDb::update_trajectory(const ProcessTurnInput& input,
                                                            const AgentId& agent,
                                                            const UserId& user,
                                                            size_t detected_actions,
                                                            std::string_view combined_text,
                                                            std::optional<std::span<const float>>
                                                                message_vector) {
  std::string topic = turn::trajectory_topic(input.user_message);
  std::vector<float> topic_embedding;
  if (message_vector.has_value() && topic == input.user_message) {
    topic_embedding.assign(message_vector->begin(), message_vector->end());
  } else {
    ZORVA_ASSIGN_OR_RETURN(topic_embedding, embed_or_empty(topic));
  }
  cognitive::TrajectoryNode node;
  node.decision_state = cognitive::DecisionState::completed();
  node.topic_embedding = std::move(topic_embedding);
  node.topic = std::move(topic);
  node.turn_id = input.turn_id;
  node.timestamp = now_us();
  record_trajectory_turn(std::move(node));
  std::vector<std::string> predicted = predict_next_topics();

  // An action spoken of in hedged words is kept as an unconfirmed belief.
  if (detected_actions > 0 && turn::has_hedge(combined_text)) {
    std::string content =
        fmt::format("Unconfirmed: {}", turn::first_chars(input.user_message, kGhostChars));
    auto vector = embed_text(content);
    if (vector.has_value() && vector->has_value()) {
      MemoryNode ghost =
          MemoryNode::create(agent, MemoryType::Semantic, std::move(content), std::move(**vector));
      ghost.user_id = user;
      ghost.confidence = kGhostConfidence;
      ghost.tags = {"ghost-memory", "unconfirmed"};
      if (input.project_context) {
        ghost.tags.push_back(fmt::format("scope:project:{}", *input.project_context));
      }
      util::log_if_error(store(std::move(ghost)), kTarget, "ghost memory");
    }
  }
  return predicted;
}

void ZorvaDb::prepare_vector_search(std::span<const float> vector, size_t k,
                                    const RecallFilter& owners) const {
  // A vector the recall would refuse is not searched.
  if (vector.empty() || (embedding_dim_ != 0 && vector.size() != embedding_dim_)) return;
  RecallFilter filter;
  filter.agent_id = owners.agent_id;
  filter.user_id = owners.user_id;
  (void)fused_search(vector, std::nullopt, k, filter);
}

std::vector<cognitive::TopicEmbedding> ZorvaDb::prepare_topic_searches(
    std::string_view user_message, const std::atomic<bool>* stop) const {
  std::vector<std::string> topics;
  {
    std::shared_lock lock(trajectory_tracker_->mu);
    topics = trajectory_tracker_->value.predict_topics_after(turn::trajectory_topic(user_message));
  }
  {
    std::shared_lock lock(spec_cache_->mu);
    const auto& entries = spec_cache_->value.entries();
    std::erase_if(topics, [&](const std::string& t) {
      return std::any_of(entries.begin(), entries.end(),
                         [&](const cognitive::CacheEntry& e) { return e.topic == t; });
    });
  }
  std::vector<cognitive::TopicEmbedding> out;
  for (std::string& topic : topics) {
    if (stopped(stop)) break;
    auto vector = embed_text(topic);
    if (!vector.has_value() || !vector->has_value()) continue;
    prepare_vector_search(**vector, cognitive::kBuilderRecallK);
    out.emplace_back(std::move(topic), std::move(**vector));
  }
  return out;
}

void ZorvaDb::update_speculative_cache_from_predictions(
    std::span<const std::string> topics, std::span<const cognitive::TopicEmbedding> embedded) {
  if (topics.empty() || !config_.speculative_cache) return;
  const cognitive::ContextBuilder builder =
      cognitive::engine_context_builder(*services_, embedded);
  std::unique_lock lock(spec_cache_->mu);
  spec_cache_->value.pre_assemble(topics, builder);
}

}  // namespace zorvadb
