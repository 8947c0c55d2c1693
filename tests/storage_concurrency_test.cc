// Threads storing, batch-storing, updating, deleting, loading, scanning and
// checkpointing one storage engine at once. Meant to run under
// ThreadSanitizer too (the tsan preset); in the ordinary build it checks the
// results: every writer's memories read back as it last wrote them, no scan
// lists a memory twice, and after close and reopen the files are sound.
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "storage_check.h"
#include "zorvadb/storage/engine.h"
#include "zorvadb/testing/fault_env.h"

namespace zorvadb::storage {
namespace {

#ifdef ZORVA_SANITIZED
constexpr int kOpsPerWriter = 60;
#else
constexpr int kOpsPerWriter = 400;
#endif
constexpr int kWriters = 3;

// "w<writer> v<version> " and filler derived from it, so any reader can
// tell a whole record from a mix of two.
std::string content_for(int writer, int version, const MemoryId& id) {
  std::string head = fmt::format("w{} v{} {} ", writer, version, id.to_string());
  std::mt19937 rng(static_cast<uint32_t>(std::hash<std::string>{}(head)));
  std::string s = head;
  const size_t n = head.size() + 20 + rng() % 600;
  while (s.size() < n) s.push_back(static_cast<char>('a' + rng() % 26));
  return s;
}

bool well_formed(const MemoryNode& n) {
  int w = 0, v = 0;
  if (std::sscanf(n.content.c_str(), "w%d v%d", &w, &v) != 2) return false;
  return n.content == content_for(w, v, n.id);
}

struct Owned {
  MemoryNode node;
  PageId page;
  int version;
};

TEST(StorageConcurrencyTest, ManyThreadsOneEngine) {
  testing::FaultEnv env;
  StorageOptions o;
  o.env = &env;
  o.auto_checkpoint_bytes = 64 * 1024;
  o.buffer_pool_capacity = 16;
  auto opened = StorageEngine::open("/stress/db", o);
  ASSERT_TRUE(opened.has_value());
  StorageEngine& db = **opened;

  std::atomic<bool> stop{false};
  std::atomic<int> problems{0};
  std::vector<std::map<MemoryId, Owned>> owned(kWriters);

  auto writer = [&](int w) {
    std::mt19937 rng(100 + w);
    auto& mine = owned[w];
    auto fresh = [&]() {
      MemoryNode n = MemoryNode::create(AgentId::generate(), MemoryType::Semantic, "", {});
      n.content = content_for(w, 0, n.id);
      return n;
    };
    for (int i = 0; i < kOpsPerWriter; ++i) {
      const int pick = static_cast<int>(rng() % 10);
      if (pick < 4 || mine.empty()) {
        MemoryNode n = fresh();
        auto p = db.store_memory(n);
        if (!p.has_value()) { ++problems; continue; }
        mine[n.id] = {n, *p, 0};
      } else if (pick < 5) {
        std::vector<MemoryNode> batch = {fresh(), fresh()};
        auto ids = db.store_memory_batch(batch);
        if (!ids.has_value()) { ++problems; continue; }
        for (size_t k = 0; k < batch.size(); ++k) mine[batch[k].id] = {batch[k], (*ids)[k], 0};
      } else if (pick < 8) {
        auto it = std::next(mine.begin(), static_cast<long>(rng() % mine.size()));
        Owned& x = it->second;
        MemoryNode n = x.node;
        n.content = content_for(w, x.version + 1, n.id);
        if (!db.update_memory(x.page, n).has_value()) { ++problems; continue; }
        x.node = n;
        ++x.version;
      } else {
        auto it = std::next(mine.begin(), static_cast<long>(rng() % mine.size()));
        if (!db.delete_memory(it->second.page).has_value()) { ++problems; continue; }
        mine.erase(it);
      }
    }
  };
  auto loader = [&](int seed) {
    std::mt19937 rng(seed);
    while (!stop.load()) {
      auto n = db.load_memory(1 + rng() % 200);
      // Free, empty or out-of-range pages fail; a record must be whole.
      if (n.has_value() && !well_formed(*n)) ++problems;
    }
  };
  auto scanner = [&]() {
    while (!stop.load()) {
      std::set<MemoryId> seen;
      for (const auto& [id, page] : db.scan_all_memories()) {
        if (!seen.insert(id).second) ++problems;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  auto checkpointer = [&]() {
    while (!stop.load()) {
      if (!db.checkpoint().has_value()) ++problems;
      // Pacing only: a checkpoint copies the whole in-memory page file.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };

  std::vector<std::thread> background;
  background.emplace_back(loader, 1);
  background.emplace_back(loader, 2);
  background.emplace_back(scanner);
  background.emplace_back(checkpointer);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) writers.emplace_back(writer, w);
  for (auto& t : writers) t.join();
  stop.store(true);
  for (auto& t : background) t.join();
  EXPECT_EQ(problems.load(), 0);

  auto check_all = [&](StorageEngine& e) {
    size_t total = 0;
    for (const auto& mine : owned) {
      for (const auto& [id, x] : mine) {
        auto n = e.load_memory(x.page);
        ASSERT_TRUE(n.has_value()) << n.error().to_string();
        EXPECT_EQ(*n, x.node);
        ++total;
      }
    }
    EXPECT_EQ(e.scan_all_memories().size(), total);
  };
  check_all(db);
  ASSERT_TRUE(db.close().has_value());
  opened->reset();
  env.power_loss();
  auto again = StorageEngine::open("/stress/db", o);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  check_all(**again);
  for (const auto& p : check::check_page_file(env.contents("/stress/db/pages.db")).problems) ADD_FAILURE() << p;
  EXPECT_EQ(check::check_wal_file(env.contents("/stress/db/wal.log")), "");
}

}  // namespace
}  // namespace zorvadb::storage
