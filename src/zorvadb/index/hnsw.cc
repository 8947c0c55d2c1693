#include "zorvadb/index/hnsw.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <sys/mman.h>

#include <fmt/format.h>

#include "zorvadb/core/json_id.h"
#include "zorvadb/index/hnsw_kernels.h"
#include "zorvadb/index/mark_ids.h"
#include "zorvadb/index/snapshot.h"
#include "zorvadb/util/coding.h"
#include "zorvadb/util/concurrent.h"
#include "zorvadb/util/prefetch.h"
#include "zorvadb/util/random.h"

namespace zorvadb::index {

namespace j = util::json;

// The kernels (hnsw_kernels.h) the graph's searches and inserts call.
using hnsw_kernels::code_block_bytes;
using hnsw_kernels::code_bytes;
using hnsw_kernels::code_dots_by;
using hnsw_kernels::CodeHeader;
using hnsw_kernels::cosine_from;
using hnsw_kernels::distance_from_dot_above;
using hnsw_kernels::distance_impl;
using hnsw_kernels::dot_sum;
using hnsw_kernels::encode_vector_for;
using hnsw_kernels::l2sq_sum;
using hnsw_kernels::QueryCode;
using hnsw_kernels::use_simd;
#ifdef ZORVA_HNSW_X86
using hnsw_kernels::batch_simd_any;
#endif

namespace {

constexpr uint64_t kMaxNodes = std::numeric_limits<uint32_t>::max() - 1;
constexpr uint64_t kMaxLevel = 64;
// Neighbour lists never grow past their cap + 1, so reserving that much
// saves regrowth; a huge cap from a snapshot must not size an allocation.
constexpr uint64_t kMaxListReserve = 256;
// A neighbour list's count and capacity, and a node's number of lists, are
// 32-bit; a snapshot holding more is refused.
constexpr uint64_t kMaxListWords = std::numeric_limits<uint32_t>::max() / 2;
// Distances are computed for up to this many neighbours at a time, so that
// their independent FMA chains overlap.
constexpr size_t kBatch = 16;

// Total order on distances, NaN last: a strict weak ordering, unlike `<`.
inline bool dist_less(float a, float b) { return !std::isnan(a) && (std::isnan(b) || a < b); }

// ---------------------------------------------------------------------------
// Per-thread scratch of the layer searches, reused across searches and
// indexes: a generation-stamped visited array (cleared by bumping the
// generation) and the two heaps.

using HeapEntry = HnswInner::Scored;
// Max-heap on distance: the farthest result on top (NaN above all).
struct FartherOnTop {
  bool operator()(const HeapEntry& a, const HeapEntry& b) const { return dist_less(a.d, b.d); }
};
// Min-heap on distance: the nearest candidate on top.
struct NearerOnTop {
  bool operator()(const HeapEntry& a, const HeapEntry& b) const { return dist_less(b.d, a.d); }
};

// The distances a thread's layer searches computed for its last query
// vector, by node index. The searches of one store or turn ask with one
// vector (the duplicate check, the insert, inference), and a node's vector
// and norm never change once inserted (removal only tombstones), so a
// distance once computed for a node of an index is the one computing it
// again would give, bit for bit. Bound to one index (by its serial) and one
// query (by its bits).
//
// A search appends what it computes to a log, in order; only when the same
// query comes back are the entries placed in the table indexed by node, so a
// query searched once costs sequential appends rather than a scattered
// write per distance. At most 8 bytes of log and 8 of table per node of the
// largest index searched.
struct DistanceMemo {
  struct Slot {
    float d;
    uint32_t stamp;
  };
  struct Kept {
    uint32_t i;
    float d;
  };
  uint64_t owner = 0;
  std::vector<float> query;
  std::vector<Kept> log;    // kept since the bind, each node at most once
  size_t placed = 0;        // log entries already in slots
  std::vector<Slot> slots;  // answer under the current stamp
  uint32_t stamp = 0;

  // Makes the memo answer for this index and query, forgetting any other.
  // True when it holds no distance for them: every find then misses, and a
  // search may skip asking.
  bool bind(uint64_t serial, std::span<const float> q, size_t node_count) {
    const bool same = owner == serial && query.size() == q.size() &&
                      (q.empty() || std::memcmp(query.data(), q.data(), q.size_bytes()) == 0);
    if (!same) {
      owner = serial;
      query.assign(q.begin(), q.end());
      log.clear();
      placed = 0;
      if (++stamp == 0) {
        for (Slot& sl : slots) sl.stamp = 0;
        stamp = 1;
      }
    }
    if (log.empty()) return true;
    if (slots.size() < node_count) slots.resize(node_count, Slot{0.0f, 0});
    for (; placed < log.size(); ++placed) slots[log[placed].i] = {log[placed].d, stamp};
    return false;
  }
  // Precondition: the last bind returned false.
  bool find(uint32_t i, float* d) const {
    if (slots[i].stamp != stamp) return false;
    *d = slots[i].d;
    return true;
  }
  // Precondition: i has no distance in the memo yet.
  void keep(uint32_t i, float d) { log.push_back({i, d}); }
  // Room for n entries at the end of the log, to be filled in before the
  // next bind (each with a node that has no distance yet).
  Kept* append(size_t n) {
    log.resize(log.size() + n);
    return log.data() + log.size() - n;
  }
};

struct Scratch {
  DistanceMemo memo;
  std::vector<uint32_t> missed;  // positions in next whose distance is computed
  std::vector<uint32_t> missed_idx;
  std::vector<float> missed_dist;
  std::vector<float> next_dist;
  std::vector<uint16_t> visited;
  uint16_t generation = 0;
  std::vector<HeapEntry> candidates;
  std::vector<HeapEntry> results;
  std::vector<Candidate> layer_result;  // W of insert / search
  std::vector<HeapEntry> prune;
  std::vector<HeapEntry> select;
  std::vector<uint32_t> filtered_idx;
  std::vector<const MemoryId*> filtered_ids;  // candidates of an exact scan
  std::vector<uint32_t> next;
  std::vector<uint32_t> links;  // a list copied under its node's lock
  std::vector<uint32_t> merged;  // the new node's selection and earlier links
  std::vector<uint32_t> mine;  // the new node's selection
  std::vector<uint32_t> kept;  // a pruned list
  std::vector<float> filtered_dist;
  QueryCode qcode;  // the query of the running layer search, once it needs one

  void begin(size_t node_count) {
    if (visited.size() < node_count) visited.resize(node_count, 0);
    if (++generation == 0) {
      std::fill(visited.begin(), visited.end(), 0);
      generation = 1;
    }
    candidates.clear();
    results.clear();
  }
  // True the first time i is seen in this search.
  bool visit(uint32_t i) {
    if (visited[i] == generation) return false;
    visited[i] = generation;
    return true;
  }
};

// Not inlined: inlined, the compiler recomputes the thread-local address
// (a call in a shared library) at every use in the search loops rather than
// keep it in a register.
__attribute__((noinline)) Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Vector storage: vectors are copied into large blocks and never move, so a
// node's vector is one contiguous run and nodes sit next to each other.
//
// Blocks after the first are mapped on 2 MiB boundaries and marked for
// transparent huge pages: a search reads vectors at random across the whole
// set, and with 4 KiB pages nearly every one of them misses the TLB. Where
// huge pages are off (or not granted) the mark changes nothing.

namespace detail {

constexpr size_t kHugePage = size_t{2} << 20;

// Whole huge pages: the region is trimmed, and later unmapped, on page
// boundaries.
constexpr size_t huge_page_length(size_t bytes) {
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

// Maps a huge page more than needed and unmaps the ends, leaving the region
// aligned. The size alone tells huge_page_free which kind of memory it got.
void* huge_page_alloc(size_t bytes, bool advise) {
  // Cache-line aligned, so that the arena's line-aligned slots are.
  if (bytes < kHugePage) return ::operator new(bytes, std::align_val_t{64});
  // Out of memory, reported as operator new reports it.
  if (bytes > std::numeric_limits<size_t>::max() - 2 * kHugePage) throw std::bad_alloc();
  const size_t len = huge_page_length(bytes);
  void* p = mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                 -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) munmap(p, aligned - start);
  const uintptr_t end = start + len + kHugePage;
  if (end > aligned + len) munmap(reinterpret_cast<void*>(aligned + len), end - aligned - len);
  if (advise) advise_huge_pages(reinterpret_cast<void*>(aligned), bytes);
  return reinterpret_cast<void*>(aligned);
}

void advise_huge_pages(void* p, size_t bytes) {
  if (bytes < kHugePage) return;
#ifdef MADV_HUGEPAGE
  // A hint: where transparent huge pages are off it changes nothing.
  (void)madvise(p, huge_page_length(bytes), MADV_HUGEPAGE);
#else
  (void)p;
#endif
}

void huge_page_free(void* p, size_t bytes) {
  if (p == nullptr) return;
  if (bytes < kHugePage) {
    ::operator delete(p, std::align_val_t{64});
  } else {
    munmap(p, huge_page_length(bytes));
  }
}

}  // namespace detail

struct HnswInner::Arena {
  // The first block is small, for small indexes; later ones are large
  // enough for huge pages.
  static constexpr size_t kFirstBlockBytes = size_t{1} << 20;
  static constexpr size_t kBlockBytes = size_t{4} << 20;

  struct Block {
    float* data;
    size_t bytes;
  };
  std::vector<Block> blocks;
  size_t used = 0;  // floats
  size_t capacity = 0;
  // Off while a snapshot fills the arena: a huge page is zeroed whole at its
  // first touch, and on a virtual machine whose host takes back freed memory
  // those faults made an open several times slower. The filled blocks are
  // marked afterwards (advise_all), so the kernel can still merge them into
  // huge pages in the background.
  bool advise_on_alloc = true;

  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (const Block& b : blocks) detail::huge_page_free(b.data, b.bytes);
  }

  // n floats from src, followed by `extra` uninitialised 4-byte words.
  float* store_raw(const float* src, size_t n, size_t extra) {
    if (n + extra == 0) return nullptr;
    float* dst = alloc(n + extra);
    if (n != 0) std::memcpy(dst, src, n * sizeof(float));  // src may be null then
    return dst;
  }
  // The same room, left unwritten (and its pages untouched).
  float* reserve_raw(size_t n, size_t extra) { return n + extra == 0 ? nullptr : alloc(n + extra); }

  // Slots are whole cache lines: a vector then starts on a line, so its
  // 16-byte loads never straddle two lines and it spans no more lines than
  // it must (a 384-float vector exactly 24).
  static constexpr size_t kSlotFloats = 16;

