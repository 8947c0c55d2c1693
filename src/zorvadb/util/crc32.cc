#include "zorvadb/util/crc32.h"

#include <zlib.h>

#if defined(__x86_64__) || defined(__i386__)
#define ZORVA_CRC_X86 1
#include <immintrin.h>
#endif

namespace zorvadb::util {

namespace {

// zlib's table-driven CRC, for short inputs, the few bytes behind the folded
// blocks and processors without carry-less multiply.
uint32_t zlib_extend(uint32_t crc, const unsigned char* p, size_t n) {
  // zlib takes uInt lengths; feed large buffers in slices.
  uLong c = crc;
  while (n > 0) {
    uInt chunk = n > (1u << 30) ? (1u << 30) : static_cast<uInt>(n);
    c = ::crc32(c, p, chunk);
    p += chunk;
    n -= chunk;
  }
  return static_cast<uint32_t>(c);
}

#ifdef ZORVA_CRC_X86

// Below this a folded run does not pay for its set-up and final reduction.
constexpr size_t kFoldMin = 64;

// The CRC register (not inverted) after `n` bytes at `p` (n >= 64, a
// multiple of 16), folding 64 bytes per step with carry-less multiplies and
// reducing to 32 bits with Barrett's method: Intel's "Fast CRC Computation
// for Generic Polynomials Using PCLMULQDQ", with the constants of the
// reflected IEEE polynomial 0xEDB88320 (as in Linux's crc32-pclmul). The
// same value as the table-driven CRC, several times faster on a record.
#define ZORVA_FOLD_TARGET __attribute__((target("pclmul,sse4.1")))

ZORVA_FOLD_TARGET inline __m128i load(const unsigned char* q) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}

// x folded over 128 bits with the constants in k: x_lo * k_lo ^ x_hi * k_hi.
ZORVA_FOLD_TARGET inline __m128i fold_by(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

ZORVA_FOLD_TARGET uint32_t fold(uint32_t reg, const unsigned char* p, size_t n) {
  const __m128i k512 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i k128 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  const __m128i k64 = _mm_set_epi64x(0, 0x163cd6124);
  const __m128i barrett = _mm_set_epi64x(0x1f7011641, 0x1db710641);
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);

  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
  __m128i x2 = load(p + 16);
  __m128i x3 = load(p + 32);
  __m128i x4 = load(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; p += 64, n -= 64) {
    x1 = _mm_xor_si128(fold_by(x1, k512), load(p));
    x2 = _mm_xor_si128(fold_by(x2, k512), load(p + 16));
    x3 = _mm_xor_si128(fold_by(x3, k512), load(p + 32));
    x4 = _mm_xor_si128(fold_by(x4, k512), load(p + 48));
  }
  x1 = _mm_xor_si128(fold_by(x1, k128), x2);
  x1 = _mm_xor_si128(fold_by(x1, k128), x3);
  x1 = _mm_xor_si128(fold_by(x1, k128), x4);
  for (; n >= 16; p += 16, n -= 16) x1 = _mm_xor_si128(fold_by(x1, k128), load(p));

  // 128 to 64 bits, then 64 to 32 (each appends 32 zero bits), then Barrett.
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(k128, x1, 0x01));
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 4),
                     _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k64, 0x00));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), barrett, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), barrett, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

#undef ZORVA_FOLD_TARGET

bool has_fold() {
  static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return yes;
}

#endif  // ZORVA_CRC_X86

}  // namespace

uint32_t crc32_extend(uint32_t crc, std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
#ifdef ZORVA_CRC_X86
  if (n >= kFoldMin && has_fold()) {
    const size_t folded = n & ~size_t{15};
    // zlib's value is the register inverted before and after.
    const uint32_t reg = fold(~crc, p, folded);
    return zlib_extend(~reg, p + folded, n - folded);
  }
#endif
  return zlib_extend(crc, p, n);
}

uint32_t crc32(std::string_view data) { return crc32_extend(0, data); }

uint32_t crc32_extend_zeros(uint32_t crc, size_t n) {
  if (n == 0) return crc;
  // Zero bytes only shift the register: it is multiplied by x^(8n), with
  // zlib's multiply (crc32_combine_op with a zero second CRC). The powers
  // for every length up to one page are kept (256 KiB, made once); zlib
  // makes the power of a longer run.
  constexpr size_t kTable = 65536;
  static const uint32_t* powers = [] {
    auto* t = new uint32_t[kTable];
    t[0] = uint32_t{1} << 31;  // x^0
    for (size_t i = 1; i < kTable; ++i) {
      uint32_t b = t[i - 1];
      for (int bit = 0; bit < 8; ++bit) b = (b & 1) ? (b >> 1) ^ 0xEDB88320u : b >> 1;
      t[i] = b;
    }
    return t;
  }();
  const uLong power = n < kTable ? uLong{powers[n]} : ::crc32_combine_gen(static_cast<z_off_t>(n));
  return ~static_cast<uint32_t>(::crc32_combine_op(~crc, 0, power));
}

}  // namespace zorvadb::util
