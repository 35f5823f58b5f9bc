// threadserver: the plainest thread-per-connection redirect server, sending
// byte for byte the answer hopgate sends. It is the reference for what one
// new OS thread per connection costs, and a stand-in for hopgate when the
// benchmark script itself is being checked.
//
//   threadserver [--port P] [--forward F] [--stack KIB] [--backlog N] [--delay S]
//                [--pool] [--defer S]
//
// With --pool it is the ceiling of one thread per connection at a time
// instead: pooled threads block in accept() on the listening sockets
// themselves and serve what they accept, with no hand-off between threads;
// the last free thread of a socket to take a connection starts one more, so
// the pool grows to the concurrency it meets (threads are never retired).
// --defer sets TCP_DEFER_ACCEPT to S seconds on the listening sockets, so
// that accept() returns once the request's first bytes have come.
//
// Without --port and --forward it reads defaultport and forwardport from
// hopgate.ini in the current folder (defaults 1000 and 80), like hopgate. It
// listens on the IPv4 and IPv6 any-addresses after --delay seconds (default
// 0), with a backlog of 15 unless told otherwise, and starts one detached
// thread per accepted connection, with the default stack (8 MiB of address
// space on Debian) or --stack KiB. Each thread reads the request head (at
// most 64 KiB, within 60 s), answers "302 Moved Temporarily" with
// "Connection: close" and the Location the Host header leads to, shuts the
// sending side and closes. SIGTERM or SIGINT ends it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

int gForwardPort = 80;

std::string LowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return lower;
}

// The Host value of a request head, blanks around it removed; empty when
// there is none.
std::string HostValue(std::string_view head) {
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const size_t start = pos + 2;
    const size_t end = head.find("\r\n", start);
    const std::string_view line =
        head.substr(start, (end == std::string_view::npos ? head.size() : end) - start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && LowerCase(line.substr(0, colon)) == "host") {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
      }
      return std::string(value);
    }
    pos = end;
  }
  return {};
}

// hopgate's relocation: a host without a colon is the target as it is;
// otherwise the text from the last colon on is dropped, and the scheme and the
// forward port (none for 80) are put around the rest.
std::string Answer(const std::string& host) {
  std::string answer = "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\n";
  std::string target = host;
  const size_t colon = host.rfind(':');
  if (colon != std::string::npos) {
    target = "HTTP://" + host.substr(0, colon);
    if (gForwardPort != 80) {
      target += ":" + std::to_string(gForwardPort);
    }
  }
  if (!target.empty()) {
    answer += "Location: " + target + "\r\n";
  }
  answer += "\r\n";
  return answer;
}

void* Serve(void* argument) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(argument));
  timeval timeout{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string head;
  char buffer[4096];
  bool complete = false;
  while (head.size() < 65536) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    head.append(buffer, static_cast<size_t>(n));
    if (head.find("\r\n\r\n") != std::string::npos) {
      complete = true;
      break;
    }
  }
  if (complete) {
    const std::string answer = Answer(HostValue(head));
    size_t sent = 0;
    while (sent < answer.size()) {
      const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  }
  ::close(fd);
  return nullptr;
}

// A listening socket of the pool and how many of its threads serve nothing.
struct TPoolListener {
  int fd = -1;
  std::atomic<int> free{0};
};

pthread_attr_t gAttributes;

void* AcceptLoop(void* argument);

void StartAcceptor(TPoolListener& listener) {
  listener.free.fetch_add(1, std::memory_order_relaxed);
  pthread_t thread;
  if (::pthread_create(&thread, &gAttributes, AcceptLoop, &listener) != 0) {
    listener.free.fetch_sub(1, std::memory_order_relaxed);
  }
}

void* AcceptLoop(void* argument) {
  auto& listener = *static_cast<TPoolListener*>(argument);
  for (;;) {
    const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        ::usleep(1000);
      }
      continue;
    }
    if (listener.free.fetch_sub(1, std::memory_order_relaxed) == 1) {
      StartAcceptor(listener);
    }
    Serve(reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    listener.free.fetch_add(1, std::memory_order_relaxed);
  }
  return nullptr;
}

