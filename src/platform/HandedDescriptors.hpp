#pragma once

// The descriptors the service manager hands a process at its start: those the
// service kept in the manager's store before a restart (and those of socket
// units). The manager passes them as descriptors 3, 4, ... and describes them
// in the environment:
//   LISTEN_PID      the process they are meant for
//   LISTEN_FDS      how many there are
//   LISTEN_FDNAMES  their names, joined by ':' (may be absent)
//   LISTEN_PIDFDID  the receiving process once more, on newer managers
// The platform layer only takes them over; what a descriptor is and whether
// the service can use it is the socket stack's question.

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace hopgate {

struct THandedDescriptor {
  int Fd = -1;
  // The name it was stored under; "unknown" when the manager gave none.
  std::string Name;
};

struct THandedDescriptors {
  // Open, close-on-exec, owned by the caller from now on, in the manager's
  // order.
  std::vector<THandedDescriptor> Descriptors;
  // What was wrong with the hand-over, for a journal line; empty when
  // nothing was. Several findings are joined by "; ".
  std::string Problem;
};

// Takes over the descriptors the manager handed to process `self` and removes
// the four variables from the environment, whatever they held, so that no
// process started later inherits them and takes them for its own.
//  - LISTEN_PID absent or another process: the descriptors are not this
//    process's; none is touched or returned. Problem says so only when
//    LISTEN_FDS was set ("LISTEN_FDS is meant for process N").
//  - LISTEN_FDS not a decimal number from 1 to 4096: none is returned and
//    Problem says why ("LISTEN_FDS=abc is not a number").
//  - Otherwise each of 3 .. 3+LISTEN_FDS-1 that is open is made close-on-exec
//    and returned with its name; a number that is not open is skipped and
//    named in Problem. Names are "unknown" when LISTEN_FDNAMES is absent,
//    when its count differs from LISTEN_FDS (Problem says so), or for an
//    empty name.
// Changes the environment: call it on the main thread before any other thread
// starts (nothing may read the environment meanwhile). Never throws.
THandedDescriptors TakeHandedDescriptors(pid_t self = ::getpid());

}  // namespace hopgate
