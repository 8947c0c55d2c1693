/*
 * Drives OwnerIndex on a single thread through puts, moves, erases and one fill, and checks what
 * its views answer. Owners and memories are freshly generated, so expectations name ids or give
 * positions in a case's list. Lists of ids are compared as sets, because their order carries no
 * meaning and refused may repeat an id. Reads go through with_read, and writes stay outside its
 * callback, which runs with the lock held shared.
 */
#include "zorvadb/engine/owner_index.h"

#include <set>

#include <gtest/gtest.h>

namespace zorvadb {
namespace {

using Scope = OwnerIndex::Scope;

// The set is built under the read lock and returned by value, so callers can use it after the lock
// is released.
std::unordered_set<MemoryId> matching(const OwnerIndex& ix, const Scope& scope) {
  return ix.with_read([&](const OwnerIndex::View& v) { return v.matching(scope); });
}

// The six memories mix own, other and nil owners, so each scope has something to admit through a
// nil part as well as through an exact match.
TEST(OwnerIndex, ScopesAdmitTheirOwnAndNilOwners) {
  OwnerIndex ix;
  const AgentId a = AgentId::generate(), b = AgentId::generate();
  const UserId u = UserId::generate(), w = UserId::generate();
  const MemoryId a_u = MemoryId::generate(), a_w = MemoryId::generate(),
                 b_u = MemoryId::generate(), nil_agent_u = MemoryId::generate(),
                 a_nil_user = MemoryId::generate(), nil_both = MemoryId::generate();
  ix.put(a_u, a, u);
  ix.put(a_w, a, w);
  ix.put(b_u, b, u);
  ix.put(nil_agent_u, AgentId(), u);
  ix.put(a_nil_user, a, UserId());
  ix.put(nil_both, AgentId(), UserId());
  struct Case {
    const char* name;
    Scope scope;
    std::unordered_set<MemoryId> want;
  } cases[] = {
      {"agent", {a, std::nullopt}, {a_u, a_w, nil_agent_u, a_nil_user, nil_both}},
      {"user", {std::nullopt, u}, {a_u, b_u, nil_agent_u, a_nil_user, nil_both}},
      {"both", {a, u}, {a_u, nil_agent_u, a_nil_user, nil_both}},
      {"nil agent asked: only nil agents", {AgentId(), std::nullopt},
       {nil_agent_u, nil_both}},
      {"no scope", {}, {a_u, a_w, b_u, nil_agent_u, a_nil_user, nil_both}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matching(ix, c.scope), c.want) << c.name;
    ix.with_read([&](const OwnerIndex::View& v) {
      // At least, not equal: for scope {a, u} the bound counts a's three memories and the nil
      // agent's two, 5 in all, while a_w fails on its user and only 4 are admitted.
      EXPECT_GE(v.upper_bound(c.scope), c.want.size()) << c.name;
      for (const MemoryId& id : c.want) EXPECT_TRUE(v.admits(id, c.scope)) << c.name;
    });
  }
  ix.with_read([&](const OwnerIndex::View& v) {
    // Unlike a scope asking for agent a, of_agent leaves out the nil agent's memories.
    EXPECT_EQ(v.of_agent(a), (std::unordered_set<MemoryId>{a_u, a_w, a_nil_user}));
    // An id that was never put is not admitted even by a scope that restricts nothing, because
    // admits needs an owner entry.
    EXPECT_FALSE(v.admits(MemoryId::generate(), {}));
  });
}

// A scope refuses the held ids of other agents and users than its own and
// nil, listed only while they are at most the limit.
TEST(OwnerIndex, RefusedListsOtherOwnersUpToTheLimit) {
  const AgentId a = AgentId::generate(), b = AgentId::generate();
  const UserId u = UserId::generate(), w = UserId::generate();
  const OwnerIndex::Owner a_u{a, u}, a_w{a, w}, b_u{b, u}, b_w{b, w}, nil{AgentId(), UserId()},
      nil_u{AgentId(), u}, a_nil{a, UserId()};
  struct Case {
    const char* name;
    std::vector<OwnerIndex::Owner> held;
    Scope scope;
    // Compared with the summed bound, not with the distinct ids. A limit of 0 still yields a list
    // when nothing is refused: an empty one, which is a different answer from nullopt.
    size_t limit;
    std::optional<std::vector<size_t>> want;  // positions in held
  } cases[] = {
      {"nothing held", {}, {a, u}, 0, std::vector<size_t>{}},
      {"own and nil", {a_u, nil, a_nil, nil_u}, {a, u}, 0, std::vector<size_t>{}},
      {"another user", {a_u, a_w}, {a, u}, 4, std::vector<size_t>{1}},
      {"another agent", {a_u, b_u, b_u}, {a, std::nullopt}, 4, std::vector<size_t>{1, 2}},
      {"another agent, user asked", {a_u, b_u}, {std::nullopt, u}, 0, std::vector<size_t>{}},
      {"both parts", {a_u, a_w, b_u, b_w, nil}, {a, u}, 4, std::vector<size_t>{1, 2, 3}},
      {"nil agent asked", {nil_u, a_u}, {AgentId(), std::nullopt}, 1, std::vector<size_t>{1}},
      {"over the limit", {a_u, b_u, b_u}, {a, std::nullopt}, 1, std::nullopt},
      {"no scope", {a_u, b_w}, {}, 0, std::vector<size_t>{}},
  };
  for (const auto& c : cases) {
    OwnerIndex ix;
    std::vector<MemoryId> ids;
    for (const auto& owner : c.held) {
      // ids runs parallel to c.held, which lets the positions in want be turned into the generated
      // ids.
      ids.push_back(MemoryId::generate());
      ix.put(ids.back(), owner.agent, owner.user);
    }
    const auto got = ix.with_read([&](const OwnerIndex::View& v) { return v.refused(c.scope, c.limit); });
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got.has_value()) continue;
    std::set<MemoryId> want;
    for (size_t k : *c.want) want.insert(ids[k]);
    // The set folds repeats: in "both parts" the b_w memory is refused by agent and by user, so
    // four entries come back for three ids.
    EXPECT_EQ(std::set<MemoryId>(got->begin(), got->end()), want) << c.name;
    // Each listed id is one the scope does not admit, and no other is.
    ix.with_read([&](const OwnerIndex::View& v) {
      for (const MemoryId& id : ids) EXPECT_EQ(v.admits(id, c.scope), !want.contains(id)) << c.name;
    });
  }
  // The other owner's memory gone, nothing is refused.
  OwnerIndex ix;
  const MemoryId other = MemoryId::generate();
  ix.put(MemoryId::generate(), a, u);
  ix.put(other, b, u);
  // Leaves one held id, in a's and u's postings, so each part counts 1 - 1 = 0 and even a limit of
  // 0 gives a list.
  ix.erase(other);
  const auto after = ix.with_read([&](const OwnerIndex::View& v) { return v.refused({a, u}, 0); });
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->empty());
}

