// Storage engine beside SQLite (WAL mode, synchronous=FULL) doing the same
// work on the same disk in the same run: single durable stores (p50/p99),
// one batch in one transaction, a full scan that decodes every record, a
// scan of the ids alone (what an id-to-page map needs), and the open of a
// directory whose 8 MiB log must be recovered.
//
// SQLite stores the very record bytes a page holds (encode_memory_record) as
// a BLOB keyed by the id, and its scan decodes them with the same decoder
// the engine's scan uses, so the scan figures compare storage, not codecs.
// Batch and scan figures are medians of rounds that alternate the two.
//
// Goal: single store p50 no slower than SQLite's one-row commit; batch and
// full scan faster than SQLite (each printed beside its row).
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zorvadb/core/memory.h"
#include "zorvadb/storage/engine.h"
#include "zorvadb/storage/record.h"
#include "zorvadb/util/coding.h"

namespace {

using zorvadb::MemoryNode;
using zorvadb::storage::StorageEngine;
using zorvadb::storage::StorageOptions;
using Clock = std::chrono::steady_clock;

double micros_since(Clock::time_point t) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

std::vector<MemoryNode> make_nodes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<MemoryNode> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> e(384);
    for (float& x : e) x = u(rng);
    std::string text = fmt::format("memory {} about ", i);
    while (text.size() < 240) text += "the user prefers dark roast coffee and short answers; ";
    MemoryNode m = MemoryNode::create(zorvadb::AgentId::generate(), zorvadb::MemoryType::Semantic,
                                      text, std::move(e));
    m.tags = {"bench", "coffee"};
    out.push_back(std::move(m));
  }
  return out;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "storage_bench: %s\n", what.c_str());
  std::exit(1);
}

// ---- SQLite peer ----

struct Sqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;

  explicit Sqlite(const std::string& path, bool autocheckpoint = true) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite open");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    if (!autocheckpoint) exec("PRAGMA wal_autocheckpoint=0");
    exec("CREATE TABLE IF NOT EXISTS memories (id TEXT PRIMARY KEY, body BLOB NOT NULL)");
    if (sqlite3_prepare_v2(db, "INSERT INTO memories (id, body) VALUES (?, ?)", -1, &insert,
                           nullptr) != SQLITE_OK) {
      die("sqlite prepare");
    }
  }
  ~Sqlite() {
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) die(std::string(sql) + ": " + err);
  }
  void put(const MemoryNode& n) {
    const std::string id = n.id.to_string();
    auto record = zorvadb::storage::encode_memory_record(n);
    if (!record.has_value()) die(record.error().to_string());
    const std::string& body = *record;
    sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) die("sqlite insert");
    sqlite3_reset(insert);
  }
  size_t scan() {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, body FROM memories", -1, &st, nullptr);
    size_t n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      // Length prefix, then the record text, as on a page.
      const char* body = static_cast<const char*>(sqlite3_column_blob(st, 1));
      const auto size = static_cast<size_t>(sqlite3_column_bytes(st, 1));
      if (size < 4) continue;
      const uint32_t len = zorvadb::util::decode_fixed32(body);
      if (len > size - 4) continue;
      if (zorvadb::storage::decode_memory_record(std::string_view(body + 4, len)).has_value()) ++n;
    }
    sqlite3_finalize(st);
    return n;
  }
  // The ids alone, as an id-to-row map would be built.
  size_t scan_ids() {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT id FROM memories", -1, &st, nullptr);
    size_t n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string_view id(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                          static_cast<size_t>(sqlite3_column_bytes(st, 0)));
      if (zorvadb::MemoryId::from_str(id).has_value()) ++n;
    }
    sqlite3_finalize(st);
    return n;
  }
};

std::unique_ptr<StorageEngine> open_engine(const std::string& dir, uint64_t threshold = 8ULL << 20) {
  StorageOptions o;
  o.auto_checkpoint_bytes = threshold;
  auto e = StorageEngine::open(dir, o);
  if (!e.has_value()) die(e.error().to_string());
  return std::move(e).value();
}

struct Row {
  std::string what;
  double ours;
  double peer;
  std::string unit;
  bool lower_is_better;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

double median(const std::vector<double>& v) { return percentile(v, 0.5); }

}  // namespace

