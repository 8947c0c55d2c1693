#include "zorvadb/embedding/local/bert.h"

#include <cblas.h>

#include <immintrin.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include <Eigen/Core>
#include <unsupported/Eigen/SpecialFunctions>
#include <fmt/format.h>

#include "zorvadb/util/json_reader.h"

namespace zorvadb::embedding::local {

namespace {

using RowMat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using MapMat = Eigen::Map<RowMat>;
using ConstVec = Eigen::Map<const Eigen::RowVectorXf>;

// Y[rows x out] = X[rows x in] * W^T, W stored [out x in] (the Linear layout).
void linear(const float* x, size_t rows, size_t in, const float* w, const float* b, size_t out,
            float* y) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows),
              static_cast<int>(out), static_cast<int>(in), 1.0f, x, static_cast<int>(in), w,
              static_cast<int>(in), 0.0f, y, static_cast<int>(out));
  MapMat ym(y, static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(out));
  ym.rowwise() += ConstVec(b, static_cast<Eigen::Index>(out));
}

void layer_norm(float* x, size_t rows, size_t h, const float* g, const float* b, float eps) {
  const ConstVec gv(g, static_cast<Eigen::Index>(h)), bv(b, static_cast<Eigen::Index>(h));
  for (size_t r = 0; r < rows; ++r) {
    Eigen::Map<Eigen::RowVectorXf> row(x + r * h, static_cast<Eigen::Index>(h));
    const float mean = row.sum() / static_cast<float>(h);
    row.array() -= mean;
    const float var = row.squaredNorm() / static_cast<float>(h);
    const float inv = 1.0f / std::sqrt(var + eps);
    row = (row.array() * inv * gv.array() + bv.array()).matrix();
  }
}

void activate(float* x, size_t n, HiddenAct act) {
  switch (act) {
    case HiddenAct::kGelu: {
      // Eigen's vectorised erf (within a few ulp of libm's); this is the
      // widest element-wise step of the encoder.
      Eigen::Map<Eigen::ArrayXf> a(x, static_cast<Eigen::Index>(n));
      a = 0.5f * a * (1.0f + (a * 0.70710678118654752f).erf());
      break;
    }
    case HiddenAct::kGeluApprox:
      for (size_t i = 0; i < n; ++i) {
        const float v = x[i];
        x[i] = 0.5f * v * (1.0f + std::tanh(0.7978845608028654f * (v + 0.044715f * v * v * v)));
      }
      break;
    case HiddenAct::kRelu:
      for (size_t i = 0; i < n; ++i) x[i] = std::max(x[i], 0.0f);
      break;
  }
}


// Scaled softmax of one row of attention scores over the attended keys
// (mask 1); masked keys get 0.
void softmax_row(float* row, size_t l, const uint32_t* m, float scale) {
  float mx = -std::numeric_limits<float>::infinity();
  for (size_t j = 0; j < l; ++j) {
    row[j] = row[j] * scale;
    if (m[j] != 0) mx = std::max(mx, row[j]);
  }
  float sum = 0.0f;
  for (size_t j = 0; j < l; ++j) {
    row[j] = m[j] != 0 ? std::exp(row[j] - mx) : 0.0f;
    sum += row[j];
  }
  for (size_t j = 0; j < l; ++j) row[j] = row[j] / sum;
}

// Waits for `a` to differ from `old`: spins briefly (the steps of a pass are
// short), yields a few times (another thread of the pass may be waiting for
// this core), then sleeps on the futex.
uint32_t await_change(const std::atomic<uint32_t>& a, uint32_t old) {
  for (int i = 0; i < 4000; ++i) {
    const uint32_t v = a.load(std::memory_order_acquire);
    if (v != old) return v;
    _mm_pause();
    if (i % 1000 == 999) std::this_thread::yield();
  }
  for (;;) {
    a.wait(old, std::memory_order_acquire);
    const uint32_t v = a.load(std::memory_order_acquire);
    if (v != old) return v;
  }
}

