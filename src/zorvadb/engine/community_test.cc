/*
 * Exercises how a database groups entity memories into communities, picks profile facts, and
 * stores one summary per owner and category and one profile per owner. Tests run on a real
 * database in a temporary directory, seed it through the fixture's helper or by storing nodes
 * directly, then call the method under test. Results are read back from stored nodes, graph edges
 * and the text, vector and tag indexes, so a rewrite that missed one of them would show. The last
 * tests cover refused duplicates and two threads racing to create the same memory.
 */
#include <algorithm>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "zorvadb/embedding/hash_provider.h"
#include "zorvadb/engine/test_util.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/graph/manager.h"
#include "zorvadb/index/manager.h"
#include "zorvadb/testing/fault_env.h"

namespace zorvadb {
namespace {

using engine_test::literal_config;
using testing::TempDir;

// The count is of pieces, not bytes: repeat("é", 250) is 250 characters but 500 bytes in UTF-8,
// which lets the tests tell a cut by characters from a cut by bytes.
std::string repeat(std::string_view piece, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += piece;
  return s;
}

class CommunityTest : public ::testing::Test {
 protected:
  // Safe to call again within a test: it reopens the same directory with another config, as the
  // duplicate test does. The embedder is set anew on each handle, and its size of 32 is what the
  // summary test later expects of a stored embedding.
  void open(CognitiveConfig config = literal_config()) {
    // The old handle is destroyed first, so that two databases never have the same directory open
    // at once.
    db_.reset();
    auto db = ZorvaDb::open_with_config(tmp_.path(), std::move(config));
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    db_ = std::move(*db);
    EXPECT_TRUE(
        db_->set_embedder(std::make_shared<embedding::HashEmbeddingProvider>(32)).has_value());
  }
  void SetUp() override { open(); }

  MemoryId add(std::vector<std::string> tags, std::string content = "content",
               MemoryType type = MemoryType::Semantic, float confidence = 1.0f,
               std::optional<UserId> user = std::nullopt) {
    // Embedding comes before the node is built, because the next line moves content away.
    auto vec = db_->embed_text(content);
    MemoryNode n = MemoryNode::create(agent_, type, std::move(content), **vec);
    n.user_id = user.value_or(user_);
    n.tags = std::move(tags);
    n.confidence = confidence;
    EXPECT_TRUE(db_->store(n).has_value());
    return n.id;
  }

  // Looks at each stored memory instead of asking the tag index, so the counts taken from it do
  // not depend on that index being right.
  std::vector<MemoryNode> tagged(std::string_view tag) {
    std::vector<MemoryNode> out;
    for (const MemoryId& id : db_->memory_ids()) {
      auto m = db_->get_memory(id);
      if (m && std::find(m->tags.begin(), m->tags.end(), tag) != m->tags.end()) out.push_back(*m);
    }
    return out;
  }

