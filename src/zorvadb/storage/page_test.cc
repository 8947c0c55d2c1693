#include "zorvadb/storage/page.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "zorvadb/testing/fault_env.h"
#include "zorvadb/testing/forwarding_env.h"
#include "zorvadb/util/coding.h"
#include "zorvadb/util/crc32.h"
#include "zorvadb/util/env.h"

namespace zorvadb::storage {
namespace {

constexpr const char* kDir = "/db";
const std::string kFile = "/db/pages.db";

class PageFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(env_.create_dirs(kDir).has_value()); }

  PageManager open() {
    auto pm = PageManager::open(&env_, kDir);
    EXPECT_TRUE(pm.has_value()) << pm.error().to_string();
    return std::move(pm).value();
  }
  std::string error_of_open() {
    auto pm = PageManager::open(&env_, kDir);
    return pm.has_value() ? "" : pm.error().to_string();
  }
  std::string page_bytes(PageId id) { return env_.contents(kFile).substr(id * kPageSize, kPageSize); }
  void set_header(uint64_t magic, uint32_t version, uint32_t reserved, uint64_t count,
                  uint64_t head) {
    std::string f = env_.contents(kFile);
    if (f.size() < kPageSize) f.resize(kPageSize, '\0');
    util::encode_fixed64(f.data(), magic);
    util::encode_fixed32(f.data() + 8, version);
    util::encode_fixed32(f.data() + 12, reserved);
    util::encode_fixed64(f.data() + 16, count);
    util::encode_fixed64(f.data() + 24, head);
    env_.set_contents(kFile, f);
  }

  testing::FaultEnv env_;
};

TEST_F(PageFileTest, FreshFileHeaderIsByteExactAndSynced) {
  PageManager pm = open();
  EXPECT_EQ(pm.page_count(), 1u);
  EXPECT_EQ(pm.free_list_head(), 0u);
  const std::string f = env_.synced_contents(kFile);
  ASSERT_EQ(f.size(), kPageSize);
  const std::string expected_header(
      "\x31\x42\x44\x41\x56\x52\x4f\x5a"  // magic, little-endian: "1BDAVROZ"
      "\x01\x00\x00\x00\x00\x00\x00\x00"  // version 1, reserved 0
      "\x01\x00\x00\x00\x00\x00\x00\x00"  // page_count 1
      "\x00\x00\x00\x00\x00\x00\x00\x00",  // free_list_head 0
      32);
  EXPECT_EQ(f.substr(0, 32), expected_header);
  EXPECT_EQ(f.substr(32), std::string(kPageSize - 32, '\0'));
}

TEST_F(PageFileTest, CreationSurvivesPowerLossWithStrictDirectories) {
  env_.set_strict_directories(true);
  { PageManager pm = open(); }
  env_.power_loss();
  ASSERT_TRUE(env_.file_exists(kFile));
  EXPECT_EQ(env_.contents(kFile).size(), kPageSize);
}

