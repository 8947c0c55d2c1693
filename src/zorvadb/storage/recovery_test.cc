#include "zorvadb/storage/recovery.h"

#include <gtest/gtest.h>

#include "zorvadb/storage/engine.h"
#include "zorvadb/testing/fault_env.h"
#include "zorvadb/util/coding.h"
#include "zorvadb/util/crc32.h"

namespace zorvadb::storage {
namespace {

constexpr const char* kDir = "/db";
const std::string kPages = "/db/pages.db";
const std::string kWal = "/db/wal.log";

MemoryNode node(std::string content) {
  return MemoryNode::create(AgentId::generate(), MemoryType::Episodic, std::move(content), {});
}

std::string record(const MemoryNode& n) { return *encode_memory_record(n); }

// Builds pages.db and wal.log by hand, then opens the engine on them.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(env_.create_dirs(kDir).has_value()); }

  // A page file of `count` pages; the pages listed in `data` hold a record.
  void make_pages(uint64_t count, PageId head, const std::vector<std::pair<PageId, Page>>& pages) {
    std::string f(count * kPageSize, '\0');
    util::encode_fixed64(f.data(), kPageFileMagic);
    util::encode_fixed64(f.data() + 8, 1);
    util::encode_fixed64(f.data() + 16, count);
    util::encode_fixed64(f.data() + 24, head);
    // Pages not given hold a record of their own.
    for (PageId id = 1; id < count; ++id) {
      std::memcpy(f.data() + id * kPageSize, Page::data_page(id, 1, record(node("filler"))).bytes(),
                  kPageSize);
    }
    for (const auto& [id, p] : pages) std::memcpy(f.data() + id * kPageSize, p.bytes(), kPageSize);
    env_.set_contents(kPages, f);
  }
  void make_log(const std::vector<std::string>& records) {
    std::string f;
    for (const auto& r : records) f += r;
    env_.set_contents(kWal, f);
  }
  static std::string write(uint64_t lsn, PageId id, const MemoryNode& n) {
    return encode_wal_record(lsn, WalEntryType::PageWrite, id, record(n));
  }
  static std::string free_rec(uint64_t lsn, PageId id) {
    return encode_wal_record(lsn, WalEntryType::PageFree, id, {});
  }
  static std::string checkpoint_rec(uint64_t lsn) {
    return encode_wal_record(lsn, WalEntryType::Checkpoint, 0, {});
  }
  Result<std::unique_ptr<StorageEngine>> open() {
    StorageOptions o;
    o.env = &env_;
    return StorageEngine::open(kDir, o);
  }
  Page page(PageId id) {
    Page p;
    std::memcpy(p.bytes(), env_.contents(kPages).data() + id * kPageSize, kPageSize);
    return p;
  }
  uint64_t header(size_t off) { return util::decode_fixed64(env_.contents(kPages).data() + off); }

  testing::FaultEnv env_;
};

TEST(RecoveryPlan, LatestRecordPerPageInOrderOfFirstAppearance) {
  std::vector<WalEntry> log = {
      {1, WalEntryType::PageWrite, 5, "a", 0}, {2, WalEntryType::Checkpoint, 0, "", 0},
      {3, WalEntryType::PageWrite, 2, "b", 0}, {4, WalEntryType::PageFree, 5, "", 0},
      {5, WalEntryType::Reserved, 9, "", 0},   {6, WalEntryType::PageWrite, 2, "c", 0},
  };
  auto plan = plan_recovery(log);
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0]->lsn, 4u);  // page 5: the free replaced the write
  EXPECT_EQ(plan[1]->lsn, 6u);  // page 2: the second write
}

TEST_F(RecoveryTest, LaterWriteOfAPageWins) {
  MemoryNode a = node("A"), b = node("B");
  make_pages(2, 0, {});
  make_log({write(1, 1, a), write(2, 1, b)});
  auto db = open();
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_EQ((*db)->recovered_pages(), 1u);
  EXPECT_EQ(*(*db)->load_memory(1), b);
  EXPECT_EQ(page(1).lsn(), 2u);
  EXPECT_EQ(env_.contents(kWal), "");
}

