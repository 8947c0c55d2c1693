/*
 * Checks the question-answering search at two levels. The first tests call the stage functions
 * with literal inputs and compare the results, floats often to the bit. The later ones run
 * search_expanded whole, over a seeded database and a fake chat server. That server looks at the
 * opening words of a request's system prompt, names the stage that sent it and replies with the
 * text held for that stage, or with an error when there is none. A test steers the pipeline by
 * changing that table before a call, then reads the recorded requests by position, so the order of
 * stages matters throughout.
 */
#include "zorvadb/python/expanded_search.h"

#include <cmath>

#include <gtest/gtest.h>

#include "zorvadb/embedding/hash_provider.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/graph/manager.h"
#include "zorvadb/python/embedder.h"
#include "zorvadb/python/test_util.h"
#include "zorvadb/testing/fake_http_server.h"
#include "zorvadb/testing/fault_env.h"
#include "zorvadb/util/json_reader.h"
#include "zorvadb/util/json_writer.h"

namespace zorvadb::python {
namespace {

// Every call makes a new id and a random agent. Tags and attributes are set after creation, and a
// computed embedding is added only by the fixture's store().
MemoryNode memory(std::string content, std::vector<std::string> tags,
                  std::map<std::string, AttributeValue> attrs = {}) {
  MemoryNode m = MemoryNode::create(AgentId::generate(), MemoryType::Semantic, std::move(content), {});
  m.tags = std::move(tags);
  m.attributes = std::move(attrs);
  return m;
}

AttributeValue text(std::string s) { return AttributeValue{std::move(s)}; }

// ---- expansion lines and keywords ---------------------------------------------

TEST(ExpansionLines, Table) {
  // "PLACE" is not taken as a marker, so it stays among the sub-queries like any other line, after
  // the query itself.
  const ExpansionLines a = read_expansion_lines("Q", {"PLACE", "paris trips", "hotel stays"});
  EXPECT_EQ(a.sub_queries, (std::vector<std::string>{"Q", "PLACE", "paris trips", "hotel stays"}));
  EXPECT_FALSE(a.is_counting);

  // The marker is matched without regard to case and then consumed, but only as the whole line:
  // with a full stop added it is an ordinary sub-query.
  const ExpansionLines b = read_expansion_lines("Q", {"CoUnTiNg", "COUNTING."});
  EXPECT_TRUE(b.is_counting);
  EXPECT_EQ(b.sub_queries, (std::vector<std::string>{"Q", "COUNTING."}));

  // A label with nothing after it yields an optional that holds empty text, not nullopt, so a
  // caller has to look at the pieces and not just at has_value().
  const ExpansionLines c = read_expansion_lines("Q", {"COUNTING", "ITEM_KEYWORDS:"});
  EXPECT_EQ(c.item_kw, std::optional<std::string>(""));
  EXPECT_TRUE(keyword_pieces(*c.item_kw, kMaxItemKeywords).empty());
  // Both "ITEM_KEYWORDS:" and "KEYWORDS:" fill item_kw, and the empty first line does not block
  // the second. Labelled lines never become sub-queries here, which leaves the query alone in the
  // list.
  const ExpansionLines d =
      read_expansion_lines("Q", {"ITEM_KEYWORDS:", "KEYWORDS: a, b", "BROAD_KEYWORDS:  x "});
  EXPECT_EQ(d.item_kw, std::optional<std::string>("a, b"));
  EXPECT_EQ(d.broad_kw, std::optional<std::string>("x"));
  EXPECT_EQ(d.sub_queries, (std::vector<std::string>{"Q"}));
}

TEST(Keywords, PiecesTrimmedEmptyDroppedAndBounded) {
  EXPECT_EQ(keyword_pieces(" a , ,b,, c ", 30), (std::vector<std::string>{"a", "b", "c"}));
  // Mend: a reply of thousands of keywords searches only the first ones.
  std::string many;
  // The pieces run from k0 to k999. The cut keeps the front of the list, so with a bound of 20 the
  // last one left is k19.
  for (int i = 0; i < 1000; ++i) many += "k" + std::to_string(i) + ",";
  EXPECT_EQ(keyword_pieces(many, kMaxItemKeywords).size(), 30u);
  EXPECT_EQ(keyword_pieces(many, kMaxGapKeywords).size(), 20u);
  EXPECT_EQ(keyword_pieces(many, kMaxGapKeywords).back(), "k19");
}

TEST(Categorical, CategoriesAndScores) {
  // Names are lower-cased and blanks become underscores. The broad keyword gives both its full
  // form and the one without the final "s", while the item keyword gives only the shortened one.
  // Just one letter goes, hence "classe" and not "class".
  EXPECT_EQ(categorical_categories(std::string("Running Shoes"), std::string("classes")),
            (std::vector<std::string>{"classe", "running_shoe", "running_shoes"}));
  EXPECT_TRUE(categorical_categories(std::string(" , "), std::nullopt).empty());

  const std::vector<std::string> cats = {"outdoors", "yoga"};
  // The match is on the second name of a comma list and ignores case, so "Fitness, Outdoors" meets
  // "outdoors".
  EXPECT_EQ(categorical_score(memory("e", {"entity_name:Tent"},
                                     {{"category", text("Fitness, Outdoors")}}),
                              cats),
            std::optional<float>(1.0f));
  // The bare prefix already makes this an entity, but its category is a number, which offers no
  // text to compare.
  EXPECT_EQ(categorical_score(memory("e", {"entity_name:"}, {{"category", AttributeValue{int64_t{5}}}}),
                              cats),
            std::nullopt);
  EXPECT_EQ(categorical_score(memory("f", {"context:yoga"}), cats), std::optional<float>(1.2f));
  EXPECT_EQ(categorical_score(memory("f", {"context:running"}), cats), std::nullopt);
}

// ---- activation -----------------------------------------------------------------

TEST(Activation, KeepsAboveThresholdAndPassesDecayedScores) {
  const MemoryId weak = MemoryId::generate(), strong = MemoryId::generate();
  const MemoryId n1 = MemoryId::generate(), n2 = MemoryId::generate(), far = MemoryId::generate();
  // The strong seed lists itself as a neighbour. It is in the visited set before its neighbours
  // are read, so the loop adds no second hit.
  std::map<MemoryId, std::vector<MemoryId>> adj = {
      {weak, {n1}}, {strong, {n1, n2, strong}}, {n1, {far}}, {n2, {}}};
  // The weak seed comes first and is marked visited, but 0.34 * 0.85 = 0.289 drops it before its
  // neighbours are read. So n1 gets its score from the strong seed alone: 0.5 * 0.85 = 0.425. In
  // round two n1 passes, as 0.425 * 0.85 is about 0.361, and queues far, but the loop ends there.
  auto hits = spread_activation(HitList{{weak, 0.34f}, {strong, 0.5f}},
                                [&](const MemoryId& id) { return adj[id]; });
  // 0.34 * 0.85 < 0.3: found, not kept; 0.5 keeps its neighbours at 0.425,
  // whose own neighbours (0.36) would need a third round.
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0], (std::pair<MemoryId, float>{strong, 0.5f}));
  // Exact equality holds because the expected value is the same float product that the template
  // computes.
  EXPECT_EQ(hits[1], (std::pair<MemoryId, float>{n1, 0.5f * 0.85f}));
  EXPECT_EQ(hits[2], (std::pair<MemoryId, float>{n2, 0.5f * 0.85f}));
  EXPECT_FLOAT_EQ(hits[1].second, 0.425f);
}

