/*
 * Base server handler whose accept calls return null until a subclass overrides them. It tracks
 * its scheduler through free notifications, so the pointer is cleared when that scheduler is
 * destroyed.
 */
#include "tcp/IdServerIOHandler.hpp"

namespace hopgate {

std::unique_ptr<TIdIOHandler> TIdServerIOHandler::AcceptClient(TIdSocketHandle* binding,
                                                               TIdThread* listenerThread,
                                                               TIdYarn* yarn) {
  (void)binding;
  (void)listenerThread;
  (void)yarn;
  return nullptr;
}

std::unique_ptr<TIdIOHandler> TIdServerIOHandler::NewClientHandler() {
  return nullptr;
}

void TIdServerIOHandler::UseScheduler(TIdScheduler* scheduler) {
  if (scheduler_ == scheduler) {
    return;
  }
  // The old scheduler is unhooked first, so its later destruction cannot clear the new pointer.
  RemoveFreeNotification(scheduler_);
  scheduler_ = scheduler;
  FreeNotification(scheduler_);
}

void TIdServerIOHandler::Notification(TIdBaseComponent* component) {
  if (component == scheduler_) {
    scheduler_ = nullptr;
  }
}

}  // namespace hopgate
