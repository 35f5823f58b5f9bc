#pragma once

// What a descriptor that the service manager handed over at the start is, as
// far as the server cares: only a listening TCP socket of either IP family can
// be served on again; anything else is named for the journal and closed by the
// caller.

#include "platform/SysUtils.hpp"
#include "stack/IdGlobal.hpp"
#include "stack/IdStack.hpp"

namespace hopgate {

enum TIdHandedSocketKind {
  hsNotOpen,       // no open descriptor has the number
  hsNotSocket,     // a pipe, a file, a device ...
  hsNotStream,     // a datagram, raw or sequenced-packet socket (UDP ...)
  hsNotTcp,        // a stream socket of another family or protocol (unix ...)
  hsNotListening,  // a TCP socket that does not listen (bound or connected)
  hsListening,     // a listening TCP socket over IPv4 or IPv6
};

struct TIdHandedSocket {
  TIdHandedSocketKind Kind = hsNotOpen;
  // The local address, as the stack writes addresses (IPv6 as eight groups),
  // and its port: set for hsNotListening and hsListening, when the system
  // tells them.
  TIdIPVersion IPVersion = Id_IPv4;
  String IP;
  TIdPort Port = 0;
  // What it is, in words for a journal line: "a UDP socket", "a TCP socket
  // on 127.0.0.1:8000 that is not listening", "a TCP listener on
  // [0:0:0:0:0:0:0:1]:8000" ...
  String Why;
};

// Looks at `fd` without changing it: its file type, then the socket's family,
// type, protocol, whether it listens and its local address. The descriptor
// stays the caller's. Any thread; the socket library is reached through its
// table, so the caller holds a stack usage (TIdStackUsage), as for every
// socket call; without one it raises the loader's EIdWinsockStubError (10093).
// Raises nothing else: a descriptor it cannot examine is described as what
// could be told.
//
// A handed listener may come non-blocking (whoever made it chose); a server
// that blocks in accept() switches it back with SockSetBlocking(fd, true) of
// the BSD stack.
TIdHandedSocket DescribeHandedSocket(TIdStackSocketHandle fd);

}  // namespace hopgate
