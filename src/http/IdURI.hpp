#pragma once

// Cutting a request target into its parts, and undoing percent escapes.

#include "platform/SysUtils.hpp"
#include "stack/IdGlobal.hpp"

namespace hopgate {

// The parts of one request target. Nothing is validated: every text yields
// some split, and every part is a plain substring of the target (after
// backslashes became slashes). A plain value object; no locking.
class TIdURI {
 public:
  TIdURI() = default;
  // Runs ParseUri on a non-empty text; with an empty text every part stays
  // empty.
  explicit TIdURI(StringView uri);

  // Splits `uri` into the fields below, replacing what they held.
  //  - A target without "://" is a path: the text after the first "?" (or,
  //    when there is none, after the first "=") is ParamPart; what is left is
  //    cut after its last "/" into DirPart and NamePart.
  //  - With "://", Scheme is the text before it; after the same "?"/"=" cut,
  //    the authority up to the first "/" gives UserPart, PasswordPart,
  //    HostName (brackets removed; AddressFamily Id_IPv6 then) and PortText;
  //    DirPart always starts with "/".
  //  - NamePart loses everything from its first "#", which goes to Fragment.
  void ParseUri(StringView uri);

  // Undoes percent escapes: "%XX" becomes the character with that code
  // (0-255, so escaped UTF-8 bytes stay separate characters) and "%uXXXX" the
  // UTF-16 code unit. An escape whose digits do not read as a number adds
  // nothing; the scan always moves past the "%" and the two (four) characters
  // that follow, fewer at the end of the text. "+" is kept. Never raises.
  static String PercentDecode(StringView text);

  String UriText;
  String Scheme;
  String HostName;
  String PortText;
  String DirPart;
  String NamePart;
  String ParamPart;
  String Fragment;
  String UserPart;
  String PasswordPart;
  TIdIPVersion AddressFamily = Id_IPv4;
};

}  // namespace hopgate