// The threads sharing one forward pass: started by the pass, joined when it
// ends. run(units, grain, f) calls f(begin, end) over blocks of `grain`
// units of [0, units), each block claimed by whichever member is free (the
// caller is one), and returns when all are done. Members take blocks as
// they come, so one that starts late or loses its core for a while holds
// up no more than the block it holds; if the system refuses a thread, the
// team is smaller. Threads start one another as a tree so the caller pays
// for one start before it works.
class Team {
 public:
  explicit Team(size_t size) : members_(size) {
    if (size < 2) return;
    // The members' stacks, each above a guard page, in one mapping the team
    // owns: a thread on a stack of its own exits without handing its stack
    // back to the kernel, which is most of what ending a thread costs.
    stacks_len_ = (size - 1) * (kStack + kGuard);
    void* m = mmap(nullptr, stacks_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
      members_.resize(1);
      return;
    }
    stacks_ = static_cast<char*>(m);
    spawn(0, size);
  }
  ~Team() {
    // Every start has been tried (a member counts its own subtree when its
    // start fails) before the slots are read.
    for (size_t t = tried_.load(std::memory_order_acquire); t + 1 < members_.size();
         t = tried_.load(std::memory_order_acquire))
      await_change(tried_, t);
    stop_.store(true, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    for (auto& m : members_)
      if (m.started) pthread_join(m.thread, nullptr);
    if (stacks_ != nullptr) munmap(stacks_, stacks_len_);
  }
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  template <class F>
  void run(size_t units, size_t grain, F&& f) {
    if (units == 0) return;
    grain = std::max<size_t>(grain, 1);
    // The claim counter has 24 bits; coarser blocks for a huge step.
    grain = std::max(grain, (units + kMaxBlocks - 1) / kMaxBlocks);
    const uint64_t blocks = (units + grain - 1) / grain;
    using Fn = std::remove_reference_t<F>;
    fn_ = [](void* ctx, size_t b, size_t e) { (*static_cast<Fn*>(ctx))(b, e); };
    ctx_ = &f;
    units_ = units;
    grain_ = grain;
    done_.store(0, std::memory_order_relaxed);
    const uint64_t step = (++step_ & 0xffff) << 48;
    claim_.store(step | blocks << 24, std::memory_order_release);
    if (members_.size() > 1) {
      generation_.fetch_add(1, std::memory_order_release);
      generation_.notify_all();
    }
    drain();
    for (uint32_t d = done_.load(std::memory_order_acquire); d != blocks;
         d = done_.load(std::memory_order_acquire))
      await_change(done_, d);
  }

 private:
  static constexpr uint64_t kMask = (uint64_t{1} << 24) - 1;
  static constexpr size_t kMaxBlocks = size_t{1} << 22;

  // Starts the members [lo + 1, hi) below member lo: each child takes the
  // upper part of what is left and starts its own share. All are joined by
  // the team's owner.
  void spawn(size_t lo, size_t hi) {
    while (hi - lo > 1) {
      const size_t mid = lo == 0 ? 1 : lo + (hi - lo + 1) / 2;
      Member& c = members_[mid];
      c.team = this;
      c.lo = mid;
      c.hi = hi;
      pthread_attr_t attr;
      if (pthread_attr_init(&attr) == 0) {
        c.own_stack = pthread_attr_setstack(&attr, stacks_ + (mid - 1) * (kStack + kGuard) + kGuard, kStack) == 0 &&
                      pthread_create(&c.thread, &attr, &Team::entry, &c) == 0;
        pthread_attr_destroy(&attr);
      }
      // The thread's own data lives at the top of its stack: where it does
      // not fit (a large static TLS), a stack of the default size.
      c.started = c.own_stack || pthread_create(&c.thread, nullptr, &Team::entry, &c) == 0;
      // A started child counts the rest of its share itself.
      const uint32_t started = c.started ? 1 : static_cast<uint32_t>(hi - mid);
      if (tried_.fetch_add(started, std::memory_order_acq_rel) + started + 1 == members_.size())
        tried_.notify_one();
      hi = mid;
    }
  }
  // Claims blocks of the current step until none is left. A claim made after
  // the step's last block is an index past its count and runs nothing.
  void drain() {
    for (;;) {
      const uint64_t c = claim_.fetch_add(1, std::memory_order_acq_rel);
      const uint64_t blocks = (c >> 24) & kMask, i = c & kMask;
      if (i >= blocks) return;
      // The step cannot end before this block is counted, so its
      // description stays as published.
      const size_t b = i * grain_, e = std::min(units_, b + grain_);
      fn_(ctx_, b, e);
      if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == blocks) done_.notify_one();
    }
  }
  void work(size_t lo, size_t hi) {
    spawn(lo, hi);
    uint32_t seen = 0;
    for (;;) {
      drain();
      seen = await_change(generation_, seen);
      if (stop_.load(std::memory_order_relaxed)) return;
    }
  }

