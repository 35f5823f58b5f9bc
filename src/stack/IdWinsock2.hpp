#pragma once

// The platform socket library as the stack reaches it: a process-wide table of
// functions looked up by name on their first call, the loading and unloading of
// the library, the protocol-independent name functions, and thin calls that
// hand back a result plus the platform's error number (errno) and never throw.
//
// On Linux the functions come from the C library, which is always there:
// loading opens the process's own symbol scope (so sanitizer interceptors are
// found as well) and starting is an empty step. The by-name resolution stays so
// that a function the platform lacks fails on its first call with a clear
// error instead of breaking the link.

#include <netdb.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>

#include "platform/SysUtils.hpp"
#include "stack/IdException.hpp"

namespace hopgate {

// The library or one of its functions is missing. The message is Title, or
// Title ": " PlatformErrorText when PlatformError is not 0.
class EIdWinsockStubError : public EIdException {
 public:
  EIdWinsockStubError(int32_t platformError, String title);
  EIdWinsockStubError(int32_t platformError, String title, String platformErrorText);

  int32_t PlatformError() const noexcept { return platformError_; }
  const String& PlatformErrorText() const noexcept { return platformErrorText_; }
  const String& Title() const noexcept { return title_; }

 private:
  int32_t platformError_;
  String platformErrorText_;
  String title_;
};

// The text for a code the loader reports (10022, 10093); the C library's text
// for any other (errno) code.
String WinsockStubErrorText(int32_t code);

// Loads the library; idempotent. Raises EIdWinsockStubError ("Error on loading
// Winsock2 library (%s)") when it cannot. Called by the stack's construction
// under the stack lock.
void LoadSocketLibrary();
// Forgets the library and returns every table entry to its resolver, so a later
// call fails with 10093 until the library is loaded again. Only for a process
// that no longer uses sockets.
void UnloadSocketLibrary();
bool SocketLibraryLoaded() noexcept;

// Looks up the name functions (getaddrinfo, getnameinfo, freeaddrinfo), loading
// the library first when needed. A missing one is not an error: it leaves
// IPv6FunctionsAvailable false and all three empty.
void LoadIPv6Functions();
void UnloadIPv6Functions();
bool IPv6FunctionsAvailable() noexcept;

namespace detail {

// Looks a function of the loaded library up by name: 10093 when the library is
// not loaded, 10022 when it lacks the name (both EIdWinsockStubError, "Error on
// call to Winsock2 library function %s").
void* ResolveLibraryFunction(const char* name);

// One entry of the table, bound to the resolver until its first successful
// call. Entries are rebound without a lock: two threads resolving at once both
// store the same address.
class TIdLibraryEntry {
 public:
  explicit constexpr TIdLibraryEntry(const char* name) : name_(name) {}
  TIdLibraryEntry(const TIdLibraryEntry&) = delete;
  TIdLibraryEntry& operator=(const TIdLibraryEntry&) = delete;

  const char* Name() const noexcept { return name_; }
  bool Resolved() const noexcept { return address_.load(std::memory_order_acquire) != nullptr; }
  void Reset() noexcept { address_.store(nullptr, std::memory_order_release); }

 protected:
  void* Address() const {
    void* address = address_.load(std::memory_order_acquire);
    if (address == nullptr) {
      address = ResolveLibraryFunction(name_);
      address_.store(address, std::memory_order_release);
    }
    return address;
  }

