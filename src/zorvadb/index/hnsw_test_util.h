// Helpers the HNSW tests share (hnsw_test.cc, hnsw_kernels_test.cc).
#pragma once

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "zorvadb/index/hnsw.h"

namespace zorvadb::index::hnsw_test {

inline std::vector<float> random_vector(std::mt19937_64& rng, size_t dim, float lo = -1,
                                        float hi = 1) {
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(dim);
  for (float& x : v) x = u(rng);
  return v;
}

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

}  // namespace zorvadb::index::hnsw_test
