#pragma once

// The TCP server: bindings, one listener thread per binding, one thread per
// accepted connection, and the handlers that the connection threads run.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "tcp/IdComponent.hpp"
#include "tcp/IdContext.hpp"
#include "tcp/IdScheduler.hpp"
#include "tcp/IdServerIOHandler.hpp"
#include "tcp/IdSocketHandle.hpp"
#include "tcp/IdThread.hpp"
#include "tcp/IdThreadSafe.hpp"

namespace hopgate {

class TIdCustomTCPServer;
class TIdListenerThread;

enum TIdReuseSocket : uint8_t { rsOSDependent, rsTrue, rsFalse };

// A connection's context as the server makes it.
class TIdServerContext : public TIdContext {
 public:
  using TIdContext::TIdContext;
  TIdCustomTCPServer* OwnerServer() const { return ownerServer_; }
  void SetOwnerServer(TIdCustomTCPServer* server) { ownerServer_ = server; }

 private:
  TIdCustomTCPServer* ownerServer_ = nullptr;
};

// Makes the context of an accepted connection (the context takes the
// connection; see TIdContext).
using TIdServerContextClass = std::unique_ptr<TIdServerContext> (*)(TIdTCPConnection* connection,
                                                                    TIdContextThreadList* liveList,
                                                                    TIdYarn* yarn);

using TIdServerThreadEvent = std::function<void(TIdThread* thread)>;
using TIdSocketHandleEvent = std::function<void(TIdSocketHandle* binding)>;
using TIdListenExceptionEvent =
    std::function<void(TIdListenerThread* thread, const std::exception& failure)>;

// One binding's accept loop, at the highest priority the process may set.
// Owned by the server, which stops, waits for and frees it.
class TIdListenerThread : public TIdThread {
 public:
  TIdListenerThread(TIdCustomTCPServer* server, TIdSocketHandle* binding);
  ~TIdListenerThread() override;

  TIdSocketHandle* ListenBinding() const { return binding_; }
  TIdCustomTCPServer* OwnerServer() const { return server_; }
  // Fired on the thread when it starts.
  TIdServerThreadEvent BeforeRunHandler;
  // Its place in the server's listener list (only that list uses it).
  TIdListLinks& ListLinks() { return listLinks_; }

 protected:
  void PreRun() override;
  void RunOnce() override;
  // Closes the binding's socket once the loop has ended.
  void PostRun() override;

 private:
  TIdCustomTCPServer* server_;
  TIdSocketHandle* binding_;
  TIdListLinks listLinks_;
};

// Configuration and activation run on one thread (the owner's). The handlers
// and events run on the listener and connection threads: set them before
// activation and leave them while the server is active.
//
// Events are fired by the Handle... and Fire... operations, which subclasses
// override (the HTTP server replaces HandleRunStep with its request loop). A
// subclass that overrides SetActive must call SetActive(false) in its own
// destructor: this destructor only reaches its own version.
class TIdCustomTCPServer : public TIdComponent {
 public:
  static constexpr int32_t kListenQueueDefault = 15;

  TIdCustomTCPServer();
  // Deactivates; frees the I/O handler when the server made it.
  ~TIdCustomTCPServer() override;

  bool Active() const { return active_.load(); }
  // true: CheckActivation, then Activate; false: Deactivate. Nothing when the
  // value does not change. A failed activation leaves the server inactive
  // with no thread of it running and raises what failed (for a bind failure
  // EIdCouldNotBindSocket).
  virtual void SetActive(bool value);

