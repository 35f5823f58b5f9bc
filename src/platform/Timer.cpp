/*
 * Runs a TTimer off a window on its message queues, whose WM_TIMER messages reach WndProc and then
 * Timer, which calls the OnTimer handler. Each setter stores its value first, then UpdateTimer
 * kills the platform timer and sets it again only when the timer is enabled, has a nonzero
 * interval and has a handler assigned.
 */
#include "platform/Timer.hpp"

namespace hopgate {

namespace {
// One constant id is enough, because every timer owns its own window, so the pair of window and id
// is unique.
constexpr uintptr_t kTimerId = 1;
}

TTimer::TTimer(TMessageQueues& queues) : queues_(queues) {
  window_ = queues_.AllocateHWnd([this](TMsg& message) { WndProc(message); });
}

TTimer::~TTimer() {
  // Nothing to report from a destructor: a timer that is not set is simply
  // not there to kill.
  queues_.KillTimer(window_, kTimerId);
  queues_.DeallocateHWnd(window_);
}

void TTimer::SetEnabled(bool value) {
  if (value != enabled_) {
    enabled_ = value;
    UpdateTimer();
  }
}

void TTimer::SetInterval(uint32_t value) {
  if (value != interval_) {
    interval_ = value;
    UpdateTimer();
  }
}

void TTimer::SetOnTimer(TNotifyEvent value) {
  onTimer_ = std::move(value);
  UpdateTimer();
}

void TTimer::UpdateTimer() {
  // Killing before setting makes every change restart a full interval, and leaves no timer behind
  // when one of the three conditions is now false.
  queues_.KillTimer(window_, kTimerId);
  if (interval_ != 0 && enabled_ && onTimer_) {
    if (!queues_.SetTimer(window_, kTimerId, interval_).Ok()) {
      throw EOutOfResources(u"Not enough timers available");
    }
  }
}

void TTimer::WndProc(TMsg& message) {
  if (message.message == WM_TIMER) {
    Timer();
  }
}

void TTimer::Timer() {
  if (onTimer_) {
    onTimer_(this);
  }
}

}  // namespace hopgate
