/*
 * Parses IPv4 and IPv6 address text into bytes and writes it back, turns socket error codes into
 * exceptions with a fixed text, and keeps one process-wide stack instance alive while a usage
 * count stays above 0. IncStackUsage creates the stack for the first user and DecStackUsage
 * destroys it after the last, both steps under one mutex. Calls in between change the count
 * atomically without the lock, and GlobalStack and GStack read the published pointer without
 * locking. The TIdStack raise helpers all end in RaiseSocketErrorCode, and socket lists are always
 * of the Linux list class.
 */
#include "stack/IdStack.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "stack/IdStackLinux.hpp"

namespace hopgate {

// --- Address text ------------------------------------------------------------------

namespace {

// A strict dotted quad (decimal digits only), as it may end an IPv6 text.
bool ParseEmbeddedIPv4(StringView text, uint16_t& high, uint16_t& low) {
  uint8_t parts[4];
  size_t position = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (position >= text.size() || text[position] != u'.') {
        return false;
      }
      ++position;
    }
    const size_t start = position;
    int value = 0;
    // At most three digits are read per part, so "1.2.3.1234" stops after "123" and then fails the
    // end check; leading zeros are accepted, so "010" reads as 10.
    while (position < text.size() && IsDecimalDigit(text[position]) && position - start < 3) {
      value = value * 10 + (text[position] - u'0');
      ++position;
    }
    // An empty part, or one above 255 such as "256", is refused.
    if (position == start || value > 255) {
      return false;
    }
    parts[i] = static_cast<uint8_t>(value);
  }
  if (position != text.size()) {
    return false;
  }
  high = static_cast<uint16_t>(parts[0] << 8 | parts[1]);
  low = static_cast<uint16_t>(parts[2] << 8 | parts[3]);
  return true;
}

// The groups of a colon-separated run without "::". `allowIPv4Tail` lets the
// last element be a dotted quad (two groups).
bool ParseGroups(StringView text, bool allowIPv4Tail, std::vector<uint16_t>& groups) {
  // An empty run adds no groups, which lets a text begin or end with "::".
  if (text.empty()) {
    return true;
  }
  size_t start = 0;
  for (;;) {
    const size_t colon = text.find(u':', start);
    const StringView part =
        text.substr(start, colon == StringView::npos ? StringView::npos : colon - start);
    const bool last = colon == StringView::npos;
    // Only the last element may be a dotted quad, and only when the caller allows it; a dot
    // anywhere else fails the hex digit check below.
    if (last && allowIPv4Tail && part.find(u'.') != StringView::npos) {
      uint16_t high;
      uint16_t low;
      if (!ParseEmbeddedIPv4(part, high, low)) {
        return false;
      }
      groups.push_back(high);
      groups.push_back(low);
      return true;
    }
    // Empty elements, as in ":1" or "1:", and elements of more than four digits fail, so each
    // value fits in 16 bits.
    if (part.empty() || part.size() > 4) {
      return false;
    }
    unsigned value = 0;
    for (char16_t c : part) {
      const int digit = HexDigitValue(c);
      if (digit < 0) {
        return false;
      }
      value = value * 16 + static_cast<unsigned>(digit);
    }
    groups.push_back(static_cast<uint16_t>(value));
    if (last) {
      return true;
    }
    start = colon + 1;
  }
}

}  // namespace

// Without "::", exactly eight groups must be given, a dotted tail counting as two. With it, the
// groups before go to the front, those after go to the back, and the gap between is zeros.
bool TryParseIPv6(StringView text, TIdIPv6Address& address) {
  std::vector<uint16_t> head;
  std::vector<uint16_t> tail;
  const size_t gap = text.find(u"::");
  if (gap == StringView::npos) {
    if (!ParseGroups(text, true, head) || head.size() != 8) {
      return false;
    }
    std::copy(head.begin(), head.end(), address.begin());
    return true;
  }
  const StringView before = text.substr(0, gap);
  const StringView after = text.substr(gap + 2);
  // A second "::" is refused: "1::2::3" fails here.
  if (after.find(u"::") != StringView::npos) {
    return false;
  }
  // At most seven explicit groups are allowed, since "::" stands for at least one zero group:
  // "1::2" gives 1,0,0,0,0,0,0,2 and "::" alone gives all zeros.
  if (!ParseGroups(before, false, head) || !ParseGroups(after, true, tail) ||
      head.size() + tail.size() > 7) {
    return false;
  }
  address.fill(0);
  std::copy(head.begin(), head.end(), address.begin());
  std::copy(tail.begin(), tail.end(), address.end() - static_cast<ptrdiff_t>(tail.size()));
  return true;
}

