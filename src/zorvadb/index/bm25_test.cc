/*
 * Checks a BM25 text index from tokenizing through ranking to its saved files. Text passes through
 * Bm25Index::tokenize on its way into insert, and search_impl returns (id, score) pairs, best
 * first. Expected scores come from formulas written out here, a map-based model, a Python script
 * or an index built afresh. Scores are mostly compared as bit patterns, so a copy of the formula
 * must do its float operations in the same order as the index. The random texts use fixed seeds
 * and so repeat from run to run, and file tests go through a FaultEnv instead of the real disk.
 */
#include "zorvadb/index/bm25.h"

#include <bit>
#include <cmath>
#include <functional>
#include <map>
#include <random>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zorvadb/index/snapshot.h"
#include "zorvadb/testing/fault_env.h"
#include "zorvadb/testing/python.h"

namespace zorvadb::index {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Puts n, in hex, into the last twelve digits, so ids sort by n and the lowest byte of n is the
// last byte of the UUID: id_n(10) ends in 0a. The result of from_str is dereferenced unchecked, so
// n must not be negative, as a minus sign would spoil the digits.
MemoryId id_n(int n) {
  return *MemoryId::from_str(fmt::format("00000000-0000-4000-8000-{:012x}", n));
}

// Takes ints so that values above 127 and zero bytes can be written plainly; a zero inside a C
// string literal would end the string early.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// An id is stored as an eight-byte length, 16 with the low byte first, followed by the raw UUID
// bytes.
std::string id_bytes(const MemoryId& id) {
  std::string s = bytes({16, 0, 0, 0, 0, 0, 0, 0});
  s.append(reinterpret_cast<const char*>(id.uuid().bytes.data()), 16);
  return s;
}

// Both helpers copy the integer as it lies in memory, so the expected files below match the
// low-byte-first length in id_bytes only on a little-endian machine.
std::string u32_bytes(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string u64_bytes(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

TEST(Bm25Tokenizer, TableOfCases) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> tokens;
  } cases[] = {
      {"stop words and apostrophes", "Don't STOP the car's engine!", {"don't", "stop", "car's", "engine"}},
      {"outer apostrophes, short tokens", "'quoted' a I x9", {"quoted", "x9"}},
      {"only stop words", "is was are", {}},
      {"stop words match after lower-casing", "THE Because", {}},
      {"lone two-byte letter", "\xc3\xa9", {"\xc3\xa9"}},
      {"lone ASCII letter", "e", {}},
      {"typographic apostrophe separates", "don\xe2\x80\x99t", {"don"}},
      {"apostrophes only", "'' ''' x'", {}},
      {"final sigma", "\xce\x9f\xce\x94\xce\x9f\xce\xa3", {"\xce\xbf\xce\xb4\xce\xbf\xcf\x82"}},
      {"medial sigma", "\xce\xa3\xce\x91\xce\xa3\xce\x91", {"\xcf\x83\xce\xb1\xcf\x83\xce\xb1"}},
      {"Turkish dotted capital I", "\xc4\xb0stanbul", {"i\xcc\x87stanbul"}},
      {"Turkish dotless small i", "\xc4\xb1", {"\xc4\xb1"}},
      {"plain capital I", "ISTANBUL", {"istanbul"}},
      {"combining mark separates", "cafe\xcc\x81 au", {"cafe", "au"}},
      {"precomposed letter stays", "CAF\xc3\x89", {"caf\xc3\xa9"}},
      {"no-break space", "hello\xc2\xa0world", {"hello", "world"}},
      {"narrow no-break space", "ab\xe2\x80\xaf" "cd", {"ab", "cd"}},
      {"numbers of every category", "\xd9\xa3\xd9\xa3 \xe2\x85\xa0\xe2\x85\xa1 \xc2\xbd\xc2\xbd 42",
       {"\xd9\xa3\xd9\xa3", "\xe2\x85\xb0\xe2\x85\xb1", "\xc2\xbd\xc2\xbd", "42"}},
      {"CJK letters", "\xe4\xb8\xad\xe6\x96\x87", {"\xe4\xb8\xad\xe6\x96\x87"}},
      {"punctuation and underscores separate", "snake_case-word,x.yz", {"snake", "case", "word", "yz"}},
      {"repeats kept", "dog dog Dog", {"dog", "dog", "dog"}},
      {"invalid UTF-8 bytes separate", "ab\xff" "cd\xc3", {"ab", "cd"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Bm25Index::tokenize(c.text), c.tokens) << c.what;
}

TEST(Bm25Tokenizer, StopWordList) {
  // Pins the size of the list, so that adding or losing a word shows up here; any such change
  // alters the tokens and lengths of newly indexed text.
  EXPECT_EQ(kStopWords.size(), 107u);
  for (std::string_view w : kStopWords) EXPECT_TRUE(is_stop_word(w)) << w;
  EXPECT_FALSE(is_stop_word("dog"));
  // This word and the next one begin with a listed stop word, so they show that the whole word
  // must match and not just a prefix.
  EXPECT_FALSE(is_stop_word("thee"));
  EXPECT_FALSE(is_stop_word("becausex"));
}

// Comparing bit patterns allows no rounding difference, and unlike comparing floats it also tells
// 0 from -0.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// Document a has length 3 and b length 1, so the average is 2. For cat, one of two documents
// matches: idf = ln(1.5 / 1.5 + 1) = ln 2, and the score is ln 2 * 4.4 / (1.375 * 1.2 + 2) =
// 3.0498 / 3.65 = 0.8356.
TEST(Bm25Search, WorkedValues) {
  Bm25Index idx;
  const MemoryId a = id_n(1), b = id_n(2);
  idx.insert(a, "cat cat dog");
  idx.insert(b, "dog");
  const float ln2 = logf(2.0f);
  auto cat = idx.search_impl("cat", 10, nullptr);
  ASSERT_EQ(cat.size(), 1u);
  EXPECT_EQ(cat[0].first, a);
  EXPECT_NEAR(cat[0].second, 0.835575f, 1e-6);
  // idf ln 2 for a term in one of two documents; tf 2 at average length.
  EXPECT_EQ(bits(cat[0].second), bits((ln2 * (2.0f * 2.2f)) / ((0.75f * 3.0f / 2.0f + 0.25f) * 1.2f + 2.0f)));

  // Both documents hold dog once, so idf = ln(0.5 / 2.5 + 1) = 0.1823 and only length separates
  // them: b scores 0.4011 / 1.75 = 0.2292, and the longer a scores 0.4011 / 2.65 = 0.1514.
  auto dog = idx.search_impl("dog", 10, nullptr);
  ASSERT_EQ(dog.size(), 2u);
  EXPECT_EQ(dog[0].first, b);
  EXPECT_NEAR(dog[0].second, 0.229204f, 1e-6);
  EXPECT_EQ(dog[1].first, a);
  EXPECT_NEAR(dog[1].second, 0.151361f, 1e-6);

  // A word repeated in the query counts each time it occurs, so the score is the single score
  // added to itself.
  auto twice = idx.search_impl("cat cat", 10, nullptr);
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(bits(twice[0].second), bits(cat[0].second + cat[0].second));

  // With one document its length equals the average and tf is 1, so the factor is 2.2 / (1.2 + 1)
  // = 1 and the score is the idf alone, ln(0.5 / 1.5 + 1). It stays positive even though the term
  // is in every document, thanks to the 1 added inside the logarithm.
  Bm25Index one;
  one.insert(a, "cat");
  auto r = one.search_impl("cat", 10, nullptr);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(bits(r[0].second), bits(logf(0.5f / 1.5f + 1.0f)));
  EXPECT_NEAR(r[0].second, 0.287682f, 1e-6);
}

TEST(Bm25Search, EmptyResults) {
  Bm25Index empty;
  EXPECT_THAT(empty.search_impl("cat", 10, nullptr), IsEmpty());
  Bm25Index idx;
  idx.insert(id_n(1), "cat dog");
  idx.insert(id_n(2), "dog bird");
  EXPECT_THAT(idx.search_impl("cat", 0, nullptr), IsEmpty());
  EXPECT_THAT(idx.search_impl("the is was", 10, nullptr), IsEmpty());
  EXPECT_THAT(idx.search_impl("", 10, nullptr), IsEmpty());
  EXPECT_THAT(idx.search_impl("unknown", 10, nullptr), IsEmpty());
  // An empty filter admits nothing, whereas a null filter pointer means no restriction at all.
  IdSet none;
  EXPECT_THAT(idx.search_impl("dog", 10, &none), IsEmpty());
}

TEST(Bm25Search, FilterRestrictsAndNeverAdds) {
  Bm25Index idx;
  for (int i = 1; i <= 5; ++i) idx.insert(id_n(i), "dog");
  idx.insert(id_n(6), "cat");
  auto all = idx.search_impl("dog", 10, nullptr);
  // Id 6 is indexed but lacks the query word, and id 99 was never indexed; neither may show up
  // just because the filter names it.
  IdSet filter{id_n(2), id_n(4), id_n(6), id_n(99)};
  auto some = idx.search_impl("dog", 10, &filter);
  ASSERT_EQ(some.size(), 2u);
  EXPECT_EQ(some[0].first, id_n(2));
  EXPECT_EQ(some[1].first, id_n(4));
  // Scores do not depend on the filter.
  EXPECT_EQ(bits(some[0].second), bits(all[0].second));
  // The filter leaves nothing behind for the next search.
  EXPECT_EQ(idx.search_impl("dog", 10, nullptr).size(), 5u);
}

// Texts drawn from five words often give equal scores, so comparing ids at every position also
// requires ties to be broken the same way for every k.
TEST(Bm25Search, TopKIsThePrefixOfTheFullRanking) {
  Bm25Index idx;
  std::mt19937 rng(7);
  const char* words[] = {"alpha", "beta", "gamma", "delta", "omega"};
  for (int i = 0; i < 200; ++i) {
    std::string text;
    int n = 1 + static_cast<int>(rng() % 12);
    for (int w = 0; w < n; ++w) text += std::string(words[rng() % 5]) + " ";
    idx.insert(id_n(i), text);
  }
  // SIZE_MAX serves as no limit, which makes this the complete ranking that the shorter ones are
  // measured against.
  auto full = idx.search_impl("alpha gamma", SIZE_MAX, nullptr);
  for (size_t k : {1u, 3u, 17u, 150u}) {
    auto top = idx.search_impl("alpha gamma", k, nullptr);
    ASSERT_EQ(top.size(), std::min(k, full.size()));
    for (size_t i = 0; i < top.size(); ++i) {
      EXPECT_EQ(top[i].first, full[i].first) << k << " " << i;
      EXPECT_EQ(bits(top[i].second), bits(full[i].second));
    }
  }
  for (size_t i = 1; i < full.size(); ++i) EXPECT_GE(full[i - 1].second, full[i].second);
}

// A predicate ranks as a filter of the same ids does, to the bit, for every
// k (it is asked only about documents that would enter the best k so far,
// but none that would is ever passed over), and with a filter beside it
// only ids both accept come back.
TEST(Bm25Search, PredicateRanksAsTheSameFilter) {
  Bm25Index idx;
  std::mt19937 rng(11);
  const char* words[] = {"alpha", "beta", "gamma", "delta", "omega"};
  for (int i = 0; i < 300; ++i) {
    std::string text;
    const int n = 1 + static_cast<int>(rng() % 10);
    for (int w = 0; w < n; ++w) text += std::string(words[rng() % 5]) + " ";
    idx.insert(id_n(i), text);
  }
  // The best documents fail it, so it must look past them.
  const auto full = idx.search_impl("alpha gamma", SIZE_MAX, nullptr);
  // The filter holds the odd ids without the twenty best documents. The erasing loop reads full[0]
  // to full[19] unchecked, so the seed and word counts must keep at least twenty matches.
  IdSet odd_and_late;
  for (int i = 0; i < 300; ++i)
    if (i % 2 == 1) odd_and_late.insert(id_n(i));
  for (size_t i = 0; i < 20; ++i) odd_and_late.erase(full[i].first);
  // Declared as a std::function because search_impl takes the predicate by pointer. It refers to
  // odd_and_late instead of copying it, so that set must stay alive and unchanged while searches
  // use it.
  const std::function<bool(const MemoryId&)> pass = [&](const MemoryId& id) {
    return odd_and_late.contains(id);
  };
  // The sizes run from a single best document up to 300, the number of documents inserted, where
  // the limit can cut nothing off.
  for (size_t k : {1u, 7u, 40u, 300u}) {
    const auto want = idx.search_impl("alpha gamma", k, &odd_and_late);
    const auto got = idx.search_impl("alpha gamma", k, nullptr, &pass);
    ASSERT_EQ(got.size(), want.size()) << k;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, want[i].first) << k << " " << i;
      EXPECT_EQ(bits(got[i].second), bits(want[i].second));
    }
  }
  // Ids 0 to 99 overlap the predicate's set only in part, so a search that ignored either
  // condition could return an id that fails the check below.
  IdSet low;
  for (int i = 0; i < 100; ++i) low.insert(id_n(i));
  for (const auto& [id, score] : idx.search_impl("alpha gamma", 300, &low, &pass)) {
    EXPECT_TRUE(low.contains(id) && odd_and_late.contains(id));
  }
  const std::function<bool(const MemoryId&)> never = [](const MemoryId&) { return false; };
  EXPECT_THAT(idx.search_impl("alpha gamma", 10, nullptr, &never), IsEmpty());
}

// Walks two documents through insertion, replacement and removal, watching the totals. Replacing
// "red apple" with "blue sky blue" takes 2 from the total length and adds 3, so it goes from 4 to
// 5 while the document count stays at 2.
TEST(Bm25Index, InsertReplaceRemove) {
  Bm25Index idx;
  const MemoryId a = id_n(1), b = id_n(2);
  idx.insert(a, "red apple");
  idx.insert(b, "green apple");
  EXPECT_EQ(idx.doc_count(), 2u);
  EXPECT_EQ(idx.total_length(), 4u);
  idx.insert(a, "blue sky blue");
  EXPECT_EQ(idx.doc_count(), 2u);
  EXPECT_EQ(idx.total_length(), 5u);
  EXPECT_THAT(idx.search_impl("red", 10, nullptr), IsEmpty());
  EXPECT_EQ(idx.search_impl("apple", 10, nullptr).size(), 1u);
  EXPECT_EQ(idx.search_impl("blue", 10, nullptr).at(0).first, a);

  idx.remove(id_n(77));  // never indexed
  EXPECT_EQ(idx.doc_count(), 2u);

  idx.insert(a, "is was are");  // no token: only removes the earlier text
  EXPECT_EQ(idx.doc_count(), 1u);
  EXPECT_FALSE(idx.contains(a));
  EXPECT_THAT(idx.search_impl("blue", 10, nullptr), IsEmpty());
  idx.remove(b);
  EXPECT_EQ(idx.doc_count(), 0u);
  EXPECT_EQ(idx.total_length(), 0u);
  EXPECT_THAT(idx.snapshot().inverted, IsEmpty());
  // An index emptied by removals must encode like one never used: two eight-byte list counts, a
  // four-byte document count and an eight-byte total length, all zero, make 28 bytes.
  EXPECT_EQ(idx.encode(), std::string(28, '\0'));
}

// A plain map-based transcription of the scoring rules, to hold the slot and
// posting bookkeeping against over many inserts and removals.
struct ReferenceBm25 {
  // Holds the tokens of each live document. Callers must keep out documents without tokens, since
  // even an empty list would raise the document count and lower the average length.
  std::map<MemoryId, std::vector<std::string>> docs;
  // Recounts everything from the stored tokens on each call, so no state carried over from earlier
  // inserts or removals can affect the result. Documents that match no query word are left out of
  // the map and not given a zero.
  std::map<MemoryId, float> score(const std::string& query) const {
    std::map<MemoryId, float> out;
    // Without documents the average length below would be 0 / 0.
    if (docs.empty()) return out;
    uint64_t total = 0;
    for (const auto& [id, toks] : docs) total += toks.size();
    const float n_docs = static_cast<float>(docs.size());
    const float avgdl = static_cast<float>(total) / n_docs;
    // Goes through the query's tokens in order, repeats included. The order matters because float
    // addition rounds at each step, and the sums are compared bit for bit.
    for (const std::string& q : Bm25Index::tokenize(query)) {
      std::map<MemoryId, uint32_t> tfs;
      for (const auto& [id, toks] : docs)
        for (const auto& t : toks)
          if (t == q) ++tfs[id];
      // A word found nowhere adds nothing; going on would give it an idf without any document to
      // score.
      if (tfs.empty()) continue;
      const float n = static_cast<float>(tfs.size());
      const float idf = logf(((n_docs - n) + 0.5f) / (n + 0.5f) + 1.0f);
      for (const auto& [id, tf_count] : tfs) {
        const float tf = static_cast<float>(tf_count);
        const float dl = static_cast<float>(docs.at(id).size());
        // The constants are k1 = 1.2, with 2.2 being k1 + 1, and b = 0.75, with 0.25 being 1 - b.
        // Regrouping the expression could change the last bit of a score and break the exact
        // comparison.
        out[id] += (idf * (tf * 2.2f)) / (((0.75f * dl) / avgdl + 0.25f) * 1.2f + tf);
      }
    }
    return out;
  }
};

// Applies the same random operations to the index and to ReferenceBm25 and compares them every 500
// steps. About a third are removals, and with only 300 ids many inserts replace a document and
// many removals hit an id that is absent. Builds with ZORVA_SANITIZED defined run fewer steps.
TEST(Bm25Index, ManyInsertsAndRemovalsMatchAPlainModel) {
#ifdef ZORVA_SANITIZED
  const int kOps = 1500;
#else
  const int kOps = 6000;
#endif
  std::mt19937 rng(42);
  const char* words[] = {"ant", "bee", "cow", "dog", "eel", "fox", "gnu", "hen", "ibis", "jay"};
  Bm25Index idx;
  ReferenceBm25 ref;
  for (int op = 0; op < kOps; ++op) {
    const MemoryId id = id_n(static_cast<int>(rng() % 300));
    if (rng() % 3 == 0) {
      idx.remove(id);
      ref.docs.erase(id);
    } else {
      std::string text;
      // Zero words is a possible draw, so an insert can also act as a removal.
      int n = static_cast<int>(rng() % 6);
      for (int w = 0; w < n; ++w) text += std::string(words[rng() % 10]) + " ";
      idx.insert(id, text);
      auto toks = Bm25Index::tokenize(text);
      // Mirrors the index, where inserting text without tokens drops the earlier document and
      // stores nothing in its place.
      if (toks.empty()) ref.docs.erase(id);
      else ref.docs[id] = toks;
    }
    if (op % 500 == 499 || op == kOps - 1) {
      ASSERT_EQ(idx.doc_count(), ref.docs.size());
      for (const char* q : {"ant", "dog fox", "jay jay bee", "ibis cow eel hen"}) {
        auto got = idx.search_impl(q, SIZE_MAX, nullptr);
        auto want = ref.score(q);
        ASSERT_EQ(got.size(), want.size()) << q << " at op " << op;
        for (const auto& [gid, s] : got) {
          // Must come before the lookup below, since operator[] on a map would quietly add a zero
          // score for an id that is missing.
          ASSERT_TRUE(want.contains(gid));
          EXPECT_EQ(bits(s), bits(want[gid])) << q;
        }
      }
    }
  }
}

// holds_document is true exactly when insert(id, text) would leave the
// index answering as it does: the same tokens, counts and length, on a live
// index and on one loaded from its file (whose documents list their terms
// in the file's term order).
TEST(Bm25Index, HoldsDocumentOnlyForTheSameDocument) {
  Bm25Index idx;
  idx.insert(id_n(1), "Red apples, green apples");
  idx.insert(id_n(2), "the river bends");  // "the" is a stop word
  idx.insert(id_n(3), "apples red green");
  idx.remove(id_n(3));
  idx.insert(id_n(4), "");  // no tokens: no document
  // This document meets green before red, while document 1 met red first, so its own order of
  // terms differs from the order in which the index first saw them. Comparing term lists position
  // by position would fail here.
  idx.insert(id_n(6), "green river red");  // terms first met in another order
  testing::FaultEnv env;
  ASSERT_TRUE(env.create_dirs("/idx").has_value());
  ASSERT_TRUE(idx.save(&env, "/idx/bm25.bin").has_value());
  auto loaded = Bm25Index::load(&env, "/idx/bm25.bin");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  // An id without a document holds exactly the texts that have no tokens, as inserting one would
  // change nothing: for id 3 the empty text is held, but its former text is not.
  struct Case {
    int id;
    const char* text;
    bool held;
  } cases[] = {
      {1, "Red apples, green apples", true},
      {1, "red APPLES green apples!", true},     // the same tokens
      {1, "red apples green", false},            // a count differs
      {1, "red apples green apples apples", false},
      {1, "green apples red apples", true},      // order is no part of a document
      {1, "red pears green pears", false},
      {1, "", false},
      {2, "river bends", true},                  // stop words are no tokens
      {2, "the river bends the", true},
      {3, "apples red green", false},            // removed
      {3, "", true},
      {4, "", true},
      {4, "the", true},                          // only a stop word
      {5, "anything", false},                    // never indexed
      {6, "green river red", true},
      {6, "red green river", true},
  };
  // The same table runs against the live index and the loaded one, since a loaded index has
  // rebuilt its term lists from the file.
  for (const Bm25Index* index : {&idx, &*loaded}) {
    for (const Case& c : cases) {
      EXPECT_EQ(index->holds_document(id_n(c.id), c.text), c.held)
          << (index == &idx ? "live" : "loaded") << " " << c.id << " \"" << c.text << "\"";
    }
  }
  // What it says held, insert leaves byte for byte as it was.
  const std::string before = loaded->encode();
  // Inserting the same tokens again is still a replacement: the document gives up its place and
  // goes to the end, which changes the encoded bytes even though holds_document had reported it as
  // held.
  loaded->insert(id_n(1), "red APPLES green apples!");
  EXPECT_NE(loaded->encode(), before);  // the document moved behind the others
  // The file was not touched by the insert into the loaded copy, so loading it again gives the
  // earlier bytes.
  Bm25Index again = std::move(*Bm25Index::load(&env, "/idx/bm25.bin"));
  EXPECT_EQ(again.encode(), before);
}

// Recomputes the scores in numpy float32 and compares them as hex bit patterns. The script calls
// logf from libm.so.6 through ctypes, because a logarithm taken in double precision and then
// rounded could differ in the last bit.
TEST(Bm25Scores, MatchAPythonTranscriptionToTheBit) {
  // Keep these texts to ASCII and free of quotes and backslashes: the script's tokenizer splits on
  // anything but ASCII letters, digits and apostrophes, and to_json below escapes nothing.
  const std::vector<std::string> docs = {
      "The quick brown fox jumps over the lazy dog",
      "A dog and a cat share the warm kitchen floor",
      "Cats chase mice; dogs chase cats; mice chase cheese",
      "Brown bread, brown sugar and brown rice for dinner",
      "Foxes are quick, dogs are loyal, cats are independent",
      "kitchen kitchen kitchen floor",
      "Nothing in common here at all except words",
      "The lazy afternoon sun warmed the sleeping dog and cat",
      "mice",
      "Quick quick quick quick brown",
  };
  // Each query needs at least one match. For a query without any, the script would print a space
  // before the newline where the C++ side writes only the newline.
  const std::vector<std::string> queries = {"brown dog",   "quick fox fox", "kitchen floor cat",
                                            "mice cheese", "lazy",          "cats dogs quick brown"};
  Bm25Index idx;
  for (size_t i = 0; i < docs.size(); ++i) idx.insert(id_n(static_cast<int>(i)), docs[i]);
  std::string mine;
  for (const auto& q : queries) {
    auto r = idx.search_impl(q, SIZE_MAX, nullptr);
    std::map<int, uint32_t> by_doc;
    // The last UUID byte is the document number given to id_n, which holds for fewer than 256
    // documents. The map puts the results in document order, the order in which the script prints
    // them, so ranking plays no part in this comparison.
    for (const auto& [id, s] : r) by_doc[static_cast<int>(id.uuid().bytes[15])] = bits(s);
    for (const auto& [d, b] : by_doc) mine += fmt::format("{}:{:08x} ", d, b);
    mine += "\n";
  }
  // Hands the index's own stop words to the script, joined by spaces for its split(), so the two
  // sides cannot drift apart over the list.
  std::string stop;
  for (std::string_view w : kStopWords) stop += std::string(w) + " ";

  const std::string script = R"PY(
import ctypes, json, re, sys
import numpy as np
f = np.float32
libm = ctypes.CDLL("libm.so.6")
libm.logf.restype = ctypes.c_float
libm.logf.argtypes = [ctypes.c_float]
docs, queries, stop = json.loads(sys.argv[1]), json.loads(sys.argv[2]), set(sys.argv[3].split())
def tokenize(text):
    out = []
    for piece in re.split(r"[^A-Za-z0-9']", text):
        piece = piece.strip("'").lower()
        if len(piece.encode()) >= 2 and piece not in stop:
            out.append(piece)
    return out
toks = [tokenize(d) for d in docs]
N = f(len(docs))
avgdl = f(sum(len(t) for t in toks)) / N
k1, b = f(1.2), f(0.75)
for q in queries:
    scores = {}
    for term in tokenize(q):
        having = [i for i, t in enumerate(toks) if term in t]
        if not having:
            continue
        n = f(len(having))
        idf = f(libm.logf(float(((N - n) + f(0.5)) / (n + f(0.5)) + f(1.0))))
        for i in having:
            tf = f(toks[i].count(term))
            dl = f(len(toks[i]))
            c = (idf * (tf * (k1 + f(1.0)))) / (((b * dl) / avgdl + (f(1.0) - b)) * k1 + tf)
            scores[i] = scores.get(i, f(0.0)) + c
    print(" ".join("%d:%08x" % (i, np.array(s, dtype=np.float32).view(np.uint32)) for i, s in sorted(scores.items())) + " ")
)PY";
  auto to_json = [](const std::vector<std::string>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ",\"" : "\"") + v[i] + "\"";
    return s + "]";
  };
  auto out = testing::run_python(script, {to_json(docs), to_json(queries), stop});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, mine);
}

