/*
 * Runs the enrichment phases against a real engine in a temporary directory, with a fake chat
 * server in place of the model. FakeModel recognises the phase by the system prompt, records the
 * user text and answers with whatever the test has set. The fixture stores conversation turns and
 * entities, starts a run and then reads back the counts, tags, graph edges, log lines and the
 * enrichment mark. Request numbers count on across several runs in one test, which the tests for
 * failed and silent requests build on.
 */
#include "zorvadb/engine/enrichment.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zorvadb/embedding/hash_provider.h"
#include "zorvadb/engine/test_util.h"
#include "zorvadb/extraction/cognitive_adapter.h"
#include "zorvadb/extraction/prompts.h"
#include "zorvadb/extraction/test_util.h"
#include "zorvadb/graph/manager.h"
#include "zorvadb/testing/fake_http_server.h"
#include "zorvadb/testing/fault_env.h"
#include "zorvadb/util/cancel.h"

namespace zorvadb::enrichment {
namespace {

using cognitive::EntityMergeGroup;
using engine_test::literal_config;
using extraction::testutil::LogCapture;
using testing::FakeHttpServer;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::TempDir;
using json = nlohmann::json;

// The vector length of the fixture's embedder. A run given an embedder of half this length makes
// the store fail, which FailureTableEvents uses.
constexpr size_t kDims = 32;

// Facts that share no word, so the duplicate screen never joins two.
const char* const kDistinctFacts[] = {"Ana owns a red bicycle", "Bo collects old stamps",
                                      "Cy plays chess weekly", "Di bakes sourdough bread"};

// An OpenAI-shaped chat service that answers by system prompt.
class FakeModel {
 public:
  // kVerification doubles as the fallback for any system prompt that answer() does not recognise.
  enum Kind { kExtraction, kVerification, kResolution, kSummary, kProfile };
  // (user text, how many requests of this kind came before) -> reply.
  using Answer = std::function<ScriptedReply(const std::string& user, size_t nth)>;

  // The inner JSON goes in as a string, so it is encoded twice: {"summary": "x"} arrives as the
  // text of message.content and has to be parsed again by the client.
  static ScriptedReply ok(const json& inner) {
    json body = {{"choices", {{{"message", {{"content", inner.dump()}}}}}}};
    return {200, body.dump()};
  }
  // In the tests this reply surfaces as an error beginning "authentication failed".
  static ScriptedReply unauthorized() { return {401, "{\"error\":\"bad key\"}"}; }

  // Each kind starts with a well-formed reply, empty where a list is expected, so a test sets only
  // the answers it is about.
  FakeModel() {
    answers_[kExtraction] = [](const std::string&, size_t) { return ok({{"memories", json::array()}}); };
    answers_[kVerification] = answers_[kExtraction];
    answers_[kResolution] = [](const std::string&, size_t) { return ok({{"groups", json::array()}}); };
    answers_[kSummary] = [](const std::string&, size_t) { return ok({{"summary", "a summary"}}); };
    answers_[kProfile] = [](const std::string&, size_t) { return ok({{"profile", "a profile"}}); };
    // Installed after the answers are filled in. A request that met an empty std::function would
    // throw instead of getting a reply.
    server_.set_handler([this](const RecordedRequest& r) { return answer(r); });
  }

  // Replaces the answer but keeps the recorded calls, so nth goes on counting from the earlier
  // requests of that kind.
  void on(Kind kind, Answer a) {
    std::lock_guard lock(mu_);
    answers_[kind] = std::move(a);
  }
  void fail_all() {
    for (Kind k : {kExtraction, kVerification, kResolution, kSummary, kProfile}) {
      on(k, [](const std::string&, size_t) { return unauthorized(); });
    }
  }
  // The user texts of the requests of one kind, in order.
  std::vector<std::string> users(Kind kind) const {
    // Copied under the lock because the interrupt tests poll this while a request is still open.
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [k, user] : calls_) {
      if (k == kind) out.push_back(user);
    }
    return out;
  }
  size_t total() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

  // Points the OpenAI provider at the fake server, so the requests of a run end up in calls_.
  extraction::ExtractionConfig config() const {
    return extraction::testutil::test_config(extraction::LlmProvider::OpenAI,
                                             "sk-enrichment-test-key",
                                             server_.url("/v1/chat/completions"), "test-model");
  }
  // Builds a provider of its own from the same config. The requests of the model phases are
  // therefore recorded next to those of extraction.
  std::unique_ptr<extraction::ExtractionLlmJudge> judge() const {
    auto provider = extraction::HttpExtractionProvider::create(config());
    EXPECT_TRUE(provider.has_value());
    return std::make_unique<extraction::ExtractionLlmJudge>(std::move(provider).value());
  }

 private:
  ScriptedReply answer(const RecordedRequest& r) {
    // With exceptions turned off, bad JSON gives a discarded value, which is answered with 400
    // instead of throwing inside the server's handler.
    const json body = json::parse(r.body, nullptr, false);
    if (body.is_discarded()) return {400, "{}"};
    const std::string system = body["messages"][0]["content"].get<std::string>();
    const std::string user = body["messages"][1]["content"].get<std::string>();
    // The user text does not matter here; only an exact match of the system prompt moves a request
    // away from this default.
    Kind kind = kVerification;
    if (system == extraction::kExtractionSystemPrompt) kind = kExtraction;
    if (system == cognitive::kEntityResolutionPrompt) kind = kResolution;
    if (system == cognitive::kCommunitySummaryPrompt) kind = kSummary;
    if (system == cognitive::kUserProfilePrompt) kind = kProfile;
    Answer a;
    size_t nth = 0;
    {
      std::lock_guard lock(mu_);
      // Counts before the new call is added, so the first request of a kind has nth = 0. Each
      // comparison adds 0 or 1.
      for (const auto& [k, u] : calls_) nth += k == kind;
      // Recorded before the reply is made, so users() already shows a request whose reply is still
      // held back by a delay.
      calls_.emplace_back(kind, user);
      a = answers_[kind];
    }
    // Runs on a copy and outside the lock, so an answer does not block on() or users().
    return a(user, nth);
  }

  // Guards answers_ and calls_, which the test and the server's handler both use.
  mutable std::mutex mu_;
  std::map<Kind, Answer> answers_;
  std::vector<std::pair<Kind, std::string>> calls_;
  // Declared last and so destroyed first, while the lock and the lists its handler uses still
  // exist.
  FakeHttpServer server_;
};

// A hash embedder that fails for texts holding "unembeddable".
class PickyEmbedder final : public embedding::EmbeddingProvider {
 public:
  explicit PickyEmbedder(size_t dims) : inner_(dims) {}
  // The refusal depends on the text alone, so a test picks the records that fail by what the
  // model's reply contains.
  Result<embedding::Embedding> embed(std::string_view text) const override {
    if (text.find("unembeddable") != std::string_view::npos) {
      return Err(ZorvaError::Storage("refused to embed"));
    }
    return inner_.embed(text);
  }
  Result<std::vector<embedding::Embedding>> embed_batch(
      std::span<const std::string_view> texts) const override {
    std::vector<embedding::Embedding> out;
    for (auto t : texts) {
      // Returns at the first refused text, so a batch gives either all its vectors or an error.
      ZORVA_ASSIGN_OR_RETURN(auto v, embed(t));
      out.push_back(std::move(v));
    }
    return out;
  }
  size_t dimensions() const override { return inner_.dimensions(); }
  std::string_view model_name() const override { return inner_.model_name(); }

