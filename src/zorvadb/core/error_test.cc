/*
 * Checks the display text of every error kind and how errors travel through the ZORVA_TRY macros.
 * A table compares kind, to_string and fmt output for each kind. Three small functions then form a
 * call chain, from an I/O result through an engine result to a void result, in which one flag
 * makes the lowest step fail.
 */
#include "zorvadb/core/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace zorvadb {
namespace {

// Fixed ids keep the expected texts constant. Io appears twice: once from an errno, whose text
// includes the code, and once from plain text, which is shown as given.
TEST(ZorvaError, DisplayTexts) {
  const MemoryId id = *MemoryId::from_str("67e55044-10b1-426f-9247-bb680e5fe0c8");
  const AgentId agent = *AgentId::from_str("00000000-0000-0000-0000-000000000001");
  const SpaceId space = *SpaceId::from_str("00000000-0000-0000-0000-000000000002");
  struct Case {
    ZorvaError error;
    ZorvaError::Kind kind;
    const char* text;
  } cases[] = {
      {ZorvaError::NotFound(id), ZorvaError::Kind::NotFound,
       "memory not found: 67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {ZorvaError::Storage("page 9 out of range (count=3)"), ZorvaError::Kind::Storage,
       "storage error: page 9 out of range (count=3)"},
      {ZorvaError::Index("x"), ZorvaError::Kind::Index, "index error: x"},
      {ZorvaError::Query("x"), ZorvaError::Kind::Query, "query error: x"},
      {ZorvaError::Serialization("x"), ZorvaError::Kind::Serialization, "serialization error: x"},
      {ZorvaError::CapacityExceeded("x"), ZorvaError::Kind::CapacityExceeded,
       "capacity exceeded: x"},
      {ZorvaError::DimensionMismatch(3, 384), ZorvaError::Kind::DimensionMismatch,
       "embedding dimension mismatch: got 3, expected 384"},
      {ZorvaError::PermissionDenied(agent, space), ZorvaError::Kind::PermissionDenied,
       "permission denied: agent 00000000-0000-0000-0000-000000000001 cannot access space "
       "00000000-0000-0000-0000-000000000002"},
      {ZorvaError::ResourceExhausted("x"), ZorvaError::Kind::ResourceExhausted,
       "resource exhausted: x"},
      {ZorvaError(util::IoError::from_errno(ENOENT)), ZorvaError::Kind::Io,
       "No such file or directory (os error 2)"},
      {ZorvaError::Io(util::IoError::other("short read")), ZorvaError::Kind::Io, "short read"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.to_string(), c.text);
    // The fmt formatter has to give the same text as to_string.
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
  // The typed payloads must be readable as values, not just as part of the text.
  EXPECT_EQ(ZorvaError::DimensionMismatch(3, 384).got(), 3u);
  EXPECT_EQ(ZorvaError::NotFound(id).memory_id(), id);
}

Result<int, util::IoError> io_step(bool fail) {
  if (fail) return Err(util::IoError::from_errno(EIO));
  return 7;
}

Result<int> engine_step(bool fail) {
  // On failure the macro returns early with an IoError, which the implicit constructor turns into
  // the ZorvaError of this function's result. On success v is 7.
  ZORVA_ASSIGN_OR_RETURN(int v, io_step(fail));
  return v + 1;
}

Result<> void_step(bool fail) {
  // The int result is dropped; only an error leaves the function early, already as a ZorvaError.
  ZORVA_TRY(engine_step(fail));
  return {};
}

TEST(ZorvaError, TryConvertsIoErrorsAndPassesValues) {
  // The value 7 from io_step passes through and is raised by one to 8.
  EXPECT_EQ(*engine_step(false), 8);
  auto r = engine_step(true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ZorvaError::Kind::Io);
  // The OS code must survive the conversion, so callers can still tell EIO from other failures.
  EXPECT_EQ(r.error().os_error(), EIO);
  EXPECT_TRUE(void_step(false).has_value());
  EXPECT_FALSE(void_step(true).has_value());
}

}  // namespace
}  // namespace zorvadb
