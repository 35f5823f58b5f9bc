// Requests that once cost the real executable too much or got no answer at
// all: a form body of nothing but separators, credentials of a scheme other
// than Basic, an Expires number out of range, a NUL in the host.

#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "E2ESupport.hpp"
#include "fakes/TempFolder.hpp"

namespace hopgate::e2e {
namespace {

using hopgate::testing::TTempFolder;

constexpr long kKiB = 1024;

TEST(HopgateAnswersTest, HostileButValidRequestsAreAnsweredWithinBoundedMemory) {
  TTempFolder folder;
  TReservedPort port;
  folder.Write("hopgate.ini", PortsIni(port.Port()));
  TSupervision supervision;
  supervision.handedPort = port.Port();  // answers at once, as after a restart
  TSupervisedHopgate hopgate(folder.Path(), 120000, {}, supervision);
  const auto first =
      AwaitListening(hopgate, port.Port(), "GET / HTTP/1.1\r\nHost: 192.0.2.10:1000\r\n\r\n");
  ASSERT_TRUE(first.has_value()) << "nothing listened on port " << port.Port() << "\n"
                                 << hopgate.Transcript();
  ASSERT_EQ(Redirect("HTTP://192.0.2.10:8080"), first->bytes);

  {
    SCOPED_TRACE("a 1 MiB form of separators");
    // Each "&" once became a parameter of its own: about 40 bytes of memory
    // for every byte of the body.
    const std::string form(1 << 20, '&');
    const pid_t pid = hopgate.HopgatePid();
    ASSERT_TRUE(ResetPeakMemory(pid));
    const long before = ProcessStatusKiB(pid, "VmHWM");
    ASSERT_GT(before, 0);
    EXPECT_EQ(Redirect("HTTP://192.0.2.10:8080"),
              HttpExchange(port.Port(),
                           "POST / HTTP/1.1\r\nHost: 192.0.2.10:1000\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\n"
                           "Content-Length: " +
                               std::to_string(form.size()) + "\r\n\r\n" + form));
    const long raised = ProcessStatusKiB(pid, "VmHWM") - before;
    std::cout << "peak memory raised by " << raised << " KiB for the form\n";
    if (kMemoryMeasurable) {
      EXPECT_LT(raised, 16 * kKiB) << "KiB";
    }
  }

  const struct {
    const char* what;
    std::string request;
    std::string answer;
  } cases[] = {
      {"bearer token", "GET / HTTP/1.1\r\nHost: 192.0.2.10:1000\r\nAuthorization: Bearer x\r\n\r\n",
       Redirect("HTTP://192.0.2.10:8080")},
      {"Digest credentials",
       "GET / HTTP/1.1\r\nHost: 192.0.2.10:1000\r\nAuthorization: Digest username=\"u\"\r\n\r\n",
       Redirect("HTTP://192.0.2.10:8080")},
      {"Expires past the 32-bit range",
       "GET / HTTP/1.1\r\nHost: 192.0.2.10:1000\r\nExpires: 99999999999\r\n\r\n",
       Redirect("HTTP://192.0.2.10:8080")},
      {"a NUL in the host", std::string("GET / HTTP/1.1\r\nHost: 192.0.2.10\0x:1000\r\n\r\n", 43),
       Redirect("HTTP://192.0.2.10 x:8080")},
      {"another method", "PUT / HTTP/1.1\r\nHost: 192.0.2.10:1000\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.answer, HttpExchange(port.Port(), c.request));
  }

  hopgate.StopCleanly();
}

}  // namespace
}  // namespace hopgate::e2e
