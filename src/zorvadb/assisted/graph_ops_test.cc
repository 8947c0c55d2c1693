/*
 * Runs the four graph operations against a real engine with hash embeddings and a fake HTTP server
 * in place of the chat service. A test stores entities and plain memories, links them by hand,
 * scripts the server's replies, then calls one operation and checks the ids or count it returns.
 * It also checks the edges and memories left in the graph, the prompts the server recorded and the
 * exact debug text on standard error. Many tests call the operation a second time, since a repeat
 * on an unchanged graph must add no edge and send no request.
 */
#include "zorvadb/assisted/graph_ops.h"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zorvadb/assisted/embedder.h"
#include "zorvadb/assisted/test_util.h"
#include "zorvadb/core/text.h"
#include "zorvadb/embedding/hash_provider.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/graph/manager.h"
#include "zorvadb/testing/fake_http_server.h"
#include "zorvadb/testing/fault_env.h"

namespace zorvadb::assisted {
namespace {

using testing::FakeHttpServer;
using testing::RecordedRequest;
using testing::ScriptedReply;

// Length of the hand-made vectors. at_cosine uses two components per plane, so 64 leaves room for
// planes 0 to 31.
constexpr size_t kDim = 64;

// Wraps the text as choices[0].message.content. The extra brace level around the message object is
// what makes "choices" an array of one element instead of an object.
ScriptedReply chat_reply(std::string_view text) {
  nlohmann::json body = {{"choices", {{{"message", {{"role", "assistant"}, {"content", text}}}}}}};
  return ScriptedReply(200, body.dump());
}

// The user and system texts of an OpenAI-style request.
std::pair<std::string, std::string> prompts_of(const RecordedRequest& r) {
  // Returns the user text first and the system text second, the reverse of their order in the
  // request, where messages[0] is the system prompt. Callers that take .first therefore search the
  // user prompt.
  const auto body = nlohmann::json::parse(r.body);
  return {body["messages"][1]["content"].get<std::string>(),
          body["messages"][0]["content"].get<std::string>()};
}

// Fixture for the tests below: the base class brings the engine and embedder, and this one adds
// the fake server, a chat client bound to it and helpers that build small graphs. The helpers
// store under one agent, which matters where the engine compares texts of the same owner.
class GraphOps : public testutil::HashEngineTest {
 protected:
  void SetUp() override {
    HashEngineTest::SetUp();
    chat_.emplace(testutil::fake_chat_client(server_, "m"));
  }

  // Stored without deduplication, so near-equal test records all land.
  MemoryId put(MemoryNode node) {
    // The id is read before the node is moved into the batch; afterwards the node must not be
    // read.
    const MemoryId id = node.id;
    auto stored = db_->store_batch({std::move(node)});
    EXPECT_TRUE(stored.has_value()) << stored.error().to_string();
    return id;
  }

  // A memory without tags, so it counts as a non-entity neighbour. The vector is computed before
  // the content is moved into the node.
  MemoryId plain(std::string content) {
    std::vector<float> v = *embedder_->embed(content);
    return put(MemoryNode::create(agent_, MemoryType::Semantic, std::move(content), std::move(v)));
  }

  // An entity memory as store_extracted writes it.
  MemoryId entity(const std::string& name, const std::string& type,
                  std::map<std::string, std::string> attrs = {},
                  std::optional<std::vector<float>> vector = std::nullopt) {
    // A vector passed in replaces the hash embedding. The merge tests use this to set the exact
    // cosine between two entities, which the text alone would not control.
    std::vector<float> v = vector ? *vector : *embedder_->embed(name + " " + type);
    MemoryNode m = MemoryNode::create(agent_, MemoryType::Semantic, name + " is a " + type, std::move(v));
    m.tags = {"entity_type:" + type, "entity_name:" + name};
    // Written after the caller's attributes were taken, so name and type always agree with the
    // tags even if attrs holds the same keys.
    attrs["entity_name"] = name;
    attrs["entity_type"] = type;
    for (const auto& [k, val] : attrs) m.attributes.insert_or_assign(k, AttributeValue::of_string(val));
    return put(std::move(m));
  }

