/*
 * Classifies, validates, decodes and rewrites UTF-8 text, handling ASCII by plain comparisons and
 * leaving other character data to ICU. Splitting walks the text with next_char and asks
 * is_white_space about each character, so it needs valid UTF-8. Bytes in another or a doubtful
 * encoding become valid UTF-8 through decode_to_utf8, which therefore has to come before the
 * functions that expect it. No state is kept between calls.
 */
#include "zorvadb/util/unicode.h"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include <memory>

namespace zorvadb::util {

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t c) {
  // Setting bit 0x20 folds upper case onto lower: Q (0x51) becomes q (0x71). The neighbours stay
  // outside the range, as @ becomes 0x60 and [ becomes 0x7B.
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    char32_t cp, min;
    // min is the smallest code point that needs this length. The bytes C0 AF give cp 0x2F, below
    // 0x80, so the check after the loop rejects them.
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
    else return false;
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The lead byte alone decides the length, so only the validity of s keeps the reads inside it. For
// E2 82 AC the parts 0x2000, 0x80 and 0x2C make U+20AC.
char32_t next_char(std::string_view s, size_t* pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + *pos;
  unsigned char c = p[0];
  if (c < 0x80) { *pos += 1; return c; }
  if ((c & 0xE0) == 0xC0) { *pos += 2; return ((c & 0x1F) << 6) | (p[1] & 0x3F); }
  if ((c & 0xF0) == 0xE0) {
    *pos += 3;
    return ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  *pos += 4;
  return ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
}

// Picks the shortest form by range and does not check c, so a surrogate would come out as invalid
// UTF-8.
void append_utf8(std::string* out, char32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

// Writes U+FFFD for each unreadable sequence. ICU's own substitute
// callback would write U+001A for charsets whose substitute byte is SUB.
void U_CALLCONV replace_unreadable(const void*, UConverterToUnicodeArgs* args, const char*,
                                   int32_t, UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
  static const UChar kReplacement = 0xFFFD;
  *err = U_ZERO_ERROR;
  // ICU calls in with err set to the conversion failure; clearing it lets the conversion go on
  // after this replacement.
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Only the first argument of eq is folded, so the names compared against must be written in lower
// case.
bool is_utf8_name(std::string_view name) {
  auto eq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
      if (x != b[i]) return false;
    }
    return true;
  };
  return name.empty() || eq(name, "utf-8") || eq(name, "utf8");
}

}  // namespace

std::string decode_to_utf8(std::string_view bytes, std::string_view charset) {
  const bool utf8 = is_utf8_name(charset);
  if (utf8 && is_valid_utf8(bytes)) return std::string(bytes);
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> cnv;
  // ucnv_open needs a terminated string, hence the copy. A UTF-8 name leaves cnv empty, and the
  // next block opens the converter.
  if (!utf8) cnv.reset(ucnv_open(std::string(charset).c_str(), &err));
  if (!cnv || U_FAILURE(err)) {
    // ICU calls return at once when err already holds a failure, so it is cleared before the
    // second attempt.
    err = U_ZERO_ERROR;
    cnv.reset(ucnv_open("UTF-8", &err));
  }
  if (!cnv || U_FAILURE(err)) return {};
  ucnv_setToUCallBack(cnv.get(), replace_unreadable, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return {};
  icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), cnv.get(), err);
  if (U_FAILURE(err)) return {};
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string to_lower(std::string_view s) {
  bool ascii = true;
  for (char ch : s) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string out(s);
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    return out;
  }
  // The root locale gives the language-independent mappings, final sigma
  // included (ICU applies that context rule for every locale).
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The views point into s, which must outlive them. Since at is taken before next_char moves i, a
// multi-byte space is cut whole: with a no-break space after "one", at is 3 and i is 5, so the
// word is bytes 0 to 2 and the next starts at 5.
std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = 0;
  bool in_word = false;
  while (i < s.size()) {
    size_t at = i;
    char32_t c = next_char(s, &i);
    if (is_white_space(c)) {
      if (in_word) out.push_back(s.substr(start, at - start));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      start = at;
    }
  }
  // The last word has no space after it to trigger the push in the loop.
  if (in_word) out.push_back(s.substr(start));
  return out;
}

}  // namespace zorvadb::util
