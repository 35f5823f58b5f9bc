/*
 * Checks the syslog-backed event log in two ways. First, a handle that was never registered, or
 * that has already been deregistered, is refused with ERROR_INVALID_HANDLE. Second, entries
 * written through two sources arrive on the /dev/log datagram socket with the expected prefix,
 * source name, process number and text. The delivery test runs in a forked child that isolates
 * /dev and binds its own socket there, then reports what it found through its exit status, which
 * the parent turns into a pass, a failure or a skip.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/EventLog.hpp"

namespace hopgate {
namespace {

TEST(TSyslogEventLogTest, HandlesThatAreNotOpenAreRefused) {
  TSyslogEventLog log;
  // No registration has returned handle 0, so a report through it is refused before anything is
  // written.
  EXPECT_EQ(ERROR_INVALID_HANDLE, log.ReportEvent(0, EVENTLOG_ERROR_TYPE, 0, 0, u"lost").error);
  const auto source = log.RegisterEventSource(u"hopgate-test");
  ASSERT_TRUE(source.Ok());
  EXPECT_NE(0u, source.value);
  EXPECT_TRUE(log.DeregisterEventSource(source.value).Ok());
  // Once deregistered, the handle stops being valid: a second deregistration fails, and so does
  // any report through it.
  EXPECT_EQ(ERROR_INVALID_HANDLE, log.DeregisterEventSource(source.value).error);
  EXPECT_EQ(ERROR_INVALID_HANDLE,
            log.ReportEvent(source.value, EVENTLOG_ERROR_TYPE, 0, 0, u"lost").error);
}

// What the child process found; its exit status carries it to the test.
enum ChildResult { kReceived = 0, kWrongEntry = 1, kNoEntry = 2, kCannotIsolate = 77 };

// In a private mount namespace, with a fresh /dev whose /dev/log is a socket
// of ours, two sources write one entry each; the child checks what arrived.
int WriteAndCatchEntries(std::string& firstOut) {
  // The remount of / as recursively private keeps the tmpfs on /dev inside this namespace, and the
  // empty tmpfs hides the real /dev/log so bind can create ours. Any failure, for example without
  // root, becomes kCannotIsolate so the parent skips.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("none", "/dev", "tmpfs", 0, nullptr) != 0) {
    return kCannotIsolate;
  }
  const int sink = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/dev/log");
  // The sink is bound before the log is used, so the first entry already finds a listener.
  if (sink < 0 || ::bind(sink, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return kCannotIsolate;
  }
  // A 20-second receive timeout turns a missing entry into a failed recv, and so kNoEntry, instead
  // of a hang.
  timeval bound{20, 0};
  ::setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);

  TSyslogEventLog log;
  const auto app = log.RegisterEventSource(u"hopgate");
  const auto module = log.RegisterEventSource(u"zididida");
  log.ReportEvent(app.value, EVENTLOG_ERROR_TYPE, 0, 0,
                  u"The service process could not connect to the service controller.");
  log.ReportEvent(module.value, EVENTLOG_ERROR_TYPE, 0, 0, u"Service failed on stop: boom");
  log.DeregisterEventSource(app.value);
  log.DeregisterEventSource(module.value);

  // Datagrams keep their boundaries, so each recv returns one whole entry in the order written; an
  // entry longer than 2048 bytes would arrive cut short.
  std::string entries[2];
  for (std::string& entry : entries) {
    char buffer[2048];
    const ssize_t n = ::recv(sink, buffer, sizeof buffer, 0);
    if (n <= 0) {
      return kNoEntry;
    }
    entry.assign(buffer, static_cast<size_t>(n));
  }
  // The first entry is copied out so the parent's error stream shows it when the check fails.
  firstOut = entries[0];
  // <27>: facility daemon (3) * 8 + priority error (3).
  const std::string pid = "[" + std::to_string(::getpid()) + "]: ";
  const bool ok =
      entries[0].rfind("<27>", 0) == 0 &&
      entries[0].find("hopgate" + pid +
                      "The service process could not connect to the service controller.") !=
          std::string::npos &&
      entries[1].rfind("<27>", 0) == 0 &&
      entries[1].find("zididida" + pid + "Service failed on stop: boom") != std::string::npos;
  return ok ? kReceived : kWrongEntry;
}

TEST(TSyslogEventLogTest, EntryReachesTheSystemLogSocket) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so the parent's copied test state and exit handlers never run
  // a second time.
  if (child == 0) {
    std::string first;
    const int result = WriteAndCatchEntries(first);
    if (result == kWrongEntry) {
      (void)!::write(2, first.data(), first.size());
    }
    ::_exit(result);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  // Status 77 means the environment cannot host the test, which is not a failure of the log.
  if (WEXITSTATUS(status) == kCannotIsolate) {
    GTEST_SKIP() << "no private mount namespace here (needs root and unshare)";
  }
  EXPECT_EQ(kReceived, WEXITSTATUS(status));
}

}  // namespace
}  // namespace hopgate
