#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "stack/IdGlobal.hpp"

namespace hopgate {
namespace {

std::string Show(StringView text) {
  return ToUtf8(text);
}

TEST(TextToBytesTest, ConvertsInEveryMode) {
  const struct {
    TIdWireEncoding mode;
    String text;
    TBytes bytes;
  } cases[] = {
      {weAscii, u"GET / HTTP/1.1",
       TBytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1'}},
      // One substitute byte per code unit, never two, whatever the unit.
      {weAscii, u"\u00e9", TBytes{'?'}},
      {weAscii, u"a\u20acb", TBytes{'a', '?', 'b'}},
      {weAscii, u"\U0001F600", TBytes{'?', '?'}},
      {weAscii, String(1, u'\x7f') + u"\x80", TBytes{0x7F, '?'}},
      {weByte, u"\u00e9", TBytes{0xE9}},
      {weByte, String(u"\u0141\u00ff\0", 3), TBytes{0x41, 0xFF, 0x00}},
      {weUtf8, u"\u00e9", TBytes{0xC3, 0xA9}},
      {weUtf8, u"A\u20ac", TBytes{'A', 0xE2, 0x82, 0xAC}},
      {weUtf8, u"\U0001F600", TBytes{0xF0, 0x9F, 0x98, 0x80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.text) + " mode " + std::to_string(c.mode));
    EXPECT_EQ(c.bytes, TextToBytes(c.text, c.mode));
    TBytes appended{'>'};
    AppendTextBytes(appended, c.text, c.mode);
    EXPECT_EQ(c.bytes.size() + 1, appended.size());
    EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), appended.begin() + 1));
  }
}

