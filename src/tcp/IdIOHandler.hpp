#pragma once

// The buffered input and output of one connection: lines, exact byte counts
// and stream contents served from an input buffer filled by single receives;
// text, bytes and streams written at once or collected in a write buffer.
// The socket-level primitives come from a subclass (TIdIOHandlerStack).

#include <cstdint>
#include <memory>

#include "platform/Classes.hpp"
#include "platform/Clock.hpp"
#include "platform/SysUtils.hpp"
#include "stack/IdException.hpp"
#include "stack/IdGlobal.hpp"
#include "tcp/IdBuffer.hpp"
#include "tcp/IdBufferBudget.hpp"
#include "tcp/IdComponent.hpp"

namespace hopgate {

class TIdIOHandlerSocket;

HOPGATE_FIXED_MESSAGE_EXCEPTION(EIdReadTimeout, EIdException, u"Read timed out.");
HOPGATE_FIXED_MESSAGE_EXCEPTION(EIdReadLnMaxLineLengthExceeded, EIdException,
                                u"Max line length exceeded.");
HOPGATE_FIXED_MESSAGE_EXCEPTION(EIdMaxCaptureLineExceeded, EIdException,
                                u"Maximum number of line allowed exceeded");
// A read on a handler whose socket was closed (by another thread) while the
// handler was open.
HOPGATE_FIXED_MESSAGE_EXCEPTION(EIdClosedSocket, EIdException, u"Disconnected.");
// A read on a handler that is not open.
HOPGATE_FIXED_MESSAGE_EXCEPTION(EIdNotConnected, EIdException, u"Not Connected");
HOPGATE_EXCEPTION(EIdTCPConnectionError, EIdException);
HOPGATE_FIXED_MESSAGE_EXCEPTION(EIdObjectTypeNotSupported, EIdTCPConnectionError,
                                u"Object type not supported.");
HOPGATE_FIXED_MESSAGE_EXCEPTION(EIdNoDataToRead, EIdTCPConnectionError, u"No data to read.");
HOPGATE_EXCEPTION(EIdIOHandler, EIdException);
HOPGATE_FIXED_MESSAGE_EXCEPTION(EIdIOHandlerRequiresLargeStream, EIdIOHandler,
                                u"Streams of more than 2 GB need LargeSizes.");

enum TIdMaxLineAction : uint8_t { maException, maSplit };

// Told by an I/O handler when its connection is about to wait for its socket
// (for input, or for room to send) and when it is done, so that whoever runs
// the connection on a thread that also serves others (an acceptor's pool) can
// count that thread out meanwhile. Called on the connection's thread.
class IIdWaitObserver {
 public:
  virtual void WaitBegins() = 0;
  virtual void WaitEnds() = 0;

 protected:
  ~IIdWaitObserver() = default;
};

// The server's record of how far it has read one connection's request, kept
// with the connection between looks so that each byte is looked at once
// however slowly the request arrives, and so that the request loop carries on
// from the last look. The tcp layer only holds it: its bytes mean something
// to the server's scanner alone (RequestArrived), which keeps a trivially
// copyable state of at most this size in it. Starts zeroed.
struct TIdHeadScanState {
  alignas(8) unsigned char Bytes[192] = {};
};

// One connection's I/O. Used by exactly one thread, the connection's; the only
// call another thread may make is closing the socket (see TIdSocketHandle),
// which makes a blocked call here fail and unwind.
//
// Timeouts are milliseconds: -1 stands for ReadTimeout, -2 for no limit, and a
// ReadTimeout of -1 or 0 means no limit. They are counted on the handler's
// clock (Clock()): a wait for the socket is a real wait of at most the time
// left, but bytes that end it only once the clock has reached its limit count
// as a timeout, so that a hand-moved clock decides as the steady one would.
// Failures: EIdConnClosedGracefully when
// the peer has gone and no buffered input is left (reads) or at all (writes);
// the stack's EIdSocketError for a failed receive or send (10054 for a reset);
// the exceptions above for the other cases.
class TIdIOHandler : public TIdComponent {
 public:
  static constexpr int32_t kMaxLineLengthDefault = 16384;
  static constexpr int32_t kBufferSizeDefault = 32768;

