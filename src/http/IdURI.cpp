#include "http/IdURI.hpp"

namespace hopgate {

namespace {

constexpr size_t npos = String::npos;

// Cuts the parameter text off `rest`: after the first "?", or, when there is
// none, after the first "=". A path such as "/a=b/c" therefore loses "b/c";
// request targets reach this point without their query, and the "=" cut is
// what older clients relied on for parameters after a path without "?".
void CutParams(String& rest, String& paramPart) {
  size_t q = rest.find(u'?');
  if (q == npos) {
    q = rest.find(u'=');
  }
  if (q != npos) {
    paramPart = rest.substr(q + 1);
    rest.erase(q);
  }
}

}  // namespace

TIdURI::TIdURI(StringView uri) {
  if (!uri.empty()) {
    ParseUri(uri);
  }
}

void TIdURI::ParseUri(StringView uri) {
  UriText.assign(uri);
  for (char16_t& c : UriText) {
    if (c == u'\\') {
      c = u'/';
    }
  }
  Scheme.clear();
  HostName.clear();
  PortText.clear();
  DirPart.clear();
  NamePart.clear();
  ParamPart.clear();
  Fragment.clear();
  UserPart.clear();
  PasswordPart.clear();
  AddressFamily = Id_IPv4;

  String rest = UriText;
  const size_t schemeEnd = rest.find(u"://");
  if (schemeEnd == npos) {
    CutParams(rest, ParamPart);
    const size_t slash = rest.rfind(u'/');
    if (slash != npos) {
      DirPart = rest.substr(0, slash + 1);
      rest.erase(0, slash + 1);
    }
  } else {
    Scheme = rest.substr(0, schemeEnd);
    rest.erase(0, schemeEnd + 3);
    CutParams(rest, ParamPart);

    String authority;
    const size_t pathStart = rest.find(u'/');
    if (pathStart == npos) {
      authority = std::move(rest);
      rest.clear();
    } else {
      authority = rest.substr(0, pathStart);
      rest.erase(0, pathStart + 1);
    }

    const size_t at = authority.find(u'@');
    if (at != npos) {
      const StringView credentials = StringView(authority).substr(0, at);
      const size_t colon = credentials.find(u':');
      UserPart.assign(credentials.substr(0, colon));
      if (colon != npos) {
        PasswordPart.assign(credentials.substr(colon + 1));
      }
      if (UserPart.empty()) {
        PasswordPart.clear();
      }
      authority.erase(0, at + 1);
    }

    const size_t open = authority.find(u'[');
    const size_t close = authority.find(u']');
    if (open != npos && close != npos && open < close) {
      HostName = authority.substr(open + 1, close - open - 1);
      const size_t portColon = authority.find(u':', close + 1);
      authority = portColon == npos ? String() : authority.substr(portColon + 1);
      AddressFamily = Id_IPv6;
    } else {
      const size_t colon = authority.find(u':');
      HostName = authority.substr(0, colon);
      authority = colon == npos ? String() : authority.substr(colon + 1);
    }
    PortText = std::move(authority);

    const size_t slash = rest.rfind(u'/');
    if (slash != npos) {
      DirPart = u"/" + rest.substr(0, slash + 1);
      rest.erase(0, slash + 1);
    } else {
      DirPart = u"/";
    }
  }

  const size_t hash = rest.find(u'#');
  if (hash != npos) {
    Fragment = rest.substr(hash + 1);
    rest.erase(hash);
  }
  NamePart = std::move(rest);
}

namespace {

// Reads up to `digits` characters after position `at` the way the lenient
// integer reader does with a "$" prefix (blanks after the digits ignored).
bool ReadEscape(StringView text, size_t at, size_t digits, int32_t& value) {
  String number = u"$";
  number.append(text.substr(at, digits));
  return TryStrToInt(Trim(number), value);
}

}  // namespace

String TIdURI::PercentDecode(StringView text) {
  String out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char16_t c = text[i];
    if (c != u'%') {
      out += c;
      ++i;
      continue;
    }
    int32_t value = 0;
    if (i + 1 < text.size() && (text[i + 1] == u'u' || text[i + 1] == u'U')) {
      if (ReadEscape(text, i + 2, 4, value)) {
        out += static_cast<char16_t>(value & 0xFFFF);
      }
      i += 6;
    } else {
      if (ReadEscape(text, i + 1, 2, value)) {
        out += static_cast<char16_t>(value & 0xFF);
      }
      i += 3;
    }
  }
  return out;
}

}  // namespace hopgate
