#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/ManualClock.hpp"
#include "fakes/Signal.hpp"
#include "platform/Thread.hpp"
#include "tcp/IdCustomTCPServer.hpp"
#include "tcp/IdSchedulerOfThreadDefault.hpp"
#include "tcp/IdTCPConnection.hpp"
#include "tcp/IdWaitingSet.hpp"
#include "tcp/LoopbackPeer.hpp"
#include "tcp/ServerTestSupport.hpp"

namespace hopgate {
namespace {

using test::BaselineTaskCount;
using test::BindLoopback;
using test::TLoopbackPeer;
using Clock = std::chrono::steady_clock;

constexpr int32_t kHeadTimeoutMs = 60000;

// A server whose connections open with one line: that line is their head.
// Its run step echoes the line, with how many bytes were buffered when the
// step began (all of the head, or the server waited for nothing). It counts
// the looks at heads, and runs on a clock the test moves.
class TLineServer : public TIdCustomTCPServer {
 public:
  explicit TLineServer(int32_t headTimeoutMs) : headTimeoutMs_(headTimeoutMs) {
    BindLoopback(*this);
    // Room for the tests' bursts: a full accept queue drops a handshake,
    // which its client sends again only a second later.
    SetListenQueue(256);
    SetClock(clock_);
    OnExecute = [this](TIdContext* context) {
      TIdIOHandler& io = *context->Connection()->IOHandler();
      const int32_t buffered = io.InBuffer().DataSize();
      const String line = io.ReadLine();
      {
        std::lock_guard lock(mutex_);
        served_.push_back(ToUtf8(line));
      }
      io.PutLine(u"buffered " + IntToStr(buffered) + u": " + line);
      context->Connection()->Hangup();
    };
  }
  ~TLineServer() override { SetActive(false); }

  TIdPort Port() { return Bindings()[0].Port(); }
  std::vector<std::string> Served() {
    std::lock_guard lock(mutex_);
    return served_;
  }
  // How many times the server has looked at what a connection sent of its
  // head (an acceptor once, then the waiting set for each piece).
  int Looks() const { return looks_.load(); }
  ManualClock& TestClock() { return clock_; }

 protected:
  bool WaitsForHead() const override { return true; }
  bool HeadArrived(const TIdBuffer& input, TIdHeadScanState& scan) override {
    // A head here is one line; the state is how far the input was looked at.
    ++looks_;
    int32_t scanned;
    std::memcpy(&scanned, scan.Bytes, sizeof scanned);
    const uint8_t* data = input.Data();
    bool arrived = false;
    for (; scanned < input.DataSize() && !arrived; ++scanned) {
      arrived = data[scanned] == '\n';
    }
    std::memcpy(scan.Bytes, &scanned, sizeof scanned);
    return arrived;
  }
  int32_t HeadTimeoutMs() const override { return headTimeoutMs_; }

 private:
  // Outlives the server's activity: the destructor deactivates first.
  ManualClock clock_;
  std::atomic<int> looks_{0};
  int32_t headTimeoutMs_;
  std::mutex mutex_;
  std::vector<std::string> served_;
};

class TIdWaitingSetTest : public ::testing::Test {
 protected:
  void SetUp() override { baselineTasks_ = BaselineTaskCount(); }

  std::unique_ptr<TLineServer> Start(int32_t headTimeoutMs = kHeadTimeoutMs) {
    auto server = std::make_unique<TLineServer>(headTimeoutMs);
    server->SetActive(true);
    return server;
  }

  bool BackToTaskCount() { return test::BackToTaskCount(baselineTasks_); }

