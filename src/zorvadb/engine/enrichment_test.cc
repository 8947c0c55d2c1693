/*
 * Checks which episodic memories count as awaiting enrichment and how the results of a run are
 * written back. Each database lives in a temporary directory and is opened with a pared-down
 * configuration. The tests store nodes with hand-picked created_at values, move the turn or the
 * mark, and read the candidates back, since both act as exclusive lower bounds on created_at.
 * Reopening the same directory then tells the mark, which is kept on disk, from the turn, which is
 * not.
 */
#include <gtest/gtest.h>

#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/graph/manager.h"
#include "zorvadb/testing/fault_env.h"

namespace zorvadb {
namespace {

using testing::TempDir;

// The episodes below mostly share the text "e", and the expected counts rely on each being stored
// as a memory of its own, so both kinds of deduplication are off. Inference on store is off too,
// so nothing but the test's own calls adds to the graph.
CognitiveConfig plain(bool auto_trigger = false) {
  CognitiveConfig c = CognitiveConfig::defaults();
  c.paraphrase_dedup = false;
  c.standing_rule_dedup = false;
  c.write_inference_on_store = false;
  c.enrichment_auto_trigger = auto_trigger;
  return c;
}

std::unique_ptr<ZorvaDb> open_db(const std::string& dir, CognitiveConfig c) {
  auto db = ZorvaDb::open_with_config(dir, std::move(c));
  EXPECT_TRUE(db.has_value());
  return std::move(*db);
}

// created_at is set after create, so a test can place a memory at an exact small value and compare
// it with a turn or a mark. The id is known before the node is stored, which lets tests keep it
// for later lookups.
MemoryNode episode(AgentId agent, UserId user, uint64_t created, std::string text = "e") {
  MemoryNode n = MemoryNode::create(agent, MemoryType::Episodic, std::move(text), {});
  n.user_id = user;
  n.created_at = created;
  return n;
}

TEST(EnrichmentBookkeeping, PendingFlagAndLastTurn) {
  struct Case {
    bool auto_trigger;
    bool after_request;
  } cases[] = {{false, false}, {true, true}};
  // With the automatic trigger off, request_enrichment leaves the flag clear; with it on, the flag
  // stays set until a completion clears it.
  for (const auto& c : cases) {
    TempDir tmp;
    auto db = open_db(tmp.path(), plain(c.auto_trigger));
    EXPECT_FALSE(db->needs_enrichment());
    EXPECT_EQ(db->last_enrichment_turn(), 0u);
    db->request_enrichment();
    EXPECT_EQ(db->needs_enrichment(), c.after_request);
    db->mark_enrichment_complete(9);
    EXPECT_FALSE(db->needs_enrichment());
    // A turn lower than the previous 9 is taken as given, so the turn can move back, unlike the
    // mark.
    db->mark_enrichment_complete(4);
    EXPECT_EQ(db->last_enrichment_turn(), 4u);
  }
}

TEST(EnrichmentBookkeeping, CandidatesAndOwners) {
  TempDir tmp;
  auto db = open_db(tmp.path(), plain());
  EXPECT_TRUE(db->distinct_owner_pairs().empty());
  EXPECT_TRUE(db->all_enrichment_candidates().empty());
  const AgentId a = AgentId::generate(), other_agent = AgentId::generate();
  const UserId u = UserId::generate(), other_user = UserId::generate();
  // late and tie share created_at 300, so their order relative to each other is left open and the
  // checks below compare only their times.
  MemoryNode late = episode(a, u, 300), early = episode(a, u, 100), tie = episode(a, u, 300);
  MemoryNode semantic = episode(a, u, 50);
  // Each of the next nodes breaks one condition for the pair (u, a): this one the memory type,
  // enriched the tag, theirs the agent and others the user.
  semantic.memory_type = MemoryType::Semantic;
  MemoryNode enriched = episode(a, u, 60);
  enriched.tags = {"source:enrichment"};
  MemoryNode theirs = episode(other_agent, u, 70), others = episode(a, other_user, 80);
  MemoryNode at_four = episode(a, u, 4);
  for (auto* n : {&late, &early, &tie, &semantic, &enriched, &theirs, &others, &at_four}) {
    ASSERT_TRUE(db->store(*n).has_value());
  }
  auto ids = [](const std::vector<MemoryNode>& v) {
    std::vector<MemoryId> out;
    for (const auto& n : v) out.push_back(n.id);
    return out;
  };
  // Of the eight stored nodes four remain, in ascending order of created_at: 4, 100, 300, 300.
  auto mine = db->enrichment_candidates(u, a);
  ASSERT_EQ(mine.size(), 4u);
  EXPECT_EQ(mine[0].id, at_four.id);
  EXPECT_EQ(mine[1].id, early.id);
  EXPECT_EQ(mine[2].created_at, 300u);
  EXPECT_EQ(mine[3].created_at, 300u);
  db->mark_enrichment_complete(4);  // created_at must exceed 4
  EXPECT_EQ(db->enrichment_candidates(u, a).size(), 3u);
  // The pairs are (u, a), (u, other_agent) and (other_user, a).
  EXPECT_EQ(db->distinct_owner_pairs().size(), 3u);
  auto all = db->all_enrichment_candidates();
  // Across owners, with 4 now excluded, the times left are 70, 80, 100, 300 and 300, so theirs
  // comes first.
  ASSERT_EQ(all.size(), 5u);
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].created_at, all[i].created_at);
  EXPECT_EQ(ids(all)[0], theirs.id);
}

