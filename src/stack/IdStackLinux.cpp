/*
 * Implements the BSD-style stack on Linux over Sys* wrappers that hand back a TIdSysResult. A bare
 * operation that fails goes through Fail, which stores the translated error in a per-thread slot
 * and returns -1. Checked does the same and then raises from that slot, and name services raise
 * through RaiseNameError or HostErrorCode. Name lookups use getaddrinfo and getnameinfo when the
 * IPv6 functions are available, and the reentrant gethostby*_r calls otherwise. Socket lists keep
 * a fixed-capacity set behind a mutex: a wait copies it under the lock, polls without the lock,
 * and writes the ready sockets back.
 */
#include "stack/IdStackLinux.hpp"

#include <arpa/inet.h>
#include <endian.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

namespace hopgate {

// The portable constants are passed to the platform unchanged, so compilation stops here if any of
// them differs from the platform's value.
static_assert(kSockStream == SOCK_STREAM && kSockDgram == SOCK_DGRAM && kSockRaw == SOCK_RAW);
static_assert(kIPProtoIP == IPPROTO_IP && kIPProtoTCP == IPPROTO_TCP &&
              kIPProtoUDP == IPPROTO_UDP && kIPProtoIPv6 == IPPROTO_IPV6 &&
              kIPProtoICMP == IPPROTO_ICMP && kIPProtoICMPv6 == IPPROTO_ICMPV6);
static_assert(kSolSocket == SOL_SOCKET && kSoReuseAddr == SO_REUSEADDR && kSoType == SO_TYPE &&
              kSoError == SO_ERROR && kSoBroadcast == SO_BROADCAST && kSoSndBuf == SO_SNDBUF &&
              kSoRcvBuf == SO_RCVBUF && kSoKeepAlive == SO_KEEPALIVE &&
              kTcpNoDelay == TCP_NODELAY && kTcpDeferAccept == TCP_DEFER_ACCEPT);
static_assert(kShutdownReceive == SHUT_RD && kShutdownSend == SHUT_WR &&
              kShutdownBoth == SHUT_RDWR);
// Because both are -1, Fail's result can serve as an invalid handle, and a platform failure passes
// through as the result unchanged.
static_assert(kInvalidSocket == -1 && kSocketError == -1);
static_assert(kMsgDontWait == MSG_DONTWAIT);

namespace {

// Set once a construction has loaded the library; only written under the stack
// lock, read by later constructions.
std::atomic<bool> gLibraryReady{false};

// The calling thread's last socket error, as the platform keeps it per thread.
thread_local int tLastSocketError = 0;

constexpr size_t kHostNameSize = 250;
constexpr size_t kNameInfoSize = 1025;

// The socket error code of a name-service result.
int NameErrorCode(int result, int systemError) {
  // Maps a getaddrinfo or getnameinfo result to a socket error. EAI_SYSTEM translates the errno
  // captured at the call, and a result not listed passes through unchanged; for example,
  // EAI_NONAME gives kWSAHOST_NOT_FOUND.
  switch (result) {
    case EAI_AGAIN:
      return 11002;
    case EAI_BADFLAGS:
      return kWSAEINVAL;
    case EAI_FAIL:
      return 11003;
    case EAI_FAMILY:
      return kWSAEAFNOSUPPORT;
    case EAI_MEMORY:
      return 8;
    case EAI_NONAME:
      return kWSAHOST_NOT_FOUND;
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
      return 11004;
    case EAI_SERVICE:
      return 10109;
    case EAI_SOCKTYPE:
      return 10044;
    case EAI_SYSTEM:
      return SocketErrorFromErrno(systemError);
    default:
      return result;
  }
}

// The socket error code of a gethostby*_r failure.
int HostErrorCode(int hostError) {
  // An h_errno value not listed falls back to host-not-found, so every failed lookup raises some
  // error.
  switch (hostError) {
    case HOST_NOT_FOUND:
      return kWSAHOST_NOT_FOUND;
    case TRY_AGAIN:
      return 11002;
    case NO_RECOVERY:
      return 11003;
    case NO_DATA:
      return 11004;
    default:
      return kWSAHOST_NOT_FOUND;
  }
}

// Frees a getaddrinfo result on every path.
struct TAddrInfoOwner {
  addrinfo* List = nullptr;
  // The list is freed only when set, because a getaddrinfo that fails may leave it null. The
  // function comes from the loaded library, like the one that allocated the list.
  ~TAddrInfoOwner() {
    if (List != nullptr) {
      FreeAddrInfoFunction()(List);
    }
  }
};

}  // namespace

std::unique_ptr<TIdStack> NewStackLinux() {
  return std::make_unique<TIdStackLinux>();
}

// The acquire load pairs with the constructor's release store, so true means the library loads
// completed before it.
bool LibraryReady() noexcept {
  return gLibraryReady.load(std::memory_order_acquire);
}

TIdStackLinux::TIdStackLinux() {
  // A later construction skips the loading once a previous one has finished it.
  if (gLibraryReady.load(std::memory_order_acquire)) {
    return;
  }
  // Any Exception raised while loading becomes EIdStackInitializationFailed, and its message is
  // kept.
  try {
    LoadSocketLibrary();
    LoadIPv6Functions();
  } catch (const Exception& e) {
    throw EIdStackInitializationFailed(e.Message());
  }
  // The flag is set only after both loads succeed, so a failed construction leaves it false and
  // the next construction tries again.
  gLibraryReady.store(true, std::memory_order_release);
}

// --- Error plumbing --------------------------------------------------------------

int TIdStackLinux::Fail(int error) {
  // Translates an errno into the socket error kept for the calling thread and returns
  // kSocketError, so a bare operation can return Fail(...) directly.
  tLastSocketError = SocketErrorFromErrno(error);
  return kSocketError;
}

// On failure it records the error and raises, so the cast below runs only for a success value.
int TIdStackLinux::Checked(const TIdSysResult& result) {
  if (result.Failed()) {
    Fail(result.Error);
    RaiseFromLastError();
  }
  return static_cast<int>(result.Value);
}

// systemError is the errno read right after the call, and NameErrorCode uses it only for
// EAI_SYSTEM.
void TIdStackLinux::RaiseNameError(int result, int systemError) {
  tLastSocketError = NameErrorCode(result, systemError);
  RaiseFromLastError();
}

int TIdStackLinux::LastSocketError() {
  return tLastSocketError;
}

void TIdStackLinux::SetLastSocketError(int code) {
  tLastSocketError = code;
}

String TIdStackLinux::SocketErrorText(int code) {
  // Host-not-found gets a fixed text, and every other code is formatted by the base class.
  if (code == kWSAHOST_NOT_FOUND) {
    return FormatInvariant(u"Socket Error # %d\r\n%s", code, u"Host not found.");
  }
  return TIdStackBSDBase::SocketErrorText(code);
}

// --- Connections -----------------------------------------------------------------

TIdStackSocketHandle TIdStackLinux::SockCreateRaw(int family, int socketType, int protocol,
                                                  bool /*overlapped*/) {
  // overlapped is ignored. On failure, Fail's -1 is also kInvalidSocket, as asserted above.
  const TIdSysResult result = SysSocket(family, socketType, protocol);
  return result.Failed() ? Fail(result.Error) : static_cast<int>(result.Value);
}

void TIdStackLinux::SockBind(TIdStackSocketHandle socket, const String& ip, TIdPort port,
                             TIdIPVersion ipVersion) {
  TIdSockAddr address;
  // The address is built before any option is set, so bad address text raises before the socket is
  // changed.
  const socklen_t length = MakeSockAddr(address, ip, port, ipVersion);
  const int on = 1;
  // IPV6_V6ONLY keeps an IPv6 socket from taking IPv4-mapped traffic, which leaves the same IPv4
  // port free for a separate IPv4 socket.
  if (ipVersion == Id_IPv6) {
    Checked(SysSetSockOpt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)));
  }
  // The option only counts when it is set before the bind, and the connections
  // a listener accepts inherit it, which is what lets the next listener bind
  // while they are in TIME_WAIT.
  if (SockGetIntOption(socket, SOL_SOCKET, SO_TYPE) == SOCK_STREAM) {
    Checked(SysSetSockOpt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)));
  }
  // Bind failure raises; the options set above stay on the socket.
  Checked(SysBind(socket, &address.Base, length));
}