TEST(Bm25Snapshot, ByteExactFiles) {
  Bm25Index empty;
  EXPECT_EQ(empty.encode(), std::string(28, '\0'));

  Bm25Index one;
  const MemoryId a = id_n(1);
  one.insert(a, "cat");
  // The layout is the number of terms; for each term its length, its bytes, the number of postings
  // and each posting's id and count; then the number of length entries, each with id and length;
  // then the document count in four bytes and the total length in eight.
  std::string want = u64_bytes(1) + u64_bytes(3) + "cat" + u64_bytes(1) + id_bytes(a) +
                     u32_bytes(1) + u64_bytes(1) + id_bytes(a) + u32_bytes(1) + u32_bytes(1) +
                     u64_bytes(1);
  EXPECT_EQ(one.encode(), want);
  auto back = decode_bm25_snapshot(want);
  ASSERT_TRUE(back.has_value());
  // Decoding and encoding again must give back the same bytes, so nothing is lost or reordered on
  // the way.
  EXPECT_EQ(encode_bm25_snapshot(*back), want);
}

TEST(Bm25Snapshot, EncodeGivesTheRecordsBytes) {
  // Re-indexed and removed documents leave dead postings behind until
  // their lists are compacted: the file holds only the live ones.
  Bm25Index idx;
  std::vector<MemoryId> ids;
  const char* words[] = {"river", "stone", "cloud", "forest", "ember"};
  for (int i = 0; i < 300; ++i) {
    // These ids are freshly generated and not numbered, so unlike the texts they differ between
    // runs; the check compares two encodings of the same index and needs no fixed bytes.
    ids.push_back(MemoryId::generate());
    idx.insert(ids.back(), fmt::format("{} {} {}", words[i % 5], words[(i / 5) % 5], i));
    // Replaces a document from halfway back, and the next line removes one from a third of the
    // way, so the index stays in range and an id removed earlier can return. At i = 0 the only
    // document is inserted, replaced and removed, which makes the first comparison one of an empty
    // index.
    if (i % 3 == 0) idx.insert(ids[i / 2], fmt::format("{} again", words[i % 5]));
    if (i % 7 == 0) idx.remove(ids[i / 3]);
    if (i % 50 == 0) {
      EXPECT_EQ(idx.encode(), encode_bm25_snapshot(idx.snapshot())) << i;
    }
  }
  EXPECT_EQ(idx.encode(), encode_bm25_snapshot(idx.snapshot()));
}

