// Cost of reading a request's header block as the number of lines grows: the
// work must stay linear in the lines (1025 lines cost about 10x what 100 do),
// also for the shapes a hostile client can send.
//
//   build/bench/micro/HeaderBlockBench
//
// Each benchmark reports its time per call for 100 and 1025 lines and the
// fitted complexity.
//
// BM_GetOverLoopback sends a usual GET head (4 lines) over a new loopback
// connection per iteration and reads the answer to the server's close. Its
// time is mostly the kernel's; it is there to count the instructions the
// server spends on a head: run it under
//   valgrind --tool=callgrind --toggle-collect='*TIdCustomHTTPServer::RunExchange*'
//     --toggle-collect='*TIdCustomHTTPServer::HeadArrived*'
//     build/bench/micro/HeaderBlockBench --benchmark_filter=GetOverLoopback
// and divide the total by the calls (callgrind_annotate --tree=caller shows
// them).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

#include "http/IdHTTPRequestInfo.hpp"
#include "http/IdHTTPServer.hpp"
#include "tcp/IdSocketHandle.hpp"

namespace hopgate {
namespace {

// Ordinary lines, none of them a header the record reads, so every lookup
// walks the whole list.
void FillPlain(TIdHeaderList& lines, int count) {
  for (int i = 0; i < count; ++i) {
    lines.Add(u"X-Header-" + IntToStr(i) + u": some value " + IntToStr(i));
  }
}

// One header followed by continuation lines: the unfolding joins them all.
void FillFolded(TIdHeaderList& lines, int count) {
  lines.Add(u"User-Agent: start");
  for (int i = 1; i < count; ++i) {
    lines.Add(u"  continued piece " + IntToStr(i) + u"   ");
  }
}

// Cookie lines full of separators.
void FillCookies(TIdHeaderList& lines, int count) {
  for (int i = 0; i < count; ++i) {
    lines.Add(u"Cookie: a=1; b=2; c=3; d=4; e=5; f=6; g=7; h=8");
  }
}

// One cookie per line: below the item limit the reader's work follows the
// lines.
void FillOneCookie(TIdHeaderList& lines, int count) {
  for (int i = 0; i < count; ++i) {
    lines.Add(u"Cookie: session" + IntToStr(i) + u"=abcdef");
  }
}

// Long lines without a name separator, as long as a line may be (16384).
void FillLong(TIdHeaderList& lines, int count) {
  const String line(16384, u'x');
  for (int i = 0; i < count; ++i) {
    lines.Add(line);
  }
}

template <void (*Fill)(TIdHeaderList&, int)>
void BM_ReadHeaderFields(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  TIdHTTPRequestInfo request;
  Fill(request.HeaderLines, count);
  for (auto _ : state) {
    request.ReadHeaderFields();
    benchmark::DoNotOptimize(request.Host);
  }
  state.SetComplexityN(count);
}

template <void (*Fill)(TIdHeaderList&, int)>
void BM_ReadRequestCookies(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  TIdHTTPRequestInfo request;
  Fill(request.HeaderLines, count);
  for (auto _ : state) {
    request.RequestCookies.Clear();
    request.ReadRequestCookies();
    benchmark::DoNotOptimize(request.RequestCookies.Count());
  }
  state.SetComplexityN(count);
}

void BM_ValueOfAbsent(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  TIdHeaderList lines;
  FillPlain(lines, count);
  for (auto _ : state) {
    benchmark::DoNotOptimize(lines.ValueOf(u"Host"));
  }
  state.SetComplexityN(count);
}

void BM_CollectAll(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  TIdHeaderList lines;
  FillCookies(lines, count);
  for (auto _ : state) {
    TStringList values;
    lines.CollectAll(u"cookie", &values);
    benchmark::DoNotOptimize(values.Count());
  }
  state.SetComplexityN(count);
}

// One request of the usual shape over a new connection; the answer is read to
// the server's close.
void BM_GetOverLoopback(benchmark::State& state) {
  TIdHTTPServer server;
  TIdSocketHandle& binding = server.Bindings().AddBinding();
  binding.SetIP(u"127.0.0.1");
  binding.SetPort(0);
  server.OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& response) {
    response.RelocateTo(u"HTTP://192.0.2.10:8080");
  };
  server.SetActive(true);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.Bindings()[0].Port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  constexpr std::string_view kHead =
      "GET /some/path?a=1 HTTP/1.1\r\nHost: 192.0.2.10:1000\r\nUser-Agent: bench/1.0\r\n"
      "Accept: */*\r\n\r\n";
  for (auto _ : state) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, kHead.data(), kHead.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(kHead.size())) {
      state.SkipWithError("the loopback connection failed");
      if (fd >= 0) {
        ::close(fd);
      }
      break;
    }
    char answer[512];
    size_t received = 0;
    for (ssize_t n; (n = ::recv(fd, answer, sizeof answer, 0)) > 0;) {
      received += static_cast<size_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(received);
  }
  server.SetActive(false);
}

BENCHMARK(BM_GetOverLoopback)->UseRealTime();

#define HEADER_SIZES ->Arg(100)->Arg(1025)->Complexity()

BENCHMARK_TEMPLATE(BM_ReadHeaderFields, FillPlain) HEADER_SIZES;
BENCHMARK_TEMPLATE(BM_ReadHeaderFields, FillFolded) HEADER_SIZES;
BENCHMARK_TEMPLATE(BM_ReadHeaderFields, FillCookies) HEADER_SIZES;
BENCHMARK_TEMPLATE(BM_ReadHeaderFields, FillLong) HEADER_SIZES;
BENCHMARK_TEMPLATE(BM_ReadRequestCookies, FillOneCookie) HEADER_SIZES;
BENCHMARK(BM_ValueOfAbsent) HEADER_SIZES;
BENCHMARK(BM_CollectAll) HEADER_SIZES;

}  // namespace
}  // namespace hopgate

BENCHMARK_MAIN();
