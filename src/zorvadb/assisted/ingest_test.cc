/*
 * Checks how conversation text and extracted dictionaries become stored memories, tags, embedding
 * texts and graph edges. The first tests call the pure helpers for turn lines, category maps,
 * context tags and date tags on literal input. The OnEngine tests then go through store_extracted
 * or store_ingestion on a real engine, and read nodes and outgoing edges back by the returned ids.
 * Since those ids are the handle for every later check, the order in which a call lists them is
 * part of what is tested. Expected embeddings are computed with the same embedder the store call
 * used, so comparing vectors shows which text was embedded.
 */
#include "zorvadb/assisted/ingest.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "zorvadb/assisted/embedder.h"
#include "zorvadb/assisted/test_util.h"
#include "zorvadb/embedding/hash_provider.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/extraction/pipeline.h"
#include "zorvadb/graph/manager.h"
#include "zorvadb/testing/fault_env.h"

namespace zorvadb::assisted {
namespace {

using extraction::ExtractedEntity;
using extraction::ExtractedMemory;

// ---- turn lines -------------------------------------------------------------

TEST(TurnLines, PrefixesLengthsAndLineEnds) {
  // The lines vary one thing at a time: length around the 16-byte minimum, the case of the prefix,
  // blanks around it, and LF against CRLF ends. "User" and "assistant" both pass, so the first
  // letter may have either case, while the fully capital forms are refused. The last line has no
  // newline and no speaker, so it must add nothing.
  const std::string conversation =
      "User: fifteen bytes ok\n"             // rest 17 bytes
      "User: exactly15bytes!!\n"             // rest "exactly15bytes!!" is 16
      "user: fifteen_bytes_x\n"              // 15 bytes: skipped
      "  Assistant:   sixteen bytes here  \r\n"
      "assistant: a long reply that goes on and on\r\n"
      "ASSISTANT: a long reply in capitals is no turn\n"
      "USER: shouting is no turn line either\n"
      "System: not a speaker we keep at all\n"
      "User:\n"
      "Assistant:\n"
      "Narration between the turns";
  // The kept text is trimmed at both ends and loses its carriage return: "  Assistant:   sixteen
  // bytes here  \r\n" leaves the 18 bytes "sixteen bytes here". The flag is true for a user line
  // and false for an assistant line, and turn_tags turns it into the second tag.
  const std::vector<TurnLine> want = {
      {"fifteen bytes ok", true},
      {"exactly15bytes!!", true},
      {"sixteen bytes here", false},
      {"a long reply that goes on and on", false},
  };
  // "fifteen bytes ok" is 16 bytes; "fifteen_bytes_x" is 15.
  ASSERT_EQ(std::string("fifteen_bytes_x").size(), 15u);
  EXPECT_EQ(turn_lines(conversation), want);
  EXPECT_EQ(turn_tags(want[0]), (std::vector<std::string>{"turn", "turn:user"}));
  EXPECT_EQ(turn_tags(want[2]), (std::vector<std::string>{"turn", "turn:assistant"}));
}

TEST(TurnLines, NoSpeakerLinesGiveNone) {
  // Empty input and text without a speaker prefix both give an empty list, not one unlabelled
  // turn.
  EXPECT_TRUE(turn_lines("").empty());
  EXPECT_TRUE(turn_lines("just some notes\nwith no speakers at all").empty());
}

// ---- categories and context tags ------------------------------------------

ExtractedEntity entity(std::string name, std::map<std::string, std::string> attrs) {
  // The type is fixed at "thing" because the category tests look at nothing but the name and the
  // attributes.
  return ExtractedEntity{std::move(name), "thing", std::move(attrs)};
}

// Keys are lower-cased names, so "Ada" and "ADA" share one entry and the later "family" replaces
// "friend" instead of joining it. Values are split at commas, trimmed, lower-cased and have
// underscores turned into blanks. Empty pieces vanish: " Family ,, " leaves one piece, and " , "
// leaves none, so "Blank" gets no entry, just like "None", which has no category.
TEST(CategoryMap, PiecesAndTheLaterEntityWins) {
  const std::vector<ExtractedEntity> entities = {
      entity("Saw", {{"category", "Work_Tools, work tools"}}),
      entity("Kite", {{"category", "hobby"}}),
      entity("Ada", {{"category", "friend"}}),
      entity("ADA", {{"category", " Family ,, "}}),
      entity("Blank", {{"category", " , "}}),
      entity("None", {{"colour", "red"}}),
  };
  const CategoryMap map = category_map(entities);
  // Repeats within one value are kept here: "Work_Tools" and "work tools" normalise to the same
  // piece and stay as two. They are merged later, when the embedding text is built.
  const CategoryMap want = {
      {"saw", {"work tools", "work tools"}},
      {"kite", {"hobby"}},
      {"ada", {"family"}},
  };
  EXPECT_EQ(map, want);

  ExtractedMemory m;
  m.content = "Sawing kites";
  m.entities = {"SAW", "kite", "nobody"};
  // Names keep their own spelling and order in the entities part, while lookup in the map ignores
  // case. The context part is a sorted set: saw gives "work tools" twice and kite gives "hobby",
  // which come out as "hobby, work tools". "nobody" has no entry and adds nothing to it.
  EXPECT_EQ(embedding_text(m, map),
            "Sawing kites [entities: SAW, kite, nobody] [context: hobby, work tools]");
  m.entities = {"nobody"};
  // Without a single category found, the context part is left out altogether rather than written
  // empty.
  EXPECT_EQ(embedding_text(m, map), "Sawing kites [entities: nobody]");
  // An empty map must leave the text equal to the memory's own key, so memories without categories
  // embed the same way on both paths.
  EXPECT_EQ(embedding_text(m, CategoryMap{}), m.embedding_key());
}

TEST(ContextTags, LowerCasedBlanksJoinedAddedOnce) {
  // "context:already" is there beforehand so that the later "Already" meets an existing tag and is
  // dropped. "project alpha" likewise repeats the tag that "Project Alpha" has just added.
  // Existing tags keep their place and new ones follow in input order.
  std::vector<std::string> tags = {"work", "context:already"};
  const std::vector<std::string> context = {"Project Alpha", "project alpha", "Already", "Ünïcode X"};
  // Lower-casing goes beyond ASCII: "Ünïcode X" becomes "context:ünïcode_x".
  add_context_tags(tags, context);
  EXPECT_EQ(tags, (std::vector<std::string>{"work", "context:already", "context:project_alpha",
                                            "context:ünïcode_x"}));
}

// ---- date tags --------------------------------------------------------------

TEST(DateTags, Table) {
  // Wanted values are microseconds since 1970 at midnight UTC. For instance 2024/03/01 is
  // 1709251200 seconds, and 2024/3/5 lies four days, or 345600 seconds, later. Days outside the
  // month are counted on from its first day: day 40 of January is 39 days after 1704067200, which
  // is 9 February. The year 300000 gives a value above the signed 64-bit maximum that still fits
  // the unsigned one, and the entries with extreme 64-bit numbers must end in nullopt rather than
  // wrap round.
  struct Case {
    std::string text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"2024/03/01", 1709251200000000},
      {"2024/3/5 (Tue)", 1709596800000000},
      {"2024/3/5(Tue)", 1709596800000000},
      {"2024/03/01/extra", 1709251200000000},
      {"2024/13/01", 1704067200000000},  // month 13 counts as January
      {"2024/0/01", 1704067200000000},
      {"2024/03/0", 1709164800000000},   // the last day of February
      {"2024/01/40", 1707436800000000},  // runs on into February
      {"1970/01/01", 0},
      {"+2024/+03/+01", 1709251200000000},
      {"2024/03/ ", 1709251200000000},  // no word: day 1
      {"300000/01/01", 9404918380800000000u},
      {"1969/12/31", std::nullopt},  // before the epoch
      {"600000/01/01", std::nullopt},  // past the microsecond clock
      {"9223372036854775807/12/9223372036854775807", std::nullopt},
      {"-9223372036854775808/1/1", std::nullopt},
      {"2024-03-01", std::nullopt},
      {"2024/03", std::nullopt},
      {" 2024/03/01", std::nullopt},  // year and month are not trimmed
      {"2024/march/01", std::nullopt},
      {"2024/03/(Tue)", std::nullopt},
      {"someday", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(date_tag_micros(c.text), c.want) << c.text;
  }
}

// ---- on a real engine -------------------------------------------------------

class OnEngine : public testutil::HashEngineTest {
 protected:

