/*
 * Checks the keyword rules as pure functions first, then runs whole turns through
 * ZorvaDb::process_turn against real databases in temporary directories or, for write faults, a
 * fault-injecting environment. A pipeline test usually seeds memories with remember, builds the
 * input with turn_of, passes it in with a context::DeltaTracker, and compares the result with what
 * the database, tag index, graph and trackers hold afterwards. The tracker carries the previous
 * turn's context ids, so turns of one conversation must share it and run in order. Trackers and
 * the speculative cache are read under their own mutex, and a directory is closed before it is
 * opened again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <thread>

#include <fmt/format.h>

#include "zorvadb/embedding/hash_provider.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/graph/manager.h"
#include "zorvadb/index/manager.h"
#include "zorvadb/storage/engine.h"
#include "zorvadb/testing/fault_env.h"
#include "zorvadb/util/clock.h"

namespace zorvadb {
namespace {

using testing::TempDir;

// In microseconds, the unit of util::now_micros and of the timestamps on a memory: 24 * 3600 *
// 1,000,000.
constexpr uint64_t kDay = 86400000000ULL;

// Failures are recorded with EXPECT because gtest's ASSERT macros return without a value and so
// cannot be used in a function that returns one. Passing embedder = false gives a database on
// which no provider was ever set.
std::unique_ptr<ZorvaDb> open_db(const std::string& dir,
                                 CognitiveConfig c = CognitiveConfig::defaults(),
                                 bool embedder = true) {
  auto db = ZorvaDb::open_with_config(dir, std::move(c));
  EXPECT_TRUE(db.has_value());
  if (embedder) {
    // The hash provider needs no model or network. Its 64 dimensions match those of the test
    // embedders below, so a test can swap the provider on a database that already holds vectors.
    EXPECT_TRUE(
        (*db)->set_embedder(std::make_shared<embedding::HashEmbeddingProvider>(64)).has_value());
  }
  return std::move(*db);
}

// An absent response stays absent here and is not turned into an empty string, so callers exercise
// both forms. The turn number is the caller's, not a count kept by the engine: several turns of
// one test may all carry the default 1.
ProcessTurnInput turn_of(std::string message, std::optional<std::string> response = std::nullopt,
                         uint64_t turn_id = 1) {
  ProcessTurnInput in;
  in.user_message = std::move(message);
  in.assistant_response = std::move(response);
  in.turn_id = turn_id;
  return in;
}

// Stores a memory of the nil owner with the provider's embedding.
MemoryId remember(ZorvaDb& db, std::string content, std::vector<std::string> tags = {},
                  AgentId agent = AgentId::nil()) {
  // The embedding has to be taken before content is moved into the node two lines down.
  auto v = db.embed_or_empty(content);
  EXPECT_TRUE(v.has_value());
  MemoryNode n = MemoryNode::create(agent, MemoryType::Semantic, std::move(content), std::move(*v));
  n.tags = std::move(tags);
  // Copied out before the node is moved into store, since the caller needs the id afterwards.
  const MemoryId id = n.id;
  EXPECT_TRUE(db.store(std::move(n)).has_value());
  return id;
}

// Keeps the retrieval order, so the result can be compared directly with ordered id lists such as
// delta_added.
std::vector<MemoryId> ids_of(const std::vector<context::ScoredMemory>& list) {
  std::vector<MemoryId> out;
  for (const auto& m : list) out.push_back(m.memory.id);
  return out;
}

bool has(const std::vector<MemoryId>& ids, const MemoryId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Counts stored records rather than ids: the scan yields one pair per stored page, so a rewrite
// that left its old copy behind shows up as 2 even though lookups by id still find just one
// memory. Tests that rewrite a memory expect 1.
size_t pages_holding(ZorvaDb& db, const MemoryId& id) {
  size_t n = 0;
  for (const auto& [stored, page] : db.storage().scan_all_memories()) n += stored == id ? 1 : 0;
  return n;
}

// ---- Keyword rules -----------------------------------------------------------

TEST(TurnRules, Sentiment) {
  // The divisor is the number of words, not of hits. "Thanks, that works great" has three positive
  // words in four, 3 / 4 = 0.75; "great bugfix" has one word on each side, (1 - 1) / 2 = 0. The
  // last case opens with Cyrillic look-alike letters, which match no keyword but still count as a
  // word, giving 1 / 2. Empty and blank texts have no words and must give 0 instead of dividing by
  // zero.
  const struct {
    const char* text;
    float want;
  } cases[] = {
      {"Thanks, that works great", 0.75f},
      {"this is bad", -1.0f / 3.0f},
      {"", 0.0f},
      {"   \t ", 0.0f},
      // One word can count on both sides; "unhelpful" holds "helpful".
      {"unhelpful", 1.0f},
      {"great bugfix", 0.0f},
      {"ГРЕАТ great", 0.5f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(turn::analyze_sentiment(c.text), c.want) << c.text;
}

TEST(TurnRules, Actions) {
  using Actions = std::vector<DetectedAction>;
  // Results follow the keyword table, not the text: in the second case "test" comes first in the
  // message, yet deployment is listed before testing. In the third case "latest" holds "test", and
  // "commit" and "merge" each add a version_control entry, so equal entries are kept. Details are
  // lower-cased, and the blank that joins message and response is trimmed when the response is
  // empty.
  const struct {
    const char* message;
    const char* response;
    Actions want;
  } cases[] = {
      {"Please deploy the release", "",
       {{"deployment", "please deploy the release"}, {"release", "please deploy the release"}}},
      {"We should test. Then deploy it.", "",
       {{"deployment", "then deploy it"}, {"testing", "we should test"}}},
      // A keyword inside a longer word counts; the response is searched too.
      {"Show me the latest", "I will COMMIT and merge",
       {{"testing", "show me the latest i will commit and merge"},
        {"version_control", "show me the latest i will commit and merge"},
        {"version_control", "show me the latest i will commit and merge"}}},
      {"nothing to do here", "", {}},
  };
  // The message labels each failure, as the cases carry no names.
  for (const auto& c : cases) {
    EXPECT_EQ(turn::detect_actions(c.message, c.response), c.want) << c.message;
  }
}

TEST(TurnRules, SentenceCutAndTopic) {
  // The piece between the dots is " b deploy c ", and the blanks at both ends are trimmed.
  EXPECT_EQ(turn::extract_sentence_containing("a. b deploy c . d", "deploy"), "b deploy c");
  EXPECT_EQ(turn::extract_sentence_containing("no match here", "  deploy "), "deploy");
  // 200 characters, counted as characters, not bytes.
  const std::string long_piece(150, 'x');
  // Each "é" takes two bytes in UTF-8, so a cut by bytes and a cut by characters give different
  // results: 150 characters are 300 bytes.
  std::string accented;
  for (int i = 0; i < 150; ++i) accented += "é";
  const std::string cut = turn::extract_sentence_containing(long_piece + " deploy " + accented, "deploy");
  // 150 characters of x and 8 of " deploy " leave 200 - 158 = 42 accented characters, hence 2 * 42
  // = 84 bytes of the accented string.
  EXPECT_EQ(cut, long_piece + " deploy " + std::string(accented, 0, 2 * 42));

  // Exactly 100 characters is the longest topic kept whole. Above that the dots come on top of the
  // 100, so a cut topic has 103 characters.
  EXPECT_EQ(turn::trajectory_topic(std::string(100, 'a')), std::string(100, 'a'));
  EXPECT_EQ(turn::trajectory_topic(std::string(150, 'a')), std::string(100, 'a') + "...");
  // 100 characters of two bytes each make the 200 bytes taken here.
  EXPECT_EQ(turn::trajectory_topic(accented), std::string(accented, 0, 200) + "...");
  EXPECT_EQ(turn::turn_text("hi", ""), "User: hi\nAssistant: ");
}

TEST(TurnRules, CorrectionsAndHedges) {
  EXPECT_TRUE(turn::is_correction("Actually I meant the other one"));
  // The upper-case form matches because the message is lower-cased first. "update it" below does
  // not match, so the word "update" without its colon is no correction.
  EXPECT_TRUE(turn::is_correction("UPDATE: it moved"));
  EXPECT_TRUE(turn::is_correction("That's not right"));
  EXPECT_FALSE(turn::is_correction("update it"));
  EXPECT_TRUE(turn::has_hedge("maybe we should deploy"));
  // Case-sensitive on the text as written.
  EXPECT_FALSE(turn::has_hedge("I think we should deploy"));
  // The same phrase as in the line above but in lower case, which is what makes it match.
  EXPECT_TRUE(turn::has_hedge("so i think so"));
}

// ---- The pipeline ------------------------------------------------------------

TEST(ProcessTurn, OneTurnEndToEnd) {
  TempDir tmp;
  CognitiveConfig config = CognitiveConfig::defaults();
  // With the trigger switched on, enrichment_pending being false at the end of the test does not
  // merely mean that the feature is off.
  config.enrichment_auto_trigger = true;
  auto db = open_db(tmp.path(), config);
  // The "scope:always" tag makes this a standing rule, which joins the context although its text
  // has nothing in common with the messages.
  const MemoryId rule = remember(*db, "Always answer in English", {"scope:always"});
  const MemoryId checklist = remember(*db, "deployment checklist: run the migrations first");
  context::DeltaTracker delta;

  // This turn exists to leave a memory behind that the second turn can recall, link to and report
  // as new in its delta. Both turns use the same tracker for that reason.
  auto first = db->process_turn(turn_of("The database is PostgreSQL", "Noted"), delta);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  ProcessTurnInput in = turn_of("The database is slow when we deploy", "Let us look", 7);
  in.project_context = "apollo";
  in.session_id = "s1";
  auto r = db->process_turn(std::move(in), delta);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();

  const auto context = ids_of(r->context);
  EXPECT_TRUE(has(context, rule));
  EXPECT_TRUE(has(context, checklist));
  EXPECT_TRUE(has(context, *first->episodic_id));
  ASSERT_TRUE(r->episodic_id.has_value());
  EXPECT_EQ(r->stored_ids, std::vector<MemoryId>{*r->episodic_id});
  EXPECT_TRUE(r->pain_warnings.empty());
  EXPECT_FALSE(r->cache_hit);
  // The joined text has no '.', so the sentence around "deploy" is the whole of message and
  // response, lower-cased.
  EXPECT_EQ(r->detected_actions,
            (std::vector<DetectedAction>{
                {"deployment", "the database is slow when we deploy let us look"}}));
  ASSERT_FALSE(r->proactive_recalls.empty());
  for (const auto& p : r->proactive_recalls) EXPECT_EQ(p.action_type, "deployment");
  EXPECT_FALSE(r->correction_id.has_value());
  EXPECT_FLOAT_EQ(r->sentiment, 0.0f);
  EXPECT_EQ(r->contradiction_count, 0u);
  EXPECT_FALSE(r->predicted_topics.empty());
  // "is" gives one fact whose subject "User: The database" the first turn's
  // memory holds: one link to it.
  EXPECT_EQ(r->facts_extracted, 1u);
  EXPECT_GE(r->edges_created, 1u);
  bool linked = false;
  {
    // The graph handle lives only in this block, so it is released before the later engine calls.
    auto g = db->graph().read_graph();
    for (const auto& [target, e] : g->outgoing(*r->episodic_id)) {
      // Checks target, type and weight together, because the turn memory may have other outgoing
      // edges that would satisfy one of these alone.
      if (target == *first->episodic_id && e.edge_type == EdgeType::Related && e.weight == 0.5f) {
        linked = true;
      }
    }
  }
  EXPECT_TRUE(linked);
  // The first turn's context did not hold its own memory; this one does.
  EXPECT_TRUE(has(r->delta_added, *first->episodic_id));
  EXPECT_FALSE(r->enrichment_pending);

  auto stored = db->get_memory(*r->episodic_id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->content, "User: The database is slow when we deploy\nAssistant: Let us look");
  EXPECT_EQ(stored->memory_type, MemoryType::Episodic);
  // The order is fixed: "turn" first, then the project scope, then the session. The comparison is
  // exact, so an extra tag fails the test too.
  EXPECT_EQ(stored->tags, (std::vector<std::string>{"turn", "scope:project:apollo", "session:s1"}));
  EXPECT_TRUE(stored->agent_id.is_nil());
  EXPECT_TRUE(stored->user_id.is_nil());
}

// The context holds each memory exactly as stored, whether its record was
// read by the turn or held by the record cache, and what the turn leaves in
// the cache is the record, not the vector index's copy of the vector.
TEST(ProcessTurn, ContextMemoriesAreTheStoredRecords) {
  const struct {
    const char* name;
    // One vector value; 0 keeps the provider's vector as it is.
    uint32_t first_value_bits;
  } cases[] = {
      {"provider vector", 0},
      // Written as the text 7.038531e-26, which reads back as another f32:
      // the record and the vector index disagree on this value.
      {"value whose text reads back as another float", 0x15AE43FDu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    MemoryId id;
    std::vector<float> changed_vector;
    {
      auto db = open_db(tmp.path());
      auto v = db->embed_or_empty("the staging cluster runs on kubernetes");
      ASSERT_TRUE(v.has_value());
      // Zero can serve as the "leave it alone" mark in the table because its bit pattern is just
      // the float 0.0, which no case needs. Other values are put into the vector bit for bit,
      // avoiding a trip through decimal text.
      if (c.first_value_bits != 0) (*v)[0] = std::bit_cast<float>(c.first_value_bits);
      MemoryNode n = MemoryNode::create(AgentId::nil(), MemoryType::Semantic,
                                        "the staging cluster runs on kubernetes", std::move(*v));
      id = n.id;
      ASSERT_TRUE(db->store(std::move(n)).has_value());
      ASSERT_TRUE(db->close().has_value());
    }
    // Reopened, so nothing of the record is cached: the turn reads it.
    auto stored_of = [&] {
      // Opens its own database on the directory, so the caller must have closed any other one
      // first. It reads through a fresh cache and so returns what is on disk.
      auto db = open_db(tmp.path());
      auto m = db->get_memory(id);
      EXPECT_TRUE(m.has_value());
      EXPECT_TRUE(db->close().has_value());
      return m.value_or(MemoryNode{});
    };
    // Taken after the reopen, not from the node that was passed to store: for the second case the
    // two differ in the first vector value, and the record is what counts.
    const MemoryNode stored = stored_of();
    {
      auto db = open_db(tmp.path());
      context::DeltaTracker delta;
      // The first pass has to read the record from storage; the second can find it in the record
      // cache. Both must give the same memory.
      for (uint64_t turn = 1; turn <= 2; ++turn) {
        auto r = db->process_turn(turn_of("does the staging cluster run on kubernetes", "yes", turn),
                                  delta);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        const auto it = std::find_if(r->context.begin(), r->context.end(),
                                     [&](const auto& m) { return m.memory.id == id; });
        ASSERT_NE(it, r->context.end()) << "turn " << turn;
        EXPECT_EQ(it->memory, stored) << "turn " << turn;
      }
      // Compares the whole record after the turns, so a turn that put the index's copy of the
      // vector into the cache would be noticed here.
      auto after = db->get_memory(id);
      ASSERT_TRUE(after.has_value());
      EXPECT_EQ(*after, stored);

      // A new vector written after the turn read the record is what both
      // get_memory and the next turn see.
      MemoryNode changed = stored;
      // Negating every value and replacing the first moves the vector far from the old one, so a
      // stale copy in the cache cannot pass for the new vector.
      for (float& x : changed.embedding) x = -x;
      changed.embedding[0] = 0.25f;
      changed_vector = changed.embedding;
      ASSERT_TRUE(db->update_memory(changed).has_value());
      auto r = db->process_turn(turn_of("does the staging cluster run on kubernetes", "yes", 3),
                                delta);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      const auto it = std::find_if(r->context.begin(), r->context.end(),
                                   [&](const auto& m) { return m.memory.id == id; });
      ASSERT_NE(it, r->context.end());
      EXPECT_EQ(it->memory.embedding, changed_vector);
      ASSERT_TRUE(db->close().has_value());
    }
    // The database was closed above, so this last look proves that the new vector reached the disk
    // and not only the cache.
    EXPECT_EQ(stored_of().embedding, changed_vector);
  }
}

TEST(ProcessTurn, TurnMemoryTagsOwnersAndText) {
  TempDir tmp;
  auto db = open_db(tmp.path());
  context::DeltaTracker delta;
  const AgentId agent = AgentId::generate();
  const UserId user = UserId::generate();
  ProcessTurnInput in = turn_of("hello there");
  in.agent_id = agent;
  in.user_id = user;
  auto r = db->process_turn(std::move(in), delta);
  ASSERT_TRUE(r.has_value());
  auto m = db->get_memory(*r->episodic_id);
  ASSERT_TRUE(m.has_value());
  // The absent response leaves the "Assistant: " label in place with nothing after it, trailing
  // blank included.
  EXPECT_EQ(m->content, "User: hello there\nAssistant: ");
  EXPECT_EQ(m->tags, std::vector<std::string>{"turn"});
  EXPECT_EQ(m->agent_id, agent);
  EXPECT_EQ(m->user_id, user);

  // The byte C3 opens a two-byte UTF-8 sequence that never gets its second byte. Such a message
  // makes the turn fail instead of being stored.
  std::string bad = "caf\xC3";
  EXPECT_FALSE(db->process_turn(turn_of(bad), delta).has_value());
}

TEST(ProcessTurn, ConsecutiveTurnsDelta) {
  TempDir tmp;
  CognitiveConfig config = CognitiveConfig::defaults();
  // Turned off so that both turns get their context from retrieval and not from an entry prepared
  // by the first one.
  config.speculative_cache = false;
  auto db = open_db(tmp.path(), config);
  for (int i = 0; i < 12; ++i) remember(*db, "kubernetes cluster note " + std::to_string(i));
  context::DeltaTracker delta;
  auto a = db->process_turn(turn_of("kubernetes cluster"), delta);
  ASSERT_TRUE(a.has_value());
  // A new tracker has no previous context, so everything counts as added, in context order, and
  // nothing as removed.
  EXPECT_EQ(a->delta_added, ids_of(a->context));
  EXPECT_TRUE(a->delta_removed.empty());
  auto b = db->process_turn(turn_of("kubernetes cluster"), delta);
  ASSERT_TRUE(b.has_value());
  // The second context may gain the first turn's own memory and lose another for it, so the exact
  // lists are not fixed. What must hold is the set rule: added ids were not there before, removed
  // ids were there and are gone now.
  for (const MemoryId& id : b->delta_added) EXPECT_FALSE(has(ids_of(a->context), id));
  for (const MemoryId& id : b->delta_removed) {
    EXPECT_TRUE(has(ids_of(a->context), id));
    EXPECT_FALSE(has(ids_of(b->context), id));
  }
}

TEST(ProcessTurn, RepeatedTurnContinuesWithTheStoredMemory) {
  TempDir tmp;
  auto db = open_db(tmp.path());
  context::DeltaTracker delta;
  // A correction is used on purpose: the repeated turn then has to tag a memory that already
  // carries the tag, which must neither add a record nor lose the correction id.
  auto a = db->process_turn(turn_of("Actually I meant the blue button", "Got it"), delta);
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  const size_t count = db->memory_count();
  auto b = db->process_turn(turn_of("Actually I meant the blue button", "Got it"), delta);
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  EXPECT_EQ(b->episodic_id, a->episodic_id);
  EXPECT_EQ(b->stored_ids, std::vector<MemoryId>{*a->episodic_id});
  EXPECT_EQ(b->correction_id, a->episodic_id);
  // The repeat continues with the existing memory, so the count stays where the first turn left it
  // and both turns report one id.
  EXPECT_EQ(db->memory_count(), count);
  EXPECT_EQ(pages_holding(*db, *a->episodic_id), 1u);
}

TEST(ProcessTurn, CorrectionMarksTheTurnMemoryInPlace) {
  TempDir tmp;
  auto db = open_db(tmp.path());
  context::DeltaTracker delta;
  // A plain turn first shows that the correction id is not set by default.
  auto plain = db->process_turn(turn_of("the sky is blue"), delta);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->correction_id.has_value());

  auto r = db->process_turn(turn_of("Actually I meant green"), delta);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->correction_id.has_value());
  EXPECT_EQ(r->correction_id, r->episodic_id);
  auto m = db->get_memory(*r->episodic_id);
  ASSERT_TRUE(m.has_value());
  // The new tag goes at the end, after those the memory was stored with. Memory type and id do not
  // change.
  EXPECT_EQ(m->tags, (std::vector<std::string>{"turn", "auto-correction"}));
  EXPECT_EQ(m->memory_type, MemoryType::Episodic);
  EXPECT_EQ(pages_holding(*db, *r->episodic_id), 1u);
  // The tag index agrees with the record.
  EXPECT_EQ(db->index_manager().bitmap().query_tag("auto-correction"),
            std::vector<MemoryId>{*r->episodic_id});

  // Survives a reopen as one record.
  ASSERT_TRUE(db->close().has_value());
  // The right-hand side opens the new database before the assignment destroys the old object,
  // which is why the explicit close has to come first.
  db = open_db(tmp.path());
  m = db->get_memory(*r->episodic_id);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->tags.back(), "auto-correction");
}

TEST(ProcessTurn, ContradictingReplyRaisesOneAlertAndIsNotKept) {
  TempDir tmp;
  auto db = open_db(tmp.path());
  // The standing-rule tag brings this statement into the context of the turn, where the reply can
  // be held against it. The reply denies the same subject with "never".
  remember(*db, "The deploy target uses Kubernetes clusters", {"scope:always"});
  context::DeltaTracker delta;
  auto r = db->process_turn(
      turn_of("Where do we deploy", "The deploy target never uses Kubernetes"), delta);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->contradiction_count, 1u);
  // The next turn is judged on its own reply only.
  auto next = db->process_turn(turn_of("and the database", "It is PostgreSQL"), delta);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->contradiction_count, 0u);
  // Alerts are consumed by the turn that raised them; one left in the buffer would be counted
  // again by a later turn.
  EXPECT_TRUE(db->cognition_stream().drain_buffer().empty());
}

TEST(ProcessTurn, EmptyContextLeavesTheStreamAlone) {
  TempDir tmp;
  CognitiveConfig config = CognitiveConfig::defaults();
  config.speculative_cache = false;
  auto db = open_db(tmp.path(), config);
  context::DeltaTracker delta;
  // The reply is full of negation words, but the database is empty, so there is no context to
  // contradict and no alert may come of it.
  auto r = db->process_turn(turn_of("first words", "never not instead"), delta);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->context.empty());
  EXPECT_EQ(r->contradiction_count, 0u);
}

TEST(ProcessTurn, UnknownEntityIsAKnowledgeGap) {
  TempDir tmp;
  auto db = open_db(tmp.path());
  context::DeltaTracker delta;
  auto r = db->process_turn(turn_of("How does Zephyrix Gateway handle retries", "", 42), delta);
  ASSERT_TRUE(r.has_value());
  EXPECT_GE(r->phantom_count, 1u);
  // The tracker's value is guarded by the mutex next to it. A shared lock is enough for reading.
  std::shared_lock lock(db->phantom_tracker().mu);
  bool found = false;
  for (const auto& p : db->phantom_tracker().value.phantoms()) {
    if (p.entity.find("Zephyrix") != std::string::npos) {
      found = true;
      // The gap carries the caller's turn number 42, not a count of turns, which would be 1 here.
      EXPECT_EQ(p.turn, 42u);
    }
  }
  EXPECT_TRUE(found);

  TempDir off_dir;
  CognitiveConfig off = CognitiveConfig::defaults();
  // Uses a second directory, so the gap recorded above cannot influence the count with detection
  // off.
  off.phantom_detection = false;
  auto quiet = open_db(off_dir.path(), off);
  auto q = quiet->process_turn(turn_of("How does Zephyrix Gateway handle retries"), delta);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->phantom_count, 0u);
}

TEST(ProcessTurn, ActionRecallsAndGhostMemories) {
  TempDir tmp;
  auto db = open_db(tmp.path());
  // Shares nearly all its words with the action's query, which is the action type followed by the
  // lower-cased sentence, so the word-based match is a near one.
  const MemoryId checklist = remember(*db, "deployment maybe we should deploy checklist");
  context::DeltaTracker delta;
  auto r = db->process_turn(turn_of("maybe we should deploy", "ok"), delta);
  ASSERT_TRUE(r.has_value());
  bool recalled = false;
  for (const auto& p : r->proactive_recalls) {
    if (p.memory_id == checklist) {
      recalled = true;
      EXPECT_EQ(p.content, "deployment maybe we should deploy checklist");
      EXPECT_EQ(p.action_type, "deployment");
    }
  }
  EXPECT_TRUE(recalled);
  const auto ghosts = db->index_manager().bitmap().query_tag("ghost-memory");
  ASSERT_EQ(ghosts.size(), 1u);
  auto ghost = db->get_memory(ghosts[0]);
  ASSERT_TRUE(ghost.has_value());
  // The ghost keeps the user's words but not the reply "ok", whereas the action's detail covers
  // both.
  EXPECT_EQ(ghost->content, "Unconfirmed: maybe we should deploy");
  EXPECT_EQ(ghost->memory_type, MemoryType::Semantic);
  // The low confidence and the "unconfirmed" tag set the ghost apart from a stated fact. Its type
  // is Semantic, unlike the turn memory, which is Episodic.
  EXPECT_FLOAT_EQ(ghost->confidence, 0.3f);
  EXPECT_EQ(ghost->tags, (std::vector<std::string>{"ghost-memory", "unconfirmed"}));

  // A hedge without an action, and an action with a capitalised hedge: none.
  ASSERT_TRUE(db->process_turn(turn_of("maybe it rains"), delta).has_value());
  ASSERT_TRUE(db->process_turn(turn_of("I think we should deploy"), delta).has_value());
  // Still the one ghost from the first turn: it takes both a hedge and an action to store one.
  EXPECT_EQ(db->index_manager().bitmap().query_tag("ghost-memory").size(), 1u);
}

TEST(ProcessTurn, WithoutAnEmbedder) {
  TempDir tmp;
  auto db = open_db(tmp.path(), CognitiveConfig::defaults(), /*embedder=*/false);
  context::DeltaTracker delta;
  auto r = db->process_turn(turn_of("maybe we should deploy", "ok"), delta);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // Actions come from keywords and need no vectors, so they are still reported. Recalls and ghost
  // memories drop out, and the turn itself succeeds.
  EXPECT_FALSE(r->detected_actions.empty());
  EXPECT_TRUE(r->proactive_recalls.empty());
  EXPECT_TRUE(db->index_manager().bitmap().query_tag("ghost-memory").empty());
  std::shared_lock lock(db->trajectory_tracker().mu);
  ASSERT_EQ(db->trajectory_tracker().value.turns().size(), 1u);
  // The topic is recorded all the same, with an empty embedding in place of a vector.
  EXPECT_TRUE(db->trajectory_tracker().value.turns()[0].topic_embedding.empty());
}

