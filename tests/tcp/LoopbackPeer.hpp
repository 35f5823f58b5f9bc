#pragma once

// A plain POSIX client on the loopback interface, the far end of the sockets
// the TCP engine serves in tests. Every wait is bounded so that a fault shows
// as a failure, not as a hung test.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/ProcEntries.hpp"
#include "fakes/Signal.hpp"

namespace hopgate::test {

inline constexpr int kPeerWaitMs = 30000;

class TLoopbackPeer {
 public:
  // Connects to 127.0.0.1 (or ::1) on the port; Connected() says whether it
  // worked. With connectNow false only the socket is made, and Connect()
  // connects it later (a connect needs no further descriptor).
  explicit TLoopbackPeer(uint16_t port, bool ipv6 = false, bool connectNow = true)
      : port_(port), ipv6_(ipv6) {
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connectNow) {
      Connect();
    }
  }
  ~TLoopbackPeer() { Close(); }
  TLoopbackPeer(const TLoopbackPeer&) = delete;
  TLoopbackPeer& operator=(const TLoopbackPeer&) = delete;

  bool Connect() {
    if (fd_ < 0) {
      return false;
    }
    const uint16_t port = port_;
    int rc;
    if (ipv6_) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(port);
      address.sin6_addr = in6addr_loopback;
      rc = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    connected_ = rc == 0;
    return connected_;
  }

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until `count` bytes have come, the peer closes, or the bound passes.
  std::string Receive(size_t count, int waitMs = kPeerWaitMs) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (out.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0 || !Readable(static_cast<int>(left))) {
        break;
      }
      char buffer[65536];
      const ssize_t n = recv(fd_, buffer, std::min(sizeof buffer, count - out.size()), 0);
      if (n <= 0) {
        break;
      }
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }

  // Everything up to the server's close (bounded).
  std::string ReceiveUntilClosed(int waitMs = kPeerWaitMs) {
    return Receive(static_cast<size_t>(-1) / 2, waitMs);
  }

  // Whether the server has closed: the next read gives end of stream (or a
  // reset) within the bound.
  bool SeesClose(int waitMs = kPeerWaitMs) {
    if (!Readable(waitMs)) {
      return false;
    }
    char byte;
    const ssize_t n = recv(fd_, &byte, 1, MSG_PEEK);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  // Whether bytes are waiting to be read right now.
  bool HasPendingBytes() { return Readable(0); }

  bool Readable(int waitMs) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, waitMs) == 1;
  }

  void ShutdownSend() { shutdown(fd_, SHUT_WR); }

  void Close() {
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }

  // Closes with a reset instead of an orderly close.
  void Reset() {
    linger option{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    Close();
  }

 private:
  uint16_t port_;
  bool ipv6_;
  int fd_ = -1;
  bool connected_ = false;
};

// The number of the system call thread `tid` of this process is in; -1 while
// it runs (or when it cannot be read).
inline long SystemCallOf(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return file >> number ? number : -1;
}

inline bool IsOneOf(long call, std::initializer_list<long> calls) {
  for (const long listed : calls) {
    if (call == listed) {
      return true;
    }
  }
  return false;
}

// Waits (bounded) until thread `tid` of this process is inside one of the
// system calls; false when the bound passes first.
inline bool WaitUntilBlockedIn(pid_t tid, std::initializer_list<long> calls) {
  return WaitUntil([&] { return IsOneOf(SystemCallOf(tid), calls); },
                   std::chrono::milliseconds(kPeerWaitMs));
}

// Waits (bounded) until the thread is blocked in poll(), so that a test can act
// on a wait that is really in progress. False when the bound passes.
inline bool WaitUntilBlockedInPoll(pid_t tid) {
#ifdef SYS_poll
  return WaitUntilBlockedIn(tid, {SYS_poll, SYS_ppoll});
#else
  return WaitUntilBlockedIn(tid, {SYS_ppoll});
#endif
}

// How many times thread `tid` of this process has gone to sleep of its own
// accord so far (-1 when it cannot be read). A thread blocked in a system
// call has been counted for that sleep already.
inline long SleepCount(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string field;
  while (file >> field) {
    if (field == "voluntary_ctxt_switches:") {
      long count = -1;
      file >> count;
      return count;
    }
  }
  return -1;
}

// Waits (bounded) until the thread, blocked in poll() when SleepCount gave
// `sleeps`, has woken and is blocked in poll() again: it has taken what woke
// it and waits for the next thing. False when the bound passes.
inline bool WaitUntilBlockedInPollAgain(pid_t tid, long sleeps) {
  return WaitUntil([&] { return SleepCount(tid) > sleeps; },
                   std::chrono::milliseconds(kPeerWaitMs)) &&
         WaitUntilBlockedInPoll(tid);
}

inline bool WaitUntilBlockedInAccept(pid_t tid) {
  return WaitUntilBlockedIn(tid, {SYS_accept4, SYS_accept});
}

// The threads of this process blocked in accept() now. Each holds the
// descriptor its next connection will get: Linux reserves it before the wait.
inline int ThreadsBlockedInAccept() {
  int count = 0;
  for (const std::string& task :
       testing::ProcEntries("/proc/self/task").value_or(std::vector<std::string>{})) {
    if (IsOneOf(SystemCallOf(static_cast<pid_t>(std::stol(task))), {SYS_accept4, SYS_accept})) {
      ++count;
    }
  }
  return count;
}

}  // namespace hopgate::test