TEST(TextToBytesTest, HonoursCountAndStartIndex) {
  const struct {
    String text;
    int count;
    int start;
    TBytes bytes;
  } cases[] = {
      {u"abcdef", -1, 1, TBytes{'a', 'b', 'c', 'd', 'e', 'f'}},
      {u"abcdef", 2, 1, TBytes{'a', 'b'}},
      {u"abcdef", -1, 5, TBytes{'e', 'f'}},
      {u"abcdef", 2, 3, TBytes{'c', 'd'}},
      {u"abcdef", 100, 6, TBytes{'f'}},
      {u"abcdef", 0, 1, TBytes{}},
      {u"abcdef", -1, 7, TBytes{}},
      {u"abcdef", -1, 50, TBytes{}},
      {u"", -1, 1, TBytes{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("count " + std::to_string(c.count) + " start " + std::to_string(c.start));
    for (TIdWireEncoding mode : {weAscii, weUtf8, weByte}) {
      EXPECT_EQ(c.bytes, TextToBytes(c.text, mode, c.count, c.start));
    }
  }
}

TEST(BytesToTextTest, ConvertsInEveryMode) {
  const struct {
    TIdWireEncoding mode;
    TBytes bytes;
    String text;
  } cases[] = {
      {weAscii, TBytes{0x41, 0x0D, 0x0A}, u"A\r\n"},
      {weAscii, TBytes{0x7F, 0x80, 0xFF, 'z'}, u"\x7f??z"},
      {weByte, TBytes{0xE9}, u"\u00e9"},
      {weByte, TBytes{0x00, 0x80, 0xFF}, String(u"\0\u0080\u00ff", 3)},
      {weUtf8, TBytes{0xC3, 0xA9, 'x'}, u"\u00e9x"},
      // A broken sequence becomes one replacement character per offending byte.
      {weUtf8, TBytes{0xC3, 'x'}, u"\uFFFDx"},
      {weUtf8, TBytes{0xF0, 0x9F, 0x98, 0x80}, u"\U0001F600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.text) + " mode " + std::to_string(c.mode));
    EXPECT_EQ(c.text, BytesToText(c.bytes, c.mode));
  }
}

TEST(BytesToTextTest, HonoursCount) {
  const TBytes bytes{'a', 'b', 'c'};
  EXPECT_EQ(u"ab", BytesToText(bytes, weAscii, 2));
  EXPECT_EQ(u"abc", BytesToText(bytes, weAscii, 10));
  EXPECT_EQ(u"", BytesToText(bytes, weAscii, 0));
  EXPECT_EQ(u"", BytesToText(TBytes{}, weUtf8));
}

TEST(WireEncodingTest, ByteModeRoundTripsEveryByte) {
  TBytes all(256);
  for (int i = 0; i < 256; ++i) {
    all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  }
  EXPECT_EQ(all, TextToBytes(BytesToText(all, weByte), weByte));
  EXPECT_EQ(u"\u00e9", BytesToText(TextToBytes(u"\u00e9", weByte), weByte));
}

TEST(WireEncodingTest, DefaultModeRaisesEvenForEmptyInput) {
  EXPECT_THROW(TextToBytes(u"", weDefault), EIdNoEncodingSpecified);
  EXPECT_THROW(TextToBytes(u"abc", weDefault), EIdNoEncodingSpecified);
  EXPECT_THROW(BytesToText(TBytes{}, weDefault), EIdNoEncodingSpecified);
  EXPECT_THROW(CharToBytes(u'a', weDefault), EIdNoEncodingSpecified);
  TBytes out;
  EXPECT_THROW(AppendTextBytes(out, u"a", weDefault), EIdNoEncodingSpecified);
  try {
    TextToBytes(u"a", weDefault);
  } catch (const EIdNoEncodingSpecified& e) {
    EXPECT_EQ(u"No encoding specified.", e.Message());
  }
}

TEST(AsciiPrefixTest, CopiesUpToTheFirstUnitAboveSevenBitsAndNoFurther) {
  // Every length around the sixteen-at-a-time blocks, with the first wide
  // unit (or byte) at every place, or none.
  for (size_t length = 0; length <= 40; ++length) {
    for (size_t bad = 0; bad <= length; ++bad) {
      SCOPED_TRACE("length " + std::to_string(length) + ", first wide at " + std::to_string(bad));
      const size_t expected = bad;  // `length` itself: none
      std::u16string wide(length, u'\0');
      std::string narrow(length, '\0');
      for (size_t i = 0; i < length; ++i) {
        wide[i] = static_cast<char16_t>(u' ' + (i * 7) % 95);
        narrow[i] = static_cast<char>(wide[i]);
      }
      if (bad < length) {
        // Just past 7 bits, and one whose low byte alone would pass.
        wide[bad] = bad % 2 == 0 ? u'\x80' : u'\x141';
        narrow[bad] = static_cast<char>(0x80 + bad);
      }
      std::vector<uint8_t> bytes(length + 1, 0xEE);
      EXPECT_EQ(expected, NarrowAsciiPrefix(wide.data(), length, bytes.data()));
      std::u16string units(length + 1, u'\xEEEE');
      EXPECT_EQ(expected, WidenAsciiPrefix(reinterpret_cast<const uint8_t*>(narrow.data()), length,
                                           units.data()));
      for (size_t i = 0; i <= length; ++i) {
        if (i < expected) {
          ASSERT_EQ(wide[i], bytes[i]) << i;
          ASSERT_EQ(wide[i], units[i]) << i;
        } else {
          ASSERT_EQ(0xEE, bytes[i]) << "written past the prefix at " << i;
          ASSERT_EQ(u'\xEEEE', units[i]) << "written past the prefix at " << i;
        }
      }
    }
  }
}

TEST(FindCodeUnitTest, FindsTheFirstAtEveryPlaceAroundTheBlocks) {
  for (size_t length = 0; length <= 20; ++length) {
    for (size_t at = 0; at <= length; ++at) {
      SCOPED_TRACE("length " + std::to_string(length) + ", first at " + std::to_string(at));
      // Units that differ from ':' only in their high byte, or by one, do not
      // count; a second ':' after the first does not change the answer.
      std::u16string text(length, u'\x013A');
      for (size_t i = 0; i < length; i += 3) {
        text[i] = u';';
      }
      if (at < length) {
        text[at] = u':';
        if (at + 2 < length) {
          text[at + 2] = u':';
        }
      }
      EXPECT_EQ(at, FindCodeUnit(text.data(), length, u':'));
    }
  }
}

TEST(CharToBytesTest, UsesLowBitsExceptForUtf8) {
  EXPECT_EQ(TBytes{0xE9}, CharToBytes(u'\u00e9', weAscii));
  EXPECT_EQ(TBytes{0x41}, CharToBytes(u'\u0141', weByte));
  EXPECT_EQ((TBytes{0xC3, 0xA9}), CharToBytes(u'\u00e9', weUtf8));
}

TEST(CutTokenTest, WalksARequestLine) {
  String line = u"GET / HTTP/1.1";
  EXPECT_EQ(u"GET", CutToken(line, u" "));
  EXPECT_EQ(u"/ HTTP/1.1", line);
  EXPECT_EQ(u"/", CutToken(line, u" "));
  EXPECT_EQ(u"HTTP/1.1", line);
  EXPECT_EQ(u"HTTP/1.1", CutToken(line, u" "));
  EXPECT_EQ(u"", line);
}

TEST(CutTokenTest, Cases) {
  const struct {
    String input;
    String delimiter;
    bool remove;
    bool caseSensitive;
    String token;
    String rest;
  } cases[] = {
      {u"a=b=c", u"=", true, true, u"a", u"b=c"},
      {u"a=b=c", u"=", false, true, u"a", u"a=b=c"},
      {u"name: value", u": ", true, true, u"name", u"value"},
      {u"no delimiter", u";", true, true, u"no delimiter", u""},
      {u"no delimiter", u";", false, true, u"no delimiter", u"no delimiter"},
      {u"empty delimiter", u"", true, true, u"empty delimiter", u""},
      {u"=leading", u"=", true, true, u"", u"leading"},
      {u"trailing=", u"=", true, true, u"trailing", u""},
      {u"", u"=", true, true, u"", u""},
      // Without case sensitivity only ASCII letters fold; positions count in
      // the unchanged input.
      {u"oneANDtwo", u"and", true, false, u"one", u"two"},
      {u"oneANDtwo", u"and", true, true, u"oneANDtwo", u""},
      {u"x\u00e9y\u00c9z", u"\u00c9", true, false, u"x\u00e9y", u"z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.input) + " at " + Show(c.delimiter));
    String input = c.input;
    EXPECT_EQ(c.token, CutToken(input, c.delimiter, c.remove, c.caseSensitive));
    EXPECT_EQ(c.rest, input);
  }
}

TEST(TextCompareTest, FoldsAsciiLettersOnly) {
  const struct {
    String a;
    String b;
    bool equal;
  } cases[] = {
      {u"keep-alive", u"Keep-Alive", true},
      {u"a", u"a ", false},
      {u"", u"", true},
      {u"HEAD", u"head", true},
      {u"\u00e9", u"\u00c9", false},
      {u"[", u"{", false},  // 0x5B and 0x7B differ by the case bit but are not letters
      {u"@", u"`", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.a) + " vs " + Show(c.b));
    EXPECT_EQ(c.equal, TextEqualsCI(c.a, c.b));
    EXPECT_EQ(c.equal, TextEqualsCI(c.b, c.a));
  }
  EXPECT_TRUE(TextStartsWithCI(u"Content-Length: 5", u"content-"));
  EXPECT_TRUE(TextStartsWithCI(u"abc", u""));
  EXPECT_FALSE(TextStartsWithCI(u"ab", u"abc"));
  EXPECT_FALSE(TextStartsWithCI(u"xbc", u"a"));
}

TEST(CharAtIsInSetTest, Cases) {
  const struct {
    String text;
    int position;
    String set;
    bool member;
  } cases[] = {
      {u"ab", 2, u"b", true},
      {u"ab", 1, u"b", false},
      {u"ab", 3, u"b", false},
      {u"a\tb", 2, u" \t", true},
      // The set ends at its first NUL, and U+0000 belongs to every set.
      {String(u"a\0b", 3), 2, u"", true},
      {u"ab", 2, String(u"a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.text) + " @" + std::to_string(c.position));
    EXPECT_EQ(c.member, CharAtIsInSet(c.text, c.position, c.set));
  }
  for (int bad : {0, -1}) {
    try {
      CharAtIsInSet(u"ab", bad, u"b");
      ADD_FAILURE() << "no exception at position " << bad;
    } catch (const EIdException& e) {
      EXPECT_EQ(u"Invalid ACharPos", e.Message());
    }
  }
}

TEST(IndexInTextArrayTest, FindsTheFirstMatch) {
  EXPECT_EQ(1, IndexInTextArray(u"Feb", {u"Jan", u"Feb", u"Mar", u"Feb"}, true));
  EXPECT_EQ(-1, IndexInTextArray(u"FEB", {u"Jan", u"Feb"}, true));
  EXPECT_EQ(1, IndexInTextArray(u"FEB", {u"Jan", u"Feb"}, false));
  EXPECT_EQ(-1, IndexInTextArray(u"", {}, false));
}

TEST(TrimmedToIntTest, NumberTable) {
  constexpr int32_t kBad = -7;
  const struct {
    String text;
    int32_t value;  // kBad: the text is rejected
  } cases[] = {
      {u"  42  ", 42},
      {u"\t42\r\n", 42},
      {u"4 2", kBad},
      {u"$1F", 31},
      {u"0x1F90", 8080},
      {u"0X1f90", 8080},
      {u"x1F90", 8080},
      {u"X1F90", 8080},
      {u"8080", 8080},
      {u"-0x10", -16},
      {u"+17", 17},
      {u"007", 7},
      {u"2147483647", 2147483647},
      {u"-2147483648", std::numeric_limits<int32_t>::min()},
      {u"2147483648", kBad},
      {u"-2147483649", kBad},
      {u"$7FFFFFFF", 2147483647},
      {u"$80000000", std::numeric_limits<int32_t>::min()},
      {u"$FFFFFFFF", -1},
      {u"$FFFF", 65535},
      {u"$00000000FFFFFFFF", -1},  // leading zeros do not count
      {u"$100000000", kBad},
      {u"-$FFFFFFFF", 1},
      {u"1000abc", kBad},
      {u"1.5", kBad},
      {u"--5", kBad},
      {u"+-5", kBad},
      {u"- 5", kBad},
      {u"0x", kBad},
      {u"$", kBad},
      {u"-", kBad},
      {u"0x-1", kBad},
      {u"", kBad},
      {u"   ", kBad},
      {u"\uff11", kBad},  // a full-width digit is not a digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + Show(c.text) + "\"");
    EXPECT_EQ(c.value, TrimmedToIntDef(c.text, kBad));
    if (c.value == kBad) {
      EXPECT_THROW(TrimmedToInt(c.text), EConvertError);
    } else {
      EXPECT_EQ(c.value, TrimmedToInt(c.text));
    }
  }
}

TEST(TrimmedToIntTest, SixtyFourBitRange) {
  const struct {
    String text;
    int64_t value;
  } cases[] = {
      {u"2147483648", 2147483648LL},
      {u"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {u"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {u"9223372036854775808", -1},
      {u"$FFFFFFFF", 4294967295LL},
      {u"$FFFFFFFFFFFFFFFF", -1},
      {u"$10000000000000000", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.text));
    EXPECT_EQ(c.value, TrimmedToInt64Def(c.text, -1));
  }
}

TEST(TrimmedToIntTest, ErrorNamesTheTrimmedText) {
  try {
    TrimmedToInt(u"  4 2 ");
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_EQ(u"''4 2'' is not a valid integer value", e.Message());
  }
}

TEST(NumericTextTest, DoesNotTrim) {
  EXPECT_TRUE(IsNumericText(u"123"));
  EXPECT_TRUE(IsNumericText(u"  -0x1F"));  // leading blanks belong to the reading
  EXPECT_FALSE(IsNumericText(u"123 "));
  EXPECT_FALSE(IsNumericText(u""));
  EXPECT_TRUE(IsNumericText(u"9223372036854775807"));
  EXPECT_FALSE(IsNumericText(u"9223372036854775808"));
  for (char16_t c = 0; c < 128; ++c) {
    EXPECT_EQ(c >= u'0' && c <= u'9', IsDecimalDigit(c)) << static_cast<int>(c);
  }
  EXPECT_FALSE(IsDecimalDigit(u'\u0660'));
}

TEST(ByteRangeTest, CountsAndSlices) {
  const TBytes bytes{1, 2, 3, 4, 5};
  const struct {
    int count;
    int start;
    int available;
  } cases[] = {
      {-1, 0, 5}, {3, 0, 3}, {-1, 2, 3}, {10, 2, 3}, {0, 0, 0}, {-1, 5, 0}, {-1, 9, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("count " + std::to_string(c.count) + " start " + std::to_string(c.start));
    EXPECT_EQ(c.available, AvailableByteCount(bytes, c.count, c.start));
    const TBytes slice = SliceBytes(bytes, c.count, c.start);
    ASSERT_EQ(static_cast<size_t>(c.available), slice.size());
    EXPECT_TRUE(std::equal(slice.begin(), slice.end(), bytes.begin() + std::min(c.start, 5)));
  }
  EXPECT_EQ(0, AvailableByteCount(TBytes{}, -1, 0));
  EXPECT_EQ(3, AvailableCharCount(u"abc", -1, 1));
  EXPECT_EQ(1, AvailableCharCount(u"abc", -1, 3));
  EXPECT_EQ(0, AvailableCharCount(u"abc", -1, 4));
  EXPECT_EQ(0, AvailableCharCount(u"abc", -1, 9));
  EXPECT_EQ(2, AvailableCharCount(u"abc", 2, 1));
}

TEST(ByteRangeTest, CopyNeverGrowsTheDestination) {
  const TBytes source{1, 2, 3, 4};
  TBytes destination(5, 0);
  CopyByteRange(source, 1, destination, 2, 3);
  EXPECT_EQ((TBytes{0, 0, 2, 3, 4}), destination);
  CopyByteRange(source, 0, destination, 0, 0);
  EXPECT_EQ(5u, destination.size());
  // Overlapping moves inside one array, as the connection buffer does.
  TBytes buffer{1, 2, 3, 4, 5};
  CopyByteRange(buffer, 2, buffer, 0, 3);
  EXPECT_EQ((TBytes{3, 4, 5, 4, 5}), buffer);
}

TEST(ByteRangeTest, IntegersRoundTripInHostOrder) {
  EXPECT_EQ(0xABu, BytesToUInt8(ToBytes(static_cast<uint8_t>(0xAB))));
  EXPECT_EQ(0xBEEFu, BytesToUInt16(ToBytes(static_cast<uint16_t>(0xBEEF))));
  EXPECT_EQ(0xDEADBEEFu, BytesToUInt32(ToBytes(static_cast<uint32_t>(0xDEADBEEF))));
  EXPECT_EQ(0x0123456789ABCDEFull,
            BytesToUInt64(ToBytes(static_cast<uint64_t>(0x0123456789ABCDEF))));
  TBytes padded{9, 9};
  const TBytes value = ToBytes(static_cast<uint32_t>(77));
  padded.insert(padded.end(), value.begin(), value.end());
  EXPECT_EQ(77u, BytesToUInt32(padded, 2));
}

TEST(TextStreamTest, ConvertsExactlyTheBytesRead) {
  TMemoryStream stream;
  WriteTextToStream(stream, u"xx\u00e9abc", 4, weUtf8, 3);  // "\u00e9abc" from index 3
  EXPECT_EQ((std::vector<uint8_t>{0xC3, 0xA9, 'a', 'b', 'c'}), stream.Bytes());
  WriteTextToStream(stream, u"abc", -1, weAscii, 4);  // nothing to write
  EXPECT_EQ(5, stream.Size());

  stream.SetPosition(0);
  EXPECT_EQ(u"\u00e9a", ReadTextFromStream(stream, 3, weUtf8));
  EXPECT_EQ(u"bc", ReadTextFromStream(stream, -1, weAscii));
  EXPECT_EQ(u"", ReadTextFromStream(stream, 10, weAscii));
  stream.SetPosition(3);
  EXPECT_EQ(u"bc", ReadTextFromStream(stream, 100, weByte));
  EXPECT_THROW(ReadTextFromStream(stream, -1, weDefault), EIdNoEncodingSpecified);
}

TEST(TextStreamTest, WritesEverythingToAStreamThatTakesLittleAtATime) {
  class TTrickleStream : public TMemoryStream {
   public:
    int64_t Write(const void* buffer, int64_t count) override {
      return TMemoryStream::Write(buffer, std::min<int64_t>(count, 2));
    }
  } stream;
  WriteTextToStream(stream, u"hello", -1, weAscii);
  EXPECT_EQ((std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}), stream.Bytes());
}

TEST(TickTest, DiffAcrossTheWrap) {
  const struct {
    uint32_t oldTick;
    uint32_t newTick;
    uint32_t diff;
  } cases[] = {
      {100, 250, 150},     {7, 7, 0},           {4294967280u, 16, 31},  // 2^32 - 16 to 16
      {4294967295u, 0, 0}, {1, 0, 4294967294u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.diff, TickDiff(c.oldTick, c.newTick)) << c.oldTick << " -> " << c.newTick;
  }
  const uint32_t a = TickCountMs();
  const uint32_t b = TickCountMs();
  EXPECT_LT(TickDiff(a, b), 60000u) << "the clock must not run backwards";
}

TEST(FormatInvariantTest, IgnoresTheMachineLocale) {
  const char* const kCommaLocales[] = {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "fr_FR"};
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  const char* chosen = nullptr;
  for (const char* name : kCommaLocales) {
    if (std::setlocale(LC_ALL, name) != nullptr) {
      chosen = name;
      break;
    }
  }
  const String fraction = FormatInvariant(u"%.2f|%g|%e", 1234.5, 0.25, 1.5);
  const String integers = FormatInvariant(u"%d %.2d %s", 1234567, 6, u"x");
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ(u"1234.50|0.25|1.500000E+00", fraction);
  EXPECT_EQ(u"1234567 06 x", integers);
  if (chosen == nullptr) {
    GTEST_SKIP() << "no locale with a decimal comma is installed; checked under C only";
  }
}

TEST(FormatInvariantTest, SocketAndLoaderMessages) {
  EXPECT_EQ(u"Socket Error # 10054\r\nConnection reset by peer.",
            FormatInvariant(u"Socket Error # %d\r\n%s", 10054, u"Connection reset by peer."));
  EXPECT_EQ(u"bytes 0-99/1000", FormatInvariant(u"bytes %d-%d/%d", 0, 99, 1000));
  EXPECT_EQ(u"-2147483648", FormatInvariant(u"%d", std::numeric_limits<int32_t>::min()));
  EXPECT_EQ(u"18446744073709551615", FormatInvariant(u"%u", std::numeric_limits<uint64_t>::max()));
}

HOPGATE_EXCEPTION(ETestGuard, EIdException);

TEST(RaiseIfTest, RaisesTheGivenClassWithTheMessage) {
  const String message = u"guard";
  auto raises = [&](auto&& call) {
    try {
      call();
    } catch (const ETestGuard& e) {
      EXPECT_EQ(message, e.Message());
      return true;
    }
    return false;
  };
  int value = 5;
  int* set = &value;
  int* empty = nullptr;
  std::unique_ptr<int> owned;
  EXPECT_TRUE(raises([&] { RaiseIfTrue<ETestGuard>(true, message); }));
  EXPECT_FALSE(raises([&] { RaiseIfTrue<ETestGuard>(false, message); }));
  EXPECT_TRUE(raises([&] { RaiseIfFalse<ETestGuard>(false, message); }));
  EXPECT_FALSE(raises([&] { RaiseIfFalse<ETestGuard>(true, message); }));
  EXPECT_TRUE(raises([&] { RaiseIfAssigned<ETestGuard>(set, message); }));
  EXPECT_FALSE(raises([&] { RaiseIfAssigned<ETestGuard>(empty, message); }));
  EXPECT_TRUE(raises([&] { RaiseIfNotAssigned<ETestGuard>(owned, message); }));
  EXPECT_FALSE(raises([&] { RaiseIfNotAssigned<ETestGuard>(set, message); }));
  EXPECT_TRUE(raises([&] { RaiseIfNotInRange<ETestGuard>(0, 1, 10, message); }));
  EXPECT_TRUE(raises([&] { RaiseIfNotInRange<ETestGuard>(11, 1, 10, message); }));
  EXPECT_FALSE(raises([&] { RaiseIfNotInRange<ETestGuard>(1, 1, 10, message); }));
  EXPECT_FALSE(raises([&] { RaiseIfNotInRange<ETestGuard>(10, 1, 10, message); }));
}

}  // namespace
}  // namespace hopgate
