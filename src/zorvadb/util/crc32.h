// CRC-32 with the IEEE polynomial (the zlib / PNG / Ethernet checksum), used
// by page headers and write-ahead-log records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zorvadb::util {

// Checksum of data; extend(crc32(a), b) == crc32(a + b). Uses carry-less
// multiplies where the processor has them (the same values).
uint32_t crc32(std::string_view data);
uint32_t crc32_extend(uint32_t crc, std::string_view data);
// crc32_extend(crc, n zero bytes) without reading them: one multiply for
// n < 65536 (a page's zero tail), a few more beyond.
uint32_t crc32_extend_zeros(uint32_t crc, size_t n);

}  // namespace zorvadb::util