TEST(Bm25Snapshot, SaveLoadKeepsResultsAndBytes) {
  testing::FaultEnv env;
  Bm25Index idx;
  std::mt19937 rng(3);
  const char* words[] = {"sun", "moon", "star", "comet", "planet", "orbit"};
  for (int i = 0; i < 60; ++i) {
    std::string text;
    for (int w = 0; w < 1 + i % 7; ++w) text += std::string(words[rng() % 6]) + " ";
    idx.insert(id_n(i), text);
  }
  // Removing every fourth document before saving leaves 45 of 60, so the file is written from an
  // index with a history and not from a freshly filled one.
  for (int i = 0; i < 60; i += 4) idx.remove(id_n(i));
  ASSERT_TRUE(env.create_dirs("/idx").has_value());
  ASSERT_TRUE(idx.save(&env, "/idx/bm25.bin").has_value());
  auto loaded = Bm25Index::load(&env, "/idx/bm25.bin");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(loaded->encode(), idx.encode());
  EXPECT_EQ(loaded->doc_count(), idx.doc_count());
  for (const char* q : {"sun moon", "comet", "orbit planet star"}) {
    // The limit of 100 exceeds the number of documents, so whole rankings are compared, including
    // the order of ties.
    auto x = idx.search_impl(q, 100, nullptr);
    auto y = loaded->search_impl(q, 100, nullptr);
    ASSERT_EQ(x.size(), y.size());
    for (size_t i = 0; i < x.size(); ++i) {
      EXPECT_EQ(x[i].first, y[i].first);
      EXPECT_EQ(bits(x[i].second), bits(y[i].second));
    }
  }
  // The file went through a synced temporary sibling.
  EXPECT_EQ(env.synced_contents("/idx/bm25.bin"), idx.encode());
  EXPECT_FALSE(env.file_exists("/idx/bm25.bin.tmp"));
}

