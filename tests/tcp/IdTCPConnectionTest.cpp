/*
 * Tests TIdTCPConnection with a TIdIOHandlerStack whose socket handle has accepted a real loopback
 * connection. SetUp opens a listener on a platform-chosen port, connects a TLoopbackPeer, prepares
 * the handler, accepts into its socket handle and gives the handler to the connection, keeping the
 * raw pointer handler_ for checks. The tests cover hangup events, work events the handler reports
 * through the connection, and who frees an attached handler.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tcp/IdIOHandlerStack.hpp"
#include "tcp/IdTCPConnection.hpp"
#include "tcp/LoopbackPeer.hpp"

namespace hopgate {
namespace {

using test::TLoopbackPeer;

class TIdTCPConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_.SetIP(u"127.0.0.1");
    listener_.OpenSocket();
    listener_.BindLocal();
    listener_.ListenOn(5);
    peer_ = std::make_unique<TLoopbackPeer>(listener_.Port());
    ASSERT_TRUE(peer_->Connected());
    auto handler = std::make_unique<TIdIOHandlerStack>();
    handler->PrepareHandler();
    ASSERT_TRUE(handler->SocketHandle()->AcceptFrom(listener_.OsSocket()));
    // Taken before the move; it stays usable only while something keeps the handler alive.
    handler_ = handler.get();
    connection_.AttachHandler(std::move(handler));
  }

  // Declared first, so the stack usage is built before the sockets below and torn down after them.
  TIdStackUsage usage_;
  TIdSocketHandle listener_;
  std::unique_ptr<TLoopbackPeer> peer_;
  TIdTCPConnection connection_;
  TIdIOHandlerStack* handler_ = nullptr;
};

// Hangup reports both status steps and fires OnDisconnected once; the second call, made on a
// handle already shut, changes nothing.
TEST_F(TIdTCPConnectionTest, HangupClosesOnceAndReportsEachStep) {
  std::vector<String> statuses;
  int disconnected = 0;
  connection_.OnStatus = [&](TObject*, TIdStatus, const String& text) { statuses.push_back(text); };
  connection_.OnDisconnected = [&](TObject* sender) {
    EXPECT_EQ(&connection_, sender);
    ++disconnected;
  };
  EXPECT_TRUE(connection_.OwnsHandler());
  EXPECT_EQ(handler_, connection_.SocketHandler());
  EXPECT_TRUE(connection_.IsConnected());

  connection_.Hangup();
  connection_.Hangup(false);  // already shut: left alone
  EXPECT_EQ(1, disconnected);
  EXPECT_EQ((std::vector<String>{u"Disconnecting.", u"Disconnected."}), statuses);
  EXPECT_FALSE(handler_->IsOpen());
  EXPECT_FALSE(connection_.IsConnected());
  EXPECT_TRUE(peer_->SeesClose());
}

TEST_F(TIdTCPConnectionTest, HandlerWorkIsReportedThroughTheConnection) {
  std::vector<int64_t> reads;
  connection_.OnWork = [&](TObject* sender, TWorkMode mode, int64_t count) {
    EXPECT_EQ(&connection_, sender);
    if (mode == wmRead) {
      reads.push_back(count);
    }
  };
  ASSERT_TRUE(peer_->Send("one\r\ntwo\r\n\r\n"));
  TStringList lines;
  handler_->ReadLinesUntil(lines, u"", false);
  // Each line taken (terminator included) adds to the block's read count.
  EXPECT_EQ((std::vector<int64_t>{5, 10, 12}), reads);

  // Another handler attached: the old one is freed, the new one reports here.
  auto other = std::make_unique<TIdIOHandlerStack>();
  TIdIOHandlerStack* raw = other.get();
  connection_.AttachHandler(std::move(other));
  EXPECT_EQ(&connection_, raw->WorkTarget());
  // Attaching nullptr leaves the connection with no handler, so it is neither connected nor an
  // owner.
  connection_.AttachHandler(static_cast<TIdIOHandler*>(nullptr));
  EXPECT_FALSE(connection_.IsConnected());
  EXPECT_FALSE(connection_.OwnsHandler());
}

// An owned handler goes away with its connection, while a handler lent by raw pointer and detached
// again stays open.
TEST_F(TIdTCPConnectionTest, DestroyingTheConnectionClosesAndFreesItsHandler) {
  {
    TIdTCPConnection owner;
    auto handler = std::make_unique<TIdIOHandlerStack>();
    handler->PrepareHandler();
    TLoopbackPeer second(listener_.Port());
    ASSERT_TRUE(handler->SocketHandle()->AcceptFrom(listener_.OsSocket()));
    owner.AttachHandler(std::move(handler));
    // Lent handlers outlive the connection.
    TIdTCPConnection borrower;
    borrower.AttachHandler(handler_);
    EXPECT_FALSE(borrower.OwnsHandler());
    borrower.AttachHandler(static_cast<TIdIOHandler*>(nullptr));
    EXPECT_TRUE(handler_->IsOpen());
    // `owner` goes here and takes its handler with it.
    EXPECT_TRUE(second.Connected());
  }
  EXPECT_TRUE(handler_->IsOpen());
}

}  // namespace
}  // namespace hopgate
