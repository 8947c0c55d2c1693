// Vector index benchmark.
//
// Run alone (as `make bench` does), it times the distance kernel on 384
// components through the SIMD path beside the scalar std::fmaf path.
//
// As a driver for bench/hnsw_bench.py:
//   hnsw_bench --driver BASE QUERIES DIM M EF_CONSTRUCTION EF_LIST K OUT_PREFIX
// BASE and QUERIES hold raw little-endian f32 rows of DIM components. It
// builds a cosine index over BASE on one thread, then answers every query
// once per ef in the comma-separated EF_LIST, writing the k result rows as
// i32 base row numbers to OUT_PREFIX.ef<E>.i32, and prints
//   build_seconds <s>
//   memory_bytes <resident growth over the build>
// Times are process CPU time; queries per second is the best of three passes.
//   ef <E> qps <queries per second>
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "zorvadb/index/hnsw.h"

namespace {

using zorvadb::MemoryId;
using namespace zorvadb::index;

std::vector<float> random_vector(std::mt19937_64& rng, size_t dim) {
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> v(dim);
  for (float& x : v) x = u(rng);
  return v;
}

void BM_Distance(benchmark::State& state, KernelPath path) {
  if (path == KernelPath::kSimd && !simd_kernel_available()) {
    state.SkipWithError("no FMA on this CPU");
    return;
  }
  std::mt19937_64 rng(1);
  auto a = random_vector(rng, 384), b = random_vector(rng, 384);
  const auto metric = static_cast<DistanceMetric>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(distance(metric, a, b, path));
}
BENCHMARK_CAPTURE(BM_Distance, simd, KernelPath::kSimd)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK_CAPTURE(BM_Distance, scalar_peer, KernelPath::kScalar)->Arg(0)->Arg(1)->Arg(2);

std::vector<float> read_rows(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const auto bytes = static_cast<size_t>(in.tellg());
  std::vector<float> out(bytes / 4);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * 4));
  return out;
}

// Process CPU time: on a shared machine it counts only the time this
// process ran, which wall time does not.
double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

size_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  size_t total = 0, resident = 0;
  in >> total >> resident;
  return resident * size_t(sysconf(_SC_PAGESIZE));
}

int run_driver(char** argv) {
  const std::vector<float> base = read_rows(argv[0]);
  const std::vector<float> queries = read_rows(argv[1]);
  const size_t dim = std::stoul(argv[2]);
  HnswConfig config;
  config.m = std::stoul(argv[3]);
  config.ef_construction = std::stoul(argv[4]);
  config.metric = DistanceMetric::Cosine;
  std::vector<uint64_t> efs;
  {
    std::stringstream ss(argv[5]);
    std::string item;
    while (std::getline(ss, item, ',')) efs.push_back(std::stoul(item));
  }
  const size_t k = std::stoul(argv[6]);
  const std::string out_prefix = argv[7];
  const size_t n = base.size() / dim, nq = queries.size() / dim;

  std::vector<MemoryId> ids(n);
  std::unordered_map<MemoryId, int32_t> row_of;
  for (size_t i = 0; i < n; ++i) {
    ids[i] = MemoryId::generate();
    row_of[ids[i]] = static_cast<int32_t>(i);
  }
  auto created = HnswIndex::create(config);
  if (!created.has_value()) {
    std::fprintf(stderr, "%s\n", created.error().to_string().c_str());
    return 1;
  }
  auto& index = **created;
  const size_t rss_before = resident_bytes();
  const double t0 = cpu_seconds();
  for (size_t i = 0; i < n; ++i) {
    auto r = index.insert(ids[i], std::span<const float>(base.data() + i * dim, dim));
    if (!r.has_value()) {
      std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
      return 1;
    }
  }
  const double build = cpu_seconds() - t0;
  std::printf("build_seconds %.4f\nmemory_bytes %zu\n", build, resident_bytes() - rss_before);

  for (uint64_t ef : efs) {
    std::vector<int32_t> rows(nq * k, -1);
    // The best of three passes, each over every query.
    double secs = 1e300;
    for (int pass = 0; pass < 3; ++pass) {
      const double q0 = cpu_seconds();
      index.read([&](const HnswInner& g) {
        for (size_t q = 0; q < nq; ++q) {
          auto hits = g.search(std::span<const float>(queries.data() + q * dim, dim), k, ef);
          for (size_t j = 0; j < hits.size(); ++j) rows[q * k + j] = row_of[hits[j].first];
        }
      });
      secs = std::min(secs, cpu_seconds() - q0);
    }
    std::printf("ef %llu qps %.1f\n", static_cast<unsigned long long>(ef), double(nq) / secs);
    std::ofstream out(out_prefix + ".ef" + std::to_string(ef) + ".i32", std::ios::binary);
    out.write(reinterpret_cast<const char*>(rows.data()), static_cast<std::streamsize>(rows.size() * 4));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 10 && std::string(argv[1]) == "--driver") return run_driver(argv + 2);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
