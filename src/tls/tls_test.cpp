// The TLS server against the real curl and openssl commands, with
// certificates made by the openssl command.
#include "tls/tls.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/fmt.hpp"
#include "http/server.hpp"
#include "testsupport/testsupport.hpp"
#include "tls/client_testing.hpp"
#include "tls/http_stream.hpp"

namespace kelvra::tls {
namespace {

std::string sh(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// A CA and leaves signed by it, in a temporary directory.
struct PKI {
  std::string dir;
  explicit PKI(std::string d) : dir(std::move(d)) {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt "
        "-days 30 -subj /CN=test-ca");
  }
  void run(const std::string& cmd) {
    int st = 0;
    sh("cd " + dir + " && " + cmd, &st);
    ASSERT_EQ(st, 0) << cmd;
  }
  // name.crt and name.key with the subject and extended key usage given.
  void leaf(const std::string& name, const std::string& subj, const std::string& eku, const std::string& serial = "") {
    std::ofstream(dir + "/" + name + ".ext") << "extendedKeyUsage=" << eku << "\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n";
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name + ".key -out " + name +
        ".csr -subj '" + subj + "'");
    run("openssl x509 -req -in " + name + ".csr -CA ca.crt -CAkey ca.key -days 10 -out " + name + ".crt -extfile " +
        name + ".ext " + (serial.empty() ? "-CAcreateserial" : "-set_serial 0x" + serial));
  }
  std::string f(const std::string& n) const { return dir + "/" + n; }
};

// Answers one request per head with the peer's common name and units.
void echo(std::shared_ptr<Conn> c) {
  std::string in;
  char buf[4096];
  for (;;) {
    auto n = c->Read(buf, sizeof buf);
    if (!n || *n == 0) return;
    in.append(buf, *n);
    size_t end;
    while ((end = in.find("\r\n\r\n")) != std::string::npos) {
      in.erase(0, end + 4);
      std::string body = c->Peer().CommonName + "|" + (c->Peer().Units.empty() ? "" : c->Peer().Units[0]) + "|" +
                         c->Peer().SerialHex;
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      if (c->Write(resp)) return;
    }
  }
}

// The descriptor limit raised as far as it goes.
void enoughDescriptors() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}


// Every other thread of this process (the server's among them) sleeps:
// the server took what came to it (testing::ThreadsAsleep).
bool othersAsleep() { return testing::ThreadsAsleep(); }

class TLSServer : public ::testing::Test {
 protected:
  void SetUp() override {
    pki = std::make_unique<PKI>(tmp.path());
    pki->leaf("node", "/CN=node-1", "serverAuth");
    pki->leaf("admin", "/CN=panel", "clientAuth", "00ABCD");
    pki->leaf("metrics", "/CN=prom/OU=Metrics/OU=Admin", "clientAuth");
    pki->leaf("serveronly", "/CN=rogue", "serverAuth");
    auto ctx = Context::Load(pki->f("node.crt"), pki->f("node.key"), pki->f("ca.crt"));
    ASSERT_TRUE(ctx) << ctx.error().Message();
    srv = std::make_unique<Server>(*ctx, echo);
    ASSERT_FALSE(srv->Listen("127.0.0.1:0"));
    serving = std::thread([this] { EXPECT_FALSE(srv->Serve()); });
  }
  void TearDown() override {
    if (srv) srv->Shutdown(base::Context::Background());
    if (serving.joinable()) serving.join();
  }
  // Serves with `h` and `o` from now on, on `listen`; with `optional`, a
  // client certificate is asked for but not required (as at the CA).
  void restart(Server::ConnHandler h, ServerOptions o, const std::string& listen = "127.0.0.1:0", bool optional = false) {
    TearDown();
    auto ctx = Context::Load(pki->f("node.crt"), pki->f("node.key"), pki->f("ca.crt"));
    ASSERT_TRUE(ctx);
    if (optional) SSL_CTX_set_verify((*ctx)->get(), SSL_VERIFY_PEER, nullptr);
    srv = std::make_unique<Server>(*ctx, std::move(h), o);
    ASSERT_FALSE(srv->Listen(listen));
    serving = std::thread([this] { EXPECT_FALSE(srv->Serve()); });
  }
  // The server the floods fill, on every address, with the panel's
  // certificate kept: kFloodedSlots slots, 16 per address, 8 per holder, 16
  // kept, and a handshake's deadline long enough that a connection is judged
  // by the slots alone, however long a busy machine takes over a flood.
  // `as_ca`: a client certificate asked for but not required, and half the
  // slots for connections without one, as at the CA. One IPv6 /48 is routed
  // to the loopback; the holders' certificates are "mon" and "admin" (the
  // panel's). Its port.
  static constexpr int kFloodedSlots = 128;
  std::string flooded(bool as_ca) {
    enoughDescriptors();  // the floods hold a thousand connections and more
    int st = 0;
    sh("ip -6 route add local 2001:db8:48::/48 dev lo", &st);
    EXPECT_EQ(st, 0) << "the /48's route";
    pki->leaf("mon", "/CN=mon/OU=metrics", "clientAuth");
    ServerOptions o;
    o.MaxConns = kFloodedSlots;
    o.MaxPerAddr = 16;
    o.MaxPerCert = 8;
    o.Reserve = 16;
    if (as_ca) o.UnauthPercent = 50;
    o.HandshakeAndHead = base::Duration(120 * base::Duration::Second);
    o.Kept = [](const PeerCert& p) { return p.CommonName == "panel"; };
    restart(echo, o, ":0", as_ca);
    panel = {pki->f("admin.crt"), pki->f("admin.key"), pki->f("ca.crt")};
    mon = {pki->f("mon.crt"), pki->f("mon.key"), pki->f("ca.crt")};
    return srv->Addr().substr(srv->Addr().rfind(':') + 1);
  }
  TestClient::Options panel, mon;  // set by flooded
  std::string curl(const std::string& who, const std::string& extra = "", int* status = nullptr) {
    std::string cert = who.empty() ? "" : " --cert " + pki->f(who + ".crt") + " --key " + pki->f(who + ".key");
    return sh("curl -sS --max-time 5 --cacert " + pki->f("ca.crt") + cert + " " + extra + " https://127.0.0.1:" +
                  srv->Addr().substr(srv->Addr().rfind(':') + 1) + "/x",
              status);
  }
  testing::TempDir tmp;
  std::unique_ptr<PKI> pki;
  std::unique_ptr<Server> srv;
  std::thread serving;
};

