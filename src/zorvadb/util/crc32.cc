#include "zorvadb/util/crc32.h"

#include <zlib.h>

namespace zorvadb::util {

uint32_t crc32_extend(uint32_t crc, std::string_view data) {
  // zlib takes uInt lengths; feed large buffers in slices.
  const auto* p = reinterpret_cast<const Bytef*>(data.data());
  size_t n = data.size();
  uLong c = crc;
  while (n > 0) {
    uInt chunk = n > (1u << 30) ? (1u << 30) : static_cast<uInt>(n);
    c = ::crc32(c, p, chunk);
    p += chunk;
    n -= chunk;
  }
  return static_cast<uint32_t>(c);
}

uint32_t crc32(std::string_view data) { return crc32_extend(0, data); }

}  // namespace zorvadb::util
