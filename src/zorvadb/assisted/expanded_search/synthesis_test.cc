/*
 * Checks the free functions of answer synthesis on small hand-made inputs, with no model, database
 * or pipeline involved. The cases follow the order in which synthesis uses them: choosing ids and
 * limits, building evidence, reading entities and placing the answer.
 */
#include "zorvadb/assisted/expanded_search/synthesis.h"

#include <gtest/gtest.h>

#include "zorvadb/assisted/test_util.h"

namespace zorvadb::assisted {
namespace {

using testutil::memory;
using testutil::text;

// ---- synthesis stages ------------------------------------------------------------

TEST(Synthesis, ListPutsSelectedFirst) {
  RankedList ranked;
  // Scores fall as 1/i, so list order is m1 to m30 and the selected ids should come out as m2,
  // m12, m25.
  for (int i = 1; i <= 30; ++i) ranked.emplace_back("m" + std::to_string(i), 1.0f / i);
  const std::vector<std::string> list = synthesis_list(ranked, {"m25", "m2", "m12"}, 20);
  // Three selected plus the top 20 make 23, less m2 and m12, which are in both.
  ASSERT_EQ(list.size(), 21u);
  EXPECT_EQ(std::vector<std::string>(list.begin(), list.begin() + 4),
            (std::vector<std::string>{"m2", "m12", "m25", "m1"}));
  EXPECT_EQ(list[4], "m3");
  EXPECT_EQ(list.back(), "m20");
  EXPECT_EQ(retrieval_top(30, false, false, false, false), 20u);
  // The temporal limit of 50 is capped by the 30 entries available.
  EXPECT_EQ(retrieval_top(30, true, false, false, false), 30u);
  EXPECT_EQ(retrieval_top(100, false, true, false, false), 40u);
  // Many sessions outrank the temporal flag, hence 40 and not 50.
  EXPECT_EQ(synthesis_budget(true, true, false, false), 40u);
  EXPECT_EQ(synthesis_budget(false, true, false, false), 50u);
  EXPECT_EQ(synthesis_budget(false, false, true, false), 35u);
  EXPECT_EQ(synthesis_budget(false, false, false, true), 25u);
  EXPECT_EQ(synthesis_budget(false, false, false, false), 20u);
}

TEST(Synthesis, EvidenceItemsDatesSortDedupAndLines) {
  MemoryNode tagged = memory("tagged", {"session:s1", "date:2023-05-10"});
  // A creation time on another day than the tag shows that the tag wins.
  tagged.created_at = 1'700'000'000'000'000;
  EXPECT_EQ(evidence_item(tagged), (EvidenceItem{"s1", "2023-05-10", "tagged"}));
  MemoryNode undated = memory("undated", {});
  undated.created_at = 0;
  EXPECT_EQ(evidence_item(undated), (EvidenceItem{"", "", "undated"}));
  MemoryNode created = memory("created", {});
  created.created_at = 1'709'596'800'000'000;  // 2024-03-05
  EXPECT_EQ(evidence_item(created).date, "2024-03-05");

  const std::vector<EvidenceItem> items = {
      {"a", "2024-01-02", "second day"}, {"a", "2024-01-01", "first day"}};
  EXPECT_EQ(prepare_evidence(items, true, 20, false)[0].content, "first day");
  EXPECT_EQ(prepare_evidence(items, false, 20, false)[0].content, "second day");

  const std::string long_text(120, 'x');
  const std::vector<EvidenceItem> copies = {
      {"", "", long_text}, {"", "", long_text + "yy"},  // same start, close length: dropped
      {"", "", "x"},  {"", "", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}};
  // Only the 122-character copy goes. The two short texts differ by far more than a tenth of the
  // longer length, so both stay.
  EXPECT_EQ(prepare_evidence(copies, false, 20, false).size(), 3u);
  EXPECT_EQ(prepare_evidence(copies, false, 1, false).size(), 1u);

  const std::vector<EvidenceItem> sessions = {{"s1", "2024-01-01", "a"},
                                              {"s1", "2024-01-01", "b"},
                                              {"s2", "2024-01-02", "c"},
                                              {"s1", "", "d"},
                                              {"", "", "e"}};
  // The fourth item returns to s1 but has no date, so it prints no header; headers use up numbers
  // 0 and 3.
  EXPECT_EQ(evidence_text(sessions),
            "[0] --- [Session: 2024-01-01] ---\n[1] [2024-01-01] a\n[2] [2024-01-01] b\n"
            "[3] --- [Session: 2024-01-02] ---\n[4] [2024-01-02] c\n[5] d\n[6] e");
  EXPECT_EQ(evidence_text({{"", "", "only"}}), "[0] only");
  EXPECT_EQ(evidence_text({}), "");
}

TEST(Synthesis, GraphEntitiesAndOwnership) {
  const GraphEntity owned = graph_entity(
      memory("e", {"entity_name:Bike"},
             {{"entity_name", text("Bike")}, {"entity_type", text("vehicle")},
              {"relationship", text("owns")}, {"colour", text("red")},
              {"category", text("transport")}, {"relationship_owner", text("user")},
              {"year", AttributeValue{int64_t{2020}}}}));
  // The integer year and the category are absent from type, while the owner is joined to the
  // relationship.
  EXPECT_EQ(owned, (GraphEntity{"Bike", "owns (user)", "vehicle, colour: red"}));
  EXPECT_TRUE(is_user_owned(owned));
  EXPECT_FALSE(is_user_owned({"Car", "wants to buy", ""}));
  EXPECT_TRUE(is_user_owned({"X", "unknown", ""}));
  EXPECT_TRUE(is_user_owned({"X", "Plays weekly", ""}));
  // Contains "owns" too, so this fails if the exclusions are not tested first.
  EXPECT_FALSE(is_user_owned({"X", "previously owns", ""}));
  EXPECT_FALSE(is_user_owned({"X", "friend", ""}));
  // The name is read from the attributes, so an entity_name tag alone leaves it empty.
  EXPECT_EQ(graph_entity(memory("e", {"entity_name:"})), (GraphEntity{"", "unknown", ""}));
}

TEST(Synthesis, AnswerGoesFirstOnce) {
  RankedList ranked = {{"a", 0.4f}, {"prev", 0.2f}, {"b", 0.1f}};
  // A skipped repeat is reported as the earlier answer already listed: it
  // moves to the front instead of appearing twice.
  put_answer_first(ranked, "prev");
  EXPECT_EQ(ranked, (RankedList{{"prev", 1.5f * 0.4f}, {"a", 0.4f}, {"b", 0.1f}}));
  put_answer_first(ranked, "new");
  // The raised score of "prev" is now the top, so 0.6 becomes 0.9.
  EXPECT_EQ(ranked[0], (std::pair<std::string, float>{"new", 1.5f * (1.5f * 0.4f)}));
  EXPECT_EQ(ranked.size(), 4u);
}

}  // namespace
}  // namespace zorvadb::assisted
