#include "zorvadb/storage/page.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "zorvadb/util/coding.h"
#include "zorvadb/util/crc32.h"
#include "zorvadb/util/log.h"

namespace zorvadb::storage {

namespace {

constexpr const char* kTarget = "zorvadb_storage::page";

constexpr size_t kOffPageId = 0;
constexpr size_t kOffLsn = 8;
constexpr size_t kOffChecksum = 16;
constexpr size_t kOffFreeSpace = 20;
constexpr size_t kOffReserved = 22;
constexpr size_t kOffPageType = 24;

uint64_t offset_of(PageId id) { return id * static_cast<uint64_t>(kPageSize); }

// Records are mostly a few KiB: a record read takes this much first (the
// header and record), and the rest only when it may hold data.
constexpr size_t kFirstRead = 8192;

// A fault found in the file's own bytes names the file.
ZorvaError file_fault(std::string_view what, std::string_view path) {
  return ZorvaError::Storage(fmt::format("{} in {}", what, path));
}

ZorvaError out_of_range(PageId id, uint64_t count) {
  return ZorvaError::Storage(fmt::format("page {} out of range (count={})", id, count));
}

bool all_zero(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == 0; });
}

}  // namespace

// ---- Page ----

Page::Page() : buf_(new char[kPageSize]()) {}

Page::Page(const Page& other) : buf_(new char[kPageSize]) {
  std::memcpy(buf_.get(), other.buf_.get(), kPageSize);
}

Page& Page::operator=(const Page& other) {
  if (this != &other) {
    if (!buf_) buf_.reset(new char[kPageSize]);
    std::memcpy(buf_.get(), other.buf_.get(), kPageSize);
  }
  return *this;
}

bool Page::operator==(const Page& other) const {
  return std::memcmp(buf_.get(), other.buf_.get(), kPageSize) == 0;
}

uint64_t Page::page_id() const { return util::decode_fixed64(buf_.get() + kOffPageId); }
uint64_t Page::lsn() const { return util::decode_fixed64(buf_.get() + kOffLsn); }
uint32_t Page::checksum() const { return util::decode_fixed32(buf_.get() + kOffChecksum); }
uint16_t Page::free_space() const { return util::decode_fixed16(buf_.get() + kOffFreeSpace); }
uint16_t Page::reserved() const { return util::decode_fixed16(buf_.get() + kOffReserved); }
uint8_t Page::page_type() const { return static_cast<uint8_t>(buf_[kOffPageType]); }
uint64_t Page::free_link() const { return util::decode_fixed64(buf_.get() + kPageHeaderSize); }

void Page::set_page_id(uint64_t v) { util::encode_fixed64(buf_.get() + kOffPageId, v); }
void Page::set_lsn(uint64_t v) { util::encode_fixed64(buf_.get() + kOffLsn, v); }
void Page::set_checksum(uint32_t v) { util::encode_fixed32(buf_.get() + kOffChecksum, v); }
void Page::set_free_space(uint16_t v) { util::encode_fixed16(buf_.get() + kOffFreeSpace, v); }
void Page::set_reserved(uint16_t v) { util::encode_fixed16(buf_.get() + kOffReserved, v); }
void Page::set_page_type(uint8_t v) { buf_[kOffPageType] = static_cast<char>(v); }

namespace {

// The length of `data` without its run of trailing zero bytes.
size_t trimmed_length(std::string_view data) {
  // Most of a page is the zeros behind its record: skip them in blocks with
  // memcmp (vectorised by the C library), then finish inside the last block
  // that is not all zero.
  static constexpr size_t kBlock = 4096;
  static const char kZeros[kBlock] = {};
  size_t n = data.size();
  while (n >= kBlock && std::memcmp(data.data() + n - kBlock, kZeros, kBlock) == 0) n -= kBlock;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, data.data() + n - 8, 8);
    if (w != 0) break;
    n -= 8;
  }
  while (n > 0 && data[n - 1] == 0) --n;
  return n;
}

// The page checksum of an image whose header is `b` and whose data area is
// `head` followed by zeros. Most of a data area is the zeros behind its
// record: the CRC is extended over them arithmetically instead of byte by
// byte (same value).
uint32_t checksum_with_zero_tail(const char* b, std::string_view head) {
  // page_id and lsn (16 bytes), then free_space, reserved and page_type (5
  // bytes), then the data area; the checksum field and padding are skipped.
  uint32_t crc = util::crc32(std::string_view(b, 16));
  crc = util::crc32_extend(crc, std::string_view(b + kOffFreeSpace, 5));
  crc = util::crc32_extend(crc, head);
  return util::crc32_extend_zeros(crc, kPageDataSize - head.size());
}

}  // namespace

