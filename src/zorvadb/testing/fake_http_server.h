// FakeHttpServer: a local HTTP server for tests of the HTTP clients.
//
// Listens on 127.0.0.1 on an ephemeral port, records every request it gets
// and answers each one with the next scripted reply (or the default reply
// once the script runs out, or a handler's answer). A reply can be delayed
// (to trip a client's time limit) or cut off after some bytes of a body
// whose full length was announced (an interrupted download).
//
// Thread-safe; the server runs on its own threads until destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace zorvadb::testing {

struct RecordedRequest {
  std::string method;
  std::string path;  // without the query
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;

  // The first value of a header, names compared without letter case.
  std::optional<std::string> header(std::string_view name) const;
  size_t header_count(std::string_view name) const;
};

struct ScriptedReply {
  ScriptedReply() = default;
  ScriptedReply(int s, std::string b) : status(s), body(std::move(b)) {}

  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  // Announce the whole body but close the connection after this many bytes.
  std::optional<size_t> cut_after;
};

class FakeHttpServer {
 public:
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:{port}" + path.
  std::string url(std::string_view path = "") const;

  void push_reply(ScriptedReply reply);
  void set_default_reply(ScriptedReply reply);
  // Answers every request (the script is then ignored).
  void set_handler(std::function<ScriptedReply(const RecordedRequest&)> handler);

  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;

 private:
  ScriptedReply next_reply(const RecordedRequest& req);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  std::deque<ScriptedReply> script_;
  ScriptedReply default_reply_{500, "{\"error\":\"no scripted reply\"}"};
  std::function<ScriptedReply(const RecordedRequest&)> handler_;
};

}  // namespace zorvadb::testing
