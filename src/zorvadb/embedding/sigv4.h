// AWS Signature Version 4: a general request signer.
//
// Given a request's method, canonical URI, query, headers and payload hash,
// and the credentials, region, service and time, it builds the canonical
// request, the string to sign, the derived signing key and the
// Authorization header value:
//
//   canonical request = method \n canonical URI \n canonical query \n
//                       canonical headers \n signed headers \n payload hash
//   canonical headers = "name:value\n" per header: names lower-cased, values
//                       with outer blanks trimmed and inner runs of blanks
//                       made one, sorted by name (stable), equal names joined
//                       with ","
//   scope             = yyyymmdd / region / service / aws4_request
//   string to sign    = "AWS4-HMAC-SHA256" \n amz date \n scope \n
//                       hex(sha256(canonical request))
//   key               = HMAC chain "AWS4"+secret, date, region, service,
//                       "aws4_request"
//
// The caller escapes the path itself (uri_encode), because services differ
// on whether the path is escaped once or twice and whether "/" in a segment
// is kept. The signing key is derived anew for every call. Pure functions;
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvadb::embedding {

struct SigV4Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
};

struct SigV4Request {
  std::string method;         // "GET", "POST", ...
  std::string canonical_uri;  // already escaped
  // Unescaped query parameters; escaped and sorted by the signer.
  std::vector<std::pair<std::string, std::string>> query;
  // Headers to sign, any letter case (host and x-amz-date included).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload_hash;  // hex(sha256(body))
};

struct SigV4Result {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;
  std::string signature;
  std::string authorization;  // the Authorization header value
};

// "%Y%m%dT%H%M%SZ" and "%Y%m%d" of a UTC time in microseconds since the epoch.
std::string amz_date(uint64_t unix_micros);
std::string date_stamp(uint64_t unix_micros);

// Keeps A-Z a-z 0-9 - . _ ~ (and "/" unless encode_slash); every other byte
// becomes %XX with upper-case hex digits.
std::string uri_encode(std::string_view s, bool encode_slash);

// Signs the request. The x-amz-date header must be among the headers and
// carry amz_date(unix_micros); the signer does not add headers itself.
SigV4Result sigv4_sign(const SigV4Request& request, const SigV4Credentials& credentials,
                       std::string_view region, std::string_view service, uint64_t unix_micros);

}  // namespace zorvadb::embedding