void TIdStackLinux::SockListen(TIdStackSocketHandle socket, int backlog) {
  // Linux silently caps the backlog at its own system limit.
  Checked(SysListen(socket, backlog));
}

TIdStackSocketHandle TIdStackLinux::SockAccept(TIdStackSocketHandle socket, String& ip,
                                               TIdPort& port, TIdIPVersion& ipVersion) {
  TIdSockAddr address;
  // The address is zeroed so that the family read below is defined even if the platform fills less
  // than the whole union.
  std::memset(&address, 0, sizeof(address));
  socklen_t length = sizeof(address);
  const TIdSysResult result = SysAccept(socket, &address.Base, &length);
  // A failed accept returns kInvalidSocket with the thread's error set, without raising, so
  // callers can test for would-block.
  if (result.Failed()) {
    Fail(result.Error);
    return kInvalidSocket;
  }
  const auto accepted = static_cast<TIdStackSocketHandle>(result.Value);
  // The accepted socket is closed before raising, so a peer of another family does not leak a
  // descriptor.
  if (address.Base.sa_family != AF_INET && address.Base.sa_family != AF_INET6) {
    SysClose(accepted);
    RaiseIPVersionUnsupported();
  }
  ReadSockAddr(address, ip, port, ipVersion);
  return accepted;
}

void TIdStackLinux::SockConnect(TIdStackSocketHandle socket, const String& ip, TIdPort port,
                                TIdIPVersion ipVersion) {
  TIdSockAddr address;
  const socklen_t length = MakeSockAddr(address, ip, port, ipVersion);
  Checked(SysConnect(socket, &address.Base, length));
}

// Shutting down first ends the connection in an orderly way before the descriptor goes. Both
// results are ignored, so this never raises, even on a socket already closed.
void TIdStackLinux::SockDisconnect(TIdStackSocketHandle socket) {
  SysShutdown(socket, SHUT_RDWR);
  SysClose(socket);
}

