#pragma once

// The I/O handler of every accepted connection: the socket-level primitives
// through the socket stack.

#include "tcp/IdIOHandlerSocket.hpp"

namespace hopgate {

class TIdIOHandlerStack : public TIdIOHandlerSocket {
 public:
  TIdIOHandlerStack() = default;

  // Picks up pending input or a closure without waiting, then: a socket and
  // the base test, or unread input. A connection whose peer has closed still
  // counts while unread bytes remain. A failed receive raises its socket
  // error.
  bool IsConnected() override;

 protected:
  bool WaitForData(int32_t timeout) override;
  int32_t ReceiveInto(uint8_t* data, int32_t size) override;
  int32_t TryReceiveInto(uint8_t* data, int32_t size) override;
  int32_t SendFrom(const TBytes& bytes, int32_t offset, int32_t count) override;
  int32_t TrySendFrom(const TBytes& bytes, int32_t offset, int32_t count) override;
};

}  // namespace hopgate
