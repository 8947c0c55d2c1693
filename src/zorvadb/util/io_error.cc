#include "zorvadb/util/io_error.h"

#include <cstring>

#include <fmt/format.h>

namespace zorvadb::util {

IoError IoError::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may not be in buf.
  const char* desc = strerror_r(err, buf, sizeof buf);
  return IoError(err, fmt::format("{} (os error {})", desc, err));
}

IoError IoError::other(std::string message) { return IoError(0, std::move(message)); }

IoError IoError::at(std::string_view action, std::string_view path) const& {
  return IoError(*this).at(action, path);
}

IoError IoError::at(std::string_view action, std::string_view path) && {
  if (has_context_) return std::move(*this);
  has_context_ = true;
  path_ = path;
  // An empty path is shown as such, not as a missing word.
  text_ = fmt::format("{} {}: {}", action, path.empty() ? "\"\"" : path, detail_);
  return std::move(*this);
}

}  // namespace zorvadb::util
