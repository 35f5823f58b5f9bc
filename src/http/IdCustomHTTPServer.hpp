#pragma once

// The HTTP server: a TCP server whose connection threads run the request loop.
// Each accepted connection reads a request, hands it to the request handler,
// writes the response and (with the default settings) closes.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "http/IdHTTPRequestInfo.hpp"
#include "http/IdHTTPResponseInfo.hpp"
#include "http/IdHeaderList.hpp"
#include "http/RequestHeadParser.hpp"
#include "platform/Classes.hpp"
#include "platform/SysUtils.hpp"
#include "stack/IdException.hpp"
#include "tcp/IdContext.hpp"
#include "tcp/IdCustomTCPServer.hpp"
#include "tcp/IdIOHandler.hpp"

namespace hopgate {

HOPGATE_EXCEPTION(EIdHTTPServerError, EIdException);
// A request line without a space (the empty line included).
HOPGATE_FIXED_MESSAGE_EXCEPTION(EIdHTTPErrorParsingCommand, EIdHTTPServerError,
                                u"Error in parsing command.");
HOPGATE_FIXED_MESSAGE_EXCEPTION(EIdHTTPCannotSwitchSessionStateWhenActive, EIdHTTPServerError,
                                u"Cannot change session state when the server is active.");
// A request line and header lines of more than kMaxRequestHeadBytes together
// (each counted as if it ended in CR LF, the empty line at the end included).
HOPGATE_FIXED_MESSAGE_EXCEPTION(EIdHTTPRequestHeadTooLarge, EIdHTTPServerError,
                                u"Request head too large.");
// A Transfer-Encoding whose last coding is not "chunked": the end of such a
// body could only be marked by closing the connection.
HOPGATE_FIXED_MESSAGE_EXCEPTION(EIdHTTPUnsupportedTransferEncoding, EIdHTTPServerError,
                                u"Unsupported transfer encoding.");
// A chunk-size line that is not hexadecimal, or chunk data not followed by
// its line end.
HOPGATE_FIXED_MESSAGE_EXCEPTION(EIdHTTPInvalidChunk, EIdHTTPServerError, u"Invalid chunked body.");

// The request handler: called on the connection's thread with that request's
// records, which it may read and change but never keep.
using TIdHTTPCommandEvent = std::function<void(
    TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo)>;
using TIdHTTPCommandError =
    std::function<void(TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                       TIdHTTPResponseInfo& AResponseInfo, const std::exception& AException)>;
// Supplies the stream that receives a request body; the request record owns
// what it puts into VPostStream (null: an in-memory stream is used).
using TOnCreatePostStream = std::function<void(TIdContext* AContext, TIdHeaderList& AHeaders,
                                               std::unique_ptr<TStream>& VPostStream)>;
using TIdHTTPHeadersAvailableEvent =
    std::function<void(TIdContext* AContext, TIdHeaderList& AHeaders, bool& VContinueProcessing)>;
using TIdHTTPHeadersBlockedEvent =
    std::function<void(TIdContext* AContext, TIdHeaderList& AHeaders, int32_t& VResponseNo,
                       String& VResponseText, String& VContentText)>;
using TIdHTTPHeaderExpectationsEvent = std::function<void(
    TIdContext* AContext, const String& AExpectations, bool& VContinueProcessing)>;

// Settings are made on the owner's thread before activation and are not
// changed while the server is active; the connection threads only read them
// (thread start orders those reads after the writes). Events run on the
// connection threads, several at once.
//
// A connection's request loop (RunConnection) holds each client to these
// limits, and on breaking any of them the connection closes without an
// answer (every time limit here is counted on the server's Clock(), which the
// connection's I/O handler shares; see TIdCustomTCPServer::SetClock):
//  - the request line and the header block arrive within RequestHeadTimeout
//    of the loop's start (a timed-out read never counts as the empty line
//    that ends the block);
//  - each line of the head is at most kMaxHeadLineLength bytes before its LF,
//    the header block at most MaximumHeaderLineCount + 1 lines, and the whole
//    head at most kMaxRequestHeadBytes (HeadLimits; TRequestHeadParser holds
//    the head to them);
//  - while a body is read, no single wait for bytes lasts longer than
//    BodyReadTimeout, and the whole body comes within BodyTimeout (plus
//    BodyTimeoutPerKiB for each KiB received);
//  - what a request makes the server hold (its buffered bytes, its head as
//    text, the body kept) is held against the process's budget beyond a
//    small allowance (TIdBufferAccount);
//  - a body ends at its Content-Length or its last chunk, never at the
//    client's close (a Transfer-Encoding other than chunked is refused).
// At most kMaxBodyInMemory bytes of a body are kept; the rest is read and
// dropped, so the client gets its answer after its whole body.
class TIdCustomHTTPServer : public TIdCustomTCPServer {
 public:
  static constexpr TIdPort kDefaultPort = 80;
  static constexpr int32_t kMaximumHeaderLineCountDefault = 1024;
  static constexpr int32_t kRequestTimeoutDefault = 60000;
  static constexpr int32_t kBodyTimeoutPerKiBDefault = 1000;
  static constexpr int32_t kMaxRequestHeadBytes = 1 << 20;
  // Bytes of a line of the head before its LF, a CR before the LF included.
  static constexpr int32_t kMaxHeadLineLength = TIdIOHandler::kMaxLineLengthDefault;
  static constexpr int32_t kMaxBodyInMemory = 1 << 20;
  // After an answer, input still arriving is read and dropped for this long
  // (on the server's clock) and up to this many bytes before the socket is
  // closed (see RunConnection).
  static constexpr int32_t kLingerTimeoutMs = 2000;
  static constexpr int32_t kLingerMaxBytes = 64 * 1024;
  // How long the kernel holds back a connection that has not sent anything
  // (DeferAccept): a silent client is still accepted after it, and then waits
  // for its head like any other.
  static constexpr int32_t kDeferAcceptSeconds = 3;

