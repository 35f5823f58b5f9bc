/*
 * Decodes base64 text to bytes through a table built at compile time, which maps each byte value
 * to its alphabet index, or to 255 when it is outside the alphabet. DecodeBytes turns the text
 * into ASCII bytes and decodes each whole group of four; DecodeString only turns that result into
 * text.
 */
#include "http/IdCoderMIME.hpp"

#include <array>

namespace hopgate {

namespace {

constexpr uint8_t kNotInAlphabet = 255;
constexpr uint8_t kFillChar = '=';

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) {
    v = kNotInAlphabet;
  }
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (uint8_t i = 0; i < 64; ++i) {
    table[static_cast<uint8_t>(kAlphabet[i])] = i;
  }
  return table;
}

constexpr std::array<uint8_t, 256> kDecodeTable = MakeDecodeTable();

}  // namespace

TBytes TIdDecoderMIME::DecodeBytes(StringView text) {
  if (text.find(u'\0') != StringView::npos) {
    throw ERangeError();
  }
  const TBytes in = TextToBytes(text, weAscii);
  TBytes out;
  // Exact room for whole groups, e.g. 10 input bytes reserve 6 (two groups).
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i + 4 <= in.size(); i += 4) {
    // Unsigned arithmetic: 255 shifted by 18 still fits, so an out-of-alphabet
    // value only disturbs the bytes of its own group.
    const uint32_t whole =
        (uint32_t{kDecodeTable[in[i]]} << 18) | (uint32_t{kDecodeTable[in[i + 1]]} << 12) |
        (uint32_t{kDecodeTable[in[i + 2]]} << 6) | uint32_t{kDecodeTable[in[i + 3]]};
    out.push_back(static_cast<uint8_t>((whole >> 16) & 0xFF));
    // A third "=" ends decoding after one byte: "QQ==" gives 65, since the 255 that "=" maps to
    // only reaches the lower two bytes of the group.
    if (in[i + 2] == kFillChar) {
      break;
    }
    out.push_back(static_cast<uint8_t>((whole >> 8) & 0xFF));
    if (in[i + 3] == kFillChar) {
      break;
    }
    out.push_back(static_cast<uint8_t>(whole & 0xFF));
  }
  return out;
}

String TIdDecoderMIME::DecodeString(StringView text, TIdWireEncoding encoding) {
  return BytesToText(DecodeBytes(text), encoding);
}

}  // namespace hopgate
