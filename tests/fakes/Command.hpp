#pragma once

// Running a shell command to its end from a test, as an administrator or a
// service manager would run a program.

#include <string>
#include <vector>

namespace hopgate::testing {

// The result of a command run to its end.
struct TOutcome {
  int exitCode = -1;  // -1 when it did not exit normally
  std::vector<std::string> lines;
};

// Runs `command` with /bin/sh, stdin from /dev/null, and collects its standard
// output (append 2>&1 to get the errors too).
TOutcome RunCommand(const std::string& command);

// Quotes a text for /bin/sh.
std::string ShellQuote(const std::string& text);

}  // namespace hopgate::testing