TEST(EnrichmentBookkeeping, MarkBoundsCandidatesAndOutlivesTheHandle) {
  TempDir tmp;
  const AgentId a = AgentId::generate();
  const UserId u = UserId::generate();
  const std::string file = tmp.path() + "/cognitive/enrichment.json";
  {
    auto db = open_db(tmp.path(), plain());
    EXPECT_EQ(db->enrichment_mark(), 0u);
    for (uint64_t t : {100, 200, 300}) ASSERT_TRUE(db->store(episode(a, u, t)).has_value());
    ASSERT_TRUE(db->advance_enrichment_mark(200).has_value());
    // A lower value is accepted without an error but leaves the mark at 200.
    ASSERT_TRUE(db->advance_enrichment_mark(150).has_value());  // never back
    EXPECT_EQ(db->enrichment_mark(), 200u);
    // The memory created exactly at 200 is excluded as well, which leaves only 300.
    ASSERT_EQ(db->enrichment_candidates(u, a).size(), 1u);
    EXPECT_EQ(db->enrichment_candidates(u, a)[0].created_at, 300u);
    // The larger of the turn and the mark bounds the candidates.
    db->mark_enrichment_complete(250);
    // The bound is max(250, 200) = 250, so 300 still qualifies; a turn of 300 then excludes it.
    EXPECT_EQ(db->all_enrichment_candidates().size(), 1u);
    db->mark_enrichment_complete(300);
    EXPECT_TRUE(db->all_enrichment_candidates().empty());
  }  // dropped without close
  {
    auto db = open_db(tmp.path(), plain());
    EXPECT_EQ(db->last_enrichment_turn(), 0u);  // the turn is not kept
    // No close ran on the first handle, so the mark must have reached the disk when it was
    // advanced.
    EXPECT_EQ(db->enrichment_mark(), 200u);
    EXPECT_EQ(db->enrichment_candidates(u, a).size(), 1u);
    ASSERT_TRUE(db->close().has_value());
  }
  // An unusable file, or one of a later version, starts from 0: the next
  // run only sends its candidates again.
  for (const char* text : {"{\"version\":1,", "{\"version\":2,\"created_through\":5}",
                           "{\"version\":1}"}) {
    // The texts are cut-off JSON, a higher version and a version 1 object without created_through.
    // Each is written while no handle is open, because the mark is read on opening.
    ASSERT_TRUE(util::Env::posix()->write_file(file, text, true).has_value());
    auto db = open_db(tmp.path(), plain());
    EXPECT_EQ(db->enrichment_mark(), 0u) << text;
    EXPECT_EQ(db->enrichment_candidates(u, a).size(), 3u) << text;
    ASSERT_TRUE(db->close().has_value());
  }
}

TEST(EnrichmentBookkeeping, StoreEnrichmentMemories) {
  TempDir tmp;
  auto db = open_db(tmp.path(), plain());
  std::vector<MemoryId> sources;
  for (int i = 0; i < 3; ++i) {
    MemoryNode s = episode(AgentId::generate(), UserId::nil(), 10, "source");
    sources.push_back(s.id);
    ASSERT_TRUE(db->store(s).has_value());
  }
  MemoryNode high = episode(AgentId::generate(), UserId::nil(), 20, "high");
  high.confidence = 0.9f;
  high.tags = {"source:enrichment"};
  MemoryNode low = episode(AgentId::generate(), UserId::nil(), 20, "low");
  low.confidence = 0.5f;
  auto r = db->store_enrichment_memories({high, low}, sources);
  ASSERT_FALSE(r.error) << r.error->to_string();
  EXPECT_EQ(r.stored, 2u);
  // Two memories times three sources gives six edges.
  EXPECT_EQ(r.edges, 6u);
  // Confidence is capped at 0.7, so 0.9 comes down while 0.5 stays. The tag is added to low, which
  // lacks it, and is not doubled on high.
  EXPECT_EQ(db->get_memory(high.id)->confidence, 0.7f);
  EXPECT_EQ(db->get_memory(high.id)->tags, std::vector<std::string>{"source:enrichment"});
  EXPECT_EQ(db->get_memory(low.id)->confidence, 0.5f);
  EXPECT_EQ(db->get_memory(low.id)->tags, std::vector<std::string>{"source:enrichment"});
  // The edges run from the new memory to its sources, so they show up as outgoing edges of low.
  auto out = db->graph().read_graph()->outgoing(low.id);
  ASSERT_EQ(out.size(), 3u);
  for (const auto& [t, e] : out) {
    EXPECT_EQ(e.edge_type, EdgeType::Derived);
    EXPECT_EQ(e.weight, 0.8f);
    EXPECT_EQ(e.label, "enrichment");
  }
  // The second of three fails: the first stays with its edges, and the
  // counts say so.
  MemoryNode ok = episode(AgentId::generate(), UserId::nil(), 30, "ok");
  MemoryNode bad = episode(AgentId::generate(), UserId::nil(), 30, "bad");
  // An infinite salience makes this node fail to store, with an error of kind Serialization.
  bad.salience = std::numeric_limits<float>::infinity();
  MemoryNode never = episode(AgentId::generate(), UserId::nil(), 30, "never");
  auto failed = db->store_enrichment_memories({ok, bad, never}, sources);
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_EQ(failed.error->kind(), ZorvaError::Kind::Serialization);
  EXPECT_EQ(failed.stored, 1u);
  EXPECT_EQ(failed.edges, 3u);
  EXPECT_TRUE(db->get_memory(ok.id).has_value());
  EXPECT_EQ(db->graph().read_graph()->outgoing(ok.id).size(), 3u);
  // The batch stops at the first failure, so nodes after it are not stored.
  EXPECT_FALSE(db->get_memory(never.id).has_value());
}

}  // namespace
}  // namespace zorvadb
