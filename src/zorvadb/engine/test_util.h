// Helpers shared by the engine's tests.
#pragma once

#include "zorvadb/engine/cognitive_config.h"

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

}  // namespace zorvadb::engine_test
