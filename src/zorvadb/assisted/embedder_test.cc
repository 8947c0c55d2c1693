/*
 * Tests how an embedder is installed in an engine opened on a temporary directory, and how lists
 * of texts are embedded in chunks. A counting provider stands in for a real one: its vectors carry
 * the length of their text and it records each request, so a test can tell which provider made a
 * vector and how the texts were split. The install tests compare the provider handed back with
 * what the engine then reports and computes.
 */
#include "zorvadb/assisted/embedder.h"

#include <gtest/gtest.h>

#include "zorvadb/embedding/hash_provider.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/testing/fault_env.h"

namespace zorvadb::assisted {
namespace {

using embedding::Embedding;
using embedding::EmbeddingProvider;

// A provider that counts its calls and can be told to lose a vector.
class CountingProvider final : public EmbeddingProvider {
 public:
  explicit CountingProvider(size_t dims) : dims_(dims) {}
  Result<Embedding> embed(std::string_view text) const override {
    ++embeds;
    Embedding v(dims_, 0.0f);
    // The text's length in the first slot lets a test match a vector to its text. The guard is for
    // the provider of dimension 0, whose vectors have no slot to write.
    if (dims_ > 0) v[0] = static_cast<float>(text.size());
    return v;
  }
  Result<std::vector<Embedding>> embed_batch(
      std::span<const std::string_view> texts) const override {
    batch_sizes.push_back(texts.size());
    std::vector<Embedding> out;
    // Batches go through embed, so embeds counts their texts as well as single calls.
    for (std::string_view t : texts) out.push_back(*embed(t));
    if (drop_one && !out.empty()) out.pop_back();
    return out;
  }
  size_t dimensions() const override { return dims_; }
  std::string_view model_name() const override { return "counting"; }

  // The provider interface is const, so the counters must be mutable to record calls.
  mutable int embeds = 0;
  mutable std::vector<size_t> batch_sizes;
  bool drop_one = false;

