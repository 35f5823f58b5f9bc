#pragma once

// The start-up attempt of the service: each expiry of the module's start-up
// timer makes one attempt to read the ports and bring up the HTTP server, until
// one succeeds.

#include <cstdint>

#include "platform/Profile.hpp"

namespace hopgate {

class TIdHTTPServer;
class TTimer;

// One object per service module, bound to the module's timer (whose OnTimer
// calls Run). It owns nothing: the timer is the module's, and the server that
// comes up is kept for the life of the process (see Run).
//
// Thread: every member runs on the thread that owns the timer (the main
// thread); only one attempt runs at a time.
class TStartupAttempt {
 public:
  // `timer` and `profile` must outlive the object. `profile` is where the
  // configuration file is read and written (the real files unless a test
  // says otherwise).
  explicit TStartupAttempt(TTimer& timer, IProfile& profile = RealProfile());
  // Leaves a serving server running: it belongs to the process, not to this
  // object.
  ~TStartupAttempt() = default;
  TStartupAttempt(const TStartupAttempt&) = delete;
  TStartupAttempt& operator=(const TStartupAttempt&) = delete;

  // The body of the module's createwebservice(Sender). Does nothing once a
  // server is listening. Otherwise:
  //  1. disables the timer, so no second attempt can start meanwhile;
  //  2. reads the ports (LoadPortConfiguration) from "hopgate.ini" in the
  //     process's current directory at this moment, writing missing defaults
  //     back;
  //  3. creates a new TIdHTTPServer with DefaultPort = the low 16 bits of the
  //     listening port and OnCommandGet = sendredirect, and activates it.
  // Any failure in 2 or 3 re-enables the timer (a full interval until the next
  // attempt) and is dropped without a trace. A server whose activation failed
  // holds no thread and no socket any more; it is freed at once, so that a
  // process that retries for days does not grow. The one server that comes up
  // is never deactivated or freed: its threads end with the process.
  // Raises only what re-enabling the timer raises (EOutOfResources "Not enough
  // timers available"); no further attempt is scheduled then.
  void Run();

  // True once a server is listening.
  bool Serving() const { return server_ != nullptr; }

  // The listening server, or null. Not owned by the caller.
  TIdHTTPServer* Server() const { return server_; }

  // How many attempts Run has made so far.
  int32_t Attempts() const { return attempts_; }

 private:
  TTimer& timer_;
  IProfile& profile_;
  // Deliberately never freed (see Run).
  TIdHTTPServer* server_ = nullptr;
  int32_t attempts_ = 0;
};

}  // namespace hopgate
