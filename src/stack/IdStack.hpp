#pragma once

// The one process-wide socket stack: the abstract operations every socket call
// of the system goes through, its life (created by the first registered user,
// destroyed after the last), the socket error convention (every failed
// platform call becomes EIdSocketError with a Windows Sockets code and a
// two-line message) and the socket lists used for readability waits.
//
// Error codes are the Windows Sockets numbers (10048 "Address already in use."
// ...) on every platform: the concrete stack maps the platform's own error
// numbers onto them, so messages and the rules built on particular codes
// (10038 not a socket, 10054 reset by the peer) keep their meaning.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>

#include "platform/Classes.hpp"
#include "platform/SysUtils.hpp"
#include "stack/IdException.hpp"
#include "stack/IdGlobal.hpp"

namespace hopgate {

// --- Types and constants -------------------------------------------------------

// A socket as the platform knows it (a file descriptor on Linux).
using TIdStackSocketHandle = int;
// No socket.
inline constexpr TIdStackSocketHandle kInvalidSocket = -1;
// The result of a platform socket call that failed.
inline constexpr int kSocketError = -1;

using TIdPort = uint16_t;
// An IPv6 address as eight 16-bit groups, most significant group first.
using TIdIPv6Address = std::array<uint16_t, 8>;

// Socket types, protocols, option levels and names as the platform numbers
// them; pass these to SockCreate and the option calls.
inline constexpr int kSockStream = 1;
inline constexpr int kSockDgram = 2;
inline constexpr int kSockRaw = 3;
inline constexpr int kIPProtoIP = 0;
inline constexpr int kIPProtoICMP = 1;
inline constexpr int kIPProtoTCP = 6;
inline constexpr int kIPProtoUDP = 17;
inline constexpr int kIPProtoIPv6 = 41;
inline constexpr int kIPProtoICMPv6 = 58;
inline constexpr int kSolSocket = 1;
inline constexpr int kSoReuseAddr = 2;
inline constexpr int kSoType = 3;
inline constexpr int kSoError = 4;
inline constexpr int kSoBroadcast = 6;
inline constexpr int kSoSndBuf = 7;
inline constexpr int kSoRcvBuf = 8;
inline constexpr int kSoKeepAlive = 9;
inline constexpr int kTcpNoDelay = 1;
// Level kIPProtoTCP: accept a connection only once its first data has come
// (or the given number of seconds has passed).
inline constexpr int kTcpDeferAccept = 9;
// Directions of SockShutdown.
// Receive flag: return at once when nothing has arrived (the call fails with
// kWSAEWOULDBLOCK).
inline constexpr int kMsgDontWait = 0x40;
inline constexpr int kShutdownReceive = 0;
inline constexpr int kShutdownSend = 1;
inline constexpr int kShutdownBoth = 2;

// The socket error codes the system itself tests for.
inline constexpr int kWSAEINTR = 10004;
inline constexpr int kWSAEBADF = 10009;
inline constexpr int kWSAEACCES = 10013;
inline constexpr int kWSAEFAULT = 10014;
inline constexpr int kWSAEINVAL = 10022;
inline constexpr int kWSAEMFILE = 10024;
inline constexpr int kWSAEWOULDBLOCK = 10035;
inline constexpr int kWSAEINPROGRESS = 10036;
inline constexpr int kWSAENOTSOCK = 10038;
inline constexpr int kWSAEMSGSIZE = 10040;
inline constexpr int kWSAEAFNOSUPPORT = 10047;
inline constexpr int kWSAEADDRINUSE = 10048;
inline constexpr int kWSAEADDRNOTAVAIL = 10049;
inline constexpr int kWSAECONNABORTED = 10053;
inline constexpr int kWSAECONNRESET = 10054;
inline constexpr int kWSAENOTCONN = 10057;
inline constexpr int kWSAESHUTDOWN = 10058;
inline constexpr int kWSAETIMEDOUT = 10060;
inline constexpr int kWSAECONNREFUSED = 10061;
inline constexpr int kWSAHOST_NOT_FOUND = 11001;

// --- Exceptions ------------------------------------------------------------------

// A platform socket call failed. The message is SocketErrorText(ErrorCode).
class EIdSocketError : public EIdException {
 public:
  EIdSocketError(int32_t errorCode, String message)
      : EIdException(std::move(message)), errorCode_(errorCode) {}
  int32_t ErrorCode() const noexcept { return errorCode_; }

