#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <unordered_map>

#include <gtest/gtest.h>

#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/graph/manager.h"
#include "zorvadb/testing/fault_env.h"
#include "zorvadb/util/clock.h"

namespace zorvadb {
namespace {

using consolidation::ArchivalDecision;
using testing::TempDir;

constexpr uint64_t kDay = 86400000000ULL;

CognitiveConfig plain() {
  CognitiveConfig c = CognitiveConfig::defaults();
  c.paraphrase_dedup = false;
  c.standing_rule_dedup = false;
  c.write_inference_on_store = false;
  return c;
}

std::unique_ptr<ZorvaDb> open_db(const std::string& dir, CognitiveConfig c = plain()) {
  auto db = ZorvaDb::open_with_config(dir, std::move(c));
  EXPECT_TRUE(db.has_value());
  return std::move(*db);
}

// A memory last used `days` ago (created then too).
MemoryNode aged(MemoryType type, uint64_t age_us, uint32_t access_count, float salience,
                std::vector<float> embedding = {}) {
  MemoryNode n = MemoryNode::create(AgentId::nil(), type, "old memory", std::move(embedding));
  const uint64_t now = util::now_micros();
  n.created_at = now - age_us;
  n.accessed_at = n.created_at;
  n.access_count = access_count;
  n.salience = salience;
  return n;
}

TEST(Maintenance, ArchivalOnlyOnHundredthTurns) {
  struct Case {
    uint64_t turn;
    bool archival_enabled;
    bool forgotten;
  } cases[] = {
      {0, true, false}, {50, true, false}, {150, true, false}, {99, true, false},
      {100, true, true}, {200, true, true}, {100, false, false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    CognitiveConfig config = plain();
    config.archival_enabled = c.archival_enabled;
    auto db = open_db(tmp.path(), config);
    MemoryNode faded = aged(MemoryType::Episodic, 31 * kDay, 1, 0.5f);
    MemoryNode semantic = aged(MemoryType::Semantic, 31 * kDay, 1, 0.5f);
    MemoryNode fresh = aged(MemoryType::Episodic, 0, 1, 1.0f);
    for (auto* n : {&faded, &semantic, &fresh}) ASSERT_TRUE(db->store(*n).has_value());
    db->maybe_run_maintenance(c.turn);
    EXPECT_EQ(!db->get_memory(faded.id).has_value(), c.forgotten) << c.turn;
    EXPECT_TRUE(db->get_memory(semantic.id).has_value()) << c.turn;
    EXPECT_TRUE(db->get_memory(fresh.id).has_value()) << c.turn;
  }
}

TEST(Maintenance, ArchivalVerdicts) {
  TempDir tmp;
  auto db = open_db(tmp.path());
  struct Case {
    const char* name;
    MemoryNode n;
    ArchivalDecision want;
  } cases[] = {
      // 0.5 after 31 days of a 7-day half-life is about 0.023; each access adds
      // 0.1 * ln(1 + count).
      {"old, faded, unused", aged(MemoryType::Episodic, 31 * kDay, 0, 0.5f), ArchivalDecision::Delete},
      {"old, faded, one access", aged(MemoryType::Episodic, 31 * kDay, 1, 0.5f), ArchivalDecision::Archive},
      {"old, faded, used", aged(MemoryType::Episodic, 31 * kDay, 5, 0.0f), ArchivalDecision::Keep},
      {"eight days, faded", aged(MemoryType::Episodic, 8 * kDay, 0, 0.1f), ArchivalDecision::Archive},
      {"eight days, still salient", aged(MemoryType::Episodic, 8 * kDay, 1, 0.3f), ArchivalDecision::Keep},
      {"fresh", aged(MemoryType::Episodic, kDay, 0, 1.0f), ArchivalDecision::Keep},
      {"semantic", aged(MemoryType::Semantic, 31 * kDay, 0, 0.5f), ArchivalDecision::Keep},
  };
  for (const auto& c : cases) ASSERT_TRUE(db->store(c.n).has_value());
  const auto verdicts = db->evaluate_archival_global();
  ASSERT_EQ(verdicts.size(), std::size(cases));
  for (const auto& c : cases) {
    for (const auto& [id, d] : verdicts) {
      if (id == c.n.id) {
        EXPECT_EQ(d, c.want) << c.name;
      }
    }
  }
}

TEST(Maintenance, ArchivalScanIsTheSameWhateverTheFieldTableHolds) {
  // Enough memories for the unknown ones to be read on several threads.
  // Memory i's verdict depends only on i % 60 and changes along the list,
  // so a record reported against another id shows.
  TempDir tmp;
  std::vector<MemoryNode> nodes;
  for (int i = 0; i < 9000; ++i) {
    nodes.push_back(aged(i % 3 ? MemoryType::Episodic : MemoryType::Semantic,
                         (i % 5) * 8 * kDay, i % 2, 0.1f * static_cast<float>(i % 4)));
  }
  {
    auto db = open_db(tmp.path());
    // In small batches: a batch holds a lock per record it writes.
    for (size_t i = 0; i < nodes.size(); i += 32) {
      const size_t end = std::min(nodes.size(), i + 32);
      ASSERT_TRUE(db->store_batch({nodes.begin() + i, nodes.begin() + end}).has_value());
    }
    ASSERT_TRUE(db->close().has_value());
  }
  const auto ids_of = [](const auto& verdicts) {
    std::vector<MemoryId> ids;
    for (const auto& [id, d] : verdicts) ids.push_back(id);
    return ids;
  };
  // Without the field file close wrote, nothing is known after an open.
  const auto without_field_file = [&] {
    ASSERT_TRUE(std::filesystem::remove(std::filesystem::path(tmp.path()) / "fields.bin"));
  };
  std::vector<std::pair<MemoryId, ArchivalDecision>> unknown;
  {
    // Nothing known after an open: every record is read.
    without_field_file();
    auto db = open_db(tmp.path());
    unknown = db->evaluate_archival_global();
    EXPECT_EQ(ids_of(unknown), db->memory_ids());
    // All known now, from that scan.
    EXPECT_EQ(db->evaluate_archival_global(), unknown);
    ASSERT_TRUE(db->close().has_value());
  }
  std::unordered_map<MemoryId, ArchivalDecision> verdict(unknown.begin(), unknown.end());
  ASSERT_EQ(verdict.size(), nodes.size());
  std::set<ArchivalDecision> kinds;
  for (size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(verdict[nodes[i].id], verdict[nodes[i % 60].id]) << i;
    kinds.insert(verdict[nodes[i].id]);
  }
  EXPECT_EQ(kinds.size(), 3u);
  {
    // Everything known from the field file.
    auto db = open_db(tmp.path());
    EXPECT_EQ(db->evaluate_archival_global(), unknown);
    ASSERT_TRUE(db->close().has_value());
  }
  // A scattered part known (as recall leaves it), the rest read.
  without_field_file();
  auto db = open_db(tmp.path());
  for (size_t i = 0; i < nodes.size(); i += 7) ASSERT_TRUE(db->get_memory(nodes[i].id).has_value());
  EXPECT_EQ(db->evaluate_archival_global(), unknown);
}

TEST(Maintenance, MaintenanceIsTheSameWhateverTheFieldTableHolds) {
  // Consolidation candidates (members in scan order) and what archival
  // forgets must not depend on how much of the field table a session has
  // filled: nothing after an open, a scattered part, everything, or
  // everything from the field file of the last close; and everything after
  // a store and a forget moved slots around.
  TempDir base;
  std::vector<MemoryNode> nodes;
  for (int i = 0; i < 600; ++i) {
    // Four directions with a little spread, so clusters form; ages,
    // salience and use vary so that every verdict occurs.
    std::vector<float> v(4, 0.05f * static_cast<float>(i % 3));
    v[i % 4] = 1.0f;
    nodes.push_back(aged(i % 5 ? MemoryType::Episodic : MemoryType::Semantic,
                         (1 + i % 5) * 8 * kDay, i % 6, 0.1f * static_cast<float>(i % 4), v));
  }
  {
    auto db = open_db(base.path());
    for (size_t i = 0; i < nodes.size(); i += 32) {
      const size_t end = std::min(nodes.size(), i + 32);
      ASSERT_TRUE(db->store_batch({nodes.begin() + i, nodes.begin() + end}).has_value());
    }
    ASSERT_TRUE(db->close().has_value());
  }
  struct Outcome {
    std::vector<consolidation::ConsolidationCandidate> candidates;
    std::vector<MemoryId> left;
    bool operator==(const Outcome&) const = default;
  };
  struct Case {
    const char* name;
    void (*prepare)(ZorvaDb&, const std::vector<MemoryNode>&);
    bool field_file;
  } cases[] = {
      {"nothing known", [](ZorvaDb&, const std::vector<MemoryNode>&) {}, false},
      {"every seventh known",
       [](ZorvaDb& db, const std::vector<MemoryNode>& n) {
         for (size_t i = 0; i < n.size(); i += 7) ASSERT_TRUE(db.get_memory(n[i].id).has_value());
       }, false},
      {"everything known", [](ZorvaDb& db, const std::vector<MemoryNode>&) {
         (void)db.evaluate_archival_global();
       }, false},
      {"everything from the field file", [](ZorvaDb&, const std::vector<MemoryNode>&) {}, true},
  };
  std::optional<Outcome> first;
  size_t forgotten = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::filesystem::copy(base.path(), tmp.path(), std::filesystem::copy_options::recursive |
                                                       std::filesystem::copy_options::overwrite_existing);
    if (!c.field_file) {
      ASSERT_TRUE(std::filesystem::remove(std::filesystem::path(tmp.path()) / "fields.bin"));
    }
    auto db = open_db(tmp.path());
    c.prepare(*db, nodes);
    Outcome o;
    o.candidates = db->find_consolidation_candidates(2, 0.85f);
    const auto verdicts = db->evaluate_archival_global();
    db->maybe_run_maintenance(100);
    o.left = db->memory_ids();
    if (!first.has_value()) {
      first = o;
      forgotten = nodes.size() - o.left.size();
      // Enough of both that their order counts.
      EXPECT_GE(o.candidates.size(), 2u);
      EXPECT_GE(forgotten, 2u);
      size_t not_kept = 0;
      for (const auto& [id, d] : verdicts) not_kept += d != ArchivalDecision::Keep;
      EXPECT_EQ(not_kept, forgotten);
    } else {
      EXPECT_EQ(o, *first);
    }
  }
  // A store and a forget on a fully known table, against the verdicts of
  // the same session.
  TempDir tmp;
  std::filesystem::copy(base.path(), tmp.path(), std::filesystem::copy_options::recursive |
                                                     std::filesystem::copy_options::overwrite_existing);
  auto db = open_db(tmp.path());
  (void)db->evaluate_archival_global();
  ASSERT_TRUE(db->store(aged(MemoryType::Episodic, 40 * kDay, 0, 0.0f, {1, 0, 0, 0})).has_value());
  ASSERT_TRUE(db->forget(nodes[1].id).has_value());
  std::set<MemoryId> keep;
  for (const auto& [id, d] : db->evaluate_archival_global()) {
    if (d == ArchivalDecision::Keep) keep.insert(id);
  }
  db->maybe_run_maintenance(100);
  const auto left = db->memory_ids();
  EXPECT_EQ(std::set<MemoryId>(left.begin(), left.end()), keep);
}

TEST(Maintenance, ConsolidateClusterRefusals) {
  TempDir tmp;
  auto db = open_db(tmp.path());
  MemoryNode a = aged(MemoryType::Episodic, 2 * kDay, 3, 1.0f, {1, 0});
  MemoryNode b = aged(MemoryType::Episodic, 2 * kDay, 3, 1.0f, {1, 0});
  b.user_id = UserId::generate();
  MemoryNode c = aged(MemoryType::Episodic, 2 * kDay, 3, 1.0f, {1, 0});
  c.agent_id = AgentId::generate();
  c.user_id = UserId::generate();
  for (auto* n : {&a, &b, &c}) ASSERT_TRUE(db->store(*n).has_value());
  struct Case {
    std::vector<MemoryId> ids;
    std::string want;
  } cases[] = {
      {{a.id}, "query error: consolidation requires at least 2 memories"},
      {{MemoryId::generate(), MemoryId::generate()},
       "query error: consolidation requires at least 2 memories"},
      {{a.id, b.id}, "query error: consolidation cluster mixes users; refusing to merge across owners"},
      {{a.id, c.id}, "query error: consolidation cluster mixes agents; refusing to merge across owners"},
  };
  for (const auto& cs : cases) {
    auto r = db->consolidate_cluster(cs.ids);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), cs.want);
  }
}

