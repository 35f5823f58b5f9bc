#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "fakes/ManualClock.hpp"
#include "fakes/Signal.hpp"
#include "tcp/IdIOHandler.hpp"
#include "tcp/IdIOHandlerStack.hpp"
#include "tcp/IdSocketHandle.hpp"
#include "tcp/LoopbackPeer.hpp"

namespace hopgate {
namespace {

using test::TLoopbackPeer;

// A connection accepted into a TIdIOHandlerStack, with a raw client at the far
// end.
class TIdIOHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_.SetIP(u"127.0.0.1");
    listener_.OpenSocket();
    listener_.BindLocal();
    listener_.ListenOn(5);
    peer_ = std::make_unique<TLoopbackPeer>(listener_.Port());
    ASSERT_TRUE(peer_->Connected());
    handler_.PrepareHandler();
    ASSERT_TRUE(handler_.SocketHandle()->AcceptFrom(listener_.OsSocket()));
    // A fault that would make a read wait for data that never comes shows as
    // EIdReadTimeout rather than as a hung test.
    handler_.SetReadTimeout(20000);
  }

  // Makes the handler take in everything the peer has sent so far.
  void Receive(size_t bytes) {
    while (handler_.InBuffer().DataSize() < static_cast<int32_t>(bytes)) {
      ASSERT_GT(handler_.FillFromSocket(), 0);
    }
  }

  TIdStackUsage usage_;
  TIdSocketHandle listener_;
  TIdIOHandlerStack handler_;
  std::unique_ptr<TLoopbackPeer> peer_;
};

TEST_F(TIdIOHandlerTest, ReadLineStripsTheTerminatorAndOneCarriageReturn) {
  const struct {
    const char* wire;
    const char16_t* line;
  } cases[] = {
      {"GET / HTTP/1.1\r\n", u"GET / HTTP/1.1"},
      {"GET / HTTP/1.1\n", u"GET / HTTP/1.1"},
      {"abc\r\r\n", u"abc\r"},
      {"\r\n", u""},
      {"\n", u""},
      {"a\rb\n", u"a\rb"},
      {"caf\xC3\xA9\n", u"caf??"},  // 7-bit ASCII by default
  };
  std::string all;
  for (const auto& c : cases) {
    all += c.wire;
  }
  ASSERT_TRUE(peer_->Send(all));
  for (const auto& c : cases) {
    EXPECT_EQ(String(c.line), handler_.ReadLine()) << c.wire;
    EXPECT_FALSE(handler_.LastLineTimedOut());
  }
  EXPECT_TRUE(handler_.InputEmpty());
}

TEST_F(TIdIOHandlerTest, ReadLineInUtf8KeepsTheTerminatorOutOfTheLine) {
  ASSERT_TRUE(peer_->Send("h\xC3\xA9llo\r\nnext|"));
  EXPECT_EQ(u"h\u00e9llo", handler_.ReadLine(u"\n", -1, -1, weUtf8));
  EXPECT_EQ(u"next", handler_.ReadLine(u"|"));
}

TEST_F(TIdIOHandlerTest, LineLengthLimitCountsUpToTheTerminator) {
  const std::string longest(16384, 'a');
  ASSERT_TRUE(peer_->Send(longest + "\n" + longest + "b\nrest\n"));
  EXPECT_EQ(16384u, handler_.ReadLine().size());
  try {
    handler_.ReadLine();
    FAIL() << "a line of 16385 characters was accepted";
  } catch (const EIdReadLnMaxLineLengthExceeded& e) {
    EXPECT_EQ(u"Max line length exceeded.", e.Message());
  }

  // The same line split: the first 16384 bytes, then the rest as a line.
  handler_.SetMaxLineAction(maSplit);
  const String first = handler_.ReadLine();
  EXPECT_TRUE(handler_.LastLineSplit());
  EXPECT_EQ(16384u, first.size());
  EXPECT_EQ(u"b", handler_.ReadLine());
  EXPECT_FALSE(handler_.LastLineSplit());
  EXPECT_EQ(u"rest", handler_.ReadLine());
}

TEST_F(TIdIOHandlerTest, LineWithoutTerminatorIsRefusedOnceOverTheLimit) {
  // The peer sends 20000 bytes and then waits: the refusal must come from
  // what is buffered, not from waiting for more.
  ASSERT_TRUE(peer_->Send(std::string(20000, 'x')));
  EXPECT_THROW(handler_.ReadLine(), EIdReadLnMaxLineLengthExceeded);
  // An explicit limit of 0 means none.
  ASSERT_TRUE(peer_->Send("\n"));
  Receive(20001);
  EXPECT_EQ(20000u, handler_.ReadLine(u"\n", -1, 0).size());
}

