#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/handler.hpp"
#include "base/fmt.hpp"
#include "http/server.hpp"
#include "opreg/failure.hpp"
#include "stream/routes.hpp"

namespace kelvra::stream {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct FakeTransfer : TransferService {
  TransferMeta meta;
  base::Error fail;
  TransferRequest seen;
  std::string body;
  base::Error Download(const base::Context&, const TransferRequest& req,
                       const std::function<void(const TransferMeta&)>& start, const ByteSink& sink) override {
    seen = req;
    if (fail) return fail;
    start(meta);
    return sink("file bytes");
  }
  base::Result<TransferMeta> Upload(const base::Context&, const TransferRequest& req, const ByteSource& src) override {
    seen = req;
    char b[256];
    for (;;) {
      auto n = src(b, sizeof b);
      if (!n || *n == 0) break;
      body.append(b, *n);
    }
    if (fail) return base::Fail(fail);
    return meta;
  }
  base::Result<TransferMeta> UploadOffset(const base::Context&, const TransferRequest& req) override {
    seen = req;
    return meta;
  }
};

struct FakeLogs : LogService {
  LogRequest seen;
  base::Error Follow(const base::Context&, const LogRequest& req, http::Stream& conn) override {
    seen = req;
    char b[64];
    auto n = conn.Read(b, sizeof b);  // the bytes sent behind the head
    return conn.Write(std::string(b, n ? *n : 0));
  }
};

struct Fixture {
  api::Handler h;
  std::unique_ptr<http::Router> router;
  explicit Fixture(Streams s, bool draining = false) {
    h.ActorOf = [](const http::Request&) { return std::string("panel"); };
    h.ShuttingDown = [draining] { return draining; };
    h.MountStreams = Mount(&h, std::move(s));
    auto r = h.Mux();
    EXPECT_TRUE(r) << r.error().Message();
    router = std::move(*r);
  }
  std::string Do(std::string_view raw) { return http::RoundTrip(router->AsHandler(), raw); }
};

TEST(Routes, AbsentServicesAnswerNotImplemented) {
  Fixture f({}, /*draining=*/true);
  struct Case {
    const char* req;
    const char* message;
  } cases[] = {
      {"GET /v1/files/alice/download?path=a HTTP/1.1", "this node serves no file transfers"},
      {"POST /v1/files/alice/upload?path=a HTTP/1.1", "this node serves no file transfers"},
      {"GET /v1/files/alice/upload?path=a HTTP/1.1", "this node serves no file transfers"},
      {"POST /v1/import/uploads?name=b.tar HTTP/1.1", "this node stages no migration backups"},
      {"POST /v1/shell HTTP/1.1", "this node serves no shell sessions"},
      {"POST /v1/shell/alice HTTP/1.1", "this node serves no shell sessions"},
      {"GET /v1/logs/follow HTTP/1.1", "this node serves no log streams"},
  };
  for (const auto& c : cases) {
    std::string out = f.Do(std::string(c.req) + "\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(out, HasSubstr("HTTP/1.1 501")) << c.req;
    EXPECT_THAT(out, HasSubstr(base::Sprintf("\"code\": \"not_implemented\",\n    \"message\": \"%s\"", c.message)))
        << out;
  }
}

TEST(Routes, DrainingRefusesAPresentService) {
  Fixture f({.Logs = std::make_shared<FakeLogs>()}, /*draining=*/true);
  std::string out = f.Do("GET /v1/logs/follow HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(out, HasSubstr("HTTP/1.1 503"));
  EXPECT_THAT(out, HasSubstr("\"message\": \"the agent is shutting down\""));
}

TEST(Routes, LogStreamTakesOverWithBufferedBytes) {
  auto logs = std::make_shared<FakeLogs>();
  int took = 0;
  Fixture f({.Logs = logs, .TakeOver = [&](const http::Request&, http::Stream&) { took++; }});
  std::string out = f.Do(
      "GET /v1/logs/follow?source=web&domain=a.example&lines=20000&grep=x%20y HTTP/1.1\r\nHost: x\r\n\r\nbehind");
  EXPECT_EQ(out, std::string(StreamHead) + "behind");
  EXPECT_EQ(took, 1);
  EXPECT_EQ(logs->seen.Source, "web");
  EXPECT_EQ(logs->seen.Domain, "a.example");
  EXPECT_EQ(logs->seen.Grep, "x y");
  EXPECT_EQ(logs->seen.Lines, 0);
  EXPECT_EQ(logs->seen.Actor, "panel");
}

TEST(Routes, Download) {
  auto t = std::make_shared<FakeTransfer>();
  t->meta = {.Name = "my é.txt", .Size = 0, .ContentType = "text/plain"};
  Fixture f({.Transfer = t});
  std::string out = f.Do("GET /v1/files/alice/download?path=docs/a&move=TRUE HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(out, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(out, HasSubstr("Content-Type: application/octet-stream\r\n"));
  EXPECT_THAT(out, HasSubstr("X-Kelvra-Content-Type: text/plain\r\n"));
  EXPECT_THAT(out, HasSubstr("Content-Disposition: attachment; filename*=UTF-8''my%20%C3%A9.txt\r\n"));
  EXPECT_THAT(out, HasSubstr("X-Content-Type-Options: nosniff\r\n"));
  EXPECT_THAT(out, Not(HasSubstr("Content-Length: 0")));  // the engine counts the short body itself
  EXPECT_THAT(out, HasSubstr("file bytes"));
  EXPECT_EQ(t->seen.Account, "alice");
  EXPECT_EQ(t->seen.Path, "docs/a");
  EXPECT_FALSE(t->seen.MoveStaging);

  t->fail = opreg::Fail("not_found", "path", "no such file");
  out = f.Do("GET /v1/files/alice/download?path=x&move=true HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(out, HasSubstr("HTTP/1.1 404"));
  EXPECT_TRUE(t->seen.MoveStaging);
}

TEST(Routes, UploadOffsets) {
  auto t = std::make_shared<FakeTransfer>();
  t->meta = {.Size = 4, .Mode = "0644", .Offset = 4, .Complete = false};
  Fixture f({.Transfer = t});
  for (const char* bad : {"-1", "1e3", "x"}) {
    std::string out = f.Do(base::Sprintf(
        "POST /v1/files/alice/upload?path=a&offset=%s HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", bad));
    EXPECT_THAT(out, HasSubstr("HTTP/1.1 422")) << bad;
    EXPECT_THAT(out, HasSubstr(base::Sprintf("offset is a byte count, not \\\"%s\\\"", bad)));
    EXPECT_THAT(out, HasSubstr("\"field\": \"offset\""));
  }
  std::string out = f.Do(
      "POST /v1/files/alice/upload?path=a&offset=0&final=true&overwrite=1 HTTP/1.1\r\nHost: x\r\nContent-Length: "
      "4\r\n\r\nabcd");
  EXPECT_THAT(out, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(out, HasSubstr("{\n  \"account\": \"alice\",\n  \"complete\": false,\n  \"mode\": \"0644\",\n  "
                             "\"offset\": 4,\n  \"path\": \"a\",\n  \"size\": 4\n}\n"));
  EXPECT_EQ(t->body, "abcd");
  ASSERT_TRUE(t->seen.Offset);
  EXPECT_EQ(*t->seen.Offset, 0);
  EXPECT_TRUE(t->seen.Final);
  EXPECT_FALSE(t->seen.Overwrite);

  out = f.Do("POST /v1/files/alice/upload?path=a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_THAT(out, HasSubstr("HTTP/1.1 200"));
  EXPECT_FALSE(t->seen.Offset);
}

TEST(Routes, ClaimedRouteStopsTheMux) {
  api::Handler h;
  auto hook = Mount(&h, {});
  http::Router router;
  api::Claims claims{{"POST /v1/shell", "shell.open"}};
  auto e = hook(router, claims);
  EXPECT_EQ(e.Message(), "route \"POST /v1/shell\" is claimed by both shell.open and the stream endpoints");
}

}  // namespace
}  // namespace kelvra::stream