  float* alloc(size_t n) {
    n = (n + kSlotFloats - 1) / kSlotFloats * kSlotFloats;
    const size_t n_bytes = n * sizeof(float);
    if (n > capacity - used) {
      size_t bytes = kFirstBlockBytes;
      if (!blocks.empty() || n_bytes > bytes) {
        // Whole huge pages.
        bytes = std::max(kBlockBytes, n_bytes);
        bytes = (bytes + detail::kHugePage - 1) / detail::kHugePage * detail::kHugePage;
      }
      blocks.reserve(blocks.size() + 1);
      blocks.push_back(
          {static_cast<float*>(detail::huge_page_alloc(bytes, advise_on_alloc)), bytes});
      used = 0;
      capacity = bytes / sizeof(float);
    }
    float* dst = blocks.back().data + used;
    used += n;
    return dst;
  }
  void advise_all() {
    advise_on_alloc = true;
    for (const Block& b : blocks) detail::advise_huge_pages(b.data, b.bytes);
  }
};

// The codes, by node index, in chunks that never move. A node gets its
// code at insert, a loaded node when a search first computes its distance:
// an open neither encodes nor touches memory for codes, whose pages come
// as codes are written. A node's state byte, kept apart so that checking
// it costs no miss on the code, says whether its code is there: 0 no, 1
// being written by the search that claimed it, 2 yes.
//
// The first chunk has pages of its own; the later ones lie side by side in
// regions marked for huge pages. A search reads codes all over the index,
// and with small pages nearly every one of them missed the TLB once the
// codes outgrew its reach (a tenth of a walk's time at 100,000 nodes). A
// small index keeps to the first chunk, whose pages come one by one.
struct HnswInner::CodeStore {
  static constexpr size_t kChunkNodes = 4096;
  // Chunks per region: a region ends in at most one partial huge page.
  static constexpr size_t kRegionChunks = 8;
  struct Chunk {
    char* data;
    size_t bytes;  // of its own mapping; 0 for a chunk inside a region
    std::unique_ptr<std::atomic<uint8_t>[]> state;
  };
  struct Region {
    char* data;
    size_t bytes;
  };
  CodeKernel kernel = code_kernel_in_use();  // writes and reads the codes
  size_t len = 0;    // the vector length coded; 0 before the first vector
  size_t block = 0;  // code_block_bytes(len)
  std::vector<Chunk> chunks;
  std::vector<Region> regions;
  // A block no search may use (its scale is NaN), for nodes without a code.
  std::vector<char> none;

  CodeStore() = default;
  CodeStore(const CodeStore&) = delete;
  CodeStore& operator=(const CodeStore&) = delete;
  ~CodeStore() {
    for (const Chunk& c : chunks) {
      if (c.bytes != 0) munmap(c.data, c.bytes);
    }
    for (const Region& r : regions) detail::huge_page_free(r.data, r.bytes);
  }

  // The memory of chunk number `index` (chunks.size()), untouched.
  std::pair<char*, size_t> chunk_memory(size_t index) {
    const size_t chunk_bytes = kChunkNodes * block;
    if (index == 0) {
      const size_t bytes = (chunk_bytes + 4095) / 4096 * 4096;
      void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      return {static_cast<char*>(p), bytes};
    }
    const size_t slot = (index - 1) % kRegionChunks;
    if (slot == 0) {
      const size_t bytes = kRegionChunks * chunk_bytes;
      regions.reserve(regions.size() + 1);
      regions.push_back({static_cast<char*>(detail::huge_page_alloc(bytes)), bytes});
    }
    return {regions.back().data + slot * chunk_bytes, 0};
  }

  // Makes room for nodes [0, count) when nodes of length n are coded (the
  // first length seen; no codes where searches do not use them).
  bool reserve(size_t count, size_t n) {
    if (n == 0 || kernel == CodeKernel::kPortable) return false;
    if (len == 0) {
      len = n;
      block = code_block_bytes(n);
      none.assign(block, 0);
      const CodeHeader h{std::numeric_limits<float>::quiet_NaN(), 0, 0};
      std::memcpy(none.data() + code_bytes(n), &h, sizeof h);
    }
    if (n != len) return false;
    while (chunks.size() * kChunkNodes < count) {
      // Untouched until a code is written. Room for the entry first, so
      // that a failure after the memory leaves nothing to undo but it.
      chunks.reserve(chunks.size() + 1);
      std::unique_ptr<std::atomic<uint8_t>[]> state(new std::atomic<uint8_t>[kChunkNodes]());
      const auto [data, bytes] = chunk_memory(chunks.size());
      chunks.push_back(Chunk{data, bytes, std::move(state)});
    }
    return true;
  }
  // Precondition: a reserve covered i with the coded length.
  char* at(uint32_t i) const { return chunks[i / kChunkNodes].data + (i % kChunkNodes) * block; }
  std::atomic<uint8_t>& state(uint32_t i) const {
    return chunks[i / kChunkNodes].state[i % kChunkNodes];
  }
  bool has(uint32_t i) const { return state(i).load(std::memory_order_acquire) == 2; }
  // Node i's block when its code is there, else the unusable one.
  const char* ready(uint32_t i) const { return has(i) ? at(i) : none.data(); }
  // Writes node i's code from x unless it is there or being written.
  void encode(uint32_t i, const float* x) const {
    uint8_t expected = 0;
    if (!state(i).compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
    encode_vector_for(kernel, x, len, at(i));
    state(i).store(2, std::memory_order_release);
  }
};

// A query bound to one graph: dispatches the metric, reuses the query's
// squared norm for cosine, and computes neighbours in batches.
class HnswInner::Query {
 public:
  Query(const HnswInner& g, std::span<const float> q)
      : g_(g), q_(q), simd_(use_simd()), metric_(g.metric_) {
    if (metric_ == DistanceMetric::Cosine) q_norm_ = dot_sum(q.data(), q.data(), q.size(), simd_);
  }
  // A stored node as the query: its squared norm is already known.
  Query(const HnswInner& g, uint32_t node)
      : g_(g), q_(g.node_vector(node)), simd_(use_simd()), metric_(g.metric_),
        q_norm_(g.nodes_[node].sq_norm) {}

  float to(uint32_t i) const {
    const Node& node = g_.nodes_[i];
    const size_t len = node.len;
    if (len != q_.size()) return distance_impl(metric_, node.vec, len, q_.data(), q_.size(), simd_);
    switch (metric_) {
      case DistanceMetric::Euclidean: return std::sqrt(l2sq_sum(node.vec, q_.data(), len, simd_));
      case DistanceMetric::DotProduct: return -dot_sum(node.vec, q_.data(), len, simd_);
      case DistanceMetric::Cosine:
      default:
        return cosine_from(dot_sum(node.vec, q_.data(), len, simd_), node.sq_norm, q_norm_);
    }
  }

  // The query's squared norm (cosine only).
  float sq_norm() const { return q_norm_; }

  // out[k] = to(idx[k]) for k < count <= kBatch.
  void to_batch(const uint32_t* idx, size_t count, float* out) const {
#ifdef ZORVA_HNSW_X86
    if (simd_ && count > 1) {
      const float* ptrs[kBatch];
      bool same_length = true;
      const bool uniform = g_.common_len_ == static_cast<int64_t>(q_.size());
      for (size_t k = 0; k < count && same_length; ++k) {
        const Node& node = g_.nodes_[idx[k]];
        same_length = uniform || node.len == q_.size();
        ptrs[k] = node.vec;
      }
      if (same_length) {
        const size_t n = q_.size();
        if (metric_ == DistanceMetric::Euclidean) {
          batch_simd_any<true>(q_.data(), ptrs, count, n, out);
          for (size_t k = 0; k < count; ++k) out[k] = std::sqrt(out[k]);
        } else {
          batch_simd_any<false>(q_.data(), ptrs, count, n, out);
          for (size_t k = 0; k < count; ++k) {
            out[k] = metric_ == DistanceMetric::DotProduct
                         ? -out[k]
                         : cosine_from(out[k], g_.nodes_[idx[k]].sq_norm, q_norm_);
          }
        }
        return;
      }
    }
#endif
    for (size_t k = 0; k < count; ++k) out[k] = to(idx[k]);
  }

 private:
  const HnswInner& g_;
  std::span<const float> q_;
  bool simd_;
  DistanceMetric metric_;
  float q_norm_ = 0;
};

// The node locks of a batch linked on several threads, striped: no thread
// holds two at once, so nodes sharing a stripe cannot deadlock, and the
// table costs the same whatever the graph's size.
// With them, which of the batch's nodes (from `first` on) are linked: a
// search for another node must not start a layer at one that is not, whose
// lower lists may still be empty (its beam would hold that node alone).
struct HnswInner::NodeLocks {
  static constexpr size_t kStripes = 4096;
  std::unique_ptr<std::mutex[]> mu{new std::mutex[kStripes]};
  uint32_t first;
  std::unique_ptr<std::atomic<uint8_t>[]> linked;

