#include "http/IdCustomHTTPServer.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <typeinfo>
#include <vector>

#include "http/IdIOHandlerResponseOutput.hpp"
#include "http/IdURI.hpp"
#include "stack/IdGlobal.hpp"
#include "stack/IdStackBSDBase.hpp"
#include "tcp/IdIOHandlerSocket.hpp"
#include "tcp/IdSocketHandle.hpp"
#include "tcp/IdTCPConnection.hpp"

namespace hopgate {

using namespace std::string_view_literals;

namespace {

constexpr StringView kMethods[TIdCustomHTTPServer::kMethodCount] = {
    u"UNKNOWN", u"HEAD", u"GET", u"POST", u"DELETE", u"PUT", u"TRACE", u"OPTIONS"};

constexpr uint8_t kMethodHead = 1;
constexpr uint8_t kMethodPost = 3;

constexpr StringView kFormContentType = u"application/x-www-form-urlencoded";

StringView TrimBlanks(StringView text) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && (text[b] == u' ' || text[b] == u'\t')) {
    ++b;
  }
  while (e > b && (text[e - 1] == u' ' || text[e - 1] == u'\t')) {
    --e;
  }
  return text.substr(b, e - b);
}

// Whether the last coding of a Transfer-Encoding value is "chunked": only then
// does the body carry its own end.
bool LastCodingIsChunked(StringView value) {
  const size_t comma = value.rfind(u',');
  const StringView last = comma == StringView::npos ? value : value.substr(comma + 1);
  return TextEqualsCI(TrimBlanks(last), u"chunked"sv);
}

// A chunk-size line: hexadecimal digits, then optional blanks and chunk
// extensions after ";" (ignored). False for anything else, or a size that
// does not fit.
bool ParseChunkSize(StringView line, int64_t& size) {
  size_t i = 0;
  int64_t value = 0;
  for (; i < line.size(); ++i) {
    const int digit = HexDigitValue(line[i]);
    if (digit < 0) {
      break;
    }
    if (value > (std::numeric_limits<int64_t>::max() >> 4)) {
      return false;
    }
    value = value * 16 + digit;
  }
  if (i == 0) {
    return false;
  }
  while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) {
    ++i;
  }
  if (i < line.size() && line[i] != u';') {
    return false;
  }
  size = value;
  return true;
}

// The last line with that name (the last coding applied is named last); -1
// when there is none.
int LastLineNamed(const TIdHeaderList& lines, StringView name) {
  int found = lines.FindName(name);
  if (found < 0) {
    return -1;
  }
  for (int i = found + 1; i < lines.Count(); ++i) {
    if (TextEqualsCI(lines.LineName(i), name)) {
      found = i;
    }
  }
  return found;
}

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