// ---- fusion and boosts ----------------------------------------------------------

TEST(Fusion, WeightsRanksAndBoostsToTheBit) {
  const MemoryId a = MemoryId::generate(), b = MemoryId::generate();
  // One slot per HitListIndex value: the position of a list picks its weight, and slots left empty
  // add nothing.
  std::vector<HitList> lists(kHitListCount);
  lists[kExpansionHits] = {{a, 0.9f}, {b, 0.1f}};
  lists[kRecencyHits] = {{a, 1.0f}};
  lists[kBroadHits] = {{b, 1.0f}, {b, 1.0f}};  // once per occurrence
  // Only ranks count, from zero; the scores 0.9 and 0.1 play no part. For a that is 1/60 from
  // expansion plus 2/60 from recency, or 0.05. For b it is 1/61 plus 0.4/60 and 0.4/61 from its
  // two places in the broad list. The expected sums add in list order, since another order could
  // round differently.
  const RankedList r = fuse_hit_lists(lists);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].first, a.to_string());
  EXPECT_EQ(r[0].second, 1.0f / 60.0f + 2.0f / 60.0f);
  EXPECT_NEAR(r[0].second, 0.05f, 1e-7);
  EXPECT_EQ(r[1].second, 1.0f / 61.0f + 0.4f / 60.0f + 0.4f / 61.0f);

  const uint64_t now = 1'700'000'000'000'000;
  // The boost is 0.1 times created_at / now: half the age of the clock gives 0.05. A creation time
  // past now counts as now, so it cannot exceed 0.1, and a now of zero leaves the score alone
  // instead of dividing by it.
  EXPECT_EQ(ku_boosted(0.0f, now, now), static_cast<float>(0.1));
  EXPECT_EQ(ku_boosted(0.0f, now / 2, now), static_cast<float>(0.05));
  EXPECT_EQ(ku_boosted(0.5f, now * 2, now), static_cast<float>(0.5 + 0.1));
  EXPECT_EQ(ku_boosted(0.5f, now, 0), 0.5f);
  // Times are in microseconds: 86,400 seconds times a million.
  const uint64_t day = 86'400'000'000;
  EXPECT_EQ(proximity_boosted(0.0f, now, now), static_cast<float>(0.04));
  // Five days away scales 0.04 by e^-1, to about 0.0147, and equally on both sides of the target.
  // The times are unsigned, so the smaller has to be taken from the larger or the difference would
  // wrap.
  EXPECT_EQ(proximity_boosted(0.0f, now - 5 * day, now), static_cast<float>(0.04 * std::exp(-1.0)));
  EXPECT_EQ(proximity_boosted(0.0f, now + 5 * day, now), static_cast<float>(0.04 * std::exp(-1.0)));
}

