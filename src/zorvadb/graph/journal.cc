/*
 * Turns graph changes into journal lines and journal text back into records. Writing and reading
 * share kLogRecordNames, so its order, the variant's order and the switch in decode_log_record
 * must stay in step. scan_journal feeds the lines that are not blank to the decoder and stops at
 * the first bad one, while keep_bytes and needs_line_feed tell the caller how to mend the file
 * before appending.
 */
#include "zorvadb/graph/journal.h"

#include <fmt/format.h>

#include "zorvadb/core/json_id.h"
#include "zorvadb/util/json_writer.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb::graph {

namespace j = util::json;
using util::JsonError;
using util::JsonValue;

namespace {

bool is_blank(std::string_view line) {
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

}  // namespace

Result<std::string> encode_log_record(const LogRecord& record) {
  util::JsonWriter w;
  w.begin_object();
  w.key(kLogRecordNames[record.index()]);
  if (const auto* r = std::get_if<AddNode>(&record)) w.string(r->id.to_string());
  if (const auto* r = std::get_if<RemoveNode>(&record)) w.string(r->id.to_string());
  if (const auto* r = std::get_if<AddEdge>(&record)) write_edge_json(w, r->edge);
  w.end_object();
  // A refused weight or label surfaces here, so the writes above need no checks of their own.
  auto out = std::move(w).finish();
  if (!out.has_value()) return Err(ZorvaError::Serialization(std::move(out).error()));
  std::string line = std::move(out).value();
  line.push_back('\n');
  return line;
}

Result<LogRecord, JsonError> decode_log_record(std::string_view line) {
  return util::decode_json<LogRecord>(line, [](const JsonValue& v) -> Result<LogRecord, JsonError> {
    ZORVA_ASSIGN_OR_RETURN(auto tagged, j::get_tagged_variant(v, kLogRecordNames));
    const JsonValue& payload = *tagged.second;
    // The tag is an index into kLogRecordNames and unknown names have already failed, so default
    // can only mean AddEdge.
    switch (tagged.first) {
      case 0: {
        ZORVA_ASSIGN_OR_RETURN(MemoryId id, decode_json_id<MemoryId>(payload));
        return LogRecord(AddNode{id});
      }
      case 1: {
        ZORVA_ASSIGN_OR_RETURN(MemoryId id, decode_json_id<MemoryId>(payload));
        return LogRecord(RemoveNode{id});
      }
      default: {
        ZORVA_ASSIGN_OR_RETURN(MemoryEdge e, decode_edge(payload));
        return LogRecord(AddEdge{std::move(e)});
      }
    }
  });
}

Result<JournalScan> scan_journal(std::string_view text) {
  JournalScan scan;
  size_t start = 0;
  size_t number = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A bad line with even a blank line after it is not the last, so it fails the scan.
    const bool last = end == std::string_view::npos || end + 1 == text.size();
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;
    if (!is_blank(line)) {
      // Checked per line, so a record cut inside a multi-byte character is a
      // torn tail like any other.
      std::string error;
      if (!util::is_valid_utf8(line)) {
        error = "stream did not contain valid UTF-8";
      } else {
        auto r = decode_log_record(line);
        if (r.has_value())
          scan.records.push_back(std::move(r).value());
        else
          error = r.error().to_string();
      }
      if (!error.empty()) {
        if (!last)
          return Err(ZorvaError::Serialization(
              fmt::format("corrupt edge log line {}: {}", number, error)));
        scan.torn_tail = true;
        scan.torn_error = std::move(error);
        // The cut falls where the bad line starts: after two AddNode lines of 51 bytes each, 102
        // bytes are kept.
        scan.keep_bytes = start;
        return scan;
      }
    }
    // Without a final line feed, end is the text's size, so start passes it and the loop ends.
    start = end + 1;
  }
  scan.keep_bytes = text.size();
  scan.needs_line_feed = !text.empty() && text.back() != '\n';
  return scan;
}

}  // namespace zorvadb::graph