// Counts the texts it is asked to embed.
class CountingEmbedder final : public embedding::EmbeddingProvider {
 public:
  Result<embedding::Embedding> embed(std::string_view text) const override {
    ++calls;
    return inner_.embed(text);
  }
  Result<std::vector<embedding::Embedding>> embed_batch(
      std::span<const std::string_view> texts) const override {
    // Counts texts, not calls, so a batch weighs as much as the same texts embedded singly. The
    // inner provider does its own batching, so nothing passes through embed above and is counted
    // twice.
    calls += texts.size();
    return inner_.embed_batch(texts);
  }
  size_t dimensions() const override { return inner_.dimensions(); }
  std::string_view model_name() const override { return inner_.model_name(); }
  // Mutable because the provider interface is const, and atomic because the engine may embed from
  // more than one thread.
  mutable std::atomic<size_t> calls{0};

 private:
  embedding::HashEmbeddingProvider inner_{64};
};

// Fails every text that begins with `prefix`; embeds the rest as the hash
// provider does.
class FailingPrefixEmbedder final : public embedding::EmbeddingProvider {
 public:
  explicit FailingPrefixEmbedder(std::string prefix) : prefix_(std::move(prefix)) {}
  Result<embedding::Embedding> embed(std::string_view text) const override {
    if (text.starts_with(prefix_)) return Err(ZorvaError::Storage("embedder down"));
    return inner_.embed(text);
  }
  Result<std::vector<embedding::Embedding>> embed_batch(
      std::span<const std::string_view> texts) const override {
    std::vector<embedding::Embedding> out;
    for (std::string_view t : texts) {
      // Goes through this class's own embed so that the prefix rule holds for batches too. The
      // first refused text fails the whole batch, and the vectors made so far are dropped.
      ZORVA_ASSIGN_OR_RETURN(auto e, embed(t));
      out.push_back(std::move(e));
    }
    return out;
  }
  size_t dimensions() const override { return inner_.dimensions(); }
  std::string_view model_name() const override { return inner_.model_name(); }

