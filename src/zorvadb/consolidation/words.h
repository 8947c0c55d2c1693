// Byte-level word and sentence helpers shared by the consolidation modules.
//
// Texts are expected to be UTF-8 (every stored record is), but nothing here
// reads past a text's end or splits a character when they are not: a byte
// that does not start a well-formed sequence counts as one character that
// is not white space.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorvadb::consolidation {

// Length of the well-formed UTF-8 sequence at s[pos] (pos < s.size()), or 0.
size_t utf8_sequence_length(std::string_view s, size_t pos);

// s without leading and trailing Unicode White_Space.
std::string_view trim_white_space(std::string_view s);

// The maximal runs of characters that are not Unicode White_Space.
std::vector<std::string_view> split_words(std::string_view s);

// The pieces of s between the '.' bytes (the text after the last '.' is a
// piece too), each trimmed of white space; empty pieces are left out.
std::vector<std::string_view> split_sentences(std::string_view s);

}  // namespace zorvadb::consolidation
