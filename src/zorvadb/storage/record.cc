#include "zorvadb/storage/record.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "zorvadb/util/unicode.h"

namespace zorvadb::storage {

namespace {

enum Field : uint32_t {
  kId, kAgentId, kUserId, kMemoryType, kEmbedding, kContent, kCreatedAt, kAccessedAt,
  kAccessCount, kSalience, kConfidence, kSpaceId, kAttributes, kTags, kValidFrom, kValidUntil,
  kContext, kFieldCount
};

constexpr std::string_view kFieldNames[kFieldCount] = {
    "id",           "agent_id", "user_id",    "memory_type", "embedding",  "content",
    "created_at",   "accessed_at", "access_count", "salience", "confidence", "space_id",
    "attributes",   "tags",     "valid_from", "valid_until", "context"};

constexpr uint32_t bit(Field f) { return 1u << f; }
constexpr uint32_t kOptional = bit(kUserId) | bit(kValidFrom) | bit(kValidUntil) | bit(kContext);
constexpr uint32_t kRequired = ((1u << kFieldCount) - 1) & ~kOptional;

// A number as the tree reader classifies it: an integer that fits u64 or
// i64, else (a fraction or exponent) the nearest f64.
struct Number {
  enum Kind { kUInt, kInt, kFloat } kind = kUInt;
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;

  // False for a float past the f32 range: the tree reader then reports it
  // as get_f32 does.
  bool as_f32(float* out) const {
    switch (kind) {
      case kUInt: *out = static_cast<float>(u); return true;
      case kInt: *out = static_cast<float>(i); return true;
      case kFloat:
        if (!util::json::fits_f32(d)) return false;
        *out = static_cast<float>(d);
        return true;
    }
    return false;
  }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

#if defined(__x86_64__)
// Whether the array text [p, close), close at its ']' and p before it,
// holds only numbers the per-number scan below accepts without converting
// any, or only ones it converts to a small finite f32: each
// -?(0|[1-9]d{0,7})(.d+)?([eE][+-]?d{1,2})?, a two-digit exponent at most 29
// unless negative (at most 8 integer digits and 62 fraction digits times
// 1e-99 is far inside f64 range and below any f32 overflow), separated by
// single commas. A sufficient test only: false leaves the text to that
// scan, which decides. It reads 64 bytes at a time, each window cut after
// its last comma so no number crosses a window; a number longer than a
// window is left to the scan.
__attribute__((target("avx512f,avx512bw,bmi2"))) bool plain_numbers_avx512(
    const char* p, const char* close) {
  const __m512i zero = _mm512_set1_epi8('0');
  for (const char* s = p;;) {
    const size_t left = static_cast<size_t>(close - s) + 1;  // through the ']'
    const bool last = left <= 64;
    const __m512i v = _mm512_maskz_loadu_epi8(last ? _bzhi_u64(~0ULL, static_cast<unsigned>(left))
                                                   : ~0ULL,
                                              s);
    const __m512i off = _mm512_sub_epi8(v, zero);
    uint64_t digit = _mm512_cmplt_epu8_mask(off, _mm512_set1_epi8(10));
    uint64_t comma = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(','));
    unsigned r;  // the window's last terminator: the ']' or its last comma
    if (last) {
      r = static_cast<unsigned>(left - 1);
    } else {
      if (comma == 0) return false;
      r = 63 - static_cast<unsigned>(std::countl_zero(comma));
    }
    const uint64_t in = _bzhi_u64(~0ULL, r + 1);  // all 64 when r is 63
    digit &= in;
    const uint64_t term = (comma & in) | (uint64_t{1} << r);
    const uint64_t minus = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('-')) & in;
    const uint64_t plus = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('+')) & in;
    const uint64_t point = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('.')) & in;
    const uint64_t exp =
        _mm512_cmpeq_epi8_mask(_mm512_or_si512(v, _mm512_set1_epi8(0x20)), _mm512_set1_epi8('e')) &
        in;
    const uint64_t zero_digit = _mm512_cmpeq_epi8_mask(off, _mm512_setzero_si512()) & in;
    const uint64_t low_digit = _mm512_cmplt_epu8_mask(off, _mm512_set1_epi8(3)) & in;
    // Bit i of x << 1 is bit i - 1 of x: "the byte before is in x".
    const uint64_t start = ((term << 1) | 1) & in;
    const uint64_t after_exp = exp << 1;
    uint64_t bad = in & ~(digit | term | minus | plus | point | exp);
    bad |= minus & ~(start | after_exp);
    bad |= plus & ~after_exp;
    bad |= ((minus | plus | point) << 1) & ~digit;
    bad |= after_exp & ~(digit | minus | plus);
    bad |= start & ~(digit | minus);
    bad |= (term >> 1) & ~digit;
    // Digit runs by what opens them; adding a run's first bit carries
    // through the run, so (digit + firsts) ^ digit marks whole runs.
    const uint64_t first = digit & ~(digit << 1);
    const uint64_t int_first = first & (start | ((minus & start) << 1));
    const uint64_t frac_first = first & (point << 1);
    const uint64_t exp_first = first & ((exp | plus | (minus & ~start)) << 1);
    auto runs = [digit](uint64_t firsts) { return ((digit + firsts) ^ digit) & digit; };
    const uint64_t int_run = runs(int_first), frac_run = runs(frac_first);
    const uint64_t exp_run = runs(exp_first);
    bad |= (point >> 1) & ~int_run;
    bad |= (exp >> 1) & ~(int_run | frac_run);
    bad |= ((int_first & zero_digit) << 1) & digit;
    uint64_t nine = int_run & (int_run >> 1);
    nine &= nine >> 2;
    nine &= nine >> 4;
    bad |= nine & (int_run >> 8);
    bad |= exp_run & (exp_run >> 1) & (exp_run >> 2);
    const uint64_t negative_exp = first & ((minus & ~start) << 1);
    bad |= exp_first & ~negative_exp & (exp_run >> 1) & ~low_digit;
    if (bad != 0) return false;
    if (last) return true;
    s += r + 1;
  }
}
#endif

