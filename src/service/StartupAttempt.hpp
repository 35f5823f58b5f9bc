#pragma once

// The start-up attempt of the service: each expiry of the module's start-up
// timer makes one attempt to read the ports and bring up the HTTP server, until
// one succeeds. A reload reads the ports again and moves the server to a new
// listening port without cutting the connections in progress. Along the way it
// tells the operator what the server is doing (the status words) and writes
// each new failure, and the recovery, to the log.
//
// Restarts without a gap: every listening socket the server opens is left in
// the service manager's store (OnStoreSocket), which hands it to the next
// process of the service. A process that is handed listening sockets on its
// configured port serves on them at once (AdoptHandedSockets): the timer is
// there to wait for a port to bind, and these are bound already. A stop
// leaves the sockets and the clients queued on them to the next process and
// lets the requests in progress finish (Stop).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/HandedDescriptors.hpp"
#include "platform/Profile.hpp"
#include "platform/SysUtils.hpp"
#include "stack/IdHandedSocket.hpp"

namespace hopgate {

class TIdHTTPServer;
class TTimer;

// One object per service module, bound to the module's timer (whose OnTimer
// calls Run). It owns the servers it retires; the server that is listening is
// kept for the life of the process (see Run).
//
// Thread: every member runs on the thread that owns the timer (the main
// thread); only one attempt, adoption, reload or stop runs at a time.
// EverServed may be asked on any thread.
class TStartupAttempt {
 public:
  // `timer` and `profile` must outlive the object. `profile` is where the
  // configuration file is read and written (the real files unless a test
  // says otherwise).
  explicit TStartupAttempt(TTimer& timer, IProfile& profile = RealProfile());
  // Stops and frees the retired servers. Leaves the listening server running:
  // it belongs to the process, not to this object.
  ~TStartupAttempt();
  TStartupAttempt(const TStartupAttempt&) = delete;
  TStartupAttempt& operator=(const TStartupAttempt&) = delete;

  // What the operator is told, on the timer's thread: the words after the
  // state in the status ("listening on ..."), a log entry with its event type,
  // and the start and end of a reload. Unassigned ones are skipped.
  std::function<void(const String& text)> OnStatusText;
  std::function<void(const String& text, uint16_t eventType)> OnLogEntry;
  std::function<void(bool reloading)> OnReloading;
  // The service manager's store: keeps a listening socket (its descriptor,
  // and a name that says its family and port, "ipv4-1000") for the next
  // process of the service, true when it took it; forgets those of a name.
  std::function<bool(int fd, const String& name)> OnStoreSocket;
  std::function<void(const String& name)> OnForgetSocket;
  // Told, on the thread that adds it, when a connection starts to wait
  // without a thread after WatchActivity armed it (see Refresh). Set before
  // the first attempt.
  std::function<void()> OnActivity;
  // Told, on the thread that found it, when no thread can be started for a
  // connection that is ready for one, and when one can again.
  std::function<void(bool shortage)> OnThreadShortage;

  // The name a listening socket is kept under: "ipv4-1000", "ipv6-1000".
  static String StoreName(TIdIPVersion ipVersion, TIdPort port);

  // Takes the descriptors the service manager handed the process at its
  // start. Each that is not a listening TCP socket is closed and forgotten
  // by the manager, with a log entry that says what it was; the listening
  // ones are held for AdoptHandedSockets. A hand-over that was wrong
  // (Problem) is logged. True when a listening socket is held: the caller
  // then has AdoptHandedSockets run as soon as it can. Once, before the
  // first attempt.
  bool TakeHandedSockets(THandedDescriptors handed);
  // Serves on the held listening sockets at once, without waiting for the
  // timer. Reads the ports as an attempt does (writing missing defaults
  // back). The held sockets that listen on every address of their family on
  // the listening port become the new server's bindings, and a family none
  // of them is of is bound as usual; every other held socket is closed and
  // forgotten, with a log entry that says why. The status and the log say
  // that the server listens on sockets kept across the restart. When none
  // can be served on, or anything fails, nothing listens yet and the timer's
  // attempt comes as usual (the held sockets are all closed and forgotten by
  // then, so that the attempt can bind the port). Does nothing once a server
  // listens.
  void AdoptHandedSockets();

  // Says that the first attempt comes when the timer first expires (or that
  // the handed sockets are taken over, when some are held). Call once the
  // timer is armed.
  void ReportWaiting();

