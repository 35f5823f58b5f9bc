#pragma once

// The header records of HTTP messages: the entity layer shared by requests
// and responses, and the request and response layers above it. Each record
// owns its header lists; a record belongs to one thread.

#include <cstdint>

#include "http/IdHeaderList.hpp"
#include "platform/Classes.hpp"
#include "platform/SysUtils.hpp"

namespace hopgate {

namespace detail {

// Empties the text, keeping its room when it is small (up to a few hundred
// code units); a larger one is freed.
inline void RecycleText(String& text) noexcept {
  constexpr size_t kKeptRoom = 256;
  if (text.capacity() > kKeptRoom) {
    String().swap(text);
  } else {
    text.clear();
  }
}
// Empties the list, frees a large one's room, and sets its settings as a new
// list has them except for `fold` and `foldWidth`.
// Inline: a recycled pair of records puts back six lists, mostly empty.
inline void RecycleList(TIdHeaderList& list, bool fold, int32_t foldWidth) {
  constexpr size_t kKeptLines = 64;
  if (list.Items().capacity() > kKeptLines) {
    list.SetItems({});
  } else {
    list.Clear();
  }
  // Mostly unchanged: looked at before it is written.
  constexpr StringView kSeparator = u": ";
  if (list.Separator != kSeparator) {
    list.Separator = kSeparator;
  }
  list.Unfold = true;
  list.Fold = fold;
  list.FoldWidth = foldWidth;
  list.SetNameValueSeparator(u'=');
}

}  // namespace detail

// The fields every HTTP message may carry about its body.
//
// Construction resets the fields of each layer (in C++ a base constructor
// cannot reach a derived reset, so every layer's constructor applies its own
// part; the result equals one virtual ResetFields).
class TIdEntityHeaderInfo : public TObject {
 public:
  TIdEntityHeaderInfo();
  TIdEntityHeaderInfo(const TIdEntityHeaderInfo&) = delete;
  TIdEntityHeaderInfo& operator=(const TIdEntityHeaderInfo&) = delete;
  ~TIdEntityHeaderInfo() override = default;

  // Fills the fields from HeaderLines. Each header is looked up with
  // TIdHeaderList::ValueOf, so only its first line counts. The entity layer
  // reads the caching, connection and content headers, Content-Length (the
  // lenient 32-bit reading, -1 for anything else), Content-Range and the
  // three dates. A numeric Expires value is seconds from now; a negative one,
  // or one outside the 32-bit range, gives 0. Raises
  // EIdFailedToRetreiveTimeZoneInfo when a date has to be moved to local time
  // and the platform cannot report its time zone.
  virtual void ReadHeaderFields();

  // Rebuilds HeaderLines from the fields (the list is cleared first). The
  // entity layer adds, in this order and each only when set: Connection,
  // Content-Version, Content-Disposition, Content-Encoding, Content-Language,
  // Content-Type, Content-Length (when 0 or more), Cache-control, Date, ETag,
  // Expires, Pragma; then the lines of CustomHeaders after them.
  virtual void BuildHeaderLines();

  // Empties every field: strings empty, no length, ranges and dates 0.
  // HeaderLines and CustomHeaders are not touched.
  virtual void ResetFields();

  // The names the entity layer reads, in the order ReadEntityFields takes
  // their lines.
  static constexpr int kEntityNameCount = 14;

  // ContentLength and LengthGiven change only together: LengthGiven is true
  // exactly when the length is 0 or more.
  void SetContentLength(int64_t length);
  int64_t ContentLength() const { return contentLength_; }
  bool LengthGiven() const { return lengthGiven_; }

  // Created with FoldWidth 1024.
  TIdHeaderList HeaderLines;
  // Extra lines appended after the standard ones by BuildHeaderLines.
  TIdHeaderList CustomHeaders;

  String CacheControl;
  String Connection;
  String ContentDisposition;
  String ContentEncoding;
  String ContentLanguage;
  String ContentType;
  String ContentVersion;
  // Parts of Content-Range; 0 means not given.
  int64_t ContentRangeStart = 0;
  int64_t ContentRangeEnd = 0;
  int64_t ContentRangeInstanceLength = 0;
  // Days since 1899-12-30; 0 means not given.
  TDateTime Date = 0;
  TDateTime Expires = 0;
  TDateTime LastModified = 0;
  String ETag;
  String Pragma;