// plain_numbers_avx512 where the processor has it; false (the scan decides)
// elsewhere.
bool plain_numbers(const char* p, const char* close) {
#if defined(__x86_64__)
  static const bool avx512 = __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("bmi2");
  if (avx512) return plain_numbers_avx512(p, close);
#endif
  (void)p;
  (void)close;
  return false;
}

// One pass over compact record text. Every method returns false as soon as
// the text leaves the shape it handles; the caller then defers to the tree
// reader, so false never means "invalid", only "not decided here".
class CompactReader {
 public:
  CompactReader(std::string_view text, RecordParts parts)
      : p_(text.data()),
        end_(text.data() + text.size()),
        keep_embedding_(parts == RecordParts::kWhole) {}

  bool read(MemoryNode* n) {
    if (!eat('{')) return false;
    uint32_t seen = 0;
    do {
      if (!string(&scratch_) || !eat(':')) return false;
      const int f = field_index(scratch_);
      if (f < 0 || (seen & (1u << f)) != 0) return false;
      seen |= 1u << f;
      if (!value(static_cast<Field>(f), n)) return false;
    } while (eat(','));
    return eat('}') && p_ == end_ && (seen & kRequired) == kRequired;
  }

 private:
  static int field_index(std::string_view key) {
    for (uint32_t f = 0; f < kFieldCount; ++f) {
      if (kFieldNames[f] == key) return static_cast<int>(f);
    }
    return -1;
  }

  bool value(Field f, MemoryNode* n) {
    switch (f) {
      case kId: return id(&n->id);
      case kAgentId: return id(&n->agent_id);
      case kUserId: return id(&n->user_id);
      case kSpaceId: return id(&n->space_id);
      case kMemoryType: {
        if (!string(&scratch_)) return false;
        auto t = memory_type_from_name(scratch_);
        if (!t.has_value()) return false;
        n->memory_type = *t;
        return true;
      }
      case kEmbedding: return embedding(&n->embedding);
      case kContent: return string(&n->content);
      case kCreatedAt: return u64(&n->created_at);
      case kAccessedAt: return u64(&n->accessed_at);
      case kAccessCount: {
        uint64_t v;
        if (!u64(&v) || v > std::numeric_limits<uint32_t>::max()) return false;
        n->access_count = static_cast<uint32_t>(v);
        return true;
      }
      case kSalience: return f32(&n->salience);
      case kConfidence: return f32(&n->confidence);
      case kAttributes: return attributes(&n->attributes);
      case kTags: return tags(&n->tags);
      case kValidFrom: return optional_u64(&n->valid_from);
      case kValidUntil: return optional_u64(&n->valid_until);
      case kContext: {
        // null reads as absent for the optional fields.
        if (literal("null")) return true;
        std::string s;
        if (!string(&s)) return false;
        n->context = std::move(s);
        return true;
      }
      case kFieldCount: break;
    }
    return false;
  }

