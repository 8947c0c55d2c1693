#include "zorvadb/storage/wal.h"

#include <random>

#include <gtest/gtest.h>

#include "zorvadb/testing/fault_env.h"
#include "zorvadb/testing/forwarding_env.h"
#include "zorvadb/util/coding.h"
#include "zorvadb/util/crc32.h"

namespace zorvadb::storage {
namespace {

constexpr const char* kDir = "/db";
const std::string kFile = "/db/wal.log";
const std::string kTmp = "/db/wal.log.tmp";

// One-fault helpers in the manner of a log test: every case damages a log
// of known records and checks what decoding and rescanning make of it.
class WalTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(env_.create_dirs(kDir).has_value()); }

  Wal open() {
    auto w = Wal::open(&env_, kDir);
    EXPECT_TRUE(w.has_value()) << w.error().to_string();
    return std::move(w).value();
  }
  // Five page writes with distinct payloads; returns the record offsets.
  std::vector<size_t> write_five() {
    Wal w = open();
    std::vector<size_t> offsets;
    for (int i = 1; i <= 5; ++i) {
      offsets.push_back(w.end_offset());
      EXPECT_EQ(*w.append(WalEntryType::PageWrite, i, payload(i)), static_cast<uint64_t>(i));
    }
    EXPECT_TRUE(w.sync().has_value());
    return offsets;
  }
  static std::string payload(int i) { return fmt::format("record number {} {}", i, std::string(i * 10, 'z')); }
  std::vector<uint64_t> lsns() {
    Wal w = open();
    auto e = w.read_all_entries();
    EXPECT_TRUE(e.has_value());
    std::vector<uint64_t> out;
    for (const auto& x : *e) out.push_back(x.lsn);
    return out;
  }

  testing::FaultEnv env_;
};

// Payloads LZ4 cannot shrink, large enough that a batch spans several of
// the 1 MiB pieces it is written in.
std::vector<std::string> incompressible_payloads(size_t n, size_t size) {
  std::mt19937 rng(11);
  std::vector<std::string> out(n, std::string(size, '\0'));
  for (auto& p : out) {
    for (char& c : p) c = static_cast<char>(rng());
  }
  return out;
}

TEST_F(WalTest, BatchAppendWritesTheBytesOfSingleAppends) {
  const auto payloads = incompressible_payloads(700, 5000);
  std::vector<PageId> pages;
  for (size_t i = 0; i < payloads.size(); ++i) pages.push_back(100 + i);
  {
    Wal w = open();
    ASSERT_EQ(*w.append(WalEntryType::Checkpoint, 0, {}), 1u);
    EXPECT_EQ(*w.append_batch(WalEntryType::PageWrite, pages, payloads), 2u);
    EXPECT_EQ(w.next_lsn(), 2 + payloads.size());
    EXPECT_EQ(w.end_offset(), env_.contents(kFile).size());
    // An empty batch writes nothing and takes no number.
    EXPECT_EQ(*w.append_batch(WalEntryType::PageWrite, {}, {}), 2 + payloads.size());
    EXPECT_EQ(w.next_lsn(), 2 + payloads.size());
  }
  const std::string batched = env_.contents(kFile);
  env_.set_contents(kFile, "");
  {
    Wal w = open();
    ASSERT_EQ(*w.append(WalEntryType::Checkpoint, 0, {}), 1u);
    for (size_t i = 0; i < payloads.size(); ++i) {
      ASSERT_TRUE(w.append(WalEntryType::PageWrite, pages[i], payloads[i]).has_value());
    }
  }
  EXPECT_EQ(batched, env_.contents(kFile));
  EXPECT_EQ(lsns().size(), payloads.size() + 1);
}

TEST_F(WalTest, FailedBatchAppendLeavesTheFileAsBefore) {
  const auto payloads = incompressible_payloads(700, 5000);
  const std::vector<PageId> pages(payloads.size(), 3);
  Wal w = open();
  ASSERT_EQ(*w.append(WalEntryType::PageWrite, 1, payload(1)), 1u);
  ASSERT_TRUE(w.sync().has_value());
  const std::string before = env_.contents(kFile);
  // The first piece lands, the second fails.
  env_.fail_write_after(1, /*once=*/true);
  auto r = w.append_batch(WalEntryType::PageWrite, pages, payloads);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(env_.contents(kFile), before);
  EXPECT_EQ(w.end_offset(), before.size());
  EXPECT_FALSE(w.failed());
  // Numbers are not reused; the log goes on after its last good record.
  EXPECT_EQ(w.next_lsn(), 2 + payloads.size());
  EXPECT_EQ(*w.append(WalEntryType::PageFree, 1, {}), 2 + payloads.size());
  ASSERT_TRUE(w.reload_lsn().has_value());
  EXPECT_EQ(w.next_lsn(), 3 + payloads.size());
  EXPECT_EQ(lsns(), (std::vector<uint64_t>{1, 2 + payloads.size()}));
}

