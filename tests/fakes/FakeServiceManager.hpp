#pragma once

// A service control manager that records every call: installations against
// an in-memory set of services, and a dispatcher that runs the service main
// on a thread of its own and hands it the controls a test sends, on the
// dispatcher thread, as the real one does with signals.

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "platform/ServiceManager.hpp"

namespace hopgate {

class FakeServiceManager final : public IServiceManager {
 public:
  // A descriptor handed to StoreFileDescriptor: its name, what it was (device
  // and inode, as fstat tells them), and the fake's own duplicate, which stays
  // open until the fake goes, as the manager's copy outlives the service.
  struct Stored {
    String name;
    dev_t device;
    ino_t inode;
    int fd;
    // Dropped by a later RemoveStoredFileDescriptors of its name.
    bool removed;
  };

  FakeServiceManager() = default;
  // Closes the duplicates of the stored descriptors.
  ~FakeServiceManager() override;
  FakeServiceManager(const FakeServiceManager&) = delete;
  FakeServiceManager& operator=(const FakeServiceManager&) = delete;

  struct Created {
    String name;
    String displayName;
    uint32_t desiredAccess;
    uint32_t serviceType;
    uint32_t startType;
    uint32_t errorControl;
    String binaryPathName;
    String loadOrderGroup;
    bool tagGiven;
    String dependencies;
    String serviceStartName;
    String password;
    uint32_t waitHintMs;
  };

  TSysResult<SC_HANDLE> OpenSCManager(uint32_t desiredAccess) override;
  TSysResult<SC_HANDLE> CreateService(SC_HANDLE manager, const String& serviceName,
                                      const String& displayName, uint32_t desiredAccess,
                                      uint32_t serviceType, uint32_t startType,
                                      uint32_t errorControl, const String& binaryPathName,
                                      const String& loadOrderGroup, uint32_t* tagId,
                                      const String& dependencies, const String& serviceStartName,
                                      const String& password, uint32_t waitHintMs) override;
  TSysResult<SC_HANDLE> OpenService(SC_HANDLE manager, const String& serviceName,
                                    uint32_t desiredAccess) override;
  TSysResult<bool> DeleteService(SC_HANDLE service) override;
  TSysResult<bool> CloseServiceHandle(SC_HANDLE handle) override;

  void BlockControlSignals() override;
  TSysResult<bool> StartServiceCtrlDispatcher(
      const std::vector<SERVICE_TABLE_ENTRY>& table) override;
  TSysResult<SERVICE_STATUS_HANDLE> RegisterServiceCtrlHandler(const String& serviceName,
                                                               LPHANDLER_FUNCTION handler) override;
  TSysResult<bool> SetServiceStatus(SERVICE_STATUS_HANDLE status,
                                    const SERVICE_STATUS& serviceStatus) override;
  TSysResult<bool> SetServiceStatusText(SERVICE_STATUS_HANDLE status, const String& text) override;
  TSysResult<bool> SetServiceReloading(SERVICE_STATUS_HANDLE status, bool reloading) override;
  // Refuse an invalid name with ERROR_INVALID_PARAMETER as the real manager
  // does, and a descriptor that is not open with EBADF.
  TSysResult<bool> StoreFileDescriptor(int fd, const String& name) override;
  TSysResult<bool> RemoveStoredFileDescriptors(const String& name) override;

  // --- Set-up (any thread) -----------------------------------------------------

  void FailOpenManager(int32_t error);
  void FailDispatcher(int32_t error);
  void FailRegistration(int32_t error);
  // Refuses the status reports whose number (from 1) is in `reports`.
  void FailStatusReports(std::set<size_t> reports, int32_t error);
  void SetInstalled(std::set<String> names);
  // Fails every later StoreFileDescriptor and RemoveStoredFileDescriptors
  // with `error` (0: succeed again), recording nothing, as a process not
  // started by the manager sees them fail.
  void FailDescriptorStore(int32_t error);
  // Runs on the reporting thread after report number `number` (from 1) was
  // recorded, before SetServiceStatus returns.
  void OnReport(std::function<void(size_t number, const SERVICE_STATUS& status)> hook);

  // --- Driving the dispatcher --------------------------------------------------

  // Queues a control for the dispatcher thread, which hands it to the
  // registered handler (once there is one).
  void SendControl(uint32_t control);

  // --- What happened -----------------------------------------------------------

  // "OpenSCManager", "CreateService zididida", "CloseServiceHandle" ...
  std::vector<String> Calls() const;
  std::vector<Created> CreatedServices() const;
  std::set<String> Installed() const;
  std::vector<SERVICE_TABLE_ENTRY> Table() const;
  std::vector<SERVICE_STATUS> Reports() const;
  // The reload notes ("reloading: " / "reloaded: "), each with the status
  // text current at it.
  std::vector<String> ReloadNotes() const;
  LPHANDLER_FUNCTION Handler() const;
  int BlockedSignalCalls() const;
  // Waits (generously bounded) for a handler, for `count` reports, or for the
  // last report to be in `state`.
  bool WaitForHandler() const;
  bool WaitForReports(size_t count) const;
  bool WaitForState(uint32_t state) const;
  // Waits (generously bounded) until a text set with SetServiceStatusText
  // matches `match`.
  bool WaitForStatusText(const std::function<bool(const String&)>& match) const;
  bool WaitForReloadNotes(size_t count) const;
  // Every descriptor stored, in order, and every name removed, in order.
  std::vector<Stored> StoredDescriptors() const;
  std::vector<String> RemovedDescriptorNames() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<String> calls_;
  std::vector<Created> created_;
  std::set<String> installed_;
  std::vector<SC_HANDLE> openHandles_;
  std::vector<String> handleNames_;  // by handle - 1; "" for managers
  int32_t openManagerError_ = 0;
  int32_t dispatcherError_ = 0;
  int32_t registrationError_ = 0;
  std::set<size_t> failingReports_;
  int32_t statusError_ = 0;
  std::vector<SERVICE_TABLE_ENTRY> table_;
  LPHANDLER_FUNCTION handler_ = nullptr;
  std::vector<SERVICE_STATUS> reports_;
  std::vector<String> statusTexts_;
  std::vector<String> reloadNotes_;
  std::deque<uint32_t> controls_;
  bool mainReturned_ = false;
  int blockedSignalCalls_ = 0;
  std::function<void(size_t, const SERVICE_STATUS&)> onReport_;
  int32_t descriptorStoreError_ = 0;
  std::vector<Stored> stored_;
  std::vector<String> removedNames_;
};

}  // namespace hopgate
