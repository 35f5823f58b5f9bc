#pragma once

// The service's one request handler: every request it is given is sent to the
// host the client asked for, on the configured forward port.

#include <atomic>
#include <cstdint>

#include "http/IdHTTPRequestInfo.hpp"
#include "http/IdHTTPResponseInfo.hpp"
#include "platform/SysUtils.hpp"

namespace hopgate {

class TIdContext;

// The redirect target for a request's host value, with `forwardPort` as the
// port to name:
//  - an empty host value gives the empty target;
//  - a host value that ends in a port (its last ":" comes after any "]") loses
//    that port: the last ":" and what follows are cut;
//  - any other host value (no ":", or a bracketed IPv6 literal such as
//    "[2001:db8::5]") is kept whole;
// and the target is "HTTP://", that host, then ":" and the decimal forward
// port unless it is 80. Host text is neither validated nor escaped.
String RedirectTarget(StringView host, int32_t forwardPort);

// The requests sendredirect has answered since the process started, for the
// operator's status. Counted by every connection thread, read by the main
// thread.
extern std::atomic<uint64_t> RequestsAnswered;

// Called once, on the connection thread, for the next request answered after
// it was set (null: none): a status that stopped looking at RequestsAnswered
// while nothing was answered learns that it should look again, so that an
// idle service need not look every few seconds.
extern std::atomic<void (*)()> OnNextAnswer;

// The request handler: RelocateTo(RedirectTarget(Host, ForwardPort)) on the
// response record, which makes it a 302 whose Location is that target (none
// when the target is empty). Nothing else of the request is used; `AContext`
// may be null. Runs on connection threads, several at once; it reads
// ForwardPort, counts RequestsAnswered and writes only to `AResponseInfo`.
// Never raises: an exception inside is dropped, and the response goes out as
// the request loop made it.
void sendredirect(TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                  TIdHTTPResponseInfo& AResponseInfo);

}  // namespace hopgate
