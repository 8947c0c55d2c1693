// Enrichment figures beside their baselines in the same run:
//   run        1,000 episodic memories of two owners enriched against a
//              local chat service that answers at once: chat requests and
//              wall time per phase, beside the same number of bare chat
//              requests to that service (the engine's share of each phase
//              shows as a ratio);
//   linking    one entity group of 1,000 memories (499,500 pairs) linked
//              through relate_batch, beside per-edge relate (one journal
//              sync per edge) measured on a sample of the same pairs and
//              scaled to the group: edges, journal syncs, time, ratio.
// ZORVA_BENCH_SMALL=1 scales both down for a quick look.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorvadb/embedding/hash_provider.h"
#include "zorvadb/engine/enrichment.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/extraction/cognitive_adapter.h"
#include "zorvadb/extraction/prompts.h"
#include "zorvadb/extraction/provider.h"
#include "zorvadb/testing/fake_http_server.h"
#include "zorvadb/extraction/test_util.h"
#include "zorvadb/testing/fault_env.h"
#include "zorvadb/testing/forwarding_env.h"

namespace zorvadb {
namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
// The hash embedder in bench_run is built with this width, so the episodic memories' vectors hold
// 64 numbers each. bench_linking stores its members with empty vectors and does not use it.
constexpr size_t kDim = 64;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Takes the Result by value so the value can be moved out, which also works for move-only types
// such as the database handle. On error it ends the process with status 1 through std::exit, so
// destructors of the callers' locals do not run.
template <class T, class E>
T or_die(Result<T, E> r, const char* what) {
  if (!r.has_value()) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

// The POSIX env, counting syncs of the graph's edge journal.
class SyncCountingEnv final : public testing::ForwardingEnv {
 public:
  SyncCountingEnv() : ForwardingEnv(util::Env::posix()) {}
  // Only ever grows, so callers read it before and after a section and subtract. Atomic, so syncs
  // from several threads can count without a lock.
  std::atomic<uint64_t> journal_syncs{0};

  util::IoResult<std::unique_ptr<util::File>> open(const std::string& path,
                                                   util::OpenMode mode) override {
    ZORVA_ASSIGN_OR_RETURN(auto inner, base()->open(path, mode));
    // Matching is by path suffix. Files with other names are returned unwrapped, and their syncs
    // are not counted.
    if (!path.ends_with("edges.jsonl")) return inner;
    return std::unique_ptr<util::File>(new CountingFile(this, std::move(inner)));
  }

 private:
  class CountingFile final : public testing::ForwardingFile {
   public:
    CountingFile(SyncCountingEnv* env, std::unique_ptr<util::File> f)
        : ForwardingFile(std::move(f)), env_(env) {}
    util::IoResult<> sync() override {
      // Counted before the real sync runs, so a sync that fails is counted too.
      ++env_->journal_syncs;
      return ForwardingFile::sync();
    }

   private:
    // Not owned: the env must outlive every file opened through it.
    SyncCountingEnv* env_;
  };
};

// Both benches depend on stored memories staying as they were given. The linking bench in
// particular stores members that all have the text "member", and its pair count assumes that none
// are merged.
CognitiveConfig bench_config() {
  CognitiveConfig c = CognitiveConfig::defaults();
  c.paraphrase_dedup = false;
  c.write_inference_on_store = false;
  return c;
}

// The content field is a string that itself holds JSON, so inner is dumped once on its own and
// again as part of the body. For example {"summary": "x"} travels as the escaped text of
// choices[0].message.content.
std::string inner_reply(const json& inner) {
  json body = {{"choices", {{{"message", {{"content", inner.dump()}}}}}}};
  return body.dump();
}

// An OpenAI-shaped service answering every prompt at once; counts requests
// by kind.
class InstantModel {
 public:
  InstantModel() {
    // The request's kind is told from its system prompt, the first message, by exact comparison
    // with the prompt constants the engine sends.
    server_.set_handler([this](const testing::RecordedRequest& r) {
      // With exceptions off, a body that does not parse gives a discarded value instead of
      // throwing inside the handler.
      const json body = json::parse(r.body, nullptr, false);
      const std::string system =
          body.is_discarded() ? "" : body["messages"][0]["content"].get<std::string>();
      std::string kind = "other";
      // The reply for a prompt that matches none of the kinds: valid JSON with no memories in it.
      json inner = {{"memories", json::array()}};
      // One sequence for all kinds of request, taken before the lock and therefore atomic. Request
      // 12 yields "fact 12 alpha84 beta156" with the entities Tool0 and Place2: fact texts differ
      // per request, while entity names recur, which gives linking groups to work on.
      const uint64_t n = next_++;
      if (system == extraction::kExtractionSystemPrompt) {
        kind = "extraction";
        // Facts and entities that differ per request, so none is a duplicate.
        inner = {{"memories",
                  {{{"content", fmt::format("fact {} alpha{} beta{}", n, n * 7, n * 13)},
                    {"memory_type", "fact"},
                    {"confidence", 0.9}},
                   {{"content", fmt::format("preference {} gamma{}", n, n * 11)},
                    {"memory_type", "preference"},
                    {"confidence", 0.8}}}},
                 {"entities",
                  {{{"name", fmt::format("Tool{}", n % 12)}, {"entity_type", "tool"}},
                   {{"name", fmt::format("Place{}", n % 5)}, {"entity_type", "place"}}}}};
      } else if (system == cognitive::kEntityResolutionPrompt) {
        kind = "resolution";
        // The names are among those the extraction replies hand out (Tool0 to Tool11). "tool2"
        // differs from the extracted spelling in case.
        inner = {{"groups",
                  {{{"canonical", "Tool1"}, {"aliases", {"tool2", "Tool3"}}, {"confidence", 0.9}}}}};
      } else if (system == cognitive::kCommunitySummaryPrompt) {
        kind = "summary";
        inner = {{"summary", fmt::format("summary {}", n)}};
      } else if (system == cognitive::kUserProfilePrompt) {
        kind = "profile";
        inner = {{"profile", fmt::format("profile {}", n)}};
      }
      {
        std::lock_guard lock(mu_);
        ++counts_[kind];
      }
      return testing::ScriptedReply{200, inner_reply(inner)};
    });
  }
  extraction::ExtractionConfig config() const {
    return extraction::testutil::test_config(extraction::LlmProvider::OpenAI, "sk-bench-key-0001",
                                             server_.url("/v1/chat/completions"), "bench-model");
  }
  // Sums over all kinds since construction. The same mutex guards the handler's increments, so a
  // total can be taken while the server is answering.
  uint64_t total() const {
    std::lock_guard lock(mu_);
    uint64_t t = 0;
    for (const auto& [k, n] : counts_) t += n;
    return t;
  }

 private:
  testing::FakeHttpServer server_;
  mutable std::mutex mu_;
  std::map<std::string, uint64_t> counts_;
  std::atomic<uint64_t> next_{0};
};

void bench_run(bool small) {
  const size_t memories = small ? 100 : 1000;
  testing::TempDir tmp;
  auto db = or_die(ZorvaDb::open_with_config(tmp.path(), bench_config()), "open");
  auto embedder = std::make_shared<embedding::HashEmbeddingProvider>(kDim);
  // The same embedder makes the nodes' vectors, serves the database and goes to run_enrichment, so
  // all of them agree in width.
  or_die(db->set_embedder(embedder), "set_embedder");
  const std::pair<UserId, AgentId> owners[] = {{UserId::generate(), AgentId::generate()},
                                               {UserId::generate(), AgentId::generate()}};
  std::vector<MemoryNode> nodes;
  for (size_t i = 0; i < memories; ++i) {
    // Memories alternate between the owners: 1,000 give 500 each.
    const auto& [user, agent] = owners[i % 2];
    const std::string text = fmt::format("User: turn {} about topic{}\nAssistant: noted {}", i,
                                         i % 37, i * 3);
    MemoryNode n = MemoryNode::create(agent, MemoryType::Episodic, text,
                                      or_die(embedder->embed(text), "embed"));
    n.user_id = user;
    // Rising by one per memory, so each owner's turns have distinct times in a definite order.
    n.created_at = 1000 + i;
    nodes.push_back(std::move(n));
  }
  or_die(db->store_batch(std::move(nodes)), "store_batch");

  InstantModel model;
  auto judge = extraction::ExtractionLlmJudge(
      or_die(extraction::HttpExtractionProvider::create(model.config()), "client"));

  struct Phase {
    const char* name;
    uint64_t requests;
    double seconds;
  };
  std::vector<Phase> phases;
  // Runs fn to its end and records the growth of the model's total: 40 requests before and 55
  // after make 15 for the phase.
  auto timed = [&](const char* name, auto&& fn) {
    const uint64_t before = model.total();
    const auto start = Clock::now();
    fn();
    phases.push_back({name, model.total() - before, seconds_since(start)});
  };
  enrichment::EnrichmentResult result;
  timed("1+2 extraction, rule linking", [&] {
    result = or_die(enrichment::run_enrichment(*db, model.config(), *embedder, nullptr, 1, false),
                    "run_enrichment");
  });
  // Needed by the three calls below but not printed; the request figures come from the model's own
  // count.
  enrichment::ChatTally tally;
  timed("2b LLM entity resolution", [&] {
    for (const auto& [u, a] : owners) (void)enrichment::run_llm_entity_linking(*db, judge, u, a, tally);
  });
  timed("3 community summaries", [&] {
    for (const auto& [u, a] : owners) (void)enrichment::run_community_detection(*db, judge, u, a, tally);
  });
  timed("4 user profile", [&] {
    for (const auto& [u, a] : owners) (void)enrichment::run_user_model(*db, judge, u, a, tally);
  });

  // Baseline: bare requests to the same service, the reply read and dropped.
  const auto provider = or_die(extraction::HttpExtractionProvider::create(model.config()), "client");
  // Sent one after another, after the phases are recorded, so they add to no phase's count. 0.1 s
  // for all 200 would be 0.5 ms per request.
  constexpr int kBare = 200;
  const auto start = Clock::now();
  for (int i = 0; i < kBare; ++i) {
    (void)or_die(provider.call_with_retry("bare request", extraction::kExtractionSystemPrompt),
                 "bare request");
  }
  const double per_request = seconds_since(start) / kBare;

  std::printf("enrichment run: %zu episodic memories of 2 owners; stored %lu, entities %lu, "
              "edges %lu\n",
              memories, static_cast<unsigned long>(result.memories_stored),
              static_cast<unsigned long>(result.entities_extracted),
              static_cast<unsigned long>(result.edges_created));
  std::printf("  bare chat request: %.3f ms\n", per_request * 1e3);
  for (const auto& p : phases) {
    // With 0.5 ms per bare request, a phase of 500 requests taking 1 s shows 1 / (500 * 0.0005) =
    // 4. A phase without requests shows 0 instead of dividing by zero. Requests that overlap in
    // time can bring the ratio below 1.
    const double ratio = p.requests ? p.seconds / (p.requests * per_request) : 0.0;
    std::printf("  phase %-30s requests %5lu  wall %8.3f s  x bare requests %.2f\n", p.name,
                static_cast<unsigned long>(p.requests), p.seconds, ratio);
  }
}

void bench_linking(bool small) {
  const size_t members = small ? 200 : 1000;
  const size_t sample = small ? 1000 : 5000;
  // Declared before db so that it is destroyed after it: the database's journal file keeps a
  // pointer to this env.
  SyncCountingEnv env;
  testing::TempDir tmp;
  auto db = or_die(ZorvaDb::open_with_config(tmp.path(), bench_config(), &env), "open");
  const UserId user = UserId::generate();
  const AgentId agent = AgentId::generate();
  auto group = [&](const std::string& name) {
    std::vector<MemoryNode> nodes;
    for (size_t i = 0; i < members; ++i) {
      MemoryNode n = MemoryNode::create(agent, MemoryType::Semantic, "member", {});
      n.user_id = user;
      n.tags = {"entity:" + name};
      nodes.push_back(std::move(n));
    }
    auto ids = or_die(db->store_batch(std::move(nodes)), "store_batch");
    // In sorted order, every pair with i < j below has the lower id as its source.
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  // The ids are dropped because the resolution below names this group by its entity. The second
  // group is kept for the per-edge loop, so that loop does not meet edges the batch has already
  // made.
  group("crowd");
  const std::vector<MemoryId> other = group("other");

  const uint64_t pairs = members * (members - 1) / 2;
  const EntityLinkResolution resolution{"crowd", {}, 0.9f};
  // Taken after opening and storing, so syncs from the setup stay out of the batch's figure.
  uint64_t syncs = env.journal_syncs;
  auto start = Clock::now();
  const EntityLinkCounts counts = or_die(
      db->apply_entity_link_resolutions(std::span(&resolution, 1), {}, user, agent), "link");
  const double batch_seconds = seconds_since(start);
  const uint64_t batch_syncs = env.journal_syncs - syncs;

  // Per-edge relate over the first pairs of the other group, in link order.
  syncs = env.journal_syncs;
  uint64_t edges = 0;
  start = Clock::now();
  const uint64_t now = 1;
  // Writing i + 1 < size() avoids the wraparound of size() - 1 on an empty list. With 1,000
  // members the first five sources give 999 + 998 + 997 + 996 + 995 = 4,985 edges, and the sixth
  // supplies the last 15 of the 5,000.
  for (size_t i = 0; i + 1 < other.size() && edges < sample; ++i) {
    for (size_t j = i + 1; j < other.size() && edges < sample; ++j) {
      MemoryEdge e;
      e.source = other[i];
      e.target = other[j];
      e.edge_type = EdgeType::Related;
      e.weight = 0.9f;
      e.created_at = now;
      e.label = "entity_link:other";
      // Only accepted edges count towards the sample; after a refused one the loop goes on to the
      // next pair.
      if (db->relate(e).has_value()) ++edges;
    }
  }
  const double edge_seconds = seconds_since(start);
  const uint64_t edge_syncs = env.journal_syncs - syncs;
  // Assumes a constant cost per edge: 5 s for 5,000 edges is 1 ms each, or 499.5 s for 499,500
  // pairs.
  const double scaled = edge_seconds / static_cast<double>(edges) * static_cast<double>(pairs);

  std::printf("entity linking: one group of %zu memories, %lu pairs\n", members,
              static_cast<unsigned long>(pairs));
  std::printf("  relate_batch   edges %8lu  journal syncs %6lu  time %9.3f s\n",
              static_cast<unsigned long>(counts.edges), static_cast<unsigned long>(batch_syncs),
              batch_seconds);
  std::printf("  per-edge relate edges %7lu  journal syncs %6lu  time %9.3f s (sample)\n",
              static_cast<unsigned long>(edges), static_cast<unsigned long>(edge_syncs),
              edge_seconds);
  std::printf("  per-edge relate scaled to %lu edges: %.1f s; relate_batch is %.0fx faster\n",
              static_cast<unsigned long>(pairs), scaled, scaled / batch_seconds);
}

}  // namespace
}  // namespace zorvadb

int main() {
  const char* small = std::getenv("ZORVA_BENCH_SMALL");
  // Only the exact value "1" selects the small sizes; unset or any other value runs the full ones.
  const bool is_small = small != nullptr && std::string(small) == "1";
  zorvadb::bench_run(is_small);
  zorvadb::bench_linking(is_small);
  return 0;
}
