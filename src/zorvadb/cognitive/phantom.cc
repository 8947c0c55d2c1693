/*
 * Finds names in a text that the caller does not already know and records each as a gap.
 * Registered names are looked for first, by substring; then quoted spans, runs of capitalised
 * words and technical tokens are proposed in that order and must pass the entity test. Both stages
 * share one set of lower-cased keys, so a name found early is not reported again by a later stage
 * of the same call. The text is made valid UTF-8 before it is scanned character by character. The
 * results are returned and also appended to the tracker's history.
 */
#include "zorvadb/cognitive/phantom.h"

#include <fmt/format.h>

#include "zorvadb/cognitive/common.h"
#include "zorvadb/util/clock.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb::cognitive {

namespace {

// Opening and closing marks are not told apart, so a span may start with a straight mark and end
// with a curly one.
bool is_quote(char32_t c) { return c == U'"' || c == U'\u201C' || c == U'\u201D'; }

// Works on single bytes: these marks are ASCII and cannot occur inside a multi-byte UTF-8
// character, so the caller may drop one byte at a time.
bool is_trailing_punct(char c) {
  return c == '.' || c == ',' || c == '!' || c == '?' || c == ';' || c == ':';
}

// The three marks are kept because is_technical looks for them afterwards. This is also why
// "Kubernetes." keeps its dot in the reported entity.
bool keeps_in_word(char32_t c) {
  return util::is_alphanumeric(c) || c == U'-' || c == U'.' || c == U'_';
}

// Needs a non-empty view; the callers test for emptiness first.
char32_t first_char(std::string_view s) {
  size_t p = 0;
  return util::next_char(s, &p);
}

// Trims, at both ends, every character that is neither alphanumeric nor one
// of - . _
std::string_view trim_word(std::string_view w) {
  size_t begin = 0;
  while (begin < w.size()) {
    size_t next = begin;
    // begin moves only past rejected characters, so it stops at the start of the first kept one.
    // If nothing is kept it reaches the end and the result is empty.
    if (keeps_in_word(util::next_char(w, &next))) break;
    begin = next;
  }
  size_t end = w.size();
  while (end > begin) {
    // Steps back to the first byte of the last character. For an "x" followed by a three-byte
    // curly quote, end is 4 and start goes from 3 to 1, so the quote is removed whole.
    size_t start = end - 1;
    while (start > begin && !util::is_char_boundary(w, start)) --start;
    size_t p = start;
    if (keeps_in_word(util::next_char(w, &p))) break;
    end = start;
  }
  return w.substr(begin, end - begin);
}

// Accepts "3d-engine" for its hyphen and "2FA" for having nothing but digits and capitals. "2024"
// passes too, but is_entity_like then rejects it for lack of letters. An empty word would pass, so
// the caller drops those beforehand.
bool is_technical(std::string_view w) {
  if (w.find_first_of("-._") != std::string_view::npos) return true;
  size_t p = 0;
  while (p < w.size()) {
    char32_t c = util::next_char(w, &p);
    bool ok = (c >= U'0' && c <= U'9') || c == U'_' || is_upper_case(c);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Entries must be lower-case, because detect_gaps lower-cases a word before looking it up here.
std::set<std::string> PhantomConfig::default_stop_words() {
  return {"the",    "a",     "an",    "is",   "are",   "was",  "were",  "it",   "this",
          "that",   "we",    "you",   "they", "he",    "she",  "i",     "my",   "our",
          "but",    "and",   "or",    "if",   "then",  "when", "how",   "what", "where",
          "who",    "do",    "does",  "did",  "have",  "has",  "had",   "be",   "been",
          "being",  "so",    "also",  "just", "very",  "too",  "not",   "no",   "yes",
          "can",    "will",  "should", "would", "could", "may", "might", "must", "shall",
          "note",   "see",   "use",   "make", "let",   "new",  "set",   "get"};
}

bool is_entity_like(std::string_view span_in) {
  // s is a view into this string, so the string must stay alive to the end of the function.
  const std::string valid = utf8_or_replaced(span_in);
  std::string_view s = trim_white_space(valid);
  while (!s.empty() && is_trailing_punct(s.back())) s.remove_suffix(1);
  if (s.empty()) return false;
  size_t alphabetic = 0, chars = 0;
  // Counts characters and not bytes, so accented names are not penalised: "Éric" is five bytes but
  // four characters.
  for (size_t p = 0; p < s.size();) {
    char32_t c = util::next_char(s, &p);
    ++chars;
    if (util::is_alphabetic(c)) ++alphabetic;
  }
  if (alphabetic < 2) return false;
  if (chars > 40) return false;
  if (s.find('=') != std::string_view::npos) return false;
  // The blank is part of each pattern, so "Hello .World" passes while "Hello. World" does not.
  for (std::string_view seq : {". ", ", ", "; ", ": "})
    if (s.find(seq) != std::string_view::npos) return false;
  const auto words = util::split_whitespace(s);
  if (words.size() >= 2) return true;
  return !is_lower_case(first_char(s));
}

PhantomTracker::PhantomTracker(PhantomConfig config) : config_(std::move(config)) {}

void PhantomTracker::register_entity(std::string_view name) {
  std::string lowered = util::to_lower(utf8_or_replaced(name));
  // A blank name must not get in: an empty string is found in every text and would be reported on
  // each call.
  if (trim_white_space(lowered).empty()) return;
  registry_.insert(std::move(lowered));
}

std::vector<PhantomMemory> PhantomTracker::detect_gaps(std::string_view text_in,
                                                       std::span<const std::string> known_names,
                                                       uint64_t turn) {
  const std::string text = utf8_or_replaced(text_in);
  // Known names are compared whole, so "apollo" does not hold back "Apollo Gateway".
  std::set<std::string> known;
  for (const auto& k : known_names) known.insert(util::to_lower(utf8_or_replaced(k)));
  std::set<std::string> seen;

  struct Found {
    std::string entity;
    PhantomPriority priority;
  };
  std::vector<Found> found;

  if (!registry_.empty()) {
    const std::string lower_text = util::to_lower(text);
    // The set is walked in byte order, so registered names are reported in that order and not by
    // their position in the text.
    for (const auto& name : registry_) {
      if (lower_text.find(name) == std::string::npos) continue;
      if (known.contains(name) || seen.contains(name)) continue;
      // Marks the name so that the heuristics below do not propose it a second time in its
      // original letter case.
      seen.insert(name);
      const bool one_word = util::split_whitespace(name).size() <= 1;
      found.push_back({name, one_word ? PhantomPriority::Medium : PhantomPriority::High});
    }
  }

  auto propose = [&](std::string candidate) {
    // Tested before the key is noted, so a rejected spelling does not block a later one: a quoted
    // "redis" fails, and "Redis" can still be reported.
    if (!is_entity_like(candidate)) return;
    std::string key = util::to_lower(candidate);
    if (known.contains(key) || seen.contains(key)) return;
    seen.insert(std::move(key));
    found.push_back({std::move(candidate), PhantomPriority::Low});
  };

  if (config_.enable_heuristics) {
    // Quoted spans: any of the three quote marks opens, the next closes.
    bool open = false;
    // start lies just after the opening mark and here at the closing one, so the slice holds
    // neither. In say "Big Query" the marks are at bytes 4 and 14, which gives 9 bytes from 5. An
    // unclosed span is not proposed.
    size_t start = 0;
    for (size_t p = 0; p < text.size();) {
      const size_t here = p;
      char32_t c = util::next_char(text, &p);
      if (!is_quote(c)) continue;
      if (!open) {
        open = true;
        start = p;
      } else {
        open = false;
        propose(std::string(trim_white_space(std::string_view(text).substr(start, here - start))));
      }
    }

    // Capitalised runs and technical tokens.
    const auto words = util::split_whitespace(text);
    size_t i = 0;
    while (i < words.size()) {
      const std::string_view w = trim_word(words[i]);
      if (w.empty()) {
        ++i;
        continue;
      }
      if (is_upper_case(first_char(w))) {
        // Skips a lone one-byte capital such as "I" only where a run would start; inside a run, as
        // in "Plan B", it is kept.
        if (w.size() == 1) {
          ++i;
          continue;
        }
        std::string run(w);
        size_t count = 1;
        size_t j = i + 1;
        while (j < words.size()) {
          const std::string_view t = trim_word(words[j]);
          if (t.empty() || !is_upper_case(first_char(t))) break;
          run += ' ';
          run += t;
          ++count;
          ++j;
        }
        // Resumes at the word that ended the run, which may itself be a technical token. j is at
        // least i + 1, so the loop moves on.
        i = j;
        // Applies to single words only: "The build" drops "The", while "The Matrix" stays whole.
        if (count == 1 && config_.stop_words.contains(util::to_lower(run))) continue;
        propose(std::move(run));
        continue;
      }
      // Advances before the tests below, so their early exits cannot repeat the same word.
      ++i;
      if (w.size() < config_.min_term_length) continue;
      if (is_technical(w)) propose(std::string(w));
    }
  }

  // Read once, so the gaps of one call share the same time.
  const uint64_t now = util::now_micros();
  std::vector<PhantomMemory> result;
  result.reserve(found.size());
  for (auto& f : found) {
    PhantomMemory m;
    // Must come before the next line, which moves the entity text away.
    m.gap_description = fmt::format("No stored knowledge about '{}'", f.entity);
    m.entity = std::move(f.entity);
    m.id = util::Uuid::new_v4();
    m.detected_at = now;
    m.turn = turn;
    m.resolved = false;
    m.priority = f.priority;
    result.push_back(m);
  }
  // The history only grows here, and seen is local to the call, so the same text given again adds
  // the same gaps with new ids.
  phantoms_.insert(phantoms_.end(), result.begin(), result.end());
  return result;
}

}  // namespace zorvadb::cognitive