TEST(OwnerIndex, MovesAndErasesLeaveNoStalePostings) {
  OwnerIndex ix;
  const AgentId a = AgentId::generate(), b = AgentId::generate();
  const MemoryId id = MemoryId::generate();
  ix.put(id, a, UserId());
  ix.put(id, b, UserId());  // moved to b
  EXPECT_TRUE(matching(ix, {a, std::nullopt}).empty());
  EXPECT_EQ(matching(ix, {b, std::nullopt}), (std::unordered_set<MemoryId>{id}));
  ix.erase(id);
  EXPECT_TRUE(matching(ix, {b, std::nullopt}).empty());
  EXPECT_EQ(ix.size(), 0u);
  // The bound is what exposes a leftover posting: it counts postings without looking at owners,
  // while matching would filter a stale id out through owner_of_.
  ix.with_read([&](const OwnerIndex::View& v) { EXPECT_EQ(v.upper_bound({b, std::nullopt}), 0u); });
}

// An owner's postings through one id, several and back, in every order of
// erases: each answer names exactly the ids still held.
TEST(OwnerIndex, PostingsGrowAndShrinkThroughALoneId) {
  // Three ids for b take its posting from lone_ into more_; the erase orders then empty more_ from
  // different ends.
  const AgentId a = AgentId::generate(), b = AgentId::generate();
  for (const std::vector<size_t>& order :
       {std::vector<size_t>{0, 1, 2}, {2, 1, 0}, {1, 0, 2}}) {
    OwnerIndex ix;
    // Another agent's memory stays held throughout, so refused for scope a has to tell it from b's
    // shrinking share.
    ix.put(MemoryId::generate(), a, UserId());
    std::vector<MemoryId> ids;
    for (int i = 0; i < 3; ++i) {
      ids.push_back(MemoryId::generate());
      ix.put(ids.back(), b, UserId());
      ix.put(ids.back(), b, UserId());  // again: no second entry
    }
    std::set<MemoryId> held(ids.begin(), ids.end());
    for (size_t k : order) {
      ix.with_read([&](const OwnerIndex::View& v) {
        EXPECT_EQ(v.upper_bound({b, std::nullopt}), held.size());
        const auto refused = v.refused({a, std::nullopt}, 8);
        // A failed ASSERT returns from the callback only, which is enough to keep the next line
        // from reading an empty optional.
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(std::set<MemoryId>(refused->begin(), refused->end()), held);
        const auto mine = v.of_agent(b);
        EXPECT_EQ(std::set<MemoryId>(mine.begin(), mine.end()), held);
      });
      // Outside the callback, since erase needs the lock exclusively and this thread holds it
      // shared until with_read returns.
      ix.erase(ids[k]);
      held.erase(ids[k]);
    }
    EXPECT_TRUE(matching(ix, {b, std::nullopt}).empty());
    // The posting was emptied and its key dropped, so this put starts a new one with a lone id.
    ix.put(ids[0], b, UserId());
    EXPECT_EQ(matching(ix, {b, std::nullopt}), (std::unordered_set<MemoryId>{ids[0]}));
  }
}

