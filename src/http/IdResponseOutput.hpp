#pragma once

// The output operations a response needs from its connection.

#include "platform/Classes.hpp"
#include "platform/SysUtils.hpp"

namespace hopgate {

// Where a response record writes. The HTTP server adapts a connection's I/O
// handler to it; every text is turned into bytes with the connection's
// default encoding (weAscii: one byte per code unit). Called only on the
// connection's own thread. Failures of the connection (a reset, a closed
// peer) raise the socket layer's exceptions out of the operation that met
// them.
class IIdResponseOutput {
 public:
  virtual ~IIdResponseOutput() = default;

  // Starts collecting writes instead of sending them.
  virtual void BeginBuffering() = 0;
  // Writes the text followed by CR LF; an empty text writes just CR LF.
  virtual void PutLine(StringView line) = 0;
  // Writes the text as it is; an empty text writes nothing.
  virtual void PutText(StringView text) = 0;
  // Writes the whole stream from position 0.
  virtual void PutStream(TStream& stream) = 0;
  // Sends what was collected and stops collecting. Callers run it also when
  // a write between BeginBuffering and here raised, so the buffer never
  // outlives the response.
  virtual void EndBuffering() = 0;
};

}  // namespace hopgate
