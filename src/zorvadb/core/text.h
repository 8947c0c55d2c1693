// Text and vector helpers shared across subsystems.
#pragma once

#include <span>
#include <string_view>

namespace zorvadb::text {

// The whole text when it has at most max_bytes bytes, else its longest
// prefix of at most max_bytes bytes that ends on a UTF-8 character boundary
// (empty when there is none). A view into text, no copy.
std::string_view truncate_on_char_boundary(std::string_view text, size_t max_bytes);

}  // namespace zorvadb::text

namespace zorvadb {

// Dot product over the product of the Euclidean lengths, in f32; 0 when
// either vector is empty, their lengths differ, or a length is 0. Vectors
// are used as stored, never normalised first.
float cosine_similarity(std::span<const float> a, std::span<const float> b);
// out[i] = cosine_similarity(vectors[i], query) for every i, the same float
// to the bit: where the CPU has AVX2, eight vectors of the query's length
// are summed side by side, each in its own lane in the scalar order.
// Precondition: out.size() == vectors.size().
void cosine_similarities(std::span<const float> query,
                         std::span<const std::span<const float>> vectors, std::span<float> out);

}  // namespace zorvadb
