/*
 * Tests the engine end to end through its handle: open and close, storing, relating and forgetting
 * memories, inference at write time, hybrid recall and ZQL. The builders at the top make memories
 * and edges and open a handle with deduplication and inference off; tests that need these switch
 * them on. Durability tests drop the handle without close, or run on a FaultEnv that fails chosen
 * writes or syncs, stops I/O as a kill would, or loses unsynced bytes, then reopen and compare
 * storage, indexes and graph. Memories outlive the handle they were stored through, because their
 * ids and vectors are what the reopened database is asked for. Both ends of an edge are stored
 * before relate, which refuses an unknown id.
 */
#include "zorvadb/engine/zorva_db.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <random>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "zorvadb/core/text.h"
#include "zorvadb/embedding/hash_provider.h"
#include "zorvadb/graph/manager.h"
#include "zorvadb/index/manager.h"
#include "zorvadb/query/zql.h"
#include "zorvadb/storage/engine.h"
#include "zorvadb/testing/fault_env.h"
#include "zorvadb/util/clock.h"

namespace zorvadb {
namespace {

using testing::TempDir;

// The owner that mem() gives each memory. Inference and scoped recall look at owners, so two
// memories from mem() can affect each other unless a test overwrites agent_id. The id is generated
// anew in each run, so no expected value may contain it literally.
const AgentId kAgent = AgentId::generate();

// Builds a memory with a fresh id, so two calls with the same text and vector still give two
// memories. An empty embedding stands for a memory without a vector: it is stored and found by
// text, tags and time, but stays out of the vector index and gets no inference.
MemoryNode mem(std::string content, std::vector<float> embedding,
               std::vector<std::string> tags = {}) {
  MemoryNode n = MemoryNode::create(kAgent, MemoryType::Semantic, std::move(content),
                                    std::move(embedding));
  n.tags = std::move(tags);
  return n;
}

// Builds an edge that points from s to t. Its validity bounds stay at their defaults, so it holds
// at whatever time a recall asks about; the filtering test sets valid_from and valid_until itself.
// The weight is passed on unchecked, which lets a test hand a NaN to relate.
MemoryEdge edge(const MemoryId& s, const MemoryId& t, EdgeType type, float w = 1.0f) {
  MemoryEdge e;
  e.source = s;
  e.target = t;
  e.edge_type = type;
  e.weight = w;
  e.created_at = util::now_micros();
  return e;
}

// Drops rank and score, for checks where just membership counts. Use ids_in_order when the ranking
// is part of the expectation, since a wrong order goes unnoticed here.
std::set<MemoryId> ids_of(const ScoredIds& hits) {
  std::set<MemoryId> out;
  for (const auto& [id, s] : hits) out.insert(id);
  return out;
}

// Keeps the ranking, so comparing the result with a vector also catches a hit too many, one too
// few and a duplicate.
std::vector<MemoryId> ids_in_order(const ScoredIds& hits) {
  std::vector<MemoryId> out;
  for (const auto& [id, s] : hits) out.push_back(id);
  return out;
}

CognitiveConfig plain_config() {
  // Deduplication and inference off, so tests control every write.
  CognitiveConfig c = CognitiveConfig::defaults();
  // The remaining settings keep their defaults. Decay in recall in particular stays on, so recall
  // scores depend on the time of the call; tests that compare exact scores switch it off or pass a
  // fixed time.
  c.paraphrase_dedup = false;
  c.standing_rule_dedup = false;
  c.write_inference_on_store = false;
  return c;
}

// A failed open is recorded with EXPECT and gives null, because the ASSERT macros return void and
// cannot be used in a function with a result. A caller that wants to stop cleanly has to check the
// pointer itself before it dereferences it.
std::unique_ptr<ZorvaDb> open_db(const std::string& dir, CognitiveConfig config = plain_config()) {
  auto db = ZorvaDb::open_with_config(dir, std::move(config));
  EXPECT_TRUE(db.has_value()) << (db.has_value() ? "" : db.error().to_string());
  return db.has_value() ? std::move(*db) : nullptr;
}

// "/db" in the env, with write-time inference on.
std::unique_ptr<ZorvaDb> open_inferring(util::Env* env) {
  // Starts from plain_config, so a paraphrase or repeated rule is still written and inference
  // alone reacts to it. The env is passed as a plain pointer: tests declare it before the handle,
  // so the handle is destroyed first and can still use it while it shuts down.
  CognitiveConfig config = plain_config();
  config.write_inference_on_store = true;
  auto db = ZorvaDb::open_with_config("/db", config, env);
  EXPECT_TRUE(db.has_value()) << (db.has_value() ? "" : db.error().to_string());
  return db.has_value() ? std::move(*db) : nullptr;
}

// ---- Settings ----------------------------------------------------------

TEST(CognitiveConfig, Defaults) {
  const CognitiveConfig c = CognitiveConfig::defaults();
  EXPECT_EQ(c.stream.buffer_size, 1000u);
  // Exact comparison is right for these floats: both sides come from a decimal setting with no
  // arithmetic in between, so a difference means that the default itself changed.
  EXPECT_EQ(c.stream.contradiction_threshold, 0.5f);
  EXPECT_EQ(c.stream.reinforcement_threshold, 0.8f);
  // In microseconds: 604,800,000,000 / 1,000,000 = 604,800 seconds, which is 7 days of 86,400
  // seconds.
  EXPECT_EQ(c.decay.half_life_us, 604800000000ULL);
  EXPECT_EQ(c.decay.min, 0.01f);
  EXPECT_EQ(c.decay.access_boost, 0.1f);
  EXPECT_EQ(c.decay.max, 1.0f);
  EXPECT_EQ(c.trajectory_max_turns, 100u);
  EXPECT_EQ(c.speculative_max_entries, 32u);
  EXPECT_EQ(c.recall_overfetch, 4u);
  EXPECT_EQ(c.pain_max_warnings, 5u);
  EXPECT_EQ(c.enrichment_interval_turns, 50u);
  EXPECT_EQ(c.enrichment_quality_threshold, 0.6f);
  EXPECT_EQ(c.enrichment_max_confidence, 0.7f);
  EXPECT_FALSE(c.enrichment_auto_trigger);
  const cognitive::WriteInferenceConfig& w = c.write_inference;
  EXPECT_EQ(w.max_frame_token_diff, 4u);
  // Paired by position with the array of expected values below. A new threshold needs an entry in
  // both arrays and a higher loop bound; the index printed on failure is the position in this
  // list.
  const float thresholds[] = {w.dedup_threshold,       w.related_min,        w.related_max,
                              w.correction_threshold,  w.confidence_factor,  w.confidence_floor,
                              w.frame_min_similarity,  w.frame_prefix_ratio};
  const float want[] = {0.85f, 0.6f, 0.85f, 0.5f, 0.5f, 0.1f, 0.5f, 0.6f};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(thresholds[i], want[i]) << i;
  EXPECT_TRUE(w.frame_detection);
  EXPECT_EQ(c.speculative_keyword_threshold, 0.5f);
  EXPECT_EQ(c.speculative_embedding_threshold, 0.4f);
  // Later tests rest on some of these defaults without setting them: 0.5 is the factor by which
  // the project test expects scores to shrink, lambda 1.0 means recall does not diversify, and
  // 0.15 is what the entity boost test adds to a score.
  EXPECT_EQ(c.project_scope_penalty, 0.5f);
  EXPECT_EQ(c.mmr_lambda, 1.0f);
  EXPECT_EQ(c.entity_boost, 0.15f);
  EXPECT_EQ(c.standing_rule_dedup_threshold, 0.95f);
  EXPECT_EQ(c.paraphrase_cosine_threshold, 0.97f);
  EXPECT_EQ(c.paraphrase_jaccard_threshold, 0.85f);
  // The switches are checked in one expression, so a failure says that one of them is off but not
  // which.
  EXPECT_TRUE(c.write_inference_on_store && c.decay_in_recall && c.phantom_detection &&
              c.speculative_cache && c.archival_enabled && c.standing_rule_dedup &&
              c.paraphrase_dedup);
  EXPECT_FALSE(c.entity_boost_enabled);
}

// ---- Open and close ----------------------------------------------------

TEST(ZorvaDbOpen, NewDirectoryIsEmptyAndLocked) {
  TempDir tmp;
  // Neither "db" nor "db/nested" exists yet, so open has to create the missing parent as well.
  const std::string dir = tmp.file("db/nested");
  auto db = open_db(dir);
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->memory_ids().empty());
  EXPECT_EQ(db->embedding_dim(), 0u);
  // Tried while the first handle is still open. The refusal is recognised by the word "locked" in
  // its text, so rewording that message breaks this check.
  auto second = ZorvaDb::open_with_config(dir, CognitiveConfig::defaults());
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().to_string().find("locked"), std::string::npos);
  ASSERT_TRUE(db->close().has_value());
  db.reset();
  // The reopened handle is a temporary that is gone at the end of this statement. It comes after
  // both close and reset, so the test shows that the lock is free once the handle is closed and
  // destroyed, not which of the two steps frees it.
  EXPECT_TRUE(ZorvaDb::open_with_config(dir, CognitiveConfig::defaults()).has_value());
}

TEST(ZorvaDbOpen, ExistingDirectoryKeepsMemoriesEdgesAndCognitiveState) {
  TempDir tmp;
  // Built outside the inner scope because the second half of the test needs the same ids and
  // vector after the first handle is gone.
  MemoryNode a = mem("alpha fact", {1, 0, 0, 0}, {"t1"});
  MemoryNode b = mem("beta fact", {0, 1, 0, 0});
  {
    auto db = open_db(tmp.path());
    ASSERT_TRUE(db->store(a).has_value());
    ASSERT_TRUE(db->store(b).has_value());
    ASSERT_TRUE(db->relate(edge(a.id, b.id, EdgeType::Supports)).has_value());
    // Changes cognitive state in memory that belongs to no stored memory, so it can come back
    // after the reopen only if it was saved on its own.
    db->entity_resolver().value.link("bobby", "bob");
    ASSERT_TRUE(db->close().has_value());
  }
  auto db = open_db(tmp.path());
  EXPECT_EQ(db->memory_ids().size(), 2u);
  EXPECT_EQ(db->get_memory(a.id)->content, "alpha fact");
  auto out = db->graph().read_graph()->outgoing(a.id);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first, b.id);
  EXPECT_EQ(db->entity_resolver().value.resolve("bobby").canonical, "bob");
  // A query with a's own vector and k = 1 tells a loaded vector index from an empty one: b is
  // orthogonal to a, so the single place has to go to a.
  EXPECT_EQ(ids_in_order(*db->recall_similar(a.embedding, 1)), std::vector<MemoryId>{a.id});
}

TEST(ZorvaDbOpen, CorruptCognitiveSnapshotOpensEmpty) {
  TempDir tmp;
  { auto db = open_db(tmp.path()); ASSERT_TRUE(db->close().has_value()); }
  // Damaged after the close, so that nothing rewrites the file before the next open reads it. Text
  // that is not JSON must cost just the entity state: open still succeeds and the resolver answers
  // that it knows nothing.
  ASSERT_TRUE(util::Env::posix()
                  ->write_file(tmp.file("cognitive/entities.json"), "{not json", true)
                  .has_value());
  auto db = open_db(tmp.path());
  ASSERT_TRUE(db);
  EXPECT_EQ(db->entity_resolver().value.resolve("x").method, cognitive::ResolutionMethod::Unresolved);
}

TEST(ZorvaDbOpen, BadDecaySettingsFailBeforeTouchingTheDirectory) {
  TempDir tmp;
  CognitiveConfig c = CognitiveConfig::defaults();
  // A half-life of zero is refused by the check of the settings. The missing directory afterwards
  // proves the order: the settings are checked before open creates or locks anything, so a bad
  // configuration leaves no trace on disk.
  c.decay.half_life_us = 0;
  auto db = ZorvaDb::open_with_config(tmp.file("never"), c);
  ASSERT_FALSE(db.has_value());
  EXPECT_FALSE(util::Env::posix()->dir_exists(tmp.file("never")));
}

// A drop without close leaves the index snapshots of the last close; the
// next open must bring all five indexes back in line with storage.
TEST(ZorvaDbOpen, ReconcilesEveryIndexAfterDropWithoutClose) {
  TempDir tmp;
  MemoryNode kept = mem("kept memory zebra", {1, 0, 0, 0}, {"keep"});
  MemoryNode gone = mem("forgotten memory walrus", {0, 1, 0, 0}, {"gone"});
  // The memories without a vector matter here. Reconciling that looked just at the ids in the
  // vector index would find late and gone but miss late_plain and gone_plain, which live in the
  // text, tag, time and salience indexes alone.
  MemoryNode gone_plain = mem("forgotten plain narwhal", {}, {"gone"});
  MemoryNode late = mem("late memory giraffe", {0, 0, 1, 0}, {"late"});
  MemoryNode late_plain = mem("late plain okapi", {}, {"late"});
  {
    auto db = open_db(tmp.path());
    for (auto* n : {&kept, &gone, &gone_plain}) ASSERT_TRUE(db->store(*n).has_value());
    ASSERT_TRUE(db->close().has_value());
  }
  {
    // The second session starts from the snapshots of the first, then makes them stale in both
    // directions: two memories they do not know and two they still list.
    auto db = open_db(tmp.path());
    ASSERT_TRUE(db->store(late).has_value());
    ASSERT_TRUE(db->store(late_plain).has_value());
    ASSERT_TRUE(db->forget(gone.id).has_value());
    ASSERT_TRUE(db->forget(gone_plain.id).has_value());
    // dropped without close
  }
  auto db = open_db(tmp.path());
  const auto& im = db->index_manager();
  struct Case {
    const char* name;
    const MemoryNode* node;
    bool stored;
  } cases[] = {
      {"kept", &kept, true},
      {"stored since close, with embedding", &late, true},
      {"stored since close, without embedding", &late_plain, true},
      {"forgotten since close, with embedding", &gone, false},
      {"forgotten since close, without embedding", &gone_plain, false},
  };
  // Taken after the last store, so the range from 0 to now covers the creation time of each memory
  // in the table.
  const uint64_t now = util::now_micros();
  for (const auto& c : cases) {
    const MemoryId& id = c.node->id;
    // The last word of the content, which differs between the five memories: "kept memory zebra"
    // gives "zebra". A text hit can therefore come just from the memory under test and not from
    // shared words such as "memory".
    const std::string word = c.node->content.substr(c.node->content.rfind(' ') + 1);
    // The empty query vector leaves the text index as the one source of hits, so this checks that
    // index by itself.
    auto text_hits = ids_of(im.hybrid_search_with_query_mode({}, word, std::nullopt, false,
                                                             std::nullopt, 10));
    auto tag_hits = ids_of(im.candidate_search(c.node->tags, false, std::nullopt, 10));
    auto time_hits = ids_of(im.candidate_search(std::nullopt, false,
                                                std::make_pair(uint64_t{0}, now), 10));
    EXPECT_EQ(text_hits.contains(id), c.stored) << c.name;
    EXPECT_EQ(tag_hits.contains(id), c.stored) << c.name;
    EXPECT_EQ(time_hits.contains(id), c.stored) << c.name;
    EXPECT_EQ(im.contains_salience(id), c.stored) << c.name;
    // A memory without an embedding must be absent from the vector index even while it is stored,
    // hence the second condition.
    EXPECT_EQ(im.contains_vector(id), c.stored && !c.node->embedding.empty()) << c.name;
    if (!c.node->embedding.empty()) {
      // Ten places for at most two stored vectors, kept and late. A missing id is therefore really
      // gone and was not merely outranked.
      auto vec_hits = ids_of(*db->recall_similar(c.node->embedding, 10));
      EXPECT_EQ(vec_hits.contains(id), c.stored) << c.name;
    }
    EXPECT_EQ(db->get_memory(id).has_value(), c.stored) << c.name;
  }
}

