// The edge journal edges.jsonl: one record per graph change since the last
// snapshot, oldest first.
//
// Each record is one compact JSON object with a single key, the variant name,
// followed by one line feed (0x0A):
//   {"AddNode":"<uuid>"}
//   {"RemoveNode":"<uuid>"}
//   {"AddEdge":{"source":..,"target":..,"edge_type":..,"weight":..,
//               "created_at":..[,"valid_from":..][,"valid_until":..][,"label":..]}}
// Strings are escaped, so a label with control characters stays on its line.
// When read, white space may surround the object, blank lines are skipped,
// a carriage return before the line feed is dropped, and lines are numbered
// from 1 (blank lines included).
//
// Invariants a reader relies on:
//   1. Every line but the last is a whole record: appends write whole lines,
//      a failed append is cut back, and a torn last line is cut at open.
//   2. No record carries a non-finite weight (the writer refuses one).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zorvadb/core/edge.h"
#include "zorvadb/core/error.h"
#include "zorvadb/core/types.h"
#include "zorvadb/util/json_reader.h"
#include "zorvadb/util/result.h"

namespace zorvadb::graph {

struct AddNode {
  MemoryId id;
  bool operator==(const AddNode&) const = default;
};
struct RemoveNode {
  MemoryId id;
  bool operator==(const RemoveNode&) const = default;
};
struct AddEdge {
  MemoryEdge edge;
  bool operator==(const AddEdge&) const = default;
};

// One journal record; the alternatives are in variant order.
using LogRecord = std::variant<AddNode, RemoveNode, AddEdge>;

inline constexpr std::string_view kLogRecordNames[] = {"AddNode", "RemoveNode", "AddEdge"};

// The record's journal line, line feed included. Serialization when the edge
// has a non-finite weight or a label that is not UTF-8.
Result<std::string> encode_log_record(const LogRecord& record);

// Decodes one line (without its line feed) as a record; the error is the
// reader's located message.
Result<LogRecord, util::JsonError> decode_log_record(std::string_view line);

// What a journal file holds, as open replays it.
struct JournalScan {
  std::vector<LogRecord> records;  // in file order
  // Bytes to keep: the whole file, or everything before a torn last line.
  uint64_t keep_bytes = 0;
  // The last line did not decode; it is dropped (torn_error says why).
  bool torn_tail = false;
  std::string torn_error;
  // The kept text is not empty and does not end with a line feed.
  bool needs_line_feed = false;
};

// Splits the journal text into lines and decodes each. A line that is not
// UTF-8 or does not decode is a torn tail when it is the last line, and
// otherwise fails with Serialization "corrupt edge log line {n}: {message}".
Result<JournalScan> scan_journal(std::string_view text);

}  // namespace zorvadb::graph
