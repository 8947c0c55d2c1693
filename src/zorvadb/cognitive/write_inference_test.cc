/*
 * Checks the inference rules on hand-built memories whose cosine to the new memory is chosen
 * exactly, so that thresholds can be hit on the spot and not just near it. The new memory sits at
 * [1, 0] and time 100, and the existing ones are placed around it by cosine and creation time.
 * Expected actions are compared as whole lists, so order, edge direction, weight and confidence
 * all count. The early tests isolate one rule each, later ones cover how the two passes interact,
 * and the last checks needs_whole_candidate against infer_on_write itself.
 */
#include "zorvadb/cognitive/write_inference.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvadb/core/text.h"

namespace zorvadb::cognitive {
namespace {

using A = InferredAction;
using Actions = std::vector<InferredAction>;

const std::vector<float> kUnit{1.0f, 0.0f};

// A 2-d vector whose cosine to [1, 0] is exactly c in f32 arithmetic.
std::vector<float> at_cosine(float c) {
  // With c squared plus s squared equal to 1 the vector has unit length, so its cosine to [1, 0]
  // is its first component, up to rounding.
  float s = std::sqrt(1.0f - c * c);
  for (int i = 0; i < 64; ++i) {
    std::vector<float> v{c, s};
    // Equality must be exact: a case at 0.85 tests a strict comparison, and the cosine also comes
    // back as an edge weight that is compared with ==.
    if (cosine_similarity(kUnit, v) == c) return v;
    s = std::nextafter(s, i % 2 ? 0.0f : 2.0f);
  }
  // ADD_FAILURE marks the test as failed but does not leave the function, so a vector still has to
  // be returned.
  ADD_FAILURE() << "no vector with cosine " << c;
  return {c, 0.0f};
}

// Both builders use the same agent and user, so the owner condition of the frame test holds unless
// a test changes an id.
struct Fixture {
  AgentId agent = AgentId::generate();
  UserId user = UserId::generate();

