#include "zorvadb/extraction/provider.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvadb/extraction/test_util.h"
#include "zorvadb/testing/fake_http_server.h"
#include "zorvadb/util/cancel.h"
#include "zorvadb/util/json_writer.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb::extraction {
namespace {

using std::chrono::milliseconds;
using testing::FakeHttpServer;
using testing::ScriptedReply;
using testutil::LogCapture;

constexpr std::string_view kKey = "sk-test-key-0123456789";

std::string openai_reply(std::string_view content_json) {
  return fmt::format(R"({{"id":"x","choices":[{{"index":0,"message":{{"role":"assistant","content":{}}}}}]}})",
                     content_json);
}
std::string anthropic_reply(std::string_view content_json) {
  return fmt::format(R"({{"id":"x","type":"message","content":{}}})", content_json);
}
std::string ollama_reply(std::string_view content_json) {
  return fmt::format(R"({{"model":"m","message":{{"role":"assistant","content":{}}},"done":true}})",
                     content_json);
}

// A success reply whose text is "ok" in the provider's shape.
std::string ok_reply(LlmProvider p) {
  switch (p) {
    case LlmProvider::Anthropic: return anthropic_reply(R"([{"type":"text","text":"ok"}])");
    case LlmProvider::Ollama: return ollama_reply("\"ok\"");
    default: return openai_reply("\"ok\"");
  }
}

ExtractionConfig config_for(LlmProvider p, std::optional<std::string> key, std::string url) {
  return testutil::test_config(p, std::move(key), std::move(url), "m-1");
}

struct Harness {
  FakeHttpServer server;
  std::vector<long> pauses;

  HttpExtractionProvider make(LlmProvider p, std::optional<std::string> key = std::string(kKey),
                              std::string_view path = "/v1/chat/completions") {
    auto r = HttpExtractionProvider::create(config_for(p, std::move(key), server.url(path)));
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    r->set_sleep_for_testing([this](milliseconds d) { pauses.push_back(d.count()); });
    return std::move(r).value();
  }
};

TEST(HttpExtractionProvider, CreateChecksKeyAndKind) {
  struct Case {
    LlmProvider provider;
    std::optional<std::string> key;
    std::optional<std::string> error;  // display text; none when it builds
  } cases[] = {
      {LlmProvider::OpenAI, std::nullopt, "config error: API key is required for this provider"},
      {LlmProvider::Anthropic, std::nullopt, "config error: API key is required for this provider"},
      {LlmProvider::Custom, std::nullopt, "config error: API key is required for this provider"},
      {LlmProvider::Ollama, std::nullopt, std::nullopt},
      {LlmProvider::OpenAI, "", std::nullopt},
      {LlmProvider::Anthropic, "", std::nullopt},
      {LlmProvider::Custom, "k", std::nullopt},
      {LlmProvider::Ollama, "k", std::nullopt},
      {LlmProvider::Bedrock, std::nullopt,
       "config error: bedrock support not compiled in (build with --features bedrock)"},
      {LlmProvider::Bedrock, "k",
       "config error: bedrock support not compiled in (build with --features bedrock)"},
      {LlmProvider::OpenAI, "sk-abc\r\nX-Evil: 1", "config error: API key contains CR, LF or NUL"},
      {LlmProvider::Anthropic, "sk-abc\ndef", "config error: API key contains CR, LF or NUL"},
      {LlmProvider::Ollama, std::string("sk-abc\0def", 10),
       "config error: API key contains CR, LF or NUL"},
  };
  for (const auto& c : cases) {
    auto r = HttpExtractionProvider::create(config_for(c.provider, c.key, "http://127.0.0.1:9/x"));
    const std::string what =
        fmt::format("{} key={}", llm_provider_debug_name(c.provider), c.key.value_or("<none>"));
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << what << ": " << r.error().to_string();
      EXPECT_EQ(r->config(), config_for(c.provider, c.key, "http://127.0.0.1:9/x")) << what;
      continue;
    }
    ASSERT_FALSE(r.ok()) << what;
    EXPECT_EQ(r.error().kind(), ExtractionError::Kind::Config) << what;
    EXPECT_EQ(r.error().to_string(), *c.error) << what;
  }
}

