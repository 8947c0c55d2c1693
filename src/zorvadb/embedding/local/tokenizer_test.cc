/*
 * Checks the tokenizer from outside: a definition is loaded, texts are encoded, and the ids, type
 * ids and masks must equal the expected numbers exactly. The first test uses a real definition
 * file and a reference fixture. The others mostly build small JSON definitions with definition(),
 * and the behaviour tables pass them to expect_batch, which loads, encodes and compares. The
 * expected ids are the numbers in definition()'s toy vocabulary, so renumbering or adding a
 * vocabulary entry can change tables in several tests. The last two tests call the tokenizer
 * directly for encoding without special tokens, invalid input and definitions that must fail to
 * load.
 */
#include "zorvadb/embedding/local/tokenizer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvadb/embedding/local/test_model_files.h"

namespace zorvadb::embedding::local {
namespace {

using Ids = std::vector<uint32_t>;

// The real tokenizer of all-MiniLM-L6-v2 gives the reference library's ids
// (padding to 128 with mask 0 included) for every text of the fixture.
TEST(Tokenizer, MatchesReferenceOnTheRealDefinition) {
  auto dir = testutil::model_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  auto tok = Tokenizer::from_file(*dir + "/tokenizer.json");
  ASSERT_TRUE(tok.ok()) << tok.error();
  auto cases = testutil::reference_cases();
  ASSERT_TRUE(cases.ok()) << cases.error();
  std::vector<std::string_view> texts;
  // These views borrow the text of the cases, so cases must stay alive and unchanged until
  // encode_batch has returned.
  for (const auto& c : *cases) texts.push_back(c.text);
  auto encs = tok->encode_batch(texts, true);
  ASSERT_TRUE(encs.ok()) << encs.error();
  // Fatal on mismatch, because the loop below indexes both lists with the same i.
  ASSERT_EQ(encs->size(), cases->size());
  for (size_t i = 0; i < cases->size(); ++i) {
    const auto& c = (*cases)[i];
    const auto& e = (*encs)[i];
    // The three length checks are fatal because the slices and the mask loop below index up to
    // padded_length. The slices also need the fixture to keep n, the unpadded id count, at or
    // below padded_length.
    ASSERT_EQ(e.ids.size(), c.padded_length) << c.text;
    ASSERT_EQ(e.type_ids.size(), c.padded_length);
    ASSERT_EQ(e.attention_mask.size(), c.padded_length);
    const size_t n = c.ids.size();
    EXPECT_EQ(Ids(e.ids.begin(), e.ids.begin() + n), c.ids) << c.text;
    EXPECT_EQ(Ids(e.type_ids.begin(), e.type_ids.begin() + n), c.type_ids) << c.text;
    // Positions before n are real tokens with mask 1; from n on, mask and id must both be 0. Type
    // ids in the padding are checked for length only.
    for (size_t j = 0; j < c.padded_length; ++j) {
      EXPECT_EQ(e.attention_mask[j], j < n ? 1u : 0u);
      if (j >= n) {
        EXPECT_EQ(e.ids[j], 0u);
      }
    }
  }
  // token_to_id returns an optional, and an empty one never equals a number, so an absent token
  // fails here without a separate has_value check.
  EXPECT_EQ(tok->token_to_id("[SEP]"), 102u);
  EXPECT_EQ(tok->token_to_id("hello"), 7592u);
}

// A small definition file with the given normalizer, pre-tokenizer,
// truncation, padding and added tokens around a toy WordPiece vocabulary.
std::string definition(const std::string& normalizer, const std::string& pre_tokenizer,
                       const std::string& truncation = "null", const std::string& padding = "null",
                       const std::string& added = "") {
  // A non-empty added argument replaces this whole list rather than extending it. [CLS] and [SEP]
  // still frame the text then, because the post-processor below carries their ids itself. [MASK]
  // has lstrip set, so it swallows the whitespace in front of it.
  const std::string default_added =
      R"([{"id":1,"content":"[CLS]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
          {"id":2,"content":"[SEP]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
          {"id":26,"content":"[MASK]","single_word":false,"lstrip":true,"rstrip":false,"normalized":false,"special":true}])";
  return R"({"version":"1.0","truncation":)" + truncation + R"(,"padding":)" + padding +
         R"(,"added_tokens":)" + (added.empty() ? default_added : added) +
         R"(,"normalizer":)" + normalizer + R"(,"pre_tokenizer":)" + pre_tokenizer +
         R"(,"post_processor":{"type":"TemplateProcessing",
             "single":[{"SpecialToken":{"id":"[CLS]","type_id":0}},{"Sequence":{"id":"A","type_id":1}},
                       {"SpecialToken":{"id":"[SEP]","type_id":0}}],
             "pair":[],
             "special_tokens":{"[CLS]":{"id":"[CLS]","ids":[1],"tokens":["[CLS]"]},
                               "[SEP]":{"id":"[SEP]","ids":[2],"tokens":["[SEP]"]}}},
           "decoder":{"type":"WordPiece","prefix":"##","cleanup":true},
           "model":{"type":"WordPiece","unk_token":"[UNK]","continuing_subword_prefix":"##",
             "max_input_chars_per_word":100,
             "vocab":{"[UNK]":0,"[CLS]":1,"[SEP]":2,"[PAD]":3,"hello":4,"world":5,"##s":6,"un":7,
                      "##aff":8,"##able":9,",":10,"!":11,"a":12,"b":13,"c":14,"-":15,"ab":16,"x":17,
                      "##b":18,"##c":19,"<num>":20,"1":21,"2":22,"3":23,"hel":24,"##lo":25,
                      "[MASK]":26,"\u00e9":27,"e":28}}})";
}

