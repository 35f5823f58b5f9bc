/*
 * Tests that DescribeHandedSocket sorts a descriptor handed to the program into one of several
 * kinds, from not open through to a TCP listener, each with a reason text and, for TCP sockets,
 * the bound IP, port and IP version. Small helpers build one descriptor of each kind, and the
 * table-driven case checks every field and that the descriptor's file status flags are left
 * unchanged. A second case hands over a non-blocking listener, makes it blocking through
 * GBSDStack, and accepts an already queued client through GStack.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "stack/IdHandedSocket.hpp"
#include "stack/IdStackBSDBase.hpp"

namespace hopgate {
namespace {

// A descriptor a case made and closes when it is done.
class TDescriptor {
 public:
  // The default of -1 marks a number this object must not close.
  explicit TDescriptor(int fd = -1) : fd_(fd) {}
  ~TDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  // Copying is deleted so that each descriptor is closed by exactly one owner.
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// A socket of the family bound to its loopback address on a port the system
// picks, or -1 when the family has no loopback here.
int BoundToLoopback(int family, int type) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  // The zeroed storage leaves the port at 0, so bind lets the system choose one.
  sockaddr_storage address{};
  socklen_t length;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    length = sizeof *v6;
  }
  // A failed bind, for example where the machine has no IPv6 loopback, closes the socket and
  // reports -1 like a failed socket().
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Passes -1 through unchanged, so that Listening(BoundToLoopback(...)) still reports a failed
// build; the backlog is 4.
int Listening(int fd) {
  if (fd >= 0) {
    ::listen(fd, 4);
  }
  return fd;
}

// The port the system gave a bound socket.
TIdPort BoundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // Reads the port from whichever address family getsockname filled in, converting it from network
  // order.
  return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// Keeps the write end in others so the pipe stays whole while it is described; the caller closes
// those ends once all cases are done.
int PipeReadEnd(std::vector<int>& others) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return -1;
  }
  others.push_back(ends[1]);
  return ends[0];
}

// A number that no descriptor has: one that was open a moment ago.
int ClosedNumber() {
  // The number stays free only until something else opens a descriptor, so it is used at once.
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  return fd;
}

class TIdHandedSocketTest : public ::testing::Test {
 protected:
  TIdStackUsage usage_;
};

TEST_F(TIdHandedSocketTest, OnlyAListeningTcpSocketCanBeServedOn) {
  std::vector<int> others;
  const struct {
    const char* what;
    std::function<int()> make;
    TIdHandedSocketKind kind;
    TIdIPVersion ipVersion;
    const char16_t* ip;   // null: none reported
    const char16_t* why;  // "{port}" stands for the bound port
  } cases[] = {
      {"a pipe", [&] { return PipeReadEnd(others); }, hsNotSocket, Id_IPv4, nullptr, u"a pipe"},
      {"a device", [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }, hsNotSocket, Id_IPv4,
       nullptr, u"a character device"},
      {"a closed number", [] { return ClosedNumber(); }, hsNotOpen, Id_IPv4, nullptr,
       u"not an open descriptor"},
      {"a negative number", [] { return -1; }, hsNotOpen, Id_IPv4, nullptr,
       u"not an open descriptor"},
      {"a UDP socket", [] { return BoundToLoopback(AF_INET, SOCK_DGRAM); }, hsNotStream, Id_IPv4,
       nullptr, u"a UDP socket"},
      {"a unix datagram socket", [] { return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); },
       hsNotStream, Id_IPv4, nullptr, u"a unix datagram socket"},
      {"a unix stream socket", [] { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); },
       hsNotTcp, Id_IPv4, nullptr, u"a unix stream socket"},
      {"a listening unix stream socket",
       [] {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(sa_family_t));  // autobind
         return Listening(fd);
       },
       hsNotTcp, Id_IPv4, nullptr, u"a unix stream socket"},
      {"a TCP socket that is not listening", [] { return BoundToLoopback(AF_INET, SOCK_STREAM); },
       hsNotListening, Id_IPv4, u"127.0.0.1",
       u"a TCP socket on 127.0.0.1:{port} that is not listening"},
      {"an IPv4 listener", [] { return Listening(BoundToLoopback(AF_INET, SOCK_STREAM)); },
       hsListening, Id_IPv4, u"127.0.0.1", u"a TCP listener on 127.0.0.1:{port}"},
      {"an IPv6 listener", [] { return Listening(BoundToLoopback(AF_INET6, SOCK_STREAM)); },
       hsListening, Id_IPv6, u"0:0:0:0:0:0:0:1", u"a TCP listener on [0:0:0:0:0:0:0:1]:{port}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int made = c.make();
    // A negative number where the case expects an open descriptor means the build failed; only the
    // IPv6 listener may be skipped for that reason.
    if (made < 0 && c.kind != hsNotOpen) {
      // Only the IPv6 loopback may be missing on a machine.
      ASSERT_EQ(Id_IPv6, c.ipVersion) << "could not make the descriptor";
      std::printf("[  SKIPPED ] %s: no IPv6 loopback here\n", c.what);
      continue;
    }
    // The hsNotOpen numbers belong to nobody, being either closed or -1, so they get an owner of
    // -1 and are never closed here.
    TDescriptor fd(made >= 0 && c.kind != hsNotOpen ? made : -1);
    const int flagsBefore = made >= 0 ? ::fcntl(made, F_GETFL) : -1;

    const TIdHandedSocket described = DescribeHandedSocket(made);

    EXPECT_EQ(c.kind, described.Kind);
    String why = c.why;
    const size_t at = why.find(u"{port}");
    if (at != String::npos) {
      const TIdPort port = BoundPort(made);
      ASSERT_NE(0, port);
      why.replace(at, 6, IntToStr(port));
      EXPECT_EQ(port, described.Port);
    } else {
      // Cases without the placeholder, which have no bound port, expect Port to be 0.
      EXPECT_EQ(0, described.Port);
    }
    EXPECT_EQ(why, described.Why);
    // A null ip in the table stands for an empty IP in the result.
    EXPECT_EQ(c.ip != nullptr ? String(c.ip) : String(), described.IP);
    EXPECT_EQ(c.ipVersion, described.IPVersion);
    if (c.kind != hsNotOpen) {
      EXPECT_EQ(flagsBefore, ::fcntl(made, F_GETFL)) << "the descriptor is left as it was";
    }
  }
  for (int fd : others) {
    ::close(fd);
  }
}

// A listener handed over non-blocking becomes blocking again through the
// stack, so that a server can wait in accept().
TEST_F(TIdHandedSocketTest, AHandedNonBlockingListenerCanBeMadeBlocking) {
  TDescriptor listener(Listening(BoundToLoopback(AF_INET, SOCK_STREAM)));
  ASSERT_GE(listener.Get(), 0);
  // Sets O_NONBLOCK, then checks that the listener is still classed as listening.
  ASSERT_EQ(0, ::fcntl(listener.Get(), F_SETFL, ::fcntl(listener.Get(), F_GETFL) | O_NONBLOCK));
  ASSERT_EQ(hsListening, DescribeHandedSocket(listener.Get()).Kind);

  GBSDStack()->SockSetBlocking(listener.Get(), true);
  EXPECT_EQ(0, ::fcntl(listener.Get(), F_GETFL) & O_NONBLOCK);

  // A client that is already queued is taken by a blocking accept.
  TDescriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(BoundPort(listener.Get()));
  // The connect finishes into the listen queue before accept is called, so the blocking accept
  // returns at once instead of waiting.
  ASSERT_EQ(0, ::connect(client.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address));
  String ip;
  TIdPort port = 0;
  TIdIPVersion ipVersion = Id_IPv6;
  TDescriptor accepted(GStack().SockAccept(listener.Get(), ip, port, ipVersion));
  EXPECT_GE(accepted.Get(), 0);
  EXPECT_EQ(u"127.0.0.1", ip);
  // The reported peer port is the client's own local port.
  EXPECT_EQ(BoundPort(client.Get()), port);
}

}  // namespace
}  // namespace hopgate
