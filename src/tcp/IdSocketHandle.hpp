#pragma once

// One platform socket with its local and remote address: a listening binding
// of the server, or the socket inside a connection's I/O handler.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/SysUtils.hpp"
#include "stack/IdException.hpp"
#include "stack/IdGlobal.hpp"
#include "stack/IdStack.hpp"

namespace hopgate {

HOPGATE_EXCEPTION(EIdSocketHandleError, EIdException);
// Every failed bind to an explicit port, whatever the platform said.
HOPGATE_FIXED_MESSAGE_EXCEPTION(EIdCouldNotBindSocket, EIdSocketHandleError,
                                u"Could not bind socket. Address and port are already in use.");
// "Invalid Port Range (%d - %d)" with ClientPortMin and ClientPortMax.
HOPGATE_EXCEPTION(EIdInvalidPortRange, EIdSocketHandleError);
// "Can not bind in port range (%d - %d)" with ClientPortMin and ClientPortMax.
HOPGATE_EXCEPTION(EIdCanNotBindPortInRange, EIdSocketHandleError);
HOPGATE_FIXED_MESSAGE_EXCEPTION(EIdCannotSetIPVersionWhenConnected, EIdSocketHandleError,
                                u"Cannot change IPVersion when connected");

class TIdSocketHandles;

// Threads: a handle is used by one thread at a time (the activating thread
// and then the listener for a binding, the connection thread for a client
// socket), except that any thread may call ShutSocket while the user is
// blocked in a wait, receive, send or accept. That call wakes the user, whose
// call then fails or returns, and closes the descriptor only once no thread is
// inside a call on it, so its number cannot be reused under a running call.
// HasSocket() may be read from any thread. Every socket call goes through the
// global stack: the handle's owner holds a registered usage.
class TIdSocketHandle {
 public:
  // Holds off the closing of the descriptor while a call runs on it. Valid()
  // is false when the handle had no socket (nothing is held then).
  class TUse {
   public:
    explicit TUse(TIdSocketHandle& handle);
    ~TUse();
    TUse(const TUse&) = delete;
    TUse& operator=(const TUse&) = delete;
    bool Valid() const { return valid_; }

   private:
    TIdSocketHandle& handle_;
    bool valid_;
  };

  // A handle with no socket. Inside a collection its Port starts at the
  // collection's DefaultPort.
  explicit TIdSocketHandle(TIdSocketHandles* collection = nullptr);
  // Closes the socket (ShutSocket).
  virtual ~TIdSocketHandle();
  TIdSocketHandle(const TIdSocketHandle&) = delete;
  TIdSocketHandle& operator=(const TIdSocketHandle&) = delete;

  // Copies IP, Port, RemoteIP, RemotePort and IPVersion (not the socket).
  void Assign(const TIdSocketHandle& source);

