#include <gtest/gtest.h>

#include "http/IdCoderMIME.hpp"

namespace hopgate {
namespace {

TEST(TIdDecoderMIMETest, DecodesWholeGroupsUpToTheFill) {
  const struct {
    String text;
    TBytes bytes;
  } cases[] = {
      {u"", {}},
      {u"QQ==", {'A'}},
      {u"QUI=", {'A', 'B'}},
      {u"QUJD", {'A', 'B', 'C'}},
      {u"dXNlcjpwYXNz", {'u', 's', 'e', 'r', ':', 'p', 'a', 's', 's'}},
      // A trailing incomplete group is ignored; nothing is read after a fill.
      {u"QUJDRA", {'A', 'B', 'C'}},
      {u"QUI", {}},
      {u"QQ==QUJD", {'A'}},
      {u"QUI=QUJD", {'A', 'B'}},
      // Outside the alphabet counts as 255, spilling into its neighbours.
      {u"QU!D", {0x41, 0x7F, 0xC3}},
      {u"QU\u00e9D", {0x41, 0x7F, 0xC3}},
      {u"////", {0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.bytes, TIdDecoderMIME::DecodeBytes(c.text)) << ToUtf8(c.text);
  }
  EXPECT_EQ(String(u"\u00ff\u00ff\u00ff"), TIdDecoderMIME::DecodeString(u"////"));
}

TEST(TIdDecoderMIMETest, NulCharacterIsARangeError) {
  EXPECT_THROW(TIdDecoderMIME::DecodeBytes(String(u"QUJD") + char16_t(0)), ERangeError);
  EXPECT_THROW(TIdDecoderMIME::DecodeBytes(String(1, char16_t(0))), ERangeError);
}

}  // namespace
}  // namespace hopgate