  int baselineTasks_ = 0;
};

TEST_F(TIdWaitingSetTest, AHeadSentInPiecesWaitsWithoutAThreadAndArrivesWhole) {
  auto server = Start();
  TLoopbackPeer peer(server->Port());
  ASSERT_TRUE(peer.Connected());
  const std::string head = "a line sent a few bytes at a time\n";
  for (size_t i = 0; i + 1 < head.size(); i += 4) {
    const int looks = server->Looks();
    ASSERT_TRUE(peer.Send(head.substr(i, std::min<size_t>(4, head.size() - 1 - i))));
    // Each piece is looked at on its own, and while the head is incomplete the
    // connection waits in the set: it has no context and no thread.
    ASSERT_TRUE(WaitUntil([&] { return server->Looks() > looks; }));
    ASSERT_TRUE(WaitUntil([&] { return server->WaitingConnections() == 1; }));
    EXPECT_TRUE(server->Contexts().IsEmpty());
  }
  ASSERT_TRUE(peer.Send("\n"));
  EXPECT_EQ(
      "buffered " + std::to_string(head.size()) + ": " + head.substr(0, head.size() - 1) + "\r\n",
      peer.ReceiveUntilClosed());
  EXPECT_EQ(0, server->WaitingConnections());
}

TEST_F(TIdWaitingSetTest, AHeadThatDoesNotComeOrAClientThatLeavesIsClosedWithoutAThread) {
  auto server = Start();
  std::atomic<int> connects{0};
  server->OnConnect = [&](TIdContext*) { ++connects; };
  TLoopbackPeer silent(server->Port());
  TLoopbackPeer partial(server->Port());
  TLoopbackPeer leaving(server->Port());
  TLoopbackPeer inTime(server->Port());
  ASSERT_TRUE(partial.Send("no end"));
  ASSERT_TRUE(leaving.Send("goes away"));
  ASSERT_TRUE(inTime.Send("comes just"));
  ASSERT_TRUE(WaitUntil([&] { return server->WaitingConnections() == 4; }));
  leaving.ShutdownSend();
  EXPECT_TRUE(leaving.SeesClose());

  // Every deadline counts from its accept, on the server's clock: a moment
  // before it a head still makes it, and at it the set closes the rest by
  // itself, with nothing sent to wake it.
  ManualClock& clock = server->TestClock();
  clock.Advance(kHeadTimeoutMs - 1);
  ASSERT_TRUE(inTime.Send(" in time\n"));
  EXPECT_EQ("buffered 19: comes just in time\r\n", inTime.ReceiveUntilClosed());
  EXPECT_EQ(2, server->WaitingConnections());
  clock.Advance(1);
  EXPECT_TRUE(silent.SeesClose());
  EXPECT_TRUE(partial.SeesClose());
  EXPECT_EQ(0, server->WaitingConnections());

  // With only this one waiting, the set sleeps for a whole head's time: the
  // clock's move alone must wake it.
  TLoopbackPeer later(server->Port());
  ASSERT_TRUE(WaitUntil([&] { return server->WaitingConnections() == 1; }));
  clock.Advance(kHeadTimeoutMs);
  EXPECT_TRUE(later.SeesClose());
  EXPECT_EQ(0, server->WaitingConnections());
  EXPECT_EQ(1, connects.load()) << "only the head that came reached a thread";
  EXPECT_EQ(std::vector<std::string>{"comes just in time"}, server->Served());
}

TEST_F(TIdWaitingSetTest, StoppingClosesTheWaitingConnectionsAtOnce) {
  auto server = Start();
  std::vector<std::unique_ptr<TLoopbackPeer>> peers;
  for (int i = 0; i < 20; ++i) {
    peers.push_back(std::make_unique<TLoopbackPeer>(server->Port()));
    ASSERT_TRUE(peers.back()->Send("part of a head " + std::to_string(i)));
  }
  ASSERT_TRUE(WaitUntil([&] { return server->WaitingConnections() == 20; }));
  const Clock::time_point start = Clock::now();
  server->SetActive(false);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  for (auto& peer : peers) {
    EXPECT_TRUE(peer->SeesClose());
  }
  server.reset();
  EXPECT_TRUE(BackToTaskCount());
}

TEST_F(TIdWaitingSetTest, ManyHeadsAtOnceAreEachServedOnce) {
  auto server = std::make_unique<TLineServer>(kHeadTimeoutMs);
  // Most come with their connection and are served by an acceptor at once;
  // any that comes after it is served from the set. Either way, once.
  server->SetDeferAccept(1);
  server->SetActive(true);
  std::vector<std::unique_ptr<TLoopbackPeer>> peers;
  for (int i = 0; i < 50; ++i) {
    peers.push_back(std::make_unique<TLoopbackPeer>(server->Port(), false, false));
  }
  for (size_t i = 0; i < peers.size(); ++i) {
    ASSERT_TRUE(peers[i]->Connect());
    ASSERT_TRUE(peers[i]->Send("line " + std::to_string(i) + "\n"));
  }
  for (size_t i = 0; i < peers.size(); ++i) {
    const std::string answer = peers[i]->ReceiveUntilClosed();
    EXPECT_NE(std::string::npos, answer.find(": line " + std::to_string(i) + "\r\n")) << answer;
  }
  EXPECT_EQ(50u, server->Served().size());
}

// A scheduler that can be told that no OS thread is to be had, as under a
// task limit; the yarns of the calling thread (an acceptor's) need none.
class TStarvedScheduler : public TIdSchedulerOfThreadDefault {
 public:
  TIdYarn* ReserveYarn(TThreadHost host) override {
    if ((host == thOwnThread && starved.load()) || (host == thCallingThread && noAccepts.load())) {
      throw EThread(u"Thread creation error: Resource temporarily unavailable");
    }
    return TIdSchedulerOfThreadDefault::ReserveYarn(host);
  }
  // No thread of its own for a connection.
  std::atomic<bool> starved{false};
  // No acceptor can take a connection either (each reserves its yarn first).
  std::atomic<bool> noAccepts{false};
};

TEST_F(TIdWaitingSetTest, AWholeRequestWithoutAThreadWaitsForOneInTheSet) {
  TStarvedScheduler scheduler;
  TLineServer server(kHeadTimeoutMs);
  server.SetScheduler(&scheduler);
  std::mutex mutex;
  std::vector<bool> told;
  server.OnThreadShortage = [&](bool shortage) {
    std::lock_guard lock(mutex);
    told.push_back(shortage);
  };
  server.SetActive(true);
  scheduler.starved = true;
  // Heads sent in pieces come whole in the set, which has no thread for
  // them: they wait there, and no thread or context is made for them.
  std::vector<std::unique_ptr<TLoopbackPeer>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<TLoopbackPeer>(server.Port()));
    ASSERT_TRUE(peers.back()->Send("part"));
    ASSERT_TRUE(WaitUntil([&] { return server.WaitingConnections() == i + 1; }));
    ASSERT_TRUE(peers.back()->Send(" " + std::to_string(i) + "\n"));
  }
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mutex);
    return !told.empty();
  }));
  EXPECT_EQ(3, server.WaitingConnections());
  EXPECT_TRUE(server.Contexts().IsEmpty());
  for (auto& peer : peers) {
    EXPECT_FALSE(peer->HasPendingBytes());
  }
  // Once threads can be had again, each is answered, the oldest first, at
  // the next try (the pauses between tries run on the server's clock).
  scheduler.starved = false;
  server.TestClock().Advance(TIdWaitingSet::kLongestRetryMs);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ("buffered " + std::to_string(7 + (i > 9)) + ": part " + std::to_string(i) + "\r\n",
              peers[static_cast<size_t>(i)]->ReceiveUntilClosed());
  }
  std::vector<std::string> served = server.Served();
  std::sort(served.begin(), served.end());
  EXPECT_EQ((std::vector<std::string>{"part 0", "part 1", "part 2"}), served);
  std::lock_guard lock(mutex);
  EXPECT_EQ((std::vector<bool>{true, false}), told) << "once each way";
}

