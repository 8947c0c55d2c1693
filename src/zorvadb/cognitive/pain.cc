#include "zorvadb/cognitive/pain.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zorvadb/cognitive/common.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb::cognitive {

void PainRegistry::record_pain(PainSignal signal) { signals_.push_back(std::move(signal)); }

std::vector<const PainSignal*> PainRegistry::get_pain_for_context(
    std::span<const std::string> keywords) const {
  std::vector<const PainSignal*> result;
  if (keywords.empty()) return result;
  std::vector<std::string> lowered;
  lowered.reserve(keywords.size());
  for (const auto& k : keywords) lowered.push_back(util::to_lower(utf8_or_replaced(k)));

  struct Scored {
    float score;
    const PainSignal* signal;
  };
  std::vector<Scored> kept;
  for (const auto& s : signals_) {
    if (s.triggers.empty()) continue;
    size_t matched = 0;
    for (const auto& trigger : s.triggers) {
      const std::string t = util::to_lower(utf8_or_replaced(trigger));
      for (const auto& k : lowered) {
        if (k.find(t) != std::string::npos) {
          ++matched;
          break;
        }
      }
    }
    if (matched == 0) continue;
    const float share = static_cast<float>(matched) / static_cast<float>(s.triggers.size());
    kept.push_back({share * s.intensity, &s});
  }
  // Highest first; NaN after every number so the order is total.
  std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) {
    if (std::isnan(a.score)) return false;
    if (std::isnan(b.score)) return true;
    return a.score > b.score;
  });
  result.reserve(kept.size());
  for (const auto& k : kept) result.push_back(k.signal);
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