 private:
  int32_t errorCode_;
};

// The socket error 10038: the handle is not (or no longer) a socket.
class EIdNotASocket : public EIdSocketError {
 public:
  using EIdSocketError::EIdSocketError;
};

HOPGATE_EXCEPTION(EIdStackError, EIdException);
HOPGATE_FIXED_MESSAGE_EXCEPTION(EIdIPVersionUnsupported, EIdStackError,
                                u"The requested IPVersion / Address family is not supported.");
// Carries the message of the loader failure that caused it.
HOPGATE_EXCEPTION(EIdStackInitializationFailed, EIdStackError);
HOPGATE_FIXED_MESSAGE_EXCEPTION(EIdStackSetSizeExceeded, EIdStackError, u"Set Size Exceeded.");
HOPGATE_FIXED_MESSAGE_EXCEPTION(EIdIPv6Unavailable, EIdException, u"IPv6 unavailable");
// "%s is not a valid service."
HOPGATE_EXCEPTION(EIdInvalidServiceName, EIdException);
// "%s is not a valid IPv6 address"
HOPGATE_EXCEPTION(EIdInvalidIPv6Address, EIdException);
HOPGATE_FIXED_MESSAGE_EXCEPTION(EIdPackageSizeTooBig, EIdException, u"Package Size Too Big.");
HOPGATE_FIXED_MESSAGE_EXCEPTION(EIdNotAllBytesSent, EIdException, u"Not all bytes sent.");

// --- Address text ------------------------------------------------------------------

// Whether the text is an IPv4 address: four parts separated by "." each reading
// (leniently, TrimmedToIntDef) as 0..255, nothing after the fourth.
bool IsIPv4Text(StringView text);

// The address bytes of an address text in network order: 4 bytes for Id_IPv4,
// 16 for Id_IPv6. IPv4: each of the four parts is read with TrimmedToInt (a bad
// part raises EConvertError, one outside 0..255 ERangeError); IPv6: the usual
// forms are accepted ("::1", "fe80::2:3", "::ffff:192.0.2.1", any case); a
// malformed text raises EIdInvalidIPv6Address. Another version raises
// EIdIPVersionUnsupported.
TBytes AddrTextToBytes(StringView text, TIdIPVersion ipVersion);

// The text of 4 (Id_IPv4) or 16 (Id_IPv6) address bytes in network order. IPv6
// is always eight upper-case hexadecimal groups without leading zeros and
// without shortening ("0:0:0:0:0:0:0:1").
String AddrBytesToText(const uint8_t* bytes, TIdIPVersion ipVersion);

// The eight groups of an IPv6 text, or false when the text is not an IPv6
// address (never raises).
bool TryParseIPv6(StringView text, TIdIPv6Address& address);

// The canonical text (as AddrBytesToText writes it) of an IPv6 address text, or
// an empty string when the text is not one.
String MakeCanonicalIPv6Address(StringView text);

// --- The stack -----------------------------------------------------------------------

// The abstract socket stack. The one instance (GStack()) has no mutable state:
// every thread that holds a registered usage (TIdStackUsage) may call any
// operation at any time without locking. Failures raise EIdSocketError (or
// EIdNotASocket for 10038) with the calling thread's error code unless an
// operation says otherwise. Sockets passed in are owned by the caller; a socket
// returned (SockCreate, SockAccept) belongs to the caller, who releases it with
// SockDisconnect or SockClose.
class TIdStackBSDBase;

class TIdStack {
 public:
  TIdStack() = default;
  virtual ~TIdStack() = default;
  TIdStack(const TIdStack&) = delete;
  TIdStack& operator=(const TIdStack&) = delete;

  // The first address of a host name for the IP version, as address text.
  virtual String ResolveName(const String& hostName, TIdIPVersion ipVersion) = 0;
  // The local host's name.
  virtual String LocalHostName() = 0;

