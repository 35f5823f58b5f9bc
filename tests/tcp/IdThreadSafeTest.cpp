/*
 * Tests TIdThreadSafeList, a list of item pointers linked through the TIdListLinks each item
 * carries and exposes by ListLinks(). Ids walks the list forwards and IdsBackwards walks it from
 * Last through Prev, both under LockList. The tests check that order survives removals, that
 * removing twice or removing an item of another list changes nothing, that items can move between
 * lists, and that concurrent adding and removing keeps a locked walk consistent with Count().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tcp/IdThreadSafe.hpp"

namespace hopgate {
namespace {

// The list links items through the links member returned by ListLinks, so an item must outlive its
// time in a list.
struct TItem {
  explicit TItem(int id = 0) : Id(id) {}
  TIdListLinks& ListLinks() { return links; }
  int Id;
  TIdListLinks links;
};

using TList = TIdThreadSafeList<TItem>;

std::vector<int> Ids(TList& list) {
  std::vector<int> ids;
  auto locked = list.LockList();
  for (TItem* item : locked) {
    ids.push_back(item->Id);
  }
  return ids;
}

std::vector<int> IdsBackwards(TList& list) {
  std::vector<int> ids;
  auto locked = list.LockList();
  for (TItem* item = locked.Last(); item != nullptr; item = locked.Prev(item)) {
    ids.push_back(item->Id);
  }
  return ids;
}

TEST(TIdThreadSafeListTest, KeepsTheOrderOfAddingWhateverIsRemoved) {
  const struct {
    const char* what;
    std::vector<int> removed;
    std::vector<int> left;
  } cases[] = {
      {"nothing", {}, {1, 2, 3, 4}},
      {"the first", {1}, {2, 3, 4}},
      {"the last", {4}, {1, 2, 3}},
      {"one inside", {3}, {1, 2, 4}},
      {"all, from the middle out", {2, 3, 1, 4}, {}},
      {"one twice", {2, 2}, {1, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TItem items[] = {TItem(1), TItem(2), TItem(3), TItem(4)};
    // Declared after items, so the list is destroyed before the items it points to.
    TList list;
    for (TItem& item : items) {
      list.Add(&item);
    }
    for (int id : c.removed) {
      // Ids run from 1, so id - 1 is the item's index in items.
      list.Remove(&items[id - 1]);
    }
    EXPECT_EQ(c.left, Ids(list));
    // The backwards walk checks that the Prev links agree with the forward order.
    EXPECT_EQ(std::vector<int>(c.left.rbegin(), c.left.rend()), IdsBackwards(list));
    EXPECT_EQ(static_cast<int>(c.left.size()), list.Count());
    EXPECT_EQ(c.left.empty(), list.IsEmpty());
    for (TItem& item : items) {
      const bool kept = std::find(c.left.begin(), c.left.end(), item.Id) != c.left.end();
      EXPECT_EQ(kept, list.Contains(&item)) << item.Id;
    }
  }
}

TEST(TIdThreadSafeListTest, AnItemOfAnotherListIsNeitherFoundNorRemoved) {
  TItem a(1);
  TItem b(2);
  TList first;
  TList second;
  first.Add(&a);
  second.Add(&b);
  second.Remove(&a);
  first.Remove(&b);
  EXPECT_EQ(std::vector<int>{1}, Ids(first));
  EXPECT_EQ(std::vector<int>{2}, Ids(second));
  EXPECT_FALSE(second.Contains(&a));

  // Once out of one list, an item may join another; a list that goes away
  // lets its items go.
  first.Remove(&a);
  second.Add(&a);
  EXPECT_EQ((std::vector<int>{2, 1}), Ids(second));
  {
    // The list is destroyed while b is still in it, and b can then join first.
    TList passing;
    second.Remove(&b);
    passing.Add(&b);
  }
  first.Add(&b);
  EXPECT_EQ(std::vector<int>{2}, Ids(first));
}

TEST(TIdThreadSafeListTest, ThreadsEnterAndLeaveWhileOthersWalkTheList) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  TList list;
  std::atomic<bool> done{false};
  std::atomic<int> badWalks{0};
  std::thread walker([&] {
    while (!done) {
      auto locked = list.LockList();
      int walked = 0;
      for (TItem* item : locked) {
        (void)item;
        ++walked;
      }
      // Walk and Count are read under the same lock, so any difference would mean the links and
      // the count disagree.
      if (walked != locked.Count()) {
        ++badWalks;
      }
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&list, t] {
      std::vector<std::unique_ptr<TItem>> own;
      for (int i = 0; i < kRounds; ++i) {
        // Ids are unique across threads: thread 1 in round 5 adds 2005.
        own.push_back(std::make_unique<TItem>(t * kRounds + i));
        list.Add(own.back().get());
        // Every third round removes the last three items in the order i - 2, i, i - 1; at i = 2
        // that is items 0, 2, 1. The final loop removes them again, which leaves the list
        // unchanged.
        if (i % 3 == 2) {
          // Leaves out of order: the one entered two rounds ago first.
          list.Remove(own[own.size() - 3].get());
          list.Remove(own.back().get());
          list.Remove(own[own.size() - 2].get());
        }
      }
      for (auto& item : own) {
        list.Remove(item.get());
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // Set only after every worker has joined, so the walker runs for the whole of the adding and
  // removing.
  done = true;
  walker.join();
  EXPECT_EQ(0, badWalks.load());
  EXPECT_EQ(0, list.Count());
  EXPECT_TRUE(Ids(list).empty());
}

}  // namespace
}  // namespace hopgate
