/*
 * Drives the libcurl client against a scripted server and checks what was sent, what came back and
 * how failures read. Replies are scripted before the send, because send() blocks until the
 * exchange ends. The server's request count shows whether a refused, redirected or cancelled call
 * got through.
 */
#include "zorvadb/net/http_client.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zorvadb/testing/fake_http_server.h"

namespace zorvadb::net {
namespace {

using testing::FakeHttpServer;
using testing::ScriptedReply;

TEST(HttpClient, PostJsonSendsHeadersAndBody) {
  FakeHttpServer server;
  server.push_reply({200, "{\"ok\":true}"});
  auto client = make_curl_client();
  auto r = post_json(*client, server.url("/v1/thing"), {{"Authorization", "Bearer k"}},
                     "{\"a\":1}");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, "{\"ok\":true}");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/thing");
  EXPECT_EQ(reqs[0].body, "{\"a\":1}");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(reqs[0].header_count("content-type"), 1u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer k");
  // The client lists a bare "Expect:" to make libcurl drop this header; it must be absent, not
  // merely empty.
  EXPECT_FALSE(reqs[0].header("expect").has_value());
}

// The cases sit on both edges of the error range: 399 passes and 400 fails, and 599 is the last
// error. 302 passes because redirects are off by default.
TEST(HttpClient, StatusRule) {
  struct Case {
    int status;
    bool ok;
  } cases[] = {{200, true}, {201, true}, {302, true}, {399, true},
               {400, false}, {429, false}, {500, false}, {599, false}};
  FakeHttpServer server;
  auto client = make_curl_client();
  for (const auto& c : cases) {
    server.push_reply({c.status, "{}"});
    auto r = post_json(*client, server.url("/"), {}, "{}");
    EXPECT_EQ(r.ok(), c.ok) << c.status;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message, fmt::format("http status: {}", c.status));
      EXPECT_EQ(r.error().status, c.status);
    }
  }
}

TEST(HttpClient, RedirectsAreNotFollowedUnlessAsked) {
  FakeHttpServer server;
  ScriptedReply redirect{302, ""};
  redirect.headers = {{"Location", server.url("/elsewhere")}};
  // A client that followed the redirect would show status 200 and a second request.
  server.set_handler([&](const testing::RecordedRequest& r) {
    return r.path == "/elsewhere" ? ScriptedReply{200, "moved"} : redirect;
  });
  HttpRequest req;
  req.method = "GET";
  req.url = server.url("/start");
  req.headers = {{"Authorization", "Bearer secret"}};
  auto plain = make_curl_client()->send(req);
  // send() has no status rule, so a 302 is an ordinary reply here.
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(server.request_count(), 1u);
  // An http:// target is refused even when following: only https redirects.
  HttpClientOptions follow;
  follow.follow_redirects = true;
  auto followed = make_curl_client(follow)->send(req);
  EXPECT_FALSE(followed.ok());
  // One request from each client: the second stopped at the 302 and did not ask for /elsewhere.
  EXPECT_EQ(server.request_count(), 2u);
}

TEST(HttpClient, TimeoutAndSizeLimit) {
  FakeHttpServer server;
  ScriptedReply slow{200, "{}"};
  // 2000 ms against a limit of 150 ms leaves a wide margin, so the limit is what ends the call.
  slow.delay = std::chrono::milliseconds(2000);
  server.push_reply(slow);
  HttpClientOptions opts;
  opts.timeout = std::chrono::milliseconds(150);
  auto r = post_json(*make_curl_client(opts), server.url("/"), {}, "{}");
  ASSERT_FALSE(r.ok());
  // The text comes from libcurl, so only one word of it is matched.
  EXPECT_NE(r.error().message.find("Timeout"), std::string::npos) << r.error().message;

  server.push_reply({200, std::string(1000, 'x')});
  HttpRequest req;
  req.url = server.url("/");
  // One byte less than the body, the smallest excess that must fail.
  req.max_response_bytes = 999;
  auto big = make_curl_client()->send(req);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message, "response body longer than 999 bytes");
}

// A reply that stops short must be an error: a shorter body would give the caller no sign that
// data is missing.
TEST(HttpClient, CutOffBodyIsAnError) {
  FakeHttpServer server;
  ScriptedReply cut{200, std::string(5000, 'y')};
  cut.cut_after = 100;
  server.push_reply(cut);
  HttpRequest req;
  req.method = "GET";
  req.url = server.url("/file");
  auto r = make_curl_client()->send(req);
  EXPECT_FALSE(r.ok());
}

TEST(HttpClient, HeaderInjectionRefused) {
  FakeHttpServer server;
  // The length 3 keeps the NUL and the "b" behind it; from the literal alone the string would be
  // "a", which is valid.
  for (std::string bad : {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    EXPECT_TRUE(has_header_breaking_char(bad));
    auto r = post_json(*make_curl_client(), server.url("/"), {{"Authorization", bad}}, "{}");
    ASSERT_FALSE(r.ok());
    // The message names the header but leaves out its value, which may be a credential.
    EXPECT_EQ(r.error().message, "invalid header `Authorization`");
  }
  // The refusal comes while the header list is built, before libcurl connects.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_FALSE(has_header_breaking_char("Bearer sk-abc"));
}

// A server that takes the request and never answers: only the cancel check
// ends the exchange (the client has no time limit here).
TEST(HttpClient, CancelCheckAbortsAWaitingRequest) {
  FakeHttpServer server;
  ScriptedReply silent{200, "{}"};
  silent.delay = std::chrono::minutes(10);
  server.set_default_reply(silent);
  // Written by the stopper thread while the sending thread reads it in the cancel check.
  std::atomic<bool> stop{false};
  std::atomic<int> asked{0};
  HttpRequest req;
  req.url = server.url("/v1/chat/completions");
  req.body = "{}";
  req.cancel = [&] {
    ++asked;
    return stop.load();
  };
  // Waits until the server has the request, so the stop falls into the wait for the reply and not
  // before the start. It needs its own thread because send() blocks this one.
  std::thread stopper([&] {
    while (server.request_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
  });
  auto r = make_curl_client()->send(req);
  stopper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().interrupted);
  EXPECT_EQ(r.error().message, "interrupted");
  EXPECT_FALSE(r.error().status.has_value());
  // The first call is send()'s own check before the start; further ones come from the progress
  // callback.
  EXPECT_GT(asked.load(), 1);
  EXPECT_EQ(server.request_count(), 1u);

  // A check that already says stop sends nothing.
  req.cancel = [] { return true; };
  auto before = make_curl_client()->send(req);
  ASSERT_FALSE(before.ok());
  EXPECT_TRUE(before.error().interrupted);
  // Still the one request of the first part.
  EXPECT_EQ(server.request_count(), 1u);

  // A check that never says stop leaves the exchange alone.
  FakeHttpServer answering;
  // A new server, as the first one would hold its reply back for ten minutes.
  answering.push_reply({200, "{\"ok\":true}"});
  req.url = answering.url("/");
  req.cancel = [] { return false; };
  auto fine = make_curl_client()->send(req);
  ASSERT_TRUE(fine.ok()) << fine.error().message;
  EXPECT_EQ(fine->body, "{\"ok\":true}");
}

TEST(HttpClient, UnreachableHostFails) {
  int port;
  {
    FakeHttpServer gone;
    // The port is noted while the server lives; once it is destroyed nothing should listen there.
    port = gone.port();
  }
  auto r = post_json(*make_curl_client(), "http://127.0.0.1:" + std::to_string(port) + "/", {}, "{}");
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace zorvadb::net