  // EXPECT is used because gtest's ASSERT macros need a function returning void. A failed store
  // therefore yields an empty list, and callers assert the size before they index into it.
  std::vector<MemoryId> store(std::vector<ParsedMemory> memories) {
    auto ids = store_extracted(*db_, *embedder_, agent_, std::move(memories), false);
    EXPECT_TRUE(ids.has_value()) << ids.error();
    return ids.value_or(std::vector<MemoryId>{});
  }

  // The id must name a stored memory, since the lookup result is dereferenced without a check.
  MemoryNode get(const MemoryId& id) { return *db_->get_memory(id); }

  // Outgoing edges of a memory: (target, type, label).
  std::vector<std::tuple<MemoryId, EdgeType, std::optional<std::string>>> out_edges(
      const MemoryId& id) {
    // Edges are copied into plain tuples while graph is in scope, so the result can be compared
    // after it is gone. Their order is the one the graph gives, so a test with several edges may
    // have to sort them first.
    std::vector<std::tuple<MemoryId, EdgeType, std::optional<std::string>>> edges;
    auto graph = db_->graph().read_graph();
    for (const auto& [target, e] : graph->outgoing(id)) {
      edges.emplace_back(target, e.edge_type, e.label);
    }
    return edges;
  }

  // gtest builds a new fixture object for each test, so each test stores under its own agent.
  AgentId agent_ = AgentId::generate();
};

// The key is copied from content before content is moved away; swapping these lines would leave
// the key with a moved-from string.
ParsedMemory plain(std::string content) {
  ParsedMemory m;
  m.embedding_key = content;
  m.content = std::move(content);
  return m;
}

// An entity dictionary shaped as extract returns it.
ParsedMemory entity_dict(std::string name, std::optional<std::string> type,
                         std::map<std::string, std::string> attrs) {
  // name and type are moved into the entity fields last because the content, key and tags above
  // still read them. Without a type the content says "thing" but no entity_type tag is written, so
  // a missing type stays distinguishable from a given one.
  ParsedMemory m;
  m.content = name + " is a " + type.value_or("thing");
  m.embedding_key = name;
  m.memory_type = "entity";
  if (type) m.tags.push_back("entity_type:" + *type);
  m.tags.push_back("entity_name:" + name);
  m.confidence = 0.85f;
  m.entity_name = std::move(name);
  m.entity_type = std::move(type);
  m.entity_attributes = std::move(attrs);
  return m;
}

// Absent keys and values of another type come back as distinct markers, so a failed comparison
// shows which of the two happened.
std::string text_attr(const MemoryNode& m, const std::string& key) {
  auto it = m.attributes.find(key);
  if (it == m.attributes.end()) return "<absent>";
  const std::string* s = std::get_if<std::string>(&it->second.value);
  return s ? *s : "<not text>";
}

// Four memories differ in how their creation time is decided. An explicit created_at of 42 beats a
// date tag, the first of two date tags beats the second, and a tag before 1970 is ignored without
// failing the call.
TEST_F(OnEngine, PlainDictionaryValues) {
  ParsedMemory m = plain("The boat is blue");
  m.context = {"Sea Life"};
  m.tags = {"boat"};
  ParsedMemory dated = plain("Trip on the first");
  dated.tags = {"date:2024/03/01", "date:2023/01/01"};
  ParsedMemory explicit_time = plain("Given a time");
  explicit_time.tags = {"date:2024/03/01"};
  explicit_time.created_at = 42;
  ParsedMemory bad_date = plain("Unreadable date");
  bad_date.tags = {"date:1969/12/31"};
  const std::vector<MemoryId> ids = store({m, dated, explicit_time, bad_date});
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(db_->memory_count(), 4u);

  // Tags given by the caller stay in front and the context tag is appended: "Sea Life" becomes
  // "context:sea_life" after "boat".
  const MemoryNode first = get(ids[0]);
  // The default "semantic" is no category of the extraction prompt.
  EXPECT_EQ(first.memory_type, extraction::map_extraction_type_to_memory_type("semantic"));
  EXPECT_EQ(first.memory_type, MemoryType::Episodic);
  EXPECT_EQ(first.confidence, 0.5f);
  EXPECT_EQ(first.salience, 0.5f);
  EXPECT_EQ(first.agent_id, agent_);
  EXPECT_EQ(first.tags, (std::vector<std::string>{"boat", "context:sea_life"}));
  // The vector comes from the embedding key alone; tags and context do not enter the embedded text
  // of this memory.
  EXPECT_EQ(first.embedding, *embedder_->embed("The boat is blue"));
  // The date sets the access time as well as the creation time, so a back-dated memory does not
  // look freshly used.
  EXPECT_EQ(get(ids[1]).created_at, 1709251200000000u);
  EXPECT_EQ(get(ids[1]).accessed_at, 1709251200000000u);
  EXPECT_EQ(get(ids[2]).created_at, 42u);
  const MemoryNode untouched = get(ids[3]);
  EXPECT_GT(untouched.created_at, 1709251200000000u);  // left at the time of creation
}

TEST_F(OnEngine, EmptyListStoresNothing) {
  EXPECT_TRUE(store({}).empty());
  EXPECT_EQ(db_->memory_count(), 0u);
}

TEST_F(OnEngine, EntityReusedAcrossCallsAndListedFirst) {
  // With nothing to reuse, ids follow the input order, so the entity is second here.
  const std::vector<MemoryId> first =
      store({plain("Talvi sails on weekends"), entity_dict("Talvi", "person", {{"relationship", "friend"}})});
  ASSERT_EQ(first.size(), 2u);
  const MemoryId talvi = first[1];
  EXPECT_EQ(text_attr(get(talvi), "entity_name"), "Talvi");
  EXPECT_EQ(text_attr(get(talvi), "entity_type"), "person");

  // Name and type match whatever their case: "TALVI" with "Person" finds "Talvi" with "person".
  // The dictionary's attributes are merged into the stored node, replacing "friend" and adding the
  // age, while the stored spelling of the name stays.
  const std::vector<MemoryId> second = store(
      {plain("talvi bought a new boat"),
       entity_dict("TALVI", "Person", {{"relationship", "best friend"}, {"age", "30"}})});
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0], talvi);  // reused, listed before the new memory
  // Two memories from the first call and one from the second; the reused entity adds none.
  EXPECT_EQ(db_->memory_count(), 3u);
  const MemoryNode merged = get(talvi);
  EXPECT_EQ(text_attr(merged, "relationship"), "best friend");
  EXPECT_EQ(text_attr(merged, "age"), "30");
  EXPECT_EQ(text_attr(merged, "entity_name"), "Talvi");
  // The new memory mentions the reused entity.
  auto edges = out_edges(second[1]);
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(std::get<0>(edges[0]), talvi);
  EXPECT_EQ(std::get<1>(edges[0]), EdgeType::PartOf);
  // The edge label is the entity's relationship, here the value sent with the second call and not
  // the stored "friend".
  EXPECT_EQ(std::get<2>(edges[0]), "best friend");
}