void TIdStackLinux::SockLocalName(TIdStackSocketHandle socket, String& ip, TIdPort& port,
                                  TIdIPVersion& ipVersion) {
  TIdSockAddr address;
  std::memset(&address, 0, sizeof(address));
  socklen_t length = sizeof(address);
  // Any failure raises, and ReadSockAddr raises for a family other than IPv4 and IPv6.
  Checked(SysGetSockName(socket, &address.Base, &length));
  ReadSockAddr(address, ip, port, ipVersion);
}

void TIdStackLinux::SockPeerName(TIdStackSocketHandle socket, String& ip, TIdPort& port,
                                 TIdIPVersion& ipVersion) {
  TIdSockAddr address;
  std::memset(&address, 0, sizeof(address));
  socklen_t length = sizeof(address);
  Checked(SysGetPeerName(socket, &address.Base, &length));
  ReadSockAddr(address, ip, port, ipVersion);
}

int TIdStackLinux::SockClose(TIdStackSocketHandle socket) {
  const TIdSysResult result = SysClose(socket);
  // A success returns 0, as the platform call does.
  return result.Failed() ? Fail(result.Error) : 0;
}

int TIdStackLinux::SockShutdown(TIdStackSocketHandle socket, int how) {
  const TIdSysResult result = SysShutdown(socket, how);
  return result.Failed() ? Fail(result.Error) : 0;
}

int TIdStackLinux::SockRecvRaw(TIdStackSocketHandle socket, void* buffer, int size, int flags) {
  // A negative size is clamped to 0; cast directly, -1 would become the largest size_t.
  const TIdSysResult result =
      SysRecv(socket, buffer, static_cast<size_t>(size < 0 ? 0 : size), flags);
  return result.Failed() ? Fail(result.Error) : static_cast<int>(result.Value);
}

int TIdStackLinux::SockSendRaw(TIdStackSocketHandle socket, const void* buffer, int size,
                               int flags) {
  const TIdSysResult result =
      SysSend(socket, buffer, static_cast<size_t>(size < 0 ? 0 : size), flags);
  return result.Failed() ? Fail(result.Error) : static_cast<int>(result.Value);
}

int TIdStackLinux::SockRecvFromRaw(TIdStackSocketHandle socket, void* buffer, int size, int flags,
                                   TIdSockAddr& from, socklen_t& fromLength) {
  // fromLength is in-out: the caller passes the room in from, and the platform sets the length it
  // filled.
  const TIdSysResult result = SysRecvFrom(socket, buffer, static_cast<size_t>(size < 0 ? 0 : size),
                                          flags, &from.Base, &fromLength);
  return result.Failed() ? Fail(result.Error) : static_cast<int>(result.Value);
}

int TIdStackLinux::SockSendToRaw(TIdStackSocketHandle socket, const void* buffer, int size,
                                 int flags, const TIdSockAddr& to, socklen_t toLength) {
  const TIdSysResult result = SysSendTo(socket, buffer, static_cast<size_t>(size < 0 ? 0 : size),
                                        flags, &to.Base, toLength);
  return result.Failed() ? Fail(result.Error) : static_cast<int>(result.Value);
}

int TIdStackLinux::SockReceiveMsg(TIdStackSocketHandle socket, TBytes& buffer,
                                  TIdPacketInfo& info) {
  TIdSockAddr from;
  std::memset(&from, 0, sizeof(from));
  // This is room for the ancillary items asked for below; the platform drops items that do not
  // fit.
  alignas(cmsghdr) uint8_t control[256];
  // The receive fills at most buffer.size() bytes and never resizes the buffer, so the caller
  // sizes it and uses the returned count.
  iovec vector{buffer.data(), buffer.size()};
  msghdr message;
  std::memset(&message, 0, sizeof(message));
  message.msg_name = &from;
  message.msg_namelen = sizeof(from);
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  // Any failure raises, would-block included, since Checked makes no exception for it.
  const int received = Checked(SysRecvMsg(socket, &message, 0));

  // info is reset so that any field without a matching ancillary item keeps its default.
  info = TIdPacketInfo();
  ReadSockAddr(from, info.SourceIP, info.SourcePort, info.SourceIPVersion);
  // Each item is present only when the socket has the matching receive option enabled; items of
  // other levels or types are skipped.
  for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr;
       item = CMSG_NXTHDR(&message, item)) {
    if (item->cmsg_level == IPPROTO_IP && item->cmsg_type == IP_PKTINFO) {
      in_pktinfo packet;
      // The data is copied out because CMSG_DATA need not be aligned for in_pktinfo.
      std::memcpy(&packet, CMSG_DATA(item), sizeof(packet));
      info.DestIP = AddrBytesToText(reinterpret_cast<const uint8_t*>(&packet.ipi_addr), Id_IPv4);
      info.DestIF = static_cast<uint32_t>(packet.ipi_ifindex);
    } else if (item->cmsg_level == IPPROTO_IP && item->cmsg_type == IP_TTL) {
      // The hop limit below is copied the same way, so for either family TTL takes the first
      // sizeof(info.TTL) bytes of the item.
      std::memcpy(&info.TTL, CMSG_DATA(item), sizeof(info.TTL));
    } else if (item->cmsg_level == IPPROTO_IPV6 && item->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo packet;
      std::memcpy(&packet, CMSG_DATA(item), sizeof(packet));
      info.DestIP = AddrBytesToText(packet.ipi6_addr.s6_addr, Id_IPv6);
      info.DestIF = packet.ipi6_ifindex;
    } else if (item->cmsg_level == IPPROTO_IPV6 && item->cmsg_type == IPV6_HOPLIMIT) {
      std::memcpy(&info.TTL, CMSG_DATA(item), sizeof(info.TTL));
    }
  }
  return received;
}