// Expected result for one text; the three lists run in parallel, one entry per token, padding
// included.
struct Want {
  Ids ids, type_ids, mask;
};

// Loads json, encodes texts with special tokens and compares each result with the entry of want at
// the same position. A failed ASSERT leaves only this helper, so a calling loop goes on to its
// next case; name tells the cases apart in the output.
void expect_batch(const std::string& name, const std::string& json,
                  const std::vector<std::string_view>& texts, const std::vector<Want>& want) {
  auto tok = Tokenizer::from_json(json);
  ASSERT_TRUE(tok.ok()) << name << ": " << tok.error();
  auto encs = tok->encode_batch(texts, true);
  ASSERT_TRUE(encs.ok()) << name << ": " << encs.error();
  ASSERT_EQ(encs->size(), want.size()) << name;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*encs)[i].ids, want[i].ids) << name << " #" << i;
    EXPECT_EQ((*encs)[i].type_ids, want[i].type_ids) << name << " #" << i;
    EXPECT_EQ((*encs)[i].attention_mask, want[i].mask) << name << " #" << i;
  }
}

// Expected ids as the Python tokenizers library gives them for the same
// definitions.
TEST(Tokenizer, SplitBehaviours) {
  // In each row, ids[i] belongs to texts[i], with 1 and 2 as the framing [CLS] and [SEP]. A word
  // the vocabulary can't cover completely becomes the single id 0. For "a-b--c", merging with the
  // previous piece gives "a-", "b-", "-", "c"; there is no "##-", so the ids are 0, 0, 15, 14.
  // Merging with the next gives "a", "-b", "-", "-c", hence 12, 15 18, 15, 15 19.
  struct Case {
    std::string name, pre;
    std::vector<std::string_view> texts;
    std::vector<Ids> ids;
  } cases[] = {
      {"isolated regex", R"({"type":"Split","pattern":{"Regex":"[0-9]+"},"behavior":"Isolated","invert":false})",
       {"ab12c3", "a 1"}, {{1, 16, 0, 14, 23, 2}, {1, 0, 21, 2}}},
      {"removed regex", R"({"type":"Split","pattern":{"Regex":"\\s+"},"behavior":"Removed","invert":false})",
       {"hello   world", " a  b "}, {{1, 4, 5, 2}, {1, 12, 13, 2}}},
      {"merged with previous", R"({"type":"Split","pattern":{"String":"-"},"behavior":"MergedWithPrevious","invert":false})",
       {"a-b--c", "-a"}, {{1, 0, 0, 15, 14, 2}, {1, 15, 12, 2}}},
      {"merged with next", R"({"type":"Split","pattern":{"String":"-"},"behavior":"MergedWithNext","invert":false})",
       {"a-b--c", "a-"}, {{1, 12, 15, 18, 15, 15, 19, 2}, {1, 12, 15, 2}}},
      {"contiguous", R"({"type":"Split","pattern":{"String":"-"},"behavior":"Contiguous","invert":false})",
       {"a--b-c"}, {{1, 12, 0, 13, 15, 14, 2}}},
      {"inverted", R"({"type":"Split","pattern":{"Regex":"[a-z]+"},"behavior":"Removed","invert":true})",
       {"hello, world!", "ab c"}, {{1, 4, 5, 2}, {1, 16, 14, 2}}},
      {"sequence", R"({"type":"Sequence","pretokenizers":[{"type":"WhitespaceSplit"},{"type":"Digits","individual_digits":true},{"type":"Punctuation","behavior":"Isolated"}]})",
       {"a123,b! 12"}, {{1, 12, 21, 22, 23, 10, 13, 11, 21, 22, 2}}},
  };
  for (const auto& c : cases) {
    std::vector<Want> want;
    for (const auto& ids : c.ids) {
      // Parentheses matter: this makes ids.size() entries of 1, while braces would make a
      // two-element list. The first and last entries are then set to 0 for [CLS] and [SEP], so
      // every row must hold at least those two ids.
      Ids types(ids.size(), 1);
      types.front() = types.back() = 0;
      // The mask is all ones because these definitions have no padding.
      want.push_back({ids, types, Ids(ids.size(), 1)});
    }
    expect_batch(c.name, definition("null", c.pre), c.texts, want);
  }
}

