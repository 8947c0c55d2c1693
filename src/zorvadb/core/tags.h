// The tags the system itself writes and reads on memories, and the test
// that keeps a language model from writing them.
//
// Tags are compared as exact bytes everywhere. The engine and the Python
// layer mark memories with these tags to give them a role (a standing rule
// added to every turn context, the owner's profile, a community summary, a
// stored expanded-search answer...). A tag that comes out of a model reply
// must never carry such a role, so extracted tags pass is_reserved_tag
// first. "context:{}" and "date:{}" are written by the Python layer from
// extracted data and by callers, so they stay open.
#pragma once

#include <string_view>

namespace zorvadb::tags {

// A stored conversation turn, and the speaker of a raw turn line.
inline constexpr std::string_view kTurn = "turn";
inline constexpr std::string_view kTurnUser = "turn:user";
inline constexpr std::string_view kTurnAssistant = "turn:assistant";
// "session:{}": the session of a stored turn.
inline constexpr std::string_view kSessionPrefix = "session:";
// "scope:project:{}": the project a memory belongs to.
inline constexpr std::string_view kScopeProjectPrefix = "scope:project:";
// A standing rule, added to every recalled turn context.
inline constexpr std::string_view kScopeAlways = "scope:always";
// A turn recognised as a correction.
inline constexpr std::string_view kAutoCorrection = "auto-correction";
// A tentative memory of a hedged action.
inline constexpr std::string_view kGhostMemory = "ghost-memory";
inline constexpr std::string_view kUnconfirmed = "unconfirmed";
// Written by the enrichment run; never an enrichment candidate.
inline constexpr std::string_view kSourceEnrichment = "source:enrichment";
// Entity memories: "entity:{}", "entity_type:{}", "entity_name:{}",
// "category:{}".
inline constexpr std::string_view kEntityPrefix = "entity:";
inline constexpr std::string_view kEntityTypePrefix = "entity_type:";
inline constexpr std::string_view kEntityNamePrefix = "entity_name:";
inline constexpr std::string_view kCategoryPrefix = "category:";
// "context:{}": a context item or entity category of a memory (open).
inline constexpr std::string_view kContextPrefix = "context:";
// "date:{}": the date a memory speaks of (open).
inline constexpr std::string_view kDatePrefix = "date:";
// A community summary memory and "community:{}", its community.
inline constexpr std::string_view kCommunitySummary = "community_summary";
inline constexpr std::string_view kCommunityPrefix = "community:";
// The owner's profile memory.
inline constexpr std::string_view kUserProfile = "user_profile";
// An entity gist memory and "gist_for:{}", its entity.
inline constexpr std::string_view kGist = "gist";
inline constexpr std::string_view kGistForPrefix = "gist_for:";
// A stored expanded-search answer.
inline constexpr std::string_view kSynthesisTrue = "synthesis:true";
inline constexpr std::string_view kEphemeralTrue = "ephemeral:true";

// True for a tag that gives a memory a system role: one of "turn",
// "auto-correction", "ghost-memory", "unconfirmed", "community_summary",
// "user_profile", "gist", or a tag beginning "scope:", "source:",
// "session:", "turn:", "entity:", "entity_type:", "entity_name:",
// "category:", "community:", "gist_for:", "synthesis:" or "ephemeral:".
// Exact bytes: "Scope:always" and "scope" are not reserved, nor is
// anything beginning "context:" or "date:".
bool is_reserved_tag(std::string_view tag);

}  // namespace zorvadb::tags
