#pragma once

// Facts about the running process that the service host asks for by their
// Windows names.

#include <vector>

#include "platform/SysUtils.hpp"

namespace hopgate {

// The full path of the running executable (/proc/self/exe); empty when it
// cannot be read.
String GetModuleFileName();

// The command-line parameters after the program name.
std::vector<String> CommandLineParams(int argc, const char* const* argv);

// The file name of a path without its folder.
String ExtractFileName(const String& path);

}  // namespace hopgate