uint32_t Page::compute_checksum(const Page& page) { return compute_checksum(page.bytes()); }

uint32_t Page::checksum_of(const char* image) { return util::decode_fixed32(image + kOffChecksum); }
uint8_t Page::page_type_of(const char* image) { return static_cast<uint8_t>(image[kOffPageType]); }
uint32_t Page::record_length_of(const char* image) {
  return util::decode_fixed32(image + kPageHeaderSize);
}

uint32_t Page::compute_checksum(const char* b) { return compute_checksum(b, kPageSize); }

uint32_t Page::compute_checksum(const char* b, size_t n) {
  const std::string_view data(b + kPageHeaderSize, n - kPageHeaderSize);
  return checksum_with_zero_tail(b, data.substr(0, trimmed_length(data)));
}

Page Page::data_page(PageId id, uint64_t lsn, std::string_view record, uint16_t reserved) {
  Page p;
  p.set_page_id(id);
  p.set_lsn(lsn);
  p.set_page_type(kPageTypeData);
  const size_t n = std::min(record.size(), kPageDataSize);
  std::memcpy(p.bytes() + kPageHeaderSize, record.data(), n);
  p.set_free_space(static_cast<uint16_t>(kPageDataSize - n));
  p.set_reserved(reserved);
  p.set_checksum(compute_checksum(p));
  return p;
}

std::string Page::data_page_head(PageId id, uint64_t lsn, std::string_view record,
                                 uint16_t reserved) {
  const size_t n = std::min(record.size(), kPageDataSize);
  std::string head(kPageHeaderSize + n, '\0');
  char* b = head.data();
  util::encode_fixed64(b + kOffPageId, id);
  util::encode_fixed64(b + kOffLsn, lsn);
  util::encode_fixed16(b + kOffFreeSpace, static_cast<uint16_t>(kPageDataSize - n));
  util::encode_fixed16(b + kOffReserved, reserved);
  b[kOffPageType] = static_cast<char>(kPageTypeData);
  std::memcpy(b + kPageHeaderSize, record.data(), n);
  util::encode_fixed32(b + kOffChecksum, checksum_with_zero_tail(b, {b + kPageHeaderSize, n}));
  return head;
}

Page Page::free_page(PageId id, PageId next) {
  Page p;
  p.set_page_id(id);
  p.set_page_type(kPageTypeFree);
  util::encode_fixed64(p.bytes() + kPageHeaderSize, next);
  return p;
}

Page Page::empty_data_page(PageId id) {
  Page p;
  p.set_page_id(id);
  p.set_page_type(kPageTypeData);
  p.set_free_space(static_cast<uint16_t>(kPageDataSize));
  return p;
}

// ---- PageManager ----

Result<PageFileProbe> probe_page_file(util::Env* env, const std::string& dir) {
  const std::string path = util::join_path(dir, kPageFileName);
  PageFileProbe probe;
  if (!env->file_exists(path)) return probe;
  ZORVA_ASSIGN_OR_RETURN(auto file, env->open(path, util::OpenMode::kRead));
  probe.exists = true;
  ZORVA_ASSIGN_OR_RETURN(probe.size, file->size());
  char header[kFileHeaderSize] = {};
  ZORVA_ASSIGN_OR_RETURN(size_t got, file->read_at(0, header, kFileHeaderSize));
  probe.blank = got < kFileHeaderSize || all_zero(std::string_view(header, kFileHeaderSize));
  if (!probe.blank && util::decode_fixed64(header) == kPageFileMagic) {
    probe.page_count = util::decode_fixed64(header + 16);
  }
  return probe;
}

