// SecretRedactor: keeps the secrets of one chat configuration out of the
// texts the system shows (error texts, log events, debug lines).
//
// The secrets are the API key and the user info and query string of the
// endpoint URL; the scheme, host, port and path are not secret, and a
// transport error names the endpoint it could not reach. Each secret that
// is not empty is replaced by "[redacted]" wherever it occurs, whatever its
// length, in every form a service echoing a request is likely to use:
//   - as it is;
//   - JSON-escaped: '"' and '\' behind a backslash, controls as \n, \t, ...
//     or \u00XX, and also with everything outside ASCII as \uXXXX (UTF-16,
//     lower-case hex: what Python's json.dumps writes by default);
//   - URL-encoded: every byte outside A-Z a-z 0-9 - . _ ~ as %XX, in
//     upper- and lower-case hex, and the variants of Python's quote ('/'
//     kept) and of HTML forms (a space as '+').
// A very short key (one or two characters) also matches inside ordinary
// words and mangles the text around it: that is the price of never showing
// a key, whatever its length.
//
// The text is scanned once: a replacement is never searched again, so
// "[redacted]" itself is never cut up by a key that occurs in it.
//
// Thread safety: immutable after construction.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "zorvadb/extraction/config.h"

namespace zorvadb::extraction {

inline constexpr std::string_view kRedacted = "[redacted]";

class SecretRedactor {
 public:
  explicit SecretRedactor(const ExtractionConfig& config);

  // text with every form of every secret replaced.
  std::string redact(std::string_view text) const;

 private:
  std::vector<std::string> needles_;  // every form, longest first, no repeats
  std::array<bool, 256> first_bytes_{};  // the bytes a needle starts with
};

}  // namespace zorvadb::extraction
