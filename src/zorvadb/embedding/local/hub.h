// HubClient: downloads named files of a Hugging Face Hub model repository
// into a local cache folder, once.
//
// Cache layout: {cache}/models--{org}--{name}/snapshots/main/{file}. A file
// in the cache is returned without any request. Otherwise it is fetched
// from {endpoint}/{org}/{name}/resolve/main/{file} (redirects followed: the
// hub sends large files from a CDN; no credentials are sent) and:
//   1. written to a temporary sibling "{file}.part-{random}";
//   2. checked: status 200, the byte count equal to the final Content-Length
//      when one is given, and, when the hub names the content's SHA-256
//      (X-Linked-Etag of large files), that digest;
//   3. synced, renamed over "{file}" and the folder synced.
// A failed attempt removes its temporary file, so an interrupted download
// never leaves a file the next load would trust. Up to 3 attempts, with
// pauses of 1 s and 2 s.
//
// Model ids must be "org/name" of letters, digits, '-', '_' and '.', and
// file names one such component (never "." or ".."), so neither can leave
// the cache folder.
//
// Thread safety: immutable; concurrent gets of one file each download to
// their own temporary file and the last rename wins (same content).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zorvadb/net/http_client.h"
#include "zorvadb/util/env.h"
#include "zorvadb/util/result.h"

namespace zorvadb::embedding::local {

struct HubOptions {
  std::string endpoint = "https://huggingface.co";
  // Pause between download attempts (sleep_for by default).
  std::function<void(std::chrono::milliseconds)> sleep;
  // The HTTP client (libcurl following redirects, 30 s connect limit, by default).
  std::shared_ptr<const net::HttpClient> client;
};

class HubClient {
 public:
  // Creates the cache folder when missing; the error is the file system's.
  static Result<HubClient, std::string> create(const std::string& cache_dir, HubOptions options = {});
  // $HF_HOME/hub, else $HOME/.cache/huggingface/hub.
  static Result<std::string, std::string> default_cache_dir();

  // The local path of the file, downloaded first when not in the cache.
  Result<std::string, std::string> get(std::string_view model_id, std::string_view filename) const;

  // Where the file lives (or would live) in the cache.
  Result<std::string, std::string> cache_path(std::string_view model_id,
                                              std::string_view filename) const;

 private:
  HubClient() = default;
  Result<void, std::string> download(const std::string& url, const std::string& path) const;

  std::string cache_dir_;
  HubOptions options_;
  util::Env* env_ = util::Env::posix();
};

}  // namespace zorvadb::embedding::local