  static void* entry(void* arg) {
    auto* m = static_cast<Member*>(arg);
    // Each member fences its own stack, off the owner's path.
    if (m->own_stack) mprotect(m->team->stacks_ + (m->lo - 1) * (kStack + kGuard), kGuard, PROT_NONE);
    m->team->work(m->lo, m->hi);
    return nullptr;
  }

  // Worker stacks: the steps keep their buffers on the heap.
  static constexpr size_t kStack = size_t{256} << 10, kGuard = size_t{4} << 10;
  struct Member {
    Team* team = nullptr;
    size_t lo = 0, hi = 0;
    pthread_t thread{};
    bool started = false, own_stack = false;
  };
  std::vector<Member> members_;  // member 0 is the owner
  char* stacks_ = nullptr;
  size_t stacks_len_ = 0;
  void (*fn_)(void*, size_t, size_t) = nullptr;
  void* ctx_ = nullptr;
  size_t units_ = 0, grain_ = 1;
  uint64_t step_ = 0;
  // Step number (16 bits), block count (24) and next block to claim (24).
  std::atomic<uint64_t> claim_{0};
  std::atomic<uint32_t> generation_{0}, done_{0}, tried_{0};
  std::atomic<bool> stop_{false};
};

}  // namespace

Result<BertConfig, std::string> BertConfig::from_json(std::string_view text) {
  auto tree = util::parse_json(text);
  if (!tree.ok()) return Err(tree.error().to_string());
  if (tree->kind != util::JsonKind::kObject) return Err(std::string("config is not a JSON object"));
  BertConfig c;
  std::string act = "gelu", pos = "absolute";
  for (const auto& m : tree->members) {
    const auto& v = m.value;
    auto uint = [&](uint64_t* out) -> Result<void, std::string> {
      if (v.kind != util::JsonKind::kUInt || v.u == 0)
        return Err(fmt::format("`{}` must be a positive integer", m.key));
      *out = v.u;
      return {};
    };
    if (m.key == "vocab_size") ZORVA_TRY(uint(&c.vocab_size));
    else if (m.key == "hidden_size") ZORVA_TRY(uint(&c.hidden_size));
    else if (m.key == "num_hidden_layers") ZORVA_TRY(uint(&c.num_hidden_layers));
    else if (m.key == "num_attention_heads") ZORVA_TRY(uint(&c.num_attention_heads));
    else if (m.key == "intermediate_size") ZORVA_TRY(uint(&c.intermediate_size));
    else if (m.key == "max_position_embeddings") ZORVA_TRY(uint(&c.max_position_embeddings));
    else if (m.key == "type_vocab_size") ZORVA_TRY(uint(&c.type_vocab_size));
    else if (m.key == "layer_norm_eps") {
      if (v.kind == util::JsonKind::kFloat) c.layer_norm_eps = v.d;
      else if (v.kind == util::JsonKind::kUInt) c.layer_norm_eps = static_cast<double>(v.u);
      else return Err(std::string("`layer_norm_eps` must be a number"));
    } else if (m.key == "hidden_act" || m.key == "position_embedding_type" || m.key == "model_type") {
      if (v.kind != util::JsonKind::kString) return Err(fmt::format("`{}` must be a string", m.key));
      (m.key == "hidden_act" ? act : m.key == "model_type" ? c.model_type : pos) = v.s;
    }
  }
  if (act == "gelu") c.hidden_act = HiddenAct::kGelu;
  else if (act == "gelu_new" || act == "gelu_pytorch_tanh") c.hidden_act = HiddenAct::kGeluApprox;
  else if (act == "relu") c.hidden_act = HiddenAct::kRelu;
  else return Err(fmt::format("unsupported hidden_act `{}`", act));
  if (pos != "absolute") return Err(fmt::format("unsupported position_embedding_type `{}`", pos));
  if (c.hidden_size % c.num_attention_heads != 0)
    return Err(fmt::format("hidden_size {} is not a multiple of num_attention_heads {}",
                           c.hidden_size, c.num_attention_heads));
  return c;
}