TEST_F(RecoveryTest, WriteThenFreeAndFreeThenWrite) {
  MemoryNode a = node("A");
  make_pages(3, 0, {});
  make_log({write(1, 2, a), free_rec(2, 2)});
  {
    auto db = open();
    ASSERT_TRUE(db.has_value());
    EXPECT_EQ(page(2).page_type(), kPageTypeFree);
    EXPECT_EQ(header(24), 2u);  // linked into the free list
  }
  make_log({free_rec(1, 2), write(2, 2, a)});
  auto db = open();
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(*(*db)->load_memory(2), a);
  EXPECT_EQ(header(24), 0u);
}

TEST_F(RecoveryTest, OnlyCheckpointsChangeNothing) {
  make_pages(2, 0, {});
  make_log({checkpoint_rec(1), checkpoint_rec(2)});
  const std::string wal = env_.contents(kWal);
  const std::string pages = env_.contents(kPages);
  auto db = open();
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ((*db)->recovered_pages(), 0u);
  EXPECT_EQ(env_.contents(kWal), wal);
  EXPECT_EQ(env_.contents(kPages), pages);
}

TEST_F(RecoveryTest, FreeBeyondThePageCountIsSkipped) {
  make_pages(2, 0, {});
  make_log({free_rec(1, 5)});
  auto db = open();
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ((*db)->recovered_pages(), 0u);
  EXPECT_EQ(header(16), 2u);
}

// Pages beyond the count are appended directly; the free list is left alone.
TEST_F(RecoveryTest, WriteBeyondTheCountExtendsTheFileDirectly) {
  MemoryNode a = node("A");
  make_pages(3, 2, {{2, Page::free_page(2, 0)}});
  make_log({write(1, 7, a)});
  auto db = open();
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_EQ(header(16), 8u);
  EXPECT_EQ(*(*db)->load_memory(7), a);
  // Page 2 was not taken off the free list to make room; the gap pages 3 to
  // 6 never held a record and join the list instead of leaking.
  EXPECT_EQ(header(24), 2u);
  for (PageId id = 2; id < 7; ++id) {
    EXPECT_EQ(page(id).page_type(), kPageTypeFree) << id;
    EXPECT_EQ(page(id).free_link(), id == 6 ? 0 : id + 1) << id;
  }
  EXPECT_EQ(*(*db)->store_memory(node("next")), 2u);
}

// The log exists to repair torn pages: the rewrite never needs the old image.
TEST_F(RecoveryTest, TornOrMissingPagesAreRebuiltFromTheLog) {
  MemoryNode a = node("A"), b = node("B");
  Page damaged = Page::data_page(1, 1, record(node("old")), 0x0102);
  damaged.bytes()[kPageHeaderSize + 10] ^= 0x20;
  make_pages(2, 0, {{1, damaged}});
  make_log({write(1, 1, a), write(2, 2, b)});  // page 2 lies past the end of the file
  auto db = open();
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_EQ(*(*db)->load_memory(1), a);
  EXPECT_EQ(*(*db)->load_memory(2), b);
  EXPECT_EQ(page(1).reserved(), 0u);  // the damaged page lent nothing
}

TEST_F(RecoveryTest, ReservedIsKeptFromACleanOldPage) {
  make_pages(2, 0, {{1, Page::data_page(1, 1, record(node("old")), 0x0102)}});
  make_log({write(1, 1, node("new"))});
  ASSERT_TRUE(open().has_value());
  EXPECT_EQ(page(1).reserved(), 0x0102u);
}

TEST_F(RecoveryTest, DamagedPageElsewhereIsLeftAloneAndTheOpenGoesOn) {
  MemoryNode keep = node("keep");
  Page damaged = Page::data_page(2, 1, record(node("rot")));
  damaged.bytes()[kPageHeaderSize + 10] ^= 0x20;
  make_pages(4, 0, {{2, damaged}, {3, Page::free_page(3, 0)}});
  make_log({write(1, 1, keep)});
  auto db = open();
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_EQ(header(24), 3u);  // only the real free page is listed
  EXPECT_TRUE((*db)->load_memory(2).error().to_string().find("checksum mismatch") != std::string::npos);
  EXPECT_EQ(*(*db)->load_memory(1), keep);
  auto scan = (*db)->scan_all_memories();
  ASSERT_EQ(scan.size(), 1u);
}

