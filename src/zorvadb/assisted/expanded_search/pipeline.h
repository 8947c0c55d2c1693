// The expanded search's per-call state and its steps in pipeline order. One
// Pipeline serves one call: the question's flags and expansion lines, the
// twelve hit lists, the temporal target and the memory cache live here, and
// each stage's steps are defined in that stage's file (passes.cc,
// fusion.cc, synthesis.cc); run() in expanded_search.cc calls them in
// order. Internal to the expanded search: only its own files include this.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zorvadb/assisted/expanded_search/expanded_search.h"
#include "zorvadb/assisted/expanded_search/fusion.h"
#include "zorvadb/assisted/expanded_search/passes.h"
#include "zorvadb/assisted/expanded_search/question.h"
#include "zorvadb/assisted/expanded_search/synthesis.h"
#include "zorvadb/assisted/ingest.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/extraction/error.h"
#include "zorvadb/extraction/provider.h"
#include "zorvadb/extraction/secrets.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb::assisted::detail {

inline constexpr std::string_view kSynthesisTag = "synthesis:true";
inline constexpr std::string_view kEphemeralTag = "ephemeral:true";
inline constexpr std::string_view kCommunityTag = "community_summary";

bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles);
std::optional<std::string> text_attribute(const MemoryNode& m, const std::string& key);

// A chat reply with no text in it is a failed call: nothing may be built
// from an empty answer.
extraction::ExtractionOr<std::string> text_call(const extraction::HttpExtractionProvider& client,
                                                std::string_view user, std::string_view system);

using Step = Result<void, std::string>;

// ZORVA_TRY for the steps' text errors.
#define ZORVA_TRY_STR(expr)                        \
  do {                                             \
    auto zorva_try_r_ = (expr);                    \
    if (!zorva_try_r_.has_value()) return Err(std::move(zorva_try_r_).error()); \
  } while (0)

class Pipeline {
 public:
  Pipeline(ZorvaDb& db, const embedding::EmbeddingProvider& embedder,
           const extraction::HttpExtractionProvider& main,
           const extraction::HttpExtractionProvider& synthesis,
           const ExpandedSearchArgs& args, bool debug)
      : db_(db),
        embedder_(embedder),
        main_(main),
        synth_(synthesis),
        args_(args),
        debug_(debug),
        redactor_(main.config()),
        cache_(db),
        lowered_(util::to_lower(args.query)),
        lists_(kHitListCount) {}

  Result<RankedList, std::string> run();

 private:
  template <class... T>
  void debug(fmt::format_string<T...> f, T&&... a) {
    // Lines may quote replies, and a service can echo the key into one.
    if (debug_) {
      fmt::print(stderr, "{}\n", redactor_.redact(fmt::format(f, std::forward<T>(a)...)));
    }
  }

  // The call's filter for every engine recall: its tags, and earlier
  // answers left out.
  RecallFilter recall_filter(std::optional<std::pair<uint64_t, uint64_t>> range = {}) const;
  Result<HitList, std::string> recall(std::string_view text, size_t k,
                                      std::optional<std::pair<uint64_t, uint64_t>> range = {});
  // An answer an earlier call stored: it takes no place in this call's
  // passes or pool (the returned list leaves it out anyway).
  bool is_stored_answer(const MemoryId& id) const { return answers_.contains(id); }
  // A stored answer whose text is exactly the node's, found among the
  // answers most like it.
  std::optional<MemoryId> stored_answer_equal_to(const MemoryNode& node);
  Step retrieval_passes();
  Step keyword_pass(const std::optional<std::string>& kw, size_t max, HitList& out,
                        std::string_view label);
  void categorical_pass();
  void activation_pass();
  Step temporal_passes();
  Step contextual_pass();
  Step preference_pass();
  Step recency_pass();
  RankedList fuse_and_boost();
  RankedList expand_graph(const RankedList& ranked, size_t pool);
  Step gap_analysis(RankedList& ranked, size_t pool);
  std::set<std::string> rerank(const RankedList& ranked);
  Step synthesize(RankedList& ranked, const std::set<std::string>& selected,
                      std::optional<std::string>* answer_id);
  RankedList final_filter(const RankedList& ranked, const std::optional<std::string>& answer_id);

  ZorvaDb& db_;
  const embedding::EmbeddingProvider& embedder_;
  const extraction::HttpExtractionProvider& main_;
  const extraction::HttpExtractionProvider& synth_;
  const ExpandedSearchArgs& args_;
  const bool debug_;
  const extraction::SecretRedactor redactor_;
  MemoryCache cache_;
  const std::string lowered_;
  QuestionFlags flags_;
  ExpansionLines lines_;
  std::optional<TemporalTarget> target_;
  std::vector<HitList> lists_;
  // The answers stored before this call, from the tag index.
  std::unordered_set<MemoryId> answers_;
};

}  // namespace zorvadb::assisted::detail