  // Accepts one connection from a listening socket. Returns the new socket and
  // its peer's address, port and IP version, or kInvalidSocket when the
  // platform's accept failed (nothing is raised and the error is not kept: the
  // caller treats it as no connection). A peer of another address family closes
  // the new socket and raises EIdIPVersionUnsupported.
  virtual TIdStackSocketHandle SockAccept(TIdStackSocketHandle socket, String& ip, TIdPort& port,
                                          TIdIPVersion& ipVersion) = 0;
  // Binds to an address text (empty: every local address of the family) and a
  // port (0: the platform chooses). A port that a listener holds raises 10048;
  // an IPv6 binding never takes IPv4 traffic, so both families can bind the
  // same port.
  virtual void SockBind(TIdStackSocketHandle socket, const String& ip, TIdPort port,
                        TIdIPVersion ipVersion) = 0;
  virtual void SockConnect(TIdStackSocketHandle socket, const String& ip, TIdPort port,
                           TIdIPVersion ipVersion) = 0;
  // Ends a connection: shuts the socket down, then closes it. Never raises;
  // the socket is invalid afterwards whatever happened.
  virtual void SockDisconnect(TIdStackSocketHandle socket) = 0;
  // The bare platform ioctl: returns its result (-1 on failure, with the
  // thread's last error set) and raises nothing.
  virtual int SockIoctl(TIdStackSocketHandle socket, unsigned long command, void* argument) = 0;
  virtual void SockPeerName(TIdStackSocketHandle socket, String& ip, TIdPort& port,
                            TIdIPVersion& ipVersion) = 0;
  virtual void SockLocalName(TIdStackSocketHandle socket, String& ip, TIdPort& port,
                             TIdIPVersion& ipVersion) = 0;
  // The host name of an address text; raises when it has none.
  virtual String ResolveAddress(const String& address, TIdIPVersion ipVersion) = 0;

  virtual uint16_t HostToNet16(uint16_t value) = 0;
  virtual uint32_t HostToNet32(uint32_t value) = 0;
  virtual uint64_t HostToNet64(uint64_t value) = 0;
  virtual TIdIPv6Address HostToNetIPv6(const TIdIPv6Address& address);

  virtual void SockListen(TIdStackSocketHandle socket, int backlog) = 0;

  // The calling thread's last socket error code, and setting it.
  virtual int LastSocketError() = 0;
  virtual void SetLastSocketError(int code) = 0;

  // "Socket Error # <code>\r\n<text>", the text from the socket error table
  // (empty for a code that is not in it).
  virtual String SocketErrorText(int code);
  // Raises EIdNotASocket for 10038 and EIdSocketError for any other code, with
  // the code and SocketErrorText(code). Never returns.
  [[noreturn]] virtual void RaiseSocketErrorCode(int code);

  // A new socket of the IP version's family; raises on failure. `overlapped`
  // is accepted for compatibility and has no effect.
  virtual TIdStackSocketHandle SockCreate(int socketType, int protocol, bool overlapped,
                                          TIdIPVersion ipVersion) = 0;

  virtual uint16_t NetToHost16(uint16_t value) = 0;
  virtual uint32_t NetToHost32(uint32_t value) = 0;
  virtual uint64_t NetToHost64(uint64_t value) = 0;
  virtual TIdIPv6Address NetToHostIPv6(const TIdIPv6Address& address);

  virtual int SockGetIntOption(TIdStackSocketHandle socket, int level, int optionName) = 0;
  virtual void SockSetIntOption(TIdStackSocketHandle socket, int level, int optionName,
                                int value) = 0;

  // Receives into the whole of `buffer` (sized by the caller; an empty buffer
  // raises 10022). Returns the count placed at its start; 0 means the peer
  // closed its sending side, which is not an error.
  virtual int SockReceive(TIdStackSocketHandle socket, TBytes& buffer) = 0;
  // Sends AvailableByteCount(buffer, count, startIndex) bytes from startIndex.
  // Returns the count sent, which may be smaller (the caller loops); a count
  // of 0 returns 0 without a platform call. A peer that went away raises
  // (10054 or 10058); it never signals the process.
  virtual int SockSend(TIdStackSocketHandle socket, const TBytes& buffer, int count,
                       int startIndex) = 0;

