// Matrix products and attention softmax of the local encoder on packed
// weights, with one kernel per instruction set (AVX-512, AVX2 with FMA) and
// a portable one that states the arithmetic in plain code.
//
// A weight matrix [out x in] (the Linear layout) is packed once into column
// panels of kPanel outputs, each panel `in` rows of kPanel floats, zero
// padded past `out`. A product runs one panel at a time over tiles of rows
// held in registers. Every output element is one chain of fused
// multiply-adds over k in increasing order, started from its bias (or 0):
// the result of an element never depends on how rows and panels were split
// into tiles or between threads, nor on the kernel. The softmax fixes its
// order too (16 running maxima and sums, key j in lane j mod 16, then a
// fixed tree), so every kernel gives the same bits and a packed pass gives
// the same vectors on every CPU that runs one.
//
// Thread safety: PackedWeights is immutable after packing; gemm_panel
// writes only its own output block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorvadb::embedding::local {

// kPortable is the reference the vector kernels are held to; it is far too
// slow for a forward pass, which on a CPU without a vector kernel goes to
// OpenBLAS instead.
enum class DenseKernel { kPortable, kAvx2, kAvx512 };
// True when this CPU can run the kernel (checked at run time: the library
// is built for the baseline x86-64 instruction set). kPortable: always.
bool dense_kernel_available(DenseKernel kernel);
// The vector kernel a packed pass uses on this CPU: kAvx512, else kAvx2
// (which needs FMA as well), else kPortable, meaning none.
DenseKernel dense_kernel_in_use();

inline constexpr size_t kPanel = 32;

struct PackedWeights {
  size_t in = 0, out = 0;
  std::vector<float> data;  // panels() * in * kPanel floats

  size_t panels() const { return (out + kPanel - 1) / kPanel; }
  const float* panel(size_t p) const { return data.data() + p * in * kPanel; }
};

// w is [out x in], row-major.
PackedWeights pack_weights(const float* w, size_t out, size_t in);

enum class Epilogue {
  kStore,  // c = a*b + bias
  kAdd,    // c = (a*b + bias) + c: a residual added in place
  kGelu,   // c = gelu(a*b + bias), the erf form, same bits as Eigen's portable erf
};

// C[rows x cols] = A[rows x k] * B[k x cols] (+ bias[cols]), then the
// epilogue. A row i at a + i * lda; B row kk at b + kk * ldb, of which the
// first cols (1..kPanel) floats are read; C row i at c + i * ldc. bias may
// be null. Precondition: dense_kernel_available(kernel).
void gemm_panel(DenseKernel kernel, const float* a, size_t lda, size_t rows, const float* b,
                size_t ldb, size_t k, size_t cols, const float* bias, float* c, size_t ldc,
                Epilogue epi);

// Scaled softmax of each of `rows` rows of attention scores (row i at
// s + i * ld, l scores) over the keys whose mask value is not 0; masked keys
// get 0. Within a float's rounding of the exact softmax (a Cephes-style exp,
// 16 partial sums). Precondition: dense_kernel_available(kernel), at least
// one key unmasked.
void softmax_rows(DenseKernel kernel, float* s, size_t rows, size_t ld, size_t l,
                  const uint32_t* mask, float scale);

}  // namespace zorvadb::embedding::local