TEST_F(TLSServer, ClientCertificatesAndVersions) {
  int st = 0;
  EXPECT_EQ(curl("admin", "", &st), "panel||abcd");
  EXPECT_EQ(st, 0);
  EXPECT_EQ(curl("metrics").substr(0, 13), "prom|Metrics|");
  struct Refused {
    std::string who, extra;
  } refused[] = {{"", ""}, {"serveronly", ""}, {"admin", "--tlsv1.2 --tls-max 1.2"}};
  for (auto& r : refused) {
    st = 0;
    curl(r.who, r.extra, &st);
    EXPECT_NE(st, 0) << "who=" << r.who << " " << r.extra;
  }
}

TEST_F(TLSServer, KeepAliveServesManyRequests) {
  std::string url = "https://127.0.0.1:" + srv->Addr().substr(srv->Addr().rfind(':') + 1) + "/y";
  EXPECT_EQ(curl("admin", url + " " + url), "panel||abcdpanel||abcdpanel||abcd");
}

// A thread whose connection ended serves a later one, and the server ends
// at once all the same: the threads waiting for a connection do not hold it
// up.
TEST_F(TLSServer, ConnectionThreadsServeLaterConnections) {
  std::mutex mu;
  std::set<pid_t> threads;  // kernel thread ids: a pthread id comes back for a new thread
  int served = 0;
  std::atomic<int> ended{0};
  restart(
      [&](std::shared_ptr<Conn> c) {
        {
          std::lock_guard l(mu);
          threads.insert(::gettid());
          served++;
        }
        echo(std::move(c));
        ended++;
      },
      {});
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(curl("admin"), "panel||abcd");
    // The connection's thread is done with it, and waits for the next.
    for (int w = 0; w < 6000 && ended <= i; w++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ended, i + 1);
    EXPECT_TRUE(othersAsleep()) << "the server's threads never settled";
  }
  {
    std::lock_guard l(mu);
    EXPECT_EQ(served, 3);
    EXPECT_LT(threads.size(), 3u);
  }
  auto t0 = std::chrono::steady_clock::now();
  TearDown();
  srv.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

TEST_F(TLSServer, NewContextServesNewHandshakes) {
  pki->leaf("node2", "/CN=node-renewed", "serverAuth");
  auto ctx = Context::Load(pki->f("node2.crt"), pki->f("node2.key"), pki->f("ca.crt"));
  ASSERT_TRUE(ctx);
  srv->SetContext(*ctx);
  std::string out = curl("admin", "-v --stderr -");
  EXPECT_NE(out.find("node-renewed"), std::string::npos) << out;
}

TEST_F(TLSServer, HandshakeDeadlineClosesSilentConnections) {
  srv->Shutdown(base::Context::Background());
  serving.join();
  auto ctx = Context::Load(pki->f("node.crt"), pki->f("node.key"), pki->f("ca.crt"));
  ServerOptions o;
  o.HandshakeAndHead = base::Duration(300 * base::Duration::Millisecond);
  srv = std::make_unique<Server>(*ctx, echo, o);
  ASSERT_FALSE(srv->Listen("127.0.0.1:0"));
  serving = std::thread([this] { EXPECT_FALSE(srv->Serve()); });
  // A client that connects and never speaks is ended by the reaper, with a
  // reset: it proved nothing, and nothing of it stays in time-wait. The
  // client's wait is a guard only.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(std::stoi(srv->Addr().substr(srv->Addr().rfind(':') + 1))));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  timeval guard{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  char b;
  const ssize_t n = ::recv(fd, &b, 1, 0);
  const int err = errno;
  EXPECT_EQ(n, -1);
  EXPECT_EQ(err, ECONNRESET) << std::strerror(err);
  ::close(fd);
}

