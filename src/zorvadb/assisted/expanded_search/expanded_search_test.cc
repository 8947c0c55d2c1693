/*
 * Runs search_expanded end to end over the engine and embedder of HashEngineTest, with a fake HTTP
 * server standing in for the chat service. The server's handler sorts each request by the opening
 * words of its system prompt and answers from replies_, so a test scripts a stage by editing its
 * entry there and takes it down by erasing it. The tests then judge a call by three things: the
 * returned list, the requests the server recorded, and what the database and its graph hold
 * afterwards.
 */
#include "zorvadb/assisted/expanded_search/expanded_search.h"

#include <cmath>

#include <gtest/gtest.h>

#include "zorvadb/assisted/embedder.h"
#include "zorvadb/assisted/test_util.h"
#include "zorvadb/embedding/hash_provider.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/graph/manager.h"
#include "zorvadb/testing/fake_http_server.h"
#include "zorvadb/testing/fault_env.h"
#include "zorvadb/util/json_reader.h"
#include "zorvadb/util/json_writer.h"

namespace zorvadb::assisted {
namespace {

using testutil::memory;
using testutil::text;

// ---- the pipeline over a fake chat service ------------------------------------

class Pipeline : public testutil::HashEngineTest {
 protected:
  // The handler looks up replies_ when a request arrives, so changing an entry between two runs
  // takes effect without setting the handler again.
  void SetUp() override {
    HashEngineTest::SetUp();
    server_.set_handler([this](const testing::RecordedRequest& r) { return answer(r); });
  }

  // Returns the content of the first message whose role is "system", or an empty string when there
  // is none. It expects a valid JSON body whose messages each have at least one member. Role and
  // content are gathered over all members before the role is tested, so their order within a
  // message doesn't matter.
  static std::string system_of(const std::string& body) {
    auto v = util::parse_json(body);
    for (const auto& m : v->members) {
      if (m.key != "messages") continue;
      for (const auto& msg : m.value.items) {
        if (msg.members[0].value.s.empty()) continue;
        bool system = false;
        std::string content;
        for (const auto& f : msg.members) {
          if (f.key == "role") system = f.value.s == "system";
          if (f.key == "content") content = f.value.s;
        }
        if (system) return content;
      }
    }
    return "";
  }

  // These prefixes must match how the system prompts begin; the gap and re-rank ones live in
  // fusion.cc. Rewording such an opening there makes the kind "other", which has no entry in
  // replies_, so that stage would be answered with a 400 and look as if it were down.
  static std::string kind_of(const std::string& system) {
    static const std::pair<std::string_view, std::string_view> kinds[] = {
        {"You help search", "expand"},       {"You extract key nouns", "nouns"},
        {"You analyze search results", "gap"}, {"You are a relevance scorer", "rerank"},
        {"You recall facts", "synthesis"},   {"You extract dates", "dates"},
        {"You extract events", "events"},    {"You enumerate items", "enumerate"}};
    for (const auto& [prefix, kind] : kinds) {
      if (system.starts_with(prefix)) return std::string(kind);
    }
    return "other";
  }

  // A kind without an entry gets a 400, which is how a test simulates a failed stage. The scripted
  // text is written as a JSON string because several replies are JSON themselves, and their quotes
  // must be escaped inside the envelope.
  testing::ScriptedReply answer(const testing::RecordedRequest& r) {
    const std::string kind = kind_of(system_of(r.body));
    auto it = replies_.find(kind);
    if (it == replies_.end()) return {400, "{\"error\":\"down\"}"};
    util::JsonWriter q;
    q.string(it->second);
    std::string body = "{\"choices\":[{\"message\":{\"content\":";
    body += *std::move(q).finish() + "}}]}";
    return {200, body};
  }

  // Covers every request since the fixture was built, so after a second run the list holds both
  // runs.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(kind_of(system_of(r.body)));
    return out;
  }

  extraction::HttpExtractionProvider client(std::string model) {
    return testutil::fake_chat_client(server_, std::move(model));
  }

