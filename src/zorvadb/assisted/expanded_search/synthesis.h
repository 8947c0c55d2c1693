// Answer synthesis, the last stage of the expanded search: which memories
// the synthesis model is shown (the re-ranker's selection first, then the
// top of the ranked list), the numbered and dated evidence text, the graph
// summary of owned entities for counting questions, and the stored answer
// put first in the returned list. The steps themselves are Pipeline
// members (pipeline.h) defined in the .cc; this header holds their pure
// parts.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "zorvadb/assisted/expanded_search/expanded_search.h"
#include "zorvadb/core/memory.h"

namespace zorvadb::assisted {

// The synthesis list: selected ids in list order, then the first top_n.
std::vector<std::string> synthesis_list(const RankedList& ranked,
                                        const std::set<std::string>& selected, size_t top_n);
size_t retrieval_top(size_t list_len, bool temporal, bool counting, bool recommendation, bool ku);
size_t synthesis_budget(bool multi_session, bool temporal, bool recommendation, bool ku);

struct EvidenceItem {
  std::string session;
  std::string date;
  std::string content;
  bool operator==(const EvidenceItem&) const = default;
};
EvidenceItem evidence_item(const MemoryNode& m);
// Date sort (when asked), near-duplicate removal, cut to budget.
std::vector<EvidenceItem> prepare_evidence(std::vector<EvidenceItem> items, bool sort_by_date,
                                           size_t budget, bool debug);
// The numbered evidence text, session lines included; empty without lines.
std::string evidence_text(const std::vector<EvidenceItem>& items);

struct GraphEntity {
  std::string name;
  std::string relationship;
  std::string type;
  bool operator==(const GraphEntity&) const = default;
};
// The entity of an entity memory (name empty when it has none).
GraphEntity graph_entity(const MemoryNode& m);
bool is_user_owned(const GraphEntity& e);

// Puts the answer's id first at 1.5 times the list's top score. When the
// store skipped it as a repeat, id is the earlier memory, which leaves its
// old place so it is listed once.
void put_answer_first(RankedList& ranked, const std::string& id);

}  // namespace zorvadb::assisted