// An open after a drop without close decodes the records in windows side
// by side and rewrites only the index entries that differ from storage:
// the memories stored since the close are indexed, whichever window they
// fall in, and memories untouched since keep their place among ties, so
// the text index answers as the session before the drop did.
TEST(ZorvaDbOpen, AfterDropWithoutCloseOnlyChangedEntriesAreRewritten) {
  TempDir tmp;
  std::vector<MemoryNode> ties;
  for (int i = 0; i < 8; ++i) {
    // Eight memories with the same text tie in the text index, so their order shows whether their
    // entries were left alone. The vectors differ in the second component, which keeps them
    // distinct in the vector index.
    ties.push_back(mem("okapi sighting", {1.0f, static_cast<float>(i), 0.0f, 0.0f}));
  }
  {
    auto db = open_db(tmp.path());
    ASSERT_TRUE(db->store_batch(ties).has_value());
    ASSERT_TRUE(db->close().has_value());
  }
  // More than one window of records, without vectors to keep the test
  // quick; every fourth has one.
  std::vector<MemoryNode> late;
  for (int i = 0; i < 5000; ++i) {
    const float t = static_cast<float>(i);
    std::vector<float> v;
    // Runs for i = 0, 4, 8 and so on, which gives 1250 of the 5000 memories a vector. The
    // unrelated frequencies scatter these vectors so that they do not fall into clusters or
    // repeat.
    if (i % 4 == 0) v = {std::cos(t), std::sin(t), std::cos(2.3f * t), 0.5f + std::sin(1.7f * t)};
    late.push_back(mem(fmt::format("late entry {}", i), std::move(v)));
  }
  auto text_order = [](const ZorvaDb& db) {
    // Asks the text index directly for up to 20 hits with no filter, more than the eight that
    // contain the word, so a change of order cannot hide behind the limit.
    return ids_in_order(db.index_manager().bm25().search_impl("okapi", 20, nullptr));
  };
  std::vector<MemoryId> before;
  {
    auto db = open_db(tmp.path());
    // One of the tied memories is changed after the close but keeps the word "okapi". Its entry
    // has to be rewritten at the next open while its seven neighbours keep theirs, and the order
    // taken here, before the drop, already includes the change.
    MemoryNode changed = ties[3];
    changed.content = "okapi sighting reported twice";
    ASSERT_TRUE(db->update_memory(changed).has_value());
    ASSERT_TRUE(db->store_batch(late).has_value());
    before = text_order(*db);
    ASSERT_EQ(before.size(), ties.size());
    // dropped without close
  }
  auto db = open_db(tmp.path());
  EXPECT_EQ(text_order(*db), before);
  const auto& im = db->index_manager();
  size_t indexed = 0;
  for (const MemoryNode& n : late) {
    // Adds 1 for a memory that is in the text index and whose presence in the vector index matches
    // whether it has a vector; == binds tighter than &&. Counting gives one failure with a total,
    // not thousands of separate ones.
    indexed += im.contains_text(n.id) && im.contains_vector(n.id) == !n.embedding.empty();
  }
  EXPECT_EQ(indexed, late.size());
}

// A record damaged behind its id: still known after open, reading it
// reports the damage, and forget frees it for good.
TEST(ZorvaDbOpen, DamagedRecordStaysVisibleUntilForgotten) {
  TempDir tmp;
  MemoryNode damaged = mem("a record that will be damaged", {1, 0, 0, 0});
  {
    auto db = open_db(tmp.path());
    ASSERT_TRUE(db->store(damaged).has_value());
    ASSERT_TRUE(db->close().has_value());
  }
  {
    // Page 1 holds the only record; byte 4000 of it lies past the record's
    // head (where its id is), inside the checksummed page.
    auto file = util::Env::posix()->open(tmp.file("pages.db"), util::OpenMode::kReadWrite);
    ASSERT_TRUE(file.has_value());
    // The first 65536 bytes are page 0, so this offset is byte 4000 of page 1. One changed byte is
    // enough, because the page's checksum no longer matches.
    ASSERT_TRUE((*file)->write_at(65536 + 4000, "\x7f").has_value());
    ASSERT_TRUE((*file)->sync().has_value());
  }
  {
    auto db = open_db(tmp.path());
    // The count comes from the id in the record's head, which can still be read, and not from
    // decoding the whole record.
    EXPECT_EQ(db->memory_count(), 1u);
    auto read = db->get_memory(damaged.id);
    ASSERT_FALSE(read.has_value());
    // The damage must not look like a missing memory. A caller told NotFound would take the id as
    // free, while here the record still occupies its page until forget.
    EXPECT_NE(read.error().kind(), ZorvaError::Kind::NotFound);
    ASSERT_TRUE(db->forget(damaged.id).has_value());
    EXPECT_EQ(db->get_memory(damaged.id).error().kind(), ZorvaError::Kind::NotFound);
    ASSERT_TRUE(db->close().has_value());
  }
  // A second open after a clean close shows that forget freed the damaged page for good and that
  // the scan does not bring the memory back.
  auto db = open_db(tmp.path());
  EXPECT_EQ(db->memory_count(), 0u);
}

// A record changed after the last close, then the handle dropped: the
// loaded snapshots still describe the old version, and open must not trust
// them.
TEST(ZorvaDbOpen, RefreshesRecordsChangedAfterTheLastClose) {
  TempDir tmp;
  const std::string marker = tmp.file("indexes/clean");
  MemoryNode node = mem("alpha original wording", {1, 0, 0, 0}, {"old"});
  // Creation times of 1000 before and 5000 after the change let two narrow windows tell the
  // versions apart: 900 to 1100 must come up without the memory, 4900 to 5100 with it.
  node.created_at = 1000;
  node.salience = 0.5f;
  MemoryNode steady = mem("steady unchanged memory", {0, 0, 1, 0}, {"steady"});
  {
    auto db = open_db(tmp.path());
    ASSERT_TRUE(db->store(node).has_value());
    ASSERT_TRUE(db->store(steady).has_value());
    ASSERT_TRUE(db->close().has_value());
  }
  EXPECT_TRUE(util::Env::posix()->file_exists(marker));
  // A copy with the same id in which text, vector, tags, time and salience all differ, so each
  // index holds something stale after the drop. Checking the ids alone would find nothing to
  // repair, since the set of ids has not changed.
  MemoryNode changed = node;
  changed.content = "beta replacement wording";
  changed.embedding = {0, 1, 0, 0};
  changed.tags = {"new"};
  changed.created_at = 5000;
  changed.salience = 0.9f;
  {
    auto db = open_db(tmp.path());
    // Open removes the marker before the session makes its first change. If it stayed, a drop
    // without close would leave a directory that claims its snapshots are current.
    EXPECT_FALSE(util::Env::posix()->file_exists(marker));
    ASSERT_TRUE(db->update_memory(changed).has_value());
    // dropped without close
  }
  auto db = open_db(tmp.path());
  const auto& im = db->index_manager();
  auto text = [&](const char* word) {
    return ids_of(im.hybrid_search_with_query_mode({}, word, std::nullopt, false, std::nullopt, 10));
  };
  auto tagged = [&](const char* tag) {
    return ids_of(im.candidate_search(std::vector<std::string>{tag}, false, std::nullopt, 10));
  };
  auto created = [&](uint64_t from, uint64_t to) {
    return ids_of(im.candidate_search(std::nullopt, false, std::make_pair(from, to), 10));
  };
  EXPECT_FALSE(text("alpha").contains(node.id));
  EXPECT_TRUE(text("beta").contains(node.id));
  EXPECT_FALSE(tagged("old").contains(node.id));
  EXPECT_TRUE(tagged("new").contains(node.id));
  EXPECT_TRUE(tagged("steady").contains(steady.id));
  EXPECT_FALSE(created(900, 1100).contains(node.id));
  EXPECT_TRUE(created(4900, 5100).contains(node.id));
  const std::vector<float> query{0, 1, 0, 0};
  // Searches the vector index directly. Its scores are distances, so the exact match has 0 and
  // smaller is nearer.
  const auto nearest = im.hnsw().search(query, 1);
  ASSERT_EQ(nearest.size(), 1u);
  EXPECT_EQ(nearest[0].first, node.id);
  EXPECT_FLOAT_EQ(nearest[0].second, 0.0f);
  // One live vector per memory, the steady one untouched.
  EXPECT_EQ(im.hnsw().len(), 2u);
  EXPECT_TRUE(im.contains_vector(steady.id));
  ASSERT_TRUE(db->close().has_value());
  EXPECT_TRUE(util::Env::posix()->file_exists(marker));
}

// ---- Embedding ---------------------------------------------------------

TEST(ZorvaDbEmbedding, ProviderLifecycle) {
  TempDir tmp;
  auto db = open_db(tmp.path());
  // The result has two layers. The outer one reports failure, the inner one says whether a
  // provider is installed, so having no provider is a success with nothing in it and not an error.
  auto none = db->embed_text("x");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(db->embed_or_empty("x")->empty());
  EXPECT_TRUE(db->set_embedder(std::make_shared<embedding::HashEmbeddingProvider>(8)).has_value());
  // Installing a second provider replaces the first, and the reported dimension moves from 8 to 16
  // with it.
  EXPECT_TRUE(db->set_embedder(std::make_shared<embedding::HashEmbeddingProvider>(16)).has_value());
  EXPECT_EQ(db->embedding_dim(), 16u);
  EXPECT_EQ((*db->embed_text("x"))->size(), 16u);
  EXPECT_EQ(db->embed_or_empty("x")->size(), 16u);
}

TEST(ZorvaDbEmbedding, ServicesFeedTheSpeculativeCacheBuilder) {
  TempDir tmp;
  auto db = open_db(tmp.path());
  // The builder is made before a provider exists and works once one is installed, so it asks the
  // handle's services at each call and does not keep the state it was made with.
  auto builder = cognitive::engine_context_builder(db->services());
  EXPECT_FALSE(builder("rust").has_value());  // no provider yet
  EXPECT_TRUE(db->set_embedder(std::make_shared<embedding::HashEmbeddingProvider>(16)).has_value());
  MemoryNode n = mem("rust borrow checker", *db->embed_or_empty("rust borrow checker"));
  ASSERT_TRUE(db->store(n).has_value());
  auto prepared = builder("rust borrow checker");
  ASSERT_TRUE(prepared.has_value());
  // The prepared entry is a pair: the text of the context and the ids of the memories it was built
  // from.
  EXPECT_EQ(prepared->first, "rust borrow checker");
  EXPECT_EQ(prepared->second, std::vector<MemoryId>{n.id});
  EXPECT_EQ(db->services().get_memory(n.id)->content, "rust borrow checker");

  // Reopened, nothing cached: a read without the vector comes from the page
  // and leaves later whole reads whole.
  ASSERT_TRUE(db->close().has_value());
  // Destroying the handle empties its caches, so the next read has to come from the page. The
  // builder above was made from this handle's services and must not be called from here on.
  db.reset();
  db = open_db(tmp.path());
  auto light = db->services().get_memory_without_embedding(n.id);
  ASSERT_TRUE(light.has_value());
  EXPECT_EQ(light->content, n.content);
  // Reads the memory whole after the light read. Had the version without a vector been cached as
  // the full record, the embedding would come back empty here.
  EXPECT_EQ(db->get_memory(n.id)->embedding, n.embedding);
  EXPECT_FALSE(db->services().get_memory_without_embedding(MemoryId::generate()).has_value());
}

// ---- Store, relate, forget ---------------------------------------------

TEST(ZorvaDbStore, RefusesBadValuesBeforeWriting) {
  TempDir tmp;
  auto db = open_db(tmp.path());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    // Breaks one field of an otherwise good memory. The table's message names the field, so the
    // test also shows which check refused it.
    std::function<void(MemoryNode&)> spoil;
    std::string want;
  } cases[] = {
      {"NaN in embedding", [&](MemoryNode& n) { n.embedding[1] = nan; },
       "serialization error: non-finite float in embedding"},
      {"infinite salience", [&](MemoryNode& n) { n.salience = inf; },
       "serialization error: non-finite float in salience"},
      {"NaN confidence", [&](MemoryNode& n) { n.confidence = nan; },
       "serialization error: non-finite float in confidence"},
  };
  for (const auto& c : cases) {
    MemoryNode n = mem("bad", {1, 2, 3});
    c.spoil(n);
    auto r = db->store(n);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.want) << c.name;
    // The good memory comes first on purpose. If the batch were checked while it is written,
    // "fine" would already be stored when the bad one is met; the empty list after the loop shows
    // that the whole batch is checked beforehand.
    auto rb = db->store_batch({mem("fine", {1, 1, 1}), n});
    ASSERT_FALSE(rb.has_value()) << c.name;
    EXPECT_EQ(rb.error().to_string(), c.want) << c.name;
  }
  EXPECT_TRUE(db->memory_ids().empty());

  MemoryNode a = mem("a", {1}), b = mem("b", {1});
  ASSERT_TRUE(db->store(a).has_value());
  ASSERT_TRUE(db->store(b).has_value());
  // The edge's weight is checked as well, and before the graph changes: a has no outgoing edge
  // afterwards.
  auto r = db->relate(edge(a.id, b.id, EdgeType::Related, nan));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "serialization error: non-finite float in edge weight");
  EXPECT_TRUE(db->graph().read_graph()->outgoing(a.id).empty());
}

// A text longer than a whole record is refused before any other check or
// work; one that fits the early check still meets the exact record limit.
TEST(ZorvaDbStore, TextTooLongForARecordIsRefusedFirst) {
  TempDir tmp;
  auto db = open_db(tmp.path());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    size_t bytes;
    std::vector<float> embedding;
    std::string want;
  } cases[] = {
      {65501, {nan}, "capacity exceeded: memory content is 65501 bytes (max 65500)"},
      {10u << 20, {1}, "capacity exceeded: memory content is 10485760 bytes (max 65500)"},
      {65500, {1}, "capacity exceeded: memory node serialized to "},
  };
  for (const auto& c : cases) {
    MemoryNode n = mem(std::string(c.bytes, 'x'), c.embedding);
    auto r = db->store(n);
    ASSERT_FALSE(r.has_value()) << c.bytes;
    EXPECT_EQ(r.error().kind(), ZorvaError::Kind::CapacityExceeded);
    // Compares just the beginning, because the message of the last row goes on with the serialized
    // size, which depends on the layout of the record.
    EXPECT_TRUE(r.error().to_string().starts_with(c.want)) << r.error().to_string();
    auto rb = db->store_batch({mem("fine", {1}), n});
    ASSERT_FALSE(rb.has_value()) << c.bytes;
    EXPECT_TRUE(rb.error().to_string().starts_with(c.want)) << rb.error().to_string();
  }
  EXPECT_TRUE(db->memory_ids().empty());
}

