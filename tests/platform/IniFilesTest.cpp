/*
 * Checks TIniFile against a fake profile that records every read, write and flush, and against
 * real files in a temporary folder. The fake-backed tests pin down several behaviours: how integer
 * text is converted, that each read asks for 2048 units, that integer reads pass an empty default,
 * that integers are written as plain decimal, and that releasing the object flushes the file. The
 * real-file tests check that a refused write raises EIniFileException naming the full path, and
 * that values come back with blanks trimmed and long text cut.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>

#include "fakes/FakeProfile.hpp"
#include "fakes/TempFolder.hpp"
#include "platform/IniFiles.hpp"

namespace hopgate {
namespace {

using testing::TFakeProfile;
using testing::TTempFolder;

// Passed to the fake and expected back in each recorded call and in error messages.
const String kFile = u"/etc/zididida/hopgate.ini";

// The whole text must form the number: decimal, or hex after 0x, x or $ in either case, with an
// optional sign and leading blanks. Hex keeps its 32-bit pattern, so $80000000 reads as INT32_MIN
// and $FFFFFFFF as -1. Decimal past the int32 range, or hex needing more than 32 bits after
// leading zeros, falls back to the default.
TEST(TIniFileTest, ReadIntValueConvertsTheWholeText) {
  constexpr int32_t kDefault = -99;
  const struct {
    String text;
    int32_t value;
  } cases[] = {
      {u"8080", 8080},
      {u"0x1F90", 8080},
      {u"$1F90", 8080},
      {u"x1F90", 8080},
      {u"X1f90", 8080},
      {u"0X1F90", 8080},
      {u"-0x10", -16},
      {u"-1", -1},
      {u"$FFFF", 65535},
      {u"+80", 80},
      {u"00080", 80},
      {u"   80", 80},      // leading blanks are skipped...
      {u"80 ", kDefault},  // ...trailing ones are not
      {u"0", 0},
      {u"2147483647", INT32_MAX},
      {u"-2147483648", INT32_MIN},
      {u"2147483648", kDefault},
      {u"$80000000", INT32_MIN},
      {u"$FFFFFFFF", -1},
      {u"$0FFFFFFFF", -1},
      {u"$100000000", kDefault},
      {u"1000abc", kDefault},
      {u"", kDefault},
      {u"   ", kDefault},
      {u"0x", kDefault},
      {u"$", kDefault},
      {u"+", kDefault},
      {u"8.0", kDefault},
      {u"+-8", kDefault},
      {u"0x1G", kDefault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + ToUtf8(c.text) + "\"");
    // A fresh profile for each case keeps values from carrying over.
    TFakeProfile profile;
    profile.SetValue(u"Settings", u"forwardport", c.text);
    TIniFile ini(kFile, profile);
    EXPECT_EQ(c.value, ini.ReadIntValue(u"Settings", u"forwardport", kDefault));
  }
}

TEST(TIniFileTest, ReadsGoStraightToTheProfile) {
  TFakeProfile profile;
  profile.SetValue(u"Settings", u"defaultport", u"1000");
  {
    TIniFile ini(kFile, profile);
    EXPECT_EQ(1000, ini.ReadIntValue(u"Settings", u"defaultport", 7));
    EXPECT_EQ(7, ini.ReadIntValue(u"Settings", u"missing", 7));
    EXPECT_EQ(u"fallback", ini.ReadTextValue(u"Settings", u"missing", u"fallback"));
  }
  const auto calls = profile.Calls();
  // Three reads, then the flush made when the object is released.
  ASSERT_EQ(4u, calls.size());
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(TFakeProfile::TCall::Kind::kRead, calls[i].kind);
    // The same 2048 limit is why the real-file round trip reads back only 2047 characters.
    EXPECT_EQ(2048u, calls[i].size);
    EXPECT_EQ(kFile, calls[i].fileName);
  }
  // The integer reads ask with an empty default and convert it themselves.
  EXPECT_EQ(u"", calls[0].value);
  EXPECT_EQ(u"", calls[1].value);
  // Releasing the object flushes the file.
  EXPECT_EQ(std::vector<String>{u"flush"}, profile.Writes());
  EXPECT_EQ(kFile, calls[3].fileName);
}

TEST(TIniFileTest, WriteIntValueWritesPlainDecimalText) {
  TFakeProfile profile;
  {
    TIniFile ini(kFile, profile);
    // The extremes show that values are written as signed decimal, never as hex.
    for (int32_t value : {80, 1000, 0, -16, INT32_MAX, INT32_MIN}) {
      ini.WriteIntValue(u"Settings", u"forwardport", value);
    }
  }
  const std::vector<String> expected = {
      u"Settings/forwardport=80",
      u"Settings/forwardport=1000",
      u"Settings/forwardport=0",
      u"Settings/forwardport=-16",
      u"Settings/forwardport=2147483647",
      u"Settings/forwardport=-2147483648",
      u"flush",
  };
  EXPECT_EQ(expected, profile.Writes());
}

TEST(TIniFileTest, RefusedWriteRaisesWithTheFullPath) {
  TFakeProfile profile;
  profile.RefuseWritesWith(EACCES);
  // The object is destroyed while the exception unwinds, so its refused flush must not throw as
  // well.
  try {
    TIniFile ini(kFile, profile);
    ini.WriteIntValue(u"Settings", u"forwardport", 80);
    FAIL() << "no exception";
  } catch (const EIniFileException& e) {
    EXPECT_EQ(u"Unable to write to /etc/zididida/hopgate.ini", e.Message());
  }
  // The refused flush of the release raised nothing.
  EXPECT_EQ(u"flush", profile.Writes().back());
}

// Both paths make a real write fail: one has a missing parent folder, and the other has a
// directory in the file's place.
TEST(TIniFileTest, RealFileRefusalsRaise) {
  TTempFolder folder;
  ASSERT_EQ(0, ::mkdir(folder.PathOf("taken.ini").c_str(), 0755));
  const String cases[] = {
      folder.FileName("missing-folder/hopgate.ini"),  // a folder that does not exist
      folder.FileName("taken.ini"),                   // a folder where the file should be
  };
  for (const String& fileName : cases) {
    SCOPED_TRACE(ToUtf8(fileName));
    // The one-argument constructor works on the real file instead of a fake.
    TIniFile ini(fileName);
    try {
      ini.WriteTextValue(u"Settings", u"forwardport", u"80");
      ADD_FAILURE() << "no exception";
    } catch (const EIniFileException& e) {
      EXPECT_EQ(u"Unable to write to " + fileName, e.Message());
    }
  }
}

TEST(TIniFileTest, RealFileRoundTrip) {
  TTempFolder folder;
  const String fileName = folder.FileName("hopgate.ini");
  {
    TIniFile ini(fileName);
    ini.WriteTextValue(u"Settings", u"name", u"  padded  ");
    ini.WriteTextValue(u"Settings", u"long", String(3000, u'x'));
    ini.WriteIntValue(u"Settings", u"forwardport", -16);
    // Section and key match whatever their case, and the value read back is trimmed even though
    // the file keeps the blanks.
    EXPECT_EQ(u"padded", ini.ReadTextValue(u"settings", u"NAME", u""));
    EXPECT_EQ(String(2047, u'x'), ini.ReadTextValue(u"Settings", u"long", u""));
    EXPECT_EQ(-16, ini.ReadIntValue(u"Settings", u"forwardport", 0));
  }
  // Once the object is released, the file holds one section with keys in the order written and
  // values exactly as given.
  EXPECT_EQ("[Settings]\nname=  padded  \nlong=" + std::string(3000, 'x') + "\nforwardport=-16\n",
            folder.Read("hopgate.ini"));
}

}  // namespace
}  // namespace hopgate
