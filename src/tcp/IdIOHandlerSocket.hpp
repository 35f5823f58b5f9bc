#pragma once

// The I/O handler that owns a socket handle.

#include <memory>

#include "tcp/IdIOHandler.hpp"
#include "tcp/IdSocketHandle.hpp"

namespace hopgate {

// Adds the socket handle (created by the first PrepareHandler, owned and
// freed by the handler) and the client-side settings, which matter only for a
// handler that connects out (never done here: accepted sockets keep the
// platform's defaults).
class TIdIOHandlerSocket : public TIdIOHandler {
 public:
  TIdIOHandlerSocket() = default;
  // Shuts the handler (closing the socket).
  ~TIdIOHandlerSocket() override;

  // Opens the handler with a fresh, socketless handle (or resets the one it
  // has), ready for an accept.
  void PrepareHandler() override;
  // Closes the socket, then marks the handler shut and drops buffered output.
  void ShutHandler() override;
  TIdIOHandlerSocket* AsSocketHandler() final { return this; }

  // The handle; null before the first PrepareHandler.
  TIdSocketHandle* SocketHandle() const { return socketHandle_.get(); }

  // Called after an accept has filled the socket handle; does nothing here.
  virtual void AfterAccept() {}

  const String& BoundIP() const { return boundIP_; }
  void SetBoundIP(String value) { boundIP_ = std::move(value); }
  TIdPort BoundPort() const { return boundPort_; }
  void SetBoundPort(TIdPort value) { boundPort_ = value; }
  TIdPort DefaultPort() const { return defaultPort_; }
  void SetDefaultPort(TIdPort value) { defaultPort_ = value; }
  TIdIPVersion IPVersion() const { return ipVersion_; }
  void SetIPVersion(TIdIPVersion value) { ipVersion_ = value; }
  bool UseNagle() const { return useNagle_; }
  void SetUseNagle(bool value) { useNagle_ = value; }

 protected:
  bool SourceAvailable() const override {
    return socketHandle_ != nullptr && socketHandle_->HasSocket();
  }

 private:
  std::unique_ptr<TIdSocketHandle> socketHandle_;
  String boundIP_;
  TIdPort boundPort_ = 0;
  TIdPort defaultPort_ = 0;
  TIdIPVersion ipVersion_ = Id_IPv4;
  bool useNagle_ = true;
};

}  // namespace hopgate
