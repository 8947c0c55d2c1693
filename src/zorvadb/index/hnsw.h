// HnswIndex: the approximate nearest-neighbour index over memory embeddings,
// a hierarchical navigable small-world graph keyed by MemoryId.
//
// Nodes are appended in insertion order and never move; remove() only
// tombstones a node, which keeps serving as a stepping stone of the graph.
// A node's level is drawn from the calling thread's OS-seeded generator, so
// graphs are not reproducible run to run.
//
// Snapshot file hnsw.bin (the snapshot encoding of snapshot.h, no header):
//
//   #   field            encoding
//   1   nodes            u64 count; per node: id (u64 16 + 16 bytes), vector
//                        (u64 count + f32s), layers (u64 count; per layer u64
//                        count + u64 node indices)
//   2   id_to_idx        u64 count; per entry: id (24 bytes), u64 node index
//   3   deleted          u64 count, u64 node indices (ascending here)
//   4   entry_point      u8 0, or u8 1 + u64 node index
//   5   max_level        u64
//   6   m                u64
//   7   m_max0           u64
//   8   ef_construction  u64
//   9   level_mult       f64
//   10  metric           u32: 0 Cosine, 1 Euclidean, 2 DotProduct
//
// An empty index with m = 16 is 69 bytes. The legacy JSON form (hnsw.json)
// is one object with the same ten keys, or an array of the ten values: nodes
// as objects {id, vector, layers}, id_to_idx an object from UUID text to
// index, entry_point an integer or null, metric the variant name. It is read,
// never written. ef_search is not part of the snapshot.
//
// Invariants (checked when a snapshot is loaded, kept by every insert):
//   1. Every node index in a neighbour list, in deleted, in id_to_idx and the
//      entry point is below the node count.
//   2. The entry point is present exactly when there are nodes.
//   3. m >= 2, m_max0 >= 1, and level_mult is finite and in (0, 1/ln 2].
// A loaded graph may still have a neighbour without the layer it is listed
// on, or an entry node below max_level; searches and inserts skip such links
// rather than follow them.
//
// Filtered searches (hnsw_filtered.cc) walk the same graph with a test of
// which ids may be returned: every node stays a stepping stone, only nodes
// that pass enter the result.
//
// Thread safety: one reader-writer lock per index. insert, insert_batch and
// remove hold it exclusively; search, search_filtered, search_where, search_except,
// contains, ids, serialize and save hold it shared, so searches run in parallel and never
// see a half-done insert. Scratch memory of the layer searches is per thread.
//
// A batch links its nodes on several threads, hnswlib's way: every node of
// the batch is placed (vector, id, empty lists) before any thread starts, so
// nodes never move while they are read; a list is read and written only
// under its node's lock, and no thread holds two node locks at once; the
// entry point and max level are read under one lock, which a node that
// rises above the max level holds for its whole insert. A node is found on
// a layer only once its own list there is set (links to it come after), but
// it can be found on an upper layer while its lower lists are still empty:
// a layer's search therefore never starts at a node still being linked, and
// a node setting its list keeps the links others made to it meanwhile.
//
// Memory per node, d-float vectors: the vector and its layer-0 list (2 + 2m
// + 1 words) share one arena slot rounded up to whole 64-byte lines (1,728
// bytes at d = 384, m = 16); where the CPU has AVX2 or AVX-512, the vector's
// 8-bit code (d bytes rounded up to whole lines, plus a line for its scale
// and error: 448 bytes at d = 384), written at insert or, for a loaded
// node, when a search first reads its vector (past the first 4,096 nodes,
// on huge pages where the system gives them: a code written brings in its
// page); a 32-byte record; the id (16) and its id-map
// entry (about 48); upper-layer lists (2 + m + 1 words each) for the 1 in m
// nodes that have them; and, per searching thread, 2 bytes of visit marks
// and up to 16 of distance memo.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zorvadb/core/error.h"
#include "zorvadb/core/types.h"
#include "zorvadb/util/env.h"
#include "zorvadb/util/result.h"

