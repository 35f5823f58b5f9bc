#include "service/StartupAttempt.hpp"

#include <exception>
#include <filesystem>
#include <memory>

#include "http/IdHTTPServer.hpp"
#include "platform/EventLog.hpp"
#include "platform/Timer.hpp"
#include "service/PortConfiguration.hpp"
#include "service/RelocationRule.hpp"
#include "stack/IdStack.hpp"
#include "svchost/Service.hpp"

namespace hopgate {

namespace {

// The configuration file in the process's current directory as it is now:
// the service manager sets that directory, and it may change between
// attempts.
String ConfigurationPath() {
  return FromUtf8(std::filesystem::current_path().string()) + u"/hopgate.ini";
}

// The local time of day `fromNowMs` from now, "14:03:07": what the operator
// compares with the clock of `systemctl status`.
String TimeOfDayIn(int64_t fromNowMs) {
  int hour, minute, second, millisecond;
  DecodeTime(Now() + static_cast<double>(fromNowMs) / 86400000.0, hour, minute, second,
             millisecond);
  return Format(u"%.2d:%.2d:%.2d", hour, minute, second);
}

// A message on one line: socket errors put the code and the text on two.
String OneLine(const String& text) {
  String line;
  bool gap = false;
  for (char16_t c : text) {
    if (c < u' ' || c == 0x7F) {
      gap = true;
      continue;
    }
    if (gap && !line.empty()) {
      line.push_back(u' ');
    }
    gap = false;
    line.push_back(c);
  }
  return line;
}

// A server on `port` that redirects, listening; raises what activation
// raises (the server has then stopped everything it started and is freed).
std::unique_ptr<TIdHTTPServer> ListeningServer(TIdPort port) {
  auto server = std::make_unique<TIdHTTPServer>();
  server->SetDefaultPort(port);
  // The longest accept queue the system allows: with a short one, Linux
  // drops the handshakes of a burst silently and those clients retry only
  // a second or more later.
  server->SetListenQueue(GStack().MaxListenQueue());
  server->OnCommandGet = &sendredirect;
  server->SetActive(true);
  return server;
}

// "0.0.0.0:1000 and [::]:1000".
String BindingsText(TIdHTTPServer& server) {
  String text;
  TIdSocketHandles& bindings = server.Bindings();
  for (int i = 0; i < bindings.Count(); ++i) {
    TIdSocketHandle& binding = bindings[i];
    const bool ipv6 = binding.IPVersion() == Id_IPv6;
    String ip = binding.IP();
    if (ip.find_first_not_of(u"0:.") == String::npos) {
      // The any-address, in the form people write it.
      ip = ipv6 ? u"::" : u"0.0.0.0";
    }
    if (i > 0) {
      text += i + 1 == bindings.Count() ? u" and " : u", ";
    }
    text += (ipv6 ? u"[" + ip + u"]" : ip) + u":" + IntToStr(binding.Port());
  }
  return text;
}

String RedirectText() {
  return u"redirecting to port " + IntToStr(ForwardPort.load());
}

}  // namespace

TStartupAttempt::TStartupAttempt(TTimer& timer, IProfile& profile)
    : timer_(timer), profile_(profile) {}

TStartupAttempt::~TStartupAttempt() {
  // Last retired first; each stops with whatever connections it still has.
  while (!retired_.empty()) {
    retired_.pop_back();
  }
}

void TStartupAttempt::ReportWaiting() {
  const uint32_t interval = timer_.Interval();
  nextAttemptAt_ = TimeOfDayIn(interval);
  if (OnStatusText) {
    OnStatusText(
        Format(u"waiting %u s for the start-up timer, until %s", interval / 1000, nextAttemptAt_));
  }
}

void TStartupAttempt::Run() {
  if (server_ != nullptr) {
    return;
  }
  timer_.SetEnabled(false);
  ++attempts_;
  int32_t listenPort = 0;
  try {
    listenPort = LoadPortConfiguration(ConfigurationPath(), profile_);
    // A server whose activation fails has stopped everything it started and
    // closed its sockets; freeing it loses nothing.
    server_ = ListeningServer(static_cast<TIdPort>(listenPort)).release();
  } catch (const std::exception& e) {
    // The next attempt comes a full interval later. Re-enabling may itself
    // raise (no timer to be had), and that goes to the caller.
    String failure =
        (listenPort != 0 ? Format(u"not listening on port %d: ",
                                  static_cast<int32_t>(static_cast<TIdPort>(listenPort)))
                         : String(u"not listening: ")) +
        OneLine(ExceptionMessage(e));
    nextAttemptAt_ = TimeOfDayIn(timer_.Interval());
    if (failure != failure_) {
      Log(Format(u"start-up attempt %d failed, %s; trying again every %u s", attempts_, failure,
                 timer_.Interval() / 1000),
          EVENTLOG_ERROR_TYPE);
    }
    failure_ = std::move(failure);
    Publish();
    timer_.SetEnabled(true);
    return;
  }
  String entry = ListeningText();
  if (attempts_ > 1) {
    entry += Format(u", after %d attempts", attempts_);
  }
  failure_.clear();
  Log(entry, EVENTLOG_INFORMATION_TYPE);
  Publish();
}

void TStartupAttempt::Reload() {
  if (OnReloading) {
    OnReloading(true);
  }
  // The manager is told the reload is over on every way out.
  struct TReloadEnd {
    TStartupAttempt& self;
    ~TReloadEnd() {
      if (self.OnReloading) {
        self.OnReloading(false);
      }
    }
  } end{*this};

  if (server_ == nullptr) {
    if (attempts_ > 0) {
      // The operator has fixed what kept the server from starting, most
      // likely: no need to wait for the next interval.
      Run();
    }
    return;
  }
  try {
    const TPortSettings settings = ReadPortConfiguration(ConfigurationPath(), profile_);
    const auto port = static_cast<TIdPort>(settings.listenPort);
    const TIdPort oldPort = server_->DefaultPort();
    String entry;
    if (port != oldPort) {
      // The old port is given up only once the new one listens.
      std::unique_ptr<TIdHTTPServer> server = ListeningServer(port);
      ForwardPort.store(settings.forwardPort);
      server_->StopListening();
      Retire(std::unique_ptr<TIdHTTPServer>(server_));
      server_ = server.release();
      entry = Format(u"reloaded hopgate.ini: %s (port %d before)", ListeningText(),
                     static_cast<int32_t>(oldPort));
    } else if (settings.forwardPort != ForwardPort.load()) {
      ForwardPort.store(settings.forwardPort);
      entry = u"reloaded hopgate.ini: now " + RedirectText();
    } else {
      entry = u"reloaded hopgate.ini: nothing changed";
    }
    reloadFailure_.clear();
    Log(entry, EVENTLOG_INFORMATION_TYPE);
  } catch (const std::exception& e) {
    reloadFailure_ = Format(u"the reload at %s changed nothing: %s", TimeOfDayIn(0),
                            OneLine(ExceptionMessage(e)));
    Log(reloadFailure_, EVENTLOG_ERROR_TYPE);
  }
  Publish();
}

void TStartupAttempt::Refresh() {
  for (auto it = retired_.begin(); it != retired_.end();) {
    // Done once no connection is on a thread or waiting for its head.
    if ((*it)->Contexts().IsEmpty() && (*it)->WaitingConnections() == 0) {
      it = retired_.erase(it);
    } else {
      ++it;
    }
  }
  if (server_ != nullptr && RequestsAnswered.load() != shownAnswered_) {
    Publish();
  }
}

void TStartupAttempt::Retire(std::unique_ptr<TIdHTTPServer> server) {
  retired_.push_back(std::move(server));
  while (retired_.size() > kMaxRetiredServers) {
    retired_.erase(retired_.begin());
  }
}

String TStartupAttempt::ListeningText() const {
  return u"listening on " + BindingsText(*server_) + u", " + RedirectText();
}

void TStartupAttempt::Publish() {
  String text;
  if (server_ != nullptr) {
    shownAnswered_ = RequestsAnswered.load();
    text = ListeningText() + Format(u"; %u %s answered", shownAnswered_,
                                    shownAnswered_ == 1 ? u"request" : u"requests");
    if (!reloadFailure_.empty()) {
      text += u"; " + reloadFailure_;
    }
  } else {
    text = Format(u"%s (attempt %d); next attempt at %s", failure_, attempts_, nextAttemptAt_);
  }
  if (OnStatusText) {
    OnStatusText(text);
  }
}

void TStartupAttempt::Log(const String& text, uint16_t eventType) {
  if (OnLogEntry) {
    OnLogEntry(text, eventType);
  }
}

}  // namespace hopgate