 protected:
  // The entity layer's part of ReadHeaderFields, from the lines (indexes into
  // HeaderLines, -1 for none) of its kEntityNameCount names, found by the
  // caller in the same pass as its own.
  void ReadEntityFields(const int* lines);

  // Puts every field of the entity layer, HeaderLines and CustomHeaders
  // (their settings included) back as a fresh record has them, keeping the
  // room the texts have where it is small (see RecycleText): for a record the
  // request loop serves its thread's next request with. A field added to
  // this layer is put back here.
  void RecycleEntityFields();

 private:
  void ResetEntityFields();
  // The length, range and dates as a fresh record has them (both resets).
  void ResetEntityNumbers();

  int64_t contentLength_ = -1;
  bool lengthGiven_ = false;
};

// The header fields of a request. The client-side fields (Username, Password,
// ProxyConnection, BasicAuthentication) are never filled by the server.
class TIdRequestHeaderInfo : public TIdEntityHeaderInfo {
 public:
  TIdRequestHeaderInfo();

  // The entity layer's fields, then Accept, Accept-Charset, Accept-Encoding,
  // Accept-Language, Host (with any port as sent), From, Referer, User-Agent,
  // and Range (the text after the first "=" of its value; empty without one).
  // Raises as the entity layer does.
  void ReadHeaderFields() override;

  // Request header lines as a client would send them: the entity lines, then
  // Host, Accept, Accept-Charset, Accept-Encoding, Accept-Language, From,
  // Referer, User-Agent, Range ("bytes=" + Range) and Proxy-Connection, each
  // only when set. Not used by the server.
  void BuildHeaderLines() override;

  // The entity reset, then every request field empty except Accept and
  // UserAgent, which get client-side defaults that ReadHeaderFields always
  // overwrites.
  void ResetFields() override;

  String Accept;
  String AcceptCharSet;
  String AcceptEncoding;
  String AcceptLanguage;
  // The host value with any port exactly as the client sent it
  // ("192.0.2.10:1000"); empty when the request named none.
  String Host;
  String From;
  String Referer;
  String UserAgent;
  String Range;

  String Username;
  String Password;
  String ProxyConnection;
  bool BasicAuthentication = false;

 protected:
  // kSkip leaves Accept and UserAgent empty, for a record whose
  // ReadHeaderFields overwrites them at once.
  enum class TDefaults : uint8_t { kSet, kSkip };
  explicit TIdRequestHeaderInfo(TDefaults defaults);

  // RecycleEntityFields, then this layer's fields as a record made with kSkip
  // has them. A field added to this layer is put back here.
  void RecycleRequestFields();

 private:
  void ResetRequestFields();
};

// The header fields of a response.
class TIdResponseHeaderInfo : public TIdEntityHeaderInfo {
 public:
  TIdResponseHeaderInfo();

  // Reads a received response's fields (a client's task; not used by the
  // server): the entity layer's, then Location, Server, Proxy-Connection,
  // Accept-Ranges, and every WWW-Authenticate and Proxy-Authenticate value
  // into their lists. Raises as the entity layer does.
  void ReadHeaderFields() override;

  // The entity lines, then Content-Range (when the end or the instance length
  // is positive: "bytes " + start "-" end, or "*", + "/" + length, or "*"),
  // then Accept-Ranges when set.
  void BuildHeaderLines() override;

  // The entity reset; then ContentType "text/html" and Location, Server and
  // AcceptRanges empty.
  void ResetFields() override;

  String AcceptRanges;
  // Where the client is sent; a Location line is written only when not empty.
  String Location;
  String Server;
  String ProxyConnection;
  TIdHeaderList WWWAuthenticate;
  TIdHeaderList ProxyAuthenticate;
  // Set to ask for Basic credentials (a 401 answer); empty: no challenge.
  String ChallengeRealm;

 protected:
  // kSkip leaves ContentType empty, for a record that starts without one.
  enum class TDefaults : uint8_t { kSet, kSkip };
  explicit TIdResponseHeaderInfo(TDefaults defaults);

  // RecycleEntityFields, then this layer's fields as a record made with kSkip
  // has them. A field added to this layer is put back here.
  void RecycleResponseFields();

 private:
  void ResetResponseFields();
};

}  // namespace hopgate
