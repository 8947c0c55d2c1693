#include "zorvadb/index/bm25.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "zorvadb/index/mark_ids.h"
#include "zorvadb/index/snapshot.h"
#include "zorvadb/util/coding.h"
#include "zorvadb/util/flat_map.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb::index {

namespace {

// Stop words by length, for a lookup without hashing.
struct StopWordTable {
  std::array<std::vector<std::string_view>, 8> by_len;
  StopWordTable() {
    for (std::string_view w : kStopWords) by_len[w.size()].push_back(w);
  }
};

const StopWordTable& stop_words() {
  static const StopWordTable table;
  return table;
}

// Decodes one UTF-8 character at s[*pos]; an invalid or cut-short sequence
// yields U+FFFD for its first byte alone.
char32_t decode_char(std::string_view s, size_t* pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = *pos, n = s.size();
  unsigned char c = p[i];
  if (c < 0x80) {
    *pos = i + 1;
    return c;
  }
  size_t len;
  char32_t cp, min;
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
  else { *pos = i + 1; return 0xFFFD; }
  if (i + len > n) { *pos = i + 1; return 0xFFFD; }
  for (size_t k = 1; k < len; ++k) {
    if ((p[i + k] & 0xC0) != 0x80) { *pos = i + 1; return 0xFFFD; }
    cp = (cp << 6) | (p[i + k] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    *pos = i + 1;
    return 0xFFFD;
  }
  *pos = i + len;
  return cp;
}

bool is_word_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '\'';
  }
  return util::is_alphanumeric(c);
}

// Calls emit(token) for every token of text, in order. `scratch` holds the
// lower-cased token while emit runs.
template <class F>
void for_each_token(std::string_view text, std::string* scratch, F&& emit) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    // Skip separators.
    size_t start = i;
    bool ascii = true;
    for (;;) {
      if (start >= n) return;
      size_t next = start;
      char32_t c = decode_char(text, &next);
      if (is_word_char(c)) break;
      start = next;
    }
    size_t end = start;
    while (end < n) {
      size_t next = end;
      char32_t c = decode_char(text, &next);
      if (!is_word_char(c)) break;
      if (c >= 0x80) ascii = false;
      end = next;
    }
    i = end;
    std::string_view piece = text.substr(start, end - start);
    while (!piece.empty() && piece.front() == '\'') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '\'') piece.remove_suffix(1);
    if (piece.empty()) continue;
    if (ascii) {
      if (piece.size() < 2) continue;
      scratch->assign(piece);
      for (char& ch : *scratch)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    } else {
      *scratch = util::to_lower(piece);
      if (scratch->size() < 2) continue;
    }
    if (is_stop_word(*scratch)) continue;
    emit(std::string_view(*scratch));
  }
}

// Transparent hashing so that term lookups take a string_view.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// The term dictionary: term ids in an open-addressing table hashed by their
// text, which lives once in the id-indexed text list (a map keyed by the
// text would hold each term twice, in a heap node of its own).
class TermTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  using Texts = std::vector<std::string>;

  size_t size() const { return size_; }
  uint32_t find(std::string_view term, const Texts& text) const {
    if (size_ == 0) return kNone;
    for (size_t i = home(term); ids_[i] != kNone; i = (i + 1) & mask()) {
      if (text[ids_[i]] == term) return ids_[i];
    }
    return kNone;
  }
  // Adds id, whose text is text[id]; false (nothing changes) when that
  // text already has an id.
  bool insert(uint32_t id, const Texts& text) {
    if ((size_ + 1) * 4 > ids_.size() * 3) rehash(std::max<size_t>(16, ids_.size() * 2), text);
    size_t i = home(text[id]);
    for (; ids_[i] != kNone; i = (i + 1) & mask()) {
      if (text[ids_[i]] == text[id]) return false;
    }
    ids_[i] = id;
    ++size_;
    return true;
  }
  // Removes the id of `term`, if any (text still holds the term).
  void erase(std::string_view term, const Texts& text) {
    if (size_ == 0) return;
    size_t hole = home(term);
    for (; ids_[hole] != kNone; hole = (hole + 1) & mask()) {
      if (text[ids_[hole]] == term) break;
    }
    if (ids_[hole] == kNone) return;
    // Later entries of the run move back unless their home lies cyclically
    // in (hole, i].
    for (size_t i = (hole + 1) & mask(); ids_[i] != kNone; i = (i + 1) & mask()) {
      const size_t h = home(text[ids_[i]]);
      const bool reachable = hole <= i ? (hole < h && h <= i) : (hole < h || h <= i);
      if (reachable) continue;
      ids_[hole] = ids_[i];
      hole = i;
    }
    ids_[hole] = kNone;
    --size_;
  }
  void reserve(size_t n, const Texts& text) {
    size_t cap = 16;
    while (cap * 3 < n * 4) cap *= 2;
    if (cap > ids_.size()) rehash(cap, text);
  }

 private:
  size_t mask() const { return ids_.size() - 1; }
  size_t home(std::string_view term) const { return std::hash<std::string_view>{}(term) & mask(); }
  void rehash(size_t cap, const Texts& text) {
    std::vector<uint32_t> old = std::move(ids_);
    ids_.assign(cap, kNone);
    for (uint32_t id : old) {
      if (id == kNone) continue;
      size_t i = home(text[id]);
      while (ids_[i] != kNone) i = (i + 1) & mask();
      ids_[i] = id;
    }
  }

  std::vector<uint32_t> ids_;  // kNone where free
  size_t size_ = 0;
};

