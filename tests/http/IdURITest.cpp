/*
 * Checks TIdURI, which splits a URI into scheme, user, password, host, port, directory, name,
 * parameters and fragment, and records whether the host was bracketed as IPv6. Also checks its
 * static PercentDecode.
 */
#include <gtest/gtest.h>

#include "http/IdURI.hpp"

namespace hopgate {
namespace {

// Backslashes become slashes, and without a '?' the first '=' starts the parameters. User and
// password split at the first ':', and a bracketed host sets Id_IPv6 and loses its brackets. A
// target with :// but no path gets '/' as directory, while a bare relative name gets none.
TEST(TIdURITest, SplitsTargetsIntoTheirParts) {
  const struct {
    const char16_t* uri;
    const char16_t* scheme;
    const char16_t* user;
    const char16_t* password;
    const char16_t* host;
    const char16_t* port;
    const char16_t* dir;
    const char16_t* name;
    const char16_t* params;
    const char16_t* fragment;
    TIdIPVersion family;
  } cases[] = {
      {u"/dir/sub/page.html", u"", u"", u"", u"", u"", u"/dir/sub/", u"page.html", u"", u"",
       Id_IPv4},
      {u"page", u"", u"", u"", u"", u"", u"", u"page", u"", u"", Id_IPv4},
      {u"/a=b/c", u"", u"", u"", u"", u"", u"/", u"a", u"b/c", u"", Id_IPv4},
      {u"\\dir\\file", u"", u"", u"", u"", u"", u"/dir/", u"file", u"", u"", Id_IPv4},
      {u"/p?x=1=2", u"", u"", u"", u"", u"", u"/", u"p", u"x=1=2", u"", Id_IPv4},
      {u"/p#frag", u"", u"", u"", u"", u"", u"/", u"p", u"", u"frag", Id_IPv4},
      {u"http://u@192.0.2.5:8080/a/b#frag", u"http", u"u", u"", u"192.0.2.5", u"8080", u"/a/", u"b",
       u"", u"frag", Id_IPv4},
      {u"http://u:pw:x@[::1]:8080/a/b", u"http", u"u", u"pw:x", u"::1", u"8080", u"/a/", u"b", u"",
       u"", Id_IPv6},
      {u"HTTP://[::1]/", u"HTTP", u"", u"", u"::1", u"", u"/", u"", u"", u"", Id_IPv6},
      {u"http://host", u"http", u"", u"", u"host", u"", u"/", u"", u"", u"", Id_IPv4},
      {u"http://:secret@host:1/x?q=1", u"http", u"", u"", u"host", u"1", u"/", u"x", u"q=1", u"",
       Id_IPv4},
      // "]" before "[" is no bracketed host: the first ":" ends the name.
      {u"http://a]b[c:9/", u"http", u"", u"", u"a]b[c", u"9", u"/", u"", u"", u"", Id_IPv4},
      {u"http://[::1/", u"http", u"", u"", u"[", u":1", u"/", u"", u"", u"", Id_IPv4},
      {u"://", u"", u"", u"", u"", u"", u"/", u"", u"", u"", Id_IPv4},
      {u"", u"", u"", u"", u"", u"", u"", u"", u"", u"", Id_IPv4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.uri));
    // The constructor parses the text at once.
    TIdURI uri(c.uri);
    EXPECT_EQ(c.scheme, uri.Scheme);
    EXPECT_EQ(c.user, uri.UserPart);
    EXPECT_EQ(c.password, uri.PasswordPart);
    EXPECT_EQ(c.host, uri.HostName);
    EXPECT_EQ(c.port, uri.PortText);
    EXPECT_EQ(c.dir, uri.DirPart);
    EXPECT_EQ(c.name, uri.NamePart);
    EXPECT_EQ(c.params, uri.ParamPart);
    EXPECT_EQ(c.fragment, uri.Fragment);
    EXPECT_EQ(c.family, uri.AddressFamily);
  }
}

TEST(TIdURITest, ParseUriReplacesEveryEarlierPart) {
  TIdURI uri(u"http://user:pw@[::1]:81/a/b?q#f");
  // One parse replaces every part left from the last. With no // after it, c: stays in the
  // directory instead of becoming a scheme.
  uri.ParseUri(u"c:\\x");
  // UriText keeps the text with backslashes turned to slashes.
  EXPECT_EQ(u"c:/x", uri.UriText);
  EXPECT_EQ(u"", uri.Scheme);
  EXPECT_EQ(u"", uri.HostName);
  EXPECT_EQ(u"", uri.UserPart);
  EXPECT_EQ(u"", uri.PasswordPart);
  EXPECT_EQ(u"", uri.PortText);
  EXPECT_EQ(u"", uri.ParamPart);
  EXPECT_EQ(u"", uri.Fragment);
  // The family falls back to IPv4 once the bracketed host is gone.
  EXPECT_EQ(Id_IPv4, uri.AddressFamily);
  EXPECT_EQ(u"c:/", uri.DirPart);
  EXPECT_EQ(u"x", uri.NamePart);
}

// One or two hex digits make one unit, and %u takes up to four hex digits. An escape that is no
// number is dropped and decoding goes on after it. Bytes are not joined into UTF-8 characters, and
// '+' stays as it is, unlike in SplitParams.
TEST(TIdURITest, PercentDecodeUndoesEscapesAndSkipsBadOnes) {
  const struct {
    String text;
    String decoded;
  } cases[] = {
      {u"a%20b", u"a b"},
      {u"%41%4a", u"AJ"},
      {u"%zz1", u"1"},
      {u"%4", String(1, char16_t(4))},
      {u"x%", u"x"},
      {u"%u0041", u"A"},
      {u"%U20ac!", u"\u20ac!"},
      {u"%u41", u"A"},
      {u"%u", u""},
      {u"%uzzzzB", u"B"},
      {u"%C3%A9", String{char16_t(0xC3), char16_t(0xA9)}},
      {u"a+b", u"a+b"},
      {u"%4 x", u"\u0004x"},  // a blank after the digit is ignored, and skipped
      {u"% 4x", u"x"},        // a blank before it is not a number
      {u"%-1z", u"z"},
      {u"%00", String(1, char16_t(0))},
      {u"100%%41", u"1001"},  // "%%4" is no number; the scan goes on after it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.decoded, TIdURI::PercentDecode(c.text)) << ToUtf8(c.text);
  }
}

}  // namespace
}  // namespace hopgate
