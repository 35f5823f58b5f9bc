/*
 * Free notifications are kept as two mirrored lists, each link recorded on both components, so a
 * destroyed component can tell its observers and unhook itself from those it watches. Work calls
 * go to the work target when one is set; otherwise each mode counts with a nesting level, so only
 * the outermost begin and end fire events. Status text goes through Format only when it holds
 * "%s".
 */
#include "tcp/IdComponent.hpp"

#include <algorithm>

namespace hopgate {

TIdBaseComponent::~TIdBaseComponent() {
  // Copies, because a Notification may withdraw other requests.
  const auto observers = observers_;
  for (TIdBaseComponent* observer : observers) {
    // The link is erased before Notification runs, so an observer that withdraws or is destroyed
    // from there does not reach back into this component.
    std::erase(observer->observed_, this);
    observer->Notification(this);
  }
  for (TIdBaseComponent* watched : observed_) {
    std::erase(watched->observers_, this);
  }
}

void TIdBaseComponent::FreeNotification(TIdBaseComponent* component) {
  if (component == nullptr || component == this ||
      std::find(observed_.begin(), observed_.end(), component) != observed_.end()) {
    return;
  }
  observed_.push_back(component);
  component->observers_.push_back(this);
}

void TIdBaseComponent::RemoveFreeNotification(TIdBaseComponent* component) {
  if (component == nullptr) {
    return;
  }
  std::erase(observed_, component);
  std::erase(component->observers_, this);
}

void TIdComponent::BeginWork(TWorkMode mode, int64_t workCountMax) {
  if (workTarget_ != nullptr) {
    workTarget_->BeginWork(mode, workCountMax);
    return;
  }
  TWorkInfo& work = work_[mode];
  ++work.level;
  if (work.level == 1) {
    work.max = workCountMax;
    work.count = 0;
    if (OnWorkBegin) {
      OnWorkBegin(this, mode, workCountMax);
    }
  }
}

void TIdComponent::DoWork(TWorkMode mode, int64_t count) {
  if (workTarget_ != nullptr) {
    workTarget_->DoWork(mode, count);
    return;
  }
  TWorkInfo& work = work_[mode];
  if (work.level > 0) {
    work.count += count;
    if (OnWork) {
      OnWork(this, mode, work.count);
    }
  }
}

void TIdComponent::EndWork(TWorkMode mode) {
  if (workTarget_ != nullptr) {
    workTarget_->EndWork(mode);
    return;
  }
  TWorkInfo& work = work_[mode];
  // OnWorkEnd fires before the level drops, and only on the outermost level; an EndWork with no
  // open level does nothing, so the level never goes below zero.
  if (work.level == 1 && OnWorkEnd) {
    OnWorkEnd(this, mode);
  }
  if (work.level > 0) {
    --work.level;
  }
}

StringView TIdComponent::StatusText(TIdStatus status) {
  switch (status) {
    case hsResolving:
      return u"Resolving hostname %s.";
    case hsConnecting:
      return u"Connecting to %s.";
    case hsConnected:
      return u"Connected.";
    case hsDisconnecting:
      return u"Disconnecting.";
    case hsDisconnected:
      return u"Disconnected.";
    case hsStatusText:
      return u"%s";
  }
  return u"";
}

void TIdComponent::DoStatus(TIdStatus status, StringView argument) {
  if (!OnStatus) {
    return;
  }
  const StringView text = StatusText(status);
  // Texts without "%s", such as hsConnected's, are passed as they are rather than through Format.
  OnStatus(this, status, Pos(u"%s", text) != 0 ? Format(text, argument) : String(text));
}

}  // namespace hopgate