TEST_F(TIdIOHandlerTest, ATimedOutLineIsTellableFromAnEmptyOne) {
  EXPECT_EQ(u"", handler_.ReadLine(u"\n", 20));
  EXPECT_TRUE(handler_.LastLineTimedOut());

  ASSERT_TRUE(peer_->Send("\r\n"));
  EXPECT_EQ(u"", handler_.ReadLine(u"\n", 20000));
  EXPECT_FALSE(handler_.LastLineTimedOut());

  // A partial line that does not complete in time stays buffered.
  ASSERT_TRUE(peer_->Send("par"));
  Receive(3);
  EXPECT_EQ(u"", handler_.ReadLine(u"\n", 20));
  EXPECT_TRUE(handler_.LastLineTimedOut());
  ASSERT_TRUE(peer_->Send("tial\n"));
  EXPECT_EQ(u"partial", handler_.ReadLine());
  EXPECT_FALSE(handler_.LastLineTimedOut());
}

// A read that waits on a thread of its own, so that the test can move the
// handler's clock and send bytes while it waits.
class TIdIOHandlerClockTest : public TIdIOHandlerTest {
 protected:
  static constexpr int32_t kLimitMs = 60000;

  void SetUp() override {
    TIdIOHandlerTest::SetUp();
    handler_.SetClock(clock_);
  }
  void TearDown() override {
    if (reader_.joinable()) {
      peer_->Close();  // a read still waiting ends
      reader_.join();
    }
  }

  // Starts `read` on the reader thread and returns once it waits in poll().
  void StartRead(std::function<void()> read) {
    tid_ = 0;
    reader_ = std::thread([this, read = std::move(read)] {
      tid_ = gettid();
      try {
        read();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the read raised " << e.what();
      }
    });
    ASSERT_TRUE(WaitUntil([&] { return tid_.load() != 0; }));
    ASSERT_TRUE(test::WaitUntilBlockedInPoll(tid_));
  }

  // Moves the clock, sends `bytes`, and returns once the reader has taken
  // them and waits again (false: it stopped waiting, as a read that ended).
  bool AdvanceAndSend(int64_t ms, const std::string& bytes) {
    const long sleeps = test::SleepCount(tid_);
    clock_.Advance(ms);
    return peer_->Send(bytes) && test::WaitUntilBlockedInPollAgain(tid_, sleeps);
  }

  // Moves the clock, sends `bytes` and waits for the read to end.
  void AdvanceSendAndJoin(int64_t ms, const std::string& bytes) {
    clock_.Advance(ms);
    ASSERT_TRUE(peer_->Send(bytes));
    reader_.join();
  }

  ManualClock clock_;
  std::thread reader_;
  std::atomic<pid_t> tid_{0};
};

TEST_F(TIdIOHandlerClockTest, ALineLimitHoldsWhenBytesTrickleIn) {
  // Bytes just before the limit must not buy the peer another full wait:
  // the line times out once the clock has moved by the limit in all, with
  // no real time spent.
  String line = u"not read";
  bool timedOut = false;
  StartRead([&] {
    line = handler_.ReadLine(u"\n", kLimitMs);
    timedOut = handler_.LastLineTimedOut();
  });
  ASSERT_TRUE(AdvanceAndSend(kLimitMs / 2, "a"));
  ASSERT_TRUE(AdvanceAndSend(kLimitMs / 4, "b"));
  AdvanceSendAndJoin(kLimitMs / 4, "c");
  EXPECT_EQ(u"", line);
  EXPECT_TRUE(timedOut);
  // What came in time is kept; the byte that came too late is not taken.
  EXPECT_EQ(u"ab", handler_.InBuffer().TakeText());
}

TEST_F(TIdIOHandlerClockTest, AWaitThatEndsOnlyOnceTheClockPassedItsLimitIsATimeout) {
  // The same wait, ended by bytes a moment before and at its limit.
  const struct {
    int64_t advanceMs;
    int32_t result;
  } cases[] = {
      {kLimitMs - 1, 1},
      {kLimitMs, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.advanceMs);
    int32_t result = 0;
    StartRead([&] { result = handler_.FillFromSocket(true, kLimitMs, false); });
    AdvanceSendAndJoin(c.advanceMs, "x");
    EXPECT_EQ(c.result, result);
    // A timed-out wait leaves the byte unread: the next receive takes it.
    if (result == -1) {
      EXPECT_EQ(1, handler_.FillFromSocket(true, 0, false));
    }
    EXPECT_EQ(u"x", handler_.InBuffer().TakeText());
  }
}