// --- Options and modes -------------------------------------------------------------

int TIdStackLinux::SockGetIntOption(TIdStackSocketHandle socket, int level, int optionName) {
  int value = 0;
  socklen_t length = sizeof(value);
  // Any failure raises, so a returned value always comes from the platform.
  Checked(SysGetSockOpt(socket, level, optionName, &value, &length));
  return value;
}

void TIdStackLinux::SockSetIntOption(TIdStackSocketHandle socket, int level, int optionName,
                                     int value) {
  Checked(SysSetSockOpt(socket, level, optionName, &value, sizeof(value)));
}

void TIdStackLinux::SockSetOption(TIdStackSocketHandle socket, int level, int optionName,
                                  const void* value, int length) {
  // A negative length is clamped to 0 rather than wrapping to a huge socklen_t.
  Checked(SysSetSockOpt(socket, level, optionName, value,
                        static_cast<socklen_t>(length < 0 ? 0 : length)));
}

void TIdStackLinux::SockGetOption(TIdStackSocketHandle socket, int level, int optionName,
                                  void* value, int& length) {
  // length is in-out: the buffer's room on entry, and the bytes the platform wrote on return.
  socklen_t size = static_cast<socklen_t>(length < 0 ? 0 : length);
  Checked(SysGetSockOpt(socket, level, optionName, value, &size));
  length = static_cast<int>(size);
}

int TIdStackLinux::SockIoctl(TIdStackSocketHandle socket, unsigned long command, void* argument) {
  // Unlike most wrappers here, this one returns the failure instead of raising.
  const TIdSysResult result = SysIoctl(socket, command, argument);
  return result.Failed() ? Fail(result.Error) : static_cast<int>(result.Value);
}

void TIdStackLinux::SockDropNewConnections(TIdStackSocketHandle socket) {
  // A socket filter sees a TCP segment from its TCP header on, for either IP
  // family: byte 13 holds the flags. A SYN without ACK opens a new
  // connection and is dropped (a filter's 0 keeps nothing); everything else,
  // the last ACK of a handshake under way above all, passes whole.
  static sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 13),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, TH_SYN | TH_ACK),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TH_SYN, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),
  };
  // The count is the program's number of instructions. Trace it: a SYN alone masks to TH_SYN,
  // falls through and returns 0, so it is dropped. A SYN with ACK masks to TH_SYN|TH_ACK, jumps
  // one instruction and is kept whole.
  const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  Checked(SysSetSockOpt(socket, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof(filter)));
}

void TIdStackLinux::SockSetBlocking(TIdStackSocketHandle socket, bool blocking) {
  // FIONBIO takes an int: nonzero switches to non-blocking and 0 switches back.
  int nonBlocking = blocking ? 0 : 1;
  Checked(SysIoctl(socket, FIONBIO, &nonBlocking));
}

bool TIdStackLinux::IsWouldBlock(int result) {
  // Only a failure can be "would block"; a byte count is not one.
  if (result != kSocketError) {
    return false;
  }
  // CheckSocketResultExcept raises for any code outside the list, so reaching the comparison means
  // the code is would-block.
  return CheckSocketResultExcept(result, {kWSAEWOULDBLOCK}) == kWSAEWOULDBLOCK;
}

bool TIdStackLinux::IPVersionSupported(TIdIPVersion ipVersion) {
  // Other versions have no family to probe, so they are reported unsupported rather than raised.
  if (ipVersion != Id_IPv4 && ipVersion != Id_IPv6) {
    return false;
  }
  // The probe creates a stream socket of the family and closes it at once; a creation failure just
  // means unsupported.
  const TIdStackSocketHandle socket =
      SockCreateRaw(IPVersionToFamily(ipVersion), SOCK_STREAM, 0, false);
  if (socket == kInvalidSocket) {
    return false;
  }
  SysClose(socket);
  return true;
}

bool TIdStackLinux::IPv6Available() {
  return IPVersionSupported(Id_IPv6);
}

int32_t TIdStackLinux::MaxListenQueue() {
  // The largest int32 is returned, and the platform lowers it to its own limit when listening.
  return std::numeric_limits<int32_t>::max();
}

// --- Byte order ------------------------------------------------------------------