// Reuse finds entities stored by earlier calls, not ones from the same list, so equal dictionaries
// sent together become two nodes with different ids.
TEST_F(OnEngine, SameEntityTwiceInOneCallMakesTwo) {
  const std::vector<MemoryId> ids =
      store({entity_dict("Talvi", "person", {}), entity_dict("Talvi", "person", {})});
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(db_->memory_count(), 2u);
}

// A name of several words matches in full or by its trailing words, as long as at least two
// remain. "Lisa Berg" therefore reaches "Anna Lisa Berg", while "Berg" or "Dorren" alone reaches
// nobody. A match also copies the entity's categories to the memory as context tags.
TEST_F(OnEngine, MentionLinksAnyCaseTrailingWordsAndCategoryTags) {
  const std::vector<MemoryId> ids = store({
      plain("I met IVKA DORREN at the harbour"),
      plain("ivka dorren called twice"),
      plain("Dorren alone is not enough"),
      plain("Lisa Berg brought cake"),
      plain("Berg alone is not enough"),
      entity_dict("Ivka Dorren", "person", {{"category", "Work Friends, sailing"}}),
      entity_dict("Anna Lisa Berg", "person", {}),
  });
  ASSERT_EQ(ids.size(), 7u);
  const MemoryId ivka = ids[5], anna = ids[6];
  for (size_t i : {0, 1}) {
    auto edges = out_edges(ids[i]);
    ASSERT_EQ(edges.size(), 1u) << i;  // one edge however many variants match
    EXPECT_EQ(std::get<0>(edges[0]), ivka);
    EXPECT_EQ(std::get<1>(edges[0]), EdgeType::PartOf);
    // The entity carries no relationship attribute, so the edge has no label at all, which differs
    // from an empty one.
    EXPECT_EQ(std::get<2>(edges[0]), std::nullopt);
    EXPECT_EQ(get(ids[i]).tags,
              (std::vector<std::string>{"context:work_friends", "context:sailing"}));
  }
  EXPECT_TRUE(out_edges(ids[2]).empty());
  auto berg = out_edges(ids[3]);
  ASSERT_EQ(berg.size(), 1u);
  EXPECT_EQ(std::get<0>(berg[0]), anna);
  EXPECT_TRUE(out_edges(ids[4]).empty());
  // Entity memories are never linked as mentions.
  EXPECT_TRUE(out_edges(ivka).empty());
}

