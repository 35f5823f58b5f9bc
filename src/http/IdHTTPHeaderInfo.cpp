#include "http/IdHTTPHeaderInfo.hpp"

#include <iterator>

#include "http/IdGlobalProtocols.hpp"
#include "stack/IdGlobal.hpp"

namespace hopgate {

using namespace std::string_view_literals;

namespace {

// Cuts `text` at the first `separator`: returns what came before it and leaves
// what came after it (the whole text and an empty rest without one).
String Cut(String& text, StringView separator) {
  return CutToken(text, separator);
}

TDateTime ExpiresValue(const String& value) {
  if (IsNumericText(value)) {
    // The 64-bit reading accepted it; a number past the 32-bit range is no
    // usable time either, and reads as no date like a negative one (raising
    // here would leave the client without an answer).
    const int32_t seconds = TrimmedToIntDef(value, -1);
    if (seconds < 0) {
      return 0;
    }
    return Now() + static_cast<double>(seconds) / 86400.0;
  }
  return HttpDateToLocal(value);
}

// The values of headers whose lines a pass over HeaderLines found: each is
// what ValueOf would give (empty for an absent header).
class THeaderValues {
 public:
  THeaderValues(const TIdHeaderList& lines, const int* indexes)
      : lines_(lines), indexes_(indexes) {}
  String operator[](size_t n) const { return lines_.LineValue(indexes_[n]); }
  bool Has(size_t n) const { return indexes_[n] >= 0; }
  // Assigns the value to `field`; an absent header only empties it.
  void Into(String& field, size_t n) const {
    if (indexes_[n] < 0) {
      field.clear();
    } else {
      lines_.AssignLineValue(indexes_[n], field);
    }
  }

