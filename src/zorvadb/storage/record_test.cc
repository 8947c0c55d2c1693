/*
 * Checks the one-pass record reader against the tree reader, memory_from_json, which serves as the
 * reference for values and error text alike. Record texts come from memory_to_json or are
 * assembled by hand, then get truncated, altered byte by byte or filled with generated numbers.
 * Most of them go through expect_same_as_tree_reader, which decodes a text whole, without its
 * embedding and through the tree reader, and compares the outcomes. Round trips of writer output
 * call decode_compact_record directly, because decode_memory_record would hide a text that had
 * been deferred. Random inputs use fixed seeds, so a failing number can be reproduced.
 */
#include "zorvadb/storage/record.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zorvadb::storage {
namespace {

// The fast reader must agree with the tree reader on every text: the same
// node, or the same error text. A read without the embedding gives the
// same node less its vector, or the same error.
void expect_same_as_tree_reader(std::string_view json) {
  // A failure inside this helper would otherwise show just the helper's own location; the trace
  // adds the text that was being decoded.
  SCOPED_TRACE(std::string(json));
  auto fast = decode_memory_record(json);
  auto tree = memory_from_json(json);
  auto fields = decode_memory_record(json, RecordParts::kWithoutEmbedding);
  // The streamed message is evaluated on a mismatch alone, so exactly one of the two results holds
  // an error at that point: the fast one when the tree reader succeeded, the tree reader's
  // otherwise.
  ASSERT_EQ(fast.has_value(), tree.has_value())
      << (tree.has_value() ? fast.error().to_string() : tree.error().to_string());
  ASSERT_EQ(fields.has_value(), tree.has_value())
      << (tree.has_value() ? fields.error().to_string() : tree.error().to_string());
  if (tree.has_value()) {
    // The expected node is derived from the tree reader's result instead of a second parse, so a
    // difference here can come from nothing but the reader that skips the vector.
    MemoryNode less = *tree;
    less.embedding.clear();
    EXPECT_EQ(*fields, less);
    EXPECT_EQ(std::signbit(fields->salience), std::signbit(tree->salience));
    EXPECT_EQ(*fast, *tree);
    // Bit patterns too: == on floats hides -0.0 against 0.0.
    ASSERT_EQ(fast->embedding.size(), tree->embedding.size());
    for (size_t i = 0; i < tree->embedding.size(); ++i) {
      EXPECT_EQ(std::signbit(fast->embedding[i]), std::signbit(tree->embedding[i])) << i;
    }
    EXPECT_EQ(std::signbit(fast->salience), std::signbit(tree->salience));
  } else {
    // Equal text shows that the fallback to memory_from_json ran on the unchanged input, since the
    // fast reader itself has no messages of its own.
    EXPECT_EQ(fast.error().to_string(), tree.error().to_string());
    EXPECT_EQ(fields.error().to_string(), tree.error().to_string());
  }
}

// Each byte of json[from, to) replaced in turn by each of `swaps`.
void expect_swaps_read_as_tree_reader(const std::string& json, size_t from, size_t to,
                                      std::string_view swaps) {
  for (size_t i = from; i < to; ++i) {
    for (char c : swaps) {
      // Writing the same byte back would only test the undamaged text again.
      if (json[i] == c) continue;
      std::string damaged = json;
      damaged[i] = c;
      expect_same_as_tree_reader(damaged);
      // An ASSERT in the helper returns from the helper alone, so the loops have to look for the
      // failure themselves; without this one fault would be reported for thousands of variants.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// A node whose fields sit at the edges of what the format must carry. The content needs quote,
// backslash and control escapes and holds two-byte and four-byte UTF-8; the embedding holds
// negative zero, the lowest finite f32, the smallest normal and the smallest subnormal. The space
// after \x01 also ends that escape, as the e of "end" is a hex digit.
MemoryNode full_node() {
  MemoryNode n = MemoryNode::create(AgentId::generate(), MemoryType::AntiPattern,
                                    "line one\nline \"two\"\t\\ caf\xc3\xa9 \xf0\x9f\x98\x80 \x01 end",
                                    {0.5f, -0.0f, 1e-7f, -3.4028235e38f, 1.17549435e-38f,
                                     1.4e-45f, 123456.789f, -1.0f, 0.1f});
  n.user_id = UserId::generate();
  n.space_id = SpaceId::generate();
  // Above the i64 range, so it survives only if unsigned integers are kept as u64 and not passed
  // through i64 or f64.
  n.created_at = std::numeric_limits<uint64_t>::max();
  n.accessed_at = 0;
  n.access_count = std::numeric_limits<uint32_t>::max();
  n.salience = 0.30000001f;
  // The sign survives only if the text has a fraction or an exponent: a bare "-0" is read as the
  // integer 0, which becomes +0.0.
  n.confidence = -0.0f;
  n.attributes["s"] = AttributeValue::of_string("v\u00e9\n");
  n.attributes["i"] = AttributeValue::of_integer(std::numeric_limits<int64_t>::min());
  // The reader sees this as an unsigned number and accepts it as the last value before its i64
  // limit; one more would make it defer.
  n.attributes["j"] = AttributeValue::of_integer(std::numeric_limits<int64_t>::max());
  n.attributes["f"] = AttributeValue::of_float(-2.5e-300);
  n.attributes["t"] = AttributeValue::of_boolean(true);
  n.attributes["u"] = AttributeValue::of_boolean(false);
  n.attributes["b"] = AttributeValue::of_bytes({0, 7, 255});
  // An empty array takes its own branch in the reader, which looks for ']' before it reads a first
  // number.
  n.attributes["e"] = AttributeValue::of_bytes({});
  n.attributes["name with \"quotes\""] = AttributeValue::of_string("");
  n.tags = {"a", "", "t\u00e4g", "new\nline"};
  n.valid_from = 5;
  n.valid_until = std::numeric_limits<uint64_t>::max();
  n.context = "ctx";
  return n;
}

// Calls decode_compact_record, where nullopt means the text was deferred, so writer output that
// leaves the fast path fails here even though decode_memory_record would still decode it.
TEST(RecordTest, WriterOutputTakesTheFastPathAndRoundTrips) {
  std::vector<MemoryNode> nodes;
  nodes.push_back(MemoryNode::create(AgentId::nil(), MemoryType::Episodic, "", {}));
  nodes.push_back(full_node());
  // An empty context is not an absent one: "" must come back as a present, empty string, while
  // null leaves the field unset.
  MemoryNode empty_context = nodes[0];
  empty_context.context = "";
  nodes.push_back(empty_context);
  for (size_t t = 0; t < std::size(kMemoryTypeNames); ++t) {
    MemoryNode n = nodes[0];
    // The cast relies on kMemoryTypeNames listing the names in the order of the enum's values.
    n.memory_type = static_cast<MemoryType>(t);
    nodes.push_back(n);
  }
  // Floats of every magnitude, as an embedding really holds them.
  std::mt19937 rng(7);
  MemoryNode wide = nodes[0];
  for (int i = 0; i < 2000; ++i) {
    // Random bits, unlike random values, spread evenly over the exponents, so tiny and huge floats
    // are as common as ordinary ones. About 1 in 256 patterns is an infinity or NaN, some 8 of the
    // 2000, and is dropped because JSON has no number for it.
    uint32_t bits = static_cast<uint32_t>(rng());
    float f;
    std::memcpy(&f, &bits, 4);
    if (std::isfinite(f)) wide.embedding.push_back(f);
  }
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int i = 0; i < 384; ++i) wide.embedding.push_back(u(rng));
  nodes.push_back(wide);

  for (const MemoryNode& n : nodes) {
    const std::string json = *memory_to_json(n);
    SCOPED_TRACE(json.substr(0, 200));
    auto fast = decode_compact_record(json);
    ASSERT_TRUE(fast.has_value());
    EXPECT_EQ(*fast, n);
    auto fields = decode_compact_record(json, RecordParts::kWithoutEmbedding);
    ASSERT_TRUE(fields.has_value());
    MemoryNode less = n;
    less.embedding.clear();
    EXPECT_EQ(*fields, less);
    EXPECT_EQ(*fast, *memory_from_json(json));
    ASSERT_EQ(fast->embedding.size(), n.embedding.size());
    for (size_t i = 0; i < n.embedding.size(); ++i) {
      // Compares bits because == treats -0.0 and 0.0 as equal.
      EXPECT_EQ(std::bit_cast<uint32_t>(fast->embedding[i]), std::bit_cast<uint32_t>(n.embedding[i]));
    }
    EXPECT_EQ(std::bit_cast<uint32_t>(fast->confidence), std::bit_cast<uint32_t>(n.confidence));
    // Holds only while the writer puts the id first, which leading_memory_id depends on.
    EXPECT_EQ(leading_memory_id(json), n.id);
  }
}

TEST(RecordTest, TextsOutsideTheWriterShapeReadAsTheTreeReaderReadsThem) {
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const std::string agent = "00000000-0000-0000-0000-000000000000";
  // Everything but the record's tail: the cases below finish it.
  auto rec = [&](std::string embedding, std::string tail) {
    // Both arguments are spliced in as raw text, so a case can break the record around them:
    // "[1.5]," leaves two commas in a row before the content key.
    return "{\"id\":\"" + id + "\",\"agent_id\":\"" + agent +
           "\",\"memory_type\":\"Semantic\",\"embedding\":" + embedding +
           ",\"content\":\"c\",\"created_at\":1,\"accessed_at\":2,\"access_count\":3,"
           "\"salience\":1.0,\"confidence\":0.5,\"space_id\":\"" + agent +
           "\",\"attributes\":{},\"tags\":[]" + tail + "}";
  };
  // Several numbers sit on the limits of surely_f32. 99999999.9e29 has 8 integer digits and
  // exponent 29, so the scan takes it unconverted; 123456789.5e29 has 9 and is converted. The text
  // with 249 zeros and a final 1 has exactly 250 fraction digits, the most that is accepted
  // without conversion.
  const std::vector<std::string> cases = {
      rec("[]", ""),
      // Numbers the writer never emits.
      rec("[-0,0,1,-1,1E5,1e+5,2.5e-3,-0.0,18446744073709551615]", ""),
      rec("[18446744073709551616]", ""),          // past u64: a float to the tree reader
      rec("[-9223372036854775809]", ""),
      rec("[1e400]", ""), rec("[1e-400]", ""), rec("[4.9e-324]", ""), rec("[2.4e-45]", ""),
      rec("[01]", ""), rec("[1.]", ""), rec("[.5]", ""), rec("[+1]", ""), rec("[1,]", ""),
      rec("[1 ,2]", ""), rec("[NaN]", ""), rec("[\"1\"]", ""), rec("[1", ""),
      // Either side of the forms a read without the vector takes unconverted.
      rec("[999999999999999999,-999999999999999999,9999999999999999999]", ""),
      rec("[99999999999999999999]", ""), rec("[-99999999999999999999]", ""),
      rec("[99999999.9e29,-99999999.9e+29,1e-29,0.5E-29,123456789.5e29]", ""),
      rec("[1e30,1e38,3.4028234e38,3.4028236e38,1e39,-1e39,1e-45,1e-46,0e99,1e0099,1e-0099]", ""),
      rec("[0." + std::string(249, '0') + "1e-29,0." + std::string(320, '0') + "1]", ""),
      rec("[1." + std::string(300, '0') + "1e5]", ""), rec("[1e]", ""), rec("[1e+]", ""),
      rec("[1.5,--1]", ""), rec("[-]", ""), rec("[1.5],", ""),
      // Optional fields: null is absent, except for user_id.
      rec("[]", ",\"valid_from\":null,\"valid_until\":null,\"context\":null"),
      rec("[]", ",\"user_id\":null"),
      rec("[]", ",\"user_id\":\"" + id + "\""),
      rec("[]", ",\"valid_from\":-1"), rec("[]", ",\"valid_from\":1.0"),
      rec("[]", ",\"valid_from\":18446744073709551616"),
      // Keys: unknown, repeated, escaped, missing.
      rec("[]", ",\"extra\":[1,{\"x\":null}]"),
      rec("[]", ",\"tags\":[]"),
      rec("[]", ",\"context\":null,\"context\":\"x\""),
      rec("[]", ",\"\\u0063ontext\":\"x\""),
      "{\"id\":\"" + id + "\"}",
      "{}", "[]", "", "null", "{\"id\":\"" + id + "\",}",
      // Whitespace and trailing bytes.
      rec("[]", "") + " ", rec("[]", "") + "x", " " + rec("[]", ""), rec("[ ]", ""),
      rec("[]", "") + "{}",
      // Strings.
      rec("[]", ",\"context\":\"\\u00e9\\u00E9\\ud83d\\ude00\\/\\b\\f\\r\\u0000\""),
      rec("[]", ",\"context\":\"\\ud83d\""), rec("[]", ",\"context\":\"\\ude00x\""),
      rec("[]", ",\"context\":\"\\ud83d\\u0041\""), rec("[]", ",\"context\":\"\\x\""),
      rec("[]", ",\"context\":\"\\u12\""), rec("[]", ",\"context\":\"\x01\""),
      rec("[]", ",\"context\":\"\xff\""), rec("[]", ",\"context\":\"\xc3\""),
      rec("[]", ",\"context\":\"\xed\xa0\x80\""), rec("[]", ",\"context\":\"\xc0\xaf\""),
      rec("[]", ",\"context\":\"\xf4\x90\x80\x80\""), rec("[]", ",\"context\":\"\xe2\x82\xac\""),
      // Ranges and kinds of the other fields.
      "{\"id\":\"" + id + "\",\"agent_id\":\"" + agent +
          "\",\"memory_type\":{\"Semantic\":null},\"embedding\":[],\"content\":\"c\","
          "\"created_at\":1,\"accessed_at\":2,\"access_count\":4294967296,\"salience\":1,"
          "\"confidence\":-2,\"space_id\":\"" + agent + "\",\"attributes\":{},\"tags\":[]}",
      "{\"id\":\"" + id + "\",\"agent_id\":\"" + agent +
          "\",\"memory_type\":\"semantic\",\"embedding\":[],\"content\":\"c\","
          "\"created_at\":1,\"accessed_at\":2,\"access_count\":4294967295,\"salience\":1,"
          "\"confidence\":-2,\"space_id\":\"" + agent + "\",\"attributes\":{},\"tags\":[]}",
      "{\"id\":\"" + id + "\",\"agent_id\":\"" + agent +
          "\",\"memory_type\":\"Semantic\",\"embedding\":[],\"content\":\"c\","
          "\"created_at\":1,\"accessed_at\":2,\"access_count\":4294967295,\"salience\":1,"
          "\"confidence\":-2,\"space_id\":\"" + agent + "\",\"attributes\":{},\"tags\":[]}",
      "{\"id\":\"" + id + "\",\"agent_id\":\"" + agent +
          "\",\"memory_type\":\"Semantic\",\"embedding\":[],\"content\":\"c\","
          "\"created_at\":1,\"accessed_at\":2,\"access_count\":4294967296,\"salience\":1,"
          "\"confidence\":-2,\"space_id\":\"" + agent + "\",\"attributes\":{},\"tags\":[]}",
      "{\"id\":\"" + id.substr(0, 35) + "g\",\"agent_id\":\"" + agent + "\"}",
      "{\"id\":\"{" + id + "}\",\"agent_id\":\"" + agent +
          "\",\"memory_type\":\"Semantic\",\"embedding\":[],\"content\":\"c\","
          "\"created_at\":1,\"accessed_at\":2,\"access_count\":0,\"salience\":1,"
          "\"confidence\":1,\"space_id\":\"" + agent + "\",\"attributes\":{},\"tags\":[]}",
  };
  for (const std::string& c : cases) expect_same_as_tree_reader(c);

  // Attributes: every kind, a repeated name, and the malformed shapes.
  const std::vector<std::string> attrs = {
      "{\"a\":{\"String\":\"x\"},\"a\":{\"Integer\":-0}}",
      "{\"a\":{\"Integer\":9223372036854775807},\"b\":{\"Integer\":-9223372036854775808}}",
      "{\"a\":{\"Integer\":9223372036854775808}}", "{\"a\":{\"Integer\":1.0}}",
      "{\"a\":{\"Float\":1},\"b\":{\"Float\":-1},\"c\":{\"Float\":1e300}}",
      "{\"a\":{\"Boolean\":true},\"b\":{\"Boolean\":false}}", "{\"a\":{\"Boolean\":1}}",
      "{\"a\":{\"Bytes\":[0,255]}}", "{\"a\":{\"Bytes\":[256]}}", "{\"a\":{\"Bytes\":[-1]}}",
      "{\"a\":{\"Bytes\":[]}}", "{\"a\":{\"String\":null}}", "{\"a\":{}}",
      "{\"a\":{\"String\":\"x\",\"Integer\":1}}", "{\"a\":{\"Text\":\"x\"}}",
      "{\"a\":\"String\"}", "{\"a\":null}", "[]", "{\"\\u00e9\":{\"String\":\"x\"}}",
  };
  // In the first case the name "a" appears twice: the string is stored, then replaced by the
  // integer, whose "-0" reads as 0.
  for (const std::string& a : attrs) {
    std::string c = rec("[]", "");
    const std::string empty = "\"attributes\":{}";
    // The searched text must match what rec writes byte for byte; if it did not, find would return
    // npos and replace would throw.
    c.replace(c.find(empty), empty.size(), "\"attributes\":" + a);
    expect_same_as_tree_reader(c);
  }
}

TEST(RecordTest, DecimalNumbersOfEveryLengthAndExponentReadAsTheTreeReaderReadsThem) {
  // Up to 17 digits, the point anywhere, exponents either side of the
  // range an exact f64 product covers, signs and both exponent letters.
  std::mt19937 rng(11);
  // Each number is an f32 of the vector and an f64 attribute, where a
  // conversion off by one f64 step shows.
  std::string embedding = "[", attributes = "{";
  for (int i = 0; i < 4000; ++i) {
    // Lengths of 1 to 17 fall on both sides of the 15 digits exact_small accepts, so both it and
    // from_chars get exercised.
    const int digits = 1 + static_cast<int>(rng() % 17);
    std::string mantissa;
    for (int d = 0; d < digits; ++d) mantissa.push_back(static_cast<char>('0' + rng() % 10));
    // JSON forbids a leading zero on a longer integer, so 0512 becomes 1512; a lone 0 stays.
    if (mantissa.size() > 1 && mantissa[0] == '0') mantissa[0] = '1';
    std::string num = rng() % 2 ? "-" : "";
    // With mantissa 12345, a point of 2 gives 12.345, while 0 and 5 both leave the integer 12345;
    // the line for point 0 then turns about half of those into 0.12345.
    const size_t point = rng() % (mantissa.size() + 1);
    num += point == 0 ? mantissa : mantissa.substr(0, point);
    if (point != 0 && point < mantissa.size()) num += "." + mantissa.substr(point);
    if (point == 0 && rng() % 2) num = "0." + mantissa;
    if (rng() % 3 != 0) {
      // Gives -30 to 20. The largest number stays below 1e17 * 1e20 = 1e37, inside f32 range, so
      // the tree reader accepts the whole array.
      const int exp = static_cast<int>(rng() % 51) - 30;  // within f32 range
      // The optional zero yields forms such as E+05, and e-030, whose three exponent digits make
      // exact_small give up.
      num += (rng() % 2 ? "e" : "E") + std::string(exp < 0 ? "-" : rng() % 2 ? "+" : "") +
             (rng() % 4 == 0 ? "0" : "") + std::to_string(std::abs(exp));
    }
    if (i > 0) embedding += ",", attributes += ",";
    embedding += num;
    attributes += fmt::format("\"a{}\":{{\"Float\":{}}}", i, num);
  }
  embedding += "]";
  attributes += "}";
  MemoryNode n = MemoryNode::create(AgentId::nil(), MemoryType::Semantic, "c", {});
  std::string json = *memory_to_json(n);
  const std::string empty = "\"embedding\":[]";
  // The embedding goes in first; it holds just numbers and commas, so the later search for the
  // empty attributes cannot match inside it.
  json.replace(json.find(empty), empty.size(), "\"embedding\":" + embedding);
  const std::string no_attributes = "\"attributes\":{}";
  json.replace(json.find(no_attributes), no_attributes.size(), "\"attributes\":" + attributes);
  auto fast = decode_memory_record(json);
  auto tree = memory_from_json(json);
  // Checked before the fast reader: a failure here means the generated text itself is not a valid
  // record.
  ASSERT_TRUE(tree.has_value()) << tree.error().to_string();
  ASSERT_TRUE(fast.has_value());
  ASSERT_EQ(fast->embedding.size(), tree->embedding.size());
  for (size_t i = 0; i < tree->embedding.size(); ++i) {
    ASSERT_EQ(std::bit_cast<uint32_t>(fast->embedding[i]), std::bit_cast<uint32_t>(tree->embedding[i]))
        << i;
  }
  // Each name a0 to a3999 is distinct, so a smaller map would mean lost entries.
  ASSERT_EQ(fast->attributes.size(), 4000u);
  EXPECT_EQ(fast->attributes, tree->attributes);
  expect_same_as_tree_reader(json);
}

TEST(RecordTest, DamagedWriterOutputReadsAsTheTreeReaderReadsIt) {
  const std::string json = *memory_to_json(full_node());
  // Every prefix, and each byte replaced by characters that change the
  // structure or the value.
  for (size_t len = 0; len < json.size(); ++len) {
    expect_same_as_tree_reader(std::string_view(json).substr(0, len));
  }
  // The set mixes structural characters, number characters, a backslash that starts an escape, a
  // lone UTF-8 continuation byte and a control byte that may not appear unescaped.
  expect_swaps_read_as_tree_reader(json, 0, json.size(), "\"\\,:{}[]0-.eEn \x80\x01");
}

// The reader without the vector checks an array's numbers many bytes at a
// time, cut at commas; whatever that check passes must also pass the
// number-by-number reading, so every number form is tried at every offset
// from a cut, and every byte of a writer array is damaged.
TEST(RecordTest, EmbeddingNumbersAtEveryOffsetReadAsTheTreeReaderReadsThem) {
  MemoryNode n = MemoryNode::create(AgentId::nil(), MemoryType::Semantic, "c", {});
  const std::string base = *memory_to_json(n);
  const std::string empty = "\"embedding\":[]";
  auto with_embedding = [&](const std::string& array) {
    std::string json = base;
    json.replace(json.find(empty), empty.size(), "\"embedding\":" + array);
    return json;
  };
  // Many forms sit beside a limit of the vector check: 99999999 has the 8 integer digits it
  // allows, 999999999.9e29 has 9; 2.9e29 has the largest positive exponent, 1e029 one digit too
  // many. The forms of over 70 characters cannot fit in a 64-byte window.
  const std::vector<std::string> forms = {
      "-0.009088202", "0.03610558", "1e-05", "-7.66352e-04", "1.0", "0", "-0", "0.0", "1E+5",
      "2.9e29", "2.9E-29", "3e29", "3e-29", "1e029", "1e-100", "-5.761474e-33", "-9.9e-99", "0.0e-99", "99999999.99e-99", "99999999.9e29", "999999999.9e29",
      "9999999999.9e29", "99999999", "999999999999999999", "9999999999999999999",
      "99999999999999999999", "-9223372036854775809", "0." + std::string(70, '0') + "1",
      "1" + std::string(70, '0'), "01", "-01", "00.5", "1.", ".5", "-", "+1", "1e", "1e+",
      "1e+-5", "1e--5", "--1", "1.2.3", "1e5.3", "1e5e5", "1.5e2.1", "-.5", "1,,2", "1,", "x",
      "1 ", "\"1\"", "1.5-", "1-5", "1+5", "1.e5", "0e0", "-0e-0", "9.9e29"};
  for (const std::string& form : forms) {
    // A leading number of 1 to 64 digits moves the form across a cut.
    for (size_t pad = 1; pad <= 64; ++pad) {
      // The lead is pad + 2 characters long. At pad 61 it fills 63 bytes and its comma is the last
      // byte of the first window, so the form starts a new one; from pad 62 on that window holds
      // no comma and the check hands the array to the scan.
      const std::string lead = "0." + std::string(pad, '1');
      // The first copy ends at a comma and the second at the ']', the two terminators the check
      // handles differently.
      expect_same_as_tree_reader(with_embedding("[" + lead + "," + form + "," + form + "]"));
      expect_same_as_tree_reader(with_embedding("[" + lead + "," + form + "]"));
      if (HasFailure()) return;
    }
  }

  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-0.2f, 0.2f);
  for (int i = 0; i < 96; ++i) {
    float f = u(rng);
    if (i % 7 == 0) f *= 1e-4f;  // the writer's exponent forms
    n.embedding.push_back(f);
  }
  const std::string json = *memory_to_json(n);
  // 13 is the length of "embedding":[ with its quotes, so open is the first byte of the first
  // number.
  const size_t open = json.find("\"embedding\":[") + 13;
  const size_t close = json.find(']', open);
  // Runs through close itself, so the loss of the ']' is tried too. Erasing a comma joins two
  // numbers, as in 0.10.2, which must be refused and not read as one.
  for (size_t i = open; i <= close; ++i) {
    std::string cut = json;
    cut.erase(i, 1);
    expect_same_as_tree_reader(cut);
    if (HasFailure()) return;
  }
  expect_swaps_read_as_tree_reader(json, open, close + 1, "0129-+.eE,]x");
}

// leading_memory_id compares fixed positions: 7 bytes of opening, 36 of id, then a quote.
TEST(RecordTest, LeadingIdNeedsTheWriterOpening) {
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  EXPECT_EQ(leading_memory_id("{\"id\":\"" + id + "\"}"), *MemoryId::from_str(id));
  // Only the opening is read: what follows the id is not checked.
  EXPECT_EQ(leading_memory_id("{\"id\":\"" + id + "\",garbage"), *MemoryId::from_str(id));
  // The shortest text accepted, 7 + 36 + 1 = 44 bytes.
  EXPECT_EQ(leading_memory_id("{\"id\":\"" + id + "\""), *MemoryId::from_str(id));
  // The second entry lacks the closing quote and stops at 43 bytes; the third is long enough but
  // has x where the quote belongs. The 32-character id fails on length, and the one ending in z
  // reaches from_str, which rejects it.
  const std::vector<std::string> refused = {
      "", "{\"id\":\"" + id, "{\"id\":\"" + id + "x\"", "{ \"id\":\"" + id + "\"",
      "{\"agent_id\":\"" + id + "\",\"id\":\"" + id + "\"",
      "{\"id\":\"" + id.substr(0, 35) + "z\"", "{\"id\":\"" + id.substr(0, 32) + "\"",
  };
  for (const std::string& s : refused) EXPECT_EQ(leading_memory_id(s), std::nullopt) << s;
}

}  // namespace
}  // namespace zorvadb::storage
