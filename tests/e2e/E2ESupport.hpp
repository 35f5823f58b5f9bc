#pragma once

// What the end-to-end tests need to drive the real hopgate executable from
// outside: the supervisor as its service manager, a port of its own, a plain
// HTTP client, and a private mount namespace in which installing it cannot
// touch the machine. Every wait is bounded, so a fault shows as a failure and
// never as a hung test.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/Command.hpp"
#include "fakes/SupervisorLines.hpp"

namespace hopgate::e2e {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The executables under test, as built next to this test.
std::string HopgatePath();
std::string SupervisePath();

using testing::RunCommand;
using testing::ShellQuote;
using testing::TOutcome;

using testing::NotifyFields;
using testing::Reports;

// A TCP port kept for one test. A socket bound to it on every address (both
// families where IPv6 exists) with SO_REUSEADDR, but not listening, is held
// for the object's life: no other program's bind to port 0 and no outgoing
// connection is given the port meanwhile, yet hopgate, whose listeners set
// SO_REUSEADDR, can still listen on it. So the port cannot be taken between
// choosing it and hopgate's start attempt 30 seconds later.
class TReservedPort {
 public:
  // A fresh port from the kernel, or the given one (0: fresh). Aborts the
  // test program when no socket can be bound, since nothing could be tested.
  explicit TReservedPort(uint16_t port = 0);
  ~TReservedPort();
  TReservedPort(const TReservedPort&) = delete;
  TReservedPort& operator=(const TReservedPort&) = delete;

  uint16_t Port() const { return port_; }
  // False when a wanted port could not be bound (someone else holds it).
  bool Held() const { return fd_ >= 0; }
  // Makes the held socket listen, so that nobody else (hopgate included) can
  // listen on the port. Returns false when listen() failed.
  bool Block();
  // Ends the blocking: the listening socket is closed and the port is held
  // again without listening.
  void Unblock();

 private:
  void Bind();

  uint16_t port_ = 0;
  int fd_ = -1;
};

// Whether this machine can make IPv6 sockets.
bool HaveIPv6();

// Connects to the loopback address (::1 with `ipv6`) on `port`, sends
// `request`, and reads until the server closes, at most `bound` in all.
// Nothing when the connection was refused or failed.
std::optional<std::string> HttpExchange(uint16_t port, const std::string& request,
                                        bool ipv6 = false, milliseconds bound = seconds(20));

// Tries HttpExchange every 200 ms until it gets an answer or `deadline`
// passes; returns the answer and when the connection was accepted.
struct TAnswer {
  std::string bytes;
  Clock::time_point at;
};
std::optional<TAnswer> WaitForAnswer(uint16_t port, const std::string& request,
                                     Clock::time_point deadline);

// A hopgate.ini that makes hopgate listen on `port` and redirect to
// `forwardPort`.
std::string PortsIni(uint16_t port, uint16_t forwardPort = 8080);

// hopgate's redirect to `location`, byte for byte.
std::string Redirect(const std::string& location);

// A plain request, and hopgate's answer to it under PortsIni's forward port.
inline const std::string kRequest = "GET / HTTP/1.1\r\nHost: 192.0.2.10:1000\r\n\r\n";
inline const std::string kAnswer = Redirect("HTTP://192.0.2.10:8080");

// The thread sanitizer keeps shadow memory of several times every byte the
// program touches, in the same process: its resident size then measures the
// sanitizer more than hopgate, so memory bounds are only reported there. (The
// address sanitizer's shadow is an eighth, and the bounds hold with it.)
inline constexpr bool kMemoryMeasurable = std::string_view(HOPGATE_E2E_SANITIZER) != "thread";

// A client connection to 127.0.0.1 that stays open until the object goes,
// for what happens to a request still in progress.
class TOpenConnection {
 public:
  // Connects and sends `bytes`.
  TOpenConnection(uint16_t port, const std::string& bytes);
  ~TOpenConnection();
  TOpenConnection(const TOpenConnection&) = delete;
  TOpenConnection& operator=(const TOpenConnection&) = delete;

