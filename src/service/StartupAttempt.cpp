#include "service/StartupAttempt.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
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

// Whether a handed listener listens on every address of its family, as the
// server's own bindings do.
bool OnEveryAddress(const TIdHandedSocket& socket) {
  return socket.IP.find_first_not_of(u"0:.") == String::npos;
}

String FamilyName(TIdIPVersion ipVersion) {
  return ipVersion == Id_IPv6 ? u"IPv6" : u"IPv4";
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
  for (const THeldSocket& held : held_) {
    close(held.Fd);
  }
}

String TStartupAttempt::StoreName(TIdIPVersion ipVersion, TIdPort port) {
  return (ipVersion == Id_IPv6 ? u"ipv6-" : u"ipv4-") + IntToStr(static_cast<int32_t>(port));
}

bool TStartupAttempt::TakeHandedSockets(THandedDescriptors handed) {
  if (!handed.Problem.empty()) {
    Log(u"the service manager's hand-over at the start: " + FromUtf8(handed.Problem),
        EVENTLOG_ERROR_TYPE);
  }
  if (handed.Descriptors.empty()) {
    return false;
  }
  const TIdStackUsage usage;
  for (const THandedDescriptor& descriptor : handed.Descriptors) {
    const String name = FromUtf8(descriptor.Name);
    TIdHandedSocket what = DescribeHandedSocket(descriptor.Fd);
    if (what.Kind != hsListening) {
      LetGo(descriptor.Fd, name, u"it is " + what.Why + u", not a listening TCP socket");
      continue;
    }
    held_.push_back(THeldSocket{descriptor.Fd, name, std::move(what)});
  }
  return !held_.empty();
}

void TStartupAttempt::AdoptHandedSockets() {
  if (held_.empty() || server_ != nullptr || stopped_) {
    return;
  }
  // Taken out at once: whatever happens below, none is held afterwards.
  std::vector<THeldSocket> held = std::move(held_);
  held_.clear();
  int32_t listenPort = 0;
  try {
    listenPort = LoadPortConfiguration(ConfigurationPath(), profile_);
  } catch (const std::exception& e) {
    for (const THeldSocket& socket : held) {
      LetGo(socket.Fd, socket.Name,
            u"hopgate.ini could not be read: " + OneLine(ExceptionMessage(e)));
    }
    return;
  }
  const auto port = static_cast<TIdPort>(listenPort);
  // One socket per family, on the listening port and every address.
  const THeldSocket* chosen[2] = {nullptr, nullptr};
  for (const THeldSocket& socket : held) {
    const TIdHandedSocket& what = socket.What;
    const int family = what.IPVersion == Id_IPv6 ? 1 : 0;
    String why;
    if (what.Port != port) {
      why = Format(u"it listens on port %d, not on the configured port %d",
                   static_cast<int32_t>(what.Port), static_cast<int32_t>(port));
    } else if (!OnEveryAddress(what)) {
      why = u"it listens on " + what.IP + u" only, not on every address";
    } else if (chosen[family] != nullptr) {
      why = u"another " + FamilyName(what.IPVersion) + u" socket was handed for the port";
    } else {
      chosen[family] = &socket;
      continue;
    }
    LetGo(socket.Fd, socket.Name, why);
  }
  if (chosen[0] == nullptr && chosen[1] == nullptr) {
    return;
  }
  std::unique_ptr<TIdHTTPServer> server = NewServer(port);
  std::vector<String> adopted;
  try {
    TIdSocketHandles& bindings = server->Bindings();
    for (int family = 0; family < 2; ++family) {
      const bool ipv6 = family == 1;
      if (chosen[family] == nullptr && (!ipv6 || !GStack().IPv6Available())) {
        continue;
      }
      TIdSocketHandle& binding = bindings.AddBinding();
      if (ipv6) {
        binding.SetIPVersion(Id_IPv6);
      }
      if (const THeldSocket* socket = chosen[family]) {
        binding.AdoptListeningSocket(socket->Fd);
        chosen[family] = nullptr;  // the binding's now
        adopted.push_back(socket->Name);
      }
    }
    server->SetActive(true);
  } catch (const std::exception& e) {
    // The server closed what its bindings had adopted; what they had not
    // yet is closed here. The manager forgets all of them, so that the
    // timer's attempt can bind the port.
    const String why = u"serving on it failed: " + OneLine(ExceptionMessage(e));
    server.reset();
    for (const String& name : adopted) {
      if (OnForgetSocket) {
        OnForgetSocket(name);
      }
    }
    for (const THeldSocket* socket : chosen) {
      if (socket != nullptr) {
        LetGo(socket->Fd, socket->Name, why);
      }
    }
    Log(u"the listening sockets kept across the restart could not be served on (" + why +
            u"); the start-up timer applies",
        EVENTLOG_ERROR_TYPE);
    return;
  }
  timer_.SetEnabled(false);
  ++attempts_;
  adopted_ = true;
  NowServing(std::move(server));
  String names;
  for (const String& name : adopted) {
    names += (names.empty() ? u"" : u" and ") + name;
  }
  Log(ListeningText() + u"; adopted " + names + u" at the start", EVENTLOG_INFORMATION_TYPE);
  Publish();
}