  // Method table: index = MethodKind.
  static constexpr int kMethodCount = 8;

  // DefaultPort 80, DeferAccept kDeferAcceptSeconds and the settings'
  // defaults below.
  TIdCustomHTTPServer();
  // Deactivates (a subclass that is itself destroyed while active should
  // deactivate in its own destructor first, so that connection threads never
  // call into a half-destroyed object).
  ~TIdCustomHTTPServer() override;

  // true: with SessionTimeOut 0 SessionState becomes false, then the TCP
  // server's activation (raises what it raises, the server inactive again).
  // false: the TCP server's deactivation.
  void SetActive(bool value) override;

  // Index of the first entry of the method table ("UNKNOWN", "HEAD", "GET",
  // "POST", "DELETE", "PUT", "TRACE", "OPTIONS") equal to the word ignoring
  // ASCII case; 0 when none is.
  static uint8_t MethodIndex(StringView method);
  static StringView MethodName(uint8_t kind);

  // --- Settings ---------------------------------------------------------------

  // What every reader of a request head holds it to: kMaxHeadLineLength,
  // MaximumHeaderLineCount and kMaxRequestHeadBytes. Any thread (it reads
  // settings only).
  THeadLimits HeadLimits() const {
    return {kMaxHeadLineLength, maximumHeaderLineCount_, kMaxRequestHeadBytes};
  }

