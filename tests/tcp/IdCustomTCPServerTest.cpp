#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes/Signal.hpp"
#include "platform/Thread.hpp"
#include "tcp/IdCustomTCPServer.hpp"
#include "tcp/IdSchedulerOfThreadDefault.hpp"
#include "tcp/IdServerIOHandlerStack.hpp"
#include "tcp/LoopbackPeer.hpp"
#include "tcp/ServerTestSupport.hpp"

namespace hopgate {
namespace {

using test::BackToTaskCount;
using test::BaselineTaskCount;
using test::BindLoopback;
using test::TaskCount;
using test::ThreadsBlockedInAccept;
using test::TLoopbackPeer;

constexpr auto kBound = std::chrono::seconds(30);

// The descriptors open now (the one that lists them included).
int OpenDescriptorCount() {
  return testing::CountProcEntries("/proc/self/fd");
}

// A one-shot gate that handler threads wait at (bounded).
class TGate {
 public:
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

class TIdCustomTCPServerTest : public ::testing::Test {
 protected:
  void SetUp() override { baselineTasks_ = BaselineTaskCount(); }

  // A server on one IPv4 loopback binding with a port the platform chooses.
  std::unique_ptr<TIdCustomTCPServer> LoopbackServer() {
    auto server = std::make_unique<TIdCustomTCPServer>();
    BindLoopback(*server);
    return server;
  }

  static TIdPort PortOf(TIdCustomTCPServer& server) { return server.Bindings()[0].Port(); }

  static int LiveYarns(TIdCustomTCPServer& server) {
    return server.Scheduler()->LiveYarns().Count();
  }

  // Once no connection is left, LiveYarns holds only the yarns that the
  // acceptors waiting in accept() reserved for their next connection.
  static bool OnlyAcceptorsYarnsLeft(TIdCustomTCPServer& server) {
    if (!server.Contexts().IsEmpty()) {
      return false;
    }
    int waiting = 0;
    for (int i = 0; i < server.Bindings().Count(); ++i) {
      waiting += server.Pool(i).Counts().Idle;
    }
    return waiting > 0 && LiveYarns(server) == waiting;
  }

  // The name of the thread object that runs the context.
  static std::string ThreadObjectName(TIdContext* context) {
    auto* yarn = static_cast<TIdYarnOfThread*>(context->TaskYarn());
    return ToUtf8(yarn->YarnThread()->ThreadName());
  }

  int baselineTasks_ = 0;
};

TEST_F(TIdCustomTCPServerTest, ServesSeveralClientsAtOnceOnDifferentThreads) {
  constexpr int kClients = 3;
  auto server = LoopbackServer();
  std::mutex mutex;
  std::condition_variable allIn;
  std::set<int32_t> threads;
  std::set<std::string> names;
  server->OnExecute = [&](TIdContext* context) {
    TIdIOHandler& io = *context->Connection()->IOHandler();
    const String line = io.ReadLine();
    {
      std::unique_lock lock(mutex);
      threads.insert(gettid());
      names.insert(ThreadObjectName(context));
      allIn.notify_all();
      // Nobody is answered before all are being served at the same time.
      allIn.wait_for(lock, kBound, [&] { return threads.size() == kClients; });
    }
    io.PutLine(u"echo:" + line);
    context->Connection()->Hangup();
  };
  server->SetActive(true);
  ASSERT_TRUE(server->Active());

  std::vector<std::unique_ptr<TLoopbackPeer>> peers;
  for (int i = 0; i < kClients; ++i) {
    peers.push_back(std::make_unique<TLoopbackPeer>(PortOf(*server)));
    ASSERT_TRUE(peers.back()->Connected());
    ASSERT_TRUE(peers.back()->Send("hello " + std::to_string(i) + "\r\n"));
  }
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ("echo:hello " + std::to_string(i) + "\r\n", peers[i]->ReceiveUntilClosed());
  }
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(static_cast<size_t>(kClients), threads.size());
    EXPECT_EQ(std::set<std::string>{"Scheduler User"}, names);
  }