TEST(Fusion, PoolSizes) {
  EXPECT_EQ(pool_size(false, false, 0), 0u);
  // Counting and temporal questions raise a small k to 120, but a k of 200 is not cut down. A
  // plain question uses k as given, zero included.
  EXPECT_EQ(pool_size(true, false, 10), 120u);
  EXPECT_EQ(pool_size(false, true, 10), 120u);
  EXPECT_EQ(pool_size(true, false, 200), 200u);
  EXPECT_EQ(pool_size(false, false, 10), 10u);
}

// ---- replies --------------------------------------------------------------------

TEST(Replies, RerankScores) {
  // Text before the bracket is skipped. Three scores for four candidates are padded with 0, while
  // reply_count still says 3, so a caller can tell a short reply from a real zero.
  auto a = parse_rerank_scores("Scores: [7, 0, 3]", 4);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->scores, (std::vector<double>{7, 0, 3, 0}));
  EXPECT_EQ(a->reply_count, 3u);
  auto b = parse_rerank_scores("[1, 2, 3, 4, 5]", 4);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->scores, (std::vector<double>{1, 2, 3, 4}));
  auto c = parse_rerank_scores(" [0.5, 1.0] ", 2);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->scores, (std::vector<double>{0.5, 1.0}));  // only the second reaches 1
  EXPECT_FALSE(parse_rerank_scores("1] then [", 1).has_value());  // "]" before "["
  // A reply with no array, or with an element that is not a number, is an error and not a row of
  // zeros.
  EXPECT_FALSE(parse_rerank_scores("no scores", 1).has_value());
  EXPECT_FALSE(parse_rerank_scores("[\"x\"]", 1).has_value());
}

