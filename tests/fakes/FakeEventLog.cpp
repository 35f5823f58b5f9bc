/*
 * Implements the recording event log. Registering a source appends its name and returns its
 * position, counted from 1, as the handle. A report checks that handle, appends an entry and wakes
 * WaitForEntries through the condition variable, so a test can wait for entries written on another
 * thread. Every member works under the one mutex.
 */
#include "FakeEventLog.hpp"

namespace hopgate {

TSysResult<TEventSourceHandle> FakeEventLog::RegisterEventSource(const String& sourceName) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted before the injected error is checked, so refused registrations are counted too.
  ++registrations_;
  if (registerError_ != 0) {
    return {0, registerError_};
  }
  sources_.push_back(sourceName);
  // The handle is the size after the push, so the first source gets 1 and 0 stays invalid.
  return {sources_.size(), 0};
}

TSysResult<bool> FakeEventLog::ReportEvent(TEventSourceHandle source, uint16_t eventType,
                                           uint16_t category, uint32_t eventId,
                                           const String& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (source == 0 || source > sources_.size()) {
    return {false, ERROR_INVALID_HANDLE};
  }
  entries_.push_back(Entry{sources_[source - 1], eventType, category, eventId, text});
  cv_.notify_all();
  return {true, 0};
}

TSysResult<bool> FakeEventLog::DeregisterEventSource(TEventSourceHandle source) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Deregistering only counts; the name stays in sources_, so the handle still resolves for later
  // reports.
  if (source == 0 || source > sources_.size()) {
    return {false, ERROR_INVALID_HANDLE};
  }
  ++deregistrations_;
  return {true, 0};
}

void FakeEventLog::FailRegistrations(int32_t error) {
  std::lock_guard<std::mutex> lock(mutex_);
  registerError_ = error;
}

std::vector<FakeEventLog::Entry> FakeEventLog::Entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

std::vector<String> FakeEventLog::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<String> lines;
  for (const Entry& entry : entries_) {
    lines.push_back(entry.source + u": " + entry.text);
  }
  return lines;
}

int FakeEventLog::Registrations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registrations_;
}

int FakeEventLog::Deregistrations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deregistrations_;
}

bool FakeEventLog::WaitForEntries(size_t count) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, kGenerousWait, [&] { return entries_.size() >= count; });
}

}  // namespace hopgate
