// ZQL, the query language of recall: query text in, one QueryPlan out.
//
//   RECALL memories WHERE tag = work AND created >= 1700000000000000 LIMIT 5
//   RELATE <uuid> -> <uuid> AS supports WITH strength = 0.8
//   FORGET <uuid>
//   CONSOLIDATE WHERE tag = notes
//   TRAVERSE <uuid> DEPTH 2 WHERE EDGE_TYPE = part_of
//
// Keywords are case-insensitive; every position in a message is a byte
// offset into the query text from 0; every failure is ZorvaError::Query.
#pragma once

#include <string_view>

#include "zorvadb/core/error.h"
#include "zorvadb/query/ast.h"
#include "zorvadb/query/lexer.h"
#include "zorvadb/query/parser.h"
#include "zorvadb/query/planner.h"

namespace zorvadb::query {

class Zql {
 public:
  // Tokenizes, parses and plans `text`; the first failure of the three
  // stages is returned unchanged. Holds no state; safe from any thread.
  static Result<QueryPlan> parse(std::string_view text);
};

}  // namespace zorvadb::query