 private:
  size_t dims_;
};

TEST(InstallEmbedders, WithoutDimensionTheEngineUsesTheChosenProvider) {
  testing::TempDir dir;
  auto db = ZorvaDb::open_with_config(dir.path(), CognitiveConfig::defaults());
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  auto chosen = std::make_shared<CountingProvider>(7);
  auto python_side = *install_embedders(**db, chosen, std::nullopt);

  EXPECT_EQ(python_side.get(), chosen.get());
  EXPECT_EQ((*db)->embedding_dim(), 7u);
  auto v = (*db)->embed_text("hello");
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(v->has_value());
  // The engine's vector is the chosen provider's own.
  EXPECT_EQ(**v, *chosen->embed("hello"));
  // One call came from the engine's embed_text and one from the expectation above; a count of 1
  // would mean the engine had used something else.
  EXPECT_EQ(chosen->embeds, 2);
  ASSERT_TRUE((*db)->close().has_value());
}

// A provider of another length than the stored vectors would store vectors
// no search finds: the directory refuses it, across a reopen too.
TEST(InstallEmbedders, AProviderOfAnotherLengthThanTheStoredVectorsIsRefused) {
  testing::TempDir dir;
  {
    auto db = ZorvaDb::open_with_config(dir.path(), CognitiveConfig::defaults());
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    ASSERT_TRUE(install_embedders(**db, nullptr, 8).has_value());  // nothing stored yet
    // The stored record is what ties the directory to length 8. Closing and reopening then shows
    // that the length is found again from the data, not from the embedder installed earlier.
    MemoryNode n = MemoryNode::create(AgentId::generate(), MemoryType::Semantic, "eight",
                                      *(*db)->embed_or_empty("eight"));
    ASSERT_TRUE((*db)->store(n).has_value());
    ASSERT_TRUE((*db)->close().has_value());
  }
  auto db = ZorvaDb::open_with_config(dir.path(), CognitiveConfig::defaults());
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  auto refused = install_embedders(**db, std::make_shared<CountingProvider>(384), std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "storage error: the data directory holds 8-dimension embeddings; the embedding "
            "provider gives 384");
  // A length of 0 here means no embedder is installed: the refused provider left nothing behind,
  // and the next line shows that a matching one is still accepted.
  EXPECT_EQ((*db)->embedding_dim(), 0u);
  EXPECT_TRUE(install_embedders(**db, nullptr, 8).has_value());
  // A query of another length is refused as a store of it is.
  auto wrong = (*db)->recall_similar(std::vector<float>(384, 0.1f), 5);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().to_string(), "embedding dimension mismatch: got 384, expected 8");
  // The record stored before the reopen is found again by the vector of its own text.
  EXPECT_EQ((*db)->recall_similar(*(*db)->embed_or_empty("eight"), 5)->size(), 1u);
}

TEST(InstallEmbedders, WithDimensionBothSidesUseOneHashProvider) {
  testing::TempDir dir;
  auto db = ZorvaDb::open_with_config(dir.path(), CognitiveConfig::defaults());
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  auto chosen = std::make_shared<CountingProvider>(7);
  auto python_side = *install_embedders(**db, chosen, 64);

  EXPECT_NE(python_side.get(), chosen.get());
  EXPECT_EQ(python_side->dimensions(), 64u);
  EXPECT_EQ((*db)->embedding_dim(), 64u);
  // A separate hash provider of the same length gives the same vector for the same text, so
  // equality shows that both sides hash with 64 dimensions.
  embedding::HashEmbeddingProvider hash(64);
  auto v = (*db)->embed_text("hello");
  ASSERT_TRUE(v.has_value() && v->has_value());
  EXPECT_EQ(**v, *hash.embed("hello"));
  EXPECT_EQ(*python_side->embed("hello"), *hash.embed("hello"));
  EXPECT_EQ(chosen->embeds, 0);
  ASSERT_TRUE((*db)->close().has_value());
}

// The dimension the Python side asks for meets the engine's own check: 0
// (no length check at all) and one no record can hold install nothing.
TEST(InstallEmbedders, ADimensionNoRecordCanHoldInstallsNothing) {
  testing::TempDir dir;
  auto db = ZorvaDb::open_with_config(dir.path(), CognitiveConfig::defaults());
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  const uint64_t most = ZorvaDb::max_embedding_dimension();
  // The two values lie just outside the accepted range, one below its lowest and one above its
  // highest.
  for (uint64_t bad : {uint64_t{0}, most + 1}) {
    auto refused = install_embedders(**db, nullptr, bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().kind(), ZorvaError::Kind::CapacityExceeded);
    EXPECT_EQ((*db)->embedding_dim(), 0u);
  }
  // A zero length is refused as well when it comes from the chosen provider and not from the
  // dimension argument.
  auto chosen = std::make_shared<CountingProvider>(0);
  EXPECT_FALSE(install_embedders(**db, chosen, std::nullopt).has_value());
  EXPECT_EQ((*db)->embedding_dim(), 0u);
  // The largest length itself is accepted, so the limit is inclusive.
  ASSERT_TRUE(install_embedders(**db, nullptr, most).has_value());
  EXPECT_EQ((*db)->embedding_dim(), most);
}

TEST(EmbedAll, ChunksInOrder) {
  CountingProvider p(3);
  std::vector<std::string> texts;
  // Text i is i characters long, so vector i must start with the value i; a swapped, lost or
  // repeated vector would break the match.
  for (int i = 0; i < 250; ++i) texts.push_back(std::string(static_cast<size_t>(i), 'x'));
  auto vectors = embed_all(p, texts);
  ASSERT_TRUE(vectors.has_value());
  ASSERT_EQ(vectors->size(), 250u);
  for (size_t i = 0; i < 250; ++i) EXPECT_EQ((*vectors)[i][0], static_cast<float>(i));
  EXPECT_EQ(p.batch_sizes, (std::vector<size_t>{100, 100, 50}));

  // An empty list succeeds with an empty result and never reaches the provider.
  CountingProvider none(3);
  auto empty = embed_all(none, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(none.batch_sizes.empty());
}

TEST(EmbedAll, AShortReplyFailsTheWholeCall) {
  CountingProvider p(3);
  p.drop_one = true;
  // 120 texts need two chunks. The first reply already falls short, with 99 vectors for 100 texts,
  // so the call fails there and the remaining 20 are never sent.
  std::vector<std::string> texts(120, "t");
  auto vectors = embed_all(p, texts);
  ASSERT_FALSE(vectors.has_value());
  EXPECT_EQ(vectors.error().to_string(),
            "storage error: embedding provider returned 99 vectors for 100 texts");
}

}  // namespace
}  // namespace zorvadb::assisted