Result<PageManager> PageManager::open(util::Env* env, const std::string& dir) {
  const std::string path = util::join_path(dir, kPageFileName);
  ZORVA_ASSIGN_OR_RETURN(auto file, env->open(path, util::OpenMode::kReadWrite));
  PageManager pm(std::move(file), path);
  ZORVA_ASSIGN_OR_RETURN(uint64_t size, pm.file_->size());

  char header[kFileHeaderSize] = {};
  size_t got = 0;
  if (size > 0) {
    ZORVA_ASSIGN_OR_RETURN(got, pm.file_->read_at(0, header, kFileHeaderSize));
  }
  // A file shorter than its header, or with a zero header, was cut off while
  // it was being created: nothing was ever stored in it.
  if (got < kFileHeaderSize || all_zero(std::string_view(header, kFileHeaderSize))) {
    if (size > 0) {
      ZORVA_LOG(WARN, kTarget, "page file was never set up; initialising it size={}", size);
    }
    ZORVA_TRY(pm.initialise(env, dir));
    ZORVA_LOG(INFO, kTarget, "created new page file");
    return pm;
  }

  if (util::decode_fixed64(header) != kPageFileMagic) {
    return Err(file_fault("invalid page file magic number", path));
  }
  const uint32_t version = util::decode_fixed32(header + 8);
  if (version != kPageFileVersion) {
    return Err(file_fault(fmt::format("unsupported page file version: {}", version), path));
  }
  pm.page_count_ = pm.header_page_count_ = util::decode_fixed64(header + 16);
  pm.free_list_head_ = pm.header_free_list_head_ = util::decode_fixed64(header + 24);
  if (pm.page_count_ == 0) return Err(file_fault("invalid page file header", path));
  // The storage engine counts a page in the header only behind a synced log
  // record, and recovery syncs this file whenever the log named a page: the
  // count found is durable, or made so before the log is emptied.
  pm.synced_page_count_ = pm.page_count_;
  pm.size_met();
  // A directory entry made by a process that died before syncing it would
  // vanish with the next power loss, taking everything synced into the file.
  ZORVA_TRY(env->sync_dir(dir));
  if (pm.free_list_head_ >= pm.page_count_) {
    ZORVA_LOG(WARN, kTarget, "free list head out of range; rebuilding head={} page_count={}",
              pm.free_list_head_, pm.page_count_);
    ZORVA_TRY(pm.rebuild_free_list());
  }
  ZORVA_LOG(INFO, kTarget, "opened existing page file page_count={}", pm.page_count_);
  return pm;
}

Result<> PageManager::initialise(util::Env* env, const std::string& dir) {
  // Page 0 in one write, so the header never exists without its page.
  Page zero;
  util::encode_fixed64(zero.bytes(), kPageFileMagic);
  util::encode_fixed64(zero.bytes() + 8, kPageFileVersion);
  util::encode_fixed64(zero.bytes() + 16, 1);
  util::encode_fixed64(zero.bytes() + 24, 0);
  ZORVA_TRY(file_->write_at(0, zero.view()));
  ZORVA_TRY(file_->sync());
  ZORVA_TRY(env->sync_dir(dir));
  page_count_ = header_page_count_ = synced_page_count_ = 1;
  free_list_head_ = header_free_list_head_ = 0;
  return {};
}

Result<> PageManager::write_header() {
  std::string h;
  h.reserve(kFileHeaderSize);
  util::put_fixed64(&h, kPageFileMagic);
  util::put_fixed64(&h, kPageFileVersion);  // version 1 and the 4 zero bytes
  util::put_fixed64(&h, page_count_);
  util::put_fixed64(&h, free_list_head_);
  ZORVA_TRY(file_->write_at(0, h));
  header_page_count_ = page_count_;
  header_free_list_head_ = free_list_head_;
  return {};
}

Result<Page> PageManager::read_page(PageId id) {
  Page p;
  ZORVA_TRY(read_page_to(id, p.bytes()));
  return p;
}

Result<> PageManager::read_page_to(PageId id, char* out) {
  if (id >= page_count_) return Err(out_of_range(id, page_count_));
  ZORVA_TRY(read_rest(id, out, 0));
  return check_checksum(id, out, kPageSize);
}

Result<> PageManager::read_record_page_to(PageId id, char* out) {
  ZORVA_ASSIGN_OR_RETURN(size_t n, read_record_page_unchecked(id, out));
  return check_checksum(id, out, n);
}

Result<size_t> PageManager::read_record_page_unchecked(PageId id, char* out) {
  if (id >= page_count_) return Err(out_of_range(id, page_count_));
  (void)meet_shared(id);
  ZORVA_ASSIGN_OR_RETURN(size_t got, file_->read_at(offset_of(id), out, kFirstRead));
  if (got == kFirstRead) {
    const uint64_t head = kPageHeaderSize + 4 + uint64_t{Page::record_length_of(out)};
    if (head <= kFirstRead &&
        file_->known_zero(offset_of(id) + kFirstRead, kPageSize - kFirstRead)) {
      return kFirstRead;
    }
  }
  ZORVA_TRY(read_rest(id, out, got));
  return kPageSize;
}

