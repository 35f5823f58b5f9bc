/*
 * Tests loading the listening and forward ports from an INI file. The listening port is returned,
 * while the forward port is stored in the shared atomic ForwardPort. A missing or unusable value
 * gets its default, 80 for forwarding and 1000 for listening, written back to the file. Tests use
 * a real file in a temporary folder and a fake profile that records reads and writes. They check
 * which texts count as numbers, that a valid file is never rewritten, and that a refused write
 * raises EIniFileException naming the path and ends the load at that step.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "fakes/FakeProfile.hpp"
#include "fakes/TempFolder.hpp"
#include "platform/IniFiles.hpp"
#include "service/PortConfiguration.hpp"

namespace hopgate {
namespace {

using testing::TFakeProfile;
using testing::TTempFolder;

class PortConfigurationTest : public ::testing::Test {
 protected:
  // ForwardPort is shared by the whole process, so each test starts from 0 to see what the load
  // stored.
  void SetUp() override { ForwardPort.store(0); }

  TTempFolder folder_;
  String file_ = folder_.FileName("hopgate.ini");
};

TEST_F(PortConfigurationTest, MissingFileGetsBothDefaultsInOrder) {
  // Both keys are written in this order: forwardport first, then defaultport.
  EXPECT_EQ(1000, LoadPortConfiguration(file_));
  EXPECT_EQ(80, ForwardPort.load());
  EXPECT_EQ("[Settings]\nforwardport=80\ndefaultport=1000\n", folder_.Read("hopgate.ini"));
  // A second loading finds both and changes nothing.
  EXPECT_EQ(1000, LoadPortConfiguration(file_));
  EXPECT_EQ("[Settings]\nforwardport=80\ndefaultport=1000\n", folder_.Read("hopgate.ini"));
}

TEST_F(PortConfigurationTest, NumberTable) {
  const struct {
    std::string forward;  // the text after "forwardport="
    std::string listen;   // the text after "defaultport="
    int32_t forwardPort;
    int32_t listenPort;
    std::string after;  // the file afterwards; "" when it must not change
  } cases[] = {
      {"0x1F90", "1000", 8080, 1000, ""},
      {"$1F90", "1000", 8080, 1000, ""},
      {"x1F90", "1000", 8080, 1000, ""},
      {"8080", "1000", 8080, 1000, ""},
      {"-0x10", "1000", -16, 1000, ""},
      {"8080", "-1", 8080, -1, ""},
      {"8080", "$FFFF", 8080, 65535, ""},
      {"8080", "65536", 8080, 65536, ""},
      {"8080", "1000abc", 8080, 1000, "[Settings]\nforwardport=8080\ndefaultport=1000\n"},
      {"8080", "", 8080, 1000, "[Settings]\nforwardport=8080\ndefaultport=1000\n"},
      {"8080", "0", 8080, 1000, "[Settings]\nforwardport=8080\ndefaultport=1000\n"},
      {"8080", "2147483648", 8080, 1000, "[Settings]\nforwardport=8080\ndefaultport=1000\n"},
      {"8080", "0x", 8080, 1000, "[Settings]\nforwardport=8080\ndefaultport=1000\n"},
      {"0", "1000", 80, 1000, "[Settings]\nforwardport=80\ndefaultport=1000\n"},
      {"eighty", "0", 80, 1000, "[Settings]\nforwardport=80\ndefaultport=1000\n"},
  };
  // Accepted: decimal, and hexadecimal after 0x, $ or x, including negatives and values past
  // 65535, all kept as read. Zero, empty text, trailing letters, a lone 0x, or a value beyond
  // int32 fall back to the default and are written back. The key holding a valid number keeps its
  // text.
  for (const auto& c : cases) {
    SCOPED_TRACE("forwardport=" + c.forward + " defaultport=" + c.listen);
    const std::string before =
        "[Settings]\nforwardport=" + c.forward + "\ndefaultport=" + c.listen + "\n";
    folder_.Write("hopgate.ini", before);
    ForwardPort.store(0);
    const int32_t listen = LoadPortConfiguration(file_);
    EXPECT_EQ(c.listenPort, listen);
    EXPECT_EQ(c.forwardPort, ForwardPort.load());
    // An empty `after` means the file must still be byte for byte what was written.
    EXPECT_EQ(c.after.empty() ? before : c.after, folder_.Read("hopgate.ini"));
  }
}

TEST_F(PortConfigurationTest, ListeningPortKeepsOnlyItsLowSixteenBitsAtTheServer) {
  const struct {
    const char* text;
    uint16_t port;
  } cases[] = {{"-1", 65535}, {"$FFFF", 65535}, {"65536", 0}, {"70000", 4464}};
  // The loader returns an int32; narrowing to uint16 keeps the low 16 bits: -1 gives 65535, 65536
  // gives 0, 70000 − 65536 gives 4464.
  for (const auto& c : cases) {
    folder_.Write("hopgate.ini", std::string("[Settings]\nforwardport=80\ndefaultport=") + c.text);
    EXPECT_EQ(c.port, static_cast<uint16_t>(LoadPortConfiguration(file_))) << c.text;
  }
}

TEST_F(PortConfigurationTest, ValidFileIsNeverWritten) {
  // Section and key names match without case, with spaces around "=", CRLF endings and a comment
  // line.
  folder_.Write("hopgate.ini", "; ports\n[settings]\r\nDefaultPort = 1000\r\nforwardport=8080\r\n");
  const std::string path = folder_.PathOf("hopgate.ini");
  // A fixed past modification time shows any rewrite; the inode check catches a replaced file, and
  // Entries a leftover second file.
  const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
  struct stat before {};
  ASSERT_EQ(0, ::stat(path.c_str(), &before));

  EXPECT_EQ(1000, LoadPortConfiguration(file_));
  EXPECT_EQ(8080, ForwardPort.load());

  struct stat after {};
  ASSERT_EQ(0, ::stat(path.c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(1000000000, after.st_mtim.tv_sec);
  EXPECT_EQ(std::vector<std::string>{"hopgate.ini"}, folder_.Entries());

  // Through the profile's eyes: two reads and the release's flush, no write.
  TFakeProfile profile;
  profile.SetValue(u"Settings", u"forwardport", u"8080");
  profile.SetValue(u"Settings", u"defaultport", u"1000");
  // Through the fake, only the flush on release counts as a write.
  EXPECT_EQ(1000, LoadPortConfiguration(u"hopgate.ini", profile));
  EXPECT_EQ(std::vector<String>{u"flush"}, profile.Writes());
}

TEST_F(PortConfigurationTest, RefusedWriteEndsTheLoadingAtThatStep) {
  const struct {
    const char* name;
    const char16_t* forward;  // nullptr: missing
    int32_t forwardPort;
    std::vector<String> keysRead;
  } cases[] = {
      // The forward port is already in place; defaultport is never read.
      {"forwardport missing", nullptr, 80, {u"forwardport"}},
      {"forwardport zero", u"0", 80, {u"forwardport"}},
      {"defaultport missing", u"8080", 8080, {u"forwardport", u"defaultport"}},
  };
  // The load reads forwardport and writes its default when missing or zero before reading
  // defaultport. A refused write ends it there, with ForwardPort already 80, so defaultport is
  // never read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFakeProfile profile;
    if (c.forward != nullptr) {
      profile.SetValue(u"Settings", u"forwardport", c.forward);
    }
    profile.RefuseWritesWith(EROFS);
    ForwardPort.store(0);
    try {
      LoadPortConfiguration(u"/etc/zididida/hopgate.ini", profile);
      ADD_FAILURE() << "no exception";
    } catch (const EIniFileException& e) {
      EXPECT_EQ(u"Unable to write to /etc/zididida/hopgate.ini", e.Message());
    }
    EXPECT_EQ(c.forwardPort, ForwardPort.load());
    std::vector<String> keysRead;
    for (const auto& call : profile.Calls()) {
      if (call.kind == TFakeProfile::TCall::Kind::kRead) {
        // A read without a key is counted under an empty name.
        keysRead.push_back(call.key.value_or(u""));
      }
    }
    EXPECT_EQ(c.keysRead, keysRead);
    // The file object was released on the way out.
    EXPECT_EQ(u"flush", profile.Writes().back());
  }
}

TEST_F(PortConfigurationTest, UnwritableFolderRaisesWithThePath) {
  // A file inside a folder that does not exist cannot be written, so the default write-back fails.
  file_ = folder_.FileName("missing-folder/hopgate.ini");
  try {
    LoadPortConfiguration(file_);
    FAIL() << "no exception";
  } catch (const EIniFileException& e) {
    EXPECT_EQ(u"Unable to write to " + file_, e.Message());
  }
  // The forward port's default was stored before the failed write.
  EXPECT_EQ(80, ForwardPort.load());
}

}  // namespace
}  // namespace hopgate
