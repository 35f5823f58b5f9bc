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
    if (listenerThread->IsStopped()) {
      return nullptr;
    }
    int acceptError;
    {
      // Held across the accept, so that a server stopping on another thread
      // cannot close the listening descriptor under it: it shuts the socket
      // down instead, which ends the accept.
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

}  // namespace hopgate