TEST(Maintenance, ConsolidationOnTwoHundredthTurnKeepsTheCluster) {
  TempDir tmp;
  MemoryNode a = aged(MemoryType::Episodic, 2 * kDay, 3, 1.0f, {1, 0, 0});
  a.content = "The build uses ninja";
  MemoryNode b = aged(MemoryType::Episodic, 2 * kDay, 4, 1.0f, {1, 0.01f, 0});
  b.content = "the build uses Ninja";
  {
    auto db = open_db(tmp.path());  // without deduplication: both stored
    ASSERT_TRUE(db->store(a).has_value());
    ASSERT_TRUE(db->store(b).has_value());
    ASSERT_TRUE(db->close().has_value());
  }
  // With paraphrase deduplication on, the merged memory is a paraphrase of
  // its own sources; it must be written all the same.
  CognitiveConfig config = CognitiveConfig::defaults();
  config.write_inference_on_store = false;
  auto db = open_db(tmp.path(), config);
  db->maybe_run_maintenance(100);
  EXPECT_EQ(db->memory_ids().size(), 2u);
  db->maybe_run_maintenance(200);
  ASSERT_EQ(db->memory_ids().size(), 3u);
  MemoryId merged;
  for (const auto& id : db->memory_ids()) {
    if (id != a.id && id != b.id) merged = id;
  }
  auto m = db->get_memory(merged);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->memory_type, MemoryType::Semantic);
  EXPECT_TRUE(db->get_memory(a.id)->valid_until.has_value());
  EXPECT_TRUE(db->get_memory(b.id)->valid_until.has_value());
  EXPECT_EQ(db->graph().read_graph()->outgoing(merged).size(), 2u);
  // Recall now finds the merged memory in place of the ended sources.
  auto hits = db->recall_similar(std::vector<float>{1, 0, 0}, 3);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].first, merged);
}

TEST(Maintenance, EnrichmentTrigger) {
  TempDir tmp;
  CognitiveConfig config = plain();
  config.enrichment_auto_trigger = true;
  auto db = open_db(tmp.path(), config);
  db->maybe_run_maintenance(49);
  EXPECT_FALSE(db->needs_enrichment());
  db->maybe_run_maintenance(50);
  EXPECT_TRUE(db->needs_enrichment());
  db->mark_enrichment_complete(50);
  db->maybe_run_maintenance(99);
  EXPECT_FALSE(db->needs_enrichment());
  db->maybe_run_maintenance(100);
  EXPECT_TRUE(db->needs_enrichment());

  TempDir tmp2;
  config.enrichment_interval_turns = 0;
  auto never = open_db(tmp2.path(), config);
  never->maybe_run_maintenance(500);
  EXPECT_FALSE(never->needs_enrichment());
}

}  // namespace
}  // namespace zorvadb
