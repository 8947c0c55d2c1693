// Drives the local embedding model for bench/embed_bench.py.
//
//   embed_driver CACHE_DIR TEXTS_FILE THREADS BATCH ROUNDS OUT_VECTORS
//
// Loads the model from CACHE_DIR (timed), sets OpenBLAS to THREADS threads,
// encodes the texts of TEXTS_FILE (one per line) in batches of BATCH, ROUNDS
// times after one warm-up round, and prints one JSON line with the load time
// and the throughput. The vectors of the last round go to OUT_VECTORS as
// little-endian f32, for the script's agreement check.
#include <cblas.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "zorvadb/embedding/local/local_provider.h"

using zorvadb::embedding::LocalEmbeddingProvider;

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s CACHE_DIR TEXTS_FILE THREADS BATCH ROUNDS OUT_VECTORS\n", argv[0]);
    return 2;
  }
  const int threads = std::stoi(argv[3]);
  const size_t batch = std::stoul(argv[4]);
  const int rounds = std::stoi(argv[5]);
  openblas_set_num_threads(threads);

  std::vector<std::string> lines;
  std::ifstream in(argv[2]);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::vector<std::string_view> texts(lines.begin(), lines.end());

  const auto t0 = std::chrono::steady_clock::now();
  auto provider = LocalEmbeddingProvider::with_cache_dir(argv[1]);
  const auto t1 = std::chrono::steady_clock::now();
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
  const auto t3 = std::chrono::steady_clock::now();

  std::ofstream out(argv[6], std::ios::binary);
  for (const auto& v : last) out.write(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));

  const double load_s = std::chrono::duration<double>(t1 - t0).count();
  const double run_s = std::chrono::duration<double>(t3 - t2).count();
  std::printf("{\"load_s\": %.6f, \"sentences_per_s\": %.3f}\n", load_s,
              static_cast<double>(texts.size()) * rounds / run_s);
  return 0;
}