  // Once everybody has left, only the acceptors' reserved yarns remain.
  EXPECT_TRUE(WaitUntil([&] { return OnlyAcceptorsYarnsLeft(*server); }));
  server->SetActive(false);
  EXPECT_TRUE(BackToTaskCount(baselineTasks_));
}

TEST_F(TIdCustomTCPServerTest, ConnectionsRunOnTheAcceptingThreadsWithoutAHandOff) {
  auto server = LoopbackServer();
  std::mutex mutex;
  std::set<int32_t> acceptors;
  std::set<int32_t> servers;
  server->OnBeforeListenerRun = [&](TIdThread*) {
    std::lock_guard lock(mutex);
    acceptors.insert(gettid());
  };
  server->OnExecute = [&](TIdContext* context) {
    {
      std::lock_guard lock(mutex);
      servers.insert(gettid());
    }
    context->Connection()->IOHandler()->PutLine(u"hi");
    context->Connection()->Hangup();
  };
  server->SetActive(true);
  for (int i = 0; i < 20; ++i) {
    TLoopbackPeer peer(PortOf(*server));
    ASSERT_TRUE(peer.Connected());
    EXPECT_EQ("hi\r\n", peer.ReceiveUntilClosed());
  }
  // The pool may start another acceptor at any moment; it must be gone
  // before the sets it writes to.
  server->SetActive(false);
  std::lock_guard lock(mutex);
  for (int32_t tid : servers) {
    EXPECT_EQ(1u, acceptors.count(tid)) << "served on an OS thread that did not accept";
  }
}

TEST_F(TIdCustomTCPServerTest, AConnectionThatBlocksItsAcceptorLeavesAnotherToAccept) {
  auto server = LoopbackServer();
  TGate release;
  std::atomic<int> held{0};
  server->OnExecute = [&](TIdContext* context) {
    TIdIOHandler& io = *context->Connection()->IOHandler();
    const String line = io.ReadLine();
    if (line == u"hold") {
      ++held;
      release.Wait();
    }
    io.PutLine(u"done " + line);
    context->Connection()->Hangup();
  };
  server->SetActive(true);
  constexpr int kHeld = 6;
  std::vector<std::unique_ptr<TLoopbackPeer>> holders;
  for (int i = 0; i < kHeld; ++i) {
    holders.push_back(std::make_unique<TLoopbackPeer>(PortOf(*server)));
    ASSERT_TRUE(holders.back()->Send("hold\n"));
  }
  ASSERT_TRUE(WaitUntil([&] { return held == kHeld; }));
  // Every acceptor that took one is blocked, yet others are still served.
  TLoopbackPeer other(PortOf(*server));
  ASSERT_TRUE(other.Send("quick\n"));
  EXPECT_EQ("done quick\r\n", other.ReceiveUntilClosed());
  EXPECT_GT(server->Pool(0).Counts().Acceptors, kHeld);

  release.Open();
  for (auto& holder : holders) {
    EXPECT_EQ("done hold\r\n", holder->ReceiveUntilClosed());
  }
  // The acceptors that are not needed end: each leaves when it finds more
  // than kSpareAcceptors others idle.
  EXPECT_TRUE(WaitUntil(
      [&] { return server->Pool(0).Counts().Acceptors <= TIdAcceptorPool::kSpareAcceptors + 1; }));
  EXPECT_TRUE(WaitUntil([&] { return OnlyAcceptorsYarnsLeft(*server); }));
  server->SetActive(false);
  EXPECT_TRUE(BackToTaskCount(baselineTasks_));
}

TEST_F(TIdCustomTCPServerTest, AClientThatConnectsAndClosesCostsOneThreadThatEnds) {
  auto server = LoopbackServer();
  std::atomic<int> disconnects{0};
  std::atomic<int> failures{0};
  server->OnExecute = [](TIdContext* context) { context->Connection()->IOHandler()->ReadLine(); };
  server->OnDisconnect = [&](TIdContext*) { ++disconnects; };
  server->OnException = [&](TIdContext*, const std::exception& e) {
    // The close surfaces as the silent exception, and is the only failure.
    EXPECT_NE(nullptr, dynamic_cast<const EIdConnClosedGracefully*>(&e));
    ++failures;
  };
  server->SetActive(true);
  {
    TLoopbackPeer peer(PortOf(*server));
    ASSERT_TRUE(peer.Connected());
  }
  ASSERT_TRUE(WaitUntil([&] { return disconnects == 1; }));
  // The thread ends, its yarn with it.
  EXPECT_TRUE(WaitUntil([&] { return OnlyAcceptorsYarnsLeft(*server); }));
  EXPECT_EQ(1, failures.load());
  server->SetActive(false);
}

TEST_F(TIdCustomTCPServerTest, MaxConnectionsClosesAClientOverTheLimitWithoutData) {
  auto server = LoopbackServer();
  server->SetMaxConnections(1);
  TGate release;
  server->OnExecute = [&](TIdContext* context) {
    release.Wait();
    context->Connection()->IOHandler()->PutLine(u"served");
    context->Connection()->Hangup();
  };
  server->SetActive(true);
  TLoopbackPeer first(PortOf(*server));
  ASSERT_TRUE(first.Connected());
  ASSERT_TRUE(WaitUntil([&] { return server->Contexts().Count() == 1; }));

  TLoopbackPeer second(PortOf(*server));
  ASSERT_TRUE(second.Connected());
  EXPECT_EQ("", second.ReceiveUntilClosed());

  release.Open();
  EXPECT_EQ("served\r\n", first.ReceiveUntilClosed());
  server->SetActive(false);
  EXPECT_TRUE(BackToTaskCount(baselineTasks_));
}

TEST_F(TIdCustomTCPServerTest, ActivationOnATakenPortRaisesAndLeavesNothingBehind) {
  TIdStackUsage usage;
  TIdSocketHandle taken;
  taken.OpenSocket();
  taken.BindLocal();
  taken.ListenOn(1);
  const int descriptors = OpenDescriptorCount();

  TIdCustomTCPServer server;  // default bindings: every address of each family
  server.SetDefaultPort(taken.Port());
  try {
    server.SetActive(true);
    FAIL() << "activated on a taken port";
  } catch (const EIdCouldNotBindSocket& e) {
    EXPECT_EQ(u"Could not bind socket. Address and port are already in use.", e.Message());
  }
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(0, server.ListenerList().Count());
  EXPECT_EQ(nullptr, server.Scheduler());
  EXPECT_TRUE(BackToTaskCount(baselineTasks_));
  EXPECT_EQ(descriptors, OpenDescriptorCount());
}

TEST_F(TIdCustomTCPServerTest, AFailingSecondBindingClosesTheFirst) {
  TIdStackUsage usage;
  if (!GStack().IPv6Available()) {
    GTEST_SKIP() << "no IPv6";
  }
  // The port is taken for IPv6 only.
  TIdSocketHandle taken;
  taken.SetIPVersion(Id_IPv6);
  taken.OpenSocket();
  taken.BindLocal();
  taken.ListenOn(1);
  const int descriptors = OpenDescriptorCount();

  TIdCustomTCPServer server;
  server.SetDefaultPort(taken.Port());
  EXPECT_THROW(server.SetActive(true), EIdCouldNotBindSocket);
  ASSERT_EQ(2, server.Bindings().Count());
  EXPECT_FALSE(server.Bindings()[0].HasSocket());
  EXPECT_FALSE(server.Bindings()[1].HasSocket());
  EXPECT_EQ(descriptors, OpenDescriptorCount());
  // The IPv4 side of the port is free again.
  TIdSocketHandle v4;
  v4.SetPort(taken.Port());
  v4.OpenSocket();
  EXPECT_NO_THROW(v4.BindLocal());
}

TEST_F(TIdCustomTCPServerTest, DefaultBindingsListenOnEveryAddressOfEachFamily) {
  TIdCustomTCPServer server;
  std::mutex mutex;
  std::set<std::string> listenerNames;
  server.OnBeforeListenerRun = [&](TIdThread*) {
    std::lock_guard lock(mutex);
    listenerNames.insert(ToUtf8(CurrentThreadName()));
  };
  server.SetDefaultPort(0);
  server.SetActive(true);
  server.SetActive(true);  // a second activation changes nothing
  const bool ipv6 = GStack().IPv6Available();
  ASSERT_EQ(ipv6 ? 2 : 1, server.Bindings().Count());
  EXPECT_EQ(server.Bindings().Count(), server.ListenerList().Count());
  EXPECT_EQ(u"0.0.0.0", server.Bindings()[0].IP());
  EXPECT_NE(0, server.Bindings()[0].Port());
  std::set<std::string> expected{" Listener #1"};
  if (ipv6) {
    EXPECT_EQ(Id_IPv6, server.Bindings()[1].IPVersion());
    EXPECT_EQ(u"0:0:0:0:0:0:0:0", server.Bindings()[1].IP());
    expected.insert(" Listener #2");
  }
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mutex);
    return listenerNames.size() == expected.size();
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(expected, listenerNames);
  }
  EXPECT_EQ(u"Scheduler", server.Scheduler()->Name());
  EXPECT_TRUE(server.OwnsScheduler());
  EXPECT_TRUE(server.OwnsIOHandler());
  TLoopbackPeer peer(server.Bindings()[0].Port());
  EXPECT_TRUE(peer.Connected());

  TIdSchedulerOfThreadDefault other;
  try {
    server.SetScheduler(&other);
    FAIL() << "changed the scheduler of an active server";
  } catch (const EIdException& e) {
    EXPECT_EQ(u"Cannot change the scheduler while the server is Active.", e.Message());
  }
  server.SetActive(false);
  EXPECT_EQ(nullptr, server.Scheduler());
  EXPECT_TRUE(server.OwnsIOHandler());  // kept for the next activation
  // The bindings stay as configuration, without sockets.
  EXPECT_EQ(ipv6 ? 2 : 1, server.Bindings().Count());
  EXPECT_FALSE(server.Bindings()[0].HasSocket());
  EXPECT_TRUE(BackToTaskCount(baselineTasks_));
}