uint16_t TIdStackLinux::HostToNet16(uint16_t value) {
  return htons(value);
}
uint32_t TIdStackLinux::HostToNet32(uint32_t value) {
  return htonl(value);
}
uint64_t TIdStackLinux::HostToNet64(uint64_t value) {
  // endian.h provides 64-bit conversions, which arpa/inet.h lacks.
  return htobe64(value);
}
uint16_t TIdStackLinux::NetToHost16(uint16_t value) {
  return ntohs(value);
}
uint32_t TIdStackLinux::NetToHost32(uint32_t value) {
  return ntohl(value);
}
uint64_t TIdStackLinux::NetToHost64(uint64_t value) {
  return be64toh(value);
}

// --- Name services ----------------------------------------------------------------

String TIdStackLinux::LocalHostName() {
  // One byte beyond kHostNameSize stays zero, so the name is terminated even when gethostname
  // fills every byte it was given.
  char name[kHostNameSize + 1] = {};
  Checked(SysGetHostName(name, kHostNameSize));
  return FromUtf8(name);
}

String TIdStackLinux::ResolveName(const String& hostName, TIdIPVersion ipVersion) {
  const int family = IPVersionToFamily(ipVersion);
  const std::string name = ToUtf8(hostName);
  // When getaddrinfo is available it serves both families; otherwise only IPv4 can be resolved.
  if (IPv6FunctionsAvailable()) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    TAddrInfoOwner found;
    // errno is read right after the call, so an EAI_SYSTEM failure carries the cause the call set.
    const int result = GetAddrInfoFunction()(name.c_str(), nullptr, &hints, &found.List);
    if (result != 0) {
      RaiseNameError(result, errno);
    }
    // An empty result is reported as host-not-found instead of reading a missing address.
    if (found.List == nullptr || found.List->ai_addr == nullptr) {
      RaiseNameError(EAI_NONAME, 0);
    }
    TIdSockAddr address;
    std::memset(&address, 0, sizeof(address));
    // The copy is clamped to the union's size, so a longer ai_addrlen cannot overrun it.
    std::memcpy(&address, found.List->ai_addr,
                std::min<size_t>(found.List->ai_addrlen, sizeof(address)));
    String ip;
    TIdPort port;
    TIdIPVersion version;
    // Only the first address's text is returned; its port and version are discarded.
    ReadSockAddr(address, ip, port, version);
    return ip;
  }
  if (ipVersion == Id_IPv6) {
    throw EIdIPv6Unavailable();
  }
  hostent entry;
  hostent* found = nullptr;
  int hostError = 0;
  std::vector<char> work(8192);
  // gethostbyname_r returns ERANGE while the work buffer is too small, so the buffer doubles
  // (8192, 16384, ...) until the lookup fits.
  while (LibraryFunctionTable.gethostbyname_r(name.c_str(), &entry, work.data(), work.size(),
                                              &found, &hostError) == ERANGE) {
    work.resize(work.size() * 2);
  }
  // A lookup that finds no entry, or an entry without addresses, raises from h_errno.
  if (found == nullptr || found->h_addr_list[0] == nullptr) {
    tLastSocketError = HostErrorCode(hostError);
    RaiseFromLastError();
  }
  return AddrBytesToText(reinterpret_cast<const uint8_t*>(found->h_addr_list[0]), Id_IPv4);
}

String TIdStackLinux::ResolveAddress(const String& address, TIdIPVersion ipVersion) {
  const int family = IPVersionToFamily(ipVersion);
  if (IPv6FunctionsAvailable()) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST only parses the text as an address, so a host name raises here instead of
    // being looked up.
    hints.ai_flags = AI_NUMERICHOST;
    TAddrInfoOwner found;
    const std::string text = ToUtf8(address);
    int result = GetAddrInfoFunction()(text.c_str(), nullptr, &hints, &found.List);
    if (result != 0) {
      RaiseNameError(result, errno);
    }
    char host[kNameInfoSize] = {};
    // NI_NAMEREQD makes getnameinfo fail when no name is known, rather than return the numeric
    // text.
    result = GetNameInfoFunction()(found.List->ai_addr, found.List->ai_addrlen, host, sizeof(host),
                                   nullptr, 0, NI_NAMEREQD);
    if (result != 0) {
      RaiseNameError(result, errno);
    }
    return FromUtf8(host);
  }
  if (ipVersion == Id_IPv6) {
    throw EIdIPv6Unavailable();
  }
  // Raises when the text is not an IPv4 address; the 4 bytes are passed to gethostbyaddr_r.
  const TBytes bytes = AddrTextToBytes(address, Id_IPv4);
  hostent entry;
  hostent* found = nullptr;
  int hostError = 0;
  std::vector<char> work(8192);
  while (LibraryFunctionTable.gethostbyaddr_r(bytes.data(), 4, AF_INET, &entry, work.data(),
                                              work.size(), &found, &hostError) == ERANGE) {
    work.resize(work.size() * 2);
  }
  if (found == nullptr) {
    tLastSocketError = HostErrorCode(hostError);
    RaiseFromLastError();
  }
  // Only the primary name is returned; aliases are ignored.
  return FromUtf8(found->h_name);
}

