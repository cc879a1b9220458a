#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/router.hpp"
#include "http/server.hpp"
#include "http/text_stream_testing.hpp"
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

// Framing that RFC 9112 refuses, and heads too large for the parser's field
// container, end in 400 or 431 and a closed connection: nothing behind them
// is served.
TEST(Conn, StrictFramingAndHeadLimits) {
  Handler h = [](Request& q, ResponseWriter& w) { (void)w.Write("served " + q.Path); };
  const std::string next = "GET /behind HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string what, raw;
    int status;
  } cases[] = {
      {"obsolete line folding", "GET / HTTP/1.1\r\nHost: x\r\nX-A: one\r\n two\r\n\r\n", 400},
      {"folding with a tab", "GET / HTTP/1.1\r\nHost: x\r\nX-A: one\r\n\ttwo\r\n\r\n", 400},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"two Host fields on HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"chunked not last", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", 400},
      {"a coding before chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"Transfer-Encoding on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked and a length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"one field of 65,535 bytes", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(65535, 'a') + "\r\n\r\n", 431},
      {"one field of 70,000 bytes", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"a name of 66,000 bytes", "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(66000, 'n') + ": v\r\n\r\n", 431},
      {"many fields past the head cap", "GET / HTTP/1.1\r\nHost: x\r\n" + [] {
         std::string f;
         for (int i = 0; i < 700; i++) f += "X-F" + std::to_string(i) + ": " + std::string(90, 'v') + "\r\n";
         return f;
       }() + "\r\n", 431},
      {"101 short fields", "GET / HTTP/1.1\r\n" + [] {
         std::string f;
         for (int i = 0; i < 100; i++) f += "a" + std::to_string(i) + ":\r\n";
         return f;
       }() + "Host: x\r\n\r\n", 431},
      {"a Host list", "GET / HTTP/1.1\r\nHost: a, b\r\n\r\n", 400},
      {"an empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", 400},
      {"a Host of blanks", "GET / HTTP/1.1\r\nHost:  \t \r\n\r\n", 400},
      {"a Host with a blank inside", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"a Host with a user", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", 400},
      {"a Host with a path", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"a Host port not a number", "GET / HTTP/1.1\r\nHost: a:80x\r\n\r\n", 400},
      {"only a port", "GET / HTTP/1.1\r\nHost: :80\r\n\r\n", 400},
      {"an unclosed IP literal", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", 400},
      {"an empty Host on HTTP/1.0", "GET / HTTP/1.0\r\nHost:\r\n\r\n", 400},
  };
  for (auto& c : cases) {
    std::string out = RoundTrip(h, c.raw + next);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.what << "\n" << out.substr(0, 200);
    EXPECT_NE(out.find("Connection: close"), std::string::npos) << c.what;
    EXPECT_EQ(out.find("served"), std::string::npos) << c.what;
  }
  // What stays allowed: exactly "chunked" (any case), one Host naming a
  // host and a port, HTTP/1.0 without Host, 100 fields.
  std::string hundred = "GET /n HTTP/1.1\r\n";
  for (int i = 0; i < 99; i++) hundred += "a" + std::to_string(i) + ": v\r\n";
  for (std::string ok : std::vector<std::string>{
           "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n",
           "GET /h HTTP/1.0\r\n\r\n",
           "GET /f HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n",
           "GET /p HTTP/1.1\r\nHost: node-1.example.net:9443\r\n\r\n",
           "GET /v6 HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n",
           "GET /v4 HTTP/1.1\r\nHost:  127.0.0.1 \r\n\r\n",
           "GET /l HTTP/1.0\r\nHost: localhost\r\n\r\n",
           hundred + "Host: x\r\n\r\n"}) {
    std::string out = RoundTrip(h, ok);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << ok.substr(0, 60) << "\n" << out;
  }
}

// An answer the handler leaves whole goes out in one write, head and body
// together (one TLS record, one send); an answer flushed early goes out as
// it is flushed, its head with the first part. The bytes are those of the
// answer either way.
TEST(Conn, AWholeAnswerIsOneWrite) {
  struct Case {
    std::string what, request;
    Handler handler;
    int writes;
    std::vector<std::string> parts;  // in order in the output
  } cases[] = {
      {"body", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       [](Request&, ResponseWriter& w) { (void)w.Write("hello"); }, 1,
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "\r\n\r\nhello"}},
      {"HEAD", "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       [](Request&, ResponseWriter& w) { (void)w.Write("hello"); }, 1, {"HTTP/1.1 200 OK\r\n", "Content-Length: 5"}},
      {"no body", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       [](Request&, ResponseWriter& w) { w.WriteHeader(204); }, 1, {"HTTP/1.1 204 No Content\r\n"}},
      {"two answers", "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       [](Request& r, ResponseWriter& w) { (void)w.Write(r.Path); }, 2, {"\r\n\r\n/a", "\r\n\r\n/b"}},
      {"flushed", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       [](Request&, ResponseWriter& w) {
         (void)w.Write("one");
         (void)w.Flush();
         (void)w.Write("two");
       },
       3, {"Transfer-Encoding: chunked\r\n", "\r\n\r\n3\r\none\r\n", "3\r\ntwo\r\n", "0\r\n\r\n"}},
  };
  for (auto& c : cases) {
    auto s = std::make_shared<TextStream>(c.request);
    ServeConn(s, c.handler);
    EXPECT_EQ(s->writes, c.writes) << c.what << "\n" << s->out;
    size_t at = 0;
    for (auto& part : c.parts) {
      size_t p = s->out.find(part, at);
      ASSERT_NE(p, std::string::npos) << c.what << ": " << part << "\n" << s->out;
      at = p + part.size();
    }
    if (c.what == "HEAD") {
      EXPECT_TRUE(s->out.ends_with("\r\n\r\n")) << s->out;
    }
  }
}

// A text stream that notes how much the server had read when it closed.
struct ClosedAt : TextStream {
  explicit ClosedAt(std::string in) : TextStream(std::move(in), 16384) {}
  void Close() override {
    if (read_before_close == SIZE_MAX) read_before_close = consumed();
    TextStream::Close();
  }
  size_t read_before_close = SIZE_MAX;
};

// A chunked body whose framing never ends (a chunk-size line, its
// extensions, the trailer section), whether the handler reads the body or
// leaves it: the server reads a bounded part of it and gives up, instead of
// buffering what the client sends while the parser waits for a line end.
// Framing within the bound is read whole.
TEST(Conn, ChunkedFramingIsBounded) {
  std::string error;
  Handler h = [&](Request& q, ResponseWriter& w) {
    if (q.Path == "/leave") return w.WriteHeader(403);
    auto b = q.ReadBodyUpTo(1 << 20);
    error = b ? "" : b.error().Message();
    w.WriteHeader(b ? 200 : 400);
    (void)w.Write(b ? *b : error);
  };
  const std::string head = "POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string endless(4 << 20, 'a');
  std::string extensions, fields;
  while (extensions.size() < endless.size()) extensions += ";name=value";
  while (fields.size() < endless.size()) fields += "X-T: v\r\n";
  struct Case {
    std::string what, body, error;
  } cases[] = {
      {"an endless chunk-size line", "2;" + endless, "http: chunk line too long"},
      {"endless extensions", "2" + extensions, "http: chunk line too long"},
      {"an endless size", endless, "http: chunk line too long"},
      {"an endless line after a chunk", "2\r\nab\r\n1;" + endless, "http: chunk line too long"},
      {"an endless trailer field", "2\r\nab\r\n0\r\nX-T: " + endless, "http: trailer section too large"},
      {"endless trailer fields", "0\r\n" + fields, "http: trailer section too large"},
  };
  const ConnOptions opts;
  for (auto& c : cases) {
    for (std::string path : {"/read", "/leave"}) {
      std::string raw = head + c.body;
      if (path == "/leave") raw.replace(raw.find("/read"), 5, path);
      auto s = std::make_shared<ClosedAt>(raw);
      error.clear();
      ServeConn(s, h, opts);
      // Read before the close: the framing's window, one read beyond it, and
      // what the close's brief drain discards.
      EXPECT_LE(s->read_before_close, head.size() + opts.MaxChunkFraming + opts.MaxDrain + 2 * 16384)
          << c.what << ", " << path;
      if (path == "/read") {
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_TRUE(s->out.starts_with("HTTP/1.1 400 ")) << c.what << "\n" << s->out.substr(0, 200);
      } else {
        EXPECT_TRUE(s->out.starts_with("HTTP/1.1 403 ")) << c.what << "\n" << s->out.substr(0, 200);
      }
      EXPECT_NE(s->out.find("Connection: close"), std::string::npos) << c.what << ", " << path;
    }
  }
  // Within the bound: a long extension and a trailer of a few fields, the
  // body read whole and the connection kept for the next request.
  std::string ok = head + "2;" + std::string(6000, 'e') + "\r\nab\r\n3\r\ncde\r\n0\r\n" + fields.substr(0, 7000) +
                   "\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string out = RoundTrip(h, ok);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out.substr(0, 300);
  EXPECT_NE(out.find("\r\n\r\nabcde"), std::string::npos) << out.substr(0, 300);
  EXPECT_NE(out.find("HTTP/1.1 200 OK\r\n", 20), std::string::npos) << "the request behind it was not served";
}

// Short limits for the tests of waits.
ConnOptions quick() {
  ConnOptions o;
  o.ReadHeaderTimeout = base::Duration(300 * base::Duration::Millisecond);
  o.IdleTimeout = base::Duration(300 * base::Duration::Millisecond);
  o.BodyReadTimeout = base::Duration(300 * base::Duration::Millisecond);
  o.BodyGrace = base::Duration(200 * base::Duration::Millisecond);
  o.MinBodyRate = 1000;
  o.RequestTimeout = base::Duration(1000 * base::Duration::Millisecond);
  o.WriteTimeout = base::Duration(200 * base::Duration::Millisecond);
  o.DrainTimeout = base::Duration(200 * base::Duration::Millisecond);
  return o;
}

// A client that sends `bytes` in pieces `every` apart (and then nothing):
// the server must end the connection within `bound`. What the handler read
// comes back.
struct Paced {
  std::string answer, body_error;
  std::chrono::milliseconds took{};
};
Paced pace(const std::vector<std::string>& pieces, std::chrono::milliseconds every) {
  Paced res;
  auto [client, server] = Pipe();
  std::string err;
  Handler h = [&err](Request& q, ResponseWriter& w) {
    auto b = q.ReadBodyUpTo(1 << 20);
    err = b ? "" : b.error().Message();
    // The caller's fault, as the API answers it.
    EXPECT_TRUE(b || base::Is(b.error(), ErrRequestBody)) << err;
    w.WriteHeader(b ? 200 : 400);
  };
  auto opts = quick();
  auto t0 = std::chrono::steady_clock::now();
  std::thread srv([&, s = server] { ServeConn(s, h, opts); });
  std::atomic<bool> stop{false};
  std::thread feeder([&, c = client] {
    for (auto& p : pieces) {
      if (stop) return;
      (void)c->Write(p);
      for (auto slept = std::chrono::milliseconds(0); slept < every && !stop; slept += std::chrono::milliseconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  char buf[4096];
  for (;;) {
    auto r = client->Read(buf, sizeof buf);
    if (!r || *r == 0) break;
    res.answer.append(buf, *r);
  }
  res.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  stop = true;
  feeder.join();
  srv.join();
  res.body_error = err;
  return res;
}

std::vector<std::string> bytes_of(const std::string& s) {
  std::vector<std::string> out;
  for (char c : s) out.push_back(std::string(1, c));
  return out;
}

// A silent or trickled head or body, a 100-continue never followed by its
// body, a chunk announced larger than ever comes, chunk framing sent at
// pace around almost no data, and a body at pace that lasts longer than a
// request may: each ends the connection within its limit instead of
// holding it.
TEST(Conn, EveryWaitHasALimit) {
  using namespace std::chrono_literals;
  const std::string post = "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n";
  struct Case {
    std::string what;
    std::vector<std::string> pieces;
    std::chrono::milliseconds every;
    bool body_error;  // the handler saw its body fail
  } cases[] = {
      {"nothing at all", {}, 0ms, false},
      {"a trickled head", bytes_of("GET / HTTP/1.1\r\nHost: x\r\n"), 50ms, false},
      {"a silent body", {post, "abc"}, 2000ms, true},
      {"a trickled body", [&] {
         auto v = bytes_of(std::string(200, 'b'));
         v.insert(v.begin(), post);
         return v;
       }(), 20ms, true},
      {"100-continue without a body", {"POST /p HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n"}, 2000ms, true},
      {"a huge chunk", {"POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffff\r\nabc"}, 2000ms, true},
      // 3 KB/s on the wire, 10 bytes of data a second: framing is no data.
      {"chunk extensions at pace around one byte of data", [&] {
         std::vector<std::string> v(40, "1;" + std::string(300, 'e') + "\r\na\r\n");
         v.insert(v.begin(), "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
         return v;
       }(), 100ms, true},
      // 4 KB/s of data, well above the pace, for longer than a request may take.
      {"a body at pace past the request's time", [&] {
         std::vector<std::string> v(80, std::string(200, 'b'));
         v.insert(v.begin(), post);
         return v;
       }(), 50ms, true},
  };
  for (auto& c : cases) {
    Paced p = pace(c.pieces, c.every);
    EXPECT_LT(p.took, 1500ms) << c.what;
    EXPECT_EQ(!p.body_error.empty(), c.body_error) << c.what << ": " << p.body_error;
  }
}

// The limits a connection gets unless its server says otherwise, as
// shipped; only a test divides them, and a division by one (or less) keeps
// them.
TEST(Conn, ShippedLimitsAndTheirDivisionForTests) {
  using namespace std::chrono_literals;
  const ConnOptions o;
  EXPECT_EQ(o.ReadHeaderTimeout, base::Duration(10s));
  EXPECT_EQ(o.BodyReadTimeout, base::Duration(10s));
  EXPECT_EQ(o.BodyGrace, base::Duration(5s));
  EXPECT_EQ(o.MinBodyRate, 1024);
  EXPECT_EQ(o.WriteTimeout, base::Duration(30s));
  EXPECT_EQ(o.RequestTimeout, base::Duration());
  EXPECT_EQ(Limit(base::Duration(30s)), base::Duration(30s));
  SetLimitDivisorForTesting(4);
  EXPECT_EQ(Limit(base::Duration(30s)), base::Duration(7500ms));
  // Served so: a head due in two seconds is due in half a second.
  ConnOptions head;
  head.ReadHeaderTimeout = base::Duration(2s);
  auto [client, server] = Pipe();
  auto t0 = std::chrono::steady_clock::now();
  std::thread srv([&, s = server] { ServeConn(s, [](Request&, ResponseWriter& w) { w.WriteHeader(200); }, head); });
  (void)client->Write("GET / HTTP/1.1\r\nHost: x\r\n");
  char buf[4096];
  while (true) {
    auto r = client->Read(buf, sizeof buf);
    if (!r || *r == 0) break;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  client->Close();
  srv.join();
  SetLimitDivisorForTesting(0);
  EXPECT_EQ(Limit(base::Duration(30s)), base::Duration(30s));
}

// A client that never reads its answers: the write fails after the write
// limit without progress, and the connection's thread is free again.
TEST(Conn, AClientThatNeverReadsIsLetGo) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  int small = 4096;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(write(sv[1], req.data(), req.size()), ssize_t(req.size()));
  std::atomic<bool> failed{false};
  Handler h = [&](Request&, ResponseWriter& w) {
    for (int i = 0; i < 1000 && !failed; i++)
      if (w.Write(std::string(64 << 10, 'x'))) failed = true;
  };
  auto opts = quick();
  auto t0 = std::chrono::steady_clock::now();
  ServeConn(std::make_shared<FdStream>(sv[0]), h, opts);
  EXPECT_TRUE(failed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  close(sv[1]);
}

// Connected ends for the deaf-client cases: an in-memory pipe (its queue is
// what the other end has not read), a unix socket pair and a TCP loopback
// connection (the kernel's queue), the client's receive buffer kept small.
struct Ends {
  std::shared_ptr<Stream> server, client;
};
Ends endsOver(const std::string& kind) {
  if (kind == "pipe") {
    auto [c, s] = Pipe();
    return {s, c};
  }
  int sv[2] = {-1, -1};
  if (kind == "unix") {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  } else {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(l, 1), 0);
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    sv[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    EXPECT_EQ(connect(sv[1], reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    sv[0] = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    close(l);
  }
  return {std::make_shared<FdStream>(sv[0]), std::make_shared<FdStream>(sv[1])};
}

// Serves `conn` on a thread; the connection must end by itself within
// `bound` (it is cut after that, so the test never hangs). Whether it did.
bool endsWithin(std::shared_ptr<Stream> conn, const Handler& h, const ConnOptions& opts, std::chrono::seconds bound) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    ServeConn(conn, h, opts);
    done = true;
  });
  auto until = std::chrono::steady_clock::now() + bound;
  while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  bool ended = done;
  if (!ended) conn->Interrupt();  // wakes its wait
  t.join();
  return ended;
}

// A client that sends its requests and never reads the answers, though
// they fit into what the transport holds: the connection ends once they
// have lain untaken for the write limit, not after the idle limit (a
// minute here). A client that reads its answer keeps its connection past
// the write limit and is answered again.
TEST(Conn, AClientThatLeavesItsAnswersUnreadIsLetGo) {
  auto opts = quick();
  opts.IdleTimeout = base::Duration(60 * base::Duration::Second);
  Handler h = [](Request&, ResponseWriter& w) { (void)w.Write(std::string(6000, 'z')); };
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  for (std::string kind : {"pipe", "unix", "tcp"}) {
    Ends deaf = endsOver(kind);
    ASSERT_FALSE(deaf.client->Write(req + req)) << kind;
    EXPECT_TRUE(endsWithin(deaf.server, h, opts, std::chrono::seconds(5))) << kind << ": held until the idle limit";
    deaf.client->Close();

    Ends reader = endsOver(kind);
    std::atomic<bool> ended{false};
    std::thread t([&, s = reader.server] {
      ServeConn(s, h, opts);
      ended = true;
    });
    reader.client->SetReadTimeout(base::Duration(5 * base::Duration::Second));
    std::string got;
    char buf[16384];
    for (int round = 1; round <= 2; round++) {
      ASSERT_FALSE(reader.client->Write(req)) << kind;
      while (std::count(got.begin(), got.end(), 'z') < 6000 * round) {
        auto r = reader.client->Read(buf, sizeof buf);
        if (!r || *r == 0) break;
        got.append(buf, *r);
      }
      ASSERT_EQ(std::count(got.begin(), got.end(), 'z'), 6000 * round) << kind << ": answer " << round;
      // Quiet for three write limits, its answer taken.
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      EXPECT_FALSE(ended) << kind << ": a client that read its answer was let go after round " << round;
    }
    reader.client->Close();
    t.join();
  }
}

// A TCP client that stops taking its answers, whether a write times out,
// the answers lie untaken while the connection waits for the next request,
// or its next head comes too late behind them, is reset: the kernel drops
// what it still queued for the client instead of keeping it for minutes
// behind a closed socket. A client that reads gets a clean end.
TEST(Conn, AClientThatStopsReadingIsReset) {
  auto opts = quick();
  opts.IdleTimeout = base::Duration(60 * base::Duration::Second);
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string what;
    size_t answer;
    int requests;
    std::string end;
  } cases[] = {
      {"a write that times out", 64 << 20, 1, "reset"},
      {"answers left untaken", 6000, 2, "reset"},
      {"a late head behind untaken answers", 6000, 2, "reset"},
      {"a client that reads and closes", 6000, 1, "end"},
  };
  for (auto& c : cases) {
    Handler h = [&](Request&, ResponseWriter& w) {
      for (size_t sent = 0; sent < c.answer; sent += 64 << 10)
        if (w.Write(std::string(std::min<size_t>(64 << 10, c.answer - sent), 'z'))) return;
    };
    Ends e = endsOver("tcp");
    std::string reqs;
    for (int i = 0; i < c.requests; i++) reqs += req;
    if (c.end == "end") reqs = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    auto o = opts;
    if (c.what.starts_with("a late head")) {
      reqs += "GET / HT";  // due within the head's limit, before the write limit
      o.WriteTimeout = base::Duration(3 * base::Duration::Second);
    }
    ASSERT_FALSE(e.client->Write(reqs)) << c.what;
    EXPECT_TRUE(endsWithin(e.server, h, o, std::chrono::seconds(5))) << c.what;
    EXPECT_EQ(testing::HowItEnds(static_cast<FdStream&>(*e.client).fd()), c.end) << c.what;
  }
}

// A handler's exception is answered 500 and ends only its connection.
TEST(Conn, AnExceptionStaysInItsConnection) {
  Handler h = [](Request& q, ResponseWriter& w) {
    if (q.Path == "/throw") throw std::length_error("field value too large");
    (void)w.Write("fine");
  };
  std::string out = RoundTrip(h, "GET /throw HTTP/1.1\r\nHost: x\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << out;
  EXPECT_EQ(out.find("fine"), std::string::npos);
  EXPECT_TRUE(RoundTrip(h, "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n").ends_with("fine"));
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

int dial(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  strcpy(sa.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends `req` and reads until the answer ends in `want`, the server closes
// or 2 s pass. A server that answers at once and closes (the per-peer cap)
// may be gone before the request is sent: that is an EPIPE, not a signal.
std::string ask(int fd, const std::string& req, const std::string& want) {
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (!req.empty()) (void)!send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[512];
  while (!out.ends_with(want)) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// Past the per-peer cap a connection is answered 503 at once, without a
// request; when one of the peer's connections ends, the next is served.
TEST(Server, PerPeerCapAnswersAtOnceAndFrees) {
  kelvra::testing::TempDir dir;
  std::string path = dir.path() + "/s.sock";
  auto ln = ListenUnix(path);
  ASSERT_TRUE(ln) << ln.error().Message();
  Server srv([](Request&, ResponseWriter& w) { (void)w.Write("ok"); }, {}, Limits{.MaxConns = 10, .MaxPerPeer = 2});
  std::thread t([&] { EXPECT_FALSE(srv.Serve(**ln)); });
  int a = dial(path), b = dial(path);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_TRUE(ask(a, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "ok").ends_with("ok"));
  int c = dial(path);
  std::string refused = ask(c, "", "too many connections\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
  EXPECT_TRUE(refused.ends_with("too many connections\n")) << refused;
  close(c);
  close(a);
  std::string served;
  for (int i = 0; i < 50 && !served.ends_with("ok"); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int d = dial(path);
    served = ask(d, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "ok");
    close(d);
  }
  EXPECT_TRUE(served.ends_with("ok")) << served;
  close(b);
  EXPECT_FALSE(srv.Shutdown(base::Context::Background()));
  t.join();
}

// With every slot taken, a newcomer takes the slot of the oldest request
// still waiting for its client (a head or a body that does not come), and
// is answered at once; requests whose handlers work are never cut, so with
// every slot at work the newcomer is told 503.
TEST(Server, EveryTakenSlotGivesWayToANewcomerButNoWorkIsCut) {
  kelvra::testing::TempDir dir;
  std::string path = dir.path() + "/s.sock";
  auto ln = ListenUnix(path);
  ASSERT_TRUE(ln) << ln.error().Message();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Server srv(
      [&](Request& r, ResponseWriter& w) {
        if (r.Path == "/busy") {
          std::unique_lock l(mu);
          cv.wait_for(l, std::chrono::seconds(5), [&] { return release; });
        }
        auto body = r.ReadBodyUpTo(1 << 10);
        (void)w.Write(body ? "ok" : "no");
      },
      {}, Limits{.MaxConns = 16});  // the least a server takes
  std::thread t([&] { EXPECT_FALSE(srv.Serve(**ln)); });
  struct Case {
    std::string what, held;  // what each of the 16 sends
    bool room;               // a newcomer is served
  } cases[] = {
      {"slow heads", "GET / HTTP/1.1\r\nHost: x\r\n", true},
      {"slow bodies", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab", true},
      {"handlers at work", "GET /busy HTTP/1.1\r\nHost: x\r\n\r\n", false},
  };
  for (auto& c : cases) {
    std::vector<int> held;
    for (int i = 0; i < 16; i++) {
      int fd = dial(path);
      ASSERT_GE(fd, 0) << c.what;
      (void)!send(fd, c.held.data(), c.held.size(), MSG_NOSIGNAL);
      held.push_back(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto t0 = std::chrono::steady_clock::now();
    int n = dial(path);
    std::string got = ask(n, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", c.room ? "ok" : "\n");
    close(n);
    if (c.room) {
      EXPECT_TRUE(got.ends_with("ok")) << c.what << ": " << got;
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500)) << c.what;
      EXPECT_EQ(kelvra::testing::HowItEnds(held.front()), "end") << c.what << ": the oldest gave way";
    } else {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 503 ")) << c.what << ": " << got;
    }
    {
      std::lock_guard l(mu);
      release = true;
      cv.notify_all();
    }
    for (int fd : held) close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard l(mu);
    release = false;
  }
  EXPECT_FALSE(srv.Shutdown(base::Context::Background()));
  t.join();
}

// What a watched connection's stream saw of the server it was served by.
struct Watch {
  std::mutex mu;
  std::condition_variable cv;
  bool shut = false;      // the server's Shutdown has returned
  bool gone = false;      // the stream is destroyed
  bool outlived = false;  // ... after Shutdown had returned
};

// A stream that records whether it outlived its server's Shutdown. Its
// destructor gives Shutdown a moment to return first, so a connection that
// lets go of its stream late is caught every time rather than now and then.
class Watched : public Stream {
 public:
  Watched(std::shared_ptr<Stream> s, std::shared_ptr<Watch> w) : s_(std::move(s)), w_(std::move(w)) {}
  ~Watched() override {
    std::unique_lock l(w_->mu);
    w_->cv.wait_for(l, std::chrono::milliseconds(300), [&] { return w_->shut; });
    w_->outlived = w_->shut;
    w_->gone = true;
    w_->cv.notify_all();
  }
  base::Result<size_t> Read(char* buf, size_t n) override { return s_->Read(buf, n); }
  base::Error Write(std::string_view data) override { return s_->Write(data); }
  void CloseWrite() override { s_->CloseWrite(); }
  void Interrupt() override { s_->Interrupt(); }
  void Close() override { s_->Close(); }
  const http::Peer& Peer() const override { return s_->Peer(); }

 private:
  std::shared_ptr<Stream> s_;
  std::shared_ptr<Watch> w_;
};

// Hands out one stream, then waits until closed.
class OneStream : public Listener {
 public:
  explicit OneStream(std::shared_ptr<Stream> s) : next_(std::move(s)) {}
  base::Result<std::shared_ptr<Stream>> Accept() override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return next_ || closed_; });
    if (!next_) return base::Fail(base::New("accept: listener closed"));
    return std::move(next_);
  }
  void Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  std::string Addr() const override { return "one-stream"; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Stream> next_;
  bool closed_ = false;
};

// Once Shutdown has returned, nothing of a connection is left: the stream
// (of a type the server's owner may take away with it) is destroyed before.
TEST(Server, NoConnectionOutlivesShutdown) {
  auto watch = std::make_shared<Watch>();
  auto [client, end] = Pipe();
  OneStream ln(std::make_shared<Watched>(std::move(end), watch));
  auto srv = std::make_unique<Server>([](Request&, ResponseWriter& w) { (void)w.Write("ok"); }, ConnOptions{});
  std::thread t([&] { EXPECT_FALSE(srv->Serve(ln)); });
  ASSERT_FALSE(client->Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  client->SetReadTimeout(base::Duration(10 * base::Duration::Second));
  std::string out;
  char buf[512];
  while (!out.ends_with("ok")) {
    auto n = client->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  ASSERT_TRUE(out.starts_with("HTTP/1.1 200 OK")) << out;
  EXPECT_FALSE(srv->Shutdown(base::Context::Background())) << "the idle kept-alive connection is closed";
  {
    std::lock_guard l(watch->mu);
    watch->shut = true;
    watch->cv.notify_all();
  }
  t.join();
  srv.reset();
  std::unique_lock l(watch->mu);
  watch->cv.wait_for(l, std::chrono::seconds(30), [&] { return watch->gone; });
  EXPECT_TRUE(watch->gone);
  EXPECT_FALSE(watch->outlived) << "the connection's stream was destroyed after Shutdown returned";
}

}  // namespace
}  // namespace kelvra::http
