// The files the storage engine writes, read back by an independent Python
// reader (tests/tools/storage_reader.py) that knows only the byte layouts.
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "zorvadb/storage/engine.h"
#include "zorvadb/testing/fault_env.h"
#include "zorvadb/testing/python.h"
#include "zorvadb/util/crc32.h"

namespace zorvadb::storage {
namespace {

// The environment variable wins over the compiled-in source directory. A failed read is recorded
// without stopping the test, and the caller gets an empty script.
std::string reader_script() {
  const char* src = std::getenv("ZORVA_SOURCE_DIR");
  const std::string root = src != nullptr ? src : ZORVA_TEST_SOURCE_DIR;
  auto text = util::Env::posix()->read_file(root + "/tests/tools/storage_reader.py");
  EXPECT_TRUE(text.has_value());
  return text.has_value() ? *text : "";
}

// The reader's output, one line per page or record.
std::vector<std::string> read_with_python(const std::string& dir) {
  // The directory is the script's only argument. On failure the error text joins the test output
  // and the result is an empty list, which the callers' size checks then stop on.
  auto out = testing::run_python(reader_script(), {dir});
  EXPECT_TRUE(out.has_value()) << out.error();
  std::vector<std::string> lines;
  std::istringstream in(out.has_value() ? *out : "");
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Builds the line expected for a live page. The free-space field is what remains of kPageDataSize
// after the JSON and 4 more bytes, the same 4 that the wal lengths below add. The checksum covers
// only the content, as 8 hex digits.
std::string page_line(PageId id, uint64_t lsn, const MemoryNode& n) {
  const size_t json = memory_to_json(n)->size();
  return fmt::format("page {} 1 {} 1 {} - {} {:08x}", id, lsn, kPageDataSize - (json + 4), n.id.to_string(),
                     util::crc32(n.content));
}

MemoryNode node(std::string content) {
  MemoryNode n = MemoryNode::create(AgentId::generate(), MemoryType::Procedural, std::move(content),
                                    {1.5f, -0.25f, 3.0f});
  n.tags = {"a", "b"};
  n.context = "ctx";
  return n;
}

TEST(StorageReaderTest, PythonDecodesEveryPageAndRecord) {
  testing::TempDir tmp;
  const std::string dir = tmp.file("db");
  MemoryNode a = node("alpha"), b = node("beta"), c = node("gamma"), d = node("delta"),
             e = node(std::string(3000, 'e')), f = node("phi \xc3\xa9");
  // The copy keeps b's id, so the log line for the update is matched against b.id.
  MemoryNode b2 = b;
  b2.content = "beta, updated";
  {
    auto db = StorageEngine::open(dir);
    ASSERT_TRUE(db.has_value());
    for (const auto* n : {&a, &b, &c}) ASSERT_TRUE((*db)->store_memory(*n).has_value());
    ASSERT_TRUE((*db)->store_memory_batch({d, e}).has_value());
    ASSERT_TRUE((*db)->checkpoint().has_value());
    ASSERT_TRUE((*db)->update_memory(2, b2).has_value());
    ASSERT_TRUE((*db)->delete_memory(3).has_value());
    // The new record takes page 3, which the delete just freed.
    ASSERT_EQ(*(*db)->store_memory(f), 3u);
    // Dropped without close: the update lives only in the log.
  }
  // The five stores take numbers 1 to 5, the checkpoint 6, the update 7, the delete 8 and the last
  // store 9. The log begins at 6, and page 2 still shows b at 2.
  std::vector<std::string> expected = {
      "header 1 1 6 0",
      page_line(1, 1, a),
      page_line(2, 2, b),
      page_line(3, 9, f),
      page_line(4, 4, d),
      page_line(5, 5, e),
      "wal 6 3 0 0 -",
      fmt::format("wal 7 1 2 {} {}", memory_to_json(b2)->size() + 4, b.id.to_string()),
      "wal 8 4 3 0 -",
      fmt::format("wal 9 1 3 {} {}", memory_to_json(f)->size() + 4, f.id.to_string()),
  };
  auto lines = read_with_python(dir);
  // One extra line is the closing wal_end. Stopping here on a mismatch keeps the indexing below in
  // range.
  ASSERT_EQ(lines.size(), expected.size() + 1);
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << i;
  auto wal = util::Env::posix()->read_file(dir + "/wal.log");
  EXPECT_EQ(lines.back(), fmt::format("wal_end {} {}", wal->size(), wal->size()));

  // Recovery applies the update and empties the log; a delete then leaves a
  // free page and one page-free record.
  {
    auto db = StorageEngine::open(dir);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->delete_memory(1).has_value());
  }
  lines = read_with_python(dir);
  // One header, five pages, one log record and wal_end.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "header 1 1 6 1");
  EXPECT_EQ(lines[1], "page 1 0 0 1 0 0 - -");
  // The recovered page carries 7, the number the update had in the log.
  EXPECT_EQ(lines[2], page_line(2, 7, b2));
  // Numbering in the emptied log starts again at 1.
  EXPECT_EQ(lines[6], "wal 1 4 1 0 -");
  EXPECT_EQ(lines[7], "wal_end 30 30");

  // The reader is not lenient: a flipped record byte is reported.
  auto pages = util::Env::posix()->read_file(dir + "/pages.db");
  ASSERT_TRUE(pages.has_value());
  std::string damaged = *pages;
  // Page 4 starts at 4 * kPageSize and holds d, which nothing has changed since its store.
  damaged[4 * kPageSize + kPageHeaderSize + 20] ^= 0x01;
  ASSERT_TRUE(util::Env::posix()->write_file(dir + "/pages.db", damaged, false).has_value());
  auto out = testing::run_python(reader_script(), {dir});
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().find("page 4 checksum mismatch"), std::string::npos) << out.error();
}

}  // namespace
}  // namespace zorvadb::storage