 private:
  embedding::HashEmbeddingProvider inner_;
};

// Holds one engine, its embedder and one FakeModel per test. The helpers work on whatever db_
// points to, so a test can reopen the engine or swap in another and go on using them.
class EnrichmentRunTest : public ::testing::Test {
 protected:
  void SetUp() override { open(literal_config()); }
  void open(CognitiveConfig config) {
    // Closes the old engine first, as the new one opens the same directory.
    db_.reset();
    auto db = ZorvaDb::open_with_config(tmp_.path(), std::move(config));
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    db_ = std::move(*db);
    // Repeated on each open because the embedder is set on the engine object, and this is a new
    // one.
    EXPECT_TRUE(db_->set_embedder(embedder_).has_value());
  }

  // Stores a memory of the given owner with a real vector and returns the node, so that tests can
  // compare ids and contents later.
  MemoryNode remember(const UserId& user, const AgentId& agent, std::string content,
                      MemoryType type = MemoryType::Episodic, std::vector<std::string> tags = {},
                      std::optional<uint64_t> created_at = std::nullopt) {
    MemoryNode n = MemoryNode::create(agent, type, std::move(content), {});
    // Embeds n.content and not the parameter, which was moved from in the line before.
    n.embedding = *embedder_->embed(n.content);
    n.user_id = user;
    n.tags = std::move(tags);
    // Given by tests that check order or the mark; otherwise the time set by create() stays.
    if (created_at) n.created_at = *created_at;
    EXPECT_TRUE(db_->store(n).has_value());
    return n;
  }
  MemoryNode entity(const UserId& user, const AgentId& agent, std::string name,
                    std::optional<std::string> type = std::nullopt) {
    std::vector<std::string> tags = {"entity:" + name};
    // An empty type still adds the bare "entity_type:" tag, whereas no type adds none.
    // FailureTableEvents needs the first case.
    if (type) tags.push_back("entity_type:" + *type);
    return remember(user, agent, name + " is a thing", MemoryType::Semantic, std::move(tags));
  }
  std::vector<MemoryNode> all() const {
    std::vector<MemoryNode> out;
    // Meant for a database at rest: an id forgotten between the listing and the read would leave
    // no record to dereference.
    for (const MemoryId& id : db_->memory_ids()) out.push_back(*db_->get_memory(id));
    return out;
  }
  std::vector<MemoryNode> with_tag(std::string_view tag) const {
    auto v = all();
    std::erase_if(v, [&](const MemoryNode& m) { return !has_tag(m, tag); });
    return v;
  }
  // Gives the first match, or nothing when no memory has exactly this text.
  std::optional<MemoryNode> by_content(std::string_view content) const {
    for (auto& m : all()) {
      if (m.content == content) return m;
    }
    return std::nullopt;
  }

  Result<EnrichmentResult, EnrichmentError> run(bool with_judge, uint64_t turn = 7,
                                                bool skip_extraction = false) {
    // Built even when it is not passed on. It lives to the end of this function and so outlasts
    // the run that borrows it.
    auto judge = model_.judge();
    return run_enrichment(*db_, model_.config(), *embedder_, with_judge ? judge.get() : nullptr,
                          turn, skip_extraction);
  }

  // Declared before db_, so the directory outlives the engine that works in it.
  TempDir tmp_;
  std::shared_ptr<embedding::HashEmbeddingProvider> embedder_ =
      std::make_shared<embedding::HashEmbeddingProvider>(kDims);
  std::unique_ptr<ZorvaDb> db_;
  FakeModel model_;
};

// The cases cover a short last batch, an exact fit, no memories at all and batches of one.
TEST(EnrichmentHelpers, BatchConversationsCutsInOrder) {
  struct Case {
    size_t memories, size;
    std::vector<size_t> sizes;
  } cases[] = {{25, 10, {10, 10, 5}}, {10, 10, {10}}, {0, 10, {}}, {3, 1, {1, 1, 1}}};
  for (const auto& c : cases) {
    std::vector<MemoryNode> in;
    for (size_t i = 0; i < c.memories; ++i) {
      in.push_back(MemoryNode::create(AgentId::generate(), MemoryType::Episodic,
                                      std::to_string(i), {}));
    }
    auto batches = batch_conversations(in, c.size);
    std::vector<size_t> sizes;
    size_t next = 0;
    for (const auto& b : batches) {
      sizes.push_back(b.size());
      // next runs on across the batches, so a memory lost, repeated or moved between two batches
      // shows as a wrong id.
      for (const auto& m : b) EXPECT_EQ(m.id, in[next++].id);
    }
    EXPECT_EQ(sizes, c.sizes) << c.memories << "/" << c.size;
  }
}

TEST(EnrichmentHelpers, ConsolidateMergeGroups) {
  // Sorts groups and aliases on both sides, so the test fixes what is merged and not the order it
  // comes out in.
  auto sorted = [](std::vector<EntityMergeGroup> groups) {
    for (auto& g : groups) std::sort(g.aliases.begin(), g.aliases.end());
    std::sort(groups.begin(), groups.end(),
              [](const auto& a, const auto& b) { return a.canonical < b.canonical; });
    return groups;
  };
  struct Case {
    const char* name;
    std::vector<EntityMergeGroup> in, want;
  } cases[] = {
      {"shared name merges, most confident canonical wins",
       {{"A", {"b"}, 0.9f}, {"B", {"c"}, 0.6f}},
       {{"A", {"B", "b", "c"}, 0.9f}}},
      {"tie goes to the first in index order",
       {{"x", {"y"}, 0.5f}, {"Y", {}, 0.5f}},
       {{"x", {"Y", "y"}, 0.5f}}},
      {"chain through a later group",
       {{"a", {}, 0.2f}, {"c", {}, 0.3f}, {"b", {"A", "C"}, 0.1f}},
       {{"c", {"A", "C", "a", "b"}, 0.3f}}},
      {"no confidence above 0 keeps the first member's name",
       {{"first", {"Second"}, 0.0f}, {"second", {}, -1.0f}},
       {{"first", {"Second", "second"}, 0.0f}}},
      {"disjoint groups stay apart",
       {{"p", {"q"}, 0.4f}, {"r", {}, 0.8f}},
       {{"p", {"q"}, 0.4f}, {"r", {}, 0.8f}}},
  };
  // In the tie case both groups have 0.5 and share "y". The second is not strictly greater, so "x"
  // stays the name, and "Y" and "y" both remain as aliases.
  for (const auto& c : cases) {
    EXPECT_EQ(sorted(consolidate_merge_groups(c.in)), sorted(c.want)) << c.name;
  }
  EXPECT_TRUE(consolidate_merge_groups({}).empty());
}

// Without owners the loop has nothing to do, and a run without requests does not count as one
// whose requests all failed. It therefore succeeds and records turn 42.
TEST_F(EnrichmentRunTest, EmptyDatabaseCountsNothingAndRecordsTheTurn) {
  auto r = run(true, 42);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, EnrichmentResult{});
  EXPECT_EQ(db_->last_enrichment_turn(), 42u);
  EXPECT_EQ(model_.total(), 0u);
}

