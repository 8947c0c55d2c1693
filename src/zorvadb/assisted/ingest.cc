/*
 * Makes stored memories from a conversation or from dictionaries already read.
 * extract_conversation asks the chat service for facts, screens them and picks out the turn lines;
 * store_ingestion then embeds that result and stores it record by record. store_extracted merges
 * known entities into their old memories, stores the rest as one batch and only then draws links,
 * because linking loads memories back by id. Both storing paths keep a list of texts in step with
 * a list of records, so index i must mean the same record in each. Both also embed before their
 * first write, so a failed embedding changes nothing in the database.
 */
#include "zorvadb/assisted/ingest.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "zorvadb/assisted/embedder.h"
#include "zorvadb/core/edge.h"
#include "zorvadb/core/tags.h"
#include "zorvadb/engine/engine_util.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/extraction/pipeline.h"
#include "zorvadb/extraction/provider.h"
#include "zorvadb/util/clock.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb::assisted {

using extraction::ExtractedEntity;
using extraction::ExtractedMemory;

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

// Gives one part more than there are separators, empty parts included: "a,,b" gives "a", "" and
// "b", and an empty text gives one empty part. The parts are views into s, so the text behind s
// must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::string replace_all(std::string s, char from, char to) {
  std::replace(s.begin(), s.end(), from, to);
  return s;
}

std::string join(std::span<const std::string> items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// A category attribute's pieces: split at ",", trimmed, lower-cased, one
// character replaced by another (none when from == to), empty ones dropped.
std::vector<std::string> category_pieces(std::string_view value, char from, char to) {
  std::vector<std::string> pieces;
  for (std::string_view piece : split(value, ',')) {
    // Trimming comes before the replacement, or edge blanks would turn into "_". With ' ' to '_',
    // " Home Office, ,Work" gives "home_office" and "work".
    std::string p = util::to_lower(trim(piece));
    if (from != to) p = replace_all(std::move(p), from, to);
    if (!p.empty()) pieces.push_back(std::move(p));
  }
  return pieces;
}

// An optional sign, then digits only, into a signed 64-bit value.
std::optional<int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Catches the empty text and also a lone "+" or "-", which would otherwise parse as 0.
  if (s.empty()) return std::nullopt;
  __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Lets through one more than INT64_MAX because the sign is not applied yet:
    // "-9223372036854775808" is a valid INT64_MIN. Checking after each digit also stops a long run
    // of digits before it can overflow the 128 bits.
    if (v > static_cast<__int128>(INT64_MAX) + 1) return std::nullopt;
  }
  if (negative) v = -v;
  // Refuses the one value the loop let through for the sake of the minus sign, 9223372036854775808
  // without it.
  if (v > INT64_MAX || v < INT64_MIN) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Days from 1970-01-01 to the given day of the proleptic Gregorian
// calendar. In 128 bits: every signed 64-bit year and day stays exact.
__int128 days_from_civil(__int128 y, int m, __int128 d) {
  // Years are counted from March, so that the leap day is the last day of a year; January and
  // February belong to the year before.
  y -= m <= 2 ? 1 : 0;
  // Rounds down for negative years too: y = -1 gives era -1 and yoe 399, where plain division
  // would give era 0 and a negative yoe.
  const __int128 era = (y >= 0 ? y : y - 399) / 400;
  const __int128 yoe = y - era * 400;
  // Day of the March-based year, counted from 0: March 1 gives 0, and January 1 gives (153 * 10 +
  // 2) / 5 = 306.
  const __int128 doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const __int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01.
  // For 1970-01-01 itself: era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

bool has_tag(const std::vector<std::string>& tags, std::string_view tag) {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

bool has_tag_prefix(const std::vector<std::string>& tags, std::string_view prefix) {
  return std::any_of(tags.begin(), tags.end(),
                     [&](const std::string& t) { return starts_with(t, prefix); });
}

// Null when the attribute is missing and also when it holds something other than a string. The
// pointer leads into m, so it is good only while m lives and keeps that attribute.
const std::string* text_attribute(const MemoryNode& m, const std::string& name) {
  auto it = m.attributes.find(name);
  if (it == m.attributes.end()) return nullptr;
  return std::get_if<std::string>(&it->second.value);
}

uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count());
}

