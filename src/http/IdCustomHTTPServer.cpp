#include "http/IdCustomHTTPServer.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "http/IdIOHandlerResponseOutput.hpp"
#include "http/IdURI.hpp"
#include "http/RequestBodyFramer.hpp"
#include "stack/IdGlobal.hpp"
#include "stack/IdStackBSDBase.hpp"
#include "tcp/IdIOHandlerSocket.hpp"
#include "tcp/IdSocketHandle.hpp"
#include "tcp/IdTCPConnection.hpp"
#include "tcp/IdWaitingSet.hpp"

namespace hopgate {

using namespace std::string_view_literals;

namespace {

constexpr StringView kMethods[TIdCustomHTTPServer::kMethodCount] = {
    u"UNKNOWN", u"HEAD", u"GET", u"POST", u"DELETE", u"PUT", u"TRACE", u"OPTIONS"};

constexpr uint8_t kMethodHead = 1;
constexpr uint8_t kMethodPost = 3;

constexpr StringView kFormContentType = u"application/x-www-form-urlencoded";

// value := the text upper-cased (ASCII), in the room value has.
void AssignUpperCase(String& value, StringView text) {
  value.assign(text);
  for (char16_t& c : value) {
    c = UpCaseAscii(c);
  }
}

// Whether TIdURI would read the target as a directory and a name alone, with
// nothing to decode: no scheme (no ":"), no parameters ("?" or "="), no
// fragment ("#"), no escapes ("%") and no backslash (read as "/"). An empty
// target is one too (no parts at all).
bool IsPlainPath(StringView target) {
  for (const char16_t c : target) {
    switch (c) {
      case u':':
      case u'?':
      case u'=':
      case u'#':
      case u'%':
      case u'\\':
        return false;
      default:
        break;
    }
  }
  return true;
}

String MessageOf(const std::exception& failure) {
  if (const auto* e = dynamic_cast<const Exception*>(&failure)) {
    return e->Message();
  }
  return FromUtf8(failure.what());
}

// Shuts the sending direction of a connection's socket (a FIN to the peer),
// keeping the descriptor open for reading.
void ShutdownSending(TIdSocketHandle& handle) {
  TIdSocketHandle::TUse use(handle);
  TIdStackBSDBase* stack = GBSDStack();
  if (use.Valid() && stack != nullptr) {
    stack->SockShutdown(handle.OsSocket(), kShutdownSend);
  }
}

}  // namespace

// The time limit of one request head, and its size as counted, which the
// trailer lines of a chunked body go on adding to.
class TIdCustomHTTPServer::TRequestHead {
 public:
  // The time starts now, on `clock`.
  TRequestHead(const IClock& clock, int32_t timeoutMs, const THeadLimits& limits)
      : clock_(clock), timeoutMs_(timeoutMs), limits_(limits), startMs_(clock.NowMs()) {}

  const THeadLimits& Limits() const { return limits_; }

  // What is left of the limit for the next read: -2 (no limit) without one.
  int32_t RemainingMs() const {
    if (timeoutMs_ <= 0) {
      return -2;
    }
    return static_cast<int32_t>(std::max<int64_t>(0, timeoutMs_ - (clock_.NowMs() - startMs_)));
  }

  // Takes the size of the head the parser has read whole.
  void CountHead(const TRequestHeadParser& parser) {
    bytes_ = parser.CountedBytes();
    lines_ = parser.LineCount();
  }

  // Counts a trailer line as received, held to the head's size limit.
  void Count(size_t length) {
    bytes_ += THeadLimits::CountedLength(length);
    ++lines_;
    if (limits_.HeadTooLarge(bytes_)) {
      throw EIdHTTPRequestHeadTooLarge();
    }
  }

  // About what the head takes once its lines are text: two bytes a
  // character, and a string for each.
  int64_t DecodedBytes() const {
    return bytes_ * 2 + lines_ * static_cast<int64_t>(sizeof(String));
  }

