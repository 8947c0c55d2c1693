/*
 * Runs one set of file-system checks against two environments, the real POSIX one in a temporary
 * directory and an in-memory one rooted at /db, then adds tests that suit only one of them. The
 * shared tests reach the environment through env_ and build names with path(), so one body serves
 * both. The separate tests pin the exact error texts of the POSIX env, the context rule of
 * IoError, the fallback when a file cannot be mapped, and the armed failures and power loss of
 * FaultEnv.
 */
#include "zorvadb/util/env.h"

#include <gtest/gtest.h>

#include "zorvadb/testing/fault_env.h"
#include "zorvadb/testing/forwarding_env.h"

namespace zorvadb::util {
namespace {

// The same behaviour from the POSIX env and the in-memory one.
class EnvTest : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter picks the env: true is the in-memory one, false the POSIX one. The temporary
  // directory exists already, so there create_dirs must accept a directory that is present.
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
  // Not owned: it points at fault_ or at the object Env::posix() hands out. gtest builds a new
  // fixture per test, so files left in fault_ or tmp_ do not reach the next one.
  Env* env_ = nullptr;
  std::string root_;
};

TEST_P(EnvTest, PositionedWritesAndReads) {
  auto f = env_->open(path("f"), OpenMode::kReadWrite);
  ASSERT_TRUE(f.has_value());
  // Written at offset 4 of an empty file, so the write has to extend it; "head" then fills bytes 0
  // to 3 and the append lands at offset 8, giving 9 bytes.
  ASSERT_TRUE((*f)->write_at(4, "tail").has_value());
  ASSERT_TRUE((*f)->write_at(0, "head").has_value());
  ASSERT_TRUE((*f)->append("+").has_value());
  EXPECT_EQ(*(*f)->size(), 9u);
  char buf[16];
  // Asking for 16 bytes of a 9-byte file is a short read, reported by the count and not as an
  // error.
  EXPECT_EQ(*(*f)->read_at(0, buf, sizeof buf), 9u);
  EXPECT_EQ(std::string(buf, 9), "headtail+");
  // A read that starts past the end succeeds with zero bytes.
  EXPECT_EQ(*(*f)->read_at(20, buf, 4), 0u);
  ASSERT_TRUE((*f)->truncate(4).has_value());
  // Read by path while f is still open: the truncation must show without a sync or close.
  EXPECT_EQ(*env_->read_file(path("f")), "head");
}

TEST_P(EnvTest, MissingFileIsOsError2) {
  auto r = env_->open(path("nope"), OpenMode::kRead);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_not_found());
  // detail() leaves out the action and path, so one literal fits both envs. The in-memory env has
  // to use the operating system's wording too.
  EXPECT_EQ(r.error().detail(), "No such file or directory (os error 2)");
}

TEST_P(EnvTest, HelpersNameTheFile) {
  auto r = env_->read_file(path("nope"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().path(), path("nope"));
  // Only the ending is compared, which leaves the wording of the action free.
  EXPECT_TRUE(r.error().to_string().ends_with(
      path("nope") + ": No such file or directory (os error 2)"))
      << r.error().to_string();
  // The parent directory does not exist, so the replacement already fails on its temporary file.
  // The error therefore names the path with .tmp added, not the target.
  auto w = env_->replace_file(path("no/dir/snap"), "x", true);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().path(), path("no/dir/snap.tmp"));
}

TEST_P(EnvTest, FileContentsMatchReadFile) {
  // 12305 bytes: three blocks of 4096 and a partial one, so the length is no multiple of the block
  // size.
  const std::string big(3 * 4096 + 17, 'z');
  for (const std::string& data : {std::string(), std::string("snapshot"), big}) {
    ASSERT_TRUE(env_->write_file(path("c"), data, false).has_value());
    auto c = env_->read_file_contents(path("c"));
    ASSERT_TRUE(c.has_value());
    // The bytes stay with the object through moves, and the file can be
    // replaced meanwhile.
    FileContents moved = std::move(*c);
    ASSERT_TRUE(env_->replace_file(path("c"), "other", false).has_value());
    EXPECT_EQ(moved.data(), data);
  }
  auto missing = env_->read_file_contents(path("nope"));
  ASSERT_FALSE(missing.has_value());
  // Both ways of reading must fail with the same text, so a caller can switch between them without
  // changing what is reported.
  EXPECT_EQ(missing.error().to_string(), env_->read_file(path("nope")).error().to_string());
}

// An env that cannot map still reads through read_file.
class NoMapEnv final : public testing::ForwardingEnv {
 public:
  // The test declares base before this wrapper, so base is destroyed after it.
  explicit NoMapEnv(Env* base) : ForwardingEnv(base) {}
  // ENODEV is the errno mmap gives for a file that cannot be mapped.
  IoResult<std::unique_ptr<MappedFile>> map_read_only(const std::string&) override {
    return Err(IoError::from_errno(ENODEV));
  }
};

