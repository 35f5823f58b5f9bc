#pragma once

// What every BSD-style socket library shares: socket creation by IP version,
// receive and send on byte arrays, datagrams and multicast membership, built on
// the bare operations (the Sock*Raw calls, close, shutdown, options) that the
// concrete stack provides. Also the conversion between address text and the
// platform's socket addresses.

#include <netinet/in.h>
#include <sys/socket.h>

#include "stack/IdStack.hpp"

namespace hopgate {

// A platform socket address big enough for either family.
union TIdSockAddr {
  sockaddr Base;
  sockaddr_in IPv4;
  sockaddr_in6 IPv6;
  sockaddr_storage Storage;
};

// The platform's address family of an IP version; another version raises
// EIdIPVersionUnsupported.
int IPVersionToFamily(TIdIPVersion ipVersion);

// Fills a zeroed socket address from an address text (empty: the family's
// any-address) and a port; returns the length to pass to the platform. Raises
// as AddrTextToBytes does.
socklen_t MakeSockAddr(TIdSockAddr& address, const String& ip, TIdPort port,
                       TIdIPVersion ipVersion);
// Reads address text, port and IP version back; a family other than IPv4 and
// IPv6 raises EIdIPVersionUnsupported.
void ReadSockAddr(const TIdSockAddr& address, String& ip, TIdPort& port, TIdIPVersion& ipVersion);

class TIdStackBSDBase : public TIdStack {
 public:
  TIdStackBSDBase* BSDStack() noexcept override { return this; }
  // Creates a socket of the IP version's family (SockCreateRaw); a failure
  // raises the thread's last error.
  TIdStackSocketHandle SockCreate(int socketType, int protocol, bool overlapped,
                                  TIdIPVersion ipVersion) override;
  int SockReceive(TIdStackSocketHandle socket, TBytes& buffer) override;
  int SockSend(TIdStackSocketHandle socket, const TBytes& buffer, int count,
               int startIndex) override;
  int SockReceiveFrom(TIdStackSocketHandle socket, TBytes& buffer, String& ip, TIdPort& port,
                      TIdIPVersion& ipVersion) override;
  void SockSendTo(TIdStackSocketHandle socket, const TBytes& buffer, int count, int startIndex,
                  const String& ip, TIdPort port, TIdIPVersion ipVersion) override;
  void SockSetMulticastTTL(TIdStackSocketHandle socket, int ttl, TIdIPVersion ipVersion) override;
  void SockSetMulticastLoop(TIdStackSocketHandle socket, bool loop,
                            TIdIPVersion ipVersion) override;
  void SockLeaveGroup(TIdStackSocketHandle socket, const String& groupIP, const String& localIP,
                      TIdIPVersion ipVersion) override;
  void SockJoinGroup(TIdStackSocketHandle socket, const String& groupIP, const String& localIP,
                     TIdIPVersion ipVersion) override;

  // --- Bare operations: they return the platform's result (-1 on failure, with
  // the thread's last error set) and raise nothing, unless stated. ----------------

  virtual int SockClose(TIdStackSocketHandle socket) = 0;
  virtual int SockRecvRaw(TIdStackSocketHandle socket, void* buffer, int size, int flags) = 0;
  // Never signals the process when the peer has gone.
  virtual int SockSendRaw(TIdStackSocketHandle socket, const void* buffer, int size, int flags) = 0;
  virtual int SockShutdown(TIdStackSocketHandle socket, int how) = 0;
  // Whether a stream socket of the version's family can be created.
  virtual bool IPVersionSupported(TIdIPVersion ipVersion) = 0;
  // Sets an option from a buffer; raises on failure.
  virtual void SockSetOption(TIdStackSocketHandle socket, int level, int optionName,
                             const void* value, int length) = 0;
  // The port of a service name, or the number the text reads as; neither
  // raises EIdInvalidServiceName ("%s is not a valid service.").
  virtual TIdPort ServiceToPort(const String& service) = 0;
  // Adds the name and aliases of the port's service (none when unknown).
  virtual void PortToServices(TIdPort port, TStringList& services) = 0;
  virtual int SockRecvFromRaw(TIdStackSocketHandle socket, void* buffer, int size, int flags,
                              TIdSockAddr& from, socklen_t& fromLength) = 0;
  virtual int SockSendToRaw(TIdStackSocketHandle socket, const void* buffer, int size, int flags,
                            const TIdSockAddr& to, socklen_t toLength) = 0;
  // A new close-on-exec socket or kInvalidSocket; `overlapped` has no effect.
  virtual TIdStackSocketHandle SockCreateRaw(int family, int socketType, int protocol,
                                             bool overlapped) = 0;
  // Reads an option into a buffer of `length` bytes and sets `length` to the
  // size read; raises on failure.
  virtual void SockGetOption(TIdStackSocketHandle socket, int level, int optionName, void* value,
                             int& length) = 0;
  // Switches blocking mode; raises on failure.
  virtual void SockSetBlocking(TIdStackSocketHandle socket, bool blocking) = 0;
  // Makes a listening socket drop every new connection's first segment (its
  // SYN), while the handshakes already under way complete and join its
  // queue: a server that gives up the socket then takes all it has queued,
  // and none arrives after the last it takes. A dropped client tries again
  // later and finds the port closed. Raises on failure.
  virtual void SockDropNewConnections(TIdStackSocketHandle socket) = 0;
  // Whether a result is a failure with 10035 (would block). A failure with any
  // other code raises it; a success is false.
  virtual bool IsWouldBlock(int result) = 0;

 private:
  void SetMembership(TIdStackSocketHandle socket, const String& groupIP, const String& localIP,
                     TIdIPVersion ipVersion, bool join);
};

// The global stack as a BSD stack, or null when there is none (or it is not
// one).
TIdStackBSDBase* GBSDStack() noexcept;

}  // namespace hopgate
