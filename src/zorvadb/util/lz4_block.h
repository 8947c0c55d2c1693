// LZ4 block format (no frame header), as the write-ahead log stores page
// images: the caller keeps the uncompressed length beside the block.
#pragma once

#include <string>
#include <string_view>

#include "zorvadb/util/result.h"

namespace zorvadb::util {

// Compresses data into one LZ4 block. Never fails for inputs below 2 GiB.
std::string lz4_compress_block(std::string_view data);

// Decompresses one block whose uncompressed size is exactly
// `uncompressed_size`. Fails (with a message) on a malformed block, a block
// that decodes to another size, or trailing bytes. Safe on untrusted input.
Result<std::string, std::string> lz4_decompress_block(std::string_view block,
                                                      size_t uncompressed_size);

}  // namespace zorvadb::util