  // Closes any socket, then asks the stack for a new one of IPVersion's family
  // and keeps it. A stack failure raises its socket error and leaves no socket.
  void OpenSocket(int socketType = kSockStream, int protocol = kIPProtoIP);
  // Shuts the socket down for sending and closes it, under CloseLock; nothing
  // when there is no socket. Addresses are kept. Any thread.
  //
  // A listening socket is only closed, never shut down: another process (the
  // service manager keeping it for the next start) may hold the same socket,
  // and a shutdown would end its listening for every holder and reset the
  // connections in its queue. Nothing wakes a thread blocked in accept() on
  // it then, so the close waits until no thread is inside a call on it: the
  // server ends its acceptors first (TIdThread::TInterruptibleCall).
  virtual void ShutSocket();
  // Binds to IP and Port (or a port of the client range when Port is 0 and
  // the range is complete). Raises EIdCouldNotBindSocket for any failure to
  // bind an explicit port, EIdInvalidPortRange when ClientPortMin >
  // ClientPortMax, EIdCanNotBindPortInRange when no port of the range could
  // be bound. After a successful bind IP and Port hold what the platform
  // reports; after a failed one the socket stays open.
  void BindLocal();
  // Listens with the backlog (the system cuts it to its maximum); a failure
  // raises the stack's socket error. AcceptFrom then blocks until a
  // connection comes, and a ShutSocket from another thread ends it.
  void ListenOn(int backlog);
  // Takes a socket that listens already (handed to the process by the
  // service manager) as this handle's, in place of any it had: IP, Port and
  // IPVersion become what the platform reports for it, and it is put in
  // blocking mode (a server's acceptors block in accept()). The server then
  // neither opens nor binds it (Handed()). Raises the stack's socket error
  // when the socket cannot be read or set; the handle then has no socket and
  // `socket` is left open for the caller.
  void AdoptListeningSocket(TIdStackSocketHandle socket);
  // Whether the socket listens (ListenOn succeeded, or it was adopted so).
  bool Listening() const { return listening_.load(); }
  // Whether the socket was adopted listening rather than opened here.
  bool Handed() const { return handed_; }
  // Forgets any socket, accepts one connection from the listening socket and,
  // when there is one, keeps it with both names: the peer's as the accept
  // reports it, the local one as the platform reports it when IP or Port is
  // first asked for (a server that never asks makes no call for it; asked
  // only once the socket is closed, they stay empty). False when the
  // platform's accept failed (LastAcceptError() says why).
  bool AcceptFrom(TIdStackSocketHandle listeningSocket);
  // The socket error code of the last failed AcceptFrom, 0 after a success.
  int LastAcceptError() const { return lastAcceptError_; }

  // Waits until the socket is readable: -1 (the default) or -2 waits without
  // limit, otherwise milliseconds. Raises EIdConnClosedGracefully at once when
  // there is no socket.
  bool WaitReadable(int timeoutMs);
  // One readability wait on ReadWatch (-2: no limit). Without a socket raises
  // the stack's socket error 10038 (not a socket); a failed wait raises its
  // socket error.
  bool PollReadable(int timeoutMs);
  // Sends up to `count` bytes of `bytes` from `offset`; returns the count
  // sent, which may be smaller. A platform failure raises its socket error.
  int SendBytes(const TBytes& bytes, int offset, int count);
  // Receives into the whole array; 0 means the peer closed its side. A
  // platform failure raises its socket error.
  int ReceiveBytes(TBytes& bytes);
  // The same into a caller's block of `size` bytes: only the bytes that
  // arrive are written, so a large block costs no more memory than they do.
  int ReceiveBytes(uint8_t* data, int size);
  // The same without waiting: kNothingYet when nothing has arrived (and the
  // peer has not closed), kCannotTry when the stack offers no such receive.
  // Saves the readability wait when input is there already.
  static constexpr int kNothingYet = -1;
  static constexpr int kCannotTry = -2;
  int TryReceiveBytes(uint8_t* data, int size);
  // SendBytes without waiting: kNothingYet when the socket has no room now,
  // kCannotTry when the stack offers no such send.
  int TrySendBytes(const TBytes& bytes, int offset, int count);
  // Sets a 4-byte integer socket option; a failure raises.
  void SetOption(int level, int optionName, int value);

  // Replace IP, Port and IPVersion (ReadLocalName) or RemoteIP, RemotePort
  // and IPVersion (ReadRemoteName) with what the platform reports.
  void ReadLocalName();
  void ReadRemoteName();
  // Forgets the socket without closing it; with alsoLocal clears IP and Port
  // too; always clears RemoteIP and RemotePort and sets IPVersion to Id_IPv4.
  // Only for a handle whose socket is not open.
  void ResetState(bool alsoLocal);
  // Keeps `socket` (kInvalidSocket for none), keeping ReadWatch and HasSocket
  // in step with it.
  void AdoptSocket(TIdStackSocketHandle socket);