// Two owners enriched end to end. Owner A: three conversation turns, two
// older entity memories; owner B: one turn.
TEST_F(EnrichmentRunTest, TwoOwnersEndToEnd) {
  const UserId ua = UserId::generate(), ub = UserId::generate();
  const AgentId aa = AgentId::generate(), ab = AgentId::generate();
  // The later check of the batch text expects t1, t2, t3 in the order they are stored here.
  const MemoryNode t1 = remember(ua, aa, "Ana: I switched every editor to dark mode.");
  const MemoryNode t2 = remember(ua, aa, "Ana: I use Vim and Emacs at work.");
  const MemoryNode t3 = remember(ua, aa, "Ana: my desk stands now.");
  const MemoryNode vim_editor = entity(ua, aa, "Vim Editor", "Product");
  const MemoryNode gnu_emacs = entity(ua, aa, "GNU Emacs", "Software");
  const MemoryNode tb = remember(ub, ab, "Bo (owner-b): I hiked all weekend.");
  {
    // The lock ends with this block, before run() starts, so the engine can take it. The learned
    // group is what lets the rule-based phase link "vim" with "vim editor" without the model.
    std::unique_lock lock(db_->entity_resolver().mu);
    db_->entity_resolver().value.learn_group({"vim", {"vim editor"}, 1.0f});
  }

  model_.on(FakeModel::kExtraction, [&](const std::string& user, size_t) {
    // The marker stands in the text of owner B's turn, so the same handler can answer each owner
    // differently.
    if (user.find("owner-b") != std::string::npos) {
      return FakeModel::ok(
          {{"memories", {{{"content", "Bo likes hiking"}, {"memory_type", "fact"}, {"confidence", 0.8}}}}});
    }
    // Four memories for four outcomes: the first is stored with its confidence capped, the second
    // keeps 0.65, the third is too weak at 0.5, and the last repeats the text of t2 and is counted
    // as a duplicate.
    return FakeModel::ok(
        {{"memories",
          {{{"content", "Ana prefers dark mode in every editor"},
            {"memory_type", "preference"},
            {"confidence", 0.9},
            {"tags", {"ui", "scope:always", "user_profile"}}},
           {{"content", "Ana works at a standing desk"}, {"memory_type", "fact"}, {"confidence", 0.65}},
           {{"content", "Ana may like tea"}, {"memory_type", "fact"}, {"confidence", 0.5}},
           {{"content", t2.content}, {"memory_type", "fact"}, {"confidence", 0.95}}}},
         {"entities",
          {{{"name", "Vim"},
            {"entity_type", "Tool"},
            {"attributes", {{"category", "Tools, , Editors "}}}},
           {{"name", "Emacs"}, {"entity_type", "tool"}}}}});
  });
  // 1.7 is above the range of an edge weight; the link check below expects 1.0.
  model_.on(FakeModel::kResolution, [](const std::string&, size_t) {
    return FakeModel::ok(
        {{"groups", {{{"canonical", "Emacs"}, {"aliases", {"GNU Emacs"}}, {"confidence", 1.7}}}}});
  });
  model_.on(FakeModel::kSummary, [](const std::string&, size_t) {
    return FakeModel::ok({{"summary", "Ana edits text in Vim and Emacs."}});
  });
  model_.on(FakeModel::kProfile, [](const std::string&, size_t) {
    return FakeModel::ok({{"profile", "Ana is a developer who likes dark mode."}});
  });

  auto r = run(true, 7);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EnrichmentResult want;
  want.memories_stored = 5;       // A: 2 memories + 2 entities; B: 1
  want.edges_created = 12 + 1 + 1 + 1;  // Derived 4x3 + 1x1, one rule link, one LLM link
  want.entities_extracted = 2;
  want.duplicates_skipped = 1;
  want.contradictions_found = 0;
  want.sync_linked = 1;
  want.llm_linked = 1;
  // "Tool" and "tool" fall into one category with two members. Product and Software have one
  // member each and lead to no summary request.
  want.communities_created = 1;
  want.user_model_updated = true;
  EXPECT_EQ(*r, want);
  EXPECT_EQ(db_->last_enrichment_turn(), 7u);
  EXPECT_EQ(model_.users(FakeModel::kExtraction).size(), 2u);
  // Only owner A has entities. For B the linking phase finds no unresolved name and returns before
  // asking.
  EXPECT_EQ(model_.users(FakeModel::kResolution).size(), 1u);
  EXPECT_EQ(model_.users(FakeModel::kSummary).size(), 1u);
  // B has a single fact and no summary, which is below the minimum for a profile, so the one
  // request is A's.
  ASSERT_EQ(model_.users(FakeModel::kProfile).size(), 1u);
  // The profile saw the summary phase 3 stored moments before.
  EXPECT_NE(model_.users(FakeModel::kProfile)[0].find("Ana edits text in Vim and Emacs."),
            std::string::npos);
  // The batch text joins the turns oldest first.
  for (const auto& user : model_.users(FakeModel::kExtraction)) {
    if (user.find("owner-b") == std::string::npos) {
      EXPECT_EQ(user, t1.content + "\n---\n" + t2.content + "\n---\n" + t3.content);
    }
  }

  // Extracted tags that would give a memory a role never arrive.
  auto pref = by_content("Ana prefers dark mode in every editor");
  ASSERT_TRUE(pref);
  // records_of passes on just the model's tags; "source:enrichment" is added when the record is
  // stored.
  EXPECT_EQ(pref->tags, (std::vector<std::string>{"ui", "source:enrichment"}));
  EXPECT_EQ(pref->confidence, 0.7f);  // capped
  EXPECT_EQ(pref->memory_type, MemoryType::Semantic);
  EXPECT_EQ(pref->user_id, ua);
  // Below the 0.7 limit and above the threshold, so the value comes through unchanged.
  EXPECT_EQ(by_content("Ana works at a standing desk")->confidence, 0.65f);
  EXPECT_FALSE(by_content("Ana may like tea"));  // below the engine's 0.6
  EXPECT_EQ(with_tag("scope:always").size(), 1u);  // the profile only
  auto out = db_->graph().read_graph()->outgoing(pref->id);
  std::set<MemoryId> sources;
  for (const auto& [target, e] : out) {
    if (e.label == "enrichment") {
      EXPECT_EQ(e.edge_type, EdgeType::Derived);
      EXPECT_EQ(e.weight, 0.8f);
      sources.insert(target);
    }
  }
  // A memory is linked to all turns of its batch and not just to the one it was drawn from.
  EXPECT_EQ(sources, (std::set<MemoryId>{t1.id, t2.id, t3.id}));

  auto vim = with_tag("entity:vim");
  ASSERT_EQ(vim.size(), 1u);
  // The attribute "Tools, , Editors " gives two category tags. The blank piece between the commas
  // gives none.
  EXPECT_EQ(vim[0].tags, (std::vector<std::string>{"entity:vim", "entity_type:Tool", "category:tools",
                                                   "category:editors", "source:enrichment"}));
  EXPECT_EQ(vim[0].content, "Tools, Editors — Vim is a Tool");
  // Rule-based: vim with "vim editor"; LLM: emacs with "gnu emacs", weight clamped.
  auto emacs = with_tag("entity:emacs");
  ASSERT_EQ(emacs.size(), 1u);
  // Looks along both directions, as the test does not depend on which of the two memories the edge
  // starts from. The edge is returned by value, so it stays usable after the graph guard is gone.
  auto link_between = [&](const MemoryId& a, const MemoryId& b) -> std::optional<graph::StoredEdge> {
    auto g = db_->graph().read_graph();
    for (const auto& [lo, hi] : {std::pair{a, b}, std::pair{b, a}}) {
      for (const auto& [t, e] : g->outgoing(lo)) {
        if (t == hi && e.label && e.label->starts_with("entity_link:")) return e;
      }
    }
    return std::nullopt;
  };
  auto rule = link_between(vim[0].id, vim_editor.id);
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->label, "entity_link:vim");
  EXPECT_EQ(rule->weight, 1.0f);
  auto llm = link_between(emacs[0].id, gnu_emacs.id);
  ASSERT_TRUE(llm);
  // The model wrote "Emacs"; the label carries the name in lower case.
  EXPECT_EQ(llm->label, "entity_link:emacs");
  EXPECT_EQ(llm->weight, 1.0f);

  auto summaries = with_tag("community_summary");
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_TRUE(has_tag(summaries[0], "community:tool"));
  // One edge to each of the two members of the "tool" community.
  EXPECT_EQ(db_->graph().read_graph()->outgoing(summaries[0].id).size(), 2u);
  auto profiles = with_tag("user_profile");
  // One profile in the whole database, since owner B did not have enough material for one.
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].user_id, ua);
  EXPECT_EQ(profiles[0].content, "Ana is a developer who likes dark mode.");
  EXPECT_EQ(by_content("Bo likes hiking")->user_id, ub);
  // The turns themselves are unchanged and enrichment products are never
  // candidates again.
  EXPECT_EQ(db_->get_memory(t1.id)->tags, t1.tags);
  EXPECT_EQ(db_->get_memory(tb.id)->content, tb.content);
  for (const auto& c : db_->all_enrichment_candidates()) EXPECT_FALSE(has_tag(c, "source:enrichment"));
}

