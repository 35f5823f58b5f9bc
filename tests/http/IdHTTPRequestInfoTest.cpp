/*
 * Checks the request record TIdHTTPRequestInfo: its empty starting state, SplitParams turning form
 * text into a decoded ParamList capped at kMaxParams, DecodeBasicCredentials and ReadAuthorization
 * filling AuthUser and AuthPass, and ReadRequestCookies gathering RequestCookies from the header
 * lines up to kMaxRequestCookies. Most tests build a fresh record per case. Where one record is
 * reused, the test also shows that each new split replaces what the last one left. Fields are
 * preset to stale text to prove they get overwritten.
 */
#include <gtest/gtest.h>

#include <vector>

#include "http/IdHTTPRequestInfo.hpp"
#include "stack/IdGlobal.hpp"

namespace hopgate {
namespace {

// Copies the parameter entries into a vector so a whole list compares in one EXPECT_EQ and is
// printed when it differs.
std::vector<String> Params(const TIdHTTPRequestInfo& request) {
  return request.ParamList.Items();
}

TEST(TIdHTTPRequestInfoTest, FreshRecordHasNoLengthMethodOrBody) {
  TIdHTTPRequestInfo request;
  EXPECT_EQ(0, request.MethodKind);
  // -1 is the no-length value, which is why LengthGiven must read false alongside it.
  EXPECT_EQ(-1, request.ContentLength());
  EXPECT_FALSE(request.LengthGiven());
  EXPECT_EQ(u"", request.Host);
  EXPECT_EQ(nullptr, request.RequestBody);
  EXPECT_EQ(0, request.RequestCookies.Count());
  EXPECT_EQ(nullptr, request.SessionRef);
}

// An empty part before the first ampersand or between two keeps an empty entry, but a trailing
// ampersand adds none. '+' becomes a blank and escapes are decoded only after the split, so an
// escaped ampersand or equals sign stays inside its entry. A bad escape such as %zz is dropped.
TEST(TIdHTTPRequestInfoTest, SplitParamsCutsAtAmpersandsAndDecodes) {
  const struct {
    const char16_t* text;
    std::vector<String> params;
  } cases[] = {
      {u"a=1&&b=x+y%2B", {u"a=1", u"", u"b=x y+"}},
      {u"&a", {u"", u"a"}},
      {u"a&", {u"a"}},
      {u"&", {u""}},
      {u"", {}},
      {u"n%3Dv=%26", {u"n=v=&"}},
      {u"x=%u00e9%zz", {u"x=\u00e9"}},
  };
  TIdHTTPRequestInfo request;
  for (const auto& c : cases) {
    request.SplitParams(c.text);  // replaces what the previous case left
    EXPECT_EQ(c.params, Params(request)) << ToUtf8(c.text);
  }
  request.SplitParams(u"name=value&other=2");
  // Values finds the entry by name without regard to case.
  EXPECT_EQ(u"value", request.ParamList.Values(u"NAME"));
}

TEST(TIdHTTPRequestInfoTest, ParamsStopAtTheLimit) {
  TIdHTTPRequestInfo request;
  // A form of nothing but separators: each would be an empty entry.
  request.SplitParams(String(1 << 20, u'&'));
  // Over a million separators still leave exactly kMaxParams entries, and the last one kept is
  // empty, so the cap shortens the list without changing entries.
  ASSERT_EQ(TIdHTTPRequestInfo::kMaxParams, request.ParamList.Count());
  EXPECT_EQ(u"", request.ParamList[TIdHTTPRequestInfo::kMaxParams - 1]);

  // The first entries are kept in order; the ones past the limit are dropped.
  String text;
  // Builds kMaxParams + 3 entries, each ending in '&', whose escape and '+' must come out decoded
  // as the expectations below show.
  for (int i = 0; i < TIdHTTPRequestInfo::kMaxParams + 3; ++i) {
    text += u"p" + IntToStr(i) + u"=%41+&";
  }
  request.SplitParams(text);
  ASSERT_EQ(TIdHTTPRequestInfo::kMaxParams, request.ParamList.Count());
  EXPECT_EQ(u"p0=A ", request.ParamList[0]);
  // Entry names count from p0, so finding p9999 at the last kept index ties kMaxParams to 10000
  // and shows the three extra entries were cut from the end.
  EXPECT_EQ(u"p9999=A ", request.ParamList[TIdHTTPRequestInfo::kMaxParams - 1]);

  request.SplitParams(u"a&b");
  EXPECT_EQ((std::vector<String>{u"a", u"b"}), Params(request)) << "a new split starts afresh";
}

// The decoded text splits at its first colon only; text without a colon is all user with an empty
// password.
TEST(TIdHTTPRequestInfoTest, BasicCredentialsSplitAtTheFirstColon) {
  const struct {
    const char16_t* plain;
    const char16_t* user;
    const char16_t* pass;
  } cases[] = {
      {u"user:pass", u"user", u"pass"},         {u"user:pa:ss", u"user", u"pa:ss"},
      {u"onlyuser", u"onlyuser", u""},          {u":", u"", u""},
      {u"\u00e9:\u00ff", u"\u00e9", u"\u00ff"},  // bytes become characters of that code
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.plain));
    // Encode the bytes of the plain text (one per character) in base64.
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // weByte gives one byte per character, so the base64 below encodes exactly the codes the last
    // case expects back.
    const TBytes bytes = TextToBytes(c.plain, weByte);
    String encoded;
    for (size_t i = 0; i < bytes.size(); i += 3) {
      // Packs up to three bytes into the low 24 bits of n, missing bytes as zero; a group of one
      // byte yields two alphabet characters and two '=' pads, a group of two yields three
      // characters and one pad.
      const uint32_t n = (uint32_t{bytes[i]} << 16) |
                         (i + 1 < bytes.size() ? uint32_t{bytes[i + 1]} << 8 : 0) |
                         (i + 2 < bytes.size() ? uint32_t{bytes[i + 2]} : 0);
      // Each output character takes the next six bits, from bit 18 down to bit 0.
      encoded += char16_t(kAlphabet[(n >> 18) & 63]);
      encoded += char16_t(kAlphabet[(n >> 12) & 63]);
      encoded += i + 1 < bytes.size() ? char16_t(kAlphabet[(n >> 6) & 63]) : u'=';
      encoded += i + 2 < bytes.size() ? char16_t(kAlphabet[n & 63]) : u'=';
    }
    TIdHTTPRequestInfo request;
    // Preset so the onlyuser and ':' cases prove the password is set to empty, not left alone.
    request.AuthPass = u"stale";
    request.DecodeBasicCredentials(encoded);
    EXPECT_EQ(c.user, request.AuthUser);
    EXPECT_EQ(c.pass, request.AuthPass);
  }
  TIdHTTPRequestInfo request;
  // A NUL after valid base64 text makes the decode raise ERangeError instead of returning a
  // partial result.
  EXPECT_THROW(request.DecodeBasicCredentials(String(u"dXNl") + char16_t(0)), ERangeError);
}