// Builds an index from a record that contradicts itself and checks how each conflict is settled.
// The lists decide and the stored totals do not: two distinct length entries give a count of 2 and
// 5 + 3 = 8 gives the total, whatever the next fields say.
TEST(Bm25Snapshot, LoadRepairsInconsistentRecords) {
  const MemoryId a = id_n(1), b = id_n(2), orphan = id_n(3);
  Bm25Snapshot s;
  s.inverted.push_back({"cat", {{a, 1}, {a, 3}, {b, 1}}});  // a twice: larger tf wins
  s.inverted.push_back({"gone", {}});                       // empty list: dropped
  s.inverted.push_back({"dog", {{orphan, 1}}});             // no length entry: dl 1
  s.doc_lengths = {{a, 5}, {b, 2}, {b, 3}};                 // b repeats: later wins
  // Deliberately wrong, like the total below, to show that both numbers are counted afresh.
  s.doc_count = 99;
  s.total_length = 12345;
  Bm25Index idx = Bm25Index::from_snapshot(s);
  EXPECT_EQ(idx.doc_count(), 2u);
  EXPECT_EQ(idx.total_length(), 8u);
  Bm25Snapshot back = idx.snapshot();
  ASSERT_EQ(back.inverted.size(), 2u);
  EXPECT_EQ(back.inverted[0].first, "cat");
  EXPECT_THAT(back.inverted[0].second, ElementsAre(std::pair{a, 3u}, std::pair{b, 1u}));
  EXPECT_EQ(back.inverted[1].first, "dog");

  // The orphan can be found but is not counted, so the average is 8 / 2 = 4 and N is 2. With an
  // assumed length of 1 its score is ln 2 * 2.2 / (0.4375 * 1.2 + 1), about 0.99995.
  const float avgdl = 8.0f / 2.0f;
  const float idf = logf(((2.0f - 1.0f) + 0.5f) / (1.0f + 0.5f) + 1.0f);
  const float want = (idf * (1.0f * 2.2f)) / (((0.75f * 1.0f) / avgdl + 0.25f) * 1.2f + 1.0f);
  auto r = idx.search_impl("dog", 10, nullptr);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].first, orphan);
  EXPECT_EQ(bits(r[0].second), bits(want));
  // Removing the orphan takes its postings too, so a forgotten memory does
  // not stay findable.
  EXPECT_TRUE(idx.contains(orphan));
  // The document count stays at 2 because the orphan was never part of it.
  idx.remove(orphan);
  EXPECT_THAT(idx.search_impl("dog", 10, nullptr), IsEmpty());
  EXPECT_EQ(idx.doc_count(), 2u);
}

