#pragma once

// The accept loop over socket handles.

#include <memory>

#include "tcp/IdIOHandlerSocket.hpp"
#include "tcp/IdServerIOHandler.hpp"

namespace hopgate {

// Makes the client I/O handlers of accepted connections.
using TIdIOHandlerSocketClass = std::unique_ptr<TIdIOHandlerSocket> (*)();

class TIdServerIOHandlerSocket : public TIdServerIOHandler {
 public:
  // How long one readability poll of a listening socket lasts, and so how soon
  // a stopped listener notices.
  static constexpr int kAcceptPollMs = 250;

  TIdServerIOHandlerSocket() = default;

  // Opens a client handler of ClientHandlerClass, then polls the binding 250
  // ms at a time until a connection is accepted into it (returned) or the
  // listener thread is stopped (null; the client handler is freed). A
  // connection reset before it could be accepted costs one more pass. When
  // accepting fails for another reason (out of descriptors or memory above
  // all: the listening socket then stays readable), the loop waits one poll
  // interval before the next attempt, waking early for a stop, so that it
  // neither spins nor gives up. A failed poll raises its socket error, unless
  // the listener was stopped meanwhile.
  std::unique_ptr<TIdIOHandler> AcceptClient(TIdSocketHandle* binding, TIdThread* listenerThread,
                                             TIdYarn* yarn) override;

  // Null here (the socket handler is abstract); the stack variant sets it.
  TIdIOHandlerSocketClass ClientHandlerClass = nullptr;
};

}  // namespace hopgate
