// Unicode text helpers over ICU, for UTF-8 strings.
//
// Character classes follow the Unicode properties: White_Space, Alphabetic,
// and Numeric (general categories Nd, Nl, No). Lower-casing uses the full
// (possibly multi-character) mappings with the final-sigma rule, language
// independent. ASCII takes a fast path everywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorvadb::util {

bool is_white_space(char32_t c);
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
inline bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

bool is_valid_utf8(std::string_view s);

// Decodes the character starting at s[*pos] and advances *pos past it.
// Precondition: s is valid UTF-8 and *pos < s.size() is a boundary.
char32_t next_char(std::string_view s, size_t* pos);
void append_utf8(std::string* out, char32_t c);

// True when i == 0, i == s.size(), or s[i] does not continue a character.
inline bool is_char_boundary(std::string_view s, size_t i) {
  if (i == 0 || i >= s.size()) return i <= s.size();
  return (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// The text of bytes written in charset (an IANA name or alias such as
// "ISO-8859-1", "windows-1252", "utf-8", in any letter case), as UTF-8.
// Bytes that are not valid in the charset become U+FFFD each sequence, so
// the result is always valid UTF-8. An empty or unknown charset name reads
// the bytes as UTF-8. Valid UTF-8 read as UTF-8 is returned unchanged.
std::string decode_to_utf8(std::string_view bytes, std::string_view charset);

// Full lower-case mapping of a valid UTF-8 text.
std::string to_lower(std::string_view s);

// The runs of non-White_Space characters, in order.
std::vector<std::string_view> split_whitespace(std::string_view s);

}  // namespace zorvadb::util
