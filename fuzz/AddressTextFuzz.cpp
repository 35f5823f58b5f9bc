// Feeds arbitrary bytes to the address text conversions of the socket stack.
// Nothing may overrun; IPv6 texts that parse come back canonical and parse to
// the same groups again; IPv4 conversion raises only its conversion and range
// errors, and succeeds exactly for the texts IsIPv4Text accepts.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "stack/IdGlobal.hpp"
#include "stack/IdStack.hpp"

namespace {

using namespace hopgate;

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "AddressTextFuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const String text = BytesToText(data, size, weByte);

  TIdIPv6Address groups;
  if (TryParseIPv6(text, groups)) {
    const String canonical = MakeCanonicalIPv6Address(text);
    TIdIPv6Address again;
    Check(TryParseIPv6(canonical, again), "canonical text does not parse");
    Check(again == groups, "canonical text parses to other groups");
    Check(MakeCanonicalIPv6Address(canonical) == canonical, "canonical text is not stable");
    const TBytes bytes = AddrTextToBytes(text, Id_IPv6);
    Check(bytes.size() == 16, "IPv6 address is not 16 bytes");
    Check(AddrBytesToText(bytes.data(), Id_IPv6) == canonical, "bytes and text disagree");
  } else {
    Check(MakeCanonicalIPv6Address(text).empty(), "unparsed text has a canonical form");
  }

  bool converted = false;
  try {
    const TBytes bytes = AddrTextToBytes(text, Id_IPv4);
    Check(bytes.size() == 4, "IPv4 address is not 4 bytes");
    converted = true;
  } catch (const EConvertError&) {
  } catch (const ERangeError&) {
  }
  Check(converted == IsIPv4Text(text), "IsIPv4Text and the conversion disagree");
  return 0;
}
