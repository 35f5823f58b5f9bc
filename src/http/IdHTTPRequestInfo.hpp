#pragma once

// The request record: what the request loop learns about one request, handed
// to the request handler.

#include <cstdint>
#include <memory>

#include "http/IdCookie.hpp"
#include "http/IdHTTPHeaderInfo.hpp"
#include "platform/Classes.hpp"
#include "platform/SysUtils.hpp"

namespace hopgate {

// Sessions are not kept by this server; SessionRef is always null.
class TIdHTTPSession;
class TIdCustomHTTPServer;

// One request. Belongs to one connection thread; the handler reads it and
// never keeps it. Owns its body stream, parameter list and cookies.
//
// The handler contract uses Host (inherited from TIdRequestHeaderInfo): the
// host value with the port exactly as the client sent it, or empty.
class TIdHTTPRequestInfo : public TIdRequestHeaderInfo {
 public:
  // More cookie items than this in one request are dropped: a Cookie value
  // of ";;;;..." would otherwise turn each character into a whole item.
  static constexpr int kMaxRequestCookies = 1024;
  // More parameters than this in one request are dropped: no real form has
  // that many, and a body of "&&&&..." would otherwise turn each byte into a
  // whole entry (an empty string costs tens of bytes).
  static constexpr int kMaxParams = 10000;

  TIdHTTPRequestInfo();

  // Replaces ParamList with the pieces of `text` between "&" characters (the
  // first piece and empty middle pieces included, nothing after a final "&",
  // nothing for an empty text), each with "+" turned into a space and then
  // percent-decoded. Entries read "name=value". Stops at kMaxParams entries;
  // the rest of the text is not looked at. Never raises.
  virtual void SplitParams(StringView text);

  // Decodes Basic credentials (the text after "Basic "): base64 into bytes,
  // each byte a character; AuthUser := the text before the first ":",
  // AuthPass := everything after it (further colons included), or empty
  // without one. Raises ERangeError when the text holds a NUL character.
  void DecodeBasicCredentials(StringView encoded);

  // Reads the first Authorization line: AuthPresent := whether its value is
  // not empty. With the scheme "Basic" (any case) the text after the scheme
  // and its space is decoded as DecodeBasicCredentials does. Any other scheme
  // ("Bearer", "Digest" ...), or Basic credentials holding a NUL character,
  // leave AuthUser and AuthPass empty: the request is served like one
  // without credentials. Never raises.
  void ReadAuthorization();

  // Adds one TIdCookieRFC2109 to RequestCookies for each piece of every
  // "Cookie" line (any case, in order), the pieces being cut at ";": name =
  // the trimmed piece up to its first "=", value = the text after it; a piece
  // without "=" (or an empty one) gives an item with empty name and value.
  // Stops adding at kMaxRequestCookies items. Never raises.
  void ReadRequestCookies();

  String RequestLine;
  // First word of the request line, upper-cased.
  String Method;
  // Position of Method in the method table (0 "UNKNOWN", 1 "HEAD", 2 "GET",
  // 3 "POST", 4 "DELETE", 5 "PUT", 6 "TRACE", 7 "OPTIONS").
  uint8_t MethodKind = 0;
  // Text after the last space of the request line.
  String ProtocolVersion;
  String ClientAddress;
  // Percent-decoded path and name of the target, or "*".
  String DocumentPath;
  String QueryText;
  String FormText;
  String ParamText;
  TStringList ParamList;
  // The request body; owned whoever created it. Null until the loop sets it.
  std::unique_ptr<TStream> RequestBody;
  TIdServerCookies RequestCookies;
  bool AuthPresent = false;
  String AuthUser;
  String AuthPass;
  TIdHTTPSession* SessionRef = nullptr;

 private:
  // The request loop's record: its ReadHeaderFields sets every header field
  // before anyone sees it, so the client-side defaults are not made first.
  friend class TIdCustomHTTPServer;
  explicit TIdHTTPRequestInfo(TDefaults defaults);
  // Back to the state of a record made with TDefaults::kSkip, keeping the
  // room of its small texts and lists, so that the request loop serves its
  // thread's next request with it (frees the body stream and the cookies).
  // Every field of every layer is put back; a field added to this class is
  // put back here. The record's thread.
  void Recycle();
};

}  // namespace hopgate
