#pragma once

// The response record through which a request handler describes its answer.

#include <cstdint>

#include "platform/SysUtils.hpp"

namespace hopgate {

// One HTTP response. Belongs to one connection thread. A fresh record has
// StatusCode 200, ReasonText "OK" and an empty Location.
class TIdHTTPResponseInfo {
 public:
  TIdHTTPResponseInfo();
  TIdHTTPResponseInfo(const TIdHTTPResponseInfo&) = delete;
  TIdHTTPResponseInfo& operator=(const TIdHTTPResponseInfo&) = delete;
  virtual ~TIdHTTPResponseInfo() = default;

  // Stores the code and the reason text of the status table.
  void SetStatus(int32_t code);
  // Status 302 with Location := target, unchanged (no check, no escaping). An
  // empty target leaves no Location line in the answer.
  void RelocateTo(const String& target);

  int32_t StatusCode = 200;
  String ReasonText;
  String Location;
};

}  // namespace hopgate
