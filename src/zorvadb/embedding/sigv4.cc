/*
 * Turns a request into a Signature Version 4 authorization: query and headers are brought into
 * canonical form, hashed into the string to sign, and signed with a key derived from secret, day,
 * region and service. One time value supplies both date forms. The intermediate texts are returned
 * with the signature, so a mismatch can be traced to its step. Every byte matters, since the
 * receiver rebuilds the same texts and compares signatures.
 */
#include "zorvadb/embedding/sigv4.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "zorvadb/util/sha256.h"

namespace zorvadb::embedding {

namespace {

// The division drops the fraction of a second, so a time never rounds up into the next day. The
// longer pattern in use gives 16 characters for a four-digit year, well within buf.
std::string format_utc(uint64_t unix_micros, const char* pattern) {
  const std::time_t secs = static_cast<std::time_t>(unix_micros / 1000000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Outer blanks trimmed, inner runs of blanks made one.
std::string trim_value(std::string_view v) {
  std::string out;
  bool pending_space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // Set only once out has text, which drops leading blanks; trailing ones stay pending and are
      // never written. "  a \t b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string amz_date(uint64_t unix_micros) { return format_utc(unix_micros, "%Y%m%dT%H%M%SZ"); }
std::string date_stamp(uint64_t unix_micros) { return format_utc(unix_micros, "%Y%m%d"); }

std::string uri_encode(std::string_view s, bool encode_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so the shift below gives an index from 0 to 15: byte 0xE1 gives 14 and 1, hence %E1.
  // A signed char could give a negative index.
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~';
    if (unreserved || (c == '/' && !encode_slash)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// The session token in the credentials is not read here; it is signed only if the caller also
// passes it as a header.
SigV4Result sigv4_sign(const SigV4Request& request, const SigV4Credentials& credentials,
                       std::string_view region, std::string_view service, uint64_t unix_micros) {
  SigV4Result r;
  const std::string date = amz_date(unix_micros);
  const std::string day = date_stamp(unix_micros);

  std::vector<std::pair<std::string, std::string>> query;
  // Escaped before sorting, because the order is that of the escaped text: "a0" precedes "a:" raw,
  // but "a%3A" precedes "a0". Escaping also keeps "&" and "=" inside a value from looking like
  // separators.
  for (const auto& [k, v] : request.query) query.emplace_back(uri_encode(k, true), uri_encode(v, true));
  std::stable_sort(query.begin(), query.end());
  std::string canonical_query;
  for (const auto& [k, v] : query) {
    if (!canonical_query.empty()) canonical_query.push_back('&');
    canonical_query += k + "=" + v;
  }

  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [k, v] : request.headers) headers.emplace_back(to_lower_ascii(k), trim_value(v));
  // Compares names only, so the values of a repeated header keep the order in which they were
  // given.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonical_headers;
  for (size_t i = 0; i < headers.size(); ++i) {
    if (i > 0 && headers[i].first == headers[i - 1].first) {
      canonical_headers.pop_back();  // the "\n" of the previous line
      canonical_headers += "," + headers[i].second + "\n";
      continue;
    }
    if (!r.signed_headers.empty()) r.signed_headers.push_back(';');
    r.signed_headers += headers[i].first;
    canonical_headers += headers[i].first + ":" + headers[i].second + "\n";
  }

  // Each header line already ends in a newline, so the "\n" after canonical_headers produces the
  // empty line the format requires.
  r.canonical_request = request.method + "\n" + request.canonical_uri + "\n" + canonical_query +
                        "\n" + canonical_headers + "\n" + r.signed_headers + "\n" +
                        request.payload_hash;
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", day, region, service);
  r.string_to_sign = "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" +
                     util::sha256_hex(r.canonical_request);

  // Each digest is the key of the next step, which binds the final key to one day, region and
  // service. These must be the values in scope, or the signature will not verify.
  const util::Sha256Digest k1 = util::hmac_sha256("AWS4" + credentials.secret_access_key, day);
  const util::Sha256Digest k2 = util::hmac_sha256(k1, region);
  const util::Sha256Digest k3 = util::hmac_sha256(k2, service);
  const util::Sha256Digest k4 = util::hmac_sha256(k3, "aws4_request");
  r.signature = util::hex(util::hmac_sha256(k4, r.string_to_sign));
  r.authorization = fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                credentials.access_key_id, scope, r.signed_headers, r.signature);
  return r;
}

}  // namespace zorvadb::embedding
