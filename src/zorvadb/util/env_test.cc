#include "zorvadb/util/env.h"

#include <gtest/gtest.h>

#include "zorvadb/testing/fault_env.h"

namespace zorvadb::util {
namespace {

// The same behaviour from the POSIX env and the in-memory one.
class EnvTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      env_ = &fault_;
      root_ = "/db";
    } else {
      env_ = Env::posix();
      root_ = tmp_.path();
    }
    ASSERT_TRUE(env_->create_dirs(root_).has_value());
  }
  std::string path(std::string_view n) { return join_path(root_, n); }

  testing::TempDir tmp_;
  testing::FaultEnv fault_;
  Env* env_ = nullptr;
  std::string root_;
};

TEST_P(EnvTest, PositionedWritesAndReads) {
  auto f = env_->open(path("f"), OpenMode::kReadWrite);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE((*f)->write_at(4, "tail").has_value());
  ASSERT_TRUE((*f)->write_at(0, "head").has_value());
  ASSERT_TRUE((*f)->append("+").has_value());
  EXPECT_EQ(*(*f)->size(), 9u);
  char buf[16];
  EXPECT_EQ(*(*f)->read_at(0, buf, sizeof buf), 9u);
  EXPECT_EQ(std::string(buf, 9), "headtail+");
  EXPECT_EQ(*(*f)->read_at(20, buf, 4), 0u);
  ASSERT_TRUE((*f)->truncate(4).has_value());
  EXPECT_EQ(*env_->read_file(path("f")), "head");
}

TEST_P(EnvTest, MissingFileIsOsError2) {
  auto r = env_->open(path("nope"), OpenMode::kRead);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_not_found());
  EXPECT_EQ(r.error().to_string(), "No such file or directory (os error 2)");
}

TEST_P(EnvTest, ReplaceFileLeavesNoTemporary) {
  ASSERT_TRUE(env_->write_file(path("snap"), "old", true).has_value());
  ASSERT_TRUE(env_->replace_file(path("snap"), "new", true).has_value());
  EXPECT_EQ(*env_->read_file(path("snap")), "new");
  EXPECT_FALSE(env_->file_exists(path("snap.tmp")));
  auto names = env_->list_dir(root_);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, std::vector<std::string>{"snap"});
}

TEST_P(EnvTest, SecondLockIsRefusedAsWouldBlock) {
  auto first = env_->try_lock_file(path("LOCK"));
  ASSERT_TRUE(first.has_value());
  auto second = env_->try_lock_file(path("LOCK"));
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().would_block);
  first->reset();
  EXPECT_TRUE(env_->try_lock_file(path("LOCK")).has_value());
}

TEST_P(EnvTest, CreateDirsIsRecursiveAndIdempotent) {
  ASSERT_TRUE(env_->create_dirs(path("a/b/c")).has_value());
  ASSERT_TRUE(env_->create_dirs(path("a/b/c")).has_value());
  EXPECT_TRUE(env_->dir_exists(path("a/b")));
  EXPECT_TRUE(env_->write_file(path("a/b/c/x"), "1", false).has_value());
}

INSTANTIATE_TEST_SUITE_P(PosixAndFault, EnvTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Fault" : "Posix"; });

TEST(PosixEnv, MappedFileShowsContents) {
  testing::TempDir tmp;
  Env* env = Env::posix();
  ASSERT_TRUE(env->write_file(tmp.file("w"), "weights", false).has_value());
  auto m = env->map_read_only(tmp.file("w"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)->data(), "weights");
}

TEST(FaultEnv, PowerLossDropsExactlyTheUnsyncedBytes) {
  testing::FaultEnv env;
  ASSERT_TRUE(env.create_dirs("/d").has_value());
  auto f = *env.open("/d/log", OpenMode::kReadWrite);
  ASSERT_TRUE(f->append("synced-").has_value());
  ASSERT_TRUE(f->sync().has_value());
  ASSERT_TRUE(f->append("lost").has_value());
  ASSERT_TRUE(f->write_at(0, "S").has_value());  // an unsynced overwrite is lost too
  auto g = *env.open("/d/never", OpenMode::kReadWrite);
  ASSERT_TRUE(g->append("gone").has_value());

  env.power_loss();
  EXPECT_EQ(*env.read_file("/d/log"), "synced-");
  EXPECT_EQ(*env.read_file("/d/never"), "");
}

TEST(FaultEnv, ArmedFailuresHitTheNthCall) {
  testing::FaultEnv env;
  ASSERT_TRUE(env.create_dirs("/d").has_value());
  auto f = *env.open("/d/f", OpenMode::kReadWrite);
  env.fail_write_after(2);
  EXPECT_TRUE(f->append("1").has_value());
  EXPECT_TRUE(f->append("2").has_value());
  auto third = f->append("3");
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().os_error(), 5);  // EIO
  env.fail_write_after(-1);
  EXPECT_TRUE(f->append("4").has_value());
  env.fail_sync_after(0);
  EXPECT_FALSE(f->sync().has_value());
  EXPECT_EQ(env.contents("/d/f"), "124");
  EXPECT_EQ(env.synced_contents("/d/f"), "");
}

}  // namespace
}  // namespace zorvadb::util