// Gives an empty string for text that does not parse, which ResolveHostText takes as the sign to
// resolve by name.
String MakeCanonicalIPv6Address(StringView text) {
  TIdIPv6Address groups;
  if (!TryParseIPv6(text, groups)) {
    return String();
  }
  // Groups become big-endian bytes so AddrBytesToText writes them out in full, without "::": "::1"
  // becomes "0:0:0:0:0:0:0:1".
  uint8_t bytes[16];
  for (int i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<uint8_t>(groups[i] & 0xFF);
  }
  return AddrBytesToText(bytes, Id_IPv6);
}

// Lenient, because each part goes through TrimmedToIntDef: spaces around a part and hex parts such
// as "$FF" (255) are accepted. "1.2.3" fails because the fourth part is empty, and "1.2.3.4.5"
// fails because the fourth part is "4.5".
bool IsIPv4Text(StringView text) {
  String rest(text);
  for (int i = 0; i < 4; ++i) {
    const String part = i < 3 ? CutToken(rest, u".") : rest;
    const int32_t value = TrimmedToIntDef(part, -1);
    if (value < 0 || value > 255) {
      return false;
    }
  }
  return true;
}

TBytes AddrTextToBytes(StringView text, TIdIPVersion ipVersion) {
  switch (ipVersion) {
    case Id_IPv4: {
      TBytes bytes(4);
      String rest(text);
      for (int i = 0; i < 4; ++i) {
        // The fourth part is whatever is left, so that "1.2.3.4.5" fails instead
        // of quietly becoming 1.2.3.4.
        const String part = i < 3 ? CutToken(rest, u".") : rest;
        // A part that is not an integer raises EConvertError from TrimmedToInt, and one outside
        // 0..255 raises ERangeError.
        const int32_t value = TrimmedToInt(part);
        if (value < 0 || value > 255) {
          throw ERangeError();
        }
        bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(value);
      }
      return bytes;
    }
    case Id_IPv6: {
      TIdIPv6Address groups;
      if (!TryParseIPv6(text, groups)) {
        throw EIdInvalidIPv6Address(FormatInvariant(u"%s is not a valid IPv6 address", text));
      }
      TBytes bytes(16);
      for (size_t i = 0; i < 8; ++i) {
        bytes[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
        bytes[2 * i + 1] = static_cast<uint8_t>(groups[i] & 0xFF);
      }
      return bytes;
    }
  }
  // Reached only for a value outside the enum.
  throw EIdIPVersionUnsupported();
}

String AddrBytesToText(const uint8_t* bytes, TIdIPVersion ipVersion) {
  // Written digit by digit: every accepted connection names its peer, and the
  // general formatter costs several allocations per call. The result is the
  // "%d" (IPv4) and "%X" (IPv6 groups) formatting, locale-free.
  // Put together on the stack, then made a string at once.
  char16_t text[39];
  // The buffer of 39 units fits the longest result, eight four-digit groups and seven colons; IPv4
  // needs at most 15.
  size_t length = 0;
  switch (ipVersion) {
    case Id_IPv4:
      for (int i = 0; i < 4; ++i) {
        if (i > 0) {
          text[length++] = u'.';
        }
        const unsigned value = bytes[i];
        // Digits are written without leading zeros: 7 gives "7", 42 gives "42", 255 gives "255".
        if (value >= 100) {
          text[length++] = static_cast<char16_t>(u'0' + value / 100);
        }
        if (value >= 10) {
          text[length++] = static_cast<char16_t>(u'0' + value / 10 % 10);
        }
        text[length++] = static_cast<char16_t>(u'0' + value % 10);
      }
      return String(text, length);
    case Id_IPv6:
      for (int i = 0; i < 8; ++i) {
        if (i > 0) {
          text[length++] = u':';
        }
        const unsigned group = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
        bool started = false;
        // Leading zero nibbles are skipped but the last nibble is always written, so 0x0000 gives
        // "0" and 0x0DB8 gives "DB8".
        for (int shift = 12; shift >= 0; shift -= 4) {
          const unsigned digit = (group >> shift) & 0xF;
          if (digit != 0 || started || shift == 0) {
            text[length++] = u"0123456789ABCDEF"[digit];
            started = true;
          }
        }
      }
      return String(text, length);
  }
  throw EIdIPVersionUnsupported();
}

// --- TIdStack --------------------------------------------------------------------

namespace {

// The texts of the codes 10004 .. 10066; empty where a code has none.
constexpr const char16_t* kSocketErrorTexts[] = {
    u"Interrupted system call.",  // 10004
    u"",
    u"",
    u"",
    u"",                  // 10005 - 10008
    u"Bad file number.",  // 10009
    u"",
    u"",
    u"",                // 10010 - 10012
    u"Access denied.",  // 10013
    u"Buffer fault.",   // 10014
    u"",
    u"",
    u"",
    u"",
    u"",
    u"",
    u"",                      // 10015 - 10021
    u"Invalid argument.",     // 10022
    u"",                      // 10023
    u"Too many open files.",  // 10024
    u"",
    u"",
    u"",
    u"",
    u"",
    u"",
    u"",
    u"",
    u"",
    u"",                                                  // 10025 - 10034
    u"Operation would block.",                            // 10035
    u"Operation now in progress.",                        // 10036
    u"Operation already in progress.",                    // 10037
    u"Socket operation on non-socket.",                   // 10038
    u"Destination address required.",                     // 10039
    u"Message too long.",                                 // 10040
    u"Protocol wrong type for socket.",                   // 10041
    u"Bad protocol option.",                              // 10042
    u"Protocol not supported.",                           // 10043
    u"Socket type not supported.",                        // 10044
    u"Operation not supported on socket.",                // 10045
    u"Protocol family not supported.",                    // 10046
    u"Address family not supported by protocol family.",  // 10047
    u"Address already in use.",                           // 10048
    u"Cannot assign requested address.",                  // 10049
    u"Network is down.",                                  // 10050
    u"Network is unreachable.",                           // 10051
    u"Net dropped connection or reset.",                  // 10052
    u"Software caused connection abort.",                 // 10053
    u"Connection reset by peer.",                         // 10054
    u"No buffer space available.",                        // 10055
    u"Socket is already connected.",                      // 10056
    u"Socket is not connected.",                          // 10057
    u"Cannot send or receive after socket is closed.",    // 10058
    u"Too many references, cannot splice.",               // 10059
    u"Connection timed out.",                             // 10060
    u"Connection refused.",                               // 10061
    u"Too many levels of symbolic links.",                // 10062
    u"File name too long.",                               // 10063
    u"Host is down.",                                     // 10064
    u"No route to host.",                                 // 10065
    u"Directory not empty",                               // 10066
};
// Index 0 of the table is code 10004; the static_assert ties the table's length to 10066, so an
// added or dropped entry fails the build.
constexpr int kFirstTextCode = 10004;
constexpr int kLastTextCode = kFirstTextCode + std::size(kSocketErrorTexts) - 1;
static_assert(kLastTextCode == 10066);

}  // namespace

// Swaps the bytes of each 16-bit group on its own; the order of the groups stays as it is.
TIdIPv6Address TIdStack::HostToNetIPv6(const TIdIPv6Address& address) {
  TIdIPv6Address result;
  for (size_t i = 0; i < result.size(); ++i) {
    result[i] = HostToNet16(address[i]);
  }
  return result;
}

TIdIPv6Address TIdStack::NetToHostIPv6(const TIdIPv6Address& address) {
  TIdIPv6Address result;
  for (size_t i = 0; i < result.size(); ++i) {
    result[i] = NetToHost16(address[i]);
  }
  return result;
}

// Codes outside 10004..10066, and codes with an empty entry, give only the number: 10054 gives
// "Socket Error # 10054\r\nConnection reset by peer.", while 10005 gives "Socket Error #
// 10005\r\n".
String TIdStack::SocketErrorText(int code) {
  const char16_t* text = code >= kFirstTextCode && code <= kLastTextCode
                             ? kSocketErrorTexts[code - kFirstTextCode]
                             : u"";
  return FormatInvariant(u"Socket Error # %d\r\n%s", code, text);
}

void TIdStack::RaiseSocketErrorCode(int code) {
  // kWSAENOTSOCK raises EIdNotASocket; every other code raises EIdSocketError, both with the same
  // text.
  if (code == kWSAENOTSOCK) {
    throw EIdNotASocket(code, SocketErrorText(code));
  }
  throw EIdSocketError(code, SocketErrorText(code));
}

// Ones'-complement sum of 16-bit words read in host order; an odd last byte is added by its own
// value.
uint16_t TIdStack::Checksum16(const TBytes& data) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) {
    uint16_t word;
    std::memcpy(&word, data.data() + i, sizeof(word));
    sum += word;
  }
  if (i < data.size()) {
    sum += data[i];
  }
  // Folds the carry twice: 0x1FFFF folds to 0x10000, adding the carry gives 0x10001, and its low
  // 16 bits 0x0001 are complemented to 0xFFFE.
  sum = (sum >> 16) + (sum & 0xFFFF);
  sum += sum >> 16;
  return static_cast<uint16_t>(~sum);
}