TEST(Replies, Gap) {
  // Empty keyword text is still text: the flag is true though the list is empty. That sets it
  // apart from the next case, where the value is an array and the flag stays false.
  auto empty = parse_gap_reply(R"({"found": ["a"], "gap_keywords": ""})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->has_keywords_text);
  EXPECT_TRUE(empty->keywords.empty());
  auto array = parse_gap_reply(R"({"gap_keywords": ["necklace"]})");
  ASSERT_TRUE(array.has_value());
  EXPECT_FALSE(array->has_keywords_text);
  // The code fence is stripped before parsing, and "found" comes back as JSON text, not as a list.
  auto fenced = parse_gap_reply("```json\n{\"found\": [\"ring\"], \"gap_keywords\": \"a, b\"}\n```");
  ASSERT_TRUE(fenced.has_value());
  EXPECT_EQ(fenced->keywords, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fenced->found, R"(["ring"])");
  auto bad = parse_gap_reply("  not json ");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "not json");
}

// ---- synthesis stages ------------------------------------------------------------

TEST(Synthesis, ListPutsSelectedFirst) {
  RankedList ranked;
  for (int i = 1; i <= 30; ++i) ranked.emplace_back("m" + std::to_string(i), 1.0f / i);
  // A std::set orders these ids as text (m12, m2, m25), but the result follows the ranking. The
  // size is 3 selected plus the 18 of the first 20 not yet listed, so 21; m25 gets in only because
  // it was selected.
  const std::vector<std::string> list = synthesis_list(ranked, {"m25", "m2", "m12"}, 20);
  ASSERT_EQ(list.size(), 21u);
  EXPECT_EQ(std::vector<std::string>(list.begin(), list.begin() + 4),
            (std::vector<std::string>{"m2", "m12", "m25", "m1"}));
  EXPECT_EQ(list[4], "m3");
  EXPECT_EQ(list.back(), "m20");
  EXPECT_EQ(retrieval_top(30, false, false, false, false), 20u);
  EXPECT_EQ(retrieval_top(30, true, false, false, false), 30u);
  EXPECT_EQ(retrieval_top(100, false, true, false, false), 40u);
  // With both flags set the multi-session budget of 40 wins over the temporal 50, so the order of
  // the checks matters.
  EXPECT_EQ(synthesis_budget(true, true, false, false), 40u);
  EXPECT_EQ(synthesis_budget(false, true, false, false), 50u);
  EXPECT_EQ(synthesis_budget(false, false, true, false), 35u);
  EXPECT_EQ(synthesis_budget(false, false, false, true), 25u);
  EXPECT_EQ(synthesis_budget(false, false, false, false), 20u);
}