// Entities sharing a category are joined pairwise, each edge running from the earlier to the later
// one in the list. Tools holds Saw, Drill and Hammer and gives three edges; garden holds Drill and
// Rose and gives one.
TEST_F(OnEngine, CategoryClique) {
  const std::vector<MemoryId> ids = store({
      entity_dict("Saw", "item", {{"category", "Tools"}}),
      entity_dict("Drill", "item", {{"category", "garden, tools"}}),
      entity_dict("Hammer", "item", {{"category", " tools ,"}}),
      entity_dict("Rose", "item", {{"category", "garden"}}),
  });
  ASSERT_EQ(ids.size(), 4u);
  using Edge = std::tuple<MemoryId, EdgeType, std::optional<std::string>>;
  const std::string tools = "same_category:tools", garden = "same_category:garden";
  EXPECT_EQ(out_edges(ids[0]), (std::vector<Edge>{{ids[1], EdgeType::Related, tools},
                                                  {ids[2], EdgeType::Related, tools}}));
  // Drill has edges from two categories, whose relative order is not part of the check, so they
  // are sorted by label: garden comes before tools.
  auto drill = out_edges(ids[1]);
  std::sort(drill.begin(), drill.end(),
            [](const Edge& a, const Edge& b) { return std::get<2>(a) < std::get<2>(b); });
  EXPECT_EQ(drill, (std::vector<Edge>{{ids[3], EdgeType::Related, garden},
                                      {ids[2], EdgeType::Related, tools}}));
  // Hammer is the last of its only category, so it receives edges but starts none.
  EXPECT_TRUE(out_edges(ids[2]).empty());
}

