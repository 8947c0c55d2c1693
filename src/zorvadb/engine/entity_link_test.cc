/*
 * Checks that memories naming the same entity end up joined in the graph, whether the resolver's
 * knowledge or a group handed in by the caller brings them together. Most tests run on a fixture
 * with one database, agent and user: add stores tagged memories, teach prepares the resolver, and
 * links reads the resulting edges back. Table-driven tests open a fresh database for each case, so
 * edges of one case cannot affect the next. In the expected EntityLinkCounts the first number is
 * the pairs attempted and the last the edges gained. The final test makes writes fail to show that
 * the two can differ.
 */
#include <cmath>
#include <map>

#include <gtest/gtest.h>

#include "zorvadb/engine/test_util.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/graph/manager.h"
#include "zorvadb/testing/fault_env.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb {
namespace {

using engine_test::literal_config;
using testing::TempDir;

class EntityLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = ZorvaDb::open_with_config(tmp_.path(), literal_config());
    // A fatal failure in SetUp keeps gtest from running the test body, which uses db_ without
    // checking it.
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    db_ = std::move(*db);
  }

  // Without a user the memory belongs to the fixture's user; the nil user has to be passed
  // explicitly. The check inside is an EXPECT because gtest's ASSERT macros need a function
  // returning void.
  MemoryId add(std::vector<std::string> tags, std::string content = "about it",
               std::optional<UserId> user = std::nullopt) {
    MemoryNode n = MemoryNode::create(agent_, MemoryType::Semantic, std::move(content), {});
    n.user_id = user.value_or(user_);
    n.tags = std::move(tags);
    EXPECT_TRUE(db_->store(n).has_value());
    return n.id;
  }

  void teach(std::string canonical, std::vector<std::string> aliases) {
    // Released on return, as it must be before a test calls a linking method, which locks the same
    // mutex.
    std::unique_lock lock(db_->entity_resolver().mu);
    db_->entity_resolver().value.learn_group({std::move(canonical), std::move(aliases), 0.9f});
  }

  // Every outgoing edge labelled "entity_link:..." of the ids, by label.
  std::multimap<std::string, MemoryEdge> links(const std::vector<MemoryId>& ids) {
    // A multimap, since every edge of a group carries the same label. An edge is found only
    // through its source, so the ids passed in must include the lower id of each pair.
    std::multimap<std::string, MemoryEdge> out;
    auto g = db_->graph().read_graph();
    for (const MemoryId& id : ids) {
      for (const auto& [target, data] : g->outgoing(id)) {
        if (data.label && data.label->starts_with("entity_link:")) {
          out.emplace(*data.label, data.to_edge(id, target));
        }
      }
    }
    return out;
  }

  // Declared before db_, so the database is destroyed first, while its directory still exists.
  TempDir tmp_;
  std::unique_ptr<ZorvaDb> db_;
  AgentId agent_ = AgentId::generate();
  UserId user_ = UserId::generate();
};

TEST_F(EntityLinkTest, NamesComeFromEntityTags) {
  // The first entity tag decides where the memory is filed, here "vim editor" after trimming and
  // lower-casing. "emacs" therefore appears among all the names but neither in the map nor in the
  // contexts.
  const MemoryId two = add({"topic", "entity:  Vim Editor ", "entity:Emacs"});
  const MemoryId bare = add({"entity:"});
  // Lower-casing has to reach beyond ASCII for this one to become "école". In byte order it sorts
  // after the ASCII names.
  const MemoryId accented = add({"entity:ÉCOLE"});
  add({"entity:stranger"}, "theirs", UserId::generate());
  add({"entity:nil owner"}, "nil", UserId::nil());
  // Neither tag starts with "entity:", so this memory is absent from every result below.
  add({"entity_type:tool", "no entity tag"});

  const EntityMemoryMap map = db_->build_entity_memory_map(user_, agent_);
  const EntityMemoryMap want = {{"vim editor", {two}}, {"", {bare}}, {"école", {accented}}};
  EXPECT_EQ(map, want);
  EXPECT_EQ(db_->all_entity_names(user_, agent_),
            (std::vector<std::string>{"", "emacs", "vim editor", "école"}));
  auto contexts = db_->entity_names_with_context(user_, agent_);
  ASSERT_EQ(contexts.size(), 3u);
  for (const auto& [name, ctx] : contexts) {
    EXPECT_NE(name, "emacs");
    ASSERT_TRUE(ctx.has_value());
    EXPECT_EQ(*ctx, "about it");
  }
  // The nil user matches only the nil user.
  EXPECT_EQ(db_->all_entity_names(UserId::nil(), agent_), std::vector<std::string>{"nil owner"});
  // Every owner's entity memories.
  EXPECT_EQ(db_->entity_memories().size(), 5u);
  // A fresh resolver places nothing.
  EXPECT_EQ(db_->unresolved_entity_names(user_, agent_).size(), 4u);
  // A canonical name without aliases is enough to resolve that name itself, which brings the four
  // unresolved names down to three.
  teach("emacs", {});
  EXPECT_EQ(db_->unresolved_entity_names(user_, agent_),
            (std::vector<std::string>{"", "vim editor", "école"}));
}

