// HttpClient: the blocking HTTP(S) client of the embedding providers, the
// model hub and the LLM clients.
//
// One interface and one implementation over libcurl easy handles. What
// every request gets:
//   - TLS peer and host verification on (the system's CA store);
//   - proxies from the environment (http_proxy, https_proxy, no_proxy, as
//     libcurl reads them);
//   - only the http and https schemes;
//   - redirects NOT followed unless the options ask for it: a redirect would
//     re-send credentials to another host. Only callers that send no
//     credentials (the model hub) turn it on;
//   - the overall and connect time limits of the options (none when unset).
//
// A request fails (HttpError) when it cannot be sent or its reply cannot be
// read in full, or when its cancel check stops it; any status, 4xx and 5xx
// included, is a reply. post_json and
// get_json below add the status rule and the 10 MiB cap the callers share.
//
// Thread safety: a client may be used from several threads at once; it keeps
// a small pool of idle easy handles (their connections are reused) under a
// mutex, and each request runs on its own handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvadb/util/result.h"

namespace zorvadb::net {

inline constexpr std::string_view kInterruptedMessage = "interrupted";

// A failed request: the description the callers quote after their own
// prefix ("http status: 503", "json: ...", curl's own text).
struct HttpError {
  std::string message;
  std::optional<int> status;  // set for an error status
  // The request's cancel check stopped it (message "interrupted"): the
  // caller asked for it, so it is no failure to retry or to report.
  bool interrupted = false;
  const std::string& to_string() const { return message; }
};

using Header = std::pair<std::string, std::string>;

struct HttpRequest {
  std::string method = "POST";  // "GET" or "POST"
  std::string url;
  std::vector<Header> headers;  // sent in this order, names as given
  std::string body;             // POST only
  // The reply body is refused past this many bytes.
  size_t max_response_bytes = 10 * 1024 * 1024;
  // When set, reply bytes go here instead of into HttpResponse::body; the
  // sink returns false to abort the transfer.
  std::function<bool(std::string_view)> body_sink;
  // Offer gzip/deflate/brotli and decode the reply. Off for downloads that
  // check the byte count against Content-Length (which counts encoded bytes).
  bool accept_compressed = true;
  // When set, asked before the request starts and then while it runs:
  // while connecting, sending and waiting for the reply, at least about
  // once a second even when no byte moves (libcurl's progress callback).
  // True aborts the transfer with the interrupted error.
  std::function<bool()> cancel;
};

struct HttpResponse {
  int status = 0;
  // Reply headers of every response in order (redirect hops first), so the
  // last occurrence of a name is the final response's.
  std::vector<Header> headers;
  std::string body;
};

struct HttpClientOptions {
  // The whole exchange, from name resolution to the last reply byte.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  bool follow_redirects = false;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends one request and reads its whole reply.
  virtual Result<HttpResponse, HttpError> send(const HttpRequest& request) const = 0;
};

// The libcurl client.
std::unique_ptr<HttpClient> make_curl_client(const HttpClientOptions& options = {});

// True when s holds CR, LF or NUL, which would split or end an HTTP header.
bool has_header_breaking_char(std::string_view s);

// POST of a JSON body with Content-Type "application/json; charset=utf-8"
// (the caller's headers follow it). A status from 400 to 599 fails with
// "http status: {code}"; otherwise the reply body (at most 10 MiB).
Result<std::string, HttpError> post_json(const HttpClient& client, std::string_view url,
                                         std::vector<Header> headers, std::string body);

}  // namespace zorvadb::net