TEST(ZorvaDbStore, DimensionCheck) {
  TempDir tmp;
  auto db = open_db(tmp.path());
  // Without a provider there is no expected length, so a vector of three values is accepted and
  // stays stored after a provider of 384 arrives.
  ASSERT_TRUE(db->store(mem("any length before a provider", {1, 2, 3})).has_value());
  EXPECT_TRUE(
      db->set_embedder(std::make_shared<embedding::HashEmbeddingProvider>(384)).has_value());
  auto r = db->store(mem("short", {1, 2, 3}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "embedding dimension mismatch: got 3, expected 384");
  // The first item has the right length and the second does not. The count stays at 1 afterwards,
  // so the valid item was not written either.
  auto rb = db->store_batch({mem("ok", std::vector<float>(384, 0.5f)), mem("short", {1})});
  ASSERT_FALSE(rb.has_value());
  EXPECT_EQ(rb.error().kind(), ZorvaError::Kind::DimensionMismatch);
  EXPECT_EQ(db->memory_ids().size(), 1u);
  // An empty embedding is exempt from the length check, since it means that the memory has no
  // vector and not that it has a wrong one.
  EXPECT_TRUE(db->store(mem("no embedding", {})).has_value());
  EXPECT_EQ(db->memory_ids().size(), 2u);
}

// A provider of length 0 would turn the length check off, and one whose
// vector no record can hold would make every store fail: both are refused
// when installed, and the one installed before stays.
TEST(ZorvaDbStore, EmbedderLengthMustFitARecord) {
  TempDir tmp;
  auto db = open_db(tmp.path());
  const uint64_t most = ZorvaDb::max_embedding_dimension();
  ASSERT_GT(most, 1000u);
  ASSERT_TRUE(db->set_embedder(std::make_shared<embedding::HashEmbeddingProvider>(8)).has_value());
  // Zero, one past the limit and 2^40. The last would become 0 if it were cut to 32 bits, and the
  // expected message, which repeats the number, would then show the wrong value.
  for (uint64_t bad : {uint64_t{0}, most + 1, uint64_t{1} << 40}) {
    auto r = db->set_embedder(std::make_shared<embedding::HashEmbeddingProvider>(bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().to_string(),
              fmt::format("capacity exceeded: embedding dimension {} is outside 1..{}: a memory "
                          "record holds at most 65500 bytes of serialized memory (content, tags "
                          "and vector together), and {} values are the most that fit beside an "
                          "empty content and no tags",
                          bad, most, most));
    EXPECT_EQ(db->embedding_dim(), 8u);
  }
  // The limit is exact: that many values store, one more does not.
  ASSERT_TRUE(db->set_embedder(nullptr).has_value());
  EXPECT_TRUE(db->store(mem("", std::vector<float>(most, 0.0f))).has_value());
  auto over = db->store(mem("", std::vector<float>(most + 1, 0.0f)));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), ZorvaError::Kind::CapacityExceeded);
  ASSERT_TRUE(
      db->set_embedder(std::make_shared<embedding::HashEmbeddingProvider>(most)).has_value());
  EXPECT_EQ(db->embedding_dim(), most);
}

TEST(ZorvaDbStore, StoreOfStoredIdUpdatesInPlace) {
  TempDir tmp;
  auto db = open_db(tmp.path());
  MemoryNode n = mem("first text aardvark", {1, 0}, {"old"});
  ASSERT_TRUE(db->store(n).has_value());
  n.content = "second text pangolin";
  n.tags = {"new"};
  ASSERT_TRUE(db->store(n).has_value());
  // The same id twice in one batch, and already stored before it. Each write must find the
  // existing record, so the memory still has a single page afterwards.
  ASSERT_TRUE(db->store_batch({n, n}).has_value());
  EXPECT_EQ(db->memory_ids().size(), 1u);
  EXPECT_EQ(db->storage().scan_all_memories().size(), 1u);
  EXPECT_EQ(db->get_memory(n.id)->content, "second text pangolin");
  const auto& im = db->index_manager();
  // Old index entries have to go and not just be joined by new ones: the former tag and the word
  // "aardvark" find nothing any more.
  EXPECT_TRUE(im.candidate_search(std::vector<std::string>{"old"}, false, std::nullopt, 5).empty());
  EXPECT_EQ(im.candidate_search(std::vector<std::string>{"new"}, false, std::nullopt, 5).size(), 1u);
  EXPECT_TRUE(im.hybrid_search_with_query_mode({}, "aardvark", std::nullopt, false, std::nullopt, 5)
                  .empty());
  EXPECT_EQ(im.hybrid_search_with_query_mode({}, "pangolin", std::nullopt, false, std::nullopt, 5)
                .size(),
            1u);
}

TEST(ZorvaDbStore, RewritesKeepTheGraphNodeOfAnUnchangedVector) {
  // Each rewrite of a stored memory: does its vector change, and so may the
  // vector index gain a node (the old one stays behind as a tombstone)?
  struct Case {
    const char* name;
    // Gets the handle and a copy of the record as it is now, changes the copy and writes it back
    // through one of the public calls.
    std::function<Result<>(ZorvaDb&, MemoryNode)> rewrite;
    bool new_vector;
  };
  const Case cases[] = {
      {"update, text and tags",
       [](ZorvaDb& db, MemoryNode n) {
         n.content = "rewritten text pangolin";
         n.tags = {"new"};
         return db.update_memory(n);
       },
       false},
      {"store of a stored id",
       [](ZorvaDb& db, MemoryNode n) {
         n.salience = 0.25f;
         return db.store(n);
       },
       false},
      {"modify, validity",
       [](ZorvaDb& db, MemoryNode n) -> Result<> {
         ZORVA_TRY(db.modify_memory(n.id, [](MemoryNode& m) -> Result<> {
           m.valid_until = m.created_at + 1;
           return {};
         }));
         return {};
       },
       false},
      {"update, new vector",
       [](ZorvaDb& db, MemoryNode n) {
         n.embedding = {0, 0, 1, 0};
         return db.update_memory(n);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto db = open_db(tmp.path());
    const MemoryNode n = mem("first text aardvark", {1, 0, 0, 0}, {"old"});
    ASSERT_TRUE(db->store(n).has_value());
    ASSERT_TRUE(db->store(mem("other memory", {0, 1, 0, 0})).has_value());
    // Counts the nodes of the graph including tombstones, unlike len, which counts live vectors. A
    // needless reinsertion would leave len unchanged and show up just here.
    const uint64_t nodes = db->index_manager().hnsw().node_count();
    // Three rounds separate a changed vector from a rewritten one. In the last case the first
    // round brings the new vector and adds a node; rounds two and three write the same vector
    // again and must add none, so the total grows by 1 and not by 3.
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(c.rewrite(*db, *db->get_memory(n.id)).has_value());
    }
    EXPECT_EQ(db->index_manager().hnsw().node_count(), nodes + (c.new_vector ? 1 : 0));
    const MemoryNode now = *db->get_memory(n.id);
    const auto hits = db->index_manager().hnsw().search(now.embedding, 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits.front().first, n.id);
    EXPECT_NEAR(hits.front().second, 0.0f, 1e-6f);
  }
}

TEST(ZorvaDbStore, BatchReturnsWrittenIdsInOrder) {
  TempDir tmp;
  auto db = open_db(tmp.path());
  EXPECT_TRUE(db->store_batch({})->empty());
  MemoryNode a = mem("same", {1, 0}), b = mem("same", {1, 0});
  auto ids = db->store_batch({a, b});
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, (std::vector<MemoryId>{a.id, b.id}));
  EXPECT_EQ(db->memory_ids().size(), 2u);  // no deduplication in a batch
}

// A batch large enough for its vectors to be linked on several threads:
// every memory is found by its own vector and its text, an id already
// stored and one repeated in the batch end as their last version, and all
// of it is there again after a drop without close.
TEST(ZorvaDbStore, LargeBatchIndexesEveryMemoryAndSurvivesADrop) {
  TempDir tmp;
  // A fixed seed gives the same vectors in each run. Random vectors of 32 dimensions are far
  // apart, so each one's nearest neighbour is clearly itself.
  std::mt19937 rng(3);
  std::normal_distribution<float> g(0, 1);
  auto vec = [&] {
    std::vector<float> v(32);
    for (float& x : v) x = g(rng);
    return v;
  };
  const MemoryNode stored = mem("stored before the batch", vec());
  std::vector<MemoryNode> items;
  for (int i = 0; i < 600; ++i) items.push_back(mem(fmt::format("item{} of the batch", i), vec()));
  MemoryNode restored = stored;
  restored.content = "stored again in the batch";
  MemoryNode repeated = items[5];
  repeated.content = "item5 repeated later in the batch";
  // Moves the items from position 300 on back by one. With the repeated item at the end the batch
  // has 602 entries but 600 new ids, and with the memory stored before it the database ends up
  // with 601.
  items.insert(items.begin() + 300, restored);
  items.push_back(repeated);

  auto check = [&](ZorvaDb& db) {
    EXPECT_EQ(db.memory_ids().size(), 601u);
    EXPECT_EQ(db.get_memory(stored.id)->content, restored.content);
    EXPECT_EQ(db.get_memory(repeated.id)->content, repeated.content);
    const auto& hnsw = db.index_manager().hnsw();
    EXPECT_EQ(hnsw.len(), 601u);
    // Includes the earlier version of the repeated item. It has the same id and vector as the
    // later one, so the search must give that id for both.
    for (const MemoryNode& n : items) {
      const auto hits = hnsw.search(n.embedding, 1);
      ASSERT_EQ(hits.size(), 1u);
      EXPECT_EQ(hits[0].first, n.id) << n.content;
    }
    for (int i : {0, 299, 599}) {
      const auto text = db.index_manager().bm25().search_impl(fmt::format("item{}", i), 1, nullptr);
      ASSERT_EQ(text.size(), 1u) << i;
      // Undoes the shift made by the insertion: "item299" is still at position 299, while
      // "item599" is at 600.
      EXPECT_EQ(text[0].first, items[i < 300 ? i : i + 1].id) << i;
    }
  };
  {
    auto db = open_db(tmp.path());
    ASSERT_TRUE(db->store(stored).has_value());
    auto written = db->store_batch(items);
    ASSERT_TRUE(written.has_value());
    // The result has one id per item of the batch, repeats included, so 602 ids come back for 601
    // memories.
    EXPECT_EQ(written->size(), items.size());
    check(*db);
    // dropped without close
  }
  auto db = open_db(tmp.path());
  check(*db);
}

TEST(ZorvaDbStore, StandingRuleDeduplication) {
  const UserId u1 = UserId::generate(), u2 = UserId::generate();
  struct Case {
    const char* name;
    std::string second_text;
    // The cases vary one thing at a time. In the first the vectors are orthogonal, so the text
    // alone, compared without outer white space, decides. In the second the text differs, but (1,
    // 0) and (1, 0.01) have a cosine of about 0.99995, above the threshold of 0.95.
    UserId second_user;
    std::vector<float> first_emb, second_emb;
    size_t want;
  } cases[] = {
      {"same text up to white space", "  Always use tabs \n", u1, {1, 0}, {0, 1}, 1},
      {"near-identical embedding", "Indent with tabs", u1, {1, 0}, {1, 0.01f}, 1},
      {"other user", "Always use tabs", u2, {1, 0}, {1, 0}, 2},
      {"different rule", "Never use tabs", u1, {1, 0}, {0, 1}, 2},
      {"no embedding is never deduplicated", "Always use tabs", u1, {}, {}, 2},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    CognitiveConfig config = plain_config();
    config.standing_rule_dedup = true;
    auto db = open_db(tmp.path(), config);
    // The tag "scope:always" is what makes a memory a standing rule; both memories carry it, so
    // the check for repeated rules applies to them.
    MemoryNode first = mem("Always use tabs", c.first_emb, {"scope:always"});
    first.user_id = u1;
    MemoryNode second = mem(c.second_text, c.second_emb, {"scope:always"});
    second.user_id = c.second_user;
    ASSERT_TRUE(db->store(first).has_value());
    ASSERT_TRUE(db->store(second).has_value());
    EXPECT_EQ(db->memory_ids().size(), c.want) << c.name;
  }
}

TEST(ZorvaDbStore, ParaphraseDeduplication) {
  // A time long gone. A memory that is valid until then has expired by the time the second one is
  // stored, and an expired memory must not swallow a new one.
  const uint64_t past = 1000;
  struct Case {
    const char* name;
    std::string first_text, second_text;
    std::vector<std::string> first_tags, second_tags;
    // Compared with the first memory's (1, 0, 0). The row with (1, 0.5, 0) has a cosine of 1 /
    // sqrt(1.25), about 0.894, below the threshold of 0.97, so equal text is not enough.
    // Conversely, the row about the dog has an equal vector, but as word sets the sentences share
    // just "the", 1 word of 10, far below 0.85.
    std::vector<float> second_emb;
    std::optional<uint64_t> first_valid_until;
    size_t want;
  } cases[] = {
      {"same text", "The cat sat on the mat", "The cat sat on the mat", {}, {}, {1, 0, 0}, {}, 1},
      {"case, punctuation and spacing", "The cat sat on the mat", "the CAT,  sat on the mat!",
       {}, {}, {1, 0, 0}, {}, 1},
      {"other tags do not matter", "The cat sat on the mat", "The cat sat on the mat", {"a"},
       {"b"}, {1, 0, 0}, {}, 1},
      {"same project", "The cat sat on the mat", "The cat sat on the mat",
       {"scope:project:x"}, {"scope:project:x"}, {1, 0, 0}, {}, 1},
      {"two projects", "The cat sat on the mat", "The cat sat on the mat",
       {"scope:project:x"}, {"scope:project:y"}, {1, 0, 0}, {}, 2},
      {"different words", "The cat sat on the mat", "The dog lay under a rug", {}, {},
       {1, 0, 0}, {}, 2},
      {"cosine below threshold", "The cat sat on the mat", "The cat sat on the mat", {}, {},
       {1, 0.5f, 0}, {}, 2},
      {"no letters or digits", "?!", "?!", {}, {}, {1, 0, 0}, {}, 2},
      {"expired original", "The cat sat on the mat", "The cat sat on the mat", {}, {},
       {1, 0, 0}, past, 2},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    CognitiveConfig config = plain_config();
    config.paraphrase_dedup = true;
    auto db = open_db(tmp.path(), config);
    MemoryNode first = mem(c.first_text, {1, 0, 0}, c.first_tags);
    first.valid_until = c.first_valid_until;
    ASSERT_TRUE(db->store(first).has_value());
    ASSERT_TRUE(db->store(mem(c.second_text, c.second_emb, c.second_tags)).has_value());
    EXPECT_EQ(db->memory_ids().size(), c.want) << c.name;
  }
  // A superseded memory does not block a paraphrase of it.
  TempDir tmp;
  CognitiveConfig config = plain_config();
  config.paraphrase_dedup = true;
  auto db = open_db(tmp.path(), config);
  MemoryNode old = mem("The cat sat on the mat", {1, 0, 0});
  MemoryNode newer = mem("something else", {0, 1, 0});
  ASSERT_TRUE(db->store(old).has_value());
  ASSERT_TRUE(db->store(newer).has_value());
  // Makes old a superseded memory while its validity is still open. The third store finds it as
  // its nearest neighbour with the same words and must write all the same, which gives three
  // memories.
  ASSERT_TRUE(db->relate(edge(newer.id, old.id, EdgeType::Supersedes)).has_value());
  ASSERT_TRUE(db->store(mem("The cat sat on the mat", {1, 0, 0})).has_value());
  EXPECT_EQ(db->memory_ids().size(), 3u);
}

TEST(ZorvaDbStore, BothDeduplicationsOffStoreTwice) {
  TempDir tmp;
  // Starts from the defaults and not from plain_config, so inference at write time stays on. It
  // may retire an exact copy, but retiring leaves the record in place, so four memories are still
  // counted.
  CognitiveConfig config = CognitiveConfig::defaults();
  config.paraphrase_dedup = false;
  config.standing_rule_dedup = false;
  auto db = open_db(tmp.path(), config);
  ASSERT_TRUE(db->store(mem("Same", {1, 0}, {"scope:always"})).has_value());
  ASSERT_TRUE(db->store(mem("Same", {1, 0}, {"scope:always"})).has_value());
  ASSERT_TRUE(db->store(mem("Plain", {0, 1})).has_value());
  ASSERT_TRUE(db->store(mem("Plain", {0, 1})).has_value());
  EXPECT_EQ(db->memory_ids().size(), 4u);
}

