// The real executable under many clients at once: a burst of connections
// that all arrive together, as a busy moment brings them.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "E2ESupport.hpp"
#include "fakes/TempFolder.hpp"

namespace hopgate::e2e {
namespace {

using hopgate::testing::TTempFolder;

struct TBurstResult {
  int answered = 0;    // exactly the expected answer, then the close
  int wrong = 0;       // something else, or a close without it
  int failed = 0;      // refused, reset or not connected
  int unfinished = 0;  // still open when the time was up
};

// Opens `count` connections to 127.0.0.1:port at once (non-blocking
// connects, all issued before any answer is read), sends the request on each
// as soon as it is connected, and reads each to its close, for at most
// `bound` in all.
TBurstResult Burst(uint16_t port, int count, milliseconds bound) {
  struct TClient {
    int fd = -1;
    bool sent = false;
    std::string received;
  };
  TBurstResult result;
  const int set = epoll_create1(EPOLL_CLOEXEC);
  std::vector<TClient> clients(static_cast<size_t>(count));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int open = 0;
  for (size_t i = 0; i < clients.size(); ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                   errno != EINPROGRESS)) {
      if (fd >= 0) {
        close(fd);
      }
      ++result.failed;
      continue;
    }
    clients[i].fd = fd;
    epoll_event event{};
    event.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    event.data.u64 = i;
    epoll_ctl(set, EPOLL_CTL_ADD, fd, &event);
    ++open;
  }
  const auto deadline = Clock::now() + bound;
  std::vector<epoll_event> events(256);
  while (open > 0 && Clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    const int n = epoll_wait(set, events.data(), static_cast<int>(events.size()),
                             static_cast<int>(std::max<int64_t>(left, 1)));
    for (int e = 0; e < n; ++e) {
      TClient& client = clients[events[static_cast<size_t>(e)].data.u64];
      if (client.fd < 0) {
        continue;
      }
      bool done = false;
      if (!client.sent && (events[static_cast<size_t>(e)].events & EPOLLOUT) != 0) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0 || send(client.fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
                              static_cast<ssize_t>(kRequest.size())) {
          ++result.failed;
          done = true;
        } else {
          client.sent = true;
          epoll_event event{};
          event.events = EPOLLIN | EPOLLRDHUP;
          event.data.u64 = events[static_cast<size_t>(e)].data.u64;
          epoll_ctl(set, EPOLL_CTL_MOD, client.fd, &event);
        }
      }
      while (!done && client.sent) {
        char buffer[4096];
        const ssize_t got = recv(client.fd, buffer, sizeof buffer, 0);
        if (got > 0) {
          client.received.append(buffer, static_cast<size_t>(got));
          continue;
        }
        if (got == 0) {
          ++(client.received == kAnswer ? result.answered : result.wrong);
          done = true;
        } else if (errno != EAGAIN) {
          ++result.failed;
          done = true;
        }
        break;
      }
      if (done) {
        close(client.fd);
        client.fd = -1;
        --open;
      }
    }
  }
  for (TClient& client : clients) {
    if (client.fd >= 0) {
      ++result.unfinished;
      close(client.fd);
    }
  }
  close(set);
  return result;
}

TEST(HopgateLoadTest, ABurstOfAThousandConnectionsIsAnsweredWhole) {
  constexpr int kClients = 1000;
  if (RaiseDescriptorLimit() < kClients + 100) {
    GTEST_SKIP() << "this process may not open " << kClients << " connections";
  }
  TTempFolder folder;
  TReservedPort port;
  folder.Write("hopgate.ini", PortsIni(port.Port()));
  TSupervision supervision;
  supervision.handedPort = port.Port();  // answers at once, as after a restart
  TSupervisedHopgate hopgate(folder.Path(), 120000, {}, supervision);
  const auto answer = AwaitListening(hopgate, port.Port(), kRequest);
  ASSERT_TRUE(answer.has_value()) << "nothing listened on port " << port.Port() << "\n"
                                  << hopgate.Transcript();

  // The accept queue is as long as the system allows: with a short one, the
  // handshakes of a burst that do not fit are dropped and retried a second
  // or more later.
  const TOutcome listeners =
      RunCommand("ss -Hltn " + ShellQuote("sport = :" + std::to_string(port.Port())));
  std::ifstream somaxconn("/proc/sys/net/core/somaxconn");
  std::string maximum;
  somaxconn >> maximum;
  if (listeners.exitCode != 0 || listeners.lines.empty()) {
    ADD_FAILURE() << "ss could not list the listening sockets";
  }
  for (const std::string& line : listeners.lines) {
    std::istringstream fields(line);
    std::string state;
    std::string queued;
    std::string backlog;
    fields >> state >> queued >> backlog;
    EXPECT_EQ(maximum, backlog) << line;
  }

  // All at once, twice: the second burst meets the acceptors the first one
  // left.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const TBurstResult result = Burst(port.Port(), kClients, seconds(10));
    EXPECT_EQ(kClients, result.answered);
    EXPECT_EQ(0, result.wrong);
    EXPECT_EQ(0, result.failed);
    EXPECT_EQ(0, result.unfinished);
  }

  hopgate.StopCleanly();
}

}  // namespace
}  // namespace hopgate::e2e