 private:
  const TIdHeaderList& lines_;
  const int* indexes_;
};

// The request layer looks its names up together with the entity layer's:
// the entity names come first, and the entity layer alone uses only them.
constexpr StringView kRequestNames[] = {
    // the entity layer's
    u"Cache-control", u"Connection", u"Content-Version", u"Content-Disposition",
    u"Content-Encoding", u"Content-Language", u"Content-Type", u"Content-Length", u"Content-Range",
    u"Date", u"Last-Modified", u"Expires", u"ETag", u"Pragma",
    // the request layer's
    u"Accept", u"Accept-Charset", u"Accept-Encoding", u"Accept-Language", u"Host", u"From",
    u"Referer", u"User-Agent", u"Range"};
constexpr int kRequestNameCount = static_cast<int>(std::size(kRequestNames));
static_assert(kRequestNames[TIdEntityHeaderInfo::kEntityNameCount - 1] == u"Pragma",
              "the entity layer's names are the first kEntityNameCount");
constexpr StringView kEntityNames[TIdEntityHeaderInfo::kEntityNameCount] = {
    kRequestNames[0],  kRequestNames[1],  kRequestNames[2],  kRequestNames[3], kRequestNames[4],
    kRequestNames[5],  kRequestNames[6],  kRequestNames[7],  kRequestNames[8], kRequestNames[9],
    kRequestNames[10], kRequestNames[11], kRequestNames[12], kRequestNames[13]};
// Sorted by length at compile time: a request's lines are each compared only
// with the names as long as their own.
constexpr TIdHeaderNames kRequestNameSet(kRequestNames);
constexpr TIdHeaderNames kEntityNameSet(kEntityNames);

void PutIfSet(TIdHeaderList& lines, StringView name, const String& value) {
  if (!value.empty()) {
    lines.PutValue(name, value);
  }
}

}  // namespace

// --- TIdEntityHeaderInfo -------------------------------------------------------

void TIdEntityHeaderInfo::RecycleEntityFields() {
  // As the constructors leave them: HeaderLines folds at 1024, CustomHeaders
  // at a new list's width.
  detail::RecycleList(HeaderLines, true, 1024);
  detail::RecycleList(CustomHeaders, true, TIdHeaderList::kFoldWidthDefault);
  for (String* text : {&CacheControl, &Connection, &ContentDisposition, &ContentEncoding,
                       &ContentLanguage, &ContentType, &ContentVersion, &ETag, &Pragma}) {
    detail::RecycleText(*text);
  }
  ResetEntityNumbers();
}

TIdEntityHeaderInfo::TIdEntityHeaderInfo() {
  // The fields start empty (their initializers are ResetEntityFields).
  HeaderLines.FoldWidth = 1024;
}

void TIdEntityHeaderInfo::SetContentLength(int64_t length) {
  contentLength_ = length;
  lengthGiven_ = length >= 0;
}

void TIdEntityHeaderInfo::ResetEntityNumbers() {
  SetContentLength(-1);
  ContentRangeStart = 0;
  ContentRangeEnd = 0;
  ContentRangeInstanceLength = 0;
  Date = 0;
  Expires = 0;
  LastModified = 0;
}

void TIdEntityHeaderInfo::ResetEntityFields() {
  CacheControl.clear();
  Connection.clear();
  ContentDisposition.clear();
  ContentEncoding.clear();
  ContentLanguage.clear();
  ContentType.clear();
  ContentVersion.clear();
  ResetEntityNumbers();
  ETag.clear();
  Pragma.clear();
}

void TIdEntityHeaderInfo::ResetFields() {
  ResetEntityFields();
}

void TIdEntityHeaderInfo::ReadHeaderFields() {
  int lines[kEntityNameCount];
  HeaderLines.FindNames(kEntityNameSet, lines);
  ReadEntityFields(lines);
}

void TIdEntityHeaderInfo::ReadEntityFields(const int* lines) {
  const THeaderValues values(HeaderLines, lines);
  values.Into(CacheControl, 0);
  values.Into(Connection, 1);
  values.Into(ContentVersion, 2);
  values.Into(ContentDisposition, 3);
  values.Into(ContentEncoding, 4);
  values.Into(ContentLanguage, 5);
  values.Into(ContentType, 6);
  // An absent header reads as its empty value would: no length, no range, no
  // date (most requests carry none of them).
  SetContentLength(values.Has(7) ? TrimmedToIntDef(values[7], -1) : -1);

  ContentRangeStart = 0;
  ContentRangeEnd = 0;
  ContentRangeInstanceLength = 0;
  String range = values.Has(8) ? values[8] : String();
  if (!range.empty()) {
    Cut(range, u" ");  // the unit word
    String span = Cut(range, u"/");
    const String instanceLength = Cut(range, u" ");
    const String start = Cut(span, u"-");
    ContentRangeStart = TrimmedToInt64Def(start, 0);
    ContentRangeEnd = TrimmedToInt64Def(span, 0);
    ContentRangeInstanceLength = TrimmedToInt64Def(instanceLength, 0);
  }

  Date = values.Has(9) ? HttpDateToLocal(values[9]) : 0;
  LastModified = values.Has(10) ? HttpDateToLocal(values[10]) : 0;
  Expires = values.Has(11) ? ExpiresValue(values[11]) : 0;
  values.Into(ETag, 12);
  values.Into(Pragma, 13);
}

void TIdEntityHeaderInfo::BuildHeaderLines() {
  HeaderLines.Clear();
  // Room for the lines of a usual message at once.
  HeaderLines.Reserve(8);
  PutIfSet(HeaderLines, u"Connection"sv, Connection);
  PutIfSet(HeaderLines, u"Content-Version"sv, ContentVersion);
  PutIfSet(HeaderLines, u"Content-Disposition"sv, ContentDisposition);
  PutIfSet(HeaderLines, u"Content-Encoding"sv, ContentEncoding);
  PutIfSet(HeaderLines, u"Content-Language"sv, ContentLanguage);
  PutIfSet(HeaderLines, u"Content-Type"sv, ContentType);
  if (ContentLength() >= 0) {
    HeaderLines.PutValue(u"Content-Length"sv, IntToStr(ContentLength()));
  }
  PutIfSet(HeaderLines, u"Cache-control"sv, CacheControl);
  if (Date > 0) {
    HeaderLines.PutValue(u"Date"sv, FormatHttpDate(Date));
  }
  PutIfSet(HeaderLines, u"ETag"sv, ETag);
  if (Expires > 0) {
    HeaderLines.PutValue(u"Expires"sv, FormatHttpDate(Expires));
  }
  PutIfSet(HeaderLines, u"Pragma"sv, Pragma);
  if (!CustomHeaders.Empty()) {
    HeaderLines.SetText(HeaderLines.Text() + CustomHeaders.Text());
  }
}

// --- TIdRequestHeaderInfo ------------------------------------------------------

TIdRequestHeaderInfo::TIdRequestHeaderInfo() : TIdRequestHeaderInfo(TDefaults::kSet) {}

TIdRequestHeaderInfo::TIdRequestHeaderInfo(TDefaults defaults) {
  // The other fields start empty, as ResetRequestFields leaves them.
  if (defaults == TDefaults::kSet) {
    Accept = u"text/html, */*";
    UserAgent = u"hopgate";
  }
}

void TIdRequestHeaderInfo::RecycleRequestFields() {
  RecycleEntityFields();
  for (String* text : {&Accept, &AcceptCharSet, &AcceptEncoding, &AcceptLanguage, &Host, &From,
                       &Referer, &UserAgent, &Range, &Username, &Password, &ProxyConnection}) {
    detail::RecycleText(*text);
  }
  BasicAuthentication = false;
}

void TIdRequestHeaderInfo::ResetRequestFields() {
  Accept = u"text/html, */*";
  AcceptCharSet.clear();
  AcceptEncoding.clear();
  AcceptLanguage.clear();
  Host.clear();
  From.clear();
  Referer.clear();
  UserAgent = u"hopgate";
  Range.clear();
  Username.clear();
  Password.clear();
  ProxyConnection.clear();
  BasicAuthentication = false;
}

void TIdRequestHeaderInfo::ResetFields() {
  TIdEntityHeaderInfo::ResetFields();
  ResetRequestFields();
}

void TIdRequestHeaderInfo::ReadHeaderFields() {
  // One pass over the lines for both layers.
  int lines[kRequestNameCount];
  HeaderLines.FindNames(kRequestNameSet, lines);
  ReadEntityFields(lines);
  const THeaderValues values(HeaderLines, lines + kEntityNameCount);
  values.Into(Accept, 0);
  values.Into(AcceptCharSet, 1);
  values.Into(AcceptEncoding, 2);
  values.Into(AcceptLanguage, 3);
  values.Into(Host, 4);
  values.Into(From, 5);
  values.Into(Referer, 6);
  values.Into(UserAgent, 7);
  if (!values.Has(8)) {
    Range.clear();
    return;
  }
  const String range = values[8];
  const size_t equals = range.find(u'=');
  Range = equals == String::npos ? String() : range.substr(equals + 1);
}

void TIdRequestHeaderInfo::BuildHeaderLines() {
  TIdEntityHeaderInfo::BuildHeaderLines();
  PutIfSet(HeaderLines, u"Host"sv, Host);
  PutIfSet(HeaderLines, u"Accept"sv, Accept);
  PutIfSet(HeaderLines, u"Accept-Charset"sv, AcceptCharSet);
  PutIfSet(HeaderLines, u"Accept-Encoding"sv, AcceptEncoding);
  PutIfSet(HeaderLines, u"Accept-Language"sv, AcceptLanguage);
  PutIfSet(HeaderLines, u"From"sv, From);
  PutIfSet(HeaderLines, u"Referer"sv, Referer);
  PutIfSet(HeaderLines, u"User-Agent"sv, UserAgent);
  if (!Range.empty()) {
    HeaderLines.PutValue(u"Range"sv, u"bytes=" + Range);
  }
  PutIfSet(HeaderLines, u"Proxy-Connection"sv, ProxyConnection);
}

// --- TIdResponseHeaderInfo -----------------------------------------------------

TIdResponseHeaderInfo::TIdResponseHeaderInfo() : TIdResponseHeaderInfo(TDefaults::kSet) {}

TIdResponseHeaderInfo::TIdResponseHeaderInfo(TDefaults defaults) {
  // The other fields start empty, as ResetResponseFields leaves them.
  if (defaults == TDefaults::kSet) {
    ContentType = u"text/html";
  }
}

void TIdResponseHeaderInfo::RecycleResponseFields() {
  RecycleEntityFields();
  for (String* text : {&AcceptRanges, &Location, &Server, &ProxyConnection, &ChallengeRealm}) {
    detail::RecycleText(*text);
  }
  detail::RecycleList(WWWAuthenticate, true, TIdHeaderList::kFoldWidthDefault);
  detail::RecycleList(ProxyAuthenticate, true, TIdHeaderList::kFoldWidthDefault);
}

void TIdResponseHeaderInfo::ResetResponseFields() {
  ContentType = u"text/html";
  Location.clear();
  Server.clear();
  AcceptRanges.clear();
}

void TIdResponseHeaderInfo::ResetFields() {
  TIdEntityHeaderInfo::ResetFields();
  ResetResponseFields();
}

void TIdResponseHeaderInfo::ReadHeaderFields() {
  TIdEntityHeaderInfo::ReadHeaderFields();
  const TIdHeaderList& lines = HeaderLines;
  Location = lines.ValueOf(u"Location");
  Server = lines.ValueOf(u"Server");
  ProxyConnection = lines.ValueOf(u"Proxy-Connection");
  AcceptRanges = lines.ValueOf(u"Accept-Ranges");
  WWWAuthenticate.Clear();
  lines.CollectAll(u"WWW-Authenticate", &WWWAuthenticate);
  ProxyAuthenticate.Clear();
  lines.CollectAll(u"Proxy-Authenticate", &ProxyAuthenticate);
}

void TIdResponseHeaderInfo::BuildHeaderLines() {
  TIdEntityHeaderInfo::BuildHeaderLines();
  if (ContentRangeEnd > 0 || ContentRangeInstanceLength > 0) {
    const String span = ContentRangeEnd > 0
                            ? IntToStr(ContentRangeStart) + u"-" + IntToStr(ContentRangeEnd)
                            : String(u"*");
    const String length =
        ContentRangeInstanceLength > 0 ? IntToStr(ContentRangeInstanceLength) : String(u"*");
    HeaderLines.PutValue(u"Content-Range"sv, u"bytes " + span + u"/" + length);
  }
  PutIfSet(HeaderLines, u"Accept-Ranges"sv, AcceptRanges);
}

}  // namespace hopgate
