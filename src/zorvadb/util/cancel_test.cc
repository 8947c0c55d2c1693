#include "zorvadb/util/cancel.h"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

namespace zorvadb::util {
namespace {

TEST(CancelCheck, ScopesNestAndRestore) {
  EXPECT_EQ(current_cancel_check(), nullptr);
  EXPECT_FALSE(cancel_requested());
  {
    ScopedCancelCheck outer([] { return false; });
    EXPECT_FALSE(cancel_requested());
    {
      ScopedCancelCheck inner([] { return true; });
      EXPECT_TRUE(cancel_requested());
      // An empty check means none, also over an outer one.
      ScopedCancelCheck none(CancelCheck{});
      EXPECT_EQ(current_cancel_check(), nullptr);
    }
    EXPECT_FALSE(cancel_requested());
    ASSERT_NE(current_cancel_check(), nullptr);
  }
  EXPECT_EQ(current_cancel_check(), nullptr);
}

TEST(CancelCheck, SleepStopsAtTheFirstSliceThatIsToldSo) {
  std::atomic<int> asked{0};
  const CancelCheck after_three = [&] { return ++asked > 3; };
  // Ten minutes of sleep, stopped after three slices of at most 100 ms.
  EXPECT_FALSE(sleep_unless_cancelled(std::chrono::minutes(10), &after_three));
  EXPECT_EQ(asked.load(), 4);

  asked = 0;
  const CancelCheck never = [&] { return ++asked < 0; };
  EXPECT_TRUE(sleep_unless_cancelled(std::chrono::milliseconds(250), &never));
  EXPECT_GE(asked.load(), 2);  // sliced: the check is asked during the wait too
  EXPECT_TRUE(sleep_unless_cancelled(std::chrono::milliseconds(1), nullptr));
}

}  // namespace
}  // namespace zorvadb::util