// Passes any result other than kSocketError through; on kSocketError it raises from the last error
// and does not return.
int TIdStack::CheckSocketResult(int result) {
  if (result == kSocketError) {
    RaiseFromLastError();
  }
  return result;
}

// For kSocketError it returns the error code itself when that code is in `tolerated`, so a caller
// tells a tolerated failure from a normal result by its value; any other code raises.
int TIdStack::CheckSocketResultExcept(int result, std::initializer_list<int> tolerated) {
  if (result != kSocketError) {
    return result;
  }
  const int code = LastSocketError();
  if (std::find(tolerated.begin(), tolerated.end(), code) != tolerated.end()) {
    return code;
  }
  // RaiseCode always throws.
  RaiseCode(code);
}

void TIdStack::RaiseFromLastError() {
  RaiseCode(LastSocketError());
}

void TIdStack::RaiseCode(int code) {
  RaiseSocketErrorCode(code);
  // Reached only through an override that forgot to raise: the caller must not
  // go on as if the call had worked.
  throw EIdSocketError(code, TIdStack::SocketErrorText(code));
}

void TIdStack::RaiseIPVersionUnsupported() {
  throw EIdIPVersionUnsupported();
}

// The peer's IP version is read into a local and dropped.
TIdStackSocketHandle TIdStack::Accept(TIdStackSocketHandle socket, String& ip, TIdPort& port) {
  TIdIPVersion ipVersion;
  return SockAccept(socket, ip, port, ipVersion);
}