void TIdStackLinux::ListLocalAddresses(TStringList& addresses) {
  // Both paths list only IPv4 addresses of the local host name.
  const std::string name = ToUtf8(LocalHostName());
  std::vector<String> found;
  if (IPv6FunctionsAvailable()) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    TAddrInfoOwner list;
    const int result = GetAddrInfoFunction()(name.c_str(), nullptr, &hints, &list.List);
    if (result != 0) {
      RaiseNameError(result, errno);
    }
    for (addrinfo* item = list.List; item != nullptr; item = item->ai_next) {
      if (item->ai_family == AF_INET && item->ai_addr != nullptr) {
        const auto* address = reinterpret_cast<const sockaddr_in*>(item->ai_addr);
        found.push_back(
            AddrBytesToText(reinterpret_cast<const uint8_t*>(&address->sin_addr), Id_IPv4));
      }
    }
  } else {
    hostent entry;
    hostent* host = nullptr;
    int hostError = 0;
    std::vector<char> work(8192);
    while (LibraryFunctionTable.gethostbyname_r(name.c_str(), &entry, work.data(), work.size(),
                                                &host, &hostError) == ERANGE) {
      work.resize(work.size() * 2);
    }
    if (host == nullptr) {
      tLastSocketError = HostErrorCode(hostError);
      RaiseFromLastError();
    }
    for (char** item = host->h_addr_list; *item != nullptr; ++item) {
      found.push_back(AddrBytesToText(reinterpret_cast<const uint8_t*>(*item), Id_IPv4));
    }
  }
  // An address is added only when absent, counting the entries the caller's list already held, so
  // a repeated address appears once.
  for (String& ip : found) {
    if (addresses.IndexOf(ip) < 0) {
      addresses.Add(std::move(ip));
    }
  }
}

TIdPort TIdStackLinux::ServiceToPort(const String& service) {
  const std::string name = ToUtf8(service);
  servent entry;
  servent* found = nullptr;
  std::vector<char> work(4096);
  // A null protocol matches the service under any protocol, and the buffer doubles on ERANGE as
  // the host lookups do.
  while (LibraryFunctionTable.getservbyname_r(name.c_str(), nullptr, &entry, work.data(),
                                              work.size(), &found) == ERANGE) {
    work.resize(work.size() * 2);
  }
  if (found != nullptr) {
    // s_port holds the port in network order, so it is converted back.
    return ntohs(static_cast<uint16_t>(found->s_port));
  }
  int32_t port = -1;
  try {
    // Text that does not convert leaves -1, which the range check below rejects. For example, "80"
    // gives 80 when no service has that name, while "70000" raises.
    port = TrimmedToInt(service);
  } catch (const EConvertError&) {
  }
  // A number outside the port range names no service either; truncating it
  // would quietly pick another port.
  if (port < 0 || port > 65535) {
    throw EIdInvalidServiceName(FormatInvariant(u"%s is not a valid service.", service));
  }
  return static_cast<TIdPort>(port);
}

void TIdStackLinux::PortToServices(TIdPort port, TStringList& services) {
  servent entry;
  servent* found = nullptr;
  std::vector<char> work(4096);
  // The port is converted to network order, which is how servent entries store it.
  while (LibraryFunctionTable.getservbyport_r(htons(port), nullptr, &entry, work.data(),
                                              work.size(), &found) == ERANGE) {
    work.resize(work.size() * 2);
  }
  if (found == nullptr) {
    return;
  }
  services.Add(FromUtf8(found->s_name));
  // s_aliases is a null-terminated array, and each alias is added after the name.
  for (char** alias = found->s_aliases; alias != nullptr && *alias != nullptr; ++alias) {
    services.Add(FromUtf8(*alias));
  }
}

// --- Checksums -------------------------------------------------------------------

