/*
 * Runs the HTTP embedding provider against a local fake server and checks the exact requests, the
 * parsed vectors, the retries and the error texts. Harness points a provider at the server and
 * records pauses instead of sleeping, so retry timing is checked without waiting for it. Tests
 * queue replies before the call that uses them, or set a default reply for repeated requests, and
 * then look at the requests the server kept. The config and key checks need no server, since they
 * only call the presets and create().
 */
#include "zorvadb/embedding/http_provider.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvadb/testing/fake_http_server.h"

namespace zorvadb::embedding {
namespace {

using std::chrono::milliseconds;
using testing::FakeHttpServer;
using testing::ScriptedReply;

// The provider made here holds a pointer to this harness in its sleep function. The harness must
// therefore stay in place and outlive the provider, which the tests ensure by declaring it first.
struct Harness {
  FakeHttpServer server;
  std::vector<long> pauses;

  HttpEmbeddingProvider make(HttpEmbeddingConfig config, std::string_view path = "/v1/embeddings") {
    // Replaces the preset's public endpoint, so these requests go to the fake server; the rest of
    // the config stays as the preset made it.
    config.url = server.url(path);
    auto p = HttpEmbeddingProvider::create(std::move(config));
    EXPECT_TRUE(p.ok());
    p->set_sleep_for_testing([this](milliseconds d) { pauses.push_back(d.count()); });
    return std::move(p).value();
  }
};

// Rows cover each special model name and the fallback beside it. A different letter case and an
// empty model name both fall back to the default length.
TEST(HttpEmbeddingConfig, DimensionsPerModel) {
  struct Case {
    HttpEmbeddingConfig (*make)(std::string, std::string);
    std::string model;
    size_t dims;
    std::string path;
  } cases[] = {
      {HttpEmbeddingConfig::openai, "text-embedding-3-large", 3072, "/v1/embeddings"},
      {HttpEmbeddingConfig::openai, "text-embedding-3-small", 1536, "/v1/embeddings"},
      {HttpEmbeddingConfig::openai, "Text-Embedding-3-Large", 1536, "/v1/embeddings"},
      {HttpEmbeddingConfig::openai, "", 1536, "/v1/embeddings"},
      {HttpEmbeddingConfig::cohere, "embed-english-light-v3.0", 384, "/v1/embed"},
      {HttpEmbeddingConfig::cohere, "embed-multilingual-light-v3.0", 384, "/v1/embed"},
      {HttpEmbeddingConfig::cohere, "embed-english-v3.0", 1024, "/v1/embed"},
      {HttpEmbeddingConfig::voyage, "voyage-code-2", 1536, "/v1/embeddings"},
      {HttpEmbeddingConfig::voyage, "voyage-large-2", 1536, "/v1/embeddings"},
      {HttpEmbeddingConfig::voyage, "voyage-2", 1024, "/v1/embeddings"},
  };
  for (const auto& c : cases) {
    auto cfg = c.make("key", c.model);
    EXPECT_EQ(cfg.dimensions, c.dims) << c.model;
    EXPECT_TRUE(cfg.url.starts_with("https://")) << cfg.url;
    EXPECT_TRUE(cfg.url.ends_with(c.path)) << cfg.url;
    EXPECT_EQ(cfg.model, c.model);
    ASSERT_EQ(cfg.headers.size(), 1u);
    EXPECT_EQ(cfg.headers.at("Content-Type"), "application/json");
    auto p = HttpEmbeddingProvider::create(cfg);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->dimensions(), c.dims);
    EXPECT_EQ(p->model_name(), c.model);
  }
}

TEST(HttpEmbedding, OpenAiRequestShape) {
  Harness h;
  auto cfg = HttpEmbeddingConfig::openai("sk-test", "text-embedding-3-small");
  // Map keys are case-sensitive, so this entry stands beside the preset's "Content-Type". Both
  // must be dropped for the request to carry exactly one content type, the one set for the JSON
  // body.
  cfg.headers["CONTENT-type"] = "text/plain";
  cfg.headers["X-Extra"] = "yes";
  auto p = h.make(cfg);
  // The reply mixes fraction, negative integer and exponent forms, and holds "index" and "usage"
  // keys that the reader must pass over.
  h.server.push_reply({200, R"({"data":[{"embedding":[0.5,-1,2e-3],"index":0}],"usage":{}})"});
  // The text needs each kind of escaping: quote, backslash, newline and a control character. The
  // space after \x01 ends the hex escape, which would otherwise take in the letters of "caf".
  auto v = p.embed("say \"hi\"\\\n\x01 caf\xc3\xa9");
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  EXPECT_EQ(*v, (Embedding{0.5f, -1.0f, 0.002f}));
  auto reqs = h.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/embeddings");
  EXPECT_EQ(reqs[0].body,
            "{\"input\":\"say \\\"hi\\\"\\\\\\n\\u0001 caf\xc3\xa9\",\"model\":\"text-embedding-3-small\"}");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(reqs[0].header_count("content-type"), 1u);
  EXPECT_EQ(reqs[0].header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(reqs[0].header("x-extra"), "yes");
  EXPECT_TRUE(h.pauses.empty());

  // The server keeps earlier requests, so this one is at index 1. The empty text must stay in the
  // array, or the two vectors would no longer match the texts.
  h.server.push_reply({200, R"({"data":[{"embedding":[1]},{"embedding":[2]}]})"});
  const std::string_view texts[] = {"a", ""};
  auto b = p.embed_batch(texts);
  ASSERT_TRUE(b.ok()) << b.error().to_string();
  EXPECT_EQ(h.server.requests()[1].body, R"({"input":["a",""],"model":"text-embedding-3-small"})");
}

TEST(HttpEmbedding, CohereSpeaksItsOwnShape) {
  Harness h;
  auto p = h.make(HttpEmbeddingConfig::cohere("co-key", "embed-english-v3.0"), "/v1/embed");
  h.server.push_reply({200, R"({"id":"x","embeddings":[[1,2],[3,4]],"texts":["a","b"],"meta":{}})"});
  const std::string_view texts[] = {"a", "b"};
  auto b = p.embed_batch(texts);
  ASSERT_TRUE(b.ok()) << b.error().to_string();
  EXPECT_EQ(*b, (std::vector<Embedding>{{1, 2}, {3, 4}}));
  // A single text uses the same array form here, unlike the OpenAI shape with its bare string.
  h.server.push_reply({200, R"({"embeddings":[[7,8]]})"});
  auto one = p.embed("solo");
  ASSERT_TRUE(one.ok()) << one.error().to_string();
  EXPECT_EQ(*one, (Embedding{7, 8}));
  auto reqs = h.server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v1/embed");
  EXPECT_EQ(reqs[0].body,
            R"({"texts":["a","b"],"model":"embed-english-v3.0","input_type":"search_document"})");
  EXPECT_EQ(reqs[1].body,
            R"({"texts":["solo"],"model":"embed-english-v3.0","input_type":"search_document"})");
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer co-key");
}

// The "index" values run backwards on purpose: sorting by them would give 1, 2, 3, while the
// expected result keeps the reply's order 3, 2, 1.
TEST(HttpEmbedding, RepliesInTheOrderTheyStand) {
  Harness h;
  auto p = h.make(HttpEmbeddingConfig::voyage("k", "voyage-2"));
  h.server.push_reply(
      {200, R"({"data":[{"index":2,"embedding":[3]},{"index":1,"embedding":[2]},{"index":0,"embedding":[1]}]})"});
  const std::string_view texts[] = {"x", "y", "z"};
  auto b = p.embed_batch(texts);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, (std::vector<Embedding>{{3}, {2}, {1}}));
}

TEST(HttpEmbedding, EmptyData) {
  Harness h;
  auto p = h.make(HttpEmbeddingConfig::openai("k", "m"));
  // A default reply would also answer retries, so the request count of 1 shows that embed()
  // stopped by itself.
  h.server.set_default_reply({200, R"({"data":[]})"});
  auto v = p.embed("x");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().kind(), ZorvaError::Kind::Storage);
  EXPECT_EQ(v.error().message(), "Empty embedding response");
  EXPECT_EQ(h.server.request_count(), 1u);
  EXPECT_TRUE(h.pauses.empty());
  // The same empty reply is right for an empty batch: zero vectors for zero texts.
  auto b = p.embed_batch({});
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->empty());
  EXPECT_EQ(h.server.requests().back().body, R"({"input":[],"model":"m"})");
}