// First a run with a judge but no extraction, then one with extraction but no judge. The two
// together show that each switch turns off its own phases and no others.
TEST_F(EnrichmentRunTest, SkipExtractionAndNoJudge) {
  const UserId u1 = UserId::generate(), u2 = UserId::generate();
  const AgentId agent = AgentId::generate();
  for (const UserId& u : {u1, u2}) {
    remember(u, agent, "a turn");
    // Two entities of one type per owner are enough for a community, so each owner asks for one
    // summary.
    entity(u, agent, "Vim", "tool");
    entity(u, agent, "Emacs", "tool");
  }
  {
    LogCapture log(util::LogLevel::INFO);
    auto r = run(true, 3, /*skip_extraction=*/true);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(log.count("enrichment: skipping Phase 1 extraction (skip_extraction=true)"), 2u);
    EXPECT_TRUE(model_.users(FakeModel::kExtraction).empty());
    EXPECT_EQ(model_.users(FakeModel::kSummary).size(), 2u);
    EXPECT_EQ(r->communities_created, 2u);
    EXPECT_EQ(r->memories_stored, 0u);
  }
  // The totals go on from the first run, so the second is measured by the difference. Its two
  // turns are still candidates because a run without extraction does not move the mark.
  const size_t before = model_.total();
  auto r = run(false, 4);
  ASSERT_TRUE(r.has_value());
  // Only extraction requests, one per owner with candidates.
  EXPECT_EQ(model_.total() - before, 2u);
  EXPECT_EQ(model_.users(FakeModel::kExtraction).size(), 2u);
  // Unchanged from the first run: without a judge no summary is requested.
  EXPECT_EQ(model_.users(FakeModel::kSummary).size(), 2u);
  EXPECT_EQ(db_->last_enrichment_turn(), 4u);
}

TEST_F(EnrichmentRunTest, FailedClientForTheSecondOwnerEndsTheRun) {
  // The first owner has no candidates (no client needed) and a rule link;
  // the second has a candidate, and the key cannot be sent.
  std::unique_lock resolver(db_->entity_resolver().mu);
  db_->entity_resolver().value.learn_group({"vim", {}, 1.0f});
  // Unlocked by hand, as the engine calls below need the resolver while this lock object is still
  // in scope.
  resolver.unlock();
  const AgentId agent = AgentId::generate();
  UserId first, second;
  for (int attempt = 0; attempt < 40; ++attempt) {
    first = UserId::generate();
    second = UserId::generate();
    // The map's iteration order is its own; tries until the owner without
    // candidates comes first.
    const bool first_last = attempt % 2 == 0;
    if (first_last) {
      remember(second, agent, "a turn");
      entity(second, agent, "vim");
      entity(second, agent, "vim");
    }
    entity(first, agent, "vim");
    entity(first, agent, "vim");
    if (!first_last) {
      remember(second, agent, "a turn");
      entity(second, agent, "vim");
      entity(second, agent, "vim");
    }
    auto owners = db_->distinct_owner_pairs();
    if (owners.size() == 2 && owners[0].first == first) break;
    // Empties the database before the next attempt, so the count of two owners holds with the
    // newly generated ids.
    for (const MemoryId& id : db_->memory_ids()) ASSERT_TRUE(db_->forget(id).has_value());
  }
  ASSERT_EQ(db_->distinct_owner_pairs().size(), 2u);
  ASSERT_EQ(db_->distinct_owner_pairs()[0].first, first);
  auto config = model_.config();
  // The line break makes the extraction client fail to build. The judge comes from the unchanged
  // config, so it could still send requests.
  config.api_key = "sk-bad\nkey";
  auto judge = model_.judge();
  LogCapture log(util::LogLevel::INFO);
  auto r = run_enrichment(*db_, config, *embedder_, judge.get(), 9, false);
  // Still a result and not an error: a client that could not be built made no request, so there is
  // none to count as failed.
  ASSERT_TRUE(r.has_value());
  // Both counts come from the first owner, which was linked before the run ended at the second.
  EXPECT_EQ(r->sync_linked, 1u);
  EXPECT_EQ(r->edges_created, 1u);
  EXPECT_EQ(db_->last_enrichment_turn(), 9u);
  EXPECT_EQ(log.count("enrichment: failed to create HTTP provider error=config error: API key "
                      "contains CR, LF or NUL"),
            1u);
  // The run returns from inside the owner loop and does not reach the line that logs completion.
  EXPECT_EQ(log.count("sleeptime enrichment complete"), 0u);
  EXPECT_EQ(model_.users(FakeModel::kExtraction).size(), 0u);
  // Linking by hand now still creates the edge between the second owner's two "vim" entities,
  // which shows that the run had not done it.
  EXPECT_EQ(db_->link_entities_for(second, agent)->edges, 1u);  // never linked by the run
  // Nothing was taken up: the candidate waits for the next run.
  EXPECT_EQ(db_->enrichment_mark(), 0u);
  EXPECT_EQ(db_->enrichment_candidates(second, agent).size(), 1u);
}

