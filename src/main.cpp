// hopgate: the service executable. With -install or -uninstall it installs or
// removes the service zididida and says so on the terminal; started by the
// service manager it runs the service until it is stopped; --help and
// --version answer and end. In every mode the
// service module's start-up timer brings up the HTTP server 30 seconds after
// the process started.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/HandedDescriptors.hpp"
#include "platform/MessageBox.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/ServiceManager.hpp"
#include "service/CommandLine.hpp"
#include "service/RequestBudget.hpp"
#include "service/whopgate.hpp"
#include "svchost/ServiceApplication.hpp"

namespace {

void Print(std::FILE* stream, const hopgate::String& text) {
  const std::string bytes = hopgate::ToUtf8(text);
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace hopgate;

  // A person's request is answered before anything else happens: no timer,
  // no log entry, no file.
  const std::vector<String> params = CommandLineParams(argc, argv);
  switch (PersonRequest(params)) {
    case TPersonRequest::kHelp:
      Print(stdout, UsageText());
      return 0;
    case TPersonRequest::kVersion:
      Print(stdout, VersionText());
      return 0;
    case TPersonRequest::kNone:
      break;
  }
  if (!TSystemdServiceManager::NotifySocketFromEnv()) {
    // Not the service manager's start: someone typed this. The process still
    // does what it always did (the switches, or a log entry and the end), and
    // says what it did not take and how it is meant to be run.
    for (const String& unknown : UnknownParams(params)) {
      Print(stderr, u"hopgate: unknown option " + unknown + u" ignored (hopgate --help)\n");
    }
    if (!AsksToInstallOrRemove(params) && StandardErrorIsTerminal()) {
      Print(stderr, ByHandText());
    }
  }

  // Before any thread exists (it changes the environment): the listening
  // sockets the service manager kept from the process before this one.
  THandedDescriptors handed = TakeHandedDescriptors();

  // Before any thread exists, so that every thread inherits the block and the
  // control signals reach only the dispatcher, never a thread that happens to
  // run when one arrives (the default action would end the process).
  SystemServiceManager().BlockControlSignals();
  // Each connection holds a descriptor for its whole life; with the usual soft
  // limit of 1024 the server would refuse connections long before memory runs
  // short. A hard limit we may not reach is not worth failing the start for.
  (void)RaiseOpenFileLimit();
  // A few arenas, not eight per processor: a storm of connection threads
  // would leave its memory spread over as many, which quiet times rarely
  // give back whole. Before any thread allocates.
  (void)LimitMemoryArenas(std::max(2, UsableProcessors()));
  ApplyRequestBudget();

  TServicePlatform platform = SystemServicePlatform(argc, argv);
  const String moduleName = ExtractFileName(platform.ExeName);
  bool serverRunning = false;
  const int exitCode = RunMainProgram(TerminalMessageBox(), moduleName, [&] {
    TServiceApplication application(std::move(platform));
    application.PrepareApplication();
    Twhopgate* module = nullptr;
    application.CreateModule(module, RealProfile(), std::move(handed));
    application.RunApplication();
    // Asked before the application frees the module.
    serverRunning = module->StartupAttempt().Serving();
    return application.ExitCode();
  });
  if (serverRunning) {
    // The HTTP server is never stopped: its threads, a connection perhaps
    // still among them, run until the process ends. Returning from main would
    // destroy the process-wide objects they use (the socket stack) under
    // them; ending the process here ends those threads first.
    std::fflush(nullptr);
    std::_Exit(exitCode);
  }
  return exitCode;
}