Result<BertModel, std::string> BertModel::load(std::shared_ptr<const SafeTensors> weights,
                                               const BertConfig& config, Kernels kernels) {
  BertModel m;
  m.config_ = config;
  bool pack = true;
  switch (kernels) {
    case Kernels::kBest:
      m.kernel_ = dense_kernel_in_use();
      pack = m.kernel_ != DenseKernel::kPortable;
      break;
    case Kernels::kPortable: pack = false; break;
    case Kernels::kAvx2: m.kernel_ = DenseKernel::kAvx2; break;
    case Kernels::kAvx512: m.kernel_ = DenseKernel::kAvx512; break;
  }
  if (pack && !dense_kernel_available(m.kernel_))
    return Err(std::string("the requested kernels need instructions this CPU lacks"));
  const uint64_t H = config.hidden_size, I = config.intermediate_size;
  std::string prefix;
  if (weights->find("embeddings.word_embeddings.weight") == nullptr && !config.model_type.empty())
    prefix = config.model_type + ".";
  auto get = [&](const std::string& name, std::vector<uint64_t> shape) {
    return weights->f32(prefix + name, shape);
  };
  // LayerNorm weights are called weight/bias or, in older files, gamma/beta.
  auto get_ln = [&](const std::string& base, bool weight) -> Result<F32Tensor, std::string> {
    const std::string a = base + (weight ? ".weight" : ".bias");
    if (weights->find(prefix + a) != nullptr) return get(a, {H});
    return get(base + (weight ? ".gamma" : ".beta"), {H});
  };
  ZORVA_ASSIGN_OR_RETURN(m.word_, get("embeddings.word_embeddings.weight", {config.vocab_size, H}));
  ZORVA_ASSIGN_OR_RETURN(m.position_, get("embeddings.position_embeddings.weight",
                                          {config.max_position_embeddings, H}));
  ZORVA_ASSIGN_OR_RETURN(m.token_type_, get("embeddings.token_type_embeddings.weight",
                                            {config.type_vocab_size, H}));
  ZORVA_ASSIGN_OR_RETURN(m.emb_ln_w_, get_ln("embeddings.LayerNorm", true));
  ZORVA_ASSIGN_OR_RETURN(m.emb_ln_b_, get_ln("embeddings.LayerNorm", false));
  for (uint64_t i = 0; i < config.num_hidden_layers; ++i) {
    const std::string p = fmt::format("encoder.layer.{}.", i);
    Layer l;
    l.qkv_w.resize(3 * H * H);
    l.qkv_b.resize(3 * H);
    const char* parts[] = {"query", "key", "value"};
    for (int k = 0; k < 3; ++k) {
      ZORVA_ASSIGN_OR_RETURN(F32Tensor w, get(p + "attention.self." + parts[k] + ".weight", {H, H}));
      ZORVA_ASSIGN_OR_RETURN(F32Tensor b, get(p + "attention.self." + parts[k] + ".bias", {H}));
      std::memcpy(l.qkv_w.data() + k * H * H, w.data, H * H * sizeof(float));
      std::memcpy(l.qkv_b.data() + k * H, b.data, H * sizeof(float));
    }
    ZORVA_ASSIGN_OR_RETURN(l.attn_out_w, get(p + "attention.output.dense.weight", {H, H}));
    ZORVA_ASSIGN_OR_RETURN(l.attn_out_b, get(p + "attention.output.dense.bias", {H}));
    ZORVA_ASSIGN_OR_RETURN(l.attn_ln_w, get_ln(p + "attention.output.LayerNorm", true));
    ZORVA_ASSIGN_OR_RETURN(l.attn_ln_b, get_ln(p + "attention.output.LayerNorm", false));
    ZORVA_ASSIGN_OR_RETURN(l.inter_w, get(p + "intermediate.dense.weight", {I, H}));
    ZORVA_ASSIGN_OR_RETURN(l.inter_b, get(p + "intermediate.dense.bias", {I}));
    ZORVA_ASSIGN_OR_RETURN(l.out_w, get(p + "output.dense.weight", {H, I}));
    ZORVA_ASSIGN_OR_RETURN(l.out_b, get(p + "output.dense.bias", {H}));
    ZORVA_ASSIGN_OR_RETURN(l.out_ln_w, get_ln(p + "output.LayerNorm", true));
    ZORVA_ASSIGN_OR_RETURN(l.out_ln_b, get_ln(p + "output.LayerNorm", false));
    if (pack) {
      m.packed_.push_back({pack_weights(l.qkv_w.data(), 3 * H, H),
                           pack_weights(l.attn_out_w.data, H, H),
                           pack_weights(l.inter_w.data, I, H), pack_weights(l.out_w.data, H, I)});
      l.qkv_w = {};  // only the packed copy is read
    }
    m.layers_.push_back(std::move(l));
  }
  m.weights_ = std::move(weights);
  return m;
}

