// A C interface to the vector index for bench/hnsw_bench.py and
// bench/filtered_search_bench.py, which load it with ctypes so that our
// index and hnswlib run in one process on the same arrays, call for call.
// The zm_ functions hold an index manager, for searches restricted to a
// group of rows (an owner's memories) the way the engine asks for them.
//
// Node ids carry the base row number (bytes 0-7, little-endian) so results
// map back to rows without a table. Levels come from the caller's draws
// (level_from_draw), which makes a build repeatable: the same draws and
// vectors give the same graph, and so the same snapshot bytes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zorvadb/core/memory.h"
#include "zorvadb/index/hnsw.h"
#include "zorvadb/index/manager.h"

namespace {

using zorvadb::MemoryId;
using zorvadb::index::HnswConfig;
using zorvadb::index::HnswInner;

MemoryId row_id(uint64_t row) {
  zorvadb::util::Uuid u;
  const uint64_t mix = row * 0x9E3779B97F4A7C15ull + 1;
  std::memcpy(u.bytes.data(), &row, 8);
  std::memcpy(u.bytes.data() + 8, &mix, 8);
  return MemoryId(u);
}

int64_t id_row(const MemoryId& id) {
  uint64_t row;
  std::memcpy(&row, id.uuid().bytes.data(), 8);
  return static_cast<int64_t>(row);
}

HnswInner* inner(void* h) { return static_cast<HnswInner*>(h); }

// An index manager over vector-only memories, and row groups as id sets.
struct Managed {
  zorvadb::index::IndexManager mgr;
  std::vector<zorvadb::index::IdSet> groups;
  std::vector<std::vector<MemoryId>> lists;  // the same ids in row order
};
Managed* managed(void* h) { return static_cast<Managed*>(h); }

void fill(const std::vector<std::pair<MemoryId, float>>& hits, uint64_t k, int32_t* rows,
          float* dists) {
  for (uint64_t j = 0; j < k; ++j) {
    rows[j] = j < hits.size() ? static_cast<int32_t>(id_row(hits[j].first)) : -1;
    dists[j] = j < hits.size() ? hits[j].second : __builtin_nanf("");
  }
}

// Fills rows and distances (k slots each, -1 / NaN past the hits); returns
// the number of hits.
int64_t search_one(const HnswInner& g, const float* q, uint64_t dim, uint64_t k, uint64_t ef,
                   int32_t* rows, float* dists) {
  const auto hits = g.search(std::span<const float>(q, dim), k, ef);
  for (uint64_t j = 0; j < k; ++j) {
    rows[j] = j < hits.size() ? static_cast<int32_t>(id_row(hits[j].first)) : -1;
    dists[j] = j < hits.size() ? hits[j].second : __builtin_nanf("");
  }
  return static_cast<int64_t>(hits.size());
}

}  // namespace

extern "C" {

// Cosine index with the given m and ef_construction.
void* zh_create(uint64_t m, uint64_t ef_construction) {
  HnswConfig config;
  config.m = m;
  config.ef_construction = ef_construction;
  return new HnswInner(config);
}

void zh_free(void* h) { delete inner(h); }

// Inserts rows first_row.. first_row + n - 1 of vecs (n x dim), row r at the
// level drawn by draws[r - first_row], as one batch linked on up to
// `threads` threads (1: one insert after the other). Returns 0, or -1 on
// the first error.
int zh_add_batch(void* h, const float* vecs, uint64_t first_row, uint64_t n, uint64_t dim,
                 const uint64_t* draws, uint64_t threads) {
  HnswInner& g = *inner(h);
  std::vector<MemoryId> ids;
  std::vector<std::span<const float>> vectors;
  std::vector<uint64_t> levels;
  for (uint64_t i = 0; i < n; ++i) {
    ids.push_back(row_id(first_row + i));
    vectors.emplace_back(vecs + i * dim, dim);
    levels.push_back(zorvadb::index::level_from_draw(draws[i], g.level_mult()));
  }
  for (const auto& r : g.insert_batch_at_levels(ids, vectors, levels, threads)) {
    if (!r.has_value()) {
      std::fprintf(stderr, "zh_add: %s\n", r.error().to_string().c_str());
      return -1;
    }
  }
  return 0;
}

int zh_add(void* h, const float* vecs, uint64_t first_row, uint64_t n, uint64_t dim,
           const uint64_t* draws) {
  return zh_add_batch(h, vecs, first_row, n, dim, draws, 1);
}

// The thread count the engine's store_batch links a batch of n on.
uint64_t zh_batch_threads(uint64_t n) { return zorvadb::index::HnswIndex::batch_insert_threads(n); }

int64_t zh_search(void* h, const float* q, uint64_t dim, uint64_t k, uint64_t ef, int32_t* rows,
                  float* dists) {
  return search_one(*inner(h), q, dim, k, ef, rows, dists);
}

// nq queries, one after the other, results at k slots per query.
void zh_search_many(void* h, const float* qs, uint64_t nq, uint64_t dim, uint64_t k, uint64_t ef,
                    int32_t* rows, float* dists) {
  for (uint64_t i = 0; i < nq; ++i)
    (void)search_one(*inner(h), qs + i * dim, dim, k, ef, rows + i * k, dists + i * k);
}

// Writes the hnsw.bin bytes to path. Returns 0, or -1.
int zh_save(void* h, const char* path) {
  const std::string bytes = inner(h)->serialize();
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return -1;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok ? 0 : -1;
}

// An index decoded from the hnsw.bin bytes at path, or null.
void* zh_load(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return nullptr;
  std::string bytes;
  char buf[1 << 16];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, got);
  std::fclose(f);
  auto g = HnswInner::deserialize(bytes);
  if (!g.has_value()) return nullptr;
  return new HnswInner(std::move(*g));
}

