#include "zorvadb/engine/owner_index.h"

#include <mutex>
#include <type_traits>

namespace zorvadb {

namespace {

// The posting sets of one key: erasing its last id drops the key, so an
// owner's churn leaves no empty sets behind.
template <class Key, class Map>
void drop_from(Map& map, const Key& key, const MemoryId& id) {
  auto it = map.find(key);
  if (it == map.end()) return;
  it->second.erase(id);
  if (it->second.empty()) map.erase(it);
}

}  // namespace

bool OwnerIndex::admitted(const Owner& owner, const Scope& scope) {
  if (scope.agent.has_value() && !owner.agent.is_nil() && owner.agent != *scope.agent) {
    return false;
  }
  return !(scope.user.has_value() && !owner.user.is_nil() && owner.user != *scope.user);
}

void OwnerIndex::put_locked(const MemoryId& id, const Owner& owner) {
  if (Owner* held = owner_of_.find(id)) {
    if (held->agent == owner.agent && held->user == owner.user) return;
    drop_from(by_agent_, held->agent, id);
    drop_from(by_user_, held->user, id);
    *held = owner;
  } else {
    owner_of_.try_emplace(id, owner);
  }
  by_agent_[owner.agent].try_emplace(id, 1);
  by_user_[owner.user].try_emplace(id, 1);
}

void OwnerIndex::erase_locked(const MemoryId& id) {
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
  auto count = [](const auto& map, const auto& key) {
    auto it = map.find(key);
    return it == map.end() ? size_t{0} : it->second.size();
  };
  if (scope.agent.has_value()) {
    return count(ix.by_agent_, *scope.agent) +
           (scope.agent->is_nil() ? 0 : count(ix.by_agent_, AgentId()));
  }
  if (scope.user.has_value()) {
    return count(ix.by_user_, *scope.user) +
           (scope.user->is_nil() ? 0 : count(ix.by_user_, UserId()));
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
    auto count = [&](const auto& k) {
      auto it = map.find(k);
      return it == map.end() ? size_t{0} : it->second.size();
    };
    using Key = std::decay_t<decltype(key)>;
    return total - count(key) - (key.is_nil() ? 0 : count(Key()));
  };
  size_t bound = 0;
  if (scope.agent.has_value()) bound += outside(ix.by_agent_, *scope.agent);
  if (scope.user.has_value()) bound += outside(ix.by_user_, *scope.user);
  if (bound > limit) return std::nullopt;
  std::vector<MemoryId> out;
  out.reserve(bound);
  auto add_outside = [&](const auto& map, const auto& key) {
    if (outside(map, key) == 0) return;
    for (const auto& [k, ids] : map) {
      if (k == key || k.is_nil()) continue;
      ids.for_each([&](const MemoryId& id, uint8_t) { out.push_back(id); });
    }
  };
  if (scope.agent.has_value()) add_outside(ix.by_agent_, *scope.agent);
  if (scope.user.has_value()) add_outside(ix.by_user_, *scope.user);
  return out;
}

std::unordered_set<MemoryId> OwnerIndex::View::matching(const Scope& scope) const {
  const OwnerIndex& ix = index_;
  std::unordered_set<MemoryId> out;
  out.reserve(upper_bound(scope));
  auto add_checked = [&](const IdSet& ids) {
    ids.for_each([&](const MemoryId& id, uint8_t) {
      const Owner* owner = ix.owner_of_.find(id);
      if (owner != nullptr && admitted(*owner, scope)) out.insert(id);
    });
  };
  auto add_postings = [&](const auto& map, const auto& key) {
    auto it = map.find(key);
    if (it != map.end()) add_checked(it->second);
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
  auto it = index_.by_agent_.find(agent);
  if (it == index_.by_agent_.end()) return out;
  out.reserve(it->second.size());
  it->second.for_each([&](const MemoryId& id, uint8_t) { out.insert(id); });
  return out;
}

bool OwnerIndex::View::admits(const MemoryId& id, const Scope& scope) const {
  const Owner* owner = index_.owner_of_.find(id);
  return owner != nullptr && admitted(*owner, scope);
}

}  // namespace zorvadb
