// The C++ half of bench/scale_bench.py: fills a store fast and takes apart
// where its memory goes. Not a benchmark on its own (its name keeps it out
// of `make bench`'s *_bench loop); the script runs it.
//
//   scale_driver fill DIR N QUERIES OUT
// stores N memories into DIR with ZorvaDb::store_batch, 1,000 at a time
// (deduplication and write-time inference off, as a bulk import runs):
// seeded random unit vectors at d = 384 around 2,000 centres, short texts of 8-14 words from a
// 3,000-word vocabulary, two or three tags each, increasing creation times
// (the default salience, so a vector search ranks by distance alone) and one Related edge per ten memories. Writes
// QUERIES query vectors (drawn as the memories are) to
// OUT.f32 and their exact 10 nearest stored ids (brute force, cosine) to
// OUT.truth, one line each; prints the fill's seconds, its RSS (all,
// anonymous, file-backed), malloc's bytes in use and free after the fill,
// and closes.
//
//   scale_driver parts DIR N
// loads each index snapshot and the graph of the closed DIR alone, and
// builds the page map and the record cache the engine keeps for N
// memories, printing "part <name> <heap bytes> <anonymous RSS bytes>" for
// each (malloc's bytes in use before and after: what each structure costs
// with its allocator overhead); then opens DIR whole ("part engine_open").
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "zorvadb/engine/record_cache.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/graph/manager.h"
#include "zorvadb/index/bitmap.h"
#include "zorvadb/index/bm25.h"
#include "zorvadb/index/hnsw.h"
#include "zorvadb/index/salience.h"
#include "zorvadb/index/temporal.h"

