// Identifiers of memories, agents, users and spaces, and the page address.
//
// The four identifier types each wrap a 128-bit UUID and are distinct: one
// is never accepted where another is expected. They compare, hash and sort
// by their 16 bytes from the first on (the order of their text forms). The
// text form is the hyphenated lower-case UUID; the default value is nil.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "zorvadb/util/result.h"
#include "zorvadb/util/uuid.h"

namespace zorvadb {

// Unsigned page number: the storage address of one memory.
using PageId = uint64_t;

template <class Tag>
class BasicId {
 public:
  constexpr BasicId() = default;
  explicit BasicId(util::Uuid u) : uuid_(u) {}

  // A fresh random version-4 identifier from the OS entropy source.
  static BasicId generate() { return BasicId(util::Uuid::new_v4()); }
  static BasicId nil() { return BasicId(); }
  // The four standard UUID text forms, any letter case; the error is the
  // UUID parser's description.
  static Result<BasicId, std::string> from_str(std::string_view text) {
    auto u = util::Uuid::parse(text);
    if (!u.has_value()) return Err(std::move(u).error());
    return BasicId(*u);
  }

  const util::Uuid& uuid() const { return uuid_; }
  bool is_nil() const { return uuid_.is_nil(); }
  std::string to_string() const { return uuid_.to_string(); }
  // "AgentId(...)": the form used in log fields.
  std::string debug_string() const { return fmt::format("{}({})", Tag::kName, to_string()); }

  auto operator<=>(const BasicId&) const = default;
  bool operator==(const BasicId&) const = default;

 private:
  util::Uuid uuid_;
};

struct MemoryIdTag { static constexpr const char* kName = "MemoryId"; };
struct AgentIdTag { static constexpr const char* kName = "AgentId"; };
struct UserIdTag { static constexpr const char* kName = "UserId"; };
struct SpaceIdTag { static constexpr const char* kName = "SpaceId"; };

using MemoryId = BasicId<MemoryIdTag>;
using AgentId = BasicId<AgentIdTag>;
using UserId = BasicId<UserIdTag>;
using SpaceId = BasicId<SpaceIdTag>;

}  // namespace zorvadb

template <class Tag>
struct std::hash<zorvadb::BasicId<Tag>> {
  size_t operator()(const zorvadb::BasicId<Tag>& id) const noexcept {
    return zorvadb::util::UuidHash{}(id.uuid());
  }
};

template <class Tag>
struct fmt::formatter<zorvadb::BasicId<Tag>> : fmt::formatter<std::string_view> {
  auto format(const zorvadb::BasicId<Tag>& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};
