// Opening damaged data directories: derived files are rebuilt with a
// warning, primary data that cannot be read fails the open with an error
// naming the file, and nothing that holds memories is replaced by an empty
// database. Derived files are taken only from the close that was the
// directory's last writer; a full disk costs writes, never reads or what
// was acknowledged; files shortened by writers that do not keep the
// directory's record are told from cut ones.
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "zorvadb/engine/dir_manifest.h"
#include "zorvadb/engine/engine_util.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/graph/manager.h"
#include "zorvadb/index/manager.h"
#include "zorvadb/storage/engine.h"
#include "zorvadb/testing/fault_env.h"
#include "zorvadb/testing/forwarding_env.h"
#include "zorvadb/util/coding.h"
#include "zorvadb/util/log.h"

namespace zorvadb {
namespace {

constexpr const char* kDir = "/open/db";

std::string at(const char* name) { return std::string(kDir) + "/" + name; }

CognitiveConfig config() {
  CognitiveConfig c = CognitiveConfig::defaults();
  c.write_inference_on_store = false;
  c.paraphrase_dedup = false;
  return c;
}

MemoryNode node(int i) {
  MemoryNode n = MemoryNode::create(AgentId::generate(), MemoryType::Semantic,
                                    fmt::format("okapi memory number {}", i),
                                    {0.1f * static_cast<float>(i + 1), 1.0f, 0.5f, 0.25f});
  n.tags = {fmt::format("tag{}", i % 3)};
  return n;
}

// Every file under `dir`, by path.
std::map<std::string, std::string> files_under(testing::FaultEnv& env, const std::string& dir) {
  std::map<std::string, std::string> out;
  auto names = env.list_dir(dir);
  if (!names.has_value()) return out;
  for (const std::string& name : *names) {
    const std::string path = util::join_path(dir, name);
    if (env.dir_exists(path)) {
      out.merge(files_under(env, path));
    } else {
      out[path] = env.contents(path);
    }
  }
  return out;
}

// Puts back the files `files_under` gave, removing any made since.
void restore_files(testing::FaultEnv& env, const std::string& dir,
                   const std::map<std::string, std::string>& files) {
  for (const auto& [path, bytes] : files_under(env, dir)) {
    if (!files.contains(path)) {
      ASSERT_TRUE(env.remove_file(path).has_value());
    }
  }
  for (const auto& [path, bytes] : files) env.set_contents(path, bytes);
}

// Warnings of one open, as formatted lines.
class Warnings {
 public:
  Warnings() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    util::set_log_sink(sink_, util::LogLevel::WARN);
  }
  ~Warnings() { util::set_log_sink(nullptr, util::LogLevel::OFF); }
  std::string text() const {
    std::string all;
    for (const auto& line : sink_->last_formatted()) all += line;
    return all;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

class OpenTest : public ::testing::Test {
 protected:
  // Six memories with edges between neighbours, closed cleanly.
  void SetUp() override {
    auto db = open();
    ASSERT_TRUE(db);
    for (int i = 0; i < 6; ++i) {
      nodes_.push_back(node(i));
      ASSERT_TRUE(db->store(nodes_.back()).has_value());
    }
    for (int i = 0; i + 1 < 6; ++i) {
      ASSERT_TRUE(db->relate(supports(nodes_[i].id, nodes_[i + 1].id)).has_value());
    }
    ASSERT_TRUE(db->close().has_value());
  }

  static MemoryEdge supports(const MemoryId& source, const MemoryId& target) {
    MemoryEdge e;
    e.source = source;
    e.target = target;
    e.edge_type = EdgeType::Supports;
    e.weight = 0.5f;
    return e;
  }
  // The next memory of the chain, stored and related to the one before.
  void store_next_linked(ZorvaDb& db) {
    nodes_.push_back(node(static_cast<int>(nodes_.size())));
    ASSERT_TRUE(db.store(nodes_.back()).has_value());
    ASSERT_TRUE(db.relate(supports(nodes_[nodes_.size() - 2].id, nodes_.back().id)).has_value());
  }

  Result<std::unique_ptr<ZorvaDb>> try_open() {
    return ZorvaDb::open_with_config(kDir, config(), &env_);
  }
  std::unique_ptr<ZorvaDb> open() {
    auto db = try_open();
    EXPECT_TRUE(db.has_value()) << db.error().to_string();
    return db.has_value() ? std::move(*db) : nullptr;
  }

  // Every memory is found by text, tag and vector, and its edge is there.
  void expect_all_found(ZorvaDb& db) {
    for (size_t i = 0; i < nodes_.size(); ++i) {
      const MemoryNode& n = nodes_[i];
      EXPECT_EQ(db.get_memory(n.id)->content, n.content);
      auto text = db.recall_hybrid_at_mode({}, fmt::format("number {}", i), nodes_.size(),
                                           UINT64_MAX / 2,
                                           std::nullopt, false, std::nullopt, std::nullopt);
      auto vec = db.recall_similar(n.embedding, 1);
      auto tag = db.recall_similar_filtered(n.embedding, 6, std::vector<std::string>{n.tags[0]},
                                            std::nullopt);
      ASSERT_TRUE(text.has_value() && vec.has_value() && tag.has_value());
      auto has = [&](const ScoredIds& hits) {
        for (const auto& [id, score] : hits) {
          if (id == n.id) return true;
        }
        return false;
      };
      EXPECT_TRUE(has(*text)) << i;
      EXPECT_TRUE(has(*vec)) << i;
      EXPECT_TRUE(has(*tag)) << i;
    }
    auto graph = db.graph().read_graph();
    for (size_t i = 0; i + 1 < nodes_.size(); ++i) {
      EXPECT_EQ(graph->outgoing(nodes_[i].id).size(), 1u) << i;
    }
  }

  testing::FaultEnv env_;
  std::vector<MemoryNode> nodes_;
};

TEST_F(OpenTest, AMissingOrDamagedIndexSnapshotIsRebuiltFromTheRecords) {
  struct Case {
    const char* file;
    bool remove;  // else its bytes are damaged
  };
  const Case cases[] = {
      {"indexes/bitmap.bin", true},   {"indexes/temporal.bin", true},
      {"indexes/salience.bin", true}, {"indexes/hnsw.bin", false},
      {"indexes/bm25.bin", false},    {"indexes/bitmap.bin", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.remove ? "removed" : "damaged", c.file));
    const std::string path = at(c.file);
    const std::string before = env_.contents(path);
    if (c.remove) {
      ASSERT_TRUE(env_.remove_file(path).has_value());
    } else {
      std::string bad = before;
      for (size_t i = 0; i < bad.size(); i += 7) bad[i] = static_cast<char>(bad[i] ^ 0x5a);
      env_.set_contents(path, bad);
    }
    Warnings warnings;
    auto db = open();
    ASSERT_TRUE(db);
    EXPECT_NE(warnings.text().find(fmt::format("index snapshot {} is unusable", path)),
              std::string::npos)
        << warnings.text();
    expect_all_found(*db);
    // A clean close writes whole snapshots again.
    ASSERT_TRUE(db->close().has_value());
  }
}

TEST_F(OpenTest, OfSeveralDamagedSnapshotsTheWarningNamesTheFirstInLoadOrder) {
  // The snapshots load side by side; the one named is fixed by the order,
  // never by which load failed first.
  struct Case {
    std::vector<const char*> damaged;
    const char* named;
  };
  const Case cases[] = {
      {{"indexes/salience.bin", "indexes/hnsw.bin"}, "indexes/hnsw.bin"},
      {{"indexes/salience.bin", "indexes/bm25.bin", "indexes/temporal.bin"}, "indexes/bm25.bin"},
      {{"indexes/salience.bin", "indexes/temporal.bin"}, "indexes/temporal.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    for (const char* f : c.damaged) env_.set_contents(at(f), "garbage");
    Warnings warnings;
    auto db = open();
    ASSERT_TRUE(db);
    EXPECT_NE(warnings.text().find(fmt::format("index snapshot {} is unusable", at(c.named))),
              std::string::npos)
        << warnings.text();
    expect_all_found(*db);
    ASSERT_TRUE(db->close().has_value());
  }
}

TEST_F(OpenTest, RecordsChangedBehindAClosedDirectoryAreReconciledAtOpen) {
  // The snapshots and the graph say six memories; storage is changed
  // behind them while the directory is closed. The clean marker stays, so
  // only the reconciliation at open can notice.
  ASSERT_TRUE(env_.file_exists(at("indexes/clean")));
  MemoryNode added = node(7);
  PageId gone_page = 0;
  {
    storage::StorageOptions options;
    options.env = &env_;
    auto st = storage::StorageEngine::open(kDir, options);
    ASSERT_TRUE(st.has_value()) << st.error().to_string();
    for (const auto& [id, page] : (*st)->scan_memory_ids()) {
      if (id == nodes_[2].id) gone_page = page;
    }
    ASSERT_NE(gone_page, 0u);
    ASSERT_TRUE((*st)->delete_memory(gone_page).has_value());
    ASSERT_TRUE((*st)->store_memory(added).has_value());
    ASSERT_TRUE((*st)->close().has_value());
  }
  auto db = open();
  ASSERT_TRUE(db);
  const MemoryId gone = nodes_[2].id;
  EXPECT_FALSE(db->get_memory(gone).has_value());
  const index::IndexManager& im = db->index_manager();
  EXPECT_FALSE(im.contains_vector(gone) || im.contains_text(gone) || im.contains_tags(gone) ||
               im.contains_time(gone) || im.contains_salience(gone));
  EXPECT_TRUE(im.contains_vector(added.id) && im.contains_text(added.id) &&
              im.contains_tags(added.id) && im.contains_time(added.id) &&
              im.contains_salience(added.id));
  {
    auto graph = db->graph().read_graph();
    EXPECT_FALSE(graph->contains_node(gone));
    EXPECT_TRUE(graph->contains_node(added.id));
  }
  auto hits = db->recall_similar(added.embedding, 1);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().first, added.id);
}

TEST_F(OpenTest, ACleanReopenLeavesMemoriesWithoutTextTokensIndexedOnce) {
  // The text index holds no document for a text without tokens; the open
  // must not take that for a missing entry and insert the vector again.
  const char* texts[] = {"?!", "-- ... --", "\xF0\x9F\x98\x80"};
  std::vector<MemoryNode> bare;
  {
    auto db = open();
    ASSERT_TRUE(db);
    for (int i = 0; i < 3; ++i) {
      bare.push_back(MemoryNode::create(AgentId::generate(), MemoryType::Semantic, texts[i],
                                        {1.0f, 0.1f * static_cast<float>(i), 0.5f, 0.0f}));
      ASSERT_TRUE(db->store(bare.back()).has_value());
      ASSERT_FALSE(db->index_manager().contains_text(bare.back().id)) << texts[i];
    }
    ASSERT_TRUE(db->close().has_value());
  }
  // hnsw.bin opens with its node count, tombstoned nodes included.
  auto nodes_in_snapshot = [&] {
    const std::string bytes = env_.contents(at("indexes/hnsw.bin"));
    return bytes.size() < 8 ? 0 : util::decode_fixed64(bytes.data());
  };
  const uint64_t nodes = nodes_in_snapshot();
  ASSERT_EQ(nodes, nodes_.size() + bare.size());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto db = open();
    ASSERT_TRUE(db);
    for (const MemoryNode& n : bare) {
      auto hits = db->recall_similar(n.embedding, 1);
      ASSERT_TRUE(hits.has_value());
      ASSERT_EQ(hits->size(), 1u);
      EXPECT_EQ(hits->front().first, n.id);
    }
    ASSERT_TRUE(db->close().has_value());
    EXPECT_EQ(nodes_in_snapshot(), nodes);
  }
  auto db = open();
  ASSERT_TRUE(db);
  expect_all_found(*db);
}

TEST_F(OpenTest, ACloseWritesOnlyTheSnapshotsTheSessionChanged) {
  const std::set<std::string> kIndexFiles = {"indexes/bm25.bin", "indexes/bitmap.bin",
                                             "indexes/temporal.bin", "indexes/salience.bin",
                                             "indexes/hnsw.bin"};
  const std::set<std::string> kEntryFiles = {"indexes/bm25.bin", "indexes/bitmap.bin",
                                             "indexes/temporal.bin", "indexes/salience.bin"};
  // What any write to storage rewrites: the log (by the checkpoint), the
  // files derived from storage and the directory's record.
  const std::set<std::string> kStorageFiles = {"wal.log", "page_map.bin", "fields.bin",
                                               "manifest.json"};
  auto with = [](std::set<std::string> a, const std::set<std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  MemoryNode added = node(6);
  struct Session {
    const char* name;
    std::function<void(ZorvaDb&)> work;
    std::set<std::string> written;  // besides the clean marker
  };
  const Session sessions[] = {
      {"reads only",
       [&](ZorvaDb& db) {
         ASSERT_TRUE(db.recall_similar(nodes_[2].embedding, 3).has_value());
         ASSERT_TRUE(db.get_memory(nodes_[1].id).has_value());
       },
       {}},
      {"a store", [&](ZorvaDb& db) { ASSERT_TRUE(db.store(added).has_value()); },
       with(with(kIndexFiles, kStorageFiles), {"graph/graph.json"})},
      {"an edge",
       [&](ZorvaDb& db) {
         MemoryEdge e;
         e.source = added.id;
         e.target = nodes_[0].id;
         e.edge_type = EdgeType::Related;
         e.weight = 0.5f;
         ASSERT_TRUE(db.relate(e).has_value());
       },
       {"graph/graph.json", "manifest.json"}},
      {"new tags on a stored memory",
       [&](ZorvaDb& db) {
         MemoryNode n = *db.get_memory(added.id);
         n.tags = {"tag1"};
         ASSERT_TRUE(db.update_memory(n).has_value());
       },
       with(kEntryFiles, kStorageFiles)},
      {"reads again", [&](ZorvaDb& db) { ASSERT_TRUE(db.recall_similar(added.embedding, 2).has_value()); }, {}},
  };
  for (const Session& s : sessions) {
    SCOPED_TRACE(s.name);
    testing::RenameLogEnv env(&env_);
    auto db = ZorvaDb::open_with_config(kDir, config(), &env);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    s.work(**db);
    env.take();
    ASSERT_TRUE((*db)->close().has_value());
    std::set<std::string> written;
    for (const std::string& path : env.take()) {
      const std::string name = path.substr(std::string(kDir).size() + 1);
      // The clean marker is written by every close.
      if (name == "indexes/clean") continue;
      written.insert(name);
    }
    EXPECT_EQ(written, s.written);
    db->reset();
    // The snapshots left in place are those of the state closed.
    auto back = open();
    ASSERT_TRUE(back);
    expect_all_found(*back);
    if (&s != &sessions[0]) {
      auto hits = back->recall_similar_filtered(added.embedding, 1, std::vector<std::string>{"tag0"},
                                                std::nullopt);
      ASSERT_TRUE(hits.has_value());
      ASSERT_EQ(hits->size(), 1u);
      // Retagged in the fourth session.
      EXPECT_EQ(hits->front().first == added.id, &s < &sessions[3]);
      EXPECT_EQ(back->graph().read_graph()->outgoing(added.id).size(), &s < &sessions[2] ? 0u : 1u);
    }
    ASSERT_TRUE(back->close().has_value());
  }
}

// A file whose every write fails with `err`.
class RefusedWritesFile final : public testing::ForwardingFile {
 public:
  RefusedWritesFile(std::unique_ptr<util::File> f, std::string path, int err)
      : ForwardingFile(std::move(f)), path_(std::move(path)), err_(err) {}
  util::IoResult<> write_at(uint64_t, std::string_view) override {
    return Err(util::IoError::from_errno(err_).at("cannot write", path_));
  }
  util::IoResult<> append(std::string_view d) override { return write_at(0, d); }

 private:
  std::string path_;
  int err_;
};

// Fails every write to one file's temporary sibling, as a bad disk would.
class FailWritesEnv final : public testing::ForwardingEnv {
 public:
  FailWritesEnv(util::Env* base, std::string tmp) : ForwardingEnv(base), tmp_(std::move(tmp)) {}
  util::IoResult<std::unique_ptr<util::File>> open(const std::string& path,
                                                   util::OpenMode mode) override {
    auto f = ForwardingEnv::open(path, mode);
    if (!f.has_value() || path != tmp_) return f;
    return std::unique_ptr<util::File>(std::make_unique<RefusedWritesFile>(std::move(*f), path, EIO));
  }

 private:
  std::string tmp_;
};

TEST_F(OpenTest, ACloseWhoseSnapshotCannotBeWrittenFailsAndLeavesNoCleanMarker) {
  // The snapshots are written side by side: most on helper threads.
  const char* const files[] = {"indexes/bm25.bin",     "indexes/bitmap.bin", "indexes/temporal.bin",
                               "indexes/salience.bin", "indexes/hnsw.bin",   "graph/graph.json"};
  int i = 0;
  for (const char* file : files) {
    SCOPED_TRACE(file);
    FailWritesEnv env(&env_, at(file) + ".tmp");
    auto db = ZorvaDb::open_with_config(kDir, config(), &env);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    // A change to every index and to the graph.
    MemoryNode extra = node(20 + i++);
    ASSERT_TRUE((*db)->store(extra).has_value());
    ASSERT_TRUE((*db)->relate(supports(nodes_.back().id, extra.id)).has_value());
    nodes_.push_back(extra);
    auto closed = (*db)->close();
    ASSERT_FALSE(closed.has_value());
    EXPECT_NE(closed.error().to_string().find(at(file)), std::string::npos)
        << closed.error().to_string();
    EXPECT_FALSE(env_.file_exists(at("indexes/clean")));
    db->reset();
    // Without the marker every index is brought in line with the records.
    auto back = open();
    ASSERT_TRUE(back);
    expect_all_found(*back);
    ASSERT_TRUE(back->close().has_value());
    EXPECT_TRUE(env_.file_exists(at("indexes/clean")));
  }
}

TEST_F(OpenTest, ADamagedCognitiveSnapshotStartsEmptyWithAWarning) {
  const std::string path = at("cognitive/transitions.json");
  ASSERT_TRUE(env_.file_exists(path));
  env_.set_contents(path, "{\"not\": transitions");
  Warnings warnings;
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_NE(warnings.text().find(fmt::format("cognitive snapshot {} is unusable", path)),
            std::string::npos)
      << warnings.text();
  expect_all_found(*db);
}

TEST_F(OpenTest, ADamagedGraphSnapshotFailsTheOpenNamingTheFile) {
  const std::string path = at("graph/graph.json");
  const std::string good = env_.contents(path);
  std::string bad = good;
  bad[bad.size() / 2] = '#';
  env_.set_contents(path, bad);
  auto db = try_open();
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().to_string().rfind(
                fmt::format("serialization error: graph snapshot {} is damaged: ", path), 0),
            0u)
      << db.error().to_string();
  EXPECT_EQ(env_.contents(path), bad);
  // The lock was released: a repaired directory opens.
  env_.set_contents(path, good);
  auto repaired = try_open();
  ASSERT_TRUE(repaired.has_value()) << repaired.error().to_string();
  expect_all_found(**repaired);
}

TEST_F(OpenTest, ACutPageFileFailsTheOpenAndIsLeftAsItWas) {
  const std::string path = at("pages.db");
  std::string cut = env_.contents(path);
  cut.resize(cut.size() * 73 / 100);
  env_.set_contents(path, cut);
  auto db = try_open();
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().to_string(),
            fmt::format("storage error: page file {} is shorter than its header says: 7 pages "
                        "expected, 5 found; 2 missing pages are not in the log and their records "
                        "cannot be restored. Restore pages.db from a backup; it was not changed",
                        path));
  EXPECT_EQ(env_.contents(path), cut);
}

