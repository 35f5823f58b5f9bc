/*
 * Classifies the command-line parameters and supplies the texts printed for them. PersonRequest
 * picks out a help or version request, UnknownParams lists whatever is neither such a request nor
 * a service switch, and AsksToInstallOrRemove tells whether -install or -uninstall is present. The
 * help and version forms are matched as whole strings through SameText. The service switches go
 * through IsSwitchParam instead.
 */
#include "service/CommandLine.hpp"

#include "svchost/ServiceApplication.hpp"

namespace hopgate {

namespace {

// Stops at the first name that matches; an empty list yields false.
bool IsOneOf(const String& param, std::initializer_list<const char16_t*> names) {
  for (const char16_t* name : names) {
    if (SameText(param, name)) {
      return true;
    }
  }
  return false;
}

bool IsHelp(const String& param) {
  return IsOneOf(param, {u"--help", u"-help", u"/help", u"-h", u"-?", u"/?"});
}

bool IsVersion(const String& param) {
  return IsOneOf(param, {u"--version", u"-version", u"/version"});
}

bool IsServiceSwitch(const String& param) {
  return IsSwitchParam(param, u"install") || IsSwitchParam(param, u"uninstall") ||
         IsSwitchParam(param, u"silent");
}

}  // namespace

// Scans in the order given and returns on the first help or version parameter, so {"--version",
// "-h"} gives kVersion; an empty list gives kNone.
TPersonRequest PersonRequest(const std::vector<String>& params) {
  for (const String& param : params) {
    if (IsHelp(param)) {
      return TPersonRequest::kHelp;
    }
    if (IsVersion(param)) {
      return TPersonRequest::kVersion;
    }
  }
  return TPersonRequest::kNone;
}

String UsageText() {
  return u"Usage: hopgate [-install | -uninstall] [-silent]\n"
         u"       hopgate --help | --version\n"
         u"\n"
         u"hopgate answers every HTTP request on one port with a redirect to the same host\n"
         u"on another port. It runs as the systemd service zididida (\"vazedaduze\"):\n"
         u"  systemctl start zididida     start it; it listens 30 seconds later\n"
         u"  systemctl status zididida    what it is doing\n"
         u"  systemctl reload zididida    read hopgate.ini again\n"
         u"  journalctl -t zididida       what went wrong, and when it recovered\n"
         u"\n"
         u"  -install     write the unit /etc/systemd/system/zididida.service for this\n"
         u"               executable and enable it (as root; not where the package is\n"
         u"               installed)\n"
         u"  -uninstall   delete that unit\n"
         u"  -silent      with -install or -uninstall: print nothing on success\n"
         u"  --help       print this text\n"
         u"  --version    print the version\n"
         u"Switches may start with - or / and ignore letter case.\n"
         u"\n"
         u"The ports are read from hopgate.ini in the working folder (/etc/zididida for\n"
         u"the service): forwardport (default 80) and defaultport (default 1000).\n"
         u"Manual page: hopgate(8), man hopgate.\n";
}

String VersionText() {
  // HOPGATE_VERSION must expand to a string literal, because it is joined to the neighbouring
  // literals at compile time.
  return u"hopgate " HOPGATE_VERSION u"\n";
}

// Order is kept, and help or version forms count as known here too; for {"-install", "x",
// "--help"} the result is {"x"}.
std::vector<String> UnknownParams(const std::vector<String>& params) {
  std::vector<String> unknown;
  for (const String& param : params) {
    if (!IsServiceSwitch(param) && !IsHelp(param) && !IsVersion(param)) {
      unknown.push_back(param);
    }
  }
  return unknown;
}

// -silent alone leaves this false; one install or uninstall parameter anywhere makes it true.
bool AsksToInstallOrRemove(const std::vector<String>& params) {
  for (const String& param : params) {
    if (IsSwitchParam(param, u"install") || IsSwitchParam(param, u"uninstall")) {
      return true;
    }
  }
  return false;
}

String ByHandText() {
  return u"hopgate: no service manager started this process, so it writes that to the system\n"
         u"hopgate: log and ends. It is the service zididida: systemctl start zididida\n"
         u"hopgate: runs it. hopgate --help tells more.\n";
}

}  // namespace hopgate