TEST_F(TIdCustomTCPServerTest, DeactivationEndsEveryThreadIncludingIdleConnections) {
  auto server = LoopbackServer();
  std::atomic<int> reading{0};
  server->OnExecute = [&](TIdContext* context) {
    ++reading;
    // No time limit: only the server stopping can end this read.
    context->Connection()->IOHandler()->ReadLine();
  };
  server->SetActive(true);
  std::vector<std::unique_ptr<TLoopbackPeer>> peers;
  for (int i = 0; i < 4; ++i) {
    peers.push_back(std::make_unique<TLoopbackPeer>(PortOf(*server)));
    ASSERT_TRUE(peers.back()->Connected());
  }
  ASSERT_TRUE(WaitUntil([&] { return reading == 4; }));
  EXPECT_GT(TaskCount(), baselineTasks_ + 4);

  server->SetActive(false);
  EXPECT_TRUE(server->Contexts().IsEmpty());
  for (auto& peer : peers) {
    EXPECT_TRUE(peer->SeesClose());
  }
  EXPECT_TRUE(BackToTaskCount(baselineTasks_));

  // The server can be activated again, on its kept bindings.
  server->SetActive(true);
  TLoopbackPeer again(PortOf(*server));
  EXPECT_TRUE(again.Connected());
  server.reset();  // destruction deactivates
  EXPECT_TRUE(again.SeesClose());
  EXPECT_TRUE(BackToTaskCount(baselineTasks_));
}

