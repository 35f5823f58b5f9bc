// What a connection costs the TCP engine.
//
//   build/bench/micro/ConnectionCostBench
//
// BM_IdleConnections opens that many loopback connections whose threads wait
// in a line read (a client that connected and sent nothing, or half a request)
// and reports, per connection, the growth of the process's resident memory
// (user side: thread stacks as touched, heap) and of the system's kernel
// stacks, plus the OS threads it took and the address space they reserve.
//
// BM_ConnectServeClose runs whole connections one after the other (connect,
// one line each way, the server hangs up) with the parked OS threads on and
// off: the time per connection shows what reusing a parked thread saves over
// creating one. BM_ConcurrentConnectServeClose does the same from 128 clients
// at once and reports the connections served per second.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Thread.hpp"
#include "tcp/IdCustomTCPServer.hpp"

namespace hopgate {
namespace {

// A "Key:   1234 kB" line of a /proc file, in KiB.
long ProcKiB(const char* path, const std::string& key) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind(key, 0) == 0) {
      return std::stol(line.substr(key.size()));
    }
  }
  return -1;
}

long TaskCount() {
  long threads = 0;
  std::ifstream file("/proc/self/status");
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      threads = std::stol(line.substr(8));
    }
  }
  return threads;
}

int Connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

template <class Predicate>
bool WaitUntil(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::unique_ptr<TIdCustomTCPServer> LoopbackServer() {
  auto server = std::make_unique<TIdCustomTCPServer>();
  TIdSocketHandle& binding = server->Bindings().AddBinding();
  binding.SetIP(u"127.0.0.1");
  binding.SetPort(0);
  server->SetListenQueue(4096);
  return server;
}

// Sets how many OS threads may wait parked for the duration of a benchmark,
// starting from none parked, and restores the old limit after.
class TParkedLimit {
 public:
  explicit TParkedLimit(size_t parked) : previous_(ParkedThreadLimit()) {
    SetParkedThreadLimit(parked);
    ReleaseParkedThreads();
  }
  ~TParkedLimit() { SetParkedThreadLimit(previous_); }
  TParkedLimit(const TParkedLimit&) = delete;
  TParkedLimit& operator=(const TParkedLimit&) = delete;

 private:
  size_t previous_;
};

// An active loopback server that reads one line, answers with a status line
// and hangs up.
std::unique_ptr<TIdCustomTCPServer> AnsweringServer() {
  auto server = LoopbackServer();
  server->OnExecute = [](TIdContext* context) {
    TIdIOHandler& io = *context->Connection()->IOHandler();
    io.ReadLine();
    io.PutLine(u"HTTP/1.1 302 Moved Temporarily");
    context->Connection()->Hangup();
  };
  server->SetActive(true);
  return server;
}

void RaiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void BM_IdleConnections(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  const bool halfRequest = state.range(1) != 0;
  RaiseDescriptorLimit(static_cast<rlim_t>(2 * count + 256));
  auto server = LoopbackServer();
  server->OnExecute = [](TIdContext* context) { context->Connection()->IOHandler()->ReadLine(); };
  server->SetActive(true);
  const TIdPort port = server->Bindings()[0].Port();

  for (auto _ : state) {
    ReleaseParkedThreads();
    const long rss0 = ProcKiB("/proc/self/status", "VmRSS:");
    const long virtual0 = ProcKiB("/proc/self/status", "VmSize:");
    const long kstack0 = ProcKiB("/proc/meminfo", "KernelStack:");
    const long tasks0 = TaskCount();
    std::vector<int> clients;
    for (int i = 0; i < count; ++i) {
      const int fd = Connect(port);
      if (fd < 0) {
        state.SkipWithError("connect failed");
        break;
      }
      if (halfRequest) {
        const char part[] = "GET /index.html HTTP/1.1\r\nHost: 192.0.2.10";
        (void)!send(fd, part, sizeof part - 1, MSG_NOSIGNAL);
      }
      clients.push_back(fd);
    }
    if (!WaitUntil([&] { return server->Contexts().Count() == count; })) {
      state.SkipWithError("connections did not all start");
    }
    // Every thread has entered its read (or is about to): give the waits a
    // moment to settle before measuring.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long rss1 = ProcKiB("/proc/self/status", "VmRSS:");
    const long virtual1 = ProcKiB("/proc/self/status", "VmSize:");
    const long kstack1 = ProcKiB("/proc/meminfo", "KernelStack:");
    const long tasks1 = TaskCount();
    state.counters["user_rss_KiB_per_conn"] = static_cast<double>(rss1 - rss0) / count;
    state.counters["virtual_KiB_per_conn"] = static_cast<double>(virtual1 - virtual0) / count;
    state.counters["kernel_stack_KiB_per_conn"] = static_cast<double>(kstack1 - kstack0) / count;
    state.counters["os_threads_per_conn"] = static_cast<double>(tasks1 - tasks0) / count;
    for (int fd : clients) {
      close(fd);
    }
    WaitUntil([&] { return server->Contexts().IsEmpty(); });
  }
  server->SetActive(false);
}
BENCHMARK(BM_IdleConnections)
    ->ArgsProduct({{1000}, {0, 1}})
    ->ArgNames({"connections", "half_request"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_ConnectServeClose(benchmark::State& state) {
  const size_t parked = static_cast<size_t>(state.range(0));
  const TParkedLimit limit(parked);
  auto server = AnsweringServer();
  const TIdPort port = server->Bindings()[0].Port();
  char buffer[256];
  for (auto _ : state) {
    const int fd = Connect(port);
    const char request[] = "GET / HTTP/1.1\r\n";
    (void)!send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    while (recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    close(fd);
  }
  server->SetActive(false);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConnectServeClose)->Arg(0)->Arg(128)->ArgName("parked")->UseRealTime();

// The same with 128 clients at once, each running its connections one after
// the other: the rate the engine sustains when many connections start and end
// together.
void BM_ConcurrentConnectServeClose(benchmark::State& state) {
  const size_t parked = static_cast<size_t>(state.range(0));
  constexpr int kClients = 128;
  constexpr int kPerClient = 20;
  RaiseDescriptorLimit(4 * kClients + 256);
  const TParkedLimit limit(parked);
  auto server = AnsweringServer();
  const TIdPort port = server->Bindings()[0].Port();
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([port] {
        char buffer[256];
        for (int i = 0; i < kPerClient; ++i) {
          const int fd = Connect(port);
          if (fd < 0) {
            continue;
          }
          const char request[] = "GET / HTTP/1.1\r\n";
          (void)!send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
          while (recv(fd, buffer, sizeof buffer, 0) > 0) {
          }
          close(fd);
        }
      });
    }
    for (std::thread& client : clients) {
      client.join();
    }
  }
  server->SetActive(false);
  state.SetItemsProcessed(state.iterations() * kClients * kPerClient);
}
BENCHMARK(BM_ConcurrentConnectServeClose)
    ->Arg(0)
    ->Arg(128)
    ->ArgName("parked")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hopgate

BENCHMARK_MAIN();
