/*
 * Runs a shell command to its end through popen, returning its exit status and standard output
 * lines, and single-quotes text so /bin/sh reads it as one word.
 */
#include "fakes/Command.hpp"

#include <sys/wait.h>

#include <cstdio>

namespace hopgate::testing {

TOutcome RunCommand(const std::string& command) {
  TOutcome outcome;
  // The subshell makes the stdin redirection cover the whole command, pipelines and lists
  // included.
  FILE* pipe = ::popen(("( " + command + " ) < /dev/null").c_str(), "r");
  if (pipe == nullptr) {
    return outcome;
  }
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
    }
    outcome.lines.push_back(line);
  }
  const int status = ::pclose(pipe);
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Ends the quote, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  return quoted + "'";
}

}  // namespace hopgate::testing