TEST_F(PageFileTest, HeaderValidation) {
  struct Case {
    const char* name;
    uint64_t magic;
    uint32_t version;
    uint32_t reserved;
    uint64_t count;
    uint64_t head;
    const char* error;  // "" = opens
  };
  const Case cases[] = {
      {"bad magic", 0x5A4F525641444232ULL, 1, 0, 1, 0, "storage error: invalid page file magic number in /db/pages.db"},
      {"version 2", kPageFileMagic, 2, 0, 1, 0, "storage error: unsupported page file version: 2 in /db/pages.db"},
      {"reserved ignored", kPageFileMagic, 1, 0xDEADBEEF, 1, 0, ""},
      {"count 0", kPageFileMagic, 1, 0, 0, 0, "storage error: invalid page file header in /db/pages.db"},
      {"head out of range repaired", kPageFileMagic, 1, 0, 1, 7, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_header(c.magic, c.version, c.reserved, c.count, c.head);
    EXPECT_EQ(error_of_open(), c.error);
  }
  // The repaired head was written back.
  EXPECT_EQ(util::decode_fixed64(env_.contents(kFile).data() + 24), 0u);
}

TEST_F(PageFileTest, NeverSetUpFilesAreInitialised) {
  for (std::string junk : {std::string(10, '\0'), std::string(kPageSize, '\0'), std::string(5, 'x')}) {
    env_.set_contents(kFile, junk);
    PageManager pm = open();
    EXPECT_EQ(pm.page_count(), 1u);
    EXPECT_EQ(util::decode_fixed64(env_.contents(kFile).data()), kPageFileMagic);
  }
}

TEST_F(PageFileTest, ChecksumCoversTheDocumentedFields) {
  Page p = Page::data_page(5, 9, std::string("\x03\x00\x00\x00{}x", 7));
  // Recompute by hand: page_id, lsn, free_space, reserved, page_type, data.
  std::string fed(p.bytes(), 16);
  fed.append(p.bytes() + 20, 5);
  fed.append(p.data());
  EXPECT_EQ(p.checksum(), util::crc32(fed));
  EXPECT_EQ(p.free_space(), kPageDataSize - 7);
  EXPECT_EQ(p.page_type(), 1);

  Page padded = p;
  padded.bytes()[27] = 0x55;  // padding is not covered
  EXPECT_EQ(Page::compute_checksum(padded), p.checksum());
  Page flipped = p;
  flipped.bytes()[kPageHeaderSize + 100] ^= 1;
  EXPECT_NE(Page::compute_checksum(flipped), p.checksum());
}

TEST_F(PageFileTest, ChecksumOfAByteAnywhereInTheZeroTail) {
  // The zero tail is skipped in blocks; a lone byte at a block edge, inside
  // a block or at the very end must still be covered, and the image form
  // must agree with the Page form.
  for (size_t at : {size_t{0}, size_t{7}, size_t{8}, size_t{4095}, size_t{4096}, size_t{4097},
                    kPageDataSize - 4097, kPageDataSize - 4096, kPageDataSize - 4095,
                    kPageDataSize - 9, kPageDataSize - 8, kPageDataSize - 1}) {
    Page p = Page::data_page(3, 4, std::string("\x01\x00\x00\x00x", 5));
    p.bytes()[kPageHeaderSize + at] = 0x5A;
    std::string fed(p.bytes(), 16);
    fed.append(p.bytes() + 20, 5);
    fed.append(p.data());
    EXPECT_EQ(Page::compute_checksum(p), util::crc32(fed)) << at;
    EXPECT_EQ(Page::compute_checksum(p.bytes()), util::crc32(fed)) << at;
  }
}

TEST_F(PageFileTest, ReadChecksRangeAndChecksum) {
  PageManager pm = open();
  ASSERT_EQ(*pm.allocate_page(), 1u);
  ASSERT_TRUE(pm.write_page_raw(1, Page::data_page(1, 1, std::string("\x02\x00\x00\x00{}", 6))).has_value());

  auto out = pm.read_page(2);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().to_string(), "storage error: page 2 out of range (count=2)");
  // The low half of page_count lies where a page keeps its checksum.
  auto zero = pm.read_page(0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_NE(zero.error().to_string().find("page 0 checksum mismatch (stored=0x2, computed=0x"),
            std::string::npos);

  std::string f = env_.contents(kFile);
  const uint32_t good = util::decode_fixed32(f.data() + kPageSize + 16);
  f[kPageSize + 27] ^= 0x7f;  // padding
  env_.set_contents(kFile, f);
  EXPECT_TRUE(pm.read_page(1).has_value());
  f[kPageSize + 40] ^= 0x01;  // data
  env_.set_contents(kFile, f);
  auto bad = pm.read_page(1);
  ASSERT_FALSE(bad.has_value());
  Page seen;
  std::memcpy(seen.bytes(), f.data() + kPageSize, kPageSize);
  EXPECT_EQ(bad.error().to_string(),
            fmt::format("storage error: page 1 checksum mismatch (stored={:#x}, computed={:#x}) "
                        "in {}",
                        good, Page::compute_checksum(seen), kFile));
  // A stored checksum of 0 is never checked.
  util::encode_fixed32(f.data() + kPageSize + 16, 0);
  env_.set_contents(kFile, f);
  EXPECT_TRUE(pm.read_page(1).has_value());
}

TEST_F(PageFileTest, AllocateAndFreeFollowTheList) {
  PageManager pm = open();
  EXPECT_EQ(*pm.allocate_page(), 1u);
  EXPECT_EQ(*pm.allocate_page(), 2u);
  ASSERT_TRUE(pm.free_page(1).has_value());
  ASSERT_TRUE(pm.free_page(2).has_value());
  EXPECT_EQ(pm.free_list_head(), 2u);
  EXPECT_EQ(pm.read_page(2)->free_link(), 1u);
  EXPECT_EQ(pm.read_page(1)->free_link(), 0u);
  EXPECT_EQ(util::decode_fixed64(env_.contents(kFile).data() + 24), 2u);  // header rewritten
  EXPECT_EQ(*pm.allocate_page(), 2u);
  EXPECT_EQ(*pm.allocate_page(), 1u);
  EXPECT_EQ(*pm.allocate_page(), 3u);
  EXPECT_EQ(env_.contents(kFile).size(), 4 * kPageSize);
  // An appended page is an empty data page.
  Page p = *pm.read_page(3);
  EXPECT_EQ(p.page_type(), 1);
  EXPECT_EQ(p.free_space(), kPageDataSize);
  EXPECT_EQ(p.checksum(), 0u);
  EXPECT_EQ(p.page_id(), 3u);
}

TEST_F(PageFileTest, FreeRefusesPageZeroAndOutOfRange) {
  PageManager pm = open();
  EXPECT_EQ(pm.free_page(0).error().to_string(), "storage error: page 0 out of range (count=1)");
  EXPECT_EQ(pm.free_page(1).error().to_string(), "storage error: page 1 out of range (count=1)");
}

// A corrupt list head must never hand out a live page or loop.
TEST_F(PageFileTest, UnsoundFreeListHeadIsRebuiltBeforePopping) {
  struct Case {
    const char* name;
    std::function<void(PageManager&)> damage;
  };
  const std::string rec("\x02\x00\x00\x00{}", 6);
  const Case cases[] = {
      {"head is a live data page",
       [&](PageManager& pm) { ASSERT_TRUE(pm.write_page_raw(2, Page::data_page(2, 1, rec)).has_value()); }},
      {"head links to itself",
       [&](PageManager& pm) { ASSERT_TRUE(pm.write_page_raw(2, Page::free_page(2, 2)).has_value()); }},
      {"head links out of range",
       [&](PageManager& pm) { ASSERT_TRUE(pm.write_page_raw(2, Page::free_page(2, 99)).has_value()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set_contents(kFile, "");
    PageManager pm = open();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pm.allocate_page().has_value());
    ASSERT_TRUE(pm.write_page_raw(1, Page::data_page(1, 1, rec)).has_value());
    ASSERT_TRUE(pm.write_page_raw(3, Page::data_page(3, 1, rec)).has_value());
    ASSERT_TRUE(pm.free_page(2).has_value());
    c.damage(pm);
    auto id = pm.allocate_page();
    ASSERT_TRUE(id.has_value());
    if (std::string(c.name) == "head is a live data page") {
      EXPECT_EQ(*id, 4u);  // no free page left: append
    } else {
      EXPECT_EQ(*id, 2u);  // rebuilt list holds page 2 alone
      EXPECT_EQ(pm.free_list_head(), 0u);
    }
  }
}

TEST_F(PageFileTest, AllocatePagesTakesFreePagesThenCountsNewOnes) {
  PageManager pm = open();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pm.allocate_page().has_value());
  ASSERT_TRUE(pm.free_page(2).has_value());
  ASSERT_TRUE(pm.free_page(4).has_value());
  auto ids = pm.allocate_pages(4);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, (std::vector<PageId>{4, 2, 6, 7}));
  EXPECT_EQ(pm.page_count(), 8u);
  EXPECT_EQ(pm.free_list_head(), 0u);
  // Only memory knows until the caller writes the header: a crash before
  // then leaves the old count and list, and the new pages are only counted.
  auto header_at = [&](size_t off) { return util::decode_fixed64(env_.contents(kFile).data() + off); };
  EXPECT_EQ(header_at(16), 6u);
  EXPECT_EQ(header_at(24), 4u);
  EXPECT_EQ(env_.contents(kFile).size(), 6 * kPageSize);
  ASSERT_TRUE(pm.write_allocation().has_value());
  EXPECT_EQ(header_at(16), 8u);
  EXPECT_EQ(header_at(24), 0u);
  EXPECT_EQ(pm.allocate_pages(0)->size(), 0u);
  // An abandoned allocation gives back the header's count and list.
  ASSERT_TRUE(pm.free_page(7).has_value());
  EXPECT_EQ(*pm.allocate_pages(2), (std::vector<PageId>{7, 8}));
  pm.abandon_allocation();
  EXPECT_EQ(pm.page_count(), 8u);
  EXPECT_EQ(pm.free_list_head(), 7u);
  EXPECT_EQ(*pm.allocate_pages(1), (std::vector<PageId>{7}));
}

TEST_F(PageFileTest, AllocatePagesNeverHandsOutAPageTwice) {
  // Page 3 heads the list but links to page 2, which holds a record: the
  // list is damaged behind its head.
  const std::string rec("\x02\x00\x00\x00{}", 6);
  PageManager pm = open();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pm.allocate_page().has_value());
  for (PageId id : {1, 2}) ASSERT_TRUE(pm.write_page_raw(id, Page::data_page(id, 1, rec)).has_value());
  ASSERT_TRUE(pm.write_page_raw(3, Page::free_page(3, 2)).has_value());
  set_header(kPageFileMagic, 1, 0, 4, 3);
  ASSERT_TRUE(pm.reload_header().has_value());
  // Rebuilding the list after taking page 3 would find page 3 still free
  // on disk and give it out again.
  auto ids = pm.allocate_pages(3);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, (std::vector<PageId>{3, 4, 5}));
  for (PageId id : *ids) ASSERT_TRUE(pm.write_page_raw(id, Page::data_page(id, 2, rec)).has_value());
  // The next allocation repairs the list: nothing is free.
  EXPECT_EQ(*pm.allocate_page(), 6u);
  EXPECT_EQ(pm.free_list_head(), 0u);
}