TEST_F(EntityLinkTest, ContextSnippetStopsGrowingAndStaysWithin500Bytes) {
  struct Case {
    const char* name;
    std::string content;
    // The last size also holds for all later memories, up to the fortieth. In the ASCII case 100 +
    // 3 + 100 = 203 and 203 + 3 + 100 = 306, which is over the growth limit of 299.
    std::vector<size_t> sizes;  // the snippet's length after each memory
  } cases[] = {
      {"100-byte contents", std::string(100, 'x'), {100, 203, 306, 306}},
      // 1 + 3 * 200 bytes: cuts fall on character boundaries.
      {"three-byte characters", "a" + [] {
         // The content is 601 bytes. The first cut at 300 falls back to 1 + 3 * 99 = 298. The
         // separator makes that 301, and the 199 bytes left take exactly 1 + 3 * 66, for a total
         // of 500.
         std::string s;
         for (int i = 0; i < 200; ++i) s += "€";
         return s;
       }(),
       {298, 500, 500}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto db = std::move(*ZorvaDb::open_with_config(tmp.path(), literal_config()));
    for (size_t i = 0; i < 40; ++i) {
      MemoryNode n = MemoryNode::create(agent_, MemoryType::Semantic, c.content, {});
      n.user_id = user_;
      n.tags = {"entity:shared"};
      ASSERT_TRUE(db->store(n).has_value());
      auto ctx = db->entity_names_with_context(user_, agent_);
      ASSERT_EQ(ctx.size(), 1u);
      const std::string& text = *ctx[0].second;
      const size_t want = c.sizes[std::min(i, c.sizes.size() - 1)];
      EXPECT_EQ(text.size(), want) << c.name << " after " << i + 1;
      EXPECT_LE(text.size(), 500u);
      EXPECT_TRUE(util::is_valid_utf8(text)) << c.name;
    }
  }
}

TEST_F(EntityLinkTest, RuleBasedLinkingLinksEachPairOnceFromTheLowerId) {
  teach("ivka", {"iv"});
  teach("zed", {});
  // All three are filed under ivka or its alias iv, the last because ivka is its first entity tag.
  // Three memories make 3 * 2 / 2 = 3 pairs.
  const std::vector<MemoryId> ivka = {add({"entity:ivka"}), add({"entity:Iv"}),
                                      add({"entity:ivka", "entity:zed"})};
  const MemoryId zed = add({"entity:zed"});  // the only memory listed under zed
  add({"entity:unknown"});
  add({"entity:unknown"});  // unresolved: never linked

  auto first = db_->link_entities();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (EntityLinkCounts{3, 0, 3}));
  auto edges = links(db_->memory_ids());
  ASSERT_EQ(edges.size(), 3u);
  for (const auto& [label, e] : edges) {
    EXPECT_EQ(label, "entity_link:ivka");
    // The ids are sorted before pairing, so the source is the lower one whatever the order of
    // storing.
    EXPECT_LT(e.source, e.target);
    EXPECT_EQ(e.edge_type, EdgeType::Related);
    EXPECT_EQ(e.weight, 1.0f);
    EXPECT_FALSE(e.valid_from || e.valid_until);
    EXPECT_NE(e.source, zed);
  }
  auto second = db_->link_entities();
  ASSERT_TRUE(second.has_value());
  // Each pair already carries an entity link, so none is even attempted.
  EXPECT_EQ(*second, (EntityLinkCounts{0, 0, 0}));
  EXPECT_EQ(links(db_->memory_ids()).size(), 3u);
}

