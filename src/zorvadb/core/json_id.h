// Ids inside JSON documents: a UUID string in any of the accepted forms.
// A text that is not one is refused with "UUID parsing failed: {}", located
// at the end of the value, the same wherever an id is read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "zorvadb/core/types.h"
#include "zorvadb/util/json_reader.h"
#include "zorvadb/util/result.h"

namespace zorvadb {

// text as an Id; `end` locates the error.
template <class Id>
Result<Id, util::JsonError> parse_json_id(std::string_view text, size_t end) {
  auto id = Id::from_str(text);
  if (!id.has_value()) {
    return Err(util::json::error_at(end, fmt::format("UUID parsing failed: {}", id.error())));
  }
  return *id;
}

// A string value as an Id.
template <class Id>
Result<Id, util::JsonError> decode_json_id(const util::JsonValue& v) {
  ZORVA_ASSIGN_OR_RETURN(std::string s, util::json::get_string(v));
  return parse_json_id<Id>(s, v.end);
}

}  // namespace zorvadb
