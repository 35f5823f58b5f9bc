#pragma once

// The request record handed to a request handler.

#include "platform/SysUtils.hpp"

namespace hopgate {

// What the request loop learned about one request. Belongs to one connection
// thread; the handler reads it and never keeps it.
class TIdHTTPRequestInfo {
 public:
  TIdHTTPRequestInfo() = default;
  TIdHTTPRequestInfo(const TIdHTTPRequestInfo&) = delete;
  TIdHTTPRequestInfo& operator=(const TIdHTTPRequestInfo&) = delete;
  virtual ~TIdHTTPRequestInfo() = default;

  // The request's host value with any port exactly as the client sent it
  // ("192.0.2.10:1000"); empty when the request named none.
  String Host;
};

}  // namespace hopgate
