#pragma once

// Helpers shared by the socket tests: waiting on a condition with a generous
// bound (never a fixed sleep), and telling when another thread is blocked in
// the kernel.

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "fakes/Signal.hpp"

namespace hopgate::testing {

// Generous, so that a loaded machine never fails a test that works.
inline constexpr std::chrono::seconds kGenerousBound{30};

using ::hopgate::WaitUntil;

inline pid_t CurrentThreadId() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Whether the thread sleeps in the kernel (state S), read from /proc.
inline bool ThreadIsBlocked(pid_t threadId) {
  std::ifstream file("/proc/self/task/" + std::to_string(threadId) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The state follows the parenthesised command name, which may hold blanks.
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

}  // namespace hopgate::testing
