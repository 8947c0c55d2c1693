// Runs the BM25 index over a corpus for bench/bm25_bench.py: builds the index
// from the documents, then answers every query one at a time on one thread.
//
//   bm25_driver DOCS QUERIES K
//
// DOCS holds the documents as (u32 little-endian byte length, bytes); QUERIES
// one query per line. Prints "build_seconds queries_per_second" on the first
// line, then per query the ranks' document numbers, so the caller can compare
// rankings with its peers.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "zorvadb/index/bm25.h"

using zorvadb::MemoryId;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DOCS QUERIES K\n", argv[0]);
    return 2;
  }
  std::ifstream df(argv[1], std::ios::binary);
  std::stringstream dbuf;
  dbuf << df.rdbuf();
  const std::string data = dbuf.str();
  std::vector<std::string_view> docs;
  for (size_t pos = 0; pos + 4 <= data.size();) {
    uint32_t n;
    std::memcpy(&n, data.data() + pos, 4);
    pos += 4;
    docs.emplace_back(data.data() + pos, n);
    pos += n;
  }
  std::ifstream qf(argv[2]);
  std::vector<std::string> queries;
  for (std::string line; std::getline(qf, line);) queries.push_back(line);
  const size_t k = std::stoul(argv[3]);

  std::vector<MemoryId> ids(docs.size());
  std::unordered_map<MemoryId, size_t> doc_of;
  for (size_t i = 0; i < docs.size(); ++i) {
    ids[i] = MemoryId::generate();
    doc_of[ids[i]] = i;
  }

  zorvadb::index::Bm25Index index;
  auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < docs.size(); ++i) index.insert(ids[i], docs[i]);
  auto t1 = std::chrono::steady_clock::now();
  std::vector<std::vector<std::pair<MemoryId, float>>> results(queries.size());
  // A few warm-up queries grow the per-thread scratch buffers (the peers
  // get the same warm-up).
  for (size_t i = 0; i < queries.size() && i < 50; ++i) (void)index.search_impl(queries[i], k, nullptr);
  auto t2 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < queries.size(); ++i) results[i] = index.search_impl(queries[i], k, nullptr);
  auto t3 = std::chrono::steady_clock::now();

  const double build = std::chrono::duration<double>(t1 - t0).count();
  const double query = std::chrono::duration<double>(t3 - t2).count();
  std::string out = fmt::format("{:.6f} {:.3f}\n", build, static_cast<double>(queries.size()) / query);
  for (const auto& r : results) {
    for (size_t i = 0; i < r.size(); ++i) out += fmt::format("{}{}", i ? " " : "", doc_of[r[i].first]);
    out += "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
