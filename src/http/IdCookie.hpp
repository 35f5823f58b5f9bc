#pragma once

// Cookies: the items a request carries in its Cookie lines and a response
// sends in Set-Cookie lines.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/SysUtils.hpp"

namespace hopgate {

// One cookie. A plain value.
class TIdCookieRFC2109 {
 public:
  String CookieName;
  String Value;
  String Domain;
  String Path;
  // Lifetime in seconds; negative: none given (the cookie ends with the
  // browser session).
  int64_t MaxAge = -1;
  bool Secure = false;
  bool HttpOnly = false;

  // "name=value", as a client sends it back.
  String CookieText() const;
  // The text of a Set-Cookie line: CookieText, then "; Path=", "; Domain=",
  // "; Max-Age=", "; Secure" and "; HttpOnly" for what is set.
  String ServerCookie() const;
};

// An ordered collection of cookies with its own reader/writer lock: every
// operation takes it (shared for reading, exclusive for changes), so one
// collection may be read and changed from several threads, except Count,
// which reads a count that the changes keep in step under the lock (every
// answer asks it, mostly of an empty collection). Items are handed out as
// copies, never as references into the collection.
class TIdServerCookies {
 public:
  TIdServerCookies() = default;
  TIdServerCookies(const TIdServerCookies&) = delete;
  TIdServerCookies& operator=(const TIdServerCookies&) = delete;

  // Appends a copy of the cookie; returns its index.
  int Add(TIdCookieRFC2109 cookie);
  int Count() const;
  // A copy of the item at `index`; raises ERangeError outside the collection.
  TIdCookieRFC2109 Items(int index) const;
  // Copies of all items, in collection order, taken under one lock.
  std::vector<TIdCookieRFC2109> Snapshot() const;
  void Clear();

 private:
  mutable std::shared_mutex lock_;
  std::vector<TIdCookieRFC2109> items_;
  std::atomic<int> count_{0};
};

}  // namespace hopgate