TEST_F(OpenTest, AMissingPageFileBesideDataThatNamesMemoriesFailsTheOpen) {
  ASSERT_TRUE(env_.remove_file(at("pages.db")).has_value());
  auto db = try_open();
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().to_string(),
            "storage error: /open/db/pages.db is missing but the data directory /open/db holds "
            "index snapshots naming 6 memories, a graph of 6 memories: the stored records are "
            "lost. Restore pages.db from a backup, or move the data directory aside to start an "
            "empty database; nothing was created");
  EXPECT_FALSE(env_.file_exists(at("pages.db")));
  // A log that still holds record writes is named too.
  env_.set_contents(at("wal.log"),
                    storage::encode_wal_record(1, storage::WalEntryType::PageWrite, 1,
                                               *storage::encode_memory_record(nodes_[0])));
  db = try_open();
  ASSERT_FALSE(db.has_value());
  EXPECT_NE(db.error().to_string().find("holds a log of 1 record writes, index snapshots"),
            std::string::npos)
      << db.error().to_string();
}

TEST_F(OpenTest, ADirectoryWithoutItsRecordOpensAsBeforeAndGainsItAtItsNextWrite) {
  const std::string record = at(DirManifest::kFileName);
  ASSERT_TRUE(env_.remove_file(record).has_value());
  auto db = open();
  ASSERT_TRUE(db);
  expect_all_found(*db);
  EXPECT_FALSE(env_.file_exists(record));
  ASSERT_TRUE(db->store(node(6)).has_value());
  auto claims = decode_manifest(env_.contents(record), record);
  ASSERT_TRUE(claims.has_value()) << claims.error().to_string();
  EXPECT_EQ(claims->min_pages, 7u);
  EXPECT_GT(claims->min_wal_bytes, 0u);
  EXPECT_EQ(claims->graph_bytes, env_.contents(at("graph/graph.json")).size());
}

