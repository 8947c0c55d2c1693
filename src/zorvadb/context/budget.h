// The token estimate that budgets a context: a cheap word count, since the
// exact tokenizer of the model that reads the context is not known here.
#pragma once

#include <cstdint>
#include <string_view>

namespace zorvadb::context {

// Words × 1.3, in f64, rounded up; a word is a maximal run of characters
// that are not Unicode White_Space. "" and all-blank texts are 0, one word
// 2, two 3, three 4, four 6, ten 13. Bytes that are not valid UTF-8 count as
// non-blank characters.
uint64_t estimate_tokens(std::string_view text);

}  // namespace zorvadb::context
