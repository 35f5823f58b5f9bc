#pragma once

// TEventLogger: writes entries to the event log under one source name.

#include <cstdint>

#include "platform/Classes.hpp"
#include "platform/EventLog.hpp"

namespace hopgate {

// Not locked: a logger is used by one thread at a time (the application's by
// the main thread; a module's by its service main thread and its service
// thread, which take turns).
class TEventLogger : public TObject {
 public:
  // Stores the name; opens nothing. `log` must outlive the logger.
  TEventLogger(String name, IEventLog& log) : name_(std::move(name)), log_(log) {}
  // Closes the source when one is open.
  ~TEventLogger() override;
  TEventLogger(const TEventLogger&) = delete;
  TEventLogger& operator=(const TEventLogger&) = delete;

  // Writes one entry with `text` as its only string, opening the source first
  // when none is open (a source that cannot be opened is tried again at the
  // next entry). Never raises: an entry that cannot be written is lost.
  void WriteEntry(const String& text, uint16_t eventType = EVENTLOG_ERROR_TYPE,
                  uint32_t eventId = 0, uint16_t category = 0);

  const String& Name() const { return name_; }

 private:
  String name_;
  IEventLog& log_;
  TEventSourceHandle handle_ = 0;
};

}  // namespace hopgate
