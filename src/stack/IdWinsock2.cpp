/*
 * Opens the process's own symbol scope with dlopen, resolves the table's socket functions by name
 * on their first call, and wraps each one in a thin call that turns -1 into a result carrying
 * errno. LoadSocketLibrary must run before any table entry resolves a name; UnloadSocketLibrary
 * clears the handle and resets every entry, so the next call raises 10093. The three name
 * functions live in separate atomics and are published only when all three are found. Loader
 * failures raise EIdWinsockStubError, while the thin calls return errno in TIdSysResult and
 * restart on EINTR where repeating the call is harmless.
 */
#include "stack/IdWinsock2.hpp"

#include <dlfcn.h>

#include <cerrno>
#include <chrono>
#include <climits>

#include "stack/IdGlobal.hpp"

namespace hopgate {

namespace {

// These are the codes the resolver raises: 10093 when no library handle is stored, 10022 when
// dlsym finds no such name.
constexpr int kNotInitialised = 10093;
constexpr int kInvalidArgument = 10022;

// The C library provides the socket functions; the name only appears in the
// loader's messages.
constexpr StringView kSocketLibraryName = u"libc.so.6";

// The loaded library: a handle of the process's global symbol scope. Written
// under the stack lock, read by every resolver without one.
std::atomic<void*> gSocketLibraryHandle{nullptr};

// The flag is stored after the three pointers with release order, so a reader that sees it true
// with an acquire load also sees all three pointers.
std::atomic<TIdGetAddrInfoFunction> gGetAddrInfo{nullptr};
std::atomic<TIdGetNameInfoFunction> gGetNameInfo{nullptr};
std::atomic<TIdFreeAddrInfoFunction> gFreeAddrInfo{nullptr};
std::atomic<bool> gIPv6FunctionsAvailable{false};

// dlerror returns the last loader message, or null; null gives an empty text.
String DlErrorText() {
  const char* text = dlerror();
  return text != nullptr ? FromUtf8(text) : String();
}

}  // namespace

// --- EIdWinsockStubError ---------------------------------------------------------

String WinsockStubErrorText(int32_t code) {
  // Only the two loader codes get fixed text. Any other code goes to SysErrorMessage as an errno
  // value, as the EINVAL of a failed dlopen does.
  switch (code) {
    case kInvalidArgument:
      return u"Invalid argument.";
    case kNotInitialised:
      return u"The socket library is not loaded.";
    default:
      return SysErrorMessage(code);
  }
}

// The platform text is built only for a nonzero code, so code 0 leaves the message as the bare
// title.
EIdWinsockStubError::EIdWinsockStubError(int32_t platformError, String title)
    : EIdWinsockStubError(platformError, std::move(title),
                          platformError != 0 ? WinsockStubErrorText(platformError) : String()) {}

// With code 10093 and title T, the message reads "T: The socket library is not loaded."
EIdWinsockStubError::EIdWinsockStubError(int32_t platformError, String title,
                                         String platformErrorText)
    : EIdException(platformError != 0 ? title + u": " + platformErrorText : title),
      platformError_(platformError),
      platformErrorText_(std::move(platformErrorText)),
      title_(std::move(title)) {}

// --- Loading -------------------------------------------------------------------------

void LoadSocketLibrary() {
  // Once a handle is stored it stays until UnloadSocketLibrary runs, so repeat calls return here
  // without opening anything.
  if (gSocketLibraryHandle.load(std::memory_order_acquire) != nullptr) {
    return;
  }
  // The process's own scope rather than the C library's file: it finds the
  // same functions, and under a sanitizer it finds the sanitizer's wrappers.
  void* handle = dlopen(nullptr, RTLD_NOW);
  // EINVAL is nonzero, so the message becomes the title, a colon and dlerror's text.
  if (handle == nullptr) {
    const String title =
        FormatInvariant(u"Error on loading Winsock2 library (%s)", kSocketLibraryName);
    throw EIdWinsockStubError(EINVAL, title, DlErrorText());
  }
  gSocketLibraryHandle.store(handle, std::memory_order_release);
}

void UnloadSocketLibrary() {
  // The handle is cleared before the entries are reset. An entry that is reset and then called
  // again fails with 10093 instead of resolving from the closed scope.
  void* handle = gSocketLibraryHandle.exchange(nullptr, std::memory_order_acq_rel);
  for (detail::TIdLibraryEntry* entry : LibraryFunctionTable.Entries()) {
    entry->Reset();
  }
  if (handle != nullptr) {
    dlclose(handle);
  }
}

bool SocketLibraryLoaded() noexcept {
  return gSocketLibraryHandle.load(std::memory_order_acquire) != nullptr;
}

void LoadIPv6Functions() {
  // The flag is cleared first, so readers treat the functions as unavailable while they are looked
  // up again.
  gIPv6FunctionsAvailable.store(false, std::memory_order_release);
  LoadSocketLibrary();
  void* handle = gSocketLibraryHandle.load(std::memory_order_acquire);
  // Unlike the table's resolver, plain dlsym does not throw; a null result is handled below.
  auto getAddrInfo = reinterpret_cast<TIdGetAddrInfoFunction>(dlsym(handle, "getaddrinfo"));
  auto getNameInfo = reinterpret_cast<TIdGetNameInfoFunction>(dlsym(handle, "getnameinfo"));
  auto freeAddrInfo = reinterpret_cast<TIdFreeAddrInfoFunction>(dlsym(handle, "freeaddrinfo"));
  // All three or none: one missing name clears every pointer and the flag, and this is not raised
  // as an error.
  if (getAddrInfo == nullptr || getNameInfo == nullptr || freeAddrInfo == nullptr) {
    UnloadIPv6Functions();
    return;
  }
  gGetAddrInfo.store(getAddrInfo, std::memory_order_release);
  gGetNameInfo.store(getNameInfo, std::memory_order_release);
  gFreeAddrInfo.store(freeAddrInfo, std::memory_order_release);
  gIPv6FunctionsAvailable.store(true, std::memory_order_release);
}

void UnloadIPv6Functions() {
  gIPv6FunctionsAvailable.store(false, std::memory_order_release);
  gGetAddrInfo.store(nullptr, std::memory_order_release);
  gGetNameInfo.store(nullptr, std::memory_order_release);
  gFreeAddrInfo.store(nullptr, std::memory_order_release);
}

bool IPv6FunctionsAvailable() noexcept {
  return gIPv6FunctionsAvailable.load(std::memory_order_acquire);
}

TIdGetAddrInfoFunction GetAddrInfoFunction() noexcept {
  return gGetAddrInfo.load(std::memory_order_acquire);
}
TIdGetNameInfoFunction GetNameInfoFunction() noexcept {
  return gGetNameInfo.load(std::memory_order_acquire);
}
TIdFreeAddrInfoFunction FreeAddrInfoFunction() noexcept {
  return gFreeAddrInfo.load(std::memory_order_acquire);
}

// --- The table -------------------------------------------------------------------------

void* detail::ResolveLibraryFunction(const char* name) {
  // The title is built before the lookup, so both failures name the function, e.g. "Error on call
  // to Winsock2 library function recv".
  const String title =
      FormatInvariant(u"Error on call to Winsock2 library function %s", FromUtf8(name));
  void* handle = gSocketLibraryHandle.load(std::memory_order_acquire);
  if (handle == nullptr) {
    throw EIdWinsockStubError(kNotInitialised, title);
  }
  void* address = dlsym(handle, name);
  if (address == nullptr) {
    throw EIdWinsockStubError(kInvalidArgument, title);
  }
  return address;
}

// A process-wide table; each entry stores its own address on its first call, and that address then
// serves every thread.
TIdLibraryFunctionTable LibraryFunctionTable;

// The count 29 must match the table's members; a member left out here would keep its address after
// UnloadSocketLibrary.
std::array<detail::TIdLibraryEntry*, 29> TIdLibraryFunctionTable::Entries() {
  return {&socket,
          &bind,
          &listen,
          &accept4,
          &connect,
          &getsockname,
          &getpeername,
          &recv,
          &send,
          &recvfrom,
          &sendto,
          &recvmsg,
          &shutdown,
          &close,
          &poll,
          &epoll_create1,
          &epoll_ctl,
          &epoll_wait,
          &eventfd,
          &eventfd_read,
          &eventfd_write,
          &setsockopt,
          &getsockopt,
          &ioctl,
          &gethostname,
          &getservbyname_r,
          &getservbyport_r,
          &gethostbyname_r,
          &gethostbyaddr_r};
}

// --- Thin calls -------------------------------------------------------------------------

namespace {

// errno is read only for -1, so a successful result never carries a leftover error.
TIdSysResult Result(int64_t value) {
  return value == -1 ? TIdSysResult{-1, errno} : TIdSysResult{value, 0};
}

// Runs a call again while a signal interrupts it.
template <class Call>
TIdSysResult Restarting(Call call) {
  // A -1 with EINTR loops again; any other result returns. errno is consulted only after a -1, so
  // a leftover EINTR cannot make a success repeat.
  for (;;) {
    const int64_t value = call();
    if (value != -1 || errno != EINTR) {
      return Result(value);
    }
  }
}

}  // namespace

TIdSysResult SysSocket(int family, int type, int protocol) {
  // SOCK_CLOEXEC is ORed into the type, so the descriptor does not survive exec even when the
  // caller's type lacks the flag.
  return Result(LibraryFunctionTable.socket(family, type | SOCK_CLOEXEC, protocol));
}

TIdSysResult SysBind(int socket, const sockaddr* address, socklen_t length) {
  return Result(LibraryFunctionTable.bind(socket, address, length));
}

TIdSysResult SysListen(int socket, int backlog) {
  return Result(LibraryFunctionTable.listen(socket, backlog));
}

TIdSysResult SysAccept(int socket, sockaddr* address, socklen_t* length) {
  // Not restarted after a signal: a server interrupts its acceptors that way
  // when it stops, as it may not shut down a listening socket that another
  // process holds too. The caller looks at its stop and calls again.
  return Result(LibraryFunctionTable.accept4(socket, address, length, SOCK_CLOEXEC));
}

TIdSysResult SysConnect(int socket, const sockaddr* address, socklen_t length) {
  const TIdSysResult result = Result(LibraryFunctionTable.connect(socket, address, length));
  if (!result.Failed() || result.Error != EINTR) {
    return result;
  }
  // An interrupted connect goes on in the background; calling it again would
  // only report EALREADY. Wait for its outcome instead.
  pollfd fd{socket, POLLOUT, 0};
  // Waits without limit until the socket becomes writable, which ends the connect attempt whether
  // it succeeded or failed.
  const TIdSysResult waited = SysPoll(&fd, 1, -1);
  if (waited.Failed()) {
    return waited;
  }
  int error = 0;
  socklen_t size = sizeof(error);
  // SO_ERROR holds the outcome: 0 for success, otherwise an errno such as ECONNREFUSED, which
  // becomes the result's error.
  const TIdSysResult read = SysGetSockOpt(socket, SOL_SOCKET, SO_ERROR, &error, &size);
  if (read.Failed()) {
    return read;
  }
  return error != 0 ? TIdSysResult{-1, error} : TIdSysResult{0, 0};
}

TIdSysResult SysGetSockName(int socket, sockaddr* address, socklen_t* length) {
  return Result(LibraryFunctionTable.getsockname(socket, address, length));
}

TIdSysResult SysGetPeerName(int socket, sockaddr* address, socklen_t* length) {
  return Result(LibraryFunctionTable.getpeername(socket, address, length));
}

TIdSysResult SysRecv(int socket, void* data, size_t size, int flags) {
  return Restarting([&] { return LibraryFunctionTable.recv(socket, data, size, flags); });
}

TIdSysResult SysSend(int socket, const void* data, size_t size, int flags) {
  return Restarting(
      [&] { return LibraryFunctionTable.send(socket, data, size, flags | MSG_NOSIGNAL); });
}

TIdSysResult SysRecvFrom(int socket, void* data, size_t size, int flags, sockaddr* address,
                         socklen_t* length) {
  // recvfrom overwrites *length with the sender's address length, so the caller's capacity is
  // saved and restored before each attempt.
  const socklen_t capacity = length != nullptr ? *length : 0;
  return Restarting([&] {
    if (length != nullptr) {
      *length = capacity;
    }
    return LibraryFunctionTable.recvfrom(socket, data, size, flags, address, length);
  });
}

TIdSysResult SysSendTo(int socket, const void* data, size_t size, int flags,
                       const sockaddr* address, socklen_t length) {
  return Restarting([&] {
    return LibraryFunctionTable.sendto(socket, data, size, flags | MSG_NOSIGNAL, address, length);
  });
}

TIdSysResult SysRecvMsg(int socket, msghdr* message, int flags) {
  // For the same reason, both lengths that recvmsg overwrites are reset to the caller's capacities
  // before each attempt.
  const socklen_t nameCapacity = message->msg_namelen;
  const size_t controlCapacity = message->msg_controllen;
  return Restarting([&] {
    message->msg_namelen = nameCapacity;
    message->msg_controllen = controlCapacity;
    return LibraryFunctionTable.recvmsg(socket, message, flags);
  });
}

TIdSysResult SysShutdown(int socket, int how) {
  return Result(LibraryFunctionTable.shutdown(socket, how));
}

TIdSysResult SysClose(int socket) {
  const TIdSysResult result = Result(LibraryFunctionTable.close(socket));
  // The descriptor is released even when close reports an interruption.
  return result.Failed() && result.Error == EINTR ? TIdSysResult{0, 0} : result;
}

TIdSysResult SysPoll(pollfd* fds, nfds_t count, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, before the first wait. For a negative timeout, 0 only builds a
  // valid time point and is never read.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  int remaining = timeoutMs < 0 ? -1 : timeoutMs;
  for (;;) {
    const int value = LibraryFunctionTable.poll(fds, count, remaining);
    if (value != -1 || errno != EINTR) {
      return Result(value);
    }
    // Example: a 1000 ms wait interrupted after 300 ms resumes with 700. Rounding up keeps a
    // sub-millisecond remainder at 1, a passed deadline gives 0 for one last non-blocking poll,
    // and the INT_MAX clamp fits poll's int argument.
    if (timeoutMs >= 0) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      remaining = left <= 0 ? 0 : static_cast<int>(left < INT_MAX ? left : INT_MAX);
    }
  }
}

