// BertModel: a BERT encoder (embeddings, N transformer layers) in 32-bit
// floats on the CPU, with weights viewed from a memory-mapped safetensors
// file.
//
// Arithmetic: element-wise work on Eigen arrays. On a CPU with AVX-512 or
// AVX2 and FMA the matrix products run on the kernels of dense.h over
// weights packed at load (the same bits from either kernel), and the steps
// of a forward pass (products by row tile and column panel, attention by
// sequence and head, normalisation by row) are shared by the threads the
// caller asks for, started by the pass and joined before it returns.
// Elsewhere they go to OpenBLAS's sgemm (its worker pool is the
// process-wide one). Embeddings are (word + token type) + position, then
// LayerNorm; each layer is self-attention (softmax over attended keys
// only, scaled by 1/sqrt(head size)), output dense + residual + LayerNorm,
// intermediate dense + activation, output dense + residual + LayerNorm.
//
// Positions after a sequence's last attended token are not computed: no
// key attends to them and no pooling reads them (their mask is 0), so the
// hidden states of the attended positions are those of the full padded
// forward pass. Leading padding (left-padded input) is kept and masked.
//
// Thread safety: immutable after load; forward may run on several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvadb/embedding/local/dense.h"
#include "zorvadb/embedding/local/safetensors.h"
#include "zorvadb/util/result.h"

namespace zorvadb::embedding::local {

enum class HiddenAct { kGelu, kGeluApprox, kRelu };

struct BertConfig {
  uint64_t vocab_size = 30522;
  uint64_t hidden_size = 768;
  uint64_t num_hidden_layers = 12;
  uint64_t num_attention_heads = 12;
  uint64_t intermediate_size = 3072;
  HiddenAct hidden_act = HiddenAct::kGelu;
  uint64_t max_position_embeddings = 512;
  uint64_t type_vocab_size = 2;
  double layer_norm_eps = 1e-12;
  std::string model_type;

  // Reads config.json; unknown keys are ignored, missing ones take the
  // defaults above. Refuses a hidden size that the heads do not divide, an
  // activation other than gelu/gelu_new/gelu_pytorch_tanh/relu and a
  // position embedding type other than "absolute".
  static Result<BertConfig, std::string> from_json(std::string_view text);
};

// Hidden states of the computed positions: sequence s has rows
// [offset[s], offset[s] + length[s]) of `states` (hidden_size floats each),
// position p of the sequence in row offset[s] + p.
struct BertOutput {
  size_t hidden_size = 0;
  std::vector<size_t> offset, length;
  std::vector<float> states;
};

// Which arithmetic a model runs: kBest the packed kernel of dense.h that
// dense_kernel_in_use() names, or Eigen/OpenBLAS where the CPU has none;
// kPortable always Eigen/OpenBLAS; kAvx2 and kAvx512 that packed kernel,
// for tests and benchmarks that compare kernels (load fails where the CPU
// cannot run it).
enum class Kernels { kBest, kPortable, kAvx2, kAvx512 };

class BertModel {
 public:
  // Takes every weight from the file, checked against the configuration's
  // shapes; names with or without the "{model_type}." prefix are accepted.
  // With the packed kernels the dense weights are packed into a copy
  // (4 bytes per weight: about 42 MB for all-MiniLM-L6-v2).
  static Result<BertModel, std::string> load(std::shared_ptr<const SafeTensors> weights,
                                             const BertConfig& config,
                                             Kernels kernels = Kernels::kBest);

  // n sequences of length len, row-major. Checks first: the three inputs
  // have n * len values, len <= max_position_embeddings, ids < vocab_size,
  // type ids < type_vocab_size, mask values 0 or 1. With the packed
  // kernels the pass runs on `threads` threads (at least 1) and its result
  // does not depend on their number; otherwise `threads` is unused and
  // OpenBLAS runs as configured.
  Result<BertOutput, std::string> forward(std::span<const uint32_t> ids,
                                          std::span<const uint32_t> type_ids,
                                          std::span<const uint32_t> mask, size_t n, size_t len,
                                          size_t threads = 1) const;

  const BertConfig& config() const { return config_; }
  // Whether forward runs on the packed kernels, and on which.
  bool packed() const { return !packed_.empty(); }
  DenseKernel kernel() const { return kernel_; }

  struct Layer {
    std::vector<float> qkv_w, qkv_b;  // fused [3H, H] and [3H]
    F32Tensor attn_out_w, attn_out_b, attn_ln_w, attn_ln_b;
    F32Tensor inter_w, inter_b, out_w, out_b, out_ln_w, out_ln_b;
  };
  struct PackedLayer {
    PackedWeights qkv, attn_out, inter, out;
  };

 private:
  BertConfig config_;
  std::shared_ptr<const SafeTensors> weights_;
  F32Tensor word_, position_, token_type_, emb_ln_w_, emb_ln_b_;
  std::vector<Layer> layers_;
  std::vector<PackedLayer> packed_;  // one per layer with the packed kernels, else empty
  DenseKernel kernel_ = DenseKernel::kPortable;

  void run_layers_blas(float* x, const BertOutput& out, std::span<const uint32_t> mask,
                       size_t len) const;
  void run_layers_packed(float* x, const BertOutput& out, std::span<const uint32_t> mask,
                         size_t len, size_t threads) const;
};

}  // namespace zorvadb::embedding::local
