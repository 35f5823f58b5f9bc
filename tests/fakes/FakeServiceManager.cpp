/*
 * Implements the recording service manager. Each method locks the one mutex, appends to its logs
 * and state, and notifies the condition variable so the WaitFor methods on the test thread wake.
 * Manager and service handles are positions, counted from 1, in handleNames_; nothing removes an
 * entry, so each issued handle keeps resolving. The status handle is one fixed value.
 * StartServiceCtrlDispatcher runs the first table entry's service main on a new thread and, until
 * that main returns, hands queued controls to the registered handler on the calling thread. The
 * set-up methods inject errors and hooks beforehand.
 */
#include "FakeServiceManager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "Signal.hpp"

namespace hopgate {

FakeServiceManager::~FakeServiceManager() {
  // Closes every duplicate StoreFileDescriptor made, removed ones included, since removal only
  // flags them.
  for (const Stored& stored : stored_) {
    ::close(stored.fd);
  }
}

TSysResult<SC_HANDLE> FakeServiceManager::OpenSCManager(uint32_t desiredAccess) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(u"OpenSCManager " + IntToStr(desiredAccess));
  if (openManagerError_ != 0) {
    return {0, openManagerError_};
  }
  // An empty name marks a manager handle; DeleteService on one fails unless "" is installed.
  handleNames_.push_back(u"");
  return {handleNames_.size(), 0};
}

TSysResult<SC_HANDLE> FakeServiceManager::CreateService(
    SC_HANDLE /*manager*/, const String& serviceName, const String& displayName,
    uint32_t desiredAccess, uint32_t serviceType, uint32_t startType, uint32_t errorControl,
    const String& binaryPathName, const String& loadOrderGroup, uint32_t* tagId,
    const String& dependencies, const String& serviceStartName, const String& password,
    uint32_t waitHintMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(u"CreateService " + serviceName);
  // Each attempt is stored before the existence check, so CreatedServices also lists refused
  // duplicates.
  created_.push_back(Created{serviceName, displayName, desiredAccess, serviceType, startType,
                             errorControl, binaryPathName, loadOrderGroup, tagId != nullptr,
                             dependencies, serviceStartName, password, waitHintMs});
  if (installed_.count(serviceName) != 0) {
    return {0, ERROR_SERVICE_EXISTS};
  }
  installed_.insert(serviceName);
  // Only a given tag pointer gets a value; tagGiven above records whether one was passed.
  if (tagId != nullptr) {
    *tagId = 42;
  }
  // The handle is the size after the push: after one OpenSCManager, the first created service gets
  // handle 2.
  handleNames_.push_back(serviceName);
  return {handleNames_.size(), 0};
}

