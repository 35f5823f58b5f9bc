#pragma once

// The HTTP server component that services create: the request loop of
// TIdCustomHTTPServer with its settings and events.

#include "http/IdCustomHTTPServer.hpp"

namespace hopgate {

// Created without an owner by whoever starts it; see TIdCustomHTTPServer for
// the settings, the events and their threads.
class TIdHTTPServer : public TIdCustomHTTPServer {
 public:
  TIdHTTPServer() = default;
  // Deactivates while this is still the object's own class, so that no
  // connection thread can call into it while it is being taken apart.
  ~TIdHTTPServer() override;
};

}  // namespace hopgate
