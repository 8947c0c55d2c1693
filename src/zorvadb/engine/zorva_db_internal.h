// Helpers shared by the source files of ZorvaDb (zorva_db.cc, open.cc,
// write_path.cc, inference_apply.cc): the log target, the names of the data
// directory's folders and the finite-value check. Private to the engine.
#pragma once

#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "zorvadb/core/error.h"
#include "zorvadb/util/result.h"

namespace zorvadb::zorva_db_internal {

inline constexpr const char* kTarget = "zorvadb";
inline constexpr const char* kIndexesDir = "indexes";
inline constexpr const char* kGraphDir = "graph";
inline constexpr const char* kCognitiveDir = "cognitive";
// Written into "indexes/" by close, once every snapshot is on disk, and
// removed again at open: its absence means the snapshots may predate changes
// to stored records (the handle was dropped, or the process died).
inline constexpr const char* kCleanMarker = "clean";

inline Result<> check_finite(float v, std::string_view what) {
  if (!std::isfinite(v)) return Err(ZorvaError::Serialization(fmt::format("non-finite float in {}", what)));
  return {};
}

}  // namespace zorvadb::zorva_db_internal
