/*
 * Answers GET and POST through one handler that records the request, takes a reply from
 * next_reply, waits out its delay and sends it whole or cut. Requests are handled on the server's
 * threads while the test sets replies and reads the record, so mu_ guards all that they share.
 */
#include "zorvadb/testing/fake_http_server.h"

#include <httplib.h>
#include <strings.h>

#include <cstdlib>

namespace zorvadb::testing {

// The sizes are compared first, so "Content" does not match "Content-Type" and the comparison
// stays within both names.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return std::nullopt;
}

size_t RecordedRequest::header_count(std::string_view name) const {
  size_t n = 0;
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) ++n;
  return n;
}

FakeHttpServer::FakeHttpServer() : server_(std::make_unique<httplib::Server>()) {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    // The query is kept as sent, without decoding: "/a?x=1&y=2" gives "x=1&y=2".
    const size_t q = req.target.find('?');
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      // httplib adds these itself; they were not sent.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
        continue;
      r.headers.emplace_back(k, v);
    }
    r.body = req.body;
    ScriptedReply reply = next_reply(r);
    // The request is already recorded here, so it counts even if the client gives up. Sleeping in
    // short slices lets the destructor end a long delay early.
    const auto until = std::chrono::steady_clock::now() + reply.delay;
    while (std::chrono::steady_clock::now() < until && !stopping_.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.cut_after) {
      // Shared with the provider, which httplib calls after this handler has returned and the
      // reply is gone.
      auto body = std::make_shared<std::string>(std::move(reply.body));
      const size_t cut = std::min(*reply.cut_after, body->size());
      res.set_content_provider(
          body->size(), reply.content_type,
          [body, cut](size_t offset, size_t length, httplib::DataSink& sink) {
            // With a body of 10 bytes and a cut at 4, the first call sends 4 and the next returns
            // false, which makes httplib drop the connection with 6 bytes still owed.
            if (offset >= cut) return false;
            const size_t n = std::min(length, cut - offset);
            sink.write(body->data() + offset, n);
            return true;
          });
    } else {
      res.set_content(reply.body, reply.content_type);
    }
  };
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  // Binding before the thread starts makes the port known to url() as soon as the constructor
  // returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) std::abort();
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() {
  // Set before the join, which would otherwise wait for delayed replies to run their full time.
  stopping_.store(true);
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FakeHttpServer::push_reply(ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  script_.push_back(std::move(reply));
}

void FakeHttpServer::set_default_reply(ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  default_reply_ = std::move(reply);
}

// An empty function brings the script back into use.
void FakeHttpServer::set_handler(std::function<ScriptedReply(const RecordedRequest&)> handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

ScriptedReply FakeHttpServer::next_reply(const RecordedRequest& req) {
  std::function<ScriptedReply(const RecordedRequest&)> handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
    if (handler_) {
      handler = handler_;
    } else if (!script_.empty()) {
      ScriptedReply r = std::move(script_.front());
      script_.pop_front();
      return r;
    } else {
      return default_reply_;
    }
  }
  // Called on a copy and without the lock, so a handler may itself use requests() or push_reply()
  // without deadlock. Concurrent requests can run it at the same time.
  return handler(req);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t FakeHttpServer::request_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

}  // namespace zorvadb::testing
