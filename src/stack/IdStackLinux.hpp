#pragma once

// The socket stack over Linux sockets, and the socket list it waits with.
//
// The Linux rules the stack keeps on every path:
// - errno values become Windows Sockets codes (SocketErrorFromErrno);
// - EINTR is retried inside the thin platform calls and never reported;
// - every socket is close-on-exec, so none leaks into a child process;
// - every send passes MSG_NOSIGNAL: a peer that resets gives 10054 or 10058,
//   never SIGPIPE;
// - waits use poll(), which has no limit on descriptor numbers;
// - a bound IPv6 socket is IPv6-only, so the IPv4 and IPv6 any-address
//   bindings share a port; a bound stream socket gets SO_REUSEADDR first, so a
//   restarted server can bind while old connections sit in TIME_WAIT.

#include <array>
#include <memory>
#include <mutex>

#include "stack/IdStackBSDBase.hpp"
#include "stack/IdWinsock2.hpp"

namespace hopgate {

class TIdStackLinux : public TIdStackBSDBase {
 public:
  // Loads the platform library and the name functions on the first successful
  // construction of the process (under the stack lock); a loader failure
  // raises EIdStackInitializationFailed with its message, and the next
  // construction tries again.
  TIdStackLinux();

  String ResolveName(const String& hostName, TIdIPVersion ipVersion) override;
  String LocalHostName() override;
  TIdStackSocketHandle SockAccept(TIdStackSocketHandle socket, String& ip, TIdPort& port,
                                  TIdIPVersion& ipVersion) override;
  // Before binding, an IPv6 socket is made IPv6-only and a stream socket gets
  // SO_REUSEADDR (a bound stream socket is a listener in this system). With
  // that option, Linux still refuses a port that a listener holds (10048);
  // two stream sockets that are bound but not listening may share a port, and
  // the second listen then fails with 10048.
  void SockBind(TIdStackSocketHandle socket, const String& ip, TIdPort port,
                TIdIPVersion ipVersion) override;
  void SockConnect(TIdStackSocketHandle socket, const String& ip, TIdPort port,
                   TIdIPVersion ipVersion) override;
  // Shuts both directions down, then closes. Shutting the receiving side too
  // wakes a thread that waits on or receives from the socket (on Linux a bare
  // close leaves it blocked): it sees the end of the stream, and a listener's
  // wait returns at once. The peer sees the same as with sending shut alone.
  void SockDisconnect(TIdStackSocketHandle socket) override;
  int SockIoctl(TIdStackSocketHandle socket, unsigned long command, void* argument) override;
  void SockPeerName(TIdStackSocketHandle socket, String& ip, TIdPort& port,
                    TIdIPVersion& ipVersion) override;
  void SockLocalName(TIdStackSocketHandle socket, String& ip, TIdPort& port,
                     TIdIPVersion& ipVersion) override;
  String ResolveAddress(const String& address, TIdIPVersion ipVersion) override;
  uint16_t HostToNet16(uint16_t value) override;
  uint32_t HostToNet32(uint32_t value) override;
  uint64_t HostToNet64(uint64_t value) override;
  void SockListen(TIdStackSocketHandle socket, int backlog) override;
  int LastSocketError() override;
  void SetLastSocketError(int code) override;
  // Adds 11001 "Host not found." to the base table.
  String SocketErrorText(int code) override;
  uint16_t NetToHost16(uint16_t value) override;
  uint32_t NetToHost32(uint32_t value) override;
  uint64_t NetToHost64(uint64_t value) override;
  int SockGetIntOption(TIdStackSocketHandle socket, int level, int optionName) override;
  void SockSetIntOption(TIdStackSocketHandle socket, int level, int optionName, int value) override;
  int SockReceiveMsg(TIdStackSocketHandle socket, TBytes& buffer, TIdPacketInfo& info) override;
  bool IPv6Available() override;
  // The largest backlog there is: Linux cuts it to net.core.somaxconn when
  // the socket listens, so the setting need not be read (a sandboxed service
  // cannot see /proc/sys).
  int32_t MaxListenQueue() override;
  void StoreChecksum(TIdStackSocketHandle socket, const String& destinationIP,
                     TIdPort destinationPort, TBytes& packet, int checksumIndex,
                     TIdIPVersion ipVersion) override;
  void ListLocalAddresses(TStringList& addresses) override;

  int SockClose(TIdStackSocketHandle socket) override;
  int SockRecvRaw(TIdStackSocketHandle socket, void* buffer, int size, int flags) override;
  int SockSendRaw(TIdStackSocketHandle socket, const void* buffer, int size, int flags) override;
  int SockShutdown(TIdStackSocketHandle socket, int how) override;
  bool IPVersionSupported(TIdIPVersion ipVersion) override;
  void SockSetOption(TIdStackSocketHandle socket, int level, int optionName, const void* value,
                     int length) override;
  TIdPort ServiceToPort(const String& service) override;
  void PortToServices(TIdPort port, TStringList& services) override;
  int SockRecvFromRaw(TIdStackSocketHandle socket, void* buffer, int size, int flags,
                      TIdSockAddr& from, socklen_t& fromLength) override;
  int SockSendToRaw(TIdStackSocketHandle socket, const void* buffer, int size, int flags,
                    const TIdSockAddr& to, socklen_t toLength) override;
  TIdStackSocketHandle SockCreateRaw(int family, int socketType, int protocol,
                                     bool overlapped) override;
  void SockGetOption(TIdStackSocketHandle socket, int level, int optionName, void* value,
                     int& length) override;
  void SockSetBlocking(TIdStackSocketHandle socket, bool blocking) override;
  void SockDropNewConnections(TIdStackSocketHandle socket) override;
  bool IsWouldBlock(int result) override;

 private:
  // Records a failed call's error as the thread's last error; returns -1.
  int Fail(int error);
  // The call's value, or the thread's last error raised.
  int Checked(const TIdSysResult& result);
  [[noreturn]] void RaiseNameError(int result, int systemError);
};

// The default stack class of the process.
std::unique_ptr<TIdStack> NewStackLinux();

// Whether a stack construction has loaded the platform library (stays true).
bool LibraryReady() noexcept;

class TIdSocketListLinux : public TIdSocketList {
 public:
  TIdStackSocketHandle ListItem(int index) override;
  void ListAdd(TIdStackSocketHandle socket) override;
  std::unique_ptr<TIdSocketList> ListClone() override;
  int ListCount() override;
  void ListRemove(TIdStackSocketHandle socket) override;
  void ListClear() override;
  bool ListContains(TIdStackSocketHandle socket) override;
  bool ListWaitReadable(int timeoutMs) override;
  bool ListWaitReadableInto(std::unique_ptr<TIdSocketList>& target, int timeoutMs) override;

  // Waits on the given lists together; see TIdSocketList::ListsSelect.
  static bool ListsSelect(TIdSocketListLinux* readList, TIdSocketListLinux* writeList,
                          TIdSocketListLinux* exceptList, int timeoutMs);

 private:
  struct TIdSocketSet {
    int Count = 0;
    std::array<TIdStackSocketHandle, kSocketListCapacity> Sockets{};
  };

  TIdSocketSet Snapshot();
  void Replace(const TIdSocketSet& set);

  std::mutex lock_;
  TIdSocketSet set_;
};

}  // namespace hopgate
