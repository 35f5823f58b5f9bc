#pragma once

// A list with its own lock, for the lists that several threads share: the
// server's listener threads and live contexts, the scheduler's live yarns.

#include <algorithm>
#include <mutex>
#include <vector>

namespace hopgate {

// Holds references only (it owns none of its items). Every operation takes the
// list's lock; LockList() holds it for a longer piece of work. The lock is
// re-entrant: a thread holding it may call the other operations, which a
// destructor run under the lock does (a yarn freed while the scheduler's list
// is locked removes itself from that list).
template <class T>
class TIdThreadSafeList {
 public:
  // The list's items with the lock held for the lifetime of this object.
  class TLockedList {
   public:
    explicit TLockedList(TIdThreadSafeList& owner) : lock_(owner.mutex_), items_(owner.items_) {}
    std::vector<T*>& operator*() { return items_; }
    std::vector<T*>* operator->() { return &items_; }
    int Count() const { return static_cast<int>(items_.size()); }
    T* operator[](int index) const { return items_.at(static_cast<size_t>(index)); }
    // The held lock, for a condition variable that waits on this list.
    std::unique_lock<std::recursive_mutex>& Lock() { return lock_; }

   private:
    std::unique_lock<std::recursive_mutex> lock_;
    std::vector<T*>& items_;
  };

  TIdThreadSafeList() = default;
  TIdThreadSafeList(const TIdThreadSafeList&) = delete;
  TIdThreadSafeList& operator=(const TIdThreadSafeList&) = delete;

  TLockedList LockList() { return TLockedList(*this); }

  void Add(T* item) {
    std::lock_guard lock(mutex_);
    items_.push_back(item);
  }
  // Removes the first occurrence; an absent item changes nothing.
  void Remove(T* item) {
    std::lock_guard lock(mutex_);
    auto it = std::find(items_.begin(), items_.end(), item);
    if (it != items_.end()) {
      items_.erase(it);
    }
  }
  bool Contains(T* item) {
    std::lock_guard lock(mutex_);
    return std::find(items_.begin(), items_.end(), item) != items_.end();
  }
  int Count() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(items_.size());
  }
  bool IsEmpty() { return Count() == 0; }

 private:
  std::recursive_mutex mutex_;
  std::vector<T*> items_;
};

}  // namespace hopgate
