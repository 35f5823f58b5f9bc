#pragma once

// The component bases of the TCP engine: a name, free notifications between
// components that refer to each other, and (TIdComponent) a registered usage of
// the socket stack with work counters and status events.

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/Classes.hpp"
#include "platform/SysUtils.hpp"
#include "stack/IdStack.hpp"

namespace hopgate {

// A named object that can ask to be told when another one is destroyed, so
// that it drops its reference instead of keeping a dangling one. Components
// are configured on one thread; these operations take no lock.
class TIdBaseComponent : public TObject {
 public:
  TIdBaseComponent() = default;
  // Tells every component that asked (Notification) and forgets the requests.
  ~TIdBaseComponent() override;
  TIdBaseComponent(const TIdBaseComponent&) = delete;
  TIdBaseComponent& operator=(const TIdBaseComponent&) = delete;

  const String& Name() const { return name_; }
  void SetName(String name) { name_ = std::move(name); }

  // Asks that this component's Notification run when `component` is
  // destroyed. Asking twice is the same as asking once; null is ignored.
  void FreeNotification(TIdBaseComponent* component);
  // Withdraws the request.
  void RemoveFreeNotification(TIdBaseComponent* component);

 protected:
  // `component` is being destroyed (its own destructor is running): drop every
  // reference to it. Runs on the destroying thread.
  virtual void Notification(TIdBaseComponent* component) { (void)component; }

 private:
  String name_;
  // Components to tell when this one goes, and the ones this one watches.
  std::vector<TIdBaseComponent*> observers_;
  std::vector<TIdBaseComponent*> observed_;
};

enum TWorkMode : uint8_t { wmRead, wmWrite };

enum TIdStatus : uint8_t {
  hsResolving,
  hsConnecting,
  hsConnected,
  hsDisconnecting,
  hsDisconnected,
  hsStatusText
};

using TIdStatusEvent = std::function<void(TObject* sender, TIdStatus status, const String& text)>;
using TWorkBeginEvent = std::function<void(TObject* sender, TWorkMode mode, int64_t workCountMax)>;
using TWorkEvent = std::function<void(TObject* sender, TWorkMode mode, int64_t workCount)>;
using TWorkEndEvent = std::function<void(TObject* sender, TWorkMode mode)>;

// Base of the server, the I/O handlers and the connections. It holds one
// registered usage of the socket stack for its lifetime, so the stack exists
// while any component does; construction raises what creating the stack
// raises. Work counters and events belong to the thread that uses the
// component.
class TIdComponent : public TIdBaseComponent {
 public:
  TIdComponent() = default;

  // Work notifications. At nesting level 1 BeginWork records the maximum,
  // zeroes the count and fires OnWorkBegin; DoWork adds to the count and fires
  // OnWork while a level is open; EndWork fires OnWorkEnd when it closes level
  // 1. With a work target set, all three go to the target instead.
  void BeginWork(TWorkMode mode, int64_t workCountMax = 0);
  void DoWork(TWorkMode mode, int64_t count);
  void EndWork(TWorkMode mode);
  TIdComponent* WorkTarget() const { return workTarget_; }
  void SetWorkTarget(TIdComponent* target) { workTarget_ = target; }
  int64_t WorkCount(TWorkMode mode) const { return work_[mode].count; }
  int64_t WorkCountMax(TWorkMode mode) const { return work_[mode].max; }

  // Fires OnStatus with the status's text ("Disconnecting.", "Disconnected."
  // ...), `argument` filling its "%s" where it has one.
  void DoStatus(TIdStatus status, StringView argument = {});
  // The fixed text of a status, before formatting.
  static StringView StatusText(TIdStatus status);

  TIdStack& Stack() const { return stackUsage_.Stack(); }

  TIdStatusEvent OnStatus;
  TWorkBeginEvent OnWorkBegin;
  TWorkEvent OnWork;
  TWorkEndEvent OnWorkEnd;

 private:
  struct TWorkInfo {
    int64_t count = 0;
    int64_t max = 0;
    int level = 0;
  };

  TIdStackUsage stackUsage_;
  TIdComponent* workTarget_ = nullptr;
  TWorkInfo work_[2];
};

}  // namespace hopgate
