#include "zorvadb/core/tags.h"

namespace zorvadb::tags {

namespace {

constexpr std::string_view kReservedExact[] = {
    kTurn, kAutoCorrection, kGhostMemory, kUnconfirmed, kCommunitySummary, kUserProfile, kGist,
};

// Whole families: a model must not write any tag of these namespaces, not
// only the values the system uses today.
constexpr std::string_view kReservedPrefixes[] = {
    "scope:",        "source:",   "session:",  "turn:",       "entity:",    "entity_type:",
    "entity_name:",  "category:", "community:", "gist_for:",  "synthesis:", "ephemeral:",
};

}  // namespace

bool is_reserved_tag(std::string_view tag) {
  for (std::string_view t : kReservedExact)
    if (tag == t) return true;
  for (std::string_view p : kReservedPrefixes)
    if (tag.starts_with(p)) return true;
  return false;
}

}  // namespace zorvadb::tags