namespace zorvadb {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kDim = 384;
constexpr size_t kBatch = 1000;
constexpr size_t kTruth = 10;
constexpr uint64_t kStart = 1'700'000'000'000'000;

size_t heap_in_use() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A line of /proc/self/status in bytes ("VmRSS", "RssAnon", "RssFile").
size_t status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoul(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

// The memories of the fill, regenerated identically from the seed by every
// mode.
class Source {
 public:
  static constexpr size_t kTopics = 2000;
  static constexpr float kSpread = 0.04f;  // per dimension: about 0.8 in norm

  static void normalise(std::vector<float>& v) {
    double norm = 0;
    for (float x : v) norm += double{x} * x;
    const float inv = static_cast<float>(1.0 / std::sqrt(norm));
    for (float& x : v) x *= inv;
  }

  Source() : rng_(20261217) {
    std::mt19937_64 c(11);
    std::normal_distribution<float> gauss;
    centres_.resize(kTopics, std::vector<float>(kDim));
    for (auto& centre : centres_) {
      for (float& x : centre) x = gauss(c);
      normalise(centre);
    }
    static const char* kSyll[] = {"ka", "lo", "mi", "ren", "to", "sa", "vel", "dor",
                                  "an", "ie", "pu", "shi", "ma", "tor", "el", "quo"};
    std::mt19937_64 w(7);
    for (size_t i = 0; i < 3000; ++i) {
      std::string word;
      for (size_t s = 2 + w() % 2; s > 0; --s) word += kSyll[w() % 16];
      words_.push_back(word);
    }
  }

  // A query near one of the centres, drawn from `rng`.
  std::vector<float> query(std::mt19937_64& rng) const {
    std::normal_distribution<float> gauss;
    const std::vector<float>& centre = centres_[rng() % kTopics];
    std::vector<float> v(kDim);
    for (size_t k = 0; k < kDim; ++k) v[k] = centre[k] + kSpread * gauss(rng);
    normalise(v);
    return v;
  }

  MemoryNode next(size_t i) {
    // Around one of kTopics centres, as real embeddings cluster by subject
    // (uniform random vectors have no near neighbours worth a recall).
    std::normal_distribution<float> gauss;
    const std::vector<float>& centre = centres_[rng_() % kTopics];
    std::vector<float> v(kDim);
    for (size_t k = 0; k < kDim; ++k) v[k] = centre[k] + kSpread * gauss(rng_);
    normalise(v);
    // Word ranks skewed towards the common ones, as in real text.
    std::string text;
    for (size_t k = 8 + rng_() % 7; k > 0; --k) {
      const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
      text += words_[static_cast<size_t>(u * u * u * words_.size())];
      text += ' ';
    }
    text += std::to_string(i);
    MemoryNode node = MemoryNode::create(AgentId::nil(), i % 3 == 0 ? MemoryType::Episodic
                                                                   : MemoryType::Semantic,
                                         std::move(text), std::move(v));
    node.tags = {"session:" + std::to_string(i / 200), "topic:" + words_[rng_() % 60]};
    if (i % 4 == 0) node.tags.push_back("scope:project:p" + std::to_string(rng_() % 8));
    node.created_at = kStart + i * 1'000'000;
    node.accessed_at = node.created_at;
    return node;
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::vector<float>> centres_;
  std::vector<std::string> words_;
};

CognitiveConfig bulk_config() {
  CognitiveConfig c = CognitiveConfig::defaults();
  c.paraphrase_dedup = false;
  c.write_inference_on_store = false;
  return c;
}

std::unique_ptr<ZorvaDb> open_or_die(const std::string& dir) {
  auto db = ZorvaDb::open_with_config(dir, bulk_config());
  if (!db.has_value()) {
    std::fprintf(stderr, "open failed: %s\n", db.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(*db);
}

float dot(const float* a, const float* b) {
  float s = 0;
  for (size_t k = 0; k < kDim; ++k) s += a[k] * b[k];
  return s;
}

struct Truth {
  std::vector<float> query;
  std::vector<std::pair<float, MemoryId>> best;  // kept sorted, best first

  void offer(float sim, const MemoryId& id) {
    if (best.size() == kTruth && sim <= best.back().first) return;
    auto at = std::find_if(best.begin(), best.end(), [&](const auto& b) { return sim > b.first; });
    best.insert(at, {sim, id});
    if (best.size() > kTruth) best.pop_back();
  }
};

int fill(const std::string& dir, size_t n, size_t queries, const std::string& out) {
  Source source;
  std::mt19937_64 qrng(99);
  std::vector<Truth> truth(queries);
  for (Truth& t : truth) t.query = source.query(qrng);
  auto db = open_or_die(dir);
  const auto start = Clock::now();
  MemoryId previous;
  for (size_t i = 0; i < n;) {
    std::vector<MemoryNode> batch;
    std::vector<MemoryEdge> edges;
    for (; i < n && batch.size() < kBatch; ++i) {
      MemoryNode node = source.next(i);
      if (i % 10 == 9) {
        edges.push_back({node.id, previous, EdgeType::Related, 0.5f, node.created_at, {}, {}, {}});
      }
      previous = node.id;
      batch.push_back(std::move(node));
    }
    for (Truth& t : truth) {
      for (const MemoryNode& m : batch) t.offer(dot(t.query.data(), m.embedding.data()), m.id);
    }
    if (!db->store_batch(std::move(batch)).has_value()) return 1;
    if (!edges.empty() && !db->relate_batch(edges).has_value()) return 1;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const struct mallinfo2 m = mallinfo2();
  std::printf("fill_seconds %.3f\nrss_bytes %zu\nrss_anon %zu\nrss_file %zu\nheap_bytes %zu\n"
              "heap_free %zu\n",
              secs, status_bytes("VmRSS"), status_bytes("RssAnon"), status_bytes("RssFile"),
              heap_in_use(), m.fordblks);
  std::ofstream vec(out + ".f32", std::ios::binary);
  std::ofstream ids(out + ".truth");
  for (const Truth& t : truth) {
    vec.write(reinterpret_cast<const char*>(t.query.data()),
              static_cast<std::streamsize>(t.query.size() * sizeof(float)));
    for (const auto& [sim, id] : t.best) ids << id.to_string() << ' ';
    ids << '\n';
  }
  if (!db->close().has_value()) return 1;
  return 0;
}

// Prints malloc's bytes in use and the anonymous RSS gained while the part
// is held: the vector index maps its arena itself, past malloc's count.
template <class Build>
void part(const char* name, Build&& build) {
  malloc_trim(0);
  const size_t heap = heap_in_use(), anon = status_bytes("RssAnon");
  auto held = build();
  const size_t anon_now = status_bytes("RssAnon");
  std::printf("part %s %zu %zu\n", name, heap_in_use() - heap, anon_now > anon ? anon_now - anon : 0);
  std::fflush(stdout);
}

template <class T>
T or_die(Result<T> r, const char* what) {
  if (!r.has_value()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

int parts(const std::string& dir, size_t n) {
  util::Env* env = util::Env::posix();
  const std::string ix = dir + "/indexes/";
  part("hnsw", [&] { return or_die(index::HnswIndex::load(env, ix + "hnsw.bin", 50), "hnsw"); });
  part("bm25", [&] { return or_die(index::Bm25Index::load(env, ix + "bm25.bin"), "bm25"); });
  part("tags", [&] { return or_die(index::BitmapIndex::load(env, ix + "bitmap.bin"), "tags"); });
  part("temporal",
       [&] { return or_die(index::TemporalIndex::load(env, ix + "temporal.bin"), "temporal"); });
  part("salience",
       [&] { return or_die(index::SalienceIndex::load(env, ix + "salience.bin"), "salience"); });
  part("graph", [&] { return or_die(graph::GraphManager::open(env, dir + "/graph"), "graph"); });
  // The engine fills these as it stores; built here from the same memories.
  Source source;
  std::vector<std::pair<MemoryId, PageId>> placed;
  auto cache = std::make_unique<RecordCache>();
  {
    const size_t before = heap_in_use();
    for (size_t i = 0; i < n; ++i) {
      MemoryNode node = source.next(i);
      placed.emplace_back(node.id, static_cast<PageId>(i / 3));
      cache->put(node, placed.back().second);
    }
    std::printf("part record_cache %zu 0\n",
                heap_in_use() - before - placed.capacity() * sizeof(placed[0]));
  }
  part("page_map", [&] {
    std::unordered_map<MemoryId, PageId> map;
    for (const auto& [id, page] : placed) map.emplace(id, page);
    return map;
  });
  cache.reset();
  std::vector<std::pair<MemoryId, PageId>>().swap(placed);
  part("engine_open", [&] { return open_or_die(dir); });
  return 0;
}

}  // namespace
}  // namespace zorvadb

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "fill" && argc == 6) {
    return zorvadb::fill(argv[2], std::stoul(argv[3]), std::stoul(argv[4]), argv[5]);
  }
  if (mode == "parts" && argc == 4) return zorvadb::parts(argv[2], std::stoul(argv[3]));
  std::fprintf(stderr, "usage: scale_driver fill DIR N QUERIES OUT | parts DIR N\n");
  return 2;
}
