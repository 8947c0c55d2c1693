#include "zorvadb/storage/engine.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "zorvadb/testing/fault_env.h"
#include "zorvadb/testing/forwarding_env.h"
#include "zorvadb/util/coding.h"

extern char** environ;

namespace zorvadb::storage {
namespace {

constexpr const char* kDir = "/data/db";

MemoryNode node(std::string content) {
  return MemoryNode::create(AgentId::generate(), MemoryType::Semantic, std::move(content), {0.5f, -1.0f});
}

// A node whose JSON text is exactly `json_size` bytes.
MemoryNode node_of_json_size(size_t json_size) {
  MemoryNode n = node("");
  const size_t base = memory_to_json(n)->size();
  n.content.assign(json_size - base, 'x');
  EXPECT_EQ(memory_to_json(n)->size(), json_size);
  return n;
}

class EngineTest : public ::testing::Test {
 protected:
  StorageOptions options() {
    StorageOptions o;
    o.env = &env_;
    o.auto_checkpoint_bytes = threshold_;
    o.buffer_pool_capacity = pool_frames_;
    return o;
  }
  std::unique_ptr<StorageEngine> open() {
    auto e = StorageEngine::open(kDir, options());
    EXPECT_TRUE(e.has_value()) << e.error().to_string();
    return e.has_value() ? std::move(e).value() : nullptr;
  }
  std::string file(const char* name) { return env_.contents(util::join_path(kDir, name)); }
  uint64_t header_field(size_t off) { return util::decode_fixed64(file("pages.db").data() + off); }

  testing::FaultEnv env_;
  uint64_t threshold_ = 8ULL * 1024 * 1024;
  size_t pool_frames_ = 8;
};

TEST_F(EngineTest, FreshDirectoryLayoutAndFirstPages) {
  env_.set_strict_directories(true);
  auto db = open();
  env_.power_loss();  // everything open created is durable, entries included
  EXPECT_TRUE(env_.dir_exists(kDir));
  EXPECT_TRUE(env_.file_exists("/data/db/LOCK"));
  EXPECT_EQ(file("pages.db").size(), kPageSize);
  EXPECT_TRUE(env_.file_exists("/data/db/wal.log"));
  EXPECT_EQ(file("wal.log"), "");
  db.reset();
  db = open();
  EXPECT_EQ(*db->store_memory(node("a")), 1u);
  EXPECT_EQ(*db->store_memory(node("b")), 2u);
}

TEST_F(EngineTest, SecondOpenIsRefusedWhileTheFirstHoldsTheLock) {
  auto db = open();
  auto again = StorageEngine::open(kDir, options());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(),
            "storage error: database directory /data/db is locked by another process");
  db.reset();
  EXPECT_TRUE(StorageEngine::open(kDir, options()).has_value());
}

TEST_F(EngineTest, RecordSizeLimit) {
  auto db = open();
  MemoryNode fits = node_of_json_size(65500);
  auto id = db->store_memory(fits);
  ASSERT_TRUE(id.has_value()) << id.error().to_string();
  EXPECT_EQ(*db->load_memory(*id), fits);

  const uint64_t wal_before = db->wal_file_size();
  auto big = db->store_memory(node_of_json_size(65501));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind(), ZorvaError::Kind::CapacityExceeded);
  EXPECT_EQ(big.error().to_string(), "capacity exceeded: memory node serialized to 65501 bytes (max 65500)");
  std::vector<MemoryNode> batch = {node("a"), node("b"), node_of_json_size(65501)};
  EXPECT_FALSE(db->store_memory_batch(batch).has_value());
  EXPECT_EQ(db->wal_file_size(), wal_before);
  EXPECT_EQ(header_field(16), 2u);  // page count: nothing allocated

  MemoryNode bad = node("nan");
  bad.salience = std::nanf("");
  EXPECT_EQ(db->store_memory(bad).error().kind(), ZorvaError::Kind::Serialization);
}

