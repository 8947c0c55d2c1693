/*
 * Runs one blocking HTTP exchange per send() on a libcurl easy handle borrowed from a small pool.
 * perform() resets the handle, sets the options for this request and runs it; meanwhile libcurl
 * calls on_header, on_body and on_progress with one Transfer that lives on perform()'s stack. The
 * callbacks fill the response and leave a flag when they stop the exchange. Those flags are read
 * before libcurl's own code, so a deliberate stop gets its own message. post_json builds on send()
 * and turns error statuses into failures.
 */
#include "zorvadb/net/http_client.h"

#include <curl/curl.h>

#include <mutex>

#include <fmt/format.h>

namespace zorvadb::net {

namespace {

// Clients may be built on several threads at once, and libcurl's global setup must run a single
// time; late callers wait until it is done.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Borrows the request and the response, so both must outlive curl_easy_perform. A flag is set just
// before its callback aborts, because libcurl reports only a generic code for that.
struct Transfer {
  const HttpRequest* request;
  HttpResponse* response;
  size_t received = 0;
  bool too_large = false;
  bool sink_refused = false;
  bool cancelled = false;
};

// libcurl's progress callback: a non-zero return aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // This callback is installed only when cancel is set, so it needs no test for an empty function.
  if (t->request->cancel()) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

HttpError interrupted_error() {
  return HttpError{std::string(kInterruptedMessage), std::nullopt, true};
}

size_t on_body(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  // Checked before the block is kept, so no byte past the limit reaches the body or the sink. With
  // a limit of 999, blocks of 600 and 400 bytes stop at the second, since 1000 > 999; exactly 999
  // bytes pass.
  if (t->received + n > t->request->max_response_bytes) {
    t->too_large = true;
    return 0;
  }
  t->received += n;
  if (t->request->body_sink) {
    if (!t->request->body_sink(std::string_view(data, n))) {
      t->sink_refused = true;
      return 0;
    }
  } else {
    t->response->body.append(data, n);
  }
  return n;
}

// Gets one whole header line per call, line end included and without a closing NUL. Skipped lines
// still return n, as another count would abort the transfer.
size_t on_header(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  std::string_view line(data, n);
  // The reason text of a status line may hold a colon and would be stored as a header.
  if (line.starts_with("HTTP/")) return n;
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view name = line.substr(0, colon);
  // For "Server: x\r\n" this is " x\r\n", which the loops trim to "x".
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  t->response->headers.emplace_back(std::string(name), std::string(value));
  return n;
}

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(const HttpClientOptions& options) : options_(options) { global_init_once(); }

  Result<HttpResponse, HttpError> send(const HttpRequest& request) const override {
    if (request.cancel && request.cancel()) return Err(interrupted_error());
    EasyHandle h = take_handle();
    if (!h) return Err(HttpError{"failed to create a curl handle", std::nullopt});
    auto result = perform(h.get(), request);
    give_back(std::move(h));
    return result;
  }

 private:
  // Returns the handle used last, whose connection is likeliest to be open still. The lock is
  // dropped before a new handle is created.
  EasyHandle take_handle() const {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        EasyHandle h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    return EasyHandle(curl_easy_init());
  }

  void give_back(EasyHandle h) const {
    std::lock_guard<std::mutex> lock(mu_);
    // When the pool is full, h is closed on return together with its connections.
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(h));
  }

  Result<HttpResponse, HttpError> perform(CURL* h, const HttpRequest& request) const {
    // Drops the last request's options, whose pointers are stale by now, but keeps open
    // connections for reuse.
    curl_easy_reset(h);
    HttpResponse response;
    Transfer t{&request, &response};
    char errbuf[CURL_ERROR_SIZE] = {0};

    std::unique_ptr<curl_slist, SlistDeleter> list;
    for (const auto& [name, value] : request.headers) {
      // A line break would start another header, and a colon in the name would move the split
      // between name and value.
      if (has_header_breaking_char(name) || has_header_breaking_char(value) ||
          name.find(':') != std::string::npos || name.empty())
        return Err(HttpError{fmt::format("invalid header `{}`", name), std::nullopt});
      // "Name;" sends an empty value; "Name:" alone would remove the header.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      // A failed append leaves the old list intact, so ownership changes only after success. The
      // release must precede the reset: both heads belong to one list, which reset would free.
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (next == nullptr) return Err(HttpError{"out of memory", std::nullopt});
      list.release();
      list.reset(next);
    }
    // libcurl would otherwise add "Expect: 100-continue" to larger bodies.
    if (request.method == "POST") {
      curl_slist* next = curl_slist_append(list.get(), "Expect:");
      if (next != nullptr) {
        list.release();
        list.reset(next);
      }
    }

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Signal-based timeouts do not suit a process with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    if (request.accept_compressed) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (options_.timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout->count()));
    if (options_.connect_timeout)
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(options_.connect_timeout->count()));
    // libcurl copies neither this list nor the POST body below, so both must live until the
    // transfer ends.
    if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      // The explicit size lets a body with NUL bytes go out whole.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else if (request.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      return Err(HttpError{fmt::format("unsupported method {}", request.method), std::nullopt});
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    if (request.cancel) {
      // Progress calls are off by default; without this on_progress would not run.
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    }

    const CURLcode rc = curl_easy_perform(h);
    if (t.cancelled) return Err(interrupted_error());
    if (t.too_large)
      return Err(HttpError{
          fmt::format("response body longer than {} bytes", request.max_response_bytes),
          std::nullopt});
    if (t.sink_refused) return Err(HttpError{"response body refused by its reader", std::nullopt});
    if (rc != CURLE_OK) {
      std::string text = curl_easy_strerror(rc);
      // Some errors leave the buffer empty; the general text then stands alone.
      if (errbuf[0] != '\0') text = fmt::format("{}: {}", text, errbuf);
      return Err(HttpError{std::move(text), std::nullopt});
    }
    long status = 0;
    // libcurl writes a long here, so the variable must not be an int.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    return response;
  }

  static constexpr size_t kMaxIdle = 8;
  HttpClientOptions options_;
  mutable std::mutex mu_;
  // Mutable because send() is const yet moves handles in and out.
  mutable std::vector<EasyHandle> idle_;
};

}  // namespace

std::unique_ptr<HttpClient> make_curl_client(const HttpClientOptions& options) {
  return std::make_unique<CurlClient>(options);
}

bool has_header_breaking_char(std::string_view s) {
  // The length 3 keeps the NUL in the set; a plain literal would end before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

Result<std::string, HttpError> post_json(const HttpClient& client, std::string_view url,
                                         std::vector<Header> headers, std::string body) {
  HttpRequest req;
  req.method = "POST";
  req.url = std::string(url);
  req.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  for (auto& h : headers) req.headers.push_back(std::move(h));
  req.body = std::move(body);
  ZORVA_ASSIGN_OR_RETURN(HttpResponse resp, client.send(req));
  // A 302 falls outside the range and returns its body as a success.
  if (resp.status >= 400 && resp.status <= 599)
    return Err(HttpError{fmt::format("http status: {}", resp.status), resp.status});
  return std::move(resp.body);
}

}  // namespace zorvadb::net