int main() {
  const char* base_env = std::getenv("ZORVA_BENCH_TMP");
  const std::filesystem::path base =
      std::filesystem::path(base_env != nullptr ? base_env : std::filesystem::temp_directory_path()) /
      fmt::format("zorva-storage-bench-{}", ::getpid());
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  std::vector<Row> rows;

  // Single durable stores.
  {
    const auto nodes = make_nodes(300, 1);
    auto db = open_engine((base / "single").string());
    Sqlite sq((base / "single.sqlite").string());
    std::vector<double> ours, peer;
    for (const auto& n : nodes) {
      auto t = Clock::now();
      if (!db->store_memory(n).has_value()) die("store");
      ours.push_back(micros_since(t));
      t = Clock::now();
      sq.put(n);
      peer.push_back(micros_since(t));
    }
    rows.push_back({"single store p50", percentile(ours, 0.5), percentile(peer, 0.5), "us", true});
    rows.push_back({"single store p99", percentile(ours, 0.99), percentile(peer, 0.99), "us", true});
  }

  // One batch of 1000 in one transaction (three rounds, each into fresh
  // files), then full scans of the last 1000.
  {
    const auto nodes = make_nodes(1000, 2);
    std::unique_ptr<StorageEngine> db;
    std::unique_ptr<Sqlite> sq;
    std::vector<double> ours, peer;
    for (int round = 0; round < 3; ++round) {
      db.reset();
      sq.reset();
      db = open_engine((base / fmt::format("batch{}", round)).string());
      sq = std::make_unique<Sqlite>((base / fmt::format("batch{}.sqlite", round)).string());
      auto t = Clock::now();
      if (!db->store_memory_batch(nodes).has_value()) die("batch");
      ours.push_back(micros_since(t));
      t = Clock::now();
      sq->exec("BEGIN");
      for (const auto& n : nodes) sq->put(n);
      sq->exec("COMMIT");
      peer.push_back(micros_since(t));
    }
    rows.push_back({"batch store of 1000", 1000 / (median(ours) / 1e6), 1000 / (median(peer) / 1e6),
                    "records/s", false});
    Clock::time_point t;

    ours.clear();
    peer.clear();
    for (int round = 0; round < 5; ++round) {
      t = Clock::now();
      if (db->scan_all_memories().size() != nodes.size()) die("scan");
      ours.push_back(micros_since(t));
      t = Clock::now();
      if (sq->scan() != nodes.size()) die("sqlite scan");
      peer.push_back(micros_since(t));
    }
    rows.push_back({"full scan of 1000", 1000 / (median(ours) / 1e6), 1000 / (median(peer) / 1e6), "records/s", false});

    ours.clear();
    peer.clear();
    for (int round = 0; round < 5; ++round) {
      t = Clock::now();
      if (db->scan_memory_ids().size() != nodes.size()) die("id scan");
      ours.push_back(micros_since(t));
      t = Clock::now();
      if (sq->scan_ids() != nodes.size()) die("sqlite id scan");
      peer.push_back(micros_since(t));
    }
    rows.push_back({"id scan of 1000", 1000 / (median(ours) / 1e6), 1000 / (median(peer) / 1e6), "records/s", false});
  }

  // Reopen after a crash with a full 8 MiB log. The writers run in child
  // processes that exit without closing, as a crash would leave them.
  {
    const std::string dir = (base / "recover").string();
    const std::string sqpath = (base / "recover.sqlite").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto db = open_engine(dir, 9ULL << 20);
      Sqlite sq(sqpath, /*autocheckpoint=*/false);
      sq.exec("BEGIN");
      for (uint32_t seed = 10; db->wal_file_size() < (8ULL << 20); ++seed) {
        const auto nodes = make_nodes(100, seed);
        if (!db->store_memory_batch(nodes).has_value()) _exit(1);
        for (const auto& n : nodes) sq.put(n);
      }
      sq.exec("COMMIT");
      _exit(0);  // no close, no checkpoint
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("recovery writer failed");
    const auto wal_bytes = std::filesystem::file_size(std::filesystem::path(dir) / "wal.log");
    const auto sq_wal = std::filesystem::file_size(sqpath + "-wal");
    auto t = Clock::now();
    auto db = open_engine(dir);
    const double ours = micros_since(t);
    t = Clock::now();
    {
      Sqlite sq(sqpath);
      sq.exec("SELECT count(*) FROM memories");
    }
    const double peer = micros_since(t);
    std::printf("recovery: wal.log %.1f MiB (%llu pages replayed), SQLite -wal %.1f MiB\n",
                static_cast<double>(wal_bytes) / (1 << 20),
                static_cast<unsigned long long>(db->recovered_pages()),
                static_cast<double>(sq_wal) / (1 << 20));
    rows.push_back({"open with 8 MiB log to recover", ours / 1000, peer / 1000, "ms", true});
  }

  std::printf("\n%-32s %14s %14s %10s  %s\n", "storage engine vs SQLite", "zorvadb", "sqlite", "ratio",
              "(ratio > 1: zorvadb better)");
  for (const Row& r : rows) {
    const double ratio = r.lower_is_better ? r.peer / r.ours : r.ours / r.peer;
    // The goals of the file comment; the other rows are context.
    const bool has_goal = r.what == "single store p50" || r.what == "batch store of 1000" ||
                          r.what == "full scan of 1000";
    std::printf("%-32s %11.1f %-2s %11.1f %-2s %9.2fx  %s\n", r.what.c_str(), r.ours,
                r.unit == "records/s" ? "/s" : r.unit.c_str(), r.peer,
                r.unit == "records/s" ? "/s" : r.unit.c_str(), ratio, has_goal ? "goal >= 1.0x" : "");
  }
  std::filesystem::remove_all(base);
  return 0;
}