TEST_F(EnrichmentRunTest, BatchesGoOutOldestFirstAndAFailedBatchIsSkipped) {
  const UserId user = UserId::generate();
  const AgentId agent = AgentId::generate();
  // Stored newest first, so the oldest-first order expected below can come only from created_at
  // and not from the order of the stores.
  for (int i = 24; i >= 0; --i) {
    remember(user, agent, fmt::format("turn {:02}", i), MemoryType::Episodic, {},
             1000 + static_cast<uint64_t>(i));
  }
  model_.on(FakeModel::kExtraction, [](const std::string&, size_t nth) {
    // nth counts from 0, so this refuses the second batch, which holds turns 10 to 19.
    if (nth == 1) return ScriptedReply{400, "{\"error\":\"bad request\"}"};
    return FakeModel::ok({{"memories", {{{"content", kDistinctFacts[nth]},
                                         {"memory_type", "fact"},
                                         {"confidence", 0.9}}}}});
  });
  LogCapture log(util::LogLevel::WARN);
  auto r = run(false);
  ASSERT_TRUE(r.has_value());
  auto texts = model_.users(FakeModel::kExtraction);
  ASSERT_EQ(texts.size(), 3u);
  const size_t sizes[] = {10, 10, 5};
  for (size_t b = 0; b < 3; ++b) {
    EXPECT_TRUE(texts[b].starts_with(fmt::format("turn {:02}", b * 10))) << texts[b];
    // Each separator has two line breaks: ten turns have nine separators and 18 breaks, five turns
    // have four and 8.
    EXPECT_EQ(std::count(texts[b].begin(), texts[b].end(), '\n'), 2 * (sizes[b] - 1));
  }
  EXPECT_EQ(log.count("error zorvadb::enrichment enrichment: extraction failed batch=1 error="), 1u);
  EXPECT_EQ(r->memories_stored, 2u);
  // Batch 0 gives one memory with ten sources and batch 2 one with five, so 10 + 5 edges. The
  // failed batch adds none.
  EXPECT_EQ(r->edges_created, 15u);
}

TEST_F(EnrichmentRunTest, EachCandidateIsTakenUpOnceAndAFailedBatchAgain) {
  const UserId user = UserId::generate();
  const AgentId agent = AgentId::generate();
  for (int i = 0; i < 25; ++i) {
    remember(user, agent, fmt::format("turn {:02}", i), MemoryType::Episodic, {},
             1000 + static_cast<uint64_t>(i));
  }
  // The second request of the first run fails; every other one extracts
  // nothing.
  model_.on(FakeModel::kExtraction, [](const std::string&, size_t nth) {
    // nth runs on into the later runs, so the request that is refused here is the second of the
    // whole test.
    if (nth == 1) return ScriptedReply{400, "{\"error\":\"bad request\"}"};
    return FakeModel::ok({{"memories", json::array()}});
  });
  auto texts = [&] { return model_.users(FakeModel::kExtraction); };
  ASSERT_TRUE(run(false, /*turn=*/1).has_value());
  ASSERT_EQ(texts().size(), 3u);
  // The mark stops short of the failed batch: it and the batch after it
  // go out again (turn numbers far below created_at bound nothing).
  EXPECT_EQ(db_->enrichment_mark(), 1009u);
  // Turns 10 to 24, created at 1010 to 1024, lie past the mark of 1009. The last five go out again
  // although their own request succeeded.
  EXPECT_EQ(db_->enrichment_candidates(user, agent).size(), 15u);
  ASSERT_TRUE(run(false, /*turn=*/2).has_value());
  ASSERT_EQ(texts().size(), 5u);
  EXPECT_TRUE(texts()[3].starts_with("turn 10")) << texts()[3];
  EXPECT_TRUE(texts()[4].starts_with("turn 20")) << texts()[4];
  // With nothing missed this time, the mark reaches the newest candidate.
  EXPECT_EQ(db_->enrichment_mark(), 1024u);
  // Nothing new: no request at all; a new memory goes out alone.
  ASSERT_TRUE(run(false, /*turn=*/3).has_value());
  EXPECT_EQ(texts().size(), 5u);
  remember(user, agent, "turn 25", MemoryType::Episodic, {}, 1025);
  ASSERT_TRUE(run(false, /*turn=*/4).has_value());
  ASSERT_EQ(texts().size(), 6u);
  // One memory makes one batch, and a single text has no separator.
  EXPECT_EQ(texts()[5], "turn 25");
}