  // Gives void because ASSERT_TRUE needs a void function. A failed assertion leaves only this
  // helper, and the calling test runs on. The default time of 1 suits tests in which the age of an
  // edge plays no part.
  void link(const MemoryId& from, const MemoryId& to, std::optional<std::string> label = std::nullopt,
            uint64_t created_at = 1, EdgeType type = EdgeType::Related) {
    MemoryEdge e;
    e.source = from;
    e.target = to;
    e.edge_type = type;
    e.weight = 0.5f;
    e.created_at = created_at;
    e.label = std::move(label);
    ASSERT_TRUE(db_->relate(e).has_value());
  }

  // Each neighbour pairs the id at the other end with the edge's data: the target for out, the
  // source for in.
  std::vector<graph::Neighbor> out(const MemoryId& id) { return db_->graph().read_graph()->outgoing(id); }
  std::vector<graph::Neighbor> in(const MemoryId& id) { return db_->graph().read_graph()->incoming(id); }

  // Sums outgoing lists only, so an edge is counted once, at its source. Adding the incoming lists
  // would count it twice.
  size_t edge_count() {
    size_t n = 0;
    for (const MemoryId& id : db_->graph().node_ids()) n += out(id).size();
    return n;
  }

  Result<std::vector<MemoryId>, std::string> consolidate(uint64_t min) {
    return consolidate_gists(*db_, *embedder_, *chat_, min, false);
  }
  Result<std::vector<MemoryId>, std::string> communities(bool debug = false) {
    return build_communities(*db_, *embedder_, *chat_, debug);
  }

  // Declared before chat_, so it is destroyed after it and the client never outlives the server it
  // talks to.
  FakeHttpServer server_;
  // Optional so that it can stay empty until SetUp builds it from server_.
  std::optional<extraction::HttpExtractionProvider> chat_;
  AgentId agent_ = AgentId::generate();
};

// ---- consolidate ------------------------------------------------------------

TEST_F(GraphOps, GistNeedsEnoughNonEntityNeighbours) {
  server_.set_default_reply(chat_reply("A summary"));
  // Ada gets three plain neighbours and one entity neighbour, Bo two plain ones. A threshold of 4
  // would pick Ada if Oslo were counted, and 3 must pick Ada alone.
  const MemoryId a = entity("Ada", "person");
  for (int i = 0; i < 3; ++i) link(a, plain("Ada fact number " + std::to_string(i)));
  link(a, entity("Oslo", "place"));  // an entity neighbour does not count
  const MemoryId b = entity("Bo", "person");
  for (int i = 0; i < 2; ++i) link(b, plain("Bo fact number " + std::to_string(i)));

  // Three plain neighbours and one entity are not four.
  auto none = consolidate(4);
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_TRUE(none->empty());
  // The threshold is decided before the chat service is asked, so an entity below it costs no
  // request.
  EXPECT_EQ(server_.request_count(), 0u);

  // Exactly the threshold gets a gist; one fewer does not.
  auto made = consolidate(3);
  ASSERT_TRUE(made.has_value()) << made.error();
  ASSERT_EQ(made->size(), 1u);
  EXPECT_EQ(server_.request_count(), 1u);
  // Stops the test before the next line indexes the list, which would be out of range if the gist
  // had no edge.
  ASSERT_EQ(out((*made)[0]).size(), 1u);
  EXPECT_EQ(out((*made)[0])[0].first, a);
}

// With a threshold of 0 taken as 5, the entity with five facts gets a gist and the one with four
// does not. Taken literally, 0 would have let both through.
TEST_F(GraphOps, ZeroMeansFive) {
  server_.set_default_reply(chat_reply("A summary"));
  const MemoryId five = entity("Five", "thing");
  for (int i = 0; i < 5; ++i) link(five, plain("Five fact " + std::to_string(i)));
  const MemoryId four = entity("Four", "thing");
  for (int i = 0; i < 4; ++i) link(four, plain("Four fact " + std::to_string(i)));
  auto made = consolidate(0);
  ASSERT_TRUE(made.has_value()) << made.error();
  ASSERT_EQ(made->size(), 1u);
  EXPECT_EQ(out((*made)[0])[0].first, five);
}

TEST_F(GraphOps, TalviGistOnceAndWhereItPoints) {
  // Blanks in front and a newline behind: the content check below expects both gone, and the
  // embedding check expects the vector of the trimmed text.
  server_.set_default_reply(chat_reply("  Talvi sails on weekends and owns a red boat.\n"));
  const MemoryId talvi = entity("Talvi", "person");
  link(talvi, plain("Talvi sails every weekend"));
  link(talvi, plain("Talvi owns a red boat"));

  auto first = consolidate(2);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_EQ(first->size(), 1u);
  const MemoryNode gist = *db_->get_memory((*first)[0]);
  EXPECT_EQ(gist.content, "Talvi sails on weekends and owns a red boat.");
  // The tag carries the name in lower case, while the prompt below keeps it as stored, 'Talvi'.
  EXPECT_EQ(gist.tags, (std::vector<std::string>{"gist", "gist_for:talvi"}));
  EXPECT_EQ(gist.confidence, 0.9f);
  EXPECT_EQ(gist.salience, 1.0f);
  EXPECT_EQ(gist.memory_type, MemoryType::Semantic);
  EXPECT_EQ(gist.agent_id, agent_);
  EXPECT_TRUE(gist.user_id.is_nil());
  EXPECT_TRUE(gist.attributes.empty());
  EXPECT_EQ(gist.embedding, *embedder_->embed(gist.content));
  // The gist is the source and the entity the target, so the entity finds its gist among its
  // incoming edges.
  const auto edges = out(gist.id);
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0].first, talvi);
  EXPECT_EQ(edges[0].second.edge_type, EdgeType::Derived);
  EXPECT_EQ(edges[0].second.weight, 0.9f);
  EXPECT_EQ(edges[0].second.label, "gist_summary");
  EXPECT_FALSE(edges[0].second.valid_until.has_value());