TSysResult<SC_HANDLE> FakeServiceManager::OpenService(SC_HANDLE /*manager*/,
                                                      const String& serviceName,
                                                      uint32_t /*desiredAccess*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(u"OpenService " + serviceName);
  if (installed_.count(serviceName) == 0) {
    return {0, ERROR_SERVICE_DOES_NOT_EXIST};
  }
  handleNames_.push_back(serviceName);
  return {handleNames_.size(), 0};
}

TSysResult<bool> FakeServiceManager::DeleteService(SC_HANDLE service) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Zero and numbers past the count issued are invalid; closed handles still resolve, since
  // CloseServiceHandle removes nothing.
  if (service == 0 || service > handleNames_.size()) {
    return {false, ERROR_INVALID_HANDLE};
  }
  const String name = handleNames_[service - 1];
  calls_.push_back(u"DeleteService " + name);
  // A name no longer installed, for example one reached through a second handle after a first
  // delete, yields ERROR_SERVICE_MARKED_FOR_DELETE.
  if (installed_.erase(name) == 0) {
    return {false, ERROR_SERVICE_MARKED_FOR_DELETE};
  }
  return {true, 0};
}

TSysResult<bool> FakeServiceManager::CloseServiceHandle(SC_HANDLE handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Recorded before validation, so invalid closes appear in Calls too.
  calls_.push_back(u"CloseServiceHandle");
  if (handle == 0 || handle > handleNames_.size()) {
    return {false, ERROR_INVALID_HANDLE};
  }
  return {true, 0};
}

void FakeServiceManager::BlockControlSignals() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++blockedSignalCalls_;
}

TSysResult<bool> FakeServiceManager::StartServiceCtrlDispatcher(
    const std::vector<SERVICE_TABLE_ENTRY>& table) {
  SERVICE_TABLE_ENTRY entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(u"StartServiceCtrlDispatcher");
    // Kept even when the dispatcher is set to fail, so Table shows what was passed.
    table_ = table;
    if (dispatcherError_ != 0) {
      return {false, dispatcherError_};
    }
    // Only the first entry runs; at throws std::out_of_range on an empty table.
    entry = table.at(0);
    // Reset so a second run waits for its own service main, not the previous one's return.
    mainReturned_ = false;
  }
  // The entry is captured by value; the main gets argc 1 and an argv holding only the service
  // name.
  std::thread serviceMain([this, entry] {
    const String argv[1] = {entry.lpServiceName};
    entry.lpServiceProc(1, argv);
    // Setting this under the lock and notifying ends the dispatcher loop below.
    std::lock_guard<std::mutex> lock(mutex_);
    mainReturned_ = true;
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Wakes when the main has returned, or when a handler exists and a control is queued; controls
    // sent before registration wait in the queue.
    cv_.wait(lock, [&] { return mainReturned_ || (handler_ != nullptr && !controls_.empty()); });
    // Once the main has returned, controls still queued are not delivered.
    if (mainReturned_) {
      break;
    }
    const uint32_t control = controls_.front();
    controls_.pop_front();
    const LPHANDLER_FUNCTION handler = handler_;
    // The handler runs unlocked because it may call back into this fake, whose methods lock
    // mutex_; holding it would deadlock.
    lock.unlock();
    handler(control);
    lock.lock();
  }
  lock.unlock();
  // Joined only after unlocking, since the thread's last step takes the lock.
  serviceMain.join();
  return {true, 0};
}

TSysResult<SERVICE_STATUS_HANDLE> FakeServiceManager::RegisterServiceCtrlHandler(
    const String& serviceName, LPHANDLER_FUNCTION handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(u"RegisterServiceCtrlHandler " + serviceName);
  if (registrationError_ != 0) {
    return {0, registrationError_};
  }
  // A later registration replaces the handler; the notify wakes both the dispatcher loop and
  // WaitForHandler.
  handler_ = handler;
  cv_.notify_all();
  // The fixed status handle that SetServiceStatus, SetServiceStatusText and SetServiceReloading
  // accept; any other value gets ERROR_INVALID_HANDLE.
  return {0x51, 0};
}

TSysResult<bool> FakeServiceManager::SetServiceStatus(SERVICE_STATUS_HANDLE status,
                                                      const SERVICE_STATUS& serviceStatus) {
  std::function<void(size_t, const SERVICE_STATUS&)> hook;
  size_t number;
  int32_t error = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status != 0x51) {
      return {false, ERROR_INVALID_HANDLE};
    }
    reports_.push_back(serviceStatus);
    // Numbers count from 1 in recording order, refused reports included: the third call is number
    // 3 and fails if 3 is in failingReports_.
    number = reports_.size();
    cv_.notify_all();
    if (failingReports_.count(number) != 0) {
      error = statusError_;
    }
    // The hook is copied under the lock and called after it, so it may use the fake's other
    // methods, and Reports already shows this report.
    hook = onReport_;
  }
  if (hook) {
    hook(number, serviceStatus);
  }
  // A refused report stays in reports_ and is still seen by the waits.
  return {error == 0, error};
}

TSysResult<bool> FakeServiceManager::SetServiceStatusText(SERVICE_STATUS_HANDLE status,
                                                          const String& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (status != 0x51) {
    return {false, ERROR_INVALID_HANDLE};
  }
  statusTexts_.push_back(text);
  cv_.notify_all();
  return {true, 0};
}

TSysResult<bool> FakeServiceManager::SetServiceReloading(SERVICE_STATUS_HANDLE status,
                                                         bool reloading) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (status != 0x51) {
    return {false, ERROR_INVALID_HANDLE};
  }
  // The note takes the latest status text, or empty if none was set: after the text "x", reloading
  // records "reloading: x".
  const String text = statusTexts_.empty() ? String() : statusTexts_.back();
  reloadNotes_.push_back((reloading ? u"reloading: " : u"reloaded: ") + text);
  cv_.notify_all();
  return {true, 0};
}

TSysResult<bool> FakeServiceManager::StoreFileDescriptor(int fd, const String& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The injected error is checked first, so nothing is recorded and the arguments go unexamined.
  if (descriptorStoreError_ != 0) {
    return {false, descriptorStoreError_};
  }
  if (fd < 0 || !IsValidDescriptorName(name)) {
    return {false, ERROR_INVALID_PARAMETER};
  }
  struct stat st {};
  // Fails on a descriptor that is not open, and that errno is returned.
  if (::fstat(fd, &st) != 0) {
    return {false, errno};
  }
  // Duplicates at the lowest free number with close-on-exec, so the copy outlives the caller
  // closing the original and is not inherited across exec.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    return {false, errno};
  }
  stored_.push_back(Stored{name, st.st_dev, st.st_ino, copy, false});
  cv_.notify_all();
  return {true, 0};
}

TSysResult<bool> FakeServiceManager::RemoveStoredFileDescriptors(const String& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (descriptorStoreError_ != 0) {
    return {false, descriptorStoreError_};
  }
  if (!IsValidDescriptorName(name)) {
    return {false, ERROR_INVALID_PARAMETER};
  }
  // Logged even when no stored descriptor bears the name.
  removedNames_.push_back(name);
  for (Stored& stored : stored_) {
    if (stored.name == name) {
      // Entries are only flagged, not erased or closed, so StoredDescriptors still lists them.
      stored.removed = true;
    }
  }
  cv_.notify_all();
  return {true, 0};
}

void FakeServiceManager::FailDescriptorStore(int32_t error) {
  std::lock_guard<std::mutex> lock(mutex_);
  descriptorStoreError_ = error;
}

std::vector<FakeServiceManager::Stored> FakeServiceManager::StoredDescriptors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stored_;
}

std::vector<String> FakeServiceManager::RemovedDescriptorNames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return removedNames_;
}

std::vector<String> FakeServiceManager::ReloadNotes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reloadNotes_;
}

void FakeServiceManager::OnReport(std::function<void(size_t, const SERVICE_STATUS&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  onReport_ = std::move(hook);
}

void FakeServiceManager::FailOpenManager(int32_t error) {
  std::lock_guard<std::mutex> lock(mutex_);
  openManagerError_ = error;
}

void FakeServiceManager::FailDispatcher(int32_t error) {
  std::lock_guard<std::mutex> lock(mutex_);
  dispatcherError_ = error;
}

void FakeServiceManager::FailRegistration(int32_t error) {
  std::lock_guard<std::mutex> lock(mutex_);
  registrationError_ = error;
}

void FakeServiceManager::FailStatusReports(std::set<size_t> reports, int32_t error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces the earlier set of failing numbers rather than adding to it.
  failingReports_ = std::move(reports);
  statusError_ = error;
}

void FakeServiceManager::SetInstalled(std::set<String> names) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces the whole installed set; CreateService and DeleteService then work on it.
  installed_ = std::move(names);
}

void FakeServiceManager::SendControl(uint32_t control) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Queued even with no dispatcher running; controls are delivered first in, first out.
  controls_.push_back(control);
  cv_.notify_all();
}

std::vector<String> FakeServiceManager::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<FakeServiceManager::Created> FakeServiceManager::CreatedServices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return created_;
}

std::set<String> FakeServiceManager::Installed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return installed_;
}

std::vector<SERVICE_TABLE_ENTRY> FakeServiceManager::Table() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return table_;
}

std::vector<SERVICE_STATUS> FakeServiceManager::Reports() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_;
}

LPHANDLER_FUNCTION FakeServiceManager::Handler() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handler_;
}

int FakeServiceManager::BlockedSignalCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return blockedSignalCalls_;
}

bool FakeServiceManager::WaitForHandler() const {
  std::unique_lock<std::mutex> lock(mutex_);
  // wait_for returns the predicate's last value, so false means kGenerousWait passed without a
  // handler.
  return cv_.wait_for(lock, kGenerousWait, [&] { return handler_ != nullptr; });
}

bool FakeServiceManager::WaitForReports(size_t count) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, kGenerousWait, [&] { return reports_.size() >= count; });
}

bool FakeServiceManager::WaitForState(uint32_t state) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Only the latest report counts: an earlier report in `state` followed by another does not
  // satisfy it.
  return cv_.wait_for(lock, kGenerousWait,
                      [&] { return !reports_.empty() && reports_.back().dwCurrentState == state; });
}

bool FakeServiceManager::WaitForStatusText(const std::function<bool(const String&)>& match) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, kGenerousWait, [&] {
    // Checks every text set, not only the last, so a text since replaced still matches.
    for (const String& text : statusTexts_) {
      if (match(text)) {
        return true;
      }
    }
    return false;
  });
}

bool FakeServiceManager::WaitForReloadNotes(size_t count) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, kGenerousWait, [&] { return reloadNotes_.size() >= count; });
}

}  // namespace hopgate
