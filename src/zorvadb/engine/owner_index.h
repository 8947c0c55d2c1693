// OwnerIndex: which stored memories belong to which agent and which user,
// so that an owner-scoped recall searches that owner's memories only, at a
// cost in proportion to the owner's share of the store rather than the
// store's size.
//
// The index lives in memory only. An open starts it empty and unfilled;
// the first owner-scoped recall fills it from one pass over the stored
// records' owners (fill). Writers put every memory they store or rewrite
// and erase every memory they forget, filled or not, so a fill never
// overwrites what a writer said since it began.
//
// Invariants:
//   1. Once filled, every stored memory is held under its record's owner.
//      A held id may no longer be stored (a forget racing a fill): callers
//      treat the answer as a candidate set and check every candidate.
//   2. fill() adds only ids that no put or erase named since begin_fill().
//
// Thread safety: every member may be called from several threads; one
// reader-writer lock guards the whole index, and it is a leaf lock except
// for with_read, whose callback runs while it is held shared.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zorvadb/core/types.h"
#include "zorvadb/util/flat_map.h"

namespace zorvadb {

class OwnerIndex {
 public:
  struct Owner {
    AgentId agent;
    UserId user;
  };
  // A requested owner: absent ids restrict nothing; on a memory, the nil id
  // matches any requested one (the recall's owner rule).
  struct Scope {
    std::optional<AgentId> agent;
    std::optional<UserId> user;
  };

  OwnerIndex() = default;
  OwnerIndex(const OwnerIndex&) = delete;
  OwnerIndex& operator=(const OwnerIndex&) = delete;

  // The memory's owner is now (agent, user), moving it from any other.
  void put(const MemoryId& id, const AgentId& agent, const UserId& user);
  // The memory is no longer stored.
  void erase(const MemoryId& id);

  bool filled() const;
  // Starts a fill: from here, put and erase note the ids they name.
  void begin_fill();
  // Adds the scanned owners of ids nothing named since begin_fill, and
  // marks the index filled.
  void fill(std::span<const std::pair<MemoryId, Owner>> scanned);
  // Forgets everything, filled or not (for a rebuild from storage).
  void clear();

  // Runs fn(const View&) under the read lock: the view answers which ids
  // a scope admits, without copying them.
  class View {
   public:
    // How many ids the scope can admit at most: its agent's and nil
    // agent's memories (or, without an agent, its user's and nil user's);
    // every held id when the scope restricts nothing.
    size_t upper_bound(const Scope& scope) const;
    // The ids the scope admits.
    std::unordered_set<MemoryId> matching(const Scope& scope) const;
    // The ids held under exactly this agent (nil matches only nil here,
    // as ZQL's agent filter compares).
    std::unordered_set<MemoryId> of_agent(const AgentId& agent) const;
    // The held ids the scope refuses, when their count is at most `limit`
    // (told from the postings' sizes before any id is listed); an id may
    // be listed twice.
    std::optional<std::vector<MemoryId>> refused(const Scope& scope, size_t limit) const;
    // Whether the memory is held and the scope admits it.
    bool admits(const MemoryId& id, const Scope& scope) const;

   private:
    friend class OwnerIndex;
    explicit View(const OwnerIndex& index) : index_(index) {}
    const OwnerIndex& index_;
  };
  template <class Fn>
  auto with_read(Fn&& fn) const {
    std::shared_lock lock(mu_);
    return fn(static_cast<const View&>(View(*this)));
  }

  size_t size() const;

 private:
  using IdSet = util::FlatMap<MemoryId, uint8_t>;
  // The ids of one agent or one user. A lone id is held in place: in a
  // store shared by many owners most hold one memory or a few, and a pass
  // over every owner's postings then reads one table from start to end
  // rather than a set of its own per owner.
  class Posting {
   public:
    size_t size() const { return lone_.has_value() ? 1 : more_.size(); }
    void insert(const MemoryId& id);
    void erase(const MemoryId& id);
    template <class F>
    void for_each(F&& fn) const {
      if (lone_.has_value()) fn(*lone_);
      more_.for_each([&](const MemoryId& id, uint8_t) { fn(id); });
    }

   private:
    std::optional<MemoryId> lone_;  // set only while more_ is empty
    IdSet more_;
  };
  void put_locked(const MemoryId& id, const Owner& owner);
  void erase_locked(const MemoryId& id);
  static bool admitted(const Owner& owner, const Scope& scope);

  mutable std::shared_mutex mu_;
  util::FlatMap<MemoryId, Owner> owner_of_;
  util::FlatMap<AgentId, Posting> by_agent_;
  util::FlatMap<UserId, Posting> by_user_;
  bool filled_ = false;
  bool filling_ = false;
  IdSet named_;  // ids put or erased since begin_fill, while filling
};

}  // namespace zorvadb