MemoryEdge edge(const MemoryId& source, const MemoryId& target, EdgeType type, float weight,
                std::optional<std::string> label) {
  MemoryEdge e;
  e.source = source;
  e.target = target;
  e.edge_type = type;
  e.weight = weight;
  e.created_at = util::now_micros();
  e.label = std::move(label);
  return e;
}

// Only an absent text yields a fresh agent; a text that does not parse is an error, so a mistyped
// id cannot quietly start a new agent.
Result<AgentId, std::string> agent_of(const std::optional<std::string>& text) {
  if (!text.has_value()) return AgentId::generate();
  auto id = AgentId::from_str(*text);
  if (!id.has_value()) return Err("invalid UUID: " + id.error());
  return *id;
}

}  // namespace

std::string_view trim(std::string_view s) {
  // first == s.size() stands for "nothing but white space so far"; a real start is always smaller.
  size_t pos = 0, first = s.size(), last = 0;
  while (pos < s.size()) {
    const size_t at = pos;
    // Decodes whole characters, since a Unicode blank may take several bytes, and moves pos on.
    // The scan therefore runs forward over the whole text and last ends up just behind the final
    // non-blank: " ab " gives first 1, last 3 and the view "ab".
    const char32_t c = util::next_char(s, &pos);
    if (!util::is_white_space(c)) {
      if (first == s.size()) first = at;
      last = pos;
    }
  }
  if (first == s.size()) return {};
  return s.substr(first, last - first);
}

// ---- turn lines -------------------------------------------------------------

std::vector<TurnLine> turn_lines(std::string_view conversation) {
  std::vector<TurnLine> turns;
  // Each line stands alone: a line without a prefix is dropped, not added to the turn above it, so
  // only the first line of a turn written over several lines is kept.
  for (std::string_view raw : split(conversation, '\n')) {
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    const std::string_view line = trim(raw);
    if (line.size() < 5) continue;
    TurnLine turn;
    std::string_view rest;
    if (starts_with(line, "User:") || starts_with(line, "user:")) {
      rest = line.substr(5);
    } else if (line.size() >= 10 &&
               (starts_with(line, "Assistant:") || starts_with(line, "assistant:"))) {
      rest = line.substr(10);
      // TurnLine starts out as a user turn, so only this branch has to set the flag.
      turn.user = false;
    } else {
      continue;
    }
    rest = trim(rest);
    // Counts bytes after trimming, not characters: "User: ok, thanks" leaves 10 bytes and is
    // dropped.
    if (rest.size() < 16) continue;
    turn.content = std::string(rest);
    turns.push_back(std::move(turn));
  }
  return turns;
}

std::vector<std::string> turn_tags(const TurnLine& turn) {
  return {std::string(tags::kTurn),
          std::string(turn.user ? tags::kTurnUser : tags::kTurnAssistant)};
}

// ---- tags and embedding texts ---------------------------------------------

CategoryMap category_map(std::span<const ExtractedEntity> entities) {
  CategoryMap map;
  for (const ExtractedEntity& e : entities) {
    auto it = e.attributes.find("category");
    if (it == e.attributes.end()) continue;
    std::vector<std::string> pieces = category_pieces(it->second, '_', ' ');
    // An entity whose category has no usable piece, such as " , ", does not clear what an earlier
    // entity of the same name entered.
    if (!pieces.empty()) map[util::to_lower(e.name)] = std::move(pieces);
  }
  return map;
}

std::string embedding_text(const ExtractedMemory& memory, const CategoryMap& map) {
  std::string text = memory.embedding_key();
  if (map.empty()) return text;
  std::vector<std::string> gathered;
  for (const std::string& name : memory.entities) {
    auto it = map.find(util::to_lower(name));
    if (it != map.end()) gathered.insert(gathered.end(), it->second.begin(), it->second.end());
  }
  if (gathered.empty()) return text;
  // std::unique removes only neighbouring repeats, so the sort must come first. It also makes the
  // suffix independent of the order of the entities: "work" and "home" from one entity and "home"
  // from another give "[context: home, work]".
  std::sort(gathered.begin(), gathered.end());
  gathered.erase(std::unique(gathered.begin(), gathered.end()), gathered.end());
  return fmt::format("{} [context: {}]", text, join(gathered, ", "));
}