struct Posting {
  uint32_t slot;
  uint32_t tf;
  uint32_t dl;  // the length the posting is scored with (1 without a length entry)
};

struct Term {
  std::vector<Posting> postings;  // sorted by slot; dead slots linger until compaction
  uint32_t live = 0;              // postings whose slot is live
};

struct Slot {
  MemoryId id;
  uint32_t length = 0;
  bool has_length = false;
  std::vector<uint32_t> terms;  // distinct term ids of the document
};

// Scratch space of one thread's searches, kept between calls so that a
// search allocates nothing but its result once the buffers have grown.
struct SearchScratch {
  std::string token;
  std::vector<uint32_t> query_terms;
  std::string query_buf;
  std::vector<uint32_t> query_ends;
  std::vector<float> scores;
  std::vector<uint8_t> touched_mark;
  std::vector<uint32_t> touched;
  std::vector<uint8_t> allowed;
  std::vector<uint32_t> allowed_list;
  std::vector<std::pair<float, uint32_t>> heap;
};

SearchScratch& scratch() {
  thread_local SearchScratch s;
  return s;
}

// Orders (score, slot) pairs best first: higher score, NaN last, then the
// earlier slot.
struct Better {
  bool operator()(const std::pair<float, uint32_t>& a, const std::pair<float, uint32_t>& b) const {
    bool an = std::isnan(a.first), bn = std::isnan(b.first);
    if (an != bn) return bn;
    if (!an && a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  }
};

}  // namespace

bool is_stop_word(std::string_view token) {
  if (token.size() >= 8) return false;
  for (std::string_view w : stop_words().by_len[token.size()])
    if (std::memcmp(w.data(), token.data(), token.size()) == 0) return true;
  return false;
}

struct Bm25Index::Inner {
  TermTable term_ids;
  std::vector<std::string> term_text;  // by term id; empty when the id is free
  std::vector<Term> terms;
  std::vector<uint32_t> free_terms;

  util::FlatMap<MemoryId, uint32_t> slot_of;  // live slots only
  std::vector<Slot> slots;
  std::vector<uint8_t> live;  // by slot
  size_t dead_slots = 0;

  uint64_t total_length = 0;
  uint32_t doc_count = 0;

  uint32_t intern(std::string_view term) {
    if (const uint32_t held = term_ids.find(term, term_text); held != TermTable::kNone) return held;
    uint32_t id;
    if (!free_terms.empty()) {
      id = free_terms.back();
      free_terms.pop_back();
      term_text[id] = std::string(term);
    } else {
      id = static_cast<uint32_t>(terms.size());
      terms.emplace_back();
      term_text.emplace_back(term);
    }
    (void)term_ids.insert(id, term_text);
    return id;
  }

  void free_term(uint32_t t) {
    term_ids.erase(term_text[t], term_text);
    std::string().swap(term_text[t]);
    std::vector<Posting>().swap(terms[t].postings);
    terms[t].live = 0;
    free_terms.push_back(t);
  }

  void compact_term(Term& term) {
    auto& p = term.postings;
    p.erase(std::remove_if(p.begin(), p.end(), [&](const Posting& x) { return !live[x.slot]; }),
            p.end());
  }

  uint32_t new_slot(const MemoryId& id) {
    uint32_t s = static_cast<uint32_t>(slots.size());
    slots.push_back(Slot{id, 0, false, {}});
    live.push_back(1);
    slot_of.insert_or_assign(id, s);
    return s;
  }

  // Whether the id had a document.
  bool remove_doc(const MemoryId& id) {
    const uint32_t* held = slot_of.find(id);
    if (held == nullptr) return false;
    const uint32_t s = *held;
    slot_of.erase(id);
    Slot& slot = slots[s];
    if (slot.has_length) {
      if (doc_count > 0) --doc_count;
      total_length = total_length >= slot.length ? total_length - slot.length : 0;
    }
    live[s] = 0;
    ++dead_slots;
    for (uint32_t t : slot.terms) {
      Term& term = terms[t];
      if (term.live > 0) --term.live;
      if (term.live == 0) {
        free_term(t);
      } else if (term.postings.size() >= 16 && term.postings.size() > 2 * size_t{term.live}) {
        compact_term(term);
      }
    }
    std::vector<uint32_t>().swap(slot.terms);
    if (dead_slots >= 1024 && dead_slots > slots.size() - dead_slots) renumber_slots();
    return true;
  }