void TIdStackLinux::StoreChecksum(TIdStackSocketHandle /*socket*/, const String& destinationIP,
                                  TIdPort destinationPort, TBytes& packet, int checksumIndex,
                                  TIdIPVersion ipVersion) {
  // Two bytes must fit from checksumIndex on. For an 8-byte packet, index 6 passes while index 7
  // fails, since 7 + 2 > 8.
  if (checksumIndex < 0 || static_cast<size_t>(checksumIndex) + 2 > packet.size()) {
    SetLastSocketError(kWSAEINVAL);
    RaiseFromLastError();
  }
  // The field takes part in the sum, so it must not hold an old checksum.
  packet[static_cast<size_t>(checksumIndex)] = 0;
  packet[static_cast<size_t>(checksumIndex) + 1] = 0;
  uint16_t checksum = 0;
  if (ipVersion == Id_IPv4) {
    // For IPv4 the sum covers the packet alone.
    checksum = Checksum16(packet);
  } else if (ipVersion == Id_IPv6) {
    // The source address is the one the routing would choose towards the
    // destination: a connected datagram socket reports it without sending.
    TIdSockAddr destination;
    const socklen_t length = MakeSockAddr(destination, destinationIP, destinationPort, Id_IPv6);
    // SockCreate raises if the probe cannot be created, which happens before anything is held.
    const TIdStackSocketHandle probe = SockCreate(SOCK_DGRAM, IPPROTO_UDP, false, Id_IPv6);
    TIdSockAddr source;
    std::memset(&source, 0, sizeof(source));
    socklen_t sourceLength = sizeof(source);
    // Connecting a datagram socket sends nothing; it only fixes the route and local address that
    // getsockname reads.
    TIdSysResult result = SysConnect(probe, &destination.Base, length);
    if (!result.Failed()) {
      result = SysGetSockName(probe, &source.Base, &sourceLength);
    }
    // The probe is closed before Checked can raise, so a failure does not leak it.
    SysClose(probe);
    Checked(result);
    TBytes data;
    // The pseudo-header is 40 bytes: a 16-byte source, a 16-byte destination, a 4-byte big-endian
    // length, and three zero bytes followed by the next-header value.
    data.reserve(40 + packet.size());
    data.insert(data.end(), source.IPv6.sin6_addr.s6_addr, source.IPv6.sin6_addr.s6_addr + 16);
    data.insert(data.end(), destination.IPv6.sin6_addr.s6_addr,
                destination.IPv6.sin6_addr.s6_addr + 16);
    const uint32_t size = htonl(static_cast<uint32_t>(packet.size()));
    const auto* sizeBytes = reinterpret_cast<const uint8_t*>(&size);
    data.insert(data.end(), sizeBytes, sizeBytes + 4);
    data.insert(data.end(), {0, 0, 0, static_cast<uint8_t>(IPPROTO_ICMPV6)});
    data.insert(data.end(), packet.begin(), packet.end());
    checksum = Checksum16(data);
  } else {
    RaiseIPVersionUnsupported();
  }
  // The two bytes are copied as the value lies in memory, with no byte-order change here.
  std::memcpy(packet.data() + checksumIndex, &checksum, sizeof(checksum));
}

// --- Socket lists ------------------------------------------------------------------

namespace {

// Hang-up and error count as readable, so a closed or failed socket wakes a reader, which then
// sees the condition on its receive.
constexpr short kReadableEvents = POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;
constexpr short kWritableEvents = POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR;
// POLLPRI reports urgent or priority data, which the exception list waits for.
constexpr short kExceptEvents = POLLPRI;

// The error is stored through the global stack's per-thread slot before it raises, so the code is
// the one the calling thread reads.
[[noreturn]] void RaiseListError(int code) {
  TIdStack& stack = GStack();
  stack.SetLastSocketError(code);
  stack.RaiseFromLastError();
}

// Waits on the descriptors; true when any reported an event. A descriptor that
// is not open is the closed-socket error, as a select on it would report.
bool Wait(pollfd* fds, size_t count, int timeoutMs) {
  if (count == 0) {
    // Nothing could ever become ready; waiting without limit would hang.
    RaiseListError(kWSAEINVAL);
  }
  // Any negative timeout means waiting without limit.
  const TIdSysResult result = SysPoll(fds, count, timeoutMs < 0 ? -1 : timeoutMs);
  if (result.Failed()) {
    RaiseListError(SocketErrorFromErrno(result.Error));
  }
  // A POLLNVAL on any descriptor raises, even when other descriptors reported events.
  for (size_t i = 0; i < count; ++i) {
    if ((fds[i].revents & POLLNVAL) != 0) {
      RaiseListError(kWSAENOTSOCK);
    }
  }
  // poll's count is the number of descriptors with any event, so a timeout gives false.
  return result.Value > 0;
}

bool Wait(std::vector<pollfd>& fds, int timeoutMs) {
  return Wait(fds.data(), fds.size(), timeoutMs);
}

// The lists a connection and a listener wait on hold one socket: their wait
// needs no allocation, and only a small frame.
constexpr size_t kInlineWait = 4;

}  // namespace

TIdSocketListLinux::TIdSocketSet TIdSocketListLinux::Snapshot() {
  // The copy lets waits poll without holding the lock; changes made meanwhile do not reach that
  // wait.
  std::lock_guard lock(lock_);
  return set_;
}

void TIdSocketListLinux::Replace(const TIdSocketSet& set) {
  std::lock_guard lock(lock_);
  set_ = set;
}

TIdStackSocketHandle TIdSocketListLinux::ListItem(int index) {
  std::lock_guard lock(lock_);
  // An out-of-range index raises the set-size error, the same error as a full list.
  if (index < 0 || index >= set_.Count) {
    throw EIdStackSetSizeExceeded();
  }
  return set_.Sockets[static_cast<size_t>(index)];
}

void TIdSocketListLinux::ListAdd(TIdStackSocketHandle socket) {
  std::lock_guard lock(lock_);
  // The capacity is fixed. Duplicates are not checked, so a socket can be added twice.
  if (set_.Count >= kSocketListCapacity) {
    throw EIdStackSetSizeExceeded();
  }
  set_.Sockets[static_cast<size_t>(set_.Count)] = socket;
  ++set_.Count;
}

std::unique_ptr<TIdSocketList> TIdSocketListLinux::ListClone() {
  auto clone = std::make_unique<TIdSocketListLinux>();
  // The clone holds a copy of the set, so later changes to either list stay separate.
  clone->set_ = Snapshot();
  return clone;
}

