/*
 * Runs the Bedrock provider against a local fake HTTP server and checks configuration, the signed
 * request, error texts and batching. Credentials for the configuration tests come from environment
 * variables that a scoped helper replaces and restores. The request tests use fixed credentials, a
 * fixed region and a fixed clock, so the signature can be recomputed by a separate Python script
 * and compared whole. Those fixed values appear both in make_provider and in the script and have
 * to be changed together.
 */
#include "zorvadb/embedding/bedrock_provider.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvadb/testing/fake_http_server.h"
#include "zorvadb/testing/python.h"
#include "zorvadb/util/sha256.h"

namespace zorvadb::embedding {
namespace {

using testing::FakeHttpServer;
using testing::ScriptedReply;

// 2024-01-31T23:59:59Z.
constexpr uint64_t kTime = 1706745599ULL * 1000000ULL;

// Sets (or with nullptr unsets) the AWS variables for one test and puts the
// old values back afterwards.
class AwsEnv {
 public:
  // All three old values are saved before the first one is changed, so the destructor can restore
  // the full set.
  AwsEnv(const char* id, const char* secret, const char* token) {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      // An empty optional records that the variable was unset, which differs from a variable set
      // to the empty string.
      saved_.emplace_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
    set("AWS_ACCESS_KEY_ID", id);
    set("AWS_SECRET_ACCESS_KEY", secret);
    set("AWS_SESSION_TOKEN", token);
  }
  // Restoring in the destructor also covers a test that leaves early through a failed ASSERT.
  // Names and saved values are matched by index.
  ~AwsEnv() {
    for (size_t i = 0; i < 3; ++i) set(kNames[i], saved_[i] ? saved_[i]->c_str() : nullptr);
  }

 private:
  // The environment belongs to the whole process, so tests using this class must not run in
  // parallel threads. The last argument of setenv makes it overwrite an existing value.
  static void set(const char* name, const char* v) {
    if (v) ::setenv(name, v, 1);
    else ::unsetenv(name);
  }
  static constexpr const char* kNames[3] = {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                                            "AWS_SESSION_TOKEN"};
  std::vector<std::optional<std::string>> saved_;
};

TEST(AwsCredentials, FromEnv) {
  struct Case {
    const char *id, *secret, *token;
    std::string error;  // empty: success
  } cases[] = {
      {nullptr, "s", nullptr, "AWS_ACCESS_KEY_ID not set"},
      {nullptr, nullptr, nullptr, "AWS_ACCESS_KEY_ID not set"},
      {"id", nullptr, nullptr, "AWS_SECRET_ACCESS_KEY not set"},
      {"\xff\xfe", "s", nullptr, "AWS_ACCESS_KEY_ID not set"},
      {"id", "s", nullptr, ""},
      {"", "", "", ""},
      {"id\r\nX-Evil: 1", "s", nullptr, "AWS_ACCESS_KEY_ID contains CR, LF or NUL"},
      {"id", "s", "tok\nen", "AWS_SESSION_TOKEN contains CR, LF or NUL"},
  };
  // The row with neither key set shows that the key id is read first. The row of three empty
  // strings succeeds, because empty counts as set.
  for (const auto& c : cases) {
    AwsEnv env(c.id, c.secret, c.token);
    auto creds = AwsCredentials::from_env();
    if (c.error.empty()) {
      ASSERT_TRUE(creds.ok()) << creds.error().to_string();
      EXPECT_EQ(creds->access_key_id, c.id);
      // A token of "" must still be present in the result; only nullptr means no token.
      EXPECT_EQ(creds->session_token.has_value(), c.token != nullptr);
    } else {
      ASSERT_FALSE(creds.ok());
      EXPECT_EQ(creds.error().kind(), ZorvaError::Kind::Storage);
      EXPECT_EQ(creds.error().message(), c.error);
      // The region is valid here, so the factory gets past its region check and must pass on the
      // credential error unchanged.
      auto v1 = BedrockEmbeddingConfig::titan_v1("us-east-1");
      ASSERT_FALSE(v1.ok());
      EXPECT_EQ(v1.error().message(), c.error);
    }
  }
}

TEST(BedrockConfig, ModelsAndRegions) {
  // Valid credentials are in place, which leaves the region as the only possible cause of the
  // failures below.
  AwsEnv env("AKID", "secret", nullptr);
  auto v1 = BedrockEmbeddingConfig::titan_v1("us-east-1");
  auto v2 = BedrockEmbeddingConfig::titan_v2("eu-central-1");
  ASSERT_TRUE(v1.ok() && v2.ok());
  EXPECT_EQ(v1->model_id, "amazon.titan-embed-text-v1");
  EXPECT_EQ(v1->dimensions, 1536u);
  EXPECT_EQ(v2->model_id, "amazon.titan-embed-text-v2:0");
  EXPECT_EQ(v2->dimensions, 1024u);
  // The explicit length 3 keeps the NUL inside the string; built from the bare literal it would
  // end after "a" and be a valid region.
  for (std::string bad : std::vector<std::string>{"", "US-EAST-1", "us-east-1.evil.com", "evil.com/x", "us east",
                          "us-east-1#", std::string("a\0b", 3)}) {
    auto c = BedrockEmbeddingConfig::titan_v2(bad);
    ASSERT_FALSE(c.ok()) << bad;
    EXPECT_EQ(c.error().message(), "Invalid AWS region: must match [a-z0-9-]+");
  }
  auto ok = BedrockEmbeddingProvider::create(*v2);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)->model_name(), "amazon.titan-embed-text-v2:0");
  EXPECT_EQ((*ok)->dimensions(), 1024u);
  // The fields can be edited after the factory has checked them, so create has to reject the
  // changed region itself.
  BedrockEmbeddingConfig forged = *v2;
  forged.region = "x.attacker.example";
  EXPECT_FALSE(BedrockEmbeddingProvider::create(forged).ok());
}