Result<> PageManager::check_record_page(PageId id, const char* image, size_t n) const {
  return check_checksum(id, image, n);
}

Result<> PageManager::read_rest(PageId id, char* out, size_t have) {
  size_t got = have;
  if (have < kPageSize) {
    ZORVA_ASSIGN_OR_RETURN(size_t more,
                           file_->read_at(offset_of(id) + have, out + have, kPageSize - have));
    got += more;
  }
  if (got != kPageSize) {
    return Err(ZorvaError::Io(
        util::IoError::other(fmt::format("short read of page {}: {} of {} bytes", id, got, kPageSize))
            .at("cannot read", path_)));
  }
  return {};
}

Result<> PageManager::check_checksum(PageId id, const char* image, size_t n) const {
  const uint32_t stored = Page::checksum_of(image);
  if (stored != 0) {
    const uint32_t computed = Page::compute_checksum(image, n);
    if (computed != stored) {
      return Err(file_fault(fmt::format("page {} checksum mismatch (stored={:#x}, computed={:#x})",
                                        id, stored, computed),
                            path_));
    }
  }
  ZORVA_LOG(TRACE, kTarget, "read page from disk page_id={}", id);
  return {};
}

Result<RawPage> PageManager::read_page_raw(PageId id) {
  RawPage r{RawPageState::kOk, Page()};
  ZORVA_ASSIGN_OR_RETURN(size_t got, file_->read_at(offset_of(id), r.page.bytes(), kPageSize));
  if (got != kPageSize) {
    r.state = RawPageState::kShort;
  } else if (r.page.checksum() != 0 && Page::compute_checksum(r.page) != r.page.checksum()) {
    r.state = RawPageState::kBadChecksum;
  }
  return r;
}

Result<size_t> PageManager::read_page_prefix(PageId id, char* out, size_t n) {
  ZORVA_ASSIGN_OR_RETURN(size_t got, file_->read_at(offset_of(id), out, n));
  return got;
}

std::optional<Result<size_t>> PageManager::read_page_prefix_unless_waiting(PageId id, char* out,
                                                                          size_t n) {
  auto got = file_->read_at_unless_waiting(offset_of(id), out, n);
  if (!got.has_value()) return std::nullopt;
  if (!got->has_value()) return Result<size_t>(std::unexpected(std::move(*got).error()));
  return Result<size_t>(**got);
}

void PageManager::will_read_prefix(PageId id, size_t n) { file_->will_need(offset_of(id), n); }

bool PageManager::meet(PageId id) {
  const size_t word = id / 64;
  if (word >= met_.size()) met_.resize(std::max<size_t>(word + 1, (page_count_ + 63) / 64));
  return meet_shared(id);
}

bool PageManager::meet_shared(PageId id) {
  const size_t word = id / 64;
  if (word >= met_.size()) return false;
  const uint64_t bit = uint64_t{1} << (id % 64);
  std::atomic_ref<uint64_t> w(met_[word]);
  // A plain load first: a page met before costs no write to a shared line.
  if ((w.load(std::memory_order_relaxed) & bit) != 0) return true;
  return (w.fetch_or(bit, std::memory_order_relaxed) & bit) != 0;
}

void PageManager::size_met() {
  const size_t words = (page_count_ + 63) / 64;
  if (met_.size() < words) met_.resize(words);
}

void PageManager::will_read_records(std::span<const PageId> ids) {
  for (PageId id : ids) {
    if (id == 0 || id >= page_count_ || meet_shared(id)) continue;
    file_->will_need(offset_of(id), kFirstRead);
  }
}

Result<uint64_t> PageManager::file_size() {
  ZORVA_ASSIGN_OR_RETURN(uint64_t size, file_->size());
  return size;
}

Result<> PageManager::write_page_raw(PageId id, const Page& page) {
  ZORVA_TRY(file_->write_at(offset_of(id), page.view()));
  (void)meet(id);
  ZORVA_LOG(TRACE, kTarget, "wrote page to disk page_id={}", id);
  return {};
}