TEST_F(OpenTest, ASnapshotRenamedInBeforeTheRecordFollowedOpens) {
  // A save's rename happened and the process died before the record took
  // the new length: the journal still holds the lines the snapshot took in.
  {
    auto db = open();
    ASSERT_TRUE(db);
    MemoryEdge e;
    e.source = nodes_[5].id;
    e.target = nodes_[0].id;
    e.edge_type = EdgeType::Caused;
    e.weight = 0.25f;
    ASSERT_TRUE(db->relate(e).has_value());
    ASSERT_TRUE(db->graph().save("/elsewhere").has_value());
  }
  const std::string snapshot = env_.contents("/elsewhere/graph.json");
  ASSERT_NE(snapshot.size(), env_.contents(at("graph/graph.json")).size());
  env_.set_contents(at("graph/graph.json"), snapshot);
  auto db = open();
  ASSERT_TRUE(db);
  expect_all_found(*db);
  EXPECT_EQ(db->graph().read_graph()->outgoing(nodes_[5].id).size(), 1u);
}

TEST_F(OpenTest, ARecordThatCannotBeReadFailsTheOpenNamingIt) {
  const std::string record = at(DirManifest::kFileName);
  const std::string good = env_.contents(record);
  const struct {
    std::string text;
    std::string error_start;
  } cases[] = {
      {"{\"version\":1,", fmt::format("data directory record {} is damaged: syntax error", record)},
      {"{\"version\":1,\"wal.log\":{\"min_bytes\":0}}",
       fmt::format("data directory record {} is damaged: missing field `pages.db`", record)},
      {"{\"version\":2}",
       fmt::format("data directory record {} has version 2, which this build does not read",
                   record)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    env_.set_contents(record, c.text);
    auto db = try_open();
    ASSERT_FALSE(db.has_value());
    const std::string e = db.error().to_string();
    EXPECT_EQ(e.rfind("storage error: " + c.error_start, 0), 0u) << e;
    EXPECT_EQ(env_.contents(record), c.text);
  }
  env_.set_contents(record, good);
  EXPECT_TRUE(try_open().has_value());
}

// Counts the reads of pages.db: the scan that rebuilds the page map reads
// every record's page, the page map's file none.
class PageReadsEnv final : public testing::ForwardingEnv {
 public:
  using ForwardingEnv::ForwardingEnv;
  util::IoResult<std::unique_ptr<util::File>> open(const std::string& path,
                                                   util::OpenMode mode) override {
    auto f = ForwardingEnv::open(path, mode);
    if (!f.has_value() || !path.ends_with("/pages.db")) return f;
    return std::unique_ptr<util::File>(std::make_unique<Counted>(std::move(*f), &reads_));
  }
  size_t take() { return reads_.exchange(0); }

 private:
  class Counted final : public testing::ForwardingFile {
   public:
    Counted(std::unique_ptr<util::File> f, std::atomic<size_t>* reads)
        : ForwardingFile(std::move(f)), reads_(reads) {}
    util::IoResult<size_t> read_at(uint64_t o, char* b, size_t n) override {
      ++*reads_;
      return ForwardingFile::read_at(o, b, n);
    }

   private:
    std::atomic<size_t>* reads_;
  };
  std::atomic<size_t> reads_{0};
};

TEST_F(OpenTest, ThePageMapIsReadFromItsFileOnlyWhileItDescribesPagesDb) {
  const std::string map = at("page_map.bin");
  const std::string first = env_.contents(map);
  ASSERT_FALSE(first.empty());
  // Another directory's file, of other memories and another page count.
  std::string foreign;
  {
    auto other = ZorvaDb::open_with_config("/open/other", config(), &env_);
    ASSERT_TRUE(other.has_value());
    for (int i = 0; i < 7; ++i) ASSERT_TRUE((*other)->store(node(i)).has_value());
    ASSERT_TRUE((*other)->close().has_value());
    foreign = env_.contents("/open/other/page_map.bin");
  }
  // The memories the directory holds, as the cases change it.
  std::vector<MemoryNode> held = nodes_;
  auto session = [&](const std::function<void(ZorvaDb&)>& work, bool close) {
    auto db = open();
    ASSERT_TRUE(db);
    work(*db);
    if (close) {
      ASSERT_TRUE(db->close().has_value());
    }
  };
  auto store_one = [&](ZorvaDb& db) {
    held.push_back(node(static_cast<int>(held.size())));
    ASSERT_TRUE(db.store(held.back()).has_value());
  };
  const struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"missing", [&] { ASSERT_TRUE(env_.remove_file(map).has_value()); }},
      {"cut", [&] { env_.set_contents(map, first.substr(0, first.size() / 2)); }},
      {"a flipped byte",
       [&] {
         std::string b = env_.contents(map);
         b[b.size() / 2] ^= 0x20;
         env_.set_contents(map, b);
       }},
      {"from another directory", [&] { env_.set_contents(map, foreign); }},
      {"stale after a store and a crash",
       [&] {
         session(store_one, false);
         env_.power_loss();
       }},
      {"stale after a store with no close", [&] { session(store_one, false); }},
      // The memory stored takes the page the forgotten one freed, so the
      // page count stays; the file and the marker of before are put back.
      {"put back after a forget and a store",
       [&] {
         const std::string before = env_.contents(map);
         session(
             [&](ZorvaDb& db) {
               ASSERT_TRUE(db.forget(held[2].id).has_value());
               held.erase(held.begin() + 2);
               store_one(db);
             },
             true);
         env_.set_contents(map, before);
       }},
  };
  PageReadsEnv reads(&env_);
  // Opens, checks every memory held is there and nothing else, closes;
  // returns the reads of pages.db.
  auto reopen_reads = [&] {
    reads.take();
    auto db = ZorvaDb::open_with_config(kDir, config(), &reads);
    EXPECT_TRUE(db.has_value()) << db.error().to_string();
    if (!db.has_value()) return size_t{0};
    const size_t n = reads.take();
    EXPECT_EQ((*db)->memory_count(), held.size());
    for (const MemoryNode& m : held) {
      auto got = (*db)->get_memory(m.id);
      EXPECT_TRUE(got.has_value() && got->content == m.content) << m.content;
    }
    EXPECT_TRUE((*db)->close().has_value());
    return n;
  };
  // A clean close leaves a file that the next open takes.
  EXPECT_LT(reopen_reads(), held.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    EXPECT_GE(reopen_reads(), held.size());
    // That open's close writes a file the open after it takes.
    EXPECT_LT(reopen_reads(), held.size());
  }
}

