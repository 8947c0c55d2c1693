// Engine figures beside their peers in the same run:
//   store      ZorvaDb::store (deduplication and inference on) and
//              store_batch, beside StorageEngine::store_memory(_batch);
//   recall     ZorvaDb::recall_similar p50/p99 on 10k and 100k memories,
//              beside IndexManager::hybrid_search on the same indexes;
//   open       ZorvaDb::open_with_config of a closed 100k-memory directory,
//              beside StorageEngine::open and the full record scan that
//              rebuilds the page map, on the same files, and beside the id
//              scan that gives the same map without decoding records.
// Sizes can be scaled down with ZORVA_BENCH_SMALL=1 (for a quick look).
//
// Driver mode for bench/api_bench.py and bench/turn_bench.py (which have no
// batch method to call):
//   engine_bench --load DIR TEXTS VECTORS DIM FROM TO [bulk]
// opens DIR (default settings; "bulk": deduplication and inference off),
// stores texts FROM..TO (one per line of TEXTS; a line "episodic<TAB>text"
// is an episodic memory, any other a semantic one) with store_batch in
// batches of 1,000, closes, and prints "batch_seconds <s>" for each batch,
// after "link_threads <n>": the threads a batch's vectors are linked on.
// The vectors are DIM f32 each from VECTORS, or the hash embedder's when
// VECTORS is "hash".
//
//   engine_bench --open DIR [REPS]
// opens the closed directory DIR REPS times (default 5; each open is closed
// again untimed, so every one is a clean reopen) and prints
// "open_seconds <s>" for each and the median, beside the parts of an open
// timed alone on the same files: storage open + id scan, index snapshots,
// graph.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "zorvadb/embedding/hash_provider.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/graph/manager.h"
#include "zorvadb/index/manager.h"
#include "zorvadb/storage/engine.h"
#include "zorvadb/testing/fault_env.h"