TEST_F(TIdCustomTCPServerTest, StopListeningRefusesNewClientsAndLetsLiveOnesFinish) {
  auto server = LoopbackServer();
  std::atomic<int> reading{0};
  server->OnExecute = [&](TIdContext* context) {
    TIdIOHandler& io = *context->Connection()->IOHandler();
    ++reading;
    const String line = io.ReadLine();
    io.PutLine(u"echo:" + line);
    context->Connection()->Hangup();
  };
  server->SetActive(true);
  const TIdPort port = PortOf(*server);
  TLoopbackPeer inProgress(port);
  ASSERT_TRUE(inProgress.Connected());
  ASSERT_TRUE(WaitUntil([&] { return reading == 1; }));

  const auto start = std::chrono::steady_clock::now();
  server->StopListening();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1))
      << "the connection in progress was waited for";
  EXPECT_TRUE(server->Active());
  TLoopbackPeer late(port);
  EXPECT_FALSE(late.Connected()) << "the listening socket is closed";
  // The acceptors that waited are gone; the thread serving the connection
  // goes on.
  EXPECT_TRUE(WaitUntil([&] {
    ReleaseParkedThreads();
    return TaskCount() == baselineTasks_ + 1;
  })) << "the waiting acceptors ended, the connection's thread did not";

  ASSERT_TRUE(inProgress.Send("still here\n"));
  EXPECT_EQ("echo:still here\r\n", inProgress.ReceiveUntilClosed());
  EXPECT_TRUE(WaitUntil([&] { return server->Contexts().IsEmpty(); }));
  // Its acceptor ends after it.
  EXPECT_TRUE(WaitUntil([&] { return server->ListenerList().IsEmpty(); }));

  // The port is free for another server at once.
  auto next = std::make_unique<TIdCustomTCPServer>();
  TIdSocketHandle& binding = next->Bindings().AddBinding();
  binding.SetIP(u"127.0.0.1");
  binding.SetPort(port);
  EXPECT_NO_THROW(next->SetActive(true));
  next->SetActive(false);

  server->SetActive(false);
  EXPECT_FALSE(server->Active());
  EXPECT_TRUE(BackToTaskCount(baselineTasks_));
}