  // Datagrams: receive into the whole buffer with the sender's address; send
  // to an address (EIdPackageSizeTooBig for 10040, EIdNotAllBytesSent for a
  // short send).
  virtual int SockReceiveFrom(TIdStackSocketHandle socket, TBytes& buffer, String& ip,
                              TIdPort& port, TIdIPVersion& ipVersion) = 0;
  virtual void SockSendTo(TIdStackSocketHandle socket, const TBytes& buffer, int count,
                          int startIndex, const String& ip, TIdPort port,
                          TIdIPVersion ipVersion) = 0;

  // What a datagram receive with control data reports besides the bytes.
  struct TIdPacketInfo {
    String SourceIP;
    TIdPort SourcePort = 0;
    TIdIPVersion SourceIPVersion = Id_IPv4;
    // Filled from the packet-information control data when the socket asked
    // for it (IP_PKTINFO / IPV6_RECVPKTINFO); empty and 0 otherwise.
    String DestIP;
    uint32_t DestIF = 0;
    // The TTL or hop limit when the socket asked for it, else 0.
    int TTL = 0;
  };
  virtual int SockReceiveMsg(TIdStackSocketHandle socket, TBytes& buffer, TIdPacketInfo& info) = 0;

  // Whether the platform offers IPv6 (an IPv6 stream socket can be created).
  virtual bool IPv6Available() = 0;
  // The stack as a stack over a BSD socket library (with its raw calls), or
  // null: what a dynamic_cast would say, asked on every receive without one.
  virtual TIdStackBSDBase* BSDStack() noexcept { return nullptr; }
  // A listen backlog that gets the longest accept queue the system grants.
  virtual int32_t MaxListenQueue() = 0;

  // Multicast hop limit, loopback and membership. A group that is not a
  // multicast address of its version raises 10022.
  virtual void SockSetMulticastTTL(TIdStackSocketHandle socket, int ttl,
                                   TIdIPVersion ipVersion) = 0;
  virtual void SockSetMulticastLoop(TIdStackSocketHandle socket, bool loop,
                                    TIdIPVersion ipVersion) = 0;
  virtual void SockLeaveGroup(TIdStackSocketHandle socket, const String& groupIP,
                              const String& localIP, TIdIPVersion ipVersion) = 0;
  virtual void SockJoinGroup(TIdStackSocketHandle socket, const String& groupIP,
                             const String& localIP, TIdIPVersion ipVersion) = 0;

  // The Internet ones'-complement checksum: 16-bit words in host order, an odd
  // last byte added as it is, carries folded twice, the sum complemented.
  virtual uint16_t Checksum16(const TBytes& data);
  // Writes the checksum of a raw packet into the two bytes at checksumIndex
  // (zeroed first): for IPv4 over the packet, for IPv6 over the pseudo-header
  // (source address chosen by routing towards destinationIP, destination,
  // length, next header 58) followed by the packet.
  virtual void StoreChecksum(TIdStackSocketHandle socket, const String& destinationIP,
                             TIdPort destinationPort, TBytes& packet, int checksumIndex,
                             TIdIPVersion ipVersion) = 0;
  // Adds the local host's IPv4 addresses to the list.
  virtual void ListLocalAddresses(TStringList& addresses) = 0;

  // --- Error convention (run on the thread that made the failed call) -----------

  // The result unchanged unless it is -1, which raises the thread's last error.
  int CheckSocketResult(int result);
  // A result other than -1 unchanged; for -1 the thread's last error code when
  // it is one of `tolerated` (returned, not raised), else raised.
  int CheckSocketResultExcept(int result, std::initializer_list<int> tolerated);
  [[noreturn]] void RaiseFromLastError();
  [[noreturn]] void RaiseIPVersionUnsupported();

  // SockAccept without the IP version (the caller reads the names afterwards).
  TIdStackSocketHandle Accept(TIdStackSocketHandle socket, String& ip, TIdPort& port);

  // For IPv4 "LOCALHOST" (any case) gives "127.0.0.1", an IPv4 text is kept and
  // anything else is resolved; for IPv6 an address text comes back canonical
  // and anything else is resolved. Another version raises
  // EIdIPVersionUnsupported.
  String ResolveHostText(const String& host, TIdIPVersion ipVersion);
  static bool IsValidIPv4MulticastGroup(StringView text);
  static bool IsValidIPv6MulticastGroup(StringView text);