TIdSysResult SysEpollCreate() {
  // EPOLL_CLOEXEC keeps the epoll set out of child processes, like the sockets.
  return Result(LibraryFunctionTable.epoll_create1(EPOLL_CLOEXEC));
}

TIdSysResult SysEpollCtl(int set, int operation, int socket, epoll_event* event) {
  return Result(LibraryFunctionTable.epoll_ctl(set, operation, socket, event));
}

TIdSysResult SysEpollWait(int set, epoll_event* events, int capacity, int timeoutMs) {
  const TIdSysResult result =
      Result(LibraryFunctionTable.epoll_wait(set, events, capacity, timeoutMs));
  // The caller waits again with its own reckoning of the time left.
  return result.Failed() && result.Error == EINTR ? TIdSysResult{0, 0} : result;
}

TIdSysResult SysEventFd() {
  // EFD_NONBLOCK makes reading an empty counter fail with EAGAIN instead of blocking.
  return Result(LibraryFunctionTable.eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

TIdSysResult SysEventFdWrite(int counter, uint64_t value) {
  return Restarting([&] { return LibraryFunctionTable.eventfd_write(counter, value); });
}

TIdSysResult SysEventFdRead(int counter, uint64_t* value) {
  return Restarting([&] { return LibraryFunctionTable.eventfd_read(counter, value); });
}

TIdSysResult SysSetSockOpt(int socket, int level, int name, const void* value, socklen_t length) {
  return Result(LibraryFunctionTable.setsockopt(socket, level, name, value, length));
}

TIdSysResult SysGetSockOpt(int socket, int level, int name, void* value, socklen_t* length) {
  return Result(LibraryFunctionTable.getsockopt(socket, level, name, value, length));
}

TIdSysResult SysIoctl(int socket, unsigned long command, void* argument) {
  return Result(LibraryFunctionTable.ioctl(socket, command, argument));
}

TIdSysResult SysGetHostName(char* name, size_t size) {
  return Result(LibraryFunctionTable.gethostname(name, size));
}

int SocketErrorFromErrno(int error) {
  // Several errno values share one code: EACCES and EPERM give 10013, EMFILE and ENFILE give
  // 10024, ENOBUFS and ENOMEM give 10055, and ESHUTDOWN and EPIPE give 10058.
  switch (error) {
    case EINTR:
      // EINTR still needs a code because SysAccept does not restart and can report it.
      return 10004;
    case EBADF:
      return 10009;
    case EACCES:
    case EPERM:
      return 10013;
    case EFAULT:
      return 10014;
    case EINVAL:
      return 10022;
    case EMFILE:
    case ENFILE:
      return 10024;
    case EAGAIN:
      return 10035;  // EWOULDBLOCK is the same value on Linux
    case EINPROGRESS:
      return 10036;
    case EALREADY:
      return 10037;
    case ENOTSOCK:
      return 10038;
    case EDESTADDRREQ:
      return 10039;
    case EMSGSIZE:
      return 10040;
    case EPROTOTYPE:
      return 10041;
    case ENOPROTOOPT:
      return 10042;
    case EPROTONOSUPPORT:
      return 10043;
    case ESOCKTNOSUPPORT:
      return 10044;
    case EOPNOTSUPP:
      return 10045;  // ENOTSUP is the same value on Linux
    case EPFNOSUPPORT:
      return 10046;
    case EAFNOSUPPORT:
      return 10047;
    case EADDRINUSE:
      return 10048;
    case EADDRNOTAVAIL:
      return 10049;
    case ENETDOWN:
      return 10050;
    case ENETUNREACH:
      return 10051;
    case ENETRESET:
      return 10052;
    case ECONNABORTED:
      return 10053;
    case ECONNRESET:
      return 10054;
    case ENOBUFS:
    case ENOMEM:
      return 10055;
    case EISCONN:
      return 10056;
    case ENOTCONN:
      return 10057;
    case ESHUTDOWN:
    case EPIPE:
      return 10058;
    case ETOOMANYREFS:
      return 10059;
    case ETIMEDOUT:
      return 10060;
    case ECONNREFUSED:
      return 10061;
    case ELOOP:
      return 10062;
    case ENAMETOOLONG:
      return 10063;
    case EHOSTDOWN:
      return 10064;
    case EHOSTUNREACH:
      return 10065;
    case ENOTEMPTY:
      return 10066;
    // An errno without a counterpart, ENOENT for example, comes back unchanged.
    default:
      return error;
  }
}

}  // namespace hopgate