// The documented signing steps, written again in Python: the Authorization
// header our provider sends must be the one they give.
std::string python_authorization(const std::string& host, const std::string& model_id,
                                 const std::string& body, const std::string& token) {
  // The date, region and keys are those of kTime and make_provider. quote turns "v2:0" into
  // "v2%3A0", and the empty line after the URI stands for the empty query string. Each hmac round
  // uses the previous digest as its key, from the secret through day, region and service to the
  // final signing key. An empty token argument leaves out the token header.
  const std::string script = R"(
import hashlib, hmac, sys, urllib.parse
host, model, body, token = sys.argv[1], sys.argv[2], sys.argv[3].encode(), sys.argv[4]
amz, day, region, secret, akid = '20240131T235959Z', '20240131', 'us-west-2', 'SECRET/key+1', 'AKIDTEST'
uri = '/model/' + urllib.parse.quote(model, safe='-._~') + '/invoke'
ph = hashlib.sha256(body).hexdigest()
hs = [('host', host), ('x-amz-content-sha256', ph), ('x-amz-date', amz)]
if token: hs.append(('x-amz-security-token', token))
ch = ''.join(k + ':' + v + '\n' for k, v in hs)
sh = ';'.join(k for k, _ in hs)
creq = 'POST\n' + uri + '\n\n' + ch + '\n' + sh + '\n' + ph
scope = day + '/' + region + '/bedrock/aws4_request'
sts = 'AWS4-HMAC-SHA256\n' + amz + '\n' + scope + '\n' + hashlib.sha256(creq.encode()).hexdigest()
k = ('AWS4' + secret).encode()
for part in (day, region, 'bedrock', 'aws4_request'):
    k = hmac.new(k, part.encode(), hashlib.sha256).digest()
sig = hmac.new(k, sts.encode(), hashlib.sha256).hexdigest()
print('AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s' % (akid, scope, sh, sig), end='')
)";
  auto out = testing::run_python(script, {host, model_id, body, token});
  // ASSERT macros work only in functions returning void, so a script failure is recorded here and
  // an empty string returned, which then fails the caller's comparison as well.
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error());
  return out.ok() ? *out : "";
}

std::unique_ptr<BedrockEmbeddingProvider> make_provider(const FakeHttpServer& server,
                                                        std::string model_id,
                                                        std::optional<std::string> token) {
  BedrockEmbeddingConfig c;
  // The endpoint given below replaces the regional host, so here the region affects only the
  // signature.
  c.region = "us-west-2";
  c.model_id = std::move(model_id);
  c.credentials = {"AKIDTEST", "SECRET/key+1", std::move(token)};
  c.dimensions = 1024;
  // The clock returns a constant, which makes the date header and signature repeatable.
  auto p = BedrockEmbeddingProvider::create(c, {server.url(), [] { return kTime; }});
  EXPECT_TRUE(p.ok());
  return std::move(p).value();
}