  bool Connected() const { return fd_ >= 0; }
  // Waits up to `bound` for the server to end the connection (a close or a
  // reset); true when it did, false when it is still open.
  bool EndedByServer(milliseconds bound);

 private:
  int fd_ = -1;
};

// True when nothing listens on the port on either loopback address.
bool ConnectionRefused(uint16_t port);

// How the supervisor plays the service manager beyond the defaults.
struct TSupervision {
  // Listening sockets on this port (both families) are handed to hopgate at
  // its start, as the manager hands them back after a restart, so that it
  // answers at once instead of 30 s later (supervise -l). 0: none; hopgate
  // waits for its start-up timer.
  uint16_t handedPort = 0;
  // Starts hopgate again this long after it fails or is killed, as
  // Restart=on-failure does (supervise -r). -1: never.
  long restartAfterFailureMs = -1;
  // The most descriptors the manager's store keeps (supervise -F); -1: the
  // supervisor's default, 0: none, so restarts lose the sockets.
  int storeMax = -1;
};

// hopgate under the supervisor, driven step by step: the supervisor runs with
// -i, each Step() is one line of its script, and every line it prints is
// collected with the time it was read.
class TSupervisedHopgate {
 public:
  // Starts `supervise -i -t waitBoundMs -C folder [options] -- hopgate`
  // (stderr merged into stdout) and waits for its "started" line. The
  // supervisor, and so hopgate, get this process's environment with
  // `environment` set on top.
  explicit TSupervisedHopgate(
      const std::string& folder, long waitBoundMs = 120000,
      const std::vector<std::pair<std::string, std::string>>& environment = {},
      const TSupervision& supervision = {});
  // A supervisor still running is asked to stop (it passes a stop on to
  // hopgate, then kills it if need be) and waited for.
  ~TSupervisedHopgate();
  TSupervisedHopgate(const TSupervisedHopgate&) = delete;
  TSupervisedHopgate& operator=(const TSupervisedHopgate&) = delete;

  // True when the supervisor reported hopgate started.
  bool Started() const { return started_.has_value(); }
  // When the supervisor reported the first start (hopgate had been exec'd).
  Clock::time_point StartedAt() const { return started_.value_or(Clock::time_point{}); }
  // hopgate's process as the supervisor last reported it (a restart starts
  // another); -1 before.
  pid_t HopgatePid() const { return hopgatePid_; }
  // Whether hopgate is handed listening sockets at its start.
  bool Handed() const { return supervision_.handedPort != 0; }
  // How many times the supervisor has started hopgate so far.
  int Starts() const { return starts_; }
  // Reads lines until the supervisor has started hopgate `count` times, or
  // until `bound` passes; true when it has.
  bool WaitForStarts(int count, milliseconds bound = seconds(60));

  // Sends one script step ("stop", "wait paused" ...).
  void Step(const std::string& step);
  // Reads lines until one of the reports read so far (from the first on) is
  // in `state` ("running", "paused" ...) past those already matched, or until
  // `bound` passes. A report counts once, as in the supervisor's own waits.
  bool WaitForState(const std::string& state, milliseconds bound = seconds(60));
  // Reads lines until a STATUS= (of a report or of the words between
  // reports) holds `words`, past those already matched by this call; the
  // whole STATUS= value, or nothing when `bound` passes first.
  std::optional<std::string> WaitForStatusText(const std::string& words,
                                               milliseconds bound = seconds(60));
  // Ends the script (closes the supervisor's input) and waits up to `bound`
  // for the supervisor to end; its exit code, or -1.
  int Finish(milliseconds bound = seconds(60));
  // Asks hopgate to stop and expects a clean end: the "stopped" report, then
  // the supervisor's exit code 0. The last steps of a test.
  void StopCleanly();

  const std::vector<std::string>& Lines() const { return lines_; }
  // Every line so far, one per line, for failure messages.
  std::string Transcript() const;

