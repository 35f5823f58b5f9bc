/*
 * Classifies a descriptor handed over at start-up by narrowing it step by step. fstat tells
 * whether it is open and a socket. The SO_DOMAIN, SO_TYPE and SO_PROTOCOL options give its family,
 * type and protocol, and SO_ACCEPTCONN tells whether it listens. Each step that rules the socket
 * out returns at once, with a kind and a phrase built from the small word helpers. Only a TCP
 * stream socket over IPv4 or IPv6 reaches the local-name lookup, and every call used here only
 * reads the descriptor.
 */
#include "stack/IdHandedSocket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>

#include "stack/IdStackBSDBase.hpp"
#include "stack/IdWinsock2.hpp"

namespace hopgate {

namespace {

// Reads an int-sized socket option, giving std::nullopt when the call fails, so a failed read is
// never mistaken for a value of 0.
std::optional<int> IntOption(TIdStackSocketHandle fd, int name) {
  int value = 0;
  socklen_t length = sizeof value;
  if (SysGetSockOpt(fd, SOL_SOCKET, name, &value, &length).Failed()) {
    return std::nullopt;
  }
  return value;
}

// Names what fstat reports for a descriptor that is not a socket; any type none of these tests
// match falls to "not a socket".
String FileKind(mode_t mode) {
  if (S_ISFIFO(mode)) {
    return u"a pipe";
  }
  if (S_ISREG(mode)) {
    return u"a file";
  }
  if (S_ISDIR(mode)) {
    return u"a folder";
  }
  if (S_ISCHR(mode)) {
    return u"a character device";
  }
  if (S_ISBLK(mode)) {
    return u"a block device";
  }
  return u"not a socket";
}

// "an IPv4", "a unix" ...: the family with its article.
String FamilyWords(int family) {
  switch (family) {
    case AF_INET:
      return u"an IPv4";
    case AF_INET6:
      return u"an IPv6";
    case AF_UNIX:
      return u"a unix";
    case AF_NETLINK:
      return u"a netlink";
    case AF_PACKET:
      return u"a packet";
    default:
      return u"a family " + IntToStr(family);
  }
}

String TypeWords(int type) {
  switch (type) {
    case SOCK_STREAM:
      return u"stream";
    case SOCK_DGRAM:
      return u"datagram";
    case SOCK_RAW:
      return u"raw";
    case SOCK_SEQPACKET:
      return u"sequenced-packet";
    default:
      return u"type " + IntToStr(type);
  }
}

// The socket's local address and port, or false when the system does not
// tell them.
bool ReadLocalName(TIdStackSocketHandle fd, TIdHandedSocket& described) {
  TIdSockAddr address;
  std::memset(&address, 0, sizeof address);
  socklen_t length = sizeof address;
  // A failed call and a name of a family other than IPv4 or IPv6 are both treated as an unknown
  // name.
  if (SysGetSockName(fd, &address.Base, &length).Failed() ||
      (address.Base.sa_family != AF_INET && address.Base.sa_family != AF_INET6)) {
    return false;
  }
  ReadSockAddr(address, described.IP, described.Port, described.IPVersion);
  return true;
}

}  // namespace

TIdHandedSocket DescribeHandedSocket(TIdStackSocketHandle fd) {
  TIdHandedSocket described;
  struct stat st {};
  // A negative number and a failed fstat both count as not open, with the same phrase.
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    described.Kind = hsNotOpen;
    described.Why = u"not an open descriptor";
    return described;
  }
  if (!S_ISSOCK(st.st_mode)) {
    described.Kind = hsNotSocket;
    described.Why = FileKind(st.st_mode);
    return described;
  }
  const std::optional<int> family = IntOption(fd, SO_DOMAIN);
  const std::optional<int> type = IntOption(fd, SO_TYPE);
  const std::optional<int> protocol = IntOption(fd, SO_PROTOCOL);
  if (!family || !type || !protocol) {
    // Every socket answers these; one that does not cannot be served on.
    described.Kind = hsNotTcp;
    described.Why = u"a socket whose family, type or protocol cannot be read";
    return described;
  }
  const bool ip = *family == AF_INET || *family == AF_INET6;
  // The type is checked before the protocol, so a UDP socket is hsNotStream, not hsNotTcp: AF_INET
  // with SOCK_DGRAM and IPPROTO_UDP gives "a UDP socket", while an AF_UNIX datagram socket gives
  // "a unix datagram socket".
  if (*type != SOCK_STREAM) {
    described.Kind = hsNotStream;
    described.Why = ip && *type == SOCK_DGRAM && *protocol == IPPROTO_UDP
                        ? String(u"a UDP socket")
                        : FamilyWords(*family) + u" " + TypeWords(*type) + u" socket";
    return described;
  }
  // A unix stream socket gives "a unix stream socket"; an IPv4 stream socket whose protocol reads
  // 99 gives "an IPv4 stream socket of protocol 99".
  if (!ip || *protocol != IPPROTO_TCP) {
    described.Kind = hsNotTcp;
    described.Why = FamilyWords(*family) + u" stream socket";
    if (ip) {
      described.Why += u" of protocol " + IntToStr(*protocol);
    }
    return described;
  }
  // A failed read of SO_ACCEPTCONN counts as not listening.
  const bool listening = IntOption(fd, SO_ACCEPTCONN).value_or(0) != 0;
  described.Kind = listening ? hsListening : hsNotListening;
  String where;
  // IPv6 addresses are bracketed so the colon before the port stays apart from the group colons:
  // IP 0:0:0:0:0:0:0:1 and port 8000 give " on [0:0:0:0:0:0:0:1]:8000".
  if (ReadLocalName(fd, described)) {
    where = described.IPVersion == Id_IPv6 ? u" on [" + described.IP + u"]:"
                                           : u" on " + described.IP + u":";
    where += IntToStr(described.Port);
  } else {
    // The family is known even when the name is not.
    described.IPVersion = *family == AF_INET6 ? Id_IPv6 : Id_IPv4;
  }
  described.Why =
      listening ? u"a TCP listener" + where : u"a TCP socket" + where + u" that is not listening";
  return described;
}

}  // namespace hopgate
