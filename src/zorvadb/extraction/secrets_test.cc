#include "zorvadb/extraction/secrets.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zorvadb::extraction {
namespace {

ExtractionConfig config_with(std::optional<std::string> key,
                             std::string url = "http://127.0.0.1:9/v1/chat/completions") {
  ExtractionConfig c;
  c.api_key = std::move(key);
  c.api_url = std::move(url);
  return c;
}

size_t count(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size()))
    ++n;
  return n;
}

// Each key as a service echoing a request would write it: as it is, inside a
// JSON string (written by hand as json.dumps and serde_json write it) and
// URL-encoded (Python's quote, quote(safe="") and quote_plus, and lower-case
// hex).
TEST(SecretRedactor, EveryFormOfEveryKeyIsReplaced) {
  struct Case {
    std::string key;
    std::vector<std::string> forms;
  } cases[] = {
      {"sk-7byt", {"sk-7byt"}},
      {"ab\"cd", {"ab\"cd", "ab\\\"cd", "ab%22cd", "ab%22cd"}},
      {"ab\\cd", {"ab\\cd", "ab\\\\cd", "ab%5Ccd", "ab%5ccd"}},
      {"50% off/x y", {"50% off/x y", "50%25%20off%2Fx%20y", "50%25%20off/x%20y",
                       "50%25+off%2Fx+y", "50%25%20off%2fx%20y"}},
      {"tab\there\x01", {"tab\there\x01", "tab\\there\\u0001", "tab%09here%01"}},
      {"clé-€-\xF0\x9F\x94\x91", {"clé-€-\xF0\x9F\x94\x91", "cl\\u00e9-\\u20ac-\\ud83d\\udd11",
                                  "cl%C3%A9-%E2%82%AC-%F0%9F%94%91"}},
      {std::string(300, 'k') + "\"", {std::string(300, 'k') + "\\\""}},
  };
  for (const Case& c : cases) {
    const SecretRedactor r(config_with(c.key));
    for (const std::string& form : c.forms) {
      const std::string text = fmt::format("before {} middle {}{} after", form, form, form);
      const std::string out = r.redact(text);
      EXPECT_EQ(out, "before [redacted] middle [redacted][redacted] after")
          << "key " << c.key << " form " << form;
    }
  }
}

TEST(SecretRedactor, UrlShowsItsHostButNotItsUserInfoOrQuery) {
  const std::string url = "https://user:pa55@chat.example.com:8443/v1/chat?api-key=q1&x=2#frag";
  const SecretRedactor r(config_with(std::nullopt, url));
  EXPECT_EQ(r.redact("Failed to connect to chat.example.com port 8443: refused"),
            "Failed to connect to chat.example.com port 8443: refused");
  EXPECT_EQ(r.redact(url), "https://[redacted]@chat.example.com:8443/v1/chat?[redacted]#frag");
  // No user info, no query: nothing of the URL is secret.
  const SecretRedactor plain(config_with(std::nullopt, "http://127.0.0.1:9/v1/chat/completions"));
  EXPECT_EQ(plain.redact("http://127.0.0.1:9/v1/chat/completions"),
            "http://127.0.0.1:9/v1/chat/completions");
}

TEST(SecretRedactor, ShortKeysToo) {
  // A one-byte key is found inside words as well: the text suffers, the key
  // never shows.
  const SecretRedactor one(config_with("e"));
  const std::string out = one.redact("key e here");
  EXPECT_EQ(out, "k[redacted]y [redacted] h[redacted]r[redacted]");
  // The replacement is not searched again although it holds the key.
  EXPECT_EQ(count(out, "[redacted]"), 4u);
  // An empty key, or none, redacts nothing.
  EXPECT_EQ(SecretRedactor(config_with("")).redact("any text"), "any text");
  EXPECT_EQ(SecretRedactor(config_with(std::nullopt)).redact("any text"), "any text");
  // A key that is a form of another key's prefix: the longest form wins.
  const SecretRedactor pct(config_with("%"));
  EXPECT_EQ(pct.redact("a%25b%c"), "a[redacted]b[redacted]c");
}

}  // namespace
}  // namespace zorvadb::extraction