TEST_F(EntityLinkTest, ExistingUnlabelledEdgeIsAttemptedButNotCountedAsAdded) {
  teach("ivka", {});
  std::vector<MemoryId> ids = {add({"entity:ivka"}), add({"entity:ivka"})};
  // The plain edge has to run the way the linker would draw it, from the lower id to the higher.
  std::sort(ids.begin(), ids.end());
  MemoryEdge plain_edge;
  plain_edge.source = ids[0];
  plain_edge.target = ids[1];
  plain_edge.edge_type = EdgeType::Related;
  plain_edge.weight = 0.5f;
  // Having no label, this edge does not mark the pair as linked. The linker tries the pair, giving
  // 1 linked, but the graph gains nothing, giving 0 edges.
  ASSERT_TRUE(db_->relate(plain_edge).has_value());
  // The graph keeps the open-ended Related edge already there.
  EXPECT_EQ(*db_->link_entities_for(user_, agent_), (EntityLinkCounts{1, 0, 0}));
}

TEST_F(EntityLinkTest, AppliedResolutionsNormaliseNamesAndSanitiseWeights) {
  const float nan = std::nanf("");
  struct Case {
    const char* name;
    EntityLinkResolution resolution;
    size_t edges;
    float weight;
  } cases[] = {
      {"spaced alias finds the lower-case name, weight clamped down",
       {" Ivka", {" IVKA ", "Iv"}, 1.7f}, 3, 1.0f},
      {"negative confidence clamps to 0", {"ivka", {"iv"}, -0.25f}, 3, 0.0f},
      {"in-range confidence is the weight", {"IVKA", {"iv"}, 0.6f}, 3, 0.6f},
      {"empty canonical is dropped", {"   ", {"ivka", "iv"}, 0.9f}, 0, 0.0f},
      {"non-finite confidence is dropped", {"ivka", {"iv"}, nan}, 0, 0.0f},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto db = std::move(*ZorvaDb::open_with_config(tmp.path(), literal_config()));
    std::vector<MemoryId> ids;
    // The space inside the third tag is trimmed away, so it is found as "iv". In the first case
    // the alias " IVKA " adds the two ivka memories a second time: five ids shrink to three, which
    // make three pairs.
    for (const char* tag : {"entity:ivka", "entity:ivka", "entity: iv"}) {
      MemoryNode n = MemoryNode::create(agent_, MemoryType::Semantic, "m", {});
      n.user_id = user_;
      n.tags = {tag};
      ids.push_back(n.id);
      ASSERT_TRUE(db->store(n).has_value());
    }
    auto r = db->apply_entity_link_resolutions(std::span(&c.resolution, 1), {}, user_, agent_);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->edges, c.edges) << c.name;
    EXPECT_EQ(r->linked, c.edges) << c.name;
    auto g = db->graph().read_graph();
    // For the dropped groups the loop body does not run, so only this count proves that no edge
    // was made.
    size_t seen = 0;
    for (const MemoryId& id : ids) {
      for (const auto& [target, data] : g->outgoing(id)) {
        ++seen;
        EXPECT_EQ(data.label, "entity_link:ivka") << c.name;
        // An exact comparison works because the weight is either the given confidence, untouched,
        // or a clamp limit.
        EXPECT_EQ(data.weight, c.weight) << c.name;
      }
    }
    EXPECT_EQ(seen, c.edges) << c.name;
  }
}

TEST_F(EntityLinkTest, ResolutionsTeachTheResolverAndAreSaved) {
  const MemoryId a = add({"entity:alpha"}), b = add({"entity:al"});
  const std::vector<EntityLinkResolution> resolutions = {
      {"Alpha", {"AL", "alpha"}, 0.8f},
      {"Ghost", {"phantom"}, 0.7f},  // in no memory: taught all the same
  };
  const std::vector<EntitySeparation> separations = {{"alpha", "beta"}};
  auto r = db_->apply_entity_link_resolutions(resolutions, separations, user_, agent_);
  ASSERT_TRUE(r.has_value());
  // "alpha" and "al" hold one memory each, so there is a single pair; the Ghost group finds no
  // memory and adds nothing.
  EXPECT_EQ(*r, (EntityLinkCounts{1, 0, 1}));
  EXPECT_EQ(links({a, b}).size(), 1u);
  {
    std::shared_lock lock(db_->entity_resolver().mu);
    const auto& resolver = db_->entity_resolver().value;
    // The group was taught as "Ghost", and the resolver gives the name back in lower case.
    EXPECT_EQ(resolver.resolve("phantom").canonical, "ghost");
    EXPECT_EQ(resolver.resolve("al").canonical, "alpha");
  }
  // The snapshot was written then and there, and a reopen reads it.
  const std::string saved = tmp_.path() + "/cognitive/entities.json";
  auto text = util::Env::posix()->read_file(saved);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("phantom"), std::string::npos);
  // "beta" occurs only in the separation, so finding it shows that separations are saved along
  // with the groups.
  EXPECT_NE(text->find("beta"), std::string::npos);
}

