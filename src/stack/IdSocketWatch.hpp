#pragma once

// A set of sockets that one thread watches for input, however many there
// are: the kernel keeps the set (epoll), so a wait costs the same for ten
// sockets as for ten thousand, and a socket in the set costs no thread.

#include <cstdint>

#include "stack/IdStack.hpp"

namespace hopgate {

// Each socket carries a tag of the caller's, which a wait hands back when the
// socket has input, its peer has closed or reset, or it has failed. Sockets
// are watched level-triggered: one that still has input is reported by the
// next wait again.
//
// Threads: one thread waits; any thread may add and remove sockets and wake
// the waiter. The set does not own the sockets. Failures raise the stack's
// socket error (EIdSocketError) with the platform's code.
class TIdSocketWatch {
 public:
  static constexpr int kNoLimit = -1;

  // Raises when the kernel gives no set (out of descriptors or memory).
  TIdSocketWatch();
  ~TIdSocketWatch();
  TIdSocketWatch(const TIdSocketWatch&) = delete;
  TIdSocketWatch& operator=(const TIdSocketWatch&) = delete;

  // Watches the socket; raises when it cannot (the socket is then not in the
  // set). The tag must not be null.
  void Add(TIdStackSocketHandle socket, void* tag);
  // Stops watching it. A socket that is not in the set (or was closed, which
  // takes it out) is no error: nothing is reported for it afterwards, except
  // what a wait already in progress may have taken.
  void Remove(TIdStackSocketHandle socket);

  // Waits up to timeoutMs (kNoLimit: without limit) until a socket has
  // something to report or Wake() is called, and fills `tags` with the tags of
  // up to `capacity` such sockets. Returns their count: 0 when the time ran
  // out, a signal interrupted the wait, or it was woken.
  int Wait(void** tags, int capacity, int timeoutMs);
  // Ends the current wait, or the next one when none is in progress.
  void Wake();

 private:
  int set_;
  int waker_;
};

}  // namespace hopgate