TEST(Bm25Snapshot, LoadingAFileGivesWhatTheDecodedRecordGives) {
  // load decodes well-formed files in one pass of its own; every record,
  // regular or not, must come back as the record's general reading does.
  const MemoryId a = id_n(1), b = id_n(2), c = id_n(3), orphan = id_n(4), late = id_n(5);
  using Entry = std::pair<std::string, std::vector<std::pair<MemoryId, uint32_t>>>;
  struct Case {
    const char* what;
    // A plain list of pairs, not a map, so that a case can repeat a term or an id and choose the
    // order in which they are stored.
    std::vector<Entry> inverted;
    std::vector<std::pair<MemoryId, uint32_t>> doc_lengths;
  };
  const Case cases[] = {
      {"regular", {{"cat", {{a, 1}, {b, 2}}}, {"dog", {{b, 1}, {c, 4}}}}, {{a, 3}, {b, 5}, {c, 4}}},
      {"slots out of order, one twice",
       {{"cat", {{c, 1}, {a, 2}, {c, 5}}}, {"dog", {{b, 1}}}},
       {{a, 3}, {b, 5}, {c, 4}}},
      {"ids without a length entry",
       {{"cat", {{orphan, 2}, {a, 1}}}, {"dog", {{late, 1}, {orphan, 3}}}},
       {{a, 3}}},
      {"an empty list and a repeated term",
       {{"gone", {}}, {"cat", {{a, 1}}}, {"cat", {{b, 2}}}},
       {{a, 3}, {b, 5}}},
      {"a repeated length entry", {{"cat", {{a, 1}, {b, 1}}}}, {{a, 3}, {b, 5}, {a, 7}}},
      {"nothing", {}, {}},
  };
  testing::FaultEnv env;
  ASSERT_TRUE(env.create_dirs("/i").has_value());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Bm25Snapshot rec;
    // Only the two lists are filled in from the case. The stored totals can be left alone, since
    // from_snapshot counts them again from the length entries.
    rec.inverted = k.inverted;
    rec.doc_lengths = k.doc_lengths;
    env.set_contents("/i/bm25.bin", encode_bm25_snapshot(rec));
    auto loaded = Bm25Index::load(&env, "/i/bm25.bin");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    Bm25Index want = Bm25Index::from_snapshot(rec);
    // Compares encoded bytes, ids, totals and rankings. A failing ASSERT_EQ in here leaves only
    // this lambda, so the test goes on with the next step.
    auto same = [&](Bm25Index& x, Bm25Index& y) {
      EXPECT_EQ(x.encode(), y.encode());
      EXPECT_EQ(x.ids(), y.ids());
      EXPECT_EQ(x.doc_count(), y.doc_count());
      EXPECT_EQ(x.total_length(), y.total_length());
      for (const char* q : {"cat", "dog", "cat dog gone"}) {
        auto r = x.search_impl(q, 10, nullptr), s = y.search_impl(q, 10, nullptr);
        ASSERT_EQ(r.size(), s.size()) << q;
        for (size_t i = 0; i < r.size(); ++i) {
          EXPECT_EQ(r[i].first, s[i].first) << q;
          EXPECT_EQ(bits(r[i].second), bits(s[i].second)) << q;
        }
      }
    };
    same(*loaded, want);
    // The documents' term lists came back too: removing one drops its
    // postings alike.
    loaded->remove(a);
    want.remove(a);
    same(*loaded, want);
  }
  // A term that is not UTF-8 is not binary: neither reading accepts it.
  Bm25Snapshot bad;
  bad.inverted.push_back({std::string("\xff"), {{a, 1}}});
  bad.doc_lengths = {{a, 1}};
  env.set_contents("/i/bad.bin", encode_bm25_snapshot(bad));
  auto refused = Bm25Index::load(&env, "/i/bad.bin");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ZorvaError::Kind::Serialization);
}

