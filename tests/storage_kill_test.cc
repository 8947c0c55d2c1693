// Real crashes: a child process stores, batch-stores, updates, deletes and
// checkpoints in a loop on a directory of the POSIX file system, reporting
// each step before it starts and each acknowledgement after it returns over
// a pipe, and is killed with SIGKILL at a random moment. The parent reopens
// the directory and checks that every acknowledged write is there with its
// last acknowledged content, every acknowledged delete stays deleted, the
// step in flight either happened or did not, no memory sits on two pages,
// the free list is exactly the free pages and the log decodes to its end.
#include <unistd.h>

#include <map>
#include <optional>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "storage_check.h"
#include "zorvadb/storage/engine.h"
#include "zorvadb/testing/fault_env.h"
#include "zorvadb/testing/kill_harness.h"

namespace zorvadb::storage {
namespace {

// The content is a pure function of the token, so the pipe only has to carry tokens: the parent
// recomputes the full expected bytes from one and compares them with what the engine returns.
// Parent and child must therefore hash and generate alike.
std::string content_for(const std::string& token) {
  std::string s = token + ":";
  std::mt19937 rng(static_cast<uint32_t>(std::hash<std::string>{}(token)));
  // This is the length of the whole string, prefix included: 50 to 2049 bytes.
  const size_t n = 50 + rng() % 2000;
  while (s.size() < n) s.push_back(static_cast<char>('a' + rng() % 26));
  return s;
}

// Inverse of content_for. It can cut at the first colon because tokens hold only digits and the
// letters t, x and b; content without a colon comes back whole.
std::string token_of(const std::string& content) { return content.substr(0, content.find(':')); }

// The child: runs until killed. Never returns.
[[noreturn]] void child_loop(const std::string& dir, int fd, uint64_t seed) {
  using testing::report_line;
  StorageOptions o;
  o.auto_checkpoint_bytes = 64 * 1024;  // automatic checkpoints happen too
  auto opened = StorageEngine::open(dir, o);
  if (!opened.has_value()) {
    report_line(fd, "E " + opened.error().to_string());
    _exit(2);
  }
  StorageEngine& db = **opened;
  // The directory is kept between rounds, so the child also updates and deletes memories stored by
  // earlier children. The page stored beside each id is what update and delete are called with,
  // and it is not refreshed after an update.
  std::vector<std::pair<MemoryId, PageId>> live = db.scan_all_memories();
  std::mt19937_64 rng(seed);
  for (uint64_t i = 0;; ++i) {
    // Seed and step number together keep tokens distinct, so the content found later tells exactly
    // which write produced it.
    const std::string token = fmt::format("t{}x{}", seed, i);
    const uint64_t pick = rng() % 100;
    // Out of 100 draws about 45 store, 10 batch, 25 update, 17 delete and 3 checkpoint. An empty
    // list forces a store, which also keeps the modulo by live.size() below from dividing by zero.
    if (pick < 45 || live.empty()) {
      MemoryNode n = MemoryNode::create(AgentId::generate(), MemoryType::Episodic, content_for(token), {});
      // The line must go out before the call. If the kill lands inside store_memory, the parent
      // still learns which id may turn up.
      report_line(fd, fmt::format("B S {} {}", n.id.to_string(), token));
      auto p = db.store_memory(n);
      if (!p.has_value()) _exit(4);
      live.emplace_back(n.id, *p);
      report_line(fd, "A");
    } else if (pick < 55) {
      std::vector<MemoryNode> batch;
      std::string line = "B B";
      for (int k = 0; k < 3; ++k) {
        const std::string t = fmt::format("{}b{}", token, k);
        batch.push_back(MemoryNode::create(AgentId::generate(), MemoryType::Episodic, content_for(t), {}));
        line += fmt::format(" {} {}", batch.back().id.to_string(), t);
      }
      report_line(fd, line);
      auto ids = db.store_memory_batch(batch);
      if (!ids.has_value()) _exit(4);
      for (size_t k = 0; k < batch.size(); ++k) live.emplace_back(batch[k].id, (*ids)[k]);
      report_line(fd, "A");
    } else if (pick < 80) {
      auto& [id, page] = live[rng() % live.size()];
      auto n = db.load_memory(page);
      if (!n.has_value()) _exit(5);
      // Only the content is replaced, so the id stays the one reported and the parent can match
      // old and new versions.
      n->content = content_for(token);
      report_line(fd, fmt::format("B U {} {}", id.to_string(), token));
      if (!db.update_memory(page, *n).has_value()) _exit(4);
      report_line(fd, "A");
    } else if (pick < 97) {
      const size_t k = rng() % live.size();
      report_line(fd, fmt::format("B D {}", live[k].first.to_string()));
      if (!db.delete_memory(live[k].second).has_value()) _exit(4);
      // Dropped at once, since a later store may reuse the freed page and a stale pair would then
      // point at another memory.
      live.erase(live.begin() + static_cast<long>(k));
      report_line(fd, "A");
    } else {
      report_line(fd, "B C");
      if (!db.checkpoint().has_value()) _exit(4);
      report_line(fd, "A");
    }
  }
}

// The parent's knowledge: acknowledged contents (by token) and deletes.
struct Model {
  std::map<MemoryId, std::string> live;
  // Kept across all rounds, so a memory that returns long after its delete is still noticed.
  std::set<MemoryId> deleted;

