/*
 * Exercises TIdSocketHandle against real loopback sockets: opening, binding (including taken ports
 * and client port ranges), listening, accepting, waiting, receiving and closing. The fixture holds
 * a TIdStackUsage for each test, and Listen builds the common listener on a platform-chosen port
 * that a TLoopbackPeer then connects to. Accepts go through PollReadable on the listener and then
 * AcceptFrom with its OS descriptor, after which the tests check the names, read watch and error
 * code kept on the accepted handle. The later tests run threads blocked in accept or poll and end
 * those calls with a signal or with a close from another thread.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <vector>

#include "fakes/Signal.hpp"
#include "tcp/IdSocketHandle.hpp"
#include "tcp/LoopbackPeer.hpp"

namespace hopgate {
namespace {

using test::TLoopbackPeer;

// Upper limit on how long a test waits for a helper thread to finish after the close that should
// release it.
constexpr auto kBound = std::chrono::seconds(30);

bool IPv6Available() {
  // Holds its own stack usage for as long as the query to GStack runs.
  TIdStackUsage usage;
  return GStack().IPv6Available();
}

// A listening handle on the loopback address of a family, port 0.
std::unique_ptr<TIdSocketHandle> Listen(TIdIPVersion version = Id_IPv4) {
  // The port is left at 0, so BindLocal takes one the platform chooses and Port() reports it
  // afterwards; the backlog is 5.
  auto handle = std::make_unique<TIdSocketHandle>();
  handle->SetIPVersion(version);
  handle->SetIP(version == Id_IPv4 ? u"127.0.0.1" : u"::1");
  handle->OpenSocket();
  handle->BindLocal();
  handle->ListenOn(5);
  return handle;
}

class TIdSocketHandleTest : public ::testing::Test {
 protected:
  TIdStackUsage usage_;
};

// Runs each test once per family; the suffixes IPv4 and IPv6 come from the name generator in the
// instantiation below.
class TIdSocketHandleFamilyTest : public TIdSocketHandleTest,
                                  public ::testing::WithParamInterface<TIdIPVersion> {};

TEST_P(TIdSocketHandleFamilyTest, AcceptFillsBothNamesFromThePlatform) {
  if (GetParam() == Id_IPv6 && !IPv6Available()) {
    GTEST_SKIP() << "no IPv6";
  }
  auto listener = Listen(GetParam());
  EXPECT_NE(0, listener->Port());
  TLoopbackPeer peer(listener->Port(), GetParam() == Id_IPv6);
  ASSERT_TRUE(peer.Connected());
  // Reads the peer's own port; sin_port and sin6_port sit at the same offset, so casting to
  // sockaddr_in works for both families.
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  ASSERT_EQ(0, getsockname(peer.Fd(), reinterpret_cast<sockaddr*>(&local), &length));
  const uint16_t peerPort = ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port);

  TIdSocketHandle accepted;
  // Waits up to 30 s for the pending connection, so the accept that follows has one to take.
  ASSERT_TRUE(listener->PollReadable(30000));
  ASSERT_TRUE(accepted.AcceptFrom(listener->OsSocket()));
  EXPECT_TRUE(accepted.HasSocket());
  EXPECT_EQ(0, accepted.LastAcceptError());
  EXPECT_EQ(GetParam(), accepted.IPVersion());
  // The IPv6 loopback is expected back in full uncompressed form, not as the "::1" given to SetIP.
  const String loopback = GetParam() == Id_IPv4 ? u"127.0.0.1" : u"0:0:0:0:0:0:0:1";
  EXPECT_EQ(loopback, accepted.IP());
  EXPECT_EQ(listener->Port(), accepted.Port());
  EXPECT_EQ(loopback, accepted.RemoteIP());
  EXPECT_EQ(peerPort, accepted.RemotePort());
  // The accepted socket is the single entry of its read watch; the close below takes it out again.
  EXPECT_EQ(1, accepted.ReadWatch().ListCount());

  accepted.ShutSocket();
  EXPECT_FALSE(accepted.HasSocket());
  EXPECT_EQ(0, accepted.ReadWatch().ListCount());
  EXPECT_EQ(loopback, accepted.RemoteIP());  // addresses outlive the socket
  EXPECT_TRUE(peer.SeesClose());
}

INSTANTIATE_TEST_SUITE_P(Families, TIdSocketHandleFamilyTest, ::testing::Values(Id_IPv4, Id_IPv6),
                         [](const auto& info) { return info.param == Id_IPv4 ? "IPv4" : "IPv6"; });

// The failed bind raises EIdCouldNotBindSocket but leaves the opened socket on the handle.
TEST_F(TIdSocketHandleTest, BindingATakenPortFailsWithOneMessageAndKeepsTheSocket) {
  auto taken = Listen();
  TIdSocketHandle second;
  second.SetIP(u"127.0.0.1");
  second.SetPort(taken->Port());
  second.OpenSocket();
  try {
    second.BindLocal();
    FAIL() << "bound a port that is in use";
  } catch (const EIdCouldNotBindSocket& e) {
    EXPECT_EQ(u"Could not bind socket. Address and port are already in use.", e.Message());
  }
  EXPECT_TRUE(second.HasSocket());
}

// Three consecutive ports that are free right now, found by asking the
// platform for one and probing the next two.
bool FindFreeRange(TIdPort& first) {
  // Up to 50 attempts: each binds port 0 to learn a port the platform considers free, releases it,
  // then binds it and the next two explicitly; if none succeeds, false is returned and first is
  // untouched.
  for (int attempt = 0; attempt < 50; ++attempt) {
    TIdSocketHandle probe;
    probe.SetIP(u"127.0.0.1");
    probe.OpenSocket();
    probe.BindLocal();
    const TIdPort port = probe.Port();
    probe.ShutSocket();
    // Ports above 65533 are skipped because port + 2 would pass 65535; from 50000 the checks cover
    // 50000, 50001 and 50002.
    if (port > 65533) {
      continue;
    }
    bool free = true;
    for (int k = 0; k < 3 && free; ++k) {
      TIdSocketHandle check;
      check.SetIP(u"127.0.0.1");
      check.SetPort(static_cast<TIdPort>(port + k));
      check.OpenSocket();
      try {
        check.BindLocal();
      } catch (const EIdCouldNotBindSocket&) {
        free = false;
      }
    }
    if (free) {
      first = port;
      return true;
    }
  }
  return false;
}

// With low + 1 and high held by listeners, only low is free, so the ranged bind must end at low;
// once low is held as well, the whole range fails with EIdCanNotBindPortInRange and Port() still
// reports low, the last port tried going downwards.
TEST_F(TIdSocketHandleTest, PortRangeIsTriedFromTheTopDown) {
  TIdPort low = 0;
  ASSERT_TRUE(FindFreeRange(low));
  const auto high = static_cast<TIdPort>(low + 2);
  std::vector<std::unique_ptr<TIdSocketHandle>> holders;
  auto hold = [&](TIdPort port) {
    auto h = std::make_unique<TIdSocketHandle>();
    h->SetIP(u"127.0.0.1");
    h->SetPort(port);
    h->OpenSocket();
    h->BindLocal();
    h->ListenOn(1);
    holders.push_back(std::move(h));
  };
  hold(high);
  hold(static_cast<TIdPort>(low + 1));

  TIdSocketHandle ranged;
  ranged.SetIP(u"127.0.0.1");
  ranged.SetClientPortMin(low);
  ranged.SetClientPortMax(high);
  ranged.OpenSocket();
  ranged.BindLocal();
  EXPECT_EQ(low, ranged.Port());
  ranged.ShutSocket();

  hold(low);
  TIdSocketHandle full;
  full.SetIP(u"127.0.0.1");
  full.SetClientPortMin(low);
  full.SetClientPortMax(high);
  full.OpenSocket();
  try {
    full.BindLocal();
    FAIL() << "bound a port of a full range";
  } catch (const EIdCanNotBindPortInRange& e) {
    EXPECT_EQ(Format(u"Can not bind in port range (%d - %d)", low, high), e.Message());
  }
  EXPECT_EQ(low, full.Port());
}

// A minimum above the maximum is refused with EIdInvalidPortRange before any bind, so reading the
// local name afterwards still gives port 0.
TEST_F(TIdSocketHandleTest, InvertedRangeIsRefusedWithoutBinding) {
  TIdSocketHandle handle;
  handle.SetClientPortMin(6000);
  handle.SetClientPortMax(5000);
  handle.OpenSocket();
  try {
    handle.BindLocal();
    FAIL() << "no exception";
  } catch (const EIdInvalidPortRange& e) {
    EXPECT_EQ(u"Invalid Port Range (6000 - 5000)", e.Message());
  }
  handle.ReadLocalName();
  EXPECT_EQ(0, handle.Port());  // still unbound
}

// ShutSocket without a socket does nothing, and the family can change only while no socket is
// open; after the close, SetIPVersion(Id_IPv6) succeeds.
TEST_F(TIdSocketHandleTest, ClosingIsIdempotentAndIPVersionIsFixedWhileOpen) {
  TIdSocketHandle never;
  never.ShutSocket();
  never.ShutSocket();
  EXPECT_FALSE(never.HasSocket());

  TIdSocketHandle handle;
  handle.SetIPVersion(Id_IPv4);  // unchanged: always allowed
  auto listener = Listen();
  try {
    listener->SetIPVersion(Id_IPv6);
    FAIL() << "changed the family of a listening socket";
  } catch (const EIdCannotSetIPVersionWhenConnected& e) {
    EXPECT_EQ(u"Cannot change IPVersion when connected", e.Message());
  }
  listener->ShutSocket();
  listener->ShutSocket();
  listener->SetIPVersion(Id_IPv6);
  EXPECT_EQ(Id_IPv6, listener->IPVersion());
}

TEST_F(TIdSocketHandleTest, WaitsWithoutASocketRaiseAtOnce) {
  TIdSocketHandle handle;
  // Without a socket, WaitReadable raises EIdConnClosedGracefully for every timeout, including
  // negative ones and zero, while polling, receiving and sending raise EIdNotASocket instead.
  for (int timeout : {-1, -2, 0, 600000}) {
    EXPECT_THROW(handle.WaitReadable(timeout), EIdConnClosedGracefully) << timeout;
  }
  EXPECT_THROW(handle.PollReadable(600000), EIdNotASocket);
  TBytes bytes(10);
  EXPECT_THROW(handle.ReceiveBytes(bytes), EIdNotASocket);
  EXPECT_THROW(handle.SendBytes(bytes, 0, 10), EIdNotASocket);
}

// The remote name is read at accept time, but the local name only when first asked for; asked for
// after the close, IP() is empty and Port() is 0.
TEST_F(TIdSocketHandleTest, AnAcceptedLocalNameIsReadWhenFirstAskedWhileTheSocketIsOpen) {
  const struct {
    bool askBeforeClose;
    const char16_t* ip;
    bool port;
  } cases[] = {
      {true, u"127.0.0.1", true},  // read then, and kept after the close
      {false, u"", false},         // nobody asked while there was a socket
  };
  auto listener = Listen();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.askBeforeClose);
    TLoopbackPeer peer(listener->Port());
    ASSERT_TRUE(peer.Connected());
    ASSERT_TRUE(listener->PollReadable(30000));
    TIdSocketHandle accepted;
    ASSERT_TRUE(accepted.AcceptFrom(listener->OsSocket()));
    EXPECT_EQ(u"127.0.0.1", accepted.RemoteIP());
    if (c.askBeforeClose) {
      EXPECT_EQ(listener->Port(), accepted.Port());
    }
    accepted.ShutSocket();
    EXPECT_EQ(c.ip, accepted.IP());
    EXPECT_EQ(c.port ? listener->Port() : 0, accepted.Port());
    EXPECT_EQ(u"127.0.0.1", accepted.RemoteIP());
  }
}

// Installed with sa_flags zero, so no SA_RESTART: a SIGURG sent to a thread blocked in accept
// makes the call fail with EINTR instead of being ignored.
void IgnoreSignal(int) {}

TEST_F(TIdSocketHandleTest, ThreadsBlockedInAcceptShareTheConnectionsAndAClosingKeepsOtherHolders) {
  auto listener = Listen();
  // Two acceptors wait on one listening socket, each inside the descriptor's
  // use, as the server's acceptors do.
  auto acceptor = [&](std::promise<pid_t>& blocked, TIdSocketHandle& into) {
    return std::async(std::launch::async, [&] {
      // Each acceptor holds a TUse on the listener for the whole accept and publishes its thread
      // id before blocking, so WaitUntilBlockedInAccept is needed to know it has really entered
      // the call.
      TIdSocketHandle::TUse use(*listener);
      blocked.set_value(gettid());
      return into.AcceptFrom(listener->OsSocket());
    });
  };
  std::promise<pid_t> firstBlocked;
  std::promise<pid_t> secondBlocked;
  TIdSocketHandle first;
  TIdSocketHandle second;
  auto firstDone = acceptor(firstBlocked, first);
  auto secondDone = acceptor(secondBlocked, second);
  const pid_t firstTid = firstBlocked.get_future().get();
  const pid_t secondTid = secondBlocked.get_future().get();
  ASSERT_TRUE(test::WaitUntilBlockedInAccept(firstTid));
  ASSERT_TRUE(test::WaitUntilBlockedInAccept(secondTid));

  TLoopbackPeer peer(listener->Port());
  ASSERT_TRUE(peer.Connected());
  // Exactly one of them takes the connection; the other goes on waiting.
  ASSERT_TRUE(WaitUntil([&] {
    return firstDone.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
           secondDone.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  const bool firstTook = firstDone.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  auto& taker = firstTook ? firstDone : secondDone;
  auto& other = firstTook ? secondDone : firstDone;
  EXPECT_TRUE(taker.get());
  TIdSocketHandle& accepted = firstTook ? first : second;
  // The accepted descriptor is expected in blocking mode, with O_NONBLOCK clear.
  EXPECT_EQ(0, fcntl(accepted.OsSocket(), F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(test::WaitUntilBlockedInAccept(firstTook ? secondTid : firstTid));

  // Another process may hold the same listening socket (the service manager
  // keeps it for the next start): here a second descriptor of it.
  const int kept = fcntl(listener->OsSocket(), F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(kept, 0);
  // A stop reaches the accept still waiting by interrupting its thread, not
  // by shutting the socket down; the accept gives up at once.
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = &IgnoreSignal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(0, sigaction(SIGURG, &action, &previous));
  const pid_t waiting = firstTook ? secondTid : firstTid;
  // The signal is repeated every millisecond until the waiting accept returns, so the test does
  // not rely on one delivery landing inside the call.
  while (other.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    ASSERT_EQ(0, static_cast<int>(::syscall(SYS_tgkill, getpid(), waiting, SIGURG)));
  }
  EXPECT_FALSE(other.get());
  // The interrupted accept returns false and records kWSAEINTR as its last accept error.
  EXPECT_EQ(kWSAEINTR, (firstTook ? second : first).LastAcceptError());
  // Puts back whatever SIGURG handling was in place before the test.
  sigaction(SIGURG, &previous, nullptr);

  // Closed here, the socket still listens for the other holder, and a client
  // that comes meanwhile waits in its queue.
  listener->ShutSocket();
  EXPECT_FALSE(listener->HasSocket());
  TLoopbackPeer later(listener->Port());
  ASSERT_TRUE(later.Connected());
  TIdSocketHandle taken;
  EXPECT_TRUE(taken.AcceptFrom(kept));
  close(kept);
}

// TryReceiveBytes returns kNothingYet while no data is waiting, the byte count once data arrives,
// 0 after the peer closes, and raises EIdNotASocket once the handle is shut.
TEST_F(TIdSocketHandleTest, AReceiveWithoutWaitingTellsNothingYetFromDataAndClose) {
  auto listener = Listen();
  TLoopbackPeer peer(listener->Port());
  ASSERT_TRUE(peer.Connected());
  TIdSocketHandle accepted;
  ASSERT_TRUE(listener->PollReadable(30000));
  ASSERT_TRUE(accepted.AcceptFrom(listener->OsSocket()));

  uint8_t block[16];
  EXPECT_EQ(TIdSocketHandle::kNothingYet, accepted.TryReceiveBytes(block, sizeof block));
  ASSERT_TRUE(peer.Send("abc"));
  ASSERT_TRUE(accepted.WaitReadable(30000));
  ASSERT_EQ(3, accepted.TryReceiveBytes(block, sizeof block));
  EXPECT_EQ(0, std::memcmp(block, "abc", 3));
  peer.Close();
  ASSERT_TRUE(accepted.WaitReadable(30000));
  EXPECT_EQ(0, accepted.TryReceiveBytes(block, sizeof block));

  accepted.ShutSocket();
  EXPECT_THROW(accepted.TryReceiveBytes(block, sizeof block), EIdNotASocket);
}

// Accepting on a socket that was opened but never listened fails with kWSAEINVAL, and the handle
// gets no socket.
TEST_F(TIdSocketHandleTest, AFailedAcceptReportsItsErrorCode) {
  TIdSocketHandle notListening;
  notListening.OpenSocket();
  TIdSocketHandle accepted;
  EXPECT_FALSE(accepted.AcceptFrom(notListening.OsSocket()));
  EXPECT_EQ(kWSAEINVAL, accepted.LastAcceptError());
  EXPECT_FALSE(accepted.HasSocket());
}

// A thread blocked in an unlimited WaitReadable must be released within kBound by ShutSocket from
// the main thread, first for an accepted socket and then for the listener.
TEST_F(TIdSocketHandleTest, ClosingFromAnotherThreadWakesABlockedWait) {
  auto listener = Listen();
  TLoopbackPeer peer(listener->Port());
  ASSERT_TRUE(peer.Connected());
  TIdSocketHandle accepted;
  ASSERT_TRUE(accepted.AcceptFrom(listener->OsSocket()));

  std::promise<pid_t> waiting;
  auto blocked = std::async(std::launch::async, [&] {
    waiting.set_value(gettid());
    // No limit: only the close can end this wait.
    try {
      accepted.WaitReadable(-1);
    } catch (const EIdException&) {
    }
    TBytes bytes(16);
    try {
      return accepted.ReceiveBytes(bytes);
    } catch (const EIdSocketError& e) {
      // Errors come back negated so they cannot be mistaken for a positive byte count.
      return -e.ErrorCode();
    }
  });
  ASSERT_TRUE(test::WaitUntilBlockedInPoll(waiting.get_future().get()));
  accepted.ShutSocket();
  ASSERT_EQ(std::future_status::ready, blocked.wait_for(kBound));
  // Whatever the thread saw, it did not read from another connection.
  EXPECT_LE(blocked.get(), 0);
  EXPECT_TRUE(peer.SeesClose());

  // The same for a listening socket polled the way a listener does.
  std::promise<pid_t> polling;
  auto listenerPoll = std::async(std::launch::async, [&] {
    polling.set_value(gettid());
    try {
      // Polls in 250 ms slices, so the loop ends only when PollReadable returns true or raises
      // after the listener is shut.
      while (!listener->PollReadable(250)) {
      }
    } catch (const EIdException&) {
    }
  });
  ASSERT_TRUE(test::WaitUntilBlockedInPoll(polling.get_future().get()));
  listener->ShutSocket();
  EXPECT_EQ(std::future_status::ready, listenerPoll.wait_for(kBound));
}

}  // namespace
}  // namespace hopgate