  // The embedding is made with the same embedder that run() passes to the search, so stored and
  // query vectors are comparable.
  MemoryId store(std::string content, std::vector<std::string> tags,
                 std::map<std::string, AttributeValue> attrs = {}) {
    MemoryNode m = memory(std::move(content), std::move(tags), std::move(attrs));
    m.embedding = *embedder_->embed(m.content);
    EXPECT_TRUE(db_->store(m).has_value());
    return m.id;
  }

  // The two clients differ in model name, which lets a test tell from a request body which of them
  // sent it. The `before` argument stays unset.
  Result<RankedList, std::string> run(std::string query, size_t k = 10) {
    auto main = client("main-model");
    auto synth = client("synth-model");
    ExpandedSearchArgs args;
    args.query = std::move(query);
    args.k = k;
    return search_expanded(*db_, *embedder_, main, synth, args, false);
  }

  // Builds a small chain: the ride is PartOf the bike entity, and the bike is Related to the car.
  // Both edges start at 0.99, close enough to 1 that a single strengthening step reaches the cap.
  // A failed ASSERT here leaves only this function, not the calling test.
  void seed() {
    bike_ = store("Bike entity", {"entity_name:Bike", "entity_type:vehicle"},
                  {{"entity_name", text("Bike")}, {"relationship", text("owns")},
                   {"entity_type", text("vehicle")}, {"category", text("vehicles")}});
    ride_ = store("I ride my red bike to work every day", {"session:s1", "date:2024-01-05"});
    car_ = store("I want to buy a car next year", {"session:s2", "context:vehicle"});
    MemoryEdge part{ride_, bike_, EdgeType::PartOf, 0.99f, 1, {}, {}, {}};
    ASSERT_TRUE(db_->relate(part).has_value());
    MemoryEdge related{bike_, car_, EdgeType::Related, 0.99f, 1, {}, {}, {}};
    ASSERT_TRUE(db_->relate(related).has_value());
  }

  // Looks at outgoing edges of s only, and returns -1 when none leads to t, so a missing edge
  // can't pass for a weak one.
  float edge_weight(const MemoryId& s, const MemoryId& t) {
    auto g = db_->graph().read_graph();
    for (const auto& [n, e] : g->outgoing(s)) {
      if (n == t) return e.weight;
    }
    return -1;
  }

  testing::FakeHttpServer server_;
  // Defaults for a counting question, the kind that also brings gap analysis into play. Dates,
  // events and enumerate have no entry, so such requests would be refused.
  std::map<std::string, std::string> replies_ = {
      {"expand", R"({"answer_type": "COUNTING", "queries": ["vehicles owned"],)"
                 R"( "item_keywords": "bike, car", "broad_keywords": "Vehicles"})"},
      {"nouns", "vehicles"},
      {"gap", R"({"found": ["bike"], "gap_keywords": "scooter"})"},
      {"rerank", "[9, 2, 0]"},
      {"synthesis", "You own one vehicle: a bike."},
  };
  MemoryId bike_, ride_, car_;
};

// The order of the kinds is checked first because the later checks pick requests by position: 0 is
// expansion and 4 is synthesis.
TEST_F(Pipeline, CountingCallInOrderAnswerFirstEdgesStrengthened) {
  seed();
  auto r = run("How many vehicles do I own?");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(kinds(), (std::vector<std::string>{"expand", "nouns", "gap", "rerank", "synthesis"}));
  ASSERT_GE(r->size(), 2u);
  auto answer = db_->get_memory(*MemoryId::from_str((*r)[0].first));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->content, "You own one vehicle: a bike.");
  EXPECT_EQ(answer->tags, (std::vector<std::string>{"synthesis:true", "ephemeral:true"}));
  EXPECT_EQ(answer->memory_type, MemoryType::Semantic);
  EXPECT_TRUE(answer->user_id.is_nil());
  // The entity itself is filtered out of the result; the answer's score is
  // 1.5 times the list's top before it.
  for (const auto& [id, s] : *r) EXPECT_NE(id, bike_.to_string());
  EXPECT_GT((*r)[0].second, (*r)[1].second);
  // Graph expansion walked the entity's edge: 0.99 + 0.02 caps at 1.
  EXPECT_EQ(edge_weight(bike_, car_), 1.0f);
  // The graph prompt listed the owned bike.
  const auto reqs = server_.requests();
  EXPECT_NE(reqs[4].body.find("Entities found in memory graph"), std::string::npos);
  EXPECT_NE(reqs[4].body.find("1. Bike (vehicle) — owns"), std::string::npos);
  EXPECT_EQ(reqs[4].body.find("The question is being asked on"), std::string::npos);
  EXPECT_NE(reqs[4].body.find("synth-model"), std::string::npos);
  EXPECT_NE(reqs[0].body.find("main-model"), std::string::npos);

