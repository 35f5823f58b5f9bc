#include "http/IdHTTPRequestInfo.hpp"

#include "http/IdCoderMIME.hpp"
#include "http/IdURI.hpp"
#include "stack/IdGlobal.hpp"

namespace hopgate {

using namespace std::string_view_literals;

namespace {

TIdCookieRFC2109 CookieFromPiece(StringView piece) {
  TIdCookieRFC2109 cookie;
  const StringView trimmed = TrimView(piece);
  const size_t equals = trimmed.find(u'=');
  if (equals != StringView::npos) {
    cookie.CookieName.assign(trimmed.substr(0, equals));
    cookie.Value.assign(trimmed.substr(equals + 1));
  }
  return cookie;
}

}  // namespace

TIdHTTPRequestInfo::TIdHTTPRequestInfo() = default;

TIdHTTPRequestInfo::TIdHTTPRequestInfo(TDefaults defaults) : TIdRequestHeaderInfo(defaults) {}

void TIdHTTPRequestInfo::Recycle() {
  RecycleRequestFields();
  for (String* text : {&RequestLine, &Method, &ProtocolVersion, &ClientAddress, &DocumentPath,
                       &QueryText, &FormText, &ParamText, &AuthUser, &AuthPass}) {
    detail::RecycleText(*text);
  }
  MethodKind = 0;
  ParamList.SetItems({});
  ParamList.SetNameValueSeparator(u'=');
  RequestBody.reset();
  if (RequestCookies.Count() > 0) {
    RequestCookies.Clear();
  }
  AuthPresent = false;
  SessionRef = nullptr;
}

void TIdHTTPRequestInfo::SplitParams(StringView text) {
  ParamList.Clear();
  // The entries are counted first, so that the list is sized once: grown step
  // by step it would hold up to twice its room while it moves.
  int count = 0;
  for (size_t at = 0; at < text.size() && count < kMaxParams; ++count) {
    const size_t ampersand = text.find(u'&', at);
    at = ampersand == StringView::npos ? text.size() : ampersand + 1;
  }
  ParamList.Reserve(count);
  size_t start = 0;
  while (start < text.size() && ParamList.Count() < kMaxParams) {
    size_t end = text.find(u'&', start);
    if (end == StringView::npos) {
      end = text.size();
    }
    String piece(text.substr(start, end - start));
    for (char16_t& c : piece) {
      if (c == u'+') {
        c = u' ';
      }
    }
    ParamList.Add(TIdURI::PercentDecode(piece));
    start = end + 1;
  }
}

void TIdHTTPRequestInfo::DecodeBasicCredentials(StringView encoded) {
  const String decoded = TIdDecoderMIME::DecodeString(encoded, weByte);
  const size_t colon = decoded.find(u':');
  if (colon == String::npos) {
    AuthUser = decoded;
    AuthPass.clear();
  } else {
    AuthUser = decoded.substr(0, colon);
    AuthPass = decoded.substr(colon + 1);
  }
}

void TIdHTTPRequestInfo::ReadAuthorization() {
  AuthUser.clear();
  AuthPass.clear();
  // Most requests carry none: their lines are only looked at.
  const int line = HeaderLines.FindName(u"Authorization"sv);
  if (line < 0) {
    AuthPresent = false;
    return;
  }
  String authorization = HeaderLines.LineValue(line);
  AuthPresent = !authorization.empty();
  if (!AuthPresent) {
    return;
  }
  const String scheme = CutToken(authorization, u" ");
  // Credentials this server cannot read are no reason to leave a client
  // without an answer: they are simply not taken.
  if (TextEqualsCI(scheme, u"Basic") && authorization.find(u'\0') == String::npos) {
    DecodeBasicCredentials(authorization);
  }
}

void TIdHTTPRequestInfo::ReadRequestCookies() {
  // Most requests carry none: no list is made for them.
  if (HeaderLines.FindName(u"cookie"sv) < 0) {
    return;
  }
  TStringList values;
  HeaderLines.CollectAll(u"cookie"sv, &values);
  if (values.Empty()) {
    return;
  }
  int added = RequestCookies.Count();
  for (const String& value : values.Items()) {
    // Positions instead of re-cut copies: a value full of ";" stays linear.
    StringView rest = value;
    while (added < kMaxRequestCookies) {
      const size_t semicolon = rest.find(u';');
      if (semicolon == StringView::npos) {
        break;
      }
      RequestCookies.Add(CookieFromPiece(rest.substr(0, semicolon)));
      ++added;
      rest = TrimView(rest.substr(semicolon + 1));
    }
    if (added >= kMaxRequestCookies) {
      return;
    }
    if (!rest.empty()) {
      RequestCookies.Add(CookieFromPiece(rest));
      ++added;
    }
  }
}

}  // namespace hopgate