  NodeLocks(uint32_t first_node, size_t count)
      : first(first_node), linked(new std::atomic<uint8_t>[count]()) {}
  std::mutex& of(uint32_t i) const { return mu[i % kStripes]; }
  bool ready(uint32_t i) const {
    return i < first || linked[i - first].load(std::memory_order_acquire) != 0;
  }
  void done(uint32_t i) const { linked[i - first].store(1, std::memory_order_release); }
};

std::span<const uint32_t> HnswInner::entries_of(uint32_t i, uint64_t layer,
                                                std::vector<uint32_t>* copy) const {
  const uint32_t* list = list_at(i, layer);
  if (locks_ == nullptr) return {list + kListHeader, list[0]};
  std::lock_guard lock(locks_->of(i));
  copy->assign(list + kListHeader, list + kListHeader + list[0]);
  return *copy;
}

HnswInner::HnswInner(const HnswConfig& config)
    : m_(config.m),
      m_max0_(config.m * 2),
      ef_construction_(config.ef_construction),
      level_mult_(1.0 / std::log(static_cast<double>(config.m))),
      metric_(config.metric),
      arena_(std::make_unique<Arena>()),
      codes_(std::make_unique<CodeStore>()) {}

uint64_t HnswInner::Serial::next() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

HnswInner::~HnswInner() = default;
HnswInner::HnswInner(HnswInner&&) noexcept = default;
HnswInner& HnswInner::operator=(HnswInner&&) noexcept = default;

const float* HnswInner::store_vector(std::span<const float> v, uint32_t cap0) {
  float* vec = arena_->store_raw(v.data(), v.size(), cap0 == 0 ? 0 : kListHeader + cap0);
  if (cap0 != 0) {
    uint32_t* list = reinterpret_cast<uint32_t*>(vec + v.size());
    list[0] = 0;
    list[1] = cap0;
  }
  return vec;
}

std::optional<uint64_t> HnswInner::index_of(const MemoryId& id) const {
  auto it = id_to_idx_.find(id);
  if (it == id_to_idx_.end()) return std::nullopt;
  return it->second;
}

bool HnswInner::contains(const MemoryId& id) const {
  auto it = id_to_idx_.find(id);
  return it != id_to_idx_.end() && nodes_[it->second].deleted == 0;
}

std::vector<MemoryId> HnswInner::ids() const {
  std::vector<MemoryId> out;
  out.reserve(live_count());
  for (const auto& [id, idx] : id_to_idx_) {
    if (nodes_[idx].deleted == 0) out.push_back(id);
  }
  return out;
}

Result<> HnswInner::remove(const MemoryId& id) {
  auto it = id_to_idx_.find(id);
  if (it == id_to_idx_.end()) return Err(ZorvaError::NotFound(id));
  if (nodes_[it->second].deleted == 0) {
    nodes_[it->second].deleted = 1;
    ++deleted_count_;
  }
  return {};
}

uint64_t HnswInner::greedy_closest(uint64_t start, std::span<const float> query,
                                   uint64_t layer) const {
  Query qd(*this, query);
  uint32_t best = static_cast<uint32_t>(start);
  float best_d = qd.to(best);
  for (;;) {
    if (!has_layer(best, layer)) return best;
    const std::span<const uint32_t> listed = entries_of(best, layer, &scratch().links);
    const size_t size = listed.size();
    const uint32_t* entries = listed.data();
    if (size == 0) return best;
    bool changed = false;
    uint32_t idx[kBatch];
    float dist[kBatch];
    size_t pos = 0;
    while (pos < size) {
      size_t count = 0;
      for (; pos < size && count < kBatch; ++pos) {
        const uint32_t nb = entries[pos];
        if (nodes_[nb].deleted != 0 || !has_layer(nb, layer)) continue;
        idx[count++] = nb;
      }
      qd.to_batch(idx, count, dist);
      for (size_t k = 0; k < count; ++k) {
        if (dist_less(dist[k], best_d)) {
          best = idx[k];
          best_d = dist[k];
          changed = true;
        }
      }
    }
    if (!changed) return best;
  }
}

void HnswInner::search_layer(uint64_t entry, std::span<const float> query, uint64_t ef,
                             uint64_t layer, std::vector<Candidate>* out,
                             const NodeTest* admit) const {
  Scratch& s = scratch();
  s.begin(ids_.size());
  Query qd(*this, query);
  DistanceMemo& memo = s.memo;
  // A search never asks for a node it has already visited, so with an
  // empty memo at the start none of its asks can hit.
  const bool memo_empty = memo.bind(serial_.value(), query, ids_.size());
  const uint32_t e = static_cast<uint32_t>(entry);
  float d0;
  if (memo_empty || !memo.find(e, &d0)) {
    d0 = qd.to(e);
    memo.keep(e, d0);
  }
  s.visit(e);
  s.candidates.push_back({d0, e});
  if (admit == nullptr || (nodes_[e].deleted == 0 && (*admit)(e))) s.results.push_back({d0, e});
  ef = std::min<uint64_t>(ef, ids_.size());

  // Codes serve a search whose vectors all have the query's length.
  const CodeStore& store = *codes_;
  const bool coded = metric_ != DistanceMetric::Euclidean && !query.empty() &&
                     common_len_ == static_cast<int64_t>(query.size()) &&
                     store.len == query.size();
  const size_t code_len = coded ? code_bytes(query.size()) : 0;
  const size_t block_len = coded ? store.block : 0;
  auto prefetch_code = [&](uint32_t i) {
    const char* p = store.at(i);
    for (size_t off = 0; off < block_len; off += 64) __builtin_prefetch(p + off);
  };
  bool query_coded = false;

  float dist[kBatch];
  const int8_t* codes[kBatch];
  int32_t code_dot[kBatch];
  while (!s.candidates.empty()) {
    std::pop_heap(s.candidates.begin(), s.candidates.end(), NearerOnTop{});
    const HeapEntry c = s.candidates.back();
    s.candidates.pop_back();
    const float farthest =
        s.results.empty() ? std::numeric_limits<float>::max() : s.results.front().d;
    if (s.results.size() >= ef && dist_less(farthest, c.d)) break;
    if (!has_layer(c.i, layer)) continue;
    const std::span<const uint32_t> listed = entries_of(c.i, layer, &s.links);
    const size_t size = listed.size();
    const uint32_t* entries = listed.data();
    // The codes of the next candidate's neighbours start coming in while
    // this one is expanded (if this one puts a nearer candidate on top,
    // they were fetched in vain). Not while other threads write lists: the
    // peek is unlocked.
    if (coded && locks_ == nullptr && s.results.size() >= ef && !s.candidates.empty()) {
      const uint32_t n = s.candidates.front().i;
      if (has_layer(n, layer)) {
        const uint32_t* nl = list_at(n, layer);
        for (size_t k = 0; k < nl[0]; ++k) {
          const uint32_t nb = nl[kListHeader + k];
          if (s.visited[nb] == s.generation) continue;
          prefetch_code(nb);
        }
      }
    }
    // The neighbours' marks and records first, all at once, then mark and
    // gather (the marks do not depend on distances), so the vectors can be
    // fetched from memory while earlier ones are compared.
    for (size_t k = 0; k < size; ++k) {
      __builtin_prefetch(&nodes_[entries[k]]);
      __builtin_prefetch(s.visited.data() + entries[k]);
      if (!memo_empty) __builtin_prefetch(memo.slots.data() + entries[k]);
    }
    if (s.next.size() < size) {
      s.next.resize(size);
      s.next_dist.resize(size);
      s.missed.resize(size);
      s.missed_idx.resize(size);
    }
    uint32_t* next = s.next.data();
    float* next_dist = s.next_dist.data();
    uint32_t* missed = s.missed.data();
    uint32_t* missed_idx = s.missed_idx.data();
    uint16_t* visited = s.visited.data();
    const uint16_t generation = s.generation;
    size_t gathered = 0, misses = 0;
    // With the beam full, a neighbour's code is read first.
    const bool by_code = coded && s.results.size() >= ef;
    auto fetch = [&](uint32_t nb) {
      if (!by_code) {
        prefetch_vector(nb);
        return;
      }
      prefetch_code(nb);
    };
    if (layer == 0 && listless_nodes_ == 0) {
      // Every node has layer 0, so every unvisited neighbour is gathered:
      // without a branch on the visit mark, which no predictor can guess.
      for (size_t k = 0; k < size; ++k) {
        const uint32_t nb = entries[k];
        const bool fresh = visited[nb] != generation;
        visited[nb] = generation;
        next[gathered] = nb;
        gathered += fresh ? 1 : 0;
      }
      for (size_t k = 0; k < gathered; ++k) {
        const uint32_t nb = next[k];
        if (memo_empty || !memo.find(nb, &next_dist[k])) {
          missed[misses] = static_cast<uint32_t>(k);
          missed_idx[misses++] = nb;
          fetch(nb);
        }
      }
    } else {
      for (size_t k = 0; k < size; ++k) {
        const uint32_t nb = entries[k];
        if (visited[nb] == generation) continue;
        visited[nb] = generation;
        if (!has_layer(nb, layer)) continue;
        if (memo_empty || !memo.find(nb, &next_dist[gathered])) {
          missed[misses] = static_cast<uint32_t>(gathered);
          missed_idx[misses++] = nb;
          fetch(nb);
        }
        next[gathered++] = nb;
      }
    }
    // Those the codes put no nearer than the farthest result are dropped
    // here (the loop below would drop them: that result only comes nearer);
    // the others keep their place in order, and their vectors are fetched.
    if (by_code && misses > 0) {
      if (!query_coded) {
        s.qcode.encode(query.data(), query.size());
        query_coded = true;
      }
      const float farthest = s.results.front().d;
      if (s.qcode.usable && !std::isnan(farthest)) {
        size_t left = 0;
        for (size_t pos = 0; pos < misses; pos += kBatch) {
          const size_t count = std::min(kBatch, misses - pos);
          for (size_t k = 0; k < count; ++k) {
            codes[k] = reinterpret_cast<const int8_t*>(store.ready(missed_idx[pos + k]));
          }
          code_dots_by(store.kernel, s.qcode.d.data(), codes, count, code_len, code_dot);
          for (size_t k = 0; k < count; ++k) {
            const uint32_t nb = missed_idx[pos + k];
            CodeHeader h;
            std::memcpy(&h, reinterpret_cast<const char*>(codes[k]) + code_len, sizeof h);
            const float below = distance_from_dot_above(
                metric_, s.qcode.dot_above(h, code_dot[k]), nodes_[nb].sq_norm, qd.sq_norm());
            if (!std::isnan(below) && !dist_less(below, farthest)) {
              next_dist[missed[pos + k]] = std::numeric_limits<float>::infinity();
              continue;
            }
            missed[left] = missed[pos + k];
            missed_idx[left++] = nb;
            prefetch_vector(nb);
          }
        }
        misses = left;
      }
    }
    // The distances the memo lacks, in batches (a node's distance does not
    // depend on the others in its batch), then every neighbour in list order.
    DistanceMemo::Kept* kept = memo.append(misses);
    for (size_t pos = 0; pos < misses; pos += kBatch) {
      const size_t count = std::min(kBatch, misses - pos);
      qd.to_batch(missed_idx + pos, count, dist);
      for (size_t k = 0; k < count; ++k) {
        next_dist[missed[pos + k]] = dist[k];
        kept[pos + k] = {missed_idx[pos + k], dist[k]};
      }
      // A loaded node gets its code the first time its vector is read.
      if (coded) {
        for (size_t k = 0; k < count; ++k) {
          const uint32_t nb = missed_idx[pos + k];
          if (!store.has(nb)) store.encode(nb, nodes_[nb].vec);
        }
      }
    }
    for (size_t k = 0; k < gathered; ++k) {
      const uint32_t i = next[k];
      const float d = next_dist[k];
      const float top =
          s.results.empty() ? std::numeric_limits<float>::max() : s.results.front().d;
      if (!(dist_less(d, top) || s.results.size() < ef)) continue;
      s.candidates.push_back({d, i});
      std::push_heap(s.candidates.begin(), s.candidates.end(), NearerOnTop{});
      // A candidate is likely expanded later: start fetching its list.
      if (layer == 0) {
        // As an integer: the second line may lie past a short last list.
        const uintptr_t head = list0_address(i);
        __builtin_prefetch(reinterpret_cast<const void*>(head));
        __builtin_prefetch(reinterpret_cast<const void*>(head + 64));
      }
      if (nodes_[i].deleted != 0) continue;
      if (admit != nullptr && !(*admit)(i)) continue;
      s.results.push_back({d, i});
      std::push_heap(s.results.begin(), s.results.end(), FartherOnTop{});
      if (s.results.size() > ef) {
        std::pop_heap(s.results.begin(), s.results.end(), FartherOnTop{});
        s.results.pop_back();
      }
    }
  }
  std::sort_heap(s.results.begin(), s.results.end(), FartherOnTop{});
  out->clear();
  out->reserve(s.results.size());
  for (const HeapEntry& r : s.results) out->push_back({r.i, r.d});
}

uint32_t HnswInner::default_capacity(uint64_t layer) const {
  return static_cast<uint32_t>(std::min(layer == 0 ? m_max0_ : m_, kMaxListReserve) + 1);
}

uint64_t HnswInner::alloc_lists(std::span<const uint32_t> capacities) {
  const uint64_t start = pool_.size();
  size_t words = 0;
  for (uint32_t c : capacities) words += kListHeader + c;
  pool_.resize(start + words);
  uint32_t* p = pool_.data() + start;
  for (uint32_t c : capacities) {
    p[0] = 0;
    p[1] = c;
    p += kListHeader + c;
  }
  return start;
}

uint32_t* HnswInner::list_with_room(uint32_t node, uint64_t layer, uint64_t need) {
  uint32_t* list = list_at(node, layer);
  if (list[1] >= need) return list;
  Node& n = nodes_[node];
  const uint32_t layers = n.layers;
  // The lists that move: those in pool_, and the inline one when it is full.
  const uint32_t first = n.inline0 != 0 && layer != 0 ? 1 : 0;
  std::vector<uint32_t> caps;
  for (uint32_t l = first; l < layers; ++l) {
    const uint32_t have = list_at(node, l)[1];
    uint32_t cap = std::max(have, default_capacity(l));
    if (l == layer)
      cap = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>({need, cap, 2 * uint64_t{have}}),
                                                     std::numeric_limits<uint32_t>::max()));
    caps.push_back(cap);
  }
  const uint64_t fresh = alloc_lists(caps);
  uint32_t* to = pool_.data() + fresh;
  for (uint32_t l = first; l < layers; ++l) {
    const uint32_t* from = list_at(node, l);
    to[0] = from[0];
    std::copy_n(from + kListHeader, from[0], to + kListHeader);
    to += kListHeader + to[1];
  }
  n.links = fresh;
  if (first == 0) n.inline0 = 0;
  return list_at(node, layer);
}