Result<BertOutput, std::string> BertModel::forward(std::span<const uint32_t> ids,
                                                   std::span<const uint32_t> type_ids,
                                                   std::span<const uint32_t> mask, size_t n,
                                                   size_t len, size_t threads) const {
  const size_t H = config_.hidden_size;
  if (n != 0 && len > SIZE_MAX / n) return Err(std::string("batch too large"));
  if (ids.size() != n * len || type_ids.size() != n * len || mask.size() != n * len)
    return Err(fmt::format("expected {} x {} ids, type ids and mask values, got {}, {} and {}", n,
                           len, ids.size(), type_ids.size(), mask.size()));
  if (len > config_.max_position_embeddings)
    return Err(fmt::format("sequence length {} exceeds max_position_embeddings {}", len,
                           config_.max_position_embeddings));
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] >= config_.vocab_size)
      return Err(fmt::format("token id {} out of range for a vocabulary of {}", ids[i], config_.vocab_size));
    if (type_ids[i] >= config_.type_vocab_size)
      return Err(fmt::format("type id {} out of range for {} token types", type_ids[i],
                             config_.type_vocab_size));
    if (mask[i] > 1) return Err(fmt::format("attention mask value {} is not 0 or 1", mask[i]));
  }

  BertOutput out;
  out.hidden_size = H;
  size_t total = 0;
  for (size_t s = 0; s < n; ++s) {
    size_t l = 0;
    for (size_t p = len; p > 0; --p)
      if (mask[s * len + p - 1] != 0) {
        l = p;
        break;
      }
    out.offset.push_back(total);
    out.length.push_back(l);
    total += l;
  }
  out.states.assign(total * H, 0.0f);
  if (total == 0) return out;

  float* x = out.states.data();
  for (size_t s = 0; s < n; ++s) {
    for (size_t p = 0; p < out.length[s]; ++p) {
      const size_t k = s * len + p;
      float* row = x + (out.offset[s] + p) * H;
      const float* w = word_.data + static_cast<size_t>(ids[k]) * H;
      const float* t = token_type_.data + static_cast<size_t>(type_ids[k]) * H;
      const float* pe = position_.data + p * H;
      for (size_t j = 0; j < H; ++j) row[j] = (w[j] + t[j]) + pe[j];
    }
  }
  const float eps = static_cast<float>(config_.layer_norm_eps);
  layer_norm(x, total, H, emb_ln_w_.data, emb_ln_b_.data, eps);

  if (packed()) run_layers_packed(x, out, mask, len, std::max<size_t>(threads, 1));
  else run_layers_blas(x, out, mask, len);
  return out;
}