  // Gives the live slots consecutive numbers in their present order and
  // drops every dead posting.
  void renumber_slots() {
    std::vector<uint32_t> remap(slots.size(), UINT32_MAX);
    std::vector<Slot> kept;
    kept.reserve(slots.size() - dead_slots);
    for (size_t s = 0; s < slots.size(); ++s) {
      if (!live[s]) continue;
      remap[s] = static_cast<uint32_t>(kept.size());
      kept.push_back(std::move(slots[s]));
    }
    for (size_t t = 0; t < terms.size(); ++t) {
      auto& p = terms[t].postings;
      size_t w = 0;
      for (size_t r = 0; r < p.size(); ++r) {
        if (remap[p[r].slot] == UINT32_MAX) continue;
        p[w] = p[r];
        p[w].slot = remap[p[r].slot];
        ++w;
      }
      p.resize(w);
    }
    slots = std::move(kept);
    live.assign(slots.size(), 1);
    dead_slots = 0;
    for (size_t s = 0; s < slots.size(); ++s)
      slot_of.insert_or_assign(slots[s].id, static_cast<uint32_t>(s));
  }

  // The document count and total length, from the slots' lengths, after a
  // load has filled them.
  void count_lengths() {
    uint64_t total = 0;
    size_t count = 0;
    for (const Slot& slot : slots) {
      if (!slot.has_length) continue;
      total += slot.length;
      ++count;
    }
    total_length = total;
    doc_count = count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
  }
};

namespace {

namespace j = util::json;

Result<Bm25Snapshot> read_bm25_binary(SnapshotReader& r) {
  Bm25Snapshot s;
  using TermEntry = std::pair<std::string, std::vector<IdU32>>;
  ZORVA_ASSIGN_OR_RETURN(s.inverted, r.read_list<TermEntry>([](SnapshotReader& r) -> Result<TermEntry> {
    ZORVA_ASSIGN_OR_RETURN(std::string term, r.read_str());
    ZORVA_ASSIGN_OR_RETURN(std::vector<IdU32> postings, r.read_id_u32_list());
    return TermEntry{std::move(term), std::move(postings)};
  }));
  ZORVA_ASSIGN_OR_RETURN(s.doc_lengths, r.read_id_u32_list());
  ZORVA_ASSIGN_OR_RETURN(s.doc_count, r.read_u32());
  ZORVA_ASSIGN_OR_RETURN(s.total_length, r.read_u64());
  return s;
}

Result<Bm25Snapshot, util::JsonError> read_bm25_json(const util::JsonValue& v) {
  ZORVA_ASSIGN_OR_RETURN(JsonRecord rec,
                         JsonRecord::read(v, "Bm25Snapshot",
                                          {"inverted", "doc_lengths", "doc_count", "total_length"}));
  Bm25Snapshot s;
  ZORVA_ASSIGN_OR_RETURN(const util::JsonValue* inv, rec.require("inverted"));
  ZORVA_ASSIGN_OR_RETURN(const std::vector<util::JsonValue>* terms, j::get_array(*inv));
  s.inverted.reserve(terms->size());
  for (const auto& t : *terms) {
    ZORVA_ASSIGN_OR_RETURN(const std::vector<util::JsonValue>* p, json_pair(t));
    ZORVA_ASSIGN_OR_RETURN(std::string term, j::get_string((*p)[0]));
    ZORVA_ASSIGN_OR_RETURN(std::vector<IdU32> postings, json_id_u32_list((*p)[1]));
    s.inverted.emplace_back(std::move(term), std::move(postings));
  }
  ZORVA_ASSIGN_OR_RETURN(const util::JsonValue* lens, rec.require("doc_lengths"));
  ZORVA_ASSIGN_OR_RETURN(s.doc_lengths, json_id_u32_list(*lens));
  ZORVA_ASSIGN_OR_RETURN(const util::JsonValue* dc, rec.require("doc_count"));
  ZORVA_ASSIGN_OR_RETURN(s.doc_count, j::get_u32(*dc));
  ZORVA_ASSIGN_OR_RETURN(const util::JsonValue* tl, rec.require("total_length"));
  ZORVA_ASSIGN_OR_RETURN(s.total_length, j::get_u64(*tl));
  return s;
}

}  // namespace

std::string encode_bm25_snapshot(const Bm25Snapshot& s) {
  size_t size = kLenSize;
  for (const auto& [term, postings] : s.inverted)
    size += kLenSize + term.size() + kLenSize + postings.size() * kIdU32Size;
  size += kLenSize + s.doc_lengths.size() * kIdU32Size + 4 + 8;
  SnapshotWriter w(size);
  w.put_len(s.inverted.size());
  for (const auto& [term, postings] : s.inverted) {
    w.put_str(term);
    w.put_id_u32_list(postings);
  }
  w.put_id_u32_list(s.doc_lengths);
  w.put_u32(s.doc_count);
  w.put_u64(s.total_length);
  return w.release();
}