void HnswInner::set_list(uint32_t node, uint64_t layer, std::span<const uint32_t> entries) {
  std::unique_lock<std::mutex> lock;
  if (locks_ != nullptr) lock = std::unique_lock(locks_->of(node));
  uint32_t* list = list_with_room(node, layer, entries.size());
  list[0] = static_cast<uint32_t>(entries.size());
  std::copy(entries.begin(), entries.end(), list + kListHeader);
}

void HnswInner::set_own_list(uint32_t node, uint64_t layer, std::span<const uint32_t> mine,
                             uint64_t cap) {
  if (locks_ == nullptr) {
    set_list(node, layer, mine);
    return;
  }
  // Nodes linked beside this one may have listed themselves here already
  // (they reached it on a layer above): dropping them could leave one with
  // no other way in. They join the selection, pruned as add_link prunes.
  std::lock_guard lock(locks_->of(node));
  uint32_t* list = list_at(node, layer);
  std::vector<uint32_t>& merged = scratch().merged;
  merged.assign(mine.begin(), mine.end());
  for (uint32_t k = 0; k < list[0]; ++k) {
    const uint32_t e = list[kListHeader + k];
    if (std::find(mine.begin(), mine.end(), e) == mine.end()) merged.push_back(e);
  }
  if (merged.size() <= cap) {
    // Within the cap, which the list has room for.
    list[0] = static_cast<uint32_t>(merged.size());
    std::copy(merged.begin(), merged.end(), list + kListHeader);
    return;
  }
  prune_into(node, layer, merged, cap, list);
}

void HnswInner::add_link(uint32_t node, uint64_t layer, uint32_t nb, uint64_t cap) {
  // Held through the pruning too: it rewrites the list from what it read.
  std::unique_lock<std::mutex> lock;
  if (locks_ != nullptr) lock = std::unique_lock(locks_->of(node));
  uint32_t* list = list_with_room(node, layer, uint64_t{list_at(node, layer)[0]} + 1);
  list[kListHeader + list[0]] = nb;
  const size_t size = ++list[0];
  if (size <= cap) return;
  prune_into(node, layer, {list + kListHeader, size}, cap, list);
}

void HnswInner::prune_into(uint32_t node, uint64_t layer, std::span<const uint32_t> entries,
                           uint64_t cap, uint32_t* list) {
  const size_t size = entries.size();
  Query qd(*this, node);
  Scratch& s = scratch();
  std::vector<HeapEntry>& scored = s.prune;
  scored.clear();
  float dist[kBatch];
  for (size_t pos = 0; pos < size; pos += kBatch) {
    const size_t count = std::min(kBatch, size - pos);
    qd.to_batch(entries.data() + pos, count, dist);
    for (size_t k = 0; k < count; ++k) scored.push_back({dist[k], entries[pos + k]});
  }
  std::sort(scored.begin(), scored.end(),
            [](const HeapEntry& a, const HeapEntry& b) { return dist_less(a.d, b.d); });
  std::vector<uint32_t>& kept = s.kept;
  kept.clear();
  select_diverse(scored, layer, cap, &kept);
  // At most cap < size entries: the list has room (entries may be the
  // list's own, all read by now).
  list[0] = static_cast<uint32_t>(kept.size());
  std::copy(kept.begin(), kept.end(), list + kListHeader);
}

// Nearest first, a candidate is kept unless it is closer to a neighbour
// already kept than to the base node. Plain nearest-cap selection lets every
// list fill up inside its own cluster, which cuts well-separated clusters
// apart and leaves them unreachable from the entry point at any beam width;
// this keeps the links that bridge them.
//
// The candidates are taken a window at a time. The window is first checked
// against the neighbours kept before it, one kept neighbour at a time over
// all the candidates it has not yet ruled out: each distance is one the
// candidate-by-candidate order would also compute, but they come in full
// batches. The survivors are then checked in order against the neighbours
// kept from the window itself. Distances are symmetric bit for bit, so
// measuring from the kept neighbour decides exactly as measuring from the
// candidate.
void HnswInner::select_diverse(const std::vector<Scored>& sorted, uint64_t layer, uint64_t cap,
                               std::vector<uint32_t>* out) const {
  constexpr size_t kWindow = 32;
  uint32_t idx[kWindow];
  float base[kWindow];
  float dist[kBatch];
  size_t pos = 0;
  while (pos < sorted.size() && out->size() < cap) {
    size_t alive = 0;
    for (; pos < sorted.size() && alive < kWindow; ++pos) {
      // Only nodes that have this layer can be linked on it (a loaded graph
      // may list one that does not).
      if (!has_layer(sorted[pos].i, layer)) continue;
      idx[alive] = sorted[pos].i;
      base[alive] = sorted[pos].d;
      ++alive;
    }
    const size_t before = out->size();
    for (size_t j = 0; j < before && alive > 0; ++j) {
      const Query from_kept(*this, (*out)[j]);
      size_t left = 0;  // survivors move to the front, in order
      for (size_t p = 0; p < alive; p += kBatch) {
        const size_t count = std::min(kBatch, alive - p);
        from_kept.to_batch(idx + p, count, dist);
        for (size_t k = 0; k < count; ++k) {
          if (dist_less(dist[k], base[p + k])) continue;
          idx[left] = idx[p + k];
          base[left] = base[p + k];
          ++left;
        }
      }
      alive = left;
    }
    for (size_t a = 0; a < alive; ++a) {
      if (out->size() >= cap) return;
      const Query from_c(*this, idx[a]);
      bool keep = true;
      for (size_t p = before; keep && p < out->size(); p += kBatch) {
        const size_t count = std::min(kBatch, out->size() - p);
        from_c.to_batch(out->data() + p, count, dist);
        for (size_t k = 0; k < count; ++k) keep = keep && !dist_less(dist[k], base[a]);
      }
      if (keep) out->push_back(idx[a]);
    }
  }
}

Result<uint32_t> HnswInner::add_node(const MemoryId& id, std::span<const float> vector,
                                     uint64_t level) {
  auto existing = id_to_idx_.find(id);
  if (existing != id_to_idx_.end() && nodes_[existing->second].deleted == 0)
    return Err(ZorvaError::Index(fmt::format("duplicate id: {}", id.to_string())));
  if (ids_.size() >= kMaxNodes)
    return Err(ZorvaError::CapacityExceeded(
        fmt::format("the vector index holds its maximum of {} nodes", kMaxNodes)));
  if (vector.size() > std::numeric_limits<uint32_t>::max())
    return Err(ZorvaError::CapacityExceeded(
        fmt::format("vector of {} components is too long to index", vector.size())));
  level = std::min(level, kMaxLevel);

  const uint32_t q = static_cast<uint32_t>(ids_.size());
  uint32_t caps[kMaxLevel];
  for (uint64_t l = 1; l <= level; ++l) caps[l - 1] = default_capacity(l);
  const uint64_t links = alloc_lists(std::span<const uint32_t>(caps, level));
  ids_.push_back(id);
  nodes_.push_back({store_vector(vector, default_capacity(0)), links,
                    dot_sum(vector.data(), vector.data(), vector.size(), use_simd()),
                    static_cast<uint32_t>(vector.size()), static_cast<uint32_t>(level + 1), 0, 1});
  note_length(vector.size());
  id_to_idx_.insert_or_assign(id, q);
  if (codes_->reserve(ids_.size(), vector.size())) codes_->encode(q, nodes_[q].vec);
  return q;
}

void HnswInner::link_node(uint32_t q, uint64_t level, uint32_t ep, uint64_t top_level) {
  const std::span<const float> vector = node_vector(q);
  uint32_t cur = descend(ep, vector, top_level, level);

  Scratch& s = scratch();
  std::vector<Candidate>& w = s.layer_result;
  const uint64_t start = std::min(level, top_level);
  for (uint64_t lc = start + 1; lc-- > 0;) {
    search_layer(cur, vector, ef_construction_, lc, &w);
    link_on_layer(q, lc, w);
    for (const Candidate& c : w) {
      if (locks_ != nullptr && !locks_->ready(static_cast<uint32_t>(c.index))) continue;
      cur = static_cast<uint32_t>(c.index);
      break;
    }
  }
}

void HnswInner::link_on_layer(uint32_t q, uint64_t lc, const std::vector<Candidate>& beam) {
  Scratch& s = scratch();
  const uint64_t cap = lc == 0 ? m_max0_ : m_;
  std::vector<HeapEntry>& sorted = s.select;
  sorted.clear();
  for (const Candidate& c : beam) sorted.push_back({c.distance, static_cast<uint32_t>(c.index)});
  std::vector<uint32_t>& mine = s.mine;
  mine.clear();
  select_diverse(sorted, lc, cap, &mine);
  set_own_list(q, lc, mine, cap);
  for (uint32_t nb : mine) add_link(nb, lc, q, cap);
}

HnswInner::InsertPlan HnswInner::plan_insert(std::span<const float> vector,
                                             uint64_t level) const {
  // The searches link_node makes, in its order, before the node is placed:
  // a node with no links yet is found by none of them anyway.
  InsertPlan plan;
  plan.level = std::min(level, kMaxLevel);
  if (!entry_point_) return plan;
  plan.entry = *entry_point_;
  plan.top = max_level_;
  uint32_t cur = descend(static_cast<uint32_t>(*entry_point_), vector, plan.top, plan.level);
  const uint64_t start = std::min(plan.level, plan.top);
  plan.beams.resize(start + 1);
  for (uint64_t lc = start + 1; lc-- > 0;) {
    std::vector<Candidate>& w = plan.beams[lc];
    search_layer(cur, vector, ef_construction_, lc, &w);
    if (!w.empty()) cur = static_cast<uint32_t>(w.front().index);
  }
  return plan;
}