TEST(Tokenizer, NormalizersAndAddedTokens) {
  // The order of steps shows in the ids. "HELLO 123 x42" becomes "hello <num> x<num>"; "<num>" is
  // a vocabulary word (20), but "x<num>" has no matching continuation and gives 0. Under the bert
  // normalizer all three accented letters lose their accent and give 28, not the 27 of the
  // accented entry. "helloworld" gives 0: after "hello" no "##w..." piece fits, and the model
  // doesn't go back to a shorter start.
  struct Case {
    std::string name, normalizer, pre;
    std::vector<std::string_view> texts;
    std::vector<Ids> ids;
    // Rows that leave this out get definition()'s default added tokens. In the single word row,
    // "ab" is taken as an added token only when it stands alone: "xab" goes to the model as a
    // whole and gives 0 instead of 17, 16.
    std::string added = "";
  } cases[] = {
      {"replace regex then lowercase",
       R"({"type":"Sequence","normalizers":[{"type":"Replace","pattern":{"Regex":"[0-9]+"},"content":"<num>"},{"type":"Lowercase"}]})",
       R"({"type":"WhitespaceSplit"})", {"HELLO 123 x42", "Hello"}, {{1, 4, 20, 0, 2}, {1, 4, 2}}},
      {"bert", R"({"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,"strip_accents":null,"lowercase":true})",
       R"({"type":"BertPreTokenizer"})",
       {"Hello, WORLDs!", "unaffable", "\xc3\xa9 e\xcc\x81 \xc3\x89", "a[MASK]b", "x [MASK] [SEP]c", "helloworld"},
       {{1, 4, 10, 5, 6, 11, 2}, {1, 7, 8, 9, 2}, {1, 28, 28, 28, 2}, {1, 12, 26, 13, 2},
        {1, 17, 26, 2, 14, 2}, {1, 0, 2}}},
      {"normalized added token", R"({"type":"Lowercase"})", R"({"type":"WhitespaceSplit"})",
       {"x<NUM>a <num>", "ab"}, {{1, 17, 20, 12, 20, 2}, {1, 16, 2}},
       R"([{"id":20,"content":"<num>","single_word":false,"lstrip":false,"rstrip":false,"normalized":true,"special":false}])"},
      {"single word", "null", R"({"type":"WhitespaceSplit"})", {"ab xab ab", "abab"}, {{1, 16, 0, 16, 2}, {1, 0, 2}},
       R"([{"id":16,"content":"ab","single_word":true,"lstrip":false,"rstrip":false,"normalized":false,"special":false}])"},
  };
  for (const auto& c : cases) {
    std::vector<Want> want;
    for (const auto& ids : c.ids) {
      Ids types(ids.size(), 1);
      // Only the outer two positions get type 0. A [SEP] written in the text itself, as in "x
      // [MASK] [SEP]c", also becomes id 2 but keeps type 1 like the rest of the text.
      types.front() = types.back() = 0;
      want.push_back({ids, types, Ids(ids.size(), 1)});
    }
    expect_batch(c.name, definition(c.normalizer, c.pre, "null", "null", c.added), c.texts, want);
  }
}