  bool eat(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool hex4(uint32_t* out) {
    if (end_ - p_ < 4) return false;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    *out = v;
    return true;
  }

  // A JSON string, escapes resolved. Raw bytes must be valid UTF-8 and no
  // control character may appear unescaped, as the strict parser demands.
  bool string(std::string* out) {
    if (!eat('"')) return false;
    out->clear();
    const char* start = p_;
    const char* run = p_;
    bool high = false;
    for (;;) {
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c != '\\') {
        high |= c >= 0x80;
        ++p_;
        continue;
      }
      out->append(run, p_);
      if (++p_ == end_) return false;
      switch (*p_++) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          uint32_t cp;
          if (!hex4(&cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo;
            if (!literal("\\u") || !hex4(&lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          util::append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default: return false;
      }
      run = p_;
    }
    out->append(run, p_);
    // Escapes are ASCII, so the raw span is valid exactly when every piece
    // of it between escapes is.
    if (high && !util::is_valid_utf8(std::string_view(start, static_cast<size_t>(p_ - start)))) {
      return false;
    }
    ++p_;
    return true;
  }

  // The form of a number just scanned, enough to tell when its value is
  // certainly a finite f32 without converting it, or can be converted
  // exactly with one f64 operation.
  struct Shape {
    const char* begin = nullptr;
    const char* end = nullptr;
    bool negative = false;
    bool fractional = false;  // a fraction or an exponent
    bool exp_negative = false;
    size_t int_digits = 0;
    size_t frac_digits = 0;
    size_t exp_digits = 0;
    uint32_t exponent = 0;  // its magnitude, meaningful up to 2 digits

    // Below 1e8 * 1e29 and, unless zero, above 1e-250 * 1e-29: both far
    // inside f64 and f32 range, so conversion cannot fail. An integer up
    // to 18 digits fits i64 and u64 alike.
    bool surely_f32() const {
      if (!fractional) return int_digits <= 18;
      return int_digits <= 8 && frac_digits <= 250 && exp_digits <= 2 && exponent <= 29;
    }
  };

  // The number of leading ASCII digits among the 8 bytes at q, without a
  // branch per byte: a digit has high nibble 3 and a low nibble that stays
  // below 16 after adding 6 (no carry leaves a byte).
  static size_t leading_digits8(const char* q) {
    uint64_t v;
    std::memcpy(&v, q, 8);
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    const uint64_t other = ((v & (0xF0 * kOnes)) ^ (0x30 * kOnes)) |
                           (((v & (0x0F * kOnes)) + 0x06 * kOnes) & (0xF0 * kOnes));
    // Bit 7 of each byte: set when the byte is not a digit.
    const uint64_t flags = (other | ((other & (0x7F * kOnes)) + 0x7F * kOnes)) & (0x80 * kOnes);
    if (flags == 0) return 8;
    if constexpr (std::endian::native == std::endian::little) {
      return static_cast<size_t>(std::countr_zero(flags)) / 8;
    } else {
      return static_cast<size_t>(std::countl_zero(flags)) / 8;
    }
  }

  // Skips the digits from q. Digit runs are scanned 8 bytes at a time while
  // 8 bytes remain before end: their lengths vary from number to number,
  // which a loop per byte pays for in mispredicted exits.
  template <bool kSentinel>
  static const char* skip_digits(const char* q, const char* end) {
    while (end - q >= 8) {
      const size_t n = leading_digits8(q);
      q += n;
      if (n < 8) return q;
    }
    while ((kSentinel || q < end) && is_digit(*q)) ++q;
    return q;
  }

  // Scans one number of the JSON grammar (the longest prefix a number can
  // be) from q, reading nothing at or past end; returns its end, or null
  // when q holds none. kSentinel: a byte that is no part of a number (the
  // array's ']') lies before end, so no scan reaches end and no byte needs
  // a bounds check.
  template <bool kSentinel>
  static const char* scan_number_at(const char* q, const char* end, Shape* sh) {
    auto at = [&](auto pred) { return (kSentinel || q < end) && pred(*q); };
    sh->begin = q;
    sh->negative = at([](char c) { return c == '-'; });
    q += sh->negative;
    if (at([](char c) { return c == '0'; })) {
      ++q;
      sh->int_digits = 1;
    } else if (at(is_digit)) {
      const char* d = q;
      q = skip_digits<kSentinel>(q, end);
      sh->int_digits = static_cast<size_t>(q - d);
    } else {
      return nullptr;
    }
    if (at([](char c) { return c == '.'; })) {
      ++q;
      const char* d = q;
      q = skip_digits<kSentinel>(q, end);
      if (q == d) return nullptr;
      sh->frac_digits = static_cast<size_t>(q - d);
      sh->fractional = true;
    }
    if (at([](char c) { return c == 'e' || c == 'E'; })) {
      ++q;
      if (at([](char c) { return c == '+' || c == '-'; })) sh->exp_negative = *q++ == '-';
      const char* d = q;
      for (; at(is_digit); ++q) {
        if (q - d < 2) sh->exponent = sh->exponent * 10 + static_cast<uint32_t>(*q - '0');
      }
      if (q == d) return nullptr;
      sh->exp_digits = static_cast<size_t>(q - d);
      sh->fractional = true;
    }
    sh->end = q;
    return q;
  }

  bool scan_number(Shape* sh) {
    const char* e = scan_number_at<false>(p_, end_, sh);
    if (e == nullptr) return false;
    p_ = e;
    return true;
  }

  // The nearest f64 of a fractional number whose digits, read as one
  // integer, stay below 2^53 and whose decimal exponent is within 22: that
  // integer and the power of ten are exact f64 values, so one correctly
  // rounded multiply or divide gives the correctly rounded result, which is
  // what from_chars returns. Writer output is always of this form.
  static std::optional<double> exact_small(const Shape& sh) {
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (sh.int_digits + sh.frac_digits > 15 || sh.exp_digits > 2) return std::nullopt;
    const int e10 = (sh.exp_negative ? -static_cast<int>(sh.exponent)
                                     : static_cast<int>(sh.exponent)) -
                    static_cast<int>(sh.frac_digits);
    if (e10 < -22 || e10 > 22) return std::nullopt;
    uint64_t w = 0;
    for (const char* q = sh.begin + (sh.negative ? 1 : 0); q != sh.end; ++q) {
      if (is_digit(*q)) {
        w = w * 10 + static_cast<uint64_t>(*q - '0');
      } else if (*q != '.') {
        break;  // the exponent
      }
    }
    double d = static_cast<double>(w);
    d = e10 < 0 ? d / kPow10[-e10] : d * kPow10[e10];
    return sh.negative ? -d : d;
  }

  static bool convert(const Shape& sh, Number* out) {
    const char* s = sh.begin;
    const char* e = sh.end;
    if (sh.fractional) {
      if (auto d = exact_small(sh)) {
        out->d = *d;
        out->kind = Number::kFloat;
        return true;
      }
      // Out of range either way (overflow or underflow): the tree reader
      // decides what that means.
      auto r = std::from_chars(s, e, out->d);
      if (r.ec != std::errc() || r.ptr != e || !std::isfinite(out->d)) return false;
      out->kind = Number::kFloat;
    } else if (sh.negative) {
      auto r = std::from_chars(s, e, out->i);
      if (r.ec != std::errc() || r.ptr != e) return false;
      // "-0" is the integer 0, as the tree reader keeps it.
      if (out->i == 0) {
        out->kind = Number::kUInt;
        out->u = 0;
      } else {
        out->kind = Number::kInt;
      }
    } else {
      auto r = std::from_chars(s, e, out->u);
      if (r.ec != std::errc() || r.ptr != e) return false;
      out->kind = Number::kUInt;
    }
    return true;
  }

  bool number(Number* out) {
    Shape sh;
    return scan_number(&sh) && convert(sh, out);
  }

  bool u64(uint64_t* out) {
    Number x;
    if (!number(&x) || x.kind != Number::kUInt) return false;
    *out = x.u;
    return true;
  }

  bool optional_u64(std::optional<uint64_t>* out) {
    if (literal("null")) return true;
    uint64_t v;
    if (!u64(&v)) return false;
    *out = v;
    return true;
  }

  bool f32(float* out) {
    Number x;
    return number(&x) && x.as_f32(out);
  }

  template <class Id>
  bool id(Id* out) {
    if (!string(&scratch_)) return false;
    auto v = Id::from_str(scratch_);
    if (!v.has_value()) return false;
    *out = *v;
    return true;
  }

  bool embedding(std::vector<float>* out) {
    if (!eat('[')) return false;
    // Numbers hold no ']': the first one ends the array, its commas give
    // the exact size, and it stops every scan inside the array, so the
    // numbers are scanned without bounds checks.
    const char* close = static_cast<const char*>(std::memchr(p_, ']', static_cast<size_t>(end_ - p_)));
    if (close == nullptr) return false;
    out->clear();
    if (p_ == close) {
      ++p_;
      return true;
    }
    // Without the vector, a text whose every number is plainly a finite f32
    // needs no scan of its own.
    if (!keep_embedding_ && plain_numbers(p_, close)) {
      p_ = close + 1;
      return true;
    }
    if (keep_embedding_) {
      size_t commas = 0;
      for (const char* q = p_; q != close; ++q) commas += *q == ',';
      out->reserve(commas + 1);
    }
    for (const char* q = p_;;) {
      Shape sh;
      q = scan_number_at<true>(q, close + 1, &sh);
      if (q == nullptr) return false;
      // Without the vector, a number is converted only when its form does
      // not already prove it a finite f32.
      if (keep_embedding_ || !sh.surely_f32()) {
        Number x;
        float f;
        if (!convert(sh, &x) || !x.as_f32(&f)) return false;
        if (keep_embedding_) out->push_back(f);
      }
      if (*q == ',') {
        ++q;
        continue;
      }
      if (q != close) return false;
      p_ = close + 1;
      return true;
    }
  }

  bool tags(std::vector<std::string>* out) {
    if (!eat('[')) return false;
    out->clear();
    if (eat(']')) return true;
    do {
      std::string s;
      if (!string(&s)) return false;
      out->push_back(std::move(s));
    } while (eat(','));
    return eat(']');
  }

  bool attribute(AttributeValue* out) {
    // The externally tagged form {"Kind":value}, one member exactly.
    if (!eat('{') || !string(&scratch_) || !eat(':')) return false;
    size_t kind = std::size(kAttributeKindNames);
    for (size_t k = 0; k < std::size(kAttributeKindNames); ++k) {
      if (kAttributeKindNames[k] == scratch_) kind = k;
    }
    switch (static_cast<AttributeValue::Kind>(kind)) {
      case AttributeValue::Kind::String: {
        std::string s;
        if (!string(&s)) return false;
        *out = AttributeValue::of_string(std::move(s));
        break;
      }
      case AttributeValue::Kind::Integer: {
        Number x;
        if (!number(&x) || x.kind == Number::kFloat) return false;
        if (x.kind == Number::kUInt) {
          if (x.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
          *out = AttributeValue::of_integer(static_cast<int64_t>(x.u));
        } else {
          *out = AttributeValue::of_integer(x.i);
        }
        break;
      }
      case AttributeValue::Kind::Float: {
        Number x;
        if (!number(&x)) return false;
        const double d = x.kind == Number::kFloat  ? x.d
                         : x.kind == Number::kUInt ? static_cast<double>(x.u)
                                                   : static_cast<double>(x.i);
        *out = AttributeValue::of_float(d);
        break;
      }
      case AttributeValue::Kind::Boolean:
        if (literal("true")) {
          *out = AttributeValue::of_boolean(true);
        } else if (literal("false")) {
          *out = AttributeValue::of_boolean(false);
        } else {
          return false;
        }
        break;
      case AttributeValue::Kind::Bytes: {
        if (!eat('[')) return false;
        std::vector<uint8_t> bytes;
        if (!eat(']')) {
          do {
            uint64_t b;
            if (!u64(&b) || b > 255) return false;
            bytes.push_back(static_cast<uint8_t>(b));
          } while (eat(','));
          if (!eat(']')) return false;
        }
        *out = AttributeValue::of_bytes(std::move(bytes));
        break;
      }
      default: return false;
    }
    return eat('}');
  }

  bool attributes(std::map<std::string, AttributeValue>* out) {
    if (!eat('{')) return false;
    out->clear();
    if (eat('}')) return true;
    do {
      std::string name;
      AttributeValue v;
      if (!string(&name) || !eat(':') || !attribute(&v)) return false;
      out->insert_or_assign(std::move(name), std::move(v));  // a repeated name keeps the last
    } while (eat(','));
    return eat('}');
  }

  const char* p_;
  const char* end_;
  const bool keep_embedding_;
  std::string scratch_;
};

}  // namespace

std::optional<MemoryNode> decode_compact_record(std::string_view json, RecordParts parts) {
  MemoryNode n;
  if (!CompactReader(json, parts).read(&n)) return std::nullopt;
  return n;
}

Result<MemoryNode> decode_memory_record(std::string_view json, RecordParts parts) {
  if (auto n = decode_compact_record(json, parts)) return std::move(*n);
  ZORVA_ASSIGN_OR_RETURN(MemoryNode n, memory_from_json(json));
  if (parts == RecordParts::kWithoutEmbedding) n.embedding = {};
  return n;
}

std::optional<MemoryId> leading_memory_id(std::string_view json) {
  constexpr std::string_view kOpen = "{\"id\":\"";
  constexpr size_t kUuidLen = 36;
  if (json.size() < kOpen.size() + kUuidLen + 1 || !json.starts_with(kOpen) ||
      json[kOpen.size() + kUuidLen] != '"') {
    return std::nullopt;
  }
  auto id = MemoryId::from_str(json.substr(kOpen.size(), kUuidLen));
  if (!id.has_value()) return std::nullopt;
  return *id;
}

}  // namespace zorvadb::storage
