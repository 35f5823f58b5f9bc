#pragma once

// The exception base of the network library and the failures every layer of it
// shares. Each failure kind is its own class with its fixed message.

#include "platform/SysUtils.hpp"

namespace hopgate {

// Base of every exception raised by the socket stack, the TCP engine and the
// HTTP server. It carries only its message.
HOPGATE_EXCEPTION(EIdException, Exception);

// An exception that ends what it interrupts without being reported anywhere.
HOPGATE_EXCEPTION(EIdSilentException, EIdException);

// The peer closed its side of the connection and no buffered input is left.
HOPGATE_FIXED_MESSAGE_EXCEPTION(EIdConnClosedGracefully, EIdSilentException,
                                u"Connection Closed Gracefully.");

}  // namespace hopgate