 private:
  std::string prefix_;
  embedding::HashEmbeddingProvider inner_{64};
};

// The action queries are embedded and searched ahead of their recalls: the
// recalls are still those of the index after the earlier steps. A query the
// provider cannot embed, once the turn memory is stored, costs only that
// recall: the turn succeeds, reporting the memory it stored.
TEST(ProcessTurn, ActionRecallsSearchedAheadAreTheRecallsOfTheirQueries) {
  TempDir tmp;
  auto db = open_db(tmp.path());
  for (int i = 0; i < 30; ++i) {
    remember(*db, fmt::format("deploy note {}: the {} service ships on {}", i,
                              i % 2 ? "billing" : "search", i % 3 ? "friday" : "monday"));
  }
  context::DeltaTracker delta;
  auto r = db->process_turn(turn_of("we deploy the billing service today", "ok"), delta);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->detected_actions.size(), 1u);
  ASSERT_FALSE(r->proactive_recalls.empty());
  const DetectedAction& action = r->detected_actions[0];
  // Builds the query as the turn does: action type, a blank, then the detail. A different text
  // would give another vector and so another ranking.
  auto query = db->embed_or_empty(fmt::format("{} {}", action.action_type, action.detail));
  ASSERT_TRUE(query.has_value());
  // Runs after the turn has stored its memory, so that memory can be among the results here as
  // well. The limit of 3 is the number of recalls per action, and the absent agent stands for no
  // owner filter.
  auto want = db->recall_hybrid_scoped_at_mode(*query, std::nullopt, 3, util::now_micros(), {});
  ASSERT_TRUE(want.has_value());
  std::vector<MemoryId> got;
  for (const auto& p : r->proactive_recalls) got.push_back(p.memory_id);
  std::vector<MemoryId> wanted;
  for (const auto& [id, score] : *want) wanted.push_back(id);
  // Compares the ordered lists, so the ranking has to agree and not only the set.
  EXPECT_EQ(got, wanted);

  // The prefix hits the action query "deployment we deploy ..." but neither the turn memory, which
  // begins with "User: ", nor the message itself. Only the recall can fail.
  EXPECT_TRUE(db->set_embedder(std::make_shared<FailingPrefixEmbedder>("deployment ")).has_value());
  const size_t before = db->memory_count();
  auto later = db->process_turn(turn_of("we deploy the search service now", "ok", 2), delta);
  ASSERT_TRUE(later.has_value()) << later.error().to_string();
  EXPECT_EQ(later->detected_actions.size(), 1u);
  EXPECT_TRUE(later->proactive_recalls.empty());
  // One more memory: the turn's own, stored although the recall query could not be embedded.
  EXPECT_EQ(db->memory_count(), before + 1);
  ASSERT_TRUE(later->episodic_id.has_value());
  EXPECT_EQ(later->stored_ids, std::vector<MemoryId>{*later->episodic_id});
  EXPECT_TRUE(db->get_memory(*later->episodic_id).has_value());
}

