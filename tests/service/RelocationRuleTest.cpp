#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fakes/FakeProfile.hpp"
#include "service/PortConfiguration.hpp"
#include "service/RelocationRule.hpp"

namespace hopgate {
namespace {

TEST(RedirectTargetTest, RelocationTable) {
  const struct {
    String host;
    String port80;
    String port8080;
  } cases[] = {
      {u"192.0.2.10:1000", u"HTTP://192.0.2.10", u"HTTP://192.0.2.10:8080"},
      {u"192.0.2.10:", u"HTTP://192.0.2.10", u"HTTP://192.0.2.10:8080"},
      {u":1000", u"HTTP://", u"HTTP://:8080"},
      {u"[2001:db8::5]:1000", u"HTTP://[2001:db8::5]", u"HTTP://[2001:db8::5]:8080"},
      {u"a:b:1000", u"HTTP://a:b", u"HTTP://a:b:8080"},
      {u"", u"", u""},
      // Host values without a port keep their name whole and still get the
      // scheme (and the forward port): a bare "192.0.2.10" would be a relative
      // reference that browsers resolve against the request and loop on.
      {u"192.0.2.10", u"HTTP://192.0.2.10", u"HTTP://192.0.2.10:8080"},
      {u"Example.ORG", u"HTTP://Example.ORG", u"HTTP://Example.ORG:8080"},
      {u"[2001:db8::5]", u"HTTP://[2001:db8::5]", u"HTTP://[2001:db8::5]:8080"},
      {u"[::1]", u"HTTP://[::1]", u"HTTP://[::1]:8080"},
      // Unbracketed, an IPv6 address cannot be told from one with a port: its
      // last group is taken for the port, as for any other host value.
      {u"2001:db8::5", u"HTTP://2001:db8:", u"HTTP://2001:db8::8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("host \"" + ToUtf8(c.host) + "\"");
    EXPECT_EQ(ToUtf8(c.port80), ToUtf8(RedirectTarget(c.host, 80)));
    EXPECT_EQ(ToUtf8(c.port8080), ToUtf8(RedirectTarget(c.host, 8080)));
  }
  EXPECT_EQ(u"HTTP://192.0.2.10:-16", RedirectTarget(u"192.0.2.10:1000", -16));
  EXPECT_EQ(u"HTTP://192.0.2.10:0", RedirectTarget(u"192.0.2.10:1000", 0));
}

class SendRedirectTest : public ::testing::Test {
 protected:
  void TearDown() override { ForwardPort.store(0); }
};

TEST_F(SendRedirectTest, RelocatesTheResponseToTheForwardPort) {
  ForwardPort.store(8080);
  TIdHTTPRequestInfo request;
  request.Host = u"192.0.2.10:1000";
  TIdHTTPResponseInfo response;
  sendredirect(nullptr, request, response);
  EXPECT_EQ(302, response.StatusCode);
  EXPECT_EQ(u"Moved Temporarily", response.ReasonText);
  EXPECT_EQ(u"HTTP://192.0.2.10:8080", response.Location);

  ForwardPort.store(80);
  TIdHTTPResponseInfo second;
  sendredirect(nullptr, request, second);
  EXPECT_EQ(u"HTTP://192.0.2.10", second.Location);
}

TEST_F(SendRedirectTest, EmptyHostGivesARedirectWithoutLocation) {
  ForwardPort.store(8080);
  TIdHTTPRequestInfo request;
  TIdHTTPResponseInfo response;
  sendredirect(nullptr, request, response);
  EXPECT_EQ(302, response.StatusCode);
  EXPECT_EQ(u"", response.Location);
}

TEST_F(SendRedirectTest, ConnectionThreadsReadThePortWhileItIsLoaded) {
  // Connection threads answer while a start attempt stores the forward port;
  // each answer names one of the ports the port ever held.
  testing::TFakeProfile profile;
  profile.SetValue(u"Settings", u"forwardport", u"8080");
  profile.SetValue(u"Settings", u"defaultport", u"1000");
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      TIdHTTPRequestInfo request;
      request.Host = u"192.0.2.10:1000";
      while (!stop.load()) {
        TIdHTTPResponseInfo response;
        sendredirect(nullptr, request, response);
        if (response.Location != u"HTTP://192.0.2.10:0" &&
            response.Location != u"HTTP://192.0.2.10:8080") {
          ++odd;
        }
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    ForwardPort.store(0);
    LoadPortConfiguration(u"hopgate.ini", profile);
  }
  stop.store(true);
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(0, odd.load());
  EXPECT_EQ(8080, ForwardPort.load());
}

}  // namespace
}  // namespace hopgate