TEST(ZorvaDbRelateForget, Table) {
  TempDir tmp;
  auto db = open_db(tmp.path());
  MemoryNode a = mem("a walrus", {1, 0}, {"x"}), b = mem("b", {0, 1});
  ASSERT_TRUE(db->store(a).has_value());
  ASSERT_TRUE(db->store(b).has_value());
  const MemoryId stranger = MemoryId::generate();
  // An edge needs both of its ends. The error names the missing id, so a caller can tell which end
  // was wrong.
  auto r = db->relate(edge(stranger, b.id, EdgeType::Related));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "memory not found: " + stranger.to_string());
  ASSERT_TRUE(db->relate(edge(a.id, b.id, EdgeType::Related)).has_value());

  // Forgetting succeeds for an id that never existed and for one already forgotten, so a caller
  // may repeat a forget without checking first.
  EXPECT_TRUE(db->forget(stranger).has_value());
  ASSERT_TRUE(db->forget(a.id).has_value());
  EXPECT_TRUE(db->forget(a.id).has_value());
  auto g = db->get_memory(a.id);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().to_string(), "memory not found: " + a.id.to_string());
  EXPECT_FALSE(db->graph().read_graph()->contains_node(a.id));
  // Forgetting a also takes its edge away from the neighbour's side; b must not keep an incoming
  // edge from a node that is gone.
  EXPECT_TRUE(db->graph().read_graph()->incoming(b.id).empty());
  const auto& im = db->index_manager();
  EXPECT_FALSE(im.contains_vector(a.id) || im.contains_text(a.id) || im.contains_tags(a.id) ||
               im.contains_time(a.id) || im.contains_salience(a.id));
  EXPECT_EQ(db->memory_ids(), std::vector<MemoryId>{b.id});
}

TEST(ZorvaDbForget, FailedFreeRestoresTheMemory) {
  TempDir tmp;
  testing::FaultEnv env;
  auto opened = ZorvaDb::open_with_config("/db", plain_config(), &env);
  ASSERT_TRUE(opened.has_value());
  auto db = std::move(*opened);
  MemoryNode a = mem("a walrus", {1, 0}, {"x"});
  ASSERT_TRUE(db->store(a).has_value());
  // The very next write fails, and just that one. Undoing the forget may need writes of its own,
  // and those go through.
  env.fail_write_after(0, true);
  ASSERT_FALSE(db->forget(a.id).has_value());
  EXPECT_EQ(db->get_memory(a.id)->content, "a walrus");
  EXPECT_EQ(ids_in_order(*db->recall_similar(a.embedding, 3)), std::vector<MemoryId>{a.id});
}

// forget is all or nothing as callers see it: whichever of its writes or
// its sync fails, the memory is afterwards either whole (readable, found,
// linked, forgettable) or gone from storage, the page map, every index and
// the graph, exactly as forget reported; get_memory, memory_ids, search and
// rebuild_indexes agree, in the open handle and after every kind of reopen.
TEST(ZorvaDbForget, EveryFaultLeavesTheMemoryWholeOrGone) {
  enum class Reopen { kCrash, kPowerLoss, kClose };
  struct Case {
    const char* name;
    bool sync;  // the fault hits a sync, else a write
    int after;  // successful calls before it
  };
  const Case cases[] = {
      {"the log record's write fails", false, 0},
      {"the free page's write fails", false, 1},
      {"the page file header's write fails", false, 2},
      {"the graph journal's write fails", false, 3},
      {"the log's sync fails", true, 0},
  };
  int done = 0, refused = 0;
  // Combines each fault with each way of reopening, since a state that looks right in the open
  // handle may still be wrong on disk.
  for (const Case& c : cases) {
    for (Reopen reopen : {Reopen::kCrash, Reopen::kPowerLoss, Reopen::kClose}) {
      SCOPED_TRACE(fmt::format("{}, reopened {}", c.name, static_cast<int>(reopen)));
      testing::FaultEnv env;
      auto open = [&]() -> std::unique_ptr<ZorvaDb> {
        auto opened = ZorvaDb::open_with_config("/db", plain_config(), &env);
        EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
        return opened.has_value() ? std::move(*opened) : nullptr;
      };
      auto db = open();
      ASSERT_NE(db, nullptr);
      const MemoryNode a = mem("a walrus on the ice", {1, 0}, {"x"});
      const MemoryNode b = mem("a seal", {0, 1}, {"y"});
      ASSERT_TRUE(db->store(a).has_value());
      ASSERT_TRUE(db->store(b).has_value());
      ASSERT_TRUE(db->relate(edge(a.id, b.id, EdgeType::Related)).has_value());
      if (c.sync) {
        env.fail_sync_after(c.after, /*once=*/true);
      } else {
        env.fail_write_after(c.after, /*once=*/true);
      }
      bool forgotten = db->forget(a.id).has_value();
      // Switches both faults off, whether or not they were reached. A fault still armed would hit
      // the rebuild or the reopening below and be mistaken for damage done by forget.
      env.fail_sync_after(-1);
      env.fail_write_after(-1);
      (forgotten ? done : refused) += 1;
      // Compares each view of the memory with what forget reported. It reads the flag by
      // reference, so the same check expects a whole memory after a refusal and none once the
      // second forget has set the flag.
      auto agree = [&](ZorvaDb& d, const char* when) {
        SCOPED_TRACE(when);
        auto got = d.get_memory(a.id);
        const auto ids = d.memory_ids();
        const bool listed = std::find(ids.begin(), ids.end(), a.id) != ids.end();
        const auto hits = ids_in_order(*d.recall_similar(a.embedding, 3));
        const bool found = std::find(hits.begin(), hits.end(), a.id) != hits.end();
        const auto& im = d.index_manager();
        // b has one incoming edge, the one from a. It has to share the fate of a: kept with it or
        // removed with it.
        const bool linked = d.graph().read_graph()->incoming(b.id).size() == 1;
        if (forgotten) {
          ASSERT_FALSE(got.has_value());
          EXPECT_EQ(got.error().to_string(), "memory not found: " + a.id.to_string());
          EXPECT_FALSE(listed || found || linked);
          EXPECT_FALSE(im.contains_vector(a.id) || im.contains_text(a.id) ||
                       im.contains_tags(a.id) || im.contains_time(a.id) ||
                       im.contains_salience(a.id));
          EXPECT_FALSE(d.graph().read_graph()->contains_node(a.id));
        } else {
          ASSERT_TRUE(got.has_value()) << got.error().to_string();
          EXPECT_EQ(got->content, a.content);
          EXPECT_TRUE(listed && found && linked);
          EXPECT_TRUE(im.contains_vector(a.id) && im.contains_text(a.id) &&
                      im.contains_tags(a.id));
        }
        // The memory next to it must come through in each case, whatever happens to a.
        auto other = d.get_memory(b.id);
        ASSERT_TRUE(other.has_value()) << other.error().to_string();
        EXPECT_EQ(other->content, b.content);
      };
      agree(*db, "in the open handle");
      // Rebuilding the indexes from storage would bring to light an index that agreed with the
      // report while the stored record did not.
      ASSERT_TRUE(db->rebuild_indexes().has_value());
      agree(*db, "after rebuild_indexes");
      switch (reopen) {
        case Reopen::kClose:
          // A failed sync fails the log, and with it the close's checkpoint:
          // the handle is dropped as a caller drops it.
          (void)db->close();
          db.reset();
          break;
        case Reopen::kCrash:
          db.reset();
          break;
        case Reopen::kPowerLoss:
          // The handle goes first, then the unsynced bytes. What the reopening sees is what forget
          // had made durable itself.
          db.reset();
          env.power_loss();
          break;
      }
      db = open();
      ASSERT_NE(db, nullptr);
      agree(*db, "after reopening");
      // A refused forget must leave a memory that can still be forgotten. Doing it now and
      // reopening once more shows that the failed attempt left nothing behind that brings it back.
      if (!forgotten) {
        ASSERT_TRUE(db->forget(a.id).has_value());
        forgotten = true;
        agree(*db, "forgotten again");
        db.reset();
        db = open();
        ASSERT_NE(db, nullptr);
        agree(*db, "reopened after forgetting again");
      }
    }
  }
  // Guards the table itself: if the faults moved so that forget always succeeded or always failed,
  // one half of the check above would no longer run.
  EXPECT_GT(done, 0);
  EXPECT_GT(refused, 0);
}

// A forget that stopped after storage freed the page (as an older build's
// failed forget left it: the page free, the memory still mapped, indexed and
// in the graph) is finished by the next forget, by rebuild_indexes and by
// the next open, and the page serves a new memory.
TEST(ZorvaDbForget, HalfDoneForgetIsFinishedByForgetRebuildOrOpen) {
  enum class By { kForget, kRebuild, kOpen };
  for (By by : {By::kForget, By::kRebuild, By::kOpen}) {
    SCOPED_TRACE(static_cast<int>(by));
    testing::FaultEnv env;
    auto open = [&]() -> std::unique_ptr<ZorvaDb> {
      auto opened = ZorvaDb::open_with_config("/db", plain_config(), &env);
      EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
      return opened.has_value() ? std::move(*opened) : nullptr;
    };
    auto db = open();
    ASSERT_NE(db, nullptr);
    const MemoryNode a = mem("a walrus on the ice", {1, 0}, {"x"});
    const MemoryNode b = mem("a seal", {0, 1}, {"y"});
    ASSERT_TRUE(db->store(a).has_value());
    ASSERT_TRUE(db->store(b).has_value());
    ASSERT_TRUE(db->relate(edge(a.id, b.id, EdgeType::Related)).has_value());
    PageId page = 0;
    // Searches storage for the page of a, since the test needs the page itself to free it below
    // the engine.
    for (const auto& [id, p] : db->storage().scan_all_memories()) {
      if (id == a.id) page = p;
    }
    // Freed behind the engine's back, then closed: the close's page map and
    // index snapshots still name the memory, as an older build's failed
    // forget left them.
    ASSERT_TRUE(db->storage().delete_memory(page).has_value());
    ASSERT_TRUE(db->close().has_value());
    db = open();
    ASSERT_NE(db, nullptr);
    // The id is still mapped, so the error comes from the page and not from the lookup. That it is
    // a storage error and not "memory not found" shows that the half-done state was really set up.
    auto unreadable = db->get_memory(a.id);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().to_string(),
              fmt::format("storage error: page {} is not a data page in /db/pages.db", page));
    switch (by) {
      case By::kForget:
        ASSERT_TRUE(db->forget(a.id).has_value());
        break;
      case By::kRebuild:
        // The rebuild counts b alone, so it drops the memory whose page cannot be read and does
        // not fail on it.
        ASSERT_EQ(*db->rebuild_indexes(), 1u);
        break;
      case By::kOpen:
        // Not after a clean close: the scan of pages.db decides.
        db.reset();
        db = open();
        ASSERT_NE(db, nullptr);
        break;
    }
    auto gone = db->get_memory(a.id);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().to_string(), "memory not found: " + a.id.to_string());
    EXPECT_EQ(db->memory_ids(), std::vector<MemoryId>{b.id});
    EXPECT_EQ(ids_in_order(*db->recall_similar(a.embedding, 3)), std::vector<MemoryId>{b.id});
    const auto& im = db->index_manager();
    EXPECT_FALSE(im.contains_vector(a.id) || im.contains_text(a.id) || im.contains_tags(a.id) ||
                 im.contains_time(a.id) || im.contains_salience(a.id));
    EXPECT_FALSE(db->graph().read_graph()->contains_node(a.id));
    EXPECT_TRUE(db->graph().read_graph()->incoming(b.id).empty());
    EXPECT_TRUE(db->forget(a.id).has_value());
    const MemoryNode c2 = mem("a puffin", {1, 1});
    ASSERT_TRUE(db->store(c2).has_value());
    EXPECT_EQ(db->get_memory(c2.id)->content, c2.content);
    // The id of the forgotten memory must stay unknown after the new store. Had its mapping
    // survived, it could now lead to a page with another memory's content.
    EXPECT_FALSE(db->get_memory(a.id).has_value());
  }
}

// An exception on the helper thread that indexes a store or a batch (here
// an allocation failure just after the indexes took the memories) ends
// neither the process nor the call's bookkeeping. When storage committed the
// records the call completes them (page-map entries, index, graph) and
// succeeds; when storage failed the call fails with every index entry taken
// out again. Either way nothing is stored twice, in the open handle or after
// a restart, and a retry stores each memory once.
TEST(ZorvaDbStore, ExceptionOnTheIndexingThreadLeavesNothingHalfDone) {
  for (bool batch : {false, true}) {
    for (bool storage_fails : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, storage {}", batch ? "batch" : "store",
                               storage_fails ? "fails" : "commits"));
      testing::FaultEnv env;
      auto db = open_inferring(&env);
      ASSERT_NE(db, nullptr);
      const MemoryNode near = mem("a walrus on the ice", {1, 0, 0}, {"x"});
      ASSERT_TRUE(db->store(near).has_value());
      // The cosine with near is 0.8, inside the band from 0.6 to 0.85 in which inference adds a
      // Related edge, so a finished store has an edge to check as well.
      std::vector<MemoryNode> nodes = {mem("a walrus in the water", {0.8f, 0.6f, 0}, {"x"})};
      if (batch) {
        nodes.push_back(mem("a seal on a rock", {0, 1, 0}, {"y"}));
        nodes.push_back(mem("a puffin in the air", {0, 0, 1}, {"z"}));
      }
      // Atomic because the hook runs on the helper thread while the test reads the count on its
      // own.
      std::atomic<int> thrown{0};
      db->set_after_indexing_for_testing([&](const MemoryId&) {
        thrown.fetch_add(1);
        throw std::bad_alloc();
      });
      // The record's write, not the edge journal's (written before it).
      env.fail_only_paths_ending(storage::kWalFileName);
      // Armed for the record's log alone. With this the call has two failures at once, the
      // exception on the helper thread and the failed write, and must report failure and undo what
      // was indexed.
      if (storage_fails) env.fail_write_after(0, /*once=*/true);
      bool ok = false;
      EXPECT_NO_THROW(ok = batch ? db->store_batch(nodes).has_value()
                                 : db->store(nodes[0]).has_value());
      env.fail_write_after(-1);
      env.fail_only_paths_ending("");
      db->set_after_indexing_for_testing(nullptr);
      // One call even for the batch of three, since the first exception ends the indexing. The
      // call then has to finish the other memories without the hook's thread.
      EXPECT_EQ(thrown.load(), 1);
      EXPECT_EQ(ok, !storage_fails);
      auto agree = [&](ZorvaDb& d, bool stored, const char* when) {
        SCOPED_TRACE(when);
        std::map<MemoryId, int> pages;
        // Counts the pages of each id, so a memory stored twice shows as 2 even though the number
        // of distinct ids is right.
        for (const auto& [id, page] : d.storage().scan_all_memories()) ++pages[id];
        // Has to come before the loop, because pages[node.id] there inserts a zero for an id that
        // is missing and would raise the size. The 1 is near, which is stored in each case.
        EXPECT_EQ(pages.size(), stored ? nodes.size() + 1 : 1);
        const auto& im = d.index_manager();
        for (const MemoryNode& node : nodes) {
          auto got = d.get_memory(node.id);
          const auto hits = ids_in_order(*d.recall_similar(node.embedding, 3));
          const bool found = std::find(hits.begin(), hits.end(), node.id) != hits.end();
          if (stored) {
            EXPECT_EQ(pages[node.id], 1);
            ASSERT_TRUE(got.has_value()) << got.error().to_string();
            EXPECT_EQ(got->content, node.content);
            EXPECT_TRUE(im.contains_vector(node.id) && im.contains_text(node.id) &&
                        im.contains_tags(node.id) && im.contains_time(node.id) &&
                        im.contains_salience(node.id));
            EXPECT_TRUE(d.graph().read_graph()->contains_node(node.id));
            EXPECT_TRUE(found);
          } else {
            EXPECT_FALSE(got.has_value());
            EXPECT_FALSE(im.contains_vector(node.id) || im.contains_text(node.id) ||
                         im.contains_tags(node.id) || im.contains_time(node.id) ||
                         im.contains_salience(node.id));
            EXPECT_FALSE(d.graph().read_graph()->contains_node(node.id));
            EXPECT_FALSE(found);
          }
        }
      };
      agree(*db, ok, "in the open handle");
      if (!batch && ok) {
        // Acknowledged: its inferred edge is durable, though the indexing
        // that threw went without the journal's sync. Killed, then the
        // power lost: only synced bytes stay.
        env.crash_after(0);
        db.reset();
        env.crash_after(-1);
        env.power_loss();
      } else {
        db.reset();
      }
      db = open_inferring(&env);
      ASSERT_NE(db, nullptr);
      agree(*db, ok, "after a restart");
      if (!batch && ok) {
        EXPECT_EQ(db->graph().read_graph()->incoming(near.id).size(), 1u);
      }
      // Stored again (an update in place where the first call stored it).
      for (const MemoryNode& node : nodes) ASSERT_TRUE(db->store(node).has_value());
      agree(*db, true, "after storing again");
    }
  }
}