void add_context_tags(std::vector<std::string>& tags, std::span<const std::string> context) {
  for (const std::string& item : context) {
    std::string tag =
        fmt::format("{}{}", tags::kContextPrefix, replace_all(util::to_lower(item), ' ', '_'));
    // Looks at the tags as they grow, so two context items that come out alike, such as "Home
    // Office" and "home office", add one tag.
    if (!has_tag(tags, tag)) tags.push_back(std::move(tag));
  }
}

std::optional<uint64_t> date_tag_micros(std::string_view date_text) {
  const std::vector<std::string_view> parts = split(date_text, '/');
  // Parts after the third are ignored. Year and month must be bare numbers, since parse_i64
  // accepts no blanks around them.
  if (parts.size() < 3) return std::nullopt;
  const std::optional<int64_t> year = parse_i64(parts[0]);
  const std::optional<int64_t> month = parse_i64(parts[1]);
  const std::vector<std::string_view> words = util::split_whitespace(parts[2]);
  // An empty third part means day 1. Otherwise "20 (Sat) 02:21" and "20(Sat)" both give "20",
  // while a part that starts with "(" leaves no digits and refuses the whole date.
  std::string_view day_word = words.empty() ? std::string_view("1") : words[0];
  day_word = trim(day_word.substr(0, day_word.find('(')));
  const std::optional<int64_t> day = parse_i64(day_word);
  if (!year || !month || !day) return std::nullopt;
  const int m = (*month >= 1 && *month <= 12) ? static_cast<int>(*month) : 1;
  // The 128-bit product cannot overflow for 64-bit inputs; what does not
  // fit the unsigned microsecond clock is refused.
  const __int128 days = days_from_civil(*year, m, 1) + static_cast<__int128>(*day) - 1;
  // The day is added to the first of the month without a check, so "2023/2/30" is February 1 plus
  // 29 days, March 2. "1970/1/2" gives 1 day, or 86,400,000,000 microseconds.
  const __int128 micros = days * 86'400 * 1'000'000;
  // Must come before the cast, which would wrap a negative value into a date far in the future.
  if (micros < 0 || micros > static_cast<__int128>(UINT64_MAX)) return std::nullopt;
  return static_cast<uint64_t>(micros);
}

void fit_to_record(MemoryNode& node, std::string_view label, std::string_view what, bool debug) {
  // The cut is made whether or not debug is set; debug only decides if it is reported.
  const std::optional<size_t> before = engine_util::fit_content_to_record(node);
  if (before && debug) {
    fmt::print(stderr, "[{}] {} cut from {} to {} bytes to fit a memory record\n", label, what,
               *before, node.content.size());
  }
}

// ---- extraction -------------------------------------------------------------

Result<Extraction, std::string> extract_conversation(const extraction::ExtractionConfig& config,
                                                     std::string_view conversation) {
  auto client = extraction::HttpExtractionProvider::create(config);
  if (!client.has_value()) return Err(client.error().to_string());
  const extraction::ExtractionPipeline pipeline(*client, config);
  auto extracted = pipeline.extract_full(conversation);
  if (!extracted.has_value()) return Err(extracted.error().to_string());
  Extraction out;
  std::vector<ExtractedMemory> accepted = pipeline.filter_quality(extracted->memories);
  // Needs extracted->memories still whole, so the list must not be moved into the filter. With the
  // loop below, accepted, low-quality and duplicate counts add up to the number of extracted
  // memories.
  out.rejected_low_quality = extracted->memories.size() - accepted.size();
  // A reply may list one fact several times, or a fact with no text: each
  // would be stored as a memory of its own.
  std::set<std::string, std::less<>> seen;
  for (ExtractedMemory& m : accepted) {
    // The trimmed text serves only for the comparison; the memory keeps its content as it came.
    // Letter case counts: "Likes tea" and " Likes tea " are one fact, "likes tea" is another. The
    // first copy wins, with its tags and confidence.
    const std::string_view text = trim(m.content);
    if (text.empty()) {
      ++out.rejected_low_quality;
    } else if (!seen.emplace(text).second) {
      ++out.rejected_duplicate;
    } else {
      // Moves the content that text points into, so text must not be read after this.
      out.accepted.push_back(std::move(m));
    }
  }
  out.entities = std::move(extracted->entities);
  // Taken from the raw conversation, not from the reply, so turn lines are not compared with the
  // extracted facts.
  out.turns = turn_lines(conversation);
  return out;
}

