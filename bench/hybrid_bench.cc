// Fused hybrid search latency on 100k memories, each with a text and a
// 384-dimension vector: p50 and p99 over a fixed set of queries, unfiltered
// and filtered by one tag. The peer, measured in the same run, is the exact
// path over every memory (a creation-time range that covers all of them, so
// the manager scores each vector instead of walking the graph); its ratio to
// the graph search is printed at the end.
//
// The data are synthetic but shaped like memories: vectors drawn around 64
// cluster centres, texts of 8 to 30 words from a Zipf-distributed vocabulary
// of 5000 words, 1 to 3 tags out of 20.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "zorvadb/index/manager.h"

namespace {

using zorvadb::MemoryNode;
using zorvadb::index::IndexManager;

constexpr int kMemories = 100000;
constexpr int kDim = 384;
constexpr int kQueries = 500;
constexpr size_t kK = 10;

struct Corpus {
  IndexManager mgr = IndexManager::create_default();
  std::vector<std::vector<float>> query_vectors;
  std::vector<std::string> query_texts;
  double build_seconds = 0;
};

std::vector<float> around(const std::vector<float>& centre, std::mt19937& rng) {
  std::normal_distribution<float> noise(0.0f, 0.35f);
  std::vector<float> v(centre);
  for (float& x : v) x += noise(rng);
  return v;
}

Corpus& corpus() {
  static Corpus* c = [] {
    auto* out = new Corpus;
    std::mt19937 rng(2026);
    std::normal_distribution<float> g;
    std::vector<std::vector<float>> centres(64, std::vector<float>(kDim));
    for (auto& c : centres)
      for (float& x : c) x = g(rng);
    std::vector<std::string> vocab;
    for (int i = 0; i < 5000; ++i) vocab.push_back(fmt::format("w{}x{}", i, i % 97));
    std::vector<double> weights;
    for (int i = 0; i < 5000; ++i) weights.push_back(1.0 / (i + 1));
    std::discrete_distribution<int> word(weights.begin(), weights.end());
    auto text = [&](int n) {
      std::string t;
      for (int w = 0; w < n; ++w) t += vocab[static_cast<size_t>(word(rng))] + " ";
      return t;
    };
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kMemories; ++i) {
      MemoryNode m = MemoryNode::create(zorvadb::AgentId::nil(), zorvadb::MemoryType::Semantic,
                                        text(8 + static_cast<int>(rng() % 23)),
                                        around(centres[rng() % 64], rng));
      const int n_tags = 1 + static_cast<int>(rng() % 3);
      for (int t = 0; t < n_tags; ++t) m.tags.push_back(fmt::format("project:{}", rng() % 20));
      m.salience = static_cast<float>(rng() % 1000) / 1000.0f;
      out->mgr.index_memory(m);
    }
    out->build_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (int q = 0; q < kQueries; ++q) {
      out->query_vectors.push_back(around(centres[rng() % 64], rng));
      out->query_texts.push_back(text(3));
    }
    return out;
  }();
  return *c;
}

std::map<std::string, double> g_p50_us;

// Times every query once per iteration and reports the percentiles.
template <class F>
void run_latency(benchmark::State& state, const std::string& name, int n_queries, F&& search) {
  Corpus& c = corpus();
  std::vector<double> us;
  size_t found = 0;
  for (auto _ : state) {
    for (int q = 0; q < n_queries; ++q) {
      auto t0 = std::chrono::steady_clock::now();
      auto r = search(c, q);
      auto t1 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(r.data());
      found += r.size();
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  std::sort(us.begin(), us.end());
  const double p50 = us[us.size() / 2];
  const double p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  state.counters["results"] = static_cast<double>(found) / static_cast<double>(us.size());
  state.SetItemsProcessed(static_cast<int64_t>(us.size()));
  g_p50_us[name] = p50;
}

const std::optional<std::vector<std::string>> kNoTags;
const std::optional<std::vector<std::string>> kOneTag = std::vector<std::string>{"project:7"};
const std::optional<zorvadb::index::TimeRange> kEverything = zorvadb::index::TimeRange{0, UINT64_MAX};

void BM_HybridUnfiltered(benchmark::State& state) {
  run_latency(state, "unfiltered", kQueries, [](Corpus& c, int q) {
    return c.mgr.hybrid_search_with_query_mode(c.query_vectors[q], c.query_texts[q], kNoTags,
                                               false, std::nullopt, kK);
  });
}

void BM_HybridTagFiltered(benchmark::State& state) {
  run_latency(state, "tag_filtered", kQueries, [](Corpus& c, int q) {
    return c.mgr.hybrid_search_with_query_mode(c.query_vectors[q], c.query_texts[q], kOneTag,
                                               false, std::nullopt, kK);
  });
}

void BM_ExactScanPeer(benchmark::State& state) {
  // The peer scans every vector per query: fewer queries keep the run short.
  run_latency(state, "exact_scan", kQueries / 5, [](Corpus& c, int q) {
    return c.mgr.hybrid_search_with_query_mode(c.query_vectors[q], c.query_texts[q], kNoTags,
                                               false, kEverything, kK);
  });
}

BENCHMARK(BM_HybridUnfiltered)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HybridTagFiltered)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExactScanPeer)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("hybrid: building %d memories (%d-dim vectors, texts, tags)...\n", kMemories, kDim);
  std::fflush(stdout);
  std::printf("hybrid: index build %.1f s\n", corpus().build_seconds);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_p50_us.count("exact_scan") && g_p50_us.count("unfiltered")) {
    std::printf("hybrid p50: unfiltered %.0f us, tag-filtered %.0f us, exact-scan peer %.0f us; "
                "peer / unfiltered = %.1fx\n",
                g_p50_us["unfiltered"], g_p50_us["tag_filtered"], g_p50_us["exact_scan"],
                g_p50_us["exact_scan"] / g_p50_us["unfiltered"]);
  }
  return 0;
}