 private:
  const IClock& clock_;
  int32_t timeoutMs_;
  THeadLimits limits_;
  int64_t startMs_;
  int64_t bytes_ = 0;
  int64_t lines_ = 0;
};

// Where a request stands between looks: kept in its I/O handler's HeadScan
// bytes while it comes (all zero: nothing looked at), then the request loop's.
// The body's kept bytes are in the input from BodyAt on: right after the head
// while that is buffered, at its start once the loop has taken the head.
struct TIdCustomHTTPServer::TRequestScan {
  enum TStage : uint8_t {
    kHead,
    // The head is whole and the server decides on it before the body is
    // read (on the connection's thread).
    kDecide,
    kBody,
    kWhole,
  };
  TRequestHeadParser Head;
  TRequestBodyFramer Body;
  TBodyFraming Framing;
  int64_t BodyStartMs = 0;
  int64_t LastInputMs = 0;
  uint32_t BodyAt = 0;
  // What had been taken out of the input (received less buffered) at the
  // last look: the loop carries on from the look only when nothing has been
  // taken since.
  int64_t TakenAtLook = 0;
  TStage Stage = kHead;
  // The interim "100 Continue" went out before the body was read.
  bool InterimSent = false;
};

namespace {

// A request's state from and to the handler's bytes (TScan: TRequestScan).
template <class TScan>
TScan LoadScan(TIdIOHandler& io) {
  static_assert(std::is_trivially_copyable_v<TScan>);
  static_assert(sizeof(TScan) <= sizeof(TIdHeadScanState::Bytes));
  TScan scan;
  std::memcpy(&scan, io.HeadScan().Bytes, sizeof scan);
  return scan;
}

template <class TScan>
void StoreScan(TIdIOHandler& io, const TScan& scan) {
  std::memcpy(io.HeadScan().Bytes, &scan, sizeof scan);
}

// The input grows by each read plus its slack, so a large body that comes in
// many small reads would be moved whole at each of them: quadratic work for
// its sender to ask of us. Once the input holds more than a read's block, its
// room doubles instead, never beyond the `toKeep` bytes the body may still
// leave in it. A small body (the slow ones among them) grows as before, by
// what arrives.
void MakeRoomForBody(TIdBuffer& buffer, int64_t toKeep, int32_t block) {
  const int32_t free = buffer.StorageLength() - buffer.Head() - buffer.DataSize();
  if (buffer.DataSize() < block || free >= block) {
    return;
  }
  const int64_t room = std::min<int64_t>(buffer.DataSize(), toKeep + buffer.GrowBy());
  if (room > free) {
    buffer.Reserve(static_cast<int32_t>(room));
  }
}

// The loop's exception for a refused body, as its line reader and chunk
// reader raised them.
[[noreturn]] void RaiseBodyRefusal(TBodyRefusal refusal) {
  switch (refusal) {
    case TBodyRefusal::kLineTooLong:
      throw EIdReadLnMaxLineLengthExceeded();
    case TBodyRefusal::kHeadTooLarge:
      throw EIdHTTPRequestHeadTooLarge();
    case TBodyRefusal::kTooManyTrailers:
      throw EIdMaxCaptureLineExceeded();
    case TBodyRefusal::kBadChunk:
    case TBodyRefusal::kNone:
      break;
  }
  throw EIdHTTPInvalidChunk();
}

}  // namespace

TIdCustomHTTPServer::TIdCustomHTTPServer() {
  SetDefaultPort(kDefaultPort);
  SetDeferAccept(kDeferAcceptSeconds);
}

TIdCustomHTTPServer::~TIdCustomHTTPServer() {
  // A destructor cannot pass a failure on; stopping is all that is left to do.
  try {
    SetActive(false);
  } catch (const std::exception&) {
  }
}

void TIdCustomHTTPServer::SetActive(bool value) {
  if (value == Active()) {
    return;
  }
  if (value && sessionTimeOut_ == 0) {
    sessionState_ = false;
  }
  TIdCustomTCPServer::SetActive(value);
}

void TIdCustomHTTPServer::SetSessionState(bool value) {
  if (value == sessionState_) {
    return;
  }
  if (Active()) {
    throw EIdHTTPCannotSwitchSessionStateWhenActive();
  }
  sessionState_ = value;
}

uint8_t TIdCustomHTTPServer::MethodIndex(StringView method) {
  for (uint8_t i = 0; i < kMethodCount; ++i) {
    if (TextEqualsCI(method, kMethods[i])) {
      return i;
    }
  }
  return 0;
}

StringView TIdCustomHTTPServer::MethodName(uint8_t kind) {
  return kind < kMethodCount ? kMethods[kind] : kMethods[0];
}

// --- Events ----------------------------------------------------------------------

std::unique_ptr<TStream> TIdCustomHTTPServer::MakeBodyStream(TIdContext* context,
                                                             TIdHeaderList& headers) {
  std::unique_ptr<TStream> stream;
  if (OnCreatePostStream) {
    OnCreatePostStream(context, headers, stream);
  }
  return stream;
}

void TIdCustomHTTPServer::DispatchGet(TIdContext* context, TIdHTTPRequestInfo& request,
                                      TIdHTTPResponseInfo& response) {
  if (OnCommandGet) {
    OnCommandGet(context, request, response);
  }
}

void TIdCustomHTTPServer::DispatchOther(TIdContext* context, TIdHTTPRequestInfo& request,
                                        TIdHTTPResponseInfo& response) {
  if (OnCommandOther) {
    OnCommandOther(context, request, response);
  }
}

void TIdCustomHTTPServer::ReportCommandError(TIdContext* context, TIdHTTPRequestInfo& request,
                                             TIdHTTPResponseInfo& response,
                                             const std::exception& failure) {
  if (OnCommandError) {
    OnCommandError(context, request, response, failure);
  }
}

bool TIdCustomHTTPServer::AskHeadersAvailable(TIdContext* context, TIdHeaderList& headers) {
  bool continueProcessing = true;
  if (OnHeadersAvailable) {
    OnHeadersAvailable(context, headers, continueProcessing);
  }
  return continueProcessing;
}

void TIdCustomHTTPServer::AskHeadersBlocked(TIdContext* context, TIdHeaderList& headers,
                                            int32_t& status, String& reasonText,
                                            String& contentText) {
  status = 403;
  reasonText.clear();
  contentText.clear();
  if (OnHeadersBlocked) {
    OnHeadersBlocked(context, headers, status, reasonText, contentText);
  }
}

bool TIdCustomHTTPServer::AskExpectation(TIdContext* context, const String& expectations) {
  bool continueProcessing = TextEqualsCI(expectations, u"100-continue");
  if (OnHeaderExpectations) {
    OnHeaderExpectations(context, expectations, continueProcessing);
  }
  return continueProcessing;
}

// --- Request loop ------------------------------------------------------------------

namespace {

// The room of the texts that a thread's requests pass on to the next one:
// the head's lines and the fields made from them take their room from here
// and give it back once the request is done, so that a usual request does not
// allocate and free each of them again. Only small rooms are kept, and only
// so many: what a thread holds here stays bounded whatever its requests were.
// Only the room is handed on, never the text: every user overwrites it.
class TTextRoom {
 public:
  static constexpr size_t kMaxRooms = 32;
  static constexpr size_t kMaxRoomLength = 256;
  static constexpr size_t kMaxLines = 64;
  // The texts of up to 7 code units live inside the string itself.
  static constexpr size_t kInPlace = 7;

