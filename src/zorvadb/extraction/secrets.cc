/*
 * Replaces configured credentials in a text with a fixed marker. The constructor collects the
 * strings to look for, namely the API key in several encodings plus the user info and query of the
 * API URL, and prepares them for searching. redact then scans a text once from left to right and
 * relies on that preparation: no empty strings, longest first, and a table of first bytes that
 * matches the list.
 */
#include "zorvadb/extraction/secrets.h"

#include <algorithm>

#include "zorvadb/util/json_writer.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb::extraction {

namespace {

// The JSON string form without its quotes.
std::string json_escaped(std::string_view s) {
  std::string out;
  util::append_json_string(&out, s);
  return out.substr(1, out.size() - 2);
}

// The JSON form with every character outside ASCII as \uXXXX (surrogate
// pairs above U+FFFF); empty for text that is not UTF-8.
std::string json_ascii_escaped(std::string_view s) {
  // The empty result drops out later, when the constructor erases empty needles.
  if (!util::is_valid_utf8(s)) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  auto unit = [](std::string* out, uint32_t u) {
    out->append("\\u");
    for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kHex[(u >> shift) & 0xF]);
  };
  std::string out;
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t start = pos;
    const char32_t c = util::next_char(s, &pos);
    if (c < 0x80) {
      out += json_escaped(s.substr(start, pos - start));
    } else if (c <= 0xFFFF) {
      unit(&out, c);
    } else {
      const uint32_t v = c - 0x10000;
      unit(&out, 0xD800 + (v >> 10));
      unit(&out, 0xDC00 + (v & 0x3FF));
    }
  }
  return out;
}

// The points on which URL encoders differ; the defaults give %2F for a slash and %20 for a space.
struct UrlStyle {
  bool lower_hex = false;
  bool keep_slash = false;
  bool space_as_plus = false;
};

std::string url_encoded(std::string_view s, UrlStyle style) {
  const char* hex = style.lower_hex ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    // char may be signed, and a negative value would index outside hex. Encoding goes byte by
    // byte, so é becomes %C3%A9.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || (style.keep_slash && c == '/')) {
      out.push_back(ch);
    } else if (style.space_as_plus && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

// The user info ("user:password" before '@') and the query (after '?',
// before '#') of a URL; empty when absent.
std::pair<std::string_view, std::string_view> url_secrets(std::string_view url) {
  const size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the user info, so a password may contain one: "u:p@ss@host" gives "u:p@ss".
  const size_t at = authority.rfind('@');
  const std::string_view user_info =
      at == std::string_view::npos ? std::string_view() : authority.substr(0, at);
  std::string_view query;
  if (const size_t q = url.find('?'); q != std::string_view::npos) {
    query = url.substr(q + 1);
    query = query.substr(0, query.find('#'));
  }
  // Both views point into url; the constructor copies them into needles_.
  return {user_info, query};
}

}  // namespace

SecretRedactor::SecretRedactor(const ExtractionConfig& config) {
  if (config.api_key && !config.api_key->empty()) {
    const std::string& key = *config.api_key;
    needles_ = {key,
                json_escaped(key),
                json_ascii_escaped(key),
                url_encoded(key, {}),
                url_encoded(key, {.lower_hex = true}),
                url_encoded(key, {.keep_slash = true}),
                url_encoded(key, {.space_as_plus = true})};
  }
  const auto [user_info, query] = url_secrets(config.api_url);
  needles_.emplace_back(user_info);
  needles_.emplace_back(query);
  // An empty needle would match at every position without moving redact forward, and n[0] below
  // needs a first byte.
  std::erase_if(needles_, [](const std::string& n) { return n.empty(); });
  // Longest first, so with "ab" and "abcd" the text "abcd" is replaced whole instead of leaving
  // "cd". The byte order among equal lengths puts duplicates side by side, as std::unique
  // requires.
  std::sort(needles_.begin(), needles_.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  needles_.erase(std::unique(needles_.begin(), needles_.end()), needles_.end());
  for (const std::string& n : needles_) first_bytes_[static_cast<unsigned char>(n[0])] = true;
}

std::string SecretRedactor::redact(std::string_view text) const {
  if (needles_.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < text.size()) {
    const auto first = static_cast<unsigned char>(text[i]);
    const std::string* hit = nullptr;
    if (first_bytes_[first]) {
      for (const std::string& n : needles_) {
        // Near the end substr returns fewer bytes, which cannot equal a longer needle.
        if (text.substr(i, n.size()) == n) {
          hit = &n;
          break;
        }
      }
    }
    if (hit == nullptr) {
      ++i;
      continue;
    }
    out.append(text.substr(run, i - run));
    out += kRedacted;
    // Scanning resumes after the match, so the inserted marker is never searched itself.
    i += hit->size();
    run = i;
  }
  // Copies the tail; when a match ends the text, run equals its size and this adds nothing.
  out.append(text.substr(run));
  return out;
}

}  // namespace zorvadb::extraction