// Each phase fails in its own way within one run. The run still returns counts, because the
// extraction request and one summary request are answered properly.
TEST_F(EnrichmentRunTest, FailureTableEvents) {
  const UserId user = UserId::generate();
  const AgentId agent = AgentId::generate();
  remember(user, agent, "a turn");
  for (int i = 0; i < 3; ++i) remember(user, agent, fmt::format("fact {}", i), MemoryType::Semantic);
  // Two entities with an empty type: the empty category cannot be stored.
  entity(user, agent, "nameless one", "");
  entity(user, agent, "nameless two", "");
  entity(user, agent, "Vim", "tool");
  entity(user, agent, "Emacs", "tool");
  model_.on(FakeModel::kExtraction, [](const std::string&, size_t) {
    return FakeModel::ok(
        {{"memories", {{{"content", "unembeddable fact"}, {"memory_type", "fact"}, {"confidence", 0.9}}}},
         {"entities", {{{"name", "unembeddable"}, {"entity_type", "item"}}}}});
  });
  model_.on(FakeModel::kSummary, [](const std::string& user, size_t) {
    // Two categories are asked for. The "tool" one fails at the request, while the empty one gets
    // an answer and then fails at the store.
    if (user.find("Category: tool") != std::string::npos) return ScriptedReply{400, "{}"};
    return FakeModel::ok({{"summary", "nameless things"}});
  });
  model_.on(FakeModel::kResolution, [](const std::string&, size_t) {
    // Here the content is a JSON string instead of the object the client expects, so the HTTP call
    // succeeds and the parsing fails.
    return FakeModel::ok(std::string("not json at all"));
  });
  model_.on(FakeModel::kProfile, [](const std::string&, size_t) { return ScriptedReply{400, "{}"}; });
  LogCapture log(util::LogLevel::WARN);
  // Passed only to the run; the engine keeps the fixture's embedder for its own use.
  PickyEmbedder picky(kDims);
  auto judge = model_.judge();
  auto r = run_enrichment(*db_, model_.config(), picky, judge.get(), 1, false);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->entities_extracted, 0u);
  EXPECT_EQ(r->memories_stored, 0u);
  EXPECT_EQ(r->communities_created, 0u);
  EXPECT_FALSE(r->user_model_updated);
  for (const char* event : {
           "warning zorvadb::enrichment enrichment: embedding failed error=storage error: refused",
           "warning zorvadb::enrichment enrichment: entity embedding failed error=storage error: refused",
           "error zorvadb::enrichment enrichment: LLM entity resolution failed error=failed to parse",
           "warning zorvadb::enrichment LLM community summary failed error=LLM provider returned an "
           "error: ",
           "error zorvadb::enrichment failed to store community summary error=storage error: "
           "community category cannot be empty category=",
           "warning zorvadb::enrichment LLM user profile generation failed error=",
       }) {
    // Exactly one line per event: a repeated failure would break this check as much as a missing
    // one. The failure message carries the whole captured log.
    EXPECT_EQ(log.count(event), 1u) << event << "\n" << log.text();
  }

  // A run embedder of another length than the engine's: the store fails.
  open(literal_config());
  db_->mark_enrichment_complete(0);
  remember(user, agent, "another turn");
  model_.on(FakeModel::kExtraction, [](const std::string&, size_t) {
    return FakeModel::ok({{"memories", {{{"content", "a fact"}, {"memory_type", "fact"}, {"confidence", 0.9}}}}});
  });
  // Vectors of 16 values against the engine's 32. The records are built without trouble, and the
  // error comes only when they are stored.
  embedding::HashEmbeddingProvider shorter(kDims / 2);
  auto stored = run_enrichment(*db_, model_.config(), shorter, nullptr, 2, false);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->memories_stored, 0u);
  // Captured by the same log object as the first run, so the event must not have occurred there
  // either.
  EXPECT_EQ(log.count("error zorvadb::enrichment enrichment: failed to store batch batch=0 "
                      "error=embedding dimension mismatch"),
            1u);
}

TEST_F(EnrichmentRunTest, EntityCandidatesGoOutSortedInChunksOf50) {
  const UserId user = UserId::generate();
  const AgentId agent = AgentId::generate();
  // Stored from e119 down to e000, so sorted chunks cannot be a by-product of the order of the
  // stores.
  for (int i = 119; i >= 0; --i) entity(user, agent, fmt::format("e{:03}", i));
  model_.on(FakeModel::kResolution, [](const std::string&, size_t nth) {
    // Refuses the middle chunk. The groups of the first and the third must be applied all the
    // same.
    if (nth == 1) return ScriptedReply{400, "{}"};
    if (nth == 0) {
      return FakeModel::ok({{"groups", {{{"canonical", "e000"}, {"aliases", {"e001"}}, {"confidence", 0.9}}}}});
    }
    // The alias is in upper case while the entity is "e119", so the link also shows that names
    // match without regard to case.
    return FakeModel::ok({{"groups", {{{"canonical", "e100"}, {"aliases", {"E119"}}, {"confidence", 0.8}}}}});
  });
  auto judge = model_.judge();
  ChatTally tally;
  // Called without the last argument, so no list of the owner's memories is passed, unlike in
  // run_enrichment.
  auto [linked, edges] = run_llm_entity_linking(*db_, *judge, user, agent, tally);
  auto prompts = model_.users(FakeModel::kResolution);
  ASSERT_EQ(prompts.size(), 3u);
  const size_t counts[] = {50, 50, 20};
  const char* firsts[] = {"e000", "e050", "e100"};
  for (size_t i = 0; i < 3; ++i) {
    // The candidates stand in the prompt as a JSON array after some text, so parsing starts at the
    // first bracket.
    const json list = json::parse(prompts[i].substr(prompts[i].find('[')), nullptr, false);
    ASSERT_TRUE(list.is_array());
    EXPECT_EQ(list.size(), counts[i]);
    EXPECT_EQ(list[0]["name"], firsts[i]);
    // run_llm_entity_linking fills in the name and the context and leaves the id unset.
    EXPECT_TRUE(list[0]["memory_id"].is_null());
  }
  // The two groups share no name, so each links its pair.
  EXPECT_EQ(linked, 2u);
  EXPECT_EQ(edges, 2u);
  // A failed chunk counts as a request made as well as one failed.
  EXPECT_EQ(tally.made, 3u);
  EXPECT_EQ(tally.failed, 1u);
}

TEST_F(EnrichmentRunTest, UnusableGroupsAreDroppedBeforeApplying) {
  const UserId user = UserId::generate();
  const AgentId agent = AgentId::generate();
  entity(user, agent, "ivka");
  entity(user, agent, "Ivka Petrova");
  model_.on(FakeModel::kResolution, [](const std::string&, size_t) {
    // The first group has a blank name and is dropped although its aliases match stored entities.
    // The second has a usable name, but neither entity here carries it, so there is nothing to
    // link.
    return FakeModel::ok({{"groups",
                           {{{"canonical", "  "}, {"aliases", {"ivka", "ivka petrova"}}, {"confidence", 0.9}},
                            {{"canonical", "nobody"}, {"aliases", json::array()}, {"confidence", 0.0}}}}});
  });
  auto judge = model_.judge();
  ChatTally tally;
  LogCapture log(util::LogLevel::DEBUG);
  auto [linked, edges] = run_llm_entity_linking(*db_, *judge, user, agent, tally);
  EXPECT_EQ(linked, 0u);
  EXPECT_EQ(edges, 0u);
  for (const MemoryId& id : db_->memory_ids()) {
    // An edge with a bare "entity_link:" label would show that the blank name had reached the
    // engine.
    for (const auto& [t, e] : db_->graph().read_graph()->outgoing(id)) {
      EXPECT_NE(e.label, "entity_link:");
    }
  }
  // " Ivka" as canonical with a spaced alias finds the lower-case names.
  model_.on(FakeModel::kResolution, [](const std::string&, size_t) {
    return FakeModel::ok({{"groups", {{{"canonical", " Ivka"}, {"aliases", {" Ivka Petrova "}}, {"confidence", 0.75}}}}});
  });
  auto second = run_llm_entity_linking(*db_, *judge, user, agent, tally);
  // One pair linked by one edge, although both names in the reply carry extra spaces.
  EXPECT_EQ(second, (std::pair<uint64_t, uint64_t>{1, 1}));
}

