// Feeds arbitrary bytes to the whole request loop of a running server, the way
// a client on the network does: through a real loopback connection. The
// server (with the service's own request handler) is started once per process
// on a port the platform chooses; each input opens a connection, is sent in
// pieces cut at every marker (the two bytes FE FE, which the pieces lose) with
// a short pause between them so that the loop meets requests split at any
// point, then the sending side is closed and the answer read to the server's
// close.
//
// The server is only ever seen through its socket. Every wait is bounded: a
// server that neither reads, answers nor closes is a finding, and so is an
// answer that breaks these rules:
//  - at most one final answer, after at most one "100 Continue";
//  - a status line "HTTP/1.1 200", "302" or "417" (the handler never fails,
//    and no other answer is made with these settings);
//  - header lines end in CR LF and hold no other CR, LF or NUL; the answer
//    closes the connection ("Connection: close");
//  - after the empty line exactly the Content-Length bytes of the body, or
//    none without one, and nothing after them.
// An answer cut short by a reset (the server closed with input unread) is
// only checked for a second status line.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/IdHTTPServer.hpp"
#include "service/PortConfiguration.hpp"
#include "service/RelocationRule.hpp"
#include "tcp/IdSocketHandle.hpp"

namespace {

using namespace hopgate;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kMarker = "\xfe\xfe";
// Well below the per-input limit that .ci/fuzz gives libFuzzer (25 s), so a
// stuck server shows as this driver's finding with its reason.
constexpr int kConnectMs = 5000;
constexpr int kSendMs = 8000;
constexpr int kAnswerMs = 12000;
constexpr int kPieceGapMs = 1;

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "RequestLoopFuzz: %s\n", what);
    std::abort();
  }
}

int MsUntil(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The server, started on the first call and stopped when the process ends.
TIdPort ServerPort() {
  static TIdHTTPServer server;
  static const TIdPort port = [] {
    ForwardPort = 8080;
    TIdSocketHandle& binding = server.Bindings().AddBinding();
    binding.SetIP(u"127.0.0.1");
    binding.SetPort(0);
    server.OnCommandGet = sendredirect;
    server.SetActive(true);
    Check(server.Active(), "the server did not start");
    return server.Bindings()[0].Port();
  }();
  return port;
}

std::vector<std::string_view> Pieces(std::string_view input) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const size_t marker = input.find(kMarker);
    if (marker == std::string_view::npos) {
      pieces.push_back(input);
      return pieces;
    }
    pieces.push_back(input.substr(0, marker));
    input.remove_prefix(marker + kMarker.size());
  }
}

int Connect(TIdPort port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  Check(fd >= 0, "no client socket");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    Check(errno == EINPROGRESS, "connect failed");
    pollfd p{fd, POLLOUT, 0};
    Check(::poll(&p, 1, kConnectMs) == 1, "the server did not accept in time");
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    Check(error == 0, "connect failed");
  }
  return fd;
}

// Sends the whole piece; false when the server has closed (it may, once it
// has answered or given up on the request).
bool SendAll(int fd, std::string_view piece) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kSendMs);
  while (!piece.empty()) {
    pollfd p{fd, POLLOUT, 0};
    Check(::poll(&p, 1, MsUntil(deadline)) == 1, "the server stopped reading without closing");
    const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        continue;
      }
      return false;
    }
    piece.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads to the server's close; `reset` tells whether it ended with a reset.
std::string ReadAnswer(int fd, bool& reset) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kAnswerMs);
  std::string answer;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    Check(::poll(&p, 1, MsUntil(deadline)) == 1, "the server neither answered nor closed");
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      answer.append(buffer, static_cast<size_t>(n));
      Check(answer.size() < 65536, "an answer far longer than any this server makes");
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      continue;
    }
    reset = n < 0;
    return answer;
  }
}

size_t CountStatusLines(std::string_view answer) {
  size_t count = 0;
  for (size_t at = 0; (at = answer.find("HTTP/1.1 ", at)) != std::string_view::npos; ++at) {
    count += at == 0 || answer.substr(0, at).ends_with("\r\n\r\n");
  }
  return count;
}

// The final answer: status line, header lines, empty line, body.
void CheckFinalAnswer(std::string_view answer) {
  const size_t headEnd = answer.find("\r\n\r\n");
  Check(headEnd != std::string_view::npos, "an answer without the empty line");
  const std::string_view head = answer.substr(0, headEnd + 2);
  const std::string_view body = answer.substr(headEnd + 4);
  Check(head.starts_with("HTTP/1.1 200 ") || head.starts_with("HTTP/1.1 302 ") ||
            head.starts_with("HTTP/1.1 417 "),
        "a status this server does not make");
  bool closes = false;
  long long length = -1;
  for (size_t at = 0; at < head.size();) {
    const size_t end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, end - at);
    Check(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos,
          "CR, LF or NUL inside a header line");
    closes = closes || line == "Connection: close";
    if (line.starts_with("Content-Length: ")) {
      length = std::atoll(std::string(line.substr(16)).c_str());
    }
    at = end + 2;
  }
  Check(closes, "an answer that does not close the connection");
  Check(static_cast<long long>(body.size()) == (length < 0 ? 0 : length),
        "bytes after the answer, or a body of another length");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TIdPort port = ServerPort();
  const std::vector<std::string_view> pieces =
      Pieces(std::string_view(reinterpret_cast<const char*>(data), size));

  const int fd = Connect(port);
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (!SendAll(fd, pieces[i])) {
      break;
    }
    if (i + 1 < pieces.size()) {
      // A pause, so that the server may read what came before the next piece.
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, kPieceGapMs);
    }
  }
  // Without more input every request ends here: the loop must see the close.
  ::shutdown(fd, SHUT_WR);
  bool reset = false;
  const std::string answer = ReadAnswer(fd, reset);
  ::close(fd);

  Check(CountStatusLines(answer) <= 2, "more than two status lines");
  if (reset || answer.empty()) {
    return 0;
  }
  std::string_view finalAnswer = answer;
  const size_t interimEnd = finalAnswer.find(" 100 Continue\r\n\r\n");
  if (interimEnd != std::string_view::npos && finalAnswer.find("\r\n") == interimEnd + 13) {
    // The interim answer repeats the client's version text. The final answer
    // follows, unless the body it asked for never came.
    finalAnswer.remove_prefix(interimEnd + 17);
    if (finalAnswer.empty()) {
      return 0;
    }
  }
  Check(CountStatusLines(finalAnswer) == 1, "more than one final answer");
  CheckFinalAnswer(finalAnswer);
  return 0;
}
