/*
 * Exercises `HubClient` against a fake HTTP server and a temporary cache folder, checking the
 * requests it sends, the pauses it takes and the files it leaves. Each test builds a `Hub`,
 * scripts replies on its server where it needs them, and works through the client that `client()`
 * returns. Listing the snapshot folder afterwards shows whether a temporary file stayed behind.
 */
#include "zorvadb/embedding/local/hub.h"

#include <string>

#include <gtest/gtest.h>

#include "zorvadb/testing/fake_http_server.h"
#include "zorvadb/testing/fault_env.h"
#include "zorvadb/util/sha256.h"

namespace zorvadb::embedding::local {
namespace {

using testing::FakeHttpServer;
using testing::ScriptedReply;

// Pauses are recorded instead of slept, so tests with retries do not wait. The sleep function
// holds `this`, so a client must not be used after its `Hub` is gone.
struct Hub {
  FakeHttpServer server;
  testing::TempDir dir;
  std::vector<long> pauses;
  HubClient client() {
    HubOptions o;
    // The added slash has to be trimmed by `create`; otherwise the request path would begin with
    // two slashes and fail the path check in the first test.
    o.endpoint = server.url() + "/";
    o.sleep = [this](std::chrono::milliseconds d) { pauses.push_back(d.count()); };
    auto c = HubClient::create(dir.path() + "/cache", o);
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }
};

std::vector<std::string> files_in(const std::string& dir) {
  auto l = util::Env::posix()->list_dir(dir);
  return l.ok() ? *l : std::vector<std::string>{};
}

TEST(Hub, FetchedOnceThenCached) {
  Hub h;
  h.server.push_reply({200, "{\"hidden_size\":384}"});
  auto c = h.client();
  auto p = c.get("org/model-x", "config.json");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(*p, h.dir.path() + "/cache/models--org--model-x/snapshots/main/config.json");
  EXPECT_EQ(*util::Env::posix()->read_file(*p), "{\"hidden_size\":384}");
  // Only one reply was queued and the request count below stays at 1, so this path must have come
  // from the cache.
  auto again = c.get("org/model-x", "config.json");
  ASSERT_TRUE(again.ok());
  auto reqs = h.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/org/model-x/resolve/main/config.json");
  EXPECT_FALSE(reqs[0].header("authorization").has_value());
  EXPECT_EQ(files_in(util::parent_dir(*p)), std::vector<std::string>{"config.json"});
}

TEST(Hub, InterruptedDownloadIsRetriedAndNeverCached) {
  Hub h;
  const std::string body(100000, 'w');
  ScriptedReply cut{200, body};
  cut.cut_after = 1000;
  h.server.push_reply(cut);
  h.server.push_reply({200, body});
  auto c = h.client();
  auto p = c.get("org/m", "model.safetensors");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(util::Env::posix()->read_file(*p)->size(), body.size());
  EXPECT_EQ(h.server.request_count(), 2u);
  EXPECT_EQ(h.pauses, std::vector<long>{1000});
  EXPECT_EQ(files_in(util::parent_dir(*p)), std::vector<std::string>{"model.safetensors"});
}

TEST(Hub, FailuresLeaveNothingBehind) {
  const std::string body = "weights";
  struct Case {
    std::string name;
    ScriptedReply reply;
    std::string error;
  } cases[] = {
      {"not found", {404, "no"}, "http status: 404"},
      {"redirect without https target", [] {
         ScriptedReply r{302, ""};
         r.headers = {{"Location", "http://127.0.0.1:1/elsewhere"}};
         return r;
       }(), ""},
      {"cut off", [&] {
         ScriptedReply r{200, body + body};
         r.cut_after = 3;
         return r;
       }(), ""},
      {"checksum", [&] {
         ScriptedReply r{200, body};
         // The digest of another text is well formed, so it gets through `linked_sha256` and fails
         // only at the comparison.
         r.headers = {{"X-Linked-Etag", "\"" + util::sha256_hex("other") + "\""}};
         return r;
       }(), "checksum mismatch: SHA-256 " + util::sha256_hex(body)},
  };
  for (const auto& c : cases) {
    Hub h;
    // A default reply serves all three attempts, and a new `Hub` for each case starts the request
    // count and pauses from nothing.
    h.server.set_default_reply(c.reply);
    auto client = h.client();
    auto p = client.get("org/m", "model.safetensors");
    ASSERT_FALSE(p.ok()) << c.name;
    // Compared as a prefix because the checksum message goes on to name the expected digest.
    EXPECT_TRUE(p.error().starts_with(c.error)) << c.name << ": " << p.error();
    EXPECT_EQ(h.server.request_count(), 3u) << c.name;
    EXPECT_EQ(h.pauses, (std::vector<long>{1000, 2000})) << c.name;
    auto path = client.cache_path("org/m", "model.safetensors");
    EXPECT_TRUE(files_in(util::parent_dir(*path)).empty()) << c.name;
  }
  // The right digest passes.
  Hub h;
  ScriptedReply good{200, body};
  good.headers = {{"X-Linked-Etag", "\"" + util::sha256_hex(body) + "\""}};
  h.server.push_reply(good);
  EXPECT_TRUE(h.client().get("org/m", "model.safetensors").ok());
}

// `org` has no slash, and `org/a/b` splits at the first one into `org` and `a/b`, whose own slash
// is refused. The request count of 0 shows that names are checked before any request.
TEST(Hub, NamesThatWouldLeaveTheCacheAreRefused) {
  Hub h;
  auto c = h.client();
  struct Case {
    std::string model, file, error;
  } cases[] = {
      {"../etc", "config.json", "invalid model id `../etc`"},
      {"org/..", "config.json", "invalid model id `org/..`"},
      {"org", "config.json", "invalid model id `org`"},
      {"org/a/b", "config.json", "invalid model id `org/a/b`"},
      {"org/m", "../x", "invalid file name `../x`"},
      {"org/m", "a/b", "invalid file name `a/b`"},
      {"org/m", "..", "invalid file name `..`"},
  };
  for (const auto& k : cases) {
    auto p = c.get(k.model, k.file);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), k.error);
  }
  EXPECT_EQ(h.server.request_count(), 0u);
}

}  // namespace
}  // namespace zorvadb::embedding::local