TEST_F(EntityLinkTest, LargeGroupIsLinkedOnceThenNotAgain) {
  constexpr size_t kMembers = 300;
  std::vector<MemoryNode> nodes;
  for (size_t i = 0; i < kMembers; ++i) {
    MemoryNode n = MemoryNode::create(agent_, MemoryType::Semantic, "member", {});
    n.user_id = user_;
    n.tags = {"entity:crowd"};
    nodes.push_back(std::move(n));
  }
  ASSERT_TRUE(db_->store_batch(nodes).has_value());
  // The canonical name alone collects the members; no alias is needed.
  const EntityLinkResolution group{"crowd", {}, 0.9f};
  // 300 * 299 / 2 = 44850 pairs.
  const uint64_t pairs = kMembers * (kMembers - 1) / 2;
  auto first = db_->apply_entity_link_resolutions(std::span(&group, 1), {}, user_, agent_);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (EntityLinkCounts{pairs, 0, pairs}));
  auto second = db_->apply_entity_link_resolutions(std::span(&group, 1), {}, user_, agent_);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, (EntityLinkCounts{0, 0, 0}));
  // The batch reached the journal: a reopen (no close) replays every edge.
  db_.reset();
  // The first handle is gone by now, so the edges counted below can only come from disk.
  auto back = ZorvaDb::open_with_config(tmp_.path(), literal_config());
  ASSERT_TRUE(back.has_value());
  db_ = std::move(*back);
  EXPECT_EQ(links(db_->memory_ids()).size(), pairs);
}

// Link edges whose journal append fails are neither kept nor counted; once
// the journal writes again, the next run links the same pairs.
TEST(EntityLinkFaults, EdgesTheJournalRefusedAreNeitherKeptNorCounted) {
  // Declared before db, which holds a pointer to it, so it is destroyed after the database.
  testing::FaultEnv env;
  auto opened = ZorvaDb::open_with_config("/db", literal_config(), &env);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  auto db = std::move(*opened);
  const AgentId agent = AgentId::generate();
  std::vector<MemoryId> ids;
  for (int i = 0; i < 3; ++i) {
    MemoryNode n = MemoryNode::create(agent, MemoryType::Semantic, "about ivka", {});
    // No user is set on these nodes, which is why the calls below ask for the nil user.
    n.tags = {"entity:ivka"};
    ids.push_back(n.id);
    ASSERT_TRUE(db->store(n).has_value());
  }
  // Counts outgoing edges of any kind, so a leftover without the link label would show up too.
  auto in_graph = [&] {
    size_t n = 0;
    auto g = db->graph().read_graph();
    for (const MemoryId& id : ids) n += g->outgoing(id).size();
    return n;
  };
  env.fail_write_after(0);  // every later write, the edge journal's included
  const EntityLinkResolution group{"ivka", {}, 0.9f};
  auto counts = db->apply_entity_link_resolutions(std::span(&group, 1), {}, UserId::nil(), agent);
  // Lifts the failure, so the second call can write.
  env.fail_write_after(-1);
  // The call itself succeeds even though the writes failed; only the edge count of 0 tells.
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(in_graph(), 0u);
  EXPECT_EQ(*counts, (EntityLinkCounts{3, 0, 0}));
  counts = db->apply_entity_link_resolutions(std::span(&group, 1), {}, UserId::nil(), agent);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(in_graph(), 3u);
  EXPECT_EQ(*counts, (EntityLinkCounts{3, 0, 3}));
}

}  // namespace
}  // namespace zorvadb
