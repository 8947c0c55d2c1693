/*
 * Pins down the journal's bytes, its error messages and how a scan treats damage. The encoder's
 * output is compared with literal lines and decoded again, then serves as the building material
 * for the scan cases, which cut and join such lines to imitate an interrupted append. The tests
 * work on strings in memory, with no journal file.
 */
#include "zorvadb/graph/journal.h"

#include <gtest/gtest.h>

#include "zorvadb/graph/test_util.h"

namespace zorvadb::graph {
namespace {

using testutil::edge;
using testutil::id;
using testutil::id_text;

TEST(LogRecord, LinesAreByteExact) {
  MemoryEdge labelled = edge(1, 2, EdgeType::Contradicts, 0.25f, 9, 12);
  labelled.valid_from = 11;
  labelled.label = "two\nlines\r\t\"quoted\" \\ \x1f é";
  // Inside the raw strings \n is a backslash and a letter, as the escaped label needs; the "\n"
  // outside them is the real line feed that ends the record.
  struct Case {
    LogRecord record;
    std::string line;
  } cases[] = {
      {AddNode{id(1)}, R"({"AddNode":")" + id_text(1) + "\"}\n"},
      {RemoveNode{id(2)}, R"({"RemoveNode":")" + id_text(2) + "\"}\n"},
      {AddEdge{edge(1, 2, EdgeType::Related)},
       R"({"AddEdge":{"source":")" + id_text(1) + R"(","target":")" + id_text(2) +
           R"(","edge_type":"Related","weight":1.0,"created_at":1}})" + "\n"},
      {AddEdge{labelled},
       R"({"AddEdge":{"source":")" + id_text(1) + R"(","target":")" + id_text(2) +
           R"(","edge_type":"Contradicts","weight":0.25,"created_at":9,"valid_from":11,)"
           R"("valid_until":12,"label":"two\nlines\r\t\"quoted\" \\ \u001f é"}})" + "\n"},
  };
  for (const auto& c : cases) {
    auto line = encode_log_record(c.record);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, c.line);
    // find gives the first line feed, so one left unescaped in the label would show up before the
    // last position.
    EXPECT_EQ(line->find('\n'), line->size() - 1);  // one line, whatever the label
    // The line feed is taken off because the decoder expects a line as scan_journal passes it.
    auto back = decode_log_record(std::string_view(*line).substr(0, line->size() - 1));
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, c.record);
  }
}

TEST(LogRecord, EncodingRefusesWhatCouldNotBeRead) {
  MemoryEdge bad_label = edge(1, 2, EdgeType::Related);
  // 0xC3 opens a two-byte UTF-8 character, and the label ends before the second byte.
  bad_label.label = std::string("\xc3", 1);
  MemoryEdge nan_weight = edge(1, 2, EdgeType::Related, std::numeric_limits<float>::quiet_NaN());
  for (const auto& e : {bad_label, nan_weight}) {
    auto r = encode_log_record(AddEdge{e});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ZorvaError::Kind::Serialization);
  }
}

TEST(LogRecord, DecodeErrors) {
  // Each error is the start of the expected message. In the first case the column is 9 because the
  // quoted name, quotes included, is nine characters long.
  struct Case {
    std::string line;
    std::string error;
  } cases[] = {
      {"\"AddNode\"", "invalid type: string \"AddNode\", expected map at line 1 column 9"},
      {R"({"AddMemory":"x"})",
       "unknown variant `AddMemory`, expected one of `AddNode`, `RemoveNode`, `AddEdge`"},
      {R"({"AddNode":")" + id_text(1) + R"(","RemoveNode":")" + id_text(1) + "\"}",
       "invalid type: map, expected variant identifier"},
      {R"({"AddNode":"nope"})", "UUID parsing failed: "},
      {R"({"AddEdge":{"source":")" + id_text(1) + "\"}}", "missing field `target`"},
      {R"({"AddNode":")" + id_text(1) + "\"} x", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = decode_log_record(c.line);
    ASSERT_FALSE(r.has_value()) << c.line;
    // rfind from position 0 can match only at the start, which makes this a prefix check; the rest
    // of the message is printed on failure but not compared.
    EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << r.error().to_string();
  }
  // White space on both sides is accepted, unlike the stray x in the last case above.
  auto spaced = decode_log_record("  {\"AddNode\":\"" + id_text(3) + "\"}\t ");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(*spaced, LogRecord(AddNode{id(3)}));
}

TEST(JournalScan, Cases) {
  const std::string a = *encode_log_record(AddNode{id(1)});
  const std::string b = *encode_log_record(AddNode{id(2)});
  const std::string e = *encode_log_record(AddEdge{edge(1, 2, EdgeType::Caused)});
  const std::string a_no_lf = a.substr(0, a.size() - 1);
  // Half a record has lost its closing braces, so it cannot decode wherever it stands.
  const std::string e_cut = e.substr(0, e.size() / 2);
  MemoryEdge accented = edge(1, 2, EdgeType::Caused);
  accented.label = "é";
  const std::string u = *encode_log_record(AddEdge{accented});
  // find gives the first of the two bytes of é, and the + 1 keeps that byte alone, so the text
  // ends in invalid UTF-8.
  const std::string u_cut = u.substr(0, u.find("é") + 1);  // inside the character

  // A non-empty error means the scan must fail, and the other expectations are then unused. A torn
  // case expects needs_lf to be false even without a final line feed, because the kept text ends
  // just after the previous record's. In "torn complete line" the bad line has its line feed but
  // is still last, so only the 51 bytes of a are kept.
  struct Case {
    const char* name;
    std::string text;
    size_t records;
    uint64_t keep;
    bool torn;
    bool needs_lf;
    std::string error;  // a failed scan
  } cases[] = {
      {"empty", "", 0, 0, false, false, ""},
      {"plain", a + b, 2, (a + b).size(), false, false, ""},
      {"blank and crlf lines", "\n  \n" + a_no_lf + "\r\n\t\n" + b, 2,
       ("\n  \n" + a_no_lf + "\r\n\t\n" + b).size(), false, false, ""},
      {"last line without line feed", a + a_no_lf, 2, (a + a_no_lf).size(), false, true, ""},
      {"torn edge record", a + b + e_cut, 2, (a + b).size(), true, false, ""},
      {"torn complete line", a + "{\"AddNode\"\n", 1, a.size(), true, false, ""},
      {"torn inside a multi-byte character", a + u_cut, 1, a.size(), true, false, ""},
      {"torn line before a valid one", a + e_cut + "\n" + b, 0, 0, false, false,
       "serialization error: corrupt edge log line 2: "},
      {"blank lines count", "\n\n" + e_cut + "\n" + b, 0, 0, false, false,
       "serialization error: corrupt edge log line 3: "},
      {"invalid UTF-8 before the last line", a + "\xff\n" + b, 0, 0, false, false,
       "serialization error: corrupt edge log line 2: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = scan_journal(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << c.name << ": "
                                                             << r.error().to_string();
      // A failed scan has no value, so the checks below must not run.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r->records.size(), c.records) << c.name;
    // Compared in bytes, so dropped carriage returns and skipped blank lines still count towards
    // what is kept.
    EXPECT_EQ(r->keep_bytes, c.keep) << c.name;
    EXPECT_EQ(r->torn_tail, c.torn) << c.name;
    EXPECT_EQ(r->needs_line_feed, c.needs_lf) << c.name;
  }
}

}  // namespace
}  // namespace zorvadb::graph