 private:
  const char* name_;
  mutable std::atomic<void*> address_{nullptr};
};

template <class Signature>
class TIdLibraryFunction;

template <class R, class... Args>
class TIdLibraryFunction<R(Args...)> : public TIdLibraryEntry {
 public:
  using TIdLibraryEntry::TIdLibraryEntry;
  R operator()(Args... args) const { return reinterpret_cast<R (*)(Args...)>(Address())(args...); }
};

// Functions with a C variable argument list (ioctl).
template <class R, class... Args>
class TIdLibraryFunction<R(Args..., ...)> : public TIdLibraryEntry {
 public:
  using TIdLibraryEntry::TIdLibraryEntry;
  template <class... Extra>
  R operator()(Args... args, Extra... extra) const {
    return reinterpret_cast<R (*)(Args..., ...)>(Address())(args..., extra...);
  }
};

}  // namespace detail

// The functions the stack uses, each resolved by name on its first call.
struct TIdLibraryFunctionTable {
  detail::TIdLibraryFunction<int(int, int, int)> socket{"socket"};
  detail::TIdLibraryFunction<int(int, const sockaddr*, socklen_t)> bind{"bind"};
  detail::TIdLibraryFunction<int(int, int)> listen{"listen"};
  detail::TIdLibraryFunction<int(int, sockaddr*, socklen_t*, int)> accept4{"accept4"};
  detail::TIdLibraryFunction<int(int, const sockaddr*, socklen_t)> connect{"connect"};
  detail::TIdLibraryFunction<int(int, sockaddr*, socklen_t*)> getsockname{"getsockname"};
  detail::TIdLibraryFunction<int(int, sockaddr*, socklen_t*)> getpeername{"getpeername"};
  detail::TIdLibraryFunction<ssize_t(int, void*, size_t, int)> recv{"recv"};
  detail::TIdLibraryFunction<ssize_t(int, const void*, size_t, int)> send{"send"};
  detail::TIdLibraryFunction<ssize_t(int, void*, size_t, int, sockaddr*, socklen_t*)> recvfrom{
      "recvfrom"};
  detail::TIdLibraryFunction<ssize_t(int, const void*, size_t, int, const sockaddr*, socklen_t)>
      sendto{"sendto"};
  detail::TIdLibraryFunction<ssize_t(int, msghdr*, int)> recvmsg{"recvmsg"};
  detail::TIdLibraryFunction<int(int, int)> shutdown{"shutdown"};
  detail::TIdLibraryFunction<int(int)> close{"close"};
  detail::TIdLibraryFunction<int(pollfd*, nfds_t, int)> poll{"poll"};
  detail::TIdLibraryFunction<int(int)> epoll_create1{"epoll_create1"};
  detail::TIdLibraryFunction<int(int, int, int, epoll_event*)> epoll_ctl{"epoll_ctl"};
  detail::TIdLibraryFunction<int(int, epoll_event*, int, int)> epoll_wait{"epoll_wait"};
  detail::TIdLibraryFunction<int(unsigned int, int)> eventfd{"eventfd"};
  detail::TIdLibraryFunction<int(int, eventfd_t*)> eventfd_read{"eventfd_read"};
  detail::TIdLibraryFunction<int(int, eventfd_t)> eventfd_write{"eventfd_write"};
  detail::TIdLibraryFunction<int(int, int, int, const void*, socklen_t)> setsockopt{"setsockopt"};
  detail::TIdLibraryFunction<int(int, int, int, void*, socklen_t*)> getsockopt{"getsockopt"};
  detail::TIdLibraryFunction<int(int, unsigned long, ...)> ioctl{"ioctl"};
  detail::TIdLibraryFunction<int(char*, size_t)> gethostname{"gethostname"};
  detail::TIdLibraryFunction<int(const char*, const char*, servent*, char*, size_t, servent**)>
      getservbyname_r{"getservbyname_r"};
  detail::TIdLibraryFunction<int(int, const char*, servent*, char*, size_t, servent**)>
      getservbyport_r{"getservbyport_r"};
  detail::TIdLibraryFunction<int(const char*, hostent*, char*, size_t, hostent**, int*)>
      gethostbyname_r{"gethostbyname_r"};
  detail::TIdLibraryFunction<int(const void*, socklen_t, int, hostent*, char*, size_t, hostent**,
                                 int*)>
      gethostbyaddr_r{"gethostbyaddr_r"};