// ---- ingest -----------------------------------------------------------------

Result<IngestResult, std::string> store_ingestion(ZorvaDb& db,
                                                  const embedding::EmbeddingProvider& embedder,
                                                  const Extraction& extraction,
                                                  const std::optional<std::string>& agent_text,
                                                  bool debug) {
  // Comes first so that a bad agent id fails before any embedding work.
  auto agent = agent_of(agent_text);
  if (!agent.has_value()) return Err(agent.error());

  struct Entry {
    std::string content;
    std::vector<std::string> tags;
    float salience;
    float confidence;
    MemoryType memory_type;
  };
  std::vector<Entry> entries;
  std::vector<std::string> texts;
  const CategoryMap categories = category_map(extraction.entities);
  for (const ExtractedMemory& m : extraction.accepted) {
    std::vector<std::string> tags = m.tags;
    add_context_tags(tags, m.context);
    // The confidence is used twice, as salience and as confidence; turn lines take fixed values
    // for both.
    entries.push_back({m.content, std::move(tags), m.confidence, m.confidence,
                       extraction::map_extraction_type_to_memory_type(m.memory_type)});
    // Every push to entries needs its push to texts, in the same order. An extracted memory is
    // embedded by its key plus categories, while its content is what gets stored.
    texts.push_back(embedding_text(m, categories));
  }
  for (const TurnLine& t : extraction.turns) {
    entries.push_back(
        {t.content, turn_tags(t), kTurnSalience, kTurnConfidence, MemoryType::Episodic});
    texts.push_back(t.content);
  }

  auto vectors = embed_all(embedder, texts);
  if (!vectors.has_value()) return Err(vectors.error().to_string());

  IngestResult out;
  out.rejected_low_quality = extraction.rejected_low_quality;
  out.rejected_duplicate = extraction.rejected_duplicate;
  // Keeps the index inside both lists should their lengths differ.
  const size_t n = std::min(entries.size(), vectors->size());
  for (size_t i = 0; i < n; ++i) {
    Entry& e = entries[i];
    MemoryNode node = MemoryNode::create(*agent, e.memory_type, std::move(e.content),
                                         std::move((*vectors)[i]));
    node.tags = std::move(e.tags);
    node.salience = e.salience;
    node.confidence = e.confidence;
    fit_to_record(node, "ingest", "Memory", debug);
    auto stored = db.store_reporting(std::move(node));
    if (!stored.has_value()) return Err(stored.error().to_string());
    // Takes the id from the engine's answer, not from the node, because a repeat is answered with
    // the id of the memory it repeats.
    out.stored_ids.push_back(stored->id);
  }
  return out;
}

// ---- store_extracted --------------------------------------------------------