  TIdIOHandler();
  ~TIdIOHandler() override;

  // Opens the handler for a new connection: flags cleared, both buffers
  // emptied.
  virtual void PrepareHandler();
  // Closes the handler; buffered output is discarded, not sent.
  virtual void ShutHandler();
  // Whether the connection can still deliver input: open and not closed by
  // the peer, or unread input left.
  virtual bool IsConnected();
  // This handler as a socket handler (TIdIOHandlerSocket or a subclass), or
  // null: what a dynamic_cast would give, without its search of the class
  // tree on every connection.
  virtual TIdIOHandlerSocket* AsSocketHandler() { return nullptr; }
  bool InputEmpty() const { return inBuffer_.DataSize() == 0; }

  // --- Reading ------------------------------------------------------------------

  // One line up to the terminator (empty: LF), without it; with the LF
  // terminator a CR before it goes too. maxLength -1 means MaxLineLength (0 or
  // less: no limit); a line whose terminator lies beyond it, or more buffered
  // bytes than it without any terminator, raises
  // EIdReadLnMaxLineLengthExceeded, or with maSplit returns its first
  // maxLength bytes (LastLineSplit). With a timeout >= 0 the whole line must
  // arrive within it, counted from the first wait for bytes (a line that is
  // buffered whole never waits); when it does not, the result is "" and
  // LastLineTimedOut is true — test that flag to tell a timeout from an empty
  // line. The line reader itself allocates nothing while it waits (the default
  // terminator is not converted, and receives go to a per-thread block).
  String ReadLine(StringView terminator = u"\n", int32_t timeout = -1, int32_t maxLength = -1,
                  TIdWireEncoding encoding = weDefault);
  // Reads lines until one equals the delimiter (exact comparison; not
  // stored), adding the others to the list, or writing each with CR LF to the
  // stream. With dot transparency a line starting with ".." loses its first
  // dot. With CaptureLimit > 0 at most CaptureLimit + 1 lines are taken; the
  // next raises EIdMaxCaptureLineExceeded. With a timeout >= 0 the whole block
  // must arrive within it; a line that times out raises EIdReadTimeout (it is
  // never taken for an empty line). Returns the number of lines taken.
  int32_t ReadLinesUntil(TStringList& destination, StringView delimiter, bool dotTransparency,
                         TIdWireEncoding encoding = weDefault, int32_t timeout = -1);
  int32_t ReadLinesUntil(TStream& destination, StringView delimiter, bool dotTransparency,
                         TIdWireEncoding encoding = weDefault, int32_t timeout = -1);
  // Exactly `count` bytes into the destination (after its end with append),
  // waiting as ReadTimeout allows (EIdReadTimeout otherwise). A negative count
  // takes whatever one receive brings; 0 does nothing.
  void ReadExact(TBytes& destination, int32_t count, bool append = false);
  // `size` bytes into the stream at its position (the stream is sized for them
  // first; -1 reads a 32-bit, or with LargeSizes 64-bit, network-order size
  // from the connection first), buffered bytes first. With readUntilClose the
  // bytes up to the peer's close, which then ends the read normally. Either
  // way the stream is cut at the last byte written; bytes that arrived before
  // a failure are written before it passes on.
  void ReadIntoStream(TStream& stream, int64_t size = -1, bool readUntilClose = false);

  // --- Writing ------------------------------------------------------------------

  // `count` bytes (-1: to the end) from `offset`; sent at once, or collected
  // while buffering (flushed in OutThreshold pieces when that is > 0).
  void PutBytes(const TBytes& bytes, int32_t count = -1, int32_t offset = 0);
  // The text in the encoding (weDefault: DefaultEncoding); nothing for "".
  void PutText(StringView text, TIdWireEncoding encoding = weDefault);
  // The text followed by CR LF ("" sends just CR LF).
  void PutLine(StringView text, TIdWireEncoding encoding = weDefault);
  // size 0: the whole stream from position 0; negative: from the position to
  // the end; else that many bytes from the position. With writeSize the size
  // goes first as a network-order integer. Raises EIdNoDataToRead when the
  // stream runs dry, EIdIOHandlerRequiresLargeStream above 2147483647 bytes
  // without LargeSizes.
  void PutStream(TStream& stream, int64_t size = 0, bool writeSize = false);
  // Collects writes until EndBuffering (threshold > 0: flush each time that
  // many bytes are held).
  void BeginBuffering(int32_t threshold = -1);
  // Sends what was collected and stops collecting (also when the send fails).
  void EndBuffering();
  // Sends `count` collected bytes (-1: all).
  void FlushBuffered(int32_t count = -1);
  void DropBuffered();
  void CancelBuffering();
  bool Buffering() const { return buffering_; }