  // A text with room (empty when none is kept).
  String Take() {
    if (rooms_.empty()) {
      return String();
    }
    String text = std::move(rooms_.back());
    rooms_.pop_back();
    return text;
  }

  // Keeps the text's room when it is worth keeping and there is space.
  void Give(String& text) noexcept {
    if (text.capacity() > kInPlace && text.capacity() <= kMaxRoomLength &&
        rooms_.size() < rooms_.capacity()) {
      rooms_.push_back(std::move(text));
    }
  }

  // An empty list of lines with room for `count`.
  std::vector<String> TakeLines(int32_t count) {
    std::vector<String> lines;
    if (keptLists_ > 0) {
      lines = std::move(lists_[--keptLists_]);
    }
    lines.reserve(static_cast<size_t>(std::max<int32_t>(count, 0)));
    return lines;
  }

  // Takes back the lines' rooms, and the list's when it is small.
  void GiveLines(std::vector<String> lines) noexcept {
    for (String& line : lines) {
      Give(line);
    }
    lines.clear();
    if (lines.capacity() > 0 && lines.capacity() <= kMaxLines && keptLists_ < std::size(lists_)) {
      lists_[keptLists_++] = std::move(lines);
    }
  }

  TTextRoom() { rooms_.reserve(kMaxRooms); }