  // Every entry, for unloading.
  std::array<detail::TIdLibraryEntry*, 29> Entries();
};

extern TIdLibraryFunctionTable LibraryFunctionTable;

// The name functions: plain entries, null while IPv6FunctionsAvailable is false.
using TIdGetAddrInfoFunction = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
using TIdGetNameInfoFunction = int (*)(const sockaddr*, socklen_t, char*, socklen_t, char*,
                                       socklen_t, int);
using TIdFreeAddrInfoFunction = void (*)(addrinfo*);
TIdGetAddrInfoFunction GetAddrInfoFunction() noexcept;
TIdGetNameInfoFunction GetNameInfoFunction() noexcept;
TIdFreeAddrInfoFunction FreeAddrInfoFunction() noexcept;

// --- Thin platform calls -----------------------------------------------------------
//
// Each returns the platform's result and, when that is -1, the errno value
// (Error is 0 otherwise). EINTR is retried here and never returned. They raise
// only the loader's EIdWinsockStubError for a function the library lacks.

struct TIdSysResult {
  int64_t Value = 0;
  int Error = 0;
  bool Failed() const noexcept { return Value == -1; }
};

// A new socket, always close-on-exec.
TIdSysResult SysSocket(int family, int type, int protocol);
TIdSysResult SysBind(int socket, const sockaddr* address, socklen_t length);
TIdSysResult SysListen(int socket, int backlog);
// Accepts a close-on-exec socket.
TIdSysResult SysAccept(int socket, sockaddr* address, socklen_t* length);
// A connect interrupted by a signal is waited for, not restarted.
TIdSysResult SysConnect(int socket, const sockaddr* address, socklen_t length);
TIdSysResult SysGetSockName(int socket, sockaddr* address, socklen_t* length);
TIdSysResult SysGetPeerName(int socket, sockaddr* address, socklen_t* length);
TIdSysResult SysRecv(int socket, void* data, size_t size, int flags);
// MSG_NOSIGNAL is always added: a peer that went away gives EPIPE, not SIGPIPE.
TIdSysResult SysSend(int socket, const void* data, size_t size, int flags);
TIdSysResult SysRecvFrom(int socket, void* data, size_t size, int flags, sockaddr* address,
                         socklen_t* length);
TIdSysResult SysSendTo(int socket, const void* data, size_t size, int flags,
                       const sockaddr* address, socklen_t length);
TIdSysResult SysRecvMsg(int socket, msghdr* message, int flags);
TIdSysResult SysShutdown(int socket, int how);
// Never retried: on Linux the descriptor is gone even when close reports EINTR.
TIdSysResult SysClose(int socket);
// timeoutMs < 0 waits without limit; an interrupted wait resumes with the time
// that is left.
TIdSysResult SysPoll(pollfd* fds, nfds_t count, int timeoutMs);
// A close-on-exec epoll set.
TIdSysResult SysEpollCreate();
TIdSysResult SysEpollCtl(int set, int operation, int socket, epoll_event* event);
// timeoutMs < 0 waits without limit; an interrupted wait returns 0 events.
TIdSysResult SysEpollWait(int set, epoll_event* events, int capacity, int timeoutMs);
// A close-on-exec, non-blocking event counter, and adding to and emptying it.
TIdSysResult SysEventFd();
TIdSysResult SysEventFdWrite(int counter, uint64_t value);
TIdSysResult SysEventFdRead(int counter, uint64_t* value);
TIdSysResult SysSetSockOpt(int socket, int level, int name, const void* value, socklen_t length);
TIdSysResult SysGetSockOpt(int socket, int level, int name, void* value, socklen_t* length);
TIdSysResult SysIoctl(int socket, unsigned long command, void* argument);
TIdSysResult SysGetHostName(char* name, size_t size);

// The Windows Sockets code for an errno value (EADDRINUSE 10048, ECONNRESET
// 10054, ENOTSOCK 10038, EPIPE 10058 ...); a value without a counterpart is
// returned unchanged.
int SocketErrorFromErrno(int error);

}  // namespace hopgate