// Writers put the header after the pages it counts, so a page file shorter
// than its count was cut: pages the log cannot rebuild are lost data, which
// the open reports instead of handing the pages out as free.
TEST_F(RecoveryTest, FileShorterThanItsCountFailsUnlessTheLogRebuildsTheMissingPages) {
  struct Case {
    const char* name;
    size_t file_bytes;  // of a file whose header counts 4 pages
    bool log_names_missing;
    bool opens;
  };
  const Case cases[] = {
      {"two whole pages cut, log silent", 2 * kPageSize, false, false},
      {"cut inside page 2, log silent", 2 * kPageSize + 100, false, false},
      {"two whole pages cut, log names both", 2 * kPageSize, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryNode keep = node("keep"), logged = node("logged");
    make_pages(4, 0, {{1, Page::data_page(1, 1, record(keep))}});
    std::string f = env_.contents(kPages);
    f.resize(c.file_bytes);
    env_.set_contents(kPages, f);
    if (c.log_names_missing) {
      make_log({write(4, 2, logged), free_rec(5, 3)});
    } else {
      make_log({checkpoint_rec(3)});
    }
    const std::string wal = env_.contents(kWal);
    auto db = open();
    if (!c.opens) {
      ASSERT_FALSE(db.has_value());
      EXPECT_EQ(db.error().to_string(),
                "storage error: page file /db/pages.db is shorter than its header says: 4 pages "
                "expected, 2 found; 2 missing pages are not in the log and their records cannot "
                "be restored. Restore pages.db from a backup; it was not changed");
      EXPECT_EQ(env_.contents(kPages), f);
      EXPECT_EQ(env_.contents(kWal), wal);
      continue;
    }
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    EXPECT_EQ(env_.contents(kPages).size(), 4 * kPageSize);
    EXPECT_EQ(*(*db)->load_memory(1), keep);
    EXPECT_EQ(*(*db)->load_memory(2), logged);
    EXPECT_EQ(page(3).page_type(), kPageTypeFree);
    EXPECT_EQ(header(24), 3u);
  }
}

TEST_F(RecoveryTest, TornLogTailIsCutBeforeRecoveryAndAppends) {
  MemoryNode a = node("A");
  make_pages(2, 0, {});
  std::string torn = write(2, 1, node("torn"));
  torn.resize(torn.size() / 2);
  make_log({write(1, 1, a), torn});
  {
    auto db = open();
    ASSERT_TRUE(db.has_value());
    EXPECT_EQ(*(*db)->load_memory(1), a);
    MemoryNode b = node("B");
    ASSERT_TRUE((*db)->store_memory(b).has_value());
  }
  // The record written after the cut is readable on the next open.
  auto db = open();
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ((*db)->scan_all_memories().size(), 2u);
}

TEST_F(RecoveryTest, UndecodablePayloadFailsTheOpenAndReleasesTheLock) {
  make_pages(2, 0, {});
  std::string body;
  util::put_fixed64(&body, 1);
  util::put_u8(&body, 1);
  util::put_fixed64(&body, 1);
  util::put_fixed32(&body, 100);
  body += std::string("\xff\xff\xff", 3);
  std::string rec;
  util::put_fixed32(&rec, static_cast<uint32_t>(body.size()));
  rec += body;
  util::put_fixed32(&rec, util::crc32(body));
  make_log({rec});
  auto db = open();
  ASSERT_FALSE(db.has_value());
  EXPECT_TRUE(db.error().to_string().starts_with("storage error: LZ4 decompress failed: "));
  env_.set_contents(kWal, "");
  EXPECT_TRUE(open().has_value());  // LOCK was released
}

// Keeps a record of the log's length in a file of its own, as the data
// directory's record does: lowering it is a write like any other.
class RecordingListener final : public DurabilityListener {
 public:
  explicit RecordingListener(util::Env* env) : env_(env) {}
  void synced(const DurableFiles&) override {}
  Result<> shrinking(const DurableFiles& now) override {
    ZORVA_TRY(env_->replace_file("/db/record", std::to_string(now.wal_bytes), true));
    return {};
  }

 private:
  util::Env* env_;
};

TEST_F(RecoveryTest, OnAFullDiskARecoveryThatFindsEveryChangeInPlaceOpensAndKeepsTheLog) {
  // Stores and a delete whose pages reached pages.db, then the process
  // died: the log holds nothing pages.db lacks.
  RecordingListener listener(&env_);
  StorageOptions o;
  o.env = &env_;
  o.durability = &listener;
  MemoryNode a = node("A"), b = node("B");
  {
    auto db = StorageEngine::open(kDir, o);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->store_memory(a).has_value());
    auto pb = (*db)->store_memory(b);
    ASSERT_TRUE(pb.has_value());
    ASSERT_TRUE((*db)->delete_memory(*pb).has_value());
  }
  const std::string wal = env_.contents(kWal);
  const std::string pages = env_.contents(kPages);
  env_.set_write_errno(ENOSPC);
  env_.fail_write_after(0);
  {
    auto db = StorageEngine::open(kDir, o);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    EXPECT_EQ((*db)->scan_all_memories().size(), 1u);
    EXPECT_EQ(*(*db)->load_memory(1), a);
    EXPECT_EQ(env_.contents(kWal), wal);
    EXPECT_EQ(env_.contents(kPages), pages);
    // The first write names the file the disk refused.
    auto stored = (*db)->store_memory(node("C"));
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().to_string(),
              "cannot write /db/wal.log: No space left on device (os error 28)");
  }
  // With space again, the next recovery empties the log as usual.
  env_.fail_write_after(-1);
  auto db = StorageEngine::open(kDir, o);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_EQ(env_.contents(kWal), "");
  EXPECT_EQ(env_.contents("/db/record"), "0");
  EXPECT_EQ(*(*db)->load_memory(1), a);
  EXPECT_EQ((*db)->scan_all_memories().size(), 1u);
}