  TempDir tmp_;
  std::unique_ptr<ZorvaDb> db_;
  AgentId agent_ = AgentId::generate();
  UserId user_ = UserId::generate();
};

TEST_F(CommunityTest, CommunitiesGroupEntityMemoriesByLowerCasedType) {
  // "Tool" here and "tool" on the next entity must land in one community, under the lower-cased
  // key.
  add({"entity:Vim", "entity_type:Tool"}, "modal editor");
  // Only the first entity_type tag counts: there is no "ignored" key in the result. The content is
  // longer than the 200 characters a member's text is cut to.
  add({"entity:Emacs", "entity_type:tool", "entity_type:ignored"}, repeat("é", 250));
  add({"entity:alone"}, "no type");                                  // general, alone
  add({"entity:summary", "community_summary", "entity_type:tool"});  // a summary, not a member
  add({"entity:theirs", "entity_type:tool"}, "other owner", MemoryType::Semantic, 1.0f,
      UserId::generate());
  // The two nodes with an empty type make up the "" community, one of them with an empty name as
  // well.
  add({"entity:", "entity_type:"}, "nameless");
  add({"entity:typeless", "entity_type:"}, "typeless");

  const CommunityMap map = db_->entity_communities(user_, agent_);
  // Two keys remain, "tool" and "". The lone untyped entity yields no community, and the other
  // owner's entity does not appear under "tool".
  ASSERT_EQ(map.size(), 2u);
  ASSERT_TRUE(map.contains("tool"));
  auto tool = map.at("tool");
  // Member order is not part of what is tested; sorting puts "Emacs" before "Vim" so that the
  // members can be checked by index.
  std::sort(tool.begin(), tool.end());
  ASSERT_EQ(tool.size(), 2u);
  EXPECT_EQ(tool[0].first, "Emacs");
  // 200 characters of two bytes each.
  EXPECT_EQ(tool[0].second, repeat("é", 200));
  EXPECT_EQ(tool[1], (std::pair<std::string, std::string>{"Vim", "modal editor"}));
  // An empty type is its own (empty) category; an empty name is a member.
  ASSERT_TRUE(map.contains(""));
  EXPECT_EQ(map.at("").size(), 2u);
}

TEST_F(CommunityTest, ProfileFactsComeFromConfidentSemanticAndProceduralMemories) {
  // Each row that expects no fact differs from an accepted one in a single respect: type,
  // confidence just under the 0.5 limit, or a tag marking the memory as an entity or a summary.
  struct Case {
    const char* name;
    MemoryType type;
    float confidence;
    std::vector<std::string> tags;
    bool fact;
  } cases[] = {
      {"semantic", MemoryType::Semantic, 0.5f, {}, true},
      {"procedural", MemoryType::Procedural, 0.9f, {"how-to"}, true},
      {"episodic", MemoryType::Episodic, 1.0f, {}, false},
      {"correction", MemoryType::Correction, 1.0f, {}, false},
      {"below 0.5", MemoryType::Semantic, 0.49f, {}, false},
      {"entity memory", MemoryType::Semantic, 1.0f, {"entity:vim"}, false},
      {"summary", MemoryType::Semantic, 1.0f, {"community_summary"}, false},
  };
  for (const auto& c : cases) {
    // A new database per row keeps earlier rows out of the count, so the result is exactly 0 or 1.
    TempDir tmp;
    auto db = std::move(*ZorvaDb::open_with_config(tmp.path(), literal_config()));
    MemoryNode n = MemoryNode::create(agent_, c.type, repeat("ü", 320), {});
    n.user_id = user_;
    n.confidence = c.confidence;
    n.tags = c.tags;
    ASSERT_TRUE(db->store(n).has_value());
    auto facts = db->profile_facts(user_, agent_);
    ASSERT_EQ(facts.size(), c.fact ? 1u : 0u) << c.name;
    if (c.fact) {
      // 320 characters went in and 300 come back, again counted in characters rather than bytes.
      EXPECT_EQ(facts[0], repeat("ü", 300)) << c.name;
    }
  }
  std::vector<MemoryNode> many;
  // 150 eligible facts exceed the limit, and 100 are returned. The nil user then gets none,
  // although the same database holds these facts.
  for (int i = 0; i < 150; ++i) {
    MemoryNode n = MemoryNode::create(agent_, MemoryType::Semantic, "fact " + std::to_string(i), {});
    n.user_id = user_;
    many.push_back(std::move(n));
  }
  ASSERT_TRUE(db_->store_batch(many).has_value());
  EXPECT_EQ(db_->profile_facts(user_, agent_).size(), 100u);
  EXPECT_TRUE(db_->profile_facts(UserId::nil(), agent_).empty());
}

TEST_F(CommunityTest, SummaryIsCreatedLinkedAndRewrittenInPlace) {
  const MemoryId vim = add({"entity:vim", "entity_type:tool"});
  const MemoryId emacs = add({"entity:emacs", "entity_type:tool"});
  // Taken after both entities are stored, so an equal count later proves that the refused empty
  // category wrote nothing.
  const size_t before = db_->memory_count();

  auto empty = db_->store_community_summary("", "text", std::vector<std::string>{"Vim"}, user_,
                                            agent_);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), "storage error: community category cannot be empty");
  EXPECT_EQ(db_->memory_count(), before);

  // Names match entity tags without regard to case. Three names therefore give two edges, and the
  // one without a memory is skipped without an error.
  const std::vector<std::string> members = {"Vim", "EMACS", "nano"};  // nano: no memory
  auto first = db_->store_community_summary("tool", "zebras quietly graze", members, user_,
                                            agent_);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  ASSERT_TRUE(first->has_value());
  const MemoryId id = **first;
  auto stored = db_->get_memory(id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->tags,
            (std::vector<std::string>{"community_summary", "community:tool", "source:enrichment"}));
  EXPECT_EQ(stored->confidence, 0.7f);
  EXPECT_EQ(stored->memory_type, MemoryType::Semantic);
  EXPECT_EQ(stored->user_id, user_);
  EXPECT_EQ(stored->embedding.size(), 32u);
  auto out = db_->graph().read_graph()->outgoing(id);
  ASSERT_EQ(out.size(), 2u);
  for (const auto& [target, e] : out) {
    EXPECT_TRUE(target == vim || target == emacs);
    EXPECT_EQ(e.edge_type, EdgeType::Derived);
    EXPECT_EQ(e.weight, 0.8f);
    EXPECT_EQ(e.label, "community_member:tool");
  }