// What the owner pass gives, each list sorted.
std::set<std::tuple<UserId, AgentId, std::vector<MemoryId>, std::vector<MemoryId>>> owner_view(
    const ZorvaDb& db) {
  std::set<std::tuple<UserId, AgentId, std::vector<MemoryId>, std::vector<MemoryId>>> out;
  for (OwnerMemories& o : db.memories_by_owner()) {
    std::sort(o.facts.begin(), o.facts.end());
    std::sort(o.candidates.begin(), o.candidates.end());
    out.emplace(o.user, o.agent, o.facts, o.candidates);
  }
  return out;
}

TEST_F(OpenTest, TheFirstScanAfterACleanOpenTakesTheFieldsCloseWrote) {
  // Beside the fixture's six: episodic memories of one user, one of them
  // valid only long ago and tagged with a project.
  const UserId user = UserId::generate();
  const AgentId agent = AgentId::generate();
  MemoryId expired;
  {
    auto db = open();
    ASSERT_TRUE(db);
    for (int i = 6; i < 10; ++i) {
      MemoryNode n = node(i);
      n.memory_type = MemoryType::Episodic;
      n.user_id = user;
      n.agent_id = agent;
      if (i == 9) {
        n.valid_from = 1;
        n.valid_until = 2;
        n.tags.push_back("scope:project:okapi");
        expired = n.id;
      }
      nodes_.push_back(n);
      ASSERT_TRUE(db->store(n).has_value());
    }
    ASSERT_TRUE(db->close().has_value());
  }
  const std::string file = at("fields.bin");
  PageReadsEnv reads(&env_);
  std::vector<MemoryNode> held = nodes_;
  // The owners as a pass over the records gives them: a handle that read
  // no field file.
  auto from_records = [&] {
    testing::FaultEnv scratch;
    auto db = ZorvaDb::open_with_config("/scratch", config(), &scratch);
    EXPECT_TRUE(db.has_value());
    for (const MemoryNode& m : held) EXPECT_TRUE((*db)->store(m).has_value());
    return owner_view(**db);
  };
  // Where the scan finds the fields: in the file (no record read), in the
  // records (each read), or either (an open that re-derived its indexes
  // from the records has already read them all).
  enum Source { kFile, kRecords, kEither };
  const struct {
    const char* what;
    std::function<void()> before_open;
    std::function<void(ZorvaDb&)> before_scan;
    Source source;
  } cases[] = {
      {"after a close", [] {}, [](ZorvaDb&) {}, kFile},
      {"missing", [&] { ASSERT_TRUE(env_.remove_file(file).has_value()); }, [](ZorvaDb&) {},
       kRecords},
      {"a flipped byte",
       [&] {
         std::string b = env_.contents(file);
         b[b.size() / 2] ^= 0x20;
         env_.set_contents(file, b);
       },
       [](ZorvaDb&) {}, kRecords},
      // A rewrite leaves its own slot; the file gives the rest.
      {"an owner changed first", [] {},
       [&](ZorvaDb& db) {
         held[1].agent_id = agent;
         held[1].user_id = user;
         ASSERT_TRUE(db.update_memory(held[1]).has_value());
       },
       kFile},
      {"after a store and no close",
       [&] {
         auto db = open();
         ASSERT_TRUE(db);
         held.push_back(node(10));
         ASSERT_TRUE(db->store(held.back()).has_value());
       },
       [](ZorvaDb&) {}, kEither},
      // The forgotten memory must not come back from the file.
      {"a forget first", [] {},
       [&](ZorvaDb& db) {
         ASSERT_TRUE(db.forget(held[0].id).has_value());
         held.erase(held.begin());
       },
       kFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.before_open();
    auto db = ZorvaDb::open_with_config(kDir, config(), &reads);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    c.before_scan(**db);
    reads.take();
    const auto view = owner_view(**db);
    const size_t n = reads.take();
    if (c.source == kFile) {
      EXPECT_EQ(n, 0u);
    } else if (c.source == kRecords) {
      EXPECT_GE(n, held.size());
    }
    EXPECT_EQ(view, from_records());
    // The validity kept apart came along: recall passes the expired one by.
    auto hits = (*db)->recall_hybrid_scoped_at_mode(nodes_[9].embedding, std::nullopt, 20,
                                                    engine_util::now_us(), RecallFilter{});
    ASSERT_TRUE(hits.has_value());
    for (const auto& [id, score] : *hits) EXPECT_NE(id, expired);
    EXPECT_EQ(hits->size(), held.size() - 1);
    ASSERT_TRUE((*db)->close().has_value());
  }
}

TEST(OpenEmptyTest, ADirectoryNamingNoMemoryIsANewDatabase) {
  testing::FaultEnv env;
  {
    auto db = ZorvaDb::open_with_config(kDir, config(), &env);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->close().has_value());
  }
  // Snapshots, graph and log of an empty database name nothing.
  ASSERT_TRUE(env.remove_file(at("pages.db")).has_value());
  auto db = ZorvaDb::open_with_config(kDir, config(), &env);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_EQ((*db)->memory_count(), 0u);
}


