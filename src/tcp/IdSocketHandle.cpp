#include "tcp/IdSocketHandle.hpp"

#include <algorithm>

#include "stack/IdStackBSDBase.hpp"

namespace hopgate {

TIdSocketHandle::TUse::TUse(TIdSocketHandle& handle) : handle_(handle), valid_(handle.EnterUse()) {}

TIdSocketHandle::TUse::~TUse() {
  if (valid_) {
    handle_.LeaveUse();
  }
}

bool TIdSocketHandle::EnterUse() {
  // Paired with ShutSocket, which clears hasSocket_ before it reads users_:
  // with both sequentially consistent, either this thread sees the socket gone
  // or the closer sees this thread inside.
  users_.fetch_add(1);
  if (!hasSocket_.load()) {
    LeaveUse();
    return false;
  }
  return true;
}

void TIdSocketHandle::LeaveUse() {
  if (users_.fetch_sub(1) == 1) {
    users_.notify_all();
  }
}

TIdSocketHandle::TIdSocketHandle(TIdSocketHandles* collection) {
  ResetState(true);
  if (collection != nullptr) {
    port_ = collection->DefaultPort();
  }
}

TIdSocketHandle::~TIdSocketHandle() {
  ShutSocket();
}

void TIdSocketHandle::Assign(const TIdSocketHandle& source) {
  localNamePending_ = false;
  ip_ = source.IP();
  port_ = source.Port();
  remoteIP_ = source.remoteIP_;
  remotePort_ = source.remotePort_;
  ipVersion_ = source.ipVersion_;
}

void TIdSocketHandle::OpenSocket(int socketType, int protocol) {
  ShutSocket();
  handed_ = false;
  localNamePending_ = false;
  AdoptSocket(GStack().SockCreate(socketType, protocol, overlappedIo_, ipVersion_));
}

void TIdSocketHandle::ShutSocket() {
  if (!hasSocket_.load()) {
    return;
  }
  std::lock_guard lock(closeLock_);
  if (!hasSocket_.load()) {
    return;  // closed by another thread while this one waited for the lock
  }
  hasSocket_.store(false);
  const TIdStackSocketHandle socket = OsSocket();
  TIdStack& stack = GStack();
  if (listening_.exchange(false)) {
    // Never shut down (see the header); the server has made its acceptors
    // leave accept() before it closes the binding.
    for (int inside = users_.load(); inside != 0; inside = users_.load()) {
      users_.wait(inside);
    }
    if (auto* bsd = stack.BSDStack()) {
      bsd->SockClose(socket);
    } else {
      stack.SockDisconnect(socket);
    }
    AdoptSocket(kInvalidSocket);
    return;
  }
  if (users_.load() != 0) {
    // Another thread is blocked on the descriptor. Closing it would neither
    // wake that thread (Linux keeps a wait or receive going on a descriptor
    // closed elsewhere) nor be safe (the number could be reused under the
    // call), so shut both directions, which ends the call, and close once the
    // thread has left.
    if (auto* bsd = stack.BSDStack()) {
      bsd->SockShutdown(socket, kShutdownBoth);
    }
    for (int inside = users_.load(); inside != 0; inside = users_.load()) {
      users_.wait(inside);
    }
  }
  stack.SockDisconnect(socket);
  AdoptSocket(kInvalidSocket);
}

void TIdSocketHandle::BindLocal() {
  if (port_ != 0 || clientPortMin_ == 0 || clientPortMax_ == 0) {
    if (!BindAttempt()) {
      throw EIdCouldNotBindSocket();
    }
    return;
  }
  if (clientPortMin_ > clientPortMax_) {
    throw EIdInvalidPortRange(
        Format(u"Invalid Port Range (%d - %d)", clientPortMin_, clientPortMax_));
  }
  if (!BindFromRange()) {
    throw EIdCanNotBindPortInRange(
        Format(u"Can not bind in port range (%d - %d)", clientPortMin_, clientPortMax_));
  }
}

bool TIdSocketHandle::BindAttempt() {
  // Whatever the platform's reason (in use, access denied, address not
  // available), a failed bind is reported as one failure by the caller.
  try {
    GStack().SockBind(OsSocket(), ip_, port_, ipVersion_);
    ReadLocalName();
    return true;
  } catch (const Exception&) {
    return false;
  }
}

bool TIdSocketHandle::BindFromRange() {
  for (int port = clientPortMax_; port >= clientPortMin_; --port) {
    port_ = static_cast<TIdPort>(port);
    if (BindAttempt()) {
      return true;
    }
  }
  return false;
}

void TIdSocketHandle::ListenOn(int backlog) {
  GStack().SockListen(OsSocket(), backlog);
  listening_ = true;
}

void TIdSocketHandle::AdoptListeningSocket(TIdStackSocketHandle socket) {
  ShutSocket();
  TIdStack& stack = GStack();
  String ip;
  TIdPort port = 0;
  TIdIPVersion ipVersion = Id_IPv4;
  stack.SockLocalName(socket, ip, port, ipVersion);
  if (auto* bsd = stack.BSDStack()) {
    // The blocking mode belongs to the socket, not to this process's
    // descriptor: whoever held it before may have left it non-blocking.
    bsd->SockSetBlocking(socket, true);
  }
  localNamePending_ = false;
  ip_ = std::move(ip);
  port_ = port;
  ipVersion_ = ipVersion;
  handed_ = true;
  AdoptSocket(socket);
  listening_ = true;
}

bool TIdSocketHandle::AcceptFrom(TIdStackSocketHandle listeningSocket) {
  ResetState(true);
  TIdStack& stack = GStack();
  // The accept reports the peer's address: the same name the platform would
  // report when asked for it afterwards, without asking.
  const TIdStackSocketHandle socket =
      stack.SockAccept(listeningSocket, remoteIP_, remotePort_, ipVersion_);
  if (socket == kInvalidSocket) {
    // Read at once, on this thread, before another socket call replaces it.
    lastAcceptError_ = stack.LastSocketError();
    return false;
  }
  lastAcceptError_ = 0;
  AdoptSocket(socket);
  localNamePending_ = true;
  return true;
}

bool TIdSocketHandle::WaitReadable(int timeoutMs) {
  if (timeoutMs == -1) {
    timeoutMs = -2;
  }
  if (!HasSocket()) {
    throw EIdConnClosedGracefully();
  }
  return PollReadable(timeoutMs);
}

bool TIdSocketHandle::PollReadable(int timeoutMs) {
  // Asked for before the use begins: a closing thread holds closeLock_ while
  // it waits for the users to leave.
  TIdSocketList& watch = ReadWatch();
  TUse use(*this);
  if (!use.Valid()) {
    GStack().RaiseSocketErrorCode(kWSAENOTSOCK);
  }
  return watch.ListWaitReadable(timeoutMs);
}

TIdSocketList& TIdSocketHandle::ReadWatch() {
  // Made when first needed (most connections are served from what came with
  // them and never wait), under the lock that a closing thread holds while
  // it changes the watch. Never called inside a use (see PollReadable).
  std::lock_guard lock(closeLock_);
  if (!readWatch_) {
    readWatch_ = TIdSocketList::CreateSocketList();
    if (OsSocket() != kInvalidSocket) {
      readWatch_->ListAdd(OsSocket());
    }
  }
  return *readWatch_;
}

int TIdSocketHandle::SendBytes(const TBytes& bytes, int offset, int count) {
  TUse use(*this);
  if (!use.Valid()) {
    GStack().RaiseSocketErrorCode(kWSAENOTSOCK);
  }
  return GStack().SockSend(OsSocket(), bytes, count, offset);
}

int TIdSocketHandle::ReceiveBytes(TBytes& bytes) {
  TUse use(*this);
  if (!use.Valid()) {
    GStack().RaiseSocketErrorCode(kWSAENOTSOCK);
  }
  return GStack().SockReceive(OsSocket(), bytes);
}

int TIdSocketHandle::ReceiveBytes(uint8_t* data, int size) {
  TUse use(*this);
  TIdStack& stack = GStack();
  if (!use.Valid()) {
    stack.RaiseSocketErrorCode(kWSAENOTSOCK);
  }
  if (auto* bsd = stack.BSDStack(); bsd != nullptr && size > 0) {
    return stack.CheckSocketResult(bsd->SockRecvRaw(OsSocket(), data, size, 0));
  }
  TBytes bytes(static_cast<size_t>(std::max(size, 0)));
  const int count = stack.SockReceive(OsSocket(), bytes);
  std::copy_n(bytes.begin(), std::max(count, 0), data);
  return count;
}

int TIdSocketHandle::TryReceiveBytes(uint8_t* data, int size) {
  TUse use(*this);
  TIdStack& stack = GStack();
  if (!use.Valid()) {
    stack.RaiseSocketErrorCode(kWSAENOTSOCK);
  }
  auto* bsd = stack.BSDStack();
  if (bsd == nullptr || size <= 0) {
    return kCannotTry;
  }
  const int result = bsd->SockRecvRaw(OsSocket(), data, size, kMsgDontWait);
  if (result == kSocketError &&
      stack.CheckSocketResultExcept(result, {kWSAEWOULDBLOCK}) == kWSAEWOULDBLOCK) {
    return kNothingYet;
  }
  return result;
}

int TIdSocketHandle::TrySendBytes(const TBytes& bytes, int offset, int count) {
  TUse use(*this);
  TIdStack& stack = GStack();
  if (!use.Valid()) {
    stack.RaiseSocketErrorCode(kWSAENOTSOCK);
  }
  auto* bsd = stack.BSDStack();
  if (bsd == nullptr || count <= 0 || offset < 0 ||
      static_cast<size_t>(offset) + static_cast<size_t>(count) > bytes.size()) {
    return kCannotTry;
  }
  const int result = bsd->SockSendRaw(OsSocket(), bytes.data() + offset, count, kMsgDontWait);
  if (result == kSocketError &&
      stack.CheckSocketResultExcept(result, {kWSAEWOULDBLOCK}) == kWSAEWOULDBLOCK) {
    return kNothingYet;
  }
  return result;
}

void TIdSocketHandle::SetOption(int level, int optionName, int value) {
  GStack().SockSetIntOption(OsSocket(), level, optionName, value);
}

void TIdSocketHandle::ReadLocalName() {
  localNamePending_ = false;
  GStack().SockLocalName(OsSocket(), ip_, port_, ipVersion_);
}

void TIdSocketHandle::ReadPendingLocalName() const {
  if (!localNamePending_) {
    return;
  }
  localNamePending_ = false;
  // Held, so that a close on another thread cannot hand the descriptor's
  // number to another socket under the call.
  TUse use(const_cast<TIdSocketHandle&>(*this));
  if (!use.Valid()) {
    return;  // closed before anybody asked: the name is no longer there
  }
  TIdIPVersion ipVersion = ipVersion_;
  try {
    GStack().SockLocalName(OsSocket(), ip_, port_, ipVersion);
  } catch (const EIdSocketError&) {
    // A socket that the peer has reset may no longer have a name; the
    // fields then stay empty, as for a closed one.
  }
}

void TIdSocketHandle::ReadRemoteName() {
  GStack().SockPeerName(OsSocket(), remoteIP_, remotePort_, ipVersion_);
}

void TIdSocketHandle::ResetState(bool alsoLocal) {
  AdoptSocket(kInvalidSocket);
  if (alsoLocal) {
    localNamePending_ = false;
    ip_.clear();
    port_ = 0;
  }
  remoteIP_.clear();
  remotePort_ = 0;
  ipVersion_ = Id_IPv4;
}

void TIdSocketHandle::AdoptSocket(TIdStackSocketHandle socket) {
  const TIdStackSocketHandle old = OsSocket();
  if (readWatch_ && old != kInvalidSocket) {
    readWatch_->ListRemove(old);
  }
  osSocket_.store(socket, std::memory_order_relaxed);
  if (readWatch_ && socket != kInvalidSocket) {
    readWatch_->ListAdd(socket);
  }
  hasSocket_.store(socket != kInvalidSocket);
}

void TIdSocketHandle::SetIPVersion(TIdIPVersion ipVersion) {
  if (ipVersion == ipVersion_) {
    return;
  }
  if (HasSocket()) {
    throw EIdCannotSetIPVersionWhenConnected();
  }
  ipVersion_ = ipVersion;
}

void TIdSocketHandle::SetBroadcastEnabled(bool value) {
  if (value == broadcastEnabled_) {
    return;
  }
  broadcastEnabled_ = value;
  if (HasSocket()) {
    SetOption(kSolSocket, kSoBroadcast, value ? 1 : 0);
  }
}

TIdSocketHandle& TIdSocketHandles::AddBinding() {
  items_.push_back(std::make_unique<TIdSocketHandle>(this));
  return *items_.back();
}

void TIdSocketHandles::Assign(const TIdSocketHandles& source) {
  if (&source == this) {
    return;
  }
  items_.clear();
  for (const auto& item : source.items_) {
    items_.push_back(std::make_unique<TIdSocketHandle>(this));
    items_.back()->Assign(*item);
  }
}

}  // namespace hopgate