// A turn that fails stored nothing: whichever write of the turn fails, the
// call either fails with the turn memory unwritten and the delta tracker
// unmoved, also after a restart, or succeeds with the turn memory stored
// and readable, also after a restart. The message is a correction, so the
// turn rewrites its memory after storing it.
TEST(ProcessTurn, EveryWriteFaultLeavesTheTurnStoredExactlyWhenItSucceeded) {
  int succeeded = 0, failed = 0;
  // Each round starts with a new environment and moves the single fault to a later write, so the
  // failure falls on different steps of the turn.
  for (int k = 0; k < 8; ++k) {
    SCOPED_TRACE(k);
    // Declared before the databases that hold a pointer to it, so it is destroyed after them.
    testing::FaultEnv env;
    auto open = [&] {
      auto opened = ZorvaDb::open_with_config("/db", CognitiveConfig::defaults(), &env);
      EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
      auto db = std::move(opened).value();
      EXPECT_TRUE(
          db->set_embedder(std::make_shared<embedding::HashEmbeddingProvider>(64)).has_value());
      return db;
    };
    auto db = open();
    const MemoryId kept = remember(*db, "the search service ships on friday");
    context::DeltaTracker delta;
    // Armed only now, so neither the open nor the seeding memory can use up the fault.
    env.fail_write_after(k, /*once=*/true);
    auto r = db->process_turn(turn_of("actually, the search service ships on monday", "noted"),
                              delta);
    // Disarmed before the checks and the reopen, which must see what the turn left behind and not
    // a failure of their own.
    env.fail_write_after(-1);
    const size_t stored = db->memory_count();
    if (r.has_value()) {
      ++succeeded;
      ASSERT_TRUE(r->episodic_id.has_value());
      // The seeded memory and the turn's own.
      EXPECT_EQ(stored, 2u);
      EXPECT_EQ(db->get_memory(*r->episodic_id)->content,
                "User: actually, the search service ships on monday\nAssistant: noted");
      // The tracker moves only with a turn that succeeded. In the other branch it must still be
      // empty, or the next delta would be measured against a context the caller never received.
      EXPECT_FALSE(delta.previous_ids().empty());
    } else {
      ++failed;
      EXPECT_EQ(stored, 1u);
      EXPECT_TRUE(delta.previous_ids().empty());
    }
    // The old object has to be gone before open runs; assigning straight away would have two
    // databases on one path for a moment.
    db.reset();
    db = open();
    EXPECT_EQ(db->memory_count(), stored);
    EXPECT_TRUE(db->get_memory(kept).has_value());
    if (r.has_value()) {
      EXPECT_TRUE(db->get_memory(*r->episodic_id).has_value());
    }
  }
  // Guards the test itself: if every round ended the same way, the range of k would no longer
  // reach both sides of the rule.
  EXPECT_GT(succeeded, 0);
  EXPECT_GT(failed, 0);
}