// Refuses, as a full disk would, the derived files: their writes, or the
// renames that put them in place (the temporary files then stay, holding
// what would have been written).
class DerivedFilesFullEnv final : public testing::ForwardingEnv {
 public:
  DerivedFilesFullEnv(util::Env* base, bool renames) : ForwardingEnv(base), renames_(renames) {}
  util::IoResult<> rename(const std::string& from, const std::string& to) override {
    if (renames_ && derived(to)) {
      return Err(util::IoError::from_errno(ENOSPC).at("cannot rename", from));
    }
    return ForwardingEnv::rename(from, to);
  }
  util::IoResult<std::unique_ptr<util::File>> open(const std::string& path,
                                                   util::OpenMode mode) override {
    auto f = ForwardingEnv::open(path, mode);
    if (renames_ || !f.has_value() || !path.ends_with(".tmp") ||
        !derived(path.substr(0, path.size() - 4))) {
      return f;
    }
    return std::unique_ptr<util::File>(std::make_unique<RefusedWritesFile>(std::move(*f), path, ENOSPC));
  }

 private:
  static bool derived(const std::string& path) {
    return path.ends_with("/page_map.bin") || path.ends_with("/fields.bin");
  }
  const bool renames_;
};

// The derived files' seal as written into page_map.bin (or its temporary).
DerivedSeal seal_of(const std::string& bytes) {
  EXPECT_GE(bytes.size(), 8 + kDerivedSealBytes);
  return bytes.size() < 8 + kDerivedSealBytes ? DerivedSeal{} : seal_at(bytes.data() + 8);
}

