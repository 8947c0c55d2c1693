#include "zorvadb/engine/record_cache.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/storage/engine.h"
#include "zorvadb/testing/fault_env.h"

namespace zorvadb {
namespace {

using testing::TempDir;

MemoryNode node_with(std::string content, std::vector<std::string> tags = {}) {
  MemoryNode n = MemoryNode::create(AgentId::generate(), MemoryType::Episodic, std::move(content),
                                    std::vector<float>(16, 0.25f));
  n.tags = std::move(tags);
  return n;
}

// ---- The cache on its own --------------------------------------------------

TEST(RecordCache, AnswersOnlyForThePageItWasFilledFrom) {
  RecordCache cache;
  const MemoryNode n = node_with("on page seven", {"a", "scope:project:x", "scope:always"});
  cache.put(n, 7);
  EXPECT_EQ(cache.record(n.id, 7), n);
  EXPECT_FALSE(cache.record(n.id, 8).has_value());
  std::vector<std::string> projects;
  EXPECT_TRUE(cache.with_fields(n.id, 7, [&](const RecordFields& f) { projects = f.project_tags; }));
  EXPECT_EQ(projects, std::vector<std::string>{"scope:project:x"});
  EXPECT_FALSE(cache.with_fields(n.id, 8, [](const RecordFields&) {}));
  // The batch lookup judges each item as with_fields does, in item order.
  const std::vector<std::pair<MemoryId, PageId>> items = {
      {n.id, 7}, {n.id, 8}, {MemoryId::generate(), 7}, {n.id, 7}};
  std::vector<std::pair<size_t, bool>> seen;
  cache.with_fields_each(items, [&](size_t k, const RecordFields* f) {
    seen.emplace_back(k, f != nullptr);
    if (f != nullptr) {
      EXPECT_EQ(f->project_tags, projects);
    }
  });
  EXPECT_EQ(seen, (std::vector<std::pair<size_t, bool>>{{0, true}, {1, false}, {2, false}, {3, true}}));
}

TEST(RecordCache, OfferAfterAWriteIsRefused) {
  // A reader that decoded before a write must not put back what it read.
  struct Case {
    const char* name;
    void (*write)(RecordCache&, const MemoryNode& newer);
    bool newer_held;
  };
  const Case cases[] = {
      {"put", [](RecordCache& c, const MemoryNode& n) { c.put(n, 1); }, true},
      {"erase", [](RecordCache& c, const MemoryNode& n) { c.erase(n.id); }, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RecordCache cache;
    const MemoryNode older = node_with("older");
    MemoryNode newer = older;
    newer.content = "newer";
    const uint64_t stamp = cache.stamp();
    tc.write(cache, newer);
    cache.offer(older, 1, stamp);
    cache.offer_fields(older, 1, stamp);
    auto held = cache.record(older.id, 1);
    EXPECT_EQ(held.has_value(), tc.newer_held);
    if (held.has_value()) {
      EXPECT_EQ(held->content, "newer");
    }
    // A fresh stamp is accepted again.
    cache.offer(older, 1, cache.stamp());
    EXPECT_EQ(cache.record(older.id, 1), older);
  }
}

TEST(RecordCache, RecordsWithoutTheirVectorAnswerOnlyReadersThatNeedNone) {
  RecordCache cache;
  const MemoryNode whole = node_with("whole");
  MemoryNode partial = node_with("partial");
  partial.embedding.clear();
  cache.put(whole, 1);
  cache.offer_without_embedding(partial, 2, cache.stamp());
  EXPECT_EQ(cache.record(whole.id, 1), whole);
  EXPECT_EQ(cache.record_without_embedding(whole.id, 1), whole);  // a whole one serves both
  EXPECT_FALSE(cache.record(partial.id, 2).has_value());
  EXPECT_EQ(cache.record_without_embedding(partial.id, 2), partial);
  EXPECT_FALSE(cache.record_without_embedding(partial.id, 3).has_value());
  EXPECT_TRUE(cache.record_without_embedding(whole.id, 1).has_value());
  EXPECT_TRUE(cache.record_without_embedding(partial.id, 2).has_value());
  EXPECT_FALSE(cache.record_without_embedding(partial.id, 3).has_value());
  EXPECT_EQ(cache.record_count(), 2u);

  // Offered without its vector, a record held whole stays whole; a fields
  // offer keeps what is held; a whole offer replaces a partial one.
  MemoryNode stripped = whole;
  stripped.embedding.clear();
  cache.offer_without_embedding(stripped, 1, cache.stamp());
  EXPECT_EQ(cache.record(whole.id, 1), whole);
  cache.offer_fields(partial, 2, cache.stamp());
  EXPECT_EQ(cache.record_without_embedding(partial.id, 2), partial);
  MemoryNode completed = partial;
  completed.embedding = {1.0f, 2.0f};
  cache.offer(completed, 2, cache.stamp());
  EXPECT_EQ(cache.record(partial.id, 2), completed);

  // The batch lookup says which items hold a record.
  const MemoryNode fields_only = node_with("fields");
  cache.offer_fields(fields_only, 4, cache.stamp());
  const std::vector<std::pair<MemoryId, PageId>> items = {
      {whole.id, 1}, {partial.id, 2}, {fields_only.id, 4}, {whole.id, 9}};
  std::vector<std::pair<bool, bool>> seen;  // (fields known, record held)
  cache.with_fields_held_each(items, [&](size_t, const RecordFields* f, bool held) {
    seen.emplace_back(f != nullptr, held);
  });
  EXPECT_EQ(seen, (std::vector<std::pair<bool, bool>>{
                      {true, true}, {true, true}, {true, false}, {false, false}}));

  // A decode that a write overtook is refused, as for whole records.
  const uint64_t stamp = cache.stamp();
  cache.erase(partial.id);
  cache.offer_without_embedding(partial, 2, stamp);
  EXPECT_FALSE(cache.record_without_embedding(partial.id, 2).has_value());
}

TEST(RecordCache, StaysWithinItsBudgetEvictingTheLeastRecentlyUsed) {
  const MemoryNode probe = node_with(std::string(1000, 'x'));
  RecordCache sizing(size_t{1} << 30);
  sizing.put(probe, 1);
  const size_t one = sizing.record_bytes();
  ASSERT_GT(one, 1000u);

  RecordCache cache(3 * one + one / 2);
  std::vector<MemoryNode> nodes;
  for (int i = 0; i < 4; ++i) nodes.push_back(node_with(std::string(1000, 'a' + i)));
  for (int i = 0; i < 3; ++i) cache.put(nodes[i], i + 1);
  ASSERT_TRUE(cache.record(nodes[0].id, 1).has_value());  // now the most recent
  cache.put(nodes[3], 4);
  EXPECT_LE(cache.record_bytes(), 3 * one + one / 2);
  EXPECT_EQ(cache.record_count(), 3u);
  EXPECT_TRUE(cache.record(nodes[0].id, 1).has_value());
  EXPECT_FALSE(cache.record(nodes[1].id, 2).has_value());
  // The evicted record's fields stay known.
  EXPECT_TRUE(cache.with_fields(nodes[1].id, 2, [](const RecordFields&) {}));
  EXPECT_EQ(cache.field_count(), 4u);

  // Fields-only offers never hold a record, and a record over the whole
  // budget keeps only its fields.
  const MemoryNode scanned = node_with("scanned");
  cache.offer_fields(scanned, 9, cache.stamp());
  EXPECT_FALSE(cache.record(scanned.id, 9).has_value());
  const MemoryNode huge = node_with(std::string(4 * one, 'h'));
  cache.put(huge, 10);
  EXPECT_FALSE(cache.record(huge.id, 10).has_value());
  EXPECT_TRUE(cache.with_fields(huge.id, 10, [](const RecordFields&) {}));
  EXPECT_EQ(cache.record_count(), 3u);
}

TEST(RecordCache, ScanTableHoldsOneSlotPerKnownIdWithItsFields) {
  // Puts, offers, rewrites and erases in a seeded order, against a plain
  // map of what each id was last written with: an erase moves the last
  // slot, so a slot left pointing at the wrong place shows on a later one.
  RecordCache cache;
  std::vector<MemoryNode> nodes;
  for (int i = 0; i < 40; ++i) nodes.push_back(node_with("n" + std::to_string(i)));
  std::map<MemoryId, std::pair<PageId, MemoryNode>> want;
  uint32_t seed = 7;
  for (int step = 0; step < 2000; ++step) {
    seed = seed * 1103515245u + 12345u;
    MemoryNode n = nodes[(seed >> 8) % nodes.size()];
    const PageId page = (seed >> 4) % 5;
    n.access_count = static_cast<uint32_t>(step);
    n.salience = static_cast<float>(step % 10) / 10.0f;
    n.created_at = 1000 + step;
    n.accessed_at = 2000 + step;
    n.memory_type = step % 3 ? MemoryType::Episodic : MemoryType::Semantic;
    // Some versions carry a validity window or project tags, most none, so
    // an id keeps and drops them across rewrites.
    n.valid_from = step % 5 == 0 ? std::optional<uint64_t>(3000 + step) : std::nullopt;
    n.valid_until = step % 7 == 0 ? std::optional<uint64_t>(4000 + step) : std::nullopt;
    n.tags = step % 3 == 0 ? std::vector<std::string>{"a", "scope:project:p" + std::to_string(step)}
                           : std::vector<std::string>{"a"};
    switch ((seed >> 16) % 4) {
      case 0: cache.erase(n.id); want.erase(n.id); break;
      case 1: {
        // A read gives back what was last written, if anything was.
        auto it = want.find(n.id);
        if (it != want.end()) {
          cache.offer_fields(it->second.second, it->second.first, cache.stamp());
        } else {
          cache.offer_fields(n, page, cache.stamp());
          want.emplace(n.id, std::pair{page, n});
        }
        break;
      }
      default: cache.put(n, page); want.insert_or_assign(n.id, std::pair{page, n}); break;
    }
    if (step % 97 != 0) continue;
    std::map<MemoryId, ScanFields> seen;
    cache.with_scan_fields([&](std::span<const ScanFields> slots, const ScanSince&) {
      for (const ScanFields& f : slots) EXPECT_TRUE(seen.emplace(f.id, f).second) << step;
      return false;
    });
    ASSERT_EQ(seen.size(), want.size()) << step;
    ASSERT_EQ(cache.field_count(), want.size()) << step;
    for (const auto& [id, w] : want) {
      const auto& [page, m] = w;
      const ScanFields& f = seen.at(id);
      EXPECT_EQ(f.page, page) << step;
      EXPECT_EQ(f.access_count, m.access_count) << step;
      EXPECT_EQ(f.salience, m.salience) << step;
      EXPECT_EQ(f.created_at, m.created_at) << step;
      EXPECT_EQ(f.accessed_at, m.accessed_at) << step;
      EXPECT_EQ(f.memory_type, m.memory_type) << step;
      const RecordFields expect = RecordFields::of(m);
      EXPECT_TRUE(cache.with_fields(id, page, [&](const RecordFields& got) {
        EXPECT_EQ(got.valid_from, expect.valid_from) << step;
        EXPECT_EQ(got.valid_until, expect.valid_until) << step;
        EXPECT_EQ(got.project_tags, expect.project_tags) << step;
        EXPECT_EQ(got.created_at, expect.created_at) << step;
      })) << step;
    }
    // The same through one pass over every id, and nothing for a wrong page.
    std::vector<std::pair<MemoryId, PageId>> items;
    for (const auto& [id, w] : want) items.emplace_back(id, w.first);
    items.emplace_back(nodes[0].id, PageId{99});
    cache.with_fields_each(items, [&](size_t k, const RecordFields* got) {
      if (k + 1 == items.size()) {
        EXPECT_EQ(got, nullptr) << step;
        return;
      }
      ASSERT_NE(got, nullptr) << step;
      const RecordFields expect = RecordFields::of(want.at(items[k].first).second);
      EXPECT_EQ(got->project_tags, expect.project_tags) << step;
      EXPECT_EQ(got->valid_from, expect.valid_from) << step;
      EXPECT_EQ(got->salience, expect.salience) << step;
    });
  }
}

TEST(RecordCache, AScanThatMatchedIsToldTheSlotsWrittenSince) {
  // After a call that matched, the next is told which slots were put or
  // offered since (an erased one is simply gone); past the list's room, or
  // after slots were adopted, it is told nothing matched.
  using Ids = std::vector<MemoryId>;
  struct Case {
    const char* name;
    std::function<Ids(RecordCache&, const MemoryNode& known, const MemoryNode& other)> between;
    bool matched;
  } cases[] = {
      {"nothing", [](RecordCache&, const MemoryNode&, const MemoryNode&) { return Ids{}; }, true},
      {"re-read", [](RecordCache& c, const MemoryNode& k, const MemoryNode&) {
         c.offer_fields(k, 1, c.stamp());
         return Ids{k.id};
       }, true},
      {"put", [](RecordCache& c, const MemoryNode& k, const MemoryNode&) {
         c.put(k, 1);
         c.put(k, 3);
         return Ids{k.id};
       }, true},
      {"new slot", [](RecordCache& c, const MemoryNode&, const MemoryNode& o) {
         c.offer_fields(o, 2, c.stamp());
         return Ids{o.id};
       }, true},
      {"put then erase", [](RecordCache& c, const MemoryNode& k, const MemoryNode&) {
         c.put(k, 4);
         c.erase(k.id);
         return Ids{};
       }, true},
      {"more puts than the list holds", [](RecordCache& c, const MemoryNode& k, const MemoryNode&) {
         for (int i = 0; i < 5000; ++i) c.put(k, 1);
         return Ids{};
       }, false},
      {"adopted", [](RecordCache& c, const MemoryNode&, const MemoryNode& o) {
         FieldEntry e;
         e.slot.id = o.id;
         e.slot.page = 2;
         c.await_adoption();
         EXPECT_EQ(c.adopt(std::span(&e, 1), [](const ScanFields&) { return true; }), 1u);
         return Ids{};
       }, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RecordCache cache;
    const MemoryNode known = node_with("known"), other = node_with("other");
    cache.offer_fields(known, 1, cache.stamp());
    // Whether the call was told of a match, and the ids of the slots it was
    // told of.
    const auto scan = [&](bool matches) {
      std::pair<bool, Ids> seen;
      cache.with_scan_fields([&](std::span<const ScanFields> slots, const ScanSince& since) {
        seen.first = since.matched;
        for (uint32_t at : since.changed) seen.second.push_back(slots[at].id);
        return matches;
      });
      return seen;
    };
    EXPECT_FALSE(scan(false).first);
    EXPECT_FALSE(scan(true).first);  // the one before did not match
    const Ids written = tc.between(cache, known, other);
    const auto [matched, changed] = scan(true);
    EXPECT_EQ(matched, tc.matched);
    EXPECT_EQ(changed, written);
    EXPECT_TRUE(scan(true).second.empty());  // told once
  }
}

TEST(RecordCache, AdoptFillsOnlyIdsNoWriteTouchedOnceWhileAwaited) {
  const MemoryNode written = node_with("written"), erased = node_with("erased"),
                   fresh = node_with("fresh"), refused = node_with("refused");
  auto entry = [](const MemoryNode& m, PageId page) {
    FieldEntry e;
    e.slot.id = m.id;
    e.slot.page = page;
    e.slot.agent_id = AgentId::generate();  // unlike the node's
    e.valid_until = 42;
    return e;
  };
  const std::vector<FieldEntry> entries = {entry(written, 7), entry(erased, 8), entry(fresh, 9),
                                           entry(refused, 10)};
  const auto keep = [&](const ScanFields& s) { return s.id != refused.id; };
  {
    RecordCache cache;
    EXPECT_EQ(cache.adopt(entries, keep), 0u);  // not awaited
    cache.await_adoption();
    cache.put(written, 1);
    cache.erase(erased.id);  // a rewrite that failed, or a forget
    EXPECT_EQ(cache.adopt(entries, keep), 1u);
    EXPECT_EQ(cache.field_count(), 2u);
    // The slot written stays as written; the adopted one answers for its
    // page with every field, those kept apart too.
    EXPECT_TRUE(cache.with_fields(written.id, 1, [&](const RecordFields& f) {
      EXPECT_EQ(f.agent_id, written.agent_id);
    }));
    EXPECT_TRUE(cache.with_fields(fresh.id, 9, [&](const RecordFields& f) {
      EXPECT_EQ(f.agent_id, entries[2].slot.agent_id);
      EXPECT_EQ(f.valid_until, std::optional<uint64_t>(42));
    }));
    EXPECT_FALSE(cache.with_fields(erased.id, 8, [](const RecordFields&) {}));
    EXPECT_EQ(cache.adopt(entries, keep), 0u);  // once
  }
  {
    // More erases than are noted: nothing is adopted.
    RecordCache cache;
    cache.await_adoption();
    for (int i = 0; i < 5000; ++i) cache.erase(MemoryId::generate());
    EXPECT_EQ(cache.adopt(entries, keep), 0u);
    // Nor after the wait was ended.
    cache.await_adoption();
    cache.end_adoption();
    EXPECT_EQ(cache.adopt(entries, keep), 0u);
    EXPECT_EQ(cache.field_count(), 0u);
  }
}

// ---- The engine with the cache ---------------------------------------------

CognitiveConfig plain_config() {
  CognitiveConfig c = CognitiveConfig::defaults();
  c.paraphrase_dedup = false;
  c.standing_rule_dedup = false;
  c.write_inference_on_store = false;
  return c;
}

std::unique_ptr<ZorvaDb> open_db(const std::string& dir) {
  auto db = ZorvaDb::open_with_config(dir, plain_config());
  EXPECT_TRUE(db.has_value()) << (db.has_value() ? "" : db.error().to_string());
  return db.has_value() ? std::move(*db) : nullptr;
}

std::vector<float> unit(size_t i, size_t dim = 16) {
  std::vector<float> v(dim, 0.1f);
  v[i % dim] = 1.0f;
  v[(i * 7 + 3) % dim] += 0.5f;
  return v;
}

struct Corpus {
  AgentId agent_a = AgentId::generate(), agent_b = AgentId::generate();
  UserId user = UserId::generate();
  uint64_t now = 0;
  std::vector<MemoryId> ids;
};

// Memories of two agents and a nil owner, some expired or not yet valid,
// tagged for two projects, with varied salience and access history.
Corpus fill(ZorvaDb& db) {
  Corpus c;
  c.now = MemoryNode::create(AgentId::nil(), MemoryType::Semantic, "", {}).created_at;
  for (size_t i = 0; i < 60; ++i) {
    const AgentId agent = i % 5 == 0 ? AgentId::nil() : (i % 2 ? c.agent_a : c.agent_b);
    MemoryNode n = MemoryNode::create(agent, MemoryType::Semantic, fmt::format("memory {}", i),
                                      unit(i));
    if (i % 3 == 0) n.user_id = c.user;
    n.salience = 0.2f + 0.01f * static_cast<float>(i);
    n.access_count = static_cast<uint32_t>(i % 4);
    n.accessed_at = c.now - i * 3'600'000'000ULL;
    if (i % 7 == 0) n.valid_until = c.now - 1;
    if (i % 11 == 0) n.valid_from = c.now + 1'000'000;
    if (i % 4 == 0) n.tags = {"scope:project:red"};
    if (i % 6 == 0) n.tags.push_back("scope:project:blue");
    n.attributes["n"] = AttributeValue::of_integer(static_cast<int64_t>(i));
    if (i % 2) n.context = "ctx";
    // Old memories for archival and consolidation to judge.
    if (i % 4 == 3) {
      n.memory_type = MemoryType::Episodic;
      n.created_at = n.accessed_at = c.now - i * 5 * 86'400'000'000ULL;
      n.access_count = i % 8 == 3 ? 0 : 3;  // faded, or used enough to merge
    }
    c.ids.push_back(n.id);
    EXPECT_TRUE(db.store(std::move(n)).has_value());
  }
  return c;
}

std::vector<ScoredIds> recall_all(ZorvaDb& db, const Corpus& c) {
  std::vector<RecallFilter> filters(5);
  filters[1].agent_id = c.agent_a;
  filters[2].user_id = c.user;
  filters[3].project = "red";
  filters[4].agent_id = c.agent_b;
  filters[4].project = "blue";
  std::vector<ScoredIds> out;
  for (size_t q = 0; q < 16; ++q) {
    for (const auto& f : filters) {
      auto hits = db.recall_hybrid_scoped_at_mode(unit(q), std::nullopt, 8, c.now, f);
      EXPECT_TRUE(hits.has_value());
      out.push_back(hits.value_or(ScoredIds{}));
    }
  }
  return out;
}

// What the maintenance scans make of the store: archival verdicts and
// consolidation clusters.
struct Maintenance {
  std::vector<std::pair<MemoryId, consolidation::ArchivalDecision>> archival;
  std::vector<std::vector<MemoryId>> clusters;
  bool operator==(const Maintenance&) const = default;
};

Maintenance maintenance_of(ZorvaDb& db) {
  Maintenance m;
  m.archival = db.evaluate_archival_global();
  for (const auto& c : db.find_consolidation_candidates(2, 0.5f)) m.clusters.push_back(c.memory_ids);
  return m;
}

TEST(RecordCacheEngine, RecallAndReadsAreTheSameWarmAndCold) {
  TempDir dir;
  std::vector<ScoredIds> written, warm;
  Maintenance before;
  Corpus c;
  {
    auto db = open_db(dir.path());
    ASSERT_NE(db, nullptr);
    c = fill(*db);
    written = recall_all(*db, c);  // every field known from the writes
    warm = recall_all(*db, c);
    before = maintenance_of(*db);
    ASSERT_TRUE(db->close().has_value());
  }
  {
    // Maintenance first: the fields of every record read in one pass (the
    // field file close wrote taken away).
    ASSERT_TRUE(std::filesystem::remove(std::filesystem::path(dir.path()) / "fields.bin"));
    auto db = open_db(dir.path());
    ASSERT_NE(db, nullptr);
    const Maintenance cold = maintenance_of(*db);
    EXPECT_EQ(maintenance_of(*db), cold);  // now from the field table
    auto sorted = [](auto v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    EXPECT_EQ(sorted(cold.archival), sorted(before.archival));
    EXPECT_EQ(cold.clusters.size(), before.clusters.size());
    EXPECT_FALSE(cold.clusters.empty());
    size_t judged = 0;
    for (const auto& [id, d] : cold.archival) judged += d != consolidation::ArchivalDecision::Keep;
    EXPECT_GT(judged, 0u);
    EXPECT_EQ(recall_all(*db, c), warm);
  }
  auto db = open_db(dir.path());  // nothing cached: every candidate decoded
  ASSERT_NE(db, nullptr);
  const auto cold = recall_all(*db, c);
  const auto rewarmed = recall_all(*db, c);
  EXPECT_EQ(written, cold);
  EXPECT_EQ(warm, cold);
  EXPECT_EQ(rewarmed, cold);
  // A cached read equals the record decoded from its page.
  for (const auto& [id, page] : db->storage().scan_all_memories()) {
    auto decoded = db->storage().load_memory(page);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(db->get_memory(id), *decoded);
  }
}

TEST(RecordCacheEngine, UpdatesAndForgetsAreSeenByReadsRecallAndArchival) {
  TempDir dir;
  auto db = open_db(dir.path());
  ASSERT_NE(db, nullptr);
  const AgentId agent = AgentId::generate(), other = AgentId::generate();
  MemoryNode n = MemoryNode::create(agent, MemoryType::Episodic, "the cache keeps me", unit(1));
  const MemoryId id = n.id;
  ASSERT_TRUE(db->store(n).has_value());
  RecallFilter mine;
  mine.agent_id = agent;
  auto recalled = [&]() {
    auto hits = db->recall_hybrid_scoped_at_mode(unit(1), std::nullopt, 5, n.created_at, mine);
    EXPECT_TRUE(hits.has_value());
    return hits.has_value() && !hits->empty() && hits->front().first == id;
  };
  ASSERT_TRUE(recalled());
  ASSERT_TRUE(db->get_memory(id).has_value());

  // Through each way a record is rewritten, a change of owner and content.
  n.agent_id = other;
  n.content = "rewritten by update";
  ASSERT_TRUE(db->update_memory(n).has_value());
  EXPECT_EQ(db->get_memory(id)->content, "rewritten by update");
  EXPECT_FALSE(recalled());
  ASSERT_TRUE(db->modify_memory(id, [&](MemoryNode& m) -> Result<> {
                  m.agent_id = agent;
                  m.content = "rewritten by modify";
                  return {};
                }).has_value());
  EXPECT_EQ(db->get_memory(id)->content, "rewritten by modify");
  EXPECT_TRUE(recalled());
  ASSERT_TRUE(db->invalidate_memory(id, n.created_at).has_value());
  EXPECT_FALSE(recalled());
  n.content = "stored again is an update";
  n.valid_until.reset();
  ASSERT_TRUE(db->store(n).has_value());
  EXPECT_EQ(db->get_memory(id)->content, "stored again is an update");

  // An old, faded, never used episodic memory is archived by what the
  // field table knows after the rewrite.
  ASSERT_TRUE(db->modify_memory(id, [](MemoryNode& m) -> Result<> {
                  m.created_at = 1;
                  m.accessed_at = 1;
                  m.salience = 0.0f;
                  return {};
                }).has_value());
  const auto verdicts = db->evaluate_archival_global();
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_NE(verdicts[0].second, consolidation::ArchivalDecision::Keep);

  ASSERT_TRUE(db->forget(id).has_value());
  EXPECT_FALSE(db->get_memory(id).has_value());
  EXPECT_FALSE(recalled());
  EXPECT_TRUE(db->evaluate_archival_global().empty());
}

// Owner passes beside writers that move memories between owners, forget
// and store, starting on the field file of the last close: a pass only
// ever lists ids that were stored at some point, each once; once the
// writers are done it lists exactly what is stored, under its owner.
TEST(RecordCacheEngine, OwnerPassesBesideWritersEndWithWhatIsStored) {
  TempDir dir;
  const AgentId agents[] = {AgentId::generate(), AgentId::generate(), AgentId::generate()};
  std::vector<MemoryNode> nodes;
  {
    auto db = open_db(dir.path());
    ASSERT_NE(db, nullptr);
    for (size_t i = 0; i < 600; ++i) {
      nodes.push_back(MemoryNode::create(agents[i % 3], MemoryType::Semantic,
                                         fmt::format("owned memory {}", i), unit(i)));
      ASSERT_TRUE(db->store(nodes.back()).has_value());
    }
    ASSERT_TRUE(db->close().has_value());
  }
  auto db = open_db(dir.path());
  ASSERT_NE(db, nullptr);
  std::set<MemoryId> ever;
  for (const MemoryNode& n : nodes) ever.insert(n.id);
  std::vector<MemoryNode> added;
  for (size_t i = 0; i < 100; ++i) {
    added.push_back(MemoryNode::create(agents[i % 3], MemoryType::Semantic,
                                       fmt::format("added memory {}", i), unit(i + 600)));
    ever.insert(added.back().id);
  }
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, passes{0};
  auto reader = [&] {
    while (!done.load()) {
      std::set<MemoryId> seen;
      for (const OwnerMemories& o : db->memories_by_owner()) {
        for (const MemoryId& id : o.facts) {
          if (!ever.contains(id) || !seen.insert(id).second) ++bad;
        }
      }
      ++passes;
    }
  };
  // Writer 0 moves every third memory to the next agent; writer 1 forgets
  // every fifth of the others and stores the new ones.
  auto mover = [&] {
    for (size_t i = 0; i < nodes.size(); i += 3) {
      MemoryNode n = nodes[i];
      n.agent_id = agents[(i + 1) % 3];
      if (db->update_memory(n).has_value()) nodes[i].agent_id = n.agent_id;
    }
  };
  std::vector<MemoryId> forgotten;
  auto churn = [&] {
    size_t next = 0;
    for (size_t i = 1; i < nodes.size(); i += 5) {
      if (i % 3 == 0) continue;
      if (db->forget(nodes[i].id).has_value()) forgotten.push_back(nodes[i].id);
      if (next < added.size()) {
        EXPECT_TRUE(db->store(added[next++]).has_value());
      }
    }
    while (next < added.size()) EXPECT_TRUE(db->store(added[next++]).has_value());
  };
  {
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) readers.emplace_back(reader);
    std::thread a(mover), b(churn);
    a.join();
    b.join();
    done = true;
    for (auto& t : readers) t.join();
  }
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(passes.load(), 0);
  std::map<AgentId, std::set<MemoryId>> want;
  const std::set<MemoryId> gone(forgotten.begin(), forgotten.end());
  for (const MemoryNode& n : nodes) {
    if (!gone.contains(n.id)) want[n.agent_id].insert(n.id);
  }
  for (const MemoryNode& n : added) want[n.agent_id].insert(n.id);
  // Twice: the second pass takes the table's match of the first.
  for (int round = 0; round < 2; ++round) {
    std::map<AgentId, std::set<MemoryId>> got;
    for (const OwnerMemories& o : db->memories_by_owner()) {
      got[o.agent].insert(o.facts.begin(), o.facts.end());
    }
    EXPECT_EQ(got, want) << round;
  }
}

}  // namespace
}  // namespace zorvadb