// An index manager whose vector index has the given m and ef_construction
// (ef_search 50, cosine), or null.
void* zm_create(uint64_t m, uint64_t ef_construction) {
  HnswConfig config;
  config.m = m;
  config.ef_construction = ef_construction;
  auto mgr = zorvadb::index::IndexManager::create(config);
  if (!mgr.has_value()) return nullptr;
  return new Managed{std::move(*mgr), {}};
}

void zm_free(void* h) { delete managed(h); }

// Indexes rows first_row.. first_row + n - 1 of vecs (n x dim) as memories
// with only a vector, in one index_batch (as store_batch does).
void zm_add(void* h, const float* vecs, uint64_t first_row, uint64_t n, uint64_t dim) {
  std::vector<zorvadb::MemoryNode> nodes;
  nodes.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    auto m = zorvadb::MemoryNode::create(zorvadb::AgentId::nil(), zorvadb::MemoryType::Semantic,
                                         "", std::vector<float>(vecs + i * dim, vecs + (i + 1) * dim));
    m.id = row_id(first_row + i);
    nodes.push_back(std::move(m));
  }
  managed(h)->mgr.index_batch(nodes);
}

// Sets the row groups: row r (of n) belongs to group_of[r] (< groups), or
// to none when negative.
void zm_set_groups(void* h, const int32_t* group_of, uint64_t n, uint64_t groups) {
  Managed& m = *managed(h);
  m.groups.assign(groups, {});
  m.lists.assign(groups, {});
  for (uint64_t r = 0; r < n; ++r) {
    if (group_of[r] < 0) continue;
    m.groups[static_cast<size_t>(group_of[r])].insert(row_id(r));
    m.lists[static_cast<size_t>(group_of[r])].push_back(row_id(r));
  }
}

// The k nearest of the group's rows to q. mode 0: the manager's hybrid
// search with the group as its allowed ids (rows by fused score, dists the
// scores); 1: an exact scan of the group's set; 2: the filtered graph walk
// with group membership as its test; 3: no filter; 4: mode 0 with the
// group's list beside its set; 5: an exact scan of the list. Returns the
// number of hits.
int64_t zm_search_group(void* h, const float* q, uint64_t dim, uint64_t k, uint64_t group,
                        int mode, int32_t* rows, float* dists) {
  const Managed& m = *managed(h);
  const std::span<const float> query(q, dim);
  const zorvadb::index::IdSet& set = m.groups[group];
  std::vector<std::pair<MemoryId, float>> hits;
  switch (mode) {
    case 0: {
      const zorvadb::index::AllowedIds allowed{&set, {}};
      hits = m.mgr.hybrid_search_with_query_mode(query, std::nullopt, std::nullopt, false,
                                                 std::nullopt, k, std::nullopt, &allowed);
      break;
    }
    case 4: {
      const zorvadb::index::AllowedIds allowed{&set, {}, m.lists[group]};
      hits = m.mgr.hybrid_search_with_query_mode(query, std::nullopt, std::nullopt, false,
                                                 std::nullopt, k, std::nullopt, &allowed);
      break;
    }
    case 5:
      hits = m.mgr.hnsw().search_listed(query, k, m.lists[group]);
      break;
    case 1: hits = m.mgr.hnsw().search_filtered(query, k, set); break;
    case 2:
      hits = m.mgr.hnsw().search_where(query, k,
                                       [&](const MemoryId& id) { return set.contains(id); });
      break;
    default: hits = m.mgr.hnsw().search(query, k); break;
  }
  fill(hits, k, rows, dists);
  return static_cast<int64_t>(hits.size());
}

// The exact-scan limit the manager applies to a candidate set.
uint64_t zm_exact_scan_limit(void* h) {
  return zorvadb::index::exact_scan_limit(managed(h)->mgr.hnsw().len());
}

}  // extern "C"