TEST(Synthesis, EvidenceItemsDatesSortDedupAndLines) {
  // The creation time falls in November 2023, so the expected May date can only come from the tag.
  MemoryNode tagged = memory("tagged", {"session:s1", "date:2023-05-10"});
  tagged.created_at = 1'700'000'000'000'000;
  EXPECT_EQ(evidence_item(tagged), (EvidenceItem{"s1", "2023-05-10", "tagged"}));
  // A creation time of zero means no date, not a day in 1970.
  MemoryNode undated = memory("undated", {});
  undated.created_at = 0;
  EXPECT_EQ(evidence_item(undated), (EvidenceItem{"", "", "undated"}));
  MemoryNode created = memory("created", {});
  // This is exactly midnight UTC. Formatting it in a time zone west of that would give the day
  // before.
  created.created_at = 1'709'596'800'000'000;  // 2024-03-05
  EXPECT_EQ(evidence_item(created).date, "2024-03-05");

  const std::vector<EvidenceItem> items = {
      {"a", "2024-01-02", "second day"}, {"a", "2024-01-01", "first day"}};
  // Year-month-day text sorts by time as it stands. Without the flag the input order, which
  // carries the ranking, is kept.
  EXPECT_EQ(prepare_evidence(items, true, 20, false)[0].content, "first day");
  EXPECT_EQ(prepare_evidence(items, false, 20, false)[0].content, "second day");

  const std::string long_text(120, 'x');
  const std::vector<EvidenceItem> copies = {
      {"", "", long_text}, {"", "", long_text + "yy"},  // same start, close length: dropped
      {"", "", "x"},  {"", "", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}};
  // Only the 122-character copy goes. The two short runs also consist of x alone, but their
  // lengths are too far from 120 to count as copies.
  EXPECT_EQ(prepare_evidence(copies, false, 20, false).size(), 3u);
  EXPECT_EQ(prepare_evidence(copies, false, 1, false).size(), 1u);

  const std::vector<EvidenceItem> sessions = {{"s1", "2024-01-01", "a"},
                                              {"s1", "2024-01-01", "b"},
                                              {"s2", "2024-01-02", "c"},
                                              {"s1", "", "d"},
                                              {"", "", "e"}};
  // A session line takes a number of its own, so five items and two such lines run from 0 to 6. It
  // shows the date, not the session id. Item d names s1 again but gets neither a new session line
  // nor a date prefix. No newline follows the last line.
  EXPECT_EQ(evidence_text(sessions),
            "[0] --- [Session: 2024-01-01] ---\n[1] [2024-01-01] a\n[2] [2024-01-01] b\n"
            "[3] --- [Session: 2024-01-02] ---\n[4] [2024-01-02] c\n[5] d\n[6] e");
  EXPECT_EQ(evidence_text({{"", "", "only"}}), "[0] only");
  EXPECT_EQ(evidence_text({}), "");
}

TEST(Synthesis, GraphEntitiesAndOwnership) {
  // The owner is added to the relationship in brackets, and further text attributes join the type,
  // here the colour. The category and the numeric year are left out.
  const GraphEntity owned = graph_entity(
      memory("e", {"entity_name:Bike"},
             {{"entity_name", text("Bike")}, {"entity_type", text("vehicle")},
              {"relationship", text("owns")}, {"colour", text("red")},
              {"category", text("transport")}, {"relationship_owner", text("user")},
              {"year", AttributeValue{int64_t{2020}}}}));
  EXPECT_EQ(owned, (GraphEntity{"Bike", "owns (user)", "vehicle, colour: red"}));
  EXPECT_TRUE(is_user_owned(owned));
  EXPECT_FALSE(is_user_owned({"Car", "wants to buy", ""}));
  // An unknown relationship counts as owned, and case is ignored. Finding "owns" inside the text
  // is not enough: "previously owns" has to be refused.
  EXPECT_TRUE(is_user_owned({"X", "unknown", ""}));
  EXPECT_TRUE(is_user_owned({"X", "Plays weekly", ""}));
  EXPECT_FALSE(is_user_owned({"X", "previously owns", ""}));
  EXPECT_FALSE(is_user_owned({"X", "friend", ""}));
  EXPECT_EQ(graph_entity(memory("e", {"entity_name:"})), (GraphEntity{"", "unknown", ""}));
}

TEST(Synthesis, AnswerGoesFirstOnce) {
  RankedList ranked = {{"a", 0.4f}, {"prev", 0.2f}, {"b", 0.1f}};
  // A skipped repeat is reported as the earlier answer already listed: it
  // moves to the front instead of appearing twice.
  put_answer_first(ranked, "prev");
  // The top score before the call is 0.4, so the answer gets 0.6. The next call starts from that
  // 0.6 and gives 0.9; its id is new, so the list grows to four.
  EXPECT_EQ(ranked, (RankedList{{"prev", 1.5f * 0.4f}, {"a", 0.4f}, {"b", 0.1f}}));
  put_answer_first(ranked, "new");
  EXPECT_EQ(ranked[0], (std::pair<std::string, float>{"new", 1.5f * (1.5f * 0.4f)}));
  EXPECT_EQ(ranked.size(), 4u);
}

