#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/ManualClock.hpp"
#include "fakes/Signal.hpp"
#include "http/IdCustomHTTPServer.hpp"
#include "http/IdHTTPServer.hpp"
#include "stack/SocketTestSupport.hpp"
#include "tcp/IdSocketHandle.hpp"
#include "tcp/LoopbackPeer.hpp"

namespace hopgate {
namespace {

using test::TLoopbackPeer;
using Clock = std::chrono::steady_clock;

constexpr int kBoundMs = 30000;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The redirect the service makes, with a forward port of 8081: the host
// value loses its port.
void Redirect(TIdContext*, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response) {
  String host = request.Host;
  if (host.empty()) {
    response.RelocateTo(String());
    return;
  }
  const size_t colon = host.rfind(u':');
  if (colon != String::npos) {
    host.resize(colon);
  }
  response.RelocateTo(u"HTTP://" + host + u":8081");
}

const std::string kRedirectTo192 =
    "HTTP/1.1 302 Moved Temporarily\r\n"
    "Connection: close\r\n"
    "Location: HTTP://192.0.2.10:8081\r\n"
    "\r\n";
const std::string kRedirectToA =
    "HTTP/1.1 302 Moved Temporarily\r\n"
    "Connection: close\r\n"
    "Location: HTTP://a:8081\r\n"
    "\r\n";
const std::string kEmptyOk = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";

// What a handler saw of a request, copied under a lock: the handler runs on
// the connection's thread.
struct TSeenRequest {
  String RequestLine;
  String Method;
  uint8_t MethodKind = 0;
  String ProtocolVersion;
  String Host;
  String UserAgent;
  String ClientAddress;
  String DocumentPath;
  String QueryText;
  String FormText;
  String ParamText;
  std::vector<String> Params;
  std::vector<String> HeaderLines;
  std::vector<String> Cookies;
  bool AuthPresent = false;
  String AuthUser;
  String AuthPass;
  std::string Body;
  int64_t ContentLength = -1;
};

class TRequestLog {
 public:
  void Record(const TIdHTTPRequestInfo& request) {
    TSeenRequest seen;
    seen.RequestLine = request.RequestLine;
    seen.Method = request.Method;
    seen.MethodKind = request.MethodKind;
    seen.ProtocolVersion = request.ProtocolVersion;
    seen.Host = request.Host;
    seen.UserAgent = request.UserAgent;
    seen.ClientAddress = request.ClientAddress;
    seen.DocumentPath = request.DocumentPath;
    seen.QueryText = request.QueryText;
    seen.FormText = request.FormText;
    seen.ParamText = request.ParamText;
    seen.Params = request.ParamList.Items();
    seen.HeaderLines = request.HeaderLines.Items();
    for (const TIdCookieRFC2109& cookie : request.RequestCookies.Snapshot()) {
      seen.Cookies.push_back(cookie.CookieName + u"=" + cookie.Value);
    }
    seen.AuthPresent = request.AuthPresent;
    seen.AuthUser = request.AuthUser;
    seen.AuthPass = request.AuthPass;
    seen.ContentLength = request.ContentLength();
    if (request.RequestBody) {
      TStream& body = *request.RequestBody;
      const int64_t position = body.Position();
      body.SetPosition(0);
      seen.Body.resize(static_cast<size_t>(body.Size()));
      body.Read(seen.Body.data(), body.Size());
      body.SetPosition(position);
    }
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(seen));
  }

  std::vector<TSeenRequest> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::vector<TSeenRequest> requests_;
};

// A body stream that remembers the largest size it ever had, so that a test
// can tell whether the loop sized it before the bytes were there.
class TSizeWatchingStream : public TMemoryStream {
 public:
  explicit TSizeWatchingStream(std::atomic<int64_t>& largest) : largest_(largest) {}
  int64_t Write(const void* buffer, int64_t count) override {
    const int64_t written = TMemoryStream::Write(buffer, count);
    Note();
    return written;
  }
  void SetSize(int64_t size) override {
    TMemoryStream::SetSize(size);
    Note();
  }

 private:
  void Note() {
    int64_t seen = largest_.load();
    while (Size() > seen && !largest_.compare_exchange_weak(seen, Size())) {
    }
  }
  std::atomic<int64_t>& largest_;
};

// Reads to the end of the stream. Returns what came and sets `error` to the
// errno of a failed read (ECONNRESET for a reset), 0 for an orderly close, or
// ETIMEDOUT when the bound passed first.
std::string ReadToEnd(int fd, int& error, int waitMs = kBoundMs) {
  std::string out;
  const Clock::time_point start = Clock::now();
  for (;;) {
    const int64_t left = waitMs - MsSince(start);
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) {
      error = ETIMEDOUT;
      return out;
    }
    char buffer[65536];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      error = errno;
      return out;
    }
    if (n == 0) {
      error = 0;
      return out;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
}

// A server on one loopback binding of the fixture's family, on a port the
// platform chooses, and clients of it.
template <class Base>
class THTTPServerFixture : public Base {
 protected:
  virtual TIdIPVersion Family() const = 0;

  void TearDown() override {
    if (server_) {
      server_->SetActive(false);
    }
  }

  // `configure` runs before activation; `server` is the server to start (a
  // plain TIdHTTPServer when null), on `clock` (the steady clock when null).
  void Start(const std::function<void(TIdHTTPServer&)>& configure = nullptr,
             std::unique_ptr<TIdHTTPServer> server = nullptr, IClock* clock = nullptr) {
    server_ = server ? std::move(server) : std::make_unique<TIdHTTPServer>();
    TIdSocketHandle& binding = server_->Bindings().AddBinding();
    binding.SetIPVersion(Family());
    binding.SetIP(Family() == Id_IPv6 ? u"::1" : u"127.0.0.1");
    binding.SetPort(0);
    if (clock != nullptr) {
      server_->SetClock(*clock);
    }
    server_->OnCommandGet = [this](TIdContext* context, TIdHTTPRequestInfo& request,
                                   TIdHTTPResponseInfo& response) {
      log_.Record(request);
      Redirect(context, request, response);
    };
    if (configure) {
      configure(*server_);
    }
    server_->SetActive(true);
    ASSERT_TRUE(server_->Active());
    port_ = server_->Bindings()[0].Port();
  }

  std::unique_ptr<TLoopbackPeer> Connect() {
    auto peer = std::make_unique<TLoopbackPeer>(port_, Family() == Id_IPv6);
    EXPECT_TRUE(peer->Connected());
    return peer;
  }

  // Sends the bytes and reads what comes back until the server closes.
  std::string Exchange(std::string_view request) {
    auto peer = Connect();
    EXPECT_TRUE(peer->Send(request));
    return peer->ReceiveUntilClosed();
  }

