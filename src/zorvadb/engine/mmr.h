// Maximal-marginal-relevance selection: picks k of n ranked candidates,
// trading relevance against redundancy with the candidates already chosen.
#pragma once

#include <optional>
#include <span>
#include <vector>

namespace zorvadb::mmr {

// relevance[i] and embeddings[i] describe candidate i (no embedding: never
// redundant). Returns the chosen positions in the order of choice: each
// round takes the largest lambda * normalised relevance - (1 - lambda) *
// redundancy, the earliest position on ties; NaN values are never chosen,
// and a round with no comparable value ends the selection early. lambda is
// clamped to [0, 1]. Positions beyond the end of embeddings have no
// embedding.
std::vector<size_t> mmr_select(std::span<const float> relevance,
                               std::span<const std::optional<std::vector<float>>> embeddings,
                               size_t k, float lambda);

}  // namespace zorvadb::mmr