// The state of the files described by one close's seal reached again by
// later writers: a forget and a store on the freed page, a crash, and a
// recovery that starts the log's numbers again, then as many rewrites as
// bring the next LSN back to the seal's. Only the token can tell the
// derived files of the first close from the state after the last.
class StaleDerivedFilesTest : public OpenTest {
 protected:
  void SetUp() override {
    OpenTest::SetUp();
    first_ = seal_of(env_.contents(at("page_map.bin")));
    ASSERT_GE(first_.files.next_lsn, 2u);
    forgotten_ = nodes_[2];
    added_ = node(40);
  }

  // The memory stored where the forgotten one was; every other memory
  // of the fixture stays.
  void expect_added_in_place_of_forgotten(ZorvaDb& db) {
    EXPECT_EQ(db.memory_count(), nodes_.size());
    auto got = db.get_memory(added_.id);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->content, added_.content);
    EXPECT_FALSE(db.get_memory(forgotten_.id).has_value());
    auto hits = db.recall_similar(added_.embedding, 1);
    ASSERT_TRUE(hits.has_value());
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ(hits->front().first, added_.id);
    auto text = db.recall_hybrid_at_mode({}, "number 40", 6, UINT64_MAX / 2, std::nullopt, false,
                                         std::nullopt, std::nullopt);
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(std::any_of(text->begin(), text->end(),
                            [&](const auto& hit) { return hit.first == added_.id; }));
    size_t owners_listing = 0, forgotten_listed = 0;
    for (const OwnerMemories& o : db.memories_by_owner()) {
      for (const auto* list : {&o.facts, &o.candidates}) {
        for (const MemoryId& id : *list) {
          owners_listing += id == added_.id;
          forgotten_listed += id == forgotten_.id;
        }
      }
    }
    EXPECT_EQ(owners_listing, 1u);
    EXPECT_EQ(forgotten_listed, 0u);
    for (const MemoryNode& n : nodes_) {
      if (n.id == forgotten_.id) continue;
      auto kept = db.get_memory(n.id);
      EXPECT_TRUE(kept.has_value() && kept->content == n.content) << n.content;
    }
  }

  void expect_held_on_every_open() {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      auto db = open();
      ASSERT_TRUE(db);
      expect_added_in_place_of_forgotten(*db);
      ASSERT_TRUE(db->close().has_value());
    }
  }

  DerivedSeal first_;
  MemoryNode forgotten_;
  MemoryNode added_;
};

TEST_F(StaleDerivedFilesTest, AnEarlierClosesFilesAreNotTakenAfterACloseThatCouldNotWriteThem) {
  const auto closed = files_under(env_, kDir);
  for (bool renames : {true, false}) {
    SCOPED_TRACE(renames ? "renames refused" : "writes refused");
    restore_files(env_, kDir, closed);
    {
      // Forgets, stores on the freed page, and dies.
      auto db = open();
      ASSERT_TRUE(db);
      const std::optional<PageId> page = [&]() -> std::optional<PageId> {
        for (const auto& [id, p] : db->storage().scan_memory_ids()) {
          if (id == forgotten_.id) return p;
        }
        return std::nullopt;
      }();
      ASSERT_TRUE(page.has_value());
      ASSERT_TRUE(db->forget(forgotten_.id).has_value());
      ASSERT_TRUE(db->store(added_).has_value());
      bool reused = false;
      for (const auto& [id, p] : db->storage().scan_memory_ids()) {
        reused |= id == added_.id && p == *page;
      }
      ASSERT_TRUE(reused);
    }
    {
      // Recovers (the log's numbers start again), rewrites in place, and
      // closes on a disk that takes neither derived file.
      DerivedFilesFullEnv full(&env_, renames);
      auto db = ZorvaDb::open_with_config(kDir, config(), &full);
      ASSERT_TRUE(db.has_value()) << db.error().to_string();
      for (uint64_t i = 0; i + 2 < first_.files.next_lsn; ++i) {
        MemoryNode n = *(*db)->get_memory(nodes_[0].id);
        n.access_count = static_cast<uint32_t>(i + 1);
        ASSERT_TRUE((*db)->update_memory(n).has_value());
      }
      ASSERT_TRUE((*db)->close().has_value());
    }
    // What that close meant to write is sealed as the first close's files.
    if (renames) {
      const DerivedSeal unwritten = seal_of(env_.contents(at("page_map.bin.tmp")));
      ASSERT_EQ(unwritten.files, first_.files);
      EXPECT_NE(unwritten.token, first_.token);
    }
    EXPECT_EQ(seal_of(env_.contents(at("page_map.bin"))), first_);
    expect_held_on_every_open();
  }
}