Result<Bm25Snapshot> decode_bm25_snapshot(std::string_view bytes) {
  return decode_snapshot<Bm25Snapshot>(bytes, read_bm25_binary, read_bm25_json);
}

Bm25Index::Bm25Index() : inner_(std::make_unique<Inner>()) {}
Bm25Index::~Bm25Index() = default;
Bm25Index::Bm25Index(Bm25Index&& other) noexcept
    : inner_(std::move(other.inner_)), changes_(other.changes_) {
  other.inner_ = std::make_unique<Inner>();
}
Bm25Index& Bm25Index::operator=(Bm25Index&& other) noexcept {
  if (this != &other) {
    inner_ = std::move(other.inner_);
    changes_ = other.changes_;
    other.inner_ = std::make_unique<Inner>();
  }
  return *this;
}

std::vector<std::string> Bm25Index::tokenize(std::string_view text) {
  std::vector<std::string> out;
  std::string buf;
  for_each_token(text, &buf, [&](std::string_view t) { out.emplace_back(t); });
  return out;
}

namespace {

// A text as one document: its distinct tokens in order of first
// occurrence with their counts, and its length in tokens.
struct Document {
  std::vector<std::pair<std::string, uint32_t>> distinct;
  uint32_t length = 0;
};

Document document_of(std::string_view text) {
  Document doc;
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> index_of;
  uint64_t n_tokens = 0;
  std::string buf;
  for_each_token(text, &buf, [&](std::string_view t) {
    ++n_tokens;
    auto it = index_of.find(t);
    if (it != index_of.end()) {
      ++doc.distinct[it->second].second;
      return;
    }
    index_of.emplace(std::string(t), static_cast<uint32_t>(doc.distinct.size()));
    doc.distinct.emplace_back(std::string(t), 1);
  });
  // A document length is a 32-bit count of tokens.
  doc.length = n_tokens > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n_tokens);
  return doc;
}

}  // namespace

void Bm25Index::insert(const MemoryId& id, std::string_view text) {
  const Document doc = document_of(text);
  const auto& distinct = doc.distinct;
  const uint32_t length = doc.length;

  std::unique_lock lock(mu_);
  Inner& in = *inner_;
  const bool removed = in.remove_doc(id);
  if (removed || !distinct.empty()) ++changes_;
  if (distinct.empty()) return;
  uint32_t s = in.new_slot(id);
  Slot& slot = in.slots[s];
  slot.length = length;
  slot.has_length = true;
  if (in.doc_count < UINT32_MAX) ++in.doc_count;
  in.total_length += length;
  slot.terms.reserve(distinct.size());
  for (const auto& [tok, tf] : distinct) {
    uint32_t t = in.intern(tok);
    Term& term = in.terms[t];
    term.postings.push_back(Posting{s, tf, length});
    ++term.live;
    in.slots[s].terms.push_back(t);
  }
}

void Bm25Index::remove(const MemoryId& id) {
  std::unique_lock lock(mu_);
  if (inner_->remove_doc(id)) ++changes_;
}

uint64_t Bm25Index::changes() const {
  std::shared_lock lock(mu_);
  return changes_;
}

bool Bm25Index::holds_document(const MemoryId& id, std::string_view text) const {
  const Document doc = document_of(text);
  std::shared_lock lock(mu_);
  const Inner& in = *inner_;
  const uint32_t* held = in.slot_of.find(id);
  if (held == nullptr) return doc.distinct.empty();
  const uint32_t s = *held;
  const Slot& slot = in.slots[s];
  if (doc.distinct.empty() || !slot.has_length || slot.length != doc.length ||
      slot.terms.size() != doc.distinct.size()) {
    return false;
  }
  // Distinct tokens each with a posting of the slot, as many as the slot
  // has terms: the same term set (a loaded slot lists its terms in the
  // file's term order, not the text's).
  for (const auto& [token, tf] : doc.distinct) {
    const uint32_t t = in.term_ids.find(token, in.term_text);
    if (t == TermTable::kNone) return false;
    const auto& postings = in.terms[t].postings;
    auto p = std::lower_bound(postings.begin(), postings.end(), s,
                              [](const Posting& x, uint32_t slot_no) { return x.slot < slot_no; });
    if (p == postings.end() || p->slot != s || p->tf != tf || p->dl != doc.length) return false;
  }
  return true;
}