  bool KeepAlive() const { return keepAlive_; }
  void SetKeepAlive(bool value) { keepAlive_ = value; }
  bool ParseParams() const { return parseParams_; }
  void SetParseParams(bool value) { parseParams_ = value; }
  int32_t MaximumHeaderLineCount() const { return maximumHeaderLineCount_; }
  void SetMaximumHeaderLineCount(int32_t value) { maximumHeaderLineCount_ = value; }
  // Copied, trimmed, into each response's Server field (empty: no line).
  const String& ServerSoftware() const { return serverSoftware_; }
  void SetServerSoftware(String value) { serverSoftware_ = std::move(value); }
  bool SessionState() const { return sessionState_; }
  // Raises EIdHTTPCannotSwitchSessionStateWhenActive while active. Sessions
  // are not kept by this server: the setting changes nothing else.
  void SetSessionState(bool value);
  int32_t SessionTimeOut() const { return sessionTimeOut_; }
  void SetSessionTimeOut(int32_t value) { sessionTimeOut_ = value; }
  bool AutoStartSession() const { return autoStartSession_; }
  void SetAutoStartSession(bool value) { autoStartSession_ = value; }
  // Milliseconds from a connection's accept (for a later request of a kept
  // connection: from the start of its exchange) within which the request
  // line and header block must have arrived; 0 or less: no limit. Default
  // 60000.
  int32_t RequestHeadTimeout() const { return requestHeadTimeout_; }
  void SetRequestHeadTimeout(int32_t value) { requestHeadTimeout_ = value; }
  // Longest wait for the next bytes of a request body (each wait, not the
  // whole body), in milliseconds; 0 or less: no limit. Default 60000.
  int32_t BodyReadTimeout() const { return bodyReadTimeout_; }
  void SetBodyReadTimeout(int32_t value) { bodyReadTimeout_ = value; }
  // Milliseconds from the start of a body within which all of it must have
  // come, plus BodyTimeoutPerKiB for each KiB received; 0 or less: no limit.
  // Defaults 60000 and 1000: an upload of 1 MiB at 2 KiB/s completes, a
  // client that drips a byte now and then is closed a minute after its head.
  int32_t BodyTimeout() const { return bodyTimeout_; }
  void SetBodyTimeout(int32_t value) { bodyTimeout_ = value; }
  int32_t BodyTimeoutPerKiB() const { return bodyTimeoutPerKiB_; }
  void SetBodyTimeoutPerKiB(int32_t value) { bodyTimeoutPerKiB_ = value; }

  // --- Events (set before activation) -------------------------------------------

  TIdHTTPCommandEvent OnCommandGet;
  TIdHTTPCommandEvent OnCommandOther;
  TIdHTTPCommandError OnCommandError;
  TOnCreatePostStream OnCreatePostStream;
  TIdHTTPHeadersAvailableEvent OnHeadersAvailable;
  TIdHTTPHeadersBlockedEvent OnHeadersBlocked;
  TIdHTTPHeaderExpectationsEvent OnHeaderExpectations;

 protected:
  // Each runs its event when it is assigned (connection thread).
  virtual std::unique_ptr<TStream> MakeBodyStream(TIdContext* context, TIdHeaderList& headers);
  virtual void DispatchGet(TIdContext* context, TIdHTTPRequestInfo& request,
                           TIdHTTPResponseInfo& response);
  virtual void DispatchOther(TIdContext* context, TIdHTTPRequestInfo& request,
                             TIdHTTPResponseInfo& response);
  virtual void ReportCommandError(TIdContext* context, TIdHTTPRequestInfo& request,
                                  TIdHTTPResponseInfo& response, const std::exception& failure);
  // True when OnHeadersAvailable is unassigned.
  virtual bool AskHeadersAvailable(TIdContext* context, TIdHeaderList& headers);
  // Status 403 and empty texts when OnHeadersBlocked is unassigned.
  virtual void AskHeadersBlocked(TIdContext* context, TIdHeaderList& headers, int32_t& status,
                                 String& reasonText, String& contentText);
  // Without OnHeaderExpectations: whether the value is "100-continue",
  // ignoring case.
  virtual bool AskExpectation(TIdContext* context, const String& expectations);

  // The request loop of one connection (its thread). Returns false, so the
  // thread ends after it; the connection is hung up on every path. Exceptions
  // that end the loop without an answer pass on to the connection thread,
  // except a reset by the peer and a socket closed by the stopping server.
  // After an answer, when unread input is pending, the sending side is shut
  // first and that input read and dropped (kLingerTimeoutMs, kLingerMaxBytes),
  // so that closing does not make the kernel reset the connection and destroy
  // the answer before the client has read it: in the waiting set, which
  // closes it then, so that no thread waits for it. Whether input is pending is
  // asked of the socket unless the client sent "Connection: close" and left
  // nothing unread (it has said it sends no more).
  virtual bool RunConnection(TIdContext* context);

  bool HandleRunStep(TIdContext* context) override;

