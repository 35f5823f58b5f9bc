#pragma once

// The response output over a connection's I/O handler.

#include "http/IdResponseOutput.hpp"
#include "tcp/IdIOHandler.hpp"

namespace hopgate {

// Writes a response through the I/O handler of its connection, in the
// handler's default encoding. Lent the handler, which must outlive it; used
// only on the connection's own thread. Each operation raises what the handler
// raises (the socket layer's errors, EIdConnClosedGracefully).
//
// While buffering, what is written is collected here, in one array per
// thread, and EndBuffering hands the whole block to the handler in one write
// (one send): the same bytes as the handler's own buffering, without a pass
// through its write buffer per line.
class TIdIOHandlerResponseOutput final : public IIdResponseOutput {
 public:
  explicit TIdIOHandlerResponseOutput(TIdIOHandler& handler) : handler_(handler) {}
  TIdIOHandlerResponseOutput(const TIdIOHandlerResponseOutput&) = delete;
  TIdIOHandlerResponseOutput& operator=(const TIdIOHandlerResponseOutput&) = delete;

  void BeginBuffering() override;
  void PutLine(StringView line) override;
  void PutText(StringView text) override;
  void PutStream(TStream& stream) override;
  void EndBuffering() override;

 private:
  TIdIOHandler& handler_;
  bool buffering_ = false;
};

}  // namespace hopgate
