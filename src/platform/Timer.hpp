#pragma once

// TTimer: a periodic timer whose expiries arrive as WM_TIMER messages on the
// thread that created it, and call OnTimer there while that thread runs a
// message loop over the same queues.

#include <cstdint>

#include "platform/Classes.hpp"
#include "platform/MessageQueue.hpp"
#include "platform/SysUtils.hpp"

namespace hopgate {

// Thread: a timer belongs to the thread that constructs it. Every operation,
// destruction included, runs on that thread; its window refuses timers set
// from another thread, which shows up as EOutOfResources.
class TTimer : public TObject {
 public:
  // Creates the timer's window on the calling thread. The timer starts
  // enabled with an interval of 1000 ms but does not run until OnTimer is
  // assigned. `queues` must outlive the timer.
  explicit TTimer(TMessageQueues& queues = DefaultMessageQueues());
  // Stops the timer and destroys its window.
  ~TTimer() override;
  TTimer(const TTimer&) = delete;
  TTimer& operator=(const TTimer&) = delete;

  bool Enabled() const { return enabled_; }
  uint32_t Interval() const { return interval_; }
  const TNotifyEvent& OnTimer() const { return onTimer_; }

  // Each of these re-arms the timer when it changes something (OnTimer on every
  // assignment): the platform timer is stopped, and started again for a full
  // Interval when Enabled is true, Interval is not 0 and OnTimer is assigned.
  // Raise EOutOfResources "Not enough timers available" when the platform
  // refuses the timer; the new value is kept.
  void SetEnabled(bool value);
  void SetInterval(uint32_t value);
  void SetOnTimer(TNotifyEvent value);

  HWND Handle() const { return window_; }

 protected:
  // Runs at each expiry: calls OnTimer with this timer as Sender. Exceptions
  // leave DispatchMessage, for the message loop to handle.
  virtual void Timer();

 private:
  void UpdateTimer();
  void WndProc(TMsg& message);

  TMessageQueues& queues_;
  HWND window_ = 0;
  bool enabled_ = true;
  uint32_t interval_ = 1000;
  TNotifyEvent onTimer_;
};

}  // namespace hopgate
