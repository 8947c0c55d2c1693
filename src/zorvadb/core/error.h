// ZorvaError: the one error of core, storage, index, graph, query, embedding
// and engine operations, and Result<T> = Result<T, ZorvaError>.
//
// The kinds, in this order, with their display texts:
//   NotFound(MemoryId)                 "memory not found: {id}"
//   Storage(text)                      "storage error: {}"
//   Index(text)                        "index error: {}"
//   Query(text)                        "query error: {}"
//   Serialization(text)                "serialization error: {}"
//   CapacityExceeded(text)             "capacity exceeded: {}"
//   DimensionMismatch(got, expected)   "embedding dimension mismatch: got {}, expected {}"
//   PermissionDenied(AgentId, SpaceId) "permission denied: agent {} cannot access space {}"
//   ResourceExhausted(text)            "resource exhausted: {}"
//   Io(IoError)                        the OS error's own text, nothing added
//
// An error owns its payload and is moved to the caller. An IoError converts
// implicitly, so ZORVA_TRY on an Env call works inside engine code.
#pragma once

#include <cstdint>
#include <string>

#include "zorvadb/core/types.h"
#include "zorvadb/util/io_error.h"
#include "zorvadb/util/json_reader.h"
#include "zorvadb/util/result.h"

namespace zorvadb {

class ZorvaError {
 public:
  enum class Kind : uint8_t {
    NotFound,
    Storage,
    Index,
    Query,
    Serialization,
    CapacityExceeded,
    DimensionMismatch,
    PermissionDenied,
    ResourceExhausted,
    Io,
  };

  static ZorvaError NotFound(MemoryId id);
  static ZorvaError Storage(std::string message);
  static ZorvaError Index(std::string message);
  static ZorvaError Query(std::string message);
  static ZorvaError Serialization(std::string message);
  static ZorvaError CapacityExceeded(std::string message);
  static ZorvaError DimensionMismatch(size_t got, size_t expected);
  static ZorvaError PermissionDenied(AgentId agent, SpaceId space);
  static ZorvaError ResourceExhausted(std::string message);
  static ZorvaError Io(util::IoError error);

  // Implicit: input-output failures pass through ZORVA_TRY unchanged.
  ZorvaError(util::IoError error);  // NOLINT(google-explicit-constructor)
  // A located JSON reader error becomes Serialization with its message.
  ZorvaError(const util::JsonError& error);  // NOLINT(google-explicit-constructor)

  Kind kind() const { return kind_; }
  // The payload text (for NotFound the id, for Io the OS text).
  const std::string& message() const { return message_; }
  // The display text of the table above.
  std::string to_string() const;

  // Payloads of the kinds that carry more than text.
  const MemoryId& memory_id() const { return id_; }
  size_t got() const { return got_; }
  size_t expected() const { return expected_; }
  const AgentId& agent_id() const { return agent_; }
  const SpaceId& space_id() const { return space_; }
  int os_error() const { return os_error_; }

 private:
  ZorvaError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  MemoryId id_;
  size_t got_ = 0;
  size_t expected_ = 0;
  AgentId agent_;
  SpaceId space_;
  int os_error_ = 0;
};

}  // namespace zorvadb

template <>
struct fmt::formatter<zorvadb::ZorvaError> : fmt::formatter<std::string_view> {
  auto format(const zorvadb::ZorvaError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
