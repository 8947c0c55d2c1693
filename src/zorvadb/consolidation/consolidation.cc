/*
 * Groups similar memories and merges a group into one record. find_candidates compares the
 * memories pairwise, joins the positions of similar ones in a union-find, then gathers the
 * positions by root and describes each group that is large enough. consolidate takes the memories
 * it is given as one group, without checking owner or similarity, and combines their sentences,
 * embeddings and confidences.
 */
#include "zorvadb/consolidation/consolidation.h"

#include <cmath>
#include <unordered_set>

#include "zorvadb/consolidation/words.h"
#include "zorvadb/core/text.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb::consolidation {
namespace {

// Union-find over input positions, union by rank with path compression.
class DisjointSets {
 public:
  explicit DisjointSets(size_t n) : parent_(n), rank_(n, 0) {
    for (size_t i = 0; i < n; ++i) parent_[i] = i;
  }

  // The first loop climbs to the root; the second points each node on the way straight at it,
  // which keeps later lookups short.
  size_t find(size_t x) {
    size_t root = x;
    while (parent_[root] != root) root = parent_[root];
    while (parent_[x] != root) {
      // Read before the link is overwritten, or the rest of the path would be lost.
      const size_t next = parent_[x];
      parent_[x] = root;
      x = next;
    }
    return root;
  }

  // With equal ranks the root of j's group goes under the root of i's.
  void join(size_t i, size_t j) {
    const size_t ri = find(i), rj = find(j);
    // Without this check the equal-rank branch would raise the rank although no tree grew.
    if (ri == rj) return;
    if (rank_[ri] < rank_[rj]) {
      parent_[ri] = rj;
    } else if (rank_[ri] > rank_[rj]) {
      parent_[rj] = ri;
    } else {
      parent_[rj] = ri;
      ++rank_[ri];
    }
  }

 private:
  std::vector<size_t> parent_;
  // An upper bound on tree height, meaningful for roots only; path compression does not lower it.
  std::vector<uint32_t> rank_;
};

std::string first_words(std::string_view content, size_t count) {
  std::string out;
  size_t taken = 0;
  for (std::string_view w : split_words(content)) {
    if (taken == count) break;
    if (taken > 0) out += ' ';
    out += w;
    ++taken;
  }
  return out;
}

}  // namespace

std::vector<ConsolidationCandidate> ConsolidationEngine::find_candidates(
    std::span<const MemoryNode> memories, uint64_t min_cluster_size, float threshold) const {
  const size_t n = memories.size();
  DisjointSets sets(n);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      const MemoryNode& a = memories[i];
      const MemoryNode& b = memories[j];
      // Owners are compared before any join, so a chain of similar memories can never link two
      // owners.
      if (a.agent_id != b.agent_id || a.user_id != b.user_id) continue;
      // A NaN on either side makes the comparison false, so it joins nothing.
      if (cosine_similarity(a.embedding, b.embedding) > threshold) sets.join(i, j);
    }
  }

  // Groups in order of their first member; members in input order.
  std::vector<std::vector<size_t>> groups;
  // Maps a root to its index in groups; SIZE_MAX marks a root not met yet.
  std::vector<size_t> group_of_root(n, SIZE_MAX);
  for (size_t i = 0; i < n; ++i) {
    const size_t root = sets.find(i);
    if (group_of_root[root] == SIZE_MAX) {
      group_of_root[root] = groups.size();
      groups.emplace_back();
    }
    groups[group_of_root[root]].push_back(i);
  }

  std::vector<ConsolidationCandidate> out;
  for (const auto& members : groups) {
    if (members.size() < min_cluster_size) continue;
    ConsolidationCandidate c;
    for (size_t i : members) c.memory_ids.push_back(memories[i].id);
    c.summary = first_words(memories[members[0]].content, 5);
    if (members.size() < 2) {
      // One member has no pairs, and the mean below would divide by zero.
      c.avg_similarity = 1.0f;
    } else {
      float total = 0.0f;
      size_t pairs = 0;
      // Three members give the pairs 0-1, 0-2 and 1-2, so the total is divided by 3.
      for (size_t k = 0; k < members.size(); ++k) {
        for (size_t l = k + 1; l < members.size(); ++l) {
          total += cosine_similarity(memories[members[k]].embedding,
                                     memories[members[l]].embedding);
          ++pairs;
        }
      }
      c.avg_similarity = total / static_cast<float>(pairs);
    }
    out.push_back(std::move(c));
  }
  return out;
}

ConsolidatedMemory ConsolidationEngine::consolidate(std::span<const MemoryNode> memories) const {
  ConsolidatedMemory out;
  if (memories.empty()) return out;

  std::vector<std::string> sentences;
  std::unordered_set<std::string> seen;
  for (const auto& m : memories) {
    out.source_ids.push_back(m.id);
    for (std::string_view piece : split_sentences(m.content)) {
      std::string lower = util::to_lower(piece);
      // The set spans all memories, so a sentence repeated in a later memory is dropped too.
      // insert copies the string, which leaves lower free to be moved.
      if (seen.insert(lower).second) sentences.push_back(std::move(lower));
    }
  }
  for (size_t i = 0; i < sentences.size(); ++i) {
    if (i > 0) out.content += ". ";
    out.content += sentences[i];
  }

  const size_t dim = memories[0].embedding.size();
  if (dim > 0) {
    std::vector<float> sum(dim, 0.0f);
    for (const auto& m : memories) {
      if (m.embedding.size() != dim) continue;
      for (size_t d = 0; d < dim; ++d) sum[d] += m.embedding[d];
    }
    // Memories skipped for their length are counted as well. That changes only the scale of the
    // mean, which the normalization below removes.
    const auto count = static_cast<float>(memories.size());
    float squares = 0.0f;
    for (float& x : sum) {
      x /= count;
      squares += x * x;
    }
    // Embeddings that cancel out sum to zero; dividing by that norm would give NaN, so the zero
    // vector is kept.
    if (squares > 0.0f) {
      const float norm = std::sqrt(squares);
      for (float& x : sum) x /= norm;
    }
    out.embedding = std::move(sum);
  }

  // The running maximum starts at 0 and a comparison with NaN is false, so confidences -1 and NaN
  // together give 0.
  for (const auto& m : memories)
    if (m.confidence > out.confidence) out.confidence = m.confidence;
  out.memory_type = MemoryType::Semantic;
  return out;
}

}  // namespace zorvadb::consolidation