int Listen(int family, int port, int backlog, int deferSeconds) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (deferSeconds > 0) {
    ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds);
  }
  int rc;
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (rc != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// defaultport and forwardport from an INI text; other sections and keys are
// ignored, as are values that are not plain decimal numbers.
void ReadIni(const char* path, int& listenPort, int& forwardPort) {
  std::ifstream file(path);
  std::string line;
  std::string section;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (!line.empty() && line.front() == '[') {
      section = LowerCase(line.substr(1, line.find(']') - 1));
      continue;
    }
    const size_t equals = line.find('=');
    if (section != "settings" || equals == std::string::npos) {
      continue;
    }
    const std::string key = LowerCase(line.substr(0, equals));
    char* end = nullptr;
    const long value = std::strtol(line.c_str() + equals + 1, &end, 10);
    if (*end != '\0' || value == 0) {
      continue;
    }
    if (key == "defaultport") {
      listenPort = static_cast<int>(value);
    } else if (key == "forwardport") {
      forwardPort = static_cast<int>(value);
    }
  }
}

int Number(const char* text, const char* option) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 1 << 30) {
    std::fprintf(stderr, "threadserver: bad value for %s: %s\n", option, text);
    std::exit(2);
  }
  return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
  int listenPort = 1000;
  int forwardPort = 80;
  ReadIni("hopgate.ini", listenPort, forwardPort);
  int stackKiB = 0;
  int backlog = 15;
  int delay = 0;
  int deferSeconds = 0;
  bool pool = false;
  std::vector<char*> arguments(argv + 1, argv + argc);
  std::erase_if(arguments, [&](char* argument) {
    const bool flag = std::string_view(argument) == "--pool";
    pool = pool || flag;
    return flag;
  });
  for (size_t i = 0; i + 1 < arguments.size(); i += 2) {
    const std::string option = arguments[i];
    const int value = Number(arguments[i + 1], arguments[i]);
    if (option == "--port") {
      listenPort = value;
    } else if (option == "--forward") {
      forwardPort = value;
    } else if (option == "--stack") {
      stackKiB = value;
    } else if (option == "--backlog") {
      backlog = value;
    } else if (option == "--delay") {
      delay = value;
    } else if (option == "--defer") {
      deferSeconds = value;
    } else {
      std::fprintf(stderr, "threadserver: unknown option %s\n", option.c_str());
      return 2;
    }
  }
  if (arguments.size() % 2 != 0) {
    std::fprintf(stderr, "threadserver: missing value after %s\n", arguments.back());
    return 2;
  }
  gForwardPort = forwardPort;

  // Bounded by memory, not by the default 1024 descriptors.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  // The listeners wait in poll with the termination signals blocked, so that
  // they are taken here and nowhere else.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  if (delay > 0) {
    timespec wait{delay, 0};
    siginfo_t info{};
    if (::sigtimedwait(&stop, &info, &wait) > 0) {
      return 0;
    }
  }

  std::vector<pollfd> listeners;
  for (const int family : {AF_INET, AF_INET6}) {
    const int fd = Listen(family, listenPort, backlog, deferSeconds);
    if (fd >= 0) {
      listeners.push_back({fd, POLLIN, 0});
    } else if (family == AF_INET) {
      std::fprintf(stderr, "threadserver: cannot listen on port %d: %s\n", listenPort,
                   std::strerror(errno));
      return 1;
    }
  }
  std::printf("threadserver: listening on port %d, forwarding to port %d\n", listenPort,
              forwardPort);
  std::fflush(stdout);

  pthread_attr_t& attributes = gAttributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (stackKiB > 0) {
    ::pthread_attr_setstacksize(&attributes, static_cast<size_t>(stackKiB) * 1024);
  }
  if (pool) {
    // The detached acceptors use their listener until the process ends,
    // which is after main returns and static objects are destroyed: the
    // listeners are never freed, so that no acceptor reads freed memory.
    auto& pools = *new std::vector<TPoolListener>(listeners.size());
    for (size_t i = 0; i < listeners.size(); ++i) {
      pools[i].fd = listeners[i].fd;
      StartAcceptor(pools[i]);
    }
    siginfo_t info{};
    while (::sigwaitinfo(&stop, &info) < 0) {
    }
    return 0;
  }
  for (;;) {
    timespec none{0, 0};
    siginfo_t info{};
    if (::sigtimedwait(&stop, &info, &none) > 0) {
      return 0;
    }
    if (::poll(listeners.data(), listeners.size(), 250) <= 0) {
      continue;
    }
    for (const pollfd& listener : listeners) {
      if ((listener.revents & POLLIN) == 0) {
        continue;
      }
      const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      pthread_t thread;
      if (::pthread_create(&thread, &attributes, Serve,
                           reinterpret_cast<void*>(static_cast<intptr_t>(fd))) != 0) {
        ::close(fd);
      }
    }
  }
}