std::vector<std::pair<MemoryId, float>> Bm25Index::search_impl(
    std::string_view query, size_t k, const IdSet* filter,
    const std::function<bool(const MemoryId&)>* pass) const {
  std::vector<std::pair<MemoryId, float>> result;
  if (k == 0) return result;
  SearchScratch& sc = scratch();
  sc.query_buf.clear();
  sc.query_ends.clear();
  for_each_token(query, &sc.token, [&](std::string_view t) {
    sc.query_buf.append(t);
    sc.query_ends.push_back(static_cast<uint32_t>(sc.query_buf.size()));
  });
  if (sc.query_ends.empty()) return result;
  if (filter != nullptr && filter->empty()) return result;

  std::shared_lock lock(mu_);
  const Inner& in = *inner_;
  const uint32_t n_docs = in.doc_count;
  if (n_docs == 0) return result;
  const float big_n = static_cast<float>(n_docs);
  const float avgdl = static_cast<float>(in.total_length) / big_n;

  const size_t n_slots = in.slots.size();
  if (sc.scores.size() < n_slots) {
    sc.scores.resize(n_slots);
    sc.touched_mark.resize(n_slots);
  }
  sc.touched.clear();

  const uint8_t* allowed = nullptr;
  if (filter != nullptr) {
    if (sc.allowed.size() < n_slots) sc.allowed.resize(n_slots);
    sc.allowed_list.clear();
    for (const MemoryId& id : *filter) {
      const uint32_t* held = in.slot_of.find(id);
      if (held == nullptr) continue;
      sc.allowed[*held] = 1;
      sc.allowed_list.push_back(*held);
    }
    allowed = sc.allowed.data();
  }

  const uint8_t* live = in.live.data();
  float* scores = sc.scores.data();
  uint8_t* mark = sc.touched_mark.data();
  size_t start = 0;
  for (uint32_t end : sc.query_ends) {
    std::string_view tok(sc.query_buf.data() + start, end - start);
    start = end;
    const uint32_t t = in.term_ids.find(tok, in.term_text);
    if (t == TermTable::kNone) continue;
    const Term& term = in.terms[t];
    const float n = static_cast<float>(term.live);
    // idf = ln((N - n + 0.5) / (n + 0.5) + 1), each step rounded to f32.
    const float num = (big_n - n) + 0.5f;
    const float den = n + 0.5f;
    const float idf = logf(num / den + 1.0f);
    for (const Posting& p : term.postings) {
      if (!live[p.slot]) continue;
      if (allowed != nullptr && !allowed[p.slot]) continue;
      const float tf = static_cast<float>(p.tf);
      const float dl = static_cast<float>(p.dl);
      const float norm = ((kBm25B * dl) / avgdl + (1.0f - kBm25B)) * kBm25K1 + tf;
      const float contribution = (idf * (tf * (kBm25K1 + 1.0f))) / norm;
      if (!mark[p.slot]) {
        mark[p.slot] = 1;
        scores[p.slot] = 0.0f;
        sc.touched.push_back(p.slot);
      }
      scores[p.slot] += contribution;
    }
  }
  if (allowed != nullptr)
    for (uint32_t s : sc.allowed_list) sc.allowed[s] = 0;

  // Keep the best k in a heap whose top is the worst kept pair.
  auto& heap = sc.heap;
  heap.clear();
  Better better;
  for (uint32_t s : sc.touched) {
    mark[s] = 0;
    std::pair<float, uint32_t> e{scores[s], s};
    if (heap.size() < k) {
      if (pass != nullptr && !(*pass)(in.slots[s].id)) continue;
      heap.push_back(e);
      std::push_heap(heap.begin(), heap.end(), better);
    } else if (better(e, heap.front())) {
      if (pass != nullptr && !(*pass)(in.slots[s].id)) continue;
      std::pop_heap(heap.begin(), heap.end(), better);
      heap.back() = e;
      std::push_heap(heap.begin(), heap.end(), better);
    }
  }
  std::sort_heap(heap.begin(), heap.end(), better);
  result.reserve(heap.size());
  for (const auto& [score, s] : heap) result.emplace_back(in.slots[s].id, score);
  return result;
}

uint32_t Bm25Index::doc_count() const {
  std::shared_lock lock(mu_);
  return inner_->doc_count;
}

uint64_t Bm25Index::total_length() const {
  std::shared_lock lock(mu_);
  return inner_->total_length;
}

bool Bm25Index::contains(const MemoryId& id) const {
  std::shared_lock lock(mu_);
  return inner_->slot_of.contains(id);
}

size_t Bm25Index::mark_contained(std::span<const MemoryId> ids, uint8_t bit,
                                 std::span<uint8_t> held) const {
  std::shared_lock lock(mu_);
  return mark_ids(ids, bit, held,
                  [&](const MemoryId& id) { return inner_->slot_of.contains(id); });
}

size_t Bm25Index::id_count() const {
  std::shared_lock lock(mu_);
  return inner_->slot_of.size();
}

std::vector<MemoryId> Bm25Index::ids() const {
  std::shared_lock lock(mu_);
  const Inner& in = *inner_;
  std::vector<MemoryId> out;
  out.reserve(in.slot_of.size());
  for (size_t s = 0; s < in.slots.size(); ++s)
    if (in.live[s]) out.push_back(in.slots[s].id);
  return out;
}

