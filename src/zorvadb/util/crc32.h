// CRC-32 with the IEEE polynomial (the zlib / PNG / Ethernet checksum), used
// by page headers and write-ahead-log records.
#pragma once

#include <cstdint>
#include <string_view>

namespace zorvadb::util {

// Checksum of data; extend(crc32(a), b) == crc32(a + b).
uint32_t crc32(std::string_view data);
uint32_t crc32_extend(uint32_t crc, std::string_view data);

}  // namespace zorvadb::util