TEST(Bm25Snapshot, LegacyJsonAndBrokenFiles) {
  testing::FaultEnv env;
  const MemoryId a = id_n(1);
  // The doubled braces are fmt's way of writing a literal one, and {0} puts the same id in both
  // places. The unknown field "extra" must be ignored, and the fields may come in any order.
  const std::string json = fmt::format(
      R"({{"doc_count":1,"inverted":[["cat",[["{0}",2]]]],"extra":true,"doc_lengths":[["{0}",2]],"total_length":2}})",
      a.to_string());
  env.set_contents("/i/bm25.bin", json);
  auto from_json = Bm25Index::load(&env, "/i/bm25.bin");
  ASSERT_TRUE(from_json.has_value()) << from_json.error().to_string();
  EXPECT_EQ(from_json->search_impl("cat", 5, nullptr).at(0).first, a);

  // The record may also be a bare array, where position replaces the names: terms, length entries,
  // document count, total length.
  env.set_contents("/i/arr.json", fmt::format(R"([[["cat",[["{0}",2]]]],[["{0}",2]],1,2])", a.to_string()));
  EXPECT_TRUE(Bm25Index::load(&env, "/i/arr.json").has_value());

  // Although the total is recounted on loading, a JSON object that lacks the field is refused, and
  // the error has to name it.
  env.set_contents("/i/missing.json", R"({"inverted":[],"doc_lengths":[],"doc_count":0})");
  auto missing = Bm25Index::load(&env, "/i/missing.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ZorvaError::Kind::Serialization);
  EXPECT_THAT(missing.error().message(), ::testing::HasSubstr("missing field `total_length`"));

  Bm25Index one;
  one.insert(a, "cat");
  std::string bin = one.encode();
  // Bytes after a complete record are tolerated, while the next case shows that a record short by
  // a single byte is refused, even though that byte belongs to the stored total.
  env.set_contents("/i/extra.bin", bin + "trailing");
  EXPECT_TRUE(Bm25Index::load(&env, "/i/extra.bin").has_value());
  env.set_contents("/i/cut.bin", bin.substr(0, bin.size() - 1));
  auto cut = Bm25Index::load(&env, "/i/cut.bin");
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind(), ZorvaError::Kind::Serialization);

  // A file that does not exist is reported as Io, which lets callers tell it from one that is
  // there but cannot be decoded.
  auto absent = Bm25Index::load(&env, "/i/nothing.bin");
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind(), ZorvaError::Kind::Io);
}