// The turn memory "User: {}\nAssistant: {}" must fit one record: a longer
// turn is refused before anything is embedded, stored or tracked.
TEST(ProcessTurn, TurnTooLongForARecordIsRefusedAtOnce) {
  TempDir tmp;
  auto db = open_db(tmp.path());
  auto counting = std::make_shared<CountingEmbedder>();
  EXPECT_TRUE(db->set_embedder(counting).has_value());
  context::DeltaTracker delta;
  const MemoryId kept = remember(*db, "a stored memory about deployments");
  // A turn that succeeds first gives the tracker a context, so the check below can tell an
  // untouched tracker from one that was reset.
  ASSERT_TRUE(db->process_turn(turn_of("deployments please"), delta).has_value());
  const auto previous = delta.previous_ids();
  const size_t stored = db->memory_count();
  // The fixed text around message and response is 18 bytes long and counts towards the limit.
  const size_t labels = std::string_view("User: \nAssistant: ").size();
  const struct {
    std::string message;
    std::optional<std::string> response;
    size_t turn_bytes;
  } cases[] = {
      {std::string(65501 - labels, 'm'), std::nullopt, 65501},
      {"short", std::string(65500, 'r'), 65500 + labels + 5},
      {std::string(10u << 20, 'm'), "ok", (10u << 20) + labels + 2},
  };
  for (const auto& c : cases) {
    // The seeding and the accepted turn have embedded texts already, so the count starts afresh
    // for each case.
    counting->calls = 0;
    auto r = db->process_turn(turn_of(c.message, c.response), delta);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              fmt::format("capacity exceeded: turn text is {} bytes (max 65500)", c.turn_bytes));
    EXPECT_EQ(counting->calls, 0u);
    EXPECT_EQ(db->memory_count(), stored);
    EXPECT_EQ(delta.previous_ids(), previous);
  }
  EXPECT_TRUE(db->get_memory(kept).has_value());
}