TEST(FileContents, FallsBackToACopyWhenMappingFails) {
  testing::FaultEnv base;
  NoMapEnv env(&base);
  ASSERT_TRUE(env.create_dirs("/d").has_value());
  ASSERT_TRUE(env.write_file("/d/f", "bytes", false).has_value());
  // Called on the wrapper, whose mapping fails each time, so the bytes can only come from a plain
  // read.
  auto c = env.read_file_contents("/d/f");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->data(), "bytes");
}

TEST_P(EnvTest, ReplaceFileLeavesNoTemporary) {
  ASSERT_TRUE(env_->write_file(path("snap"), "old", true).has_value());
  ASSERT_TRUE(env_->replace_file(path("snap"), "new", true).has_value());
  EXPECT_EQ(*env_->read_file(path("snap")), "new");
  EXPECT_FALSE(env_->file_exists(path("snap.tmp")));
  auto names = env_->list_dir(root_);
  ASSERT_TRUE(names.has_value());
  // Comparing the whole listing catches a leftover under any name, not just snap.tmp. The names
  // come back without the directory.
  EXPECT_EQ(*names, std::vector<std::string>{"snap"});
}

TEST_P(EnvTest, AFileWrittenInPiecesHoldsThemInOrder) {
  const std::string big(100000, 'b');
  const std::vector<std::string_view> pieces = {"first ", big, "", " last"};
  ASSERT_TRUE(env_->write_file(path("f"), "an older and longer content", true).has_value());
  // Staging must leave the target as it was: the old content is still read until commit_staged
  // puts the new one in place. sync_renames follows the commit and takes the directory, not the
  // file.
  ASSERT_TRUE(env_->stage_file_pieces(path("f"), pieces, true).has_value());
  EXPECT_EQ(*env_->read_file(path("f")), "an older and longer content");
  ASSERT_TRUE(env_->commit_staged(path("f")).has_value());
  ASSERT_TRUE(env_->sync_renames(root_).has_value());
  EXPECT_EQ(*env_->read_file(path("f")), "first " + big + " last");
  EXPECT_FALSE(env_->file_exists(path("f.tmp")));
}

TEST(FaultEnv, AFailedPieceFailsTheWholeWrite) {
  testing::FaultEnv env;
  ASSERT_TRUE(env.create_dirs("/d").has_value());
  const std::vector<std::string_view> pieces = {"one", "two", "three"};
  // The number is how many writes still pass: with 2, the first two succeed and the third fails.
  env.fail_write_after(2, /*once=*/true);  // whichever piece comes third
  auto r = env.write_file_pieces("/d/f", pieces, true);
  ASSERT_FALSE(r.has_value());
  // A substring match, so the error may name the target itself or a temporary file beside it.
  EXPECT_NE(r.error().to_string().find("/d/f"), std::string::npos) << r.error().to_string();
}

TEST_P(EnvTest, SecondLockIsRefusedAsWouldBlock) {
  auto first = env_->try_lock_file(path("LOCK"));
  ASSERT_TRUE(first.has_value());
  // The second attempt comes from the same process through the same env, so the lock has to
  // exclude holders within one process as well.
  auto second = env_->try_lock_file(path("LOCK"));
  ASSERT_FALSE(second.has_value());
  // The flag lets a caller tell a lock held elsewhere from a real input-output failure.
  EXPECT_TRUE(second.error().would_block);
  // This resets the lock held inside the result, which releases it; the path can then be locked
  // again.
  first->reset();
  EXPECT_TRUE(env_->try_lock_file(path("LOCK")).has_value());
}

TEST_P(EnvTest, CreateDirsIsRecursiveAndIdempotent) {
  ASSERT_TRUE(env_->create_dirs(path("a/b/c")).has_value());
  // Repeating the call on directories that exist is a success, not a "File exists" error.
  ASSERT_TRUE(env_->create_dirs(path("a/b/c")).has_value());
  EXPECT_TRUE(env_->dir_exists(path("a/b")));
  EXPECT_TRUE(env_->write_file(path("a/b/c/x"), "1", false).has_value());
}