TEST_F(OnEngine, EntityWithoutTypeIsKeyedUnknownAndUnlinkedWhenNew) {
  const std::vector<MemoryId> ids = store({plain("Mira waved"), entity_dict("Mira", std::nullopt, {})});
  ASSERT_EQ(ids.size(), 2u);
  // A typeless entity that is new in this call gets no mention edge, though "Mira" stands in the
  // text.
  EXPECT_TRUE(out_edges(ids[0]).empty());
  // A stored entity typed "unknown" is what a typeless dictionary finds.
  ParsedMemory typed = entity_dict("Nox", "unknown", {});
  const std::vector<MemoryId> first = store({typed});
  const std::vector<MemoryId> again =
      store({plain("Nox again"), entity_dict("nox", std::nullopt, {{"k", "v"}})});
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0], first[0]);
  EXPECT_EQ(text_attr(get(first[0]), "k"), "v");
  // Reused, it is linked (with an empty type).
  ASSERT_EQ(out_edges(again[1]).size(), 1u);
}

// An empty string occurs in any text, so an empty name must be kept out of the matching or both
// memories would be linked to it.
TEST_F(OnEngine, EmptyEntityNameLinksNothing) {
  const std::vector<MemoryId> ids = store({plain("Some memory"), plain("Another memory"),
                                           entity_dict("", "person", {})});
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_TRUE(out_edges(ids[0]).empty());
  EXPECT_TRUE(out_edges(ids[1]).empty());
}

