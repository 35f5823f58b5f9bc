/*
 * Sends each I/O primitive of the base handler to the owned socket handle. IsConnected first pulls
 * in pending input without waiting, so bytes that are already buffered keep a closed connection
 * counted as connected.
 */
#include "tcp/IdIOHandlerStack.hpp"

namespace hopgate {

bool TIdIOHandlerStack::IsConnected() {
  FillFromSocket(false, 0, false);
  return (SourceAvailable() && TIdIOHandlerSocket::IsConnected()) || !InputEmpty();
}

bool TIdIOHandlerStack::WaitForData(int32_t timeout) {
  // With no handle, no data can ever arrive, so this is reported as a graceful close rather than
  // as a timeout.
  if (SocketHandle() == nullptr) {
    throw EIdConnClosedGracefully();
  }
  return SocketHandle()->WaitReadable(timeout);
}

int32_t TIdIOHandlerStack::ReceiveInto(uint8_t* data, int32_t size) {
  return SocketHandle()->ReceiveBytes(data, size);
}

int32_t TIdIOHandlerStack::TryReceiveInto(uint8_t* data, int32_t size) {
  return SocketHandle()->TryReceiveBytes(data, size);
}

int32_t TIdIOHandlerStack::SendFrom(const TBytes& bytes, int32_t offset, int32_t count) {
  return SocketHandle()->SendBytes(bytes, offset, count);
}

int32_t TIdIOHandlerStack::TrySendFrom(const TBytes& bytes, int32_t offset, int32_t count) {
  return SocketHandle()->TrySendBytes(bytes, offset, count);
}

}  // namespace hopgate
