/*
 * Compiles a UTF-8 pattern with Oniguruma and lists its matches as byte ranges. compile first sets
 * the library up, once per process, and then gives the compiled pattern to a Regex, whose
 * destructor frees it. find_all only reads that pattern and keeps its position and match region
 * local to the call.
 */
#include "zorvadb/embedding/local/onig_regex.h"

#include <oniguruma.h>

#include <mutex>

#include <fmt/format.h>

#include "zorvadb/util/unicode.h"

namespace zorvadb::embedding::local {

namespace {

void onig_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encs[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encs, 1);
  });
}

}  // namespace

Regex::~Regex() {
  if (re_ != nullptr) onig_free(static_cast<regex_t*>(re_));
}

Result<std::unique_ptr<Regex>, std::string> Regex::compile(std::string_view pattern) {
  onig_init_once();
  auto r = std::unique_ptr<Regex>(new Regex());
  OnigErrorInfo info;
  regex_t* re = nullptr;
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int rc = onig_new(&re, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                          ONIG_SYNTAX_DEFAULT, &info);
  if (rc != ONIG_NORMAL) {
    OnigUChar msg[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(msg, rc, &info);
    return Err(fmt::format("invalid regular expression `{}`: {}", pattern,
                           reinterpret_cast<const char*>(msg)));
  }
  // Ownership passes only on success. After an error re_ is still null, so the destructor frees
  // nothing.
  r->re_ = re;
  return r;
}

Result<std::vector<std::pair<size_t, size_t>>, std::string> Regex::find_all(std::string_view s) const {
  auto* re = static_cast<regex_t*>(re_);
  std::vector<std::pair<size_t, size_t>> out;
  OnigRegion* region = onig_region_new();
  const auto* begin = reinterpret_cast<const OnigUChar*>(s.data());
  const auto* end = begin + s.size();
  size_t pos = 0;
  // pos may equal s.size(), so a pattern that can match nothing is also tried at the end, and on
  // an empty text.
  while (pos <= s.size()) {
    const int r = onig_search(re, begin, end, begin + pos, end, region, ONIG_OPTION_NONE);
    if (r == ONIG_MISMATCH) break;
    if (r < 0) {
      onig_region_free(region, 1);
      return Err(std::string("regular expression search failed"));
    }
    const size_t ms = static_cast<size_t>(region->beg[0]);
    const size_t me = static_cast<size_t>(region->end[0]);
    out.emplace_back(ms, me);
    if (me > ms) {
      pos = me;
    } else {
      if (me >= s.size()) break;
      // Without this step the same empty match would be found for ever. After an empty match at
      // byte 2 before a two-byte character, the search goes on at byte 4.
      size_t next = me;
      (void)util::next_char(s, &next);
      pos = next;
    }
  }
  onig_region_free(region, 1);
  return out;
}

}  // namespace zorvadb::embedding::local