void BertModel::run_layers_blas(float* x, const BertOutput& out, std::span<const uint32_t> mask,
                                size_t len) const {
  const size_t H = config_.hidden_size, I = config_.intermediate_size;
  const size_t heads = config_.num_attention_heads, d = H / heads;
  const size_t n = out.length.size(), total = out.states.size() / H;
  const float eps = static_cast<float>(config_.layer_norm_eps);
  std::vector<float> qkv(total * 3 * H), ctx(total * H), tmp(total * H), inter(total * I);
  size_t max_len = 0;
  for (size_t l : out.length) max_len = std::max(max_len, l);
  std::vector<float> scores(max_len * max_len);
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));

  for (const Layer& layer : layers_) {
    linear(x, total, H, layer.qkv_w.data(), layer.qkv_b.data(), 3 * H, qkv.data());
    for (size_t s = 0; s < n; ++s) {
      const size_t l = out.length[s];
      if (l == 0) continue;
      const uint32_t* m = mask.data() + s * len;
      const float* base = qkv.data() + out.offset[s] * 3 * H;
      for (size_t h = 0; h < heads; ++h) {
        const float* q = base + h * d;
        const float* k = base + H + h * d;
        const float* v = base + 2 * H + h * d;
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(l),
                    static_cast<int>(l), static_cast<int>(d), 1.0f, q, static_cast<int>(3 * H), k,
                    static_cast<int>(3 * H), 0.0f, scores.data(), static_cast<int>(l));
        for (size_t i = 0; i < l; ++i) softmax_row(scores.data() + i * l, l, m, scale);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(l),
                    static_cast<int>(d), static_cast<int>(l), 1.0f, scores.data(),
                    static_cast<int>(l), v, static_cast<int>(3 * H), 0.0f,
                    ctx.data() + out.offset[s] * H + h * d, static_cast<int>(H));
      }
    }
    linear(ctx.data(), total, H, layer.attn_out_w.data, layer.attn_out_b.data, H, tmp.data());
    for (size_t i = 0; i < total * H; ++i) x[i] = tmp[i] + x[i];
    layer_norm(x, total, H, layer.attn_ln_w.data, layer.attn_ln_b.data, eps);
    linear(x, total, H, layer.inter_w.data, layer.inter_b.data, I, inter.data());
    activate(inter.data(), total * I, config_.hidden_act);
    linear(inter.data(), total, I, layer.out_w.data, layer.out_b.data, H, tmp.data());
    for (size_t i = 0; i < total * H; ++i) x[i] = tmp[i] + x[i];
    layer_norm(x, total, H, layer.out_ln_w.data, layer.out_ln_b.data, eps);
  }
}