TEST(OwnerIndex, AFillNeverOverwritesWhatWritersSaidSinceItBegan) {
  OwnerIndex ix;
  const AgentId old_owner = AgentId::generate(), new_owner = AgentId::generate();
  const MemoryId moved = MemoryId::generate(), forgotten = MemoryId::generate(),
                 untouched = MemoryId::generate();
  EXPECT_FALSE(ix.filled());
  ix.begin_fill();
  // Writers run while the scan reads the older state.
  ix.put(moved, new_owner, UserId());
  // The index holds nothing under this id, so the only effect is to note it as named.
  ix.erase(forgotten);
  // The scan's older view: it gives all three to old_owner, and only untouched may be taken from
  // it.
  const std::pair<MemoryId, OwnerIndex::Owner> scanned[] = {
      {moved, {old_owner, UserId()}},
      {forgotten, {old_owner, UserId()}},
      {untouched, {old_owner, UserId()}}};
  ix.fill(scanned);
  EXPECT_TRUE(ix.filled());
  EXPECT_EQ(matching(ix, {old_owner, std::nullopt}), (std::unordered_set<MemoryId>{untouched}));
  EXPECT_EQ(matching(ix, {new_owner, std::nullopt}), (std::unordered_set<MemoryId>{moved}));
  // After the fill, writes are no longer noted: a later put moves again.
  ix.put(untouched, new_owner, UserId());
  EXPECT_EQ(matching(ix, {new_owner, std::nullopt}).size(), 2u);
}

}  // namespace
}  // namespace zorvadb