Bm25Snapshot Bm25Index::snapshot() const {
  std::shared_lock lock(mu_);
  const Inner& in = *inner_;
  Bm25Snapshot s;
  s.inverted.reserve(in.term_ids.size());
  for (size_t t = 0; t < in.terms.size(); ++t) {
    const Term& term = in.terms[t];
    if (term.live == 0) continue;
    std::vector<std::pair<MemoryId, uint32_t>> postings;
    postings.reserve(term.live);
    for (const Posting& p : term.postings)
      if (in.live[p.slot]) postings.emplace_back(in.slots[p.slot].id, p.tf);
    s.inverted.emplace_back(in.term_text[t], std::move(postings));
  }
  for (size_t i = 0; i < in.slots.size(); ++i)
    if (in.live[i] && in.slots[i].has_length)
      s.doc_lengths.emplace_back(in.slots[i].id, in.slots[i].length);
  s.doc_count = in.doc_count;
  s.total_length = in.total_length;
  return s;
}

Bm25Index Bm25Index::from_snapshot(const Bm25Snapshot& snap) {
  Bm25Index index;
  Inner& in = *index.inner_;
  // Slots follow the length list, so a saved index comes back in the same
  // order; ids that have postings but no length entry follow.
  in.slot_of.reserve(snap.doc_lengths.size());
  in.slots.reserve(snap.doc_lengths.size());
  in.live.reserve(snap.doc_lengths.size());
  for (const auto& [id, len] : snap.doc_lengths) {
    const uint32_t* held = in.slot_of.find(id);
    uint32_t s = held != nullptr ? *held : in.new_slot(id);
    in.slots[s].length = len;
    in.slots[s].has_length = true;
  }
  for (const auto& [term_text, postings] : snap.inverted) {
    if (postings.empty()) continue;
    std::vector<Posting> list;
    list.reserve(postings.size());
    for (const auto& [id, tf] : postings) {
      const uint32_t* held = in.slot_of.find(id);
      uint32_t s = held != nullptr ? *held : in.new_slot(id);
      list.push_back(Posting{s, tf, 0});
    }
    std::sort(list.begin(), list.end(), [](const Posting& a, const Posting& b) {
      return a.slot != b.slot ? a.slot < b.slot : a.tf > b.tf;
    });
    // Keep one posting per slot: the first after the sort has the largest tf.
    list.erase(std::unique(list.begin(), list.end(),
                           [](const Posting& a, const Posting& b) { return a.slot == b.slot; }),
               list.end());
    // A term listed twice keeps the later list (as a map insert would); its
    // earlier postings leave the documents' term lists.
    if (const uint32_t t = in.term_ids.find(term_text, in.term_text); t != TermTable::kNone) {
      for (const Posting& p : in.terms[t].postings) {
        auto& terms = in.slots[p.slot].terms;
        terms.erase(std::remove(terms.begin(), terms.end(), t), terms.end());
      }
      in.terms[t].postings.clear();
      in.terms[t].live = 0;
    }
    uint32_t t = in.intern(term_text);
    for (Posting& p : list) {
      const Slot& slot = in.slots[p.slot];
      p.dl = slot.has_length ? slot.length : 1;
      in.slots[p.slot].terms.push_back(t);
    }
    in.terms[t].live = static_cast<uint32_t>(list.size());
    in.terms[t].postings = std::move(list);
  }
  in.count_lengths();
  return index;
}

std::string Bm25Index::encode() const {
  // The bytes encode_bm25_snapshot(snapshot()) gives, written straight from
  // the index: the record's copy of every posting list would cost more than
  // the encoding itself.
  std::shared_lock lock(mu_);
  const Inner& in = *inner_;
  auto live_postings = [&](const Term& term) {
    size_t n = 0;
    for (const Posting& p : term.postings) n += in.live[p.slot] != 0 ? 1 : 0;
    return n;
  };
  size_t size = kLenSize, terms = 0, lengths = 0;
  for (size_t t = 0; t < in.terms.size(); ++t) {
    if (in.terms[t].live == 0) continue;
    ++terms;
    size += kLenSize + in.term_text[t].size() + kLenSize + live_postings(in.terms[t]) * kIdU32Size;
  }
  for (size_t i = 0; i < in.slots.size(); ++i) lengths += in.live[i] && in.slots[i].has_length;
  size += kLenSize + lengths * kIdU32Size + 4 + 8;
  SnapshotWriter w(size);
  w.put_len(terms);
  for (size_t t = 0; t < in.terms.size(); ++t) {
    const Term& term = in.terms[t];
    if (term.live == 0) continue;
    w.put_str(in.term_text[t]);
    w.put_len(live_postings(term));
    for (const Posting& p : term.postings) {
      if (!in.live[p.slot]) continue;
      w.put_memory_id(in.slots[p.slot].id);
      w.put_u32(p.tf);
    }
  }
  w.put_len(lengths);
  for (size_t i = 0; i < in.slots.size(); ++i) {
    if (!in.live[i] || !in.slots[i].has_length) continue;
    w.put_memory_id(in.slots[i].id);
    w.put_u32(in.slots[i].length);
  }
  w.put_u32(in.doc_count);
  w.put_u64(in.total_length);
  return w.release();
}

