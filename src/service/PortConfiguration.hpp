#pragma once

// The service's two settings, both ports, kept in the section "Settings" of its
// configuration file: "forwardport", the port every redirect target names, and
// "defaultport", the port the HTTP server listens on.

#include <atomic>
#include <cstdint>

#include "platform/Profile.hpp"
#include "platform/SysUtils.hpp"

namespace hopgate {

// The port every redirect target names: 0 at process start, then what the
// last loading stored. Written only by LoadPortConfiguration (on the thread
// that makes the start attempt) and read by every connection thread while it
// answers a request, so it is atomic.
extern std::atomic<int32_t> ForwardPort;

// What a missing, zero or unreadable value stands for, and what is written
// back in its place.
inline constexpr int32_t kDefaultForwardPort = 80;
inline constexpr int32_t kDefaultListenPort = 1000;

// Reads both ports from the file `fileName` through one TIniFile over
// `profile`, released before returning, in this order:
//  1. forwardport, stored at once in ForwardPort;
//  2. if it read as 0 (missing, zero, or not a number): ForwardPort := 80,
//     then "forwardport=80" is written to the file;
//  3. defaultport;
//  4. if it read as 0: "defaultport=1000" is written to the file.
// Returns the listening port: the value read, or 1000. Neither value is
// range-checked; the caller keeps the low 16 bits of the listening port.
// A file whose two keys hold non-zero numbers is only read, never written.
// Raises EIniFileException ("Unable to write to %s") when a default cannot be
// written back; the loading ends at that step, so when forwardport's write
// fails, ForwardPort already holds 80 and defaultport is not read.
// Runs on the caller's thread; one loading at a time.
int32_t LoadPortConfiguration(const String& fileName, IProfile& profile = RealProfile());

// Both ports as a reload reads them.
struct TPortSettings {
  int32_t forwardPort = kDefaultForwardPort;
  int32_t listenPort = kDefaultListenPort;
};

// Reads both ports as LoadPortConfiguration does, defaults written back in
// the same order, but leaves ForwardPort alone: a reload applies the forward
// port only once the rest of it has worked. Raises EIniFileException as
// LoadPortConfiguration does.
TPortSettings ReadPortConfiguration(const String& fileName, IProfile& profile = RealProfile());

}  // namespace hopgate
