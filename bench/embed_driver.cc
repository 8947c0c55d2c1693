// Drives the embedding providers for bench/embed_bench.py.
//
//   embed_driver CACHE_DIR TEXTS_FILE THREADS BATCH ROUNDS OUT_VECTORS [KERNELS]
//   embed_driver --hash TEXTS_FILE DIMS ROUNDS OUT_VECTORS KERNEL
//   embed_driver --kernels
//
// The first form loads the local model from CACHE_DIR (timed) on KERNELS
// (best, the default, as users get it; portable, the Eigen/OpenBLAS pass;
// avx2; avx512), sets OpenBLAS to THREADS threads (the cap of the model's
// own thread choice), encodes the texts of TEXTS_FILE (one per line) in
// batches of BATCH, ROUNDS times after one warm-up round, and prints one
// JSON line with the load time and the throughput. The second hashes the
// texts with the hash embedder's KERNEL (portable, avx2, avx512) into DIMS
// dimensions and prints the time per text. The vectors of the last round go
// to OUT_VECTORS as little-endian f32, for the script's agreement checks.
// The third prints the kernels this CPU has.
#include <cblas.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "zorvadb/embedding/hash_provider.h"
#include "zorvadb/embedding/local/local_provider.h"

using zorvadb::embedding::HashEmbeddingProvider;
using zorvadb::embedding::HashKernel;
using zorvadb::embedding::LocalEmbeddingProvider;
namespace local = zorvadb::embedding::local;

namespace {

std::vector<std::string> read_lines(const char* path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void write_vectors(const char* path, const std::vector<std::vector<float>>& vectors) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& v : vectors)
    out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::optional<HashKernel> hash_kernel(const std::string& name) {
  if (name == "portable") return HashKernel::kPortable;
  if (name == "avx2") return HashKernel::kAvx2;
  if (name == "avx512") return HashKernel::kAvx512;
  return std::nullopt;
}

std::optional<local::Kernels> model_kernels(const std::string& name) {
  if (name == "best") return local::Kernels::kBest;
  if (name == "portable") return local::Kernels::kPortable;
  if (name == "avx2") return local::Kernels::kAvx2;
  if (name == "avx512") return local::Kernels::kAvx512;
  return std::nullopt;
}

int print_kernels() {
  std::string dense, hash;
  const char* names[] = {"avx2", "avx512"};
  const local::DenseKernel dk[] = {local::DenseKernel::kAvx2, local::DenseKernel::kAvx512};
  const HashKernel hk[] = {HashKernel::kAvx2, HashKernel::kAvx512};
  for (int i = 0; i < 2; ++i) {
    if (local::dense_kernel_available(dk[i])) dense += std::string(", \"") + names[i] + "\"";
    if (zorvadb::embedding::hash_kernel_available(hk[i])) hash += std::string(", \"") + names[i] + "\"";
  }
  std::printf("{\"model\": [\"portable\"%s], \"hash\": [\"portable\"%s]}\n", dense.c_str(), hash.c_str());
  return 0;
}

int run_hash(char** argv) {
  const std::vector<std::string> lines = read_lines(argv[2]);
  const size_t dims = std::stoul(argv[3]);
  const int rounds = std::stoi(argv[4]);
  const auto kernel = hash_kernel(argv[6]);
  if (!kernel || !zorvadb::embedding::hash_kernel_available(*kernel)) {
    std::fprintf(stderr, "hash kernel %s is not available\n", argv[6]);
    return 2;
  }
  const HashEmbeddingProvider p(dims);
  std::vector<std::vector<float>> last;
  auto run = [&] {
    last.clear();
    for (const auto& t : lines) last.push_back(p.compute_embedding_with(*kernel, t));
  };
  run();
  const auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) run();
  const double s = seconds_since(t0);
  write_vectors(argv[5], last);
  std::printf("{\"us_per_text\": %.3f}\n", s * 1e6 / static_cast<double>(lines.size() * rounds));
  return 0;
}

int run_model(int argc, char** argv) {
  const int threads = std::stoi(argv[3]);
  const size_t batch = std::stoul(argv[4]);
  const int rounds = std::stoi(argv[5]);
  const auto kernels = model_kernels(argc > 7 ? argv[7] : "best");
  if (!kernels) {
    std::fprintf(stderr, "unknown kernels %s\n", argv[7]);
    return 2;
  }
  openblas_set_num_threads(threads);

  const std::vector<std::string> lines = read_lines(argv[2]);
  std::vector<std::string_view> texts(lines.begin(), lines.end());

  const auto t0 = std::chrono::steady_clock::now();
  auto provider = LocalEmbeddingProvider::with_cache_dir(argv[1], {}, *kernels);
  const double load_s = seconds_since(t0);
  if (!provider.ok()) {
    std::fprintf(stderr, "%s\n", provider.error().to_string().c_str());
    return 1;
  }

  std::vector<std::vector<float>> last;
  auto run = [&]() -> bool {
    last.clear();
    for (size_t i = 0; i < texts.size(); i += batch) {
      const size_t n = std::min(batch, texts.size() - i);
      auto v = (*provider)->embed_batch(std::span(texts).subspan(i, n));
      if (!v.ok()) {
        std::fprintf(stderr, "%s\n", v.error().to_string().c_str());
        return false;
      }
      for (auto& e : *v) last.push_back(std::move(e));
    }
    return true;
  };
  if (!run()) return 1;
  const auto t2 = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r)
    if (!run()) return 1;
  const double run_s = seconds_since(t2);
  write_vectors(argv[6], last);
  std::printf("{\"load_s\": %.6f, \"sentences_per_s\": %.3f}\n", load_s,
              static_cast<double>(texts.size()) * rounds / run_s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--kernels") == 0) return print_kernels();
  if (argc == 7 && std::strcmp(argv[1], "--hash") == 0) return run_hash(argv);
  if (argc == 7 || argc == 8) return run_model(argc, argv);
  std::fprintf(stderr,
               "usage: %s CACHE_DIR TEXTS_FILE THREADS BATCH ROUNDS OUT_VECTORS [KERNELS]\n"
               "       %s --hash TEXTS_FILE DIMS ROUNDS OUT_VECTORS KERNEL\n"
               "       %s --kernels\n",
               argv[0], argv[0], argv[0]);
  return 2;
}