// Serves each client one echoed line.
void EchoOneLine(TIdContext* context) {
  TIdIOHandler& io = *context->Connection()->IOHandler();
  io.PutLine(u"echo:" + io.ReadLine());
  context->Connection()->Hangup();
}

// The same listening socket as the service manager keeps it for the next
// process: a second descriptor, which the server neither sees nor closes.
class TKeptSocket {
 public:
  explicit TKeptSocket(TIdSocketHandle& binding)
      : fd_(fcntl(binding.OsSocket(), F_DUPFD_CLOEXEC, 0)) {}
  ~TKeptSocket() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  TKeptSocket(const TKeptSocket&) = delete;
  TKeptSocket& operator=(const TKeptSocket&) = delete;
  int Fd() const { return fd_; }

  // Takes the next queued connection, waiting for it (bounded); the local
  // port of the client it came from, or 0.
  TIdPort AcceptClientPort() {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, 30000) != 1) {
      return 0;
    }
    TIdSocketHandle accepted;
    return accepted.AcceptFrom(fd_) ? accepted.RemotePort() : 0;
  }

 private:
  int fd_;
};

// Whether a new connection to 127.0.0.1:port completes its handshake within
// `ms`.
bool HandshakeAnsweredWithin(TIdPort port, int ms) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  bool answered = rc == 0;
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd done{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    answered = poll(&done, 1, ms) == 1 &&
               getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  close(fd);
  return answered;
}