 private:
  std::vector<String> rooms_;
  // Lists of a request's lines.
  std::vector<String> lists_[2];
  size_t keptLists_ = 0;
};

// Whether the stream is a TMemoryStream itself, not a kind made from one.
bool IsPlainMemoryStream(const TStream& stream) {
  return typeid(stream) == typeid(TMemoryStream);
}

TTextRoom& TextRoom() {
  thread_local TTextRoom room;
  return room;
}

// The parser lives in the connection's TIdHeadScanState between looks.
static_assert(sizeof(TRequestHeadParser) <= sizeof(TIdHeadScanState::Bytes));
static_assert(alignof(TRequestHeadParser) <= alignof(TIdHeadScanState));

// What the request loop raises for each refusal, as it always has: the line
// reader's limit, the head's size, the request line's form, the capture
// limit of the header block.
[[noreturn]] void RaiseRefusal(THeadRefusal refusal) {
  switch (refusal) {
    case THeadRefusal::kLineTooLong:
      throw EIdReadLnMaxLineLengthExceeded();
    case THeadRefusal::kHeadTooLarge:
      throw EIdHTTPRequestHeadTooLarge();
    case THeadRefusal::kTooManyHeaderLines:
      throw EIdMaxCaptureLineExceeded();
    case THeadRefusal::kNoSpaceInRequestLine:
    case THeadRefusal::kNone:
      break;
  }
  throw EIdHTTPErrorParsingCommand();
}

}  // namespace

bool TIdCustomHTTPServer::HeadArrived(const TIdBuffer& input, TIdHeadScanState& scan) {
  TRequestHeadParser parser;
  std::memcpy(&parser, scan.Bytes, sizeof parser);
  const THeadParse result =
      parser.Parse(input.Data(), static_cast<size_t>(input.DataSize()), HeadLimits());
  std::memcpy(scan.Bytes, &parser, sizeof parser);
  return result != THeadParse::kNeedMore;
}

bool TIdCustomHTTPServer::HandleRunStep(TIdContext* context) {
  return RunConnection(context);
}

bool TIdCustomHTTPServer::RunConnection(TIdContext* context) {
  TIdTCPConnection& connection = *context->Connection();
  try {
    try {
      bool closeAfterLoop = !keepAlive_;
      TExchangeEnd end;
      do {
        closeAfterLoop = RunExchange(context, connection, end);
      } while (!closeAfterLoop);
      if (end.Answered) {
        LingerBeforeClose(connection, end.ClientDone);
      }
    } catch (const EIdSocketError& e) {
      if (e.ErrorCode() != kWSAECONNRESET) {
        throw;
      }
    } catch (const EIdClosedSocket&) {
      connection.Hangup(true);
    }
  } catch (...) {
    connection.Hangup(false);
    throw;
  }
  connection.Hangup(false);
  return false;
}

bool TIdCustomHTTPServer::DecidesOnHeads() const {
  return OnHeadersAvailable || OnHeadersBlocked || OnHeaderExpectations;
}

TIdArrival TIdCustomHTTPServer::RequestArrived(TIdIOHandler& io) {
  auto scan = LoadScan<TRequestScan>(io);
  const TIdArrival arrival = ScanRequest(io, scan, false);
  StoreScan(io, scan);
  return arrival;
}

int64_t TIdCustomHTTPServer::ArrivalDeadlineMs(TIdIOHandler& io, int64_t deadlineMs) {
  const auto scan = LoadScan<TRequestScan>(io);
  return scan.Stage == TRequestScan::kBody ? BodyDeadlineMs(scan) : deadlineMs;
}

int64_t TIdCustomHTTPServer::BodyDeadlineMs(const TRequestScan& scan) const {
  int64_t limit = TIdWaitingSet::kNoDeadline;
  if (bodyTimeout_ > 0) {
    limit = scan.BodyStartMs + bodyTimeout_ +
            scan.Body.Received() / 1024 * std::max(bodyTimeoutPerKiB_, 0);
  }
  if (bodyReadTimeout_ > 0) {
    limit = std::min(limit, scan.LastInputMs + bodyReadTimeout_);
  }
  return limit;
}

void TIdCustomHTTPServer::BeginBody(TRequestScan& scan) {
  scan.Body.Start(scan.Framing, scan.Head.CountedBytes());
  scan.Stage = TRequestScan::kBody;
  scan.BodyStartMs = Clock().NowMs();
  scan.LastInputMs = scan.BodyStartMs;
}

TIdArrival TIdCustomHTTPServer::ScanRequest(TIdIOHandler& io, TRequestScan& scan, bool onThread) {
  TIdBuffer& buffer = io.InBuffer();
  if (scan.Stage == TRequestScan::kHead) {
    const THeadParse result =
        scan.Head.Parse(buffer.Data(), static_cast<size_t>(buffer.DataSize()), HeadLimits());
    if (result == THeadParse::kNeedMore) {
      scan.TakenAtLook = io.BytesReceived() - buffer.DataSize();
      return TIdArrival::kMore;
    }
    if (result == THeadParse::kRefused) {
      scan.Stage = TRequestScan::kWhole;  // the loop refuses it
      return TIdArrival::kWhole;
    }
    scan.Framing = FramingOf(buffer.Data(), scan.Head);
    scan.BodyAt = static_cast<uint32_t>(scan.Head.HeadSize());
    const bool bodyCame = static_cast<size_t>(buffer.DataSize()) > scan.Head.HeadSize();
    if (scan.Framing.Kind == TBodyFraming::kUnsupportedCoding) {
      scan.Stage = TRequestScan::kWhole;  // refused before its client is asked to send it
    } else if (DecidesOnHeads() ||
               (scan.Framing.Expectation != TBodyFraming::kNoExpectation && !bodyCame)) {
      // The loop asks or answers before the body: the client may wait for
      // an interim answer. The default one, to a client that will send a
      // body, goes out here when the socket takes it at once.
      scan.Stage = TRequestScan::kDecide;
      if (!onThread && !DecidesOnHeads() && scan.Framing.Expectation == TBodyFraming::kContinue &&
          scan.Framing.HasBody()) {
        const String version = HeadLineText(buffer.Data(), scan.Framing.Version);
        TBytes interim;
        AppendTextBytes(interim, WireSafeLine(version + u" 100 Continue"), weAscii);
        AppendTextBytes(interim, u"\r\n\r\n", weAscii);
        if (io.TrySendWhole(interim)) {
          scan.InterimSent = true;
          BeginBody(scan);
        }
      }
    } else if (scan.Framing.HasBody()) {
      BeginBody(scan);
    } else {
      scan.Stage = TRequestScan::kWhole;
    }
  }
  if (scan.Stage == TRequestScan::kBody) {
    // What has come after the kept body is read, the body's bytes decoded
    // in place behind those kept and the rest dropped.
    const auto start = static_cast<int32_t>(scan.BodyAt + scan.Body.Kept());
    size_t consumed = 0;
    size_t produced = 0;
    if (buffer.DataSize() > start) {
      scan.Body.Parse(buffer.MutableData() + start, static_cast<size_t>(buffer.DataSize() - start),
                      HeadLimits(), kMaxBodyInMemory, consumed, produced);
      buffer.Remove(start + static_cast<int32_t>(produced),
                    static_cast<int32_t>(consumed - produced));
      scan.LastInputMs = Clock().NowMs();
    }
    if (scan.Body.Result() != TBodyParse::kNeedMore) {
      scan.Stage = TRequestScan::kWhole;
    } else {
      int64_t toKeep = kMaxBodyInMemory - scan.Body.Kept();
      if (scan.Framing.Kind == TBodyFraming::kLength) {
        toKeep = std::min<int64_t>(toKeep, scan.Framing.Length - scan.Body.Kept());
      }
      MakeRoomForBody(buffer, toKeep, io.RecvBufferSize());
    }
  }
  scan.TakenAtLook = io.BytesReceived() - buffer.DataSize();
  return scan.Stage == TRequestScan::kHead || scan.Stage == TRequestScan::kBody
             ? TIdArrival::kMore
             : TIdArrival::kWhole;
}

void TIdCustomHTTPServer::ReadRequest(TIdIOHandler& io, TRequestScan& scan,
                                      const TRequestHead& head) {
  for (;;) {
    // Mostly the whole request is buffered already (the connection waited
    // for it without a thread), and this is the only look.
    if (ScanRequest(io, scan, true) == TIdArrival::kWhole) {
      if (scan.Head.Result() == THeadParse::kRefused) {
        RaiseRefusal(scan.Head.Refusal());
      }
      if (scan.Body.Result() == TBodyParse::kRefused) {
        RaiseBodyRefusal(scan.Body.Refusal());
      }
      return;
    }
    // As the line reader waits: a peer that has gone ends the wait at once,
    // and each wait gets what is left of the head's time, or of the body's.
    io.VerifyOpen(true, true);
    int32_t timeout;
    if (scan.Stage == TRequestScan::kHead) {
      timeout = head.RemainingMs();
    } else {
      const int64_t deadline = BodyDeadlineMs(scan);
      timeout = deadline == TIdWaitingSet::kNoDeadline
                    ? -2
                    : static_cast<int32_t>(std::clamp<int64_t>(
                          deadline - Clock().NowMs(), 0, std::numeric_limits<int32_t>::max()));
      if (timeout == 0) {
        throw EIdReadTimeout();
      }
    }
    const int32_t received = io.FillFromSocket(true, timeout, false);
    if (received == -1 ||
        (scan.Stage == TRequestScan::kHead && timeout >= 0 && head.RemainingMs() == 0)) {
      throw EIdReadTimeout();
    }
    if (received == 0) {
      throw EIdConnClosedGracefully();  // a body ends at its end, never at the client's close
    }
  }
}

bool TIdCustomHTTPServer::RunExchange(TIdContext* context, TIdTCPConnection& connection,
                                      TExchangeEnd& end) {
  end = TExchangeEnd();
  TIdIOHandler& io = *connection.IOHandler();
  TRequestHead head(Clock(), requestHeadTimeout_, HeadLimits());
  // The first request of a connection goes on from where the acceptor's or
  // the waiting set's look at it stopped, as long as nothing has taken bytes
  // out of the input since. A later request, or a connection nobody looked
  // at, starts from zero.
  auto scan = LoadScan<TRequestScan>(io);
  if (scan.TakenAtLook != io.BytesReceived() - io.InBuffer().DataSize()) {
    scan = TRequestScan();
  }
  io.HeadScan() = TIdHeadScanState();
  ReadRequest(io, scan, head);
  return ServeRequest(context, connection, io, head, scan, end);
}

// The request and response records a thread serves its requests with, one
// request at a time: made once per thread and put back as new after each
// request (TIdHTTPRequestInfo::Recycle, TIdHTTPResponseInfo::Recycle), so that
// their texts and lists keep their room from one request to the next. The
// head's lines go back to the thread's TTextRoom. A
// request served while the thread's records are taken (a handler that serves
// another connection itself) gets records of its own.
class TIdCustomHTTPServer::TRecords {
 public:
  class TUse;