namespace {

// Ids to slots while a snapshot is decoded: open addressing over a power of
// two, so the million postings of a large index each cost one probe run
// instead of a node walk.
class SlotTable {
 public:
  explicit SlotTable(size_t n) {
    size_t cap = 16;
    while (cap < 2 * n) cap *= 2;
    mask_ = cap - 1;
    entries_.resize(cap);
  }
  // False when the id is there already.
  bool insert(const MemoryId& id, uint32_t slot) {
    for (size_t i = start(id);; i = (i + 1) & mask_) {
      Entry& e = entries_[i];
      if (e.slot == kEmpty) {
        e = {id, slot};
        return true;
      }
      if (e.id == id) return false;
    }
  }
  uint32_t find(const MemoryId& id) const {
    for (size_t i = start(id);; i = (i + 1) & mask_) {
      const Entry& e = entries_[i];
      if (e.slot == kEmpty || e.id == id) return e.slot;
    }
  }
  void prefetch(const MemoryId& id) const { __builtin_prefetch(&entries_[start(id)]); }
  static constexpr uint32_t kEmpty = UINT32_MAX;

 private:
  struct Entry {
    MemoryId id;
    uint32_t slot = kEmpty;
  };
  size_t start(const MemoryId& id) const { return std::hash<MemoryId>()(id) & mask_; }
  std::vector<Entry> entries_;
  size_t mask_ = 0;
};

}  // namespace