namespace zorvadb::index {

namespace detail {
// Memory of at least 2 MiB on huge-page boundaries, marked for transparent
// huge pages (advise false leaves that to a later advise_huge_pages);
// smaller requests from operator new.
void* huge_page_alloc(size_t bytes, bool advise = true);
void advise_huge_pages(void* p, size_t bytes);
void huge_page_free(void* p, size_t bytes);

// For the large arrays a search reads at random.
template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(huge_page_alloc(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { huge_page_free(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const { return true; }
};
}  // namespace detail

// The stored order is the variant index of the snapshot.
enum class DistanceMetric : uint32_t { Cosine = 0, Euclidean = 1, DotProduct = 2 };

// Construction parameters.
struct HnswConfig {
  // Neighbour cap per node on layers above 0 (layer 0 holds 2 * m). At least 2.
  uint64_t m = 16;
  // Beam width of the layer searches made while inserting.
  uint64_t ef_construction = 200;
  // Minimum beam width of the layer-0 search made by search().
  uint64_t ef_search = 50;
  DistanceMetric metric = DistanceMetric::Cosine;
};

// The kernel functions below are defined, with the kernels, in
// hnsw_kernels.cc.
//
// Distances. Only the first n = min(|a|, |b|) components take part. Sums run
// in f32: the first 4*floor(n/4) components go to four partial sums with
// fused multiply-add (component 4k+j to sum j), combined as (s0+s1)+(s2+s3);
// the n mod 4 remaining ones are then added in order with a separate
// multiply and add. Smaller means closer.
//   Cosine:     1 - dot / sqrt(|a|^2 * |b|^2), or 1 when the root is below
//               the f32 epsilon
//   Euclidean:  sqrt(sum (a-b)^2)
//   DotProduct: -dot
// The SIMD path (4-lane FMA, used when the CPU has FMA) and the scalar path
// (std::fmaf) give identical bits.
enum class KernelPath { kAuto, kScalar, kSimd };
// True when this CPU can run the SIMD path.
bool simd_kernel_available();
// Precondition for kSimd: simd_kernel_available().
float distance(DistanceMetric metric, std::span<const float> a, std::span<const float> b,
               KernelPath path = KernelPath::kAuto);

// The kernels of the codes' integer dots, each with its encoder. The dots
// are exact integer sums, the same from every kernel; searches use the best
// kernel this CPU has, and no codes when that is kPortable.
enum class CodeKernel { kPortable, kAvx2, kAvx512Bw, kAvx512Vnni };
// True when this CPU can run the kernel (kPortable: always).
bool code_kernel_available(CodeKernel kernel);
// The kernel searches use on this CPU.
CodeKernel code_kernel_in_use();
// out[k] = the integer dot of the query code q with codes[k], each of
// q.size() components, a multiple of 64, for k < min(codes.size(),
// out.size()). Precondition: code_kernel_available(kernel). Exposed for
// tests.
void code_dots_with(CodeKernel kernel, std::span<const int16_t> q,
                    std::span<const int8_t* const> codes, std::span<int32_t> out);

// A lower bound of distance(metric, a, q) from a's 8-bit code and q's
// 16-bit one, as a layer search uses it to pass over a neighbour without
// reading its vector: never above the distance (unless that is NaN, which
// a search ranks last anyway), NaN when no bound can be given (Euclidean,
// components that are not finite). a is coded and the dot taken by the
// given kernel (precondition: available). Exposed for tests.
float distance_lower_bound(DistanceMetric metric, std::span<const float> a,
                           std::span<const float> q, CodeKernel kernel = code_kernel_in_use());

// Which ids a filtered search may return. It is called under the index's
// read lock, from every thread that searches: it must be cheap and
// thread-safe, and must not wait for anything a writer of the index may
// hold while it waits for the write lock.
using IdFilter = std::function<bool(const MemoryId&)>;

// One entry of a layer search: a node index and its distance to the query.
struct Candidate {
  uint64_t index = 0;
  float distance = 0;
};

// The searches of an insert, made ahead of it (reads only): the layer
// beams its links are chosen from, with the entry point and top layer they
// started from.
struct HnswInsertPlan {
  uint64_t level = 0;
  std::optional<uint64_t> entry;  // nullopt: the index was empty
  uint64_t top = 0;
  std::vector<std::vector<Candidate>> beams;  // beams[lc], lc <= min(level, top)
};

// The graph state and snapshot record. Not locked: HnswIndex guards it.
class HnswInner {
 public:
  // A node and its distance, the unit of the internal heaps and sorts.
  struct Scored {
    float d;
    uint32_t i;
  };

  // Precondition: config.m >= 2 (HnswIndex::create checks it).
  explicit HnswInner(const HnswConfig& config);
  ~HnswInner();
  HnswInner(HnswInner&&) noexcept;
  HnswInner& operator=(HnswInner&&) noexcept;

  // Inserts a node with the given level (insert() draws it). Errors:
  // Index "duplicate id: {id}" when the id maps to a live node, the state
  // unchanged; CapacityExceeded when 2^32 - 1 nodes are held.
  Result<> insert_at_level(const MemoryId& id, std::span<const float> vector, uint64_t level);
  // The searches of an insert at a level, made ahead of it (see
  // HnswInsertPlan).
  using InsertPlan = HnswInsertPlan;
  InsertPlan plan_insert(std::span<const float> vector, uint64_t level) const;
  // insert_at_level at the plan's level, linking from the plan's beams when
  // the entry point and top layer are still the plan's (nodes inserted
  // since are missing from them, as any insert's beam may miss nodes),
  // else searching afresh. Errors as insert_at_level.
  Result<> insert_planned(const MemoryId& id, std::span<const float> vector,
                          const InsertPlan& plan);
  // Inserts node k of a batch under levels[k] (precondition: the three spans
  // have one length), on up to `threads` threads that the call starts and
  // joins. results[k] is what insert_at_level would have returned for it in
  // batch order (a repeated or live id, a full index), and a failed node
  // changes nothing. The graph may differ from the one sequential inserts
  // build, as any two graphs of this index do; threads <= 1 builds that one.
  std::vector<Result<>> insert_batch_at_levels(std::span<const MemoryId> ids,
                                               std::span<const std::span<const float>> vectors,
                                               std::span<const uint64_t> levels, size_t threads);
  // Tombstones the id's node. Errors: NotFound when the id was never
  // inserted; an already tombstoned id succeeds.
  Result<> remove(const MemoryId& id);
  bool contains(const MemoryId& id) const;
  std::vector<MemoryId> ids() const;

  // From start, moves to strictly closer live neighbours on the layer until
  // none is closer; allocates nothing. Precondition: start < node_count().
  uint64_t greedy_closest(uint64_t start, std::span<const float> query, uint64_t layer) const;
  // Which nodes a layer search may put in its result beside being live: a
  // borrowed callable on node indices, which must outlive the test.
  class NodeTest {
   public:
    template <class F>
    explicit NodeTest(const F& f)
        : ctx_(&f), fn_([](const void* c, uint32_t i) { return (*static_cast<const F*>(c))(i); }) {}
    bool operator()(uint32_t i) const { return fn_(ctx_, i); }

   private:
    const void* ctx_;
    bool (*fn_)(const void*, uint32_t);
  };

  // The beam search of one layer from entry with beam width ef; live nodes
  // (and the entry, even tombstoned) nearest first into *out. With `admit`,
  // only live nodes it admits enter the result, the entry too, and the beam
  // is only cut once it holds ef of them: every other node it meets is a
  // stepping stone, so it ends with ef results or after every node
  // reachable from the entry. Memory is the thread's scratch; nothing is
  // sized by ef. Precondition: entry < node_count().
  void search_layer(uint64_t entry, std::span<const float> query, uint64_t ef, uint64_t layer,
                    std::vector<Candidate>* out, const NodeTest* admit = nullptr) const;
  // Approximate k nearest live nodes, nearest first; see HnswIndex::search.
  std::vector<std::pair<MemoryId, float>> search(std::span<const float> query, size_t k,
                                                 uint64_t ef_search) const;
  // Approximate k nearest live nodes that pass; see HnswIndex::search_where.
  std::vector<std::pair<MemoryId, float>> search_where(std::span<const float> query, size_t k,
                                                       uint64_t ef_search,
                                                       const IdFilter& allow) const;
  // search_where passing every live node but the refused; see
  // HnswIndex::search_except.
  std::vector<std::pair<MemoryId, float>> search_except(std::span<const float> query, size_t k,
                                                        uint64_t ef_search,
                                                        std::span<const MemoryId> refused) const;
  // Exact k nearest of every live node but the refused; see
  // HnswIndex::scan_except.
  std::vector<std::pair<MemoryId, float>> scan_except(std::span<const float> query, size_t k,
                                                      std::span<const MemoryId> refused,
                                                      const IdFilter* allow = nullptr) const;
  // Exact k nearest among the candidates; see HnswIndex::search_filtered
  // and search_listed.
  std::vector<std::pair<MemoryId, float>> search_filtered(
      std::span<const float> query, size_t k, const std::unordered_set<MemoryId>& candidates,
      const IdFilter* allow = nullptr) const;
  std::vector<std::pair<MemoryId, float>> search_listed(
      std::span<const float> query, size_t k, std::span<const MemoryId> candidates,
      const IdFilter* allow = nullptr) const;

  // The hnsw.bin bytes.
  std::string serialize() const;
  // The same bytes cut into at most `pieces` consecutive parts (one node
  // list's worth each; the last also holds what follows the nodes),
  // encoded side by side, one thread a part: written one after another
  // they are serialize()'s bytes.
  std::vector<std::string> serialize_pieces(size_t pieces) const;
  // Decodes hnsw.bin bytes, or else the legacy JSON form, and checks the
  // invariants above. Errors: Serialization (the JSON reader's message when
  // neither form decodes; the broken invariant otherwise).
  static Result<HnswInner> deserialize(std::string_view bytes);

  // Inspection (tests, the index manager's statistics). Spans stay valid
  // until the next insert.
  uint64_t node_count() const { return ids_.size(); }
  size_t live_count() const { return ids_.size() - deleted_count_; }
  const MemoryId& node_id(uint64_t i) const { return ids_[i]; }
  std::span<const float> node_vector(uint64_t i) const { return {nodes_[i].vec, nodes_[i].len}; }
  // Number of neighbour lists of node i (its level + 1).
  uint64_t layer_count(uint64_t i) const { return nodes_[i].layers; }
  // Precondition: layer < layer_count(i).
  std::span<const uint32_t> neighbours(uint64_t i, uint64_t layer) const {
    const uint32_t* list = list_at(i, layer);
    return {list + kListHeader, list[0]};
  }
  bool is_deleted(uint64_t i) const { return nodes_[i].deleted != 0; }
  std::optional<uint64_t> entry_point() const { return entry_point_; }
  uint64_t max_level() const { return max_level_; }
  uint64_t m() const { return m_; }
  uint64_t m_max0() const { return m_max0_; }
  uint64_t ef_construction() const { return ef_construction_; }
  double level_mult() const { return level_mult_; }
  DistanceMetric metric() const { return metric_; }
  // The kernel that writes and reads this index's codes: by default the
  // best this CPU has; kPortable keeps none, so layer searches never pass
  // over a neighbour by its code. Tests compare them, the graphs and
  // answers must not differ. Precondition: available, and set before the
  // first insert or search.
  void set_code_kernel(CodeKernel kernel);
  // Node index of an id (live or tombstoned).
  std::optional<uint64_t> index_of(const MemoryId& id) const;

 private:
  struct Arena;
  struct CodeStore;
  class Query;
  struct NodeLocks;

  // The layer-0 walk of search_where and search_except (precondition: admit
  // outlives the call).
  std::vector<std::pair<MemoryId, float>> walk_admitting(std::span<const float> query, size_t k,
                                                         uint64_t ef_search,
                                                         const NodeTest& admit) const;
  // The exact search of search_filtered and search_listed
  // (precondition: k > 0).
  std::vector<std::pair<MemoryId, float>> scan(std::span<const float> query, size_t k,
                                               std::span<const MemoryId* const> candidates,
                                               const IdFilter* allow) const;
  // The exact k nearest of the nodes idx lists (live, of the query's
  // length, in node order, distinct): the scan of scan and scan_except.
  std::vector<std::pair<MemoryId, float>> scan_nodes(std::span<const float> query, size_t k,
                                                     std::span<const uint32_t> idx) const;
  // Where a search of the query starts on layer 0: the greedy descent from
  // the entry point through the upper layers. nullopt without nodes or when
  // the query's length differs from the entry node's vector.
  std::optional<uint32_t> layer0_entry(std::span<const float> query) const;
  // The greedy descent from ep through the layers above `level`, down from
  // `top_level` (or ep's own top, when lower). While a batch links, it
  // steps only to nodes already linked.
  uint32_t descend(uint32_t ep, std::span<const float> vector, uint64_t top_level,
                   uint64_t level) const;

  // A well-formed binary snapshot decoded in one pass straight into the
  // index's own arrays; nullopt for anything else (deserialize then takes
  // the general path, which makes the same decision and words its error).
  static std::optional<HnswInner> decode_binary_direct(std::string_view bytes);
  // deserialize before the arena is marked for huge pages.
  static Result<HnswInner> decode_any(std::string_view bytes);

  // What a layer search reads about a node, in one 32-byte slot (two per
  // cache line), so that checking a neighbour costs one memory access.
  struct Node {
    const float* vec;   // into arena_, stable; null for an empty vector
                        // without an inline list
    uint64_t links;     // offset in pool_ of the node's lists held there
    float sq_norm;      // sum of squares over the whole vector
    uint32_t len;
    uint32_t layers;    // number of neighbour lists
    uint16_t deleted;   // 0 or 1
    uint16_t inline0;   // 1 when the layer-0 list follows the vector
  };
  static_assert(sizeof(Node) == 32);
  // A neighbour list is [count, capacity, capacity entries]. The layer-0
  // list normally sits in the arena right behind the node's vector: a
  // candidate's list is then next to the vector its distance was just
  // computed from, and is mostly still in the cache when it is expanded.
  // The lists of the upper layers (and a layer-0 list that outgrew its
  // place) follow each other in pool_ from `links` on, so the few upper
  // ones are found by a short walk.
  static constexpr size_t kListHeader = 2;

  const uint32_t* list_at(uint64_t i, uint64_t layer) const {
    const Node& n = nodes_[i];
    if (n.inline0 != 0) {
      if (layer == 0) return reinterpret_cast<const uint32_t*>(n.vec + n.len);
      --layer;
    }
    const uint32_t* p = pool_.data() + n.links;
    for (uint64_t l = 0; l < layer; ++l) p += kListHeader + p[1];
    return p;
  }
  // Where node i's layer-0 list starts, for a prefetch: computed without
  // reading it, and as an integer since a node without lists has none.
  uintptr_t list0_address(uint64_t i) const {
    const Node& n = nodes_[i];
    if (n.inline0 != 0) return reinterpret_cast<uintptr_t>(n.vec + n.len);
    return reinterpret_cast<uintptr_t>(pool_.data()) + n.links * sizeof(uint32_t);
  }
  uint32_t* list_at(uint64_t i, uint64_t layer) {
    return const_cast<uint32_t*>(std::as_const(*this).list_at(i, layer));
  }
  bool has_layer(uint64_t i, uint64_t layer) const { return layer < nodes_[i].layers; }
  void note_length(size_t len) {
    if (ids_.size() == 1) {
      common_len_ = static_cast<int64_t>(len);
    } else if (common_len_ != static_cast<int64_t>(len)) {
      common_len_ = -1;
    }
  }
  // Starts loading the head of node i's vector into the cache.
  void prefetch_vector(uint32_t i) const {
    const char* p = reinterpret_cast<const char*>(nodes_[i].vec);
    if (p == nullptr) return;
    const size_t len = common_len_ >= 0 ? static_cast<size_t>(common_len_) : nodes_[i].len;
    const size_t bytes = std::min<size_t>(len * 4, 256);
    for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
  }
  // Room in codes_ for a loaded graph's nodes, which get their codes as
  // searches read their vectors.
  void reserve_codes();
  // Appends the vector to the arena, followed by an empty layer-0 list of
  // capacity cap0 unless cap0 is 0; returns its stable address (null for an
  // empty vector without a list).
  const float* store_vector(std::span<const float> v, uint32_t cap0);
  // Appends node lists with the given capacities to pool_, returning the
  // offset of the first.
  uint64_t alloc_lists(std::span<const uint32_t> capacities);
  // The list of node on layer, with room for at least need entries: a full
  // node's lists in pool_ move to the end of pool_ with more room, and a
  // full inline layer-0 list moves there with them (the old space is not
  // reused). Pointers into pool_ do not survive the call.
  uint32_t* list_with_room(uint32_t node, uint64_t layer, uint64_t need);
  // Capacity to give a list of the layer: its cap plus the one entry an
  // insert appends before pruning; a huge cap from a snapshot must not size
  // an allocation, such lists grow on demand.
  uint32_t default_capacity(uint64_t layer) const;
  void set_list(uint32_t node, uint64_t layer, std::span<const uint32_t> entries);
  // Checks and places a new node, unlinked, with lists for layers
  // [0, level]; what insert_at_level does before its searches. Returns the
  // node index.
  Result<uint32_t> add_node(const MemoryId& id, std::span<const float> vector, uint64_t level);
  // Links node q (of level `level`, already placed) into the graph, entered
  // at ep whose layers reach `top`.
  void link_node(uint32_t q, uint64_t level, uint32_t ep, uint64_t top);
  // Links node q on layer lc to its choice among the beam (nearest first).
  void link_on_layer(uint32_t q, uint64_t lc, const std::vector<Candidate>& beam);
  // Gives every list at least its default capacity, so that no insert moves
  // a list (and pool_ does not grow) while others read the graph.
  void widen_lists();
  // The entries of node i's list on layer: the list itself, or, while a
  // batch links on several threads, a copy taken under the node's lock into
  // *copy.
  std::span<const uint32_t> entries_of(uint32_t i, uint64_t layer,
                                       std::vector<uint32_t>* copy) const;
  void add_link(uint32_t node, uint64_t layer, uint32_t nb, uint64_t cap);
  // The new node's own list: set_list, or while a batch links on several
  // threads, the selection merged with what others linked there meanwhile.
  void set_own_list(uint32_t node, uint64_t layer, std::span<const uint32_t> mine, uint64_t cap);
  // Writes into list (node's on layer) the cap entries select_diverse keeps
  // of `entries` ranked by distance from the node.
  void prune_into(uint32_t node, uint64_t layer, std::span<const uint32_t> entries, uint64_t cap,
                  uint32_t* list);
  void select_diverse(const std::vector<Scored>& sorted, uint64_t layer, uint64_t cap,
                      std::vector<uint32_t>* out) const;

  // Names this index's contents for the distance memo of a thread's layer
  // searches: a fresh value for every new index, and a moved-from index
  // gets a fresh one too, so no two sets of nodes ever share one.
  class Serial {
   public:
    Serial() : value_(next()) {}
    Serial(Serial&& o) noexcept : value_(o.value_) { o.value_ = next(); }
    Serial& operator=(Serial&& o) noexcept {
      value_ = o.value_;
      o.value_ = next();
      return *this;
    }
    uint64_t value() const { return value_; }

   private:
    static uint64_t next();
    uint64_t value_;
  };

  Serial serial_;
  std::vector<MemoryId> ids_;
  std::vector<Node, detail::HugePageAllocator<Node>> nodes_;
  std::vector<uint32_t, detail::HugePageAllocator<uint32_t>> pool_;
  // The length every vector has, or -1 when they differ.
  int64_t common_len_ = -1;
  size_t deleted_count_ = 0;
  // Nodes without any neighbour list (only a loaded snapshot has them).
  size_t listless_nodes_ = 0;
  std::unordered_map<MemoryId, uint32_t> id_to_idx_;
  std::optional<uint64_t> entry_point_;
  uint64_t max_level_ = 0;
  uint64_t m_ = 16;
  uint64_t m_max0_ = 32;
  uint64_t ef_construction_ = 200;
  double level_mult_ = 0;
  DistanceMetric metric_ = DistanceMetric::Cosine;
  std::unique_ptr<Arena> arena_;
  std::unique_ptr<CodeStore> codes_;
  // True while every list has its layer's default capacity: always for a
  // graph built here, widened once before a loaded one links on threads.
  bool roomy_lists_ = true;
  // Set only while a batch links on several threads (set before they
  // start, cleared after they are joined).
  const NodeLocks* locks_ = nullptr;
};

// Draws a node level: x from the thread's generator, u = max((x >> 11) *
// 2^-53, 2^-52), level = floor(-ln(u) * level_mult), clamped to [0, 64]
// before the conversion (negative or NaN products give 0).
uint64_t draw_level(double level_mult);
uint64_t level_from_draw(uint64_t x, double level_mult);

class HnswIndex {
 public:
  // An empty index: no nodes, max_level 0, m_max0 = 2m, level_mult = 1/ln m.
  // Errors: Index when config.m < 2 (the level multiplier would be infinite
  // or negative).
  static Result<std::unique_ptr<HnswIndex>> create(const HnswConfig& config);
  // Decodes a snapshot (binary, else legacy JSON) with the given ef_search,
  // which snapshots do not carry. Errors: Serialization.
  static Result<std::unique_ptr<HnswIndex>> deserialize(std::string_view bytes,
                                                        uint64_t ef_search);
  // Reads and decodes the file at path (hnsw.bin or hnsw.json alike; the
  // content decides the form). Errors: Io when unreadable, Serialization.
  static Result<std::unique_ptr<HnswIndex>> load(util::Env* env, const std::string& path,
                                                 uint64_t ef_search);

  // Copies the vector into the index under a freshly drawn level. An id whose
  // node is tombstoned gets a new node; the old one stays tombstoned.
  // Errors: Index "duplicate id: {id}" for a live id (nothing changes).
  Result<> insert(const MemoryId& id, std::span<const float> vector);
  // insert in two steps: the searches under the shared lock, beside other
  // searches, at a freshly drawn level; then, under the exclusive lock, the
  // node placed and linked from them (HnswInner::insert_planned).
  HnswInner::InsertPlan plan_insert(std::span<const float> vector) const;
  Result<> insert_planned(const MemoryId& id, std::span<const float> vector,
                          const HnswInner::InsertPlan& plan);
  // insert for each (ids[k], vectors[k]) in order, under one hold of the
  // lock (searches wait for the whole batch), linking on up to
  // batch_insert_threads(ids.size()) threads when max_threads is 0, else on
  // at most max_threads. results[k] is what the k-th insert would return.
  // Precondition: ids and vectors have one length.
  std::vector<Result<>> insert_batch(std::span<const MemoryId> ids,
                                     std::span<const std::span<const float>> vectors,
                                     size_t max_threads = 0);
  // How many threads insert_batch links a batch of n nodes on by default:
  // 1 for small batches, at most 8 and the hardware's thread count.
  static size_t batch_insert_threads(size_t n);
  // Errors: NotFound when the id was never inserted.
  Result<> remove(const MemoryId& id);
  // True when the id maps to a live node.
  bool contains(const MemoryId& id) const;
  // The live ids, in the id map's order.
  std::vector<MemoryId> ids() const;
  // held[i] = bit where ids[i] is contained, else 0, for every i (held has
  // ids.size() entries), under one hold of the lock; returns how many are.
  size_t mark_contained(std::span<const MemoryId> ids, uint8_t bit, std::span<uint8_t> held) const;

  // Up to k live (id, distance) pairs, nearest first, from a beam of
  // max(ef_search, k) on layer 0 (capped by the node count). Empty when the
  // index is empty, k is 0, or the query's length differs from the entry
  // node's vector.
  std::vector<std::pair<MemoryId, float>> search(std::span<const float> query, size_t k) const;
  // Exact search: the k nearest of the candidates that are live, have the
  // query's length and pass `allow` when it is given, nearest first;
  // unknown ids are skipped. Its cost is one lookup per candidate and, once
  // k are held, a vector read only for those whose code may beat them.
  std::vector<std::pair<MemoryId, float>> search_filtered(
      std::span<const float> query, size_t k, const std::unordered_set<MemoryId>& candidates,
      const IdFilter* allow = nullptr) const;
  // search_filtered over a list of distinct ids (precondition), read in
  // order: faster than a set whose nodes lie apart in memory (one built up
  // over time), whose every step is a cache miss.
  std::vector<std::pair<MemoryId, float>> search_listed(
      std::span<const float> query, size_t k, std::span<const MemoryId> candidates,
      const IdFilter* allow = nullptr) const;
  // Approximate search among the ids `allow` passes: up to k live (id,
  // distance) pairs that pass, nearest first, from a layer-0 beam of
  // max(ef_search, k) (capped by the node count) that walks through every
  // node but keeps only passing ones, and goes on until it holds that many
  // or has seen every node reachable from the entry. So it gives k when k
  // reachable nodes pass; a filter passing few ids costs a walk over much
  // of the graph (an exact search_filtered over them is cheaper then).
  // Empty when the index is empty, k is 0, or the query's length differs
  // from the entry node's vector. `allow` is asked at most once per node.
  std::vector<std::pair<MemoryId, float>> search_where(std::span<const float> query, size_t k,
                                                       const IdFilter& allow) const;
  // search_where with a filter that refuses the listed ids and passes every
  // other: the same walk and answer, for a few refused ids among many, at
  // the cost of a lookup per listed id instead of a call per node walked.
  // The list may name an id twice or ids the index lacks.
  std::vector<std::pair<MemoryId, float>> search_except(std::span<const float> query, size_t k,
                                                        std::span<const MemoryId> refused) const;
  // The exact search among the same nodes: the k nearest of every live
  // node of the query's length that is not refused (and passes `allow`
  // when given, asked about each), nearest first, equal distances in
  // insertion order, as search_filtered over those ids would give them.
  // It reads the nodes front to back with no id lookup: for an index small
  // enough to scan whose filter refuses only a few.
  std::vector<std::pair<MemoryId, float>> scan_except(std::span<const float> query, size_t k,
                                                      std::span<const MemoryId> refused,
                                                      const IdFilter* allow = nullptr) const;

  // The hnsw.bin bytes. Encoding cannot fail; the Result keeps the
  // interface of the other snapshots.
  Result<std::string> serialize() const;
  // HnswInner::serialize_pieces under the read lock.
  std::vector<std::string> serialize_pieces(size_t pieces) const;
  // Writes hnsw.bin in place under the read lock. Errors: Io.
  Result<> save(util::Env* env, const std::string& path) const;

  uint64_t ef_search() const { return ef_search_; }
  // Counts the inserts and removals that succeeded, from 0 at create or
  // load: a save compares it with the count its file was written at.
  uint64_t changes() const;
  uint64_t node_count() const;
  size_t len() const;  // live nodes
  // The length of the entry node's vector, which every search compares the
  // query with; nullopt while no node is live.
  std::optional<size_t> dimension() const;

  // Runs f(const HnswInner&) under the read lock.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mu_);
    return f(inner_);
  }

 private:
  HnswIndex(HnswInner inner, uint64_t ef_search)
      : inner_(std::move(inner)), ef_search_(ef_search) {}

  mutable std::shared_mutex mu_;
  HnswInner inner_;
  const uint64_t ef_search_;
  uint64_t changes_ = 0;  // guarded by mu_
};

}  // namespace zorvadb::index