  TRecords(IIdResponseOutput* output, TIdCustomHTTPServer* server) : response_(output, server) {}

 private:
  static TRecords& OfThread() {
    thread_local TRecords records(nullptr, nullptr);
    return records;
  }

  TIdHTTPRequestInfo request_{TIdHTTPRequestInfo::TDefaults::kSkip};
  TIdHTTPResponseInfo response_;
  // The in-memory body stream of an earlier request, emptied, for the next
  // request that has no stream of its own.
  std::unique_ptr<TMemoryStream> spareBody_;
  bool taken_ = false;
};

// Takes the thread's records for one exchange on `io`.
class TIdCustomHTTPServer::TRecords::TUse {
 public:
  TUse(TIdCustomHTTPServer& server, TIdIOHandler& io) : output_(io) {
    TRecords& records = OfThread();
    if (!records.taken_) {
      records_ = &records;
      records.taken_ = true;
      records.response_.AttachTo(&output_, &server);
    } else {
      own_.emplace(&output_, &server);
      records_ = &*own_;
    }
  }
  // The records are put back as new before the next exchange, on every
  // path: what the exchange held (its body stream, its lines) goes now. The
  // answer's lines stay with its list, which makes the next answer's lines
  // in their room (TIdHeaderList::Clear).
  ~TUse() {
    TextRoom().GiveLines(records_->request_.HeaderLines.TakeItems());
    // Only a plain in-memory stream is kept (emptied, its bytes freed): a
    // stream of another kind is its maker's, and goes with the request.
    std::unique_ptr<TStream>& body = records_->request_.RequestBody;
    if (body != nullptr && IsPlainMemoryStream(*body)) {
      auto* memory = static_cast<TMemoryStream*>(body.release());
      memory->Clear();
      records_->spareBody_.reset(memory);
    }
    if (!own_) {
      records_->response_.Recycle(nullptr, nullptr);
      records_->request_.Recycle();
      records_->taken_ = false;
    }
  }
  TUse(const TUse&) = delete;
  TUse& operator=(const TUse&) = delete;

