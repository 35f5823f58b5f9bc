/*
 * Maps the event-log interface onto syslog(3). Each registered source gets a handle from a counter
 * and its own heap-held UTF-8 ident. ReportEvent reopens syslog with the source's ident whenever
 * the ident opened last belongs to another source, and the destructor and deregistration close
 * syslog while it still points at an ident about to be freed. ReportEvent takes the object's
 * mutex_ first and SyslogMutex second; the other paths hold only one of them at a time.
 */
#include "platform/EventLog.hpp"

#include <syslog.h>

namespace hopgate {

namespace {

// openlog() keeps a pointer to its ident: the lock and the ident syslog holds
// are shared by every TSyslogEventLog of the process.
std::mutex& SyslogMutex() {
  // A function-local static, so its construction is thread-safe on first use.
  static std::mutex mutex;
  return mutex;
}
// Compared by address. The unique_ptr in each map entry keeps that address fixed when the map
// rehashes.
const std::string* gOpenIdent = nullptr;  // guarded by SyslogMutex()

int PriorityOf(uint16_t eventType) {
  switch (eventType) {
    case EVENTLOG_ERROR_TYPE:
      return LOG_ERR;
    case EVENTLOG_WARNING_TYPE:
      return LOG_WARNING;
    // EVENTLOG_INFORMATION_TYPE and any unknown type both end up here.
    default:
      return LOG_INFO;
  }
}

// Closes syslog when it still points at `ident`, which is about to go.
void ForgetIdent(const std::string* ident) {
  std::lock_guard<std::mutex> lock(SyslogMutex());
  if (gOpenIdent == ident) {
    closelog();
    gOpenIdent = nullptr;
  }
}

}  // namespace

TSyslogEventLog::~TSyslogEventLog() {
  for (auto& [handle, ident] : sources_) {
    ForgetIdent(ident.get());
  }
}

TSysResult<TEventSourceHandle> TSyslogEventLog::RegisterEventSource(const String& sourceName) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The counter starts at 1 and only goes up, so no handle is 0 or handed out twice.
  const TEventSourceHandle handle = next_++;
  sources_.emplace(handle, std::make_unique<std::string>(ToUtf8(sourceName)));
  return {handle, 0};
}

TSysResult<bool> TSyslogEventLog::ReportEvent(TEventSourceHandle source, uint16_t eventType,
                                              uint16_t /*category*/, uint32_t /*eventId*/,
                                              const String& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sources_.find(source);
  if (it == sources_.end()) {
    return {false, ERROR_INVALID_HANDLE};
  }
  // Converted before SyslogMutex is taken, so the process-wide lock is held only for openlog and
  // syslog.
  const std::string message = ToUtf8(text);
  std::lock_guard<std::mutex> syslogLock(SyslogMutex());
  if (gOpenIdent != it->second.get()) {
    openlog(it->second->c_str(), LOG_PID, LOG_DAEMON);
    gOpenIdent = it->second.get();
  }
  // The text goes through "%s", so any '%' in it is printed literally.
  syslog(LOG_DAEMON | PriorityOf(eventType), "%s", message.c_str());
  return {true, 0};
}

TSysResult<bool> TSyslogEventLog::DeregisterEventSource(TEventSourceHandle source) {
  std::unique_ptr<std::string> ident;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sources_.find(source);
    if (it == sources_.end()) {
      return {false, ERROR_INVALID_HANDLE};
    }
    // The ident is moved out of the map so that it lives until ForgetIdent below has closed
    // syslog. It is freed when the function returns.
    ident = std::move(it->second);
    sources_.erase(it);
  }
  ForgetIdent(ident.get());
  return {true, 0};
}

IEventLog& SystemEventLog() {
  static TSyslogEventLog log;
  return log;
}

}  // namespace hopgate