TEST_F(PageFileTest, WriteDataPagesGivesTheContentOfWholeImages) {
  PageManager pm = open();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pm.allocate_page().has_value());
  // Page 2 holds a longer record whose bytes must not survive.
  const std::string long_rec = "\x10\x00\x00\x00" + std::string(16, 'L');
  ASSERT_TRUE(pm.write_page_raw(2, Page::data_page(2, 1, long_rec)).has_value());
  ASSERT_EQ(*pm.allocate_pages(3), (std::vector<PageId>{4, 5, 6}));
  const std::string rec("\x02\x00\x00\x00{}", 6);
  std::vector<std::string> heads;
  for (PageId id : {2, 6, 4}) heads.push_back(Page::data_page_head(id, 10 + id, rec, 7));
  const std::vector<PageManager::PageHead> writes = {{2, heads[0]}, {6, heads[1]}, {4, heads[2]}};
  ASSERT_TRUE(pm.write_data_pages(writes).has_value());
  // Page 5, counted but not written, reads as zeros up to the grown end.
  EXPECT_EQ(env_.contents(kFile).size(), 7 * kPageSize);
  for (PageId id : {2, 4, 6}) {
    const Page want = Page::data_page(id, 10 + id, rec, 7);
    EXPECT_EQ(page_bytes(id), std::string(want.view())) << id;
    EXPECT_EQ(*pm.read_page(id), want);
  }
  EXPECT_EQ(page_bytes(5), std::string(kPageSize, '\0'));
  EXPECT_EQ(heads[1], std::string(Page::data_page(6, 16, rec, 7).view().substr(0, kPageHeaderSize + 6)));
}

