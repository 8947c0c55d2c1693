/*
 * Fetches named model files over HTTP into a local cache folder and hands back their paths. `get`
 * lets `cache_path` check the names and build the path, returns at once if a file is already
 * there, and otherwise runs `download` up to `kAttempts` times. `download` streams the body to a
 * temporary sibling, checks it and only then renames it, so a partial body never appears under the
 * final path. `create` must come first: it fills in the sleep function, the HTTP client and the
 * trimmed endpoint that `get` relies on.
 */
#include "zorvadb/embedding/local/hub.h"

#include <strings.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "zorvadb/util/log.h"
#include "zorvadb/util/random.h"
#include "zorvadb/util/sha256.h"

namespace zorvadb::embedding::local {

namespace {

constexpr std::string_view kLogTarget = "zorvadb_embedding::hub";
constexpr int kAttempts = 3;

// Dots are allowed inside a name, as in `config.json`, so `.` and `..` have to be refused as whole
// strings. A slash is outside the allowed set, which keeps a component to one path level.
bool is_safe_component(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_' || c == '.'))
      return false;
  return true;
}

// Without the size test, a name would also match any longer one that starts with it.
bool name_is(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The last value of a header (the final response's, after redirects).
std::optional<std::string> last_header(const net::HttpResponse& r, std::string_view name) {
  std::optional<std::string> v;
  for (const auto& [k, val] : r.headers)
    if (name_is(k, name)) v = val;
  return v;
}

// A SHA-256 named by the hub: 64 hex digits, possibly quoted or weak.
std::optional<std::string> linked_sha256(const net::HttpResponse& r) {
  // A tag such as `W/"AB..."` loses the `W/`, then the quotes, and is lowercased so that it
  // compares as plain text with `util::sha256_hex`. Any other shape, say 40 hex digits, yields
  // nullopt, and `download` then skips the digest check rather than failing.
  auto v = last_header(r, "x-linked-etag");
  if (!v) return std::nullopt;
  std::string s = *v;
  if (s.starts_with("W/")) s = s.substr(2);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  if (s.size() != 64) return std::nullopt;
  for (char& c : s) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return s;
}

}  // namespace

Result<HubClient, std::string> HubClient::create(const std::string& cache_dir, HubOptions options) {
  HubClient c;
  auto made = c.env_->create_dirs(cache_dir);
  if (!made.ok()) return Err(made.error().to_string());
  c.cache_dir_ = cache_dir;
  if (!options.sleep) options.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!options.client) {
    net::HttpClientOptions o;
    o.follow_redirects = true;
    o.connect_timeout = std::chrono::seconds(30);
    options.client = net::make_curl_client(o);
  }
  while (!options.endpoint.empty() && options.endpoint.back() == '/') options.endpoint.pop_back();
  c.options_ = std::move(options);
  return c;
}

Result<std::string, std::string> HubClient::default_cache_dir() {
  if (const char* hf = std::getenv("HF_HOME"); hf != nullptr && *hf != '\0')
    return util::join_path(hf, "hub");
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return util::join_path(home, ".cache/huggingface/hub");
  return Err(std::string("no cache folder given and neither HF_HOME nor HOME is set"));
}

Result<std::string, std::string> HubClient::cache_path(std::string_view model_id,
                                                       std::string_view filename) const {
  const size_t slash = model_id.find('/');
  if (slash == std::string_view::npos || !is_safe_component(model_id.substr(0, slash)) ||
      !is_safe_component(model_id.substr(slash + 1)))
    return Err(fmt::format("invalid model id `{}`", model_id));
  if (!is_safe_component(filename)) return Err(fmt::format("invalid file name `{}`", filename));
  return fmt::format("{}/models--{}--{}/snapshots/main/{}", cache_dir_, model_id.substr(0, slash),
                     model_id.substr(slash + 1), filename);
}

Result<std::string, std::string> HubClient::get(std::string_view model_id,
                                                std::string_view filename) const {
  // The names are checked before anything else; their small character set is also why they can go
  // into the URL below without escaping.
  ZORVA_ASSIGN_OR_RETURN(std::string path, cache_path(model_id, filename));
  if (env_->file_exists(path)) return path;
  auto made = env_->create_dirs(util::parent_dir(path));
  if (!made.ok()) return Err(made.error().to_string());
  const std::string url = fmt::format("{}/{}/resolve/main/{}", options_.endpoint, model_id, filename);
  std::string last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // The shift gives 500 << 1 = 1000 ms, then 500 << 2 = 2000 ms. Every failure is retried alike,
    // a 404 included.
    if (attempt > 0) options_.sleep(std::chrono::milliseconds(500 << attempt));
    ZORVA_LOG(INFO, kLogTarget, "downloading {}", url);
    auto r = download(url, path);
    if (r.ok()) return path;
    last = r.error();
    ZORVA_LOG(WARN, kLogTarget, "download of {} failed: {}", url, last);
  }
  return Err(std::move(last));
}

Result<void, std::string> HubClient::download(const std::string& url, const std::string& path) const {
  const std::string tmp = fmt::format("{}.part-{:016x}", path, util::thread_rng()());
  auto file = env_->open(tmp, util::OpenMode::kReadWriteTrunc);
  if (!file.ok()) return Err(file.error().to_string());
  std::unique_ptr<util::File> f = std::move(file).value();
  std::optional<util::IoError> write_error;
  uint64_t written = 0;
  auto fail = [&](std::string msg) -> Result<void, std::string> {
    // Closes the file before deleting it. The result of the removal is dropped so that the caller
    // sees the first cause.
    f.reset();
    (void)env_->remove_file(tmp);
    return Err(std::move(msg));
  };

  net::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.max_response_bytes = SIZE_MAX;
  // Content-Length counts bytes as sent, so a compressed body unpacked on arrival would not match
  // `written`.
  req.accept_compressed = false;
  req.body_sink = [&](std::string_view chunk) {
    auto w = f->append(chunk);
    if (!w.ok()) {
      write_error = w.error();
      return false;
    }
    written += chunk.size();
    return true;
  };
  auto resp = options_.client->send(req);
  // A failed write makes the sink stop the transfer, so it is tested ahead of the response to
  // report the disk error and not the aborted request.
  if (write_error) return fail(write_error->to_string());
  if (!resp.ok()) return fail(resp.error().message);
  if (resp->status != 200) return fail(fmt::format("http status: {}", resp->status));
  if (auto len = last_header(*resp, "content-length")) {
    if (*len != std::to_string(written))
      return fail(fmt::format("incomplete download: {} of {} bytes", written, *len));
  }
  if (auto sync = f->sync(); !sync.ok()) return fail(sync.error().to_string());
  if (auto want = linked_sha256(*resp)) {
    auto mapped = env_->map_read_only(tmp);
    if (!mapped.ok()) return fail(mapped.error().to_string());
    const std::string got = util::sha256_hex((*mapped)->data());
    if (got != *want) return fail(fmt::format("checksum mismatch: SHA-256 {} where the hub names {}", got, *want));
  }
  f.reset();
  if (auto rn = env_->rename(tmp, path); !rn.ok()) return fail(rn.error().to_string());
  // The complete file is already in place by now, so a failed folder sync is logged and does not
  // fail the download.
  if (auto ds = env_->sync_dir(util::parent_dir(path)); !ds.ok())
    ZORVA_LOG(WARN, kLogTarget, "sync of {} failed: {}", util::parent_dir(path), ds.error().to_string());
  ZORVA_LOG(INFO, kLogTarget, "downloaded {} ({} bytes)", path, written);
  return {};
}

}  // namespace zorvadb::embedding::local
