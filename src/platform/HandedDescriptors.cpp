#include "platform/HandedDescriptors.hpp"

#include <fcntl.h>

#include <cstdlib>
#include <optional>
#include <string_view>

namespace hopgate {

namespace {

// The manager hands descriptors over from this number on.
constexpr int kFirstHandedDescriptor = 3;
// Far more than any unit keeps; a larger count is a broken environment, and
// walking it would touch descriptors that were never handed over.
constexpr unsigned long kMostHandedDescriptors = 4096;

std::optional<std::string> TakeVariable(const char* name) {
  const char* value = std::getenv(name);
  std::optional<std::string> taken;
  if (value != nullptr) {
    taken = std::string(value);
  }
  ::unsetenv(name);
  return taken;
}

// A decimal number of digits only (no sign, no blanks), or none; a number too
// large for the type is none as well.
std::optional<unsigned long> DecimalNumber(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const unsigned long digit = static_cast<unsigned long>(c - '0');
    if (value > (static_cast<unsigned long>(-1) - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::string> SplitNames(const std::string& joined) {
  std::vector<std::string> names;
  size_t start = 0;
  for (;;) {
    const size_t colon = joined.find(':', start);
    names.push_back(joined.substr(start, colon - start));
    if (colon == std::string::npos) {
      return names;
    }
    start = colon + 1;
  }
}

std::string Counted(unsigned long count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

void AddProblem(std::string& problems, const std::string& problem) {
  if (!problems.empty()) {
    problems += "; ";
  }
  problems += problem;
}

}  // namespace

THandedDescriptors TakeHandedDescriptors(pid_t self) {
  // All four go before anything is judged, so that no early return leaves
  // one behind.
  const std::optional<std::string> pid = TakeVariable("LISTEN_PID");
  const std::optional<std::string> count = TakeVariable("LISTEN_FDS");
  const std::optional<std::string> names = TakeVariable("LISTEN_FDNAMES");
  TakeVariable("LISTEN_PIDFDID");

  THandedDescriptors handed;
  const std::optional<unsigned long> pidNumber = pid ? DecimalNumber(*pid) : std::nullopt;
  if (!pidNumber || *pidNumber != static_cast<unsigned long>(self)) {
    // Inherited from a parent that was started with them: the numbers are
    // that process's, and here they may be anything.
    if (count) {
      handed.Problem = pid ? "LISTEN_FDS is meant for process " + *pid + ", not this one (" +
                                 std::to_string(self) + ")"
                           : "LISTEN_FDS is set without LISTEN_PID";
    }
    return handed;
  }
  if (!count) {
    return handed;
  }
  const std::optional<unsigned long> n = DecimalNumber(*count);
  if (!n) {
    handed.Problem = "LISTEN_FDS=" + *count + " is not a number";
    return handed;
  }
  if (*n == 0 || *n > kMostHandedDescriptors) {
    handed.Problem = "LISTEN_FDS=" + *count + " is not a count from 1 to " +
                     std::to_string(kMostHandedDescriptors);
    return handed;
  }

  std::vector<std::string> fdNames;
  if (names) {
    fdNames = SplitNames(*names);
    if (fdNames.size() != *n) {
      AddProblem(handed.Problem, "LISTEN_FDNAMES=" + *names + " gives " +
                                     Counted(fdNames.size(), "name") + " for " +
                                     Counted(*n, "descriptor"));
      fdNames.clear();
    }
  }
  for (unsigned long i = 0; i < *n; ++i) {
    const int fd = kFirstHandedDescriptor + static_cast<int>(i);
    std::string name = i < fdNames.size() && !fdNames[i].empty() ? fdNames[i] : "unknown";
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) {
      AddProblem(handed.Problem,
                 "descriptor " + std::to_string(fd) + " (" + name + ") is not open");
      continue;
    }
    // Handed over without close-on-exec: a child would keep a listening
    // socket open after this process is gone.
    if ((flags & FD_CLOEXEC) == 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
      AddProblem(handed.Problem,
                 "descriptor " + std::to_string(fd) + " (" + name + ") stays open across exec");
    }
    handed.Descriptors.push_back(THandedDescriptor{fd, std::move(name)});
  }
  return handed;
}

}  // namespace hopgate