TEST(Tokenizer, TruncationAndPadding) {
  const std::string ws = R"({"type":"WhitespaceSplit"})";
  // max_length counts the special tokens: 5 leaves room for 3 of the 6 pieces, so a, b, c remain
  // between [CLS] and [SEP].
  expect_batch("truncate right", definition("null", ws, R"({"max_length":5,"strategy":"LongestFirst","stride":0,"direction":"Right"})"),
               {"a b c x a b"}, {{{1, 12, 13, 14, 2}, {0, 1, 1, 1, 0}, {1, 1, 1, 1, 1}}});
  // With 4, two pieces fit. Direction Left cuts from the start, so c and x survive, and the
  // special tokens are still added around them.
  expect_batch("truncate left", definition("null", ws, R"({"max_length":4,"strategy":"LongestFirst","stride":0,"direction":"Left"})"),
               {"a b c x"}, {{{1, 14, 17, 2}, {0, 1, 1, 0}, {1, 1, 1, 1}}});
  // The longest text has 5 tokens, so "a" with its 3 gets two pads carrying pad_id 3, pad_type_id
  // 1 and mask 0.
  expect_batch("pad to longest", definition("null", ws, "null", R"({"strategy":"BatchLongest","direction":"Right","pad_to_multiple_of":null,"pad_id":3,"pad_type_id":1,"pad_token":"[PAD]"})"),
               {"a", "a b c"},
               {{{1, 12, 2, 3, 3}, {0, 1, 0, 1, 1}, {1, 1, 1, 0, 0}},
                {{1, 12, 13, 14, 2}, {0, 1, 1, 1, 0}, {1, 1, 1, 1, 1}}});
  // Left padding goes in front of [CLS]: "a" has 3 tokens and needs 3 pads to reach 6, "a b" has 4
  // and needs 2.
  expect_batch("pad fixed left", definition("null", ws, "null", R"({"strategy":{"Fixed":6},"direction":"Left","pad_to_multiple_of":null,"pad_id":3,"pad_type_id":0,"pad_token":"[PAD]"})"),
               {"a", "a b"},
               {{{3, 3, 3, 1, 12, 2}, {0, 0, 0, 0, 1, 0}, {0, 0, 0, 1, 1, 1}},
                {{3, 3, 1, 12, 13, 2}, {0, 0, 0, 1, 1, 0}, {0, 0, 1, 1, 1, 1}}});
  // The longest length, 5, is rounded up to 8, the next multiple of 4, and this applies to the
  // whole batch: the longest text is padded too, by 3, and the other by 5.
  expect_batch("pad to a multiple", definition("null", ws, "null", R"({"strategy":"BatchLongest","direction":"Right","pad_to_multiple_of":4,"pad_id":3,"pad_type_id":0,"pad_token":"[PAD]"})"),
               {"a b c", "a"},
               {{{1, 12, 13, 14, 2, 3, 3, 3}, {0, 1, 1, 1, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 0, 0, 0}},
                {{1, 12, 2, 3, 3, 3, 3, 3}, {0, 1, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 0, 0, 0, 0, 0}}});
}

TEST(Tokenizer, WithoutSpecialTokensAndBadInput) {
  auto tok = Tokenizer::from_json(definition("null", R"({"type":"WhitespaceSplit"})"));
  ASSERT_TRUE(tok.ok()) << tok.error();
  // Without special tokens the template's type id 1 isn't applied either, so the text's type ids
  // are 0.
  auto e = tok->encode("a b", false);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->ids, (Ids{12, 13}));
  EXPECT_EQ(e->type_ids, (Ids{0, 0}));
  // Empty text is valid input and yields just the two special tokens.
  auto empty = tok->encode("", true);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->ids, (Ids{1, 2}));
  // The byte 0xff can't occur in UTF-8. The whole call must fail, with no partial result for the
  // leading "a".
  auto bad = tok->encode("a\xff", true);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "input is not valid UTF-8");
}

TEST(Tokenizer, UnsupportedComponentsFailAtLoad) {
  // error is the expected start of the message. The row with a Sequence checks that an unsupported
  // step nested inside it is named itself, not the Sequence around it.
  struct Case {
    std::string json, error;
  } cases[] = {
      {definition(R"({"type":"Precompiled","precompiled_charsmap":""})", "null"),
       "unsupported normalizer type `Precompiled`"},
      {definition("null", R"({"type":"ByteLevel","add_prefix_space":false})"),
       "unsupported pre_tokenizer type `ByteLevel`"},
      {definition("null", R"({"type":"Split","pattern":{"Regex":"("},"behavior":"Isolated","invert":false})"),
       "invalid regular expression `(`: "},
      {definition("null", R"({"type":"Split","pattern":{"Regex":"a"},"behavior":"Sideways","invert":false})"),
       "unsupported split behavior `Sideways`"},
      {definition(R"({"type":"Sequence","normalizers":[{"type":"Lowercase"},{"type":"Nope"}]})", "null"),
       "unsupported normalizer type `Nope`"},
      {R"({"model":{"type":"BPE","vocab":{},"merges":[]}})", "unsupported model type `BPE`"},
      {R"({"model":{"type":"WordPiece","vocab":{"a":0},"unk_token":"[UNK]"}})",
       "WordPiece: unk_token `[UNK]` not in vocab"},
      {R"({"model":{"type":"WordPiece","vocab":{"[UNK]":0}},"post_processor":{"type":"RobertaProcessing"}})",
       "unsupported post_processor type `RobertaProcessing`"},
      {"{\"model\":", ""},
  };
  for (const auto& c : cases) {
    auto tok = Tokenizer::from_json(c.json);
    ASSERT_FALSE(tok.ok()) << c.error;
    // Compared as a prefix because the message for a bad regular expression goes on with further
    // detail after the colon.
    EXPECT_TRUE(tok.error().starts_with(c.error)) << tok.error();
  }
  // Only the failure is checked here, not its text.
  auto missing = Tokenizer::from_file("/nonexistent/tokenizer.json");
  ASSERT_FALSE(missing.ok());
}

}  // namespace
}  // namespace zorvadb::embedding::local