  // --- Primitives -----------------------------------------------------------------

  // One receive into InBuffer, waiting up to `timeout` (-1: ReadTimeout) for
  // data. Returns the byte count, 0 when the connection is gone (raises
  // instead with raiseIfDisconnected) or -1 on timeout (raises EIdReadTimeout
  // with raiseOnTimeout). A limited wait (timeout > 0) that ends with input
  // only once Clock() has advanced by `timeout` is a timeout too, and leaves
  // that input unread. A failed receive raises the stack's error.
  int32_t FillFromSocket(bool raiseIfDisconnected = true, int32_t timeout = -1,
                         bool raiseOnTimeout = true);
  // Whether the peer has gone; shuts the handler when it has. Raises
  // EIdConnClosedGracefully with raise when gone and (ignoreBuffer or no
  // buffered input).
  void VerifyOpen(bool raise = true, bool ignoreBuffer = false);
  // Sends `count` bytes from `offset` completely.
  void SendRaw(const TBytes& bytes, int32_t count, int32_t offset);
  // Sends `bytes` whole now when the socket takes them at once, without
  // waiting (a short interim answer on a connection that has sent nothing
  // else); false, with nothing sent, when the handler cannot send without
  // waiting or the socket has no room. A send that takes only part of them
  // raises EIdClosedSocket (the connection is of no use then); a failed send
  // raises its socket error. Bypasses write buffering.
  bool TrySendWhole(const TBytes& bytes);

  // --- Properties -------------------------------------------------------------------

  bool IsOpen() const { return isOpen_; }
  bool ClosedByPeer() const { return closedByPeer_; }
  TIdBuffer& InBuffer() { return inBuffer_; }
  // How far the server's scanner has looked at InBuffer, whose first byte is
  // then the request's first (zero: not at all). The accepting thread
  // or the waiting set keeps it here while they look; the request loop takes
  // it over, and whoever takes bytes out of InBuffer first zeroes it. Only
  // the thread that has the connection touches it.
  TIdHeadScanState& HeadScan() { return headScan_; }
  // What the connection's request makes the server hold, against the
  // process's budget (see TIdBufferAccount): kept up to date by whoever reads
  // the request.
  TIdBufferAccount& BufferAccount() { return bufferAccount_; }
  // Every byte received into InBuffer since the handler was made.
  int64_t BytesReceived() const { return bytesReceived_; }
  // The write buffer while buffering, else null.
  TIdBuffer* OutBuffer() { return buffering_ ? &outBuffer_ : nullptr; }
  int32_t CaptureLimit() const { return captureLimit_; }
  void SetCaptureLimit(int32_t value) { captureLimit_ = value; }
  TIdMaxLineAction MaxLineAction() const { return maxLineAction_; }
  void SetMaxLineAction(TIdMaxLineAction value) { maxLineAction_ = value; }
  int32_t MaxLineLength() const { return maxLineLength_; }
  void SetMaxLineLength(int32_t value) { maxLineLength_ = value; }
  bool LastLineSplit() const { return lastLineSplit_; }
  bool LastLineTimedOut() const { return lastLineTimedOut_; }
  int32_t ReadTimeout() const { return readTimeout_; }
  void SetReadTimeout(int32_t value) { readTimeout_ = value; }
  int32_t RecvBufferSize() const { return recvBufferSize_; }
  void SetRecvBufferSize(int32_t value) { recvBufferSize_ = value; }
  int32_t SendBufferSize() const { return sendBufferSize_; }
  void SetSendBufferSize(int32_t value) { sendBufferSize_ = value; }
  int32_t OutThreshold() const { return outThreshold_; }
  TIdWireEncoding DefaultEncoding() const { return defaultEncoding_; }
  // weDefault raises EIdNoEncodingSpecified.
  void SetDefaultEncoding(TIdWireEncoding encoding);
  bool LargeSizes() const { return largeSizes_; }
  void SetLargeSizes(bool value) { largeSizes_ = value; }
  // Told about every wait for the socket, input or room to send (null: none;
  // the default). Set by whoever runs the connection, before it runs; the
  // observer must outlive the handler's waits.
  void SetWaitObserver(IIdWaitObserver* observer) { waitObserver_ = observer; }
  IIdWaitObserver* WaitObserver() const { return waitObserver_; }
  // The clock that timeouts are counted on: SteadyClock() unless set. Set by
  // whoever runs the connection (a server: its own clock, at the accept),
  // before the handler's first timed read; the clock must outlive the
  // handler's reads. Read on the connection's thread only.
  IClock& Clock() const { return *clock_; }
  void SetClock(IClock& clock) { clock_ = &clock; }

