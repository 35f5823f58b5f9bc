// Feeds arbitrary bytes to the request-target tools as the request loop uses
// them: ParseUri, PercentDecode of the path parts and of the whole text, and
// SplitParams. Nothing may overrun or raise, and decoding never lengthens a
// text (every escape stands for at most one character).

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "http/IdHTTPRequestInfo.hpp"
#include "http/IdURI.hpp"
#include "stack/IdGlobal.hpp"

namespace {

using namespace hopgate;

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "UriFuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const String text = BytesToText(data, size, weByte);

  TIdURI uri(text);
  const String documentPath =
      TIdURI::PercentDecode(uri.DirPart) + TIdURI::PercentDecode(uri.NamePart);
  Check(documentPath.size() <= uri.DirPart.size() + uri.NamePart.size(), "decoding grew a path");
  Check(uri.UriText.size() == text.size(), "target text changed length");
  for (const String* part : {&uri.Scheme, &uri.HostName, &uri.PortText, &uri.DirPart, &uri.NamePart,
                             &uri.ParamPart, &uri.Fragment, &uri.UserPart, &uri.PasswordPart}) {
    Check(part->size() <= text.size() + 1, "a part longer than the target");
  }
  Check(TIdURI::PercentDecode(text).size() <= text.size(), "decoding grew the text");

  TIdHTTPRequestInfo request;
  request.SplitParams(text);
  size_t total = 0;
  for (const String& param : request.ParamList.Items()) {
    total += param.size() + 1;
  }
  Check(total <= text.size() + 1, "parameters longer than their text");
  return 0;
}
