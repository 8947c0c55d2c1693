// Runs the BM25 index and SQLite FTS5 over one corpus in this one process
// for bench/bm25_bench.py, so their ratio compares the engines, not the cost
// of crossing from Python into C.
//
//   bm25_driver DOCS QUERIES K REPS
//
// DOCS holds the documents as (u32 little-endian byte length, bytes); QUERIES
// one query per line. Both engines see the same tokens: FTS5 indexes through
// a tokenizer that hands it Bm25Index::tokenize's tokens, and each MATCH is
// the OR of the query's tokens as Bm25Index::tokenize gives them. Every round
// builds both indexes afresh and answers every query one at a time on one
// thread, ours then FTS5's; the figures are the medians over REPS rounds.
//
// Prints on the first line "ours_build_s fts5_build_s ours_qps fts5_qps",
// then one line per query with the query's distinct tokens (what the Python
// peers are given), then one line per query with our ranked document
// numbers, then one per query with FTS5's.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zorvadb/index/bm25.h"

namespace {

using zorvadb::MemoryId;
using zorvadb::index::Bm25Index;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bm25_driver: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---- FTS5 tokenizer "zorva": Bm25Index::tokenize's tokens ----

int tok_create(void*, const char**, int, Fts5Tokenizer** out) {
  static char instance;  // the tokenizer keeps no state
  *out = reinterpret_cast<Fts5Tokenizer*>(&instance);
  return SQLITE_OK;
}

void tok_delete(Fts5Tokenizer*) {}

int tok_tokenize(Fts5Tokenizer*, void* ctx, int, const char* text, int n,
                 int (*emit)(void*, int, const char*, int, int, int)) {
  // Offsets only serve highlight() and snippet(), which this bench never
  // calls; positions come from the order of the calls.
  for (const std::string& t : Bm25Index::tokenize(std::string_view(text, static_cast<size_t>(n)))) {
    const int rc = emit(ctx, 0, t.data(), static_cast<int>(t.size()), 0, 0);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

struct Fts5 {
  sqlite3* db = nullptr;
  sqlite3_stmt* query = nullptr;

  Fts5() {
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) die("sqlite open");
    fts5_api* api = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) die("no fts5");
    sqlite3_bind_pointer(st, 1, &api, "fts5_api_ptr", nullptr);
    sqlite3_step(st);
    sqlite3_finalize(st);
    if (api == nullptr) die("fts5_api unavailable");
    static fts5_tokenizer tok = {tok_create, tok_delete, tok_tokenize};
    if (api->xCreateTokenizer(api, "zorva", nullptr, &tok, nullptr) != SQLITE_OK) die("tokenizer");
    // detail=full (the default): bm25() counts a term's occurrences from
    // its position lists; with less detail it would see one per row.
    exec("CREATE VIRTUAL TABLE t USING fts5(body, tokenize = 'zorva')");
    // ORDER BY rank lets FTS5 sort inside the virtual table (rank is bm25).
    if (sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE t MATCH ?1 ORDER BY rank LIMIT ?2", -1, &query,
                           nullptr) != SQLITE_OK) {
      die(std::string("prepare: ") + sqlite3_errmsg(db));
    }
  }
  ~Fts5() {
    sqlite3_finalize(query);
    sqlite3_close(db);
  }
  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) die(std::string(sql) + ": " + err);
  }
  void build(const std::vector<std::string_view>& docs) {
    exec("BEGIN");
    sqlite3_stmt* ins = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO t(rowid, body) VALUES (?1, ?2)", -1, &ins, nullptr) != SQLITE_OK) {
      die("prepare insert");
    }
    for (size_t i = 0; i < docs.size(); ++i) {
      sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i));
      sqlite3_bind_text(ins, 2, docs[i].data(), static_cast<int>(docs[i].size()), SQLITE_STATIC);
      if (sqlite3_step(ins) != SQLITE_DONE) die(std::string("insert: ") + sqlite3_errmsg(db));
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    exec("COMMIT");
  }
  // An empty expression gives nothing (FTS5 would refuse it).
  std::vector<int64_t> search(const std::string& match, size_t k) {
    std::vector<int64_t> out;
    if (match.empty()) return out;
    sqlite3_bind_text(query, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
    sqlite3_bind_int64(query, 2, static_cast<sqlite3_int64>(k));
    int rc;
    while ((rc = sqlite3_step(query)) == SQLITE_ROW) out.push_back(sqlite3_column_int64(query, 0));
    if (rc != SQLITE_DONE) die(std::string("match: ") + sqlite3_errmsg(db));
    sqlite3_reset(query);
    return out;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s DOCS QUERIES K REPS\n", argv[0]);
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
  const int reps = std::max(1, std::atoi(argv[4]));

  // The query's distinct tokens, in order, and the MATCH built from them.
  std::vector<std::vector<std::string>> query_tokens(queries.size());
  std::vector<std::string> matches(queries.size());
  for (size_t i = 0; i < queries.size(); ++i) {
    for (std::string& t : Bm25Index::tokenize(queries[i])) {
      if (std::find(query_tokens[i].begin(), query_tokens[i].end(), t) != query_tokens[i].end()) continue;
      if (!matches[i].empty()) matches[i] += " OR ";
      // Tokens hold no double quote; quoting keeps words such as "or" or
      // "near" from reading as operators.
      matches[i] += '"' + t + '"';
      query_tokens[i].push_back(std::move(t));
    }
  }

  std::vector<MemoryId> ids(docs.size());
  std::unordered_map<MemoryId, size_t> doc_of;
  for (size_t i = 0; i < docs.size(); ++i) {
    ids[i] = MemoryId::generate();
    doc_of[ids[i]] = i;
  }

  std::vector<double> ours_build, fts_build, ours_qps, fts_qps;
  std::vector<std::vector<std::pair<MemoryId, float>>> ours_res(queries.size());
  std::vector<std::vector<int64_t>> fts_res(queries.size());
  const size_t warm = std::min<size_t>(queries.size(), 50);
  for (int r = 0; r < reps; ++r) {
    auto index = std::make_unique<Bm25Index>();
    auto t = Clock::now();
    for (size_t i = 0; i < docs.size(); ++i) index->insert(ids[i], docs[i]);
    ours_build.push_back(seconds_since(t));

    auto fts = std::make_unique<Fts5>();
    t = Clock::now();
    fts->build(docs);
    fts_build.push_back(seconds_since(t));

    // A few warm-up queries grow our per-thread scratch buffers and fill
    // SQLite's page cache.
    for (size_t i = 0; i < warm; ++i) (void)index->search_impl(queries[i], k, nullptr);
    t = Clock::now();
    for (size_t i = 0; i < queries.size(); ++i) ours_res[i] = index->search_impl(queries[i], k, nullptr);
    ours_qps.push_back(static_cast<double>(queries.size()) / seconds_since(t));

    for (size_t i = 0; i < warm; ++i) (void)fts->search(matches[i], k);
    t = Clock::now();
    for (size_t i = 0; i < queries.size(); ++i) fts_res[i] = fts->search(matches[i], k);
    fts_qps.push_back(static_cast<double>(queries.size()) / seconds_since(t));
  }

  std::string out = fmt::format("{:.6f} {:.6f} {:.3f} {:.3f}\n", median(ours_build), median(fts_build),
                                median(ours_qps), median(fts_qps));
  for (const auto& toks : query_tokens) out += fmt::format("{}\n", fmt::join(toks, " "));
  for (const auto& r : ours_res) {
    for (size_t i = 0; i < r.size(); ++i) out += fmt::format("{}{}", i ? " " : "", doc_of[r[i].first]);
    out += "\n";
  }
  for (const auto& r : fts_res) out += fmt::format("{}\n", fmt::join(r, " "));
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