String TIdStack::ResolveHostText(const String& host, TIdIPVersion ipVersion) {
  switch (ipVersion) {
    case Id_IPv4:
      if (TextEqualsCI(host, u"LOCALHOST")) {
        return u"127.0.0.1";
      }
      if (IsIPv4Text(host)) {
        return host;
      }
      return ResolveName(host, ipVersion);
    case Id_IPv6: {
      String canonical = MakeCanonicalIPv6Address(host);
      if (!canonical.empty()) {
        return canonical;
      }
      return ResolveName(host, ipVersion);
    }
  }
  // Reached only for a value outside the enum; it raises.
  RaiseIPVersionUnsupported();
}

bool TIdStack::IsValidIPv4MulticastGroup(StringView text) {
  if (!IsIPv4Text(text)) {
    return false;
  }
  String rest(text);
  const int32_t first = TrimmedToIntDef(CutToken(rest, u"."), -1);
  return first >= 224 && first <= 239;
}

bool TIdStack::IsValidIPv6MulticastGroup(StringView text) {
  // Compares against the canonical text, so the input's case and "::" shortening do not matter:
  // "ff02::1" becomes "FF02:0:0:0:0:0:0:1" and passes. Text that does not parse gives an empty
  // string and so false.
  return TextStartsWithCI(MakeCanonicalIPv6Address(text), u"FF");
}

// --- Life of the stack -----------------------------------------------------------