TEST(BedrockEmbedding, SignedRequest) {
  struct Case {
    std::string model;
    std::optional<std::string> token;
    std::string signed_headers;
  } cases[] = {
      {"amazon.titan-embed-text-v2:0", std::nullopt, "host;x-amz-content-sha256;x-amz-date"},
      {"amazon.titan-embed-text-v1", std::nullopt, "host;x-amz-content-sha256;x-amz-date"},
      {"amazon.titan-embed-text-v2:0", "FwoGZXIvYXdzEBY//token==",
       "host;x-amz-content-sha256;x-amz-date;x-amz-security-token"},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    // The additional key shows that unknown fields in the reply are ignored.
    server.push_reply({200, R"({"embedding":[0.25,-0.5],"inputTextTokenCount":3})"});
    auto p = make_provider(server, c.model, c.token);
    // The quotes in the text make the body depend on JSON escaping, and the hash is taken over the
    // escaped form.
    auto v = p->embed("hi \"there\"");
    ASSERT_TRUE(v.ok()) << v.error().to_string();
    // Both values are exact in binary, so float equality is reliable.
    EXPECT_EQ(*v, (Embedding{0.25f, -0.5f}));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    // The path arrives with ':' as it is, although the signature is computed over the escaped
    // form.
    EXPECT_EQ(r.path, "/model/" + c.model + "/invoke");
    const std::string body = R"({"inputText":"hi \"there\""})";
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("accept"), "application/json");
    EXPECT_EQ(r.header("x-amz-date"), "20240131T235959Z");
    EXPECT_EQ(r.header("x-amz-content-sha256"), util::sha256_hex(body));
    // Both sides are optionals, so in the rows without a token this requires the header to be
    // absent.
    EXPECT_EQ(r.header("x-amz-security-token"), c.token);
    // The port is part of the signed host and is known only once the server runs, so the expected
    // signature is computed for each case.
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(r.header("host"), host);
    const auto auth = r.header("authorization");
    ASSERT_TRUE(auth.has_value());
    // The comma closes the list. Without it the three-header list would also match as a prefix of
    // the one that includes the token.
    EXPECT_NE(auth->find("SignedHeaders=" + c.signed_headers + ","), std::string::npos) << *auth;
    EXPECT_EQ(*auth, python_authorization(host, c.model, body, c.token.value_or("")));
    EXPECT_EQ(auth->find("SECRET"), std::string::npos);
  }
}

TEST(BedrockEmbedding, Failures) {
  struct Case {
    std::string name;
    ScriptedReply reply;
    std::string error;
  } cases[] = {
      {"error status", {403, R"({"message":"denied"})"}, "bedrock invoke failed: http status: 403"},
      {"throttled, no retry", {429, ""}, "bedrock invoke failed: http status: 429"},
      {"not JSON", {200, "oops"}, "bedrock response parse failed: json: "},
      {"missing embedding", {200, R"({"vector":[1]})"},
       "bedrock response parse failed: json: missing field `embedding` at line 1 column 14"},
      {"trailing text", {200, R"({"embedding":[1]} x)"}, "bedrock response parse failed: json: "},
  };
  // Column 14 in the missing-field row is the closing brace of {"vector":[1]}, the point where the
  // object ends without the key.
  for (const auto& c : cases) {
    FakeHttpServer server;
    server.set_default_reply(c.reply);
    auto p = make_provider(server, "amazon.titan-embed-text-v1", std::nullopt);
    auto v = p->embed("x");
    ASSERT_FALSE(v.ok()) << c.name;
    EXPECT_EQ(v.error().kind(), ZorvaError::Kind::Storage);
    // Only the beginning is compared, since some rows leave the JSON reader's own wording open.
    EXPECT_TRUE(v.error().message().starts_with(c.error)) << c.name << ": " << v.error().message();
    // One request for 429 as well as 403 shows that a failed call is not repeated.
    EXPECT_EQ(server.request_count(), 1u) << c.name;
  }
}

TEST(BedrockEmbedding, BatchStopsAtFirstFailure) {
  // Replies are handed out in the order queued: "one" gets the vector, "two" gets the 500, and the
  // third stays in the queue for the last call of this test.
  FakeHttpServer server;
  server.push_reply({200, R"({"embedding":[1,2,3]})"});
  server.push_reply({500, ""});
  server.push_reply({200, R"({"embedding":[4]})"});
  auto p = make_provider(server, "amazon.titan-embed-text-v2:0", std::nullopt);
  const std::string_view texts[] = {"one", "two", "three"};
  auto b = p->embed_batch(texts);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "bedrock invoke failed: http status: 500");
  EXPECT_EQ(server.request_count(), 2u);

  // An empty batch succeeds with no vectors and sends nothing, so the request count stays at 2.
  auto empty = p->embed_batch({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(server.request_count(), 2u);

  // The third reply is still queued: the batch never sent "three". Lengths
  // are not checked against dimensions; an empty text is sent as it is.
  auto v = p->embed("");
  ASSERT_TRUE(v.ok());
  // The braces build a vector with the single element 4, matching the third queued reply.
  EXPECT_EQ(*v, Embedding{4});
  EXPECT_EQ(server.requests().back().body, R"({"inputText":""})");
}

}  // namespace
}  // namespace zorvadb::embedding
