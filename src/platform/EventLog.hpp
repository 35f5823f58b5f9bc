#pragma once

// The event log: named sources that write one text per entry. On Linux a
// source is a syslog(3) identity: entries go to facility LOG_DAEMON with the
// source name as ident, where journald picks them up.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/SysResult.hpp"
#include "platform/SysUtils.hpp"

namespace hopgate {

// An open event source; 0 is none.
using TEventSourceHandle = uintptr_t;

inline constexpr uint16_t EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr uint16_t EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr uint16_t EVENTLOG_INFORMATION_TYPE = 0x0004;

class IEventLog {
 public:
  virtual ~IEventLog() = default;
  // Opens a source for entries under `sourceName`. Any thread.
  virtual TSysResult<TEventSourceHandle> RegisterEventSource(const String& sourceName) = 0;
  // Writes one entry with `text` as its only string. Fails with
  // ERROR_INVALID_HANDLE for a handle that is not open. Any thread.
  virtual TSysResult<bool> ReportEvent(TEventSourceHandle source, uint16_t eventType,
                                       uint16_t category, uint32_t eventId, const String& text) = 0;
  // Closes the source; ERROR_INVALID_HANDLE when it is not open. Any thread.
  virtual TSysResult<bool> DeregisterEventSource(TEventSourceHandle source) = 0;
};

// syslog(3) under the source name, facility LOG_DAEMON; an error entry has
// priority LOG_ERR, a warning LOG_WARNING, anything else LOG_INFO. syslog keeps
// one identity per process, so every entry selects its source's identity under
// a process-wide lock; each source owns its ident text for as long as syslog
// may point at it.
class TSyslogEventLog final : public IEventLog {
 public:
  TSyslogEventLog() = default;
  ~TSyslogEventLog() override;
  TSyslogEventLog(const TSyslogEventLog&) = delete;
  TSyslogEventLog& operator=(const TSyslogEventLog&) = delete;

  TSysResult<TEventSourceHandle> RegisterEventSource(const String& sourceName) override;
  TSysResult<bool> ReportEvent(TEventSourceHandle source, uint16_t eventType, uint16_t category,
                               uint32_t eventId, const String& text) override;
  TSysResult<bool> DeregisterEventSource(TEventSourceHandle source) override;

 private:
  std::mutex mutex_;
  TEventSourceHandle next_ = 1;
  std::unordered_map<TEventSourceHandle, std::unique_ptr<std::string>> sources_;
};

// The process-wide event log.
IEventLog& SystemEventLog();

}  // namespace hopgate
