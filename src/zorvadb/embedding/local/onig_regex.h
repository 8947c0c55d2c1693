// Regex: a compiled Oniguruma pattern (UTF-8, Ruby syntax), searched for all
// non-overlapping matches. Kept apart from the tokenizer because
// oniguruma.h and ICU's headers both define UChar.
//
// Thread safety: a compiled pattern may be searched from several threads
// (each search has its own match region).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvadb/util/result.h"

namespace zorvadb::embedding::local {

class Regex {
 public:
  ~Regex();
  // "invalid regular expression `{pattern}`: {Oniguruma's text}".
  static Result<std::unique_ptr<Regex>, std::string> compile(std::string_view pattern);

  // Matches left to right as byte ranges; after an empty match the search
  // resumes one character further on. Precondition: s is valid UTF-8.
  Result<std::vector<std::pair<size_t, size_t>>, std::string> find_all(std::string_view s) const;

 private:
  Regex() = default;
  void* re_ = nullptr;  // regex_t*
};

}  // namespace zorvadb::embedding::local