// Record reads on a real file system, where pages written by their head
// leave holes: each page must be judged exactly as a whole read judges it,
// whatever was written into or over the hole behind its record.
TEST(PagePosixTest, RecordReadsJudgeEachPageAsAWholeRead) {
  testing::TempDir dir;
  auto opened = PageManager::open(util::Env::posix(), dir.path());
  ASSERT_TRUE(opened.has_value());
  PageManager pm = std::move(opened).value();
  auto record = [](size_t n) {
    std::string r;
    util::put_fixed32(&r, static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; ++i) r.push_back(static_cast<char>('a' + i % 26));
    return r;
  };
  ASSERT_EQ(*pm.allocate_pages(10), (std::vector<PageId>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  std::vector<std::string> heads;
  for (PageId id = 1; id <= 10; ++id) {
    heads.push_back(Page::data_page_head(id, id, record(id == 2 ? 10000 : id == 8 ? 8156 : 900)));
  }
  std::vector<PageManager::PageHead> writes;
  for (PageId id = 1; id <= 10; ++id) writes.push_back({id, heads[id - 1]});
  ASSERT_TRUE(pm.write_data_pages(writes).has_value());
  ASSERT_TRUE(pm.write_allocation().has_value());

  auto file = util::Env::posix()->open(dir.file("pages.db"), util::OpenMode::kReadWrite);
  ASSERT_TRUE(file.has_value());
  auto put = [&](uint64_t at, std::string_view bytes) {
    ASSERT_TRUE((*file)->write_at(at, bytes).has_value());
  };
  put(3 * kPageSize + 30000, "x");                               // into the hole
  put(4 * kPageSize + 5000, "x");                                // behind the record, first read
  put(6 * kPageSize + 20000, std::string(4096, '\0'));          // zeros over the hole
  put(7 * kPageSize + 100, "#");                                 // the record itself
  put(9 * kPageSize + 65535, "x");                               // the last byte
  ASSERT_TRUE(pm.write_page_raw(5, Page::data_page(5, 5, record(900))).has_value());
  ASSERT_TRUE(pm.extend_to(11).has_value());                         // an empty page 11
  ASSERT_TRUE((*file)->truncate(12 * kPageSize - 100).has_value());  // cut short

  EXPECT_TRUE((*file)->known_zero(1 * kPageSize + 8192, kPageSize - 8192) ||
              !(*file)->known_zero(0, 1));  // a hole, unless the file system cannot tell
  EXPECT_FALSE((*file)->known_zero(1 * kPageSize, 100));            // data
  EXPECT_FALSE((*file)->known_zero(3 * kPageSize + 8192, kPageSize - 8192));
  EXPECT_FALSE((*file)->known_zero(20 * kPageSize, 10));            // past the end

  size_t sound = 0;
  for (PageId id = 0; id <= 12; ++id) {
    SCOPED_TRACE(id);
    auto whole = std::make_unique<char[]>(kPageSize);
    auto part = std::make_unique<char[]>(kPageSize);
    auto a = pm.read_page_to(id, whole.get());
    auto b = pm.read_record_page_to(id, part.get());
    ASSERT_EQ(a.has_value(), b.has_value());
    if (!a.has_value()) {
      EXPECT_EQ(a.error().to_string(), b.error().to_string());
      continue;
    }
    ++sound;
    const size_t head = kPageHeaderSize + 4 + Page::record_length_of(whole.get());
    EXPECT_EQ(std::string_view(part.get(), head), std::string_view(whole.get(), head));
  }
  EXPECT_EQ(sound, 6u);  // pages 1, 2, 5, 6, 8 and 10
}

// Keeps the offset of every read hint given to the files it opens.
class HintLogEnv final : public testing::ForwardingEnv {
 public:
  using ForwardingEnv::ForwardingEnv;
  util::IoResult<std::unique_ptr<util::File>> open(const std::string& path,
                                                   util::OpenMode mode) override {
    ZORVA_ASSIGN_OR_RETURN(auto f, ForwardingEnv::open(path, mode));
    return std::unique_ptr<util::File>(new HintLogFile(std::move(f), &hinted));
  }
  std::vector<uint64_t> hinted;

 private:
  class HintLogFile final : public testing::ForwardingFile {
   public:
    HintLogFile(std::unique_ptr<util::File> f, std::vector<uint64_t>* log)
        : ForwardingFile(std::move(f)), log_(log) {}
    void will_need(uint64_t o, uint64_t n) override {
      EXPECT_EQ(n, 8192u);
      log_->push_back(o / kPageSize);
      ForwardingFile::will_need(o, n);
    }

   private:
    std::vector<uint64_t>* log_;
  };
};

// A record read hint asks the file for each page in range once, and never
// for a page this manager has read or written since open: the hint is free
// on a warm cache and never skips a page nobody has met.
TEST_F(PageFileTest, RecordHintsAskOnlyForPagesNotMetSinceOpen) {
  {
    PageManager writer = open();
    ASSERT_TRUE(writer.allocate_pages(8).has_value());
    std::vector<std::string> heads;
    std::vector<PageManager::PageHead> writes;
    for (PageId id = 1; id <= 8; ++id) {
      heads.push_back(Page::data_page_head(id, id, std::string("\x02\x00\x00\x00{}", 6)));
    }
    for (PageId id = 1; id <= 8; ++id) writes.push_back({id, heads[id - 1]});
    ASSERT_TRUE(writer.write_data_pages(writes).has_value());
    ASSERT_TRUE(writer.write_allocation().has_value());
  }
  HintLogEnv env(&env_);
  auto opened = PageManager::open(&env, kDir);
  ASSERT_TRUE(opened.has_value());
  PageManager pm = std::move(opened).value();
  auto image = std::make_unique<char[]>(kPageSize);
  struct Step {
    const char* what;
    std::function<void()> before;
    std::vector<PageId> hint;
    std::vector<uint64_t> asked;
  };
  const std::vector<Step> steps = {
      {"nothing met yet; page 0, page 9 and beyond are out of range", [] {},
       {3, 1, 0, 3, 9, 400}, {3, 1}},
      {"hinted pages are met", [] {}, {1, 3, 4}, {4}},
      {"a record read meets its page",
       [&] { ASSERT_TRUE(pm.read_record_page_to(2, image.get()).has_value()); }, {2, 5}, {5}},
      {"a page write meets its page",
       [&] { ASSERT_TRUE(pm.write_page_raw(6, Page::data_page(6, 9, std::string("\x02\x00\x00\x00{}", 6))).has_value()); },
       {6, 7}, {7}},
      {"every page met", [] {}, {1, 2, 3, 4, 5, 6, 7}, {}},
      {"grown pages are new",
       [&] { ASSERT_TRUE(pm.extend_to(10).has_value()); }, {8, 9, 10}, {8}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.before();
    env.hinted.clear();
    pm.will_read_records(s.hint);
    EXPECT_EQ(env.hinted, s.asked);
  }
}

TEST_F(PageFileTest, RebuildFreeListFromPageTypes) {
  PageManager pm = open();
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(pm.allocate_page().has_value());
  const std::string rec("\x02\x00\x00\x00{}", 6);
  for (PageId id : {1, 3, 5}) ASSERT_TRUE(pm.write_page_raw(id, Page::data_page(id, 1, rec)).has_value());
  Page odd = Page::free_page(2, 0);
  odd.set_page_type(3);  // counts as live
  ASSERT_TRUE(pm.write_page_raw(2, odd).has_value());
  Page seven = Page::free_page(4, 0);
  seven.set_page_type(7);  // becomes free
  ASSERT_TRUE(pm.write_page_raw(4, seven).has_value());
  Page damaged = Page::data_page(6, 1, rec);
  damaged.bytes()[kPageHeaderSize + 8] ^= 1;  // bad checksum: left alone
  ASSERT_TRUE(pm.write_page_raw(6, damaged).has_value());
  // Page 7 is cut short by the end of the file: it counts as free.
  std::string f = env_.contents(kFile);
  f.resize(7 * kPageSize + 100);
  env_.set_contents(kFile, f);

  ASSERT_TRUE(pm.rebuild_free_list().has_value());
  EXPECT_EQ(pm.free_list_head(), 4u);
  EXPECT_EQ(pm.read_page(4)->free_link(), 7u);
  EXPECT_EQ(pm.read_page(7)->free_link(), 0u);
  EXPECT_EQ(pm.read_page(2)->page_type(), 3);
  EXPECT_EQ(pm.read_page_raw(6)->state, RawPageState::kBadChecksum);
  EXPECT_EQ(util::decode_fixed64(env_.contents(kFile).data() + 24), 4u);
}

TEST_F(PageFileTest, RebuildFreeListAcrossManyReads) {
  // More pages than one read of the rebuild holds, with free, live,
  // never-written, damaged and missing pages on both sides of its edges.
  PageManager pm = open();
  constexpr PageId kCount = 40;
  for (PageId i = 1; i < kCount; ++i) ASSERT_TRUE(pm.allocate_page().has_value());
  const std::string rec("\x02\x00\x00\x00{}", 6);
  std::vector<PageId> want_free;
  for (PageId id = 1; id < kCount; ++id) {
    if (id % 3 == 0) {
      ASSERT_TRUE(pm.write_page_raw(id, Page::free_page(id, 0)).has_value());
      want_free.push_back(id);
    } else if (id == 8 || id == 24) {
      // Appended, never written: freed only when empty pages are reclaimed.
      want_free.push_back(id);
    } else if (id == 23 || id == 7) {
      Page damaged = Page::data_page(id, 1, rec);
      damaged.bytes()[kPageHeaderSize + 2] ^= 1;
      ASSERT_TRUE(pm.write_page_raw(id, damaged).has_value());
    } else if (id < 38) {
      ASSERT_TRUE(pm.write_page_raw(id, Page::data_page(id, 1, rec)).has_value());
    } else {
      want_free.push_back(id);  // 38 and 39: beyond the end of the file
    }
  }
  std::string f = env_.contents(kFile);
  f.resize(38 * kPageSize);
  env_.set_contents(kFile, f);
  ASSERT_TRUE(pm.rebuild_free_list(/*reclaim_empty=*/true).has_value());
  std::vector<PageId> got;
  for (PageId id = pm.free_list_head(); id != 0; id = pm.read_page(id)->free_link()) {
    ASSERT_LT(got.size(), kCount);
    got.push_back(id);
  }
  std::sort(want_free.begin(), want_free.end());
  EXPECT_EQ(got, want_free);
  for (PageId id : {7, 23}) EXPECT_EQ(pm.read_page_raw(id)->state, RawPageState::kBadChecksum);
  EXPECT_EQ(env_.contents(kFile).size(), kCount * kPageSize);
}

TEST_F(PageFileTest, ExtendToAppendsEmptyDataPages) {
  PageManager pm = open();
  ASSERT_TRUE(pm.allocate_page().has_value());
  ASSERT_TRUE(pm.free_page(1).has_value());
  ASSERT_TRUE(pm.extend_to(4).has_value());
  EXPECT_EQ(pm.page_count(), 5u);
  EXPECT_EQ(pm.free_list_head(), 1u);  // the list is not touched
  EXPECT_EQ(pm.read_page(3)->page_type(), 1);
  ASSERT_TRUE(pm.extend_to(2).has_value());
  EXPECT_EQ(pm.page_count(), 5u);
}

TEST_F(PageFileTest, ReloadHeaderSeesOtherWriters) {
  PageManager a = open();
  PageManager b = open();
  ASSERT_TRUE(b.allocate_page().has_value());
  EXPECT_EQ(a.page_count(), 1u);
  ASSERT_TRUE(a.reload_header().has_value());
  EXPECT_EQ(a.page_count(), 2u);
  std::string f = env_.contents(kFile);
  f[0] ^= 1;
  env_.set_contents(kFile, f);
  EXPECT_EQ(a.reload_header().error().to_string(), "storage error: invalid page file magic on reload in /db/pages.db");
}

}  // namespace
}  // namespace zorvadb::storage
