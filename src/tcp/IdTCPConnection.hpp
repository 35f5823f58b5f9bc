#pragma once

// A connection: the component that owns an I/O handler and hangs it up.

#include <memory>

#include "platform/Classes.hpp"
#include "tcp/IdComponent.hpp"
#include "tcp/IdIOHandler.hpp"
#include "tcp/IdIOHandlerSocket.hpp"

namespace hopgate {

// Used by its connection's thread only. Destruction shuts the handler and
// frees it when the connection owns it.
class TIdTCPConnection : public TIdComponent {
 public:
  TIdTCPConnection() = default;
  ~TIdTCPConnection() override;

  // Replaces the handler: the old one stops reporting work here and is freed
  // when owned; the new one reports its work here. The unique_ptr form hands
  // the handler over (OwnsHandler becomes true), the pointer form lends it.
  void AttachHandler(std::unique_ptr<TIdIOHandler> handler);
  void AttachHandler(TIdIOHandler* handler);

  // Gives the handler it owns to the caller (null when it owns none): the
  // connection is left without one, and its hang-up and destruction touch
  // nothing of it. For a connection whose last wait (the lingering close) is
  // done elsewhere, without its thread.
  std::unique_ptr<TIdIOHandler> ReleaseHandler();

  TIdIOHandler* IOHandler() const { return ioHandler_; }
  // The handler when it is a socket handler, else null.
  TIdIOHandlerSocket* SocketHandler() const { return socketHandler_; }
  bool OwnsHandler() const { return ownedHandler_ != nullptr; }

  // The handler's IsConnected; false without a handler.
  bool IsConnected();
  // Ends the connection: with notifyPeer and while connected, the notify step
  // (nothing here); then, when the handler is open (also when that step
  // raised), "Disconnecting.", ShutHandler, OnDisconnected, "Disconnected.".
  // A handler already shut is left alone.
  void Hangup(bool notifyPeer = true);

  TNotifyEvent OnDisconnected;

 protected:
  // What a protocol says to its peer before hanging up; nothing here.
  virtual void NotifyPeerOfHangup() {}

 private:
  void Attach(TIdIOHandler* handler, std::unique_ptr<TIdIOHandler> owned);

  TIdIOHandler* ioHandler_ = nullptr;
  TIdIOHandlerSocket* socketHandler_ = nullptr;
  std::unique_ptr<TIdIOHandler> ownedHandler_;
};

}  // namespace hopgate