TEST_F(WalTest, EntriesDecodedAtOpenServeOnlyAnUnchangedLog) {
  write_five();
  {
    Wal w = open();
    EXPECT_EQ(w.read_all_entries()->size(), 5u);
    EXPECT_EQ(w.read_all_entries()->size(), 5u);  // read from the file again
  }
  {
    Wal w = open();
    ASSERT_TRUE(w.append(WalEntryType::PageFree, 9, {}).has_value());
    auto e = w.read_all_entries();
    ASSERT_EQ(e->size(), 6u);
    EXPECT_EQ(e->back().page_id, 9u);
  }
  {
    // Another writer grew the file after this open.
    Wal w = open();
    const std::string extra = encode_wal_record(7, WalEntryType::PageFree, 4, {});
    env_.set_contents(kFile, env_.contents(kFile) + extra);
    ASSERT_TRUE(w.reload_lsn().has_value());
    EXPECT_EQ(w.read_all_entries()->size(), 7u);
  }
  {
    // Nothing is kept: the log is emptied without reading it.
    Wal w = open();
    ASSERT_TRUE(w.truncate(w.next_lsn()).has_value());
    EXPECT_EQ(env_.contents(kFile), "");
    EXPECT_EQ(w.read_all_entries()->size(), 0u);
  }
}

TEST_F(WalTest, EmptyRecordsAreThirtyBytesByteExact) {
  Wal w = open();
  EXPECT_EQ(env_.contents(kFile), "");
  EXPECT_EQ(*w.append(WalEntryType::Checkpoint, 0, {}), 1u);
  EXPECT_EQ(*w.append(WalEntryType::PageFree, 7, {}), 2u);
  const std::string f = env_.contents(kFile);
  ASSERT_EQ(f.size(), 60u);
  std::string body;
  util::put_fixed64(&body, 1);
  util::put_u8(&body, 3);
  util::put_fixed64(&body, 0);
  util::put_fixed32(&body, 0);
  util::put_u8(&body, 0);
  std::string rec;
  util::put_fixed32(&rec, 22);
  rec += body;
  util::put_fixed32(&rec, util::crc32(body));
  EXPECT_EQ(f.substr(0, 30), rec);
  EXPECT_EQ(f.substr(30, 4), std::string("\x16\x00\x00\x00", 4));
  EXPECT_EQ(static_cast<uint8_t>(f[30 + 12]), 4);
  EXPECT_EQ(util::decode_fixed64(f.data() + 30 + 13), 7u);
}

TEST_F(WalTest, PageWriteFramingAndRoundTrip) {
  const std::string p = std::string("\x05\x00\x00\x00hello", 9) + std::string(300, 'a');
  {
    Wal w = open();
    ASSERT_EQ(*w.append(WalEntryType::PageWrite, 42, p), 1u);
    ASSERT_TRUE(w.sync().has_value());
  }
  const std::string f = env_.synced_contents(kFile);
  const uint32_t n = util::decode_fixed32(f.data());
  ASSERT_EQ(f.size(), 4 + n + 4);
  EXPECT_EQ(util::decode_fixed32(f.data() + 4 + n), util::crc32(std::string_view(f).substr(4, n)));
  EXPECT_EQ(util::decode_fixed32(f.data() + 4 + 17), p.size());  // U
  EXPECT_LT(n, 17 + 4 + p.size());                             // compressed
  Wal w = open();
  EXPECT_EQ(w.next_lsn(), 2u);
  auto e = w.read_all_entries();
  ASSERT_TRUE(e.has_value());
  ASSERT_EQ(e->size(), 1u);
  EXPECT_EQ((*e)[0].page_id, 42u);
  EXPECT_EQ((*e)[0].entry_type, WalEntryType::PageWrite);
  EXPECT_EQ((*e)[0].payload, p);
  EXPECT_EQ((*e)[0].checksum, util::decode_fixed32(f.data() + 4 + n));
}

