// Feeds arbitrary bytes to the date reader as the value of a date header.
// Nothing may overrun, overflow or raise, and a date the reader accepts must
// survive being written and read back (for the years where the written shape
// is unambiguous to the reader).

#include <time.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "http/IdGlobalProtocols.hpp"
#include "stack/IdGlobal.hpp"

namespace {

using namespace hopgate;

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "HttpDateFuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "XST-5:30", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const String text = BytesToText(data, size, weByte);

  const TDateTime local = HttpDateToLocal(text);
  Check(std::isfinite(local), "not a finite date");
  FormatHttpDate(local);

  String rest;
  const TDateTime parsed = ParseHttpDate(text, rest);
  Check(rest.size() <= text.size() + 1, "rest longer than the text");
  if (parsed > 0) {
    int year = 0;
    int month = 0;
    int day = 0;
    DecodeDate(parsed, year, month, day);
    // Two-digit years and the year 1900 read differently on purpose.
    if (year >= 100 && year != 1900) {
      String again;
      const TDateTime reread = ParseHttpDate(FormatHttpDate(parsed), again);
      Check(std::fabs(reread - parsed) < 1.0 / 86400000.0, "date did not survive a round trip");
    }
  }
  return 0;
}