Result<> HnswInner::insert_planned(const MemoryId& id, std::span<const float> vector,
                                   const InsertPlan& plan) {
  const bool current = plan.entry.has_value() && entry_point_ == plan.entry &&
                       max_level_ == plan.top && locks_ == nullptr;
  if (!current) return insert_at_level(id, vector, plan.level);
  ZORVA_ASSIGN_OR_RETURN(const uint32_t q, add_node(id, vector, plan.level));
  const uint64_t level = nodes_[q].layers - 1;
  for (uint64_t lc = plan.beams.size(); lc-- > 0;) link_on_layer(q, lc, plan.beams[lc]);
  if (level > max_level_) {
    entry_point_ = q;
    max_level_ = level;
  }
  return {};
}

Result<> HnswInner::insert_at_level(const MemoryId& id, std::span<const float> vector,
                                    uint64_t level) {
  ZORVA_ASSIGN_OR_RETURN(const uint32_t q, add_node(id, vector, level));
  level = nodes_[q].layers - 1;
  if (!entry_point_) {
    entry_point_ = q;
    max_level_ = level;
    return {};
  }
  link_node(q, level, static_cast<uint32_t>(*entry_point_), max_level_);
  if (level > max_level_) {
    entry_point_ = q;
    max_level_ = level;
  }
  return {};
}

void HnswInner::widen_lists() {
  for (uint32_t i = 0; i < nodes_.size(); ++i) {
    for (uint32_t l = 0; l < nodes_[i].layers; ++l) {
      const uint32_t want = default_capacity(l);
      if (list_at(i, l)[1] < want) list_with_room(i, l, want);
    }
  }
  roomy_lists_ = true;
}

std::vector<Result<>> HnswInner::insert_batch_at_levels(
    std::span<const MemoryId> ids, std::span<const std::span<const float>> vectors,
    std::span<const uint64_t> levels, size_t threads) {
  std::vector<Result<>> results;
  results.reserve(ids.size());
  // Lists capped above the reserve grow on demand, which moves them.
  const bool parallel = threads > 1 && m_ < kMaxListReserve && m_max0_ < kMaxListReserve;
  if (!parallel) {
    for (size_t k = 0; k < ids.size(); ++k)
      results.push_back(insert_at_level(ids[k], vectors[k], levels[k]));
    return results;
  }
  if (!roomy_lists_) widen_lists();

  // Every node is placed before any is linked: the node table, arena, pool
  // and code chunks then stay as they are while the threads read them.
  struct Pending {
    uint32_t q;
    uint64_t level;
  };
  std::vector<Pending> pending;
  pending.reserve(ids.size());
  const uint32_t first = static_cast<uint32_t>(ids_.size());
  ids_.reserve(ids_.size() + ids.size());
  nodes_.reserve(nodes_.size() + ids.size());
  for (size_t k = 0; k < ids.size(); ++k) {
    Result<uint32_t> placed = add_node(ids[k], vectors[k], levels[k]);
    if (!placed.has_value()) {
      results.push_back(Err(std::move(placed).error()));
      continue;
    }
    results.push_back({});
    const uint64_t level = nodes_[*placed].layers - 1;
    if (!entry_point_) {
      // The first node of an empty graph has nothing to link to.
      entry_point_ = *placed;
      max_level_ = level;
      continue;
    }
    pending.push_back({*placed, level});
  }
  if (pending.empty()) return results;

  NodeLocks locks(first, ids_.size() - first);
  // The one placed node not waiting, the first of an empty graph, is linked
  // to nothing and ready at once.
  if (pending.size() < ids_.size() - first) locks.done(first);
  std::mutex top_mu;  // entry_point_ and max_level_ while the threads run
  std::atomic<size_t> next{0};
  locks_ = &locks;
  auto work = [&] {
    for (;;) {
      const size_t k = next.fetch_add(1, std::memory_order_relaxed);
      if (k >= pending.size()) return;
      const Pending& p = pending[k];
      // A node rising above the max level keeps the lock until it is the
      // entry point, as a sequential insert would leave it.
      std::unique_lock top(top_mu);
      const uint32_t ep = static_cast<uint32_t>(*entry_point_);
      const uint64_t top_level = max_level_;
      if (p.level <= top_level) top.unlock();
      link_node(p.q, p.level, ep, top_level);
      locks.done(p.q);
      if (top.owns_lock()) {
        entry_point_ = p.q;
        max_level_ = p.level;
      }
    }
  };
  // The workers share the pending list, so a thread the system refuses
  // only leaves its share to the others; one that throws (no memory) has
  // its exception handed to this thread once all are joined.
  const std::vector<std::function<void()>> workers(std::min(threads, pending.size()), work);
  // The locks live in this frame: the pointer to them goes however the
  // workers end.
  struct Unlocks {
    const NodeLocks*& locks;
    ~Unlocks() { locks = nullptr; }
  } unlocks{locks_};
  util::run_concurrently(workers);
  return results;
}

std::optional<uint32_t> HnswInner::layer0_entry(std::span<const float> query) const {
  if (!entry_point_) return std::nullopt;
  const uint32_t ep = static_cast<uint32_t>(*entry_point_);
  if (nodes_[ep].len != query.size()) return std::nullopt;
  return descend(ep, query, max_level_, 0);
}

uint32_t HnswInner::descend(uint32_t ep, std::span<const float> vector, uint64_t top_level,
                            uint64_t level) const {
  // Layers above the entry node's own have no lists to walk, so starting
  // below them changes nothing (and bounds the loop on a loaded state).
  uint32_t cur = ep;
  const uint64_t ep_layers = nodes_[ep].layers;
  if (ep_layers == 0) return cur;
  const uint64_t top = std::min<uint64_t>(top_level, ep_layers - 1);
  for (uint64_t layer = top; layer > level; --layer) {
    const uint32_t next = static_cast<uint32_t>(greedy_closest(cur, vector, layer));
    if (locks_ == nullptr || locks_->ready(next)) cur = next;
  }
  return cur;
}

std::vector<std::pair<MemoryId, float>> HnswInner::search(std::span<const float> query, size_t k,
                                                          uint64_t ef_search) const {
  std::vector<std::pair<MemoryId, float>> out;
  if (k == 0) return out;
  const std::optional<uint32_t> entry = layer0_entry(query);
  if (!entry) return out;
  const uint32_t cur = *entry;
  // Saturating: a caller's k never sizes anything past the node count.
  const uint64_t ef = std::min<uint64_t>(std::max<uint64_t>(ef_search, k), ids_.size());
  std::vector<Candidate>& w = scratch().layer_result;
  search_layer(cur, query, ef, 0, &w);
  out.reserve(std::min<size_t>(k, w.size()));
  for (const Candidate& c : w) {
    if (out.size() >= k) break;
    if (nodes_[c.index].deleted != 0) continue;
    out.emplace_back(ids_[c.index], c.distance);
  }
  return out;
}

namespace {

// The scan takes pointers to the candidates, in the scratch list.
template <typename Ids>
std::span<const MemoryId* const> pointers_to(const Ids& candidates,
                                             std::vector<const MemoryId*>& ids) {
  ids.clear();
  for (const MemoryId& id : candidates) ids.push_back(&id);
  return ids;
}

}  // namespace

std::vector<std::pair<MemoryId, float>> HnswInner::search_filtered(
    std::span<const float> query, size_t k, const std::unordered_set<MemoryId>& candidates,
    const IdFilter* allow) const {
  if (k == 0 || candidates.empty()) return {};
  return scan(query, k, pointers_to(candidates, scratch().filtered_ids), allow);
}

std::vector<std::pair<MemoryId, float>> HnswInner::search_listed(
    std::span<const float> query, size_t k, std::span<const MemoryId> candidates,
    const IdFilter* allow) const {
  if (k == 0 || candidates.empty()) return {};
  return scan(query, k, pointers_to(candidates, scratch().filtered_ids), allow);
}

std::vector<std::pair<MemoryId, float>> HnswInner::scan(std::span<const float> query, size_t k,
                                                        std::span<const MemoryId* const> candidates,
                                                        const IdFilter* allow) const {
  std::vector<std::pair<MemoryId, float>> out;
  Scratch& s = scratch();
  std::vector<uint32_t>& idx = s.filtered_idx;
  idx.clear();
  // The lookups a block at a time, their buckets touched first and then
  // the nodes' records, so that their cache misses overlap.
  constexpr size_t kLookups = 32;
  const MemoryId* block[kLookups];
  uint32_t found[kLookups];
  for (size_t from = 0; from < candidates.size(); from += kLookups) {
    const size_t count = std::min(kLookups, candidates.size() - from);
    const std::span<const MemoryId* const> part = candidates.subspan(from, count);
    util::touch_buckets(id_to_idx_, part, [](const MemoryId* id) -> const MemoryId& { return *id; });
    size_t hits = 0;
    for (const MemoryId* id : part) {
      auto it = id_to_idx_.find(*id);
      if (it == id_to_idx_.end()) continue;
      __builtin_prefetch(&nodes_[it->second]);
      block[hits] = id;
      found[hits++] = it->second;
    }
    for (size_t b = 0; b < hits; ++b) {
      const uint32_t i = found[b];
      if (nodes_[i].deleted != 0 || nodes_[i].len != query.size()) continue;
      if (allow != nullptr && !(*allow)(*block[b])) continue;
      idx.push_back(i);
    }
  }
  // Node order, not the caller's: equal distances then rank as insertion
  // order ranks them, whichever order the caller's set iterates in.
  std::sort(idx.begin(), idx.end());
  return scan_nodes(query, k, idx);
}