// ReadAuthorization must not raise for any value. AuthPresent follows whether the first
// Authorization line has a non-empty value. Only a Basic scheme, in any case, fills user and
// password; other schemes or a Basic value holding a NUL leave both empty.
TEST(TIdHTTPRequestInfoTest, AuthorizationOfAnySchemeIsReadWithoutRaising) {
  const String nul(1, u'\0');
  const struct {
    const char* what;
    String lines;
    bool present;
    const char16_t* user;
    const char16_t* pass;
  } cases[] = {
      {"none", u"Host: a\r\n", false, u"", u""},
      {"empty value", u"Authorization: \r\n", false, u"", u""},
      {"Basic", u"Authorization: Basic dXNlcjpwYQ==\r\n", true, u"user", u"pa"},
      {"basic in lower case", u"authorization: basic dTpw\r\n", true, u"u", u"p"},
      {"only the first line counts", u"Authorization: Bearer x\r\nAuthorization: Basic dTpw\r\n",
       true, u"", u""},
      {"Bearer", u"Authorization: Bearer x\r\n", true, u"", u""},
      {"Digest", u"Authorization: Digest username=\"u\", realm=\"r\"\r\n", true, u"", u""},
      {"scheme alone", u"Authorization: Negotiate\r\n", true, u"", u""},
      {"Basic with a NUL", u"Authorization: Basic dXNl" + nul + u"cjpw\r\n", true, u"", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TIdHTTPRequestInfo request;
    // Stale values prove that every case, even one finding no line, clears both fields.
    request.AuthUser = u"stale";
    request.AuthPass = u"stale";
    request.HeaderLines.SetText(c.lines);
    EXPECT_NO_THROW(request.ReadAuthorization());
    EXPECT_EQ(c.present, request.AuthPresent);
    EXPECT_EQ(c.user, request.AuthUser);
    EXPECT_EQ(c.pass, request.AuthPass);
  }
}

// Every line named Cookie, in any case, contributes in order. Each part between ';' splits at its
// first '=', and the blanks around that '=' stay in name and value. A part without '=' such as x,
// or an empty one between two ';', comes out as an empty cookie, while the blank part after the
// final ';' adds nothing.
TEST(TIdHTTPRequestInfoTest, CookiesComeFromEveryCookieLine) {
  TIdHTTPRequestInfo request;
  request.HeaderLines.SetText(
      u"Cookie: a=1; b=2\r\n"
      u"Other: z=9\r\n"
      u"cookie: c=3\r\n"
      u"COOKIE: x\r\n"
      u"Cookie: d = 4 ;; e==5;  \r\n");
  request.ReadRequestCookies();
  const struct {
    const char16_t* name;
    const char16_t* value;
  } expected[] = {{u"a", u"1"},   {u"b", u"2"}, {u"c", u"3"}, {u"", u""},
                  {u"d ", u" 4"}, {u"", u""},   {u"e", u"=5"}};
  // ASSERT stops the test before the loop could read past the expected table.
  ASSERT_EQ(static_cast<int>(std::size(expected)), request.RequestCookies.Count());
  for (int i = 0; i < request.RequestCookies.Count(); ++i) {
    const TIdCookieRFC2109 cookie = request.RequestCookies.Items(i);
    EXPECT_EQ(expected[i].name, cookie.CookieName) << i;
    EXPECT_EQ(expected[i].value, cookie.Value) << i;
  }
}

TEST(TIdHTTPRequestInfoTest, CookieItemsStopAtTheLimit) {
  // Every ";" would otherwise become an item of its own.
  TIdHTTPRequestInfo request;
  // 5000 separators on one line, then a later cookie line.
  request.HeaderLines.Add(u"Cookie: " + String(5000, u';'));
  request.HeaderLines.Add(u"Cookie: late=1");
  request.ReadRequestCookies();
  // The count equals the cap exactly, so neither the surplus empty items nor the cookie on the
  // later line were added.
  EXPECT_EQ(TIdHTTPRequestInfo::kMaxRequestCookies, request.RequestCookies.Count());
}

}  // namespace
}  // namespace hopgate