namespace {

// Guards the class and the creation and destruction of the stack, and every
// change of the count to or from 0. Constant-initialised and never destroyed
// in a way that matters, so it is usable from any static constructor or
// destructor.
std::mutex gStackLock;
// Every component and buffer registers, so several times per connection:
// while the count stays above 0 it changes without the lock (the stack exists
// then, and nobody can destroy it under a registered user), and only the first
// and the last user take the lock.
std::atomic<int> gStackUsageCount{0};
// The factory MakeStack calls; SetGlobalStackClass swaps it under the lock.
TIdStackClass gGlobalStackClass = &NewStackLinux;
// Owns the instance; gGlobalStack holds the same pointer, published for readers that take no lock.
std::unique_ptr<TIdStack> gGlobalStackOwner;
// The published instance, read without the lock by every socket call.
std::atomic<TIdStack*> gGlobalStack{nullptr};

// Called with gStackLock held and the count at 0. If the factory throws, neither pointer is set,
// and the release store lets a reader who acquires the pointer see the finished object.
void MakeStack() {
  if (gGlobalStackClass == nullptr) {
    throw EIdException(u"Stack Class is undefined.");
  }
  if (gGlobalStackOwner != nullptr) {
    throw EIdException(u"Stack already created.");
  }
  gGlobalStackOwner = gGlobalStackClass();
  gGlobalStack.store(gGlobalStackOwner.get(), std::memory_order_release);
}

}  // namespace

// The fast path only adds to a count already above 0. compare_exchange_weak reloads `count` on
// failure, so a count that dropped to 0 meanwhile leaves the loop for the locked path.
void IncStackUsage() {
  int count = gStackUsageCount.load(std::memory_order_relaxed);
  while (count > 0) {
    if (gStackUsageCount.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) {
      return;
    }
  }
  std::lock_guard lock(gStackLock);
  // Read again under the lock, because another first user may have created the stack while this
  // one waited.
  if (gStackUsageCount.load(std::memory_order_acquire) == 0) {
    // Counted only once the stack exists: a user who finds the count above 0
    // must find the stack too. A failed creation leaves the count at 0, so the
    // next user tries again.
    MakeStack();
    gStackUsageCount.store(1, std::memory_order_release);
    return;
  }
  // The count is above 0 here, so the stack already exists and only the count grows.
  gStackUsageCount.fetch_add(1, std::memory_order_acq_rel);
}

// Mirrors IncStackUsage: above 1 the count drops without the lock, and the step to 0 happens only
// under it.
void DecStackUsage() {
  int count = gStackUsageCount.load(std::memory_order_relaxed);
  while (count > 1) {
    if (gStackUsageCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
      return;
    }
  }
  std::lock_guard lock(gStackLock);
  // A count already at 0, after more decrements than increments, is left there rather than going
  // negative.
  if (gStackUsageCount.load(std::memory_order_acquire) == 0) {
    return;
  }
  // Another user may have joined since the count was read: only the one who
  // takes it to 0 destroys the stack, and joining from 0 waits for the lock.
  if (gStackUsageCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // The pointer is withdrawn before the instance is destroyed, so a GlobalStack call from then
    // on returns null rather than a freed object.
    gGlobalStack.store(nullptr, std::memory_order_release);
    gGlobalStackOwner.reset();
  }
}

// May return null; GStack raises instead.
TIdStack* GlobalStack() noexcept {
  return gGlobalStack.load(std::memory_order_acquire);
}

TIdStack& GStack() {
  TIdStack* stack = GlobalStack();
  if (stack == nullptr) {
    throw EIdException(u"Stack is not created.");
  }
  return *stack;
}

int StackUsageCount() {
  // A snapshot that other threads may change at once.
  return gStackUsageCount.load(std::memory_order_acquire);
}

// Returns the previous factory. A stack that already exists is not replaced; the new factory is
// used at the next creation from a count of 0.
TIdStackClass SetGlobalStackClass(TIdStackClass stackClass) {
  std::lock_guard lock(gStackLock);
  return std::exchange(gGlobalStackClass, stackClass);
}

// --- Socket lists ----------------------------------------------------------------

std::unique_ptr<TIdSocketList> TIdSocketList::CreateSocketList() {
  return std::make_unique<TIdSocketListLinux>();
}

// Lists of any class other than the Linux one make it return false instead of raising; null lists
// are passed on as null.
bool TIdSocketList::ListsSelect(TIdSocketList* readList, TIdSocketList* writeList,
                                TIdSocketList* exceptList, int timeoutMs) {
  auto* read = dynamic_cast<TIdSocketListLinux*>(readList);
  auto* write = dynamic_cast<TIdSocketListLinux*>(writeList);
  auto* except = dynamic_cast<TIdSocketListLinux*>(exceptList);
  if ((readList != nullptr && read == nullptr) || (writeList != nullptr && write == nullptr) ||
      (exceptList != nullptr && except == nullptr)) {
    return false;
  }
  return TIdSocketListLinux::ListsSelect(read, write, except, timeoutMs);
}

}  // namespace hopgate