  auto second = db_->store_community_summary("tool", "penguins loudly swim", members, user_,
                                             agent_);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(**second, id);
  EXPECT_EQ(tagged("community_summary").size(), 1u);
  EXPECT_EQ(db_->get_memory(id)->content, "penguins loudly swim");
  // Still two edges, not four: a rewrite with the same members does not link them a second time.
  EXPECT_EQ(db_->graph().read_graph()->outgoing(id).size(), 2u);
  // The rewrite was re-indexed: its new words find it, the old ones do not.
  const auto& bm25 = db_->index_manager().bm25();
  auto found = bm25.search_impl("penguins", 10, nullptr);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].first, id);
  EXPECT_TRUE(bm25.search_impl("zebras", 10, nullptr).empty());
  auto vec = db_->embed_text("penguins loudly swim");
  // Asking for the single nearest memory shows that the vector was replaced too, since the two
  // entity memories compete with it.
  auto near = db_->recall_similar(**vec, 1);
  ASSERT_TRUE(near.has_value());
  ASSERT_EQ(near->size(), 1u);
  EXPECT_EQ((*near)[0].first, id);
  // Another category of the same owner is another summary.
  auto other = db_->store_community_summary("place", "x", {}, user_, agent_);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(**other, id);
}

TEST_F(CommunityTest, ProfileIsCreatedOnceThenRewrittenWithTheSameId) {
  auto created = db_->store_user_profile("likes tea", user_, agent_);
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(*created);
  auto profiles = tagged("user_profile");
  ASSERT_EQ(profiles.size(), 1u);
  // A copy, because profiles is reassigned after the rewrite and the old values are compared then.
  const MemoryNode first = profiles[0];
  EXPECT_EQ(first.tags,
            (std::vector<std::string>{"user_profile", "scope:always", "source:enrichment"}));
  EXPECT_EQ(first.confidence, 0.8f);
  EXPECT_EQ(first.memory_type, MemoryType::Semantic);

  auto rewritten = db_->store_user_profile("likes coffee now", user_, agent_);
  ASSERT_TRUE(rewritten.has_value());
  // True means the profile was written, whether created or rewritten; the duplicate test shows the
  // false case.
  EXPECT_TRUE(*rewritten);
  profiles = tagged("user_profile");
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].id, first.id);
  EXPECT_EQ(profiles[0].content, "likes coffee now");
  // Equality is allowed, since both writes may fall on the same clock reading.
  EXPECT_GE(profiles[0].created_at, first.created_at);
  EXPECT_NE(profiles[0].embedding, first.embedding);
  // The standing-rule tag index still finds it.
  EXPECT_EQ(db_->index_manager().bitmap().query_tag("scope:always").size(), 1u);
  // Another owner gets a profile of its own.
  ASSERT_TRUE(db_->store_user_profile("likes tea", UserId::generate(), agent_).has_value());
  EXPECT_EQ(tagged("user_profile").size(), 2u);
}

TEST_F(CommunityTest, DuplicatesAreReportedNotStored) {
  CognitiveConfig dedup = literal_config();
  dedup.standing_rule_dedup = true;
  dedup.paraphrase_dedup = true;
  open(dedup);
  // The profile is stored under scope:always as well, so this rule with identical text makes it a
  // duplicate: the call succeeds with false and writes nothing.
  add({"scope:always"}, "always answer in French");
  auto profile = db_->store_user_profile("always answer in French", user_, agent_);
  ASSERT_TRUE(profile.has_value());
  EXPECT_FALSE(*profile);
  EXPECT_TRUE(tagged("user_profile").empty());

  const MemoryId vim = add({"entity:vim"});
  add({}, "the user edits code with vim daily");
  auto summary = db_->store_community_summary(
      "tool", "the user edits code with vim daily", std::vector<std::string>{"vim"}, user_, agent_);
  ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
  // The outer result is a success and the inner optional is empty, which is how a duplicate
  // differs from an error. No edge to the member may be left behind either.
  EXPECT_FALSE(summary->has_value());
  EXPECT_TRUE(tagged("community_summary").empty());
  EXPECT_TRUE(db_->graph().read_graph()->incoming(vim).empty());
}

TEST_F(CommunityTest, ConcurrentCallsCreateOneProfileAndOneSummaryPerOwner) {
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    // A new owner each round makes both threads race for the first creation again, not for a
    // rewrite.
    const UserId user = UserId::generate();
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      // t is captured by value because the loop changes it while threads run; the rest is captured
      // by reference and outlives them thanks to the join below.
      threads.emplace_back([&, t] {
        const std::string text = "profile text " + std::to_string(t);
        EXPECT_TRUE(db_->store_user_profile(text, user, agent_).has_value());
        EXPECT_TRUE(db_->store_community_summary("tool", "summary " + std::to_string(t), {},
                                                 user, agent_)
                        .has_value());
      });
    }
    for (auto& th : threads) th.join();
    size_t profiles = 0, summaries = 0;
    // Adds 1 for each profile of this round's owner; those of earlier rounds are still in the
    // database and must not count.
    for (const auto& m : tagged("user_profile")) profiles += m.user_id == user;
    for (const auto& m : tagged("community_summary")) summaries += m.user_id == user;
    EXPECT_EQ(profiles, 1u) << "round " << round;
    EXPECT_EQ(summaries, 1u) << "round " << round;
  }
}

}  // namespace
}  // namespace zorvadb
