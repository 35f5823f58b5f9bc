#pragma once

// The command line as people use it: --help and --version, which answer on
// standard output and touch nothing, and the words hopgate says on standard
// error when someone starts it by hand or mistypes a switch. The service's
// own switches (-install, -uninstall, -silent) are the service application's.

#include <vector>

#include "platform/SysUtils.hpp"

namespace hopgate {

enum class TPersonRequest { kNone, kHelp, kVersion };

// kHelp for --help, -help, /help, -h, -? or /?; kVersion for --version,
// -version or /version (letter case ignored); the first such parameter
// decides. kNone otherwise.
TPersonRequest PersonRequest(const std::vector<String>& params);

// What --help prints: how to call it, what each switch does, where the
// configuration is, and the manual page's name. Ends with a line break.
String UsageText();
// What --version prints: "hopgate " and the version, and a line break.
String VersionText();

// The parameters that are neither a service switch nor a request of a person:
// what the service ignores, most likely a mistyped switch.
std::vector<String> UnknownParams(const std::vector<String>& params);

// True when a parameter is -install or -uninstall (either switch character,
// any letter case).
bool AsksToInstallOrRemove(const std::vector<String>& params);

// The note for someone who started the service by hand, without a service
// manager: how it is meant to be run. Ends with a line break.
String ByHandText();

}  // namespace hopgate