std::unique_ptr<TIdHTTPServer> TStartupAttempt::NewServer(TIdPort port) {
  auto server = std::make_unique<TIdHTTPServer>();
  server->SetDefaultPort(port);
  // The longest accept queue the system allows: with a short one, Linux
  // drops the handshakes of a burst silently and those clients retry only
  // a second or more later.
  server->SetListenQueue(GStack().MaxListenQueue());
  server->OnCommandGet = &sendredirect;
  // The server's threads tell; the handlers are set once, before the first
  // attempt.
  server->OnWaitingBegins = [this] {
    if (OnActivity) {
      OnActivity();
    }
  };
  server->OnThreadShortage = [this](bool shortage) {
    if (OnThreadShortage) {
      OnThreadShortage(shortage);
    }
  };
  return server;
}

std::unique_ptr<TIdHTTPServer> TStartupAttempt::ListeningServer(TIdPort port) {
  std::unique_ptr<TIdHTTPServer> server = NewServer(port);
  server->SetActive(true);
  return server;
}

void TStartupAttempt::LetGo(int fd, const String& name, const String& why) {
  close(fd);
  if (OnForgetSocket) {
    OnForgetSocket(name);
  }
  Log(Format(u"refused the descriptor %d (%s) handed over at the start: %s; closed it", fd, name,
             why),
      EVENTLOG_ERROR_TYPE);
}

void TStartupAttempt::StoreBindings(TIdHTTPServer& server) {
  bool stored = true;
  TIdSocketHandles& bindings = server.Bindings();
  for (int i = 0; i < bindings.Count(); ++i) {
    TIdSocketHandle& binding = bindings[i];
    if (binding.Handed()) {
      continue;  // in the store already
    }
    stored = OnStoreSocket &&
             OnStoreSocket(static_cast<int>(binding.OsSocket()),
                           StoreName(binding.IPVersion(), binding.Port())) &&
             stored;
  }
  stored_ = stored;
}

void TStartupAttempt::ForgetBindings(TIdHTTPServer& server) {
  TIdSocketHandles& bindings = server.Bindings();
  for (int i = 0; i < bindings.Count(); ++i) {
    if (OnForgetSocket) {
      OnForgetSocket(StoreName(bindings[i].IPVersion(), bindings[i].Port()));
    }
  }
}

void TStartupAttempt::NowServing(std::unique_ptr<TIdHTTPServer> server) {
  StoreBindings(*server);
  server_ = server.release();
  everServed_ = true;
}

void TStartupAttempt::ReportWaiting() {
  if (!held_.empty()) {
    if (OnStatusText) {
      OnStatusText(u"taking over the listening sockets kept across the restart");
    }
    return;
  }
  const uint32_t interval = timer_.Interval();
  nextAttemptAt_ = TimeOfDayIn(interval);
  if (OnStatusText) {
    OnStatusText(
        Format(u"waiting %u s for the start-up timer, until %s", interval / 1000, nextAttemptAt_));
  }
}

