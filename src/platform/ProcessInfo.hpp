#pragma once

// Facts about the running process that the service host asks for by their
// Windows names.

#include <cstdint>
#include <vector>

#include "platform/SysResult.hpp"
#include "platform/SysUtils.hpp"

namespace hopgate {

// The full path of the running executable (/proc/self/exe); empty when it
// cannot be read.
String GetModuleFileName();

// The command-line parameters after the program name.
std::vector<String> CommandLineParams(int argc, const char* const* argv);

// The file name of a path without its folder.
String ExtractFileName(const String& path);

// Raises the process's soft limit of open descriptors to its hard limit and
// returns the soft limit now in force (unchanged when it already was the hard
// limit). A server with a thread per connection is then bounded by memory, not
// by the usual 1024 descriptors. Fails with the errno of getrlimit/setrlimit;
// the limit is then as it was. Any thread.
TSysResult<uint64_t> RaiseOpenFileLimit();

// True when the process's standard error is a terminal: a person started it
// by hand and reads what it says there.
bool StandardErrorIsTerminal();

// The machine's physical memory in bytes; 0 when it cannot be told.
uint64_t PhysicalMemorySize();

// The value of an environment variable of the process; empty when it is not
// set (or empty).
String GetEnvironmentVariable(const char* name);

}  // namespace hopgate
