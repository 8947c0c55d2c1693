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

}  // namespace zorvadb::util