namespace {

struct EntityRef {
  std::string name;
  std::string type;  // empty when the dictionary named none
  MemoryId id;
};

// Must spell an entity just as stored_entity_key does, or the entity is not found again. "Blue
// Car" of type "Object" gives "entity_name:blue car|entity_type:object"; a missing type is spelled
// "unknown".
std::string entity_key(const std::string& name, const std::optional<std::string>& type) {
  return fmt::format("{}{}|{}{}", tags::kEntityNamePrefix, util::to_lower(name),
                     tags::kEntityTypePrefix, util::to_lower(type.value_or("unknown")));
}

// The key of a stored entity memory: its "entity_name:" tags, then its
// "entity_type:" tags, each lower-cased, joined with "|".
std::optional<std::string> stored_entity_key(const MemoryNode& m) {
  if (!has_tag_prefix(m.tags, tags::kEntityNamePrefix)) return std::nullopt;
  std::vector<std::string> parts;
  // Name tags go before type tags whatever their order in the memory, to match the order in
  // entity_key.
  for (std::string_view prefix : {tags::kEntityNamePrefix, tags::kEntityTypePrefix}) {
    for (const std::string& t : m.tags) {
      if (starts_with(t, prefix)) parts.push_back(util::to_lower(t));
    }
  }
  return join(parts, "|");
}

// The lower-cased name and, for three words or more, every trailing run of
// at least two words, longest first.
std::vector<std::string> name_variants(const std::string& name) {
  std::vector<std::string> variants{util::to_lower(name)};
  const std::vector<std::string_view> words = util::split_whitespace(variants[0]);
  if (words.size() >= 3) {
    for (size_t start = 1; start + 2 <= words.size(); ++start) {
      std::string v;
      for (size_t i = start; i < words.size(); ++i) {
        if (i > start) v += ' ';
        v += words[i];
      }
      variants.push_back(std::move(v));
    }
  }
  return variants;
}

void link_mentions(ZorvaDb& db, const std::vector<EntityRef>& entities,
                   const std::vector<MemoryId>& stored_ids) {
  // Each stored memory is loaded once for all entities (not once per
  // entity): its content never changes here, and its tags are kept up to
  // date from what each tag update wrote.
  struct Candidate {
    MemoryId id;
    std::string lower_content;
    std::vector<std::string> tags;
  };
  std::vector<Candidate> candidates;
  if (std::any_of(entities.begin(), entities.end(),
                  [](const EntityRef& e) { return !e.name.empty(); })) {
    for (const MemoryId& id : stored_ids) {
      auto memory = db.get_memory(id);
      if (!memory.has_value()) continue;
      // Entity memories are targets of mention links, not sources, so two tagged entities get no
      // PartOf edge between them.
      if (has_tag_prefix(memory->tags, tags::kEntityNamePrefix)) continue;
      candidates.push_back({id, util::to_lower(memory->content), std::move(memory->tags)});
    }
  }
  for (const EntityRef& entity : entities) {
    // The empty name is a substring of every text: it would attach every
    // memory of the call to this entity.
    if (entity.name.empty()) continue;
    const std::vector<std::string> variants = name_variants(entity.name);
    // Stays empty, leaving the edges without a label, when the entity has no "relationship" text.
    std::optional<std::string> label;
    std::vector<std::string> wanted;
    if (auto loaded = db.get_memory(entity.id); loaded.has_value()) {
      if (const std::string* rel = text_attribute(*loaded, "relationship")) label = *rel;
      if (const std::string* cat = text_attribute(*loaded, "category")) {
        // Writes a category as add_context_tags writes a context item, "Home Office" as
        // "home_office", so that has_tag recognises a tag that came by the other way.
        for (const std::string& c : category_pieces(*cat, ' ', '_')) {
          wanted.push_back(fmt::format("{}{}", tags::kContextPrefix, c));
        }
      }
    }
    for (Candidate& memory : candidates) {
      // An entity memory that lacks the name tag passes the filter above; without this check it
      // could be linked to itself.
      if (memory.id == entity.id) continue;
      // A plain substring search in lower-cased text: one variant found anywhere is enough, even
      // inside a longer word.
      const bool mentions = std::any_of(variants.begin(), variants.end(), [&](const std::string& v) {
        return memory.lower_content.find(v) != std::string::npos;
      });
      if (!mentions) continue;
      (void)db.relate(edge(memory.id, entity.id, EdgeType::PartOf, 0.8f, label));
      // Checked against the cached tags, so a memory that already has every wanted tag costs no
      // write.
      const bool adds = std::any_of(wanted.begin(), wanted.end(),
                                    [&](const std::string& t) { return !has_tag(memory.tags, t); });
      if (!adds) continue;
      // Read-modify-write under the memory's own lock: a change another
      // thread made since the load above is kept.
      auto written = db.modify_memory(memory.id, [&](MemoryNode& m) -> Result<> {
        // Tests again on the locked record, whose tags may be newer than the cached copy.
        for (const std::string& t : wanted) {
          if (!has_tag(m.tags, t)) m.tags.push_back(t);
        }
        return {};
      });
      // Refreshes the cache, so a later entity of the same category finds the tag present and
      // skips its write.
      if (written.has_value()) memory.tags = std::move(written->tags);
    }
  }
}

void link_categories(ZorvaDb& db, const std::vector<EntityRef>& entities, bool debug) {
  std::map<std::string, std::vector<MemoryId>> members;
  for (const EntityRef& entity : entities) {
    auto loaded = db.get_memory(entity.id);
    if (!loaded.has_value()) continue;
    const std::string* cat = text_attribute(*loaded, "category");
    if (cat == nullptr) continue;
    // With from and to alike nothing is replaced, so "home_office" and "home office" count as two
    // categories here.
    for (std::string& piece : category_pieces(*cat, ' ', ' ')) {
      std::vector<MemoryId>& ids = members[std::move(piece)];
      // One entity listed twice (two dictionaries reusing it) would get an
      // edge to itself.
      if (std::find(ids.begin(), ids.end(), entity.id) == ids.end()) ids.push_back(entity.id);
    }
  }
  // Only entities handled by this call are in members; other stored entities of the same category
  // are not linked.
  for (const auto& [category, ids] : members) {
    if (ids.size() < 2) continue;
    const std::string label = fmt::format("same_category:{}", category);
    // A category's pairs go in with one journal sync: there are n(n-1)/2.
    std::vector<MemoryEdge> pairs;
    for (size_t i = 0; i < ids.size(); ++i) {
      // Starting at i + 1 gives each pair once and no edge from an entity to itself: three ids
      // give 0-1, 0-2 and 1-2.
      for (size_t j = i + 1; j < ids.size(); ++j) {
        pairs.push_back(edge(ids[i], ids[j], EdgeType::Related, 0.7f, label));
      }
    }
    (void)db.relate_batch(pairs);
    if (debug) {
      fmt::print(stderr, "[store_extracted] Connected {} entities in category '{}'\n", ids.size(),
                 category);
    }
  }
}

}  // namespace