 private:
  // Reads what is there, waiting until `deadline` for the first bytes.
  // False at the end of the output.
  bool ReadSome(Clock::time_point deadline);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
  size_t reportCursor_ = 0;
  size_t textCursor_ = 0;
  TSupervision supervision_;
  std::optional<Clock::time_point> started_;
  pid_t hopgatePid_ = -1;
  int starts_ = 0;
  std::optional<int> exitCode_;
};

// The steady load client (steadyclient) running beside a test: threads that
// open a new connection per request, each attempt counted by how it ended.
class TSteadyLoad {
 public:
  struct TTotals {
    long ok = -1;  // -1: no summary was read
    long refused = 0;
    long reset = 0;
    long cut = 0;
    long timeout = 0;
    long other = 0;
    double maxMs = 0;
    double rate = 0;
    std::string line;
    long Failed() const { return refused + reset + cut + timeout + other; }
  };

  // Starts steadyclient with `arguments` (the ports, threads ...); it runs
  // until Stop.
  explicit TSteadyLoad(const std::vector<std::string>& arguments);
  // Stops it (when still running) and waits for it.
  ~TSteadyLoad();
  TSteadyLoad(const TSteadyLoad&) = delete;
  TSteadyLoad& operator=(const TSteadyLoad&) = delete;

  // Ends the load (closes the client's input) and reads its summary; the
  // attempts under way are finished first (bounded by its time-out).
  TTotals Stop();
  // Everything the client printed so far.
  const std::string& Output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string output_;
};

// What a running process holds, read from /proc: a "VmHWM" or "VmRSS" line of
// its status in KiB, its open descriptors, its threads; -1 when it cannot be
// read (the process is gone).
long ProcessStatusKiB(pid_t pid, const std::string& field);
int OpenDescriptors(pid_t pid);
int ThreadCount(pid_t pid);
// The names (comm) of the process's threads, one per thread.
std::vector<std::string> ThreadNames(pid_t pid);
// Makes the process's peak resident size (VmHWM) start again from what it
// holds now.
bool ResetPeakMemory(pid_t pid);

// Raises this process's descriptor limit (RLIMIT_NOFILE) as far as it may go;
// the limit it has now. Programs started afterwards inherit it.
rlim_t RaiseDescriptorLimit();

// Waits until the supervised hopgate reports running and then answers
// `request` on `port`: at once when it was handed its listening sockets,
// otherwise 30 s after its start; up to a minute more is allowed for a slow
// build on a busy machine. The first answer, or nothing.
std::optional<TAnswer> AwaitListening(TSupervisedHopgate& hopgate, uint16_t port,
                                      const std::string& request);

// Runs `script` with /bin/sh -eu inside a private mount namespace in which
// /etc/systemd/system is an empty tmpfs and /run/systemd (when present) is
// hidden, so no running systemd is asked to reload. `environment` is set for
// the script. The script may call `run NAME COMMAND...`, which keeps the
// command's output in $OUT/NAME.out and .err, its exit code in $OUT/NAME.rc,
// and a copy of the unit folder after it in $OUT/NAME.units; OUT must be in
// `environment`. Nothing when the machine refuses the namespace or the
// mount (not root, no unshare, a confined container): the caller skips.
std::optional<TOutcome> RunInPrivateUnitFolder(
    const std::string& script, const std::vector<std::pair<std::string, std::string>>& environment,
    const std::string& scriptFolder);

// Why RunInPrivateUnitFolder cannot work here, or empty when it can.
std::string PrivateUnitFolderRefusal();

// The helper mode of a test program, for inside a namespace: binds a datagram
// socket at `socketPath` (where syslog(3) sends, when that is /dev/log), runs
// `program` (a null-terminated argument list) without NOTIFY_SOCKET, with the
// sink's own stdin, stdout and stderr, and once it has ended writes to
// `outFile` the lines "pid N", "exit N" and then every datagram received, one
// per line. Returns 0, or 125 when the socket or the program could not be
// set up.
int RunLogSink(const std::string& socketPath, const std::string& outFile, char** program);

}  // namespace hopgate::e2e
