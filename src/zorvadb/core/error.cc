/*
 * Builds the error values and their display texts. Each factory stores a kind and a message, and
 * some also keep typed payloads for callers that need more than text. The prefix for the kind is
 * not stored but added in to_string, so message() returns the bare payload text.
 */
#include "zorvadb/core/error.h"

#include <fmt/format.h>

namespace zorvadb {

ZorvaError ZorvaError::NotFound(MemoryId id) {
  ZorvaError e(Kind::NotFound, id.to_string());
  // The id is kept beside its text, so callers can read it without parsing the message.
  e.id_ = id;
  return e;
}
ZorvaError ZorvaError::Storage(std::string m) { return ZorvaError(Kind::Storage, std::move(m)); }
ZorvaError ZorvaError::Index(std::string m) { return ZorvaError(Kind::Index, std::move(m)); }
ZorvaError ZorvaError::Query(std::string m) { return ZorvaError(Kind::Query, std::move(m)); }
ZorvaError ZorvaError::Serialization(std::string m) {
  return ZorvaError(Kind::Serialization, std::move(m));
}
ZorvaError ZorvaError::CapacityExceeded(std::string m) {
  return ZorvaError(Kind::CapacityExceeded, std::move(m));
}
ZorvaError ZorvaError::DimensionMismatch(size_t got, size_t expected) {
  ZorvaError e(Kind::DimensionMismatch, fmt::format("got {}, expected {}", got, expected));
  e.got_ = got;
  e.expected_ = expected;
  return e;
}
ZorvaError ZorvaError::PermissionDenied(AgentId agent, SpaceId space) {
  ZorvaError e(Kind::PermissionDenied,
               fmt::format("agent {} cannot access space {}", agent, space));
  e.agent_ = agent;
  e.space_ = space;
  return e;
}
ZorvaError ZorvaError::ResourceExhausted(std::string m) {
  return ZorvaError(Kind::ResourceExhausted, std::move(m));
}
// The text is taken from the IoError and its OS code is kept for os_error().
ZorvaError ZorvaError::Io(util::IoError error) {
  ZorvaError e(Kind::Io, error.to_string());
  e.os_error_ = error.os_error();
  return e;
}

// Delegates to Io, so an implicit conversion yields the same kind, text and code as the named
// factory.
ZorvaError::ZorvaError(util::IoError error) : ZorvaError(Io(std::move(error))) {}
ZorvaError::ZorvaError(const util::JsonError& error)
    : ZorvaError(Kind::Serialization, error.to_string()) {}

std::string ZorvaError::to_string() const {
  // The switch has no default, so compilers that check enum switches can warn when a new Kind
  // lacks a text.
  switch (kind_) {
    case Kind::NotFound: return "memory not found: " + message_;
    case Kind::Storage: return "storage error: " + message_;
    case Kind::Index: return "index error: " + message_;
    case Kind::Query: return "query error: " + message_;
    case Kind::Serialization: return "serialization error: " + message_;
    case Kind::CapacityExceeded: return "capacity exceeded: " + message_;
    case Kind::DimensionMismatch: return "embedding dimension mismatch: " + message_;
    case Kind::PermissionDenied: return "permission denied: " + message_;
    case Kind::ResourceExhausted: return "resource exhausted: " + message_;
    // The OS text stands alone, without a prefix.
    case Kind::Io: return message_;
  }
  // Reached only if kind_ holds none of the enumerators; it gives every path a return value.
  return message_;
}

}  // namespace zorvadb