  // A second call keeps the first answer out of re-ranking and results.
  replies_["synthesis"] = "A bike, ridden daily to work.";
  auto second = run("How many vehicles do I own?");
  ASSERT_TRUE(second.has_value()) << second.error();
  for (size_t i = 1; i < second->size(); ++i) EXPECT_NE((*second)[i].first, (*r)[0].first);
  EXPECT_NE((*second)[0].first, (*r)[0].first);
  // The first call made five requests, 0 to 4, so the second call's re-ranking, fourth in its own
  // order, is number 8.
  const std::string rerank_body = server_.requests()[8].body;
  EXPECT_EQ(rerank_body.find("You own one vehicle"), std::string::npos);
}

// Each step builds on the replies left by the one before: expansion and re-ranking stay down for
// the rest of the test once they are erased.
TEST_F(Pipeline, FailureRows) {
  seed();
  const size_t before = db_->memory_count();
  // Expansion and re-rank down: the call still answers.
  replies_.erase("expand");
  replies_.erase("rerank");
  auto r = run("What do I ride to work?");
  ASSERT_TRUE(r.has_value()) << r.error();
  // The one added memory is the stored answer.
  EXPECT_EQ(db_->memory_count(), before + 1);
  // Synthesis down, or a reply without text: nothing stored.
  replies_.erase("synthesis");
  ASSERT_TRUE(run("What car do I want?").has_value());
  replies_["synthesis"] = "  \n ";
  auto blank = run("What car would I buy?");
  ASSERT_TRUE(blank.has_value());
  // Covers both runs above at once: neither the refused synthesis nor the whitespace reply added a
  // memory. The search hits are still returned without an answer in front.
  EXPECT_EQ(db_->memory_count(), before + 1);
  ASSERT_FALSE(blank->empty());
  // k = 0 for a plain question: an empty pool, nothing asked beyond nouns.
  replies_["synthesis"] = "x";
  // Synthesis is working again at this point, so the empty list comes from the pool of size 0. The
  // two requests are expansion, which is refused but still counted, and nouns.
  const size_t n = server_.request_count();
  auto empty = run("Where is the bike?", 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(server_.request_count(), n + 2);
}

// Both the single and the batch call fail with the same text, so the test holds whichever one the
// search uses first.
class FailingEmbedder : public embedding::EmbeddingProvider {
 public:
  Result<embedding::Embedding> embed(std::string_view) const override {
    return Err(ZorvaError::Storage("embedder unreachable"));
  }
  Result<std::vector<embedding::Embedding>> embed_batch(
      std::span<const std::string_view>) const override {
    return Err(ZorvaError::Storage("embedder unreachable"));
  }
  size_t dimensions() const override { return 64; }
  std::string_view model_name() const override { return "failing"; }
};

// Chat replies are all available here, which leaves the embedder as the source of the error. The
// text is searched for rather than compared whole, so wording added around it doesn't matter.
TEST_F(Pipeline, EmbeddingFailureIsTheError) {
  seed();
  FailingEmbedder failing;
  auto main = client("m");
  ExpandedSearchArgs args;
  args.query = "anything";
  auto r = search_expanded(*db_, failing, main, main, args, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("embedder unreachable"), std::string::npos);
}

}  // namespace
}  // namespace zorvadb::assisted
