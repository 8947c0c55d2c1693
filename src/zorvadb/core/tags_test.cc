/*
 * Checks both sides of the reserved-tag rule: tags that carry a system role must be caught, and
 * near misses and open families must pass.
 */
#include "zorvadb/core/tags.h"

#include <gtest/gtest.h>

namespace zorvadb::tags {
namespace {

TEST(Tags, EveryRoleTagIsReserved) {
  for (std::string_view t :
       {kTurn, kTurnUser, kTurnAssistant, kScopeAlways, kAutoCorrection, kGhostMemory,
        kUnconfirmed, kSourceEnrichment, kCommunitySummary, kUserProfile, kGist, kSynthesisTrue,
        kEphemeralTrue})
    EXPECT_TRUE(is_reserved_tag(t)) << t;
  // Values the system does not define, such as "turn:system" or a bare "scope:", count too,
  // because the prefix alone decides.
  for (std::string_view t :
       {"scope:project:zorva", "session:42", "entity:max", "entity_type:pet", "entity_name:Max",
        "category:family", "community:3", "gist_for:Max", "synthesis:false", "ephemeral:",
        "source:chat", "turn:system", "scope:"})
    EXPECT_TRUE(is_reserved_tag(t)) << t;
}

TEST(Tags, LookAlikesAndOpenFamiliesAreNot) {
  // Each look-alike breaks an exact byte match through case, a leading space, a missing colon, an
  // extra letter or a different separator.
  for (std::string_view t :
       {"scope", "Scope:always", "SCOPE:ALWAYS", " scope:always", "turns", "Turn", "gists",
        "gist-for:x", "user-profile", "community", "entity", "context:health_device",
        "context:x", "date:2023/03/31", "fitness", ""})
    EXPECT_FALSE(is_reserved_tag(t)) << t;
  EXPECT_TRUE(kContextPrefix == "context:");
  EXPECT_TRUE(kDatePrefix == "date:");
}

}  // namespace
}  // namespace zorvadb::tags