// The trajectory records each turn's topic with the provider's embedding
// of the topic itself: the whole message when short, its cut form when long.
TEST(ProcessTurn, TrajectoryTopicsCarryTheirOwnEmbeddings) {
  TempDir tmp;
  auto db = open_db(tmp.path());
  context::DeltaTracker delta;
  // The second message is longer than a topic may be, so it is recorded as 100 letters and "...".
  const std::string messages[] = {"where does the billing service run", std::string(150, 'b')};
  uint64_t turn_id = 1;
  for (const std::string& message : messages) {
    ASSERT_TRUE(db->process_turn(turn_of(message, "ok", turn_id++), delta).has_value());
  }
  std::shared_lock lock(db->trajectory_tracker().mu);
  const auto& turns = db->trajectory_tracker().value.turns();
  ASSERT_EQ(turns.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(turns[i].topic, turn::trajectory_topic(messages[i]));
    auto want = db->embed_or_empty(turns[i].topic);
    ASSERT_TRUE(want.has_value());
    // The vector must belong to the recorded topic. For the long message, reusing the embedding of
    // the full text would fail here.
    EXPECT_EQ(turns[i].topic_embedding, *want);
  }
  // Makes sure the second topic really was cut; otherwise the comparison above would say nothing
  // about cut topics.
  EXPECT_NE(turns[1].topic, messages[1]);
}

