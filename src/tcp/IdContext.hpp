#pragma once

// The task of one accepted connection: it enters the server's list of live
// contexts, runs the server's handlers, and owns the connection.

#include <exception>
#include <functional>

#include "tcp/IdTCPConnection.hpp"
#include "tcp/IdTask.hpp"
#include "tcp/IdThreadSafe.hpp"

namespace hopgate {

class TIdContext;

using TIdContextThreadList = TIdThreadSafeList<TIdContext>;
using TIdContextRun = std::function<bool(TIdContext* context)>;
using TIdContextEvent = std::function<void(TIdContext* context)>;
using TIdContextExceptionEvent =
    std::function<void(TIdContext* context, const std::exception& failure)>;

// Runs on its connection's thread; the live list is the only thing it shares,
// under that list's lock. Handlers are set before the context is launched.
class TIdContext : public TIdTask {
 public:
  // The connection is freed by the context's destructor while
  // FreesConnection() holds (true at creation); the live list is not owned.
  TIdContext(TIdTCPConnection* connection, TIdContextThreadList* liveList, TIdYarn* yarn);
  // Leaves the live list (if it is still there) and frees the connection when
  // it owns it.
  ~TIdContext() override;

  // Marks PreRunDone, enters the live list, calls BeforeRunHandler.
  void PreRun() override;
  // RunHandler's answer, or true without one.
  bool RunOnce() override;
  // Calls AfterRunHandler, then leaves the live list (also when it raised).
  void PostRun() override;
  // Calls FailureHandler.
  void NotifyFailure(const std::exception& failure) override;

  TIdTCPConnection* Connection() const { return connection_; }
  TIdContextThreadList* LiveList() const { return liveList_; }
  bool FreesConnection() const { return freesConnection_; }
  void SetFreesConnection(bool value) { freesConnection_ = value; }

  TIdContextRun RunHandler;
  TIdContextEvent BeforeRunHandler;
  TIdContextEvent AfterRunHandler;
  TIdContextExceptionEvent FailureHandler;

  // Its place in the live list (only that list uses it).
  TIdListLinks& ListLinks() { return listLinks_; }

 private:
  TIdTCPConnection* connection_;
  TIdContextThreadList* liveList_;
  // In the live list (entered by PreRun, left by PostRun).
  bool listed_ = false;
  bool freesConnection_ = true;
  TIdListLinks listLinks_;
};

}  // namespace hopgate