std::vector<std::pair<MemoryId, float>> HnswInner::scan_nodes(std::span<const float> query,
                                                              size_t k,
                                                              std::span<const uint32_t> idx) const {
  std::vector<std::pair<MemoryId, float>> out;
  Scratch& s = scratch();

  // The k nearest so far in a heap, farthest on top. Once it is full, a
  // candidate whose code puts it no nearer than the farthest is passed
  // over without reading its vector (the code's bound never exceeds the
  // distance, and only a strictly nearer one enters), so most candidates
  // cost a code's few lines rather than a whole vector's.
  Query qd(*this, query);
  const CodeStore& store = *codes_;
  const bool coded = metric_ != DistanceMetric::Euclidean && !query.empty() &&
                     common_len_ == static_cast<int64_t>(query.size()) &&
                     store.len == query.size();
  const size_t code_len = coded ? code_bytes(query.size()) : 0;
  bool query_coded = false;
  std::vector<HeapEntry>& best = s.prune;
  best.clear();
  auto fetch = [&](size_t from) {
    const size_t to = std::min(idx.size(), from + kBatch);
    for (size_t c = from; c < to; ++c) {
      if (!coded || best.size() < k) {
        prefetch_vector(idx[c]);
        continue;
      }
      const char* p = store.at(idx[c]);
      for (size_t off = 0; off < store.block; off += 64) __builtin_prefetch(p + off);
    }
  };
  uint32_t exact[kBatch];
  float dist[kBatch];
  const int8_t* codes[kBatch];
  int32_t code_dot[kBatch];
  fetch(0);
  for (size_t pos = 0; pos < idx.size(); pos += kBatch) {
    const size_t count = std::min(kBatch, idx.size() - pos);
    const uint32_t* batch = idx.data() + pos;
    fetch(pos + kBatch);
    size_t m = 0;
    if (coded && best.size() >= k && !query_coded) {
      s.qcode.encode(query.data(), query.size());
      query_coded = true;
    }
    const float farthest = best.empty() ? 0.0f : best.front().d;
    if (coded && best.size() >= k && s.qcode.usable && !std::isnan(farthest)) {
      for (size_t c = 0; c < count; ++c) codes[c] = reinterpret_cast<const int8_t*>(store.ready(batch[c]));
      code_dots_by(store.kernel, s.qcode.d.data(), codes, count, code_len, code_dot);
      for (size_t c = 0; c < count; ++c) {
        CodeHeader h;
        std::memcpy(&h, reinterpret_cast<const char*>(codes[c]) + code_len, sizeof h);
        const float below = distance_from_dot_above(
            metric_, s.qcode.dot_above(h, code_dot[c]), nodes_[batch[c]].sq_norm, qd.sq_norm());
        if (!std::isnan(below) && !dist_less(below, farthest)) continue;
        exact[m++] = batch[c];
      }
    } else {
      for (size_t c = 0; c < count; ++c) exact[m++] = batch[c];
    }
    qd.to_batch(exact, m, dist);
    for (size_t c = 0; c < m; ++c) {
      const uint32_t i = exact[c];
      // A loaded node gets its code the first time its vector is read.
      if (coded && !store.has(i)) store.encode(i, nodes_[i].vec);
      if (best.size() < k) {
        best.push_back({dist[c], i});
        std::push_heap(best.begin(), best.end(), FartherOnTop{});
      } else if (dist_less(dist[c], best.front().d)) {
        std::pop_heap(best.begin(), best.end(), FartherOnTop{});
        best.back() = {dist[c], i};
        std::push_heap(best.begin(), best.end(), FartherOnTop{});
      }
    }
  }
  // Nearest first, equal distances in node order.
  std::sort(best.begin(), best.end(), [](const HeapEntry& a, const HeapEntry& b) {
    if (dist_less(a.d, b.d)) return true;
    return !dist_less(b.d, a.d) && a.i < b.i;
  });
  out.reserve(best.size());
  for (const HeapEntry& e : best) out.emplace_back(ids_[e.i], e.d);
  return out;
}

// ---------------------------------------------------------------------------
// Snapshot.

namespace {

constexpr std::string_view kMetricNames[] = {"Cosine", "Euclidean", "DotProduct"};

using IdIndex = std::pair<MemoryId, uint64_t>;

// The decoded record, before its invariants are checked.
struct HnswSnapshot {
  struct Node {
    MemoryId id;
    std::vector<float> vector;
    std::vector<std::vector<uint64_t>> layers;
  };
  std::vector<Node> nodes;
  std::vector<IdIndex> id_to_idx;
  std::vector<uint64_t> deleted;
  std::optional<uint64_t> entry_point;
  uint64_t max_level = 0;
  uint64_t m = 0;
  uint64_t m_max0 = 0;
  uint64_t ef_construction = 0;
  double level_mult = 0;
  uint32_t metric = 0;
};

Result<HnswSnapshot::Node> read_node_binary(SnapshotReader& r) {
  HnswSnapshot::Node n;
  ZORVA_ASSIGN_OR_RETURN(n.id, r.read_memory_id());
  ZORVA_ASSIGN_OR_RETURN(n.vector, r.read_f32_list());
  ZORVA_ASSIGN_OR_RETURN(n.layers, r.read_list<std::vector<uint64_t>>(
                                       [](SnapshotReader& x) { return x.read_u64_list(); }));
  return n;
}

Result<IdIndex> read_id_index_binary(SnapshotReader& r) {
  ZORVA_ASSIGN_OR_RETURN(MemoryId id, r.read_memory_id());
  ZORVA_ASSIGN_OR_RETURN(uint64_t idx, r.read_u64());
  return IdIndex{id, idx};
}

Result<HnswSnapshot> read_snapshot_binary(SnapshotReader& r) {
  HnswSnapshot s;
  ZORVA_ASSIGN_OR_RETURN(s.nodes, r.read_list<HnswSnapshot::Node>(read_node_binary));
  ZORVA_ASSIGN_OR_RETURN(s.id_to_idx, r.read_list<IdIndex>(read_id_index_binary));
  ZORVA_ASSIGN_OR_RETURN(s.deleted, r.read_u64_list());
  ZORVA_ASSIGN_OR_RETURN(bool has_entry, r.read_option_tag());
  if (has_entry) {
    ZORVA_ASSIGN_OR_RETURN(s.entry_point, r.read_u64());
  }
  ZORVA_ASSIGN_OR_RETURN(s.max_level, r.read_u64());
  ZORVA_ASSIGN_OR_RETURN(s.m, r.read_u64());
  ZORVA_ASSIGN_OR_RETURN(s.m_max0, r.read_u64());
  ZORVA_ASSIGN_OR_RETURN(s.ef_construction, r.read_u64());
  ZORVA_ASSIGN_OR_RETURN(s.level_mult, r.read_f64());
  ZORVA_ASSIGN_OR_RETURN(s.metric, r.read_variant(3));
  return s;
}

Result<std::vector<uint64_t>, util::JsonError> json_u64_list(const util::JsonValue& v) {
  ZORVA_ASSIGN_OR_RETURN(const auto* items, j::get_array(v));
  std::vector<uint64_t> out;
  out.reserve(items->size());
  for (const auto& item : *items) {
    ZORVA_ASSIGN_OR_RETURN(uint64_t x, j::get_u64(item));
    out.push_back(x);
  }
  return out;
}

Result<HnswSnapshot::Node, util::JsonError> read_node_json(const util::JsonValue& v) {
  ZORVA_ASSIGN_OR_RETURN(auto rec, JsonRecord::read(v, "HnswNode", {"id", "vector", "layers"}));
  HnswSnapshot::Node n;
  ZORVA_ASSIGN_OR_RETURN(const auto* id, rec.require("id"));
  ZORVA_ASSIGN_OR_RETURN(const auto* vec, rec.require("vector"));
  ZORVA_ASSIGN_OR_RETURN(const auto* layers, rec.require("layers"));
  ZORVA_ASSIGN_OR_RETURN(n.id, json_memory_id(*id));
  ZORVA_ASSIGN_OR_RETURN(const auto* comps, j::get_array(*vec));
  n.vector.reserve(comps->size());
  for (const auto& c : *comps) {
    ZORVA_ASSIGN_OR_RETURN(float f, j::get_f32(c));
    n.vector.push_back(f);
  }
  ZORVA_ASSIGN_OR_RETURN(const auto* lists, j::get_array(*layers));
  n.layers.reserve(lists->size());
  for (const auto& l : *lists) {
    ZORVA_ASSIGN_OR_RETURN(auto list, json_u64_list(l));
    n.layers.push_back(std::move(list));
  }
  return n;
}

Result<HnswSnapshot, util::JsonError> read_snapshot_json(const util::JsonValue& v) {
  ZORVA_ASSIGN_OR_RETURN(
      auto rec, JsonRecord::read(v, "HnswInner",
                                 {"nodes", "id_to_idx", "deleted", "entry_point", "max_level", "m",
                                  "m_max0", "ef_construction", "level_mult", "metric"}));
  HnswSnapshot s;
  ZORVA_ASSIGN_OR_RETURN(const auto* nodes, rec.require("nodes"));
  ZORVA_ASSIGN_OR_RETURN(const auto* map, rec.require("id_to_idx"));
  ZORVA_ASSIGN_OR_RETURN(const auto* deleted, rec.require("deleted"));
  ZORVA_ASSIGN_OR_RETURN(const auto* entry, rec.require("entry_point"));
  ZORVA_ASSIGN_OR_RETURN(const auto* max_level, rec.require("max_level"));
  ZORVA_ASSIGN_OR_RETURN(const auto* m, rec.require("m"));
  ZORVA_ASSIGN_OR_RETURN(const auto* m_max0, rec.require("m_max0"));
  ZORVA_ASSIGN_OR_RETURN(const auto* efc, rec.require("ef_construction"));
  ZORVA_ASSIGN_OR_RETURN(const auto* level_mult, rec.require("level_mult"));
  ZORVA_ASSIGN_OR_RETURN(const auto* metric, rec.require("metric"));

  ZORVA_ASSIGN_OR_RETURN(const auto* node_items, j::get_array(*nodes));
  s.nodes.reserve(node_items->size());
  for (const auto& item : *node_items) {
    ZORVA_ASSIGN_OR_RETURN(auto node, read_node_json(item));
    s.nodes.push_back(std::move(node));
  }
  if (map->kind != util::JsonKind::kObject) return Err(j::invalid_type(*map, "a map"));
  s.id_to_idx.reserve(map->members.size());
  for (const auto& member : map->members) {
    ZORVA_ASSIGN_OR_RETURN(MemoryId id, parse_json_id<MemoryId>(member.key, member.key_end));
    ZORVA_ASSIGN_OR_RETURN(uint64_t idx, j::get_u64(member.value));
    s.id_to_idx.emplace_back(id, idx);
  }
  ZORVA_ASSIGN_OR_RETURN(s.deleted, json_u64_list(*deleted));
  if (!entry->is_null()) {
    ZORVA_ASSIGN_OR_RETURN(s.entry_point, j::get_u64(*entry));
  }
  ZORVA_ASSIGN_OR_RETURN(s.max_level, j::get_u64(*max_level));
  ZORVA_ASSIGN_OR_RETURN(s.m, j::get_u64(*m));
  ZORVA_ASSIGN_OR_RETURN(s.m_max0, j::get_u64(*m_max0));
  ZORVA_ASSIGN_OR_RETURN(s.ef_construction, j::get_u64(*efc));
  ZORVA_ASSIGN_OR_RETURN(s.level_mult, j::get_f64(*level_mult));
  ZORVA_ASSIGN_OR_RETURN(size_t metric_index, j::get_unit_variant(*metric, kMetricNames));
  s.metric = static_cast<uint32_t>(metric_index);
  return s;
}

ZorvaError invalid(std::string what) {
  return ZorvaError::Serialization(fmt::format("invalid HNSW snapshot: {}", what));
}

}  // namespace

std::string HnswInner::serialize() const { return std::move(serialize_pieces(1).front()); }

