/*
 * Holds a connection's I/O handler, either owned through ownedHandler_ or lent as a raw pointer,
 * and makes it report its work to this connection while attached. Attach does every swap,
 * ReleaseHandler hands an owned handler out, and Hangup and the destructor shut whatever is
 * attached.
 */
#include "tcp/IdTCPConnection.hpp"

#include <exception>

namespace hopgate {

TIdTCPConnection::~TIdTCPConnection() {
  if (ioHandler_ != nullptr) {
    ioHandler_->ShutHandler();
  }
  Attach(nullptr, nullptr);
}

void TIdTCPConnection::AttachHandler(std::unique_ptr<TIdIOHandler> handler) {
  TIdIOHandler* raw = handler.get();
  Attach(raw, std::move(handler));
}

void TIdTCPConnection::AttachHandler(TIdIOHandler* handler) {
  Attach(handler, nullptr);
}

void TIdTCPConnection::Attach(TIdIOHandler* handler, std::unique_ptr<TIdIOHandler> owned) {
  if (ioHandler_ != nullptr && ioHandler_ != handler) {
    ioHandler_->SetWorkTarget(nullptr);
  }
  // Attaching the owned handler again through the pointer form keeps it owned; without this, the
  // move on the next line would free the very handler being attached.
  if (!owned && handler != nullptr && ownedHandler_.get() == handler) {
    owned = std::move(ownedHandler_);  // attached again: it stays owned
  }
  // The old owned handler lives until Attach returns, so it is freed only once the new one is in
  // place.
  const std::unique_ptr<TIdIOHandler> old = std::move(ownedHandler_);
  ownedHandler_ = std::move(owned);
  ioHandler_ = handler;
  socketHandler_ = handler != nullptr ? handler->AsSocketHandler() : nullptr;
  if (ioHandler_ != nullptr) {
    ioHandler_->SetWorkTarget(this);
  }
}

std::unique_ptr<TIdIOHandler> TIdTCPConnection::ReleaseHandler() {
  if (!ownedHandler_) {
    return nullptr;
  }
  ownedHandler_->SetWorkTarget(nullptr);
  ioHandler_ = nullptr;
  socketHandler_ = nullptr;
  return std::move(ownedHandler_);
}

bool TIdTCPConnection::IsConnected() {
  return ioHandler_ != nullptr && ioHandler_->IsConnected();
}

void TIdTCPConnection::Hangup(bool notifyPeer) {
  std::exception_ptr failure;
  try {
    if (notifyPeer && IsConnected()) {
      NotifyPeerOfHangup();
    }
  } catch (...) {
    // The handler is shut all the same; the failure passes on afterwards.
    failure = std::current_exception();
  }
  if (ioHandler_ != nullptr && ioHandler_->IsOpen()) {
    DoStatus(hsDisconnecting);
    ioHandler_->ShutHandler();
    if (OnDisconnected) {
      OnDisconnected(this);
    }
    DoStatus(hsDisconnected);
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

}  // namespace hopgate
