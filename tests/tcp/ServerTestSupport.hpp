#pragma once

// What the tests of a TCP server share: the OS threads of this process
// counted from /proc, and a server bound to the loopback address.

#include <unistd.h>

#include <string>
#include <thread>

#include "fakes/ProcEntries.hpp"
#include "fakes/Signal.hpp"
#include "platform/Thread.hpp"
#include "tcp/IdCustomTCPServer.hpp"

namespace hopgate::test {

// The OS threads of this process now.
inline int TaskCount() {
  return testing::CountProcEntries("/proc/self/task");
}

// The thread count a test starts from, once the threads of earlier tests are
// released.
inline int BaselineTaskCount() {
  // The first thread a process makes may bring a helper of the runtime
  // with it (the thread sanitizer's); count from after that. A joined thread
  // can still be listed for a moment (the kernel wakes the joiner before it
  // takes the thread out of /proc), so the count waits until it is gone:
  // counted, it would make a baseline that no later count comes back to.
  pid_t joined = 0;
  std::thread([&] { joined = gettid(); }).join();
  const std::string entry = "/proc/self/task/" + std::to_string(joined);
  (void)WaitUntil([&] { return access(entry.c_str(), F_OK) != 0; });
  ReleaseParkedThreads();
  return TaskCount();
}

// Every OS thread the test started is gone once the parked ones are released.
inline bool BackToTaskCount(int baseline) {
  return WaitUntil([&] {
    ReleaseParkedThreads();
    return TaskCount() == baseline;
  });
}

// Gives the server one IPv4 loopback binding with a port the platform chooses.
inline void BindLoopback(TIdCustomTCPServer& server) {
  TIdSocketHandle& binding = server.Bindings().AddBinding();
  binding.SetIP(u"127.0.0.1");
  binding.SetPort(0);
}

}  // namespace hopgate::test