TEST(HttpExtractionProvider, RequestTable) {
  const std::string system = "sys \"prompt\"\twith\nlines";
  const std::string user = "user text \\ caf\xc3\xa9 \x01";
  const std::string sys_json = R"("sys \"prompt\"\twith\nlines")";
  const std::string user_json = "\"user text \\\\ caf\xc3\xa9 \\u0001\"";
  const std::string msgs = fmt::format(
      R"("messages":[{{"content":{},"role":"system"}},{{"content":{},"role":"user"}}])", sys_json,
      user_json);

  for (LlmProvider p : {LlmProvider::OpenAI, LlmProvider::Custom, LlmProvider::Anthropic,
                        LlmProvider::Ollama}) {
    for (bool json_mode : {true, false}) {
      for (std::optional<std::string> key :
           {std::optional<std::string>(kKey), std::optional<std::string>(""),
            std::optional<std::string>()}) {
        const std::string what = fmt::format("{} json={} key={}", llm_provider_debug_name(p),
                                             json_mode, key ? "\"" + *key + "\"" : "absent");
        Harness h;
        const std::string path = p == LlmProvider::Anthropic ? "/v1/messages"
                                 : p == LlmProvider::Ollama  ? "/api/chat"
                                                             : "/v1/chat/completions";
        auto created = HttpExtractionProvider::create(config_for(p, key, h.server.url(path)));
        if (!key && p != LlmProvider::Ollama) {
          EXPECT_FALSE(created.ok()) << what;
          continue;
        }
        ASSERT_TRUE(created.ok()) << what;
        h.server.push_reply({200, ok_reply(p)});
        auto reply = json_mode ? created->call_with_retry(user, system)
                               : created->call_text_with_retry(user, system);
        ASSERT_TRUE(reply.ok()) << what << ": " << reply.error().to_string();
        EXPECT_EQ(*reply, "ok") << what;

        auto reqs = h.server.requests();
        ASSERT_EQ(reqs.size(), 1u) << what;
        const auto& r = reqs[0];
        EXPECT_EQ(r.method, "POST") << what;
        EXPECT_EQ(r.path, path) << what;
        EXPECT_EQ(r.header_count("content-type"), 1u) << what;
        EXPECT_EQ(r.header("content-type"), "application/json") << what;
        std::string expected;
        switch (p) {
          case LlmProvider::OpenAI:
          case LlmProvider::Custom:
            expected = fmt::format(R"({{{},"model":"m-1",{}"temperature":0}})", msgs,
                                   json_mode ? R"("response_format":{"type":"json_object"},)" : "");
            EXPECT_EQ(r.header_count("authorization"), 1u) << what;
            // The server trims the trailing blank of "Bearer " (EmptyKeyOnTheWire).
            EXPECT_EQ(r.header("authorization").value_or("?"),
                      key->empty() ? "Bearer" : "Bearer " + *key)
                << what;
            EXPECT_EQ(r.header_count("x-api-key"), 0u) << what;
            EXPECT_EQ(r.header_count("anthropic-version"), 0u) << what;
            break;
          case LlmProvider::Anthropic:
            expected = fmt::format(
                R"({{"max_tokens":4096,"messages":[{{"content":{},"role":"user"}}],"model":"m-1","system":{},"temperature":0}})",
                user_json, sys_json);
            EXPECT_EQ(r.header_count("authorization"), 0u) << what;
            // The server drops a header with an empty value (EmptyKeyOnTheWire
            // shows the bytes).
            EXPECT_EQ(r.header_count("x-api-key"), key->empty() ? 0u : 1u) << what;
            if (!key->empty()) {
              EXPECT_EQ(r.header("x-api-key"), *key) << what;
            }
            EXPECT_EQ(r.header_count("anthropic-version"), 1u) << what;
            EXPECT_EQ(r.header("anthropic-version"), "2023-06-01") << what;
            break;
          case LlmProvider::Ollama:
            expected = fmt::format(R"({{"format":"json",{},"model":"m-1","stream":false}})", msgs);
            EXPECT_EQ(r.header_count("authorization"), 0u) << what;
            EXPECT_EQ(r.header_count("x-api-key"), 0u) << what;
            EXPECT_EQ(r.header_count("anthropic-version"), 0u) << what;
            break;
          default:
            break;
        }
        EXPECT_EQ(r.body, expected) << what;
      }
    }
  }
}