// Retries: which replies are retried, how many requests, which pauses, and
// the message of the last attempt.
TEST(HttpEmbedding, RetriesAndPauses) {
  // Holds two vectors because each case below sends two texts.
  const std::string good = R"({"data":[{"embedding":[1,2]},{"embedding":[3,4]}]})";
  // Expected errors are matched as prefixes, so the last row can leave the parser's own wording
  // open. Columns point into the reply: in the wrong-type row, column 26 is the closing quote of
  // "no".
  struct Case {
    std::string name;
    std::vector<ScriptedReply> replies;
    bool ok;
    size_t requests;
    std::vector<long> pauses;
    std::string error;
  } cases[] = {
      {"500 three times", {{500, "{}"}, {500, "{}"}, {500, "{}"}}, false, 3, {1000, 2000},
       "HTTP embedding request failed: http status: 500"},
      {"429 then good", {{429, "{}"}, {200, good}}, true, 2, {1000}, ""},
      {"not JSON then good", {{200, "<html>"}, {200, good}}, true, 2, {1000}, ""},
      {"503, 502, good", {{503, ""}, {502, ""}, {200, good}}, true, 3, {1000, 2000}, ""},
      {"401 is retried too", {{401, ""}, {401, ""}, {401, ""}}, false, 3, {1000, 2000},
       "HTTP embedding request failed: http status: 401"},
      {"too few vectors", {{200, R"({"data":[{"embedding":[1]}]})"}}, false, 3, {1000, 2000},
       "Failed to parse embedding response: expected 2 embeddings, got 1"},
      {"too many vectors", {{200, R"({"data":[{"embedding":[1]},{"embedding":[1]},{"embedding":[1]}]})"}},
       false, 3, {1000, 2000}, "Failed to parse embedding response: expected 2 embeddings, got 3"},
      {"missing data", {{200, R"({"x":1})"}}, false, 3, {1000, 2000},
       "Failed to parse embedding response: json: missing field `data` at line 1 column 7"},
      {"wrong type", {{200, R"({"data":[{"embedding":"no"}]})"}}, false, 3, {1000, 2000},
       "Failed to parse embedding response: json: invalid type: string \"no\", expected a "
       "sequence at line 1 column 26"},
      {"last message wins", {{500, ""}, {500, ""}, {200, "{"}}, false, 3, {1000, 2000},
       "Failed to parse embedding response: json: "},
  };
  for (const auto& c : cases) {
    // A new server and pause list for each case, so the counts start at zero.
    Harness h;
    auto p = h.make(HttpEmbeddingConfig::openai("k", "m"));
    for (const auto& r : c.replies) h.server.push_reply(r);
    // A case with one reply means that reply each time: the queued copy answers the first attempt
    // and the default answers the two retries.
    if (c.replies.size() == 1) h.server.set_default_reply(c.replies[0]);
    const std::string_view texts[] = {"a", "b"};
    auto b = p.embed_batch(texts);
    EXPECT_EQ(b.ok(), c.ok) << c.name;
    EXPECT_EQ(h.server.request_count(), c.requests) << c.name;
    EXPECT_EQ(h.pauses, c.pauses) << c.name;
    // The checks above do not stop the test, so the error is read only when the call did fail.
    if (!c.ok && !b.ok()) {
      EXPECT_EQ(b.error().kind(), ZorvaError::Kind::Storage);
      EXPECT_TRUE(b.error().message().starts_with(c.error)) << c.name << ": " << b.error().message();
    }
    if (c.ok && b.ok()) {
      EXPECT_EQ(*b, (std::vector<Embedding>{{1, 2}, {3, 4}})) << c.name;
    }
  }
}