TEST_F(StaleDerivedFilesTest, ACloseByABuildWithoutTheTokenNeverVouchesForTheFilesBeforeIt) {
  // Such a build removes the marker at open and leaves an empty one at
  // close, writing no derived file; here it works on storage alone.
  const std::string marker = at("indexes/clean");
  ASSERT_TRUE(env_.remove_file(marker).has_value());
  storage::StorageOptions options;
  options.env = &env_;
  {
    auto st = storage::StorageEngine::open(kDir, options);
    ASSERT_TRUE(st.has_value()) << st.error().to_string();
    PageId page = 0;
    for (const auto& [id, p] : (*st)->scan_memory_ids()) {
      if (id == forgotten_.id) page = p;
    }
    ASSERT_NE(page, 0u);
    ASSERT_TRUE((*st)->delete_memory(page).has_value());
    ASSERT_EQ((*st)->store_memory(added_), page);
  }
  {
    auto st = storage::StorageEngine::open(kDir, options);
    ASSERT_TRUE(st.has_value()) << st.error().to_string();
    ASSERT_GT((*st)->recovered_pages(), 0u);
    PageId page = 0;
    for (const auto& [id, p] : (*st)->scan_memory_ids()) {
      if (id == added_.id) page = p;
    }
    for (uint64_t i = 0; i + 2 < first_.files.next_lsn; ++i) {
      ASSERT_TRUE((*st)->update_memory(page, added_).has_value());
    }
    ASSERT_TRUE((*st)->checkpoint().has_value());
    ASSERT_EQ((*st)->file_seal(), first_.files);
    ASSERT_TRUE((*st)->close().has_value());
  }
  env_.set_contents(marker, "");
  expect_held_on_every_open();
}

// A disk with no room left: every write fails with ENOSPC, naming its file.
void fill_disk(testing::FaultEnv& env, int writes_left = 0) {
  env.set_write_errno(ENOSPC);
  env.fail_write_after(writes_left);
}
void free_disk(testing::FaultEnv& env) { env.fail_write_after(-1); }

