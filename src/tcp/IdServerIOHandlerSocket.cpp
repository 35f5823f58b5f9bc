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
    bool failed = false;
    int acceptError = 0;
    {
      // Held across the poll and the accept, so that a server stopping on
      // another thread cannot close the listening descriptor under them.
      TIdSocketHandle::TUse use(*binding);
      // Under load a connection is mostly waiting already: it is taken
      // without a poll first. Otherwise (nothing waiting) the poll below
      // still bounds how long a stop goes unnoticed.
      if (use.Valid() && binding->AcceptsWithoutWaiting()) {
        if (accepted.AcceptFrom(binding->OsSocket())) {
          client->AfterAccept();
          return client;
        }
        acceptError = accepted.LastAcceptError();
        failed = acceptError != kWSAEWOULDBLOCK;
      }
      if (!failed) {
        bool readable;
        try {
          readable = binding->PollReadable(kAcceptPollMs);
        } catch (const EIdException&) {
          if (listenerThread->IsStopped()) {
            return nullptr;
          }
          throw;
        }
        if (readable) {
          if (accepted.AcceptFrom(binding->OsSocket())) {
            client->AfterAccept();
            return client;
          }
          acceptError = accepted.LastAcceptError();
          failed = true;
        }
      }
    }
    if (failed && !IsTransientAcceptError(acceptError)) {
      listenerThread->WaitForTerminate(kAcceptPollMs);
    }
  }
}

}  // namespace hopgate