namespace zorvadb {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kDim = 64;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::vector<float> vec(std::mt19937_64& rng) {
  std::vector<float> v(kDim);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (auto& x : v) x = d(rng);
  return v;
}

MemoryNode node(std::mt19937_64& rng, size_t i) {
  MemoryNode n = MemoryNode::create(AgentId::nil(), MemoryType::Semantic,
                                    fmt::format("memory number {} about topic{}", i, i % 97),
                                    vec(rng));
  n.tags = {fmt::format("tag{}", i % 31)};
  return n;
}

CognitiveConfig bulk_config() {
  CognitiveConfig c = CognitiveConfig::defaults();
  c.paraphrase_dedup = false;
  c.write_inference_on_store = false;
  return c;
}

std::unique_ptr<ZorvaDb> open_or_die(const std::string& dir, CognitiveConfig c) {
  auto db = ZorvaDb::open_with_config(dir, std::move(c));
  if (!db.has_value()) {
    std::fprintf(stderr, "open failed: %s\n", db.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(*db);
}

void populate(ZorvaDb& db, size_t n, std::mt19937_64& rng) {
  for (size_t done = 0; done < n;) {
    std::vector<MemoryNode> batch;
    for (size_t i = 0; i < 1000 && done < n; ++i, ++done) batch.push_back(node(rng, done));
    if (!db.store_batch(std::move(batch)).has_value()) std::exit(1);
  }
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void bench_store(const std::string& root, size_t singles, size_t batches) {
  std::mt19937_64 rng(1);
  auto db = open_or_die(root + "/store_engine", CognitiveConfig::defaults());
  auto st = storage::StorageEngine::open(root + "/store_storage");
  if (!st.has_value()) std::exit(1);
  auto t = Clock::now();
  for (size_t i = 0; i < singles; ++i) {
    if (!db->store(node(rng, i)).has_value()) std::exit(1);
  }
  const double engine_single = static_cast<double>(singles) / seconds_since(t);
  t = Clock::now();
  for (size_t i = 0; i < singles; ++i) {
    if (!(*st)->store_memory(node(rng, i)).has_value()) std::exit(1);
  }
  const double storage_single = static_cast<double>(singles) / seconds_since(t);
  std::printf("store single   engine %10.0f/s   storage %10.0f/s   ratio %.2f\n", engine_single,
              storage_single, storage_single / engine_single);

  std::vector<std::vector<MemoryNode>> work(batches * 2);
  for (auto& b : work) {
    for (size_t i = 0; i < 100; ++i) b.push_back(node(rng, i));
  }
  t = Clock::now();
  for (size_t i = 0; i < batches; ++i) {
    if (!db->store_batch(work[i]).has_value()) std::exit(1);
  }
  const double engine_batch = static_cast<double>(batches * 100) / seconds_since(t);
  t = Clock::now();
  for (size_t i = batches; i < 2 * batches; ++i) {
    if (!(*st)->store_memory_batch(work[i]).has_value()) std::exit(1);
  }
  const double storage_batch = static_cast<double>(batches * 100) / seconds_since(t);
  std::printf("store batch100 engine %10.0f/s   storage %10.0f/s   ratio %.2f\n", engine_batch,
              storage_batch, storage_batch / engine_batch);
}

void bench_recall(const std::string& dir, size_t n, size_t queries, bool report_open) {
  std::mt19937_64 rng(2);
  {
    auto db = open_or_die(dir, bulk_config());
    populate(*db, n, rng);
    if (!db->close().has_value()) std::exit(1);
  }
  auto t = Clock::now();
  auto db = open_or_die(dir, CognitiveConfig::defaults());
  const double open_engine = seconds_since(t);
  std::vector<double> engine_ms, index_ms;
  for (size_t q = 0; q < queries; ++q) {
    const auto v = vec(rng);
    t = Clock::now();
    auto hits = db->recall_similar(v, 10);
    engine_ms.push_back(seconds_since(t) * 1e3);
    if (!hits.has_value()) std::exit(1);
    t = Clock::now();
    auto raw = db->index_manager().hybrid_search(v, std::nullopt, std::nullopt, 30);
    index_ms.push_back(seconds_since(t) * 1e3);
  }
  std::printf("recall k=10 on %6zu  engine p50 %.3f ms p99 %.3f ms   hybrid search p50 %.3f ms "
              "p99 %.3f ms   ratio p50 %.2f\n",
              n, percentile(engine_ms, 0.5), percentile(engine_ms, 0.99),
              percentile(index_ms, 0.5), percentile(index_ms, 0.99),
              percentile(engine_ms, 0.5) / percentile(index_ms, 0.5));
  if (report_open) {
    if (!db->close().has_value()) std::exit(1);
    db.reset();
    t = Clock::now();
    auto st = storage::StorageEngine::open(dir);
    if (!st.has_value()) std::exit(1);
    const double open_only = seconds_since(t);
    t = Clock::now();
    const size_t scanned = (*st)->scan_all_memories().size();
    const double full_scan = seconds_since(t);
    t = Clock::now();
    const size_t ids = (*st)->scan_memory_ids().size();
    const double id_scan = seconds_since(t);
    std::printf("open %zu memories  engine %.3f s   storage open %.3f s + full scan (%zu) %.3f s   "
                "ratio %.2f\n",
                n, open_engine, open_only, scanned, full_scan, open_engine / (open_only + full_scan));
    std::printf("open %zu memories  storage open + id scan (%zu) %.3f s   (page map without "
                "decoding records; ratio to open + full scan %.2f)\n",
                n, ids, open_only + id_scan, (open_only + full_scan) / (open_only + id_scan));
  }
}

int open_driver(const std::string& dir, size_t reps) {
  std::vector<double> opens;
  for (size_t r = 0; r < reps; ++r) {
    const auto t = Clock::now();
    auto db = open_or_die(dir, CognitiveConfig::defaults());
    opens.push_back(seconds_since(t));
    std::printf("open_seconds %.6f  memories %zu\n", opens.back(), db->memory_ids().size());
    if (!db->close().has_value()) return 1;
  }
  // The parts, each alone (nothing else runs beside them).
  auto t = Clock::now();
  size_t ids = 0;
  {
    auto st = storage::StorageEngine::open(dir);
    if (!st.has_value()) return 1;
    ids = (*st)->scan_memory_ids().size();
  }
  const double storage_s = seconds_since(t);
  t = Clock::now();
  auto im = index::IndexManager::load(util::Env::posix(), dir + "/indexes");
  if (!im.has_value()) return 1;
  const double index_s = seconds_since(t);
  t = Clock::now();
  auto graph = graph::GraphManager::open(util::Env::posix(), dir + "/graph");
  if (!graph.has_value()) return 1;
  const double graph_s = seconds_since(t);
  std::printf("open median %.3f s over %zu   parts alone: storage open + id scan (%zu) %.3f s   "
              "index snapshots %.3f s   graph %.3f s\n",
              percentile(opens, 0.5), reps, ids, storage_s, index_s, graph_s);
  return 0;
}

int load_driver(int argc, char** argv) {
  const std::string dir = argv[2], vectors = argv[4];
  const size_t dim = std::stoul(argv[5]), from = std::stoul(argv[6]), to = std::stoul(argv[7]);
  const bool bulk = argc > 8 && std::string(argv[8]) == "bulk";
  std::vector<std::string> texts;
  std::ifstream in(argv[3]);
  for (std::string line; std::getline(in, line);) texts.push_back(line);
  const bool hashed = vectors == "hash";
  std::ifstream vin;
  if (!hashed) {
    vin.open(vectors, std::ios::binary);
    vin.seekg(static_cast<std::streamoff>(from * dim * sizeof(float)));
  }
  if (texts.size() < to || (!hashed && !vin)) {
    std::fprintf(stderr, "need %zu texts and their vectors\n", to);
    return 1;
  }
  const embedding::HashEmbeddingProvider hasher(dim);
  auto db = open_or_die(dir, bulk ? bulk_config() : CognitiveConfig::defaults());
  std::printf("link_threads %zu\n", index::HnswIndex::batch_insert_threads(1000));
  for (size_t i = from; i < to;) {
    std::vector<MemoryNode> batch;
    for (; i < to && batch.size() < 1000; ++i) {
      std::string_view text = texts[i];
      MemoryType type = MemoryType::Semantic;
      if (text.starts_with("episodic\t")) {
        type = MemoryType::Episodic;
        text.remove_prefix(9);
      }
      std::vector<float> v(dim);
      if (hashed) {
        v = *hasher.embed(text);
      } else {
        vin.read(reinterpret_cast<char*>(v.data()),
                 static_cast<std::streamsize>(dim * sizeof(float)));
      }
      batch.push_back(MemoryNode::create(AgentId::nil(), type, std::string(text), std::move(v)));
    }
    const auto t = Clock::now();
    if (!db->store_batch(std::move(batch)).has_value()) return 1;
    std::printf("batch_seconds %.6f\n", seconds_since(t));
  }
  if (!db->close().has_value()) return 1;
  return 0;
}

}  // namespace
}  // namespace zorvadb

int main(int argc, char** argv) {
  if (argc >= 8 && std::string(argv[1]) == "--load") return zorvadb::load_driver(argc, argv);
  if (argc >= 3 && std::string(argv[1]) == "--open") {
    return zorvadb::open_driver(argv[2], argc > 3 ? std::stoul(argv[3]) : 5);
  }
  const bool small = std::getenv("ZORVA_BENCH_SMALL") != nullptr;
  zorvadb::testing::TempDir tmp;
  zorvadb::bench_store(tmp.path(), small ? 50 : 300, small ? 5 : 30);
  zorvadb::bench_recall(tmp.file("r10k"), small ? 2000 : 10000, 500, false);
  zorvadb::bench_recall(tmp.file("r100k"), small ? 5000 : 100000, 500, true);
  return 0;
}