TEST_F(WalTest, DamageEndsTheLogAndOpenCutsIt) {
  struct Case {
    const char* name;
    std::function<void(std::string&, const std::vector<size_t>&)> damage;
    std::vector<uint64_t> kept;
  };
  const Case cases[] = {
      {"last record cut short", [](std::string& f, auto&) { f.resize(f.size() - 3); }, {1, 2, 3, 4}},
      {"byte flipped in third body",
       [](std::string& f, auto& off) { f[off[2] + 10] ^= 0x40; }, {1, 2}},
      {"length below 17", [](std::string& f, auto& off) { util::encode_fixed32(f.data() + off[3], 16); },
       {1, 2, 3}},
      {"length past end of file",
       [](std::string& f, auto& off) { util::encode_fixed32(f.data() + off[4], 1u << 30); }, {1, 2, 3, 4}},
      {"garbage appended", [](std::string& f, auto&) { f += std::string("\x40\x00\x00\x00zz", 6); },
       {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set_contents(kFile, "");
    const auto offsets = write_five();
    std::string f = env_.contents(kFile);
    const size_t good_end = c.kept.size() == 5 ? f.size() : offsets[c.kept.size()];
    c.damage(f, offsets);
    env_.set_contents(kFile, f);
    Wal w = open();
    EXPECT_EQ(w.next_lsn(), c.kept.back() + 1);
    // The tail is gone from the file, durably, before anything else runs.
    EXPECT_EQ(env_.synced_contents(kFile).size(), good_end);
    EXPECT_EQ(lsns(), c.kept);
    // A later record is readable again.
    ASSERT_TRUE(w.append(WalEntryType::PageFree, 9, {}).has_value());
    ASSERT_TRUE(w.sync().has_value());
    std::vector<uint64_t> after = c.kept;
    after.push_back(c.kept.back() + 1);
    EXPECT_EQ(lsns(), after);
  }
}

// The room: synced zeros after the records, which appends fill, open and
// rescans keep, and a crash's torn record in it does not survive.
TEST_F(WalTest, RoomAfterTheLogIsFilledByAppendsAndKeptByOpen) {
  write_five();
  const std::string records = env_.contents(kFile);
  {
    Wal w = open();
    ASSERT_TRUE(w.make_room(100, 4096).has_value());
    EXPECT_EQ(env_.synced_contents(kFile), records + std::string(4096, '\0'));
    EXPECT_EQ(w.file_size(), records.size());  // the log, not the room
    // Enough left: nothing is written.
    ASSERT_TRUE(w.make_room(100, 4096).has_value());
    EXPECT_EQ(env_.contents(kFile).size(), records.size() + 4096);
    ASSERT_TRUE(w.append(WalEntryType::PageWrite, 6, payload(6)).has_value());
    ASSERT_TRUE(w.sync().has_value());
    // Into the room: the file keeps its length.
    EXPECT_EQ(env_.contents(kFile).size(), records.size() + 4096);
    ASSERT_TRUE(w.reload_lsn().has_value());
    EXPECT_EQ(w.next_lsn(), 7u);
  }
  const std::string six = env_.contents(kFile);
  EXPECT_EQ(lsns(), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
  {
    // Open kept the room, and appends go after the sixth record.
    Wal w = open();
    EXPECT_EQ(env_.contents(kFile), six);
    ASSERT_TRUE(w.append(WalEntryType::PageFree, 7, {}).has_value());
    ASSERT_TRUE(w.sync().has_value());
    // Less than `low` left: another step after the old room.
    ASSERT_TRUE(w.make_room(8192, 4096).has_value());
    EXPECT_EQ(env_.contents(kFile).size(), records.size() + 8192);
    ASSERT_TRUE(w.drop_room().has_value());
    EXPECT_EQ(env_.contents(kFile).size(), w.end_offset());
    EXPECT_EQ(w.file_size(), w.end_offset());
  }
  EXPECT_EQ(lsns(), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));

  // A record torn by a crash in the room is damage: cut with the room.
  Wal w = open();
  ASSERT_TRUE(w.make_room(100, 4096).has_value());
  const uint64_t end = w.end_offset();
  std::string f = env_.contents(kFile);
  const std::string torn = encode_wal_record(8, WalEntryType::PageWrite, 8, payload(8));
  f.replace(end, torn.size() / 2, torn.substr(0, torn.size() / 2));
  env_.set_contents(kFile, f);
  Wal again = open();
  EXPECT_EQ(env_.synced_contents(kFile).size(), end);
  EXPECT_EQ(again.next_lsn(), 8u);
}

// Room is made only for a log whose records are all synced (a failed sync
// may drop unsynced pages, which a later sync would not tell), and a
// failed write of it leaves the log as it was.
TEST_F(WalTest, RoomWaitsForTheSyncAndAFailedOneLeavesTheLog) {
  write_five();
  Wal w = open();
  const uint64_t end = w.end_offset();
  ASSERT_TRUE(w.append(WalEntryType::PageFree, 6, {}).has_value());
  ASSERT_TRUE(w.make_room(100, 4096).has_value());
  EXPECT_EQ(env_.contents(kFile).size(), end + 30);
  ASSERT_TRUE(w.sync().has_value());
  for (const bool sync_fails : {false, true}) {
    SCOPED_TRACE(sync_fails ? "the sync fails" : "the write fails");
    if (sync_fails) {
      env_.fail_sync_after(0, /*once=*/true);
    } else {
      env_.fail_write_after(0, /*once=*/true);
    }
    const size_t before = env_.contents(kFile).size();
    EXPECT_FALSE(w.make_room(100, 4096).has_value());
    EXPECT_EQ(env_.contents(kFile).size(), before);
    ASSERT_TRUE(w.append(WalEntryType::PageFree, 7, {}).has_value());
    ASSERT_TRUE(w.sync().has_value());
    ASSERT_TRUE(w.rollback_to(w.end_offset()).has_value());
  }
  EXPECT_EQ(lsns(), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // A failed log takes no room either, and says nothing of it.
  ASSERT_TRUE(w.append(WalEntryType::PageFree, 9, {}).has_value());
  env_.fail_sync_after(0, /*once=*/true);
  ASSERT_FALSE(w.sync().has_value());
  ASSERT_TRUE(w.failed());
  const std::string failed = env_.contents(kFile);
  EXPECT_TRUE(w.make_room(100, 4096).has_value());
  EXPECT_TRUE(w.drop_room().has_value());
  EXPECT_EQ(env_.contents(kFile), failed);
}

// A file system with less than 16 steps free gives its space to records.
TEST_F(WalTest, ANearlyFullFileSystemGetsNoRoom) {
  struct Full final : testing::ForwardingEnv {
    using ForwardingEnv::ForwardingEnv;
    uint64_t free = 0;
    std::optional<uint64_t> free_bytes(const std::string&) override { return free; }
  } full(&env_);
  write_five();
  auto w = Wal::open(&full, kDir);
  ASSERT_TRUE(w.has_value());
  const size_t size = env_.contents(kFile).size();
  for (const uint64_t free : {uint64_t{0}, uint64_t{16 * 4096 - 1}, uint64_t{16 * 4096}}) {
    full.free = free;
    ASSERT_TRUE(w->make_room(100, 4096).has_value());
    EXPECT_EQ(env_.contents(kFile).size(), free < 16 * 4096 ? size : size + 4096) << free;
  }
}

TEST_F(WalTest, UnknownTypeEndsDecodingButReloadCountsIt) {
  write_five();
  std::string f = env_.contents(kFile);
  f += encode_wal_record(6, static_cast<WalEntryType>(7), 1, {});
  auto scan = scan_wal_image(f, false, false);
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ(scan->last_lsn, 6u);
  auto typed = scan_wal_image(f, true, true);
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(typed->entries.size(), 5u);
}

TEST_F(WalTest, ValidCrcWithBadLz4FailsDecoding) {
  // A body of 18 bytes: U and a one-byte block that is not LZ4.
  std::string body;
  util::put_fixed64(&body, 1);
  util::put_u8(&body, 1);
  util::put_fixed64(&body, 1);
  body += std::string("\x05", 1);  // payload field shorter than 4 bytes
  std::string rec;
  util::put_fixed32(&rec, static_cast<uint32_t>(body.size()));
  rec += body;
  util::put_fixed32(&rec, util::crc32(body));
  env_.set_contents(kFile, rec);
  auto w = Wal::open(&env_, kDir);
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().to_string().starts_with("storage error: LZ4 decompress failed: "))
      << w.error().to_string();
}

TEST_F(WalTest, TruncateKeepsLaterRecordsAndLeavesNoTemporary) {
  write_five();
  {
    Wal w = open();
    ASSERT_TRUE(w.truncate(4).has_value());
    EXPECT_EQ(w.next_lsn(), 6u);
  }
  EXPECT_EQ(lsns(), (std::vector<uint64_t>{4, 5}));
  EXPECT_FALSE(env_.file_exists(kTmp));
  {
    Wal w = open();
    ASSERT_TRUE(w.truncate(0).has_value());
  }
  EXPECT_EQ(lsns(), (std::vector<uint64_t>{4, 5}));
  {
    Wal w = open();
    ASSERT_TRUE(w.truncate(6).has_value());
    ASSERT_TRUE(w.reload_lsn().has_value());
    EXPECT_EQ(w.next_lsn(), 1u);
  }
  EXPECT_EQ(env_.contents(kFile), "");
}

TEST_F(WalTest, TruncateIsDurableAcrossPowerLoss) {
  env_.set_strict_directories(true);
  write_five();
  {
    Wal w = open();
    ASSERT_TRUE(w.truncate(5).has_value());
  }
  env_.power_loss();
  EXPECT_EQ(lsns(), (std::vector<uint64_t>{5}));
}

TEST_F(WalTest, FailedAppendRollsBackAndNumbersStayInFileOrder) {
  Wal w = open();
  ASSERT_TRUE(w.append(WalEntryType::PageWrite, 1, payload(1)).has_value());
  env_.fail_write_after(0);
  EXPECT_FALSE(w.append(WalEntryType::PageWrite, 2, payload(2)).has_value());
  env_.fail_write_after(-1);
  EXPECT_EQ(w.next_lsn(), 3u);  // the failed append used its number
  ASSERT_TRUE(w.reload_lsn().has_value());
  EXPECT_EQ(w.next_lsn(), 2u);  // recomputed from the file
  ASSERT_TRUE(w.append(WalEntryType::PageWrite, 2, payload(2)).has_value());
  ASSERT_TRUE(w.sync().has_value());
  EXPECT_EQ(lsns(), (std::vector<uint64_t>{1, 2}));
}

TEST_F(WalTest, TornAppendLeavesNothingBehind) {
  Wal w = open();
  ASSERT_TRUE(w.append(WalEntryType::PageWrite, 1, payload(1)).has_value());
  ASSERT_TRUE(w.sync().has_value());
  const size_t before = env_.contents(kFile).size();
  // A write that dies half way still lands its first sector.
  std::mt19937_64 rng(7);
  std::string noise(5000, '\0');
  for (char& ch : noise) ch = static_cast<char>(rng());
  env_.crash_after(0, /*tear=*/true);
  EXPECT_FALSE(w.append(WalEntryType::PageWrite, 2, noise).has_value());
  env_.crash_after(-1);
  EXPECT_GT(env_.contents(kFile).size(), before);  // the torn sector is there
  Wal reopened = open();
  EXPECT_EQ(env_.contents(kFile).size(), before);
}

TEST_F(WalTest, FailedSyncTakesBackUnsyncedRecordsAndFailsTheLog) {
  Wal w = open();
  ASSERT_TRUE(w.append(WalEntryType::PageWrite, 1, payload(1)).has_value());
  ASSERT_TRUE(w.sync().has_value());
  ASSERT_TRUE(w.append(WalEntryType::PageWrite, 2, payload(2)).has_value());
  ASSERT_TRUE(w.append(WalEntryType::PageWrite, 3, payload(3)).has_value());
  env_.fail_sync_after(0);
  EXPECT_FALSE(w.sync().has_value());
  env_.fail_sync_after(-1);
  EXPECT_TRUE(w.failed());
  const std::string failed = "storage error: write-ahead log is in a failed state; reopen the database";
  EXPECT_EQ(w.append(WalEntryType::PageFree, 1, {}).error().to_string(), failed);
  EXPECT_EQ(w.sync().error().to_string(), failed);
  EXPECT_EQ(w.truncate(0).error().to_string(), failed);
  EXPECT_EQ(lsns(), (std::vector<uint64_t>{1}));
}

TEST_F(WalTest, RollbackToTakesBackABatch) {
  Wal w = open();
  ASSERT_TRUE(w.append(WalEntryType::PageWrite, 1, payload(1)).has_value());
  ASSERT_TRUE(w.sync().has_value());
  const uint64_t mark = w.end_offset();
  ASSERT_TRUE(w.append(WalEntryType::PageWrite, 2, payload(2)).has_value());
  ASSERT_TRUE(w.append(WalEntryType::PageWrite, 3, payload(3)).has_value());
  ASSERT_TRUE(w.rollback_to(mark).has_value());
  ASSERT_TRUE(w.reload_lsn().has_value());
  EXPECT_EQ(w.next_lsn(), 2u);
  ASSERT_TRUE(w.sync().has_value());
  EXPECT_EQ(lsns(), (std::vector<uint64_t>{1}));
}

TEST_F(WalTest, FailureAfterTheRenameFailsTheLog) {
  write_five();
  Wal w = open();
  env_.fail_sync_after(1);  // the temporary file syncs, the directory does not
  EXPECT_FALSE(w.truncate(3).has_value());
  env_.fail_sync_after(-1);
  EXPECT_TRUE(w.failed());
}

}  // namespace
}  // namespace zorvadb::storage
