#include "zorvadb/core/text.h"

#include <cmath>

namespace zorvadb::text {

std::string_view truncate_on_char_boundary(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  for (size_t i = max_bytes; i >= 1; --i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return text.substr(0, i);
  }
  return text.substr(0, 0);
}

}  // namespace zorvadb::text

namespace zorvadb {

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) return 0.0f;
  float dot = 0.0f, na = 0.0f, nb = 0.0f;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  const float denom = std::sqrt(na) * std::sqrt(nb);
  if (denom == 0.0f) return 0.0f;
  return dot / denom;
}

}  // namespace zorvadb
