#include "tcp/IdContext.hpp"

namespace hopgate {

TIdContext::TIdContext(TIdTCPConnection* connection, TIdContextThreadList* liveList, TIdYarn* yarn)
    : TIdTask(yarn), connection_(connection), liveList_(liveList) {}

TIdContext::~TIdContext() {
  // Only this context's own thread enters and leaves the list, so whether it
  // is in it is known here without the list's lock.
  if (liveList_ != nullptr && listed_) {
    liveList_->Remove(this);
  }
  if (freesConnection_) {
    delete connection_;
  }
}

void TIdContext::PreRun() {
  TIdTask::PreRun();
  if (liveList_ != nullptr) {
    liveList_->Add(this);
    listed_ = true;
  }
  if (BeforeRunHandler) {
    BeforeRunHandler(this);
  }
}

bool TIdContext::RunOnce() {
  return RunHandler ? RunHandler(this) : true;
}

void TIdContext::PostRun() {
  struct TLeave {
    TIdContext& context;
    ~TLeave() {
      if (context.liveList_ != nullptr) {
        context.liveList_->Remove(&context);
        context.listed_ = false;
      }
    }
  } leave{*this};
  if (AfterRunHandler) {
    AfterRunHandler(this);
  }
}

void TIdContext::NotifyFailure(const std::exception& failure) {
  if (FailureHandler) {
    FailureHandler(this, failure);
  }
}

}  // namespace hopgate