Result<PageId> PageManager::allocate_page(bool fill) {
  for (int attempt = 0; attempt < 2 && free_list_head_ != 0; ++attempt) {
    const PageId head = free_list_head_;
    ZORVA_ASSIGN_OR_RETURN(RawPage raw, read_page_raw(head));
    const PageId next = raw.page.free_link();
    const bool sound = raw.state == RawPageState::kOk && raw.page.page_type() == kPageTypeFree &&
                       next != head && (next == 0 || (next >= 1 && next < page_count_));
    if (sound) {
      free_list_head_ = next;
      if (auto w = write_header(); !w.has_value()) {
        free_list_head_ = head;
        return Err(std::move(w).error());
      }
      ZORVA_LOG(DEBUG, kTarget, "allocated page from free list page_id={}", head);
      return head;
    }
    // Handing this page out could give a live record a second owner or
    // loop the list; the page types say which pages are really free.
    ZORVA_LOG(WARN, kTarget, "free list head is not a sound free page; rebuilding page_id={}",
              head);
    ZORVA_TRY(rebuild_free_list());
  }
  const PageId id = page_count_;
  if (fill) ZORVA_TRY(append_empty_page(id));
  ++page_count_;
  if (auto w = write_header(); !w.has_value()) {
    // The header on disk still ends before this page; so does memory.
    --page_count_;
    return Err(std::move(w).error());
  }
  ZORVA_LOG(DEBUG, kTarget, "allocated new page page_id={}", id);
  return id;
}

Result<std::vector<PageId>> PageManager::allocate_pages(size_t count) {
  std::vector<PageId> ids;
  ids.reserve(count);
  auto restore = [&](ZorvaError e) -> Result<std::vector<PageId>> {
    abandon_allocation();
    return Err(std::move(e));
  };
  for (int attempt = 0; attempt < 2 && ids.size() < count && free_list_head_ != 0;) {
    const PageId head = free_list_head_;
    auto raw = read_page_raw(head);
    if (!raw.has_value()) return restore(std::move(raw).error());
    const PageId next = raw->page.free_link();
    const bool sound = raw->state == RawPageState::kOk && raw->page.page_type() == kPageTypeFree &&
                       next != head && (next == 0 || (next >= 1 && next < page_count_));
    if (sound) {
      ids.push_back(head);
      free_list_head_ = next;
      continue;
    }
    if (!ids.empty()) break;  // see the header: appended pages instead
    ZORVA_LOG(WARN, kTarget, "free list head is not a sound free page; rebuilding page_id={}",
              head);
    // The rebuilt list is written at once: nothing is allocated yet.
    if (auto r = rebuild_free_list(); !r.has_value()) return restore(std::move(r).error());
    ++attempt;
  }
  const size_t popped = ids.size();
  while (ids.size() < count) ids.push_back(page_count_++);
  ZORVA_LOG(DEBUG, kTarget, "allocated pages from_free_list={} new={}", popped, count - popped);
  return ids;
}

Result<> PageManager::write_data_pages(std::span<const PageHead> pages) {
  ZORVA_ASSIGN_OR_RETURN(uint64_t size, file_->size());
  uint64_t grow_to = 0;
  std::unique_ptr<Page> whole;
  for (const PageHead& p : pages) {
    if (offset_of(p.id) < size) {
      if (!whole) whole = std::make_unique<Page>();
      std::memcpy(whole->bytes(), p.head.data(), p.head.size());
      std::memset(whole->bytes() + p.head.size(), 0, kPageSize - p.head.size());
      ZORVA_TRY(write_page_raw(p.id, *whole));
      continue;
    }
    ZORVA_TRY(file_->write_at(offset_of(p.id), p.head));
    (void)meet(p.id);
    grow_to = std::max(grow_to, offset_of(p.id + 1));
    ZORVA_LOG(TRACE, kTarget, "wrote page to disk page_id={}", p.id);
  }
  if (grow_to > size) ZORVA_TRY(file_->truncate(grow_to));
  return {};
}

Result<> PageManager::append_empty_page(PageId id) {
  // Written whole, never as a sparse hole plus a header: a disk that kept
  // the growth but lost the header would leave a zero page that looks free
  // yet is on no list. A whole write that is lost leaves a short file,
  // which recovery repairs.
  return write_page_raw(id, Page::empty_data_page(id));
}

Result<> PageManager::free_page(PageId id) {
  if (id == 0 || id >= page_count_) return Err(out_of_range(id, page_count_));
  ZORVA_TRY(write_page_raw(id, Page::free_page(id, free_list_head_)));
  const PageId old_head = free_list_head_;
  free_list_head_ = id;
  if (auto w = write_header(); !w.has_value()) {
    free_list_head_ = old_head;
    return Err(std::move(w).error());
  }
  ZORVA_LOG(DEBUG, kTarget, "freed page page_id={}", id);
  return {};
}