 private:
  [[noreturn]] void RaiseCode(int code);
};

// --- Life of the stack ------------------------------------------------------------

// Creates the stack that MakeStack stores. Raises what the construction raises.
using TIdStackClass = std::unique_ptr<TIdStack> (*)();

// Registers one user of the stack; the first user creates it (under StackLock,
// library loading included). When the creation fails the count is restored and
// the exception passes on, so the failed user must not call DecStackUsage and
// the next user tries again from the beginning. Any thread.
void IncStackUsage();
// Unregisters one user; the last one destroys the stack. An unmatched call
// (count already 0) does nothing. Any thread.
void DecStackUsage();

// The stack while somebody uses it, else null. Read without a lock: callers
// must hold a usage for the stack to stay.
TIdStack* GlobalStack() noexcept;
// The stack; raises EIdException "Stack is not created." when nobody uses it.
TIdStack& GStack();
// The number of registered users.
int StackUsageCount();

// Replaces the class MakeStack instantiates and returns the previous one. The
// stack in existence (if any) is not affected. For tests and start-up only.
TIdStackClass SetGlobalStackClass(TIdStackClass stackClass);

// A registered usage of the stack for the lifetime of the object: components
// and buffers hold one as a member so that the stack exists while they do.
// Construction raises what the stack's creation raises (with nothing
// registered). Not copyable or movable.
class TIdStackUsage {
 public:
  TIdStackUsage() { IncStackUsage(); }
  ~TIdStackUsage() { DecStackUsage(); }
  TIdStackUsage(const TIdStackUsage&) = delete;
  TIdStackUsage& operator=(const TIdStackUsage&) = delete;

  TIdStack& Stack() const { return GStack(); }
};

// --- Socket lists --------------------------------------------------------------------

// A set of at most kSocketListCapacity sockets for readability waits. Every
// operation holds the list's own lock while it reads or changes the set; the
// waits run on a copy outside the lock, so other threads may change the list
// while one waits. Waits and failures go through the global stack, so the
// caller holds a usage.
class TIdSocketList {
 public:
  static constexpr int kSocketListCapacity = 64;

  TIdSocketList() = default;
  virtual ~TIdSocketList() = default;
  TIdSocketList(const TIdSocketList&) = delete;
  TIdSocketList& operator=(const TIdSocketList&) = delete;

  // A new empty list of the platform's class.
  static std::unique_ptr<TIdSocketList> CreateSocketList();

  // The socket at an index; outside 0..count-1 raises EIdStackSetSizeExceeded.
  virtual TIdStackSocketHandle ListItem(int index) = 0;
  // Appends (no duplicate check); a full list raises EIdStackSetSizeExceeded
  // and is left as it was.
  virtual void ListAdd(TIdStackSocketHandle socket) = 0;
  virtual std::unique_ptr<TIdSocketList> ListClone() = 0;
  virtual int ListCount() = 0;
  // Removes the first equal entry by moving the last entry into its place
  // (order is not kept); an absent socket changes nothing.
  virtual void ListRemove(TIdStackSocketHandle socket) = 0;
  virtual void ListClear() = 0;
  virtual bool ListContains(TIdStackSocketHandle socket) = 0;

  // Waits on the given lists together (each may be null): readability,
  // writability and errors. Each given list is replaced by its ready sockets.
  // True when at least one socket is ready. timeoutMs: -2 (any negative) waits
  // without limit, otherwise milliseconds. Lists of different classes: false.
  static bool ListsSelect(TIdSocketList* readList, TIdSocketList* writeList,
                          TIdSocketList* exceptList, int timeoutMs);

  // Whether a socket of the list becomes readable (data, a pending connection,
  // end of stream or an error) within timeoutMs (-2: no limit; 0: just look).
  // A socket that has been closed raises EIdNotASocket (10038); an empty list
  // raises 10022 rather than waiting for nothing.
  virtual bool ListWaitReadable(int timeoutMs) = 0;
  // As ListWaitReadable; when a socket is readable, `target` (created when
  // null) receives exactly the readable ones.
  virtual bool ListWaitReadableInto(std::unique_ptr<TIdSocketList>& target, int timeoutMs) = 0;
};

}  // namespace hopgate