TEST_F(EngineTest, BatchStoreReturnsPagesInOrder) {
  auto db = open();
  std::vector<MemoryNode> nodes = {node("a"), node("b"), node("c")};
  auto ids = db->store_memory_batch(nodes);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, (std::vector<PageId>{1, 2, 3}));
  for (size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(*db->load_memory((*ids)[i]), nodes[i]);
  auto empty = db->store_memory_batch({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(EngineTest, DeleteFreesThePageForTheNextStore) {
  auto db = open();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(db->store_memory(node("n")).has_value());
  ASSERT_TRUE(db->delete_memory(3).has_value());
  EXPECT_EQ(*db->store_memory(node("again")), 3u);
}

TEST_F(EngineTest, DeleteRefusals) {
  auto db = open();
  ASSERT_TRUE(db->store_memory(node("a")).has_value());
  ASSERT_TRUE(db->store_memory(node("b")).has_value());
  ASSERT_TRUE(db->delete_memory(2).has_value());
  const uint64_t wal = db->wal_file_size();
  struct Case {
    PageId id;
    const char* error;
  };
  const Case cases[] = {
      {0, "storage error: page 0 is not a data page"},
      {3, "storage error: page 3 out of range (count=3)"},
      {2, "storage error: page 2 is not a data page"},  // a second delete
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = db->delete_memory(c.id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  EXPECT_EQ(db->wal_file_size(), wal);  // nothing was logged
  // The free list is still one page long: no cycle from the double delete.
  EXPECT_EQ(*db->store_memory(node("c")), 2u);
  EXPECT_EQ(*db->store_memory(node("d")), 3u);
}

TEST_F(EngineTest, LoadErrors) {
  auto db = open();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db->store_memory(node("n")).has_value());
  ASSERT_TRUE(db->delete_memory(2).has_value());
  EXPECT_EQ(db->load_memory(2).error().to_string(),
            fmt::format("storage error: page 2 is not a data page in {}/pages.db", kDir));
  EXPECT_EQ(db->load_memory(4).error().to_string(), "storage error: page 4 out of range (count=4)");
  EXPECT_TRUE(db->load_memory(0).error().to_string().starts_with("storage error: page 0 checksum mismatch (stored=0x4"));
  ASSERT_TRUE(db->checkpoint().has_value());  // nothing to replay at the next open
  db.reset();
  // A page appended but never written has length prefix 0.
  std::string f = file("pages.db");
  f += Page::empty_data_page(4).view();
  util::encode_fixed64(f.data() + 16, 5);
  env_.set_contents("/data/db/pages.db", f);
  db = open();
  EXPECT_EQ(db->load_memory(4).error().to_string(),
            fmt::format("storage error: invalid memory node length prefix: 0 in {}/pages.db", kDir));
}

TEST_F(EngineTest, ScanListsReadablePagesInOrder) {
  auto db = open();
  std::vector<MemoryNode> nodes = {node("1"), node("2"), node("3"), node("4")};
  ASSERT_TRUE(db->store_memory_batch(nodes).has_value());
  ASSERT_TRUE(db->delete_memory(2).has_value());
  auto scan = db->scan_all_memories();
  ASSERT_EQ(scan.size(), 3u);
  EXPECT_EQ(scan[0], std::make_pair(nodes[0].id, PageId{1}));
  EXPECT_EQ(scan[1], std::make_pair(nodes[2].id, PageId{3}));
  EXPECT_EQ(scan[2], std::make_pair(nodes[3].id, PageId{4}));
}

// A file with one of every kind of page the scans must judge, spread over
// more than one 16-page read: records, a free page, a never-written page, a
// page whose checksum fails behind its id, one whose id is damaged, records
// the writer would not produce (id not first; unreadable behind a leading
// id) and a last page cut short by the end of the file.
class ScanTest : public EngineTest {
 protected:
  void SetUp() override {
    auto db = open();
    for (int i = 0; i < 40; ++i) nodes_.push_back(node(fmt::format("memory {}", i)));
    ASSERT_TRUE(db->store_memory_batch(nodes_).has_value());  // pages 1 to 40
    ASSERT_TRUE(db->delete_memory(5).has_value());
    ASSERT_TRUE(db->checkpoint().has_value());
    db.reset();
    std::string f = file("pages.db");
    auto page_at = [&](PageId id) { return f.data() + id * kPageSize; };
    // 17: a byte of the content flipped, checksum left stale.
    page_at(17)[kPageHeaderSize + 100] ^= 1;
    // 18: the id itself damaged, checksum fixed up.
    {
      Page p;
      std::memcpy(p.bytes(), page_at(18), kPageSize);
      p.bytes()[kPageHeaderSize + 4 + 8] = 'z';
      p.set_checksum(Page::compute_checksum(p));
      std::memcpy(page_at(18), p.bytes(), kPageSize);
    }
    // 19: a record with its keys in another order; 20: a leading id and
    // nothing readable behind it; 21: appended and never written.
    std::string reordered = *memory_to_json(nodes_[18]);
    const size_t id_end = reordered.find(',');
    reordered = "{" + reordered.substr(id_end + 1, reordered.size() - id_end - 2) + "," +
                reordered.substr(1, id_end - 1) + "}";
    ASSERT_TRUE(memory_from_json(reordered).has_value());
    write_record(&f, 19, reordered);
    write_record(&f, 20, "{\"id\":\"" + nodes_[19].id.to_string() + "\",broken");
    f.replace(21 * kPageSize, kPageSize, Page::empty_data_page(21).view());
    env_.set_contents("/data/db/pages.db", f);
  }

  // The engine open on the file, which then loses the end of page 40 under
  // it (an open refuses a file cut shorter than its count).
  std::unique_ptr<StorageEngine> open_and_cut() {
    auto db = open();
    std::string f = file("pages.db");
    f.resize(40 * kPageSize + 100);
    env_.set_contents("/data/db/pages.db", f);
    return db;
  }

  static void write_record(std::string* f, PageId id, const std::string& json) {
    std::string rec;
    util::put_fixed32(&rec, static_cast<uint32_t>(json.size()));
    rec += json;
    f->replace(id * kPageSize, kPageSize, Page::data_page(id, 1, rec).view());
  }

  // What load_memory makes of every page, as (id, page) pairs.
  static std::vector<std::pair<MemoryId, PageId>> loadable(StorageEngine& db, uint64_t count) {
    std::vector<std::pair<MemoryId, PageId>> out;
    for (PageId id = 1; id < count; ++id) {
      auto n = db.load_memory(id);
      if (n.has_value()) out.emplace_back(n->id, id);
    }
    return out;
  }

  std::vector<MemoryNode> nodes_;
};

TEST_F(ScanTest, FullScanJudgesEachPageAsLoadDoes) {
  auto db = open_and_cut();
  auto scan = db->scan_all_memories();
  // Pages 1 to 40 less the free, damaged, never-written and cut pages; 19
  // holds the reordered record of memory 19.
  std::vector<std::pair<MemoryId, PageId>> want;
  for (PageId id = 1; id < 40; ++id) {
    if (id == 5 || id == 17 || id == 18 || id == 20 || id == 21) continue;
    want.emplace_back(nodes_[id - 1].id, id);
  }
  EXPECT_EQ(scan, want);
  EXPECT_EQ(scan, loadable(*db, 41));
}

TEST_F(ScanTest, RecordScanOfAPageListJudgesEachPageAsLoadDoes) {
  auto db = open_and_cut();
  // Gaps, chunk boundaries, a repeat, and pages past the count and the file.
  const std::vector<PageId> pages = {1, 2, 5, 5, 15, 16, 17, 18, 19, 20, 21, 22, 31, 32, 39, 40,
                                     41, 45, 1000};
  // A record that is read but does not decode is listed too (its decode
  // is the caller's), so the texts are compared as load_memory's results.
  std::vector<std::pair<PageId, std::string>> seen;
  db->scan_records(pages, [&](PageId id, std::string_view json) {
    auto n = decode_memory_record(json);
    seen.emplace_back(id, n.has_value() ? *memory_to_json(*n) : n.error().to_string());
  });
  std::vector<std::pair<PageId, std::string>> want;
  for (PageId id : pages) {
    auto n = db->load_memory(id);
    if (n.has_value()) {
      want.emplace_back(id, *memory_to_json(*n));
    } else if (n.error().kind() == ZorvaError::Kind::Serialization) {
      want.emplace_back(id, n.error().to_string());
    }
  }
  EXPECT_EQ(seen.size(), want.size());
  EXPECT_EQ(seen, want);
  EXPECT_FALSE(want.empty());
}

TEST_F(ScanTest, IdScanReadsOnlyTheLeadingId) {
  auto db = open_and_cut();
  auto ids = db->scan_memory_ids();
  // As the full scan, plus the pages damaged behind a sound leading id.
  std::vector<std::pair<MemoryId, PageId>> want;
  for (PageId id = 1; id < 40; ++id) {
    if (id == 5 || id == 18 || id == 21) continue;
    want.emplace_back(id == 20 ? nodes_[19].id : nodes_[id - 1].id, id);
  }
  EXPECT_EQ(ids, want);
}

TEST_F(ScanTest, IdScanReadsProbesNotInMemoryAsTheOthers) {
  // A cold cache: the probes of odd pages would wait for the device. They
  // are hinted together and then read, and the listing is the same, in the
  // same order, as with every probe at hand.
  class ColdFile final : public testing::ForwardingFile {
   public:
    ColdFile(std::unique_ptr<util::File> f, std::vector<PageId>* hinted)
        : ForwardingFile(std::move(f)), hinted_(hinted) {}
    std::optional<util::IoResult<size_t>> read_at_unless_waiting(uint64_t o, char* b,
                                                                 size_t n) override {
      if ((o / kPageSize) % 2 == 1) return std::nullopt;
      return read_at(o, b, n);
    }
    void will_need(uint64_t o, uint64_t) override { hinted_->push_back(o / kPageSize); }

   private:
    std::vector<PageId>* hinted_;
  };
  class ColdEnv final : public testing::ForwardingEnv {
   public:
    using ForwardingEnv::ForwardingEnv;
    util::IoResult<std::unique_ptr<util::File>> open(const std::string& path,
                                                     util::OpenMode mode) override {
      auto f = base()->open(path, mode);
      if (!f.has_value() || !path.ends_with("pages.db")) return f;
      return std::unique_ptr<util::File>(std::make_unique<ColdFile>(std::move(*f), &hinted));
    }
    std::vector<PageId> hinted;
  };
  auto warm = open()->scan_memory_ids();
  ColdEnv cold(&env_);
  StorageOptions o = options();
  o.env = &cold;
  auto db = StorageEngine::open(kDir, o);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_EQ((*db)->scan_memory_ids(), warm);
  EXPECT_FALSE(cold.hinted.empty());
  EXPECT_TRUE(std::ranges::is_sorted(cold.hinted));
  EXPECT_TRUE(std::ranges::all_of(cold.hinted, [](PageId id) { return id % 2 == 1; }));
}

TEST_F(ScanTest, ScansSeeAnUpdateStillInThePool) {
  auto db = open();
  // The update's image lives only in the pool; the disk copy of page 2 is
  // then damaged, so only the pooled image can still be listed.
  MemoryNode n = nodes_[1];
  n.content = "updated";
  ASSERT_TRUE(db->update_memory(2, n).has_value());
  std::string f = file("pages.db");
  f[2 * kPageSize + kPageHeaderSize + 4 + 8] = 'z';
  f[2 * kPageSize + kPageHeaderSize + 200] ^= 1;
  env_.set_contents("/data/db/pages.db", f);
  auto scan = db->scan_all_memories();
  ASSERT_GE(scan.size(), 2u);
  EXPECT_EQ(scan[1], std::make_pair(n.id, PageId{2}));
  auto ids = db->scan_memory_ids();
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(ids[1], std::make_pair(n.id, PageId{2}));
  EXPECT_EQ(db->load_memory(2)->content, "updated");
  std::vector<std::string> contents;
  db->scan_records(std::vector<PageId>{2}, [&](PageId, std::string_view json) {
    contents.push_back(decode_memory_record(json)->content);
  });
  EXPECT_EQ(contents, std::vector<std::string>{"updated"});
}

TEST_F(EngineTest, BatchOverADamagedFreeListGivesEachRecordItsOwnPage) {
  auto db = open();
  ASSERT_TRUE(db->store_memory_batch({node("1"), node("2"), node("3")}).has_value());
  ASSERT_TRUE(db->delete_memory(2).has_value());
  ASSERT_TRUE(db->checkpoint().has_value());
  db.reset();
  // Free page 2 links to page 1, which holds a record.
  std::string f = file("pages.db");
  f.replace(2 * kPageSize, kPageSize, Page::free_page(2, 1).view());
  env_.set_contents("/data/db/pages.db", f);
  db = open();
  std::vector<MemoryNode> batch = {node("a"), node("b"), node("c")};
  auto ids = db->store_memory_batch(batch);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, (std::vector<PageId>{2, 4, 5}));
  for (int reopen = 0; reopen < 2; ++reopen) {
    for (size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(*db->load_memory((*ids)[i]), batch[i]);
    db.reset();  // crash: recovery rebuilds the pages from the log
    db = open();
  }
}

TEST_F(EngineTest, UpdateKeepsThePageAndSurvivesACrash) {
  auto db = open();
  MemoryNode n = node("before");
  PageId id = *db->store_memory(n);
  n.content = "after";
  ASSERT_TRUE(db->update_memory(id, n).has_value());
  EXPECT_EQ(db->load_memory(id)->content, "after");
  db.reset();  // crash: the new image was only in the pool
  env_.power_loss();
  db = open();
  EXPECT_EQ(db->recovered_pages(), 1u);
  EXPECT_EQ(db->load_memory(id)->content, "after");
}

TEST_F(EngineTest, UpdateRefusesAPageThatDoesNotHoldTheMemory) {
  auto db = open();
  MemoryNode a = node("a");
  MemoryNode b = node("b");
  PageId pa = *db->store_memory(a);
  PageId pb = *db->store_memory(b);
  ASSERT_TRUE(db->delete_memory(pb).has_value());
  const uint64_t wal = db->wal_file_size();
  for (PageId target : {pa, pb}) {
    auto r = db->update_memory(target, b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ZorvaError::Kind::NotFound);
    EXPECT_EQ(r.error().memory_id(), b.id);
  }
  EXPECT_EQ(db->wal_file_size(), wal);
  EXPECT_EQ(*db->load_memory(pa), a);
}

TEST_F(EngineTest, CheckpointLeavesOneRecordAndNothingToReplay) {
  auto db = open();
  MemoryNode n = node("x");
  PageId id = *db->store_memory(n);
  n.content = "y";
  ASSERT_TRUE(db->update_memory(id, n).has_value());
  ASSERT_TRUE(db->checkpoint().has_value());
  const std::string wal = file("wal.log");
  ASSERT_EQ(wal.size(), 30u);
  EXPECT_EQ(static_cast<uint8_t>(wal[12]), 3);
  EXPECT_EQ(util::decode_fixed64(wal.data() + 13), 0u);
  db.reset();
  env_.power_loss();
  db = open();
  EXPECT_EQ(db->recovered_pages(), 0u);
  EXPECT_EQ(db->load_memory(id)->content, "y");
}

TEST_F(EngineTest, AutomaticCheckpointOnlyAfterStores) {
  threshold_ = 4096;
  auto db = open();
  PageId id = 0;
  MemoryNode n = node("grow");
  for (int i = 0; i < 3; ++i) id = *db->store_memory(node(std::string(1500, 'a' + i)));
  // Uncompressible enough to pass 4 KiB after a few records.
  std::mt19937 rng(5);
  n.content.clear();
  for (int i = 0; i < 5000; ++i) n.content.push_back(static_cast<char>('a' + rng() % 26));
  id = *db->store_memory(n);
  EXPECT_EQ(db->wal_file_size(), 30u);  // the store ran a checkpoint
  for (int i = 0; i < 4; ++i) {
    n.content += "!";
    ASSERT_TRUE(db->update_memory(id, n).has_value());
  }
  EXPECT_GT(db->wal_file_size(), 4096u);  // updates never checkpoint
  ASSERT_TRUE(db->delete_memory(id).has_value());
  EXPECT_GT(db->wal_file_size(), 4096u);
}

TEST_F(EngineTest, RecoveryEmptiesTheLogAndNumbersRestart) {
  auto db = open();
  ASSERT_TRUE(db->store_memory(node("a")).has_value());
  db.reset();
  db = open();
  EXPECT_EQ(db->recovered_pages(), 1u);
  EXPECT_EQ(file("wal.log"), "");
  ASSERT_TRUE(db->store_memory(node("b")).has_value());
  EXPECT_EQ(util::decode_fixed64(file("wal.log").data() + 4), 1u);
}

TEST_F(EngineTest, CloseReleasesTheLockAndRefusesLaterWrites) {
  auto db = open();
  ASSERT_TRUE(db->store_memory(node("a")).has_value());
  ASSERT_TRUE(db->close().has_value());
  EXPECT_TRUE(db->close().has_value());
  auto other = open();
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(db->store_memory(node("b")).error().to_string(), "storage error: storage engine is closed");
  EXPECT_EQ(db->delete_memory(1).error().to_string(), "storage error: storage engine is closed");
}

// Failures inside a write: a write that returns success is committed (its
// log record synced) and holds, in the open engine and after a crash or a
// power loss, whatever writing pages.db did afterwards; one that returns an
// error leaves nothing behind; and a retry leaves exactly one copy.
TEST_F(EngineTest, EveryFaultInAWriteLeavesItDoneExactlyWhenItSucceeded) {
  enum class Op { kStore, kBatch, kDelete };
  enum class Then { kStore, kCheckpoint, kClose, kCrash, kPowerLoss };
  struct Case {
    const char* name;
    Op op;
  };
  const Case ops[] = {{"store", Op::kStore}, {"batch", Op::kBatch}, {"delete", Op::kDelete}};
  const Then thens[] = {Then::kStore, Then::kCheckpoint, Then::kClose, Then::kCrash,
                        Then::kPowerLoss};
  int committed_after_a_fault = 0;
  for (const Case& c : ops) {
    for (bool sync_fault : {false, true}) {
      for (int k = 0; k < (sync_fault ? 2 : 7); ++k) {
        for (Then then : thens) {
          SCOPED_TRACE(fmt::format("{}: {} {} fails, then {}", c.name, sync_fault ? "sync" : "write",
                                   k, static_cast<int>(then)));
          env_ = testing::FaultEnv();
          auto db = open();
          const MemoryNode kept = node("kept"), gone = node("gone");
          ASSERT_TRUE(db->store_memory(kept).has_value());
          const PageId gone_page = *db->store_memory(gone);
          // Freed and reused by the stores below, so they take a page from
          // the free list as well as new ones.
          ASSERT_TRUE(db->store_memory(node("scratch")).has_value());
          ASSERT_TRUE(db->delete_memory(3).has_value());
          std::vector<MemoryNode> added;
          if (c.op == Op::kStore) added = {node("x")};
          if (c.op == Op::kBatch) added = {node("x"), node("y"), node("z")};
          if (sync_fault) {
            env_.fail_sync_after(k, /*once=*/true);
          } else {
            env_.fail_write_after(k, /*once=*/true);
          }
          bool ok = false;
          if (c.op == Op::kStore) ok = db->store_memory(added[0]).has_value();
          if (c.op == Op::kBatch) ok = db->store_memory_batch(added).has_value();
          if (c.op == Op::kDelete) ok = db->delete_memory(gone_page).has_value();
          env_.fail_sync_after(-1);
          env_.fail_write_after(-1);
          // What the engine must list: every memory once, each loading.
          std::vector<MemoryId> want = {kept.id};
          if (c.op != Op::kDelete || !ok) want.push_back(gone.id);
          if (ok) {
            for (const MemoryNode& n : added) want.push_back(n.id);
          }
          std::sort(want.begin(), want.end());
          auto check = [&](StorageEngine& e, const char* when) {
            SCOPED_TRACE(when);
            std::vector<MemoryId> got;
            for (const auto& [id, page] : e.scan_all_memories()) {
              got.push_back(id);
              EXPECT_EQ(e.load_memory(page)->id, id);
            }
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, want);
            std::vector<MemoryId> ids;
            for (const auto& [id, page] : e.scan_memory_ids()) ids.push_back(id);
            std::sort(ids.begin(), ids.end());
            EXPECT_EQ(ids, want);
          };
          check(*db, "in the open engine");
          // A failed sync fails the log: only a reopen writes again.
          if (sync_fault && !ok) {
            db.reset();
            db = open();
            ASSERT_NE(db, nullptr);
          }
          switch (then) {
            case Then::kStore: {
              const MemoryNode after = node("after");
              ASSERT_TRUE(db->store_memory(after).has_value());
              want.push_back(after.id);
              std::sort(want.begin(), want.end());
              break;
            }
            case Then::kCheckpoint:
              ASSERT_TRUE(db->checkpoint().has_value());
              break;
            case Then::kClose:
              ASSERT_TRUE(db->close().has_value());
              break;
            case Then::kCrash:
            case Then::kPowerLoss:
              break;
          }
          db.reset();
          if (then == Then::kPowerLoss) env_.power_loss();
          db = open();
          ASSERT_NE(db, nullptr);
          check(*db, "after reopening");
          // A store that failed is stored once by its retry.
          if (!ok && c.op == Op::kStore) {
            ASSERT_TRUE(db->store_memory(added[0]).has_value());
            want.push_back(added[0].id);
            std::sort(want.begin(), want.end());
            check(*db, "after the retry");
          }
          committed_after_a_fault += ok && k < 2 ? 1 : 0;
        }
      }
    }
  }
  // Some faults hit pages.db after the commit: those writes succeeded.
  EXPECT_GT(committed_after_a_fault, 0);
}

TEST_F(EngineTest, BatchFailingBeforeItsSyncLeavesNothing) {
  auto db = open();
  std::vector<MemoryNode> nodes = {node("a"), node("b"), node("c")};
  // The batch's records are its first write.
  env_.fail_write_after(0, /*once=*/true);
  EXPECT_FALSE(db->store_memory_batch(nodes).has_value());
  env_.fail_write_after(-1);
  ASSERT_TRUE(db->store_memory(node("d")).has_value());
  db.reset();  // process crash: written bytes stay
  db = open();
  auto scan = db->scan_all_memories();
  ASSERT_EQ(scan.size(), 1u);
  EXPECT_EQ(db->load_memory(scan[0].second)->content, "d");
}

// A delete whose page write fails after its record was synced is done: the
// page reads as free at once, is not handed out before it is linked, and
// the next write links it into the free list.
TEST_F(EngineTest, DeleteWhosePageWriteFailsIsDoneAndTheNextWriteFinishesIt) {
  for (int k : {0, 1}) {  // the free page's image, then the header
    SCOPED_TRACE(k);
    env_ = testing::FaultEnv();
    auto db = open();
    const PageId a = *db->store_memory(node("a"));
    const PageId b = *db->store_memory(node("b"));
    // The log record is the first write, the page's image the second.
    env_.fail_write_after(1 + k, /*once=*/true);
    ASSERT_TRUE(db->delete_memory(a).has_value());
    env_.fail_write_after(-1);
    EXPECT_EQ(db->load_memory(a).error().to_string(),
              "storage error: page 1 is not a data page in /data/db/pages.db");
    EXPECT_FALSE(*db->is_data_page(a));
    EXPECT_TRUE(*db->is_data_page(b));
    EXPECT_EQ(db->delete_memory(a).error().to_string(), "storage error: page 1 is not a data page");
    // The retried free links the page: the next store takes it.
    EXPECT_EQ(*db->store_memory(node("c")), a);
    EXPECT_EQ(db->load_memory(a)->content, "c");
    EXPECT_EQ(*db->store_memory(node("d")), 3u);
  }
}

// A record stored with its page left waiting is read from memory, its
// page written by settle_pages or else by the next change; a crash or a
// failed write meanwhile loses nothing, the log holding it.
TEST_F(EngineTest, AStoredRecordsWaitingPageIsReadMeanwhileAndWrittenLater) {
  auto db = open();
  ASSERT_TRUE(db->store_memory(node("a")).has_value());
  const std::string written = file("pages.db");
  auto store_waiting = [&](const char* text) {
    auto record = encode_memory_record(node(text));
    EXPECT_TRUE(record.has_value());
    auto page = db->store_record(std::move(*record));
    EXPECT_TRUE(page.has_value()) << page.error().to_string();
    EXPECT_EQ(db->load_memory(*page)->content, text);
    return page.value_or(0);
  };
  const PageId b = store_waiting("b");
  EXPECT_EQ(file("pages.db"), written);
  ASSERT_TRUE(db->settle_pages().has_value());
  EXPECT_NE(file("pages.db"), written);
  const std::string settled = file("pages.db");
  ASSERT_TRUE(db->settle_pages().has_value());  // nothing waits
  EXPECT_EQ(file("pages.db"), settled);

  // The next change writes a waiting page before its own.
  const PageId c = store_waiting("c");
  const PageId d = *db->store_memory(node("d"));
  EXPECT_EQ(db->load_memory(c)->content, "c");
  EXPECT_EQ(db->load_memory(d)->content, "d");
  EXPECT_NE(file("pages.db"), settled);

  // A failed write keeps the page waiting and readable; the next settles it.
  const PageId e = store_waiting("e");
  env_.fail_write_after(0, /*once=*/true);
  EXPECT_FALSE(db->settle_pages().has_value());
  EXPECT_EQ(db->load_memory(e)->content, "e");
  ASSERT_TRUE(db->settle_pages().has_value());

  // A crash while a page waits: the log brings the record back.
  const PageId f = store_waiting("f");
  db.reset();
  db = open();
  for (const auto& [page, text] :
       {std::pair{b, "b"}, {c, "c"}, {d, "d"}, {e, "e"}, {f, "f"}}) {
    auto m = db->load_memory(page);
    ASSERT_TRUE(m.has_value()) << text;
    EXPECT_EQ(m->content, text);
  }
  // And close writes one: the file alone holds it after.
  const PageId g = store_waiting("g");
  ASSERT_TRUE(db->close().has_value());
  db.reset();
  db = open();
  EXPECT_EQ(db->load_memory(g)->content, "g");
}

TEST_F(EngineTest, FailedSyncFailsTheLogUntilReopen) {
  auto db = open();
  MemoryNode kept = node("kept");
  ASSERT_TRUE(db->store_memory(kept).has_value());
  env_.fail_sync_after(0);
  EXPECT_FALSE(db->store_memory(node("lost")).has_value());
  env_.fail_sync_after(-1);
  const std::string failed = "storage error: write-ahead log is in a failed state; reopen the database";
  EXPECT_EQ(db->store_memory(node("later")).error().to_string(), failed);
  EXPECT_EQ(db->delete_memory(1).error().to_string(), failed);
  EXPECT_EQ(db->checkpoint().error().to_string(), failed);
  db.reset();  // process crash: the record that failed its sync was cut off
  db = open();
  auto scan = db->scan_all_memories();
  ASSERT_EQ(scan.size(), 1u);
  EXPECT_EQ(scan[0].first, kept.id);
  EXPECT_TRUE(db->store_memory(node("works again")).has_value());
}

TEST_F(EngineTest, CheckpointIsDurableWithStrictDirectories) {
  env_.set_strict_directories(true);
  auto db = open();
  MemoryNode n = node("x");
  PageId id = *db->store_memory(n);
  ASSERT_TRUE(db->checkpoint().has_value());
  n.content = "y";
  ASSERT_TRUE(db->update_memory(id, n).has_value());
  db.reset();
  env_.power_loss();
  db = open();
  EXPECT_EQ(db->load_memory(id)->content, "y");
  EXPECT_FALSE(env_.file_exists("/data/db/wal.log.tmp"));
}

TEST_F(EngineTest, UnsyncedUpdatesAreReadAtOnceAndDurableOnlyAfterASync) {
  // 32 frames: four rewrites may wait for a sync.
  pool_frames_ = 32;
  enum class After { kSyncLog, kSyncedUpdate, kCheckpoint, kClose, kNothing, kFifthUnsynced };
  struct Case {
    const char* name;
    After after;
    size_t kept;  // of the rewrites, how many (the first ones) survive a power loss
  };
  const Case cases[] = {
      {"sync_log", After::kSyncLog, 4},
      {"a synced update of another page", After::kSyncedUpdate, 4},
      {"a checkpoint", After::kCheckpoint, 4},
      {"close", After::kClose, 4},
      {"nothing", After::kNothing, 0},
      {"a fifth unsynced update, which syncs the four first", After::kFifthUnsynced, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_ = testing::FaultEnv();
    auto db = open();
    ASSERT_EQ(db->max_unsynced_updates(), 4u);
    std::vector<MemoryNode> nodes;
    std::vector<PageId> pages;
    for (int i = 0; i < 6; ++i) {
      nodes.push_back(node(fmt::format("before {}", i)));
      pages.push_back(*db->store_memory(nodes.back()));
    }
    const size_t rewritten = c.after == After::kFifthUnsynced ? 5 : 4;
    for (size_t i = 0; i < rewritten; ++i) {
      MemoryNode n = nodes[i];
      n.content = fmt::format("after {}", i);
      ASSERT_TRUE(db->update_memory_unsynced(pages[i], n).has_value());
      EXPECT_EQ(db->load_memory(pages[i])->content, n.content);
    }
    MemoryNode other = nodes[5];
    other.content = "other";
    switch (c.after) {
      case After::kSyncLog: ASSERT_TRUE(db->sync_log().has_value()); break;
      case After::kSyncedUpdate: ASSERT_TRUE(db->update_memory(pages[5], other).has_value()); break;
      case After::kCheckpoint: ASSERT_TRUE(db->checkpoint().has_value()); break;
      case After::kClose: ASSERT_TRUE(db->close().has_value()); break;
      case After::kNothing:
      case After::kFifthUnsynced: break;
    }
    db.reset();
    env_.power_loss();
    db = open();
    for (size_t i = 0; i < rewritten; ++i) {
      EXPECT_EQ(db->load_memory(pages[i])->content,
                fmt::format("{} {}", i < c.kept ? "after" : "before", i))
          << "page " << pages[i];
    }
  }
}

TEST_F(EngineTest, FailedSyncTakesBackTheUnsyncedUpdates) {
  // A failed sync of their own, of a later synced write, or the first sync
  // of a checkpoint (which must come before it writes any page): the pool
  // and, after a crash, the disk hold the records the rewrites replaced.
  enum class Sync { kSyncLog, kSyncedUpdate, kCheckpoint };
  const Sync syncs[] = {Sync::kSyncLog, Sync::kSyncedUpdate, Sync::kCheckpoint};
  for (Sync sync : syncs) {
    SCOPED_TRACE(static_cast<int>(sync));
    env_ = testing::FaultEnv();
    auto db = open();
    MemoryNode a = node("a before");
    MemoryNode b = node("b before");
    const PageId pa = *db->store_memory(a);
    const PageId pb = *db->store_memory(b);
    // b's first rewrite is synced (its image only in the pool), the second
    // waits: the failure must bring back the first, not the disk's.
    b.content = "b synced";
    ASSERT_TRUE(db->update_memory(pb, b).has_value());
    MemoryNode b2 = b;
    b2.content = "b unsynced";
    ASSERT_TRUE(db->update_memory_unsynced(pb, b2).has_value());
    env_.fail_sync_after(0, /*once=*/true);
    Result<> r;
    switch (sync) {
      case Sync::kSyncLog: r = db->sync_log(); break;
      case Sync::kSyncedUpdate: {
        MemoryNode a2 = a;
        a2.content = "a after";
        r = db->update_memory(pa, a2);
        break;
      }
      case Sync::kCheckpoint: r = db->checkpoint(); break;
    }
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(db->load_memory(pb)->content, "b synced");
    EXPECT_EQ(db->load_memory(pa)->content, "a before");
    EXPECT_EQ(db->sync_log().error().to_string(),
              "storage error: write-ahead log is in a failed state; reopen the database");
    db.reset();  // process crash: written bytes stay
    db = open();
    EXPECT_EQ(db->load_memory(pb)->content, "b synced");
    EXPECT_EQ(db->load_memory(pa)->content, "a before");
  }
}

// With the POSIX env: the real flock, and descriptors that a child process
// does not inherit.
TEST(EnginePosixTest, LockIsPerOpenAndNotInheritedByChildren) {
  testing::TempDir tmp;
  const std::string dir = tmp.file("db");
  auto db = StorageEngine::open(dir);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  auto again = StorageEngine::open(dir);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(),
            fmt::format("storage error: database directory {} is locked by another process", dir));

  // A child that outlives the handle must not keep LOCK held.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  const char* argv[] = {"/bin/sh", "-c", "read line", nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, "/bin/sh", &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[0]);
  db->reset();
  auto reopened = StorageEngine::open(dir);
  EXPECT_TRUE(reopened.has_value()) << reopened.error().to_string();
  ::close(fds[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Readers on several threads read side by side while a writer updates
// records in place (some through the pool, some left unsynced), stores new
// ones and checkpoints, so whole pages are written back under the readers.
// Every read must give a version the page held, never an older one than
// that thread already saw, and never an error.
TEST(EnginePosixTest, ReadersBesideAWriterSeeOnlyWholeVersionsInOrder) {
  testing::TempDir tmp;
  StorageOptions o;
  o.buffer_pool_capacity = 2;         // updates leave the pool often
  o.auto_checkpoint_bytes = 64 << 10;  // and the stores checkpoint often
  auto opened = StorageEngine::open(tmp.file("db"), o);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  StorageEngine& db = **opened;
  constexpr size_t kRecords = 12;
  auto text = [](size_t r, size_t version) {
    // Long enough that some versions end beyond the first 8 KiB of a page.
    return fmt::format("r{} v{} {}", r, version, std::string((r % 3) * 5000 + version % 7, 'x'));
  };
  std::vector<MemoryNode> nodes;
  std::vector<PageId> pages;
  for (size_t r = 0; r < kRecords; ++r) {
    nodes.push_back(node(text(r, 0)));
    auto p = db.store_memory(nodes.back());
    ASSERT_TRUE(p.has_value());
    pages.push_back(*p);
  }
  std::atomic<bool> done{false};
  std::atomic<size_t> reads{0};
  auto reader = [&](unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<long> seen(kRecords, -1);
    auto judge = [&](size_t r, const MemoryNode& n) {
      unsigned long v = 0;
      ASSERT_EQ(std::sscanf(n.content.c_str(), ("r" + std::to_string(r) + " v%lu").c_str(), &v), 1)
          << n.content.substr(0, 40);
      EXPECT_EQ(n.id, nodes[r].id);
      EXPECT_EQ(n.content, text(r, v));
      EXPECT_GE(static_cast<long>(v), seen[r]) << "record " << r << " went back";
      seen[r] = static_cast<long>(v);
      ++reads;
    };
    while (!done.load() && !::testing::Test::HasFailure()) {
      if (rng() % 8 == 0) {
        std::vector<PageId> some(pages.begin(), pages.begin() + 6);
        db.will_load(some);
        std::vector<MemoryNode> got(kRecords);
        size_t n = 0;
        db.scan_records(some, [&](PageId page, std::string_view json) {
          auto m = decode_memory_record(json);
          ASSERT_TRUE(m.has_value());
          judge(std::find(pages.begin(), pages.end(), page) - pages.begin(), *m);
          ++n;
        });
        EXPECT_EQ(n, some.size());
        continue;
      }
      const size_t r = rng() % kRecords;
      auto m = db.load_memory(pages[r], rng() % 2 ? RecordParts::kWhole
                                                   : RecordParts::kWithoutEmbedding);
      ASSERT_TRUE(m.has_value()) << m.error().to_string();
      judge(r, *m);
    }
  };
  std::vector<std::thread> readers;
  for (unsigned t = 0; t < 4; ++t) readers.emplace_back(reader, t + 1);
  std::mt19937 rng(99);
  for (size_t version = 1; version <= 800 && !::testing::Test::HasFailure(); ++version) {
    const size_t r = rng() % kRecords;
    nodes[r].content = text(r, version);
    if (version % 3 == 0) {
      ASSERT_TRUE(db.update_memory_unsynced(pages[r], nodes[r]).has_value());
      if (version % 9 == 0) {
        ASSERT_TRUE(db.sync_log().has_value());
      }
    } else {
      ASSERT_TRUE(db.update_memory(pages[r], nodes[r]).has_value());
    }
    if (version % 10 == 0) {
      ASSERT_TRUE(db.store_memory(node(std::string(3000, 'n'))).has_value());
    }
    if (version % 50 == 0) {
      ASSERT_TRUE(db.checkpoint().has_value());
    }
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 300u);
}

}  // namespace
}  // namespace zorvadb::storage