// A store whose record cannot be written or synced reports it and leaves
// nothing behind: no index entry, graph node or inferred edge, in the open
// handle or after a restart; the same memory stores afterwards.
TEST(ZorvaDbStore, FailedRecordWriteLeavesNothingBehind) {
  struct Case {
    const char* name;
    bool sync;  // the log's sync fails, else its write
  };
  const Case cases[] = {{"the write fails", false}, {"the sync fails", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FaultEnv env;
    auto open = [&] { return open_inferring(&env); };
    auto db = open();
    ASSERT_NE(db, nullptr);
    const MemoryNode near = mem("a walrus on the ice", {1, 0, 0}, {"x"});
    ASSERT_TRUE(db->store(near).has_value());
    // Close enough to near for a related edge, were it stored.
    const MemoryNode next = mem("a walrus in the water", {0.8f, 0.6f, 0}, {"x"});
    // The record's log: the edge journal takes the memory's lines first.
    env.fail_only_paths_ending(storage::kWalFileName);
    if (c.sync) {
      env.fail_sync_after(0, /*once=*/true);
    } else {
      env.fail_write_after(0, /*once=*/true);
    }
    EXPECT_FALSE(db->store(next).has_value());
    env.fail_only_paths_ending("");
    auto left_nothing = [&](ZorvaDb& d) {
      EXPECT_FALSE(d.get_memory(next.id).has_value());
      const auto& im = d.index_manager();
      EXPECT_FALSE(im.contains_vector(next.id) || im.contains_text(next.id) ||
                   im.contains_tags(next.id) || im.contains_time(next.id) ||
                   im.contains_salience(next.id));
      EXPECT_FALSE(d.graph().read_graph()->contains_node(next.id));
      EXPECT_TRUE(d.graph().read_graph()->incoming(near.id).empty());
      // With three places asked for, near alone comes back; a vector left over from the failed
      // store would show up ahead of it.
      EXPECT_EQ(ids_in_order(*d.recall_similar(next.embedding, 3)), std::vector<MemoryId>{near.id});
    };
    left_nothing(*db);
    db.reset();
    // Losing the unsynced bytes while the store was refused checks that no earlier synced line,
    // such as one in the edge journal, revives the memory.
    env.power_loss();
    db = open();
    ASSERT_NE(db, nullptr);
    left_nothing(*db);
    ASSERT_TRUE(db->store(next).has_value());
    EXPECT_EQ(db->get_memory(next.id)->content, next.content);
    // Stored at last, the memory comes first for its own vector with a cosine of 1, and near
    // follows with 0.8. The edge that inference adds between them exists once, not a second time
    // from the failed attempt.
    EXPECT_EQ(ids_in_order(*db->recall_similar(next.embedding, 3)),
              (std::vector<MemoryId>{next.id, near.id}));
    EXPECT_EQ(db->graph().read_graph()->incoming(near.id).size(), 1u);
  }
}

// A store keeps room after the record log's and the edge log's lines (the
// next records go there), a power loss with it loses nothing acknowledged,
// and a close leaves both logs without it.
TEST(ZorvaDbStore, TheLogsKeepRoomWhileOpenAndNoneAfterAClose) {
  testing::FaultEnv env;
  const std::string wal = "/db/wal.log", edges = "/db/graph/edges.jsonl";
  // Room means a synced file of at least 1 << 20 bytes, 1 MiB, that ends in a zero byte. The two
  // memories take far less than that, so the size can come just from space reserved ahead.
  auto ends_in_room = [&](const std::string& path) {
    const std::string f = env.synced_contents(path);
    return f.size() >= (1u << 20) && f.back() == '\0';
  };
  const MemoryNode near = mem("a walrus on the ice", {1, 0, 0}, {"x"});
  const MemoryNode next = mem("a walrus in the water", {0.8f, 0.6f, 0}, {"x"});
  {
    auto db = open_inferring(&env);
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(db->store(near).has_value());
    ASSERT_TRUE(db->store(next).has_value());
    EXPECT_TRUE(ends_in_room(wal));
    EXPECT_TRUE(ends_in_room(edges));
    db.reset();
  }
  // The handle was dropped without close, so the logs still end in reserved space. The open after
  // it must read the real lines and not take the zeros behind them for records.
  env.power_loss();
  auto db = open_inferring(&env);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->get_memory(next.id)->content, next.content);
  EXPECT_EQ(db->graph().read_graph()->incoming(near.id).size(), 1u);
  const MemoryNode third = mem("a walrus asleep", {0.6f, 0.8f, 0}, {"x"});
  ASSERT_TRUE(db->store(third).has_value());
  ASSERT_TRUE(db->close().has_value());
  // Looked at after the close and before the next open, which would have a chance to reserve space
  // again.
  EXPECT_FALSE(ends_in_room(wal));
  EXPECT_FALSE(ends_in_room(edges));
  db = open_inferring(&env);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->get_memory(third.id)->content, third.content);
  EXPECT_EQ(db->memory_ids().size(), 3u);
}

// A store stopped at any step of its I/O leaves, at the next open, the
// memory with its inferred edge or nothing of it: never its graph node or
// edge without its record, though the edge journal takes the memory's lines
// before the record's log does. Killed, the process leaves what it wrote;
// a power loss keeps only what was synced, and an acknowledged store is
// whole either way.
TEST(ZorvaDbStore, StoreStoppedAtAnyStepLeavesTheMemoryWholeOrNothing) {
  for (bool power_loss : {false, true}) {
    bool ran_through = false;
    size_t kept = 0, dropped = 0;
    // Lets one more write through in each round until the store finishes without being stopped. So
    // the loop needs no fixed number of steps and goes on covering each of them if the store gains
    // or loses a write.
    for (int64_t n = 0; !ran_through; ++n) {
      SCOPED_TRACE(fmt::format("{} after {} writes", power_loss ? "power loss" : "kill", n));
      testing::FaultEnv env;
      auto db = open_inferring(&env);
      ASSERT_NE(db, nullptr);
      const MemoryNode near = mem("a walrus on the ice", {1, 0, 0}, {"x"});
      ASSERT_TRUE(db->store(near).has_value());
      const MemoryNode next = mem("a walrus in the water", {0.8f, 0.6f, 0}, {"x"});
      env.crash_after(n);
      const bool returned_ok = db->store(next).has_value();
      ran_through = !env.crashed();
      // A process that died in the call told nobody anything.
      const bool acked = returned_ok && ran_through;
      // Destroyed while the env is still stopped, so whatever the destructor writes after a stop
      // does not reach the files. Switching the stop off first would turn a kill into an orderly
      // shutdown.
      db.reset();
      env.crash_after(-1);
      if (power_loss) env.power_loss();
      db = open_inferring(&env);
      ASSERT_NE(db, nullptr);
      const bool stored = db->get_memory(next.id).has_value();
      const bool node = db->graph().read_graph()->contains_node(next.id);
      const size_t edges = db->graph().read_graph()->incoming(near.id).size();
      if (acked) {
        EXPECT_TRUE(stored);
      }
      // The central rule: the graph has the node exactly when storage has the record, although the
      // two are written to different logs.
      EXPECT_EQ(node, stored);
      if (!stored) {
        EXPECT_EQ(edges, 0u);
      }
      // Unacknowledged, a power loss may keep the record without its edge.
      if (stored && (acked || !power_loss)) {
        EXPECT_EQ(edges, 1u);
      }
      // Counts the outcome on one of two counters; the conditional yields the variable itself, so
      // the increment applies to it.
      ++(stored ? kept : dropped);
    }
    // Both outcomes were met along the way.
    EXPECT_GT(kept, 0u);
    EXPECT_GT(dropped, 0u);
  }
}

TEST(ZorvaDbRebuild, IndexesEveryStoredMemory) {
  TempDir tmp;
  auto db = open_db(tmp.path());
  // An empty database is a valid rebuild: it counts 0 memories and still writes the index files.
  EXPECT_EQ(*db->rebuild_indexes(), 0u);
  EXPECT_TRUE(util::Env::posix()->file_exists(tmp.file("indexes/hnsw.bin")));
  ASSERT_TRUE(db->store(mem("a", {1, 0})).has_value());
  ASSERT_TRUE(db->store(mem("b", {})).has_value());
  // The memory without a vector counts too, since it has entries in the other indexes.
  EXPECT_EQ(*db->rebuild_indexes(), 2u);
}

// ---- Write-time inference ----------------------------------------------

TEST(ZorvaDbInference, StoreAppliesProposedActions) {
  TempDir tmp;
  CognitiveConfig config = plain_config();
  config.write_inference_on_store = true;
  auto db = open_db(tmp.path(), config);
  // An exact copy retires the older one.
  MemoryNode original = mem("the sky is blue", {1, 0, 0});
  // Sets the original 10 microseconds back. Two memories made in quick succession could share a
  // creation time, and then it would not be settled which of them is the older copy.
  original.created_at -= 10;
  ASSERT_TRUE(db->store(original).has_value());
  MemoryNode copy = mem("the sky is blue", {1, 0, 0});
  ASSERT_TRUE(db->store(copy).has_value());
  auto retired = db->get_memory(original.id);
  // The older copy is retired by giving it an end of validity. Its record stays readable, and the
  // Derived edge runs from the new copy to the old one.
  ASSERT_TRUE(retired->valid_until.has_value());
  auto in = db->graph().read_graph()->incoming(original.id);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].first, copy.id);
  EXPECT_EQ(in[0].second.edge_type, EdgeType::Derived);
  // Recall at a later time leaves the retired copy out.
  EXPECT_FALSE(ids_of(*db->recall_hybrid_scoped_at_mode(original.embedding, std::nullopt, 5,
                                                         *retired->valid_until + 1, {}))
                   .contains(original.id));

  // A related memory gets a Related edge.
  MemoryNode related = mem("grass is green", {0.7f, 0.7f, 0});
  ASSERT_TRUE(db->store(related).has_value());
  bool linked = false;
  for (const auto& [t, e] : db->graph().read_graph()->outgoing(related.id)) {
    linked = linked || (t == copy.id && e.edge_type == EdgeType::Related);
  }
  EXPECT_TRUE(linked);

  // No embedding: no inference.
  MemoryNode plain = mem("the sky is blue", {});
  ASSERT_TRUE(db->store(plain).has_value());
  EXPECT_TRUE(db->graph().read_graph()->outgoing(plain.id).empty());
  // The same text without a vector must not retire the copy either, because inference does not run
  // for it.
  EXPECT_FALSE(db->get_memory(copy.id)->valid_until.has_value());
}

// A store makes one search of its owner's memories before its insert, and
// both its steps read it: the inference relates the memory to its owner's
// 20 nearest (not 19 and itself), never to itself or to another owner's
// memory, and with the paraphrase check on as well.
TEST(ZorvaDbInference, StoreRelatesTheOwnersTwentyNearestNeverItself) {
  for (bool paraphrase : {false, true}) {
    SCOPED_TRACE(paraphrase ? "paraphrase check on" : "paraphrase check off");
    TempDir tmp;
    CognitiveConfig config = plain_config();
    config.write_inference_on_store = true;
    config.paraphrase_dedup = paraphrase;
    auto db = open_db(tmp.path(), config);
    const std::vector<float> q{1, 0, 0, 0};
    // 25 memories in the Related band of q (cosines 0.80 down to 0.68),
    // their words all different, so no two share a sentence frame.
    std::vector<std::pair<float, MemoryId>> by_cosine;
    for (int i = 0; i < 25; ++i) {
      const float c = 0.80f - 0.005f * static_cast<float>(i);
      // Completes a vector of length 1, so its first component c is its cosine with q. The angle
      // spreads the remaining part around a circle, which keeps the memories distinct from each
      // other.
      const float r = std::sqrt(1.0f - c * c);
      const float a = 0.25f * static_cast<float>(i);
      MemoryNode n = mem(fmt::format("w{0}a w{0}b w{0}c", i), {c, r * std::cos(a), r * std::sin(a), 0});
      ASSERT_TRUE(db->store(n).has_value());
      // Stores the computed cosine and not c, so that the order expected below has the same
      // rounding as the comparison of vectors.
      by_cosine.emplace_back(cosine_similarity(q, n.embedding), n.id);
    }
    // Nearer than all of them, but another agent's.
    MemoryNode other = mem("x y z", {0.84f, 0.5426f, 0, 0});
    other.agent_id = AgentId::generate();
    ASSERT_TRUE(db->store(other).has_value());

    MemoryNode m = mem("something new", q);
    auto outcome = db->store_reporting(m);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->written);
    // Sorts by falling cosine. The first 20 are those built with c from 0.80 down to 0.705; the
    // five nearest to 0.68 must get no edge.
    std::sort(by_cosine.begin(), by_cosine.end(), std::greater<>());
    std::set<MemoryId> want;
    for (size_t i = 0; i < 20; ++i) want.insert(by_cosine[i].second);
    std::set<MemoryId> related;
    // Reads just the edges that start at the new memory. Edges the others got among themselves
    // while they were stored do not count.
    for (const auto& [t, e] : db->graph().read_graph()->outgoing(m.id)) {
      EXPECT_EQ(e.edge_type, EdgeType::Related);
      related.insert(t);
    }
    EXPECT_EQ(related, want);
    EXPECT_FALSE(related.contains(m.id));
    EXPECT_FALSE(related.contains(other.id));
  }
}

// The paraphrase check reads the first five of the store's one search,
// however many more the inference reads of it: a paraphrase behind five
// nearer memories (each near enough, but in other words) is not found, one
// behind four is.
TEST(ZorvaDbStore, ParaphraseCheckReadsTheFiveNearestOfTheOneSearch) {
  for (bool infer : {false, true}) {
    for (int nearer : {4, 5}) {
      SCOPED_TRACE(fmt::format("inference {}, {} nearer", infer ? "on" : "off", nearer));
      TempDir tmp;
      CognitiveConfig config = plain_config();
      config.paraphrase_dedup = true;
      config.write_inference_on_store = infer;
      auto db = open_db(tmp.path(), config);
      // Cosine 0.9746 with the new memory: a paraphrase by vector and words.
      MemoryNode original = mem("The cat sat on the mat", {1, 0, 0, 0.23f});
      ASSERT_TRUE(db->store(original).has_value());
      for (int i = 0; i < nearer; ++i) {
        const float a = 1.2f * static_cast<float>(i);
        // The decoys have a cosine of 1 / sqrt(1.0025), about 0.9988, with the new memory, nearer
        // than the original's 0.9746. Their words differ from the others, so they take places in
        // the search without being paraphrases.
        MemoryNode decoy = mem(fmt::format("d{0}a d{0}b d{0}c", i),
                               {1, 0.05f * std::cos(a), 0.05f * std::sin(a), 0});
        ASSERT_TRUE(db->store(decoy).has_value());
      }
      // Makes sure the setup itself lost nothing: had a decoy been taken for a paraphrase of
      // another, there would be fewer memories ahead of the original than the case claims.
      ASSERT_EQ(db->memory_ids().size(), static_cast<size_t>(nearer) + 1);
      MemoryNode again = mem("the CAT sat on the mat!", {1, 0, 0, 0});
      auto outcome = db->store_reporting(again);
      ASSERT_TRUE(outcome.has_value());
      if (nearer == 4) {
        EXPECT_FALSE(outcome->written);
        // A store that is not written names the memory it was matched with, so the caller has an
        // id that can be read.
        EXPECT_EQ(outcome->id, original.id);
        EXPECT_FALSE(db->get_memory(again.id).has_value());
      } else {
        EXPECT_TRUE(outcome->written);
        EXPECT_EQ(outcome->id, again.id);
        EXPECT_TRUE(db->get_memory(again.id).has_value());
      }
    }
  }
}

