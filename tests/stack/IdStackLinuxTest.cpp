/*
 * Exercises the Linux socket stack reached through GBSDStack against real loopback sockets: TCP
 * connect, accept and data exchange, Winsock-style error codes and messages, socket lists and
 * their waits, datagrams with packet info, service names, name resolution and checksums. TSocket
 * owns each test descriptor, and Release hands it to a stack call that closes it, so nothing is
 * closed twice. Fixture helpers chain Listen, Connect and Accept into ConnectedPair. The
 * parameterised suite runs each case for IPv4 and IPv6, skipping IPv6 where the stack reports it
 * unavailable. Threaded cases wait until the worker thread is actually blocked before they act.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <utility>

#include "stack/IdStackLinux.hpp"
#include "stack/SocketTestSupport.hpp"

namespace hopgate {
namespace {

using testing::CurrentThreadId;
using testing::kGenerousBound;
using testing::ThreadIsBlocked;
using testing::WaitUntil;

// Upper bound in milliseconds on waits for something that should happen at once, so a broken stack
// fails the test instead of hanging it.
constexpr int kBoundMs = 30000;

// Closes a test's socket on every path.
class TSocket {
 public:
  explicit TSocket(int fd = -1) : fd_(fd) {}
  ~TSocket() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  // The moved-from object is left at -1, so only the new owner closes the descriptor.
  TSocket(TSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Swapping hands this object's old descriptor to other, which closes it when it is destroyed.
  TSocket& operator=(TSocket&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int Get() const { return fd_; }
  // Hands the socket to a call that closes it.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Loopback addresses in the text form the stack reports; IPv6 is written out in full groups rather
// than as "::1".
StringView LoopbackText(TIdIPVersion ipVersion) {
  return ipVersion == Id_IPv4 ? StringView(u"127.0.0.1") : StringView(u"0:0:0:0:0:0:0:1");
}

class TIdStackLinuxTest : public ::testing::Test {
 protected:
  TIdStackBSDBase& Stack() { return *GBSDStack(); }

  // Port 0 lets the system choose, and an empty ip binds the any address; the backlog is 15.
  TSocket Listen(TIdIPVersion ipVersion, const String& ip, TIdPort port = 0) {
    TSocket socket(Stack().SockCreate(kSockStream, kIPProtoIP, false, ipVersion));
    Stack().SockBind(socket.Get(), ip, port, ipVersion);
    Stack().SockListen(socket.Get(), 15);
    return socket;
  }

  TIdPort LocalPort(int socket) {
    String ip;
    TIdPort port = 0;
    TIdIPVersion ipVersion;
    Stack().SockLocalName(socket, ip, port, ipVersion);
    return port;
  }

  TSocket Connect(TIdIPVersion ipVersion, TIdPort port) {
    TSocket socket(Stack().SockCreate(kSockStream, kIPProtoIP, false, ipVersion));
    Stack().SockConnect(socket.Get(), String(LoopbackText(ipVersion)), port, ipVersion);
    return socket;
  }

  // Builds a one-socket list and returns whether it became readable within timeoutMs.
  bool WaitReadable(int socket, int timeoutMs = kBoundMs) {
    auto list = TIdSocketList::CreateSocketList();
    list->ListAdd(socket);
    return list->ListWaitReadable(timeoutMs);
  }

  // Waits for the listener to become readable first, so the accept cannot block forever; a timeout
  // is recorded as a failure, but the accept is still attempted.
  TSocket Accept(int listener, String& ip, TIdPort& port, TIdIPVersion& ipVersion) {
    EXPECT_TRUE(WaitReadable(listener));
    return TSocket(Stack().SockAccept(listener, ip, port, ipVersion));
  }

  TSocket Accept(int listener) {
    String ip;
    TIdPort port;
    TIdIPVersion ipVersion;
    return Accept(listener, ip, port, ipVersion);
  }

  // A connected pair: the accepted end first.
  std::pair<TSocket, TSocket> ConnectedPair(TIdIPVersion ipVersion) {
    // The listener is closed on return; the accepted connection and the client stay connected
    // without it.
    TSocket listener = Listen(ipVersion, String(LoopbackText(ipVersion)));
    TSocket client = Connect(ipVersion, LocalPort(listener.Get()));
    return {Accept(listener.Get()), std::move(client)};
  }

  // Makes the socket's close send a reset instead of an orderly end.
  void ResetOnClose(int socket) {
    // Linger on with a zero timeout makes close() send a reset and drop unsent data.
    const linger value{1, 0};
    Stack().SockSetOption(socket, SOL_SOCKET, SO_LINGER, &value, sizeof(value));
  }

  // Holds the text's bytes without a terminating zero.
  static TBytes Bytes(const char* text) { return TBytes(text, text + std::strlen(text)); }

  TIdStackUsage usage_;
};

class TIdStackLinuxSocketTest : public TIdStackLinuxTest,
                                public ::testing::WithParamInterface<TIdIPVersion> {
 protected:
  void SetUp() override {
    // Skipping from SetUp stops the test body from running.
    if (GetParam() == Id_IPv6 && !Stack().IPv6Available()) {
      GTEST_SKIP() << "no IPv6 on this machine";
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Families, TIdStackLinuxSocketTest, ::testing::Values(Id_IPv4, Id_IPv6),
                         [](const auto& info) { return info.param == Id_IPv4 ? "IPv4" : "IPv6"; });

TEST_P(TIdStackLinuxSocketTest, ExchangesBytesWithAnAcceptedPeer) {
  const TIdIPVersion version = GetParam();
  TSocket listener = Listen(version, String(LoopbackText(version)));
  String ip;
  TIdPort port = 0;
  TIdIPVersion ipVersion;
  Stack().SockLocalName(listener.Get(), ip, port, ipVersion);
  EXPECT_EQ(LoopbackText(version), ip);
  EXPECT_NE(0, port);
  EXPECT_EQ(version, ipVersion);

  TSocket client = Connect(version, port);
  String peerIP;
  TIdPort peerPort = 0;
  TIdIPVersion peerVersion;
  TSocket server = Accept(listener.Get(), peerIP, peerPort, peerVersion);
  ASSERT_NE(kInvalidSocket, server.Get());
  EXPECT_EQ(LoopbackText(version), peerIP);
  EXPECT_EQ(LocalPort(client.Get()), peerPort);
  EXPECT_EQ(version, peerVersion);
  Stack().SockPeerName(server.Get(), ip, port, ipVersion);
  EXPECT_EQ(peerIP, ip);
  EXPECT_EQ(peerPort, port);
  // Neither socket may leak into a child process.
  EXPECT_NE(0, fcntl(server.Get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_NE(0, fcntl(client.Get(), F_GETFD) & FD_CLOEXEC);

  const TBytes request = Bytes("GET / HTTP/1.0\r\n\r\n");
  // A count of -1 with start 4 sends from offset 4 to the end: the 18-byte request gives 14 sent
  // bytes.
  EXPECT_EQ(static_cast<int>(request.size()) - 4, Stack().SockSend(client.Get(), request, -1, 4));
  TBytes buffer(32768);
  ASSERT_TRUE(WaitReadable(server.Get()));
  const int received = Stack().SockReceive(server.Get(), buffer);
  EXPECT_EQ(TBytes(request.begin() + 4, request.end()),
            TBytes(buffer.begin(), buffer.begin() + received));

  // A count of 2 from start 0 sends both bytes of "ok".
  EXPECT_EQ(2, Stack().SockSend(server.Get(), Bytes("ok"), 2, 0));
  ASSERT_TRUE(WaitReadable(client.Get()));
  EXPECT_EQ(2, Stack().SockReceive(client.Get(), buffer));

  // An orderly close reads as 0 bytes, not as an error.
  Stack().SockDisconnect(client.Release());
  ASSERT_TRUE(WaitReadable(server.Get()));
  EXPECT_EQ(0, Stack().SockReceive(server.Get(), buffer));
}

TEST_P(TIdStackLinuxSocketTest, AListenerThatDropsNewConnectionsKeepsItsQueue) {
  const TIdIPVersion version = GetParam();
  TSocket listener = Listen(version, String(LoopbackText(version)));
  const TIdPort port = LocalPort(listener.Get());
  TSocket queued = Connect(version, port);
  // After this call the listener stops taking new handshakes, though connections queued earlier
  // stay queued.
  Stack().SockDropNewConnections(listener.Get());
  // A new client's handshake goes unanswered (it would try again a second
  // later); the one queued before is still there to be taken.
  TSocket late(Stack().SockCreate(kSockStream, kIPProtoIP, false, version));
  // Non-blocking, so the connect reports that it is in progress instead of waiting through
  // handshake retries.
  Stack().SockSetBlocking(late.Get(), false);
  try {
    Stack().SockConnect(late.Get(), String(LoopbackText(version)), port, version);
    FAIL() << "connected at once";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(kWSAEINPROGRESS, e.ErrorCode());
  }
  String ip;
  TIdPort peerPort = 0;
  TIdIPVersion peerVersion;
  TSocket taken = Accept(listener.Get(), ip, peerPort, peerVersion);
  EXPECT_EQ(LocalPort(queued.Get()), peerPort);
  // A zero result from poll means the late socket never became writable within 300 ms, so its
  // handshake was not completed.
  pollfd connected{late.Get(), POLLOUT, 0};
  EXPECT_EQ(0, poll(&connected, 1, 300)) << "the late handshake was answered";
  // With the queued connection taken, a zero-timeout wait finds nothing else to accept.
  EXPECT_FALSE(WaitReadable(listener.Get(), 0)) << "something else was queued";
}

TEST_P(TIdStackLinuxSocketTest, SecondListenerOnAPortFailsWithAddressInUse) {
  const TIdIPVersion version = GetParam();
  // The first listener holds the port on the any address; both a second any-address bind and a
  // loopback bind on that port must fail.
  TSocket first = Listen(version, u"");
  const TIdPort port = LocalPort(first.Get());
  const struct { String ip; } cases[] = {{u""}, {String(LoopbackText(version))}};
  for (const auto& c : cases) {
    TSocket second(Stack().SockCreate(kSockStream, kIPProtoIP, false, version));
    try {
      Stack().SockBind(second.Get(), c.ip, port, version);
      FAIL() << "a second listener bound port " << port;
    } catch (const EIdSocketError& e) {
      // 10048 is the code whose message, checked next, reads "Address already in use".
      EXPECT_EQ(10048, e.ErrorCode());
      EXPECT_EQ(u"Socket Error # 10048\r\nAddress already in use.", e.Message());
    }
  }
}

TEST_P(TIdStackLinuxSocketTest, ResetByPeerGives10054OnReceive) {
  auto [server, client] = ConnectedPair(GetParam());
  ResetOnClose(client.Get());
  // Release stops TSocket from closing the number a second time after SockClose.
  Stack().SockClose(client.Release());
  ASSERT_TRUE(WaitReadable(server.Get()));
  TBytes buffer(512);
  try {
    Stack().SockReceive(server.Get(), buffer);
    FAIL() << "a reset connection read without error";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(10054, e.ErrorCode());
    EXPECT_EQ(u"Socket Error # 10054\r\nConnection reset by peer.", e.Message());
  }
}

// Sending after a reset must raise, never signal the process: without
// MSG_NOSIGNAL the second send would end the test program with SIGPIPE.
TEST_P(TIdStackLinuxSocketTest, ResetByPeerRaisesOnSendWithoutSignal) {
  auto [server, client] = ConnectedPair(GetParam());
  ResetOnClose(client.Get());
  Stack().SockClose(client.Release());
  ASSERT_TRUE(WaitReadable(server.Get()));
  const TBytes data = Bytes("HTTP/1.1 302 Moved Temporarily\r\n\r\n");
  int codes[2] = {0, 0};
  // Two sends in a row: the first reports the reset as 10054, and the second reports 10058.
  for (int& code : codes) {
    try {
      Stack().SockSend(server.Get(), data, -1, 0);
    } catch (const EIdSocketError& e) {
      code = e.ErrorCode();
    }
  }
  EXPECT_EQ(10054, codes[0]);
  EXPECT_EQ(10058, codes[1]);
}

// The listener of a restarted server binds while the previous one's
// connections are still closing (TIME_WAIT after the server hung up first).
TEST_P(TIdStackLinuxSocketTest, ListenerRebindsWhileOldConnectionsClose) {
  const TIdIPVersion version = GetParam();
  TSocket listener = Listen(version, u"");
  const TIdPort port = LocalPort(listener.Get());
  TSocket client = Connect(version, port);
  TSocket server = Accept(listener.Get());
  // The server disconnects first, so its side of the connection is the one left in TIME_WAIT.
  Stack().SockDisconnect(server.Release());
  TBytes buffer(16);
  ASSERT_TRUE(WaitReadable(client.Get()));
  // The client reads 0 bytes, the orderly end.
  EXPECT_EQ(0, Stack().SockReceive(client.Get(), buffer));
  Stack().SockDisconnect(client.Release());
  Stack().SockDisconnect(listener.Release());

  // Rebinding the same port must succeed even though the old connection is still closing.
  TSocket restarted = Listen(version, u"", port);
  EXPECT_EQ(port, LocalPort(restarted.Get()));
}

// On Linux a thread blocked on a socket stays blocked when another thread
// merely closes it; disconnecting must wake it.
TEST_P(TIdStackLinuxSocketTest, DisconnectWakesABlockedReceiver) {
  auto [server, client] = ConnectedPair(GetParam());
  std::atomic<pid_t> threadId{0};
  // The descriptor number is copied into the lambda so the thread reads the socket itself, not the
  // TSocket object.
  auto received = std::async(std::launch::async, [&, socket = server.Get()] {
    // The thread id is published before blocking so that the main thread can see when the receive
    // is actually waiting.
    threadId = CurrentThreadId();
    TBytes buffer(64);
    try {
      return Stack().SockReceive(socket, buffer);
    } catch (const EIdSocketError& e) {
      // Errors come back negated so that they cannot be mistaken for the 0 of an orderly end.
      return -e.ErrorCode();
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return threadId != 0 && ThreadIsBlocked(threadId); }));
  // The disconnect goes through a second descriptor of the same socket: its
  // shutdown is what must wake the reader, and closing a descriptor number
  // that another thread is reading is a race of its own, not the subject here.
  Stack().SockDisconnect(dup(server.Get()));
  const bool woke = received.wait_for(kGenerousBound) == std::future_status::ready;
  if (!woke) {
    Stack().SockDisconnect(client.Release());  // end the wait, so the test fails instead of hanging
  }
  ASSERT_TRUE(woke);
  // A woken reader sees 0 bytes, an orderly end, not an error.
  EXPECT_EQ(0, received.get());
}

TEST_P(TIdStackLinuxSocketTest, DisconnectWakesAWaitingListener) {
  const TIdIPVersion version = GetParam();
  TSocket listener = Listen(version, String(LoopbackText(version)));
  // Keeps the socket reachable for ending the wait should the test fail.
  TSocket keeper(dup(listener.Get()));
  std::atomic<pid_t> threadId{0};
  auto waited = std::async(std::launch::async, [&, socket = listener.Get()] {
    threadId = CurrentThreadId();
    auto list = TIdSocketList::CreateSocketList();
    list->ListAdd(socket);
    try {
      // A timeout of -2 waits without limit.
      return list->ListWaitReadable(-2);
    } catch (const EIdSocketError&) {
      // An error raised by the woken wait also counts as woken.
      return true;
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return threadId != 0 && ThreadIsBlocked(threadId); }));
  // Disconnecting the listener's own number must end the wait; keeper's duplicate keeps the socket
  // alive in the meantime.
  Stack().SockDisconnect(listener.Release());
  const bool woke = waited.wait_for(kGenerousBound) == std::future_status::ready;
  if (!woke) {
    ::shutdown(keeper.Get(), SHUT_RDWR);  // so that the test fails instead of hanging
  }
  ASSERT_TRUE(woke);
  EXPECT_TRUE(waited.get());
}

TEST_F(TIdStackLinuxTest, AnyAddressBindingsOfBothFamiliesShareAPort) {
  if (!Stack().IPv6Available()) {
    GTEST_SKIP() << "no IPv6 on this machine";
  }
  TSocket ipv4 = Listen(Id_IPv4, u"");
  const TIdPort port = LocalPort(ipv4.Get());
  // The IPv6 any-address listener binds the same port as the IPv4 one.
  TSocket ipv6 = Listen(Id_IPv6, u"", port);
  EXPECT_EQ(port, LocalPort(ipv6.Get()));
  // V6ONLY is set on the IPv6 socket, which is why the two bindings do not conflict.
  EXPECT_EQ(1, Stack().SockGetIntOption(ipv6.Get(), IPPROTO_IPV6, IPV6_V6ONLY));

  // Each family's clients reach their own binding.
  TSocket client = Connect(Id_IPv4, port);
  String ip;
  TIdPort peerPort;
  TIdIPVersion version;
  TSocket accepted = Accept(ipv4.Get(), ip, peerPort, version);
  EXPECT_EQ(u"127.0.0.1", ip);
  EXPECT_EQ(Id_IPv4, version);
}

TEST_F(TIdStackLinuxTest, SendOfNothingMakesNoPlatformCall) {
  const TBytes data = Bytes("abc");
  const struct {
    int count;
    int start;
  } cases[] = {{0, 0}, {-1, 3}, {5, 3}, {-1, 10}};
  // The socket is not one: a platform call would raise.
  for (const auto& c : cases) {
    EXPECT_EQ(0, Stack().SockSend(kInvalidSocket, data, c.count, c.start))
        << c.count << " from " << c.start;
  }
  EXPECT_EQ(0, Stack().SockSend(kInvalidSocket, TBytes{}, -1, 0));
}

TEST_F(TIdStackLinuxTest, MisusedBuffersRaiseInsteadOfLookingLikeAClose) {
  auto [server, client] = ConnectedPair(Id_IPv4);
  TBytes empty;
  try {
    // An empty buffer would read 0 bytes, which looks like an orderly close, so the call raises
    // 10022 instead.
    Stack().SockReceive(server.Get(), empty);
    FAIL() << "an empty buffer was read into";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(10022, e.ErrorCode());
  }
  // A negative start raises rather than sending anything.
  EXPECT_THROW(Stack().SockSend(server.Get(), Bytes("abc"), 1, -1), EIdSocketError);
}

TEST_F(TIdStackLinuxTest, FailedAcceptReturnsNoSocketWithoutRaising) {
  TSocket notListening(Stack().SockCreate(kSockStream, kIPProtoIP, false, Id_IPv4));
  String ip = u"unchanged";
  TIdPort port = 7;
  TIdIPVersion version = Id_IPv6;
  // The accept fails without raising; the error is left for LastSocketError to report as 10022.
  EXPECT_EQ(kInvalidSocket, Stack().SockAccept(notListening.Get(), ip, port, version));
  EXPECT_EQ(10022, Stack().LastSocketError());
  // The accept that takes no IP version also returns kInvalidSocket for an invalid socket.
  EXPECT_EQ(kInvalidSocket, Stack().Accept(kInvalidSocket, ip, port));
}

TEST_F(TIdStackLinuxTest, ClosedSocketsRaiseNotASocketOrBadFile) {
  TSocket socket(Stack().SockCreate(kSockStream, kIPProtoIP, false, Id_IPv4));
  // Released first, so that SockClose is the only close of this number.
  const int fd = socket.Release();
  Stack().SockClose(fd);
  TBytes buffer(8);
  try {
    Stack().SockReceive(fd, buffer);
    FAIL() << "a closed socket was read";
  } catch (const EIdSocketError& e) {
    // Reading the closed number raises 10009.
    EXPECT_EQ(10009, e.ErrorCode());
  }
  auto list = TIdSocketList::CreateSocketList();
  list->ListAdd(fd);
  // Waiting on a closed number raises the not-a-socket error, not a general socket error.
  EXPECT_THROW(list->ListWaitReadable(0), EIdNotASocket);
}

TEST_F(TIdStackLinuxTest, WouldBlockIsOnlyAFailure) {
  auto [server, client] = ConnectedPair(Id_IPv4);
  Stack().SockSetBlocking(server.Get(), false);
  char byte;
  // Nothing has been sent, so the raw receive on the non-blocking socket returns -1.
  const int result = Stack().SockRecvRaw(server.Get(), &byte, 1, 0);
  EXPECT_EQ(-1, result);
  EXPECT_TRUE(Stack().IsWouldBlock(result));
  // A byte count is not "would block", even though it is not zero.
  EXPECT_FALSE(Stack().IsWouldBlock(5));
  EXPECT_FALSE(Stack().IsWouldBlock(0));
  // With a stored error other than would-block, IsWouldBlock(-1) raises instead of returning
  // false.
  Stack().SetLastSocketError(10054);
  EXPECT_THROW(Stack().IsWouldBlock(-1), EIdSocketError);
}

// --- Socket lists ---------------------------------------------------------------------

TEST_F(TIdStackLinuxTest, ListRefusesA65thSocketAndKeepsIts64) {
  auto list = TIdSocketList::CreateSocketList();
  for (int i = 0; i < 64; ++i) {
    // The numbers 100 to 163 need not be open sockets: ListAdd records them without a platform
    // call.
    list->ListAdd(100 + i);
  }
  try {
    list->ListAdd(999);
    FAIL() << "a 65th socket was added";
  } catch (const EIdStackSetSizeExceeded& e) {
    EXPECT_EQ(u"Set Size Exceeded.", e.Message());
  }
  EXPECT_EQ(64, list->ListCount());
  // The last entry is 100 + 63 = 163, so the refused 65th add left the list unchanged.
  EXPECT_EQ(163, list->ListItem(63));
  EXPECT_FALSE(list->ListContains(999));
  // Indexes outside 0 to 63, on either side, raise the same set-size exception.
  EXPECT_THROW(list->ListItem(64), EIdStackSetSizeExceeded);
  EXPECT_THROW(list->ListItem(-1), EIdStackSetSizeExceeded);
}

TEST_F(TIdStackLinuxTest, ListRemovalMovesTheLastEntryIntoTheGap) {
  auto list = TIdSocketList::CreateSocketList();
  for (int socket : {11, 12, 13}) {
    list->ListAdd(socket);
  }
  list->ListRemove(42);  // absent: nothing changes
  // Removing 11 from [11, 12, 13] moves the last entry, 13, into its gap and gives [13, 12], so
  // order is not kept.
  list->ListRemove(11);
  ASSERT_EQ(2, list->ListCount());
  EXPECT_EQ(13, list->ListItem(0));
  EXPECT_EQ(12, list->ListItem(1));
  // The clone is separate: clearing the list leaves the clone's two entries in place.
  auto clone = list->ListClone();
  list->ListClear();
  EXPECT_EQ(0, list->ListCount());
  EXPECT_EQ(2, clone->ListCount());
  EXPECT_TRUE(clone->ListContains(12));
}

TEST_F(TIdStackLinuxTest, ListWaitsReportReadableSockets) {
  auto [quietServer, quietClient] = ConnectedPair(Id_IPv4);
  auto [busyServer, busyClient] = ConnectedPair(Id_IPv4);
  auto list = TIdSocketList::CreateSocketList();
  list->ListAdd(quietServer.Get());
  list->ListAdd(busyServer.Get());
  // A zero timeout checks once and returns at once; no data has been sent yet.
  EXPECT_FALSE(list->ListWaitReadable(0));

  Stack().SockSend(busyClient.Get(), Bytes("x"), -1, 0);
  std::unique_ptr<TIdSocketList> ready;
  // Fills ready with only the readable sockets and leaves list itself with both.
  ASSERT_TRUE(list->ListWaitReadableInto(ready, kBoundMs));
  ASSERT_NE(nullptr, ready);
  EXPECT_EQ(1, ready->ListCount());
  EXPECT_EQ(busyServer.Get(), ready->ListItem(0));
  EXPECT_EQ(2, list->ListCount());

  auto writable = TIdSocketList::CreateSocketList();
  writable->ListAdd(quietClient.Get());
  auto readable = list->ListClone();
  // Narrows each list in place to its ready sockets; the third list is passed as nullptr. The
  // unread byte keeps busyServer readable, and quietClient is writable.
  EXPECT_TRUE(TIdSocketList::ListsSelect(readable.get(), writable.get(), nullptr, kBoundMs));
  EXPECT_EQ(1, readable->ListCount());
  EXPECT_EQ(1, writable->ListCount());
}

TEST_F(TIdStackLinuxTest, EmptyListRaisesInsteadOfWaitingForever) {
  auto list = TIdSocketList::CreateSocketList();
  try {
    // Waiting on an empty list with no time limit would never return, so it raises 10022 instead.
    list->ListWaitReadable(-2);
    FAIL() << "an empty list was waited on";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(10022, e.ErrorCode());
  }
}

TEST_F(TIdStackLinuxTest, UnlimitedWaitReturnsWhenDataArrives) {
  auto [server, client] = ConnectedPair(Id_IPv4);
  std::atomic<pid_t> threadId{0};
  auto waited = std::async(std::launch::async, [&, socket = server.Get()] {
    threadId = CurrentThreadId();
    auto list = TIdSocketList::CreateSocketList();
    list->ListAdd(socket);
    return list->ListWaitReadable(-2);
  });
  ASSERT_TRUE(WaitUntil([&] { return threadId != 0 && ThreadIsBlocked(threadId); }));
  Stack().SockSend(client.Get(), Bytes("x"), -1, 0);
  ASSERT_EQ(std::future_status::ready, waited.wait_for(kGenerousBound));
  EXPECT_TRUE(waited.get());
}

// A thread-per-connection server passes descriptor 1024 sooner or later; the
// waits must work there (a select() based wait writes past its set).
TEST_F(TIdStackLinuxTest, WaitWorksOnDescriptorsAbove1024) {
  constexpr int kHigh = 1500;
  rlimit limit{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  // The test is skipped when the hard limit forbids descriptor 1500.
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= kHigh) {
    GTEST_SKIP() << "the descriptor limit is too low";
  }
  // Sets the soft limit to 1501 so that descriptor number 1500 falls within it.
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur <= kHigh) {
    rlimit raised = limit;
    raised.rlim_cur = kHigh + 1;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
  }
  auto [server, client] = ConnectedPair(Id_IPv4);
  // Places a second descriptor of the same socket at 1500; high closes it at the end.
  ASSERT_EQ(kHigh, dup2(server.Get(), kHigh));
  TSocket high(kHigh);
  // dup2 does not carry close-on-exec over to the new number, so it is set again here.
  ASSERT_NE(-1, fcntl(kHigh, F_SETFD, FD_CLOEXEC));

  auto list = TIdSocketList::CreateSocketList();
  list->ListAdd(kHigh);
  EXPECT_FALSE(list->ListWaitReadable(0));
  Stack().SockSend(client.Get(), Bytes("hello"), -1, 0);
  std::unique_ptr<TIdSocketList> ready;
  ASSERT_TRUE(list->ListWaitReadableInto(ready, kBoundMs));
  EXPECT_EQ(kHigh, ready->ListItem(0));
  TBytes buffer(16);
  // The 5 bytes of "hello" arrive through the high descriptor.
  EXPECT_EQ(5, Stack().SockReceive(kHigh, buffer));
}

// --- Datagrams, options, names --------------------------------------------------------

TEST_F(TIdStackLinuxTest, DatagramsCarryTheirSenderAndDestination) {
  TSocket receiver(Stack().SockCreate(kSockDgram, kIPProtoUDP, false, Id_IPv4));
  Stack().SockBind(receiver.Get(), u"127.0.0.1", 0, Id_IPv4);
  // IP_PKTINFO lets SockReceiveMsg report the destination address and interface of each datagram.
  Stack().SockSetIntOption(receiver.Get(), IPPROTO_IP, IP_PKTINFO, 1);
  const TIdPort port = LocalPort(receiver.Get());
  TSocket sender(Stack().SockCreate(kSockDgram, kIPProtoUDP, false, Id_IPv4));
  Stack().SockBind(sender.Get(), u"127.0.0.1", 0, Id_IPv4);

  Stack().SockSendTo(sender.Get(), Bytes("ping"), -1, 0, u"127.0.0.1", port, Id_IPv4);
  ASSERT_TRUE(WaitReadable(receiver.Get()));
  TBytes buffer(64);
  String ip;
  TIdPort from = 0;
  TIdIPVersion version;
  // The 4 bytes of "ping" arrive, with the sender's loopback address and port.
  EXPECT_EQ(4, Stack().SockReceiveFrom(receiver.Get(), buffer, ip, from, version));
  EXPECT_EQ(u"127.0.0.1", ip);
  EXPECT_EQ(LocalPort(sender.Get()), from);

  Stack().SockSendTo(sender.Get(), Bytes("pong!"), -1, 0, u"127.0.0.1", port, Id_IPv4);
  ASSERT_TRUE(WaitReadable(receiver.Get()));
  TIdStack::TIdPacketInfo info;
  EXPECT_EQ(5, Stack().SockReceiveMsg(receiver.Get(), buffer, info));
  EXPECT_EQ(u"127.0.0.1", info.SourceIP);
  EXPECT_EQ(LocalPort(sender.Get()), info.SourcePort);
  EXPECT_EQ(u"127.0.0.1", info.DestIP);
  // The destination interface index is non-zero.
  EXPECT_NE(0u, info.DestIF);

  // Only a multicast group can be joined.
  try {
    // Joining a unicast address as a group raises 10022.
    Stack().SockJoinGroup(receiver.Get(), u"192.0.2.1", u"", Id_IPv4);
    FAIL() << "a unicast address was joined";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(10022, e.ErrorCode());
  }
}

TEST_F(TIdStackLinuxTest, ServiceNamesAndNumbers) {
  EXPECT_EQ(8080, Stack().ServiceToPort(u"8080"));
  // Spaces around a number are trimmed before it is read.
  EXPECT_EQ(21, Stack().ServiceToPort(u" 21 "));
  const struct {
    StringView text;
  } invalid[] = {{u"no-such-service-here"}, {u"70000"}, {u"-1"}, {u""}};
  for (const auto& c : invalid) {
    try {
      Stack().ServiceToPort(String(c.text));
      FAIL() << ToUtf8(c.text) << " was taken for a service";
    } catch (const EIdInvalidServiceName& e) {
      EXPECT_EQ(String(c.text) + u" is not a valid service.", e.Message());
    }
  }
}

TEST_F(TIdStackLinuxTest, NumericNamesResolveWithoutALookup) {
  EXPECT_EQ(u"127.0.0.1", Stack().ResolveName(u"127.0.0.1", Id_IPv4));
  // "::1" comes back in the full, uncompressed form the stack uses.
  EXPECT_EQ(u"0:0:0:0:0:0:0:1", Stack().ResolveName(u"::1", Id_IPv6));
  // The local host name is non-empty.
  EXPECT_FALSE(Stack().LocalHostName().empty());
}

TEST_F(TIdStackLinuxTest, StoredChecksumMakesThePacketCheckToZero) {
  TBytes packet = {8, 0, 0xAA, 0xBB, 0x12, 0x34, 0, 1, 'd', 'a', 't'};
  // Writes the checksum at offset 2, so that summing the whole packet, checksum included, gives 0.
  Stack().StoreChecksum(kInvalidSocket, u"127.0.0.1", 0, packet, 2, Id_IPv4);
  EXPECT_EQ(0, Stack().Checksum16(packet));
  // At offset 10 of the 11-byte packet, the 2-byte checksum would run past the end, so the call
  // raises.
  EXPECT_THROW(Stack().StoreChecksum(kInvalidSocket, u"127.0.0.1", 0, packet, 10, Id_IPv4),
               EIdSocketError);

  if (Stack().IPv6Available()) {
    TBytes echo = {128, 0, 0, 0, 0, 1, 0, 1};
    Stack().StoreChecksum(kInvalidSocket, u"::1", 0, echo, 2, Id_IPv6);
    // For IPv6 the stored checksum also covers a 40-byte pseudo-header, so the test builds that
    // header, appends the packet and expects the total to check to zero.
    TBytes pseudo(40, 0);
    pseudo[15] = 1;  // source ::1, chosen by routing towards ::1
    pseudo[31] = 1;  // destination ::1
    // The packet's 8-byte length goes in the last byte of the pseudo-header's length field.
    pseudo[35] = static_cast<uint8_t>(echo.size());
    pseudo[39] = 58;
    for (uint8_t byte : echo) {
      pseudo.push_back(byte);
    }
    EXPECT_EQ(0, Stack().Checksum16(pseudo));
  }
}

}  // namespace
}  // namespace hopgate