 protected:
  // Whether there is a socket to read from and write to.
  virtual bool SourceAvailable() const = 0;
  // Waits for readability (-2: no limit); raises EIdConnClosedGracefully when
  // there is no socket.
  virtual bool WaitForData(int32_t timeout) = 0;
  // One platform receive into a block of `size` bytes; 0 when the peer
  // closed.
  virtual int32_t ReceiveInto(uint8_t* data, int32_t size) = 0;
  // The same without waiting: kNothingYet when nothing has arrived,
  // kCannotTry (the default) when the handler cannot receive without waiting.
  static constexpr int32_t kNothingYet = -1;
  static constexpr int32_t kCannotTry = -2;
  virtual int32_t TryReceiveInto(uint8_t* data, int32_t size) {
    (void)data;
    (void)size;
    return kCannotTry;
  }
  // One platform send; returns the count sent.
  virtual int32_t SendFrom(const TBytes& bytes, int32_t offset, int32_t count) = 0;
  // The same without waiting: kNothingYet when the socket has no room now,
  // kCannotTry (the default) when the handler cannot send without waiting.
  virtual int32_t TrySendFrom(const TBytes& bytes, int32_t offset, int32_t count) {
    (void)bytes;
    (void)offset;
    (void)count;
    return kCannotTry;
  }

  void SetIsOpen(bool value) { isOpen_ = value; }

 private:
  template <class Sink>
  int32_t ReadLinesInto(Sink&& sink, StringView delimiter, bool dotTransparency,
                        TIdWireEncoding encoding, int32_t timeout);
  String OverLongLine(int32_t maxLength, TIdWireEncoding encoding);
  int64_t ReadNetworkInteger(int size);
  void PutNetworkInteger(uint64_t value, int size);
  TIdWireEncoding Resolve(TIdWireEncoding encoding) const {
    return encoding == weDefault ? defaultEncoding_ : encoding;
  }

  IIdWaitObserver* waitObserver_ = nullptr;
  IClock* clock_ = &SteadyClock();
  bool isOpen_ = false;
  bool closedByPeer_ = false;
  // Part of the handler: one allocation fewer per connection.
  TIdBuffer inBuffer_;
  TIdHeadScanState headScan_;
  TIdBufferAccount bufferAccount_;
  int64_t bytesReceived_ = 0;
  // Part of the handler like InBuffer (one allocation fewer per answer);
  // it counts as there only while buffering_.
  TIdBuffer outBuffer_;
  bool buffering_ = false;
  int32_t captureLimit_ = -1;
  TIdMaxLineAction maxLineAction_ = maException;
  int32_t maxLineLength_ = kMaxLineLengthDefault;
  bool lastLineSplit_ = false;
  bool lastLineTimedOut_ = false;
  int32_t readTimeout_ = -1;
  int32_t recvBufferSize_ = kBufferSizeDefault;
  int32_t sendBufferSize_ = kBufferSizeDefault;
  int32_t outThreshold_ = 0;
  TIdWireEncoding defaultEncoding_ = weAscii;
  bool largeSizes_ = false;
};

}  // namespace hopgate