// Accepts one connection on 127.0.0.1, keeps the request's bytes and answers
// with body: the recording server drops headers with empty values and trims
// trailing blanks, which this one does not.
class RawCapture {
 public:
  explicit RawCapture(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::listen(fd_, 1), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawCapture() {
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/v1/x", port_); }
  // The request's bytes; call after the request is answered.
  std::string request() {
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    size_t want = std::string::npos;
    while (request_.size() < want) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request_.append(buf, static_cast<size_t>(n));
      size_t head = request_.find("\r\n\r\n");
      if (head != std::string::npos && want == std::string::npos) {
        size_t cl = request_.find("Content-Length: ");
        size_t length = cl == std::string::npos ? 0 : std::stoul(request_.substr(cl + 16));
        want = head + 4 + length;
      }
    }
    std::string reply = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        body_.size(), body_);
    (void)!::write(c, reply.data(), reply.size());
    ::close(c);
  }

  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

TEST(HttpExtractionProvider, EmptyKeyOnTheWire) {
  {
    RawCapture raw(ok_reply(LlmProvider::OpenAI));
    auto p = HttpExtractionProvider::create(config_for(LlmProvider::OpenAI, "", raw.url()));
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(p->call_with_retry("u", "s").ok());
    const std::string req = raw.request();
    EXPECT_NE(req.find("\r\nAuthorization: Bearer \r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << req;
  }
  {
    RawCapture raw(ok_reply(LlmProvider::Anthropic));
    auto p = HttpExtractionProvider::create(config_for(LlmProvider::Anthropic, "", raw.url()));
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(p->call_with_retry("u", "s").ok());
    const std::string req = raw.request();
    EXPECT_NE(req.find("\r\nx-api-key:\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("\r\nanthropic-version: 2023-06-01\r\n"), std::string::npos) << req;
    EXPECT_EQ(req.find("Authorization"), std::string::npos) << req;
  }
}

TEST(HttpExtractionProvider, StatusTable) {
  struct Case {
    LlmProvider provider;
    int status;
    std::string body;
    std::string error;
    size_t requests;
  } cases[] = {
      {LlmProvider::OpenAI, 401, "nope",
       "authentication failed: OpenAI returned 401 Unauthorized. Check your API key "
       "(ZORVADB_LLM_API_KEY). Current provider: OpenAI, model: m-1",
       1},
      {LlmProvider::Custom, 401, "nope",
       "authentication failed: OpenAI returned 401 Unauthorized. Check your API key "
       "(ZORVADB_LLM_API_KEY). Current provider: OpenAI, model: m-1",
       1},
      {LlmProvider::Anthropic, 401, "nope",
       "authentication failed: Anthropic returned 401 Unauthorized. Check your API key "
       "(ZORVADB_LLM_API_KEY). Current provider: Anthropic, model: m-1",
       1},
      {LlmProvider::Ollama, 401, "nope",
       "authentication failed: Ollama returned 401 Unauthorized. Check your API key "
       "(ZORVADB_LLM_API_KEY). Current provider: Ollama, model: m-1",
       1},
      {LlmProvider::OpenAI, 403, "nope",
       "authentication failed: OpenAI returned 403 Forbidden. Your API key may lack permissions "
       "for model 'm-1'.",
       1},
      {LlmProvider::Custom, 403, "nope",
       "authentication failed: OpenAI returned 403 Forbidden. Your API key may lack permissions "
       "for model 'm-1'.",
       1},
      {LlmProvider::Anthropic, 403, "nope",
       "authentication failed: Anthropic returned 403 Forbidden. Your API key may lack "
       "permissions for model 'm-1'.",
       1},
      {LlmProvider::Ollama, 403, "nope",
       "authentication failed: Ollama returned 403 Forbidden. Your API key may lack permissions "
       "for model 'm-1'.",
       1},
      {LlmProvider::OpenAI, 404, "nope",
       "model not found: OpenAI returned 404. Model 'm-1' may not exist or is not available on "
       "your account.",
       1},
      {LlmProvider::Custom, 404, "nope",
       "model not found: OpenAI returned 404. Model 'm-1' may not exist or is not available on "
       "your account.",
       1},
      {LlmProvider::Anthropic, 404, "nope",
       "model not found: Anthropic returned 404. Model 'm-1' may not exist or is not available "
       "on your account.",
       1},
      {LlmProvider::Ollama, 404, "nope",
       "model not found: Ollama returned 404. Model 'm-1' may not exist or is not available on "
       "your account.",
       1},
      {LlmProvider::OpenAI, 402, "oops", "provider error: OpenAI API returned 402 Payment Required: oops", 1},
      {LlmProvider::OpenAI, 429, "oops", "provider error: OpenAI API returned 429 Too Many Requests: oops", 3},
      {LlmProvider::OpenAI, 500, "oops",
       "provider error: OpenAI API returned 500 Internal Server Error: oops", 3},
      {LlmProvider::Custom, 503, "oops",
       "provider error: OpenAI API returned 503 Service Unavailable: oops", 3},
      {LlmProvider::OpenAI, 504, "oops", "provider error: OpenAI API returned 504 Gateway Timeout: oops", 1},
      {LlmProvider::OpenAI, 504, "upstream timeout",
       "provider error: OpenAI API returned 504 Gateway Timeout: upstream timeout", 3},
      {LlmProvider::Anthropic, 529, "oops", "provider error: Anthropic API returned 529 <unknown status code>: oops", 3},
      {LlmProvider::Ollama, 599, "oops", "provider error: Ollama API returned 599 <unknown status code>: oops", 1},
      {LlmProvider::OpenAI, 400, "connection reset by peer",
       "provider error: OpenAI API returned 400 Bad Request: connection reset by peer", 3},
      {LlmProvider::OpenAI, 400, "Overloaded", "provider error: OpenAI API returned 400 Bad Request: Overloaded", 1},
      {LlmProvider::Anthropic, 400, "overloaded_error",
       "provider error: Anthropic API returned 400 Bad Request: overloaded_error", 3},
  };
  for (const auto& c : cases) {
    const std::string what = fmt::format("{} {} {}", llm_provider_debug_name(c.provider), c.status, c.body);
    Harness h;
    auto p = h.make(c.provider);
    h.server.set_default_reply({c.status, c.body});
    auto r = p.call_with_retry("u", "s");
    ASSERT_FALSE(r.ok()) << what;
    EXPECT_EQ(r.error().to_string(), c.error) << what;
    EXPECT_EQ(h.server.request_count(), c.requests) << what;
    EXPECT_EQ(h.pauses, (c.requests == 3 ? std::vector<long>{2000, 4000} : std::vector<long>{}))
        << what;
  }
}

TEST(HttpExtractionProvider, RetriesAfterRateLimitThenSucceeds) {
  Harness h;
  auto p = h.make(LlmProvider::OpenAI);
  h.server.push_reply({429, "slow down"});
  h.server.push_reply({429, "slow down"});
  h.server.push_reply({200, openai_reply("\"done\"")});
  LogCapture log(util::LogLevel::INFO);
  auto r = p.call_with_retry("u", "s");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, "done");
  EXPECT_EQ(h.server.request_count(), 3u);
  EXPECT_EQ(h.pauses, (std::vector<long>{2000, 4000}));
  const std::string t = log.text();
  for (int a = 1; a <= 3; ++a)
    EXPECT_NE(t.find(fmt::format("info zorvadb_extraction::provider calling LLM extraction API "
                                 "provider=OpenAI model=m-1 attempt={}",
                                 a)),
              std::string::npos)
        << t;
  EXPECT_NE(t.find("warning zorvadb_extraction::provider retrying transient LLM error attempt=1 "
                   "error=provider error: OpenAI API returned 429 Too Many Requests: slow down"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("retrying transient LLM error attempt=2 "), std::string::npos) << t;
  EXPECT_NE(t.find("warning zorvadb_extraction::provider retrying after rate limit attempt=1 "
                   "delay_secs=2"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("retrying after rate limit attempt=2 delay_secs=4"), std::string::npos) << t;
  EXPECT_NE(t.find("info zorvadb_extraction::provider LLM extraction complete response_len=4"),
            std::string::npos)
      << t;
  EXPECT_EQ(log.count("error zorvadb_extraction"), 0u) << t;
}

TEST(HttpExtractionProvider, ThreeTransientFailuresReturnTheThird) {
  Harness h;
  auto p = h.make(LlmProvider::OpenAI);
  h.server.push_reply({503, "first"});
  h.server.push_reply({503, "second"});
  h.server.push_reply({503, "third"});
  LogCapture log(util::LogLevel::INFO);
  auto r = p.call_with_retry("u", "s");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ExtractionError::Kind::Provider);
  EXPECT_TRUE(r.error().message().starts_with("OpenAI API returned 503"));
  EXPECT_EQ(r.error().message(), "OpenAI API returned 503 Service Unavailable: third");
  EXPECT_EQ(h.server.request_count(), 3u);
  EXPECT_EQ(h.pauses, (std::vector<long>{2000, 4000}));
  EXPECT_EQ(log.count("retrying transient LLM error"), 3u) << log.text();
  EXPECT_EQ(log.count("retrying after rate limit"), 2u) << log.text();
  EXPECT_EQ(log.count("error zorvadb_extraction"), 0u) << log.text();
}

TEST(HttpExtractionProvider, NonTransientFailuresMakeOneRequest) {
  struct Case {
    std::string name;
    ScriptedReply reply;
    ExtractionError::Kind kind;
  } cases[] = {
      {"401", {401, "bad key"}, ExtractionError::Kind::Authentication},
      {"unparsable", {200, "not json"}, ExtractionError::Kind::Parse},
      {"trailing text", {200, openai_reply("\"x\"") + " and more"}, ExtractionError::Kind::Parse},
      {"body cut short", [] {
         ScriptedReply r(200, openai_reply("\"a long enough reply text\""));
         r.cut_after = 10;
         return r;
       }(), ExtractionError::Kind::Http},
      {"past the time limit", [] {
         ScriptedReply r(200, openai_reply("\"late\""));
         r.delay = milliseconds(1500);
         return r;
       }(), ExtractionError::Kind::Http},
  };
  for (const auto& c : cases) {
    Harness h;
    auto p = h.make(LlmProvider::OpenAI);
    p.set_timeout_for_testing(milliseconds(300));
    h.server.set_default_reply(c.reply);
    LogCapture log(util::LogLevel::INFO);
    auto r = p.call_with_retry("u", "s");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(h.server.request_count(), 1u) << c.name;
    EXPECT_TRUE(h.pauses.empty()) << c.name;
    EXPECT_EQ(log.count("error zorvadb_extraction::provider LLM extraction failed (non-retryable) "
                        "error=" + r.error().to_string()),
              1u)
        << c.name << "\n" << log.text();
    EXPECT_EQ(log.count("retrying"), 0u) << c.name;
  }
}

TEST(HttpExtractionProvider, ConnectionRefusedIsNotRetried) {
  int port = 0;
  {
    FakeHttpServer gone;
    port = gone.port();
  }
  const std::string url =
      fmt::format("http://user:pw-secret@127.0.0.1:{}/v1/chat/completions?k=q-secret", port);
  auto p = HttpExtractionProvider::create(config_for(LlmProvider::OpenAI, std::string(kKey), url));
  ASSERT_TRUE(p.ok());
  std::vector<long> pauses;
  p->set_sleep_for_testing([&](milliseconds d) { pauses.push_back(d.count()); });
  LogCapture log(util::LogLevel::INFO);
  auto r = p->call_with_retry("u", "s");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ExtractionError::Kind::Http) << r.error().to_string();
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(log.count("calling LLM extraction API"), 1u);
  // The error says which endpoint failed; the user info and the query of
  // its URL stay out of the error and the log.
  const std::string text = r.error().to_string();
  EXPECT_NE(text.find(fmt::format("127.0.0.1 port {}", port)), std::string::npos) << text;
  for (std::string_view secret : {"pw-secret", "q-secret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(log.text().find(secret), std::string::npos) << log.text();
  }
}

// A service that takes the request and never answers, and the caller's
// cancel check: the call ends Interrupted, without a further attempt, both
// while the request waits and during the pause before a retry.
TEST(HttpExtractionProvider, InterruptedCallIsNotRetried) {
  FakeHttpServer server;
  ScriptedReply silent(200, openai_reply("\"late\""));
  silent.delay = std::chrono::minutes(10);
  server.set_default_reply(silent);
  auto made = HttpExtractionProvider::create(
      config_for(LlmProvider::OpenAI, std::string(kKey), server.url("/v1/chat/completions")));
  ASSERT_TRUE(made.ok());
  const HttpExtractionProvider& p = *made;
  LogCapture log(util::LogLevel::INFO);
  {
    util::ScopedCancelCheck stop_once_sent([&] { return server.request_count() > 0; });
    auto r = p.call_with_retry("u", "s");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ExtractionError::Interrupted());
    EXPECT_FALSE(is_transient_error(r.error()));
  }
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(log.count("LLM extraction interrupted attempt=1"), 1u) << log.text();
  EXPECT_EQ(log.count("retrying"), 0u) << log.text();

  // A transient failure, then the stop during the pause (the default one,
  // which asks the check as it sleeps): no second request.
  FakeHttpServer busy;
  busy.set_default_reply({503, "busy"});
  auto retrying = HttpExtractionProvider::create(
      config_for(LlmProvider::OpenAI, std::string(kKey), busy.url("/v1/chat/completions")));
  ASSERT_TRUE(retrying.ok());
  util::ScopedCancelCheck stop_after_first([&] { return busy.request_count() > 0; });
  auto r = retrying->call_text_with_retry("u", "s");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ExtractionError::Interrupted());
  EXPECT_EQ(busy.request_count(), 1u);
}

TEST(HttpExtractionProvider, RedirectIsNotFollowed) {
  FakeHttpServer other;
  other.set_default_reply({200, ok_reply(LlmProvider::OpenAI)});
  for (LlmProvider kind : {LlmProvider::OpenAI, LlmProvider::Anthropic}) {
    Harness h;
    auto p = h.make(kind);
    ScriptedReply redirect(302, "");
    redirect.headers.emplace_back("Location", other.url("/v1/chat/completions"));
    h.server.set_default_reply(redirect);
    auto r = p.call_with_retry("u", "s");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ExtractionError::Kind::Provider);
    EXPECT_EQ(r.error().message(),
              fmt::format("{} API returned 302 Found: ", llm_provider_message_name(kind)));
    EXPECT_EQ(h.server.request_count(), 1u);
  }
  EXPECT_EQ(other.request_count(), 0u);
}

TEST(HttpExtractionProvider, SecretsStayOutOfErrorsAndLogs) {
  Harness h;
  auto p = h.make(LlmProvider::OpenAI);
  const std::string url = h.server.url("/v1/chat/completions");
  // An error reply that echoes the key and the URL, retried (it says 500).
  const std::string echo = fmt::format("500: key {} is not valid for {} (again: {})", kKey, url, kKey);
  h.server.set_default_reply({400, echo});
  LogCapture log(util::LogLevel::DEBUG);
  auto r = p.call_with_retry("u", "s");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(h.server.request_count(), 3u);  // the verdict read the whole text
  // The URL holds no user info and no query: nothing of it is secret.
  EXPECT_EQ(r.error().to_string(),
            fmt::format("provider error: OpenAI API returned 400 Bad Request: 500: key [redacted] "
                        "is not valid for {} (again: [redacted])",
                        url));
  EXPECT_EQ(log.text().find(kKey), std::string::npos) << log.text();

  // A 5 MiB body: the payload keeps at most 4 KiB of it, cut on a
  // character boundary, and still holds no key.
  std::string big(4094, 'x');
  big += "\xe2\x82\xac";  // a three-byte character across the 4 KiB mark
  big.resize(5 * 1024 * 1024, 'y');
  big.replace(100000, kKey.size(), kKey);
  big.replace(big.size() - kKey.size(), kKey.size(), kKey);
  Harness h2;
  auto p2 = h2.make(LlmProvider::OpenAI);
  h2.server.set_default_reply({400, big});
  LogCapture log2(util::LogLevel::DEBUG);
  auto r2 = p2.call_with_retry("u", "s");
  EXPECT_EQ(log2.text().find(kKey), std::string::npos);
  EXPECT_LE(log2.text().size(), 3 * 4096u);
  ASSERT_FALSE(r2.ok());
  const std::string prefix = "OpenAI API returned 400 Bad Request: ";
  ASSERT_TRUE(r2.error().message().starts_with(prefix));
  EXPECT_LE(r2.error().message().size(), prefix.size() + 4096);
  EXPECT_EQ(r2.error().message(), prefix + std::string(4094, 'x'));
  EXPECT_TRUE(util::is_valid_utf8(r2.error().message()));
  EXPECT_EQ(h2.server.request_count(), 1u);

  // A short key is redacted too, also where it is part of a word.
  Harness h3;
  auto p3 = h3.make(LlmProvider::OpenAI, std::string("ab"));
  h3.server.set_default_reply({400, "about abc"});
  auto r3 = p3.call_with_retry("u", "s");
  EXPECT_EQ(r3.error().message(), "OpenAI API returned 400 Bad Request: [redacted]out [redacted]c");
}

TEST(HttpExtractionProvider, SecretsStayOutOfAnthropicPreviewAndParseErrors) {
  Harness h;
  auto p = h.make(LlmProvider::Anthropic);
  h.server.set_default_reply({200, fmt::format(R"({{"content":[],"echo":"{}"}})", kKey)});
  LogCapture log(util::LogLevel::DEBUG);
  auto r = p.call_with_retry("u", "s");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(log.count("No text block found in Anthropic response model=m-1 response_preview="), 1u)
      << log.text();
  EXPECT_EQ(log.text().find(kKey), std::string::npos) << log.text();

  Harness h2;
  auto p2 = h2.make(LlmProvider::OpenAI);
  h2.server.set_default_reply({200, fmt::format("{{\"a\": {}}}", kKey)});
  auto r2 = p2.call_with_retry("u", "s");
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().kind(), ExtractionError::Kind::Parse);
  EXPECT_EQ(r2.error().to_string().find(kKey), std::string::npos) << r2.error().to_string();
}

TEST(HttpExtractionProvider, ReplyTable) {
  struct Case {
    std::string name;
    LlmProvider provider;
    bool json_mode;
    std::string body;
    std::string content_type;
    std::optional<std::string> text;  // else the error's display text
    std::string warning = "";
  } cases[] = {
      {"openai", LlmProvider::OpenAI, true, openai_reply("\"  {\\\"a\\\":1}\\n\""),
       "application/json", "  {\"a\":1}\n"},
      {"openai null content", LlmProvider::OpenAI, true, openai_reply("null"), "application/json",
       std::nullopt},
      {"openai number content", LlmProvider::OpenAI, false, openai_reply("5"), "application/json",
       std::nullopt},
      {"openai no choices", LlmProvider::Custom, true, R"({"choices":[]})", "application/json",
       std::nullopt},
      {"openai white space around", LlmProvider::OpenAI, true, " \n" + openai_reply("\"x\"") + "\n ",
       "application/json", "x"},
      {"ollama", LlmProvider::Ollama, false, ollama_reply("\"hello\""), "application/json", "hello"},
      {"ollama missing", LlmProvider::Ollama, true, R"({"done":true})", "application/json",
       std::nullopt},
      {"anthropic text after other block", LlmProvider::Anthropic, true,
       anthropic_reply(R"([{"type":"tool_use","id":"t"},{"type":"text","text":"hi"}])"),
       "application/json", "hi"},
      {"anthropic text on another type", LlmProvider::Anthropic, true,
       anthropic_reply(R"([{"type":"thinking","text":"x"}])"), "application/json", "x"},
      {"anthropic first text block wins", LlmProvider::Anthropic, false,
       anthropic_reply(R"([{"type":"thinking","text":"x"},{"type":"text","text":"y"}])"),
       "application/json", "y"},
      {"anthropic untrimmed", LlmProvider::Anthropic, false,
       anthropic_reply(R"([{"type":"text","text":" a \n"}])"), "application/json", " a \n"},
      {"anthropic empty content json", LlmProvider::Anthropic, true, anthropic_reply("[]"),
       "application/json", "{\"memories\": []}", "No text block found in Anthropic response"},
      {"anthropic empty content text", LlmProvider::Anthropic, false, anthropic_reply("[]"),
       "application/json", std::nullopt, "No text block found in Anthropic response"},
      {"anthropic null content json", LlmProvider::Anthropic, true, anthropic_reply("null"),
       "application/json", "{\"memories\": []}", "No text block found in Anthropic response"},
      {"anthropic null content text", LlmProvider::Anthropic, false, anthropic_reply("null"),
       "application/json", std::nullopt, "No text block found in Anthropic response"},
      {"anthropic blank json", LlmProvider::Anthropic, true,
       anthropic_reply(R"([{"type":"text","text":" \n\t"}])"), "application/json",
       "{\"memories\": []}", "Anthropic returned empty text content model=m-1"},
      {"anthropic blank text", LlmProvider::Anthropic, false,
       anthropic_reply("[{\"type\":\"text\",\"text\":\"\xe3\x80\x80\"}]"), "application/json",
       std::nullopt, "Anthropic returned empty text content model=m-1"},
      {"latin-1", LlmProvider::OpenAI, true, openai_reply("\"caf\xe9 \xbd\""),
       "application/json; charset=ISO-8859-1", "caf\xc3\xa9 \xc2\xbd"},
      {"latin-1 quoted", LlmProvider::OpenAI, true, openai_reply("\"caf\xe9\""),
       "application/json; charset=\"latin1\"", "caf\xc3\xa9"},
      {"invalid utf-8", LlmProvider::OpenAI, true, openai_reply("\"a\xff" "b\""),
       "application/json", "a\xef\xbf\xbd" "b"},
      {"invalid utf-8 declared", LlmProvider::Ollama, true, ollama_reply("\"a\xc3\""),
       "application/json; charset=utf-8", "a\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    Harness h;
    auto p = h.make(c.provider);
    ScriptedReply reply(200, c.body);
    reply.content_type = c.content_type;
    h.server.set_default_reply(reply);
    LogCapture log(util::LogLevel::DEBUG);
    auto r = c.json_mode ? p.call_with_retry("u", "s") : p.call_text_with_retry("u", "s");
    EXPECT_EQ(h.server.request_count(), 1u) << c.name;
    if (c.text) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(*r, *c.text) << c.name;
      EXPECT_TRUE(util::is_valid_utf8(*r)) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().kind(), ExtractionError::Kind::Parse) << c.name;
      const std::string expected =
          c.provider == LlmProvider::Anthropic ? "parse error: Missing content in Anthropic response"
          : c.provider == LlmProvider::Ollama  ? "parse error: Missing content in Ollama response"
                                               : "parse error: Missing content in OpenAI response";
      EXPECT_EQ(r.error().to_string(), expected) << c.name;
    }
    if (!c.warning.empty()) {
      EXPECT_EQ(log.count("warning zorvadb_extraction::provider " + c.warning), 1u)
          << c.name << "\n" << log.text();
    } else {
      EXPECT_EQ(log.count("warning"), 0u) << c.name << "\n" << log.text();
    }
  }
}