// The server's deadlines as shipped; a test that divides the limits divides
// them too, for the servers started after it did.
TEST_F(TLSServer, ShippedDeadlinesAndTheirDivisionForTests) {
  const ServerOptions shipped;
  EXPECT_EQ(shipped.HandshakeAndHead, base::Duration(10 * base::Duration::Second));
  EXPECT_EQ(shipped.Idle, base::Duration(120 * base::Duration::Second));
  EXPECT_EQ(shipped.PressureHandshake, base::Duration(base::Duration::Second));
  ServerOptions o;
  o.HandshakeAndHead = base::Duration(4 * base::Duration::Second);
  http::SetLimitDivisorForTesting(4);
  restart(echo, o);
  http::SetLimitDivisorForTesting(1);
  auto t0 = std::chrono::steady_clock::now();
  sh("timeout 5 bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + srv->Addr().substr(srv->Addr().rfind(':') + 1) + "; cat <&3'");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

// The agent's stack (TLS connections served by the HTTP engine): a client
// that pipelines requests and never reads the answers is let go after the
// write limit, not after the idle limit (a minute here), and reset; one that reads its
// answers and pauses longer than the write limit is answered again.
TEST_F(TLSServer, AClientThatNeverReadsIsLetGoAfterTheWriteLimit) {
  http::ConnOptions co;
  co.WriteTimeout = base::Duration(300 * base::Duration::Millisecond);
  co.IdleTimeout = base::Duration(60 * base::Duration::Second);
  ServerOptions o;
  o.Idle = co.IdleTimeout;
  http::Handler h = [](http::Request&, http::ResponseWriter& w) { (void)w.Write(std::string(64 << 10, 'z')); };
  // The handler owns what it uses: the connections still open when the test
  // body returns are served until TearDown shuts the server down.
  auto ended = std::make_shared<std::atomic<int>>(0);
  restart([h, co, ended](std::shared_ptr<Conn> c) {
    http::ServeConn(AsHTTPStream(std::move(c)), h, co);
    (*ended)++;
  }, o);
  const TestClient::Options admin{pki->f("admin.crt"), pki->f("admin.key"), pki->f("ca.crt")};

  auto reader = TestClient::Dial(srv->Addr(), admin);
  ASSERT_TRUE(reader) << reader.error().Message();
  auto deaf = TestClient::Dial(srv->Addr(), admin);
  ASSERT_TRUE(deaf) << deaf.error().Message();
  int small = 4096;
  setsockopt((*deaf)->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string many;
  for (int i = 0; i < 4; i++) many += "GET / HTTP/1.1\r\nHost: n\r\n\r\n";
  ASSERT_FALSE((*deaf)->Send(many));
  for (int round = 0; round < 2; round++) {
    auto a = (*reader)->Do("GET", "/");
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->body.size(), size_t(64 << 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
  // Bounded: ten seconds at most, far below the idle limit.
  for (int i = 0; i < 1000 && *ended < 1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(*ended, 1) << "the deaf client is let go, the reader is not";
  // Let go with a reset: what the server still queued for it is dropped.
  EXPECT_EQ(testing::HowItEnds((*deaf)->fd()), "reset");
  auto again = (*reader)->Do("GET", "/");
  EXPECT_TRUE(again) << "the reader keeps its connection";
}

// A client that leaves its answer untaken and then sends the next head too
// slowly: the reaper ends it at the head's limit, with a reset, since what
// the server still queued for it would otherwise outlive the close.
TEST_F(TLSServer, TheReaperResetsAClientThatLeftItsAnswersUntaken) {
  ServerOptions o;
  o.HandshakeAndHead = base::Duration(1 * base::Duration::Second);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  restart([answered](std::shared_ptr<Conn> c) {
    char buf[4096];
    for (;;) {
      auto n = c->Read(buf, sizeof buf);
      if (!n || *n == 0) return;
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'z');
      if (!*answered && c->Write(answer)) return;
      *answered = true;
    }
  }, o);
  auto late = TestClient::Dial(srv->Addr(), {pki->f("admin.crt"), pki->f("admin.key"), pki->f("ca.crt")});
  ASSERT_TRUE(late) << late.error().Message();
  int small = 4096;
  setsockopt((*late)->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_FALSE((*late)->Send("GET / HTTP/1.1\r\nHost: n\r\n\r\n"));
  // The answer fits what the server's socket holds: it is no write that
  // times out.
  for (int i = 0; i < 6000 && !*answered; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(*answered);
  ASSERT_FALSE((*late)->Send("GET / HT"));
  // Past the head's limit, nothing read: the server ends it (the answer
  // still waits in the client's socket, so only the end is looked for).
  pollfd p{(*late)->fd(), POLLRDHUP, 0};
  EXPECT_EQ(::poll(&p, 1, 60000), 1) << "the reaper never ended it";
  EXPECT_EQ(testing::HowItEnds((*late)->fd()), "reset");
}

// Callers that hold connections in the middle of a request (a head or a
// body that does not come), by address and by certificate: each is held to
// its caps, the oldest slow request gives way to a newcomer when every slot
// is taken, and meanwhile the panel's certificate (kept) and a fresh
// ordinary one are answered at once. The server is the agent's stack: TLS
// connections served by the HTTP engine.
TEST_F(TLSServer, NoCallerHoldsTheSlotsFromTheOthers) {
  for (int i = 1; i <= 6; i++) pki->leaf("m" + std::to_string(i), "/CN=mon" + std::to_string(i) + "/OU=metrics", "clientAuth");
  pki->leaf("fresh", "/CN=fresh/OU=metrics", "clientAuth");
  ServerOptions o;
  o.MaxConns = 16;  // the least the server takes
  o.MaxPerAddr = 4;
  o.MaxPerCert = 3;
  o.Reserve = 8;  // ordinary certificates share 8
  o.MaxPerKeptCert = 8;
  o.Kept = [](const PeerCert& p) { return p.CommonName == "panel"; };
  http::Handler h = [](http::Request& r, http::ResponseWriter& w) {
    auto body = r.ReadBodyUpTo(1 << 20);
    (void)w.Write(body ? "ok" : "no");
  };
  restart([h](std::shared_ptr<Conn> c) { http::ServeConn(AsHTTPStream(std::move(c)), h); }, o);
  auto as = [&](const std::string& who, const std::string& source) {
    TestClient::Options t{pki->f(who + ".crt"), pki->f(who + ".key"), pki->f("ca.crt")};
    t.source = source;
    return t;
  };
  const std::string slow_head = "GET /x HTTP/1.1\r\nHost: n\r\n";
  const std::string slow_body = "POST /x HTTP/1.1\r\nHost: n\r\nContent-Length: 100000\r\n\r\nab";
  struct Attack {
    std::string what;
    std::vector<std::pair<std::string, std::string>> callers;  // certificate, source address
    int each;                // connections per caller
    std::string request;     // what each sends, never finishing it
    int held;                // at most this many stay open; the first one opened is closed
  } attacks[] = {
      {"one certificate from one address, slow heads", {{"m1", "127.0.0.2"}}, 10, slow_head, 3},
      {"one certificate from ten addresses, slow bodies",
       {{"m1", "127.0.0.10"}, {"m1", "127.0.0.11"}, {"m1", "127.0.0.12"}, {"m1", "127.0.0.13"}, {"m1", "127.0.0.14"},
        {"m1", "127.0.0.15"}, {"m1", "127.0.0.16"}, {"m1", "127.0.0.17"}, {"m1", "127.0.0.18"}, {"m1", "127.0.0.19"}},
       1, slow_body, 3},
      {"six certificates from six addresses fill the ordinary share, slow bodies",
       {{"m1", "127.0.0.20"}, {"m2", "127.0.0.21"}, {"m3", "127.0.0.22"}, {"m4", "127.0.0.23"}, {"m5", "127.0.0.24"},
        {"m6", "127.0.0.25"}},
       2, slow_body, 7},
  };
  for (auto& a : attacks) {
    std::vector<std::unique_ptr<TestClient>> held;
    for (auto& [who, source] : a.callers)
      for (int i = 0; i < a.each; i++) {
        auto c = TestClient::Dial(srv->Addr(), as(who, source));
        ASSERT_TRUE(c) << a.what << ": " << c.error().Message();
        (void)(*c)->Send(a.request);
        held.push_back(std::move(*c));
        EXPECT_TRUE(othersAsleep()) << a.what << ": read by the server, mid-request";
      }
    for (const std::string who : {"admin", "fresh"}) {
      auto t0 = std::chrono::steady_clock::now();
      auto c = TestClient::Dial(srv->Addr(), as(who, "127.0.0.1"));
      ASSERT_TRUE(c) << a.what << ", " << who << ": " << c.error().Message();
      auto answer = (*c)->Do("GET", "/x");
      ASSERT_TRUE(answer) << a.what << ", " << who << ": " << answer.error().Message();
      EXPECT_EQ(answer->body, "ok") << a.what << ", " << who;
      // At once: far inside the 10 s a held head would keep it waiting.
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << a.what << ", " << who;
    }
    EXPECT_TRUE(othersAsleep()) << a.what << ": the server's threads never settled";
    int open = 0;
    for (auto& c : held) open += !testing::EndedByServer(c->fd());
    EXPECT_LE(open, a.held) << a.what;
    EXPECT_GT(open, 0) << a.what << ": the newest stay";
    EXPECT_TRUE(testing::EndedByServer(held.front()->fd())) << a.what << ": the oldest gave way";
  }
}

// An answer that keeps moving is served to its end however long it takes:
// the idle limit counts from the client's last progress, not from the
// answer's head (16 MiB read at 4 MiB/s under an idle limit of 1 s, so the
// server writes for seconds and the kernel holds the last megabytes for
// more). A body cut short of its length ends with a reset, never with the
// clean end a client would take for the whole body.
// SIGPIPE ignored while it stands, as the agent ignores it: a write to a
// connection the other side has reset fails instead of ending the process.
struct PipeIgnored {
  void (*was)(int) = ::signal(SIGPIPE, SIG_IGN);
  ~PipeIgnored() { ::signal(SIGPIPE, was); }
};

TEST_F(TLSServer, ALongAnswerThatKeepsMovingArrivesWholeAndACutOneEndsUnclean) {
  PipeIgnored pipe_ignored;  // the cut answer's reset meets the server's last write
  constexpr size_t kSize = 16 << 20;
  ServerOptions o;
  o.Idle = base::Duration(base::Duration::Second);
  http::Handler h = [](http::Request& r, http::ResponseWriter& w) {
    const bool cut = r.Path == "/cut";
    w.Header().Set("Content-Length", std::to_string(cut ? 1000 : kSize));
    std::string chunk(64 << 10, 'k');
    if (cut) return void(w.Write(std::string(500, 'k')));
    for (size_t sent = 0; sent < kSize; sent += chunk.size())
      if (w.Write(chunk)) return;
  };
  restart([h](std::shared_ptr<Conn> c) { http::ServeConn(AsHTTPStream(std::move(c)), h); }, o);
  TestClient::Options t{pki->f("admin.crt"), pki->f("admin.key"), pki->f("ca.crt")};
  auto c = TestClient::Dial(srv->Addr(), t);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_FALSE((*c)->Send("GET /long HTTP/1.1\r\nHost: n\r\n\r\n"));
  std::string head;
  size_t total = 0, head_len = 0;
  std::vector<char> buf(64 << 10);
  const auto t0 = std::chrono::steady_clock::now();
  bool ended = false;
  for (int i = 0; i < 100000 && !ended; i++) {  // 16 ms a step, 64 KiB each: 4 MiB/s
    for (size_t step = 0; step < buf.size();) {
      auto n = (*c)->ReadSome(buf.data(), buf.size() - step);
      ASSERT_TRUE(n) << "after " << total << " bytes: " << n.error().Message();
      if (*n == 0) {
        ended = true;
        break;
      }
      step += *n;
      total += *n;
      if (!head_len) {
        head.append(buf.data(), *n);
        if (size_t end = head.find("\r\n\r\n"); end != std::string::npos) head_len = end + 4, head.resize(head_len);
      }
      if (head_len && total - head_len >= kSize) ended = true;
      if (ended) break;
    }
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(16) * (i + 1));
  }
  const size_t body = head_len ? total - head_len : 0;
  EXPECT_EQ(body, kSize) << head;
  EXPECT_GT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << "read slower than the idle limit";

  auto cut = TestClient::Dial(srv->Addr(), t);
  ASSERT_TRUE(cut) << cut.error().Message();
  ASSERT_FALSE((*cut)->Send("GET /cut HTTP/1.1\r\nHost: n\r\n\r\n"));
  bool clean = true;
  std::string got = (*cut)->ReadToEnd(&clean);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  EXPECT_FALSE(clean) << "a body cut short ended like a whole one";
}

// The sources and holders the caps count.
TEST(TLSKeys, SourcesAndHolders) {
  struct Case {
    std::string host, key;
  } sources[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::ffff]", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::1", "::/64"},
      {"not-an-address", "not-an-address"},
  };
  for (auto& c : sources) EXPECT_EQ(SourceKey(c.host), c.key) << c.host;
  EXPECT_EQ(HolderKey({.CommonName = "Mon.Example.com", .Units = {"metrics", "admin"}}), "mon.example.com\nmetrics");
  EXPECT_EQ(HolderKey({.CommonName = "panel"}), "panel\nadmin");
  EXPECT_NE(HolderKey({.CommonName = "web1", .Units = {"node"}}), HolderKey({.CommonName = "web1", .Units = {"metrics"}}));
  // One holder in every spelling that folds alike.
  for (auto [a, b] : {std::pair{"Metrics1", "metrics1"}, std::pair{"METRICS2 ", "metrics2"},
                      std::pair{"me\u0301trics", "m\u00e9trics"}, std::pair{"STRASSE", "stra\u00dfe"}})
    EXPECT_EQ(HolderKey({.CommonName = a, .Units = {"metrics"}}), HolderKey({.CommonName = b, .Units = {"metrics"}}))
        << a << " and " << b;
}

// Runs the rest of the test in a network namespace of its own (this thread
// and what it starts), its loopback up with a whole IPv6 /64 bound to it;
// false when that cannot be had here.
bool privateNetwork(std::string& why) {
  if (::geteuid() != 0) return why = "needs root", false;
  if (::unshare(CLONE_NEWNET) != 0) return why = "no network namespaces here", false;
  int st = 0;
  sh("ip link set lo up && ip -6 route add local 2001:db8:64::/64 dev lo", &st);
  if (st != 0) return why = "ip could not set up the namespace's loopback", false;
  return true;
}

// A holder is one holder however many addresses of its /64 or certificates
// it has: 200 connections from 200 addresses of one /64 are held to the
// per-address cap, and two certificates of one name and role to one
// holder's cap.
TEST_F(TLSServer, CapsCountEachSourceBy64AndEachHolderOnce) {
  std::string why;
  if (!privateNetwork(why)) GTEST_SKIP() << why;
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  pki->leaf("mon-a", "/CN=mon/OU=metrics", "clientAuth");
  pki->leaf("mon-b", "/CN=mon/OU=metrics", "clientAuth");
  ServerOptions o;
  o.MaxPerAddr = 16;
  o.MaxPerCert = 3;
  restart(echo, o, ":0");
  const int port = std::stoi(srv->Addr().substr(srv->Addr().rfind(':') + 1));

  std::vector<int> fds;
  for (int i = 0; i < 200; i++) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 src{}, dst{};
    src.sin6_family = dst.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, base::Sprintf("2001:db8:64::%x", 0x100 + i).c_str(), &src.sin6_addr);
    int one = 1;
    ::setsockopt(fd, SOL_IPV6, IPV6_FREEBIND, &one, sizeof one);  // any address of the /64 routed here
    ::inet_pton(AF_INET6, "2001:db8:64::1", &dst.sin6_addr);
    dst.sin6_port = htons(uint16_t(port));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0) << std::strerror(errno);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0) << std::strerror(errno);
    fds.push_back(fd);
  }
  // Every connection taken by the server and judged against its cap: one
  // the listener's queue had no room for comes again when the kernel sends
  // its SYN-ACK again, a second later or more.
  int open = 0;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);;) {
    open = 0;
    for (int fd : fds) open += !testing::EndedByServer(fd);
    if (open <= 16 || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(open, 16) << "connections of one /64 kept";
  EXPECT_GT(open, 0);
  for (int fd : fds) ::close(fd);

  // Another /64 is not held back by it, and IPv4 sources count alone.
  int st = 0;
  EXPECT_EQ(sh("curl -sS --max-time 5 --cacert " + pki->f("ca.crt") + " --cert " + pki->f("admin.crt") + " --key " +
                   pki->f("admin.key") + " https://127.0.0.1:" + std::to_string(port) + "/x",
               &st),
            "panel||abcd");

  std::vector<std::unique_ptr<TestClient>> held;
  for (const std::string who : {"mon-a", "mon-b"})
    for (int i = 0; i < 3; i++) {
      TestClient::Options t{pki->f(who + ".crt"), pki->f(who + ".key"), pki->f("ca.crt")};
      t.source = "127.0.0." + std::to_string(10 + held.size());
      auto c = TestClient::Dial("127.0.0.1:" + std::to_string(port), t);
      ASSERT_TRUE(c) << c.error().Message();
      (void)(*c)->Send("GET /x HTTP/1.1\r\nHost: n\r\n");
      held.push_back(std::move(*c));
      EXPECT_TRUE(othersAsleep()) << who << ": its certificate counted, its head read";
    }
  open = 0;
  for (auto& c : held) open += !testing::EndedByServer(c->fd());
  EXPECT_EQ(open, 3) << "two certificates of one holder";
  EXPECT_TRUE(testing::EndedByServer(held.front()->fd())) << "the holder's oldest gave way";
}

// A panel far away (its handshake takes 30 ms) beside one holder's idle
// connections in every ordinary slot and a churn of connections reset as
// soon as they are made, from fifty addresses: every call of the panel is
// answered. A connection that has sent its ClientHello is never given up
// for one that has sent nothing, and the panel's address has handshake
// room of its own.
TEST_F(TLSServer, AFarPanelIsAnsweredBesideIdleHoldersAndResetChurn) {
  std::string why;
  if (!privateNetwork(why)) GTEST_SKIP() << why;
  pki->leaf("m1", "/CN=mon/OU=metrics", "clientAuth");
  // A panel connection cut under the client fails its write, nothing more.
  PipeIgnored pipe_ignored;
  ServerOptions o;
  o.MaxConns = 16;
  o.MaxPerCert = 8;
  o.Reserve = 8;
  o.Kept = [](const PeerCert& p) { return p.CommonName == "panel"; };
  o.Trusted = [](const std::string& host) { return host == "127.0.0.1"; };
  restart(echo, o);
  const std::string addr = srv->Addr();
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  std::vector<std::unique_ptr<TestClient>> idle;
  for (int i = 0; i < 8; i++) {
    TestClient::Options t{pki->f("m1.crt"), pki->f("m1.key"), pki->f("ca.crt")};
    t.source = "127.0.1." + std::to_string(i + 1);
    auto c = TestClient::Dial(addr, t);
    ASSERT_TRUE(c) << c.error().Message();
    idle.push_back(std::move(*c));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> churned{0};
  auto churning = [&](int from) {
    for (int i = from; !stop && i < from + 200000; i++) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in src{}, dst{};
      src.sin_family = dst.sin_family = AF_INET;
      ::inet_pton(AF_INET, ("127.0.2." + std::to_string(1 + i % 50)).c_str(), &src.sin_addr);
      ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
      dst.sin_port = htons(uint16_t(port));
      ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) churned++;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // held a moment, then reset
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(fd);
    }
  };
  std::vector<std::thread> churn;
  for (int t = 0; t < 12; t++) churn.emplace_back(churning, t * 7);
  for (int i = 0; i < 6000 && churned < 24; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // under way
  int answered = 0;
  std::string last;
  for (int i = 0; i < 8; i++) {
    TestClient::Options t{pki->f("admin.crt"), pki->f("admin.key"), pki->f("ca.crt")};
    t.source = "127.0.0.1";
    t.pause_ms = 30;
    auto c = TestClient::Dial(addr, t);
    if (!c) {
      last = c.error().Message();
      continue;
    }
    auto a = (*c)->Do("GET", "/x");
    if (a && a->body == "panel||abcd") answered++;
    else last = a ? a->body : a.error().Message();
  }
  stop = true;
  for (auto& t : churn) t.join();
  EXPECT_EQ(answered, 8) << last;
  EXPECT_GT(churned.load(), 100) << "the churn ran";
}

// Whether the flood has made `n` connections, waited for 10 s at most.
bool filled(const HelloFlood& flood, int n) {
  for (int i = 0; i < 200 && flood.opened() < n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return flood.opened() >= n;
}

// How many of `n` calls of `who` (each a new connection) are answered
// with a body that begins with `want`.
int answeredOf(const std::string& addr, TestClient::Options who, int n, const std::string& want, std::string& last) {
  if (auto e = TestClient::Prepare(who)) return last = e.Message(), 0;
  int answered = 0;
  for (int i = 0; i < n; i++) {
    auto c = TestClient::Dial(addr, who);
    if (!c) {
      last = c.error().Message();
      continue;
    }
    auto a = (*c)->Do("GET", "/x");
    if (a && a->body.starts_with(want)) answered++;
    else last = a ? a->body : a.error().Message();
  }
  return answered;
}

// The sources of a flood: random ones of 127/8, `of24` addresses of one
// /24, and one IPv6 /48 (a /64 each), sent to the server's `port`.
struct FloodSource {
  std::string what, target;
  std::function<std::string(unsigned)> from;
};
std::vector<FloodSource> floodSources(const std::string& port, int of24) {
  return {{"random sources of 127/8", "127.0.0.1:" + port,
           [](unsigned r) { return base::Sprintf("127.%d.%d.%d", 1 + r % 254, (r >> 8) % 256, 1 + (r >> 16) % 254); }},
          {base::Sprintf("%d addresses of one /24", of24), "127.0.0.1:" + port,
           [of24](unsigned r) { return base::Sprintf("127.0.3.%d", 1 + int(r % unsigned(of24))); }},
          {"one /48, a /64 each", "[::1]:" + port,
           [](unsigned r) { return base::Sprintf("2001:db8:48:%x::1", r % 65536); }}};
}

// What a stalled handshake sends after its ClientHello: nothing, one byte
// of a record header, a change_cipher_spec. None of it is a step the
// server verified.
const struct StallForm {
  std::string what, after;
} kStallForms[] = {{"stalled hellos", ""},
                   {"hellos and a record header's first byte", std::string(kRecordHeaderByte)},
                   {"hellos and a change_cipher_spec", std::string(kChangeCipherSpec)}};

// Stalled ClientHellos (alone, or with bytes that complete no step) from
// random sources of 127/8, from fifty addresses of one /24 and from one
// IPv6 /48 (a /64 each), fill every slot many times over: a ClientHello is
// worth no more than the next one, so the holders and the panel behind
// them are answered, and the panel's connection that has finished its
// handshake but not yet sent its first request keeps its slot throughout.
TEST_F(TLSServer, StalledHellosFromManySourcesLeaveTheCallersAnswered) {
  std::string why;
  if (!privateNetwork(why)) GTEST_SKIP() << why;
  PipeIgnored pipe_ignored;  // a call cut under the client fails its write, nothing more
  const std::string port = flooded(false);
  const std::string addr = "127.0.0.1:" + port;
  for (auto& form : kStallForms)
    for (auto& c : floodSources(port, 50)) {
      const std::string what = form.what + " from " + c.what;
      auto waiting = TestClient::Dial(addr, panel);  // handshaken, its first request still to come
      ASSERT_TRUE(waiting) << waiting.error().Message();
      HelloFlood flood(c.target, c.from, {.threads = 3, .keep = 400, .per_second = 200, .after = form.after, .fill = 2 * kFloodedSlots});
      ASSERT_TRUE(filled(flood, 2 * kFloodedSlots)) << what << ": the flood did not fill the slots twice over";
      std::string last;
      const int holder = answeredOf(addr, mon, 12, "mon|metrics|", last);
      EXPECT_GE(holder, 10) << what << ": a holder's calls answered; last: " << last;
      const int kept = answeredOf(addr, panel, 12, "panel||abcd", last);
      EXPECT_GE(kept, 10) << what << ": the panel's calls answered; last: " << last;
      auto a = (*waiting)->Do("GET", "/x");
      EXPECT_TRUE(a && a->body == "panel||abcd") << what << ": the panel's connection waiting for its first request";
      flood.Stop();
      std::printf("[ figures  ] %s: %d connections; %d and %d of 12 answered\n", what.c_str(), flood.opened(), holder,
                  kept);
    }
}

// A caller whose answer to the server's first flight takes 1.5 s (far away)
// finishes its handshake beside stalled hellos from fifty addresses of one
// /24 that keep the server under pressure: a handshake past its ClientHello
// is not cut on a flat clock, and the flood's own give way first.
TEST_F(TLSServer, AFarCallerFinishesItsHandshakeBesideStalledHellos) {
  std::string why;
  if (!privateNetwork(why)) GTEST_SKIP() << why;
  PipeIgnored pipe_ignored;  // a call cut under the client fails its write, nothing more
  enoughDescriptors();  // the floods hold a thousand connections and more
  pki->leaf("mon", "/CN=mon/OU=metrics", "clientAuth");
  ServerOptions o;
  o.MaxConns = 64;
  o.MaxPerAddr = 16;
  restart(echo, o);
  const std::string addr = srv->Addr();
  HelloFlood flood(addr, [](unsigned r) { return base::Sprintf("127.0.3.%d", 1 + r % 50); },
                   {.threads = 2, .keep = 400, .each = 4000, .per_second = 200, .limit = std::chrono::milliseconds(12000),
                    .fill = 2 * o.MaxConns});
  ASSERT_TRUE(filled(flood, 2 * o.MaxConns)) << "the flood did not fill the slots twice over";
  TestClient::Options far{pki->f("mon.crt"), pki->f("mon.key"), pki->f("ca.crt")};
  far.source = "127.0.9.1";
  far.pause_ms = 1500;
  std::string last;
  const int answered = answeredOf(addr, far, 4, "mon|metrics|", last);
  flood.Stop();
  EXPECT_GE(answered, 3) << "a far caller's calls answered; last: " << last;
}

// A trusted source is trusted for room, not immunity: stalled hellos
// (alone, or with bytes that complete no step) sent from the panel's own
// address by someone else fill its per-address room and then every slot,
// and the panel's own newcomers take the place of the oldest of them, as a
// holder's from elsewhere do.
TEST_F(TLSServer, ATrustedSourcesStalledHellosYieldToItsOwnNewcomers) {
  std::string why;
  if (!privateNetwork(why)) GTEST_SKIP() << why;
  PipeIgnored pipe_ignored;  // a call cut under the client fails its write, nothing more
  enoughDescriptors();  // the floods hold a thousand connections and more
  ServerOptions o;
  o.MaxConns = 64;
  o.MaxPerAddr = 16;
  o.Kept = [](const PeerCert& p) { return p.CommonName == "panel"; };
  o.Trusted = [](const std::string& host) { return host == "127.0.0.1"; };
  pki->leaf("mon", "/CN=mon/OU=metrics", "clientAuth");
  struct Case {
    std::string what;
    int max_per_addr;
  } cases[] = {{"the address's room", 16}, {"every slot", 64}};
  TestClient::Options far_mon{pki->f("mon.crt"), pki->f("mon.key"), pki->f("ca.crt")};
  far_mon.source = "127.0.9.1";
  for (auto& form : kStallForms)
    for (auto& c : cases) {
      const std::string what = form.what + " filling " + c.what;
      o.MaxPerAddr = c.max_per_addr;
      restart(echo, o);
      HelloFlood flood(srv->Addr(), [](unsigned) { return std::string("127.0.0.1"); },
                       {.threads = 2, .keep = 400, .per_second = 200, .after = form.after,
                        .fill = std::min(8 * o.MaxPerAddr, 2 * o.MaxConns + 64)});
      // Its room is four times the cap: filled twice over.
      ASSERT_TRUE(filled(flood, std::min(8 * o.MaxPerAddr, 2 * o.MaxConns + 64))) << what << ": the flood did not get going";
      std::string last;
      const int answered = answeredOf(srv->Addr(), {pki->f("admin.crt"), pki->f("admin.key"), pki->f("ca.crt")}, 12,
                                      "panel||abcd", last);
      EXPECT_GE(answered, 10) << what << ": the panel's calls from its own address; last: " << last;
      const int holder = answeredOf(srv->Addr(), far_mon, 12, "mon|metrics|", last);
      EXPECT_GE(holder, 10) << what << ": a holder's calls from elsewhere; last: " << last;
      flood.Stop();
    }
}

// One walk's candidates serve the choices after it (here for the whole
// case), judged again as they stand each time one is taken. Stalled hellos
// fill the slots of connections without a certificate, five from one
// address and three from another; the first newcomer takes the slot of the
// oldest of the larger source. Then one of that source's others finishes
// its handshake with a certificate (its client far away), or its client
// goes, and the newcomers after it take the slot of the oldest of the
// source that now holds the most: never the one that proved itself, nor a
// slot given back once already.
TEST_F(TLSServer, AWalksCandidatesAreJudgedAgainAsTheyStandWhenTaken) {
  PipeIgnored pipe_ignored;  // a call cut under the client fails its write, nothing more
  pki->leaf("mon", "/CN=mon/OU=metrics", "clientAuth");
  ServerOptions o;
  o.MaxConns = 16;
  o.UnauthPercent = 50;  // eight slots without a certificate
  o.HandshakeAndHead = base::Duration(120 * base::Duration::Second);
  o.CandidatesFor = base::Duration(10 * base::Duration::Minute);
  std::string addr;
  const std::string larger = "127.0.0.2", smaller = "127.0.0.3";
  // A stalled hello whose flight has come: the server took it, and its
  // thread has noted when (a loaded machine may leave it between the two,
  // and the next one's noted first).
  auto stall = [&](const std::string& source) {
    int fd = StallAfterHello(addr, source);
    EXPECT_GE(fd, 0) << source;
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, 5000);
    EXPECT_TRUE(othersAsleep()) << source << ": the server's threads never settled";
    return fd;
  };
  const struct {
    std::string what;
    bool proves;  // the one after the oldest finishes its handshake; else its client goes
  } cases[] = {{"a candidate that proved itself", true}, {"a candidate whose client went", false}};
  for (auto& c : cases) {
    restart(echo, o);
    addr = srv->Addr();
    std::vector<int> fds;
    fds.push_back(stall(larger));  // the oldest
    std::string proved;
    std::unique_ptr<TestClient> x;
    std::thread far;
    // The far client's hello is answered (the server took it), and the
    // rest of its handshake waits for the test's word: after the walk.
    std::promise<void> flight, answer;
    std::shared_future<void> answered = answer.get_future().share();
    int gone = -1;
    if (c.proves) {
      far = std::thread([&] {
        TestClient::Options t{pki->f("mon.crt"), pki->f("mon.key"), pki->f("ca.crt")};
        t.source = larger;
        t.before_answer = [&] {
          flight.set_value();
          answered.wait();
        };
        auto d = TestClient::Dial(addr, t);
        if (!d) return (void)(proved = d.error().Message());
        auto a = (*d)->Do("GET", "/x");
        proved = a ? a->body : a.error().Message();
        x = std::move(*d);
      });
      EXPECT_EQ(flight.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
          << c.what << ": the far client's hello was never answered";
      EXPECT_TRUE(othersAsleep()) << c.what << ": the server's threads never settled";
    } else {
      gone = stall(larger);
    }
    for (int i = 0; i < 3; i++) fds.push_back(stall(larger));
    for (int i = 0; i < 3; i++) fds.push_back(stall(smaller));
    // Past their path's time (100 ms and twice a loopback's round trip) on
    // the server's clock, which a sleep can only overshoot: stalled.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fds.push_back(stall(smaller));  // the walk: the oldest of the larger source goes
    EXPECT_TRUE(testing::EndedByServer(fds[0])) << c.what << ": the oldest of the larger source gave way";
    if (c.proves) {
      answer.set_value();  // its answer to the server's flight, at last
      far.join();  // its first call answered
      ASSERT_TRUE(x && proved.starts_with("mon|metrics|")) << c.what << ": " << proved;
    } else {
      // Its client goes; the server's end of it once it has seen that.
      ::shutdown(gone, SHUT_WR);
      timeval tv{10, 0};
      ::setsockopt(gone, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      while (::recv(gone, buf, sizeof buf, 0) > 0) {
      }
      ::close(gone);
    }
    // Its slot is free (or the oldest's of the two sources, now even); the
    // next newcomer takes the oldest of the smaller one, which holds the most.
    fds.push_back(stall(smaller));
    fds.push_back(stall(smaller));
    if (c.proves) {
      auto a = x->Do("GET", "/x");
      EXPECT_TRUE(a && a->body.starts_with("mon|metrics|")) << c.what << ": the one that proved itself kept its slot";
    }
    EXPECT_TRUE(testing::EndedByServer(fds[4])) << c.what << ": the oldest of the source that holds the most now gave way";
    for (size_t i = 1; i < fds.size(); i++)
      EXPECT_TRUE(i == 4 || !testing::EndedByServer(fds[i])) << c.what << ": connection " << i << " kept";
    for (int fd : fds) ::close(fd);
  }
}

// Callers without a certificate (at a server that asks for one but admits a
// client without, as the CA's does) that hold request heads open, a byte
// trickled every half second, from random sources of 127/8, from a hundred
// addresses of one /24 and from one IPv6 /48, fill the slots many times
// over: such connections hold their part of the slots at most, give way to
// newcomers, and under pressure lose their slot once a head takes longer
// than a moment. A holder, the panel and a caller without a certificate
// are answered, and a holder's connection that waits for its first request
// keeps its slot.
TEST_F(TLSServer, TrickledHeadsWithoutACertificateLeaveTheCallersAnswered) {
  std::string why;
  if (!privateNetwork(why)) GTEST_SKIP() << why;
  PipeIgnored pipe_ignored;  // the floods' trickles meet connections the server ended
  const std::string port = flooded(true);
  const std::string addr = "127.0.0.1:" + port;
  TestClient::Options stranger{"", "", pki->f("ca.crt")};
  stranger.source = "127.0.0.2";
  for (auto& c : floodSources(port, 100)) {
    auto waiting = TestClient::Dial(addr, mon);  // handshaken, its first request still to come
    ASSERT_TRUE(waiting) << waiting.error().Message();
    HeadFlood flood(c.target, {"", "", pki->f("ca.crt")}, c.from, {.threads = 3, .keep = 200, .per_second = 200, .fill = 2 * kFloodedSlots});
    for (int i = 0; i < 400 && flood.tried() < 2 * kFloodedSlots; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(flood.tried(), 2 * kFloodedSlots) << c.what << ": the flood did not fill the slots twice over";
    std::string last;
    const int holder = answeredOf(addr, mon, 12, "mon|metrics|", last);
    EXPECT_GE(holder, 10) << c.what << ": a holder's calls answered; last: " << last;
    const int kept = answeredOf(addr, panel, 12, "panel||abcd", last);
    EXPECT_GE(kept, 10) << c.what << ": the panel's calls answered; last: " << last;
    const int anonymous = answeredOf(addr, stranger, 12, "||", last);
    EXPECT_GE(anonymous, 10) << c.what << ": calls without a certificate answered; last: " << last;
    auto a = (*waiting)->Do("GET", "/x");
    EXPECT_TRUE(a && a->body.starts_with("mon|metrics|")) << c.what << ": the holder's connection waiting for its first request";
    flood.Stop();
    std::printf("[ figures  ] %s: %d of %d trickled heads begun; %d, %d and %d of 12 answered\n", c.what.c_str(),
                flood.opened(), flood.tried(), holder, kept, anonymous);
  }
}

// The prefixes a source is grouped in, widest first.
TEST(TLSKeys, SourcePrefixes) {
  struct Case {
    std::string host;
    std::array<std::string, 3> want;
  } cases[] = {
      {"192.0.2.7", {"192.0.0.0/16", "192.0.2.0/24", "192.0.2.7"}},
      {"[2001:db8:1:2:3:4:5:6]", {"2001:db8::/32", "2001:db8:1::/48", "2001:db8:1:2::/64"}},
      {"::ffff:10.1.2.3", {"10.1.0.0/16", "10.1.2.0/24", "10.1.2.3"}},
      {"not-an-address", {"not-an-address", "not-an-address", "not-an-address"}},
  };
  for (auto& c : cases) EXPECT_EQ(SourcePrefixes(c.host), c.want) << c.host;
}

TEST(TLSContext, LoadErrors) {
  testing::TempDir tmp;
  Context::ErrKind kind;
  auto r = Context::Load(tmp.path() + "/no.crt", tmp.path() + "/no.key", tmp.path() + "/ca.crt", &kind);
  ASSERT_FALSE(r);
  EXPECT_EQ(kind, Context::ErrKind::Pair);
  PKI pki(tmp.path());
  pki.leaf("node", "/CN=n", "serverAuth");
  std::ofstream(tmp.path() + "/empty.crt") << "nothing here\n";
  r = Context::Load(pki.f("node.crt"), pki.f("node.key"), pki.f("empty.crt"), &kind);
  ASSERT_FALSE(r);
  EXPECT_EQ(kind, Context::ErrKind::CAEmpty);
  EXPECT_EQ(r.error().Message(), "agent CA " + pki.f("empty.crt") + " contains no certificate");
  r = Context::Load(pki.f("node.crt"), pki.f("node.key"), pki.f("missing.crt"), &kind);
  EXPECT_EQ(kind, Context::ErrKind::CAFile);
}

}  // namespace
}  // namespace kelvra::tls
