/*
 * Exercises the buffer pool against real page images kept in a fault-injecting environment. The
 * fixture writes known text to a few pages. Each test builds its own small pool over them, so
 * capacity alone decides when a victim is needed. Pool state is checked through the introspection
 * methods, and disk state by reading through the page manager, around the pool; comparing the two
 * shows when a write-back really happened.
 */
#include "zorvadb/storage/buffer.h"

#include <gtest/gtest.h>

#include "zorvadb/testing/fault_env.h"

namespace zorvadb::storage {
namespace {

class BufferPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.create_dirs("/db").has_value());
    auto pm = PageManager::open(&env_, "/db");
    ASSERT_TRUE(pm.has_value());
    pm_.emplace(std::move(pm).value());
    for (PageId id = 1; id <= 6; ++id) {
      // The tests name pages by literal id, so allocation has to hand out 1 to 6 in order.
      ASSERT_EQ(*pm_->allocate_page(), id);
      ASSERT_TRUE(pm_->write_page_raw(id, image(id, "disk")).has_value());
    }
  }
  // Builds a record as a 4-byte length and then the text: "disk" gives 4, 0, 0, 0, 'd', 'i', 's',
  // 'k'. Just the first length byte is set, so text must stay under 256 bytes.
  static Page image(PageId id, std::string_view text) {
    std::string rec(4, '\0');
    rec[0] = static_cast<char>(text.size());
    rec.append(text);
    return Page::data_page(id, 1, rec);
  }
  // Goes through uint8_t because a plain char may be signed, and a length above 127 would turn
  // negative.
  static std::string text_of(const Page& p) {
    return std::string(p.data().substr(4, static_cast<uint8_t>(p.data()[0])));
  }
  // Bypasses the pool, so a newer cached image does not show here until it is written back.
  std::string disk_text(PageId id) { return text_of(*pm_->read_page(id)); }

  // Declared before pm_, which keeps a pointer to it, so that it is destroyed after pm_.
  testing::FaultEnv env_;
  std::optional<PageManager> pm_;
};

TEST_F(BufferPoolTest, PinsCountFetchesAndExtraUnpinIsHarmless) {
  BufferPool pool(4);
  auto a = pool.fetch_page(1, *pm_);
  auto b = pool.fetch_page(1, *pm_);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(pool.pin_count(1), 2u);
  ASSERT_TRUE(pool.unpin_page(1, false).has_value());
  ASSERT_TRUE(pool.unpin_page(1, false).has_value());
  EXPECT_EQ(pool.pin_count(1), 0u);
  EXPECT_TRUE(pool.unpin_page(1, false).has_value());
  // Both fetches shared one frame: the second was a hit.
  EXPECT_EQ(pool.frame_count(), 1u);
}

TEST_F(BufferPoolTest, UncachedPagesAreRefusedByUnpinAndUpdate) {
  BufferPool pool(2);
  EXPECT_EQ(pool.unpin_page(3, false).error().to_string(), "storage error: page 3 not in buffer pool");
  EXPECT_EQ(pool.update_page(3, image(3, "x")).error().to_string(),
            "storage error: page 3 not in buffer pool");
  pool.invalidate(3);  // ignored
}

TEST_F(BufferPoolTest, AllPinnedRefusesMissesButServesHits) {
  BufferPool pool(2);
  ASSERT_TRUE(pool.fetch_page(1, *pm_).has_value());
  ASSERT_TRUE(pool.fetch_page(2, *pm_).has_value());
  auto miss = pool.fetch_page(3, *pm_);
  ASSERT_FALSE(miss.has_value());
  EXPECT_EQ(miss.error().to_string(), "storage error: buffer pool full: all pages are pinned");
  // A hit needs no victim, so it succeeds even with both frames pinned.
  EXPECT_TRUE(pool.fetch_page(2, *pm_).has_value());
}

TEST_F(BufferPoolTest, ClockGivesASecondChance) {
  {
    // Capacity 1: A is referenced, the first look clears it, the second takes it.
    BufferPool pool(1);
    ASSERT_TRUE(pool.fetch_page(1, *pm_).has_value());
    ASSERT_TRUE(pool.unpin_page(1, false).has_value());
    ASSERT_TRUE(pool.fetch_page(2, *pm_).has_value());
    // nullopt means the page is not cached; a cached page without pins would report 0.
    EXPECT_EQ(pool.pin_count(1), std::nullopt);
    EXPECT_EQ(pool.pin_count(2), 1u);
  }
  {
    // Every bit set, nothing pinned: one sweep clears them all and the frame
    // at the hand (frame 0) goes; the next miss takes frame 1.
    BufferPool pool(3);
    for (PageId id : {1, 2, 3}) {
      ASSERT_TRUE(pool.fetch_page(id, *pm_).has_value());
      ASSERT_TRUE(pool.unpin_page(id, false).has_value());
    }
    ASSERT_TRUE(pool.fetch_page(4, *pm_).has_value());
    ASSERT_TRUE(pool.unpin_page(4, false).has_value());
    EXPECT_EQ(pool.pin_count(1), std::nullopt);
    // The sweep for page 4 left the bits of pages 2 and 3 clear and the hand past frame 0, so page
    // 2 goes at once and page 3 stays.
    ASSERT_TRUE(pool.fetch_page(5, *pm_).has_value());
    EXPECT_EQ(pool.pin_count(2), std::nullopt);
    EXPECT_TRUE(pool.pin_count(3).has_value());
  }
}