std::optional<Bm25Index> Bm25Index::decode_binary_direct(std::string_view bytes) {
  const char* const begin = bytes.data();
  const char* const end = begin + bytes.size();
  auto u64_at = [&](const char*& p, uint64_t& v) {
    if (end - p < 8) return false;
    v = util::decode_fixed64(p);
    p += 8;
    return true;
  };
  // An id is its u64 length 16 and 16 bytes, then the u32: kIdU32Size.
  auto id_bytes_at = [](const char* p) {
    util::Uuid u;
    std::memcpy(u.bytes.data(), p + 8, 16);
    return MemoryId(u);
  };
  auto id_at = [&](const char* p, MemoryId& id) {
    if (util::decode_fixed64(p) != 16) return false;
    id = id_bytes_at(p);
    return true;
  };

  // First pass: the shape of the term list, to reach the length list that
  // numbers the slots.
  const char* p = begin;
  uint64_t n_terms;
  if (!u64_at(p, n_terms) || n_terms > static_cast<uint64_t>(end - p) / (2 * kLenSize)) {
    return std::nullopt;
  }
  const char* const terms_at = p;
  // Each non-empty posting list, for looking postings up ahead of their turn.
  struct List {
    const char* at;
    uint64_t count;
  };
  std::vector<List> lists;
  lists.reserve(n_terms);
  for (uint64_t t = 0; t < n_terms; ++t) {
    uint64_t len, count;
    if (!u64_at(p, len) || len > static_cast<uint64_t>(end - p)) return std::nullopt;
    p += len;
    if (!u64_at(p, count) || count > static_cast<uint64_t>(end - p) / kIdU32Size) {
      return std::nullopt;
    }
    if (count != 0) lists.push_back({p, count});
    p += count * kIdU32Size;
  }
  uint64_t n_docs;
  if (!u64_at(p, n_docs) || n_docs > static_cast<uint64_t>(end - p) / kIdU32Size) {
    return std::nullopt;
  }
  const char* const docs_at = p;
  // The record ends with the two counters (from_snapshot recomputes them).
  if (static_cast<uint64_t>(end - docs_at) < n_docs * kIdU32Size + 4 + 8) return std::nullopt;

  Bm25Index index;
  Inner& in = *index.inner_;
  SlotTable table(n_docs);
  in.slot_of.reserve(n_docs);
  in.slots.reserve(n_docs);
  in.live.reserve(n_docs);
  // The length each posting carries, by slot: 1 for a slot without a
  // length entry. Small enough to stay in cache, unlike the slots.
  std::vector<uint32_t> length_of(n_docs);
  // The slot table is far larger than the cache: the bucket of the id
  // kAhead places on is fetched while this one is placed or looked up.
  constexpr uint64_t kAhead = 16;
  auto prefetch_id_at = [&](const char* at) { table.prefetch(id_bytes_at(at)); };
  for (uint64_t d = 0; d < n_docs; ++d) {
    if (d + kAhead < n_docs) prefetch_id_at(docs_at + (d + kAhead) * kIdU32Size);
    const char* at = docs_at + d * kIdU32Size;
    MemoryId id;
    if (!id_at(at, id)) return std::nullopt;
    // A repeated id takes the general path (its later length wins there).
    if (!table.insert(id, static_cast<uint32_t>(in.slots.size()))) return std::nullopt;
    const uint32_t s = in.new_slot(id);
    in.slots[s].length = length_of[s] = util::decode_fixed32(at + kMemoryIdSize);
    in.slots[s].has_length = true;
  }

  size_t ahead_list = 0;
  uint64_t ahead_k = 0;
  auto prefetch_ahead = [&] {
    if (ahead_list == lists.size()) return;
    prefetch_id_at(lists[ahead_list].at + ahead_k * kIdU32Size);
    if (++ahead_k == lists[ahead_list].count) {
      ++ahead_list;
      ahead_k = 0;
    }
  };
  for (uint64_t i = 0; i < kAhead; ++i) prefetch_ahead();

  // Second pass: the postings, straight into the terms, counted by slot.
  std::vector<uint32_t> per_slot(n_docs, 0);
  in.term_text.reserve(n_terms);
  in.terms.reserve(n_terms);
  p = terms_at;
  for (uint64_t t = 0; t < n_terms; ++t) {
    const uint64_t len = util::decode_fixed64(p);
    const std::string_view text(p + 8, len);
    p += 8 + len;
    const uint64_t count = util::decode_fixed64(p);
    const char* list_at = p + 8;
    p = list_at + count * kIdU32Size;
    if (!util::is_valid_utf8(text)) return std::nullopt;
    if (count == 0) continue;
    std::vector<Posting> list;
    list.reserve(count);
    bool ordered = true;
    for (uint64_t k = 0; k < count; ++k) {
      prefetch_ahead();
      const char* at = list_at + k * kIdU32Size;
      MemoryId id;
      if (!id_at(at, id)) return std::nullopt;
      uint32_t s = table.find(id);
      if (s == SlotTable::kEmpty) {
        // Postings of an id without a length entry: a slot after the rest.
        // Every length entry was read before the postings, so it has none
        // and is scored with 1.
        s = in.new_slot(id);
        (void)table.insert(id, s);
        per_slot.push_back(0);
        length_of.push_back(1);
      }
      ordered = ordered && (list.empty() || list.back().slot < s);
      list.push_back(Posting{s, util::decode_fixed32(at + kMemoryIdSize), length_of[s]});
    }
    if (!ordered) {
      std::sort(list.begin(), list.end(), [](const Posting& a, const Posting& b) {
        return a.slot != b.slot ? a.slot < b.slot : a.tf > b.tf;
      });
      list.erase(std::unique(list.begin(), list.end(),
                             [](const Posting& a, const Posting& b) { return a.slot == b.slot; }),
                 list.end());
    }
    // A repeated term takes the general path (its later list wins there).
    // Terms get ids in order here, with one lookup each.
    const uint32_t term = static_cast<uint32_t>(in.terms.size());
    in.term_text.emplace_back(text);
    if (!in.term_ids.insert(term, in.term_text)) return std::nullopt;
    in.terms.emplace_back();
    for (const Posting& posting : list) ++per_slot[posting.slot];
    in.terms[term].live = static_cast<uint32_t>(list.size());
    in.terms[term].postings = std::move(list);
  }
  // Each document's term list, in term order as the postings were read:
  // gathered by slot into one array (its offsets stay in cache, where the
  // slots and their lists would not), then copied out slot by slot.
  std::vector<size_t> next(per_slot.size() + 1, 0);
  for (size_t s = 0; s < per_slot.size(); ++s) next[s + 1] = next[s] + per_slot[s];
  std::vector<uint32_t> by_slot(next.back());
  for (uint32_t t = 0; t < in.terms.size(); ++t) {
    for (const Posting& posting : in.terms[t].postings) by_slot[next[posting.slot]++] = t;
  }
  for (size_t s = 0, from = 0; s < in.slots.size(); ++s) {
    in.slots[s].terms.assign(by_slot.begin() + from, by_slot.begin() + next[s]);
    from = next[s];
  }

  in.count_lengths();
  return index;
}

Result<Bm25Index> Bm25Index::load(util::Env* env, const std::string& path) {
  ZORVA_ASSIGN_OR_RETURN(util::FileContents bytes, read_snapshot_file(env, path));
  if (auto direct = decode_binary_direct(bytes)) return std::move(*direct);
  ZORVA_ASSIGN_OR_RETURN(Bm25Snapshot snap, decode_bm25_snapshot(bytes));
  return from_snapshot(snap);
}

Result<> Bm25Index::save(util::Env* env, const std::string& path) const {
  return replace_snapshot_file(env, path, encode());
}

}  // namespace zorvadb::index