// The client side's own port of a peer's connection.
TIdPort LocalPortOf(const TLoopbackPeer& peer) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(peer.Fd(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

TEST_F(TIdCustomTCPServerTest, AStopLeavesTheListeningSocketToAnotherHolderWithItsQueue) {
  auto server = LoopbackServer();
  server->OnExecute = &EchoOneLine;
  server->SetActive(true);
  const TIdPort port = PortOf(*server);
  TKeptSocket kept(server->Bindings()[0]);
  ASSERT_GE(kept.Fd(), 0);
  TLoopbackPeer served(port);
  ASSERT_TRUE(served.Send("before\n"));
  EXPECT_EQ("echo:before\r\n", served.ReceiveUntilClosed());
  // Acceptors wait in accept() now; the stop ends them without shutting the
  // socket down, which would end its listening for the other holder too.
  ASSERT_TRUE(WaitUntil([&] { return OnlyAcceptorsYarnsLeft(*server); }));

  const auto start = std::chrono::steady_clock::now();
  server->StopListening(qcLeave);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(server->Bindings()[0].HasSocket());
  EXPECT_TRUE(WaitUntil([&] { return server->ListenerList().IsEmpty(); }));

  // A client that comes now waits in the queue of the socket the other
  // holder keeps, and is taken there: nothing was reset or refused.
  TLoopbackPeer queued(port);
  ASSERT_TRUE(queued.Connected());
  ASSERT_TRUE(queued.Send("after\n"));
  EXPECT_EQ(LocalPortOf(queued), kept.AcceptClientPort());
  server->SetActive(false);
  EXPECT_TRUE(BackToTaskCount(baselineTasks_));
}

TEST_F(TIdCustomTCPServerTest, StopListeningServesWhatIsQueuedBeforeTheSocketCloses) {
  auto server = LoopbackServer();
  server->OnExecute = &EchoOneLine;
  server->SetActive(true);
  const TIdPort port = PortOf(*server);
  TKeptSocket kept(server->Bindings()[0]);
  // Clients that have connected when the port is given up, whether an
  // acceptor took them or they still wait in the queue, are all answered.
  constexpr int kClients = 40;
  std::vector<std::unique_ptr<TLoopbackPeer>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TLoopbackPeer>(port));
    ASSERT_TRUE(clients.back()->Send("q" + std::to_string(i) + "\n"));
  }
  server->StopListening(qcServe);
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ("echo:q" + std::to_string(i) + "\r\n",
              clients[static_cast<size_t>(i)]->ReceiveUntilClosed());
  }
  // Nothing of theirs was left in the queue, and the socket given up takes
  // no new connection in (the client tries again later).
  pollfd queued{kept.Fd(), POLLIN, 0};
  EXPECT_EQ(0, poll(&queued, 1, 0));
  EXPECT_FALSE(HandshakeAnsweredWithin(port, 300));
  server->SetActive(false);
  EXPECT_TRUE(BackToTaskCount(baselineTasks_));
}

