#include "zorvadb/cognitive/pain.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zorvadb/cognitive/common.h"
#include "zorvadb/util/flat_map.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb::cognitive {

namespace {

size_t bucket_of(std::string_view text, size_t buckets) {
  return (std::hash<std::string_view>()(text) * 0x9E3779B97F4A7C15ull >> 20) & (buckets - 1);
}

}  // namespace

void PainRegistry::mark_maybe(std::string_view trigger) {
  const size_t b = bucket_of(trigger, maybe_.size() * 64);
  maybe_[b / 64] |= uint64_t{1} << (b % 64);
}

bool PainRegistry::maybe_holds(std::string_view probe) const {
  const size_t b = bucket_of(probe, maybe_.size() * 64);
  return (maybe_[b / 64] >> (b % 64)) & 1;
}

void PainRegistry::record_pain(PainSignal signal) {
  const auto index = static_cast<uint32_t>(signals_.size());
  for (const auto& trigger : signal.triggers) {
    std::string t = util::to_lower(utf8_or_replaced(trigger));
    auto at = std::lower_bound(trigger_lengths_.begin(), trigger_lengths_.end(), t.size());
    if (at == trigger_lengths_.end() || *at != t.size()) trigger_lengths_.insert(at, t.size());
    auto [it, added] = by_trigger_.try_emplace(std::move(t));
    it->second.push_back(index);
    if (!added) continue;
    if (by_trigger_.size() * 8 > maybe_.size() * 64) {
      // Doubled as the triggers grow, so each is marked a bounded number
      // of times over the registry's life.
      maybe_.assign(std::max<size_t>(1, maybe_.size() * 2), 0);
      while (by_trigger_.size() * 8 > maybe_.size() * 64) maybe_.resize(maybe_.size() * 2);
      for (const auto& [known, holders] : by_trigger_) mark_maybe(known);
    } else {
      mark_maybe(it->first);
    }
  }
  signals_.push_back(std::move(signal));
}

std::vector<const PainSignal*> PainRegistry::get_pain_for_context(
    std::span<const std::string> keywords) const {
  std::vector<const PainSignal*> result;
  if (keywords.empty()) return result;
  // A trigger matches when it is a substring of some keyword: every
  // substring of a keyword at a length some trigger has is looked up, and
  // each trigger reached counts once however many keywords hold it.
  util::FlatMap<const std::string*, const std::vector<uint32_t>*> reached;
  for (const auto& k : keywords) {
    const std::string lowered = util::to_lower(utf8_or_replaced(k));
    const std::string_view view(lowered);
    for (const size_t len : trigger_lengths_) {
      if (len > view.size()) break;
      // The empty trigger sits at every position: one probe finds it.
      const size_t last = len == 0 ? 0 : view.size() - len;
      for (size_t at = 0; at <= last; ++at) {
        const std::string_view probe = view.substr(at, len);
        if (!maybe_holds(probe)) continue;
        auto it = by_trigger_.find(probe);
        if (it != by_trigger_.end()) reached.try_emplace(&it->first, &it->second);
      }
    }
  }
  util::FlatMap<uint32_t, uint32_t> matched;
  reached.for_each([&](const std::string*, const std::vector<uint32_t>* holders) {
    for (const uint32_t s : *holders) ++matched[s];
  });

  struct Scored {
    float score;
    uint32_t index;
  };
  std::vector<Scored> kept;
  kept.reserve(matched.size());
  matched.for_each([&](uint32_t index, uint32_t count) {
    const PainSignal& s = signals_[index];
    const float share = static_cast<float>(count) / static_cast<float>(s.triggers.size());
    kept.push_back({share * s.intensity, index});
  });
  // Highest first, equal scores in recording order; NaN after every number
  // so the order is total.
  std::sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) {
    const bool an = std::isnan(a.score), bn = std::isnan(b.score);
    if (an != bn) return bn;
    if (!an && a.score != b.score) return a.score > b.score;
    return a.index < b.index;
  });
  result.reserve(kept.size());
  for (const auto& k : kept) result.push_back(&signals_[k.index]);
  return result;
}

std::string PainRegistry::format_pain_warnings(std::span<const PainSignal* const> signals) const {
  std::string out;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(max_warnings_, signals.size()));
  for (size_t i = 0; i < n; ++i) {
    const PainSignal& s = *signals[i];
    if (i > 0) out += '\n';
    out += fmt::format("CAUTION: {} (pain: {}). Triggers: [{}]", s.description,
                       format_f32_2(s.intensity), fmt::join(s.triggers, ", "));
  }
  return out;
}

}  // namespace zorvadb::cognitive