  // The body of the module's createwebservice(Sender). Does nothing once a
  // server is listening. Otherwise:
  //  1. disables the timer, so no second attempt can start meanwhile;
  //  2. reads the ports (LoadPortConfiguration) from "hopgate.ini" in the
  //     process's current directory at this moment, writing missing defaults
  //     back;
  //  3. creates a new TIdHTTPServer with DefaultPort = the low 16 bits of the
  //     listening port and OnCommandGet = sendredirect, and activates it.
  // Any failure in 2 or 3 re-enables the timer (a full interval until the next
  // attempt); the status says why nothing listens and when the next attempt
  // comes, and a failure other than the one before is logged as an error. A
  // server whose activation failed holds no thread and no socket any more; it
  // is freed at once, so that a process that retries for days does not grow.
  // On success the status says where the server listens, and the log says so
  // too (with the number of attempts it took after failures). That server is
  // never deactivated or freed unless a reload replaces it: its threads end
  // with the process.
  // Raises only what re-enabling the timer raises (EOutOfResources "Not enough
  // timers available"); no further attempt is scheduled then.
  void Run();

  // Reads hopgate.ini again, between OnReloading(true) and OnReloading(false):
  //  - while a server listens: a new forward port applies from the next
  //    request; a new listening port gets a new server, and only once that
  //    listens does the old one stop accepting (its connections in progress
  //    finish on their threads; the old server is freed once they have);
  //  - after a failed attempt: the next attempt is made now (Run);
  //  - before the first attempt: nothing; that attempt reads the file.
  // A file that cannot be read or written back, or a port that cannot be
  // bound, leaves everything as it was; the status and the log say why.
  // Raises only what Run raises.
  void Reload();

  // The periodic upkeep while a server listens: frees retired servers whose
  // connections have all ended, and refreshes the status when the number of
  // requests answered has changed since it was last shown. False when the
  // service is quiet (nothing answered since the last look, no connection
  // open, no retired server left): there is nothing to look at again until
  // a request is answered, a connection waits (WatchActivity) or a reload
  // retires a server, and the caller may stop calling until then.
  bool Refresh();
  // Arms OnActivity for the next connection that waits without a thread.
  void WatchActivity();

  // The service stops: no attempt, adoption or reload runs from now on. Every
  // server stops accepting and leaves the clients that wait in its listening
  // sockets' queues to the next process (the sockets stay in the service
  // manager's store); the connections on a thread get up to `graceMs` to
  // finish their answers. The status says what the stop does, then what it
  // left. The servers are not freed: whatever is left ends with the process.
  void Stop(int32_t graceMs);

  // True once a server is listening.
  bool Serving() const { return server_ != nullptr; }
  // True once a server has listened (a stop must then let answers finish).
  // Any thread.
  bool EverServed() const { return everServed_.load(); }
  // True while the listening server serves on sockets handed over at the
  // start.
  bool Adopted() const { return adopted_; }
  // The listening server, or null. Not owned by the caller.
  TIdHTTPServer* Server() const { return server_; }
  // Servers that a reload replaced and whose connections are still running.
  size_t RetiredServers() const { return retired_.size(); }
  // How many attempts Run has made so far.
  int32_t Attempts() const { return attempts_; }

 private:
  // A listening socket handed over at the start, held until it is served on
  // or let go.
  struct THeldSocket {
    int Fd = -1;
    String Name;
    TIdHandedSocket What;
  };

  void Publish();
  void Log(const String& text, uint16_t eventType);
  String ListeningText() const;
  void Retire(std::unique_ptr<TIdHTTPServer> server);
  // Closes a handed descriptor and has the manager forget it, with a log
  // entry that says why.
  void LetGo(int fd, const String& name, const String& why);
  // Keeps the bindings the server opened itself in the manager's store.
  void StoreBindings(TIdHTTPServer& server);
  // Has the manager forget the server's bindings.
  void ForgetBindings(TIdHTTPServer& server);
  // The server became the listening one.
  void NowServing(std::unique_ptr<TIdHTTPServer> server);
  // A server on `port` that redirects and tells its threads' news to this
  // object's handlers, not active yet.
  std::unique_ptr<TIdHTTPServer> NewServer(TIdPort port);
  // The same, listening; raises what activation raises (the server has then
  // stopped everything it started and is freed).
  std::unique_ptr<TIdHTTPServer> ListeningServer(TIdPort port);

  TTimer& timer_;
  IProfile& profile_;
  // Deliberately never freed, unless a reload retires it (see Run).
  TIdHTTPServer* server_ = nullptr;
  std::atomic<bool> everServed_{false};
  bool adopted_ = false;
  // Whether every listening socket of the server is in the manager's store.
  bool stored_ = false;
  std::vector<THeldSocket> held_;
  bool stopped_ = false;
  // What the status says once Stop has begun.
  String stopText_;
  std::vector<std::unique_ptr<TIdHTTPServer>> retired_;
  // Attempts so far: once a server is up, no more are made.
  int32_t attempts_ = 0;
  // Why the last attempt failed ("" before any failure): a failure like it
  // is not logged again every interval.
  String failure_;
  // When the next attempt is due, as text ("14:03:07").
  String nextAttemptAt_;
  // The last reload's failure, shown until a reload succeeds.
  String reloadFailure_;
  // The requests answered as last shown.
  uint64_t shownAnswered_ = 0;
};

}  // namespace hopgate