// ---- the pipeline over a fake chat service ------------------------------------

class Pipeline : public testutil::HashEngineTest {
 protected:
  void SetUp() override {
    HashEngineTest::SetUp();
    // The handler reads replies_ at the time of each request, so a test may change the table
    // between two calls of run().
    server_.set_handler([this](const testing::RecordedRequest& r) { return answer(r); });
  }

  static std::string system_of(const std::string& body) {
    auto v = util::parse_json(body);
    for (const auto& m : v->members) {
      if (m.key != "messages") continue;
      for (const auto& msg : m.value.items) {
        if (msg.members[0].value.s.empty()) continue;
        bool system = false;
        std::string content;
        // Role and content are collected before either is judged, so their order within the
        // message does not matter.
        for (const auto& f : msg.members) {
          if (f.key == "role") system = f.value.s == "system";
          if (f.key == "content") content = f.value.s;
        }
        if (system) return content;
      }
    }
    return "";
  }

  // The prefixes repeat the opening words of the stage prompts. A prompt that starts differently
  // becomes "other", which has no reply and so fails with a 400.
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

  testing::ScriptedReply answer(const testing::RecordedRequest& r) {
    const std::string kind = kind_of(system_of(r.body));
    auto it = replies_.find(kind);
    // Erasing a kind from replies_ is how a test takes one stage down while the others keep
    // working.
    if (it == replies_.end()) return {400, "{\"error\":\"down\"}"};
    util::JsonWriter q;
    // Some replies are JSON themselves, so their quotes must be escaped to travel as the message's
    // content string.
    q.string(it->second);
    std::string body = "{\"choices\":[{\"message\":{\"content\":";
    body += *std::move(q).finish() + "}}]}";
    return {200, body};
  }

  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(kind_of(system_of(r.body)));
    return out;
  }

  extraction::HttpExtractionProvider client(std::string model) {
    return testutil::fake_chat_client(server_, std::move(model));
  }

  MemoryId store(std::string content, std::vector<std::string> tags,
                 std::map<std::string, AttributeValue> attrs = {}) {
    MemoryNode m = memory(std::move(content), std::move(tags), std::move(attrs));
    // Uses the same embedder that run() passes to the search, so stored vectors and query vectors
    // are comparable.
    m.embedding = *embedder_->embed(m.content);
    // EXPECT and not ASSERT: the fatal form returns without a value, which a function returning an
    // id cannot do.
    EXPECT_TRUE(db_->store(m).has_value());
    return m.id;
  }

  Result<RankedList, std::string> run(std::string query, size_t k = 10) {
    // Both clients talk to the same fake server; only the model name in the body tells which one
    // sent a request.
    auto main = client("main-model");
    auto synth = client("synth-model");
    ExpandedSearchArgs args;
    args.query = std::move(query);
    args.k = k;
    return search_expanded(*db_, *embedder_, main, synth, args, false);
  }

  // A failed ASSERT in here leaves only this function, not the test that called it. The edges run
  // from ride to bike and from bike to car, which matters to edge_weight(), as it looks at
  // outgoing edges only.
  void seed() {
    bike_ = store("Bike entity", {"entity_name:Bike", "entity_type:vehicle"},
                  {{"entity_name", text("Bike")}, {"relationship", text("owns")},
                   {"entity_type", text("vehicle")}, {"category", text("vehicles")}});
    ride_ = store("I ride my red bike to work every day", {"session:s1", "date:2024-01-05"});
    car_ = store("I want to buy a car next year", {"session:s2", "context:vehicle"});
    MemoryEdge part{ride_, bike_, EdgeType::PartOf, 0.99f, 1};
    ASSERT_TRUE(db_->relate(part).has_value());
    MemoryEdge related{bike_, car_, EdgeType::Related, 0.99f, 1};
    ASSERT_TRUE(db_->relate(related).has_value());
  }

  float edge_weight(const MemoryId& s, const MemoryId& t) {
    auto g = db_->graph().read_graph();
    for (const auto& [n, e] : g->outgoing(s)) {
      if (n == t) return e.weight;
    }
    // No edge from s to t.
    return -1;
  }

  testing::FakeHttpServer server_;
  // Keyed by the names kind_of() returns. The defaults suit a counting question; dates, events and
  // enumerate have no entry, so a request of those kinds gets the 400.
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

