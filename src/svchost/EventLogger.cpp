#include "svchost/EventLogger.hpp"

namespace hopgate {

TEventLogger::~TEventLogger() {
  if (handle_ != 0) {
    log_.DeregisterEventSource(handle_);
  }
}

void TEventLogger::WriteEntry(const String& text, uint16_t eventType, uint32_t eventId,
                              uint16_t category) {
  if (handle_ == 0) {
    handle_ = log_.RegisterEventSource(name_).value;
  }
  // The entry is all the log gets; a failure to write it has nowhere to go.
  log_.ReportEvent(handle_, eventType, category, eventId, text);
}

}  // namespace hopgate