std::vector<std::string> HnswInner::serialize_pieces(size_t pieces) const {
  const size_t n = ids_.size();
  auto node_size = [&](size_t i) {
    size_t size = kMemoryIdSize + kLenSize + 4 * size_t{nodes_[i].len} + kLenSize;
    for (uint64_t l = 0; l < nodes_[i].layers; ++l) size += kLenSize + 8 * neighbours(i, l).size();
    return size;
  };
  size_t tail = kLenSize + id_to_idx_.size() * (kMemoryIdSize + 8);
  tail += kLenSize + deleted_count_ * 8;
  tail += entry_point_ ? 9 : 1;
  tail += 4 * 8 + 8 + 4;
  // Nodes [bounds[p], bounds[p + 1]) go to piece p.
  pieces = std::clamp<size_t>(pieces, 1, std::max<size_t>(n, 1));
  std::vector<size_t> bounds(pieces + 1);
  for (size_t p = 0; p <= pieces; ++p) bounds[p] = n * p / pieces;
  std::vector<std::string> out(pieces);
  std::vector<std::function<void()>> tasks;
  for (size_t p = 0; p < pieces; ++p) {
    tasks.push_back([&, p] {
      const bool first = p == 0, last = p + 1 == pieces;
      size_t size = (first ? kLenSize : 0) + (last ? tail : 0);
      for (size_t i = bounds[p]; i < bounds[p + 1]; ++i) size += node_size(i);
      SnapshotWriter w(size);
      if (first) w.put_len(n);
      for (size_t i = bounds[p]; i < bounds[p + 1]; ++i) {
        w.put_memory_id(ids_[i]);
        w.put_f32_list(node_vector(i));
        w.put_len(nodes_[i].layers);
        for (uint64_t l = 0; l < nodes_[i].layers; ++l) {
          const auto list = neighbours(i, l);
          w.put_len(list.size());
          for (uint32_t nb : list) w.put_u64(nb);
        }
      }
      if (last) {
        w.put_len(id_to_idx_.size());
        for (const auto& [id, idx] : id_to_idx_) {
          w.put_memory_id(id);
          w.put_u64(idx);
        }
        w.put_len(deleted_count_);
        for (size_t i = 0; i < n; ++i) {
          if (nodes_[i].deleted != 0) w.put_u64(i);
        }
        w.put_option_tag(entry_point_.has_value());
        if (entry_point_) w.put_u64(*entry_point_);
        w.put_u64(max_level_);
        w.put_u64(m_);
        w.put_u64(m_max0_);
        w.put_u64(ef_construction_);
        w.put_f64(level_mult_);
        w.put_variant(static_cast<uint32_t>(metric_));
      }
      out[p] = w.release();
    });
  }
  util::run_concurrently(tasks);
  return out;
}

std::optional<HnswInner> HnswInner::decode_binary_direct(std::string_view bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  auto left = [&] { return static_cast<uint64_t>(end - p); };
  auto u64 = [&](uint64_t& v) {
    if (left() < 8) return false;
    v = util::decode_fixed64(p);
    p += 8;
    return true;
  };
  auto id = [&](MemoryId& out) {
    uint64_t len;
    if (!u64(len) || len != 16 || left() < 16) return false;
    util::Uuid u;
    std::memcpy(u.bytes.data(), p, 16);
    p += 16;
    out = MemoryId(u);
    return true;
  };
  // A node takes at least its id, vector count and layer count.
  constexpr uint64_t kMinNodeBytes = kMemoryIdSize + 2 * kLenSize;
  uint64_t n;
  if (!u64(n) || n > kMaxNodes || n > left() / kMinNodeBytes) return std::nullopt;

  // m_max0 sits 28 bytes before the end of a well-formed snapshot; read
  // ahead, it gives layer-0 lists the room inserts will want, so that they
  // stay behind their vectors. Only a capacity hint: the field itself is
  // checked below.
  const uint32_t room0 =
      bytes.size() >= 28
          ? static_cast<uint32_t>(std::min(util::decode_fixed64(end - 28), kMaxListReserve) + 1)
          : 0;
  HnswInner g(HnswConfig{});
  g.arena_->advise_on_alloc = false;
  g.ids_.reserve(n);
  g.nodes_.reserve(n);
  const bool simd = use_simd();
  // The file is walked once, on this thread, checking its framing and
  // giving each node its room; the vectors and lists are then copied in,
  // and the norms computed, a range of nodes per thread: the copying, and
  // the first touch of every page of the fresh room, are most of a load.
  struct Copy {
    const char* vector_at;
    uint32_t first_list;  // in lists
    uint32_t cap0;
  };
  std::vector<Copy> copies;
  copies.reserve(n);
  std::vector<std::pair<const char*, uint64_t>> lists;
  lists.reserve(n + n / 8);
  std::vector<uint32_t> caps;
  // Entries are u64 in the file; false for one not below the node count.
  auto fill = [n](uint32_t* list, const char* at, uint64_t count) {
    list[0] = static_cast<uint32_t>(count);
    for (uint64_t k = 0; k < count; ++k) {
      const uint64_t nb = util::decode_fixed64(at + 8 * k);
      if (nb >= n) return false;
      list[kListHeader + k] = static_cast<uint32_t>(nb);
    }
    return true;
  };
  for (uint64_t i = 0; i < n; ++i) {
    MemoryId node_id;
    uint64_t len, layers;
    if (!id(node_id) || !u64(len) || len > left() / 4 ||
        len > std::numeric_limits<uint32_t>::max()) {
      return std::nullopt;
    }
    const char* vector_at = p;
    p += 4 * len;
    if (!u64(layers) || layers > kMaxListWords || layers > left() / kLenSize) return std::nullopt;
    caps.clear();
    const size_t first_list = lists.size();
    if (first_list + layers > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    for (uint64_t l = 0; l < layers; ++l) {
      uint64_t count;
      if (!u64(count) || count > kMaxListWords || count > left() / 8) return std::nullopt;
      lists.emplace_back(p, count);
      if (l > 0) caps.push_back(static_cast<uint32_t>(count + 1));
      p += 8 * count;
    }
    const uint32_t cap0 =
        layers > 0 ? std::max(static_cast<uint32_t>(lists[first_list].second + 1), room0) : 0;
    const float* stored = g.arena_->reserve_raw(len, cap0 == 0 ? 0 : kListHeader + cap0);
    const uint64_t links = g.alloc_lists(caps);
    copies.push_back({vector_at, static_cast<uint32_t>(first_list), cap0});
    g.ids_.push_back(node_id);
    if (layers == 0) ++g.listless_nodes_;
    g.nodes_.push_back({stored, links, 0.0f, static_cast<uint32_t>(len),
                        static_cast<uint32_t>(layers), 0,
                        static_cast<uint16_t>(layers > 0 ? 1 : 0)});
    g.note_length(len);
  }
  // False when a list names a node the file does not hold.
  auto copy_range = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      Node& node = g.nodes_[i];
      const Copy& c = copies[i];
      float* vec = const_cast<float*>(node.vec);
      // The host is little-endian (coding.h asserts it): the bytes are the floats.
      if (node.len != 0) std::memcpy(vec, c.vector_at, size_t{node.len} * sizeof(float));
      if (node.layers > 0) {
        uint32_t* list0 = reinterpret_cast<uint32_t*>(vec + node.len);
        list0[1] = c.cap0;
        if (!fill(list0, lists[c.first_list].first, lists[c.first_list].second)) return false;
      }
      uint32_t* q = g.pool_.data() + node.links;
      for (uint32_t l = 1; l < node.layers; ++l) {
        if (!fill(q, lists[c.first_list + l].first, lists[c.first_list + l].second)) return false;
        q += kListHeader + q[1];
      }
      node.sq_norm = dot_sum(vec, vec, node.len, simd);
    }
    return true;
  };
  constexpr size_t kMinNodesPerThread = 4096, kMaxCopyThreads = 8;
  const size_t threads = std::clamp<size_t>(
      std::min<size_t>(n / kMinNodesPerThread, std::thread::hardware_concurrency()), 1,
      kMaxCopyThreads);
  std::vector<uint8_t> copied(threads, 0);
  std::vector<std::function<void()>> tasks;
  for (size_t t = 0; t < threads; ++t) {
    tasks.emplace_back([&, t] {
      copied[t] = copy_range(n * t / threads, n * (t + 1) / threads) ? 1 : 0;
    });
  }
  util::run_concurrently(tasks);
  if (std::find(copied.begin(), copied.end(), 0) != copied.end()) return std::nullopt;
  uint64_t mapped;
  if (!u64(mapped) || mapped > left() / (kMemoryIdSize + 8)) return std::nullopt;
  std::vector<std::pair<MemoryId, uint32_t>> map;
  map.reserve(mapped);
  for (uint64_t e = 0; e < mapped; ++e) {
    MemoryId key;
    uint64_t idx;
    if (!id(key) || !u64(idx) || idx >= n) return std::nullopt;
    map.emplace_back(key, static_cast<uint32_t>(idx));
  }
  uint64_t deleted;
  if (!u64(deleted) || deleted > left() / 8) return std::nullopt;
  for (uint64_t e = 0; e < deleted; ++e) {
    uint64_t d;
    if (!u64(d) || d >= n) return std::nullopt;
    if (g.nodes_[d].deleted == 0) {
      g.nodes_[d].deleted = 1;
      ++g.deleted_count_;
    }
  }
  if (left() < 1 || static_cast<uint8_t>(*p) > 1) return std::nullopt;
  const bool has_entry = *p++ == 1;
  uint64_t entry = 0, max_level, m, m_max0, efc, mult_bits;
  if (has_entry && !u64(entry)) return std::nullopt;
  if (!u64(max_level) || !u64(m) || !u64(m_max0) || !u64(efc) || !u64(mult_bits) || left() < 4) {
    return std::nullopt;
  }
  const uint32_t metric = util::decode_fixed32(p);
  const double level_mult = std::bit_cast<double>(mult_bits);
  const double max_mult = 1.0 / std::log(2.0);
  if (metric >= 3 || m < 2 || m_max0 < 1 || !std::isfinite(level_mult) || !(level_mult > 0) ||
      level_mult > max_mult || has_entry != (n > 0) || (has_entry && entry >= n)) {
    return std::nullopt;
  }
  g.m_ = m;
  g.m_max0_ = m_max0;
  g.ef_construction_ = efc;
  g.level_mult_ = level_mult;
  g.metric_ = static_cast<DistanceMetric>(metric);
  g.max_level_ = max_level;
  if (has_entry) g.entry_point_ = entry;
  g.id_to_idx_.reserve(map.size());
  for (const auto& [key, idx] : map) g.id_to_idx_.insert_or_assign(key, idx);
  g.reserve_codes();
  return g;
}

Result<HnswInner> HnswInner::deserialize(std::string_view bytes) {
  ZORVA_ASSIGN_OR_RETURN(HnswInner g, decode_any(bytes));
  g.arena_->advise_all();
  // Loaded lists hold what the file held plus one.
  g.roomy_lists_ = false;
  return g;
}