TEST_F(Pipeline, CountingCallInOrderAnswerFirstEdgesStrengthened) {
  seed();
  auto r = run("How many vehicles do I own?");
  ASSERT_TRUE(r.has_value()) << r.error();
  // This order fixes the positions used below: 0 is expansion, 3 re-ranking and 4 synthesis.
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
  // run() leaves args.before unset, so the prompt must not claim a date for the question.
  EXPECT_EQ(reqs[4].body.find("The question is being asked on"), std::string::npos);
  EXPECT_NE(reqs[4].body.find("synth-model"), std::string::npos);
  EXPECT_NE(reqs[0].body.find("main-model"), std::string::npos);

  // A second call keeps the first answer out of re-ranking and results.
  replies_["synthesis"] = "A bike, ridden daily to work.";
  // The reply differs from the first one, because a store that skips a repeat would report the
  // first answer's id again.
  auto second = run("How many vehicles do I own?");
  ASSERT_TRUE(second.has_value()) << second.error();
  for (size_t i = 1; i < second->size(); ++i) EXPECT_NE((*second)[i].first, (*r)[0].first);
  EXPECT_NE((*second)[0].first, (*r)[0].first);
  // The first call made requests 0 to 4, so the second call's re-ranking is 5 + 3 = 8.
  const std::string rerank_body = server_.requests()[8].body;
  EXPECT_EQ(rerank_body.find("You own one vehicle"), std::string::npos);
}

TEST_F(Pipeline, FailureRows) {
  seed();
  const size_t before = db_->memory_count();
  // Expansion and re-rank down: the call still answers.
  replies_.erase("expand");
  replies_.erase("rerank");
  auto r = run("What do I ride to work?");
  ASSERT_TRUE(r.has_value()) << r.error();
  // The one new memory is the stored answer.
  EXPECT_EQ(db_->memory_count(), before + 1);
  // Synthesis down, or a reply without text: nothing stored.
  replies_.erase("synthesis");
  ASSERT_TRUE(run("What car do I want?").has_value());
  replies_["synthesis"] = "  \n ";
  auto blank = run("What car would I buy?");
  ASSERT_TRUE(blank.has_value());
  // Still one more than at the start: neither the failed synthesis nor the blank reply added a
  // memory, yet both calls succeeded.
  EXPECT_EQ(db_->memory_count(), before + 1);
  ASSERT_FALSE(blank->empty());
  // k = 0 for a plain question: an empty pool, nothing asked beyond nouns.
  replies_["synthesis"] = "x";
  const size_t n = server_.request_count();
  auto empty = run("Where is the bike?", 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // The two requests are the expansion, which still fails, and the nouns. Synthesis has a working
  // reply again, so it would show in the count if it were asked.
  EXPECT_EQ(server_.request_count(), n + 2);
}

// Fails on single and batch calls alike, so the search meets the error whichever way it embeds.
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

TEST_F(Pipeline, EmbeddingFailureIsTheError) {
  // Seeding goes through the fixture's working embedder, so only the search itself meets the
  // failing one. Unlike a chat stage that is down, a failed embedding ends the call.
  seed();
  FailingEmbedder failing;
  auto main = client("m");
  ExpandedSearchArgs args;
  args.query = "anything";
  auto r = search_expanded(*db_, failing, main, main, args, false);
  ASSERT_FALSE(r.has_value());
  // Looks for the message inside the error, which leaves room for text around it.
  EXPECT_NE(r.error().find("embedder unreachable"), std::string::npos);
}

}  // namespace
}  // namespace zorvadb::python
