// Crash points enumerated over a scripted workload.
//
// The fault-injecting env lets the process "die" at every mutating file
// call in turn (torn writes included); then either the process alone died
// (written bytes stay), the power failed (unsynced bytes and directory
// entries are lost) or the power failed with a disk that kept a random part
// of its unsynced writes. After each, the directory must reopen and show
// every acknowledged write with its last acknowledged content, no
// acknowledged delete, nothing that was never written, no memory on two
// pages, a free list that is exactly the free pages and a log that decodes
// to its end.
#include <map>
#include <optional>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "storage_check.h"
#include "zorvadb/storage/engine.h"
#include "zorvadb/testing/fault_env.h"

namespace zorvadb::storage {
namespace {

constexpr const char* kDir = "/crash/db";

enum class Op { Store, Batch, Update, Delete, Checkpoint, Load };
struct Step {
  Op op;
  std::vector<int> slots;
};

// Uses every operation, reuses freed pages, evicts dirty pages from a
// two-frame pool, and passes the small automatic-checkpoint threshold.
const std::vector<Step> kScript = {
    {Op::Store, {0}},  {Op::Store, {1}},  {Op::Store, {2}},      {Op::Batch, {3, 4, 5}},
    {Op::Update, {1}}, {Op::Delete, {2}}, {Op::Store, {6}},      {Op::Checkpoint, {}},
    {Op::Store, {14}},
    {Op::Update, {3}}, {Op::Update, {3}}, {Op::Load, {0, 1, 4}}, {Op::Delete, {0}},
    {Op::Batch, {7, 8}}, {Op::Store, {9}}, {Op::Store, {10}},   {Op::Store, {11}},
    {Op::Update, {6}}, {Op::Delete, {4}}, {Op::Store, {12}},     {Op::Update, {9}},
    {Op::Load, {3, 6, 9}}, {Op::Checkpoint, {}}, {Op::Delete, {7}}, {Op::Store, {13}},
};
constexpr int kSlots = 15;

// Content of a slot's n-th version: one to three KiB that LZ4 cannot squeeze
// much, so records span several sectors (and can tear) and the log grows
// quickly.
std::string content_of(int slot, int version) {
  std::mt19937 rng(static_cast<uint32_t>(slot * 1000 + version));
  std::string s = fmt::format("slot {} version {} ", slot, version);
  const size_t n = 1100 + rng() % 2000;
  while (s.size() < n) s.push_back(static_cast<char>('a' + rng() % 26));
  return s;
}

// What may be found for each memory: nullopt stands for "absent".
using Allowed = std::set<std::optional<std::string>>;

struct Model {
  std::vector<MemoryNode> nodes;
  std::vector<int> version = std::vector<int>(kSlots, 0);
  std::vector<PageId> page = std::vector<PageId>(kSlots, 0);
  std::map<int, Allowed> allowed;  // slots touched so far
};

Model make_model() {
  Model m;
  for (int s = 0; s < kSlots; ++s) {
    m.nodes.push_back(MemoryNode::create(AgentId::generate(), MemoryType::Semantic, content_of(s, 0),
                                         {0.25f * s, 1.0f}));
  }
  return m;
}

StorageOptions options(testing::FaultEnv* env) {
  StorageOptions o;
  o.env = env;
  o.auto_checkpoint_bytes = 20000;
  o.buffer_pool_capacity = 2;
  return o;
}

// Runs the script until a step fails. A failure is allowed only once the
// env has crashed; the failing step's effect is left undecided in the model.
void run_script(StorageEngine& db, testing::FaultEnv& env, Model& m) {
  for (const Step& step : kScript) {
    Result<> r;
    switch (step.op) {
      case Op::Store:
      case Op::Batch: {
        std::vector<MemoryNode> batch;
        for (int s : step.slots) {
          batch.push_back(m.nodes[s]);
          m.allowed[s] = {std::nullopt, m.nodes[s].content};
        }
        Result<std::vector<PageId>> ids = std::vector<PageId>{};
        if (step.op == Op::Store) {
          auto one = db.store_memory(batch[0]);
          if (one.has_value()) {
            ids = std::vector<PageId>{*one};
          } else {
            ids = Err(one.error());
          }
        } else {
          ids = db.store_memory_batch(batch);
        }
        if (ids.has_value()) {
          for (size_t i = 0; i < step.slots.size(); ++i) {
            m.page[step.slots[i]] = (*ids)[i];
            m.allowed[step.slots[i]] = {m.nodes[step.slots[i]].content};
          }
        } else {
          r = Err(ids.error());
        }
        break;
      }
      case Op::Update: {
        const int s = step.slots[0];
        MemoryNode n = m.nodes[s];
        n.content = content_of(s, m.version[s] + 1);
        m.allowed[s] = {m.nodes[s].content, n.content};
        r = db.update_memory(m.page[s], n);
        if (r.has_value()) {
          m.nodes[s] = n;
          ++m.version[s];
          m.allowed[s] = {n.content};
        }
        break;
      }
      case Op::Delete: {
        const int s = step.slots[0];
        m.allowed[s] = {m.nodes[s].content, std::nullopt};
        r = db.delete_memory(m.page[s]);
        if (r.has_value()) m.allowed[s] = {std::nullopt};
        break;
      }
      case Op::Checkpoint:
        r = db.checkpoint();
        break;
      case Op::Load:
        for (int s : step.slots) {
          auto n = db.load_memory(m.page[s]);
          if (!n.has_value()) {
            r = Err(n.error());
            break;
          }
          ASSERT_EQ(n->content, m.nodes[s].content);
        }
        break;
    }
    if (!r.has_value()) {
      ASSERT_TRUE(env.crashed()) << "failed without a crash: " << r.error().to_string();
      return;
    }
  }
}

// Everything the issue asks of a reopened directory.
void verify(testing::FaultEnv& env, const Model& m, const std::string& trial) {
  SCOPED_TRACE(trial);
  auto opened = StorageEngine::open(kDir, options(&env));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  StorageEngine& db = **opened;

  std::map<MemoryId, std::vector<PageId>> found;
  for (const auto& [id, page] : db.scan_all_memories()) found[id].push_back(page);
  std::set<MemoryId> known;
  for (int s = 0; s < kSlots; ++s) {
    const MemoryId id = m.nodes[s].id;
    known.insert(id);
    auto it = found.find(id);
    std::optional<std::string> seen;
    if (it != found.end()) {
      ASSERT_EQ(it->second.size(), 1u) << "slot " << s << " sits on several pages";
      auto n = db.load_memory(it->second[0]);
      ASSERT_TRUE(n.has_value());
      seen = n->content;
    }
    auto a = m.allowed.find(s);
    const Allowed allowed = a == m.allowed.end() ? Allowed{std::nullopt} : a->second;
    EXPECT_TRUE(allowed.contains(seen)) << "slot " << s << " shows "
                                        << (seen ? seen->substr(0, 20) : std::string("nothing"));
  }
  for (const auto& [id, pages] : found) EXPECT_TRUE(known.contains(id)) << "unknown memory";

  const auto pf = check::check_page_file(env.contents(std::string(kDir) + "/pages.db"));
  for (const auto& p : pf.problems) ADD_FAILURE() << p;
  EXPECT_EQ(check::check_wal_file(env.contents(std::string(kDir) + "/wal.log")), "");

  // The directory keeps working: a new store lands and survives a crash.
  MemoryNode extra = MemoryNode::create(AgentId::generate(), MemoryType::Episodic, "after", {});
  ASSERT_TRUE(db.store_memory(extra).has_value());
  opened->reset();
  env.power_loss();
  auto again = StorageEngine::open(kDir, options(&env));
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  size_t extras = 0;
  for (const auto& [id, page] : (*again)->scan_all_memories()) extras += id == extra.id;
  EXPECT_EQ(extras, 1u);
}

enum class Loss { kProcessOnly, kPower, kPartialPower };

void trial(int64_t crash_at, Loss loss, uint64_t seed = 0) {
  testing::FaultEnv env;
  env.set_strict_directories(true);
  env.crash_after(crash_at, /*tear=*/crash_at % 2 == 0);
  Model m = make_model();
  {
    auto db = StorageEngine::open(kDir, options(&env));
    if (db.has_value()) {
      run_script(**db, env, m);
    } else {
      ASSERT_TRUE(env.crashed()) << db.error().to_string();
    }
  }
  switch (loss) {
    case Loss::kProcessOnly: break;
    case Loss::kPower: env.power_loss(); break;
    case Loss::kPartialPower: env.power_loss_partial(static_cast<uint64_t>(crash_at) * 7919 + seed); break;
  }
  env.crash_after(-1);
  verify(env, m, fmt::format("crash after {} mutations, loss {}, seed {}", crash_at, static_cast<int>(loss), seed));
}

int64_t script_mutations() {
  testing::FaultEnv env;
  env.set_strict_directories(true);
  Model m = make_model();
  auto db = StorageEngine::open(kDir, options(&env));
  EXPECT_TRUE(db.has_value());
  run_script(**db, env, m);
  // Sanity: without a crash every step is acknowledged.
  EXPECT_EQ(m.allowed.at(2), Allowed{std::nullopt});
  EXPECT_EQ(m.allowed.at(13).size(), 1u);
  return env.mutation_count();
}

TEST(StorageCrashTest, ScriptRunsCleanlyAndPassesTheThreshold) {
  testing::FaultEnv env;
  Model m = make_model();
  auto db = StorageEngine::open(kDir, options(&env));
  ASSERT_TRUE(db.has_value());
  run_script(**db, env, m);
  // The script's last automatic or explicit checkpoint left a short log.
  EXPECT_LT((*db)->wal_file_size(), 20000u);
  db->reset();
  verify(env, m, "no crash");
}

TEST(StorageCrashTest, EveryCrashPointRecovers) {
  const int64_t total = script_mutations();
  ASSERT_GT(total, 100);
  ::testing::Test::RecordProperty("crash_points", static_cast<int>(total));
#ifdef ZORVA_SANITIZED
  const int64_t stride = 5;
#else
  const int64_t stride = 1;
#endif
  for (int64_t k = 0; k <= total; k += stride) {
    trial(k, Loss::kProcessOnly);
    trial(k, Loss::kPower);
    // A disk keeps a random part of its unsynced writes: several draws.
    for (uint64_t seed = 0; seed < 6; ++seed) trial(k, Loss::kPartialPower, seed);
    if (::testing::Test::HasFailure()) return;  // one crash point's report is enough
  }
}

}  // namespace
}  // namespace zorvadb::storage