int TIdSocketListLinux::ListCount() {
  std::lock_guard lock(lock_);
  return set_.Count;
}

void TIdSocketListLinux::ListRemove(TIdStackSocketHandle socket) {
  std::lock_guard lock(lock_);
  // Only the first match is removed, and the last entry moves into its place, so order is not
  // kept: removing a from [a, b, c] leaves [c, b]. An absent socket changes nothing.
  for (int i = 0; i < set_.Count; ++i) {
    if (set_.Sockets[static_cast<size_t>(i)] == socket) {
      --set_.Count;
      set_.Sockets[static_cast<size_t>(i)] = set_.Sockets[static_cast<size_t>(set_.Count)];
      set_.Sockets[static_cast<size_t>(set_.Count)] = 0;
      return;
    }
  }
}

void TIdSocketListLinux::ListClear() {
  std::lock_guard lock(lock_);
  // Only the count is reset; entries past it are never read.
  set_.Count = 0;
}

bool TIdSocketListLinux::ListContains(TIdStackSocketHandle socket) {
  std::lock_guard lock(lock_);
  for (int i = 0; i < set_.Count; ++i) {
    if (set_.Sockets[static_cast<size_t>(i)] == socket) {
      return true;
    }
  }
  return false;
}

bool TIdSocketListLinux::ListWaitReadable(int timeoutMs) {
  // Lists of up to kInlineWait sockets use this stack array, and a longer list falls back to the
  // heap vector.
  std::array<pollfd, kInlineWait> inlineFds;
  std::vector<pollfd> moreFds;
  pollfd* fds = inlineFds.data();
  size_t count = 0;
  {
    std::lock_guard lock(lock_);
    count = static_cast<size_t>(set_.Count);
    if (count > inlineFds.size()) {
      moreFds.resize(count);
      fds = moreFds.data();
    }
    for (size_t i = 0; i < count; ++i) {
      fds[i] = pollfd{set_.Sockets[i], kReadableEvents, 0};
    }
  }
  // Wait raises for an empty list instead of blocking.
  if (!Wait(fds, count, timeoutMs)) {
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    if ((fds[i].revents & kReadableEvents) != 0) {
      return true;
    }
  }
  return false;
}

bool TIdSocketListLinux::ListWaitReadableInto(std::unique_ptr<TIdSocketList>& target,
                                              int timeoutMs) {
  // The snapshot is polled without the lock, so sockets added meanwhile are not waited on.
  const TIdSocketSet copy = Snapshot();
  std::vector<pollfd> fds;
  for (int i = 0; i < copy.Count; ++i) {
    fds.push_back(pollfd{copy.Sockets[static_cast<size_t>(i)], kReadableEvents, 0});
  }
  if (!Wait(fds, timeoutMs)) {
    return false;
  }
  TIdSocketSet readable;
  for (const pollfd& fd : fds) {
    if ((fd.revents & kReadableEvents) != 0) {
      readable.Sockets[static_cast<size_t>(readable.Count++)] = fd.fd;
    }
  }
  // The target is created or replaced only when some socket is readable; otherwise it stays
  // unchanged.
  if (readable.Count == 0) {
    return false;
  }
  if (target == nullptr) {
    target = CreateSocketList();
  }
  // The target comes from CreateSocketList, so it is a Linux list.
  static_cast<TIdSocketListLinux&>(*target).Replace(readable);
  return true;
}

bool TIdSocketListLinux::ListsSelect(TIdSocketListLinux* readList, TIdSocketListLinux* writeList,
                                     TIdSocketListLinux* exceptList, int timeoutMs) {
  struct TPart {
    TIdSocketListLinux* List;
    short Events;
    TIdSocketSet Copy;
  };
  // Descriptors are appended in read, write, except order, and the loop below walks the same
  // order, so each list reads back its own range of fds.
  TPart parts[] = {{readList, kReadableEvents, {}},
                   {writeList, kWritableEvents, {}},
                   {exceptList, kExceptEvents, {}}};
  std::vector<pollfd> fds;
  for (TPart& part : parts) {
    if (part.List != nullptr) {
      part.Copy = part.List->Snapshot();
      for (int i = 0; i < part.Copy.Count; ++i) {
        fds.push_back(pollfd{part.Copy.Sockets[static_cast<size_t>(i)], part.Events, 0});
      }
    }
  }
  // Wait raises when all lists are null or empty, since there would be nothing to poll.
  const bool any = Wait(fds, timeoutMs);
  size_t next = 0;
  for (TPart& part : parts) {
    // Null lists are skipped here as they were above, so next stays lined up with fds.
    if (part.List == nullptr) {
      continue;
    }
    TIdSocketSet ready;
    for (int i = 0; i < part.Copy.Count; ++i, ++next) {
      if ((fds[next].revents & part.Events) != 0) {
        ready.Sockets[static_cast<size_t>(ready.Count++)] = fds[next].fd;
      }
    }
    // Each list given is overwritten with its ready sockets, which leaves it empty after a
    // timeout.
    part.List->Replace(ready);
  }
  return any;
}

}  // namespace hopgate
