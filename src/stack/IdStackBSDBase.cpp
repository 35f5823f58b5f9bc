/*
 * Implements the platform-independent part of the BSD socket stack: it converts between address
 * text and socket address structures and carries out the TIdStack operations on top of the raw
 * calls (SockCreateRaw, SockRecvRaw, SockSendToRaw and the others). Each method checks its
 * arguments, builds or reads a TIdSockAddr with MakeSockAddr or ReadSockAddr, makes the raw call,
 * and turns a -1 result into an exception through CheckSocketResult or RaiseFromLastError. Those
 * read the calling thread's last error, so the check must come directly after the raw call, before
 * anything that could change that error. GBSDStack gives the global stack's BSD view.
 */
#include "stack/IdStackBSDBase.hpp"

#include <climits>
#include <cstring>

namespace hopgate {

// Any value other than the two handled versions falls out of the switch and raises
// EIdIPVersionUnsupported.
int IPVersionToFamily(TIdIPVersion ipVersion) {
  switch (ipVersion) {
    case Id_IPv4:
      return AF_INET;
    case Id_IPv6:
      return AF_INET6;
  }
  throw EIdIPVersionUnsupported();
}

// Returns the length to pass with the filled structure: sizeof(sockaddr_in) for IPv4,
// sizeof(sockaddr_in6) for IPv6. The memset runs first, so an empty ip leaves the address bytes as
// zeroed. The port is stored in network order, so 8080 (0x1F90) is kept as the bytes 1F 90.
socklen_t MakeSockAddr(TIdSockAddr& address, const String& ip, TIdPort port,
                       TIdIPVersion ipVersion) {
  std::memset(&address, 0, sizeof(address));
  switch (ipVersion) {
    case Id_IPv4:
      address.IPv4.sin_family = AF_INET;
      if (!ip.empty()) {
        const TBytes bytes = AddrTextToBytes(ip, Id_IPv4);
        std::memcpy(&address.IPv4.sin_addr, bytes.data(), bytes.size());
      }
      address.IPv4.sin_port = htons(port);
      return sizeof(sockaddr_in);
    case Id_IPv6:
      address.IPv6.sin6_family = AF_INET6;
      if (!ip.empty()) {
        const TBytes bytes = AddrTextToBytes(ip, Id_IPv6);
        std::memcpy(&address.IPv6.sin6_addr, bytes.data(), bytes.size());
      }
      address.IPv6.sin6_port = htons(port);
      return sizeof(sockaddr_in6);
  }
  throw EIdIPVersionUnsupported();
}

// Decides by sa_family alone. A structure whose family was never filled in (for example, one still
// zeroed) raises EIdIPVersionUnsupported.
void ReadSockAddr(const TIdSockAddr& address, String& ip, TIdPort& port, TIdIPVersion& ipVersion) {
  switch (address.Base.sa_family) {
    case AF_INET:
      ip = AddrBytesToText(reinterpret_cast<const uint8_t*>(&address.IPv4.sin_addr), Id_IPv4);
      port = ntohs(address.IPv4.sin_port);
      ipVersion = Id_IPv4;
      return;
    case AF_INET6:
      ip = AddrBytesToText(address.IPv6.sin6_addr.s6_addr, Id_IPv6);
      port = ntohs(address.IPv6.sin6_port);
      ipVersion = Id_IPv6;
      return;
    default:
      throw EIdIPVersionUnsupported();
  }
}

namespace {

// The raw calls take an int length, so a buffer larger than INT_MAX bytes is offered only up to
// INT_MAX bytes.
int ClampToInt(size_t size) {
  return size > INT_MAX ? INT_MAX : static_cast<int>(size);
}

}  // namespace

TIdStackSocketHandle TIdStackBSDBase::SockCreate(int socketType, int protocol, bool overlapped,
                                                 TIdIPVersion ipVersion) {
  const TIdStackSocketHandle socket =
      SockCreateRaw(IPVersionToFamily(ipVersion), socketType, protocol, overlapped);
  if (socket == kInvalidSocket) {
    RaiseFromLastError();
  }
  return socket;
}

int TIdStackBSDBase::SockReceive(TIdStackSocketHandle socket, TBytes& buffer) {
  // An empty buffer would read as "the peer closed", which it is not.
  if (buffer.empty()) {
    // Setting the code first lets the argument error take the same path as a platform failure, so
    // it arrives as EIdSocketError 10022.
    SetLastSocketError(kWSAEINVAL);
    RaiseFromLastError();
  }
  return CheckSocketResult(SockRecvRaw(socket, buffer.data(), ClampToInt(buffer.size()), 0));
}

int TIdStackBSDBase::SockSend(TIdStackSocketHandle socket, const TBytes& buffer, int count,
                              int startIndex) {
  // Rejected before any pointer arithmetic; AvailableByteCount then decides how many bytes follow
  // startIndex.
  if (startIndex < 0) {
    SetLastSocketError(kWSAEINVAL);
    RaiseFromLastError();
  }
  const int n = AvailableByteCount(buffer, count, startIndex);
  // A zero or negative count returns without a platform call.
  if (n <= 0) {
    return n;
  }
  return CheckSocketResult(SockSendRaw(socket, buffer.data() + startIndex, n, 0));
}

int TIdStackBSDBase::SockReceiveFrom(TIdStackSocketHandle socket, TBytes& buffer, String& ip,
                                     TIdPort& port, TIdIPVersion& ipVersion) {
  TIdSockAddr from;
  // Zeroed, and fromLength starts at the full size, so the raw call can write any family's address
  // into it.
  std::memset(&from, 0, sizeof(from));
  socklen_t fromLength = sizeof(from);
  // CheckSocketResult raises on failure, so the sender's address is only read after a successful
  // receive.
  const int received = CheckSocketResult(
      SockRecvFromRaw(socket, buffer.data(), ClampToInt(buffer.size()), 0, from, fromLength));
  ReadSockAddr(from, ip, port, ipVersion);
  return received;
}

void TIdStackBSDBase::SockSendTo(TIdStackSocketHandle socket, const TBytes& buffer, int count,
                                 int startIndex, const String& ip, TIdPort port,
                                 TIdIPVersion ipVersion) {
  if (startIndex < 0) {
    SetLastSocketError(kWSAEINVAL);
    RaiseFromLastError();
  }
  TIdSockAddr to;
  const socklen_t toLength = MakeSockAddr(to, ip, port, ipVersion);
  const int n = AvailableByteCount(buffer, count, startIndex);
  // The result is checked here rather than through CheckSocketResult so that code 10040 can become
  // EIdPackageSizeTooBig. LastSocketError is read straight after the call.
  const int sent = SockSendToRaw(socket, buffer.data() + startIndex, n, 0, to, toLength);
  if (sent == kSocketError) {
    if (LastSocketError() == kWSAEMSGSIZE) {
      throw EIdPackageSizeTooBig();
    }
    RaiseFromLastError();
  }
  // A datagram goes out whole or not at all, so a partial count raises instead of being returned
  // for the caller to retry.
  if (sent != n) {
    throw EIdNotAllBytesSent();
  }
}

void TIdStackBSDBase::SockSetMulticastTTL(TIdStackSocketHandle socket, int ttl,
                                          TIdIPVersion ipVersion) {
  if (ipVersion == Id_IPv4) {
    SockSetOption(socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
  } else if (ipVersion == Id_IPv6) {
    SockSetOption(socket, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof(ttl));
  } else {
    RaiseIPVersionUnsupported();
  }
}

void TIdStackBSDBase::SockSetMulticastLoop(TIdStackSocketHandle socket, bool loop,
                                           TIdIPVersion ipVersion) {
  // The option value is passed as an int (0 or 1), not as a bool.
  const int value = loop ? 1 : 0;
  if (ipVersion == Id_IPv4) {
    SockSetOption(socket, IPPROTO_IP, IP_MULTICAST_LOOP, &value, sizeof(value));
  } else if (ipVersion == Id_IPv6) {
    SockSetOption(socket, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &value, sizeof(value));
  } else {
    RaiseIPVersionUnsupported();
  }
}

void TIdStackBSDBase::SockLeaveGroup(TIdStackSocketHandle socket, const String& groupIP,
                                     const String& localIP, TIdIPVersion ipVersion) {
  SetMembership(socket, groupIP, localIP, ipVersion, false);
}

void TIdStackBSDBase::SockJoinGroup(TIdStackSocketHandle socket, const String& groupIP,
                                    const String& localIP, TIdIPVersion ipVersion) {
  SetMembership(socket, groupIP, localIP, ipVersion, true);
}

// Shared by join and leave; `join` picks the add or drop option for each family.
void TIdStackBSDBase::SetMembership(TIdStackSocketHandle socket, const String& groupIP,
                                    const String& localIP, TIdIPVersion ipVersion, bool join) {
  switch (ipVersion) {
    case Id_IPv4: {
      // A group that is not one would make the platform call meaningless; say
      // so instead of pretending the membership changed.
      if (!IsValidIPv4MulticastGroup(groupIP)) {
        SetLastSocketError(kWSAEINVAL);
        RaiseFromLastError();
      }
      ip_mreq request;
      std::memset(&request, 0, sizeof(request));
      const TBytes group = AddrTextToBytes(groupIP, Id_IPv4);
      std::memcpy(&request.imr_multiaddr, group.data(), group.size());
      // An empty localIP keeps imr_interface zeroed by the memset.
      if (!localIP.empty()) {
        const TBytes local = AddrTextToBytes(localIP, Id_IPv4);
        std::memcpy(&request.imr_interface, local.data(), local.size());
      }
      SockSetOption(socket, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &request,
                    sizeof(request));
      return;
    }
    case Id_IPv6: {
      if (!IsValidIPv6MulticastGroup(groupIP)) {
        SetLastSocketError(kWSAEINVAL);
        RaiseFromLastError();
      }
      ipv6_mreq request;
      std::memset(&request, 0, sizeof(request));
      const TBytes group = AddrTextToBytes(groupIP, Id_IPv6);
      std::memcpy(&request.ipv6mr_multiaddr, group.data(), group.size());
      // Interface index 0 is always used for IPv6; localIP is not read on this path.
      request.ipv6mr_interface = 0;
      SockSetOption(socket, IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &request,
                    sizeof(request));
      return;
    }
  }
  // Reached only for a version other than the two, because both cases return or raise.
  RaiseIPVersionUnsupported();
}

// Null when no stack exists or when the stack is not BSD-based. The caller must hold a usage for
// the pointer to stay valid.
TIdStackBSDBase* GBSDStack() noexcept {
  TIdStack* stack = GlobalStack();
  return stack != nullptr ? stack->BSDStack() : nullptr;
}

}  // namespace hopgate