TEST(ProcessTurn, PredictionsFollowLearnedTransitions) {
  TempDir tmp;
  auto db = open_db(tmp.path());
  context::DeltaTracker delta;
  // Teaches the tracker "alpha plans" followed by "beta review" twice. The next "alpha plans"
  // should then put "beta review" first among the predictions.
  for (const char* topic : {"alpha plans", "beta review", "alpha plans", "beta review"}) {
    ASSERT_TRUE(db->process_turn(turn_of(topic), delta).has_value());
  }
  auto r = db->process_turn(turn_of("alpha plans"), delta);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->predicted_topics.empty());
  EXPECT_EQ(r->predicted_topics[0], "beta review");
  // The predictions were prepared as speculative context.
  std::shared_lock lock(db->spec_cache().mu);
  bool prepared = false;
  // Other predicted topics may have been prepared too, so the loop looks for this one anywhere in
  // the cache.
  for (const auto& e : db->spec_cache().value.entries()) prepared |= e.topic == "beta review";
  EXPECT_TRUE(prepared);
}

TEST(ProcessTurn, PreparedContextsAreWhatTheBuilderGives) {
  // The turn prepares its predicted topics' contexts with their searches
  // run ahead of time; each entry it adds must equal what the builder gives
  // when asked afterwards, with nothing written in between. The hedged
  // action turn stores a ghost memory while the searches run ahead.
  TempDir tmp;
  auto db = open_db(tmp.path());
  for (int i = 0; i < 40; ++i) {
    remember(*db, fmt::format("note {} on the {} service and its {} plan", i, i % 2 ? "billing" : "search",
                              i % 3 ? "release" : "backup"));
  }
  context::DeltaTracker delta;
  const char* messages[] = {"billing service plan", "search service backup",
                            "maybe we should deploy the billing release", "billing service plan",
                            "what about the search plan"};
  uint64_t turn_id = 1;
  size_t compared = 0;
  for (const char* message : messages) {
    // Entries from earlier turns were built from fewer memories and may rightly differ from a
    // fresh build now. Their topics are noted so that only entries this turn added are compared.
    std::vector<std::string> before;
    {
      // Held only while copying the topics: the turn below adds entries to the same cache and
      // needs the lock for itself.
      std::shared_lock lock(db->spec_cache().mu);
      for (const auto& e : db->spec_cache().value.entries()) before.push_back(e.topic);
    }
    auto r = db->process_turn(turn_of(message, "I think it probably is.", turn_id++), delta);
    ASSERT_TRUE(r.has_value()) << message;
    // Made after the turn, from the services of the same database, so it sees everything the turn
    // wrote, the ghost memory included.
    auto builder = cognitive::engine_context_builder(db->services());
    std::shared_lock lock(db->spec_cache().mu);
    for (const auto& e : db->spec_cache().value.entries()) {
      if (std::find(before.begin(), before.end(), e.topic) != before.end()) continue;
      auto fresh = builder(e.topic);
      ASSERT_TRUE(fresh.has_value()) << e.topic;
      EXPECT_EQ(e.context_text, fresh->first) << e.topic;
      EXPECT_EQ(e.memory_ids, fresh->second) << e.topic;
      ++compared;
    }
  }
  // Without a lower bound the test would pass even if no turn had prepared anything.
  EXPECT_GE(compared, 5u);
}

TEST(ProcessTurn, SpeculativeEntries) {
  // The outcomes agree with calling an entry stale when loaded < ids / 2 in integer division: 1 <
  // 2 is stale and 2 < 2 is not. With no ids, or with one id that is gone, the right side is 0, so
  // the entry still counts as a hit.
  struct Case {
    const char* name;
    size_t ids;
    size_t loading;
    bool hit;
  } cases[] = {
      {"one of four loads: stale", 4, 1, false},
      {"two of four load", 4, 2, true},
      {"no ids", 0, 0, true},
      {"a single id that is gone", 1, 0, true},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto db = open_db(tmp.path());
    const MemoryId rule = remember(*db, "Standing rule text", {"scope:always"});
    std::vector<MemoryId> entry_ids;
    for (size_t i = 0; i < c.ids; ++i) {
      // A generated id that was never stored stands for a memory deleted since the entry was
      // prepared.
      entry_ids.push_back(i < c.loading ? remember(*db, "cached memory " + std::to_string(i))
                                        : MemoryId::generate());
    }
    {
      std::unique_lock lock(db->spec_cache().mu);
      const std::vector<std::string> topics{"release train schedule"};
      // Puts the entry in directly under the exclusive lock, with the topic equal to the coming
      // message so that it matches. The block ends the lock before the turn, which reads the
      // cache.
      db->spec_cache().value.pre_assemble(topics, [&](const std::string&) {
        return std::optional<cognitive::PreparedContext>(cognitive::PreparedContext{"text", entry_ids});
      });
    }
    context::DeltaTracker delta;
    auto r = db->process_turn(turn_of("release train schedule"), delta);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->cache_hit, c.hit) << c.name;
    // The standing rule joins the context either way: recalled with the
    // rest, or after the cached memories.
    EXPECT_TRUE(has(ids_of(r->context), rule)) << c.name;
    if (c.hit) {
      EXPECT_EQ(r->context.back().memory.id, rule) << c.name;
      EXPECT_FLOAT_EQ(r->context.back().score, 0.85f) << c.name;
      // On a hit nothing is retrieved on top: the context is the cached memories that still load,
      // in entry order at 0.9, and then the standing rule at 0.85.
      ASSERT_EQ(r->context.size(), c.loading + 1) << c.name;
      for (size_t i = 0; i < c.loading; ++i) {
        EXPECT_EQ(r->context[i].memory.id, entry_ids[i]) << c.name;
        EXPECT_FLOAT_EQ(r->context[i].score, 0.9f) << c.name;
      }
    }
  }
}

