/*
 * Tests the header text a server cookie produces and the cookie collection: indices returned by
 * Add, range errors from Items, copies from Snapshot, and one writer adding while readers take
 * snapshots.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "http/IdCookie.hpp"

namespace hopgate {
namespace {

TEST(TIdCookieRFC2109Test, ServerCookieNamesWhatIsSet) {
  TIdCookieRFC2109 cookie;
  cookie.CookieName = u"id";
  cookie.Value = u"42";
  // With only a name and value both texts are "name=value"; attributes appear once set, in the
  // order Path, Domain, Max-Age, Secure, HttpOnly.
  EXPECT_EQ(u"id=42", cookie.CookieText());
  EXPECT_EQ(u"id=42", cookie.ServerCookie());
  cookie.Path = u"/app";
  cookie.Domain = u"example.org";
  // A Max-Age of 0 still appears in the text, so zero counts as set.
  cookie.MaxAge = 0;
  cookie.Secure = true;
  cookie.HttpOnly = true;
  EXPECT_EQ(u"id=42; Path=/app; Domain=example.org; Max-Age=0; Secure; HttpOnly",
            cookie.ServerCookie());
}

TEST(TIdServerCookiesTest, KeepsOrderAndHandsOutCopies) {
  TIdServerCookies cookies;
  TIdCookieRFC2109 cookie;
  cookie.CookieName = u"a";
  EXPECT_EQ(0, cookies.Add(cookie));
  cookie.CookieName = u"b";
  EXPECT_EQ(1, cookies.Add(cookie));
  EXPECT_EQ(u"b", cookies.Items(1).CookieName);
  EXPECT_THROW(cookies.Items(2), ERangeError);
  EXPECT_THROW(cookies.Items(-1), ERangeError);
  const auto all = cookies.Snapshot();
  ASSERT_EQ(2u, all.size());
  EXPECT_EQ(u"a", all[0].CookieName);
  cookies.Clear();
  EXPECT_EQ(0, cookies.Count());
}

TEST(TIdServerCookiesTest, ReadersAndAWriterShareTheCollection) {
  TIdServerCookies cookies;
  constexpr int kAdds = 500;
  std::thread writer([&] {
    for (int i = 0; i < kAdds; ++i) {
      TIdCookieRFC2109 cookie;
      cookie.CookieName = u"n" + IntToStr(i);
      cookies.Add(cookie);
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      int seen = 0;
      // Each reader loops until a snapshot holds every cookie written, checking each snapshot's
      // names against the order the writer used.
      while (seen < kAdds) {
        const auto all = cookies.Snapshot();
        // Items appear in order and are never half-built.
        for (size_t i = 0; i < all.size(); ++i) {
          ASSERT_EQ(u"n" + IntToStr(static_cast<int64_t>(i)), all[i].CookieName);
        }
        seen = static_cast<int>(all.size());
      }
    });
  }
  writer.join();
  for (auto& t : readers) {
    t.join();
  }
  EXPECT_EQ(kAdds, cookies.Count());
}

}  // namespace
}  // namespace hopgate
