/*
 * Keeps each held id in three tables at once: its owner by id, one agent posting and one user
 * posting. Writes end in put_locked or erase_locked, which read the old owner first to find the
 * postings the id must leave. A scoped read starts from postings and checks the scope against the
 * owner table. A View takes no lock itself and relies on with_read holding it. A fill is
 * begin_fill, then a scan by the caller with no lock held here, then fill; named_ carries the ids
 * writers touched in between.
 */
#include "zorvadb/engine/owner_index.h"

#include <mutex>
#include <type_traits>

namespace zorvadb {

namespace {

// The postings of one key: erasing its last id drops the key, so an
// owner's churn leaves no empty postings behind.
template <class Key, class Map>
void drop_from(Map& map, const Key& key, const MemoryId& id) {
  auto* posting = map.find(key);
  if (posting == nullptr) return;
  posting->erase(id);
  if (posting->size() == 0) map.erase(key);
}

template <class Key, class Map>
size_t count_of(const Map& map, const Key& key) {
  const auto* posting = map.find(key);
  return posting == nullptr ? 0 : posting->size();
}

}  // namespace

// The first id sits in lone_, and a second, different one moves both into more_, so the two are
// never in use together; size() relies on that. Inserting x, x, y gives lone_ = x, then no change,
// then more_ = {x, y}.
void OwnerIndex::Posting::insert(const MemoryId& id) {
  if (more_.empty()) {
    if (!lone_.has_value()) {
      lone_ = id;
      return;
    }
    if (*lone_ == id) return;
    more_.try_emplace(*lone_, 1);
    lone_.reset();
  }
  more_.try_emplace(id, 1);
}

// An id in more_ stays there even as the last one left; lone_ comes back into use only once more_
// has emptied and another id is inserted.
void OwnerIndex::Posting::erase(const MemoryId& id) {
  if (lone_.has_value()) {
    if (*lone_ == id) lone_.reset();
    return;
  }
  more_.erase(id);
}

bool OwnerIndex::admitted(const Owner& owner, const Scope& scope) {
  if (scope.agent.has_value() && !owner.agent.is_nil() && owner.agent != *scope.agent) {
    return false;
  }
  return !(scope.user.has_value() && !owner.user.is_nil() && owner.user != *scope.user);
}

void OwnerIndex::put_locked(const MemoryId& id, const Owner& owner) {
  if (Owner* held = owner_of_.find(id)) {
    if (held->agent == owner.agent && held->user == owner.user) return;
    // Both drops come before *held is overwritten, since held still supplies the keys of the old
    // postings. Both parts are dropped and inserted again even when only one of them changed.
    drop_from(by_agent_, held->agent, id);
    drop_from(by_user_, held->user, id);
    *held = owner;
  } else {
    owner_of_.try_emplace(id, owner);
  }
  by_agent_[owner.agent].insert(id);
  by_user_[owner.user].insert(id);
}

void OwnerIndex::erase_locked(const MemoryId& id) {
  // held points into owner_of_, so that entry is erased last: the two drops still read their keys
  // from it.
  const Owner* held = owner_of_.find(id);
  if (held == nullptr) return;
  drop_from(by_agent_, held->agent, id);
  drop_from(by_user_, held->user, id);
  owner_of_.erase(id);
}

void OwnerIndex::put(const MemoryId& id, const AgentId& agent, const UserId& user) {
  std::unique_lock lock(mu_);
  if (filling_) named_.try_emplace(id, 1);
  put_locked(id, Owner{agent, user});
}

void OwnerIndex::erase(const MemoryId& id) {
  std::unique_lock lock(mu_);
  // Noted even when the id is not held: the scan may already have read its record, and fill would
  // then bring the forgotten id back.
  if (filling_) named_.try_emplace(id, 1);
  erase_locked(id);
}

bool OwnerIndex::filled() const {
  std::shared_lock lock(mu_);
  return filled_;
}

void OwnerIndex::begin_fill() {
  std::unique_lock lock(mu_);
  filling_ = true;
  named_.clear();
}

void OwnerIndex::fill(std::span<const std::pair<MemoryId, Owner>> scanned) {
  std::unique_lock lock(mu_);
  owner_of_.reserve(owner_of_.size() + scanned.size());
  for (const auto& [id, owner] : scanned) {
    // An id that is held but was not named takes the scanned owner, changing postings if the two
    // differ.
    if (!named_.contains(id)) put_locked(id, owner);
  }
  filled_ = true;
  filling_ = false;
  named_ = IdSet();
}

void OwnerIndex::clear() {
  std::unique_lock lock(mu_);
  owner_of_.clear();
  by_agent_.clear();
  by_user_.clear();
  filled_ = false;
  filling_ = false;
  named_.clear();
}

size_t OwnerIndex::size() const {
  std::shared_lock lock(mu_);
  return owner_of_.size();
}

size_t OwnerIndex::View::upper_bound(const Scope& scope) const {
  const OwnerIndex& ix = index_;
  if (scope.agent.has_value()) {
    // With both parts asked only the agent is counted, so the result can exceed what matching
    // returns. A nil agent is its own nil posting and must not be added twice.
    return count_of(ix.by_agent_, *scope.agent) +
           (scope.agent->is_nil() ? 0 : count_of(ix.by_agent_, AgentId()));
  }
  if (scope.user.has_value()) {
    return count_of(ix.by_user_, *scope.user) +
           (scope.user->is_nil() ? 0 : count_of(ix.by_user_, UserId()));
  }
  return ix.owner_of_.size();
}

std::optional<std::vector<MemoryId>> OwnerIndex::View::refused(const Scope& scope,
                                                              size_t limit) const {
  const OwnerIndex& ix = index_;
  const size_t total = ix.owner_of_.size();
  // The postings part the held ids by agent and by user: the scope refuses
  // those of every other key than the asked one and nil, by either part.
  auto outside = [&](const auto& map, const auto& key) {
    using Key = std::decay_t<decltype(key)>;
    // This cannot drop below zero: each held id sits in exactly one posting per map, so the two
    // counts are separate shares of total.
    return total - count_of(map, key) - (key.is_nil() ? 0 : count_of(map, Key()));
  };
  // An id refused by both parts counts twice. With a_u, a_w, b_u, b_w and an all-nil id held,
  // scope {a, u} gives 5 - 2 - 1 = 2 for each part, so bound is 4 for three distinct ids and b_w
  // is listed twice.
  size_t bound = 0;
  if (scope.agent.has_value()) bound += outside(ix.by_agent_, *scope.agent);
  if (scope.user.has_value()) bound += outside(ix.by_user_, *scope.user);
  if (bound > limit) return std::nullopt;
  std::vector<MemoryId> out;
  out.reserve(bound);
  auto add_outside = [&](const auto& map, const auto& key) {
    // Spares a walk over every key when the asked key and nil hold everything.
    if (outside(map, key) == 0) return;
    map.for_each([&](const auto& k, const Posting& posting) {
      if (k == key || k.is_nil()) return;
      posting.for_each([&](const MemoryId& id) { out.push_back(id); });
    });
  };
  if (scope.agent.has_value()) add_outside(ix.by_agent_, *scope.agent);
  if (scope.user.has_value()) add_outside(ix.by_user_, *scope.user);
  return out;
}

std::unordered_set<MemoryId> OwnerIndex::View::matching(const Scope& scope) const {
  const OwnerIndex& ix = index_;
  std::unordered_set<MemoryId> out;
  out.reserve(upper_bound(scope));
  auto add_checked = [&](const Posting& ids) {
    ids.for_each([&](const MemoryId& id) {
      // The posting settles one part of the scope; the owner entry settles the other, such as the
      // user when the ids came from an agent's posting.
      const Owner* owner = ix.owner_of_.find(id);
      if (owner != nullptr && admitted(*owner, scope)) out.insert(id);
    });
  };
  auto add_postings = [&](const auto& map, const auto& key) {
    if (const Posting* posting = map.find(key)) add_checked(*posting);
  };
  if (scope.agent.has_value()) {
    add_postings(ix.by_agent_, *scope.agent);
    if (!scope.agent->is_nil()) add_postings(ix.by_agent_, AgentId());
  } else if (scope.user.has_value()) {
    add_postings(ix.by_user_, *scope.user);
    if (!scope.user->is_nil()) add_postings(ix.by_user_, UserId());
  } else {
    ix.owner_of_.for_each([&](const MemoryId& id, const Owner&) { out.insert(id); });
  }
  return out;
}

std::unordered_set<MemoryId> OwnerIndex::View::of_agent(const AgentId& agent) const {
  std::unordered_set<MemoryId> out;
  const Posting* posting = index_.by_agent_.find(agent);
  if (posting == nullptr) return out;
  out.reserve(posting->size());
  posting->for_each([&](const MemoryId& id) { out.insert(id); });
  return out;
}

bool OwnerIndex::View::admits(const MemoryId& id, const Scope& scope) const {
  const Owner* owner = index_.owner_of_.find(id);
  return owner != nullptr && admitted(*owner, scope);
}

}  // namespace zorvadb