TEST_F(TIdWaitingSetTest, AQueueServedAsThePortIsGivenUpWaitsInTheSetForThreads) {
  TStarvedScheduler scheduler;
  TLineServer server(0);  // no deadline: the test moves the clock at will
  server.SetScheduler(&scheduler);
  scheduler.noAccepts = true;
  server.SetActive(true);
  // Whole requests left in the listening socket's queue.
  std::vector<std::unique_ptr<TLoopbackPeer>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<TLoopbackPeer>(server.Port()));
    ASSERT_TRUE(peers.back()->Send("queued " + std::to_string(i) + "\n"));
  }
  // The port given up with no thread to be had: the owner's thread takes
  // the queue in, and the set keeps each until a thread can be had.
  scheduler.starved = true;
  server.StopListening(qcServe);
  EXPECT_EQ(3, server.WaitingConnections());
  scheduler.starved = false;
  // The set plans its first try once it has seen them: moved until it comes.
  EXPECT_TRUE(WaitUntil([&] {
    server.TestClock().Advance(TIdWaitingSet::kLongestRetryMs);
    return server.Served().size() == 3;
  }));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ("buffered 9: queued " + std::to_string(i) + "\r\n",
              peers[static_cast<size_t>(i)]->ReceiveUntilClosed());
  }
}

