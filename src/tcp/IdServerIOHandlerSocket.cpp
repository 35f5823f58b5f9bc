#include "tcp/IdServerIOHandlerSocket.hpp"

#include <cassert>

namespace hopgate {

namespace {

// Accept failures that concern one connection only (it went away before it
// could be taken, or the call was interrupted): the next connection may be
// accepted at once. Any other failure is the listening socket's or the
// system's, and retrying at once would only spin.
bool IsTransientAcceptError(int code) {
  switch (code) {
    case kWSAEINTR:
    case kWSAEWOULDBLOCK:
    case kWSAECONNABORTED:
    case kWSAECONNRESET:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::unique_ptr<TIdIOHandler> TIdServerIOHandlerSocket::AcceptClient(TIdSocketHandle* binding,
                                                                     TIdThread* listenerThread,
                                                                     TIdYarn* yarn) {
  (void)yarn;
  assert(binding != nullptr && listenerThread != nullptr);
  assert(ClientHandlerClass != nullptr);
  std::unique_ptr<TIdIOHandlerSocket> client = ClientHandlerClass();
  client->PrepareHandler();
  TIdSocketHandle& accepted = *client->SocketHandle();
  for (;;) {
    int acceptError;
    {
      // A stop interrupts the accept (a listening socket is never shut
      // down: the service manager may hold it too); the mark comes first,
      // so that a stop that comes after the look below sees it.
      const TIdThread::TInterruptibleCall interruptible(*listenerThread);
      if (listenerThread->IsStopped()) {
        return nullptr;
      }
      // Held across the accept, so that the listening descriptor is not
      // closed under it.
      TIdSocketHandle::TUse use(*binding);
      if (!use.Valid()) {
        return nullptr;  // the binding was closed: the server stops
      }
      if (accepted.AcceptFrom(binding->OsSocket())) {
        client->AfterAccept();
        return client;
      }
      acceptError = accepted.LastAcceptError();
    }
    if (!binding->HasSocket()) {
      return nullptr;
    }
    if (!IsTransientAcceptError(acceptError)) {
      listenerThread->WaitForTerminate(kAcceptPollMs);
    }
  }
}

std::unique_ptr<TIdIOHandler> TIdServerIOHandlerSocket::AcceptQueuedClient(
    TIdSocketHandle* binding) {
  assert(binding != nullptr && ClientHandlerClass != nullptr);
  std::unique_ptr<TIdIOHandlerSocket> client = ClientHandlerClass();
  client->PrepareHandler();
  TIdSocketHandle& accepted = *client->SocketHandle();
  for (;;) {
    TIdSocketHandle::TUse use(*binding);
    if (!use.Valid()) {
      return nullptr;
    }
    if (accepted.AcceptFrom(binding->OsSocket())) {
      client->AfterAccept();
      return client;
    }
    // One that went away before it could be taken: the next may be there.
    const int error = accepted.LastAcceptError();
    if (error != kWSAECONNABORTED && error != kWSAECONNRESET && error != kWSAEINTR) {
      return nullptr;
    }
  }
}

}  // namespace hopgate
