#include "telemetry/follow.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>
#include <thread>

#include "api/handler.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "http/server.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "stream/routes.hpp"
#include "stream/stream_testing.hpp"
#include "task/store.hpp"
#include "telemetry/append_testing.hpp"
#include "testsupport/held_memory.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::telemetry {
namespace {

using stream::testing::Client;

// The agent's log follow route served over socket pairs, one per client.
struct Served {
  api::Handler h;
  std::unique_ptr<http::Router> router;
  std::vector<std::thread> conns;

  explicit Served(std::shared_ptr<LogStreams> svc) {
    h.ActorOf = [](const http::Request&) { return std::string("admin"); };
    h.MountStreams = stream::Mount(&h, {.Logs = std::move(svc)});
    router = std::move(*h.Mux());
  }
  ~Served() {
    for (auto& t : conns) t.join();
  }
  std::unique_ptr<Client> Open(const std::string& query) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    conns.emplace_back([this, fd = sv[1]] {
      http::ServeConn(std::make_shared<http::FdStream>(fd), router->AsHandler());
    });
    auto c = std::make_unique<Client>(sv[0]);
    c->Send(base::Sprintf("GET /v1/logs/follow?%s HTTP/1.1\r\nHost: node\r\n\r\n", query));
    EXPECT_EQ(c->ReadHead(), stream::StreamHead);
    return c;
  }
};

std::string accessLine(int second, const std::string& target) {
  return base::Sprintf("192.0.2.1 - - [16/Dec/2026:10:00:%02d +0000] \"GET %s HTTP/1.1\" 200 5 \"-\" \"curl\"\n", second,
                       target);
}

// How many frames the client gets within `ms`, sorted into kinds.
struct Frames {
  std::vector<std::string> entries;  // the texts of the entries
  int heartbeats = 0;
  std::vector<std::string> ready;
  std::optional<std::string> status;
};
Frames readFor(Client& c, int ms, size_t stop_after_entries = SIZE_MAX) {
  Frames out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!out.status && out.entries.size() < stop_after_entries) {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    auto f = c.ReadFrame(left);
    if (!f) break;
    if (f->Type == stream::FrameStatus) out.status = f->Payload;
    else if (f->Payload.empty()) out.heartbeats++;
    else if (f->Payload.find("\"ready\":true") != std::string::npos) out.ready.push_back(f->Payload);
    else {
      auto node = base::ParseJSON(f->Payload);
      const base::Node* text = node ? node->Find("text") : nullptr;
      out.entries.push_back(text ? text->text : "<bad>");
    }
  }
  return out;
}

class LogFollow : public ::testing::Test {
 protected:
  void SetUp() override {
    state::NodeState node;
    node.Hostname = "node1.host.test";
    ASSERT_TRUE(node.Save());
    state::Account a;
    a.Username = "bob";
    ASSERT_TRUE(a.Save());
    state::Domain d;
    d.Name = "shop.test";
    d.Account = "bob";
    ASSERT_TRUE(d.Save());
    log_ = paths::At("/var/log/kelvra/domains/shop.test.nginx.access.log");
    kelvra::testing::WriteFile(log_, accessLine(1, "/one") + accessLine(2, "/two"));
    svc_ = std::make_shared<LogStreams>();
    svc_->Heartbeat = base::Duration(150 * base::Duration::Millisecond);
  }
  kelvra::testing::ScopedRoot root_;
  std::string log_;
  std::shared_ptr<LogStreams> svc_;
};

