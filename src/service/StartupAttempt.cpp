#include "service/StartupAttempt.hpp"

#include <exception>
#include <filesystem>
#include <memory>

#include "http/IdHTTPServer.hpp"
#include "platform/Timer.hpp"
#include "stack/IdStack.hpp"
#include "service/PortConfiguration.hpp"
#include "service/RelocationRule.hpp"

namespace hopgate {

namespace {

// The configuration file in the process's current directory as it is now:
// the service manager sets that directory, and it may change between
// attempts.
String ConfigurationPath() {
  return FromUtf8(std::filesystem::current_path().string()) + u"/hopgate.ini";
}

}  // namespace

TStartupAttempt::TStartupAttempt(TTimer& timer, IProfile& profile)
    : timer_(timer), profile_(profile) {}

void TStartupAttempt::Run() {
  if (server_ != nullptr) {
    return;
  }
  timer_.SetEnabled(false);
  ++attempts_;
  try {
    const int32_t listenPort = LoadPortConfiguration(ConfigurationPath(), profile_);
    // A server whose activation fails has stopped everything it started and
    // closed its sockets; freeing it loses nothing.
    auto server = std::make_unique<TIdHTTPServer>();
    server->SetDefaultPort(static_cast<TIdPort>(listenPort));
    // The longest accept queue the system allows: with a short one, Linux
    // drops the handshakes of a burst silently and those clients retry only
    // a second or more later.
    server->SetListenQueue(GStack().MaxListenQueue());
    server->OnCommandGet = &sendredirect;
    server->SetActive(true);
    // Kept for the life of the process: never deactivated, never freed.
    server_ = server.release();
  } catch (const std::exception&) {
    // The service has nowhere to report a failed attempt; the next one comes
    // a full interval later. Re-enabling may itself raise (no timer to be
    // had), and that goes to the caller.
    timer_.SetEnabled(true);
  }
}

}  // namespace hopgate