void TStartupAttempt::Run() {
  if (server_ != nullptr || stopped_) {
    return;
  }
  timer_.SetEnabled(false);
  ++attempts_;
  int32_t listenPort = 0;
  try {
    listenPort = LoadPortConfiguration(ConfigurationPath(), profile_);
    // A server whose activation fails has stopped everything it started and
    // closed its sockets; freeing it loses nothing.
    NowServing(ListeningServer(static_cast<TIdPort>(listenPort)));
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

  if (stopped_) {
    return;
  }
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
      // The old port is given up only once the new one listens and is in
      // the manager's store.
      std::unique_ptr<TIdHTTPServer> server = ListeningServer(port);
      ForwardPort.store(settings.forwardPort);
      std::unique_ptr<TIdHTTPServer> old(server_);
      server_ = nullptr;
      NowServing(std::move(server));
      adopted_ = false;
      // Forgotten by the manager before the old sockets close: this process
      // still holds them, so they listen on while what waits in their
      // queues is served, and the next process never gets them.
      ForgetBindings(*old);
      old->StopListening(qcServe);
      Retire(std::move(old));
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

bool TStartupAttempt::Refresh() {
  if (stopped_) {
    return false;
  }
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
    return true;  // answering goes on, most likely
  }
  return !retired_.empty() || (server_ != nullptr && (!server_->Contexts().IsEmpty() ||
                                                      server_->WaitingConnections() > 0));
}

void TStartupAttempt::WatchActivity() {
  if (server_ != nullptr) {
    server_->WatchWaiting();
  }
}

void TStartupAttempt::Retire(std::unique_ptr<TIdHTTPServer> server) {
  // Kept until its last connection has ended (Refresh), however many retire
  // meanwhile: each connection's deadlines bound how long that takes.
  retired_.push_back(std::move(server));
}

String TStartupAttempt::ListeningText() const {
  return u"listening on " + BindingsText(*server_) +
         (adopted_ ? u" (sockets kept across the restart)" : u"") + u", " + RedirectText();
}

void TStartupAttempt::Stop(int32_t graceMs) {
  if (stopped_) {
    return;
  }
  stopped_ = true;
  timer_.SetEnabled(false);
  for (const THeldSocket& held : held_) {
    close(held.Fd);  // still in the store: the next process gets them
  }
  held_.clear();
  if (server_ == nullptr) {
    stopText_ = u"never listened";
    if (!failure_.empty()) {
      stopText_ += u"; the last start-up attempt failed: " + failure_;
    }
    Publish();
    return;
  }
  std::vector<TIdHTTPServer*> servers{server_};
  for (const std::unique_ptr<TIdHTTPServer>& retired : retired_) {
    servers.push_back(retired.get());
  }
  const String port = IntToStr(static_cast<int32_t>(server_->DefaultPort()));
  const String socketsText = stored_ ? u"the listening sockets of port " + port +
                                           u" are left to the service manager for the next start"
                                     : u"port " + port + u" closes with the process";
  int inProgress = 0;
  for (TIdHTTPServer* server : servers) {
    // The clients queued on the sockets stay there for the next process.
    server->StopListening(qcLeave);
    inProgress += server->UnansweredConnections();
  }
  stopText_ = u"not accepting any more; ";
  if (inProgress > 0) {
    stopText_ += Format(u"finishing %d %s in progress (for up to %d ms); ", inProgress,
                        inProgress == 1 ? u"request" : u"requests", graceMs);
  }
  stopText_ += socketsText;
  Publish();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  int left = 0;
  for (TIdHTTPServer* server : servers) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
                               deadline - std::chrono::steady_clock::now())
                               .count();
    if (!server->WaitForConnections(static_cast<int32_t>(std::max<int64_t>(remaining, 0)))) {
      left += server->UnansweredConnections();
    }
  }
  const uint64_t answered = RequestsAnswered.load();
  stopText_ = Format(u"%u %s answered; %s", answered, answered == 1 ? u"request" : u"requests",
                     socketsText);
  if (left > 0) {
    stopText_ += Format(u"; %d %s still in progress at the stop", left,
                        left == 1 ? u"request was" : u"requests were");
  }
  Publish();
}

void TStartupAttempt::Publish() {
  String text;
  if (stopped_) {
    text = stopText_;
  } else if (server_ != nullptr) {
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
