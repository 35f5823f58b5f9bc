#pragma once

// A list with its own lock, for the lists that several threads share: the
// server's acceptors and live contexts, the scheduler's live yarns, the
// waiting set's connections.

#include <cassert>
#include <iterator>
#include <mutex>

namespace hopgate {

// The links of an item in a TIdThreadSafeList. An item carries one set and so
// is in at most one list at a time; only that list reads or changes the links,
// under its lock.
class TIdListLinks {
 public:
  TIdListLinks() = default;
  // Links belong to their item: they are never copied along with it.
  TIdListLinks(const TIdListLinks&) {}
  TIdListLinks& operator=(const TIdListLinks&) { return *this; }

 private:
  template <class T>
  friend class TIdThreadSafeList;

  void* prev_ = nullptr;
  void* next_ = nullptr;
  // The list the item is in, or null.
  const void* list_ = nullptr;
};

// Holds references only (it owns none of its items), in the order they were
// added. The items link themselves (T provides `TIdListLinks& ListLinks()`),
// so adding and removing cost the same however long the list is: a list that
// every connection enters and leaves, and that may hold thousands, is never
// scanned under its lock. Every operation takes the list's lock; LockList()
// holds it for a longer piece of work. The lock is re-entrant: a thread
// holding it may call the other operations, which a destructor run under the
// lock does (a yarn freed while the scheduler's list is locked removes itself
// from that list).
template <class T>
class TIdThreadSafeList {
 public:
  // The list with its lock held for the lifetime of this object.
  class TLockedList {
   public:
    class TIterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = T*;
      using difference_type = std::ptrdiff_t;
      using pointer = T* const*;
      using reference = T* const&;

      explicit TIterator(T* item = nullptr) : item_(item) {}
      T* operator*() const { return item_; }
      TIterator& operator++() {
        item_ = Next(item_);
        return *this;
      }
      TIterator operator++(int) {
        TIterator before = *this;
        ++*this;
        return before;
      }
      bool operator==(const TIterator& other) const { return item_ == other.item_; }
      bool operator!=(const TIterator& other) const { return item_ != other.item_; }

     private:
      T* item_;
    };

    explicit TLockedList(TIdThreadSafeList& owner) : owner_(owner), lock_(owner.mutex_) {}

    int Count() const { return owner_.count_; }
    bool Empty() const { return owner_.count_ == 0; }
    // The first and the last item, null when the list is empty.
    T* First() const { return owner_.first_; }
    T* Last() const { return owner_.last_; }
    // The item after or before one that is in the list; null at the end.
    static T* Next(T* item) { return static_cast<T*>(item->ListLinks().next_); }
    static T* Prev(T* item) { return static_cast<T*>(item->ListLinks().prev_); }
    TIterator begin() const { return TIterator(owner_.first_); }
    TIterator end() const { return TIterator(); }

    void Add(T* item) { owner_.AddLocked(item); }
    void Remove(T* item) { owner_.RemoveLocked(item); }
    bool Contains(T* item) const { return owner_.ContainsLocked(item); }

    // The held lock, for a condition variable that waits on this list.
    std::unique_lock<std::recursive_mutex>& Lock() { return lock_; }

   private:
    TIdThreadSafeList& owner_;
    std::unique_lock<std::recursive_mutex> lock_;
  };

  TIdThreadSafeList() = default;
  TIdThreadSafeList(const TIdThreadSafeList&) = delete;
  TIdThreadSafeList& operator=(const TIdThreadSafeList&) = delete;
  // Items still in the list are let go (their links cleared).
  ~TIdThreadSafeList() {
    std::lock_guard lock(mutex_);
    while (first_ != nullptr) {
      RemoveLocked(first_);
    }
  }

  TLockedList LockList() { return TLockedList(*this); }

  // Appends an item that is in no list.
  void Add(T* item) {
    std::lock_guard lock(mutex_);
    AddLocked(item);
  }
  // Removes the item; one that is not in this list changes nothing.
  void Remove(T* item) {
    std::lock_guard lock(mutex_);
    RemoveLocked(item);
  }
  bool Contains(T* item) {
    std::lock_guard lock(mutex_);
    return ContainsLocked(item);
  }
  int Count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  bool IsEmpty() { return Count() == 0; }

 private:
  void AddLocked(T* item) {
    TIdListLinks& links = item->ListLinks();
    assert(links.list_ == nullptr);
    links.list_ = this;
    links.prev_ = last_;
    links.next_ = nullptr;
    if (last_ != nullptr) {
      last_->ListLinks().next_ = item;
    } else {
      first_ = item;
    }
    last_ = item;
    ++count_;
  }

  void RemoveLocked(T* item) {
    TIdListLinks& links = item->ListLinks();
    if (links.list_ != this) {
      return;
    }
    T* prev = static_cast<T*>(links.prev_);
    T* next = static_cast<T*>(links.next_);
    if (prev != nullptr) {
      prev->ListLinks().next_ = next;
    } else {
      first_ = next;
    }
    if (next != nullptr) {
      next->ListLinks().prev_ = prev;
    } else {
      last_ = prev;
    }
    links.list_ = nullptr;
    links.prev_ = nullptr;
    links.next_ = nullptr;
    --count_;
  }

  bool ContainsLocked(T* item) const { return item->ListLinks().list_ == this; }

  std::recursive_mutex mutex_;
  T* first_ = nullptr;
  T* last_ = nullptr;
  int count_ = 0;
};

}  // namespace hopgate