TEST(ZorvaDbInference, EveryActionKind) {
  using A = cognitive::InferredAction;
  TempDir tmp;
  auto db = open_db(tmp.path());
  MemoryNode a = mem("a", {1, 0}), b = mem("b", {0, 1}), c = mem("c", {1, 1});
  for (auto* n : {&a, &b, &c}) ASSERT_TRUE(db->store(*n).has_value());
  // A fixed time handed to each action, so the validity ends it sets can be compared exactly.
  const uint64_t now = 5000;
  auto has_edge = [&](const MemoryId& s, const MemoryId& t, EdgeType type) {
    for (const auto& [target, e] : db->graph().read_graph()->outgoing(s)) {
      if (target == t && e.edge_type == type) return true;
    }
    return false;
  };
  // The arguments give the existing memory first and the new one second, while the edge runs the
  // other way, from the new to the existing. The reason becomes the label of the edge.
  ASSERT_TRUE(db->apply_inferred({A::FlagContradiction{a.id, b.id, "clash"}}, now).has_value());
  EXPECT_TRUE(has_edge(b.id, a.id, EdgeType::Contradicts));
  EXPECT_EQ(db->graph().read_graph()->incoming(a.id)[0].second.label, "clash");

  ASSERT_TRUE(db->apply_inferred({A::MarkObsolete{b.id, c.id}}, now).has_value());
  EXPECT_EQ(db->get_memory(b.id)->valid_until, now);
  EXPECT_TRUE(has_edge(c.id, b.id, EdgeType::Supersedes));

  // This action carries its own end of validity: 777 is stored and not the time of the call,
  // unlike the two actions around it.
  ASSERT_TRUE(db->apply_inferred({A::InvalidateMemory{c.id, a.id, 777}}, now).has_value());
  EXPECT_EQ(db->get_memory(c.id)->valid_until, 777u);
  EXPECT_TRUE(has_edge(a.id, c.id, EdgeType::Supersedes));

  ASSERT_TRUE(db->apply_inferred({A::DeduplicateExactCopy{a.id, b.id}}, now).has_value());
  EXPECT_EQ(db->get_memory(a.id)->valid_until, now);
  EXPECT_TRUE(has_edge(b.id, a.id, EdgeType::Derived));

  // The new text has to reach the text index as well as the record, so the search for a word that
  // occurs just in the new text finds it.
  ASSERT_TRUE(db->apply_inferred({A::UpdateContent{a.id, "rewritten okapi"}}, now).has_value());
  EXPECT_EQ(db->get_memory(a.id)->content, "rewritten okapi");
  EXPECT_EQ(db->index_manager()
                .hybrid_search_with_query_mode({}, "okapi", std::nullopt, false, std::nullopt, 3)
                .size(),
            1u);

  ASSERT_TRUE(db->apply_inferred({A::AutoCreateEdge{a.id, c.id, EdgeType::Caused, 0.4f}}, now)
                  .has_value());
  EXPECT_TRUE(has_edge(a.id, c.id, EdgeType::Caused));
  auto missing = db->apply_inferred(
      {A::AutoCreateEdge{a.id, MemoryId::generate(), EdgeType::Related, 0.4f}}, now);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ZorvaError::Kind::NotFound);

  ASSERT_TRUE(db->apply_inferred({A::UpdateConfidence{b.id, 0.25f}}, now).has_value());
  EXPECT_EQ(db->get_memory(b.id)->confidence, 0.25f);
  // An unknown id is passed over here, while an edge to an unknown memory is an error above. Keep
  // the difference when changing how actions are applied.
  EXPECT_TRUE(db->apply_inferred({A::UpdateConfidence{MemoryId::generate(), 0.3f}}, now)
                  .has_value());

  // Belief change: the start is clamped into [0, 1] before propagation.
  MemoryNode d = mem("d", {1, 0}), e = mem("e", {0, 1});
  ASSERT_TRUE(db->store(d).has_value());
  ASSERT_TRUE(db->store(e).has_value());
  ASSERT_TRUE(db->relate(edge(d.id, e.id, EdgeType::Caused)).has_value());
  ASSERT_TRUE(db->apply_inferred({A::PropagateBeliefChange{d.id, -5.0f}}, now).has_value());
  EXPECT_EQ(db->get_memory(d.id)->confidence, 0.0f);
  const float e_low = db->get_memory(e.id)->confidence;
  // Run after the low value on purpose: e was written from a cause with confidence 0 and must rise
  // when the cause goes to 1, which a propagation that never reached e could not show.
  ASSERT_TRUE(db->apply_inferred({A::PropagateBeliefChange{d.id, 7.0f}}, now).has_value());
  EXPECT_EQ(db->get_memory(d.id)->confidence, 1.0f);
  EXPECT_GT(db->get_memory(e.id)->confidence, e_low);  // the change reached e and was written
}

// Inference judges each neighbour by the vector and fields its record holds
// now, however the record came to hold them: the edges and the lowered
// confidence come out the same in each history.
TEST(ZorvaDbInference, NeighboursAreJudgedByTheirCurrentRecord) {
  enum class History { kStored, kUpdated, kUpdatedAndClosed, kUpdatedAndDropped, kBatch };
  // Seen from the new memory's (1, 0, 0), first has a cosine of 0, related about 0.704 and frame
  // 0.8. A neighbour judged by its outdated vector would fall below 0.6 and get no edge.
  const std::vector<float> first{0, 1, 0}, related{0.7f, 0.7f, 0.1f}, frame{0.8f, 0.6f, 0};
  for (History h : {History::kStored, History::kUpdated, History::kUpdatedAndClosed,
                    History::kUpdatedAndDropped, History::kBatch}) {
    SCOPED_TRACE(static_cast<int>(h));
    TempDir tmp;
    CognitiveConfig config = plain_config();
    config.write_inference_on_store = true;
    // Linked only through the Related band: its vector alone decides.
    MemoryNode near = mem("grass grows in spring", related);
    // Same sentence frame and owner: superseded, its confidence lowered.
    MemoryNode restated = mem("the sky is blue today", frame);
    restated.confidence = 0.8f;
    restated.created_at -= 10;
    // The same frame without an agent (recalled for every agent) is only
    // related.
    MemoryNode foreign = restated;
    foreign.id = MemoryId::generate();
    foreign.agent_id = AgentId::nil();
    std::vector<MemoryNode> neighbours{near, restated, foreign};
    {
      auto db = open_db(tmp.path(), config);
      if (h == History::kBatch) {
        ASSERT_TRUE(db->store_batch(neighbours).has_value());
      } else {
        for (const MemoryNode& n : neighbours) {
          MemoryNode before = n;
          // The histories other than kStored and kBatch write each neighbour twice: first with the
          // orthogonal vector, then with the final one under the same id.
          if (h != History::kStored) before.embedding = first;
          ASSERT_TRUE(db->store(before).has_value());
          if (h != History::kStored) {
            ASSERT_TRUE(db->store(n).has_value());
          }
        }
      }
      if (h == History::kUpdatedAndClosed) {
        ASSERT_TRUE(db->close().has_value());
      }
    }
    // Each history goes on with a new handle. After a close its indexes come from current
    // snapshots; after a drop they have to be brought in line with the records first.
    auto db = open_db(tmp.path(), config);
    MemoryNode m = mem("the sky is grey today", {1, 0, 0});
    ASSERT_TRUE(db->store(m).has_value());
    // The weight of an inferred edge is the cosine with the neighbour, computed here by the same
    // function, so the floats can be compared exactly.
    std::set<std::tuple<MemoryId, EdgeType, float>> got, want{
        {near.id, EdgeType::Related, cosine_similarity(m.embedding, related)},
        {restated.id, EdgeType::Supersedes, cosine_similarity(m.embedding, frame)},
        {foreign.id, EdgeType::Related, cosine_similarity(m.embedding, frame)}};
    for (const auto& [t, e] : db->graph().read_graph()->outgoing(m.id)) {
      got.emplace(t, e.edge_type, e.weight);
    }
    EXPECT_EQ(got, want);
    // 0.8 times the confidence factor of 0.5 gives 0.4. The memory without an agent keeps its 0.8,
    // since it is related and not superseded.
    EXPECT_EQ(db->get_memory(restated.id)->confidence, 0.4f);
    EXPECT_EQ(db->get_memory(foreign.id)->confidence, 0.8f);
  }
}

// A batch's inference is that of its items one after another, each against
// the indexes, graph and records as the items before it left them:
// restatements that supersede earlier memories (which later items' recalls
// then pass over) and exact copies that invalidate their originals, all
// inside one batch. The
// reference applies the inference engine's actions item by item through the
// public calls on a second database holding the same records.
TEST(ZorvaDbInference, BatchInfersAsItemsOneAfterAnother) {
  CognitiveConfig config = plain_config();
  // Scores must not depend on the moment each database recalls.
  config.decay_in_recall = false;
  const char* colours[] = {"blue", "red", "green", "grey", "white"};
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-0.25f, 0.25f);
  const uint64_t t0 = 1'700'000'000'000'000;
  std::vector<MemoryNode> items;
  for (size_t i = 0; i < 72; ++i) {
    // 72 items make 12 rounds over 6 topics. An item shares its sentence frame with the items of
    // its topic in other rounds, and the colour changes with the round, so later items restate
    // earlier ones.
    const size_t topic = i % 6, round = i / 6;
    std::vector<float> v(6);
    for (float& x : v) x = noise(rng);
    // The noise stays within 0.25 on each axis and the topic's own axis gets 1 on top, so vectors
    // of one topic are close together and those of different topics are not.
    v[topic] += 1.0f;
    MemoryNode n = mem(fmt::format("the colour of thing {} is {}", topic, colours[round % 5]), v);
    // Every fourth round repeats an item of the round before, word for word.
    if (round % 4 == 3) {
      // Six items back is the same topic one round earlier: item 18, topic 0 in round 3, takes the
      // text and vector of item 12 and so becomes its exact copy.
      n.content = items[i - 6].content;
      n.embedding = items[i - 6].embedding;
    }
    // One microsecond apart, so which of two copies is older does not depend on how fast the loop
    // runs.
    n.created_at = n.accessed_at = t0 + i;
    items.push_back(std::move(n));
  }

  TempDir batch_dir, ref_dir;
  CognitiveConfig inferring = config;
  inferring.write_inference_on_store = true;
  auto batched = open_db(batch_dir.path(), inferring);
  auto ref = open_db(ref_dir.path(), config);
  ASSERT_TRUE(batched->store_batch(items).has_value());
  ASSERT_TRUE(ref->store_batch(items).has_value());
  for (const MemoryNode& n : items) {
    const uint64_t now = util::now_micros();
    RecallFilter owner;
    owner.agent_id = n.agent_id;
    owner.user_id = n.user_id;
    auto hits = ref->recall_hybrid_scoped_at_mode(n.embedding, std::nullopt, 20, now, owner);
    ASSERT_TRUE(hits.has_value());
    std::vector<MemoryNode> candidates;
    for (const auto& [id, score] : *hits) {
      // The reference holds the whole batch already, so an item can find itself among its hits. It
      // is left out, because a memory must not be inferred against itself.
      if (id != n.id) candidates.push_back(*ref->get_memory(id));
    }
    for (const auto& action : ref->inference_engine().infer_on_write(n, candidates)) {
      // Applied before the next item recalls, so that item sees the edges and changed records this
      // one caused, which is the sequence the batch has to reproduce.
      ASSERT_TRUE(ref->apply_inferred(action, now).has_value());
    }
  }

  // Everything but the moments the inference ran at.
  auto edges = [&](ZorvaDb& db) {
    std::set<std::tuple<MemoryId, MemoryId, EdgeType, float, std::optional<std::string>>> out;
    auto g = db.graph().read_graph();
    for (const MemoryNode& n : items) {
      for (const auto& [target, e] : g->outgoing(n.id)) {
        out.emplace(n.id, target, e.edge_type, e.weight, e.label);
      }
    }
    return out;
  };
  auto record = [](ZorvaDb& db, const MemoryId& id) {
    MemoryNode m = *db.get_memory(id);
    // Of the validity end just its presence is compared. The two databases ran their inference at
    // different moments, so the times themselves differ.
    return std::tuple(m.content, m.confidence, m.valid_until.has_value(), m.embedding, m.tags,
                      m.salience, m.access_count);
  };
  const auto want_edges = edges(*ref);
  EXPECT_EQ(edges(*batched), want_edges);
  size_t invalidated = 0, lowered = 0;
  for (const MemoryNode& n : items) {
    EXPECT_EQ(record(*batched, n.id), record(*ref, n.id));
    invalidated += ref->get_memory(n.id)->valid_until.has_value() ? 1 : 0;
    lowered += ref->get_memory(n.id)->confidence < n.confidence ? 1 : 0;
    // The vector index draws its levels at random, so two databases agree
    // on what each holds and on what recall keeps, not on rank order.
    auto held = [&](ZorvaDb& db) {
      return db.index_manager().hnsw().read([&](const index::HnswInner& h) {
        const auto i = h.index_of(n.id);
        if (!i.has_value() || h.is_deleted(*i)) return std::vector<float>();
        const auto v = h.node_vector(*i);
        // Copied while the index is held for reading. A view into the index must not leave the
        // callback, as the storage behind it may change afterwards. A missing or deleted entry
        // becomes an empty vector.
        return std::vector<float>(v.begin(), v.end());
      });
    };
    EXPECT_EQ(held(*batched), held(*ref));
    const uint64_t later = t0 + 1'000'000;
    auto kept = [&](ZorvaDb& db) {
      // Asks for as many hits as there are memories, at one fixed time for both databases, so the
      // comparison is about what recall filters out and not about where a ranking was cut off.
      return ids_of(db.recall_hybrid_scoped_at_mode(n.embedding, std::nullopt, items.size(), later,
                                                    {})
                        .value_or(ScoredIds{}));
    };
    EXPECT_EQ(kept(*batched), kept(*ref));
  }
  // The batch did rewrite memories between its items' inferences: copies
  // invalidated, superseded memories' confidences lowered.
  EXPECT_GT(invalidated, 0u);
  EXPECT_GT(lowered, 0u);
  EXPECT_GT(want_edges.size(), items.size());
}

// The records a batch's inference rewrites are durable when store_batch
// returns; a failure of their sync takes the rewrites back but not the
// batch, which was committed before: store_batch succeeds.
TEST(ZorvaDbInference, BatchRewritesAreDurableWhenItReturns) {
  struct Case {
    const char* name;
    int syncs_before_fault;  // -1: none fails
  };
  // The syncs before the rewrites' are that of the batch's records and the
  // two of the data directory's record (file and folder), rewritten because
  // the batch grew the log past half again its recorded length.
  const Case cases[] = {{"every sync succeeds", -1}, {"the rewrites' sync fails", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool fails = c.syncs_before_fault >= 0;
    testing::FaultEnv env;
    auto open = [&] { return open_inferring(&env); };
    auto db = open();
    // The copy in the batch retires the older original (a rewrite of its
    // record) and links to it.
    MemoryNode original = mem("the sky is blue", {1, 0, 0});
    original.created_at -= 10;
    ASSERT_TRUE(db->store(original).has_value());
    const MemoryNode copy = mem("the sky is blue", {1, 0, 0});
    const MemoryNode other = mem("grass is green", {0, 0, 1});
    // A value of -1 arms nothing. With 3, three syncs succeed and the fourth, that of the
    // rewritten records, fails once.
    env.fail_sync_after(c.syncs_before_fault, /*once=*/true);
    auto stored = db->store_batch({copy, other});
    env.fail_sync_after(-1);
    // The batch is stored either way: a failed sync costs the inference.
    EXPECT_TRUE(stored.has_value());
    // When the sync fails, the original must lose its end of validity again in the open handle
    // too, so that memory and disk tell the same story.
    EXPECT_EQ(db->get_memory(original.id)->valid_until.has_value(), !fails);
    db.reset();
    // Comes right after the return with no close in between, so what the next open finds was
    // synced by store_batch itself.
    env.power_loss();
    db = open();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->get_memory(original.id)->valid_until.has_value(), !fails);
    EXPECT_EQ(db->get_memory(copy.id)->content, copy.content);
    EXPECT_EQ(db->get_memory(other.id)->content, other.content);
  }
}