TEST_F(EnrichmentRunTest, SummariesAndProfilesAskOnlyWhenNeeded) {
  struct Case {
    const char* name;
    int facts;
    bool existing_summary;
    size_t summary_requests, profile_requests;
  } cases[] = {
      {"2 facts, no summary: no profile", 2, false, 0, 0},
      {"3 facts: a profile", 3, false, 0, 1},
      {"a stored summary, no facts: no summary request, a profile", 0, true, 0, 1},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto db = std::move(*ZorvaDb::open_with_config(tmp.path(), literal_config()));
    EXPECT_TRUE(db->set_embedder(embedder_).has_value());
    // Puts the case's own engine into db_, where remember() and entity() look for it, and parks
    // the fixture's in the local variable.
    std::swap(db, db_);
    // A model of its own for each case, so the request counts below start from zero.
    FakeModel model;
    const UserId user = UserId::generate();
    const AgentId agent = AgentId::generate();
    for (int i = 0; i < c.facts; ++i) remember(user, agent, fmt::format("fact {}", i), MemoryType::Semantic);
    if (c.existing_summary) {
      entity(user, agent, "Vim", "tool");
      entity(user, agent, "Emacs", "tool");
      // The "community:tool" tag is what marks the category as summarised. Without it the two
      // entities above would cause a request.
      remember(user, agent, "an old summary", MemoryType::Semantic, {"community_summary", "community:tool"});
    }
    auto judge = model.judge();
    ChatTally tally;
    LogCapture log(util::LogLevel::DEBUG);
    // The summary phase runs first, as it does in a full run. In no case does it create one:
    // either there is no community or its summary exists.
    EXPECT_EQ(run_community_detection(*db_, *judge, user, agent, tally), 0u) << c.name;
    EXPECT_EQ(run_user_model(*db_, *judge, user, agent, tally), c.profile_requests == 1) << c.name;
    EXPECT_EQ(model.users(FakeModel::kSummary).size(), c.summary_requests) << c.name;
    EXPECT_EQ(model.users(FakeModel::kProfile).size(), c.profile_requests) << c.name;
    if (c.existing_summary) {
      EXPECT_EQ(log.count("community summary already exists, skipping category=tool"), 1u);
    }
    // Restores the fixture's engine. The case's engine is then in the local variable, which is
    // destroyed before the temporary directory declared ahead of it.
    std::swap(db, db_);
  }
}

TEST_F(EnrichmentRunTest, ProfileRepeatingAStandingRuleIsNotStored) {
  CognitiveConfig config = literal_config();
  // Must be set before the engine is opened, so the test replaces the one from SetUp().
  config.standing_rule_dedup = true;
  open(config);
  const UserId user = UserId::generate();
  const AgentId agent = AgentId::generate();
  remember(user, agent, "Always answer in French.", MemoryType::Semantic, {"scope:always"});
  for (int i = 0; i < 3; ++i) remember(user, agent, fmt::format("fact {}", i), MemoryType::Semantic);
  model_.on(FakeModel::kProfile, [](const std::string&, size_t) {
    // Repeats the stored rule word for word, so the store turns the profile down as a duplicate.
    // The request itself succeeds.
    return FakeModel::ok({{"profile", "Always answer in French."}});
  });
  LogCapture log(util::LogLevel::WARN);
  auto r = run(true, 5, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->user_model_updated);
  EXPECT_TRUE(with_tag("user_profile").empty());
  EXPECT_EQ(log.count("warning zorvadb::enrichment user profile skipped as duplicate"), 1u);
}

TEST_F(EnrichmentRunTest, EveryRequestFailingIsTheRunsError) {
  const UserId user = UserId::generate();
  const AgentId agent = AgentId::generate();
  remember(user, agent, "a turn");
  for (int i = 0; i < 3; ++i) remember(user, agent, fmt::format("fact {}", i), MemoryType::Semantic);
  entity(user, agent, "Vim", "tool");
  entity(user, agent, "Emacs", "tool");
  // Gives the database an earlier turn, so the check after the failed run can tell that turn 8 was
  // not recorded.
  db_->mark_enrichment_complete(3);
  model_.fail_all();
  LogCapture log(util::LogLevel::ERROR);
  auto r = run(true, 8);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().to_string().starts_with("authentication failed: OpenAI returned 401"))
      << r.error().to_string();
  EXPECT_EQ(db_->last_enrichment_turn(), 3u);  // the turn stays candidates
  // Four requests, one for each phase that asks the model: extraction, entity resolution, summary
  // and profile.
  EXPECT_EQ(log.count("sleeptime enrichment failed: every chat request failed requests=4 "
                      "error=authentication failed"),
            1u)
      << log.text();
  // Nothing was taken up, so the mark did not move and the turn goes out again.
  EXPECT_EQ(db_->enrichment_candidates(user, agent).size(), 1u);

  // One request answering is a run with counts.
  model_.on(FakeModel::kProfile, [](const std::string&, size_t) {
    return FakeModel::ok({{"profile", "a profile"}});
  });
  auto partial = run(true, 8);
  // Extraction fails once more, but a single answered request is enough for the run to return
  // counts and record turn 8.
  ASSERT_TRUE(partial.has_value());
  EXPECT_TRUE(partial->user_model_updated);
  EXPECT_EQ(db_->last_enrichment_turn(), 8u);
}

// The caller stops the run while a request waits on a silent service: the
// run ends there with Interrupted, no later request or phase runs, the turn
// is not recorded, and what an earlier batch stored stays.
class EnrichmentInterruptTest : public EnrichmentRunTest {
 protected:
  // 25 candidates (three batches) and two entities; the nth request of
  // silent_kind gets no answer, and the cancel check says stop once it is
  // sent.
  void run_until_silent(FakeModel::Kind silent_kind, size_t silent_nth) {
    const UserId user = UserId::generate();
    const AgentId agent = AgentId::generate();
    for (int i = 24; i >= 0; --i) {
      remember(user, agent, fmt::format("turn {:02}", i), MemoryType::Episodic, {},
               1000 + static_cast<uint64_t>(i));
    }
    entity(user, agent, "Vim", "tool");
    entity(user, agent, "Emacs", "tool");
    // The turn expected to be still in place after the interrupted run, which is started with 8.
    db_->mark_enrichment_complete(3);
    auto fact = [](size_t nth) {
      return FakeModel::ok({{"memories", {{{"content", kDistinctFacts[nth]},
                                           {"memory_type", "fact"},
                                           {"confidence", 0.9}}}}});
    };
    model_.on(FakeModel::kExtraction, [=](const std::string&, size_t nth) { return fact(nth); });
    // What silent_kind would normally answer. Anything but extraction gets an empty list of
    // groups, which suits entity resolution, the other kind used here.
    auto normal = silent_kind == FakeModel::kExtraction
                      ? FakeModel::Answer([=](const std::string&, size_t nth) { return fact(nth); })
                      : FakeModel::Answer([](const std::string&, size_t) {
                          return FakeModel::ok({{"groups", json::array()}});
                        });
    // Set after the extraction answer above, so it takes over when silent_kind is extraction.
    model_.on(silent_kind, [=](const std::string& user_text, size_t nth) {
      ScriptedReply r = normal(user_text, nth);
      // Far longer than the test is meant to take, so the run can end in time only if the cancel
      // check breaks off the wait.
      if (nth == silent_nth) r.delay = std::chrono::minutes(10);
      return r;
    });
    // FakeModel records a request before it replies, so the check turns true while the reply is
    // held back. For silent_nth = 1 it does so at the second recorded request.
    util::ScopedCancelCheck stop([&] { return model_.users(silent_kind).size() > silent_nth; });
    result_.emplace(run(true, 8));
  }