  TIdSocketHandles& Bindings() { return bindings_; }
  // Copies the items' addresses, ports and IP versions. Not while active.
  virtual void SetBindings(const TIdSocketHandles& bindings);
  TIdPort DefaultPort() const { return bindings_.DefaultPort(); }
  // Only bindings added afterwards get the port.
  virtual void SetDefaultPort(TIdPort port);
  TIdServerIOHandler* IOHandler() const { return ioHandler_; }
  // Lends a server I/O handler (the one the server made is freed).
  virtual void SetIOHandler(TIdServerIOHandler* handler);
  TIdScheduler* Scheduler() const { return scheduler_; }
  // Lends a scheduler (the one the server made is freed). Raises EIdException
  // "Cannot change the scheduler while the server is Active." while active.
  virtual void SetScheduler(TIdScheduler* scheduler);
  int32_t ListenQueue() const { return listenQueue_; }
  void SetListenQueue(int32_t value) { listenQueue_ = value; }
  // 0: no limit. Otherwise a connection arriving while that many are live is
  // closed at once without data.
  int32_t MaxConnections() const { return maxConnections_.load(); }
  void SetMaxConnections(int32_t value) { maxConnections_ = value; }
  TIdReuseSocket ReuseSocket() const { return reuseSocket_; }
  void SetReuseSocket(TIdReuseSocket value) { reuseSocket_ = value; }

  // The live connections' contexts and the listener threads.
  TIdContextThreadList& Contexts() { return liveContexts_; }
  TIdThreadSafeList<TIdListenerThread>& ListenerList() { return listenerList_; }
  bool OwnsScheduler() const { return ownedScheduler_ != nullptr; }
  bool OwnsIOHandler() const { return ownedIOHandler_ != nullptr; }

  TIdServerContextClass ContextClassRef;

  TIdSocketHandleEvent OnBeforeBind;
  TNotifyEvent OnAfterBind;
  TIdServerThreadEvent OnBeforeListenerRun;
  TIdContextEvent OnConnect;
  TIdContextEvent OnDisconnect;
  TIdContextExceptionEvent OnException;
  TIdListenExceptionEvent OnListenException;
  // What the base run step does with a connection; the step then goes on
  // while the connection is connected.
  TIdContextEvent OnExecute;

 protected:
  friend class TIdListenerThread;

  virtual void CheckActivation() {}
  virtual void HandleContextCreated(TIdServerContext* context) { (void)context; }
  // The context's before-run handler (connection thread).
  virtual void HandleConnect(TIdContext* context);
  // The context's after-run handler (connection thread).
  virtual void HandleDisconnect(TIdContext* context);
  virtual void HandleBeforeBind(TIdSocketHandle* binding);
  virtual void HandleAfterBind();
  virtual void HandleBeforeListenerRun(TIdThread* thread);
  virtual void FireConnect(TIdContext* context);
  virtual void FireDisconnect(TIdContext* context);
  // The context's failure handler (connection thread).
  virtual void HandleFailure(TIdContext* context, const std::exception& failure);
  // The context's run handler (connection thread): OnExecute, then whether the
  // connection is still connected.
  virtual bool HandleRunStep(TIdContext* context);
  virtual void HandleListenFailure(TIdListenerThread* thread, const std::exception& failure);
  virtual void HandleLimitReached(TIdIOHandler* handler) { (void)handler; }
  // Ends a live connection from the thread that stops the server.
  virtual void HangUpContext(TIdContext* context);
  virtual void Activate();
  virtual void Deactivate();

  void Notification(TIdBaseComponent* component) override;

 private:
  void OpenBindings();
  void StopListeners();
  // One accept step of a listener thread.
  void RunListenerStep(TIdListenerThread& listener);

  std::atomic<bool> active_{false};
  // Set while the server stops: a connection thread that starts then ends its
  // connection itself.
  std::atomic<bool> stopping_{false};
  TIdSocketHandles bindings_;
  TIdServerIOHandler* ioHandler_ = nullptr;
  std::unique_ptr<TIdServerIOHandler> ownedIOHandler_;
  TIdScheduler* scheduler_ = nullptr;
  std::unique_ptr<TIdScheduler> ownedScheduler_;
  int32_t listenQueue_ = kListenQueueDefault;
  std::atomic<int32_t> maxConnections_{0};
  TIdReuseSocket reuseSocket_ = rsOSDependent;
  TIdThreadSafeList<TIdListenerThread> listenerList_;
  TIdContextThreadList liveContexts_;
};

}  // namespace hopgate