Result<HnswInner> HnswInner::decode_any(std::string_view bytes) {
  if (auto direct = decode_binary_direct(bytes)) return std::move(*direct);
  ZORVA_ASSIGN_OR_RETURN(HnswSnapshot s, decode_snapshot<HnswSnapshot>(bytes, read_snapshot_binary,
                                                                       read_snapshot_json));
  const uint64_t n = s.nodes.size();
  if (n > kMaxNodes) return Err(invalid(fmt::format("{} nodes exceed the maximum {}", n, kMaxNodes)));
  if (s.metric >= 3) return Err(invalid(fmt::format("metric index {} is not below 3", s.metric)));
  if (s.m < 2) return Err(invalid(fmt::format("m is {}, expected at least 2", s.m)));
  if (s.m_max0 < 1) return Err(invalid(fmt::format("m_max0 is {}, expected at least 1", s.m_max0)));
  const double max_mult = 1.0 / std::log(2.0);
  if (!std::isfinite(s.level_mult) || !(s.level_mult > 0) || s.level_mult > max_mult)
    return Err(invalid(fmt::format("level_mult {} is not in (0, 1/ln 2]", s.level_mult)));
  if (s.entry_point.has_value() != (n > 0)) {
    return Err(invalid(n > 0 ? std::string("nodes without an entry point")
                             : std::string("an entry point without nodes")));
  }
  if (s.entry_point && *s.entry_point >= n)
    return Err(invalid(fmt::format("entry point {} is not below the node count {}", *s.entry_point, n)));
  for (uint64_t i = 0; i < n; ++i) {
    const auto& node = s.nodes[i];
    if (node.vector.size() > std::numeric_limits<uint32_t>::max())
      return Err(invalid(fmt::format("node {} has a vector too long to index", i)));
    if (node.layers.size() > kMaxListWords)
      return Err(invalid(fmt::format("node {} has too many layers to index", i)));
    for (size_t l = 0; l < node.layers.size(); ++l) {
      if (node.layers[l].size() > kMaxListWords)
        return Err(invalid(fmt::format("node {} has a list too long to index on layer {}", i, l)));
      for (uint64_t nb : node.layers[l]) {
        if (nb >= n)
          return Err(invalid(fmt::format(
              "neighbour {} of node {} on layer {} is not below the node count {}", nb, i, l, n)));
      }
    }
  }
  for (const auto& [id, idx] : s.id_to_idx) {
    if (idx >= n)
      return Err(invalid(fmt::format("id {} maps to node {}, not below the node count {}",
                                     id.to_string(), idx, n)));
  }
  for (uint64_t d : s.deleted) {
    if (d >= n)
      return Err(invalid(fmt::format("deleted node {} is not below the node count {}", d, n)));
  }

  HnswInner g(HnswConfig{});
  g.arena_->advise_on_alloc = false;
  g.m_ = s.m;
  g.m_max0_ = s.m_max0;
  g.ef_construction_ = s.ef_construction;
  g.level_mult_ = s.level_mult;
  g.metric_ = static_cast<DistanceMetric>(s.metric);
  g.max_level_ = s.max_level;
  g.entry_point_ = s.entry_point;
  g.ids_.reserve(n);
  g.nodes_.reserve(n);
  const bool simd = use_simd();
  std::vector<uint32_t> caps;
  for (auto& node : s.nodes) {
    // Room for the one extra entry an insert appends before pruning; at
    // most twice what the file holds. A list that needs more grows then.
    // Layer 0 behind the vector, with the room inserts give it.
    auto fill = [](uint32_t* p, const std::vector<uint64_t>& list) {
      p[0] = static_cast<uint32_t>(list.size());
      for (size_t k = 0; k < list.size(); ++k) p[kListHeader + k] = static_cast<uint32_t>(list[k]);
    };
    const bool has0 = !node.layers.empty();
    const uint32_t cap0 =
        has0 ? std::max(static_cast<uint32_t>(node.layers[0].size() + 1), g.default_capacity(0)) : 0;
    const float* stored = g.store_vector(node.vector, cap0);
    if (has0) fill(reinterpret_cast<uint32_t*>(const_cast<float*>(stored) + node.vector.size()),
                   node.layers[0]);
    caps.clear();
    for (size_t l = 1; l < node.layers.size(); ++l)
      caps.push_back(static_cast<uint32_t>(node.layers[l].size() + 1));
    const uint64_t links = g.alloc_lists(caps);
    uint32_t* p = g.pool_.data() + links;
    for (size_t l = 1; l < node.layers.size(); ++l) {
      fill(p, node.layers[l]);
      p += kListHeader + p[1];
    }
    g.ids_.push_back(node.id);
    if (!has0) ++g.listless_nodes_;
    g.nodes_.push_back({stored, links,
                        dot_sum(node.vector.data(), node.vector.data(), node.vector.size(), simd),
                        static_cast<uint32_t>(node.vector.size()),
                        static_cast<uint32_t>(node.layers.size()), 0,
                        static_cast<uint16_t>(has0 ? 1 : 0)});
    g.note_length(node.vector.size());
    std::vector<float>().swap(node.vector);
    std::vector<std::vector<uint64_t>>().swap(node.layers);
  }
  for (uint64_t d : s.deleted) {
    if (g.nodes_[d].deleted == 0) {
      g.nodes_[d].deleted = 1;
      ++g.deleted_count_;
    }
  }
  g.id_to_idx_.reserve(s.id_to_idx.size());
  for (const auto& [id, idx] : s.id_to_idx) g.id_to_idx_.insert_or_assign(id, static_cast<uint32_t>(idx));
  g.reserve_codes();
  return g;
}

void HnswInner::set_code_kernel(CodeKernel kernel) { codes_->kernel = kernel; }

void HnswInner::reserve_codes() {
  if (common_len_ > 0) (void)codes_->reserve(ids_.size(), static_cast<size_t>(common_len_));
}

// ---------------------------------------------------------------------------
// Levels and the locked index.

uint64_t level_from_draw(uint64_t x, double level_mult) {
  double u = static_cast<double>(x >> 11) * 0x1p-53;
  u = std::max(u, 0x1p-52);
  const double level = -std::log(u) * level_mult;
  // Clamp before converting: a negative, NaN or huge product has no
  // defined integer conversion.
  if (!(level > 0)) return 0;
  if (level >= static_cast<double>(kMaxLevel)) return kMaxLevel;
  return static_cast<uint64_t>(level);
}

uint64_t draw_level(double level_mult) { return level_from_draw(util::thread_rng()(), level_mult); }

Result<std::unique_ptr<HnswIndex>> HnswIndex::create(const HnswConfig& config) {
  if (config.m < 2)
    return Err(ZorvaError::Index(fmt::format("m must be at least 2, got {}", config.m)));
  return std::unique_ptr<HnswIndex>(new HnswIndex(HnswInner(config), config.ef_search));
}

Result<std::unique_ptr<HnswIndex>> HnswIndex::deserialize(std::string_view bytes,
                                                          uint64_t ef_search) {
  ZORVA_ASSIGN_OR_RETURN(HnswInner inner, HnswInner::deserialize(bytes));
  return std::unique_ptr<HnswIndex>(new HnswIndex(std::move(inner), ef_search));
}

Result<std::unique_ptr<HnswIndex>> HnswIndex::load(util::Env* env, const std::string& path,
                                                   uint64_t ef_search) {
  ZORVA_ASSIGN_OR_RETURN(util::FileContents bytes, read_snapshot_file(env, path));
  return deserialize(bytes, ef_search);
}

Result<> HnswIndex::insert(const MemoryId& id, std::span<const float> vector) {
  std::unique_lock lock(mu_);
  auto r = inner_.insert_at_level(id, vector, draw_level(inner_.level_mult()));
  if (r.has_value()) ++changes_;
  return r;
}

HnswInner::InsertPlan HnswIndex::plan_insert(std::span<const float> vector) const {
  const uint64_t level = draw_level(inner_.level_mult());
  std::shared_lock lock(mu_);
  return inner_.plan_insert(vector, level);
}

Result<> HnswIndex::insert_planned(const MemoryId& id, std::span<const float> vector,
                                   const HnswInner::InsertPlan& plan) {
  std::unique_lock lock(mu_);
  auto r = inner_.insert_planned(id, vector, plan);
  if (r.has_value()) ++changes_;
  return r;
}

std::vector<Result<>> HnswIndex::insert_batch(std::span<const MemoryId> ids,
                                              std::span<const std::span<const float>> vectors,
                                              size_t max_threads) {
  const size_t threads = max_threads == 0 ? batch_insert_threads(ids.size()) : max_threads;
  std::unique_lock lock(mu_);
  std::vector<uint64_t> levels(ids.size());
  for (uint64_t& level : levels) level = draw_level(inner_.level_mult());
  std::vector<Result<>> results = inner_.insert_batch_at_levels(ids, vectors, levels, threads);
  for (const Result<>& r : results) changes_ += r.has_value() ? 1 : 0;
  return results;
}

size_t HnswIndex::batch_insert_threads(size_t n) {
  // Below this many nodes per thread, starting threads costs more than the
  // links they would share.
  constexpr size_t kMinNodesPerThread = 64;
  constexpr size_t kMaxThreads = 8;
  const size_t hardware = std::max<size_t>(1, std::thread::hardware_concurrency());
  return std::max<size_t>(1, std::min({hardware, kMaxThreads, n / kMinNodesPerThread}));
}

Result<> HnswIndex::remove(const MemoryId& id) {
  std::unique_lock lock(mu_);
  auto r = inner_.remove(id);
  if (r.has_value()) ++changes_;
  return r;
}

bool HnswIndex::contains(const MemoryId& id) const {
  std::shared_lock lock(mu_);
  return inner_.contains(id);
}

size_t HnswIndex::mark_contained(std::span<const MemoryId> ids, uint8_t bit,
                                 std::span<uint8_t> held) const {
  std::shared_lock lock(mu_);
  return mark_ids(ids, bit, held,
                  [&](const MemoryId& id) { return inner_.contains(id); });
}

std::vector<MemoryId> HnswIndex::ids() const {
  std::shared_lock lock(mu_);
  return inner_.ids();
}

std::vector<std::pair<MemoryId, float>> HnswIndex::search(std::span<const float> query,
                                                          size_t k) const {
  if (k == 0) return {};
  std::shared_lock lock(mu_);
  return inner_.search(query, k, ef_search_);
}

std::vector<std::pair<MemoryId, float>> HnswIndex::search_filtered(
    std::span<const float> query, size_t k, const std::unordered_set<MemoryId>& candidates,
    const IdFilter* allow) const {
  if (k == 0 || candidates.empty()) return {};
  std::shared_lock lock(mu_);
  return inner_.search_filtered(query, k, candidates, allow);
}

std::vector<std::pair<MemoryId, float>> HnswIndex::search_listed(
    std::span<const float> query, size_t k, std::span<const MemoryId> candidates,
    const IdFilter* allow) const {
  if (k == 0 || candidates.empty()) return {};
  std::shared_lock lock(mu_);
  return inner_.search_listed(query, k, candidates, allow);
}

Result<std::string> HnswIndex::serialize() const {
  std::shared_lock lock(mu_);
  return inner_.serialize();
}

std::vector<std::string> HnswIndex::serialize_pieces(size_t pieces) const {
  std::shared_lock lock(mu_);
  return inner_.serialize_pieces(pieces);
}

Result<> HnswIndex::save(util::Env* env, const std::string& path) const {
  std::shared_lock lock(mu_);
  return write_snapshot_file(env, path, inner_.serialize());
}

uint64_t HnswIndex::changes() const {
  std::shared_lock lock(mu_);
  return changes_;
}

uint64_t HnswIndex::node_count() const {
  std::shared_lock lock(mu_);
  return inner_.node_count();
}

size_t HnswIndex::len() const {
  std::shared_lock lock(mu_);
  return inner_.live_count();
}

std::optional<size_t> HnswIndex::dimension() const {
  std::shared_lock lock(mu_);
  const auto entry = inner_.entry_point();
  if (!entry.has_value() || inner_.live_count() == 0) return std::nullopt;
  return inner_.node_vector(*entry).size();
}

}  // namespace zorvadb::index
