/*
 * Wraps the one-shot LZ4 calls in owned strings, checking sizes before and after decoding so that
 * a block is accepted only at the exact length the caller gives.
 */
#include "zorvadb/util/lz4_block.h"

#include <lz4.h>

#include <fmt/format.h>

namespace zorvadb::util {

std::string lz4_compress_block(std::string_view data) {
  const int bound = LZ4_compressBound(static_cast<int>(data.size()));
  std::string out(static_cast<size_t>(bound), '\0');
  const int n = LZ4_compress_default(data.data(), out.data(), static_cast<int>(data.size()), bound);
  // The buffer was sized for the worst case; n is the length used. Zero or less from LZ4 gives an
  // empty string.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

Result<std::string, std::string> lz4_decompress_block(std::string_view block,
                                                      size_t uncompressed_size) {
  // Both sizes are cast to int below, so this check has to come first.
  if (uncompressed_size > static_cast<size_t>(LZ4_MAX_INPUT_SIZE) ||
      block.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
    return Err(fmt::format("lz4 block too large ({} bytes)", uncompressed_size));
  }
  std::string out(uncompressed_size, '\0');
  // LZ4_decompress_safe never writes past the buffer and reports malformed
  // input; it fails unless the block ends exactly at its last sequence.
  const int n = LZ4_decompress_safe(block.data(), out.data(), static_cast<int>(block.size()),
                                    static_cast<int>(uncompressed_size));
  if (n < 0) return Err(std::string("malformed lz4 block"));
  // A well-formed block may still decode to fewer bytes than the buffer holds.
  if (static_cast<size_t>(n) != uncompressed_size) {
    return Err(fmt::format("lz4 block decoded to {} bytes, expected {}", n, uncompressed_size));
  }
  return out;
}

}  // namespace zorvadb::util