TEST_F(TIdWaitingSetTest, AWholeRequestThatWaitsForAThreadIsClosedAtItsDeadline) {
  TStarvedScheduler scheduler;
  TLineServer server(kHeadTimeoutMs);
  server.SetScheduler(&scheduler);
  std::atomic<bool> short_{false};
  server.OnThreadShortage = [&](bool shortage) { short_ = shortage; };
  server.SetActive(true);
  scheduler.starved = true;
  TLoopbackPeer peer(server.Port());
  ASSERT_TRUE(peer.Send("part"));
  ASSERT_TRUE(WaitUntil([&] { return server.WaitingConnections() == 1; }));
  ASSERT_TRUE(peer.Send(" of it\n"));
  // Whole, and no thread to be had for it.
  ASSERT_TRUE(WaitUntil([&] { return short_.load(); }));
  server.TestClock().Advance(kHeadTimeoutMs);
  EXPECT_TRUE(peer.SeesClose());
  EXPECT_TRUE(WaitUntil([&] { return server.WaitingConnections() == 0; }));
  EXPECT_TRUE(server.Served().empty());
}

// A server that answers its line, then leaves the connection to the set to
// linger in (its client may still be sending).
class TLingeringServer : public TLineServer {
 public:
  TLingeringServer() : TLineServer(kHeadTimeoutMs) {
    OnExecute = [this](TIdContext* context) {
      TIdTCPConnection& connection = *context->Connection();
      TIdIOHandler& io = *connection.IOHandler();
      io.PutLine(u"answer to " + io.ReadLine());
      std::unique_ptr<TIdIOHandler> handler = connection.ReleaseHandler();
      shutdown(static_cast<TIdIOHandlerSocket&>(*handler).SocketHandle()->OsSocket(), SHUT_WR);
      if (!LingerWithoutThread(handler, kLingerMs, kLingerBytes)) {
        ADD_FAILURE() << "no set to linger in";
      }
    };
  }
  // Stopped here, not in the base's destructor: by then this object's type
  // is gone, while an acceptor may still be starting and call into it.
  ~TLingeringServer() override { SetActive(false); }
  static constexpr int32_t kLingerMs = 2000;
  static constexpr int64_t kLingerBytes = 1000;
};

TEST_F(TIdWaitingSetTest, LingeringDropsInputWithoutAThreadUntilTheCloseTheCapOrTheDeadline) {
  auto server = std::make_unique<TLingeringServer>();
  server->SetActive(true);
  const struct {
    const char* what;
    std::string after;  // sent once the answer has come
    bool closeFirst;    // the client closes its side
    bool clockRunsOut;
  } cases[] = {
      {"the client closes", "more", true, false},
      {"the cap is reached", std::string(1200, 'x'), false, false},
      {"the deadline passes", "a little", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TLoopbackPeer peer(server->Port());
    ASSERT_TRUE(peer.Send("q\n"));
    EXPECT_EQ("answer to q\r\n", peer.ReceiveUntilClosed());  // the server's side is shut
    ASSERT_TRUE(WaitUntil([&] { return server->WaitingConnections() == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return server->Contexts().IsEmpty(); })) << "no thread lingers";
    ASSERT_TRUE(peer.Send(c.after));
    if (c.closeFirst) {
      peer.ShutdownSend();
    }
    if (c.clockRunsOut) {
      server->TestClock().Advance(TLingeringServer::kLingerMs);
    }
    EXPECT_TRUE(WaitUntil([&] { return server->WaitingConnections() == 0; }));
  }
}

}  // namespace
}  // namespace hopgate