  ASSERT_EQ(server_.request_count(), 1u);
  const auto [user, system] = prompts_of(server_.requests()[0]);
  EXPECT_EQ(system, kGistSystemPrompt);
  // Memories are numbered from 0 in the order they were linked, and the last one has no newline
  // after it.
  EXPECT_EQ(user,
            "Summarize everything known about 'Talvi' based on these memories. Be factual and "
            "complete. Include all specific details (names, dates, amounts, relationships).\n\n"
            "[0] Talvi sails every weekend\n[1] Talvi owns a red boat");

  // The gist's edge points at the entity, not from it: the second call
  // finds it there and asks nothing.
  auto second = consolidate(2);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(second->empty());
  // The count is still the 1 from the first call, so the second made no request.
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(GraphOps, BlankOrFailedReplyStoresNothingAndTheNextCallAsks) {
  const MemoryId talvi = entity("Talvi", "person");
  link(talvi, plain("Talvi sails every weekend"));
  const MemoryId bo = entity("Bo", "person");
  link(bo, plain("Bo drives a van"));
  // Replies are handed out in the order pushed and entities are visited in the order stored: the
  // blank one goes to Talvi, the 400 to Bo. Storing Bo first would swap the two messages expected
  // below.
  server_.push_reply(chat_reply(" \n\t "));
  server_.push_reply(ScriptedReply(400, "{\"error\":\"bad\"}"));
  const size_t before = db_->memory_count();

  ::testing::internal::CaptureStderr();
  auto made = consolidate_gists(*db_, *embedder_, *chat_, 1, true);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_TRUE(made->empty());
  // Neither failure ends the call: it returns an empty list, and the memory count shows nothing
  // was stored.
  EXPECT_EQ(db_->memory_count(), before);
  EXPECT_NE(err.find("[consolidate] Found 2 entity nodes\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[consolidate] Creating gist for 'Talvi' (1 memories)\n"), std::string::npos);
  EXPECT_NE(err.find("[consolidate] LLM call failed for 'Talvi': parse error: empty reply\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[consolidate] LLM call failed for 'Bo': "), std::string::npos) << err;
  EXPECT_NE(err.find("[consolidate] Created 0 gist nodes\n"), std::string::npos);
  EXPECT_EQ(err.find("Gist:"), std::string::npos);

  // Distinct texts: one owner's equal gists would be one memory.
  server_.set_handler([](const RecordedRequest& r) {
    return chat_reply(prompts_of(r).first.find("'Bo'") != std::string::npos
                          ? "Bo drives a van for work."
                          : "Talvi sails every weekend on the lake.");
  });
  auto again = consolidate(1);
  ASSERT_TRUE(again.has_value()) << again.error();
  // The failed attempts left no gist behind, so both entities still qualify and each gets one now.
  EXPECT_EQ(again->size(), 2u);
}

TEST_F(GraphOps, GistSkippedAsARepeatIsNotListedOrLinked) {
  const MemoryId talvi = entity("Talvi", "person");
  link(talvi, plain("Talvi sails every weekend"));
  // The reply repeats the neighbour word for word (same owner): the engine
  // keeps the one it has.
  server_.set_default_reply(chat_reply("Talvi sails every weekend"));
  // Taken after the set-up, so any memory or edge the call adds shows as a difference.
  const size_t before = db_->memory_count(), edges = edge_count();
  auto made = consolidate(1);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_TRUE(made->empty());
  EXPECT_EQ(db_->memory_count(), before);
  EXPECT_EQ(edge_count(), edges);
  // Nothing marks the entity as done: the next call asks again.
  ASSERT_TRUE(consolidate(1).has_value());
  // One request per call: the skipped gist left no edge by which the second call could pass the
  // entity over.
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(GraphOps, NoEntitiesAndForgottenOnesAreNotFound) {
  ::testing::internal::CaptureStderr();
  auto none = consolidate_gists(*db_, *embedder_, *chat_, 0, true);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // Compared whole, not searched, so an extra line would fail too. Both totals are printed even
  // when they are 0.
  EXPECT_EQ(err, "[consolidate] Found 0 entity nodes\n[consolidate] Created 0 gist nodes\n");

  const MemoryId gone = entity("Gone", "person");
  link(gone, plain("Gone fact"));
  entity("Kept", "person");
  // Forgetting takes the entity out of the graph. Had it stayed, its one fact would meet the
  // threshold of 1 and cause a request.
  ASSERT_TRUE(db_->forget(gone).has_value());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(consolidate_gists(*db_, *embedder_, *chat_, 1, true).has_value());
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[consolidate] Found 1 entity nodes\n"), std::string::npos) << err;
  // Kept is the one entity found but has no neighbours, so it falls below the threshold of 1.
  EXPECT_EQ(server_.request_count(), 0u);

  // Without debug nothing is written.
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(consolidate(1).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// ---- resolve_states ---------------------------------------------------------

TEST_F(GraphOps, StatesMarkOlderSingleValuedEdgesOnce) {
  // One entity with four relations of two edges each. Only works_at and lives_in are
  // single-valued, so each gives one marker; likes may hold several values, and the blank relation
  // before ':x' and ':y' is not in the set either.
  const MemoryId e = entity("Mira", "person");
  const MemoryId a = plain("Acme Corp"), b = plain("Beta Ltd"), c = plain("Gamma Inc");
  link(e, a, "works_at:A", 1);
  link(e, b, "works_at:B", 2);
  link(e, plain("sailing"), "likes:x", 1);
  link(e, plain("chess"), "likes:y", 2);
  link(e, plain("blank relation one"), ":x", 1);
  link(e, plain("blank relation two"), ":y", 2);
  link(e, c, "lives_in", 5);  // a relation with no value part
  link(e, plain("Home Town"), "lives_in:Town", 5);  // same time: listing order kept
  const size_t edges = edge_count();

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(resolve_states(*db_, true), 2u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Groups are worked through in relation order, so lives_in comes before works_at although its
  // edges were linked last.
  EXPECT_EQ(err,
            "[resolve_states] Superseded 'lives_in' edge for 'Mira'\n"
            "[resolve_states] Superseded 'works_at' edge for 'Mira'\n"
            "[resolve_states] Resolved 2 conflicting states\n");
  // Marking only adds: the older edges stay, and the total grows by one edge per marker, from 8 to
  // 10.
  EXPECT_EQ(edge_count(), edges + 2);

  std::vector<graph::StoredEdge> markers;
  std::vector<MemoryId> targets;
  for (const auto& [target, data] : out(e)) {
    // link makes Related edges unless told otherwise, so in this graph a PartOf edge can only be a
    // marker.
    if (data.edge_type == EdgeType::PartOf) {
      markers.push_back(data);
      targets.push_back(target);
    }
  }
  ASSERT_EQ(markers.size(), 2u);
  // Groups go in relation order: lives_in, then works_at.
  EXPECT_EQ(targets[1], a);
  // The part before the first ':' is works_at again, so a later call would take the marker for one
  // more state if it did not leave markers out.
  EXPECT_EQ(markers[1].label, "works_at:superseded");
  EXPECT_EQ(markers[1].weight, 0.1f);
  // The marker spans the life of the old state: created at 1, when A was linked, and valid until
  // 2, when B replaced it.
  EXPECT_EQ(markers[1].created_at, 1u);
  EXPECT_EQ(markers[1].valid_until, 2u);
  EXPECT_FALSE(markers[1].valid_from.has_value());
  // Equal times keep listing order: "lives_in" (listed first) counts as the
  // newest, so the later-listed one is marked.
  EXPECT_NE(targets[0], c);
  EXPECT_EQ(markers[0].label, "lives_in:superseded");
  // With both edges at time 5 the marker ends at 5 as well.
  EXPECT_EQ(markers[0].valid_until, 5u);

  // Markers are no states of their own, and present ones are not added
  // again.
  EXPECT_EQ(resolve_states(*db_, false), 0u);
  EXPECT_EQ(edge_count(), edges + 2);
}

TEST_F(GraphOps, StatesOfAForgottenTargetAndNonEntities) {
  const MemoryId e = entity("Mira", "person");
  const MemoryId gone = plain("Old employer");
  link(e, gone, "works_at:Old", 1);
  link(e, plain("New employer"), "works_at:New", 2);
  // Once the old target is forgotten, a single works_at edge counts, and a relation needs two
  // before anything is marked.
  ASSERT_TRUE(db_->forget(gone).has_value());
  // A memory without an entity tag is not looked at.
  const MemoryId other = plain("Not an entity");
  // Two lives_in edges at times 1 and 2 would give a marker if their source were an entity, so the
  // 0 below depends on the tag check.
  link(other, plain("One place"), "lives_in:A", 1);
  link(other, plain("Another place"), "lives_in:B", 2);
  EXPECT_EQ(resolve_states(*db_, false), 0u);
}

// ---- resolve_entities -------------------------------------------------------

// A unit vector in the plane (2k, 2k+1) at the given cosine to e_{2k}: pairs
// of different planes are orthogonal. The second component is nudged so the
// f32 cosine never comes out above c.
std::vector<float> at_cosine(size_t k, float c) {
  std::vector<float> v(kDim, 0.0f);
  v[2 * k] = c;
  // Makes the length 1, since c² + (1 - c²) = 1. For c = 0.8 the components are 0.8 and about 0.6.
  v[2 * k + 1] = std::sqrt(1.0f - c * c);
  std::vector<float> base(kDim, 0.0f);
  // The loop below raises the second component by the smallest float step, which turns v away from
  // the base and lowers the cosine. Without it, rounding could lift the 0.7 case just above the
  // threshold and flip its result.
  base[2 * k] = 1.0f;
  while (cosine_similarity(base, v) > c) v[2 * k + 1] = std::nextafter(v[2 * k + 1], 2.0f);
  return v;
}

// For c = 1 the second component is 0, leaving the unit vector along component 2k.
std::vector<float> axis(size_t k) { return at_cosine(k, 1.0f); }

TEST_F(GraphOps, MergeThresholdTable) {
  // Row k uses plane k, so entities of different rows have cosine 0 and only the two within a row
  // can merge. Rows 0, 3, 4 and 5 merge: 0.8 and 0.75 by equal types above 0.7, 0.9 and 0.86 by
  // being above 0.85.
  struct Case {
    float cosine;
    std::string type_a, type_b;
    bool merged;
  } cases[] = {
      {0.8f, "Person", "person", true},
      {0.8f, "Person", "Place", false},
      {0.7f, "person", "person", false},  // exactly 0.7 is not above it
      {0.9f, "Person", "Place", true},
      {0.86f, "", "", true},
      {0.75f, "", "", true},  // two empty types are equal
  };
  std::vector<std::pair<MemoryId, MemoryId>> pairs;
  std::vector<MemoryId> facts;
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    // Stored before b, which makes a the earlier entity and so the one that receives the edges.
    const MemoryId a = entity("A" + std::to_string(k), c.type_a, {}, axis(k));
    const MemoryId b = entity("B" + std::to_string(k), c.type_b, {}, at_cosine(k, c.cosine));
    // Confirms the nudge in at_cosine worked, as the exact 0.7 row relies on it.
    ASSERT_LE(cosine_similarity(axis(k), at_cosine(k, c.cosine)), c.cosine);
    const MemoryId fact = put(MemoryNode::create(agent_, MemoryType::Semantic,
                                                 "fact " + std::to_string(k), {}));
    // The edge sits on b alone, so finding the fact among a's targets later proves the merge.
    link(b, fact, "knows");
    pairs.emplace_back(a, b);
    facts.push_back(fact);
  }
  // Entities without vectors are never merged, whatever they are called.
  const MemoryId bare1 = put([&] {
    MemoryNode m = MemoryNode::create(agent_, MemoryType::Semantic, "Bare", {});
    m.tags = {"entity_name:Bare"};
    return m;
  }());
  const MemoryId bare2 = put([&] {
    MemoryNode m = MemoryNode::create(agent_, MemoryType::Semantic, "Bare", {});
    m.tags = {"entity_name:Bare"};
    return m;
  }());
  // If the two bare entities merged, this edge would be copied onto bare1, which is checked to
  // have none.
  link(bare2, facts[0], "knows");

  EXPECT_EQ(resolve_entities(*db_, false), 4u);
  for (size_t k = 0; k < std::size(cases); ++k) {
    const auto edges = out(pairs[k].first);
    const bool copied = std::any_of(edges.begin(), edges.end(),
                                    [&](const graph::Neighbor& n) { return n.first == facts[k]; });
    // Streams the row number so that a failure names the case.
    EXPECT_EQ(copied, cases[k].merged) << k;
  }
  EXPECT_TRUE(out(bare1).empty());
}

TEST_F(GraphOps, MergeCopiesBothDirectionsOnceAndCountsEveryDuplicate) {
  // Pairs with equal vectors have cosine 1, so they merge whatever their types. The Talvi pair and
  // the Solo pair lie in different planes and cannot mix.
  const MemoryId keep = entity("Talvi", "person", {}, axis(0));
  const MemoryId dup = entity("talvi", "Person", {}, axis(0));
  const MemoryId lonely1 = entity("Solo", "thing", {}, axis(1));
  entity("solo", "thing", {}, axis(1));  // a duplicate with no edges
  const MemoryId boat = plain("a red boat"), note = plain("a note about Talvi");
  link(dup, boat, "owns:boat", 7, EdgeType::Related);
  link(note, dup, std::nullopt, 8, EdgeType::PartOf);
  link(dup, keep, "same", 9);   // between the two: not copied
  link(keep, dup, "same", 9);
  link(keep, boat, "owns:boat", 7, EdgeType::Related);  // already there: not copied again
  link(dup, plain("a harbour"), "lives_in:harbour", 3);
  const size_t edges = edge_count();

  // The duplicate with no edges is a merge as well: nothing to copy.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(resolve_entities(*db_, true), 2u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[resolve_entities] Merged 'talvi' into 'Talvi' (sim=1.000)\n"
            "[resolve_entities] Merged 'solo' into 'Solo' (sim=1.000)\n"
            "[resolve_entities] Merged 2 duplicate entities\n");
  // Of the duplicate's edges only two are copied: the one to the harbour and the one coming from
  // the note. The boat edge is already there with the same payload, and the two "same" edges run
  // between the pair.
  EXPECT_EQ(edge_count(), edges + 2);
  const auto kept_in = in(keep);
  const bool from_note = std::any_of(kept_in.begin(), kept_in.end(), [&](const graph::Neighbor& n) {
    return n.first == note && n.second.edge_type == EdgeType::PartOf && n.second.created_at == 8;
  });
  EXPECT_TRUE(from_note);
  // The merged entity keeps everything it had.
  EXPECT_EQ(out(dup).size(), 3u);
  EXPECT_TRUE(out(lonely1).empty());

  // A second call finds the same duplicates and copies nothing again.
  EXPECT_EQ(resolve_entities(*db_, false), 2u);
  EXPECT_EQ(edge_count(), edges + 2);
}

TEST_F(GraphOps, AMergedEntityTakesNoFurtherPart) {
  const MemoryId a = entity("A", "x", {}, axis(0));
  const MemoryId b = entity("B", "x", {}, axis(0));
  const MemoryId c = entity("C", "x", {}, axis(0));
  const MemoryId fb = plain("b's fact"), fc = plain("c's fact");
  link(b, fb, "knows");
  link(c, fc, "knows");
  // Three equal vectors form three pairs, yet the result is 2, as b and c are each merged once and
  // the pair (b, c) is passed over.
  EXPECT_EQ(resolve_entities(*db_, false), 2u);
  // b was merged into a before the pair (b, c) came up, so c went to a too
  // and nothing reached b.
  EXPECT_EQ(out(a).size(), 2u);
  ASSERT_EQ(out(b).size(), 1u);
  EXPECT_EQ(out(b)[0].first, fb);
}

TEST_F(GraphOps, OneEntityWritesNoDebugLine) {
  entity("Only", "person");
  plain("not an entity");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(resolve_entities(*db_, true), 0u);
  // With fewer than two entities there is no pair to compare, and even the closing total is left
  // out.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// ---- build_communities ------------------------------------------------------

TEST_F(GraphOps, CommunitiesByCategoryWithPromptsAndSummaries) {
  // Picks the reply by prompt text, not by order, so each summary can be traced to its category.
  // Distinct texts also show that the returned ids line up with the categories.
  server_.set_handler([](const RecordedRequest& r) {
    const std::string user = prompts_of(r).first;
    return chat_reply(user.find("power tools") != std::string::npos ? "  Power summary  "
                      : user.find("editors") != std::string::npos ? "Editors summary"
                                                                   : "Tools summary");
  });
  // Belongs to two categories, so it appears in both prompts and brings tools up to the two
  // entities it needs together with Hammer.
  entity("Vim", "editor", {{"category", "Tools, Editors"}, {"relationship", "uses daily"}});
  entity("Hammer", "tool", {{"category", "tools"}});  // no relationship
  // The pieces are trimmed and lower-cased, the blank one is dropped, and the repeated one counts
  // once: the editors prompt below lists Emacs a single time.
  entity("Emacs", "editor", {{"category", " editors ,, EDITORS"}, {"relationship", "tried"}});
  // The only entity in its category, one short of the two needed, so no request is made for it.
  entity("Solo", "thing", {{"category", "lonely"}, {"relationship", "x"}});
  entity("Drill", "tool", {{"category", "power_tools"}, {"relationship", "owns"}});
  entity("Saw", "tool", {{"category", "Power_Tools"}, {"relationship", "borrowed"}});
  entity("NoCategory", "thing", {{"relationship", "x"}});
  const MemoryId gone = entity("Gone", "tool", {{"category", "tools"}});
  ASSERT_TRUE(db_->forget(gone).has_value());

  ::testing::internal::CaptureStderr();
  auto made = communities(true);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(made.has_value()) << made.error();
  ASSERT_EQ(made->size(), 3u);
  // Categories go in byte order, editors, power_tools, tools, which is also the order of the
  // requests and of the returned ids.
  EXPECT_EQ(err,
            "[community] editors: Editors summary\n"
            "[community] power_tools: Power summary\n"
            "[community] tools: Tools summary\n"
            "[community] Created 3 community summaries\n");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto [editors, system] = prompts_of(requests[0]);
  EXPECT_EQ(system, kCommunitySystemPrompt);
  EXPECT_EQ(editors,
            "Create a brief summary of the user's editors based on these entities:\n"
            "- Vim (editor) — user relationship: uses daily\n"
            "- Emacs (editor) — user relationship: tried\n\n"
            "Write 1-2 sentences listing ALL items and the user's relationship to each. Be "
            "specific — include every entity name. This summary should be findable when someone "
            "searches for 'editors'.");
  const std::string power = prompts_of(requests[1]).first;
  // The prompt shows the underscore as a space, while the debug line and the tag keep power_tools
  // as it is.
  EXPECT_TRUE(power.starts_with("Create a brief summary of the user's power tools based on"));
  EXPECT_TRUE(power.ends_with("searches for 'power tools'."));
  EXPECT_NE(prompts_of(requests[2]).first.find("- Hammer (tool) — user relationship: unknown"),
            std::string::npos);
  // A forgotten entity must not show up in a prompt, even though its category is still summarised.
  EXPECT_EQ(prompts_of(requests[2]).first.find("Gone"), std::string::npos);

  const MemoryNode power_summary = *db_->get_memory((*made)[1]);
  EXPECT_EQ(power_summary.content, "Power summary");
  EXPECT_EQ(power_summary.tags, (std::vector<std::string>{"community_summary", "community:power_tools"}));
  EXPECT_EQ(power_summary.confidence, 0.95f);
  EXPECT_EQ(power_summary.memory_type, MemoryType::Semantic);
  EXPECT_TRUE(power_summary.user_id.is_nil());
  // Each summary belongs to an agent of its own, neither the entities' agent nor that of another
  // summary.
  EXPECT_NE(power_summary.agent_id, agent_);
  EXPECT_NE(power_summary.agent_id, db_->get_memory((*made)[0])->agent_id);
  EXPECT_EQ(power_summary.embedding, *embedder_->embed("Power summary"));
  // Unlike a gist, a summary gets no edge. The next call recognises it by its "community:" tag on
  // the node.
  EXPECT_TRUE(out(power_summary.id).empty());

  auto again = communities();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(server_.request_count(), 3u);
}

TEST_F(GraphOps, AFailedOrBlankCategoryLeavesTheOthers) {
  entity("Vim", "editor", {{"category", "editors"}});
  entity("Emacs", "editor", {{"category", "editors"}});
  entity("Hammer", "tool", {{"category", "tools"}});
  entity("Saw", "tool", {{"category", "tools"}});
  entity("Rose", "plant", {{"category", "garden"}});
  entity("Fern", "plant", {{"category", "garden"}});
  // The queue is consumed in byte order of the categories, not in the order the entities were
  // stored, so garden must come before tools here.
  server_.push_reply(ScriptedReply(401, "{\"error\":\"no\"}"));  // editors
  server_.push_reply(chat_reply("\n  \n"));                       // garden
  server_.push_reply(chat_reply("Tools summary"));                // tools
  const size_t before = db_->memory_count();

  ::testing::internal::CaptureStderr();
  auto made = communities(true);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(made.has_value()) << made.error();
  ASSERT_EQ(made->size(), 1u);
  EXPECT_EQ(db_->memory_count(), before + 1);
  EXPECT_NE(err.find("[community] LLM failed for 'editors': authentication failed: "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[community] LLM failed for 'garden': parse error: empty reply\n"),
            std::string::npos)
      << err;

  // Only the categories without a summary are asked for again.
  server_.set_default_reply(chat_reply("Second time"));
  auto again = communities();
  ASSERT_TRUE(again.has_value());
  // Both categories receive the same text and both are kept, since each summary has a fresh agent
  // and equal texts of different owners are no repeat.
  EXPECT_EQ(again->size(), 2u);
  // Three requests from the first call plus one each for editors and garden; tools already has its
  // summary.
  EXPECT_EQ(server_.request_count(), 5u);

  ::testing::internal::CaptureStderr();
  // By now all three categories have a summary, so this call has nothing to ask and, without
  // debug, prints nothing.
  ASSERT_TRUE(communities(false).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace zorvadb::assisted