TEST(ProcessTurn, StandingRulesJoinRecalledContextForTheirOwner) {
  TempDir tmp;
  CognitiveConfig config = CognitiveConfig::defaults();
  config.speculative_cache = false;
  // Store-time inference would retire the near-identical notes below.
  config.write_inference_on_store = false;
  auto db = open_db(tmp.path(), config);
  const AgentId agent = AgentId::generate();
  // Stored with the nil owner, so it applies to every agent. The rule below belongs to another
  // agent and must stay out.
  const MemoryId shared_rule = remember(*db, "Never share credentials", {"scope:always"});
  const MemoryId foreign_rule =
      remember(*db, "Reply in French", {"scope:always"}, AgentId::generate());
  // Enough closer memories that the rules are not among the ten recalled.
  for (int i = 0; i < 20; ++i) {
    remember(*db, "grafana dashboard panel query " + std::to_string(i), {}, agent);
  }
  context::DeltaTracker delta;
  ProcessTurnInput in = turn_of("grafana dashboard panel query");
  in.agent_id = agent;
  auto r = db->process_turn(std::move(in), delta);
  ASSERT_TRUE(r.has_value());
  const auto ids = ids_of(r->context);
  // Exactly once, as a rule that was both recalled and added as a standing rule would otherwise
  // appear twice.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), shared_rule), 1);
  EXPECT_FALSE(has(ids, foreign_rule));
  // A rule that was not recalled goes behind the recalled memories with the fixed score 0.85,
  // whatever their scores are.
  ASSERT_EQ(r->context.back().memory.id, shared_rule);
  EXPECT_FLOAT_EQ(r->context.back().score, 0.85f);
}

TEST(ProcessTurn, ExplicitInferenceRewritesInPlace) {
  TempDir tmp;
  CognitiveConfig config = CognitiveConfig::defaults();
  // With this on, the turn could continue with the stored copy, as in the repeated-turn test, and
  // there would be no second memory to compare. Store-time inference is off so that the pair is
  // left to the explicit pass.
  config.paraphrase_dedup = false;
  config.write_inference_on_store = false;
  auto db = open_db(tmp.path(), config);
  // A stored copy of the coming turn's text: the explicit pass proposes
  // treating one as a duplicate of the other.
  const MemoryId copy = remember(*db, "User: same words here\nAssistant: ");
  context::DeltaTracker delta;
  auto r = db->process_turn(turn_of("same words here"), delta);
  ASSERT_TRUE(r.has_value());
  EXPECT_GE(r->inference_actions, 1u);
  bool derived = false;
  {
    auto g = db->graph().read_graph();
    // Either memory may be taken as the duplicate of the other, so the edge is looked for in both
    // directions.
    for (const MemoryId& from : {copy, *r->episodic_id}) {
      for (const auto& [to, e] : g->outgoing(from)) derived |= e.edge_type == EdgeType::Derived;
    }
  }
  EXPECT_TRUE(derived);
  // Whatever the pass changed, each memory that remains has one record and no leftover copy.
  for (const MemoryId& id : db->memory_ids()) EXPECT_EQ(pages_holding(*db, id), 1u);
}

TEST(ProcessTurn, MaintenanceOnTheCallersTurnNumber) {
  TempDir tmp;
  CognitiveConfig config = CognitiveConfig::defaults();
  config.enrichment_auto_trigger = true;
  config.enrichment_interval_turns = 50;
  auto db = open_db(tmp.path(), config);
  MemoryNode faded = MemoryNode::create(AgentId::nil(), MemoryType::Episodic, "faded", {});
  // Both timestamps lie 31 days back, so neither makes the memory look recent. It has no vector,
  // which keeps it out of vector search during the turns.
  faded.created_at = util::now_micros() - 31 * kDay;
  faded.accessed_at = faded.created_at;
  faded.salience = 0.5f;
  ASSERT_TRUE(db->store(faded).has_value());
  context::DeltaTracker delta;
  // Sets the start of the interval: with 50 turns between runs, the next one is due at turn 110.
  db->mark_enrichment_complete(60);
  // Neither number triggers the clean-up: 0 is a multiple of 100 but must not count as one, and 99
  // is one short. Turn 0 also lies before the last enrichment at 60, where an unsigned difference
  // would wrap to a huge number, yet nothing may be pending.
  for (uint64_t turn : {0ull, 99ull}) {
    auto r = db->process_turn(turn_of("hello " + std::to_string(turn), "", turn), delta);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->enrichment_pending) << turn;
    EXPECT_TRUE(db->get_memory(faded.id).has_value()) << turn;
  }
  auto r = db->process_turn(turn_of("hello again", "", 100), delta);
  ASSERT_TRUE(r.has_value());
  // Turn 100 runs the maintenance, and the faded memory is gone.
  EXPECT_FALSE(db->get_memory(faded.id).has_value());
  EXPECT_FALSE(r->enrichment_pending);  // 40 turns since the last run
  r = db->process_turn(turn_of("hello once more", "", 110), delta);
  ASSERT_TRUE(r.has_value());
  // 110 - 60 = 50 reaches the interval exactly, so the bound is inclusive.
  EXPECT_TRUE(r->enrichment_pending);
  // Being pending does not move the mark; it stays at 60 until mark_enrichment_complete is called
  // again.
  EXPECT_EQ(db->last_enrichment_turn(), 60u);
}

TEST(ProcessTurn, ConcurrentTurns) {
  TempDir tmp;
  auto db = open_db(tmp.path());
  remember(*db, "The service uses Redis caches", {"scope:always"});
#ifdef ZORVA_SANITIZED
  // Sanitizers slow the code down considerably, so those builds run fewer turns.
  constexpr int kTurns = 15;
#else
  constexpr int kTurns = 60;
#endif
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // One tracker per thread: each thread plays its own conversation, and only the database is
      // shared.
      context::DeltaTracker delta;
      for (int i = 0; i < kTurns; ++i) {
        // Every message is distinct through its thread and turn numbers. The odd threads
        // contradict the standing rule, so alerts are raised while other turns run. Turn numbers
        // go up to 60 and stay below the clean-up at 100.
        auto r = db->process_turn(
            turn_of("thread " + std::to_string(t) + " asks about deploy " + std::to_string(i),
                    t % 2 ? "the service never uses Redis" : "fine", i + 1),
            delta);
        if (!r.has_value()) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Allows for up to ten turns without a tagged memory of their own, since the texts are very
  // alike: of 4 * 60 = 240 turns at least 230 must be found, or 50 of 60 in a sanitized build.
  EXPECT_GE(db->index_manager().bitmap().query_tag("turn").size(), 4u * kTurns - 10);
}

}  // namespace
}  // namespace zorvadb