TEST_F(TIdIOHandlerClockTest, ABlockOfLinesTimesOutOnTheClock) {
  // A line arrives in time, and the empty line that would end the block
  // comes once the clock has passed the limit: the block's own limit counts
  // from its start, ReadTimeout from the start of each wait.
  const struct {
    const char* what;
    int32_t readTimeout;
    int32_t blockTimeout;
    int64_t firstMs;
    int64_t secondMs;
  } cases[] = {
      {"the block's limit", -1, kLimitMs, kLimitMs / 2, kLimitMs / 2},
      {"ReadTimeout", kLimitMs, -1, kLimitMs - 1, kLimitMs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    handler_.SetReadTimeout(c.readTimeout);
    int32_t taken = -1;
    StartRead([&] {
      TStringList lines;
      EXPECT_THROW(handler_.ReadLinesUntil(lines, u"", false, weDefault, c.blockTimeout),
                   EIdReadTimeout);
      taken = lines.Count();
    });
    ASSERT_TRUE(AdvanceAndSend(c.firstMs, "Host: a\r\n"));
    AdvanceSendAndJoin(c.secondMs, "\r\n");
    EXPECT_EQ(1, taken);
    handler_.InBuffer().Discard(handler_.InBuffer().DataSize());
    ASSERT_EQ(2, handler_.FillFromSocket(true, 0, false)) << "the late line was left unread";
    handler_.InBuffer().Discard(2);
  }
}

TEST_F(TIdIOHandlerTest, PeerClosingMidLineRaisesAndKeepsThePartialLine) {
  ASSERT_TRUE(peer_->Send("abc"));
  peer_->Close();
  EXPECT_THROW(handler_.ReadLine(), EIdConnClosedGracefully);
  EXPECT_EQ(3, handler_.InBuffer().DataSize());
  EXPECT_TRUE(handler_.IsConnected());  // unread input left
  EXPECT_EQ(u"abc", handler_.InBuffer().TakeText());
  EXPECT_FALSE(handler_.IsConnected());
  EXPECT_THROW(handler_.ReadLine(), EIdConnClosedGracefully);
}

TEST_F(TIdIOHandlerTest, CaptureLimitAcceptsOneLineMoreThanTheLimit) {
  handler_.SetCaptureLimit(1024);
  std::string block;
  for (int i = 0; i < 1025; ++i) {
    block += "Name" + std::to_string(i) + ": value\r\n";
  }
  ASSERT_TRUE(peer_->Send(block + "\r\n" + block + "One: too many\r\n\r\n"));
  TStringList lines;
  EXPECT_EQ(1025, handler_.ReadLinesUntil(lines, u"", true));
  EXPECT_EQ(1025, lines.Count());
  EXPECT_EQ(u"Name1024: value", lines[1024]);

  TStringList refused;
  try {
    handler_.ReadLinesUntil(refused, u"", true);
    FAIL() << "a 1026th line was accepted";
  } catch (const EIdMaxCaptureLineExceeded& e) {
    EXPECT_EQ(u"Maximum number of line allowed exceeded", e.Message());
  }
}

TEST_F(TIdIOHandlerTest, ReadLinesUntilHonoursDotsDelimiterAndStreams) {
  ASSERT_TRUE(peer_->Send("..dotted\r\n.single\r\nplain\r\n.\r\nA\r\n..B\r\n\r\n"));
  TStringList lines;
  EXPECT_EQ(3, handler_.ReadLinesUntil(lines, u".", true));
  EXPECT_EQ(u".dotted", lines[0]);
  EXPECT_EQ(u".single", lines[1]);
  EXPECT_EQ(u"plain", lines[2]);

  TMemoryStream stream;
  EXPECT_EQ(2, handler_.ReadLinesUntil(stream, u"", false));
  EXPECT_EQ("A\r\n..B\r\n", std::string(stream.Bytes().begin(), stream.Bytes().end()));
}

TEST_F(TIdIOHandlerTest, ATimedOutHeaderBlockRaisesInsteadOfEndingTheBlock) {
  ASSERT_TRUE(peer_->Send("Host: a\r\n"));
  TStringList lines;
  EXPECT_THROW(handler_.ReadLinesUntil(lines, u"", true, weDefault, 50), EIdReadTimeout);

  // The same through ReadTimeout, which every line read falls back on.
  handler_.SetReadTimeout(50);
  TStringList more;
  EXPECT_THROW(handler_.ReadLinesUntil(more, u"", true), EIdReadTimeout);
}

TEST_F(TIdIOHandlerTest, ReadExactServesBufferedBytesWithoutWaiting) {
  ASSERT_TRUE(peer_->Send("0123456789"));
  Receive(10);
  TBytes bytes;
  handler_.ReadExact(bytes, 4);
  EXPECT_EQ(TextToBytes(u"0123", weAscii), bytes);
  handler_.ReadExact(bytes, 6, true);
  EXPECT_EQ(TextToBytes(u"0123456789", weAscii), bytes);

  handler_.SetReadTimeout(20);
  EXPECT_THROW(handler_.ReadExact(bytes, 1), EIdReadTimeout);
}

TEST_F(TIdIOHandlerTest, ReadIntoStreamWritesBufferedBytesFirstAndKeepsWhatCameBeforeAClose) {
  ASSERT_TRUE(peer_->Send("head\nabcd"));
  EXPECT_EQ(u"head", handler_.ReadLine());
  Receive(4);
  ASSERT_TRUE(peer_->Send("efg"));
  peer_->Close();

  TMemoryStream stream;
  EXPECT_THROW(handler_.ReadIntoStream(stream, 10), EIdConnClosedGracefully);
  EXPECT_EQ("abcdefg", std::string(stream.Bytes().begin(), stream.Bytes().end()));
  EXPECT_EQ(7, stream.Size());
}

TEST_F(TIdIOHandlerTest, ReadIntoStreamUntilCloseEndsNormally) {
  ASSERT_TRUE(peer_->Send("x\nbody bytes"));
  EXPECT_EQ(u"x", handler_.ReadLine());
  peer_->Close();
  TMemoryStream stream;
  stream.Write("prefix:", 7);
  handler_.ReadIntoStream(stream, -1, true);
  EXPECT_EQ("prefix:body bytes", std::string(stream.Bytes().begin(), stream.Bytes().end()));
}

TEST_F(TIdIOHandlerTest, ReadIntoStreamOfAGivenSizeStopsThere) {
  const std::string body(70000, 'z');
  ASSERT_TRUE(peer_->Send(body + "after\n"));
  TMemoryStream stream;
  handler_.ReadIntoStream(stream, 70000);
  EXPECT_EQ(70000, stream.Size());
  EXPECT_EQ(u"after", handler_.ReadLine());

  // With no size given, a 32-bit network-order size comes first.
  ASSERT_TRUE(peer_->Send(std::string("\0\0\0\3xyz", 7)));
  TMemoryStream sized;
  handler_.ReadIntoStream(sized);
  EXPECT_EQ("xyz", std::string(sized.Bytes().begin(), sized.Bytes().end()));
}

TEST_F(TIdIOHandlerTest, WritesSendExactlyWhatWasAsked) {
  handler_.PutText(u"");
  handler_.PutLine(u"");
  handler_.PutLine(u"HTTP/1.1 302 Moved Temporarily");
  handler_.PutText(u"caf\u00e9");
  const TBytes bytes = TextToBytes(u"0123456789", weAscii);
  handler_.PutBytes(bytes, 3, 2);
  handler_.PutBytes(bytes, 0);
  TMemoryStream stream;
  stream.Write("stream", 6);
  handler_.PutStream(stream);  // 0: the whole stream from its start
  stream.SetPosition(2);
  handler_.PutStream(stream, -1);  // from the position to the end
  const std::string expected = "\r\nHTTP/1.1 302 Moved Temporarily\r\ncaf?234streamream";
  EXPECT_EQ(expected, peer_->Receive(expected.size()));
  EXPECT_FALSE(peer_->HasPendingBytes());
}

TEST_F(TIdIOHandlerTest, BufferedWritesLeaveOnlyAtTheEnd) {
  handler_.BeginBuffering();
  handler_.PutLine(u"HTTP/1.1 200 OK");
  handler_.PutLine(u"Connection: close");
  EXPECT_FALSE(peer_->HasPendingBytes());
  EXPECT_EQ(36, handler_.OutBuffer()->DataSize());
  handler_.EndBuffering();
  EXPECT_EQ(nullptr, handler_.OutBuffer());
  EXPECT_EQ("HTTP/1.1 200 OK\r\nConnection: close\r\n", peer_->Receive(36));

  handler_.BeginBuffering();
  handler_.PutLine(u"dropped");
  handler_.CancelBuffering();
  handler_.PutText(u"!");
  EXPECT_EQ("!", peer_->Receive(1));

  // With a threshold, full pieces leave as they fill up.
  handler_.BeginBuffering(4);
  handler_.PutText(u"abcdef");
  EXPECT_EQ("abcd", peer_->Receive(4));
  EXPECT_EQ(2, handler_.OutBuffer()->DataSize());
  handler_.EndBuffering();
  EXPECT_EQ("ef", peer_->Receive(2));
}

TEST_F(TIdIOHandlerTest, AReadWithoutWaitingTakesWhatHasArrivedAndNoticesTheClose) {
  EXPECT_EQ(-1, handler_.FillFromSocket(false, 0, false));
  EXPECT_THROW(handler_.FillFromSocket(false, 0, true), EIdReadTimeout);
  EXPECT_TRUE(handler_.InputEmpty());

  ASSERT_TRUE(peer_->Send("abc"));
  ASSERT_TRUE(handler_.SocketHandle()->WaitReadable(20000));
  EXPECT_EQ(3, handler_.FillFromSocket(false, 0, false));
  EXPECT_EQ(u"abc", handler_.InBuffer().TakeText());

  peer_->Close();
  ASSERT_TRUE(handler_.SocketHandle()->WaitReadable(20000));
  EXPECT_EQ(0, handler_.FillFromSocket(false, 0, false));
  EXPECT_TRUE(handler_.ClosedByPeer());
}

TEST_F(TIdIOHandlerTest, WritingToAPeerThatClosedRaisesBeforeAnySend) {
  ASSERT_TRUE(peer_->Send("unread"));
  peer_->Close();
  // The close is noticed by a read; the unread bytes do not hide it from a
  // write.
  Receive(6);
  EXPECT_EQ(0, handler_.FillFromSocket(false));
  EXPECT_THROW(handler_.PutLine(u"late"), EIdConnClosedGracefully);
  EXPECT_EQ(u"unread", handler_.InBuffer().TakeText());
}

TEST_F(TIdIOHandlerTest, WritingToAPeerThatResetRaisesTheSocketError) {
  peer_->Reset();
  ASSERT_TRUE(handler_.SocketHandle()->WaitReadable(20000));
  try {
    handler_.PutText(u"anyone there?");
    // The reset may only surface on the next send.
    handler_.PutText(u"anyone there?");
    FAIL() << "no error after a reset";
  } catch (const EIdSocketError& e) {
    EXPECT_TRUE(e.ErrorCode() == 10054 || e.ErrorCode() == 10058) << e.ErrorCode();
  }
}

TEST_F(TIdIOHandlerTest, ShutHandlerDiscardsBufferedOutput) {
  handler_.BeginBuffering();
  handler_.PutLine(u"never sent");
  handler_.ShutHandler();
  EXPECT_FALSE(handler_.IsOpen());
  EXPECT_FALSE(handler_.SocketHandle()->HasSocket());
  EXPECT_EQ("", peer_->ReceiveUntilClosed());
  EXPECT_THROW(handler_.ReadLine(), EIdConnClosedGracefully);
}

TEST(TIdIOHandlerSettingsTest, DefaultsAndTheEncodingRule) {
  TIdIOHandlerStack handler;
  EXPECT_EQ(16384, handler.MaxLineLength());
  EXPECT_EQ(maException, handler.MaxLineAction());
  EXPECT_EQ(-1, handler.CaptureLimit());
  EXPECT_EQ(-1, handler.ReadTimeout());
  EXPECT_EQ(32768, handler.RecvBufferSize());
  EXPECT_EQ(32768, handler.SendBufferSize());
  EXPECT_EQ(weAscii, handler.DefaultEncoding());
  EXPECT_FALSE(handler.IsOpen());
  EXPECT_THROW(handler.SetDefaultEncoding(weDefault), EIdNoEncodingSpecified);
  // Before it is opened the handler has no socket to read from.
  EXPECT_THROW(handler.FillFromSocket(), EIdConnClosedGracefully);
  EXPECT_EQ(0, handler.FillFromSocket(false));
  EXPECT_FALSE(handler.IsConnected());
}

}  // namespace
}  // namespace hopgate