// Each attempt gives up after 100 ms, well before the 1500 ms reply. The pauses are only recorded,
// so the client side waits about 300 ms in total instead of over 3 s.
TEST(HttpEmbedding, TimeoutsAreRetried) {
  Harness h;
  auto p = h.make(HttpEmbeddingConfig::openai("k", "m"));
  p.set_timeout_for_testing(milliseconds(100));
  ScriptedReply slow{200, R"({"data":[{"embedding":[1]}]})"};
  slow.delay = milliseconds(1500);
  h.server.set_default_reply(slow);
  auto v = p.embed("x");
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.error().message().starts_with("HTTP embedding request failed: Timeout"))
      << v.error().message();
  // The server counts requests whose client has already given up, so all three attempts show.
  EXPECT_EQ(h.server.request_count(), 3u);
  EXPECT_EQ(h.pauses, (std::vector<long>{1000, 2000}));
}

TEST(HttpEmbedding, HeaderBreakingKeysRefused) {
  // The NUL case passes an explicit length of 4, because a string built from the plain literal
  // would end at "sk" and be accepted.
  struct Case {
    std::string key, header_name, header_value, error;
  } cases[] = {
      {"sk\r\nX-Evil: 1", "", "", "Invalid API key: contains CR, LF or NUL"},
      {"sk\n", "", "", "Invalid API key: contains CR, LF or NUL"},
      {std::string("sk\0x", 4), "", "", "Invalid API key: contains CR, LF or NUL"},
      {"sk", "X-Ok", "a\rb", "Invalid header `X-Ok`: contains CR, LF or NUL"},
  };
  for (const auto& c : cases) {
    auto cfg = HttpEmbeddingConfig::openai(c.key, "m");
    // Rows without a header name test the key alone. The header row has a valid key, so it gets
    // past the key check, which comes first.
    if (!c.header_name.empty()) cfg.headers[c.header_name] = c.header_value;
    auto p = HttpEmbeddingProvider::create(cfg);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), c.error);
  }
  // An empty key holds none of the refused characters, so create() accepts it; the check looks at
  // characters, not at whether a key is present.
  EXPECT_TRUE(HttpEmbeddingProvider::create(HttpEmbeddingConfig::openai("", "m")).ok());
}

}  // namespace
}  // namespace zorvadb::embedding