Result<> PageManager::extend_to(PageId id) {
  if (id < page_count_) return {};
  while (page_count_ <= id) {
    ZORVA_TRY(append_empty_page(page_count_));
    ++page_count_;
  }
  ZORVA_TRY(write_header());
  return {};
}

Result<> PageManager::reload_header() {
  char header[kFileHeaderSize];
  ZORVA_ASSIGN_OR_RETURN(size_t got, file_->read_at(0, header, kFileHeaderSize));
  if (got != kFileHeaderSize || util::decode_fixed64(header) != kPageFileMagic) {
    return Err(file_fault("invalid page file magic on reload", path_));
  }
  const uint64_t count = util::decode_fixed64(header + 16);
  if (count == 0) return Err(file_fault("invalid page file header", path_));
  page_count_ = header_page_count_ = count;
  size_met();
  free_list_head_ = header_free_list_head_ = util::decode_fixed64(header + 24);
  ZORVA_LOG(DEBUG, kTarget, "reloaded page file header page_count={}", page_count_);
  if (free_list_head_ >= page_count_) {
    ZORVA_LOG(WARN, kTarget, "free list head out of range; rebuilding head={} page_count={}",
              free_list_head_, page_count_);
    ZORVA_TRY(rebuild_free_list());
  }
  return {};
}

Result<> PageManager::rebuild_free_list(bool reclaim_empty, std::span<const PageId> keep) {
  PageId next = 0;
  uint64_t freed = 0;
  ZORVA_ASSIGN_OR_RETURN(uint64_t size, file_->size());
  for (PageId id = page_count_; id-- > 1;) {
    if (std::binary_search(keep.begin(), keep.end(), id)) continue;
    // A page cut short by the end of the file counts as free.
    if (size >= offset_of(id + 1)) {
      // A live page stays out of the list whatever its checksum says, so
      // its header and record length decide without reading the rest:
      // the rebuild reads a few bytes of each record instead of the file.
      char probe[kPageHeaderSize + 4];
      ZORVA_ASSIGN_OR_RETURN(size_t got, file_->read_at(offset_of(id), probe, sizeof probe));
      if (got == sizeof probe) {
        const uint8_t type = Page::page_type_of(probe);
        const bool empty_data = type == kPageTypeData && Page::record_length_of(probe) == 0;
        if (type >= 1 && type <= 3 && !(reclaim_empty && empty_data)) continue;
      }
    }
    ZORVA_ASSIGN_OR_RETURN(RawPage raw, read_page_raw(id));
    if (raw.state == RawPageState::kBadChecksum) {
      // Its record may still be wanted; only a live type can be trusted
      // enough to reuse a page, so it is neither freed nor reused.
      ZORVA_LOG(WARN, kTarget, "page with bad checksum left out of the free list page_id={}", id);
      continue;
    }
    const uint8_t type = raw.page.page_type();
    const bool empty_data = type == kPageTypeData &&
                            util::decode_fixed32(raw.page.data().data()) == 0;
    if (raw.state == RawPageState::kOk && type >= 1 && type <= 3 &&
        !(reclaim_empty && empty_data)) {
      continue;
    }
    Page free = Page::free_page(id, next);
    if (raw.state != RawPageState::kOk || !(raw.page == free)) {
      // A page that holds no record and cannot be written (a full disk)
      // stays out of the list until a later rebuild: nothing is lost, and
      // the list never links a page that does not say it is free.
      if (auto w = write_page_raw(id, free); !w.has_value()) {
        ZORVA_LOG(WARN, kTarget, "page left out of the free list page_id={}: {}", id,
                  w.error().to_string());
        continue;
      }
    }
    next = id;
    ++freed;
  }
  free_list_head_ = next;
  // A header that already says this is left unwritten, so a rebuild that
  // changes nothing writes nothing.
  if (header_page_count_ != page_count_ || header_free_list_head_ != next) {
    ZORVA_TRY(write_header());
  }
  if (freed > 0) {
    ZORVA_LOG(DEBUG, kTarget, "rebuilt free list from page types freed={} head={}", freed, next);
  }
  return {};
}

Result<uint64_t> PageManager::whole_pages() {
  ZORVA_ASSIGN_OR_RETURN(uint64_t size, file_->size());
  return size / kPageSize;
}

Result<> PageManager::sync() {
  ZORVA_TRY(file_->sync());
  synced_page_count_ = header_page_count_;
  return {};
}

}  // namespace zorvadb::storage