// "HTTP/1.1" and later: the version number after the "/", read as major and
// minor with the lenient integer rule (-1 when not a number).
bool IsHttp11OrLater(const String& protocolVersion) {
  String rest = protocolVersion;
  CutToken(rest, u"/");
  const String major = CutToken(rest, u".");
  const int32_t majorNumber = TrimmedToIntDef(major, -1);
  const int32_t minorNumber = TrimmedToIntDef(rest, -1);
  return majorNumber > 1 || (majorNumber == 1 && minorNumber >= 1);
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

// The limits of one request body: each wait for bytes lasts at most
// BodyReadTimeout, and the whole body must have come within BodyTimeout of
// its start, plus BodyTimeoutPerKiB for each KiB received (a slow but real
// upload keeps earning time; a drip does not). Also what the body makes the
// connection hold, against its budget. Both limits are counted on the
// server's clock: the body's here, each wait's by the I/O handler, which runs
// on the same clock.
class TIdCustomHTTPServer::TBodyRead {
 public:
  // The body's time starts now.
  TBodyRead(const TIdCustomHTTPServer& server, TIdIOHandler& io, int64_t heldBefore)
      : io_(io),
        clock_(server.Clock()),
        waitMs_(server.bodyReadTimeout_),
        timeoutMs_(server.bodyTimeout_),
        perKiBMs_(server.bodyTimeoutPerKiB_),
        heldBefore_(heldBefore),
        startMs_(clock_.NowMs()),
        receivedBefore_(io.BytesReceived() - io.InBuffer().DataSize()) {}

  // The limit of the next wait (-2: none); raises EIdReadTimeout when the
  // body's time is up.
  int32_t NextWaitMs() const {
    int64_t limit = waitMs_ > 0 ? waitMs_ : -2;
    if (timeoutMs_ > 0) {
      const int64_t received = io_.BytesReceived() - receivedBefore_;
      const int64_t left =
          timeoutMs_ + received / 1024 * std::max(perKiBMs_, 0) - (clock_.NowMs() - startMs_);
      if (left <= 0) {
        throw EIdReadTimeout();
      }
      limit = limit < 0 ? left : std::min(limit, left);
    }
    return static_cast<int32_t>(std::min<int64_t>(limit, std::numeric_limits<int32_t>::max()));
  }

  // The body kept so far (and `alsoHeld` more bytes made from it) is held
  // beside the head and the buffered bytes; raises EIdBufferBudgetExceeded
  // when the budget cannot give it.
  void Hold(const TStream& body, int64_t alsoHeld = 0) {
    if (!io_.BufferAccount().Hold(heldBefore_ + body.Size() + alsoHeld +
                                  io_.InBuffer().StorageLength())) {
      throw EIdBufferBudgetExceeded();
    }
  }

  int64_t Kept = 0;

 private:
  TIdIOHandler& io_;
  const IClock& clock_;
  int32_t waitMs_;
  int32_t timeoutMs_;
  int32_t perKiBMs_;
  int64_t heldBefore_;
  int64_t startMs_;
  // What had come before the body (the bytes of it buffered with the head
  // count as received).
  int64_t receivedBefore_;
};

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

void TIdCustomHTTPServer::ReadHead(TIdIOHandler& io, TRequestHeadParser& parser,
                                   const TRequestHead& head) {
  TIdBuffer& buffer = io.InBuffer();
  for (;;) {
    // Mostly the whole head is buffered already (the connection waited for
    // it without a thread), and this is the only look.
    const THeadParse result =
        parser.Parse(buffer.Data(), static_cast<size_t>(buffer.DataSize()), head.Limits());
    if (result == THeadParse::kComplete) {
      return;
    }
    if (result == THeadParse::kRefused) {
      RaiseRefusal(parser.Refusal());
    }
    // As the line reader waits: a peer that has gone ends the wait at once,
    // and each wait gets what is left of the head's time.
    io.VerifyOpen(true, true);
    const int32_t timeout = head.RemainingMs();
    if (io.FillFromSocket(true, timeout, false) == -1 ||
        (timeout >= 0 && head.RemainingMs() == 0)) {
      throw EIdReadTimeout();
    }
  }
}

bool TIdCustomHTTPServer::RunExchange(TIdContext* context, TIdTCPConnection& connection,
                                      TExchangeEnd& end) {
  end = TExchangeEnd();
  TIdIOHandler& io = *connection.IOHandler();
  TRequestHead head(Clock(), requestHeadTimeout_, HeadLimits());
  // The first request of a connection goes on from where the acceptor's or
  // the waiting set's look at its head stopped, as long as nothing has taken
  // bytes out of the input since (every byte received is still buffered). A
  // later request, or a connection nobody looked at, starts from zero.
  TRequestHeadParser parser;
  if (io.BytesReceived() == io.InBuffer().DataSize()) {
    std::memcpy(&parser, io.HeadScan().Bytes, sizeof parser);
  }
  io.HeadScan() = TIdHeadScanState();
  ReadHead(io, parser, head);
  return ServeRequest(context, connection, io, head, parser, end);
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
    const TRequestHeadParser& parser, TExchangeEnd& end) {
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
  const int encodingLine = LastLineNamed(request.HeaderLines, u"Transfer-Encoding"sv);
  const bool chunked = encodingLine >= 0;
  if (chunked && !LastCodingIsChunked(request.HeaderLines.LineValue(encodingLine))) {
    throw EIdHTTPUnsupportedTransferEncoding();
  }

  if (!CheckExpectation(context, io, request, response)) {
    end.Answered = response.HeaderSent();
    return true;
  }

  request.RequestBody = MakeBodyStream(context, request.HeaderLines);
  if (!request.RequestBody) {
    request.RequestBody = records.BodyStream();
  }
  request.RequestBody->SetPosition(0);
  TBodyRead bodyRead(*this, io, headHeld);
  ReadBody(io, request, chunked, head, bodyRead);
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
    bodyRead.Hold(*request.RequestBody,
                  2 * static_cast<int64_t>(request.FormText.size() + request.ParamText.size()));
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
                                           TIdHTTPResponseInfo& response) {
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
  // Once body bytes have come, the client has stopped waiting for an interim
  // answer. Most requests carry no Expect at all: that is looked at first,
  // before the version is read.
  if (!io.InputEmpty()) {
    return true;
  }
  const int expectLine = request.HeaderLines.FindName(u"Expect"sv);
  if (expectLine < 0 || !IsHttp11OrLater(request.ProtocolVersion)) {
    return true;
  }
  const String expectations = request.HeaderLines.LineValue(expectLine);
  if (expectations.empty()) {
    return true;
  }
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

// --- Body ----------------------------------------------------------------------------

void TIdCustomHTTPServer::ReadBody(TIdIOHandler& io, TIdHTTPRequestInfo& request, bool chunked,
                                   TRequestHead& head, TBodyRead& read) {
  TStream& body = *request.RequestBody;
  if (chunked) {
    ReadChunkedBody(io, body, head, read);
    return;
  }
  // Without a length there is no body, whatever the method: a body that ended
  // with the client's close would leave no way to send the answer.
  if (request.ContentLength() > 0) {
    CopyBody(io, body, request.ContentLength(), read);
  }
}

void TIdCustomHTTPServer::CopyBody(TIdIOHandler& io, TStream& body, int64_t count,
                                   TBodyRead& read) {
  TIdBuffer& buffer = io.InBuffer();
  while (count > 0) {
    if (buffer.DataSize() == 0) {
      if (io.FillFromSocket(true, read.NextWaitMs(), true) <= 0) {
        throw EIdConnClosedGracefully();
      }
    }
    // The stream only ever grows by bytes that have arrived, and never past
    // the cap: an announced length alone allocates nothing.
    const auto available = static_cast<int32_t>(std::min<int64_t>(count, buffer.DataSize()));
    const auto keep = static_cast<int32_t>(
        std::min<int64_t>(available, std::max<int64_t>(0, kMaxBodyInMemory - read.Kept)));
    if (keep > 0) {
      buffer.TakeToStream(body, keep);
      read.Kept += keep;
      read.Hold(body);
    }
    if (available > keep) {
      buffer.Discard(available - keep);
    }
    count -= available;
  }
}

String TIdCustomHTTPServer::ReadBodyLine(TIdIOHandler& io, TBodyRead& read) {
  String line = io.ReadLine(u"\n", read.NextWaitMs());
  if (io.LastLineTimedOut()) {
    throw EIdReadTimeout();
  }
  return line;
}

void TIdCustomHTTPServer::ReadChunkedBody(TIdIOHandler& io, TStream& body, TRequestHead& head,
                                          TBodyRead& read) {
  for (;;) {
    const String sizeLine = ReadBodyLine(io, read);
    int64_t size = 0;
    if (!ParseChunkSize(sizeLine, size)) {
      throw EIdHTTPInvalidChunk();
    }
    if (size == 0) {
      break;
    }
    CopyBody(io, body, size, read);
    if (!ReadBodyLine(io, read).empty()) {
      throw EIdHTTPInvalidChunk();
    }
  }
  // Trailer lines are read and dropped, held to the limits of header lines.
  int32_t count = 0;
  for (;;) {
    const String trailer = ReadBodyLine(io, read);
    if (trailer.empty()) {
      return;
    }
    head.Count(trailer.size());
    if (head.Limits().TooManyHeaderLines(count)) {
      throw EIdMaxCaptureLineExceeded();
    }
    ++count;
  }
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
    const IClock& clock = Clock();
    const int64_t startMs = clock.NowMs();
    int64_t drained = io->InBuffer().DataSize();
    io->InBuffer().Discard(io->InBuffer().DataSize());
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
