// Helpers shared by the engine's tests.
#pragma once

#include <functional>
#include <string>

#include "zorvadb/engine/cognitive_config.h"
#include "zorvadb/util/coding.h"
#include "zorvadb/util/crc32.h"

namespace zorvadb::engine_test {

// Default settings without deduplication and write-time inference, so a
// test's stores land exactly as written.
inline CognitiveConfig literal_config() {
  CognitiveConfig c = CognitiveConfig::defaults();
  c.paraphrase_dedup = false;
  c.standing_rule_dedup = false;
  c.write_inference_on_store = false;
  return c;
}

// A sealed file (page_map.bin, fields.bin) with the bytes between its
// header and its checksum rewritten and the checksum made anew, so that
// only the decoder's walk of the entries can refuse it.
inline std::string resealed(std::string bytes,
                            const std::function<void(std::string&)>& change) {
  bytes.resize(bytes.size() - 4);
  change(bytes);
  util::put_fixed32(&bytes, util::crc32(bytes));
  return bytes;
}

}  // namespace zorvadb::engine_test