// ---- Hybrid recall -----------------------------------------------------

TEST(ZorvaDbRecall, Filtering) {
  TempDir tmp;
  auto db = open_db(tmp.path());
  const uint64_t t = 1'000'000'000;
  const AgentId other_agent = AgentId::generate();
  const UserId user = UserId::generate(), other_user = UserId::generate();
  std::vector<float> e{1, 0, 0};
  // Near but distinct vectors keep the vector index's graph well formed.
  float step = 0.0f;
  // Each call moves the second component by 0.01, from (1, 0.01, 0) to (1, 0.1, 0) for the tenth
  // memory. All of them stay close to the query, so similarity excludes none.
  auto near_e = [&] { step += 0.01f; return std::vector<float>{1, step, 0}; };
  MemoryNode plain = mem("plain", near_e());
  MemoryNode contradicted = mem("contradicted", near_e());
  MemoryNode superseded_later = mem("superseded from t", near_e());
  MemoryNode supersede_ended = mem("superseded until t", near_e());
  MemoryNode not_yet = mem("not yet valid", near_e());
  // The start of validity is inclusive and the end exclusive: a memory valid from t + 1 appears at
  // t + 1, and one valid until t is already gone at t.
  not_yet.valid_from = t + 1;
  MemoryNode expired = mem("expired at t", near_e());
  expired.valid_until = t;
  MemoryNode theirs = mem("other agent", near_e());
  theirs.agent_id = other_agent;
  MemoryNode other_users = mem("other user", near_e());
  other_users.user_id = other_user;
  MemoryNode nil_owner = mem("nil owner", near_e());
  nil_owner.agent_id = AgentId::nil();
  MemoryNode mine = mem("my user", near_e());
  mine.user_id = user;
  MemoryNode source = mem("source", {0, 1, 0});
  for (auto* n : {&plain, &contradicted, &superseded_later, &supersede_ended, &not_yet, &expired,
                  &theirs, &other_users, &nil_owner, &mine, &source}) {
    ASSERT_TRUE(db->store(*n).has_value());
  }
  ASSERT_TRUE(db->relate(edge(source.id, contradicted.id, EdgeType::Contradicts)).has_value());
  MemoryEdge later = edge(source.id, superseded_later.id, EdgeType::Supersedes);
  // Edges follow the same rule as memories. This supersession counts from t on and the next one up
  // to t, so across the step from t - 1 to t the two targets change places in the result.
  later.valid_from = t;
  ASSERT_TRUE(db->relate(later).has_value());
  MemoryEdge ended = edge(source.id, supersede_ended.id, EdgeType::Supersedes);
  ended.valid_until = t;
  ASSERT_TRUE(db->relate(ended).has_value());
  ASSERT_TRUE(db->relate(edge(source.id, plain.id, EdgeType::Supports)).has_value());

  struct Case {
    const char* name;
    uint64_t at;
    RecallFilter filter;
    std::set<const MemoryNode*> want;
  };
  RecallFilter by_agent;
  by_agent.agent_id = kAgent;
  RecallFilter by_user;
  by_user.user_id = user;
  RecallFilter by_both;
  by_both.agent_id = kAgent;
  by_both.user_id = user;
  std::vector<Case> cases = {
      {"before t: the ended edge still holds", t - 1, {},
       {&plain, &superseded_later, &expired, &theirs, &other_users, &nil_owner, &mine}},
      {"at t", t, {},
       {&plain, &supersede_ended, &theirs, &other_users, &nil_owner, &mine}},
      {"after t: not yet valid becomes valid", t + 1, {},
       {&plain, &supersede_ended, &not_yet, &theirs, &other_users, &nil_owner, &mine}},
      {"agent scope: nil agent matches", t, by_agent,
       {&plain, &supersede_ended, &other_users, &nil_owner, &mine}},
      {"user scope: nil user matches", t, by_user,
       {&plain, &supersede_ended, &theirs, &nil_owner, &mine}},
      {"both scopes", t, by_both, {&plain, &supersede_ended, &nil_owner, &mine}},
  };
  for (auto& c : cases) {
    c.want.insert(&source);  // orthogonal, but among the few candidates
    // 20 places for 11 stored memories, so an absent one was filtered out and not cut off.
    auto hits = db->recall_hybrid_scoped_at_mode(e, std::nullopt, 20, c.at, c.filter);
    ASSERT_TRUE(hits.has_value());
    // Compared by content and not by id, so that a failure prints which memories are missing in
    // readable words.
    std::set<std::string> want, got;
    for (const auto* n : c.want) want.insert(n->content);
    for (const auto& [id, s] : *hits) got.insert(db->get_memory(id)->content);
    EXPECT_EQ(got, want) << c.name;
  }
  EXPECT_TRUE(db->recall_similar(e, 0)->empty());
  // Recall changes no access data.
  EXPECT_EQ(db->get_memory(plain.id)->access_count, plain.access_count);
  EXPECT_EQ(db->get_memory(plain.id)->accessed_at, plain.accessed_at);
}

// A contradiction held only in a loaded snapshot's compressed part drops
// its target as one added at run time does.
TEST(ZorvaDbRecall, AContradictionFromASnapshotDrops) {
  TempDir tmp;
  MemoryNode target = mem("contradicted", {1, 0, 0});
  MemoryNode source = mem("source", {1, 0.5f, 0});
  MemoryNode other = mem("other", {1, 0.2f, 0});
  {
    auto db = open_db(tmp.path());
    for (auto* n : {&target, &source, &other}) ASSERT_TRUE(db->store(*n).has_value());
    ASSERT_TRUE(db->close().has_value());
  }
  // source (1) -> target (0), in both compressed parts.
  const std::string e = R"({"edge_type":"Contradicts","weight":1.0,"created_at":1})";
  // In the row form the offsets 0, 0, 1, 1 give node 1 the single entry, whose column is 0: the
  // edge from source to target. The column form holds the same edge from the target's side, with
  // 0, 1, 1, 1 giving node 0 one entry from node 1. Both have to agree, since a reader of incoming
  // edges uses the second.
  const std::string snapshot =
      "{\"id_to_idx\":{\"" + target.id.to_string() + "\":0,\"" + source.id.to_string() +
      "\":1,\"" + other.id.to_string() + "\":2},\"idx_to_id\":[\"" + target.id.to_string() +
      "\",\"" + source.id.to_string() + "\",\"" + other.id.to_string() + "\"]," +
      R"("csr":{"row_offsets":[0,0,1,1],"col_indices":[0],"edge_data":[)" + e + "]}," +
      R"("csc":{"row_offsets":[0,1,1,1],"col_indices":[1],"edge_data":[)" + e + "]}," +
      R"("delta_edges":[],"removed_edges":[]})";
  ASSERT_TRUE(util::Env::posix()->write_file(tmp.file("graph/graph.json"), snapshot, true)
                  .has_value());
  auto db = open_db(tmp.path());
  ASSERT_TRUE(db);
  auto hits = db->recall_similar(target.embedding, 10);
  ASSERT_TRUE(hits.has_value());
  // The target has exactly the query's vector and would come first, so its absence is due to the
  // edge alone. The source of the contradiction stays.
  EXPECT_EQ(ids_of(*hits), (std::set<MemoryId>{source.id, other.id}));
}

TEST(ZorvaDbRecall, DecayBlendAndProjectPenalty) {
  TempDir tmp;
  CognitiveConfig no_decay = plain_config();
  no_decay.decay_in_recall = false;
  std::vector<float> e{1, 0};
  // Distinct vectors, so both databases rank them alike.
  MemoryNode none = mem("no project", {1, 0});
  MemoryNode mine = mem("mine", {1, 0.1f}, {"scope:project:p"});
  MemoryNode theirs = mem("theirs", {1, 0.2f}, {"scope:project:q"});
  // Carries the project asked for and two others. Its score is still halved, and just once, not
  // once for each foreign project.
  MemoryNode both = mem("both", {1, 0.3f}, {"scope:project:p", "scope:project:q", "scope:project:r"});
  auto db_plain = open_db(tmp.file("a"), no_decay);
  auto db_decay = open_db(tmp.file("b"));
  for (auto* n : {&none, &mine, &theirs, &both}) {
    ASSERT_TRUE(db_plain->store(*n).has_value());
    ASSERT_TRUE(db_decay->store(*n).has_value());
  }
  auto score_of = [](const ScoredIds& hits, const MemoryId& id) {
    for (const auto& [h, s] : hits) {
      if (h == id) return s;
    }
    return -1.0f;
  };
  // One fixed time for all the recalls, so their scores differ through the setting under test and
  // not through the clock.
  const uint64_t at = none.accessed_at;
  auto base = *db_plain->recall_hybrid_at_mode(e, std::nullopt, 10, at, std::nullopt, false,
                                               std::nullopt, std::nullopt);
  auto penal = *db_plain->recall_hybrid_at_mode(e, std::nullopt, 10, at, std::nullopt, false,
                                                std::nullopt, std::string("p"));
  // An empty project name acts like no project at all: the scores equal the base scores, foreign
  // tags or not.
  auto empty = *db_plain->recall_hybrid_at_mode(e, std::nullopt, 10, at, std::nullopt, false,
                                                std::nullopt, std::string(""));
  struct Case {
    const MemoryNode* n;
    float factor;
  } cases[] = {{&none, 1.0f}, {&mine, 1.0f}, {&theirs, 0.5f}, {&both, 0.5f}};
  for (const auto& c : cases) {
    EXPECT_EQ(score_of(penal, c.n->id), score_of(base, c.n->id) * c.factor) << c.n->content;
    EXPECT_EQ(score_of(empty, c.n->id), score_of(base, c.n->id)) << c.n->content;
  }
  // With decay: 0.7 * relevance + 0.3 * decayed salience, the relevance
  // being the cosine with the query scaled within the candidates (the
  // nearest 1, the farthest 0), salience 1 at its own access time decaying
  // to 1.
  auto decayed = *db_decay->recall_hybrid_at_mode(e, std::nullopt, 10, at, std::nullopt, false,
                                                  std::nullopt, std::nullopt);
  ASSERT_EQ(decayed.size(), 4u);
  const float nearest = cosine_similarity(none.embedding, e);
  const float farthest = cosine_similarity(both.embedding, e);
  for (const auto* n : {&none, &mine, &theirs, &both}) {
    // Example for "theirs": its cosine is about 0.9806, the nearest is 1 and the farthest about
    // 0.9578, so the relevance is about 0.54 and the score 0.7 * 0.54 + 0.3, about 0.68. The
    // nearest memory gets 1.0 and the farthest 0.3.
    const float relevance = (cosine_similarity(n->embedding, e) - farthest) / (nearest - farthest);
    EXPECT_EQ(score_of(decayed, n->id), 0.7f * relevance + 0.3f * 1.0f) << n->content;
  }
}

// Scores each candidate by a fixed table.
class TableReranker : public Reranker {
 public:
  explicit TableReranker(std::vector<std::pair<MemoryId, float>> scores) : scores_(std::move(scores)) {}
  std::vector<std::pair<MemoryId, float>> rerank(std::string_view,
                                                 const std::vector<RerankCandidate>& c) override {
    // Notes how many candidates arrived and returns the table as it is, without looking at them.
    // The answer may thus name ids that were not offered, which the recall has to cope with.
    seen = c.size();
    return scores_;
  }
  // Public so that the test can read it and set it back between recalls.
  size_t seen = 0;

 private:
  std::vector<std::pair<MemoryId, float>> scores_;
};

TEST(ZorvaDbRecall, RerankerAndMmr) {
  MemoryNode a = mem("alpha", {1, 0, 0}), b = mem("beta", {1, 0, 0}), c = mem("gamma", {0, 1, 0});
  struct Case {
    const char* name;
    // With 0.5 a leads with score 1.0. Next, b is worth 0.5 * 0.9 - 0.5 * 1 = -0.05, as its vector
    // equals that of a, while c is worth 0.5 * 0.5 - 0 = 0.25, so c goes ahead of b. The scores
    // returned are still those of the reranker.
    float lambda;
    std::vector<MemoryId> want;
    std::vector<float> scores;
  } cases[] = {
      {"MMR off: sorted by score", 1.0f, {a.id, b.id, c.id}, {1.0f, 0.9f, 0.5f}},
      {"MMR 0.5: diversified, not re-sorted", 0.5f, {a.id, c.id, b.id}, {1.0f, 0.5f, 0.9f}},
  };
  for (const auto& cs : cases) {
    TempDir tmp;
    CognitiveConfig config = plain_config();
    config.mmr_lambda = cs.lambda;
    auto db = open_db(tmp.path(), config);
    for (auto* n : {&a, &b, &c}) ASSERT_TRUE(db->store(*n).has_value());
    // The last entry is an id that is not stored, with the highest score of all. It must not
    // appear in the result, where it would take first place.
    auto rr = std::make_unique<TableReranker>(
        std::vector<std::pair<MemoryId, float>>{{c.id, 0.5f}, {a.id, 1.0f}, {b.id, 0.9f},
                                                {MemoryId::generate(), 9.0f}});
    // The handle takes ownership in the next step; this pointer just looks in and stays valid as
    // long as the handle keeps this reranker.
    TableReranker* raw = rr.get();
    db->set_reranker(std::move(rr));
    auto hits = *db->recall_hybrid_scoped_at_mode(std::vector<float>{1, 0.1f, 0}, "alpha", 3,
                                                  util::now_micros(), {});
    EXPECT_EQ(ids_in_order(hits), cs.want) << cs.name;
    std::vector<float> scores;
    for (const auto& [id, s] : hits) scores.push_back(s);
    EXPECT_EQ(scores, cs.scores) << cs.name;
    EXPECT_EQ(raw->seen, 3u) << cs.name;
    // No query text: the reranker does not run.
    raw->seen = 0;
    ASSERT_TRUE(db->recall_similar(a.embedding, 3).has_value());
    EXPECT_EQ(raw->seen, 0u) << cs.name;
  }
}

TEST(ZorvaDbRecall, MultiQueryFusion) {
  TempDir tmp;
  auto db = open_db(tmp.path());
  MemoryNode x = mem("x", {1, 0, 0}), y = mem("y", {0, 1, 0}), z = mem("z", {0, 0, 1});
  for (auto* n : {&x, &y, &z}) ASSERT_TRUE(db->store(*n).has_value());
  // No query vectors means no ranking to fuse, which is an empty result and not an error.
  EXPECT_TRUE(db->recall_hybrid_multi({}, std::nullopt, 5, std::nullopt, std::nullopt)->empty());
  auto fused = *db->recall_hybrid_multi({{1, 0, 0}, {1, 0.1f, 0}}, std::nullopt, 1, std::nullopt,
                                        std::nullopt);
  ASSERT_EQ(fused.size(), 1u);
  EXPECT_EQ(fused[0].first, x.id);
  // Each query adds 1 / (60 + rank) with ranks from 0. x is first in both lists and so gets 1/60
  // twice.
  EXPECT_EQ(fused[0].second, 1.0f / 60.0f + 1.0f / 60.0f);
  auto two = *db->recall_hybrid_multi({{1, 0, 0}, {0, 1, 0}}, std::nullopt, 1, std::nullopt,
                                      std::nullopt);
  ASSERT_EQ(two.size(), 1u);
  // The two queries have different winners, each with a single 1/60. Which of the tied memories
  // takes the one place is left open, so just the score is checked.
  EXPECT_EQ(two[0].second, 1.0f / 60.0f);
}

