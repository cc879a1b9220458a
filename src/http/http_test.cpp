#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "http/router.hpp"
#include "http/server.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::http {
namespace {

// A router whose handlers echo what they matched.
Router demo() {
  Router r;
  auto echo = [](std::string what) {
    return [what](Request& q, ResponseWriter& w) {
      (void)w.Write(what + " " + q.PathValue("target") + q.PathValue("id"));
    };
  };
  EXPECT_FALSE(r.Handle("GET", "/v1/dropins/targets", echo("targets")));
  EXPECT_FALSE(r.Handle("GET", "/v1/dropins/{target}", echo("target")));
  EXPECT_FALSE(r.Handle("DELETE", "/v1/dropins/{target}", echo("delete")));
  EXPECT_FALSE(r.Handle("POST", "/v1/tasks/{id}/cancel", echo("cancel")));
  return r;
}

std::string body_of(const std::string& answer) {
  auto p = answer.find("\r\n\r\n");
  return p == std::string::npos ? "" : answer.substr(p + 4);
}

TEST(Router, LiteralsBeforePlaceholdersDecodedValuesAndGoAnswers) {
  Router r = demo();
  struct Case {
    std::string line, status, body;
  } cases[] = {
      {"GET /v1/dropins/targets", "200 OK", "targets "},
      {"GET /v1/dropins/a%2Fb%20c", "200 OK", "target a/b c"},
      {"DELETE /v1/dropins/x", "200 OK", "delete x"},
      {"HEAD /v1/dropins/x", "200 OK", ""},
      {"POST /v1/tasks/t-1/cancel", "200 OK", "cancel t-1"},
      {"GET /v1/nothing", "404 Not Found", "404 page not found\n"},
      {"GET /v1/dropins/", "404 Not Found", "404 page not found\n"},
      {"PUT /v1/dropins/x", "405 Method Not Allowed", "Method Not Allowed\n"},
  };
  for (auto& c : cases) {
    std::string out = RoundTrip(r.AsHandler(), c.line + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(out.starts_with("HTTP/1.1 " + c.status + "\r\n")) << c.line << "\n" << out;
    EXPECT_EQ(body_of(out), c.body) << c.line;
    if (c.status[0] == '4') {
      EXPECT_NE(out.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
      EXPECT_NE(out.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
    }
  }
  std::string out = RoundTrip(r.AsHandler(), "PUT /v1/dropins/x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(out.find("Allow: DELETE, GET, HEAD\r\n"), std::string::npos) << out;
  EXPECT_TRUE(r.Handle("GET", "/v1/dropins/{target}", nullptr)) << "a second claim of one route";
}

TEST(Conn, KeepAliveChunkedBodiesAndClose) {
  Handler h = [](Request& q, ResponseWriter& w) {
    auto b = q.ReadBodyUpTo(1 << 20);
    (void)w.Write(q.Method + ":" + (b ? *b : "ERR " + b.error().Message()));
  };
  std::string out = RoundTrip(h,
                              "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                              "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
                              "GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                              "GET /never HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(out.find("Content-Length: 10\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\n\r\nPOST:hello"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\n\r\nPOST:abcde"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("Connection: close\r\n\r\nGET:")) << "nothing after the request that asked to close";
}

TEST(Conn, ExpectContinueIsAnsweredOnFirstBodyRead) {
  Handler h = [](Request& q, ResponseWriter& w) {
    if (q.Path == "/read") (void)q.ReadBodyUpTo(100);
    w.WriteHeader(201);
  };
  std::string out = RoundTrip(h, "POST /read HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\n")) << out;
  out = RoundTrip(h, "POST /skip HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 201 Created\r\n")) << out;
  EXPECT_NE(out.find("Connection: close"), std::string::npos) << "a body never asked for ends the connection";
}

TEST(Conn, BodyCapLeavesTheRestUnreadAndLargeAnswersAreChunked) {
  Handler h = [](Request& q, ResponseWriter& w) {
    auto b = q.ReadBodyUpTo(4);
    (void)w.Write(*b);
    if (q.Path == "/big") {
      (void)w.Flush();
      (void)w.Write(std::string(70000, 'x'));
    }
  };
  std::string out = RoundTrip(h, "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789");
  EXPECT_EQ(body_of(out), "0123");
  out = RoundTrip(h, "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd");
  EXPECT_NE(out.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_NE(out.find("\r\n\r\n4\r\nabcd\r\n"), std::string::npos);
  EXPECT_TRUE(out.ends_with("\r\n0\r\n\r\n"));
}

TEST(Conn, MalformedHeadIsRefused) {
  Handler h = [](Request&, ResponseWriter& w) { (void)w.Write("no"); };
  for (std::string raw : {"NOT HTTP\r\n\r\n", "GET nopath HTTP/1.1\r\nHost: x\r\n\r\n", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                          "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\n\r\n"}) {
    std::string out = RoundTrip(h, raw);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request\r\n")) << raw << out;
    EXPECT_TRUE(out.ends_with("400 Bad Request"));
  }
}

TEST(Conn, HijackKeepsTheBytesReadPastTheHead) {
  Handler h = [](Request&, ResponseWriter& w) {
    auto s = w.Hijack();
    ASSERT_TRUE(s);
    (void)s->Write("RAW\n");
    char buf[64];
    auto n = s->Read(buf, sizeof buf);
    (void)s->Write(std::string("got ") + std::string(buf, *n));
    s->Close();
  };
  std::string out = RoundTrip(h, "GET /stream HTTP/1.1\r\nHost: x\r\n\r\nearly-bytes");
  EXPECT_EQ(out, "RAW\ngot early-bytes");
}

TEST(Server, ServesAUnixSocketWithPeerCredentialsAndShutsDown) {
  kelvra::testing::TempDir dir;
  std::string path = dir.path() + "/s.sock";
  auto ln = ListenUnix(path);
  ASSERT_TRUE(ln) << ln.error().Message();
  Server srv([](Request& q, ResponseWriter& w) { (void)w.Write(std::to_string(q.peer->Credentials->UID)); }, {});
  std::thread t([&] { EXPECT_FALSE(srv.Serve(**ln)); });
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  strcpy(sa.sun_path, path.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(write(fd, req.data(), req.size()), ssize_t(req.size()));
  std::string out;
  char buf[512];
  while (out.find("\r\n\r\n") == std::string::npos || !out.ends_with(std::to_string(getuid()))) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK")) << out;
  EXPECT_FALSE(srv.Shutdown(base::Context::Background())) << "the idle kept-alive connection is closed";
  EXPECT_EQ(read(fd, buf, sizeof buf), 0);
  close(fd);
  t.join();
}

}  // namespace
}  // namespace kelvra::http
