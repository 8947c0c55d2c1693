/*
 * Passes query text through lexer, parser and planner in turn, returning at once when a stage
 * fails.
 */
#include "zorvadb/query/zql.h"

namespace zorvadb::query {

Result<QueryPlan> Zql::parse(std::string_view text) {
  ZORVA_ASSIGN_OR_RETURN(std::vector<Token> tokens, lexer::tokenize(text));
  Parser parser(std::move(tokens));
  ZORVA_ASSIGN_OR_RETURN(Statement statement, parser.parse());
  return planner::plan(statement);
}

}  // namespace zorvadb::query