TEST(ZorvaDbRecall, HugeKIsSafe) {
  TempDir tmp;
  auto db = open_db(tmp.path());
  ASSERT_TRUE(db->store(mem("x", {1, 0})).has_value());
  const size_t huge = std::numeric_limits<size_t>::max();
  EXPECT_EQ(db->recall_similar(std::vector<float>{1, 0}, huge)->size(), 1u);
  CognitiveConfig c = plain_config();
  c.mmr_lambda = 0.5f;
  // With k at its maximum as well, k times the factor exceeds what 64 bits can hold. A product
  // that wrapped round would ask for too few candidates.
  c.recall_overfetch = std::numeric_limits<uint64_t>::max();
  TempDir tmp2;
  auto db2 = open_db(tmp2.path(), c);
  ASSERT_TRUE(db2->store(mem("x", {1, 0})).has_value());
  EXPECT_EQ(db2->recall_similar(std::vector<float>{1, 0}, huge)->size(), 1u);
  // The limit is 2^64 - 1, the largest unsigned 64-bit value, and has to pass through the parser
  // as well as the recall.
  auto w = db->recall("RECALL WHERE tag = x LIMIT 18446744073709551615");
  ASSERT_TRUE(w.has_value()) << w.error().to_string();
}

// ---- ZQL ---------------------------------------------------------------

class ZqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CognitiveConfig config = plain_config();
    config.decay_in_recall = false;
    db_ = open_db(tmp_.path(), config);
    EXPECT_TRUE(
        db_->set_embedder(std::make_shared<embedding::HashEmbeddingProvider>(8)).has_value());
    // Embeds with the installed provider, so that the vectors stored here have its length of 8 and
    // a content ~> query, embedded by the same provider, can match them.
    auto embed = [&](const std::string& s) { return *db_->embed_or_empty(s); };
    work_ = mem("Apple pie recipe", embed("Apple pie recipe"), {"work", "food"});
    work_.created_at = 100;
    work_.salience = 0.9f;
    // The counts 7 and 9 are what ORDER BY accessed sorts by: home_ comes before work_, and both_,
    // whose count is not set, comes last.
    work_.access_count = 7;
    home_ = mem("garden tools", embed("garden tools"), {"home"});
    home_.created_at = 200;
    home_.salience = 0.2f;
    home_.access_count = 9;
    home_.memory_type = MemoryType::Procedural;
    both_ = mem("apple tree", embed("apple tree"), {"work", "home"});
    both_.created_at = 300;
    both_.salience = 0.5f;
    // Ended before the time 260 that one query asks about, so AS OF leaves it out there. The other
    // recalls do return it, since without AS OF they do not judge validity.
    both_.valid_until = 250;
    for (auto* n : {&work_, &home_, &both_}) ASSERT_TRUE(db_->store(*n).has_value());
    // Builds a chain, work_ to home_ to both_, with a different edge type on each step. A
    // traversal of depth 2 reaches all three, one limited to a type just part of them.
    ASSERT_TRUE(db_->relate(edge(work_.id, home_.id, EdgeType::PartOf)).has_value());
    ASSERT_TRUE(db_->relate(edge(home_.id, both_.id, EdgeType::Related)).has_value());
  }

  // Parses and executes without assembling a context, so a test sees the bare order of the
  // memories. A failed step is recorded with the query's text and gives an empty list, and the
  // table goes on to its next row.
  std::vector<MemoryId> run(const std::string& q) {
    auto plan = query::Zql::parse(q);
    EXPECT_TRUE(plan.has_value()) << q;
    if (!plan.has_value()) return {};
    auto r = db_->execute_plan(*plan);
    EXPECT_TRUE(r.has_value()) << q;
    std::vector<MemoryId> out;
    if (r.has_value()) {
      for (const auto& sm : *r) out.push_back(sm.memory.id);
    }
    return out;
  }
  std::set<MemoryId> run_set(const std::string& q) {
    auto v = run(q);
    return std::set<MemoryId>(v.begin(), v.end());
  }

  TempDir tmp_;
  std::unique_ptr<ZorvaDb> db_;
  MemoryNode work_, home_, both_;
};

TEST_F(ZqlTest, EveryPlanKind) {
  struct Case {
    std::string query;
    // A null entry stands for "some memory": the row then checks the number of results alone, as
    // for a plain LIMIT, which does not say which memories are kept.
    std::vector<const MemoryNode*> want;  // in order
    bool ordered;
  };
  // A traversal limited to "related" ends at its start: the first edge is part_of and is not
  // followed, so the related edge behind it is never reached. A start that is not stored gives no
  // results and no error.
  std::vector<Case> cases = {
      {"RECALL WHERE tag = work", {&work_, &both_}, false},
      {"RECALL WHERE tag = work AND tag = home", {&both_}, false},
      {"RECALL WHERE tag = nothing", {}, false},
      {"RECALL WHERE tag = work ORDER BY created DESC LIMIT 1", {&both_}, true},
      {"RECALL WHERE created >= 150 AND created <= 300", {&home_, &both_}, false},
      {"RECALL WHERE created >= 150 AND created <= 300 AND tag = work", {&both_}, false},
      {"RECALL WHERE created > 1000", {}, false},
      // The ~> filter chooses the vector; the other filters still apply.
      {"RECALL WHERE content ~> \"garden tools\" AND content = garden", {&home_}, true},
      {"RECALL WHERE content ~> \"apple\" AND tag = home", {&home_, &both_}, false},
      {"RECALL WHERE salience > 0.4 ORDER BY salience ASC", {&both_, &work_}, true},
      {"RECALL WHERE confidence >= 1", {&work_, &home_, &both_}, false},
      {"RECALL WHERE tag = work OR tag = home ORDER BY accessed DESC", {&home_, &work_, &both_},
       true},
      {"RECALL WHERE NOT tag = work", {&home_}, false},
      {"RECALL AS OF 260", {&work_, &home_}, false},
      {"RECALL LIMIT 2", {nullptr, nullptr}, false},
      {"TRAVERSE " + work_.id.to_string() + " DEPTH 2", {&work_, &home_, &both_}, true},
      {"TRAVERSE " + work_.id.to_string() + " DEPTH 2 WHERE EDGE_TYPE = part_of",
       {&work_, &home_}, true},
      {"TRAVERSE " + work_.id.to_string() + " DEPTH 2 WHERE EDGE_TYPE = related", {&work_}, true},
      {"TRAVERSE " + MemoryId::generate().to_string() + " DEPTH 2", {}, true},
      {"RELATE " + work_.id.to_string() + " -> " + both_.id.to_string() + " AS supports", {},
       true},
      {"FORGET " + work_.id.to_string(), {}, true},
      {"CONSOLIDATE WHERE tag = work", {}, true},
  };
  for (const auto& c : cases) {
    auto got = run(c.query);
    if (!c.want.empty() && c.want[0] == nullptr) {
      EXPECT_EQ(got.size(), c.want.size()) << c.query;
      continue;
    }
    std::vector<MemoryId> want;
    for (const auto* n : c.want) want.push_back(n->id);
    if (c.ordered) {
      EXPECT_EQ(got, want) << c.query;
    } else {
      EXPECT_EQ(std::set<MemoryId>(got.begin(), got.end()),
                std::set<MemoryId>(want.begin(), want.end()))
          << c.query;
    }
  }
  // The write statements changed nothing.
  EXPECT_EQ(db_->memory_ids().size(), 3u);
  // work_ still has just its part_of edge. The RELATE row would have added one and the FORGET row
  // would have removed the node with its edges.
  EXPECT_EQ(db_->graph().read_graph()->outgoing(work_.id).size(), 1u);
}

TEST_F(ZqlTest, RecallCountsAndAssembles) {
  const uint64_t before = db_->query_count();
  auto w = db_->recall("RECALL WHERE tag = work");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->memories_considered, 2u);
  EXPECT_EQ(w->blocks.size(), context::kZoneCount);
  // A query that cannot be parsed is still counted, which is why the counter ends three higher
  // than before: one for this, one for the recall above it and one for FORGET.
  auto bad = db_->recall("RECALL WHERE tag = from");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ZorvaError::Kind::Query);
  auto forget = db_->recall("FORGET " + work_.id.to_string());
  ASSERT_TRUE(forget.has_value());
  EXPECT_EQ(forget->memories_considered, 0u);
  EXPECT_EQ(db_->query_count(), before + 3);

  const MemoryId unknown = MemoryId::generate();
  auto lookup = db_->execute_plan(query::QueryPlan(query::PointLookup{unknown}));
  // A lookup of an unknown id is an error, unlike a traversal from one, which comes back empty.
  ASSERT_FALSE(lookup.has_value());
  EXPECT_EQ(lookup.error().to_string(), "memory not found: " + unknown.to_string());
  auto found = db_->execute_plan(query::QueryPlan(query::PointLookup{home_.id}));
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].score, 1.0f);
}

TEST(ZqlFilter, Table) {
  using query::Filter;
  using query::FilterField;
  using query::FilterOp;
  using query::Value;
  MemoryNode m = mem("I like APPLE pie", {}, {"work"});
  m.created_at = 1000;
  m.accessed_at = 2000;
  m.salience = 0.5f;
  m.confidence = 0.8f;
  m.memory_type = MemoryType::Semantic;
  // The end lies before the creation time on purpose. AS OF 499 matches although the memory was
  // created at 1000, so the filter goes by validity and not by creation; 500 no longer matches,
  // because the end is exclusive.
  m.valid_until = 500;
  m.space_id = SpaceId::generate();
  const util::Uuid other = util::Uuid::new_v4();
  struct Case {
    const char* name;
    // A value of a kind the field cannot use, such as a uuid for content or a plain string for an
    // agent, lets the memory through. A list matches when one of its elements does, even with Neq:
    // for [x, work] the tag work differs from x, so the result is true, while an empty list
    // matches nothing.
    Filter f;
    bool want;
  } cases[] = {
      {"content any case", {FilterField::Content, FilterOp::Eq, Value::of_string("ApPle")}, true},
      {"content ~> means contains", {FilterField::Content, FilterOp::SimilarTo, Value::of_string("pie")}, true},
      {"content neq", {FilterField::Content, FilterOp::Neq, Value::of_string("apple")}, false},
      {"content uuid value", {FilterField::Content, FilterOp::Eq, Value::of_uuid(other)}, true},
      {"tag case-sensitive", {FilterField::Tag, FilterOp::Eq, Value::of_string("Work")}, false},
      {"tag neq", {FilterField::Tag, FilterOp::Neq, Value::of_string("home")}, true},
      {"type", {FilterField::Type, FilterOp::Eq, Value::of_memory_type(MemoryType::Semantic)}, true},
      {"type neq", {FilterField::Type, FilterOp::Neq, Value::of_memory_type(MemoryType::Semantic)}, false},
      {"created in", {FilterField::Created, FilterOp::In, Value::of_integer(1000)}, false},
      {"created contains", {FilterField::Created, FilterOp::Contains, Value::of_integer(1000)}, false},
      {"created ~>", {FilterField::Created, FilterOp::SimilarTo, Value::of_integer(1)}, true},
      {"created eq", {FilterField::Created, FilterOp::Eq, Value::of_integer(1000)}, true},
      {"created gt", {FilterField::Created, FilterOp::Gt, Value::of_float(999.5)}, true},
      {"created NaN", {FilterField::Created, FilterOp::Lt, Value::of_float(NAN)}, false},
      {"accessed lte", {FilterField::Accessed, FilterOp::Lte, Value::of_integer(1999)}, false},
      {"as of before end", {FilterField::AsOf, FilterOp::Eq, Value::of_integer(499)}, true},
      {"as of at end", {FilterField::AsOf, FilterOp::Eq, Value::of_integer(500)}, false},
      {"as of negative", {FilterField::AsOf, FilterOp::Eq, Value::of_float(-3.0)}, true},
      {"list any", {FilterField::Tag, FilterOp::Neq, Value::of_list({Value::of_string("x"), Value::of_string("work")})}, true},
      {"empty list", {FilterField::Tag, FilterOp::Eq, Value::of_list({})}, false},
      {"agent eq", {FilterField::Agent, FilterOp::Eq, Value::of_uuid(kAgent.uuid())}, true},
      {"agent other", {FilterField::Agent, FilterOp::Eq, Value::of_uuid(other)}, false},
      {"agent neq", {FilterField::Agent, FilterOp::Neq, Value::of_uuid(other)}, true},
      {"space eq", {FilterField::Space, FilterOp::Eq, Value::of_uuid(m.space_id.uuid())}, true},
      {"agent non-uuid", {FilterField::Agent, FilterOp::Eq, Value::of_string("x")}, true},
      {"salience gt", {FilterField::Salience, FilterOp::Gt, Value::of_float(0.6)}, false},
      {"salience gte", {FilterField::Salience, FilterOp::Gte, Value::of_float(0.5)}, true},
      {"confidence lt", {FilterField::Confidence, FilterOp::Lt, Value::of_integer(1)}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(ZorvaDb::filter_matches(c.f, m), c.want) << c.name;
}

TEST(ZqlOrder, AccessedOrdersByCountStably) {
  std::vector<context::ScoredMemory> list;
  // Two pairs of equal counts, so the result shows both the order by count and that equal entries
  // keep their places: 5, 5, 2, 2 comes from positions 1, 3, 0, 2.
  const uint32_t counts[] = {2, 5, 2, 5};
  for (uint32_t c : counts) {
    MemoryNode n = mem("x", {});
    n.access_count = c;
    list.push_back({n, 0.0f});
  }
  const auto ids = [&] {
    std::vector<MemoryId> v;
    for (const auto& sm : list) v.push_back(sm.memory.id);
    return v;
  };
  const auto before = ids();
  ZorvaDb::apply_order_by(list, query::OrderBy{query::FilterField::Accessed, true});
  EXPECT_EQ(ids(), (std::vector<MemoryId>{before[1], before[3], before[0], before[2]}));
  // The contents are all equal, so ordering by them must leave the previous order as it is.
  ZorvaDb::apply_order_by(list, query::OrderBy{query::FilterField::Content, false});
  EXPECT_EQ(ids(), (std::vector<MemoryId>{before[1], before[3], before[0], before[2]}));
}

TEST(ZqlEntityBoost, RaisesDerivedTargetsOfTaggedEntities) {
  TempDir tmp;
  CognitiveConfig config = plain_config();
  config.entity_boost_enabled = true;
  config.decay_in_recall = false;
  auto db = open_db(tmp.path(), config);
  MemoryNode entity = mem("Garden entity", {}, {"entity:garden"});
  MemoryNode target = mem("watering", {});
  MemoryNode other = mem("unrelated", {});
  for (auto* n : {&entity, &target, &other}) ASSERT_TRUE(db->store(*n).has_value());
  ASSERT_TRUE(db->relate(edge(entity.id, target.id, EdgeType::Derived)).has_value());
  // Starts in descending order with the target second. The boost of 0.15 lifts it from 0.4 to
  // 0.55, past the unrelated memory's 0.5, so the list has to be sorted again.
  std::vector<context::ScoredMemory> list = {{other, 0.5f}, {target, 0.4f}, {entity, 0.3f}};
  // The word GARDEN has to match the tag "entity:garden" in spite of its case and the comma behind
  // it. The boost goes to the target of the Derived edge; the entity itself keeps its 0.3.
  db->apply_entity_boost(list, "My GARDEN, a b");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].memory.id, target.id);
  EXPECT_EQ(list[0].score, 0.4f + 0.15f);
  EXPECT_EQ(list[1].score, 0.5f);
  EXPECT_EQ(list[2].score, 0.3f);
}

}  // namespace
}  // namespace zorvadb
