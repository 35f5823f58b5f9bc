#pragma once

// The server I/O handler a server makes for itself: accepted connections get a
// TIdIOHandlerStack.

#include "tcp/IdIOHandlerStack.hpp"
#include "tcp/IdServerIOHandlerSocket.hpp"

namespace hopgate {

class TIdServerIOHandlerStack : public TIdServerIOHandlerSocket {
 public:
  TIdServerIOHandlerStack();

  // A new handler of ClientHandlerClass (TIdIOHandlerStack).
  std::unique_ptr<TIdIOHandler> NewClientHandler() override;
};

}  // namespace hopgate