void BertModel::run_layers_packed(float* x, const BertOutput& out, std::span<const uint32_t> mask,
                                  size_t len, size_t threads) const {
  const size_t H = config_.hidden_size, I = config_.intermediate_size;
  const size_t heads = config_.num_attention_heads, d = H / heads;
  const size_t n = out.length.size(), total = out.states.size() / H;
  const float eps = static_cast<float>(config_.layer_norm_eps);
  std::vector<float> qkv(total * 3 * H), ctx(total * H), inter(total * I);
  size_t max_len = 0;
  for (size_t l : out.length) max_len = std::max(max_len, l);
  const size_t max_padded = (max_len + kPanel - 1) / kPanel * kPanel;
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  Team team(threads);

  // Rows per unit of a product: at most kRowChunk, split evenly, so that a
  // short batch still gives every thread a share of each panel.
  constexpr size_t kRowChunk = 24;
  const size_t chunks = (total + kRowChunk - 1) / kRowChunk;
  const size_t chunk_rows = (total + chunks - 1) / chunks;
  auto dense = [&](const float* a, const PackedWeights& w, const float* bias, float* y,
                   Epilogue epi, bool activated) {
    team.run(w.panels() * chunks, 1, [&](size_t b, size_t e) {
      for (size_t u = b; u < e; ++u) {
        const size_t p = u / chunks, r0 = (u % chunks) * chunk_rows;
        if (r0 >= total) continue;
        const size_t rows = std::min(chunk_rows, total - r0), cols = std::min(kPanel, w.out - p * kPanel);
        float* c = y + r0 * w.out + p * kPanel;
        gemm_panel(kernel_, a + r0 * w.in, w.in, rows, w.panel(p), kPanel, w.in, cols, bias + p * kPanel, c,
                   w.out, epi);
        if (activated && epi != Epilogue::kGelu)
          for (size_t r = 0; r < rows; ++r) activate(c + r * w.out, cols, config_.hidden_act);
      }
    });
  };
  constexpr size_t kNormRows = 8;
  auto normalise = [&](const F32Tensor& g, const F32Tensor& b) {
    team.run(total, kNormRows, [&](size_t r0, size_t r1) { layer_norm(x + r0 * H, r1 - r0, H, g.data, b.data, eps); });
  };
  // One unit per (sequence, head): scores against the head's keys, packed
  // into panels of kPanel keys, softmax, then the weighted sum of values.
  auto attend = [&](size_t b, size_t e) {
    std::vector<float> keys(d * max_padded), scores(max_len * max_padded);
    for (size_t u = b; u < e; ++u) {
      const size_t s = u / heads, h = u % heads, l = out.length[s];
      if (l == 0) continue;
      const size_t lp = (l + kPanel - 1) / kPanel * kPanel;
      const float* base = qkv.data() + out.offset[s] * 3 * H;
      std::fill(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(d * lp), 0.0f);
      for (size_t j = 0; j < l; ++j) {
        const float* k = base + j * 3 * H + H + h * d;
        float* dst = keys.data() + (j / kPanel) * d * kPanel + j % kPanel;
        for (size_t t = 0; t < d; ++t) dst[t * kPanel] = k[t];
      }
      for (size_t p = 0; p * kPanel < l; ++p)
        gemm_panel(kernel_, base + h * d, 3 * H, l, keys.data() + p * d * kPanel, kPanel, d,
                   std::min(kPanel, l - p * kPanel), nullptr, scores.data() + p * kPanel, lp,
                   Epilogue::kStore);
      const uint32_t* m = mask.data() + s * len;
      softmax_rows(kernel_, scores.data(), l, lp, l, m, scale);
      for (size_t p = 0; p * kPanel < d; ++p)
        gemm_panel(kernel_, scores.data(), lp, l, base + 2 * H + h * d + p * kPanel, 3 * H, l,
                   std::min(kPanel, d - p * kPanel), nullptr,
                   ctx.data() + out.offset[s] * H + h * d + p * kPanel, H, Epilogue::kStore);
    }
  };

  for (size_t li = 0; li < layers_.size(); ++li) {
    const Layer& layer = layers_[li];
    const PackedLayer& pl = packed_[li];
    dense(x, pl.qkv, layer.qkv_b.data(), qkv.data(), Epilogue::kStore, false);
    team.run(n * heads, 1, attend);
    dense(ctx.data(), pl.attn_out, layer.attn_out_b.data, x, Epilogue::kAdd, false);
    normalise(layer.attn_ln_w, layer.attn_ln_b);
    dense(x, pl.inter, layer.inter_b.data, inter.data(),
          config_.hidden_act == HiddenAct::kGelu ? Epilogue::kGelu : Epilogue::kStore, true);
    dense(inter.data(), pl.out, layer.out_b.data, x, Epilogue::kAdd, false);
    normalise(layer.out_ln_w, layer.out_ln_b);
  }
}

}  // namespace zorvadb::embedding::local