  TIdHTTPRequestInfo& Request() { return records_->request_; }
  TIdHTTPResponseInfo& Response() { return records_->response_; }
  // An empty in-memory stream at position 0: the one an earlier request left,
  // or a new one.
  std::unique_ptr<TStream> BodyStream() {
    if (records_->spareBody_ != nullptr) {
      return std::move(records_->spareBody_);
    }
    return std::make_unique<TMemoryStream>();
  }

 private:
  TIdIOHandlerResponseOutput output_;
  TRecords* records_ = nullptr;
  std::optional<TRecords> own_;
};

__attribute__((noinline)) bool TIdCustomHTTPServer::ServeRequest(
    TIdContext* context, TIdTCPConnection& connection, TIdIOHandler& io, TRequestHead& head,
    TRequestScan& scan, TExchangeEnd& end) {
  const TRequestHeadParser& parser = scan.Head;
  // Put back as new at the end, on every path: the response first, then the
  // request.
  TRecords::TUse records(*this, io);
  TIdHTTPRequestInfo& request = records.Request();
  TIdHTTPResponseInfo& response = records.Response();

  // Keep-alive is only ever answered to a request that asked for it, and no
  // header has been read yet: the answer closes (the loop ends after it)
  // unless a handler says otherwise.
  response.SetCloseAfterReply(true);
  if (!serverSoftware_.empty()) {
    response.Server = Trim(serverSoftware_);
  } else {
    response.Server.clear();
  }

  // The head is taken out of the buffer as text, by the parser's bounds.
  TIdBuffer& buffer = io.InBuffer();
  AssignHeadLineText(request.RequestLine, buffer.Data(), parser.RequestLine());
  // The parser refused a request line without a space (a bare CR is one here).
  const StringView line = request.RequestLine;
  const size_t lastSpace = line.rfind(u' ');
  request.ProtocolVersion.assign(line.substr(lastSpace + 1));
  const StringView working = line.substr(0, lastSpace);
  std::vector<String> lines = TextRoom().TakeLines(parser.HeaderLineCount());
  for (const THeadLine& bounds : parser.HeaderLines(buffer.Data())) {
    String header = TextRoom().Take();
    AssignHeadLineText(header, buffer.Data(), bounds);
    // The header block used to be read by the generic block reader with its
    // dot transparency on, and handlers have always seen a line that starts
    // with ".." with one dot fewer; the rule stays so that nothing a handler
    // sees changes.
    if (header.starts_with(u".."sv)) {
      header.erase(0, 1);
    }
    lines.push_back(std::move(header));
  }
  request.HeaderLines.SetItems(std::move(lines));
  buffer.Discard(static_cast<int32_t>(parser.HeadSize()));
  // The body's kept bytes now start the input.
  scan.BodyAt = 0;
  head.CountHead(parser);
  // The head, now text, is held beside what is still buffered.
  const int64_t headHeld = head.DecodedBytes();
  if (!io.BufferAccount().Hold(headHeld + io.InBuffer().StorageLength())) {
    throw EIdBufferBudgetExceeded();
  }
  request.ReadHeaderFields();

  const size_t space = working.find(u' ');
  StringView target;
  if (space == StringView::npos) {
    AssignUpperCase(request.Method, working);
  } else {
    AssignUpperCase(request.Method, working.substr(0, space));
    target = working.substr(space + 1);
  }
  if (TIdIOHandlerSocket* socketIO = connection.SocketHandler()) {
    if (TIdSocketHandle* handle = socketIO->SocketHandle()) {
      request.ClientAddress = handle->RemoteIP();
    }
  }
  request.MethodKind = MethodIndex(request.Method);

  // A body whose end only the client's close could mark is refused before
  // the client is asked to send it.
  if (scan.Framing.Kind == TBodyFraming::kUnsupportedCoding) {
    throw EIdHTTPUnsupportedTransferEncoding();
  }

  if (!CheckExpectation(context, io, request, response, scan)) {
    end.Answered = response.HeaderSent();
    return true;
  }
  if (scan.Stage == TRequestScan::kDecide) {
    // Decided on: now the body comes, read as the waiting set reads it.
    if (scan.Framing.HasBody()) {
      BeginBody(scan);
      ReadRequest(io, scan, head);
    }
    scan.Stage = TRequestScan::kWhole;
  }

  request.RequestBody = MakeBodyStream(context, request.HeaderLines);
  if (!request.RequestBody) {
    request.RequestBody = records.BodyStream();
  }
  request.RequestBody->SetPosition(0);
  // The body's kept bytes, which start the input, go to its stream.
  const auto kept = static_cast<int32_t>(scan.Body.Kept());
  if (kept > 0) {
    buffer.TakeToStream(*request.RequestBody, kept);
  }
  const auto holdBody = [&](int64_t alsoHeld) {
    if (!io.BufferAccount().Hold(headHeld + request.RequestBody->Size() + alsoHeld +
                                 io.InBuffer().StorageLength())) {
      throw EIdBufferBudgetExceeded();
    }
  };
  holdBody(0);
  request.RequestBody->SetPosition(0);

  const bool formBody = TextEqualsCI(request.ContentType, kFormContentType);
  if (formBody) {
    // Read in place from the kept body when it is in memory (it mostly is):
    // a form costs its text, not another copy of its bytes first.
    if (const auto* memory = dynamic_cast<const TMemoryStream*>(request.RequestBody.get())) {
      request.FormText = BytesToText(memory->Bytes().data(), memory->Bytes().size(), weAscii);
    } else {
      request.FormText = ReadTextFromStream(*request.RequestBody, -1, weAscii);
    }
    request.RequestBody->SetPosition(0);
  }

  const size_t question = target.find(u'?');
  if (question != StringView::npos) {
    request.QueryText.assign(target.substr(question + 1));
    target = target.substr(0, question);
  }
  // Made in one allocation of its final size.
  request.ParamText.reserve(request.FormText.size() + 1 + request.QueryText.size());
  request.ParamText = request.FormText;
  if (!request.QueryText.empty()) {
    if (!request.ParamText.empty()) {
      request.ParamText += u'&';
    }
    request.ParamText += request.QueryText;
  }
  if (formBody) {
    // The form's text is held beside the body, against the budget.
    holdBody(2 * static_cast<int64_t>(request.FormText.size() + request.ParamText.size()));
  }
  if (parseParams_) {
    request.SplitParams(formBody ? request.ParamText : request.QueryText);
  }

  request.ReadRequestCookies();

  if (target == u"*"sv) {
    request.DocumentPath = u"*";
  } else if (IsPlainPath(target)) {
    // What the URI's parts would give: its directory and name, undecoded,
    // and no host.
    request.DocumentPath.assign(target);
  } else {
    const TIdURI uri(target);
    request.DocumentPath = TIdURI::PercentDecode(uri.DirPart) + TIdURI::PercentDecode(uri.NamePart);
    if (!uri.HostName.empty() && request.Host.empty()) {
      request.Host = uri.HostName;
    }
  }

  request.ReadAuthorization();

  // Sessions are not kept: the request goes on with no session.
  request.SessionRef = nullptr;
  response.SessionRef = nullptr;

  try {
    if (request.MethodKind >= kMethodHead && request.MethodKind <= kMethodPost) {
      DispatchGet(context, request, response);
    } else {
      DispatchOther(context, request, response);
    }
  } catch (const EIdSocketError&) {
    throw;
  } catch (const std::exception& e) {
    // The handler's failure becomes the answer; the connection is fine.
    response.SetStatus(500);
    response.BodyText = MessageOf(e);
    ReportCommandError(context, request, response, e);
  }

  if (!response.HeaderSent()) {
    response.SendHeader();
  }
  end.Answered = true;
  // A client that asked for the connection to close sends no further
  // request on it.
  end.ClientDone = TextEqualsCI(TrimView(request.Connection), u"close"sv);
  if (!response.BodyText.empty() || response.BodyStream() != nullptr) {
    response.SendBody();
  }
  return response.CloseAfterReply();
}

bool TIdCustomHTTPServer::CheckExpectation(TIdContext* context, TIdIOHandler& io,
                                           TIdHTTPRequestInfo& request,
                                           TIdHTTPResponseInfo& response,
                                           const TRequestScan& scan) {
  if (!AskHeadersAvailable(context, request.HeaderLines)) {
    int32_t status = 403;
    String reasonText;
    String contentText;
    AskHeadersBlocked(context, request.HeaderLines, status, reasonText, contentText);
    response.SetStatus(status);
    if (!reasonText.empty()) {
      response.ReasonText = reasonText;
    }
    response.BodyText = contentText;
    response.SetCloseAfterReply(true);
    response.SendHeader();
    if (!response.BodyText.empty()) {
      response.SendBody();
    }
    return false;
  }
  // A client waits for an interim answer only while it has sent nothing
  // after its head: the request then waited for this decision (kDecide).
  // Once body bytes have come, or the interim answer went out already, or
  // the head expects nothing (of HTTP/1.1 or later, with a value), there is
  // nothing to answer.
  if (scan.Stage != TRequestScan::kDecide || scan.InterimSent || !io.InputEmpty() ||
      scan.Framing.Expectation == TBodyFraming::kNoExpectation) {
    return true;
  }
  const String expectations =
      request.HeaderLines.LineValue(request.HeaderLines.FindName(u"Expect"sv));
  if (AskExpectation(context, expectations)) {
    if (LowerCase(expectations).find(u"100-continue") != String::npos) {
      io.BeginBuffering();
      try {
        // The client's own version text, made safe as every line of an
        // answer's head is.
        io.PutLine(WireSafeLine(request.ProtocolVersion + u" 100 Continue"));
        io.PutLine(u"");
      } catch (...) {
        io.EndBuffering();
        throw;
      }
      io.EndBuffering();
    }
    return true;
  }
  response.SetStatus(417);
  response.ReasonText.clear();
  response.BodyText.clear();
  response.SetCloseAfterReply(true);
  response.SendHeader();
  return false;
}

// --- Closing ---------------------------------------------------------------------------

void TIdCustomHTTPServer::LingerBeforeClose(TIdTCPConnection& connection, bool clientDone) {
  TIdIOHandler* io = connection.IOHandler();
  TIdIOHandlerSocket* socketIO = connection.SocketHandler();
  if (io == nullptr || socketIO == nullptr || socketIO->SocketHandle() == nullptr ||
      !io->IsOpen()) {
    return;
  }
  try {
    // One look without waiting: in the usual case nothing is pending and the
    // connection closes at once. A client that said it is done, and left
    // nothing unread, is not even looked at.
    if (io->InputEmpty() && (clientDone || io->FillFromSocket(false, 0, false) <= 0)) {
      return;
    }
    ShutdownSending(*socketIO->SocketHandle());
    int64_t drained = io->InBuffer().DataSize();
    io->InBuffer().Discard(io->InBuffer().DataSize());
    if (drained >= kLingerMaxBytes) {
      return;
    }
    // The rest of the wait needs no thread: the waiting set drops what still
    // comes. Only where there is none does this thread wait itself.
    if (std::unique_ptr<TIdIOHandler> handler = connection.ReleaseHandler()) {
      if (LingerWithoutThread(handler, kLingerTimeoutMs, kLingerMaxBytes - drained)) {
        return;
      }
      connection.AttachHandler(std::move(handler));
    }
    const IClock& clock = Clock();
    const int64_t startMs = clock.NowMs();
    while (drained < kLingerMaxBytes) {
      const int64_t left = kLingerTimeoutMs - (clock.NowMs() - startMs);
      if (left <= 0) {
        break;
      }
      const int32_t count = io->FillFromSocket(false, static_cast<int32_t>(left), false);
      if (count <= 0) {
        break;
      }
      drained += count;
      io->InBuffer().Discard(io->InBuffer().DataSize());
    }
  } catch (const EIdSocketError&) {
    // The answer is out; a peer that resets now only ends the wait.
  }
}

}  // namespace hopgate
