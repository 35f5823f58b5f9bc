#pragma once

// The base64 decoder used for Basic credentials.

#include "platform/SysUtils.hpp"
#include "stack/IdGlobal.hpp"

namespace hopgate {

// Base64 with the standard alphabet ("A"-"Z", "a"-"z", "0"-"9", "+", "/") and
// the fill character "=". Stateless; any thread.
class TIdDecoderMIME {
 public:
  // Decodes `text` after turning it into bytes with weAscii (every code unit
  // above U+007F becomes one "?"). Only whole groups of four characters are
  // used; a trailing incomplete group is ignored. Decoding stops after the
  // first group whose third character is "=" (it gives one byte) or, failing
  // that, whose fourth character is "=" (two bytes). Characters outside the
  // alphabet are not rejected: they count as the value 255, whose bits spill
  // into the neighbouring bytes of their group.
  // Raises ERangeError when the text holds a NUL character.
  static TBytes DecodeBytes(StringView text);

  // DecodeBytes turned into text with `encoding` (weByte: each byte becomes
  // the character with that code). Raises as DecodeBytes.
  static String DecodeString(StringView text, TIdWireEncoding encoding = weByte);
};

}  // namespace hopgate