  // Takes the number of extraction and resolution requests sent up to the stop. Summaries and
  // profiles come later in the run, so none may have been asked for.
  void expect_stopped(size_t extraction_requests, size_t resolution_requests) {
    ASSERT_TRUE(result_.has_value());
    ASSERT_FALSE(result_->has_value());
    EXPECT_EQ(result_->error().to_string(), "interrupted");
    EXPECT_EQ(model_.users(FakeModel::kExtraction).size(), extraction_requests);
    EXPECT_EQ(model_.users(FakeModel::kResolution).size(), resolution_requests);
    EXPECT_EQ(model_.users(FakeModel::kSummary).size(), 0u);
    EXPECT_EQ(model_.users(FakeModel::kProfile).size(), 0u);
    EXPECT_EQ(db_->last_enrichment_turn(), 3u);
    EXPECT_TRUE(by_content(kDistinctFacts[0]).has_value());  // stored by batch 0
  }

  // An optional, so that expect_stopped() can first make sure a run took place and then look at
  // its error.
  std::optional<Result<EnrichmentResult, EnrichmentError>> result_;
};

TEST_F(EnrichmentInterruptTest, DuringTheSecondExtractionBatch) {
  // nth = 1 is the second of three batches: the first is stored, the second waits, and the third
  // is not sent.
  run_until_silent(FakeModel::kExtraction, 1);
  expect_stopped(2, 0);
  EXPECT_FALSE(by_content(kDistinctFacts[2]).has_value());  // batch 2 never ran
  // A stopped run records nothing: every candidate goes out again.
  EXPECT_EQ(db_->enrichment_mark(), 0u);
  EXPECT_EQ(db_->all_enrichment_candidates().size(), 25u);
}

TEST_F(EnrichmentInterruptTest, DuringEntityResolution) {
  run_until_silent(FakeModel::kResolution, 0);
  // All three batches were answered and stored before the first resolution request. The mark still
  // stays at 0, as an interrupted run does not record it.
  expect_stopped(3, 1);
  EXPECT_EQ(db_->enrichment_mark(), 0u);
}

// Enrichment on one thread while others store, forget and recall.
TEST_F(EnrichmentRunTest, RunsBesideStoresForgetsAndRecalls) {
#ifdef ZORVA_SANITIZED
  // Fewer rounds when ZORVA_SANITIZED is defined; the checks below do not depend on the number.
  constexpr int kOps = 30;
#else
  constexpr int kOps = 120;
#endif
  const UserId user = UserId::generate();
  const AgentId agent = AgentId::generate();
  // 25 turns make three batches and so three extraction requests, which stays within the four
  // texts of kDistinctFacts.
  for (int i = 0; i < 25; ++i) remember(user, agent, fmt::format("turn {}", i));
  model_.on(FakeModel::kExtraction, [](const std::string&, size_t nth) {
    return FakeModel::ok({{"memories", {{{"content", kDistinctFacts[nth]},
                                         {"memory_type", "fact"},
                                         {"confidence", 0.9}}}},
                          {"entities", {{{"name", "Vim"}, {"entity_type", "tool"}}}}});
  });
  std::atomic<bool> done{false};
  std::mutex kept_mu;
  std::vector<MemoryId> kept, forgotten;
  // Writes for the same owner the run is working on, so the new memories can appear or vanish
  // between its phases. Every third one, starting with i = 0, is forgotten again.
  auto writer = [&](int t) {
    for (int i = 0; i < kOps; ++i) {
      MemoryNode n = MemoryNode::create(agent, MemoryType::Semantic, fmt::format("side {} {}", t, i),
                                        *embedder_->embed(fmt::format("side {} {}", t, i)));
      n.user_id = user;
      // A failed ASSERT leaves only this lambda, so the thread ends early while the test goes on
      // to join it.
      ASSERT_TRUE(db_->store(n).has_value());
      if (i % 3 == 0) {
        ASSERT_TRUE(db_->forget(n.id).has_value());
        // Taken for the two lists alone and after the engine calls, so the writers do not wait for
        // each other while they store and forget.
        std::lock_guard lock(kept_mu);
        forgotten.push_back(n.id);
      } else {
        std::lock_guard lock(kept_mu);
        kept.push_back(n.id);
      }
    }
  };
  auto reader = [&] {
    auto v = *embedder_->embed("turn");
    while (!done.load()) ASSERT_TRUE(db_->recall_similar(v, 5).has_value());
  };
  std::thread w1(writer, 1), w2(writer, 2), rd(reader);
  auto judge = model_.judge();
  auto r = run_enrichment(*db_, model_.config(), *embedder_, judge.get(), 11, false);
  w1.join();
  w2.join();
  // Set after both writers have been joined, so the reader goes on recalling for as long as they
  // run.
  done = true;
  rd.join();
  // Placed after the joins: leaving the test with a thread still joinable would terminate the
  // process.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->entities_extracted, 3u);
  // Each of the three batches gives one fact and one "Vim" entity. The three entity records are
  // equal in text but are all stored.
  EXPECT_EQ(r->memories_stored, 6u);
  for (const MemoryId& id : kept) EXPECT_TRUE(db_->get_memory(id).has_value());
  for (const MemoryId& id : forgotten) EXPECT_FALSE(db_->get_memory(id).has_value());
  // Phase 1's memories, the "tool" summary of the three Vim entities and
  // the profile written from the three facts.
  EXPECT_EQ(r->communities_created, 1u);
  EXPECT_TRUE(r->user_model_updated);
  // The last 2 are the summary and the profile, which memories_stored leaves out. With 120 rounds
  // each writer keeps 80, so the total is 25 + 160 + 6 + 2 = 193.
  EXPECT_EQ(db_->memory_count(), 25u + kept.size() + r->memories_stored + 2);
  EXPECT_EQ(with_tag("source:enrichment").size(), r->memories_stored + 2);
}

}  // namespace
}  // namespace zorvadb::enrichment