  std::unique_ptr<TIdHTTPServer> server_;
  TIdPort port_ = 0;
  TRequestLog log_;
};

// What concerns binding and accepting runs over IPv4 and IPv6.
class TIdCustomHTTPServerTest : public THTTPServerFixture<::testing::TestWithParam<TIdIPVersion>> {
 protected:
  void SetUp() override {
    TIdStackUsage usage;
    if (GetParam() == Id_IPv6 && !GStack().IPv6Available()) {
      GTEST_SKIP() << "no IPv6 on this machine";
    }
  }
  TIdIPVersion Family() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Families, TIdCustomHTTPServerTest, ::testing::Values(Id_IPv4, Id_IPv6),
                         [](const auto& info) {
                           return std::string(info.param == Id_IPv6 ? "IPv6" : "IPv4");
                         });

TEST_P(TIdCustomHTTPServerTest, WorkedExchangeGivesExactly87BytesThenTheClose) {
  Start();
  const std::string request = "GET /index.html HTTP/1.1\r\nHost: 192.0.2.10:8080\r\n\r\n";
  ASSERT_EQ(51u, request.size());
  auto peer = Connect();
  ASSERT_TRUE(peer->Send(request));
  int error = -1;
  const std::string answer = ReadToEnd(peer->Fd(), error);
  EXPECT_EQ(kRedirectTo192, answer);
  EXPECT_EQ(87u, answer.size());
  EXPECT_EQ(0, error) << "an orderly close after the answer";

  const auto requests = log_.Requests();
  ASSERT_EQ(1u, requests.size());
  const TSeenRequest& seen = requests[0];
  EXPECT_EQ(u"GET", seen.Method);
  EXPECT_EQ(2, seen.MethodKind);
  EXPECT_EQ(u"HTTP/1.1", seen.ProtocolVersion);
  EXPECT_EQ(u"/index.html", seen.DocumentPath);
  EXPECT_EQ(u"192.0.2.10:8080", seen.Host);
  EXPECT_EQ(std::vector<String>{u"Host: 192.0.2.10:8080"}, seen.HeaderLines);
  EXPECT_EQ(GetParam() == Id_IPv6 ? u"0:0:0:0:0:0:0:1" : u"127.0.0.1", seen.ClientAddress);
  EXPECT_EQ("", seen.Body);
}

TEST_P(TIdCustomHTTPServerTest, AnswersEachRequestOnceAndCloses) {
  // Each request is sent whole; the answer is read to the server's close. An
  // empty answer is a close without one.
  const struct {
    const char* what;
    std::string request;
    std::string answer;
  } cases[] = {
      {"HEAD, HTTP/1.0", "HEAD / HTTP/1.0\r\nHost: 192.0.2.10:1000\r\n\r\n", kRedirectTo192},
      {"POST with its body",
       "POST / HTTP/1.1\r\nHost: 192.0.2.10:1000\r\nContent-Length: 3\r\n\r\nabc", kRedirectTo192},
      {"lower-case method", "post / HTTP/1.1\r\nHost: 192.0.2.10:1000\r\n\r\n", kRedirectTo192},
      {"no Host: no Location", "GET / HTTP/1.0\r\n\r\n",
       "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\n\r\n"},
      {"LF-only line ends", "GET / HTTP/1.1\nHost: a:1\n\n", kRedirectToA},
      {"PUT", "PUT / HTTP/1.1\r\nHost: a:1\r\n\r\n", kEmptyOk},
      {"DELETE", "DELETE / HTTP/1.1\r\nHost: a:1\r\n\r\n", kEmptyOk},
      {"TRACE", "TRACE / HTTP/1.1\r\nHost: a:1\r\n\r\n", kEmptyOk},
      {"OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: a:1\r\n\r\n", kEmptyOk},
      {"unknown method", "BREW /pot HTTP/1.1\r\nHost: a:1\r\n\r\n", kEmptyOk},
      {"method alone", "GET\r\nHost: a:1\r\n\r\n", ""},
      {"empty first line", "\r\nGET / HTTP/1.1\r\nHost: a:1\r\n\r\n", ""},
      {"POST without a length is answered at once", "POST / HTTP/1.1\r\nHost: a:1\r\n\r\n",
       kRedirectToA},
      {"POST with a negative length", "POST / HTTP/1.1\r\nHost: a:1\r\nContent-Length: -5\r\n\r\n",
       kRedirectToA},
      {"POST with a length that is no number",
       "POST / HTTP/1.1\r\nHost: a:1\r\nContent-Length: 12abc\r\n\r\n", kRedirectToA},
      {"absolute target fills an empty Host", "GET http://192.0.2.10:1000/x HTTP/1.1\r\n\r\n",
       kRedirectTo192},
      {"Host wins over the absolute target", "GET http://b:2/x HTTP/1.1\r\nHost: a:1\r\n\r\n",
       kRedirectToA},
      {"Digest credentials", "GET / HTTP/1.1\r\nHost: a:1\r\nAuthorization: Digest x=1\r\n\r\n",
       kRedirectToA},
      {"basic credentials in lower case",
       "GET / HTTP/1.1\r\nHost: a:1\r\nAuthorization: basic dTpw\r\n\r\n", kRedirectToA},
      {"Expect on HTTP/1.0 is ignored", "GET / HTTP/1.0\r\nHost: a:1\r\nExpect: something\r\n\r\n",
       kRedirectToA},
      {"Expect with the body already there",
       "POST / HTTP/1.1\r\nHost: a:1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
       kRedirectToA},
      {"unknown expectation", "GET / HTTP/1.1\r\nHost: a:1\r\nExpect: something\r\n\r\n",
       "HTTP/1.1 417 \r\nConnection: close\r\n\r\n"},
      {"unknown expectation, HTTP/1.2", "GET / HTTP/1.2\r\nHost: a:1\r\nExpect: x\r\n\r\n",
       "HTTP/1.1 417 \r\nConnection: close\r\n\r\n"},
      {"chunked body",
       "POST / HTTP/1.1\r\nHost: a:1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2;name=x\r\nde\r\n0\r\nTrailer: 1\r\n\r\n",
       kRedirectToA},
      {"chunked after another coding",
       "POST / HTTP/1.1\r\nHost: a:1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n0\r\n\r\n",
       kRedirectToA},
      {"a coding that only the close could end",
       "POST / HTTP/1.1\r\nHost: a:1\r\nTransfer-Encoding: gzip\r\n\r\nabc", ""},
      {"a refused coding is not asked for",
       "POST / HTTP/1.1\r\nHost: a:1\r\nExpect: 100-continue\r\nTransfer-Encoding: gzip\r\n\r\n",
       ""},
      {"chunk size that is no number",
       "POST / HTTP/1.1\r\nHost: a:1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       ""},
      {"chunk data longer than its size",
       "POST / HTTP/1.1\r\nHost: a:1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nabc\r\n0\r\n\r\n",
       ""},
      {"a second request is never read",
       "GET / HTTP/1.1\r\nHost: a:1\r\n\r\nGET / HTTP/1.1\r\nHost: b:1\r\n\r\n", kRedirectToA},
      {"Expires past the 32-bit range",
       "GET / HTTP/1.1\r\nHost: a:1\r\nExpires: 4294967296\r\n\r\n", kRedirectToA},
      {"header line over 16384 characters",
       "GET / HTTP/1.1\r\nHost: a:1\r\nX: " + std::string(16400, 'x') + "\r\n\r\n", ""},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.answer, Exchange(c.request));
  }
}

TEST_P(TIdCustomHTTPServerTest, FillsTheRequestRecord) {
  Start();
  const std::string request =
      "POST /a%20b/c.html?q=1&r=two+words HTTP/1.1\r\n"
      "Host: example.test:1000\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 7\r\n"
      "Cookie: a=1; b=2\r\n"
      "cookie: c=3\r\n"
      "Authorization: Basic dXNlcjpwYTpzcw==\r\n"
      "..Dotted: x\r\n"
      "\r\n"
      "f=1&g=2";
  EXPECT_EQ(
      "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\nLocation: "
      "HTTP://example.test:8081\r\n"
      "\r\n",
      Exchange(request));
  const auto requests = log_.Requests();
  ASSERT_EQ(1u, requests.size());
  const TSeenRequest& seen = requests[0];
  EXPECT_EQ(u"POST /a%20b/c.html?q=1&r=two+words HTTP/1.1", seen.RequestLine);
  EXPECT_EQ(3, seen.MethodKind);
  EXPECT_EQ(u"/a b/c.html", seen.DocumentPath);
  EXPECT_EQ(u"q=1&r=two+words", seen.QueryText);
  EXPECT_EQ(u"f=1&g=2", seen.FormText);
  EXPECT_EQ(u"f=1&g=2&q=1&r=two+words", seen.ParamText);
  EXPECT_EQ((std::vector<String>{u"f=1", u"g=2", u"q=1", u"r=two words"}), seen.Params);
  EXPECT_EQ((std::vector<String>{u"a=1", u"b=2", u"c=3"}), seen.Cookies);
  EXPECT_TRUE(seen.AuthPresent);
  EXPECT_EQ(u"user", seen.AuthUser);
  EXPECT_EQ(u"pa:ss", seen.AuthPass);
  EXPECT_EQ(u".Dotted: x", seen.HeaderLines.back()) << "a leading dot pair loses one dot";
  EXPECT_EQ("f=1&g=2", seen.Body);
}

TEST_P(TIdCustomHTTPServerTest, EachRequestSeesItsOwnHeadWhateverCameBefore) {
  // One request after another, so that the same threads serve them: long
  // values follow short ones and the other way round, and each record holds
  // exactly its own head. The targets go through every rule of the path.
  Start();
  const struct {
    const char* request;
    String requestLine;
    String version;
    String host;
    String userAgent;
    String documentPath;
    std::vector<String> headerLines;
  } cases[] = {
      {"GET /a/very/long/path/name/that/fills/a/text.html HTTP/1.1\r\n"
       "Host: a-rather-long-host-name.example.test:8080\r\n"
       "User-Agent: a-client/1.0 (some platform; with a long comment)\r\n\r\n",
       u"GET /a/very/long/path/name/that/fills/a/text.html HTTP/1.1",
       u"HTTP/1.1",
       u"a-rather-long-host-name.example.test:8080",
       u"a-client/1.0 (some platform; with a long comment)",
       u"/a/very/long/path/name/that/fills/a/text.html",
       {u"Host: a-rather-long-host-name.example.test:8080",
        u"User-Agent: a-client/1.0 (some platform; with a long comment)"}},
      {"GET / HTTP/1.0\r\n\r\n", u"GET / HTTP/1.0", u"HTTP/1.0", u"", u"", u"/", {}},
      {"GET /x%41y HTTP/1.1\r\nHost: h\r\n\r\n",
       u"GET /x%41y HTTP/1.1",
       u"HTTP/1.1",
       u"h",
       u"",
       u"/xAy",
       {u"Host: h"}},
      {"GET /a\\b HTTP/1.1\r\n\r\n", u"GET /a\\b HTTP/1.1", u"HTTP/1.1", u"", u"", u"/a/b", {}},
      {"GET /p=q HTTP/1.1\r\n\r\n", u"GET /p=q HTTP/1.1", u"HTTP/1.1", u"", u"", u"/p", {}},
      {"GET /p#frag HTTP/1.1\r\n\r\n", u"GET /p#frag HTTP/1.1", u"HTTP/1.1", u"", u"", u"/p", {}},
      {"GET /a:b HTTP/1.1\r\n\r\n", u"GET /a:b HTTP/1.1", u"HTTP/1.1", u"", u"", u"/a:b", {}},
      {"GET http://h.test:9/d/n HTTP/1.1\r\n\r\n",
       u"GET http://h.test:9/d/n HTTP/1.1",
       u"HTTP/1.1",
       u"h.test",
       u"",
       u"/d/n",
       {}},
      {"GET * HTTP/1.1\r\nUser-Agent: u\r\n\r\n",
       u"GET * HTTP/1.1",
       u"HTTP/1.1",
       u"",
       u"u",
       u"*",
       {u"User-Agent: u"}},
      {"GET plain HTTP/1.1\r\nHost: a\r\n\r\n",
       u"GET plain HTTP/1.1",
       u"HTTP/1.1",
       u"a",
       u"",
       u"plain",
       {u"Host: a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const size_t before = log_.Requests().size();
    EXPECT_FALSE(Exchange(c.request).empty());
    const auto requests = log_.Requests();
    ASSERT_EQ(before + 1, requests.size());
    const TSeenRequest& seen = requests.back();
    EXPECT_EQ(c.requestLine, seen.RequestLine);
    EXPECT_EQ(c.version, seen.ProtocolVersion);
    EXPECT_EQ(c.host, seen.Host);
    EXPECT_EQ(c.userAgent, seen.UserAgent);
    EXPECT_EQ(c.documentPath, seen.DocumentPath);
    EXPECT_EQ(c.headerLines, seen.HeaderLines);
    EXPECT_EQ(GetParam() == Id_IPv6 ? u"0:0:0:0:0:0:0:1" : u"127.0.0.1", seen.ClientAddress);
  }
}

// The fields of the records a handler gets for "GET / HTTP/1.0" and no
// header that differ from those of new records, by name.
std::vector<std::string> NotAsNew(const TIdHTTPRequestInfo& q, const TIdHTTPResponseInfo& r,
                                  const TIdCustomHTTPServer* server) {
  std::vector<std::string> differ;
  const auto check = [&](bool same, const char* name) {
    if (!same) {
      differ.emplace_back(name);
    }
  };
  const auto listAsNew = [&](const TIdHeaderList& list, bool fold, int32_t width,
                             const char* name) {
    check(list.Empty() && list.Separator == u": " && list.Unfold && list.Fold == fold &&
              list.FoldWidth == width && list.NameValueSeparator() == u'=',
          name);
  };
  for (const auto& [text, name] : std::initializer_list<std::pair<const String*, const char*>>{
           {&q.CacheControl, "CacheControl"},
           {&q.Connection, "Connection"},
           {&q.ContentDisposition, "ContentDisposition"},
           {&q.ContentEncoding, "ContentEncoding"},
           {&q.ContentLanguage, "ContentLanguage"},
           {&q.ContentType, "ContentType"},
           {&q.ContentVersion, "ContentVersion"},
           {&q.ETag, "ETag"},
           {&q.Pragma, "Pragma"},
           {&q.Accept, "Accept"},
           {&q.AcceptCharSet, "AcceptCharSet"},
           {&q.AcceptEncoding, "AcceptEncoding"},
           {&q.AcceptLanguage, "AcceptLanguage"},
           {&q.Host, "Host"},
           {&q.From, "From"},
           {&q.Referer, "Referer"},
           {&q.UserAgent, "UserAgent"},
           {&q.Range, "Range"},
           {&q.Username, "Username"},
           {&q.Password, "Password"},
           {&q.ProxyConnection, "ProxyConnection"},
           {&q.QueryText, "QueryText"},
           {&q.FormText, "FormText"},
           {&q.ParamText, "ParamText"},
           {&q.AuthUser, "AuthUser"},
           {&q.AuthPass, "AuthPass"},
           {&r.CacheControl, "response CacheControl"},
           {&r.ContentDisposition, "response ContentDisposition"},
           {&r.ContentEncoding, "response ContentEncoding"},
           {&r.ContentLanguage, "response ContentLanguage"},
           {&r.ContentType, "response ContentType"},
           {&r.ContentVersion, "response ContentVersion"},
           {&r.ETag, "response ETag"},
           {&r.Pragma, "response Pragma"},
           {&r.AcceptRanges, "AcceptRanges"},
           {&r.Location, "Location"},
           {&r.Server, "Server"},
           {&r.ProxyConnection, "response ProxyConnection"},
           {&r.ChallengeRealm, "ChallengeRealm"},
           {&r.BodyText, "BodyText"}}) {
    check(text->empty(), name);
  }
  check(q.RequestLine == u"GET / HTTP/1.0" && q.Method == u"GET" && q.MethodKind == 2 &&
            q.ProtocolVersion == u"HTTP/1.0" && q.DocumentPath == u"/",
        "request line");
  check(q.ClientAddress == u"127.0.0.1" || q.ClientAddress == u"0:0:0:0:0:0:0:1", "ClientAddress");
  check(q.ContentLength() == -1 && !q.LengthGiven(), "ContentLength");
  check(q.ContentRangeStart == 0 && q.ContentRangeEnd == 0 && q.ContentRangeInstanceLength == 0,
        "ContentRange");
  check(q.Date == 0 && q.Expires == 0 && q.LastModified == 0, "dates");
  listAsNew(q.HeaderLines, true, 1024, "HeaderLines");
  listAsNew(q.CustomHeaders, true, TIdHeaderList::kFoldWidthDefault, "CustomHeaders");
  check(q.ParamList.Empty() && q.ParamList.NameValueSeparator() == u'=', "ParamList");
  check(q.RequestBody != nullptr && q.RequestBody->Size() == 0, "RequestBody");
  check(q.RequestCookies.Count() == 0, "RequestCookies");
  check(!q.AuthPresent && !q.BasicAuthentication && q.SessionRef == nullptr, "flags");
  check(r.StatusCode == 200 && r.ReasonText == u"OK", "status");
  check(r.Connection == u"close" && r.CloseAfterReply(), "CloseAfterReply");
  check(r.ContentLength() == -1 && !r.LengthGiven(), "response ContentLength");
  check(r.ContentRangeStart == 0 && r.ContentRangeEnd == 0 && r.ContentRangeInstanceLength == 0,
        "response ContentRange");
  check(r.Date == 0 && r.Expires == 0 && r.LastModified == 0, "response dates");
  listAsNew(r.HeaderLines, false, 1024, "response HeaderLines");
  listAsNew(r.CustomHeaders, true, TIdHeaderList::kFoldWidthDefault, "response CustomHeaders");
  listAsNew(r.WWWAuthenticate, true, TIdHeaderList::kFoldWidthDefault, "WWWAuthenticate");
  listAsNew(r.ProxyAuthenticate, true, TIdHeaderList::kFoldWidthDefault, "ProxyAuthenticate");
  check(!r.HeaderSent() && r.BodyStream() == nullptr && r.SetCookies.Count() == 0 &&
            r.SessionRef == nullptr,
        "response state");
  check(r.OwnerConnection() != nullptr && r.ParentServer() == server, "response owners");
  return differ;
}

// Changes every field a handler can reach, as a handler may.
void Scribble(TIdHTTPRequestInfo& q, TIdHTTPResponseInfo& r) {
  for (TIdEntityHeaderInfo* record :
       {static_cast<TIdEntityHeaderInfo*>(&q), static_cast<TIdEntityHeaderInfo*>(&r)}) {
    for (String* text : {&record->CacheControl, &record->Connection, &record->ContentDisposition,
                         &record->ContentEncoding, &record->ContentLanguage, &record->ContentType,
                         &record->ContentVersion, &record->ETag, &record->Pragma}) {
      *text = u"scribbled over by the previous request";
    }
    record->SetContentLength(5);
    record->ContentRangeStart = 1;
    record->ContentRangeEnd = 2;
    record->ContentRangeInstanceLength = 3;
    record->Date = record->Expires = record->LastModified = 4;
    for (TIdHeaderList* list : {&record->HeaderLines, &record->CustomHeaders}) {
      list->Add(u"X-Left: over");
      list->Separator = u"=";
      list->Unfold = false;
      list->Fold = !list->Fold;
      list->FoldWidth = 7;
      list->SetNameValueSeparator(u':');
    }
  }
  for (String* text : {&q.Accept,          &q.AcceptCharSet, &q.AcceptEncoding,
                       &q.AcceptLanguage,  &q.Host,          &q.From,
                       &q.Referer,         &q.UserAgent,     &q.Range,
                       &q.Username,        &q.Password,      &q.ProxyConnection,
                       &q.RequestLine,     &q.Method,        &q.ProtocolVersion,
                       &q.ClientAddress,   &q.DocumentPath,  &q.QueryText,
                       &q.FormText,        &q.ParamText,     &q.AuthUser,
                       &q.AuthPass,        &r.AcceptRanges,  &r.Server,
                       &r.ProxyConnection, &r.ReasonText}) {
    *text = u"scribbled over by the previous request";
  }
  q.MethodKind = 7;
  q.BasicAuthentication = true;
  q.AuthPresent = true;
  q.ParamList.Add(u"a=1");
  q.ParamList.SetNameValueSeparator(u':');
  q.RequestBody->Write("body", 4);
  q.RequestCookies.Add(TIdCookieRFC2109());
  r.WWWAuthenticate.Add(u"Basic");
  r.WWWAuthenticate.FoldWidth = 3;
  r.ProxyAuthenticate.Add(u"Basic");
  r.ProxyAuthenticate.Separator = u"-";
  r.StatusCode = 299;
  r.BodyText = u"body";
  r.SetBodyStream(std::make_unique<TMemoryStream>());
  r.SetCookies.Add(TIdCookieRFC2109());
  // (Not CloseAfterReply: the connection would wait for a next request.)
  r.RelocateTo(u"HTTP://somewhere.else.test");
  r.ChallengeRealm.clear();  // a 401 would be answered, which is fine, but keep the redirect
}

TEST_P(TIdCustomHTTPServerTest, EveryHandlerGetsRecordsAsNewWhateverTheLastOneDidToThem) {
  // Each handler finds its records as new records would be (the head filled
  // in), then changes every field it can reach; with more requests than
  // threads, some thread serves one after another's.
  std::mutex mutex;
  std::vector<std::string> differ;
  Start([&](TIdHTTPServer& server) {
    server.OnCommandGet = [&, srv = &server](TIdContext*, TIdHTTPRequestInfo& request,
                                             TIdHTTPResponseInfo& response) {
      std::vector<std::string> seen = NotAsNew(request, response, srv);
      Scribble(request, response);
      std::lock_guard lock(mutex);
      differ.insert(differ.end(), seen.begin(), seen.end());
    };
  });
  for (int i = 0; i < 24; ++i) {
    EXPECT_FALSE(Exchange("GET / HTTP/1.0\r\n\r\n").empty());
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(std::vector<std::string>{}, differ);
}

TEST_P(TIdCustomHTTPServerTest, BareCarriageReturnsBecomeSpacesBeforeTheLineIsUsed) {
  Start();
  // Bytes above 0x7F read as "?" (7-bit ASCII), whatever they might spell.
  const std::string answer = Exchange(
      "GET /p\rq HTTP/1.1\r\nHost: a\rLocation: http://evil:1\r\nX-\rY: z\r\r\n"
      "X-8: \xc3\xa9\xff\r\n\r\n");
  EXPECT_EQ(
      "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\n"
      "Location: HTTP://a Location: http://evil:8081\r\n\r\n",
      answer);
  const auto requests = log_.Requests();
  ASSERT_EQ(1u, requests.size());
  const TSeenRequest& seen = requests[0];
  EXPECT_EQ(u"a Location: http://evil:1", seen.Host);
  EXPECT_EQ(u"GET /p q HTTP/1.1", seen.RequestLine);
  EXPECT_EQ((std::vector<String>{u"Host: a Location: http://evil:1", u"X- Y: z ", u"X-8: ???"}),
            seen.HeaderLines);
}

TEST_P(TIdCustomHTTPServerTest, CredentialsAndExpiresItCannotReadStillGetTheRedirect) {
  // Clients that used to be closed without an answer.
  const struct {
    const char* what;
    std::string header;
    bool authPresent;
  } cases[] = {
      {"bearer token", "Authorization: Bearer x", true},
      {"Digest", "Authorization: Digest username=\"u\", response=\"0\"", true},
      {"Basic credentials with a NUL", std::string("Authorization: Basic dXNl\0cjpw", 30), true},
      {"Expires past the 32-bit range", "Expires: 99999999999", false},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kRedirectToA, Exchange("GET / HTTP/1.1\r\nHost: a:1\r\n" + c.header + "\r\n\r\n"));
  }
  const auto requests = log_.Requests();
  ASSERT_EQ(std::size(cases), requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(cases[i].authPresent, requests[i].AuthPresent);
    EXPECT_EQ(u"", requests[i].AuthUser);
    EXPECT_EQ(u"", requests[i].AuthPass);
  }
}

TEST_P(TIdCustomHTTPServerTest, ANulInTheHostGoesOutAsASpace) {
  Start();
  const std::string answer = Exchange(std::string("GET / HTTP/1.1\r\nHost: a\0b:1\r\n\r\n", 31));
  EXPECT_EQ(
      "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\n"
      "Location: HTTP://a b:8081\r\n\r\n",
      answer);
  EXPECT_EQ(std::string::npos, answer.find('\0'));
  const auto requests = log_.Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(String(u"a") + u'\0' + u"b:1", requests[0].Host) << "the request keeps what came";
}

TEST_P(TIdCustomHTTPServerTest, AFormOfSeparatorsIsCutAtTheParameterLimit) {
  Start();
  const std::string form(1 << 20, '&');
  auto peer = Connect();
  std::thread sender([&] {
    peer->Send(
        "POST /?q=1 HTTP/1.1\r\nHost: a:1\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(form.size()) + "\r\n\r\n" + form);
  });
  EXPECT_EQ(kRedirectToA, peer->ReceiveUntilClosed());
  sender.join();
  const auto requests = log_.Requests();
  ASSERT_EQ(1u, requests.size());
  const TSeenRequest& seen = requests[0];
  EXPECT_EQ(form.size(), seen.FormText.size());
  EXPECT_EQ(form.size() + 4, seen.ParamText.size()) << "the form, \"&\" and the query";
  ASSERT_EQ(static_cast<size_t>(TIdHTTPRequestInfo::kMaxParams), seen.Params.size());
  EXPECT_EQ(u"", seen.Params.back()) << "the query lies past the limit";
}

TEST_P(TIdCustomHTTPServerTest, HeaderBlockLimits) {
  // 1024 is the line limit; one line more is still taken (the capture rule),
  // and the head as a whole is held to 1 MiB whatever its line count.
  auto block = [](int lines, size_t width) {
    std::string request = "GET / HTTP/1.1\r\nHost: a:1\r\n";
    for (int i = 1; i < lines; ++i) {
      request += "X-" + std::to_string(i) + ": " + std::string(width, 'v') + "\r\n";
    }
    return request + "\r\n";
  };
  const struct {
    const char* what;
    std::string request;
    bool answered;
  } cases[] = {
      {"1025 lines", block(1025, 1), true},
      {"1026 lines", block(1026, 1), false},
      {"60 lines of 16000 characters, under 1 MiB", block(60, 16000), true},
      {"70 lines of 16000 characters, over 1 MiB", block(70, 16000), false},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto peer = Connect();
    peer->Send(c.request);  // the server may close before it has all of it
    EXPECT_EQ(c.answered ? kRedirectToA : "", peer->ReceiveUntilClosed());
  }
}

TEST_P(TIdCustomHTTPServerTest, GetWithALengthWaitsForItsBody) {
  Start();
  auto peer = Connect();
  ASSERT_TRUE(peer->Send("GET / HTTP/1.1\r\nHost: a:1\r\nContent-Length: 10\r\n\r\n0123"));
  // The rest of the body is waited for without a thread.
  ASSERT_TRUE(testing::WaitUntil([&] { return server_->WaitingConnections() == 1; }));
  EXPECT_TRUE(server_->Contexts().IsEmpty());
  EXPECT_FALSE(peer->HasPendingBytes());
  ASSERT_TRUE(peer->Send("456789"));
  EXPECT_EQ(kRedirectToA, peer->ReceiveUntilClosed());
  const auto requests = log_.Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("0123456789", requests[0].Body);
}

TEST_P(TIdCustomHTTPServerTest, ChunkedPostIsAnsweredAfterItsLastChunk) {
  Start();
  auto peer = Connect();
  ASSERT_TRUE(peer->Send(
      "POST / HTTP/1.1\r\nHost: a:1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"));
  // The rest of the chunks are waited for without a thread.
  ASSERT_TRUE(testing::WaitUntil([&] { return server_->WaitingConnections() == 1; }));
  EXPECT_TRUE(server_->Contexts().IsEmpty());
  ASSERT_TRUE(peer->Send("1;ext=1\r\n \r\n"));
  EXPECT_FALSE(peer->HasPendingBytes());
  ASSERT_TRUE(peer->Send("5\r\nworld\r\n0\r\n\r\n"));
  EXPECT_EQ(kRedirectToA, peer->ReceiveUntilClosed());
  const auto requests = log_.Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("hello world", requests[0].Body);
}

TEST_P(TIdCustomHTTPServerTest, ContinueIsAnsweredBeforeTheBodyIsSent) {
  Start();
  for (const char* expect : {"100-continue", "100-Continue"}) {
    SCOPED_TRACE(expect);
    auto peer = Connect();
    ASSERT_TRUE(peer->Send(std::string("POST / HTTP/1.1\r\nHost: a:1\r\nExpect: ") + expect +
                           "\r\nContent-Length: 3\r\n\r\n"));
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    EXPECT_EQ(interim, peer->Receive(interim.size()));
    ASSERT_TRUE(peer->Send("abc"));
    EXPECT_EQ(kRedirectToA, peer->ReceiveUntilClosed());
  }
  // The interim line repeats the client's version text, made safe as every
  // line of an answer's head is (a NUL there still reads as version 1.1).
  auto peer = Connect();
  ASSERT_TRUE(
      peer->Send(std::string("POST / HTTP/1.1\0\r\nHost: a:1\r\nExpect: 100-continue"
                             "\r\nContent-Length: 1\r\n\r\n",
                             72)));
  const std::string interim = "HTTP/1.1  100 Continue\r\n\r\n";
  EXPECT_EQ(interim, peer->Receive(interim.size()));
  ASSERT_TRUE(peer->Send("x"));
  EXPECT_EQ(kRedirectToA, peer->ReceiveUntilClosed());
}

TEST_P(TIdCustomHTTPServerTest, UnreadInputDoesNotDestroyTheAnswer) {
  // Body bytes that no length announces are never read as a body. Closing
  // with them unread makes the kernel reset the connection, and a reset can
  // destroy the answer before the client has read it (a client still sending
  // fails its send and never reads). This client reads late: it sees the
  // server's end of sending, closes its own side, and reads only once the
  // server is done with the connection.
  Start();
  for (size_t junk : {size_t{10}, size_t{50} * 1024}) {
    SCOPED_TRACE(junk);
    auto peer = Connect();
    ASSERT_TRUE(peer->Send("GET / HTTP/1.1\r\nHost: a:1\r\n\r\n" + std::string(junk, 'j')));
    pollfd p{peer->Fd(), POLLRDHUP, 0};
    ASSERT_EQ(1, poll(&p, 1, kBoundMs)) << "the server never finished sending";
    peer->ShutdownSend();
    ASSERT_TRUE(testing::WaitUntil([&] { return server_->Contexts().IsEmpty(); }));
    int error = -1;
    EXPECT_EQ(kRedirectToA, ReadToEnd(peer->Fd(), error));
    EXPECT_EQ(0, error);
    int pending = -1;
    socklen_t length = sizeof pending;
    ASSERT_EQ(0, getsockopt(peer->Fd(), SOL_SOCKET, SO_ERROR, &pending, &length));
    EXPECT_EQ(0, pending) << "an orderly close, not a reset";
  }
}

TEST_P(TIdCustomHTTPServerTest, AHugeAnnouncedLengthAllocatesNothingAhead) {
  Start();
  const int64_t takenBefore = TIdBufferBudget::Process().Taken();
  auto peer = Connect();
  ASSERT_TRUE(peer->Send("POST / HTTP/1.1\r\nHost: a:1\r\nContent-Length: 2147483647\r\n\r\n" +
                         std::string(1000, 'b')));
  // Waiting for the rest without a thread, the connection holds what came
  // (within its own allowance), nothing of what was announced.
  ASSERT_TRUE(testing::WaitUntil([&] { return server_->WaitingConnections() == 1; }));
  EXPECT_TRUE(server_->Contexts().IsEmpty());
  EXPECT_EQ(takenBefore, TIdBufferBudget::Process().Taken());
  peer->ShutdownSend();
  EXPECT_EQ("", peer->ReceiveUntilClosed()) << "the body never came: no answer";
  EXPECT_TRUE(testing::WaitUntil([&] { return server_->WaitingConnections() == 0; }));
  EXPECT_TRUE(log_.Requests().empty());
}

TEST_P(TIdCustomHTTPServerTest, BodiesPastTheCapAreReadAndDropped) {
  constexpr size_t kCap = TIdCustomHTTPServer::kMaxBodyInMemory;
  std::string body(3 * kCap, 'x');
  for (size_t i = 0; i < body.size(); i += 997) {
    body[i] = static_cast<char>('a' + i % 26);
  }
  std::string chunked;
  for (size_t i = 0; i < body.size(); i += 300000) {
    const std::string piece = body.substr(i, 300000);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const struct {
    const char* what;
    std::string request;
  } cases[] = {
      {"announced length", "POST / HTTP/1.1\r\nHost: a:1\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body},
      {"chunked", "POST / HTTP/1.1\r\nHost: a:1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto peer = Connect();
    std::thread sender([&] { peer->Send(c.request); });
    EXPECT_EQ(kRedirectToA, peer->ReceiveUntilClosed()) << "answered after the whole body";
    sender.join();
  }
  const auto requests = log_.Requests();
  ASSERT_EQ(2u, requests.size());
  for (const TSeenRequest& seen : requests) {
    EXPECT_EQ(body.substr(0, kCap), seen.Body) << "the first 1 MiB is kept";
  }
}

// An HTTP server that counts its looks at the heads that come.
class TLookCountingHTTPServer : public TIdHTTPServer {
 public:
  ~TLookCountingHTTPServer() override { SetActive(false); }
  int Looks() const { return looks_.load(); }

 protected:
  TIdArrival RequestArrived(TIdIOHandler& io) override {
    ++looks_;
    return TIdHTTPServer::RequestArrived(io);
  }

 private:
  std::atomic<int> looks_{0};
};

TEST_P(TIdCustomHTTPServerTest, AHeadSentInManyPiecesWaitsWithoutAThreadAndIsAnswered) {
  auto counting = std::make_unique<TLookCountingHTTPServer>();
  TLookCountingHTTPServer& server = *counting;
  Start(nullptr, std::move(counting));
  const std::string request =
      "GET /a/long/enough/path?with=query HTTP/1.1\r\nHost: 192.0.2.10:1000\r\n"
      "User-Agent: a client that sends its head a little at a time\r\n\r\n";
  auto peer = Connect();
  constexpr size_t kPieces = 25;
  const size_t piece = request.size() / kPieces + 1;
  for (size_t at = 0; at < request.size(); at += piece) {
    const bool last = at + piece >= request.size();
    if (last) {
      // Up to here the connection waited for its head without a thread.
      ASSERT_TRUE(testing::WaitUntil([&] { return server_->WaitingConnections() == 1; }));
      EXPECT_TRUE(server_->Contexts().IsEmpty());
    }
    const int looks = server.Looks();
    ASSERT_TRUE(peer->Send(request.substr(at, piece)));
    // Each piece is looked at before the next comes.
    ASSERT_TRUE(testing::WaitUntil([&] { return server.Looks() > looks; }));
  }
  EXPECT_EQ(kRedirectTo192, peer->ReceiveUntilClosed());
  EXPECT_EQ(0, server_->WaitingConnections());
  ASSERT_EQ(1u, log_.Requests().size());
  EXPECT_EQ(u"/a/long/enough/path", log_.Requests()[0].DocumentPath);
}

TEST_P(TIdCustomHTTPServerTest, StoppingEndsConnectionsInEveryStageQuickly) {
  std::atomic<int> inHandler{0};
  Start([&](TIdHTTPServer& server) {
    server.OnCommandGet = [&](TIdContext* context, TIdHTTPRequestInfo& request,
                              TIdHTTPResponseInfo& response) {
      if (request.DocumentPath == u"/slow") {
        // Busy until the stopping server takes the connection's socket away
        // (bounded, so that a fault fails instead of hanging).
        ++inHandler;
        TIdSocketHandle* socket = context->Connection()->SocketHandler()->SocketHandle();
        testing::WaitUntil([&] { return !socket->HasSocket(); },
                           std::chrono::milliseconds(kBoundMs));
      }
      Redirect(context, request, response);
    };
  });
  std::vector<std::unique_ptr<TLoopbackPeer>> peers;
  // Waiting for their head: one stalled in the request line, one in a header.
  peers.push_back(Connect());
  ASSERT_TRUE(peers.back()->Send("GET / HT"));
  peers.push_back(Connect());
  ASSERT_TRUE(peers.back()->Send("GET / HTTP/1.1\r\nHost: a"));
  // Inside the handler.
  peers.push_back(Connect());
  ASSERT_TRUE(peers.back()->Send("GET /slow HTTP/1.1\r\nHost: a:1\r\n\r\n"));
  // Waiting for a body that does not come.
  peers.push_back(Connect());
  ASSERT_TRUE(peers.back()->Send("POST / HTTP/1.1\r\nHost: a:1\r\nContent-Length: 10\r\n\r\nabc"));
  ASSERT_TRUE(testing::WaitUntil([&] { return server_->WaitingConnections() == 3; }));
  ASSERT_TRUE(testing::WaitUntil([&] { return inHandler == 1; }));
  EXPECT_EQ(4, server_->UnansweredConnections());

  const Clock::time_point start = Clock::now();
  server_->SetActive(false);
  EXPECT_LT(MsSince(start), 2000) << "the stop waited for a connection";
  for (auto& peer : peers) {
    EXPECT_TRUE(peer->SeesClose());
  }
  EXPECT_TRUE(server_->Contexts().IsEmpty());
  EXPECT_EQ(0, server_->WaitingConnections());
}

// An HTTP server whose connections wait for their head on their own threads,
// in the request loop, instead of in the waiting set. OnLoopStart runs on the
// connection's thread as its loop begins.
class TThreadWaitHTTPServer : public TIdHTTPServer {
 public:
  ~TThreadWaitHTTPServer() override { SetActive(false); }
  std::function<void()> OnLoopStart;

 protected:
  bool WaitsForHead() const override { return false; }
  bool RunConnection(TIdContext* context) override {
    OnLoopStart();
    return TIdHTTPServer::RunConnection(context);
  }
};

// The request loop's time limits on a clock the test moves, so that nothing
// waits for them in real time. What they decide does not depend on the
// address family: IPv4 alone.
//
// A connection thread that waits for its client is found blocked in poll();
// the test moves the clock and then sends a byte, which wakes the thread to
// look at the time (the waiting set needs no byte: the clock wakes it).
class TIdCustomHTTPServerClockTest : public THTTPServerFixture<::testing::Test> {
 protected:
  static constexpr int32_t kLimitMs = 60000;

  TIdIPVersion Family() const override { return Id_IPv4; }

  void StartOnClock(const std::function<void(TIdHTTPServer&)>& configure,
                    std::unique_ptr<TIdHTTPServer> server = nullptr) {
    Start(configure, std::move(server), &clock_);
  }

  // Notes the calling thread (a connection's) as the next one to wait.
  void NoteThread() {
    std::lock_guard lock(mutex_);
    threads_.push_back(gettid());
  }
  void ForgetThreads() {
    std::lock_guard lock(mutex_);
    threads_.clear();
  }
  // The threads noted, once there are `count` and each waits in poll() (its
  // time limits have started by then).
  std::vector<pid_t> WaitingThreads(size_t count) {
    EXPECT_TRUE(testing::WaitUntil([&] {
      std::lock_guard lock(mutex_);
      return threads_.size() >= count;
    }));
    std::vector<pid_t> threads;
    {
      std::lock_guard lock(mutex_);
      threads = threads_;
    }
    for (const pid_t tid : threads) {
      EXPECT_TRUE(test::WaitUntilBlockedInPoll(tid)) << tid;
    }
    return threads;
  }

  // Moves the clock, sends `bytes`, and returns once thread `tid` has taken
  // them and waits again (false: it stopped waiting).
  bool AdvanceAndSend(pid_t tid, TLoopbackPeer& peer, int64_t ms, const std::string& bytes) {
    const long sleeps = test::SleepCount(tid);
    clock_.Advance(ms);
    return peer.Send(bytes) && test::WaitUntilBlockedInPollAgain(tid, sleeps);
  }

  // Who reads a request's body: the waiting set, without a thread, or the
  // connection's thread (a server that does not wait for requests).
  enum class TReader { kSet, kThread };
  static const char* Name(TReader reader) {
    return reader == TReader::kSet ? "read in the waiting set" : "read on its thread";
  }

  // Starts a server on the clock whose bodies `reader` reads.
  void StartReading(TReader reader, const std::function<void(TIdHTTPServer&)>& configure) {
    ForgetThreads();
    looking_ = nullptr;
    if (reader == TReader::kThread) {
      auto server = std::make_unique<TThreadWaitHTTPServer>();
      server->OnLoopStart = [this] { NoteThread(); };
      StartOnClock(configure, std::move(server));
    } else {
      auto server = std::make_unique<TLookCountingHTTPServer>();
      looking_ = server.get();
      StartOnClock(configure, std::move(server));
    }
  }
  // Once `count` connections wait for the rest of their bodies: their
  // threads (none in the set).
  std::vector<pid_t> BodiesWaiting(size_t count) {
    if (looking_ == nullptr) {
      return WaitingThreads(count);
    }
    // A connection of an earlier case may still be ending on its thread (its
    // client sees the close before the thread leaves the live list); a thread
    // that waited for one of these bodies would never leave.
    EXPECT_TRUE(testing::WaitUntil([&] {
      return server_->WaitingConnections() == static_cast<int>(count) &&
             server_->Contexts().IsEmpty();
    })) << "no thread waits for a body";
    return std::vector<pid_t>(count, 0);
  }
  // Moves the clock, sends `bytes` and returns once the body's reader has
  // taken them (thread `tid`, or the set) and waits again.
  bool AdvanceAndSendBody(pid_t tid, TLoopbackPeer& peer, int64_t ms, const std::string& bytes) {
    if (looking_ == nullptr) {
      return AdvanceAndSend(tid, peer, ms, bytes);
    }
    const int looks = looking_->Looks();
    clock_.Advance(ms);
    return peer.Send(bytes) && testing::WaitUntil([&] { return looking_->Looks() > looks; });
  }

  // Whether the server ends the connection without an answer.
  static bool ClosedUnanswered(TLoopbackPeer& peer) {
    int error = -1;
    return ReadToEnd(peer.Fd(), error).empty() && error != ETIMEDOUT;
  }

  ManualClock clock_;
  std::mutex mutex_;
  std::vector<pid_t> threads_;
  TLookCountingHTTPServer* looking_ = nullptr;
};

TEST_F(TIdCustomHTTPServerClockTest, AHeadMustComeWithinItsDeadline) {
  // Clients stalled at different points of the head, each with a twin that
  // sends the rest a moment before the deadline. The last has sent all but
  // the empty line, so a timed-out read taken for that line would get it an
  // answer. The late ones drip a byte now and then, which earns them nothing.
  const struct {
    std::string stall;
    std::string rest;
  } heads[] = {
      {"", "GET / HTTP/1.1\r\nHost: a:1\r\n\r\n"},
      {"GET / HT", "TP/1.1\r\nHost: a:1\r\n\r\n"},
      {"GET / HTTP/1.1\r\nHo", "st: a:1\r\n\r\n"},
      {"GET / HTTP/1.1\r\nHost: a:1\r\n", "\r\n"},
  };
  constexpr size_t kHeads = std::size(heads);
  for (const bool inWaitingSet : {true, false}) {
    SCOPED_TRACE(inWaitingSet ? "waiting in the set" : "waiting on its thread");
    ForgetThreads();
    std::unique_ptr<TIdHTTPServer> server;
    if (!inWaitingSet) {
      auto threadWait = std::make_unique<TThreadWaitHTTPServer>();
      threadWait->OnLoopStart = [this] { NoteThread(); };
      server = std::move(threadWait);
    }
    // Accepted at once, so that the silent clients count from now too.
    StartOnClock([](TIdHTTPServer& s) { s.SetDeferAccept(0); }, std::move(server));
    const size_t answeredBefore = log_.Requests().size();
    std::vector<std::unique_ptr<TLoopbackPeer>> inTime;
    std::vector<std::unique_ptr<TLoopbackPeer>> late;
    for (const auto& head : heads) {
      inTime.push_back(Connect());
      late.push_back(Connect());
      ASSERT_TRUE(inTime.back()->Send(head.stall));
      ASSERT_TRUE(late.back()->Send(head.stall));
    }
    if (inWaitingSet) {
      ASSERT_TRUE(testing::WaitUntil(
          [&] { return server_->WaitingConnections() == static_cast<int>(2 * kHeads); }));
    } else {
      ASSERT_EQ(2 * kHeads, WaitingThreads(2 * kHeads).size());
    }

    clock_.Advance(kLimitMs / 2);
    for (auto& peer : late) {
      ASSERT_TRUE(peer->Send("X"));
    }
    clock_.Advance(kLimitMs / 2 - 1);
    for (size_t i = 0; i < kHeads; ++i) {
      SCOPED_TRACE(heads[i].stall);
      ASSERT_TRUE(inTime[i]->Send(heads[i].rest));
      EXPECT_EQ(kRedirectToA, inTime[i]->ReceiveUntilClosed());
    }
    clock_.Advance(1);
    for (size_t i = 0; i < kHeads; ++i) {
      SCOPED_TRACE(heads[i].stall);
      (void)late[i]->Send("X");  // the waiting set may have closed it already
      EXPECT_TRUE(ClosedUnanswered(*late[i]));
    }
    EXPECT_EQ(answeredBefore + kHeads, log_.Requests().size());
    server_->SetActive(false);
  }
}

TEST_F(TIdCustomHTTPServerClockTest, ABodyMustComeWithinItsDeadlineWhichEachKiBExtends) {
  // Each case sends its body's head, then pieces at the times given (the
  // server has taken each before the clock moves on), then its last bytes.
  const std::string kiB(1024, 'k');
  const struct {
    const char* what;
    int64_t length;
    std::vector<std::pair<int64_t, std::string>> pieces;
    int64_t lastMs;
    std::string last;
    bool answered;
  } cases[] = {
      {"a drip earns no time; the rest comes just in time",
       100,
       {{20000, "d"}, {20000, "d"}},
       19999,
       std::string(98, 'd'),
       true},
      {"a drip earns no time", 100, {{20000, "d"}, {20000, "d"}}, 20000, "d", false},
      {"each KiB earns its time; the rest comes just in time",
       8 * 1024,
       {{50000, kiB}, {30000, kiB}},
       39999,
       std::string(6 * 1024, 'k'),
       true},
      {"each KiB earns its time, and no more",
       8 * 1024,
       {{50000, kiB}, {30000, kiB}},
       40000,
       "k",
       false},
  };
  for (const TReader reader : {TReader::kSet, TReader::kThread}) {
    SCOPED_TRACE(Name(reader));
    StartReading(reader, [](TIdHTTPServer& server) {
      server.SetBodyReadTimeout(0);
      server.SetBodyTimeout(kLimitMs);
      server.SetBodyTimeoutPerKiB(kLimitMs / 2);
    });
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      ForgetThreads();
      auto peer = Connect();
      ASSERT_TRUE(peer->Send("POST / HTTP/1.1\r\nHost: a:1\r\nContent-Length: " +
                             std::to_string(c.length) + "\r\n\r\n"));
      const pid_t tid = BodiesWaiting(1).at(0);
      for (const auto& [ms, bytes] : c.pieces) {
        ASSERT_TRUE(AdvanceAndSendBody(tid, *peer, ms, bytes));
      }
      clock_.Advance(c.lastMs);
      ASSERT_TRUE(peer->Send(c.last));
      if (c.answered) {
        EXPECT_EQ(kRedirectToA, peer->ReceiveUntilClosed());
      } else {
        EXPECT_TRUE(ClosedUnanswered(*peer));
      }
    }
    server_->SetActive(false);
  }
}

TEST_F(TIdCustomHTTPServerClockTest, BodyWaitsAreLimitedOneByOne) {
  for (const TReader reader : {TReader::kSet, TReader::kThread}) {
    SCOPED_TRACE(Name(reader));
    StartReading(reader, [](TIdHTTPServer& server) {
      server.SetBodyReadTimeout(kLimitMs);
      server.SetBodyTimeout(0);
    });
    {
      SCOPED_TRACE("bodies stalled for a whole wait close without an answer");
      const std::string stalls[] = {
          "POST / HTTP/1.1\r\nHost: a:1\r\nContent-Length: 10\r\n\r\nabc",
          "POST / HTTP/1.1\r\nHost: a:1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
          "POST / HTTP/1.1\r\nHost: a:1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nTrailer: x\r\n",
      };
      std::vector<std::unique_ptr<TLoopbackPeer>> peers;
      for (const std::string& stall : stalls) {
        peers.push_back(Connect());
        ASSERT_TRUE(peers.back()->Send(stall));
      }
      ASSERT_EQ(std::size(stalls), BodiesWaiting(std::size(stalls)).size());
      clock_.Advance(kLimitMs);
      for (auto& peer : peers) {
        ASSERT_TRUE(peer->Send("x"));
        EXPECT_TRUE(ClosedUnanswered(*peer));
      }
    }
    {
      SCOPED_TRACE("a slow body whose every piece comes in time is answered");
      ForgetThreads();
      auto peer = Connect();
      ASSERT_TRUE(peer->Send("POST / HTTP/1.1\r\nHost: a:1\r\nContent-Length: 8\r\n\r\n"));
      const pid_t tid = BodiesWaiting(1).at(0);
      for (int i = 0; i < 7; ++i) {
        ASSERT_TRUE(AdvanceAndSendBody(tid, *peer, kLimitMs - 1, "x"));
      }
      clock_.Advance(kLimitMs - 1);
      ASSERT_TRUE(peer->Send("x"));
      EXPECT_EQ(kRedirectToA, peer->ReceiveUntilClosed());
    }
    server_->SetActive(false);
  }
}

TEST_F(TIdCustomHTTPServerClockTest, LingeringEndsAfterItsTimeOrItsBytes) {
  StartOnClock([](TIdHTTPServer&) {});
  constexpr int kStepMs = TIdCustomHTTPServer::kLingerTimeoutMs / 2;
  {
    SCOPED_TRACE("its time, however the client goes on sending");
    auto peer = Connect();
    ASSERT_TRUE(peer->Send("GET / HTTP/1.1\r\nHost: a:1\r\n\r\nunread"));
    EXPECT_EQ(kRedirectToA, peer->Receive(kRedirectToA.size()));
    // After its answer it lingers in the waiting set, without a thread, and
    // drops what the client sends.
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return server_->Contexts().IsEmpty() && server_->WaitingConnections() == 1; }));
    clock_.Advance(kStepMs);
    ASSERT_TRUE(peer->Send("more"));
    EXPECT_EQ(1, server_->WaitingConnections()) << "still draining";
    clock_.Advance(kStepMs);
    (void)peer->Send("more");
    EXPECT_TRUE(peer->SeesClose());
    EXPECT_TRUE(testing::WaitUntil([&] { return server_->WaitingConnections() == 0; }));
  }
  {
    SCOPED_TRACE("its bytes, while the clock stands still");
    auto peer = Connect();
    // Input is pending when the answer is out, and more keeps coming: far
    // more than the server drains. It closes with input unread, and the rest
    // of the sending fails; drained to the end, all of it would go.
    ASSERT_TRUE(peer->Send("GET / HTTP/1.1\r\nHost: a:1\r\n\r\nunread"));
    EXPECT_FALSE(peer->Send(std::string(8 << 20, 'j')));
    EXPECT_TRUE(testing::WaitUntil(
        [&] { return server_->Contexts().IsEmpty() && server_->WaitingConnections() == 0; }));
  }
}

TEST_F(TIdCustomHTTPServerClockTest, OnTheSteadyClockARealDeadlineClosesTheConnection) {
  constexpr int kDeadlineMs = 200;
  Start([](TIdHTTPServer& server) { server.SetRequestHeadTimeout(kDeadlineMs); });
  const Clock::time_point start = Clock::now();
  auto peer = Connect();
  ASSERT_TRUE(peer->Send("GET / HT"));
  EXPECT_TRUE(ClosedUnanswered(*peer));
  // The deadline is whole milliseconds of the clock from the accept.
  EXPECT_GE(MsSince(start), kDeadlineMs - 1);
  EXPECT_TRUE(log_.Requests().empty());
}

// Sets the process's request budget for a test, and puts it back.
class TBudgetLimit {
 public:
  explicit TBudgetLimit(int64_t limit) : saved_(TIdBufferBudget::Process().Limit()) {
    TIdBufferBudget::Process().SetLimit(limit);
  }
  ~TBudgetLimit() { TIdBufferBudget::Process().SetLimit(saved_); }
  TBudgetLimit(const TBudgetLimit&) = delete;
  TBudgetLimit& operator=(const TBudgetLimit&) = delete;

 private:
  int64_t saved_;
};

TEST_P(TIdCustomHTTPServerTest, ARequestBeyondTheBudgetEndsUnansweredAndTheOthersGoOn) {
  const TBudgetLimit budget(256 * 1024);
  Start();
  const auto bigLines = [](int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) {
      lines += "X-" + std::to_string(i) + ": " + std::string(15000, 'h') + "\r\n";
    }
    return lines;
  };
  const struct {
    const char* what;
    std::string request;
  } cases[] = {
      {"a head still coming, past the budget", "GET / HTTP/1.1\r\nHost: a:1\r\n" + bigLines(24)},
      {"a whole head past the budget once it is text",
       "GET / HTTP/1.1\r\nHost: a:1\r\n" + bigLines(12) + "\r\n"},
      {"a body past the budget",
       "POST / HTTP/1.1\r\nHost: a:1\r\nContent-Length: 600000\r\n\r\n" + std::string(600000, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto peer = Connect();
    std::thread sender([&] { peer->Send(c.request); });
    int error = -1;
    EXPECT_EQ("", ReadToEnd(peer->Fd(), error));
    EXPECT_NE(ETIMEDOUT, error);
    sender.join();
    // Another client is served meanwhile and after, within its allowance.
    EXPECT_EQ(kRedirectToA, Exchange("GET / HTTP/1.1\r\nHost: a:1\r\n\r\n"));
  }
  // A connection leaves the lists before its handler, and with it its
  // account, is freed: the budget comes back a moment after.
  EXPECT_TRUE(testing::WaitUntil([&] {
    return server_->Contexts().IsEmpty() && server_->WaitingConnections() == 0 &&
           TIdBufferBudget::Process().Taken() == 0;
  })) << "not everything was given back: "
      << TIdBufferBudget::Process().Taken();
}

TEST_P(TIdCustomHTTPServerTest, HandlerFailureBecomesA500WithItsMessage) {
  std::atomic<int> reported{0};
  Start([&](TIdHTTPServer& server) {
    server.OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& response) {
      response.Location = u"HTTP://kept";
      throw EConvertError(u"no good");
    };
    server.OnCommandError = [&](TIdContext*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&,
                                const std::exception& e) {
      EXPECT_STREQ("no good", e.what());
      ++reported;
    };
  });
  EXPECT_EQ(
      "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Length: 7\r\n"
      "Location: HTTP://kept\r\n\r\nno good",
      Exchange("GET / HTTP/1.1\r\nHost: a:1\r\n\r\n"));
  EXPECT_EQ(1, reported.load());
}

TEST_P(TIdCustomHTTPServerTest, OtherEventsShapeTheAnswer) {
  const struct {
    const char* what;
    std::function<void(TIdHTTPServer&)> configure;
    std::string request;
    std::string answer;
  } cases[] = {
      {"blocked headers: 403 by default",
       [](TIdHTTPServer& s) {
         s.OnHeadersAvailable = [](TIdContext*, TIdHeaderList&, bool& go) { go = false; };
       },
       "GET / HTTP/1.1\r\nHost: a:1\r\n\r\n",
       "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n"},
      {"blocked headers with texts",
       [](TIdHTTPServer& s) {
         s.OnHeadersAvailable = [](TIdContext*, TIdHeaderList&, bool& go) { go = false; };
         s.OnHeadersBlocked = [](TIdContext*, TIdHeaderList&, int32_t& status, String& reason,
                                 String& content) {
           status = 400;
           reason = u"No";
           content = u"body";
         };
       },
       "GET / HTTP/1.1\r\nHost: a:1\r\n\r\n",
       "HTTP/1.1 400 No\r\nConnection: close\r\nContent-Length: 4\r\n\r\nbody"},
      {"an expectation the handler accepts",
       [](TIdHTTPServer& s) {
         s.OnHeaderExpectations = [](TIdContext*, const String& value, bool& go) {
           go = value == u"fine";
         };
       },
       "GET / HTTP/1.1\r\nHost: a:1\r\nExpect: fine\r\n\r\n", kRedirectToA},
      {"other methods reach OnCommandOther",
       [](TIdHTTPServer& s) {
         s.OnCommandOther = [](TIdContext*, TIdHTTPRequestInfo& request,
                               TIdHTTPResponseInfo& response) {
           response.SetStatus(405);
           response.BodyText = request.Method;
         };
       },
       "put / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 405 Method not allowed\r\nConnection: close\r\nContent-Length: 3\r\n\r\nPUT"},
      {"server software, trimmed", [](TIdHTTPServer& s) { s.SetServerSoftware(u"  hopgate/1 "); },
       "GET / HTTP/1.1\r\nHost: a:1\r\n\r\n",
       "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\nServer: hopgate/1\r\n"
       "Location: HTTP://a:8081\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Start(c.configure);
    EXPECT_EQ(c.answer, Exchange(c.request));
    server_.reset();
  }
}

TEST_P(TIdCustomHTTPServerTest, ASecondServerOnTheSamePortFailsAndTheFirstServesOn) {
  Start();
  TIdHTTPServer second;
  TIdSocketHandle& binding = second.Bindings().AddBinding();
  binding.SetIPVersion(GetParam());
  binding.SetIP(GetParam() == Id_IPv6 ? u"::1" : u"127.0.0.1");
  binding.SetPort(port_);
  EXPECT_THROW(second.SetActive(true), EIdCouldNotBindSocket);
  EXPECT_FALSE(second.Active());
  EXPECT_EQ(kRedirectToA, Exchange("GET / HTTP/1.1\r\nHost: a:1\r\n\r\n"));
}

TEST(TIdCustomHTTPServerSettingsTest, DefaultsAndSessionState) {
  TIdHTTPServer server;
  EXPECT_EQ(80, server.DefaultPort());
  EXPECT_FALSE(server.KeepAlive());
  EXPECT_TRUE(server.ParseParams());
  EXPECT_EQ(1024, server.MaximumHeaderLineCount());
  EXPECT_EQ(u"", server.ServerSoftware());
  EXPECT_FALSE(server.SessionState());
  EXPECT_EQ(0, server.SessionTimeOut());
  EXPECT_FALSE(server.AutoStartSession());
  EXPECT_EQ(60000, server.RequestHeadTimeout());
  EXPECT_EQ(60000, server.BodyReadTimeout());

  server.SetSessionState(true);
  TIdSocketHandle& binding = server.Bindings().AddBinding();
  binding.SetIP(u"127.0.0.1");
  binding.SetPort(0);
  server.SetActive(true);
  EXPECT_FALSE(server.SessionState()) << "no session timeout: sessions off";
  EXPECT_THROW(server.SetSessionState(true), EIdHTTPCannotSwitchSessionStateWhenActive);
  server.SetActive(false);
  server.SetSessionState(true);
  EXPECT_TRUE(server.SessionState());
}

// How a connection's request loop ended.
enum class TLoopEnd {
  kReturned,    // answered, or the connection closed under it (which it swallows)
  kClientGone,  // EIdConnClosedGracefully or EIdNotConnected: the client closed first
  kFailed,      // any other failure: a refused head
};

// The server as the head test drives it: HeadArrived within reach, every
// connection handed to its request loop at once, whatever has come of its
// head, so that the loop itself meets the bytes, and how each loop ended
// recorded once it has.
class TInspectedHTTPServer : public TIdHTTPServer {
 public:
  using TIdCustomHTTPServer::HeadArrived;
  ~TInspectedHTTPServer() override { SetActive(false); }

  // How the loops have ended so far, in order (any thread).
  std::vector<std::pair<TLoopEnd, std::string>> Ends() {
    std::lock_guard lock(mutex_);
    return ends_;
  }

 protected:
  bool WaitsForHead() const override { return false; }

  bool RunConnection(TIdContext* context) override {
    try {
      const bool result = TIdHTTPServer::RunConnection(context);
      Record(TLoopEnd::kReturned, "");
      return result;
    } catch (const EIdConnClosedGracefully& e) {
      Record(TLoopEnd::kClientGone, e.what());
      throw;
    } catch (const EIdNotConnected& e) {
      Record(TLoopEnd::kClientGone, e.what());
      throw;
    } catch (const std::exception& e) {
      Record(TLoopEnd::kFailed, e.what());
      throw;
    }
  }

 private:
  void Record(TLoopEnd end, std::string what) {
    std::lock_guard lock(mutex_);
    ends_.emplace_back(end, std::move(what));
  }

  std::mutex mutex_;
  std::vector<std::pair<TLoopEnd, std::string>> ends_;
};

// The request loop run over a loopback connection on exactly the bytes
// given: whether it ended by itself (answering, or failing on the head) with
// the client still able to send, or only once the client had closed.
class TLoopOverBytes {
 public:
  TLoopOverBytes() {
    server_.SetMaximumHeaderLineCount(4);
    // No time limit and no deferred accept: a loop that waits for bytes waits
    // until the client closes, and a client that sends nothing is served too.
    server_.SetRequestHeadTimeout(0);
    server_.SetDeferAccept(0);
    TIdSocketHandle& binding = server_.Bindings().AddBinding();
    binding.SetIP(u"127.0.0.1");
    binding.SetPort(0);
    server_.OnCommandGet = Redirect;
    server_.OnCommandOther = Redirect;
    server_.SetActive(true);
  }

  TInspectedHTTPServer& Server() { return server_; }

  // Sends `bytes` and waits for the server to close. Returns "" when the loop
  // ended by itself (an answer, or a failure on the head), else what
  // happened instead.
  std::string EndsByItself(const std::string& bytes) {
    std::string answer;
    bool closed;
    {
      TLoopbackPeer peer(server_.Bindings()[0].Port());
      EXPECT_TRUE(peer.Send(bytes));
      answer = peer.ReceiveUntilClosed();
      closed = peer.SeesClose(0);
    }
    const auto [end, what] = NextEnd();
    if (!closed) {
      return "the loop waits for more";
    }
    if (answer.empty() && end != TLoopEnd::kFailed) {
      return "ended without an answer or a failure on the head: " + what;
    }
    return "";
  }

  // Sends `bytes`, closes the sending side and reads to the server's close.
  // Returns "" when the loop was waiting for bytes (it ended on the client's
  // close, without an answer), else what happened instead.
  std::string WaitsForMore(const std::string& bytes) {
    std::string answer;
    {
      TLoopbackPeer peer(server_.Bindings()[0].Port());
      EXPECT_TRUE(peer.Send(bytes));
      peer.ShutdownSend();
      answer = peer.ReceiveUntilClosed();
    }
    const auto [end, what] = NextEnd();
    if (!answer.empty()) {
      return "answered: " + answer.substr(0, 40);
    }
    if (end == TLoopEnd::kFailed) {
      return "failed by itself: " + what;
    }
    return "";
  }

 private:
  // Waits for the loop of the connection just made to end.
  std::pair<TLoopEnd, std::string> NextEnd() {
    const size_t index = connections_++;
    if (!testing::WaitUntil([&] { return server_.Ends().size() > index; })) {
      ADD_FAILURE() << "the loop did not end";
      return {TLoopEnd::kReturned, "still running"};
    }
    return server_.Ends()[index];
  }

  TInspectedHTTPServer server_;
  size_t connections_ = 0;
};

// HeadArrived, fed the head a byte at a time as the slowest client sends it,
// says the head has come exactly when the request loop needs no more: fed the
// bytes up to there, the loop ends by itself, and fed one byte fewer it waits
// for more (it ends only on the client's close). An input whose head never
// arrives keeps the loop waiting however much of it has come.
TEST(TIdCustomHTTPServerHeadTest, AHeadArrivesExactlyWhenTheLoopNeedsNoMoreBytes) {
  TLoopOverBytes loop;
  TInspectedHTTPServer& server = loop.Server();
  const std::string longLine(TIdCustomHTTPServer::kMaxHeadLineLength, 'x');
  std::vector<std::string> inputs = {
      "GET / HTTP/1.1\r\nHost: a:1\r\n\r\nbody",
      "GET / HTTP/1.0\n\n",
      "\r\nGET / HTTP/1.1\r\n\r\n",
      "\n",
      "GET\r\nHost: a\r\n\r\n",
      "GET\r/\rHTTP/1.1\r\nHost: a\r\n\r\n",
      "GET / HTTP/1.1\r\nA: 1\r\r\n\r\n",
      "GET / HTTP/1.1\r\nA: 1\r\n\r\r\n\r\n",
      "GET /" + longLine + " HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nX: " + longLine.substr(4) + "\r\n\r\n",
      "GET / HTTP/1.1\r\nX: " + longLine.substr(3) + "\n\r\n",
      longLine + "y",
      "GET / HTTP/1.1\r\n1: a\r\n2: b\r\n3: c\r\n4: d\r\n5: e\r\n\r\n",
      "GET / HTTP/1.1\r\n1: a\r\n2: b\r\n3: c\r\n4: d\r\n5: e\r\n6: f\r\n7: g\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a:1\r\n",
  };
  // Random heads of the characters that matter, for whatever the table
  // missed.
  uint32_t seed = 12345;
  const auto next = [&] {
    seed = seed * 1103515245 + 12345;
    return (seed >> 16) & 0x7fff;
  };
  for (int n = 0; n < 300; ++n) {
    std::string input;
    const size_t length = next() % 60;
    for (size_t i = 0; i < length; ++i) {
      static const char kAlphabet[] = "\n\n\r\r  ab:";
      input += kAlphabet[next() % (sizeof kAlphabet - 1)];
    }
    inputs.push_back(input);
  }
  for (const std::string& input : inputs) {
    SCOPED_TRACE(::testing::PrintToString(input.substr(0, 80)));
    TIdBuffer buffer;
    TIdHeadScanState scan;
    size_t arrived = std::string::npos;
    for (size_t length = 0; length <= input.size() && arrived == std::string::npos; ++length) {
      if (length > 0) {
        buffer.Append(reinterpret_cast<const uint8_t*>(input.data()) + length - 1, 1);
      }
      if (server.HeadArrived(buffer, scan)) {
        arrived = length;
      }
    }
    if (arrived != std::string::npos) {
      EXPECT_EQ("", loop.EndsByItself(input.substr(0, arrived))) << "at " << arrived;
      if (arrived > 0) {
        EXPECT_EQ("", loop.WaitsForMore(input.substr(0, arrived - 1))) << "at " << arrived - 1;
      }
    } else {
      EXPECT_EQ("", loop.WaitsForMore(input)) << "the whole input";
    }
  }
}

TEST(TIdCustomHTTPServerSettingsTest, MethodTable) {
  const struct {
    StringView word;
    uint8_t kind;
  } cases[] = {
      {u"UNKNOWN", 0}, {u"HEAD", 1}, {u"get", 2},   {u"Post", 3},
      {u"DELETE", 4},  {u"put", 5},  {u"TRACE", 6}, {u"options", 7},
      {u"BREW", 0},    {u"", 0},     {u"GETS", 0},  {u"G\u00c9T", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.kind, TIdCustomHTTPServer::MethodIndex(c.word)) << ToUtf8(c.word);
  }
}

}  // namespace
}  // namespace hopgate
