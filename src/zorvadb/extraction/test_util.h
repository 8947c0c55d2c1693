// Helpers shared by the extraction tests: a log sink that keeps the
// formatted events of one test, a scripted chat back end and a table
// embedder.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "zorvadb/embedding/provider.h"
#include "zorvadb/extraction/provider.h"
#include "zorvadb/util/log.h"

namespace zorvadb::extraction::testutil {

// The settings the environment reader builds (50 extractions, one pass,
// thresholds 0.7 and 0.85, both screens on) for a provider, key, URL and
// model.
inline ExtractionConfig test_config(LlmProvider provider, std::optional<std::string> key,
                                    std::string url, std::string model) {
  ExtractionConfig c;
  c.provider = provider;
  c.api_key = std::move(key);
  c.api_url = std::move(url);
  c.model = std::move(model);
  c.max_extractions = 50;
  c.extraction_passes = 1;
  c.quality_threshold = 0.7f;
  c.deduplication_threshold = 0.85f;
  c.enable_contradiction_check = true;
  c.enable_duplicate_check = true;
  return c;
}

// Installs a ring-buffer sink for its lifetime (removed when it goes).
class LogCapture {
 public:
  explicit LogCapture(util::LogLevel level = util::LogLevel::DEBUG)
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
    sink_->set_pattern("%l %n %v");
    util::set_log_sink(sink_, level);
  }
  ~LogCapture() { util::set_log_sink(nullptr, util::LogLevel::OFF); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every event as "{level} {target} {message}", one per line.
  std::string text() const {
    std::string all;
    for (const auto& line : sink_->last_formatted()) all += line;
    return all;
  }
  // The number of events whose line holds needle.
  size_t count(std::string_view needle) const {
    size_t n = 0;
    for (const auto& line : sink_->last_formatted())
      if (line.find(needle) != std::string::npos) ++n;
    return n;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Answers extract() with scripted replies in order ("{\"memories\": []}"
// once they run out) and records each call.
class ScriptedProvider final : public ExtractionProvider {
 public:
  struct Call {
    std::string conversation;
    std::string system_prompt;
  };

  void reply(std::string text) { replies_.push_back(std::move(text)); }
  void fail(ExtractionError e) { replies_.push_back(Err(std::move(e))); }

  ExtractionOr<std::string> extract(std::string_view conversation,
                                    std::string_view system_prompt) const override {
    calls.push_back({std::string(conversation), std::string(system_prompt)});
    if (replies_.empty()) return std::string("{\"memories\": []}");
    ExtractionOr<std::string> r = std::move(replies_.front());
    replies_.pop_front();
    return r;
  }

  mutable std::vector<Call> calls;

 private:
  mutable std::deque<ExtractionOr<std::string>> replies_;
};

// Vectors looked up by text; a text not in the table fails, as does every
// text while failing is set. Counts its calls.
class TableEmbedder final : public embedding::EmbeddingProvider {
 public:
  std::map<std::string, embedding::Embedding, std::less<>> vectors;
  bool failing = false;
  mutable size_t calls = 0;

  Result<embedding::Embedding> embed(std::string_view text) const override {
    ++calls;
    auto it = vectors.find(text);
    if (failing || it == vectors.end()) return Err(ZorvaError::Storage("no vector for the text"));
    return it->second;
  }
  Result<std::vector<embedding::Embedding>> embed_batch(
      std::span<const std::string_view> texts) const override {
    std::vector<embedding::Embedding> out;
    for (std::string_view t : texts) {
      ZORVA_ASSIGN_OR_RETURN(embedding::Embedding v, embed(t));
      out.push_back(std::move(v));
    }
    return out;
  }
  size_t dimensions() const override { return 2; }
  std::string_view model_name() const override { return "table"; }
};

}  // namespace zorvadb::extraction::testutil