  // A connection waits for its whole request without a thread: its request
  // loop then finds it buffered.
  bool WaitsForHead() const override { return true; }
  // Reads what a connection has sent so far of its request, without
  // waiting: its head (TRequestHeadParser under HeadLimits), then its body
  // as the head frames it (TRequestBodyFramer: the first kMaxBodyInMemory
  // bytes kept in the input right after the head, the rest dropped). kWhole
  // once the request is whole or refused, or once the head is whole and the
  // server must decide before the body is read (a handler of the head's
  // events is assigned, or the client waits for an interim answer that is
  // not the default one or cannot be sent at once); the default interim
  // "100 Continue" is sent here, without waiting, when its client waits for
  // it. The request's state stays in the handler's HeadScan. The caller's
  // thread (an acceptor, the waiting set's); raises EIdBufferBudgetExceeded
  // when the kept bytes go over the budget, and what a send of the interim
  // answer raises.
  TIdArrival RequestArrived(TIdIOHandler& io) override;
  // While the head comes: the time it had (the head's, from the accept).
  // While the body comes: the body's limits (BodyTimeout from its start,
  // plus BodyTimeoutPerKiB for each KiB received; BodyReadTimeout from the
  // last bytes).
  int64_t ArrivalDeadlineMs(TIdIOHandler& io, int64_t deadlineMs) override;
  // Whether the input holds the whole head, or enough of it to refuse it
  // (the head alone, as RequestArrived reads it). `scan` holds the reader
  // between looks (all zero before the first); each byte is looked at once.
  // Raises nothing.
  bool HeadArrived(const TIdBuffer& input, TIdHeadScanState& scan) override;
  int32_t HeadTimeoutMs() const override { return requestHeadTimeout_; }

 private:
  class TRequestHead;
  class TRecords;
  struct TRequestScan;

  // How an exchange ended: whether any of the answer went out, and whether
  // the client said it sends nothing more ("Connection: close").
  struct TExchangeEnd {
    bool Answered = false;
    bool ClientDone = false;
  };

  // One request and its answer; returns whether the loop ends after it.
  bool RunExchange(TIdContext* context, TIdTCPConnection& connection, TExchangeEnd& end);
  // One look at the request (RequestArrived's reading): on the connection's
  // own thread (`onThread`) no interim answer is sent; the thread decides
  // on it itself.
  TIdArrival ScanRequest(TIdIOHandler& io, TRequestScan& scan, bool onThread);
  // When the body being read must be whole (TIdWaitingSet::kNoDeadline:
  // never).
  int64_t BodyDeadlineMs(const TRequestScan& scan) const;
  // Begins reading the body the head frames.
  void BeginBody(TRequestScan& scan);
  // Fills the input until the request is whole (ScanRequest), within the
  // head's time and then the body's; raises the loop's exception for a
  // refused head or body, EIdReadTimeout when the time is up, and what the
  // I/O handler raises for a peer that has gone.
  void ReadRequest(TIdIOHandler& io, TRequestScan& scan, const TRequestHead& head);
  // The rest of the exchange once the request is buffered (or its head is,
  // when the server decides before the body). Kept out of RunExchange, and
  // out of line, so that the records it holds take no stack while a
  // connection waits for its head: an idle connection's thread then touches
  // fewer stack pages.
  bool ServeRequest(TIdContext* context, TIdTCPConnection& connection, TIdIOHandler& io,
                    TRequestHead& head, TRequestScan& scan, TExchangeEnd& end);
  bool CheckExpectation(TIdContext* context, TIdIOHandler& io, TIdHTTPRequestInfo& request,
                        TIdHTTPResponseInfo& response, const TRequestScan& scan);
  // Whether the server must decide on a whole head before its body is read:
  // a handler of the head's events is assigned.
  bool DecidesOnHeads() const;
  void LingerBeforeClose(TIdTCPConnection& connection, bool clientDone);

  bool keepAlive_ = false;
  bool parseParams_ = true;
  int32_t maximumHeaderLineCount_ = kMaximumHeaderLineCountDefault;
  String serverSoftware_;
  bool sessionState_ = false;
  int32_t sessionTimeOut_ = 0;
  bool autoStartSession_ = false;
  int32_t requestHeadTimeout_ = kRequestTimeoutDefault;
  int32_t bodyReadTimeout_ = kRequestTimeoutDefault;
  int32_t bodyTimeout_ = kRequestTimeoutDefault;
  int32_t bodyTimeoutPerKiB_ = kBodyTimeoutPerKiBDefault;
};

}  // namespace hopgate
