#include "http/IdHTTPResponseInfo.hpp"

namespace hopgate {

TIdHTTPResponseInfo::TIdHTTPResponseInfo() { SetStatus(200); }

void TIdHTTPResponseInfo::SetStatus(int32_t code) {
  StatusCode = code;
  switch (code) {
    case 200:
      ReasonText = u"OK";
      break;
    case 302:
      ReasonText = u"Moved Temporarily";
      break;
    default:
      ReasonText = u"Unknown Response Code";
      break;
  }
}

void TIdHTTPResponseInfo::RelocateTo(const String& target) {
  SetStatus(302);
  Location = target;
}

}  // namespace hopgate