Result<std::vector<MemoryId>, std::string> store_extracted(
    ZorvaDb& db, const embedding::EmbeddingProvider& embedder, AgentId agent,
    std::vector<ParsedMemory> memories, bool debug) {
  for (ParsedMemory& m : memories) add_context_tags(m.tags, m.context);

  // Category suffix of the entities' embedding keys.
  CategoryMap categories;
  // All categories are gathered before any key is changed, so a dictionary also gets those that a
  // later one gives for the same entity name.
  for (const ParsedMemory& m : memories) {
    if (!m.entity_name || !m.entity_attributes) continue;
    auto it = m.entity_attributes->find("category");
    if (it == m.entity_attributes->end()) continue;
    std::vector<std::string> pieces = category_pieces(it->second, '_', ' ');
    if (!pieces.empty()) categories[util::to_lower(*m.entity_name)] = std::move(pieces);
  }
  for (ParsedMemory& m : memories) {
    if (!m.entity_name) continue;
    auto it = categories.find(util::to_lower(*m.entity_name));
    // A key that already carries a category suffix is left alone, so it does not get a second one.
    if (it == categories.end() || m.embedding_key.find("[categories:") != std::string::npos) {
      continue;
    }
    m.embedding_key += fmt::format(" [categories: {}]", join(it->second, ", "));
  }

  const auto embed_start = std::chrono::steady_clock::now();
  std::vector<std::string> texts;
  texts.reserve(memories.size());
  for (const ParsedMemory& m : memories) texts.push_back(m.embedding_key);
  auto vectors = embed_all(embedder, texts);
  if (!vectors.has_value()) return Err(vectors.error().to_string());
  const uint64_t embed_ms = millis_since(embed_start);

  // Entity memories stored before this call, by name and type.
  std::map<std::string, MemoryId> existing;
  // Without a named entity there is nothing to look up, so the scan over stored entity memories is
  // saved.
  const bool names_entity =
      std::any_of(memories.begin(), memories.end(), [](const ParsedMemory& m) {
        return m.entity_name.has_value();
      });
  if (names_entity) {
    // Only entity memories have a key: the tag index names them.
    for (const MemoryId& id : db.ids_with_tag_prefix(tags::kEntityNamePrefix)) {
      auto m = db.get_memory(id);
      if (!m.has_value()) continue;
      // If two stored memories share a key, the one listed last is reused.
      if (auto key = stored_entity_key(*m)) existing[*key] = id;
    }
  }

  std::vector<MemoryId> stored_ids;
  std::vector<EntityRef> entities;
  // What the linking step still needs once the nodes have been moved into the batch.
  struct Pending {
    MemoryId id;
    std::optional<std::string> entity_name, entity_type;
  };
  std::vector<Pending> pending;
  std::vector<MemoryNode> nodes;
  const size_t n = std::min(memories.size(), vectors->size());
  for (size_t i = 0; i < n; ++i) {
    ParsedMemory& m = memories[i];
    // Reuse needs attributes to merge; a named entity without them is stored as a new memory. A
    // reused memory takes over the attributes only, not this dictionary's content, tags or vector.
    if (m.entity_name && m.entity_attributes) {
      auto found = existing.find(entity_key(*m.entity_name, m.entity_type));
      if (found != existing.end()) {
        auto merged = db.modify_memory(found->second, [&](MemoryNode& stored) -> Result<> {
          for (const auto& [k, v] : *m.entity_attributes) {
            // The entity is the one its tags name: a reply may not rename
            // or retype it.
            if (k == "entity_name" || k == "entity_type") continue;
            // A new value replaces the old one under the same key; stored attributes the
            // dictionary does not mention stay.
            stored.attributes.insert_or_assign(k, AttributeValue::of_string(v));
          }
          return {};
        });
        // When the update fails, the dictionary falls through and is stored as a new memory. That
        // works because nothing has been moved out of m up to here.
        if (merged.has_value()) {
          stored_ids.push_back(found->second);
          entities.push_back({*m.entity_name, m.entity_type.value_or(""), found->second});
          continue;
        }
      }
    }
    MemoryNode node =
        MemoryNode::create(agent, extraction::map_extraction_type_to_memory_type(m.memory_type),
                           std::move(m.content), std::move((*vectors)[i]));
    // A later call finds this entity through these tags, not through the attributes set below, so
    // the dictionary must bring its own "entity_name:" and "entity_type:" tags.
    node.tags = std::move(m.tags);
    node.salience = m.confidence;
    node.confidence = m.confidence;
    // An explicit time wins over a date tag. Only the first date tag is tried, and if it gives no
    // time the node keeps the times it was created with.
    std::optional<uint64_t> created = m.created_at;
    if (!created) {
      auto date = std::find_if(node.tags.begin(), node.tags.end(), [](const std::string& t) {
        return starts_with(t, tags::kDatePrefix);
      });
      if (date != node.tags.end()) {
        created = date_tag_micros(std::string_view(*date).substr(tags::kDatePrefix.size()));
      }
    }
    if (created) {
      node.created_at = *created;
      node.accessed_at = *created;
    }
    if (m.entity_attributes) {
      for (const auto& [k, v] : *m.entity_attributes) {
        node.attributes.insert_or_assign(k, AttributeValue::of_string(v));
      }
    }
    // Set after the loop, so that the dictionary's own name and type win over attributes of the
    // same keys.
    if (m.entity_name) node.attributes.insert_or_assign("entity_name", AttributeValue::of_string(*m.entity_name));
    if (m.entity_type) node.attributes.insert_or_assign("entity_type", AttributeValue::of_string(*m.entity_type));
    // Comes after tags and attributes are filled in, so the node is fitted in the form in which it
    // is stored.
    fit_to_record(node, "store_extracted", "Memory", debug);
    pending.push_back({node.id, m.entity_name, m.entity_type});
    nodes.push_back(std::move(node));
  }

  const auto store_start = std::chrono::steady_clock::now();
  auto batch = db.store_batch(std::move(nodes));
  // Attribute merges from the loop above have already gone through and are not taken back here.
  if (!batch.has_value()) return Err(batch.error().to_string());
  if (debug) {
    fmt::print(stderr, "[store_extracted] embed={}ms store={}ms count={}\n", embed_ms,
               millis_since(store_start), pending.size());
  }
  for (const Pending& p : pending) {
    stored_ids.push_back(p.id);
    // A new entity needs both name and type to take part in linking, whereas a reused one is
    // entered even without a type.
    if (p.entity_name && p.entity_type) entities.push_back({*p.entity_name, *p.entity_type, p.id});
  }

  // Must follow the batch, since both steps load the memories by id. The results of adding edges
  // are dropped, so a link that fails does not fail the call.
  link_mentions(db, entities, stored_ids);
  link_categories(db, entities, debug);
  return stored_ids;
}

}  // namespace zorvadb::assisted