// Seeded inserts, replacements and removals of documents that each bring
// a word of their own (so terms keep leaving the dictionary and coming
// back under reused ids): every search answers as an index built afresh
// from the documents left, in their order of insertion.
TEST(Bm25Search, ChurnAnswersAsAFreshIndex) {
  std::mt19937_64 rng(9);
  const std::vector<std::string> common = {"river", "stone", "amber", "lantern", "violet",
                                           "harbor", "cedar", "falcon", "meadow", "quartz"};
  Bm25Index idx;
  std::vector<std::pair<int, std::string>> live;  // (doc number, text), oldest first
  for (int op = 0; op < 4000; ++op) {
    const int n = static_cast<int>(rng() % 300);
    // Runs before both branches, so a replaced document leaves its old place and is appended at
    // the end, just as the index moves it behind the others.
    std::erase_if(live, [&](const auto& d) { return d.first == n; });
    if (rng() % 3 == 0) {
      idx.remove(id_n(n));
      continue;
    }
    // The suffix from 0 to 3 means that replacing document n often retires one private word and
    // brings in another, or brings back one used before.
    std::string text = fmt::format("own{}x{} ", n, rng() % 4);
    for (int w = 0; w < 4; ++w) text += common[rng() % common.size()] + " ";
    idx.insert(id_n(n), text);
    live.emplace_back(n, text);
  }
  Bm25Index fresh;
  // Inserting oldest first matters, because documents with the same length and the same word
  // counts tie exactly, and their order decides which ones fit into the best 20.
  for (const auto& [n, text] : live) fresh.insert(id_n(n), text);
  ASSERT_EQ(idx.doc_count(), fresh.doc_count());
  ASSERT_EQ(idx.total_length(), fresh.total_length());
  std::vector<std::string> queries(common.begin(), common.end());
  // Asks for the private words of every seventh document. A word whose document is gone or now has
  // another suffix must add nothing, leaving only the matches for stone.
  for (int n = 0; n < 300; n += 7) queries.push_back(fmt::format("own{}x1 stone", n));
  for (const std::string& q : queries) {
    // Compares ids, scores and order together, so a leftover posting or a count that was not
    // lowered on removal would show up as a difference.
    EXPECT_EQ(idx.search_impl(q, 20, nullptr), fresh.search_impl(q, 20, nullptr)) << q;
  }
}

}  // namespace
}  // namespace zorvadb::index
