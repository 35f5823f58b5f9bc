/*
 * Builds cookie header text and keeps an ordered, lock-guarded list of cookies. Changes take the
 * exclusive lock and store the new size in count_ with release ordering, so Count can read it with
 * acquire ordering without locking; reads copy items out under the shared lock.
 */
#include "http/IdCookie.hpp"

namespace hopgate {

String TIdCookieRFC2109::CookieText() const {
  return CookieName + u"=" + Value;
}

String TIdCookieRFC2109::ServerCookie() const {
  String text = CookieText();
  if (!Path.empty()) {
    text += u"; Path=" + Path;
  }
  if (!Domain.empty()) {
    text += u"; Domain=" + Domain;
  }
  // Zero is written as "Max-Age=0"; only a negative value leaves the attribute out.
  if (MaxAge >= 0) {
    text += u"; Max-Age=" + IntToStr(MaxAge);
  }
  if (Secure) {
    text += u"; Secure";
  }
  if (HttpOnly) {
    text += u"; HttpOnly";
  }
  return text;
}

int TIdServerCookies::Add(TIdCookieRFC2109 cookie) {
  std::unique_lock lock(lock_);
  items_.push_back(std::move(cookie));
  count_.store(static_cast<int>(items_.size()), std::memory_order_release);
  // Computed while still holding the lock, so the index names this cookie even when other threads
  // add at the same time.
  return static_cast<int>(items_.size()) - 1;
}

int TIdServerCookies::Count() const {
  return count_.load(std::memory_order_acquire);
}

TIdCookieRFC2109 TIdServerCookies::Items(int index) const {
  std::shared_lock lock(lock_);
  if (index < 0 || static_cast<size_t>(index) >= items_.size()) {
    throw ERangeError();
  }
  return items_[static_cast<size_t>(index)];
}

std::vector<TIdCookieRFC2109> TIdServerCookies::Snapshot() const {
  std::shared_lock lock(lock_);
  return items_;
}

void TIdServerCookies::Clear() {
  std::unique_lock lock(lock_);
  items_.clear();
  count_.store(0, std::memory_order_release);
}

}  // namespace hopgate