// A store committed in the log whose page never reached pages.db, met by
// an open on a full disk: the page waits in memory, every read finds it,
// and the first open with room writes it before the log goes.
TEST_F(RecoveryTest, OnAFullDiskACommittedPageTheFileLacksIsReadFromMemoryUntilThereIsRoom) {
  StorageOptions o;
  o.env = &env_;
  const MemoryNode a = node("A"), b = node("B");
  env_.set_write_errno(ENOSPC);
  {
    auto db = StorageEngine::open(kDir, o);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->store_memory(a).has_value());
    // The log takes B's record; pages.db takes nothing more.
    env_.fail_write_after(1);
    auto pb = (*db)->store_memory(b);
    ASSERT_TRUE(pb.has_value()) << pb.error().to_string();
    // Storage's close leaves B to the log.
    ASSERT_TRUE((*db)->close().has_value());
  }
  env_.fail_write_after(0);
  {
    auto db = StorageEngine::open(kDir, o);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    const auto all = (*db)->scan_all_memories();
    ASSERT_EQ(all.size(), 2u);
    for (const auto& [id, page] : all) {
      auto m = (*db)->load_memory(page);
      ASSERT_TRUE(m.has_value()) << m.error().to_string();
      EXPECT_TRUE(*m == a || *m == b) << page;
    }
    auto stored = (*db)->store_memory(node("C"));
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().to_string(),
              "cannot write /db/pages.db: No space left on device (os error 28)");
  }
  env_.fail_write_after(-1);
  {
    auto db = StorageEngine::open(kDir, o);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    ASSERT_TRUE((*db)->close().has_value());
  }
  env_.power_loss();
  auto db = StorageEngine::open(kDir, o);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  const auto all = (*db)->scan_all_memories();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& [id, page] : all) EXPECT_TRUE(*(*db)->load_memory(page) == (id == a.id ? a : b));
}

}  // namespace
}  // namespace zorvadb::storage
