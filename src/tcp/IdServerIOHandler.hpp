#pragma once

// The server side of the I/O handlers: what a listener thread calls to wait
// for and accept a connection on its binding.

#include <memory>

#include "tcp/IdComponent.hpp"
#include "tcp/IdIOHandler.hpp"
#include "tcp/IdScheduler.hpp"
#include "tcp/IdSocketHandle.hpp"
#include "tcp/IdThread.hpp"
#include "tcp/IdYarn.hpp"

namespace hopgate {

// Configured on the server's thread; AcceptClient runs on listener threads
// (one per binding) at the same time.
class TIdServerIOHandler : public TIdComponent {
 public:
  TIdServerIOHandler() = default;
  ~TIdServerIOHandler() override = default;

  // Waits for a connection on the binding and returns a client I/O handler
  // holding it, or null once the listener thread is stopped. Nothing here.
  // `yarn` is the one the connection will run on; kept in the signature for
  // handlers that tie a connection to its yarn (the socket handler does not).
  virtual std::unique_ptr<TIdIOHandler> AcceptClient(TIdSocketHandle* binding,
                                                     TIdThread* listenerThread, TIdYarn* yarn);
  // Takes one connection that waits in the queue of the binding's listening
  // socket, without blocking (the caller has put the socket in non-blocking
  // mode and ended every acceptor of it): a client I/O handler holding it, or
  // null when the queue is empty or cannot be read. Nothing here. For a server
  // that gives up a listening socket and first serves what it has queued.
  virtual std::unique_ptr<TIdIOHandler> AcceptQueuedClient(TIdSocketHandle* binding) {
    (void)binding;
    return nullptr;
  }
  // A new client I/O handler; none here.
  virtual std::unique_ptr<TIdIOHandler> NewClientHandler();
  // Before the server opens its bindings, and after it has stopped; nothing
  // here.
  virtual void PrepareForListen() {}
  virtual void WindDown() {}
  // The server's scheduler (null for none); dropped when that is destroyed.
  virtual void UseScheduler(TIdScheduler* scheduler);
  TIdScheduler* SchedulerRef() const { return scheduler_; }

 protected:
  void Notification(TIdBaseComponent* component) override;

 private:
  TIdScheduler* scheduler_ = nullptr;
};

}  // namespace hopgate
