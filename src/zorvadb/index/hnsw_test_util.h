// Helpers the HNSW tests share (hnsw_test.cc, hnsw_kernels_test.cc,
// hnsw_filtered_test.cc).
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zorvadb/index/hnsw.h"

namespace zorvadb::index::hnsw_test {

// Advances the caller's generator, so successive calls give different vectors while a fixed seed
// repeats the whole sequence. Values lie in [lo, hi).
inline std::vector<float> random_vector(std::mt19937_64& rng, size_t dim, float lo = -1,
                                        float hi = 1) {
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(dim);
  for (float& x : v) x = u(rng);
  return v;
}

// Lets tests compare floats exactly: 0.0f and -0.0f differ here, and a NaN equals itself.
inline uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// The code kernels this CPU runs, the portable one first.
inline std::vector<CodeKernel> code_kernels_here() {
  std::vector<CodeKernel> out;
  for (const CodeKernel k : {CodeKernel::kPortable, CodeKernel::kAvx2, CodeKernel::kAvx512Bw,
                             CodeKernel::kAvx512Vnni}) {
    if (code_kernel_available(k)) out.push_back(k);
  }
  return out;
}

// The config must be one that HnswIndex::create accepts.
inline std::unique_ptr<HnswIndex> make_index(HnswConfig config = {}) {
  auto r = HnswIndex::create(config);
  EXPECT_TRUE(r.has_value());
  return std::move(r).value();
}

// One generator feeds all the vectors, so with the same seed and dim a smaller n gives a prefix of
// a larger one.
inline std::vector<std::vector<float>> random_data(size_t n, size_t dim, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::vector<float>> out;
  for (size_t i = 0; i < n; ++i) out.push_back(random_vector(rng, dim));
  return out;
}

// Each point is one of 50 random centres plus Gaussian noise; n = 1000 puts about 20 points around
// each.
inline std::vector<std::vector<float>> clustered_data(size_t n, size_t dim, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> noise(0, 0.15f);
  std::vector<std::vector<float>> centres;
  for (int c = 0; c < 50; ++c) centres.push_back(random_vector(rng, dim));
  std::vector<std::vector<float>> out;
  for (size_t i = 0; i < n; ++i) {
    // A copy, so the noise does not move the centre for later points.
    auto v = centres[rng() % centres.size()];
    for (float& x : v) x += noise(rng);
    out.push_back(std::move(v));
  }
  return out;
}

// Parallel lists: ids[i] names data[i].
struct Batch {
  std::vector<MemoryId> ids;
  std::vector<std::vector<float>> data;
  // The spans borrow from data and hold only while it is alive and unchanged.
  std::vector<std::span<const float>> spans() const {
    return {data.begin(), data.end()};
  }
};

inline Batch make_batch(std::vector<std::vector<float>> data) {
  Batch b;
  for (size_t i = 0; i < data.size(); ++i) b.ids.push_back(MemoryId::generate());
  // Moved last, since the loop above reads data.size().
  b.data = std::move(data);
  return b;
}

// A failed ASSERT returns from this function only; the calling test runs on.
inline void insert_all(HnswIndex& idx, const Batch& b, size_t threads) {
  const auto results = idx.insert_batch(b.ids, b.spans(), threads);
  ASSERT_EQ(results.size(), b.ids.size());
  for (const auto& r : results) ASSERT_TRUE(r.has_value()) << r.error().to_string();
}

// Three threads that each run 300 searches of 16-float random vectors,
// search(idx, query, 5) (by default HnswIndex::search), every one of which
// must find 5 nodes.
template <class Search>
std::vector<std::thread> start_searchers(HnswIndex& idx, Search search) {
  // The caller must join these threads before idx is destroyed.
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    // search and t are copied because the threads outlive this call.
    readers.emplace_back([&idx, search, t] {
      std::mt19937_64 r(100 + t);
      for (int i = 0; i < 300; ++i) {
        // The temporary query vector lives until search returns, so a span over it is valid
        // throughout.
        auto hits = search(idx, random_vector(r, 16), 5);
        EXPECT_EQ(hits.size(), 5u);
      }
    });
  }
  return readers;
}
inline std::vector<std::thread> start_searchers(HnswIndex& idx) {
  return start_searchers(idx, [](const HnswIndex& i, std::span<const float> q, size_t k) {
    return i.search(q, k);
  });
}

}  // namespace zorvadb::index::hnsw_test