TEST_F(BufferPoolTest, DirtyVictimIsWrittenBackBeforeReuse) {
  BufferPool pool(1);
  ASSERT_TRUE(pool.fetch_page(1, *pm_).has_value());
  ASSERT_TRUE(pool.update_page(1, image(1, "new")).has_value());
  ASSERT_TRUE(pool.unpin_page(1, true).has_value());
  // Neither the update nor the dirty unpin writes; the eviction below does.
  EXPECT_EQ(disk_text(1), "disk");
  ASSERT_TRUE(pool.fetch_page(2, *pm_).has_value());
  EXPECT_EQ(disk_text(1), "new");
}

TEST_F(BufferPoolTest, FailedVictimWriteLeavesTheFrameAsItWas) {
  BufferPool pool(1);
  ASSERT_TRUE(pool.fetch_page(1, *pm_).has_value());
  ASSERT_TRUE(pool.update_page(1, image(1, "new")).has_value());
  ASSERT_TRUE(pool.unpin_page(1, true).has_value());
  // With 0 the very next write fails, here the victim's write-back; -1 below lifts the fault.
  env_.fail_write_after(0);
  EXPECT_FALSE(pool.fetch_page(2, *pm_).has_value());
  env_.fail_write_after(-1);
  EXPECT_TRUE(pool.is_dirty(1));
  // The disk still holds "disk", so "new" can come from the kept frame alone.
  EXPECT_EQ(text_of(*pool.fetch_page(1, *pm_)), "new");
}

TEST_F(BufferPoolTest, FailedReadLeavesTheFrameEmpty) {
  BufferPool pool(1);
  ASSERT_TRUE(pool.fetch_page(1, *pm_).has_value());
  ASSERT_TRUE(pool.update_page(1, image(1, "new")).has_value());
  ASSERT_TRUE(pool.unpin_page(1, true).has_value());
  // The victim is written back before the read is tried, so page 1's change survives the failure.
  EXPECT_FALSE(pool.fetch_page(99, *pm_).has_value());  // out of range
  EXPECT_EQ(pool.pin_count(1), std::nullopt);           // victim gone, written back
  EXPECT_EQ(disk_text(1), "new");
  ASSERT_TRUE(pool.flush_all(*pm_).has_value());  // the empty frame is never written
  EXPECT_EQ(disk_text(1), "new");
}

TEST_F(BufferPoolTest, InvalidateDropsAnUnwrittenUpdate) {
  BufferPool pool(4);
  ASSERT_TRUE(pool.fetch_page(1, *pm_).has_value());
  ASSERT_TRUE(pool.update_page(1, image(1, "new")).has_value());
  // Page 1 is still pinned here; invalidate drops it all the same.
  pool.invalidate(1);
  ASSERT_TRUE(pool.flush_all(*pm_).has_value());
  EXPECT_EQ(text_of(*pool.fetch_page(1, *pm_)), "disk");
}

TEST_F(BufferPoolTest, FlushStopsAtTheFirstFailure) {
  BufferPool pool(4);
  for (PageId id : {1, 2, 3}) {
    ASSERT_TRUE(pool.fetch_page(id, *pm_).has_value());
    ASSERT_TRUE(pool.update_page(id, image(id, "new")).has_value());
  }
  // One write passes and the second fails: page 1 becomes clean, page 2 fails, and page 3 is not
  // tried.
  env_.fail_write_after(1);
  EXPECT_FALSE(pool.flush_all(*pm_).has_value());
  env_.fail_write_after(-1);
  EXPECT_FALSE(pool.is_dirty(1));
  EXPECT_TRUE(pool.is_dirty(2));
  EXPECT_TRUE(pool.is_dirty(3));
  EXPECT_EQ(pool.pin_count(1), 1u);  // pins untouched
  // The retry writes what stayed dirty, pages 2 and 3, though their pins are still held.
  ASSERT_TRUE(pool.flush_all(*pm_).has_value());
  for (PageId id : {1, 2, 3}) EXPECT_EQ(disk_text(id), "new");
}

}  // namespace
}  // namespace zorvadb::storage
