// Helpers shared by the tests of the LLM-assisted operations: an engine
// with hash embeddings in a temporary directory, a chat client that talks
// to a local fake service, and memories built in place.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvadb/assisted/embedder.h"
#include "zorvadb/embedding/hash_provider.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/extraction/provider.h"
#include "zorvadb/testing/fake_http_server.h"
#include "zorvadb/testing/fault_env.h"

namespace zorvadb::assisted::testutil {

// Opens a fresh engine with 64-dimensional hash embeddings before each test
// and closes it after (a failed close fails the test).
class HashEngineTest : public ::testing::Test {
 protected:
  static constexpr size_t kDim = 64;

  void SetUp() override {
    auto opened = ZorvaDb::open_with_config(dir_.path(), CognitiveConfig::defaults());
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    db_ = std::move(*opened);
    embedder_ = *install_embedders(
        *db_, std::make_shared<embedding::HashEmbeddingProvider>(kDim), std::nullopt);
  }
  void TearDown() override {
    if (db_) {
      ASSERT_TRUE(db_->close().has_value());
    }
  }

  zorvadb::testing::TempDir dir_;
  std::unique_ptr<ZorvaDb> db_;
  std::shared_ptr<embedding::EmbeddingProvider> embedder_;
};

// An OpenAI-style client of server's chat endpoint with key "k"; retries do
// not sleep.
inline extraction::HttpExtractionProvider fake_chat_client(
    const zorvadb::testing::FakeHttpServer& server, std::string model) {
  extraction::ExtractionConfig c;
  c.provider = extraction::LlmProvider::OpenAI;
  c.api_key = "k";
  c.api_url = server.url("/v1/chat/completions");
  c.model = std::move(model);
  auto client = extraction::HttpExtractionProvider::create(c);
  EXPECT_TRUE(client.has_value());
  client->set_sleep_for_testing([](std::chrono::milliseconds) {});
  return std::move(client).value();
}

// A semantic memory of a fresh agent with these tags and attributes (no
// embedding).
inline MemoryNode memory(std::string content, std::vector<std::string> tags,
                         std::map<std::string, AttributeValue> attrs = {}) {
  MemoryNode m = MemoryNode::create(AgentId::generate(), MemoryType::Semantic, std::move(content), {});
  m.tags = std::move(tags);
  m.attributes = std::move(attrs);
  return m;
}

inline AttributeValue text(std::string s) { return AttributeValue{std::move(s)}; }

}  // namespace zorvadb::assisted::testutil
