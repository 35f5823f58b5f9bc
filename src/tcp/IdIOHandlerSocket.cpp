/*
 * Keeps the owned socket handle in step with the handler's life: preparing creates or resets it,
 * and shutting or destroying the handler closes it.
 */
#include "tcp/IdIOHandlerSocket.hpp"

namespace hopgate {

TIdIOHandlerSocket::~TIdIOHandlerSocket() {
  TIdIOHandlerSocket::ShutHandler();
}

void TIdIOHandlerSocket::PrepareHandler() {
  TIdIOHandler::PrepareHandler();
  if (socketHandle_) {
    socketHandle_->ResetState(true);
  } else {
    socketHandle_ = std::make_unique<TIdSocketHandle>();
  }
}

void TIdIOHandlerSocket::ShutHandler() {
  // The guard's destructor runs the base shut even when ShutSocket raises, so the handler still
  // ends up marked shut.
  struct TFinally {
    TIdIOHandlerSocket& handler;
    ~TFinally() { handler.TIdIOHandler::ShutHandler(); }
  } markShut{*this};
  if (socketHandle_) {
    socketHandle_->ShutSocket();
  }
}

}  // namespace hopgate
