/*
 * Holds the signer to known results at three levels: the date and escaping helpers alone, full
 * signatures for a table of requests, and the exact text of one canonical request. The signature
 * test follows the order a caller needs: escape the path, gather the headers with date and token,
 * hash the body, then sign. Time and credentials are fixed, because a change in either changes the
 * signatures.
 */
#include "zorvadb/embedding/sigv4.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvadb/util/sha256.h"

namespace zorvadb::embedding {
namespace {

// 2015-08-30T12:36:00Z, the time of the published AWS SigV4 test suite.
constexpr uint64_t kSuiteTime = 1440938160ULL * 1000000ULL;
// Carries no token; the row that needs one works on a copy.
const SigV4Credentials kSuiteCreds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                                   std::nullopt};
// Sent as a signed header in the token row, so changing one character here changes that row's
// expected signature.
const std::string kSuiteToken =
    "AQoDYXdzEPT//////////wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPfI"
    "eoIYRqTflfKD8YUuwthAx7mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7WZ0w"
    "q5VSXDvp75YU9HFvlRd8Tx6q6fE8YQcHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+scqKmlzm8FDrypN"
    "C9Yjc8fPOLn9FX9KSYvKTr4rvx3iSIlTJabIQwj2ICCR/oLxBA==";

TEST(SigV4, DateFormats) {
  EXPECT_EQ(amz_date(kSuiteTime), "20150830T123600Z");
  EXPECT_EQ(date_stamp(kSuiteTime), "20150830");
  // The last microsecond of 31 January 2024: rounding instead of cutting the fraction would give 1
  // February.
  EXPECT_EQ(amz_date(1706745599ULL * 1000000ULL + 999999), "20240131T235959Z");
}

TEST(SigV4, UriEncode) {
  // The slash flag decides between "a%2Fb" and the kept slashes of "/a/b%20c". The row of \x bytes
  // is a single UTF-8 character, escaped byte by byte into three groups.
  struct Case {
    std::string in;
    bool slash;
    std::string want;
  } cases[] = {
      {"amazon.titan-embed-text-v2:0", true, "amazon.titan-embed-text-v2%3A0"},
      {"amazon.titan-embed-text-v1", true, "amazon.titan-embed-text-v1"},
      {"a/b", true, "a%2Fb"},
      {"/a/b c", false, "/a/b%20c"},
      {"-._~AZaz09", true, "-._~AZaz09"},
      {"\xe1\x88\xb4", false, "%E1%88%B4"},
      {"+=&%", true, "%2B%3D%26%25"},
  };
  for (const auto& c : cases) EXPECT_EQ(uri_encode(c.in, c.slash), c.want) << c.in;
}

// Vectors of the public AWS Signature Version 4 test suite (service
// "service", region us-east-1, host example.amazonaws.com).
TEST(SigV4, PublishedTestSuite) {
  // The path is given unescaped, and extra_headers come on top of host and date. signed_headers is
  // the lower-cased, sorted list the signer should produce.
  struct Case {
    std::string name, method, path;
    std::vector<std::pair<std::string, std::string>> extra_headers;
    std::string body;
    bool token;
    std::string signed_headers, signature;
  } cases[] = {
      {"get-vanilla", "GET", "/", {}, "", false, "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-vanilla", "POST", "/", {}, "", false, "host;x-amz-date",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"post-header-key-sort", "POST", "/", {{"My-Header1", "value1"}}, "", false,
       "host;my-header1;x-amz-date",
       "c5410059b04c1ee005303aed430f6e6645f61f4dc9e1461ec8f8916fdf18852c"},
      {"post-header-value-case", "POST", "/", {{"My-Header1", "VALUE1"}}, "", false,
       "host;my-header1;x-amz-date",
       "cdbc9802e29d2942e5e10b5bccfdd67c5f22c7c4e8ae67b53629efa58b974b7d"},
      {"get-header-value-trim", "GET", "/",
       {{"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}}, "", false,
       "host;my-header1;my-header2;x-amz-date",
       "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
      {"get-utf8", "GET", "/\xe1\x88\xb4", {}, "", false, "host;x-amz-date",
       "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
      {"get-space", "GET", "/example space/", {}, "", false, "host;x-amz-date",
       "652487583200325589f1fba4c7e578f72c47cb61beeca81406b39ddec1366741"},
      {"post-x-www-form-urlencoded", "POST", "/",
       {{"Content-Type", "application/x-www-form-urlencoded"}}, "Param1=value1", false,
       "content-type;host;x-amz-date",
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
      {"post-sts-header-before", "POST", "/", {}, "", true,
       "host;x-amz-date;x-amz-security-token",
       "85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead"},
  };
  for (const auto& c : cases) {
    SigV4Request req;
    req.method = c.method;
    // The signer copies canonical_uri unchanged, so the escaping has to happen here: "/example
    // space/" becomes "/example%20space/" with its slashes kept.
    req.canonical_uri = uri_encode(c.path, false);
    // The date header has to state the same time as the one passed to sigv4_sign, which does not
    // compare the two.
    req.headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", amz_date(kSuiteTime)}};
    for (const auto& h : c.extra_headers) req.headers.push_back(h);
    SigV4Credentials creds = kSuiteCreds;
    if (c.token) {
      creds.session_token = kSuiteToken;
      // This header, not the credentials field set above, changes the signature and adds
      // x-amz-security-token to the signed names.
      req.headers.emplace_back("X-Amz-Security-Token", kSuiteToken);
    }
    // An empty body is hashed too; the field then holds the digest of the empty string, not an
    // empty text.
    req.payload_hash = util::sha256_hex(c.body);
    const SigV4Result r = sigv4_sign(req, creds, "us-east-1", "service", kSuiteTime);
    // Compared before the signature: a difference in the header list also explains a wrong
    // signature, and a failed EXPECT lets both be reported.
    EXPECT_EQ(r.signed_headers, c.signed_headers) << c.name;
    EXPECT_EQ(r.signature, c.signature) << c.name << "\n" << r.canonical_request;
    // Also covers the scope, whose day 20150830 is derived from kSuiteTime.
    EXPECT_EQ(r.authorization,
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
              "SignedHeaders=" + c.signed_headers + ", Signature=" + c.signature)
        << c.name;
  }
}

TEST(SigV4, CanonicalRequestLayout) {
  SigV4Request req;
  req.method = "GET";
  req.canonical_uri = "/";
  // Pairs sort by escaped name and then by escaped value, so a=1 comes before a=x%20y although it
  // is given last.
  req.query = {{"b", "2"}, {"a", "x y"}, {"a", "1"}};
  // The two spellings of my-header fold into one line, "one,two" in the order given, and into one
  // entry of the signed names.
  req.headers = {{"X-Amz-Date", "20150830T123600Z"}, {"Host", "example.amazonaws.com"},
                 {"My-Header", "one"}, {"my-header", "two"}};
  req.payload_hash = util::sha256_hex("");
  const auto r = sigv4_sign(req, kSuiteCreds, "us-east-1", "service", kSuiteTime);
  EXPECT_EQ(r.canonical_request,
            "GET\n/\na=1&a=x%20y&b=2\nhost:example.amazonaws.com\nmy-header:one,two\n"
            "x-amz-date:20150830T123600Z\n\nhost;my-header;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace zorvadb::embedding
