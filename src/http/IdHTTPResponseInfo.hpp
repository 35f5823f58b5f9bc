#pragma once

// The response record: through it a request handler describes its answer, and
// it writes that answer to the connection.

#include <cstdint>
#include <memory>

#include "http/IdCookie.hpp"
#include "http/IdHTTPHeaderInfo.hpp"
#include "http/IdResponseOutput.hpp"
#include "platform/Classes.hpp"
#include "platform/SysUtils.hpp"
#include "stack/IdException.hpp"

namespace hopgate {

class TIdCustomHTTPServer;
// Sessions are not kept by this server; SessionRef is always null.
class TIdHTTPSession;

HOPGATE_FIXED_MESSAGE_EXCEPTION(EIdHTTPHeaderAlreadyWritten, EIdException,
                                u"Header has already been written.");
// SendHeader or SendBody on a record made without an output.
HOPGATE_FIXED_MESSAGE_EXCEPTION(EIdHTTPResponseNotAttached, EIdException,
                                u"Response is not attached to a connection.");

// The line as it may go on the wire: each CR, LF or NUL becomes a space, so
// that text of a client's choosing cannot start a line of the answer or cut
// one short. Every line of an answer's head is written so.
String WireSafeLine(StringView line);

// One HTTP response. Belongs to one connection thread; never shared, no
// locking.
//
// A fresh record has StatusCode 200, ReasonText "OK", an empty Location, no
// content type, no length, no body, CloseAfterReply false and an empty
// Connection; its HeaderLines do not fold. Destruction writes nothing.
class TIdHTTPResponseInfo : public TIdResponseHeaderInfo {
 public:
  // `output` is where SendHeader and SendBody write; `server` the server the
  // response belongs to. Neither is owned; both must outlive the record. A
  // record made without an output (a handler test) describes a response but
  // cannot send it.
  explicit TIdHTTPResponseInfo(IIdResponseOutput* output = nullptr,
                               TIdCustomHTTPServer* server = nullptr);
  ~TIdHTTPResponseInfo() override;

  // Stores the code and sets ReasonText from the status table ("Unknown
  // Response Code" for a code outside it, 402 and 416 included). 404 also
  // sets CloseAfterReply.
  void SetStatus(int32_t code);

  // Status 302 with Location := target, unchanged (no check, no escaping). An
  // empty target leaves no Location line in the answer.
  void RelocateTo(String target);

  // CloseAfterReply := flag, and Connection := "close" or "keep-alive".
  void SetCloseAfterReply(bool flag);

  // The entity and response lines, then Server, Location and Last-Modified
  // when set. With a ChallengeRealm it also turns the answer into a 401 that
  // asks for Basic credentials (WWW-Authenticate, Content-Type text/html and
  // a short body).
  void BuildHeaderLines() override;

  // Frees the body stream when the record owns it; in every case the record
  // holds no body stream afterwards.
  void ReleaseBodyStream();

  // The body as a stream that the record owns from now on (any earlier stream
  // is released first).
  void SetBodyStream(std::unique_ptr<TStream> stream);
  // The body as a stream that stays the caller's; it must outlive the record
  // or the next ReleaseBodyStream.
  void SetBorrowedBodyStream(TStream* stream);
  TStream* BodyStream() const { return bodyStream_; }
  // Whether ReleaseBodyStream (and destruction) frees the current stream.
  bool OwnsBodyStream() const { return ownedBodyStream_ != nullptr; }

  // Writes, in one buffered block: "HTTP/1.1 " code " " ReasonText, the
  // header lines (rebuilt from the fields; Content-Length taken from BodyText
  // or BodyStream when no length was set), one Set-Cookie line per cookie of
  // SetCookies, and the empty line; each line ends in CR LF. A CR, LF or NUL
  // inside a field becomes a space on the wire, so no value can start a line
  // of its own or carry a NUL. EndBuffering runs also when a write raises;
  // the exception then passes on.
  // Raises EIdHTTPHeaderAlreadyWritten (writing nothing) when the header was
  // sent before, EIdHTTPResponseNotAttached without an output.
  void SendHeader();

  // Sends the header first when it was not sent; then BodyText as it is, or
  // else the whole BodyStream from position 0, or else a one-line HTML text
  // naming the status. Afterwards BodyText is empty and the stream released.
  // Raises as SendHeader, and whatever the output raises.
  void SendBody();

  bool HeaderSent() const { return headerSent_; }
  bool CloseAfterReply() const { return closeAfterReply_; }

  int32_t StatusCode = 200;
  String ReasonText;
  String BodyText;
  TIdServerCookies SetCookies;
  IIdResponseOutput* OwnerConnection() const { return output_; }
  TIdCustomHTTPServer* ParentServer() const { return server_; }
  TIdHTTPSession* SessionRef = nullptr;

 private:
  // The request loop keeps one response record per thread (see Recycle).
  friend class TIdCustomHTTPServer;

  IIdResponseOutput& Output() const;
  // Back to the state of a record made with TIdHTTPResponseInfo(output,
  // server), keeping the room of its small texts and lists, so that the
  // request loop answers its thread's next request with it (frees the body
  // stream and the cookies). Every field of every layer is put back; a field
  // added to this class is put back here. The record's thread.
  void Recycle(IIdResponseOutput* output, TIdCustomHTTPServer* server);
  // Where a recycled record writes from now on.
  void AttachTo(IIdResponseOutput* output, TIdCustomHTTPServer* server) {
    output_ = output;
    server_ = server;
  }

  IIdResponseOutput* output_;
  TIdCustomHTTPServer* server_;
  TStream* bodyStream_ = nullptr;
  std::unique_ptr<TStream> ownedBodyStream_;
  bool closeAfterReply_ = false;
  bool headerSent_ = false;
};

}  // namespace hopgate