TEST_F(TIdCustomTCPServerTest, AHandedListeningSocketIsServedWithoutABind) {
  TIdStackUsage usage;
  // A socket that listens already, with a client in its queue, as a
  // restarted service gets it.
  TIdSocketHandle original;
  original.SetIP(u"127.0.0.1");
  original.OpenSocket();
  original.BindLocal();
  original.ListenOn(16);
  TLoopbackPeer early(original.Port());
  ASSERT_TRUE(early.Send("early\n"));
  const int handed = fcntl(original.OsSocket(), F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(handed, 0);
  // It may come back non-blocking: the acceptors must block all the same.
  ASSERT_EQ(0, fcntl(handed, F_SETFL, fcntl(handed, F_GETFL) | O_NONBLOCK));

  TIdCustomTCPServer server;
  server.OnExecute = &EchoOneLine;
  std::atomic<int> binds{0};
  server.OnBeforeBind = [&](TIdSocketHandle*) { ++binds; };
  TIdSocketHandle& binding = server.Bindings().AddBinding();
  binding.AdoptListeningSocket(handed);
  EXPECT_TRUE(binding.Handed());
  EXPECT_EQ(original.Port(), binding.Port());
  EXPECT_EQ(u"127.0.0.1", binding.IP());
  server.SetActive(true);
  EXPECT_EQ(0, binds.load());
  EXPECT_EQ(0, fcntl(handed, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ("echo:early\r\n", early.ReceiveUntilClosed());
  TLoopbackPeer next(original.Port());
  ASSERT_TRUE(next.Send("next\n"));
  EXPECT_EQ("echo:next\r\n", next.ReceiveUntilClosed());
  server.SetActive(false);
  // Only the server's descriptor closed: the original still listens.
  TLoopbackPeer afterwards(original.Port());
  EXPECT_TRUE(afterwards.Connected());
}

TEST_F(TIdCustomTCPServerTest, ARunHandlerThatRaisesEndsOnlyItsConnection) {
  auto server = LoopbackServer();
  std::atomic<int> failures{0};
  String lastFailure;
  std::mutex mutex;
  server->OnExecute = [](TIdContext* context) {
    const String line = context->Connection()->IOHandler()->ReadLine();
    if (line == u"fail") {
      throw EIdException(u"handler failed");
    }
    context->Connection()->IOHandler()->PutLine(u"ok");
    context->Connection()->Hangup();
  };
  server->OnException = [&](TIdContext*, const std::exception& e) {
    std::lock_guard lock(mutex);
    lastFailure = dynamic_cast<const Exception&>(e).Message();
    ++failures;
  };
  server->SetActive(true);
  {
    TLoopbackPeer failing(PortOf(*server));
    failing.Send("fail\n");
    EXPECT_EQ("", failing.ReceiveUntilClosed());
  }
  ASSERT_TRUE(WaitUntil([&] { return failures == 1; }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(u"handler failed", lastFailure);
  }
  TLoopbackPeer next(PortOf(*server));
  next.Send("work\n");
  EXPECT_EQ("ok\r\n", next.ReceiveUntilClosed());
  server->SetActive(false);
}

TEST_F(TIdCustomTCPServerTest, LentComponentsDestroyedElsewhereAreDropped) {
  TIdCustomTCPServer server;
  {
    TIdSchedulerOfThreadDefault scheduler;
    TIdServerIOHandlerStack handler;
    server.SetIOHandler(&handler);
    server.SetScheduler(&scheduler);
    EXPECT_EQ(&scheduler, handler.SchedulerRef());
    EXPECT_FALSE(server.OwnsScheduler());
    EXPECT_FALSE(server.OwnsIOHandler());
  }
  EXPECT_EQ(nullptr, server.Scheduler());
  EXPECT_EQ(nullptr, server.IOHandler());
  // Activation then makes its own.
  TIdSocketHandle& binding = server.Bindings().AddBinding();
  binding.SetIP(u"127.0.0.1");
  server.SetActive(true);
  EXPECT_TRUE(server.OwnsScheduler());
  EXPECT_TRUE(server.OwnsIOHandler());
  EXPECT_EQ(server.Scheduler(), server.IOHandler()->SchedulerRef());
  server.SetActive(false);
  EXPECT_EQ(nullptr, server.IOHandler()->SchedulerRef());
}

// CPU time of the calling thread's clock, in milliseconds.
double CpuMs(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

TEST_F(TIdCustomTCPServerTest, OutOfDescriptorsTheAcceptorsWaitInsteadOfSpinning) {
  auto server = LoopbackServer();
  std::mutex clocksLock;
  std::vector<clockid_t> acceptorClocks;
  server->OnBeforeListenerRun = [&](TIdThread*) {
    clockid_t clock;
    pthread_getcpuclockid(pthread_self(), &clock);
    std::lock_guard lock(clocksLock);
    acceptorClocks.push_back(clock);
  };
  std::atomic<int> connects{0};
  TGate release;
  server->OnConnect = [&](TIdContext*) { ++connects; };
  server->OnExecute = [&](TIdContext* context) {
    // The first connection only warms up (see below); the others are held.
    if (connects > 1) {
      release.Wait();
    }
    context->Connection()->Hangup();
  };
  server->SetActive(true);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(clocksLock);
    return !acceptorClocks.empty();
  }));
  // One connection served first, while descriptors are to be had: the
  // undefined-behaviour sanitizer opens a pipe the first time it checks an
  // object's type, and would report the types of the connection path as
  // invalid if it met them first with no descriptor left.
  {
    TLoopbackPeer warmUp(PortOf(*server));
    ASSERT_TRUE(warmUp.Connected());
    EXPECT_TRUE(warmUp.SeesClose());
  }
  ASSERT_TRUE(WaitUntil([&] { return OnlyAcceptorsYarnsLeft(*server); }));
  // The acceptor the warm-up made the pool start may still be on its way:
  // counted only once every acceptor waits in accept(), as each then holds
  // the descriptor its client will get.
  ASSERT_TRUE(WaitUntil([&] {
    const TIdAcceptorCounts counts = server->Pool(0).Counts();
    return counts.Acceptors == counts.Idle && ThreadsBlockedInAccept() == counts.Idle;
  }));

  // Leave the process a few descriptors, then use them up. An acceptor
  // blocked in accept() holds a descriptor for what it accepts already, so
  // each waiting acceptor still takes a client; each serves it (held at the
  // gate), and the last starts another, whose accept then fails for want of
  // a descriptor while one more client waits.
  const int waiting = server->Pool(0).Counts().Idle;
  ASSERT_GE(waiting, 1);
  rlimit saved{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(OpenDescriptorCount() + 16 + waiting);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  std::vector<std::unique_ptr<TLoopbackPeer>> held;
  for (int i = 0; i < waiting; ++i) {
    held.push_back(std::make_unique<TLoopbackPeer>(PortOf(*server), false, false));
  }
  TLoopbackPeer last(PortOf(*server), false, false);
  std::vector<int> filler{open("/dev/null", O_RDONLY | O_CLOEXEC)};
  ASSERT_GE(filler[0], 0);
  for (int fd = dup(filler[0]); fd >= 0; fd = dup(filler[0])) {
    filler.push_back(fd);
  }
  ASSERT_EQ(EMFILE, errno);
  for (auto& peer : held) {
    ASSERT_TRUE(peer->Connect());
  }
  ASSERT_TRUE(WaitUntil([&] { return connects == 1 + waiting; }));
  ASSERT_TRUE(last.Connect());
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(clocksLock);
    return static_cast<int>(acceptorClocks.size()) > waiting;
  }));

  // Over a measured window the acceptors' CPU time must stay far below what
  // retrying at once would burn.
  const auto cpuMs = [&] {
    std::lock_guard lock(clocksLock);
    double total = 0;
    for (clockid_t clock : acceptorClocks) {
      total += CpuMs(clock);
    }
    return total;
  };
  constexpr double kWindowMs = 600;
  const double before = cpuMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(kWindowMs)));
  const double used = cpuMs() - before;
  EXPECT_LT(used, kWindowMs / 4) << "acceptor CPU ms in the window";
  EXPECT_EQ(1 + waiting, connects.load());

  for (int fd : filler) {
    close(fd);
  }
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
  release.Open();
  // The acceptors did not give up: the waiting client is served.
  EXPECT_TRUE(WaitUntil([&] { return connects == 2 + waiting; }));
  for (auto& peer : held) {
    EXPECT_TRUE(peer->SeesClose());
  }
  EXPECT_TRUE(last.SeesClose());
  server->SetActive(false);
}