  MemoryNode memory(std::string content, float cos, uint64_t created,
                    MemoryType type = MemoryType::Semantic, float confidence = 1.0f) {
    MemoryNode n = MemoryNode::create(agent, type, std::move(content), at_cosine(cos));
    n.user_id = user;
    n.created_at = created;
    n.confidence = confidence;
    return n;
  }
  MemoryNode fresh(std::string content, MemoryType type = MemoryType::Semantic) {
    // The embedding is kUnit, which makes the cosine passed to memory() the very value the engine
    // computes for the pair.
    MemoryNode n = MemoryNode::create(agent, type, std::move(content), kUnit);
    n.user_id = user;
    n.created_at = 100;
    return n;
  }
};

A edge(const MemoryNode& s, const MemoryNode& t, EdgeType type, float w) {
  return {A::AutoCreateEdge{s.id, t.id, type, w}};
}
A confidence(const MemoryNode& m, float c) { return {A::UpdateConfidence{m.id, c}}; }

// The cases cover runs of separators that give no tokens, an underscore that cuts like a hyphen,
// and accented letters that are kept and lower-cased.
TEST(WriteInference, FrameTokens) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"We use Postgres 15!", {"we", "use", "postgres", "15"}},
      {"  --  ", {}},
      {"", {}},
      {"ÉTÉ à Paris", {"été", "à", "paris"}},
      {"a_b-c", {"a", "b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_tokens(c.text), c.want) << c.text;
}

TEST(WriteInference, ExactCopies) {
  Fixture f;
  WriteInferenceEngine engine;
  MemoryNode m = f.fresh("We use Postgres");
  // Only the first case is both strictly older and above 0.85. The two at 0.9 that are not older
  // have equal tokens, so they fail the frame test, and lie above the related band. At exactly
  // 0.85 the copy test fails, but the band includes its upper end, so a Related edge appears.
  struct Case {
    const char* name;
    float cos;
    uint64_t created;
    bool copy;
  } cases[] = {
      {"earlier copy", 0.9f, 50, true},
      {"equal time falls through", 0.9f, 100, false},
      {"later copy falls through", 0.9f, 150, false},
      {"cosine exactly 0.85 is no copy", 0.85f, 50, false},
  };
  for (const auto& c : cases) {
    MemoryNode old = f.memory("We use Postgres", c.cos, c.created);
    const MemoryNode candidates[] = {old};
    Actions got = engine.infer_on_write(m, candidates);
    if (c.copy) {
      EXPECT_EQ(got, (Actions{{A::DeduplicateExactCopy{old.id, m.id}}})) << c.name;
    } else if (c.cos == 0.85f) {
      EXPECT_EQ(got, (Actions{edge(m, old, EdgeType::Related, 0.85f)})) << c.name;
    } else {
      EXPECT_TRUE(got.empty()) << c.name;  // identical tokens, cosine above the related band
    }
  }

  MemoryNode a = f.fresh("same");
  MemoryNode b = f.fresh("same");
  a.embedding.clear();
  b.embedding.clear();
  // Being older with equal content, b lacks only the cosine to count as a copy. An empty result
  // therefore requires that two empty embeddings do not score above 0.6, where the related band
  // starts.
  b.created_at = 1;
  const MemoryNode empties[] = {b};
  EXPECT_TRUE(engine.infer_on_write(a, empties).empty());
}

TEST(WriteInference, RelatedBand) {
  Fixture f;
  WriteInferenceEngine engine;
  MemoryNode m = f.fresh("alpha beta");
  // The texts share no leading token, so the frame test fails with a ratio of 0 and the cosine
  // alone decides. The band excludes 0.6 and includes 0.85.
  struct Case {
    float cos;
    bool related;
  } cases[] = {{0.6f, false}, {0.61f, true}, {0.7f, true}, {0.85f, true}, {0.86f, false},
               {0.2f, false}};
  for (const auto& c : cases) {
    MemoryNode other = f.memory("gamma delta epsilon", c.cos, 50);
    const MemoryNode candidates[] = {other, m};  // the new memory itself is skipped
    Actions got = engine.infer_on_write(m, candidates);
    if (c.related) {
      EXPECT_EQ(got, (Actions{edge(m, other, EdgeType::Related, c.cos)})) << c.cos;
    } else {
      EXPECT_TRUE(got.empty()) << c.cos;
    }
  }
  EXPECT_TRUE(engine.infer_on_write(m, {}).empty());
}

TEST(WriteInference, SameFrame) {
  Fixture f;
  WriteInferenceEngine engine;
  // The first case shares 3 of 6 tokens, and 0.5 is under the required 0.6. Ten of 15 passes the
  // ratio at 0.67 but leaves 5 differing tokens where 4 are allowed; ten of 14 leaves exactly 4.
  // The identical-token case has different content, so it is no copy either. A cosine of 0.5 is
  // enough for the frame test although it lies below the related band.
  struct Case {
    const char* name;
    std::string old_text, new_text;
    float cos;
    bool same_frame;  // else linked as related (cosine in the band)
  } cases[] = {
      {"half the tokens shared", "We use Postgres 15 for billing", "We use Postgres 16 for billing",
       0.7f, false},
      {"four of six shared", "the deploy target is staging now",
       "the deploy target is production now", 0.7f, true},
      {"identical tokens", "Deploy: staging!", "deploy staging", 0.7f, false},
      {"too many extra tokens", "a b c d e f g h i j", "a b c d e f g h i j k l m n o", 0.7f,
       false},
      {"four extra tokens", "a b c d e f g h i j", "a b c d e f g h i j k l m n", 0.7f, true},
      {"cosine exactly at frame minimum", "the deploy target is staging now",
       "the deploy target is production now", 0.5f, true},
  };
  for (const auto& c : cases) {
    MemoryNode old = f.memory(c.old_text, c.cos, 50, MemoryType::Semantic, 0.9f);
    MemoryNode m = f.fresh(c.new_text);
    const MemoryNode candidates[] = {old};
    Actions got = engine.infer_on_write(m, candidates);
    if (c.same_frame) {
      // Halving a float changes only its exponent here, so 0.9f times 0.5f equals 0.45f exactly
      // and == is sound.
      EXPECT_EQ(got, (Actions{edge(m, old, EdgeType::Supersedes, c.cos), confidence(old, 0.45f)}))
          << c.name;
    } else {
      EXPECT_EQ(got, (Actions{edge(m, old, EdgeType::Related, c.cos)})) << c.name;
    }
  }
}

TEST(WriteInference, WhoSupersedesWhom) {
  Fixture f;
  WriteInferenceEngine engine;
  const std::string old_text = "the deploy target is staging now";
  const std::string new_text = "the deploy target is production now";
  // The new memory is created at 100, so 50 and 150 put the old one before and after it. In the
  // last case the new memory is a correction too, yet the second pass adds nothing, because the
  // frame match already took the only candidate out.
  struct Case {
    const char* name;
    MemoryType old_type, new_type;
    uint64_t old_created;
    int winner;  // 0 new, 1 old, -1 nothing
  } cases[] = {
      {"newer wins", MemoryType::Semantic, MemoryType::Semantic, 50, 0},
      {"older candidate created later wins", MemoryType::Semantic, MemoryType::Semantic, 150, 1},
      {"equal times emit nothing", MemoryType::Semantic, MemoryType::Semantic, 100, -1},
      {"old correction wins over newer", MemoryType::Correction, MemoryType::Semantic, 50, 1},
      {"both corrections: newer wins", MemoryType::Correction, MemoryType::Correction, 50, 0},
  };
  for (const auto& c : cases) {
    // The two confidences, 0.1 here and 0.9 for the new memory, differ so that the expected value
    // shows whose confidence was lowered.
    MemoryNode old = f.memory(old_text, 0.7f, c.old_created, c.old_type, 0.1f);
    MemoryNode m = f.fresh(new_text, c.new_type);
    m.confidence = 0.9f;
    const MemoryNode candidates[] = {old};
    Actions got = engine.infer_on_write(m, candidates);
    if (c.winner == 0) {
      // 0.05 is raised to the floor 0.1.
      EXPECT_EQ(got, (Actions{edge(m, old, EdgeType::Supersedes, 0.7f), confidence(old, 0.1f)}))
          << c.name;
    } else if (c.winner == 1) {
      EXPECT_EQ(got, (Actions{edge(old, m, EdgeType::Supersedes, 0.7f), confidence(m, 0.45f)}))
          << c.name;
    } else {
      EXPECT_TRUE(got.empty()) << c.name;
    }
  }
}

TEST(WriteInference, FrameNeedsSameOwner) {
  Fixture f;
  const std::string old_text = "the deploy target is staging now";
  const std::string new_text = "the deploy target is production now";
  // Each round breaks one condition of the frame test: the agent, the user, then the switch. The
  // texts would otherwise match with 4 of 6 tokens, so the pair falls through to the related band
  // at 0.7.
  for (int which = 0; which < 3; ++which) {
    MemoryNode old = f.memory(old_text, 0.7f, 50);
    if (which == 0) old.agent_id = AgentId::generate();
    if (which == 1) old.user_id = UserId::generate();
    WriteInferenceConfig cfg;
    if (which == 2) cfg.frame_detection = false;
    MemoryNode m = f.fresh(new_text);
    const MemoryNode candidates[] = {old};
    EXPECT_EQ(WriteInferenceEngine(cfg).infer_on_write(m, candidates),
              (Actions{edge(m, old, EdgeType::Related, 0.7f)}))
        << which;
  }
}

TEST(WriteInference, CorrectionSupersedesClosest) {
  Fixture f;
  WriteInferenceEngine engine;
  // The threshold is strict, so 0.5 gives nothing. Both cosines are below the related band and the
  // texts share no leading token, so whatever is emitted comes from the second pass.
  struct Case {
    float cos;
    bool supersedes;
  } cases[] = {{0.5f, false}, {0.51f, true}};
  for (const auto& c : cases) {
    MemoryNode old = f.memory("completely different words", c.cos, 50, MemoryType::Semantic, 0.9f);
    MemoryNode m = f.fresh("unrelated correction text", MemoryType::Correction);
    const MemoryNode candidates[] = {old};
    Actions got = engine.infer_on_write(m, candidates);
    if (c.supersedes) {
      EXPECT_EQ(got, (Actions{edge(m, old, EdgeType::Supersedes, 1.0f), confidence(old, 0.45f)}));
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
}

TEST(WriteInference, CorrectionPassesOverWhatPassOneSuperseded) {
  Fixture f;
  WriteInferenceEngine engine;
  // This is the closest candidate at 0.8 and would win the second pass if the frame match had not
  // excluded it.
  MemoryNode framed = f.memory("the deploy target is staging now", 0.8f, 50);
  // At 0.55 the tied pair passes the correction threshold of 0.5 but stays under the related band,
  // so the first pass emits nothing for either.
  MemoryNode tied_a = f.memory("other memory one", 0.55f, 50);
  MemoryNode tied_b = f.memory("other memory two", 0.55f, 50);
  // Placed last to show that a later candidate replaces the best one only when its cosine is not
  // lower.
  MemoryNode weak = f.memory("weak link", 0.3f, 50);
  MemoryNode m = f.fresh("the deploy target is production now", MemoryType::Correction);
  const MemoryNode candidates[] = {framed, tied_a, tied_b, weak};
  Actions got = engine.infer_on_write(m, candidates);
  // Pass 1 supersedes "framed"; pass 2 picks the later of the two equal best.
  EXPECT_EQ(got, (Actions{edge(m, framed, EdgeType::Supersedes, 0.8f), confidence(framed, 0.5f),
                          edge(m, tied_b, EdgeType::Supersedes, 1.0f), confidence(tied_b, 0.5f)}));

  // Two corrections with equal creation times: nothing is emitted for the
  // framed candidate, yet it stays out of pass 2.
  framed.created_at = m.created_at;
  framed.memory_type = MemoryType::Correction;
  const MemoryNode only_framed[] = {framed};
  // Its cosine of 0.8 is above the correction threshold, so an edge would appear here if the frame
  // match were recorded only when it emits actions.
  EXPECT_TRUE(engine.infer_on_write(m, only_framed).empty());
}

TEST(WriteInference, CustomSettingsAreUsed) {
  Fixture f;
  WriteInferenceConfig cfg;
  cfg.related_min = 0.1f;
  cfg.related_max = 0.95f;
  cfg.confidence_factor = 0.25f;
  cfg.confidence_floor = 0.2f;
  // At 0.9 the default band would reject the pair; the widened one accepts it, so the same two
  // memories get a Related edge and then a Supersedes edge. The confidence becomes 1.0 times 0.25,
  // which stays above the floor of 0.2.
  MemoryNode old = f.memory("x y z", 0.9f, 50, MemoryType::Semantic, 1.0f);
  MemoryNode m = f.fresh("a b c", MemoryType::Correction);
  const MemoryNode candidates[] = {old};
  EXPECT_EQ(WriteInferenceEngine(cfg).infer_on_write(m, candidates),
            (Actions{edge(m, old, EdgeType::Related, 0.9f), edge(m, old, EdgeType::Supersedes, 1.0f),
                     confidence(old, 0.25f)}));
}

// A candidate reduced to its id, vector, owner, type and times must give
// the actions its whole record gives wherever needs_whole_candidate says
// the rest is not read; every pairing of the cases below is tried.
TEST(WriteInference, ReducedCandidateActsAsItsRecordWhereTheRestIsUnread) {
  Fixture f;
  const AgentId other_agent = AgentId::generate();
  std::vector<MemoryNode> candidates;
  // The cosines fall on both sides of the frame minimum and the copy threshold, and on the two
  // ends of the related band.
  for (float cos : {0.3f, 0.55f, 0.6f, 0.7f, 0.85f, 0.9f, 1.0f}) {
    // Against the new memory's text these are an equal text, a frame match with 3 of 4 tokens
    // shared, and a text with no common start.
    for (const char* text : {"the sky is blue", "the sky is grey", "grass grows"}) {
      for (MemoryType type : {MemoryType::Semantic, MemoryType::Correction}) {
        MemoryNode c = f.memory(text, cos, 50, type, 0.7f);
        // Tags are set here and not carried into the reduced candidate, so a rule that began to
        // read them could make the two results differ.
        c.tags = {"scope:project:x"};
        candidates.push_back(c);
        // The second copy gets its own id and a foreign agent, which turns the frame test off for
        // it and makes it reducible up to a cosine of 0.85.
        c.id = MemoryId::generate();
        c.agent_id = other_agent;
        candidates.push_back(c);
      }
    }
  }
  std::vector<WriteInferenceConfig> configs(2);
  // Without the frame test a new memory that is no correction needs the whole record only above
  // the copy threshold.
  configs[1].frame_detection = false;
  // These counters keep the test from passing emptily: both answers of needs_whole_candidate must
  // occur at least once.
  size_t reduced = 0, whole = 0;
  for (const WriteInferenceConfig& cfg : configs) {
    const WriteInferenceEngine engine(cfg);
    for (MemoryType type : {MemoryType::Semantic, MemoryType::Correction}) {
      const MemoryNode m = f.fresh("the sky is blue", type);
      for (const MemoryNode& c : candidates) {
        const float cos = cosine_similarity(m.embedding, c.embedding);
        if (engine.needs_whole_candidate(m, cos, c.agent_id, c.user_id)) {
          ++whole;
          continue;
        }
        ++reduced;
        // Content and confidence keep their defaults. The id is copied because the actions name
        // it, and the comparison would fail on a different one.
        MemoryNode r;
        r.id = c.id;
        r.agent_id = c.agent_id;
        r.user_id = c.user_id;
        r.memory_type = c.memory_type;
        r.created_at = c.created_at;
        r.embedding = c.embedding;
        // Each candidate is tried alone, so a difference can be traced to it and no other
        // candidate can win the second pass in its place.
        const MemoryNode one[] = {c}, cut[] = {r};
        EXPECT_EQ(engine.infer_on_write(m, one), engine.infer_on_write(m, cut))
            << c.content << " at " << cos << " frame test " << cfg.frame_detection;
      }
    }
  }
  EXPECT_GT(reduced, 0u);
  EXPECT_GT(whole, 0u);
}

}  // namespace
}  // namespace zorvadb::cognitive