TEST_F(OpenTest, OnAFullDiskADirectoryWithNothingToWriteOpensForReadsAndTheFirstWriteNamesItsFile) {
  std::vector<MemoryNode> gone;
  const struct {
    const char* what;
    std::function<void()> before;
  } cases[] = {
      {"after a clean close", [] {}},
      // Stores and a forget write their pages right after their log
      // records: the recovery finds every change in place.
      {"after a death whose changes all reached pages.db",
       [&] {
         auto db = open();
         ASSERT_TRUE(db);
         for (int i = 0; i < 2; ++i) {
           ASSERT_NO_FATAL_FAILURE(store_next_linked(*db));
         }
         gone.push_back(node(50));
         ASSERT_TRUE(db->store(gone.back()).has_value());
         ASSERT_TRUE(db->forget(gone.back().id).has_value());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    fill_disk(env_);
    auto db = open();
    ASSERT_TRUE(db);
    expect_all_found(*db);
    for (const MemoryNode& n : gone) EXPECT_FALSE(db->get_memory(n.id).has_value());
    const std::string wal_error =
        fmt::format("cannot write {}: No space left on device (os error 28)", at("wal.log"));
    MemoryNode refused = node(60);
    auto stored = db->store(refused);
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().to_string(), wal_error);
    auto forgot = db->forget(nodes_[0].id);
    ASSERT_FALSE(forgot.has_value());
    EXPECT_EQ(forgot.error().to_string(), wal_error);
    // The failed writes took nothing and left reads as they were.
    EXPECT_FALSE(db->get_memory(refused.id).has_value());
    expect_all_found(*db);
    // With room again the same handle writes, and a close keeps it.
    free_disk(env_);
    ASSERT_NO_FATAL_FAILURE(store_next_linked(*db));
    ASSERT_TRUE(db->close().has_value());
    db.reset();
    auto back = open();
    ASSERT_TRUE(back);
    expect_all_found(*back);
    ASSERT_TRUE(back->close().has_value());
  }
}

TEST_F(OpenTest, ACloseThatRunsOutOfDiskLeavesADirectoryThatOpensWholeWithRoom) {
  // The disk fills after each number of writes into a close, until a close
  // has room for all it writes.
  bool closed = false;
  int points = 0;
  for (int room = 0; !closed && room < 400; ++room) {
    SCOPED_TRACE(room);
    MemoryNode forgotten = node(1000 + room);
    {
      // A session of every kind of change: a store and its edge, an
      // update that stays in the page cache until the close's checkpoint,
      // a forget.
      auto db = open();
      ASSERT_TRUE(db);
      ASSERT_NO_FATAL_FAILURE(store_next_linked(*db));
      MemoryNode& changed = nodes_[static_cast<size_t>(room) % nodes_.size()];
      changed.tags = {fmt::format("tag{}", (room + 1) % 3)};
      MemoryNode stored = *db->get_memory(changed.id);
      stored.tags = changed.tags;
      ASSERT_TRUE(db->update_memory(stored).has_value());
      ASSERT_TRUE(db->store(forgotten).has_value());
      ASSERT_TRUE(db->forget(forgotten.id).has_value());
      fill_disk(env_, room);
      auto c = db->close();
      closed = c.has_value();
      if (!closed) {
        ++points;
        EXPECT_NE(c.error().to_string().find("No space left on device"), std::string::npos)
            << c.error().to_string();
        // The marker claims nothing a failed close did not write.
        EXPECT_FALSE(env_.file_exists(at("indexes/clean")));
      }
    }
    free_disk(env_);
    auto db = open();
    ASSERT_TRUE(db);
    expect_all_found(*db);
    EXPECT_FALSE(db->get_memory(forgotten.id).has_value());
    EXPECT_EQ(db->memory_count(), nodes_.size());
    ASSERT_TRUE(db->close().has_value());
  }
  EXPECT_TRUE(closed);
  EXPECT_GT(points, 10);
}

// A session that stored memories and edges and died: the record asks for
// the log and the journal it left. Then writers that do not keep the
// record work on the directory, as builds before it did.
class OlderWriterTest : public OpenTest {
 protected:
  void SetUp() override {
    OpenTest::SetUp();
    auto db = open();
    ASSERT_TRUE(db);
    for (int i = 6; i < 12; ++i) ASSERT_NO_FATAL_FAILURE(store_next_linked(*db));
    auto c = claims();
    ASSERT_GT(c.min_wal_bytes, 30u);
    ASSERT_TRUE(c.wal_head.has_value());
    ASSERT_GT(c.min_journal_bytes, 0u);
    died_ = files_under(env_, kDir);
  }

  ManifestClaims claims() {
    const std::string record = at(DirManifest::kFileName);
    auto c = decode_manifest(env_.contents(record), record);
    EXPECT_TRUE(c.has_value());
    return c.has_value() ? *c : ManifestClaims{};
  }
  void restore() { restore_files(env_, kDir, died_); }

  // Storage alone, without the record: recovery at open, then `work`;
  // with close, a checkpoint and close after it.
  void older_storage(const std::function<void(storage::StorageEngine&)>& work, bool close) {
    storage::StorageOptions options;
    options.env = &env_;
    auto st = storage::StorageEngine::open(kDir, options);
    ASSERT_TRUE(st.has_value()) << st.error().to_string();
    work(**st);
    if (close) {
      ASSERT_TRUE((*st)->checkpoint().has_value());
      ASSERT_TRUE((*st)->close().has_value());
    }
  }
  // The graph alone, without the record: a snapshot that empties the
  // journal.
  void older_graph_save() {
    auto graph = graph::GraphManager::open(&env_, at("graph"), nullptr);
    ASSERT_TRUE(graph.has_value()) << graph.error().to_string();
    ASSERT_TRUE((*graph)->save(at("graph")).has_value());
    ASSERT_EQ(env_.contents(at("graph/edges.jsonl")), "");
  }

  std::map<std::string, std::string> died_;
};

TEST_F(OlderWriterTest, ALogOrJournalShortenedByAWriterWithoutTheRecordOpensWithNothingLost) {
  MemoryNode later = node(30);
  auto older_close = [&] {
    older_storage([](storage::StorageEngine&) {}, true);
    older_graph_save();
    env_.set_contents(at("indexes/clean"), "");
  };
  const struct {
    const char* what;
    std::function<void()> older;
    bool writes_record;  // the open has changes of the log to apply, or the marker to settle
  } cases[] = {
      {"recovered and closed", older_close, true},
      // As a record of the build before the log's head left it: only the
      // marker shows it older, and the open removes the marker.
      {"recovered and closed, the record without the log's head",
       [&] {
         older_close();
         ManifestClaims c = claims();
         c.wal_head.reset();
         env_.set_contents(at(DirManifest::kFileName), *encode_manifest(c));
       },
       true},
      {"recovered, a memory stored, no close",
       [&] {
         older_storage(
             [&](storage::StorageEngine& st) { ASSERT_TRUE(st.store_memory(later).has_value()); },
             false);
       },
       true},
      {"recovered and checkpointed, no close",
       [&] {
         older_storage([](storage::StorageEngine& st) { ASSERT_TRUE(st.checkpoint().has_value()); },
                       false);
       },
       false},

      {"the graph saved, no close", [&] { older_graph_save(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restore();
    c.older();
    const std::string record = env_.contents(at(DirManifest::kFileName));
    // A first open that writes nothing and dies leaves what shows the
    // record older to the next.
    {
      auto first = open();
      ASSERT_TRUE(first);
      EXPECT_EQ(env_.contents(at(DirManifest::kFileName)) == record, !c.writes_record);
    }
    auto db = open();
    ASSERT_TRUE(db);
    expect_all_found(*db);
    for (size_t i = 6; i < nodes_.size(); ++i) {
      EXPECT_EQ(db->graph().read_graph()->outgoing(nodes_[i - 1].id).size(), 1u) << i;
    }
    EXPECT_EQ(db->get_memory(later.id).has_value(),
              std::string_view(c.what).find("stored") != std::string_view::npos);
    // The next writes record the files as they are now.
    MemoryNode more = node(31);
    ASSERT_TRUE(db->store(more).has_value());
    MemoryEdge e;
    e.source = more.id;
    e.target = nodes_[0].id;
    e.edge_type = EdgeType::Related;
    e.weight = 0.5f;
    ASSERT_TRUE(db->relate(e).has_value());
    // Within the record's own slack: more than 2/3 of what is there.
    const ManifestClaims now = claims();
    for (const auto& [claim, file] : {std::pair{now.min_wal_bytes, "wal.log"},
                                      std::pair{now.min_journal_bytes, "graph/edges.jsonl"}}) {
      const uint64_t size = env_.contents(at(file)).size();
      EXPECT_LE(claim, size) << file;
      EXPECT_GT(claim * 3, size * 2) << file;
    }
    EXPECT_EQ(now.wal_head, read_log_head(&env_, at("wal.log")));
    db.reset();
    // The claims recorded anew guard the files as they are now.
    const std::string wal = env_.contents(at("wal.log"));
    env_.set_contents(at("wal.log"), wal.substr(0, wal.size() / 2));
    auto refused = try_open();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().to_string().starts_with(
        fmt::format("storage error: {} is {} bytes long but", at("wal.log"), wal.size() / 2)))
        << refused.error().to_string();
    env_.set_contents(at("wal.log"), wal);
    auto back = open();
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->get_memory(more.id).has_value());
  }
}

TEST_F(OlderWriterTest, OnAFullDiskAClaimOnlyTheMarkerShowsOlderKeepsTheMarkerAndFailsTheOpen) {
  // The record of a build before the log's head: only the marker shows
  // that a close came after it, and the open must record that before the
  // marker goes.
  older_storage([](storage::StorageEngine&) {}, true);
  older_graph_save();
  env_.set_contents(at("indexes/clean"), "");
  ManifestClaims c = claims();
  c.wal_head.reset();
  env_.set_contents(at(DirManifest::kFileName), *encode_manifest(c));
  fill_disk(env_);
  auto db = try_open();
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().to_string(),
            fmt::format("cannot write {}.tmp: No space left on device (os error 28)",
                        at(DirManifest::kFileName)));
  EXPECT_TRUE(env_.file_exists(at("indexes/clean")));
  free_disk(env_);
  auto back = open();
  ASSERT_TRUE(back);
  expect_all_found(*back);
}

TEST_F(OlderWriterTest, ALogOrJournalCutBeforeItsChangesReachedPagesDbIsStillRefused) {
  const std::string wal = died_.at(at("wal.log"));
  const std::string journal = died_.at(at("graph/edges.jsonl"));
  // Where whole log records end, below the recorded length.
  uint64_t boundary = 0;
  for (uint64_t pos = 0; pos + 4 <= wal.size();) {
    const uint64_t end = pos + 4 + util::decode_fixed32(wal.data() + pos) + 4;
    if (end > claims().min_wal_bytes / 2) break;
    boundary = pos = end;
  }
  ASSERT_GT(boundary, 0u);
  const struct {
    const char* what;
    std::string file;
    std::string bytes;
  } cases[] = {
      {"the log emptied", "wal.log", ""},
      {"the log cut in half", "wal.log", wal.substr(0, wal.size() / 2)},
      {"the log cut at a record boundary", "wal.log", wal.substr(0, boundary)},
      {"the journal emptied", "graph/edges.jsonl", ""},
      {"the journal cut at a line", "graph/edges.jsonl",
       journal.substr(0, journal.find('\n') + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restore();
    env_.set_contents(at(c.file.c_str()), c.bytes);
    const auto before = files_under(env_, kDir);
    auto db = try_open();
    ASSERT_FALSE(db.has_value());
    EXPECT_TRUE(db.error().to_string().starts_with("storage error: " + at(c.file.c_str()) + " is "))
        << db.error().to_string();
    EXPECT_EQ(files_under(env_, kDir), before);
  }
}

}  // namespace
}  // namespace zorvadb
