/*
 * Checks the command-line helpers that sort parameters into what a person asks for (help or
 * version), the parameters left unknown, and whether install or removal is asked, and the fixed
 * texts printed for usage, version and manual start.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/CommandLine.hpp"

namespace hopgate {
namespace {

TEST(CommandLineTest, PeoplesRequestsAndWhatIsLeftUnknown) {
  const struct {
    std::vector<String> params;
    TPersonRequest request;
    std::vector<String> unknown;
    bool installOrRemove;
  } cases[] = {
      {{}, TPersonRequest::kNone, {}, false},
      {{u"--help"}, TPersonRequest::kHelp, {}, false},
      {{u"-HELP"}, TPersonRequest::kHelp, {}, false},
      {{u"/?"}, TPersonRequest::kHelp, {}, false},
      {{u"-h"}, TPersonRequest::kHelp, {}, false},
      {{u"--version"}, TPersonRequest::kVersion, {}, false},
      {{u"/Version", u"--help"}, TPersonRequest::kVersion, {}, false},
      {{u"-install", u"/SILENT"}, TPersonRequest::kNone, {}, true},
      {{u"/Uninstall"}, TPersonRequest::kNone, {}, true},
      // Mistyped or unknown: the service ignores them, people are told.
      {{u"-instal", u"install", u"--install", u"/install:x"},
       TPersonRequest::kNone,
       {u"-instal", u"install", u"--install", u"/install:x"},
       false},
      {{u"-silent", u"-"}, TPersonRequest::kNone, {u"-"}, false},
  };
  // From the cases: names match without case after a single - or /, "--" works only for help and
  // version, a version request wins over help, and names with extra letters, a suffix, no prefix,
  // or a lone "-" are unknown.
  for (const auto& c : cases) {
    std::string trace;
    for (const String& p : c.params) {
      trace += ToUtf8(p) + " ";
    }
    // Joins the parameters so a failing case names its whole command line.
    SCOPED_TRACE(trace);
    EXPECT_EQ(c.request, PersonRequest(c.params));
    EXPECT_EQ(c.unknown, UnknownParams(c.params));
    EXPECT_EQ(c.installOrRemove, AsksToInstallOrRemove(c.params));
  }
}

TEST(CommandLineTest, TheTextsNameTheManualPageTheServiceAndTheVersion) {
  const std::string usage = ToUtf8(UsageText());
  EXPECT_NE(std::string::npos, usage.find("hopgate(8)"));
  EXPECT_NE(std::string::npos, usage.find("systemctl reload zididida"));
  // The usage text ends with a newline, as does the version text below, built from the build's
  // version macro.
  EXPECT_EQ('\n', usage.back());
  EXPECT_EQ(u"hopgate " HOPGATE_TEST_VERSION u"\n", VersionText());
  EXPECT_NE(std::string::npos, ToUtf8(ByHandText()).find("systemctl start zididida"));
}

}  // namespace
}  // namespace hopgate