TEST(HttpExtractionProvider, TransientMarks) {
  EXPECT_TRUE(is_transient_error(ExtractionError::Provider("x 529 y")));
  EXPECT_TRUE(is_transient_error(ExtractionError::Provider("a timeout")));
  EXPECT_FALSE(is_transient_error(ExtractionError::Provider("Gateway Timeout")));
  EXPECT_FALSE(is_transient_error(ExtractionError::Provider("Connection")));
  EXPECT_FALSE(is_transient_error(ExtractionError::Http("connection refused 503")));
  EXPECT_FALSE(is_transient_error(ExtractionError::Parse("429")));
  EXPECT_FALSE(is_transient_error(ExtractionError::Authentication("500")));
}

TEST(ExpandQuery, ReplyTable) {
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    std::string reply;
    V terms;
  } cases[] = {
      {"place", R"({"answer_type": "PLACE", "queries": ["yoga studio name", "yoga class location"]})",
       {"PLACE", "yoga studio name", "yoga class location"}},
      {"counting",
       R"({"broad_keywords": "doctor, clinic", "item_keywords": "dentist, dermatologist", "queries": ["doctor visits", "medical appointments"], "answer_type": "COUNTING"})",
       {"COUNTING", "doctor visits", "medical appointments", "ITEM_KEYWORDS: dentist, dermatologist",
        "BROAD_KEYWORDS: doctor, clinic"}},
      {"keywords without item_keywords",
       R"({"answer_type": "COUNTING", "keywords": "a, b", "broad_keywords": "c"})",
       {"COUNTING", "BROAD_KEYWORDS: c", "ITEM_KEYWORDS: a, b"}},
      {"keywords with item_keywords", R"({"keywords": "a", "item_keywords": "b"})", {"ITEM_KEYWORDS: b"}},
      {"item_keywords null still counts as present", R"({"keywords": "a", "item_keywords": null})", {}},
      {"queries with a number", R"({"queries": [1, "x", null, ["y"]]})", {"x"}},
      {"answer type not a string", R"({"answer_type": 5, "queries": "q"})", {}},
      {"no known keys", R"({"other": "x"})", {}},
      {"not an object", "[\"a\", \"b\"]", {}},
      {"a number", "5", {}},
      {"fenced", "```json\n{\"answer_type\": \"DATE\", \"queries\": [\"q\"]}\n```", {"DATE", "q"}},
      {"fence without json", "```\n{\"answer_type\": \"DATE\"}\n```",
       {"```", "{\"answer_type\": \"DATE\"}", "```"}},
      {"plain lines", "  first query \nsecond query\r\n\n\tthird query\n \n", {"first query", "second query", "third query"}},
      {"object and a remark", "{\"answer_type\": \"NAME\"}\nHope this helps",
       {"{\"answer_type\": \"NAME\"}", "Hope this helps"}},
      {"empty", "", {}},
      {"white space", " \n \r\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(expansion_terms_from_reply(c.reply), c.terms) << c.name;
}

struct DebugEnv {
  explicit DebugEnv(const char* value) {
    if (value != nullptr) {
      ::setenv("ZORVADB_DEBUG", value, 1);
    } else {
      ::unsetenv("ZORVADB_DEBUG");
    }
  }
  ~DebugEnv() { ::unsetenv("ZORVADB_DEBUG"); }
};

TEST(ExpandQuery, CallsTheModelInJsonModeAndPrintsItsDebugLine) {
  const std::string reply = R"({"answer_type": "PLACE", "queries": ["yoga \"studio\"", "caf\u00e9"]})";
  const std::string question = "Where do I take \"yoga\"?\n";
  for (const char* value : {"", "1"}) {
    Harness h;
    auto p = h.make(LlmProvider::OpenAI);
    std::string content;
    util::append_json_string(&content, reply);
    h.server.push_reply({200, openai_reply(content)});
    DebugEnv env(value);
    ::testing::internal::CaptureStderr();
    auto r = p.expand_query(question);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, (std::vector<std::string>{"PLACE", "yoga \"studio\"", "caf\xc3\xa9"}));
    EXPECT_EQ(err,
              "[expand_query] input=\"Where do I take \\\"yoga\\\"?\\n\" "
              "parsed=[\"PLACE\", \"yoga \\\"studio\\\"\", \"caf\xc3\xa9\"]\n");
    auto reqs = h.server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_NE(reqs[0].body.find(R"("response_format":{"type":"json_object"})"), std::string::npos);
    EXPECT_NE(reqs[0].body.find(R"({"content":"You help search a memory database.)"),
              std::string::npos);
    EXPECT_NE(reqs[0].body.find(R"({"content":"Where do I take \"yoga\"?\n","role":"user"})"),
              std::string::npos);
  }
}

