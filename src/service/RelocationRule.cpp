#include "service/RelocationRule.hpp"

#include "service/PortConfiguration.hpp"

namespace hopgate {

constinit std::atomic<uint64_t> RequestsAnswered{0};
constinit std::atomic<void (*)()> OnNextAnswer{nullptr};

String RedirectTarget(StringView host, int32_t forwardPort) {
  if (host.empty()) {
    return String();
  }
  // Only a port may be cut. A host value without one stays whole: cutting at
  // its last colon would turn "192.0.2.10" into a bare name that browsers
  // resolve as a relative path (and follow in a loop), and would maim a
  // bracketed IPv6 literal.
  const size_t colon = host.rfind(u':');
  const size_t bracket = host.rfind(u']');
  const bool hasPort =
      colon != StringView::npos && (bracket == StringView::npos || colon > bracket);
  const StringView name = hasPort ? host.substr(0, colon) : host;

  constexpr StringView kScheme = u"HTTP://";
  String target;
  // ":" and at most five digits of a port.
  target.reserve(kScheme.size() + name.size() + 6);
  target += kScheme;
  target += name;
  if (forwardPort != kDefaultForwardPort) {
    target += u':';
    target += IntToStr(forwardPort);
  }
  return target;
}

void sendredirect(TIdContext* /*AContext*/, TIdHTTPRequestInfo& ARequestInfo,
                  TIdHTTPResponseInfo& AResponseInfo) {
  // The service answers every request the same way and has nowhere to report
  // to: whatever goes wrong here is dropped, and the request loop sends the
  // response as it was.
  try {
    AResponseInfo.RelocateTo(RedirectTarget(ARequestInfo.Host, ForwardPort.load()));
    // Only a count: no other memory is handed over through it.
    RequestsAnswered.fetch_add(1, std::memory_order_relaxed);
    // A load on every request, the hook's call only on the first after a
    // quiet spell.
    if (OnNextAnswer.load(std::memory_order_relaxed) != nullptr) {
      if (void (*hook)() = OnNextAnswer.exchange(nullptr)) {
        hook();
      }
    }
  } catch (...) {
  }
}

}  // namespace hopgate