  void apply(const std::vector<std::string>& step) {
    const std::string& kind = step[0];
    if (kind == "S" || kind == "B") {
      // Ids and tokens alternate after the kind: a batch of three has seven words, read at i = 1,
      // 3 and 5.
      for (size_t i = 1; i + 1 < step.size(); i += 2) live[*MemoryId::from_str(step[i])] = step[i + 1];
    } else if (kind == "U") {
      live[*MemoryId::from_str(step[1])] = step[2];
    } else if (kind == "D") {
      const MemoryId id = *MemoryId::from_str(step[1]);
      live.erase(id);
      deleted.insert(id);
    }
  }
};

TEST(StorageKillTest, SigkillAtRandomMomentsLosesNothingAcknowledged) {
#ifdef ZORVA_SANITIZED
  const int rounds = 20;
#else
  const int rounds = 60;
#endif
  testing::TempDir tmp;
  const std::string dir = tmp.file("db");
  std::mt19937_64 rng(std::random_device{}());
  Model m;
  size_t acks = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const uint64_t seed = rng();
    const size_t want = 1 + rng() % 25;
    auto killed = testing::run_until_killed([&](int fd) { child_loop(dir, fd, seed); }, want,
                                            rng() % 3000);
    ASSERT_TRUE(killed.has_value()) << killed.error();
    // Acknowledged steps go in first and in order, because the step in flight is judged against
    // the state they left.
    for (const auto& step : killed->acknowledged) m.apply(step);
    acks += killed->acknowledged.size();

    auto opened = StorageEngine::open(dir);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    StorageEngine& db = **opened;
    // A list of pages for each id, so that a memory found twice shows up instead of overwriting
    // its first entry.
    std::map<MemoryId, std::vector<PageId>> found;
    for (const auto& [id, page] : db.scan_all_memories()) found[id].push_back(page);
    auto token_at = [&](const MemoryId& id) -> std::optional<std::string> {
      auto it = found.find(id);
      if (it == found.end()) return std::nullopt;
      EXPECT_EQ(it->second.size(), 1u) << "memory on several pages";
      auto n = db.load_memory(it->second[0]);
      EXPECT_TRUE(n.has_value());
      // Rebuilding the content from its own token exposes a record mixed from two versions even
      // when its prefix reads well.
      EXPECT_EQ(n->content, content_for(token_of(n->content)));
      return token_of(n->content);
    };
    // Settle the step in flight by what the directory shows.
    std::set<MemoryId> settled;
    if (const auto& p = killed->in_flight; !p.empty()) {
      if (p[0] == "S" || p[0] == "B") {
        for (size_t i = 1; i + 1 < p.size(); i += 2) {
          const MemoryId id = *MemoryId::from_str(p[i]);
          auto t = token_at(id);
          // Each id of a batch is judged alone: absent, or present with the reported token.
          EXPECT_TRUE(!t || *t == p[i + 1]);
          if (t) m.live[id] = *t;
          settled.insert(id);
        }
      } else if (p[0] == "U") {
        const MemoryId id = *MemoryId::from_str(p[1]);
        auto t = token_at(id);
        // An update never removes a memory, so absence fails here. The old token must be compared
        // before the next line overwrites it.
        EXPECT_TRUE(t && (*t == p[2] || *t == m.live[id]));
        if (t) m.live[id] = *t;
        settled.insert(id);
      } else if (p[0] == "D") {
        const MemoryId id = *MemoryId::from_str(p[1]);
        auto t = token_at(id);
        EXPECT_TRUE(!t || *t == m.live[id]);
        if (!t) {
          m.live.erase(id);
          m.deleted.insert(id);
        }
        settled.insert(id);
      }
    }
    for (const auto& [id, token] : m.live) {
      if (!settled.contains(id)) {
        EXPECT_EQ(token_at(id), token);
      }
    }
    for (const MemoryId& id : m.deleted) EXPECT_FALSE(found.contains(id));
    // The loops above look up known ids only; comparing the counts catches a memory the model has
    // never heard of.
    EXPECT_EQ(found.size(), m.live.size());

    // Read before the checkpoint and close below, so the checks see the files as the reopen left
    // them.
    auto pages = util::Env::posix()->read_file(util::join_path(dir, "pages.db"));
    auto wal = util::Env::posix()->read_file(util::join_path(dir, "wal.log"));
    ASSERT_TRUE(pages.has_value() && wal.has_value());
    for (const auto& problem : check::check_page_file(*pages).problems) ADD_FAILURE() << problem;
    EXPECT_EQ(check::check_wal_file(*wal), "");
    if (round % 4 == 0) {
      ASSERT_TRUE(db.checkpoint().has_value());
    }
    ASSERT_TRUE(db.close().has_value());
    if (::testing::Test::HasFailure()) return;
  }
  // Guards against a run that passes because the children were killed before doing much: 60 rounds
  // need at least 61 acknowledgements.
  EXPECT_GT(acks, static_cast<size_t>(rounds));
}

}  // namespace
}  // namespace zorvadb::storage