// The debug line shows the parsed reply in its debug form, where a key with
// a '"' appears escaped: neither form reaches standard error.
TEST(ExpandQuery, DebugLineHoldsNoKey) {
  const std::string key = "k\"7byte";
  Harness h;
  auto p = h.make(LlmProvider::OpenAI, key);
  std::string content;
  util::append_json_string(&content, fmt::format(R"({{"queries": ["{}"]}})", "k\\\"7byte"));
  h.server.push_reply({200, openai_reply(content)});
  DebugEnv env("1");
  ::testing::internal::CaptureStderr();
  auto r = p.expand_query("q");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, (std::vector<std::string>{key}));
  EXPECT_EQ(err, "[expand_query] input=\"q\" parsed=[\"[redacted]\"]\n");
}

TEST(ExpandQuery, NoDebugLineWithoutTheVariableOrOnFailure) {
  {
    Harness h;
    auto p = h.make(LlmProvider::Ollama);
    h.server.push_reply({200, ollama_reply(R"("a\nb")")});
    DebugEnv env(nullptr);
    ::testing::internal::CaptureStderr();
    auto r = p.expand_query("q");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, (std::vector<std::string>{"a", "b"}));
  }
  {
    Harness h;
    auto p = h.make(LlmProvider::OpenAI);
    h.server.push_reply({401, "no"});
    DebugEnv env("1");
    ::testing::internal::CaptureStderr();
    auto r = p.expand_query("q");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ExtractionError::Kind::Authentication);
  }
}

}  // namespace
}  // namespace zorvadb::extraction
