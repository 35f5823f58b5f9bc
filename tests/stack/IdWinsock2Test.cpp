/*
 * Tests the layer that binds socket functions from the C library by name. A TIdLibraryFunction
 * looks up its symbol on its first call. When the symbol is missing or the library is not loaded,
 * it raises EIdWinsockStubError carrying a 100xx code. The other tests check the errno-to-code
 * mapping, that new sockets get close-on-exec, and how blocking calls react to signals. recv and
 * an unlimited poll resume after EINTR, and accept returns it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <future>

#include "stack/IdWinsock2.hpp"
#include "stack/SocketTestSupport.hpp"

namespace hopgate {
namespace {

using testing::CurrentThreadId;
using testing::ThreadIsBlocked;
using testing::WaitUntil;

class TIdWinsock2Test : public ::testing::Test {
 protected:
  // Some tests unload the library, so each test loads it again first and does not depend on the
  // order the tests run in.
  void SetUp() override { LoadSocketLibrary(); }
};

// A failed lookup is not cached as bound, so each call looks again and raises again; the message
// is the title, ": " and the platform error text.
TEST_F(TIdWinsock2Test, MissingFunctionFailsOnEveryCallWithTheLoaderMessage) {
  detail::TIdLibraryFunction<int(int)> missing{"hopgate_no_such_socket_function"};
  for (int call = 0; call < 2; ++call) {
    try {
      missing(1);
      FAIL() << "a missing function was called";
    } catch (const EIdWinsockStubError& e) {
      EXPECT_EQ(10022, e.PlatformError());
      EXPECT_EQ(u"Error on call to Winsock2 library function hopgate_no_such_socket_function",
                e.Title());
      EXPECT_EQ(e.Title() + u": " + e.PlatformErrorText(), e.Message());
      EXPECT_FALSE(e.PlatformErrorText().empty());
    }
    EXPECT_FALSE(missing.Resolved());
  }
}

TEST_F(TIdWinsock2Test, PresentFunctionIsBoundOnItsFirstCall) {
  detail::TIdLibraryFunction<uint16_t(uint16_t)> toNet{"htons"};
  EXPECT_FALSE(toNet.Resolved());
  EXPECT_EQ(htons(0x1234), toNet(0x1234));
  EXPECT_TRUE(toNet.Resolved());
}

// After an unload, calls fail with 10093 until LoadSocketLibrary runs again, and then the same
// call works.
TEST_F(TIdWinsock2Test, CallsBeforeLoadingFailWith10093AndWorkAfterwards) {
  UnloadSocketLibrary();
  EXPECT_FALSE(SocketLibraryLoaded());
  try {
    SysSocket(AF_INET, SOCK_STREAM, 0);
    FAIL() << "a call went through an unloaded library";
  } catch (const EIdWinsockStubError& e) {
    EXPECT_EQ(10093, e.PlatformError());
    EXPECT_EQ(u"Error on call to Winsock2 library function socket", e.Title());
  }
  LoadSocketLibrary();
  const TIdSysResult created = SysSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_FALSE(created.Failed());
  EXPECT_FALSE(SysClose(static_cast<int>(created.Value)).Failed());
}

// With platform code 0 there is no error text, so the message is only the title.
TEST_F(TIdWinsock2Test, StubErrorWithoutCodeIsItsTitle) {
  const EIdWinsockStubError e(0, u"Error on loading Winsock2 library (libc.so.6)");
  EXPECT_EQ(e.Title(), e.Message());
  EXPECT_TRUE(e.PlatformErrorText().empty());
}

TEST_F(TIdWinsock2Test, NameFunctionsAreFoundWithTheLibrary) {
  LoadIPv6Functions();
  EXPECT_TRUE(IPv6FunctionsAvailable());
  EXPECT_NE(nullptr, GetAddrInfoFunction());
  UnloadIPv6Functions();
  EXPECT_FALSE(IPv6FunctionsAvailable());
  EXPECT_EQ(nullptr, GetAddrInfoFunction());
}

// EACCES and EPERM both give 10013. An errno with no mapping, like EIO, is returned unchanged.
TEST(SocketErrorFromErrnoTest, MapsOntoWindowsSocketsCodes) {
  const struct {
    int error;
    int code;
  } cases[] = {
      {EADDRINUSE, 10048}, {ECONNRESET, 10054}, {ENOTSOCK, 10038},      {EACCES, 10013},
      {EPERM, 10013},      {EPIPE, 10058},      {EBADF, 10009},         {EINVAL, 10022},
      {EMFILE, 10024},     {EAGAIN, 10035},     {EINPROGRESS, 10036},   {ECONNREFUSED, 10061},
      {ETIMEDOUT, 10060},  {ENOTCONN, 10057},   {EADDRNOTAVAIL, 10049}, {ENOTEMPTY, 10066},
      {EIO, EIO},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.code, SocketErrorFromErrno(c.error)) << "errno " << c.error;
  }
}

TEST_F(TIdWinsock2Test, CreatedSocketsAreCloseOnExec) {
  const TIdSysResult created = SysSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_FALSE(created.Failed());
  const int fd = static_cast<int>(created.Value);
  EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
  SysClose(fd);
}

// --- Interrupted calls ---------------------------------------------------------

std::atomic<int> gSignalsSeen{0};

// The handler only counts, so InterruptTwice can wait for each signal to be handled before it
// sends the next.
void CountSignal(int) {
  gSignalsSeen.fetch_add(1);
}

// Installs a handler without SA_RESTART, so that a signal makes a blocked
// call fail with EINTR unless the layer retries it.
class TIdInterruptTest : public TIdWinsock2Test {
 protected:
  // sa_flags is 0, so SA_RESTART is not set. The socket pair gives a receive end with nothing
  // queued, where a recv or poll blocks until the release step writes to the other end.
  void SetUp() override {
    TIdWinsock2Test::SetUp();
    struct sigaction action {};
    action.sa_handler = &CountSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, &previous_));
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair_));
    gSignalsSeen = 0;
  }
  void TearDown() override {
    sigaction(SIGUSR1, &previous_, nullptr);
    close(pair_[0]);
    close(pair_[1]);
  }

  static bool Done(const std::future<TIdSysResult>& result) {
    return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  // Runs `call` on a thread, interrupts it twice while it is blocked, then
  // lets `release` end the wait; returns what the call returned.
  TIdSysResult InterruptTwice(const std::function<TIdSysResult()>& call,
                              const std::function<void()>& release) {
    // Stays 0 until the async thread publishes its kernel thread id; tgkill needs that id to send
    // the signal to the blocked thread and not the whole process.
    std::atomic<pid_t> threadId{0};
    auto result = std::async(std::launch::async, [&] {
      threadId = CurrentThreadId();
      return call();
    });
    EXPECT_TRUE(WaitUntil([&] { return threadId.load() != 0; }));
    // A call that gives up after a signal ends early; stop waiting for it then.
    const auto blockedOrDone = [&] { return ThreadIsBlocked(threadId.load()) || Done(result); };
    // Each round waits until the call is blocked in the kernel, sends SIGUSR1 and then waits for
    // it to be handled, so each signal lands during the blocking call.
    for (int i = 1; i <= 2; ++i) {
      EXPECT_TRUE(WaitUntil(blockedOrDone)) << "the call never blocked";
      // A call that gave up after the first signal has already finished, so no second signal is
      // sent.
      if (Done(result)) {
        break;
      }
      EXPECT_EQ(0, static_cast<int>(::syscall(SYS_tgkill, getpid(), threadId.load(), SIGUSR1)));
      EXPECT_TRUE(WaitUntil([&] { return gSignalsSeen.load() >= i; }));
    }
    // Before release, the call must be blocked again, which shows it was resumed, or be finished
    // already.
    EXPECT_TRUE(WaitUntil(blockedOrDone));
    release();
    EXPECT_EQ(std::future_status::ready, result.wait_for(testing::kGenerousBound));
    return result.get();
  }

  struct sigaction previous_ {};
  int pair_[2] = {-1, -1};
};

TEST_F(TIdInterruptTest, ReceiveIsResumedAfterASignal) {
  char byte = 0;
  const TIdSysResult received = InterruptTwice([&] { return SysRecv(pair_[0], &byte, 1, 0); },
                                               [&] { ASSERT_EQ(1, write(pair_[1], "x", 1)); });
  EXPECT_FALSE(received.Failed()) << "errno " << received.Error;
  EXPECT_EQ(1, received.Value);
  EXPECT_EQ('x', byte);
}

TEST_F(TIdInterruptTest, UnlimitedWaitIsResumedAfterASignal) {
  pollfd fd{pair_[0], POLLIN, 0};
  const TIdSysResult waited = InterruptTwice([&] { return SysPoll(&fd, 1, -1); },
                                             [&] { ASSERT_EQ(1, write(pair_[1], "x", 1)); });
  EXPECT_FALSE(waited.Failed()) << "errno " << waited.Error;
  EXPECT_EQ(1, waited.Value);
  EXPECT_NE(0, fd.revents & POLLIN);
}

// The loop stops once accept returns, so only one signal is sent and counted, and the result keeps
// EINTR.
TEST_F(TIdInterruptTest, AcceptGivesUpAfterASignal) {
  // A stopping server reaches its acceptors this way, as it may not shut down
  // a listening socket that another process holds too.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, listen(listener, 4));
  const TIdSysResult accepted =
      InterruptTwice([&] { return SysAccept(listener, nullptr, nullptr); }, [] {});
  EXPECT_TRUE(accepted.Failed());
  EXPECT_EQ(EINTR, accepted.Error);
  EXPECT_EQ(1, gSignalsSeen.load());
  close(listener);
}

}  // namespace
}  // namespace hopgate
