#pragma once

// An event log that records every source and entry, for checking what the
// service host writes on its failure paths.

#include <condition_variable>
#include <mutex>
#include <vector>

#include "Signal.hpp"
#include "platform/EventLog.hpp"

namespace hopgate {

class FakeEventLog final : public IEventLog {
 public:
  struct Entry {
    String source;
    uint16_t eventType;
    uint16_t category;
    uint32_t eventId;
    String text;
  };

  TSysResult<TEventSourceHandle> RegisterEventSource(const String& sourceName) override;
  TSysResult<bool> ReportEvent(TEventSourceHandle source, uint16_t eventType, uint16_t category,
                               uint32_t eventId, const String& text) override;
  TSysResult<bool> DeregisterEventSource(TEventSourceHandle source) override;

  // While set, opening a source fails with this error.
  void FailRegistrations(int32_t error);

  std::vector<Entry> Entries() const;
  // The texts of the entries, "source: text" each.
  std::vector<String> Lines() const;
  // How often a source was opened and closed.
  int Registrations() const;
  int Deregistrations() const;
  // Waits (with a generous bound) until at least `count` entries exist.
  bool WaitForEntries(size_t count) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<String> sources_;  // by handle - 1
  std::vector<Entry> entries_;
  int registrations_ = 0;
  int deregistrations_ = 0;
  int32_t registerError_ = 0;
};

}  // namespace hopgate