TEST_F(LogFollow, TailReadyNewLinesOnceAndHeartbeats) {
  Served s(svc_);
  auto c = s.Open("source=web-access&domain=shop.test&lines=5");
  Frames first = readFor(*c, 3000, 2);
  EXPECT_EQ(first.entries.size(), 2u);
  // The ready frame, its keys in order; then heartbeats while nothing comes.
  Frames quiet = readFor(*c, 700);
  ASSERT_EQ(quiet.ready.size(), 1u);
  EXPECT_EQ(quiet.ready[0],
            R"({"label":"shop.test","ready":true,"retention":"the node's logrotate policy","source":"web-access"})");
  EXPECT_GE(quiet.heartbeats, 2);
  EXPECT_TRUE(quiet.entries.empty());
  // A line like one of the tail's (same time, same text) is taken for a
  // repeat once; a new line comes through.
  append(log_, accessLine(2, "/two") + accessLine(3, "/three") + accessLine(2, "/two"));
  Frames live = readFor(*c, 2000, 2);
  ASSERT_EQ(live.entries.size(), 2u);
  EXPECT_NE(live.entries[0].find("/three"), std::string::npos);
  EXPECT_NE(live.entries[1].find("/two"), std::string::npos);  // the second repeat is shown
  EXPECT_EQ(svc_->Open(), 1);
  c->Close();  // the caller goes away: the next write fails, no status frame
  for (int i = 0; i < 100 && svc_->Open() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(svc_->Open(), 0);
}

TEST_F(LogFollow, FailuresBeforeTheReadyFrameSendOneStatus) {
  Served s(svc_);
  struct Case {
    std::string query, status;
  } cases[] = {
      {"source=journald", R"({"message":"name the unit: --unit kelvra-agent"})"},
      {"source=nope", R"({"message":"\"nope\" is not a log source; the sources are web-access,web-error,php,waf,mail,security,db-slow,cron,journald,task"})"},
      {"source=web-access&domain=shop.test&level=warn&since=tomorrow",
       R"~({"message":"since is an RFC3339 moment (2026-08-12T00:00:00Z) or a duration back from now (-2h)"})~"},
  };
  for (const Case& c : cases) {
    auto cl = s.Open(c.query);
    Frames f = readFor(*cl, 3000);
    EXPECT_TRUE(f.entries.empty() && f.ready.empty() && f.heartbeats == 0) << c.query;
    EXPECT_EQ(f.status.value_or("<none>"), c.status) << c.query;
  }
  // The 65th follow: one status frame and nothing else; a freed place admits the next.
  for (int i = 0; i < 100 && svc_->Open() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int i = 0; i < kMaxLogStreams; i++) ASSERT_FALSE(svc_->take());
  auto full = s.Open("source=web-access&domain=shop.test");
  Frames f = readFor(*full, 3000);
  EXPECT_TRUE(f.entries.empty() && f.ready.empty());
  EXPECT_EQ(f.status.value_or("<none>"), R"({"message":"this node is already streaming 64 logs"})");
  svc_->release();
  auto admitted = s.Open("source=web-access&domain=shop.test");
  EXPECT_EQ(readFor(*admitted, 3000, 2).entries.size(), 2u);
  admitted->Close();
  for (int i = 1; i < kMaxLogStreams; i++) svc_->release();
}

TEST_F(LogFollow, AccountUsersGetNoNodeWideSource) {
  api::Handler h;
  h.ActorOf = [](const http::Request&) { return std::string("user:bob"); };
  h.MountStreams = stream::Mount(&h, {.Logs = svc_});
  auto router = std::move(*h.Mux());
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::thread conn([&, fd = sv[1]] { http::ServeConn(std::make_shared<http::FdStream>(fd), router->AsHandler()); });
  Client c(sv[0]);
  c.Send("GET /v1/logs/follow?source=mail HTTP/1.1\r\nHost: node\r\n\r\n");
  EXPECT_EQ(c.ReadHead(), stream::StreamHead);
  Frames f = readFor(c, 3000);
  EXPECT_EQ(f.status.value_or("<none>"),
            R"({"message":"the mail log describes the whole machine, so it is not a hosting account's to read"})");
  c.Close();
  conn.join();
}

TEST_F(LogFollow, ATaskFollowEndsWithTheTask) {
  auto store = task::NewStore(paths::Tasks(), {.PruneIdempotency = false});
  ASSERT_TRUE(store);
  auto t = (*store)->CreateWithDeadline("site.add", "admin", {}, std::nullopt);
  ASSERT_TRUE(t);
  ASSERT_FALSE((*store)->Start(t->ID));
  (*store)->Append(t->ID, "info", "before");
  (*store)->Flush();
  Served s(svc_);
  auto c = s.Open("source=task&task=" + t->ID);
  Frames head = readFor(*c, 3000, 1);
  EXPECT_EQ(head.entries, (std::vector<std::string>{"before"}));
  // The reader's follow runs beside the tail and reads the record on its
  // own thread; give it the time to take its first look.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  (*store)->Append(t->ID, "warning", "during");
  ASSERT_FALSE((*store)->Finish(t->ID, {}, {}));
  Frames rest = readFor(*c, 5000);
  EXPECT_EQ(rest.ready.size(), 1u);
  EXPECT_EQ(rest.entries, (std::vector<std::string>{"during"}));
  EXPECT_EQ(rest.status.value_or("<none>"), R"({"message":"the log stream ended"})");
  EXPECT_TRUE(c->Closed());

  // An ended task: its tail, the ready frame, the end.
  auto again = s.Open("source=task&task=" + t->ID);
  Frames ended = readFor(*again, 5000);
  EXPECT_EQ(ended.entries, (std::vector<std::string>{"before", "during"}));
  EXPECT_EQ(ended.ready.size(), 1u);
  EXPECT_EQ(ended.status.value_or("<none>"), R"({"message":"the log stream ended"})");
}

TEST_F(LogFollow, TheDeadlineClosesTheConnection) {
  svc_->Longest = base::Duration(400 * base::Duration::Millisecond);
  Served s(svc_);
  auto c = s.Open("source=web-access&domain=shop.test");
  Frames f = readFor(*c, 3000);
  EXPECT_EQ(f.entries.size(), 2u);
  EXPECT_EQ(f.status.value_or("<none>"), R"({"message":"the connection was closed"})");
}

TEST_F(LogFollow, ACallerThatLeavesEndsTheFollowAtOnce) {
  svc_->Heartbeat = base::Duration(base::Duration::Hour);  // no heartbeat finds it gone
  Served s(svc_);
  auto c = s.Open("source=web-access&domain=shop.test");
  bool ready = false;
  for (int i = 0; i < 10 && !ready; i++) {
    auto f = c->ReadFrame(3000);
    ASSERT_TRUE(f);
    ready = f->Payload.find("\"ready\":true") != std::string::npos;
  }
  ASSERT_TRUE(ready);
  EXPECT_EQ(svc_->Open(), 1);
  c->Close();
  for (int i = 0; i < 250 && svc_->Open() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(svc_->Open(), 0);
}

// What the process holds, in bytes: its resident set, or under a sanitizer
// the heap it has allocated and not freed.
int64_t heldBytes() {
  if (auto heap = ::kelvra::testing::SanitizerHeldBytes()) return *heap;
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return -1;
}

TEST_F(LogFollow, ACallerThatStopsReadingHoldsTheReaderBack) {
  Served s(svc_);
  auto c = s.Open("source=web-access&domain=shop.test&lines=1");
  (void)readFor(*c, 1000, 1);
  // Far more than the socket, the queue and the frame in hand can hold:
  // 15,000 lines of 4 KB, 60 MB, written a hundred at a time so the test
  // itself never holds much of it. The queue of 256 entries keeps the
  // reader to its 4 MiB chunk and the entries parsed from it (about 16 MB in
  // all); a queue without its bound would take every line in.
  const int64_t before = heldBytes();
  ASSERT_GT(before, 0);
  const std::string wide(4000, 'x');
  for (int round = 0; round < 150; round++) {
    std::string some;
    for (int i = 0; i < 100; i++) some += accessLine(5, "/" + wide + std::to_string(round * 100 + i));
    append(log_, some);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_LT(heldBytes() - before, int64_t{32} << 20);
  EXPECT_EQ(svc_->Open(), 1);  // still there, waiting on the caller
  c->Close();
  for (int i = 0; i < 200 && svc_->Open() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(svc_->Open(), 0);
}

}  // namespace
}  // namespace kelvra::telemetry
