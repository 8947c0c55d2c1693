// Little-endian fixed-width encoding of integers and floats, the byte order
// of every binary file the system writes.
//
// put_* append to a std::string; decode_* read from a pointer the caller has
// bounds-checked. Floats travel as their IEEE-754 bit patterns.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

namespace zorvadb::util {

static_assert(std::endian::native == std::endian::little,
              "the fixed-width codecs assume a little-endian host");

inline void encode_fixed16(char* dst, uint16_t v) { std::memcpy(dst, &v, 2); }
inline void encode_fixed32(char* dst, uint32_t v) { std::memcpy(dst, &v, 4); }
inline void encode_fixed64(char* dst, uint64_t v) { std::memcpy(dst, &v, 8); }

inline uint16_t decode_fixed16(const char* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline uint32_t decode_fixed32(const char* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint64_t decode_fixed64(const char* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }
inline float decode_f32(const char* p) { return std::bit_cast<float>(decode_fixed32(p)); }
inline double decode_f64(const char* p) { return std::bit_cast<double>(decode_fixed64(p)); }

inline void put_u8(std::string* dst, uint8_t v) { dst->push_back(static_cast<char>(v)); }
inline void put_fixed16(std::string* dst, uint16_t v) { char b[2]; encode_fixed16(b, v); dst->append(b, 2); }
inline void put_fixed32(std::string* dst, uint32_t v) { char b[4]; encode_fixed32(b, v); dst->append(b, 4); }
inline void put_fixed64(std::string* dst, uint64_t v) { char b[8]; encode_fixed64(b, v); dst->append(b, 8); }
inline void put_f32(std::string* dst, float v) { put_fixed32(dst, std::bit_cast<uint32_t>(v)); }
inline void put_f64(std::string* dst, double v) { put_fixed64(dst, std::bit_cast<uint64_t>(v)); }

}  // namespace zorvadb::util