TEST_F(OnEngine, CategorySuffixOnEntityKeys) {
  // Embedded text of an entity gets its categories once; a key that already
  // carries them is left alone.
  ParsedMemory a = entity_dict("Saw", "item", {{"category", "Work_Tools, garden"}});
  ParsedMemory b = entity_dict("Drill", "item", {{"category", "tools"}});
  b.embedding_key = "Drill (item) [categories: tools]";
  const std::vector<MemoryId> ids = store({a, b});
  // The suffix lists normalised categories in the order written, "work tools" before "garden",
  // unlike the sorted context part of embedding_text.
  EXPECT_EQ(get(ids[0]).embedding, *embedder_->embed("Saw [categories: work tools, garden]"));
  EXPECT_EQ(get(ids[1]).embedding, *embedder_->embed("Drill (item) [categories: tools]"));
}

// Ids come out with the extracted memories first and the turns after them, one id per input even
// when a turn repeats. The list thus has three entries for two distinct nodes, and a caller must
// not take its length as the number of new memories.
TEST_F(OnEngine, IngestListsARepeatUnderTheStoredId) {
  Extraction ex;
  ExtractedMemory m;
  m.content = "The user prefers dark roast coffee";
  m.memory_type = "preference";
  m.confidence = 0.9f;
  m.context = {"Daily Habits"};
  ex.accepted = {m};
  ex.rejected_low_quality = 2;
  ex.turns = {{"I always drink my coffee black", true}, {"I always drink my coffee black", true}};
  auto result = store_ingestion(*db_, *embedder_, ex, agent_.to_string(), false);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->rejected_low_quality, 2u);
  ASSERT_EQ(result->stored_ids.size(), 3u);
  EXPECT_EQ(result->stored_ids[2], result->stored_ids[1]);  // the repeat names the first
  for (const MemoryId& id : result->stored_ids) EXPECT_TRUE(db_->get_memory(id).has_value());
  const MemoryNode pref = get(result->stored_ids[0]);
  // "preference" maps to Semantic, whereas the plain default "semantic" ends up Episodic.
  EXPECT_EQ(pref.memory_type, MemoryType::Semantic);
  EXPECT_EQ(pref.tags, (std::vector<std::string>{"context:daily_habits"}));
  // Salience is taken from the extraction's confidence of 0.9; turns have fixed values instead,
  // 0.75 for salience and 0.8 for confidence.
  EXPECT_EQ(pref.salience, 0.9f);
  const MemoryNode turn = get(result->stored_ids[1]);
  EXPECT_EQ(turn.memory_type, MemoryType::Episodic);
  EXPECT_EQ(turn.tags, (std::vector<std::string>{"turn", "turn:user"}));
  EXPECT_EQ(turn.salience, 0.75f);
  EXPECT_EQ(turn.confidence, 0.8f);
  EXPECT_EQ(turn.agent_id, agent_);

  // The agent id arrives as text, and one that does not parse is returned as an error value, not
  // thrown.
  auto bad = store_ingestion(*db_, *embedder_, ex, std::string("not-a-uuid"), false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("invalid UUID: ")) << bad.error();
}

}  // namespace
}  // namespace zorvadb::assisted