  TIdStackSocketHandle OsSocket() const { return osSocket_.load(std::memory_order_relaxed); }
  bool HasSocket() const { return hasSocket_.load(); }
  // The list that readability waits watch: the socket, when there is one.
  TIdSocketList& ReadWatch();

  const String& IP() const {
    ReadPendingLocalName();
    return ip_;
  }
  void SetIP(String ip) {
    localNamePending_ = false;
    ip_ = std::move(ip);
  }
  TIdPort Port() const {
    ReadPendingLocalName();
    return port_;
  }
  void SetPort(TIdPort port) {
    localNamePending_ = false;
    port_ = port;
  }
  const String& RemoteIP() const { return remoteIP_; }
  TIdPort RemotePort() const { return remotePort_; }
  TIdIPVersion IPVersion() const { return ipVersion_; }
  // Raises EIdCannotSetIPVersionWhenConnected while there is a socket
  // (unless the value does not change).
  void SetIPVersion(TIdIPVersion ipVersion);
  TIdPort ClientPortMin() const { return clientPortMin_; }
  void SetClientPortMin(TIdPort port) { clientPortMin_ = port; }
  TIdPort ClientPortMax() const { return clientPortMax_; }
  void SetClientPortMax(TIdPort port) { clientPortMax_ = port; }
  bool OverlappedIo() const { return overlappedIo_; }
  void SetOverlappedIo(bool value) { overlappedIo_ = value; }
  bool BroadcastEnabled() const { return broadcastEnabled_; }
  // Applies the broadcast option at once when there is a socket.
  void SetBroadcastEnabled(bool value);

 private:
  bool BindAttempt();
  bool BindFromRange();
  // The local name of an accepted socket, read the first time it is asked
  // for (the handle's user thread only).
  void ReadPendingLocalName() const;
  bool EnterUse();
  void LeaveUse();

  TIdPort clientPortMin_ = 0;
  TIdPort clientPortMax_ = 0;
  std::atomic<TIdStackSocketHandle> osSocket_{kInvalidSocket};
  std::atomic<bool> hasSocket_{false};
  std::atomic<bool> listening_{false};
  bool handed_ = false;
  // Threads inside a call on the descriptor (TUse).
  std::atomic<int> users_{0};
  // Filled on demand after an accept (ReadPendingLocalName).
  mutable String ip_;
  String remoteIP_;
  mutable TIdPort port_ = 0;
  mutable bool localNamePending_ = false;
  TIdPort remotePort_ = 0;
  // Made by the first wait (ReadWatch), under closeLock_.
  std::unique_ptr<TIdSocketList> readWatch_;
  bool overlappedIo_ = false;
  TIdIPVersion ipVersion_ = Id_IPv4;
  std::mutex closeLock_;
  bool broadcastEnabled_ = false;
  int lastAcceptError_ = 0;
};

// The server's bindings. Owns its handles.
class TIdSocketHandles {
 public:
  TIdSocketHandles() = default;
  TIdSocketHandles(const TIdSocketHandles&) = delete;
  TIdSocketHandles& operator=(const TIdSocketHandles&) = delete;

  // Appends a new handle with Port = DefaultPort and returns it.
  TIdSocketHandle& AddBinding();
  TIdSocketHandle& Items(int index) { return *items_.at(static_cast<size_t>(index)); }
  TIdSocketHandle& operator[](int index) { return Items(index); }
  int Count() const { return static_cast<int>(items_.size()); }
  // Frees every handle (closing its socket).
  void Clear() { items_.clear(); }
  // Replaces the items with copies of the other collection's (addresses,
  // ports and IP versions; no sockets).
  void Assign(const TIdSocketHandles& source);

  TIdPort DefaultPort() const { return defaultPort_; }
  void SetDefaultPort(TIdPort port) { defaultPort_ = port; }

 private:
  std::vector<std::unique_ptr<TIdSocketHandle>> items_;
  TIdPort defaultPort_ = 0;
};

}  // namespace hopgate
