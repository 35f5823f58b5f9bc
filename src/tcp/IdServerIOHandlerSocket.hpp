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
  // How long an acceptor pauses after a failed accept before the next one.
  static constexpr int kAcceptPollMs = 250;

  TIdServerIOHandlerSocket() = default;

  // Opens a client handler of ClientHandlerClass, then blocks in accept() on
  // the binding until a connection is accepted into it (returned), or the
  // listener thread is stopped or the binding closed (null; the client
  // handler is freed). Several threads may wait on one binding: the kernel
  // gives each connection to one of them. A connection reset before it could
  // be accepted, or an interruption (how a stop reaches the accept: see
  // TIdThread::TInterruptibleCall), costs one more pass. When accepting fails
  // for another reason (out of descriptors or memory above all), the loop
  // waits kAcceptPollMs before the next attempt, waking early for a stop, so
  // that it neither spins nor gives up.
  std::unique_ptr<TIdIOHandler> AcceptClient(TIdSocketHandle* binding, TIdThread* listenerThread,
                                             TIdYarn* yarn) override;
  std::unique_ptr<TIdIOHandler> AcceptQueuedClient(TIdSocketHandle* binding) override;

  // Null here (the socket handler is abstract); the stack variant sets it.
  TIdIOHandlerSocketClass ClientHandlerClass = nullptr;
};

}  // namespace hopgate
