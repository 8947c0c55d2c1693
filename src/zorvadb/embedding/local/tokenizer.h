// Tokenizer: reads a tokenizer definition file (tokenizer.json, as written by
// the Hugging Face tokenizers library) and encodes texts into token ids,
// type ids and attention masks.
//
// Encoding one text, in this order:
//   1. added tokens ("added_tokens") are found in the raw text (those with
//      "normalized": true in the normalised text), leftmost-longest, and
//      become their ids directly;
//   2. every other stretch is normalised ("normalizer"), pre-tokenised into
//      words ("pre_tokenizer") and each word cut into pieces by the model;
//   3. the piece ids are truncated ("truncation": room is left for the
//      special tokens), the post-processor adds the special tokens and type
//      ids ("post_processor"), and a batch is padded ("padding").
//
// Components understood (anything else fails at load, naming the type):
//   normalizer     BertNormalizer, Lowercase, StripAccents, NFC, NFD, NFKC,
//                  NFKD, Strip, Prepend, Replace (String or Regex), Sequence
//   pre_tokenizer  BertPreTokenizer, Whitespace, WhitespaceSplit,
//                  Punctuation, Digits, Split (String or Regex, every split
//                  behaviour, invert), Sequence
//   model          WordPiece
//   post_processor TemplateProcessing (single template), BertProcessing
//   truncation     max_length, direction; padding Fixed or BatchLongest,
//                  direction, pad_to_multiple_of, pad_id, pad_type_id
// Regular expressions are compiled and searched with Oniguruma (UTF-8,
// Ruby syntax). The decoder is not used and not read.
//
// Errors are texts (the callers put their own prefix in front). Thread
// safety: immutable after loading; encode may run on several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvadb/util/result.h"

namespace zorvadb::embedding::local {

struct Encoding {
  std::vector<uint32_t> ids;
  std::vector<uint32_t> type_ids;
  std::vector<uint32_t> attention_mask;
};

class Tokenizer {
 public:
  ~Tokenizer();
  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;

  static Result<Tokenizer, std::string> from_file(const std::string& path);
  static Result<Tokenizer, std::string> from_json(std::string_view json);

  // One text; no padding (padding applies to batches).
  Result<Encoding, std::string> encode(std::string_view text, bool add_special_tokens) const;
  // Each text in order, then the definition's padding over the batch.
  Result<std::vector<Encoding>, std::string> encode_batch(std::span<const std::string_view> texts,
                                                          bool add_special_tokens) const;

  std::optional<uint32_t> token_to_id(std::string_view token) const;

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvadb::embedding::local
