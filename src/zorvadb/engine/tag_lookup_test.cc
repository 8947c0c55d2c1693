// ids_with_tag_prefix and ids_with_tag: what the tag index names, kept to
// the stored memories, through forgets, tag rewrites, reopening and
// concurrent writers.
#include <atomic>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zorvadb/engine/test_util.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/testing/fault_env.h"

namespace zorvadb {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::TempDir;

std::unique_ptr<ZorvaDb> open_db(const std::string& dir) {
  auto db = ZorvaDb::open_with_config(dir, engine_test::literal_config());
  // error() is read only on failure, since a successful result holds none.
  EXPECT_TRUE(db.has_value()) << (db.has_value() ? "" : db.error().to_string());
  return std::move(*db);
}

// Each call generates a new agent, so the memories of a test have different owners; the lookups
// tested here take no owner and must find them all the same. The vector is left empty.
MemoryNode tagged(std::vector<std::string> tags, std::string text = "m") {
  MemoryNode n = MemoryNode::create(AgentId::generate(), MemoryType::Semantic, std::move(text), {});
  n.tags = std::move(tags);
  return n;
}

TEST(TagLookup, Prefixes) {
  TempDir tmp;
  auto db = open_db(tmp.path());
  MemoryNode plain = tagged({});
  MemoryNode person = tagged({"entity_type:person", "entity_name:Talvi"});
  MemoryNode two = tagged({"entity:talvi", "entity:ivka"});
  MemoryNode bare = tagged({"entity:", "context:sailing"});
  MemoryNode summary = tagged({"community_summary", "community:tools"});
  MemoryNode upper = tagged({"Entity:oren", "context:sailing_club"});
  // The store order matters: the expected lists below follow it.
  for (auto* n : {&plain, &person, &two, &bare, &summary, &upper}) {
    ASSERT_TRUE(db->store(*n).has_value());
  }

  struct Case {
    std::string_view prefix;
    std::vector<MemoryId> want;
  } cases[] = {
      {"entity:", {two.id, bare.id}},
      {"entity_name:", {person.id}},
      {"entity", {person.id, two.id, bare.id}},
      {"Entity:", {upper.id}},
      {"community:", {summary.id}},  // "community_summary" does not start so
      {"context:sailing", {bare.id, upper.id}},
      {"context:sailing_", {upper.id}},
      {"entity:talvi", {two.id}},
      {"entity:talvi ", {}},
      {"nothing:", {}},
      {"", {person.id, two.id, bare.id, summary.id, upper.id}},  // untagged: never listed
  };
  // Whole vectors are compared, so order and repeats count. The memory two has two tags under
  // "entity:" but must be listed once, and bare qualifies with a tag that is the prefix and
  // nothing more.
  for (const auto& c : cases) {
    EXPECT_EQ(db->ids_with_tag_prefix(c.prefix), c.want) << "prefix '" << c.prefix << "'";
  }
  EXPECT_THAT(db->ids_with_tag("community_summary"), ElementsAre(summary.id));
  EXPECT_THAT(db->ids_with_tag("context:sailing"), ElementsAre(bare.id));
  // An exact lookup does not fall back to prefixes: "entity" finds three memories as a prefix and
  // none as a tag.
  EXPECT_THAT(db->ids_with_tag("entity"), IsEmpty());
  const std::vector<std::string> any = {"context:sailing_club", "nothing", "context:sailing"};
  // The answer follows the index's order, not that of the tags asked for: upper's tag is named
  // first, yet bare comes first.
  EXPECT_THAT(db->ids_with_any_tag(any), ElementsAre(bare.id, upper.id));
  // No tags means no memories, not all of them.
  EXPECT_THAT(db->ids_with_any_tag({}), IsEmpty());
}

TEST(TagLookup, ForgetUpdateAndReopen) {
  TempDir tmp;
  auto db = open_db(tmp.path());
  MemoryNode a = tagged({"entity:a"}), b = tagged({"entity:b"}), c = tagged({"entity:c"});
  for (auto* n : {&a, &b, &c}) ASSERT_TRUE(db->store(*n).has_value());

  ASSERT_TRUE(db->forget(b.id).has_value());
  EXPECT_THAT(db->ids_with_tag_prefix("entity:"), ElementsAre(a.id, c.id));
  // stored_only drops ids that the page map no longer has, so b would be left out even if the tag
  // index still named it.
  EXPECT_THAT(db->ids_with_tag("entity:b"), IsEmpty());

  // A rewrite that changes the tags moves the memory from one prefix to
  // the other, keeping its place in the index's order.
  ASSERT_TRUE(db->modify_memory(a.id, [](MemoryNode& m) -> Result<> {
                  m.tags = {"community:tools"};
                  return {};
                }).has_value());
  EXPECT_THAT(db->ids_with_tag_prefix("entity:"), ElementsAre(c.id));
  EXPECT_THAT(db->ids_with_tag_prefix("community:"), ElementsAre(a.id));
  ASSERT_TRUE(db->modify_memory(a.id, [](MemoryNode& m) -> Result<> {
                  m.tags = {"entity:a2"};
                  return {};
                }).has_value());
  // a regained its prefix after c was stored and is still listed before it.
  EXPECT_THAT(db->ids_with_tag_prefix("entity:"), ElementsAre(a.id, c.id));
  EXPECT_THAT(db->ids_with_tag_prefix("community:"), IsEmpty());

  // Dropped without close: the open re-derives the tag entries from storage.
  MemoryNode d = tagged({"entity:d"});
  // One store and one forget come right before the drop, so the reopened database has to show both
  // an added and a removed entry.
  ASSERT_TRUE(db->store(d).has_value());
  ASSERT_TRUE(db->forget(c.id).has_value());
  // The old handle must go first: in the assignment below, open_db runs before the pointer's
  // previous object is destroyed, which would leave two handles on one directory.
  db.reset();
  db = open_db(tmp.path());
  // Compared without order, unlike the lists above: after a reopen only the set of ids is checked.
  EXPECT_THAT(db->ids_with_tag_prefix("entity:"),
              ::testing::UnorderedElementsAre(a.id, d.id));
  // The assignment that follows opens the directory while the old object still exists, so it has
  // to be closed by then.
  ASSERT_TRUE(db->close().has_value());
  db = open_db(tmp.path());
  EXPECT_THAT(db->ids_with_tag_prefix("entity:"),
              ::testing::UnorderedElementsAre(a.id, d.id));
}

// Readers beside writers that store, retag and forget: a reader only ever
// sees ids that carried the prefix at some point, each once, and once the
// writers are done the answer is exactly what is stored.
TEST(TagLookup, ConcurrentWriters) {
  TempDir tmp;
  auto db = open_db(tmp.path());
  constexpr int kWriters = 3, kPerWriter = 60;
  // All memories are made before any thread starts. The threads then only read made and ever,
  // which therefore need no lock.
  std::vector<std::vector<MemoryNode>> made(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kPerWriter; ++i) {
      made[w].push_back(tagged({fmt::format("entity:w{}-{}", w, i)}, fmt::format("{} {}", w, i)));
    }
  }
  std::set<MemoryId> ever;
  for (const auto& list : made) {
    for (const auto& n : list) ever.insert(n.id);
  }
  std::atomic<bool> done{false};
  // Threads count their failures here, and the total is checked once after the joins.
  std::atomic<int> bad{0};
  auto reader = [&] {
    while (!done.load()) {
      const auto ids = db->ids_with_tag_prefix("entity:");
      const std::set<MemoryId> distinct(ids.begin(), ids.end());
      // A set drops repeats, so a smaller set means that an id was listed twice.
      if (distinct.size() != ids.size()) ++bad;
      for (const MemoryId& id : ids) {
        if (!ever.contains(id)) ++bad;
      }
    }
  };
  // Each writer stores its memories; every third is retagged away from the
  // prefix and every fifth forgotten.
  std::vector<std::set<MemoryId>> kept(kWriters);
  // Each writer touches only its own element of kept, which was sized beforehand, so the sets need
  // no lock. Of i = 0 to 59, 20 are retagged and 12 forgotten, 4 of them both (0, 15, 30, 45),
  // which leaves 32 per writer and 96 in all.
  auto writer = [&](int w) {
    for (int i = 0; i < kPerWriter; ++i) {
      const MemoryNode& n = made[w][i];
      if (!db->store(n).has_value()) ++bad;
      kept[w].insert(n.id);
      if (i % 3 == 0) {
        auto r = db->modify_memory(n.id, [](MemoryNode& m) -> Result<> {
          m.tags = {"context:moved"};
          return {};
        });
        if (!r.has_value()) ++bad;
        kept[w].erase(n.id);
      }
      if (i % 5 == 0) {
        if (!db->forget(n.id).has_value()) ++bad;
        // For i = 15 the id was already erased by the retag; erasing it again does nothing.
        kept[w].erase(n.id);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int r = 0; r < 2; ++r) threads.emplace_back(reader);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) writers.emplace_back(writer, w);
  // The writers are joined before done is set, so the readers run beside them to the end. Joining
  // the readers before setting done would wait forever, as their loop ends only on that flag.
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);

  std::set<MemoryId> want;
  for (const auto& k : kept) want.insert(k.begin(), k.end());
  const auto ids = db->ids_with_tag_prefix("entity:");
  EXPECT_EQ(std::set<MemoryId>(ids.begin(), ids.end()), want);
  // The set comparison above hides repeats; the size shows them.
  EXPECT_EQ(ids.size(), want.size());
}

}  // namespace
}  // namespace zorvadb