// Bool() yields false and true, and the lambda turns them into suffixes, so a failure reads like
// PosixAndFault/EnvTest.MissingFileIsOsError2/Posix.
INSTANTIATE_TEST_SUITE_P(PosixAndFault, EnvTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Fault" : "Posix"; });

// Every failure of the POSIX env says what it attempted on which path.
TEST(PosixEnv, EveryErrorNamesItsPath) {
  testing::TempDir tmp;
  Env* env = Env::posix();
  const std::string file = tmp.file("file");
  const std::string missing = tmp.file("missing");
  ASSERT_TRUE(env->write_file(file, "x", false).has_value());
  const std::string enoent = "No such file or directory (os error 2)";
  // Opened for reading only, so that the write in the table below fails with errno 9.
  auto ro = env->open(file, OpenMode::kRead);
  ASSERT_TRUE(ro.has_value());
  // POSIX lets a directory be opened for reading; the failure comes later, at the read, with errno
  // 21.
  auto dir = env->open(tmp.path(), OpenMode::kRead);
  ASSERT_TRUE(dir.has_value());
  char buf[4];

  // The calls run while the array is being initialised, in the order listed, and each must fail
  // because error() is taken directly. Creating file/sub names file, the component in the way, and
  // not the path asked for. Lock and map report "cannot open" because opening is the step that
  // fails.
  const struct {
    const char* what;
    std::string got;
    std::string want;
  } cases[] = {
      {"open", env->open(missing, OpenMode::kRead).error().to_string(),
       "cannot open " + missing + ": " + enoent},
      {"create a directory where a file is",
       env->create_dirs(join_path(file, "sub")).error().to_string(),
       "cannot create directory " + file + ": File exists (os error 17)"},
      {"create the empty path", env->create_dirs("").error().to_string(),
       "cannot create directory \"\": " + enoent},
      {"rename", env->rename(missing, file).error().to_string(),
       "cannot rename " + missing + " to " + file + ": " + enoent},
      {"remove", env->remove_file(missing).error().to_string(),
       "cannot remove " + missing + ": " + enoent},
      {"sync a directory", env->sync_dir(missing).error().to_string(),
       "cannot open directory " + missing + ": " + enoent},
      {"list a directory", env->list_dir(missing).error().to_string(),
       "cannot list directory " + missing + ": " + enoent},
      {"lock", env->try_lock_file(join_path(missing, "LOCK")).error().to_string(),
       "cannot open " + join_path(missing, "LOCK") + ": " + enoent},
      {"map", env->map_read_only(missing).error().to_string(),
       "cannot open " + missing + ": " + enoent},
      {"write a read-only file", (*ro)->write_at(0, "y").error().to_string(),
       "cannot write " + file + ": Bad file descriptor (os error 9)"},
      {"read a directory", (*dir)->read_at(0, buf, sizeof buf).error().to_string(),
       "cannot read " + tmp.path() + ": Is a directory (os error 21)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(IoErrorContext, TheFirstContextIsKept) {
  // The second at() finds a context already set and returns the error unchanged, so /d/a stays and
  // /d/b is dropped.
  IoError e = IoError::from_errno(2).at("cannot open", "/d/a").at("cannot read", "/d/b");
  EXPECT_EQ(e.to_string(), "cannot open /d/a: No such file or directory (os error 2)");
  EXPECT_EQ(e.path(), "/d/a");
  EXPECT_EQ(e.detail(), "No such file or directory (os error 2)");
  EXPECT_TRUE(e.is_not_found());
  // An error made by other() has no number, so no "(os error N)" follows the message.
  EXPECT_EQ(IoError::other("short read").at("cannot read", "/x").to_string(),
            "cannot read /x: short read");
}

TEST(PosixEnv, MappedFileShowsContents) {
  testing::TempDir tmp;
  Env* env = Env::posix();
  ASSERT_TRUE(env->write_file(tmp.file("w"), "weights", false).has_value());
  auto m = env->map_read_only(tmp.file("w"));
  ASSERT_TRUE(m.has_value());
  // The view has exactly the file's 7 bytes, with no padding up to a page.
  EXPECT_EQ((*m)->data(), "weights");
}

TEST(FaultEnv, PowerLossDropsExactlyTheUnsyncedBytes) {
  testing::FaultEnv env;
  ASSERT_TRUE(env.create_dirs("/d").has_value());
  auto f = *env.open("/d/log", OpenMode::kReadWrite);
  ASSERT_TRUE(f->append("synced-").has_value());
  // Only the 7 bytes written before this sync are durable.
  ASSERT_TRUE(f->sync().has_value());
  ASSERT_TRUE(f->append("lost").has_value());
  ASSERT_TRUE(f->write_at(0, "S").has_value());  // an unsynced overwrite is lost too
  auto g = *env.open("/d/never", OpenMode::kReadWrite);
  ASSERT_TRUE(g->append("gone").has_value());

  // Both files are still open when the power goes; the reads below go by path.
  env.power_loss();
  EXPECT_EQ(*env.read_file("/d/log"), "synced-");
  // The file can still be read by name although neither it nor its directory was synced.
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
  // A negative count disarms the failure, so the next append passes.
  env.fail_write_after(-1);
  EXPECT_TRUE(f->append("4").has_value());
  // Zero lets no call pass: the very next sync fails.
  env.fail_sync_after(0);
  EXPECT_FALSE(f->sync().has_value());
  // The refused append left no byte behind, so "3" is missing between "2" and "4".
  EXPECT_EQ(env.contents("/d/f"), "124");
  EXPECT_EQ(env.synced_contents("/d/f"), "");
}

}  // namespace
}  // namespace zorvadb::util