TEST_F(TIdCustomTCPServerTest, MaxThreadsHoldsFurtherClientsWithoutSpinning) {
  auto server = LoopbackServer();
  TIdSchedulerOfThreadDefault scheduler;
  scheduler.SetMaxThreads(1);
  server->SetScheduler(&scheduler);
  std::atomic<int> listenFailures{0};
  server->OnListenException = [&](TIdListenerThread*, const std::exception& e) {
    EXPECT_NE(nullptr, dynamic_cast<const EIdSchedulerMaxThreadsExceeded*>(&e));
    ++listenFailures;
  };
  TGate release;
  std::atomic<int> served{0};
  server->OnExecute = [&](TIdContext* context) {
    ++served;
    release.Wait();
    context->Connection()->IOHandler()->PutLine(u"served");
    context->Connection()->Hangup();
  };
  server->SetActive(true);
  EXPECT_FALSE(server->OwnsScheduler());

  // The limit counts the reserved thread: one connection runs, the reserved
  // thread takes the next, and then no further thread may be reserved.
  TLoopbackPeer first(PortOf(*server));
  TLoopbackPeer second(PortOf(*server));
  ASSERT_TRUE(WaitUntil([&] { return served == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return listenFailures >= 1; }));
  TLoopbackPeer third(PortOf(*server));
  ASSERT_TRUE(third.Connected());
  // Refused again only after a pause, not in a tight loop.
  const int before = listenFailures;
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_LE(listenFailures - before, 6);
  EXPECT_EQ(2, served.load());

  release.Open();
  EXPECT_EQ("served\r\n", first.ReceiveUntilClosed());
  EXPECT_EQ("served\r\n", second.ReceiveUntilClosed());
  EXPECT_EQ("served\r\n", third.ReceiveUntilClosed());
  server->SetActive(false);
  EXPECT_EQ(0, scheduler.LiveYarns().Count());
  server.reset();
  EXPECT_TRUE(BackToTaskCount(baselineTasks_));
}

}  // namespace
}  // namespace hopgate
