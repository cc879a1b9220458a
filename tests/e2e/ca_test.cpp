// The certificate authority as processes: the `ca` command's outputs, `ca
// serve` on loopback probed with curl, a node joining and renewing against
// it, a joining node refusing an impostor, and admission across a veth pair
// between two network namespaces of the test's own.
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "ca/client.hpp"
#include "ca/join.hpp"
#include "run.hpp"
#include "testsupport/testsupport.hpp"

extern char** environ;

namespace kelvra::e2e {
namespace {



// A child running in the background with its output in a file; stopped by
// its own pid.
struct Background {
  pid_t pid = -1;
  std::string log;
  void Start(const std::vector<std::string>& args, const std::string& log_path) {
    log = log_path;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
  }
  // Waits (a minute at most: a sanitized build on a busy machine starts
  // slowly) until the log holds `text`.
  bool WaitFor(const std::string& text) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);;
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      if (Slurp(log).find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() > until) return false;
    }
  }
  ~Background() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

Ran ca(const std::vector<std::string>& words) {
  std::vector<std::string> args = {Kelvctl(), "ca"};
  args.insert(args.end(), words.begin(), words.end());
  return RunProgram(Kelvctl(), args);
}

// The program's path, or empty when it is not installed.
std::string which(const std::string& name) {
  Ran r = RunProgram("/bin/sh", {"sh", "-c", "command -v " + name});
  return r.status == 0 ? r.out.substr(0, r.out.find('\n')) : std::string();
}

bool haveTool(const std::string& name) { return !which(name).empty(); }

// A new join token for node from the CA in dir.
std::string newTokenIn(const std::string& dir, const std::string& node) {
  Ran r = ca({"token", "new", "--dir", dir, "--node", node});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

// A CA directory with an admin, a metrics and a revoked admin certificate,
// and `ca serve` on a loopback port.
class CAService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveTool("curl") || !haveTool("openssl")) GTEST_SKIP() << "needs curl and openssl";
    dir = tmp.path() + "/ca";
    clients = tmp.path() + "/clients";
    ASSERT_EQ(ca({"init", "--dir", dir}).status, 0);
    for (auto [cn, ou] : {std::pair{"panel.example.com", "admin"}, std::pair{"mon.example.com", "metrics"},
                          std::pair{"old.example.com", "admin"}})
      ASSERT_EQ(ca({"issue-client", "--dir", dir, "--cn", cn, "--ou", ou, "--out", clients}).status, 0);
    Ran rev = ca({"revoke", "--dir", dir, "--cn", "old.example.com", "--reason", "laptop lost"});
    ASSERT_EQ(rev.status, 0) << rev.err;
    port = FreePort();
    addr = "127.0.0.1:" + std::to_string(port);
    serve.Start({Kelvctl(), "ca", "serve", "--dir", dir, "--listen", addr, "--host", "localhost"},
                tmp.path() + "/serve.log");
    ASSERT_TRUE(serve.WaitFor("CA serving on")) << Slurp(serve.log);
  }

  // curl with an optional client certificate; prints the status after the body.
  Ran curl(const std::string& method, const std::string& path, const std::string& who = "",
           const std::string& body = "") {
    std::vector<std::string> args = {"curl", "-sS", "--cacert", clients + "/ca.crt", "-X", method,
                                     "-w", "\n%{http_code}", "https://localhost:" + std::to_string(port) + path};
    if (!who.empty()) {
      args.insert(args.end(), {"--cert", clients + "/" + who + ".crt", "--key", clients + "/" + who + ".key"});
    }
    if (!body.empty()) args.insert(args.end(), {"-d", body});
    return RunProgram("/usr/bin/curl", args);
  }

  std::string newToken(const std::string& node) { return newTokenIn(dir, node); }

  testing::TempDir tmp;
  std::string dir, clients, addr;
  int port = 0;
  Background serve;
};

TEST_F(CAService, RoutesAndRoles) {
  Ran h = curl("GET", "/healthz");
  std::string pin = ca::CertFingerprint(*ca::Certificate::FromPEM(Slurp(dir + "/ca.crt"))).substr(0, 16);
  EXPECT_EQ(h.out, "ok " + pin + "\n\n200");

  struct Case {
    std::string who, method, path, body, want_code, want_status;
  } cases[] = {
      {"", "POST", "/tokens", R"({"node":"web1"})", "certificate_required", "401"},
      {"panel.example.com", "POST", "/tokens", R"({"node":"web1","ttl_seconds":86400})", "\"token\":\"web1.", "200"},
      {"panel.example.com", "POST", "/tokens", R"({"node":"web1","ttl_seconds":86401})", "ttl_seconds may not exceed 86400 (24h0m0s)", "400"},
      {"panel.example.com", "POST", "/tokens", "[1]", "malformed_request", "400"},
      {"mon.example.com", "POST", "/tokens", R"({"node":"web1"})", "certificate role \\\"metrics\\\" may not issue join tokens", "403"},
      {"old.example.com", "GET", "/certificates/revoked", "", "certificate_revoked", "401"},
      {"panel.example.com", "GET", "/certificates/revoked", "", "\"generation\":", "200"},
      {"panel.example.com", "POST", "/tokens/revoke", R"({"node":"web1"})", R"({"node":"web1","revoked":1})", "200"},
      {"", "POST", "/join", R"({"token":"web1.00.00","csr":""})", "invalid or expired token", "401"},
      {"", "POST", "/join/renew", "{}", "renewal is authenticated with the current certificate", "401"},
      {"", "GET", "/join", "", "Method Not Allowed", "405"},
  };
  for (const auto& c : cases) {
    Ran r = curl(c.method, c.path, c.who, c.body);
    EXPECT_NE(r.out.find(c.want_code), std::string::npos) << c.path << " as " << c.who << ": " << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("\n" + c.want_status)) << c.path << " as " << c.who << ": " << r.out;
  }
  EXPECT_TRUE(serve.WaitFor("[kelvra] refused read the revocation list to revoked certificate old.example.com"));
}

TEST_F(CAService, ForeignCertificateFailsTheHandshake) {
  std::string other = tmp.path() + "/other";
  ASSERT_EQ(ca({"init", "--dir", other}).status, 0);
  ASSERT_EQ(ca({"issue-client", "--dir", other, "--cn", "intruder.example.com", "--out", clients}).status, 0);
  Ran r = curl("GET", "/healthz", "intruder.example.com");
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(r.out.ends_with("000")) << r.out;  // no HTTP answer at all
}

TEST_F(CAService, JoinVerifyAndRenew) {
  std::string node = tmp.path() + "/agent";
  auto joined = ca::Join("127.0.0.1", port, newToken("web1"), node, "web1.example.com", {"127.0.0.1"});
  ASSERT_TRUE(joined) << joined.error().Message();
  EXPECT_EQ(joined->CN, "web1.example.com");
  struct stat st;
  ASSERT_EQ(::stat((node + "/node.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((node + "/node.crt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The renewal point lies two thirds into a life that starts 5 minutes early.
  auto cert = ca::LoadNodeCert(node);
  ASSERT_TRUE(cert);
  EXPECT_EQ(joined->RenewAt.Unix() - cert->NotBefore(), (90 * 86400 + 300) * 2 / 3);

  Ran v = RunProgram("/usr/bin/openssl", {"openssl", "verify", "-purpose", "sslserver", "-CAfile", node + "/ca.crt",
                                          node + "/node.crt"});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
  Ran text = RunProgram("/usr/bin/openssl", {"openssl", "x509", "-noout", "-subject", "-in", node + "/node.crt"});
  EXPECT_NE(text.out.find("OU = node"), std::string::npos) << text.out;

  // The token is spent.
  auto again = ca::Join("127.0.0.1", port, newToken("web2"), tmp.path() + "/agent2", "web1.example.com", {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "this token is for node \"web2\", but the request asks for \"web1.example.com\" (node_mismatch)");

  // The service knows the source it issued a certificate to: its hellos
  // are never budgeted. It notes it once the answer is written.
  const auto known = [this] {
    std::string text;
    for (int i = 0; i < 200 && (text = Slurp(dir + "/known-sources")).find("127.0.0.1 ") == std::string::npos; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return text;
  };
  EXPECT_NE(known().find("127.0.0.1 "), std::string::npos);
  ::unlink((dir + "/known-sources").c_str());

  auto renewed = ca::Renew(node, addr);
  ASSERT_TRUE(renewed) << renewed.error().Message();
  EXPECT_NE(known().find("127.0.0.1 "), std::string::npos) << "a renewal's source too";
  auto fresh = ca::LoadNodeCert(node);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->SerialHex(), cert->SerialHex());
  EXPECT_EQ(fresh->GetNames().common_name, "web1.example.com");
  EXPECT_EQ(fresh->GetNames().units, std::vector<std::string>{"node"});
  EXPECT_TRUE(ca::loadPair(node + "/node.crt", node + "/node.key", "")) << "key and certificate must pair";

  // A revoked certificate renews no more.
  ASSERT_EQ(ca({"revoke", "--dir", dir, "--serial", fresh->SerialHex(), "--reason", "retired"}).status, 0);
  auto refused = ca::Renew(node, addr);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("is refused: revoked on "), std::string::npos) << refused.error().Message();
  EXPECT_NE(refused.error().Message().find("(certificate_revoked)"), std::string::npos);
}

// A request for `cn` with the units given, as PEM, signed with `key` (a new
// key when none is given).
std::string csrFor(const std::string& cn, std::vector<std::string> units, const ca::PrivateKey* key = nullptr) {
  auto fresh = ca::PrivateKey::GenerateP256();
  EXPECT_TRUE(fresh);
  ca::Names n;
  n.common_name = cn;
  n.units = std::move(units);
  auto req = ca::CertRequest::Build(key ? *key : *fresh, n);
  EXPECT_TRUE(req) << req.error().Message();
  return ca::EncodePEM("CERTIFICATE REQUEST", req->DER());
}

// `pem` with `lines` put right after its BEGIN line.
std::string withHeaders(const std::string& pem, const std::string& lines) {
  size_t eol = pem.find('\n');
  return pem.substr(0, eol + 1) + lines + pem.substr(eol + 1);
}

// The JSON body of a curl answer (the status line cut off).
base::Node answerOf(const Ran& r) {
  auto n = base::ParseJSON(r.out.substr(0, r.out.rfind('\n')));
  EXPECT_TRUE(n) << r.out;
  return n ? *n : base::Node{};
}

// Refused requests leave the token for a corrected one; what is signed is
// exactly what was sent; a renewal keeps the units of the certificate it renews.
TEST_F(CAService, RefusalsSpendNothingAndRenewalKeepsItsUnits) {
  Ran neg = curl("POST", "/tokens", "panel.example.com", R"({"node":"web1","ttl_seconds":-5})");
  EXPECT_EQ(neg.out, "{\"error\":{\"code\":\"invalid_parameter\",\"message\":\"ttl_seconds may not be negative "
                     "(leave it out for the default of 1h0m0s)\"}}\n\n400");

  const std::string token = newToken("web1");
  auto key = ca::PrivateKey::GenerateP256();
  ASSERT_TRUE(key);
  const std::string good = csrFor("web1.example.com", {}, &*key);
  struct Case {
    std::string name, csr, want;
  } cases[] = {
      {"trailing bytes", good + "and then some",
       "\"code\":\"malformed_request\",\"message\":\"csr holds text outside its PEM block\""},
      {"second block", good + csrFor("web1.example.com", {}), "\"message\":\"csr holds more than one PEM block\""},
      {"a Proc-Type header inside the block", withHeaders(good, "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n"),
       "\"code\":\"malformed_request\",\"message\":\"csr holds header lines inside its PEM block\""},
      {"another header line", withHeaders(good, "Comment: signed by someone else\n\n"),
       "\"message\":\"csr holds header lines inside its PEM block\""},
      {"another node", csrFor("web2.example.com", {}), "\"code\":\"node_mismatch\""},
      {"not a request", "hello", "\"message\":\"csr is not a PEM certificate request\""},
      {"a join past 64 KiB", good + std::string(70000, ' '),
       "\"code\":\"malformed_request\",\"message\":\"request body is not a JSON object: "},
  };
  for (const auto& c : cases) {
    Ran r = curl("POST", "/join", "", base::ToJSON(ca::JoinRequest{token, c.csr}));
    EXPECT_NE(r.out.find(c.want), std::string::npos) << c.name << ": " << r.out << r.err;
    EXPECT_FALSE(r.out.ends_with("200")) << c.name;
  }
  // The token survived every refusal, and spends once.
  Ran joined = curl("POST", "/join", "", base::ToJSON(ca::JoinRequest{token, good}));
  ASSERT_TRUE(joined.out.ends_with("\n200")) << joined.out;
  Ran spent = curl("POST", "/join", "", base::ToJSON(ca::JoinRequest{token, good}));
  EXPECT_TRUE(spent.out.ends_with("\n401")) << spent.out;

  // Renewed with that certificate, asking for a second unit: only "node".
  std::string node = tmp.path() + "/web1";
  ASSERT_EQ(::mkdir(node.c_str(), 0700), 0);
  Spit(node + "/node.crt", answerOf(joined).Find("cert")->text);
  Spit(node + "/node.key", ca::EncodePEM("EC PRIVATE KEY", *key->SEC1()));
  std::vector<std::string> args = {"curl", "-sS", "--cacert", clients + "/ca.crt", "--cert", node + "/node.crt",
                                   "--key", node + "/node.key", "-X", "POST", "-w", "\n%{http_code}", "-d",
                                   base::ToJSON(ca::RenewRequest{csrFor("web1.example.com", {"node", "admin"})}),
                                   "https://localhost:" + std::to_string(port) + "/join/renew"};
  Ran renewed = RunProgram("/usr/bin/curl", args);
  ASSERT_TRUE(renewed.out.ends_with("\n200")) << renewed.out << renewed.err;
  auto fresh = ca::Certificate::FromPEM(answerOf(renewed).Find("cert")->text);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->GetNames().units, std::vector<std::string>{"node"});
}

std::string lowerSerial(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  size_t z = s.find_first_not_of('0');
  return z == std::string::npos ? "0" : s.substr(z);
}

// A holder renewing with one certificate 60 times gets three renewals (then
// it is paced), and of all it was issued only the newest stays accepted
// beside the one it renewed from, which goes too once the newest is used.
TEST_F(CAService, RenewalsSupersedeWhatTheyRenewAndArePacedPerHolder) {
  const std::string first = tmp.path() + "/first", work = tmp.path() + "/work", newest = tmp.path() + "/newest";
  auto joined = ca::Join("127.0.0.1", port, newToken("web1"), first, "web1.example.com", {"127.0.0.1"});
  ASSERT_TRUE(joined) << joined.error().Message();
  const std::string serial0 = lowerSerial(ca::LoadNodeCert(first)->SerialHex());
  // The serials of the denylist, one a line, as the panel reads it.
  auto denylist = [&] {
    Ran r = curl("GET", "/certificates/revoked", "panel.example.com");
    EXPECT_TRUE(r.out.ends_with("\n200")) << r.out;
    auto list = answerOf(r);
    std::string serials;
    if (const base::Node* s = list.Find("serials"))
      for (const auto& item : s->items) serials += item.text + "\n";
    return serials;
  };
  auto put = [](const std::string& from, const std::string& to) {
    ::mkdir(to.c_str(), 0700);
    for (const char* f : {"/node.crt", "/node.key", "/ca.crt"}) Spit(to + f, Slurp(from + f));
  };
  std::vector<std::string> issued;
  int paced = 0;
  for (int i = 0; i < 60; i++) {
    put(first, work);
    auto r = ca::Renew(work, addr);
    if (r) {
      issued.push_back(lowerSerial(ca::LoadNodeCert(work)->SerialHex()));
      put(work, newest);
    } else if (r.error().Message().find("(too_many_attempts)") != std::string::npos) {
      paced++;
    } else {
      ADD_FAILURE() << "renewal " << i << ": " << r.error().Message();
    }
  }
  ASSERT_EQ(issued.size(), 3u);
  EXPECT_EQ(paced, 57);
  EXPECT_TRUE(serve.WaitFor("[kelvra] renewals of web1.example.com are paced: one every 10m0s"));
  // Each renewal retired the one before it, never used; the first
  // certificate keeps its overlap until the newest is presented.
  std::string deny = denylist();
  EXPECT_NE(deny.find(issued[0] + "\n"), std::string::npos) << deny;
  EXPECT_NE(deny.find(issued[1] + "\n"), std::string::npos) << deny;
  EXPECT_EQ(deny.find(issued[2] + "\n"), std::string::npos) << deny;
  EXPECT_EQ(deny.find(serial0 + "\n"), std::string::npos) << deny;
  // The newest in use (a renewal, paced still): the first goes.
  auto used = ca::Renew(newest, addr);
  ASSERT_FALSE(used);
  EXPECT_NE(used.error().Message().find("(too_many_attempts)"), std::string::npos) << used.error().Message();
  deny = denylist();
  EXPECT_NE(deny.find(serial0 + "\n"), std::string::npos) << deny;
  EXPECT_EQ(deny.find(issued[2] + "\n"), std::string::npos) << deny;
  put(first, work);
  auto old = ca::Renew(work, addr);
  ASSERT_FALSE(old);
  EXPECT_NE(old.error().Message().find("superseded by the renewed certificate"), std::string::npos)
      << old.error().Message();
  EXPECT_NE(old.error().Message().find("(certificate_revoked)"), std::string::npos) << old.error().Message();
}

// A CA that ends its side of the connection while the client still writes
// (its FIN, then a reset once it closes with the request unread) fails the
// client's write with an error naming the cut; the client, run with
// SIGPIPE's default action, is not killed by it. The request is large so
// that the write is still going when the cut comes; the node's renewal and
// join send theirs through the same client.
TEST_F(CAService, ACAThatClosesMidWriteFailsTheWriteWithAMessage) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  const int cut_port = ntohs(sa.sin_port);
  const std::string crt = dir + "/server.crt", key = dir + "/server.key";
  pid_t cutter = ::fork();
  ASSERT_GE(cutter, 0);
  if (cutter == 0) {  // the cutting CA: a handshake, a little of the request, then its side ends
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, crt.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
      ::_exit(2);
    int fd = ::accept(lfd, nullptr, nullptr);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) ::_exit(3);
    char buf[1024];
    (void)SSL_read(ssl, buf, sizeof buf);
    ::shutdown(fd, SHUT_WR);
    ::usleep(200 * 1000);
    ::close(fd);  // with the rest unread: a reset
    ::_exit(0);
  }
  ::close(lfd);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  pid_t client = ::fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ca::HTTPSRequest req;
    req.host = "localhost";
    req.port = cut_port;
    req.path = "/join/renew";
    req.body = std::string(8 << 20, 'x');
    req.timeout = base::Duration(20 * base::Duration::Second);
    req.roots.push_back(*ca::Certificate::FromPEM(Slurp(dir + "/ca.crt")));
    auto a = ca::PostHTTPS(req);
    std::string text = a ? "answered " + std::to_string(a->status) : a.error().Message();
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) said.append(buf, size_t(n));
  ::close(report[0]);
  int st = 0;
  ASSERT_EQ(::waitpid(client, &st, 0), client);
  EXPECT_TRUE(WIFEXITED(st)) << "killed by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  ::waitpid(cutter, nullptr, 0);
  EXPECT_NE(said.find("write: the CA closed the connection after "), std::string::npos) << said;
  EXPECT_NE(said.find(" of the request's "), std::string::npos) << said;
}

TEST(CAJoin, TokenFormAndNetworkErrors) {
  testing::TempDir tmp;
  for (const char* bad : {"a.b", "a.b.c.d", "a.b.", ""}) {
    auto r = ca::Join("127.0.0.1", 1, bad, tmp.path() + "/x", "web1.example.com", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "token must look like <node>.<secret>.<fingerprint>") << bad;
  }
  auto short_pin = ca::Join("127.0.0.1", 1, "web1.0123.abc", tmp.path() + "/x", "web1.example.com", {});
  ASSERT_FALSE(short_pin);
  EXPECT_NE(short_pin.error().Message().find("shorter than 16 digits"), std::string::npos);
  auto refused = ca::Join("127.0.0.1", FreePort(), "web1.0123.0123456789abcdef", tmp.path() + "/x", "w.example.com", {});
  ASSERT_FALSE(refused);
  const auto* net = base::As<ca::NetError>(refused.error());
  ASSERT_NE(net, nullptr) << refused.error().Message();
  EXPECT_EQ(net->Errno(), ECONNREFUSED);
  EXPECT_TRUE(refused.error().Message().starts_with("join 127.0.0.1: dial tcp 127.0.0.1:"));
  struct stat st;
  EXPECT_NE(::stat((tmp.path() + "/x/node.crt").c_str(), &st), 0);
}

TEST(CAJoin, HostPortForms) {
  EXPECT_EQ(ca::JoinHostPort("2001:db8::1", 9443), "[2001:db8::1]:9443");
  EXPECT_EQ(ca::JoinHostPort("ca.example.com", 9443), "ca.example.com:9443");
  struct Case {
    std::string in, host;
    int port;
  } cases[] = {{"ca.example.com:9443", "ca.example.com", 9443},
               {"[2001:db8::1]:8443", "2001:db8::1", 8443},
               {"2001:db8::1:9443", "2001:db8::1", 9443}};  // as "%s:%d" builds it
  for (const auto& c : cases) {
    std::string h;
    int p = 0;
    ASSERT_TRUE(ca::SplitHostPort(c.in, h, p)) << c.in;
    EXPECT_EQ(h, c.host);
    EXPECT_EQ(p, c.port);
  }
}

// An openssl s_server that shows a chain of another CA fails the pin; one
// that shows its leaf alone cannot be checked at all.
TEST(CAJoin, ImpostorFailsThePin) {
  if (!haveTool("openssl")) GTEST_SKIP();
  testing::TempDir tmp;
  const std::string d = tmp.path();
  std::string script =
      "cd " + d + " && openssl ecparam -name prime256v1 -genkey -noout -out ca.key && "
      "openssl req -x509 -new -key ca.key -subj /CN=Impostor -days 2 -out ca.crt && "
      "openssl ecparam -name prime256v1 -genkey -noout -out srv.key && "
      "openssl req -new -key srv.key -subj /CN=localhost -out srv.csr && "
      "printf 'extendedKeyUsage=serverAuth\\nsubjectAltName=IP:127.0.0.1\\n' > ext && "
      "openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile ext -out srv.crt";
  ASSERT_EQ(RunProgram("/bin/sh", {"sh", "-c", script + " 2>&1"}).status, 0);
  auto impostor = ca::Certificate::FromPEM(Slurp(d + "/ca.crt"));
  ASSERT_TRUE(impostor);
  std::string real_pin = "0123456789abcdef";
  if (ca::CertFingerprint(*impostor).starts_with(real_pin)) real_pin = "fedcba9876543210";

  for (bool with_chain : {true, false}) {
    int port = FreePort();
    Background srv;
    std::vector<std::string> args = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert", d + "/srv.crt", "-key", d + "/srv.key", "-tls1_3", "-www"};
    if (with_chain) args.insert(args.end(), {"-cert_chain", d + "/ca.crt"});
    srv.Start(args, d + "/s_server.log");
    ASSERT_TRUE(srv.WaitFor("ACCEPT"));
    auto r = ca::Join("127.0.0.1", port, "web1.0123." + real_pin, d + "/agent", "web1.example.com", {});
    ASSERT_FALSE(r);
    std::string want = with_chain ? base::Sprintf("CA fingerprint %s does not match the token's %s \u2014 refusing to join",
                                                  ca::CertFingerprint(*impostor).substr(0, 16), real_pin)
                                  : "the CA did not send its own certificate, so its fingerprint cannot be checked";
    EXPECT_EQ(r.error().Message(), "join 127.0.0.1: " + want);
    struct stat st;
    EXPECT_NE(::stat((d + "/agent/node.key").c_str(), &st), 0) << "nothing is written";
  }
}

TEST(CACommand, Outputs) {
  testing::TempDir tmp;
  const std::string dir = tmp.path() + "/ca";
  Ran bare = ca({});
  EXPECT_EQ(bare.status, 1);
  EXPECT_TRUE(bare.err.starts_with("kelvctl: usage:\n  kelvctl ca init --cn \"Kelvra Root\" [--dir <path>]\n"));
  EXPECT_TRUE(bare.err.ends_with("(--name <server> | --address <ip>)\n"));
  EXPECT_EQ(ca({"token"}).err, bare.err);
  Ran unknown = ca({"frobnicate"});
  EXPECT_TRUE(unknown.err.starts_with("kelvctl: unknown subcommand: ca frobnicate\n\nusage:\n"));

  struct Case {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"token", "new", "--dir", dir}, "kelvctl: a node name is required: kelvctl ca token new --node <name>\n"},
      {{"issue-client", "--cn", "x", "--ou", "Admin"}, "kelvctl: invalid role \"Admin\" (admin or metrics)\n"},
      {{"revoke", "--reason", "x"},
       "kelvctl: name a machine or a serial: kelvctl ca revoke --cn web1.example.com --reason \"...\"\n"},
      {{"revoke", "--node", "web1"}, "kelvctl: a revocation needs --reason: it is what the next operator reads\n"},
  };
  for (const auto& c : cases) {
    Ran r = ca(c.words);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  for (const char* cn : {"../evil", "a/b", ".hidden"}) {
    Ran r = ca({"issue-client", "--dir", dir, "--cn", cn});
    EXPECT_EQ(r.status, 1) << cn;
    EXPECT_NE(r.err.find("invalid common name"), std::string::npos) << cn << r.err;
  }
  Ran nohelp = ca({"firewall", "show", "--dir", dir});
  EXPECT_EQ(nohelp.status, 1);
  EXPECT_NE(nohelp.err.find("no CA in " + dir), std::string::npos) << nohelp.err;
  Ran badflag = ca({"issued", "--bogus"});
  EXPECT_EQ(badflag.status, 1);
  EXPECT_NE(badflag.err.find("flag provided but not defined: -bogus\nUsage of ca issued:\n"), std::string::npos) << badflag.err;

  Ran init = ca({"init", "--dir", dir, "--cn", "Test Root"});
  ASSERT_EQ(init.status, 0);
  EXPECT_TRUE(init.out.starts_with("[kelvra] CA ready in " + dir + "\n  subject      Test Root\n  expires      "));
  Ran reinit = ca({"init", "--dir", dir, "--cn", "Other"});
  EXPECT_NE(reinit.out.find("subject      Test Root"), std::string::npos);
  EXPECT_EQ(ca({"revoked", "--dir", dir}).out, "no certificate is revoked\n");
  EXPECT_EQ(ca({"issued", "--dir", dir}).out, "this authority has signed nothing since it started keeping a ledger\n");

  Ran tok = ca({"token", "new", "--dir", dir, "--node", "web1", "--ttl", "72h"});
  EXPECT_EQ(tok.status, 0);
  std::string token = tok.out.substr(0, tok.out.size() - 1);
  EXPECT_EQ(tok.err, "valid for 72h0m0s \u2014 join with: kelvctl agent join <ca-host> --token " + token + "\n");
  EXPECT_EQ(ca({"token", "revoke", "--dir", dir, "--node", "web1"}).out,
            "[kelvra] revoked 1 outstanding join token(s) for web1\n");

  // A world-readable key left from before ends with mode 0600.
  const std::string out = tmp.path() + "/out";
  ::mkdir(out.c_str(), 0755);
  std::ofstream(out + "/panel.example.com.key") << "old";
  ::chmod((out + "/panel.example.com.key").c_str(), 0644);
  Ran issued = ca({"issue-client", "--dir", dir, "--cn", "panel.example.com", "--out", out});
  ASSERT_EQ(issued.status, 0) << issued.err;
  EXPECT_TRUE(issued.out.starts_with("[kelvra] client certificate for panel.example.com (OU=admin) written to " + out));
  struct stat st;
  ASSERT_EQ(::stat((out + "/panel.example.com.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Ran list = ca({"issued", "--dir", dir});
  EXPECT_TRUE(list.out.starts_with(base::Sprintf("%-34s %-28s %-8s %-20s %s\n", "serial", "common name", "role",
                                                 "expires", "state")));
  EXPECT_NE(list.out.find("panel.example.com            admin    "), std::string::npos) << list.out;
  EXPECT_TRUE(list.out.ends_with(" valid\n"));
  // A name that reorders what is printed around it is refused at issue, and
  // one a ledger carries from before is listed quoted with escapes.
  Ran bidi = ca({"issue-client", "--dir", dir, "--cn", "x\u202egro.example.com", "--out", out});
  EXPECT_EQ(bidi.status, 1);
  EXPECT_EQ(bidi.err, "kelvctl: certificate request common name \"x\\u202egro.example.com\" holds control characters\n");
  std::string ledger = Slurp(dir + "/certs.json");
  ASSERT_TRUE(ledger.starts_with("{"));
  ledger = "{\"ab\": {\"common_name\": \"x\u202egro.example.com\", \"ou\": \"admin\", \"not_before\": "
           "\"2026-01-01T00:00:00Z\", \"not_after\": \"2026-02-01T00:00:00Z\"}," + ledger.substr(1);
  std::ofstream(dir + "/certs.json") << ledger;
  list = ca({"issued", "--dir", dir});
  EXPECT_NE(list.out.find("\n" + base::Sprintf("%-34s %-28s %-8s ", "ab", "\"x\\u202egro.example.com\"", "admin")),
            std::string::npos)
      << list.out;
  // A name of another script's look-alike letter (a Cyrillic "е") is
  // another holder, listed quoted with its code point shown; one that holds
  // a character printing as nothing is refused at issue.
  Ran cyrillic = ca({"issue-client", "--dir", dir, "--cn", "m\u0435trics1", "--ou", "metrics", "--out", out});
  ASSERT_EQ(cyrillic.status, 0) << cyrillic.err;
  list = ca({"issued", "--dir", dir});
  EXPECT_NE(list.out.find(base::Sprintf("%-34s %-28s %-8s ", "", "\"m\\u0435trics1\"", "metrics").substr(34)),
            std::string::npos)
      << list.out;
  Ran hidden = ca({"issue-client", "--dir", dir, "--cn", "metrics\u034f1", "--ou", "metrics", "--out", out});
  EXPECT_EQ(hidden.status, 1);
  EXPECT_EQ(hidden.err,
            "kelvctl: certificate request common name \"metrics\\u034f1\" holds an invisible character (U+034F)\n");

  Ran rev = ca({"revoke", "--dir", dir, "--cn", "panel.example.com", "--reason", "rotated"});
  ASSERT_EQ(rev.status, 0) << rev.err;
  EXPECT_TRUE(rev.out.starts_with("[kelvra] revoked panel.example.com (serial "));
  EXPECT_NE(rev.out.find("[kelvra] the revocation list now holds 1 serial(s), generation "), std::string::npos);
  EXPECT_EQ(rev.err, "the panel distributes this to every node it can reach; without a panel, write the serials into "
                     "/etc/kelvra/agent/revoked per node\n");
  Ran revoked = ca({"revoked", "--dir", dir});
  EXPECT_NE(revoked.out.find(" rotated\n\ngeneration "), std::string::npos) << revoked.out;
  EXPECT_TRUE(revoked.out.ends_with(" (1 serial(s))\n"));

  Ran show = ca({"firewall", "show", "--dir", dir});
  EXPECT_EQ(show.out, "firewall   off\n\nno server is admitted\n");
  Ran word = ca({"firewall", "sideways", "--dir", dir});
  EXPECT_TRUE(word.err.starts_with("kelvctl: unknown subcommand: ca firewall sideways\n\nusage:"));
}


// Two network namespaces of the test's own, "kv-ca-<pid>" and
// "kv-node-<pid>", joined by a veth pair: the CA at 10.213.<x>.1 and
// fd00:213:<x>::1, the node at .2 and ::2. Both are deleted on every way out,
// which takes the pair with them.
class Netns {
 public:
  Netns() {
    ip_ = which("ip");
    int pid = static_cast<int>(::getpid());
    int x = pid % 200 + 20;
    ca = base::Sprintf("kv-ca-%d", pid);
    node = base::Sprintf("kv-node-%d", pid);
    ca_addr = base::Sprintf("10.213.%d.1", x);
    node_addr = base::Sprintf("10.213.%d.2", x);
    ca_addr6 = base::Sprintf("fd00:213:%d::1", x);
    node_addr6 = base::Sprintf("fd00:213:%d::2", x);
  }
  ~Netns() {
    for (const auto& ns : made_) RunProgram(ip_, {"ip", "netns", "del", ns});
  }

  // Makes the namespaces and the link; the error text on failure.
  std::string Up() {
    for (const auto& ns : {ca, node}) {
      Ran r = RunProgram(ip_, {"ip", "netns", "add", ns});
      if (r.status != 0) return r.err;
      made_.push_back(ns);
    }
    std::string ca_if = base::Sprintf("kvc%d", ::getpid()), node_if = base::Sprintf("kvn%d", ::getpid());
    std::vector<std::vector<std::string>> steps = {
        {"link", "add", ca_if, "netns", ca, "type", "veth", "peer", "name", node_if, "netns", node},
        {"-n", ca, "addr", "add", ca_addr + "/24", "dev", ca_if},
        {"-n", node, "addr", "add", node_addr + "/24", "dev", node_if},
        {"-n", ca, "addr", "add", ca_addr6 + "/64", "dev", ca_if, "nodad"},
        {"-n", node, "addr", "add", node_addr6 + "/64", "dev", node_if, "nodad"},
        {"-n", ca, "link", "set", ca_if, "up"},
        {"-n", node, "link", "set", node_if, "up"},
        {"-n", ca, "link", "set", "lo", "up"},
        {"-n", node, "link", "set", "lo", "up"},
    };
    for (auto& s : steps) {
      s.insert(s.begin(), "ip");
      Ran r = RunProgram(ip_, s);
      if (r.status != 0) return "ip " + s[1] + " " + s[2] + ": " + r.err;
    }
    return "";
  }

  // argv run inside the namespace ns.
  std::vector<std::string> In(const std::string& ns, std::vector<std::string> args) const {
    args.insert(args.begin(), {ip_, "netns", "exec", ns});
    return args;
  }
  Ran Run(const std::string& ns, const std::vector<std::string>& args) const {
    auto argv = In(ns, args);
    return RunProgram(ip_, argv);
  }

  // Runs fn on a thread of its own that has entered the namespace ns, so
  // the sockets it opens live there; false when it could not enter.
  static bool Within(const std::string& ns, const std::function<void()>& fn) {
    bool entered = false;
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      entered = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (entered) fn();
    });
    t.join();
    return entered;
  }

  std::string ca, node, ca_addr, node_addr, ca_addr6, node_addr6;

 private:
  std::string ip_;
  std::vector<std::string> made_;
};

// The CA's machine lets the certificate service's port be reached from the
// two admission sets and from itself only, as an operator's ruleset would.
constexpr const char* kRuleset = R"(table inet filter {
  set kelvra_ca_v4 { type ipv4_addr; }
  set kelvra_ca_v6 { type ipv6_addr; }
  chain input {
    type filter hook input priority 0; policy accept;
    tcp dport 9443 ip saddr @kelvra_ca_v4 accept
    tcp dport 9443 ip6 saddr @kelvra_ca_v6 accept
    tcp dport 9443 iifname "lo" accept
    tcp dport 9443 drop
  }
}
)";

// `ca serve` in the CA's namespace with the firewall on and its fragment
// loaded into the kernel there; a node in the other namespace is refused by
// the ruleset, then by the service itself when the ruleset lets it through,
// until `ca firewall admit` names its address; it joins with a certificate
// bounded to that address, and `ca firewall forget` closes the door again.
TEST(CAAdmission, NodeInAnotherNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  if (!haveTool("ip") || !haveTool("nft") || !haveTool("curl")) GTEST_SKIP() << "needs ip, nft and curl";
  testing::TempDir tmp;
  Netns net;  // declared before the service, so the service is stopped first
  std::string up = net.Up();
  ASSERT_EQ(up, "");
  const std::string dir = tmp.path() + "/ca", clients = tmp.path() + "/clients", fragment = tmp.path() + "/fw/allow.nft";
  auto inCA = [&](std::vector<std::string> words) {
    words.insert(words.begin(), {Kelvctl(), "ca"});
    words.insert(words.end(), {"--dir", dir});
    return net.Run(net.ca, words);
  };
  auto nft = [&](const std::string& what) { return net.Run(net.ca, {"sh", "-c", "nft " + what + " 2>&1"}); };
  ASSERT_EQ(ca({"init", "--dir", dir}).status, 0);
  ASSERT_EQ(ca({"issue-client", "--dir", dir, "--cn", "panel.example.com", "--out", clients}).status, 0);
  std::ofstream(tmp.path() + "/ruleset.nft") << kRuleset;
  Ran rules = nft("-f " + tmp.path() + "/ruleset.nft");
  ASSERT_EQ(rules.status, 0) << rules.out;

  Ran on = inCA({"firewall", "on", "--fragment", fragment});
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out, "[kelvra] firewall on: " + fragment + ", loaded\n");
  EXPECT_TRUE(Slurp(fragment).ends_with("\nflush set inet filter kelvra_ca_v4\nflush set inet filter kelvra_ca_v6\n"));

  Background serve;
  serve.Start(net.In(net.ca, {Kelvctl(), "ca", "serve", "--dir", dir, "--listen", ":9443", "--host", "ca.example.com"}),
              tmp.path() + "/serve.log");
  ASSERT_TRUE(serve.WaitFor("[kelvra] firewall " + fragment + " loaded")) << Slurp(serve.log);
  ASSERT_TRUE(serve.WaitFor("CA serving on :9443 as ca.example.com")) << Slurp(serve.log);

  // curl from a namespace at the CA's address; prints the status after the body.
  const std::string base_url = "https://" + net.ca_addr + ":9443";
  auto curl = [&](const std::string& ns, const std::string& url, const std::string& path, const std::string& body,
                  bool as_admin = false) {
    std::vector<std::string> args = {"curl", "-sSg", "--connect-timeout", "1", "--max-time", "5", "--cacert",
                                     dir + "/ca.crt", "-w", "\n%{http_code}", "-X", body.empty() ? "GET" : "POST"};
    if (as_admin)
      args.insert(args.end(), {"--cert", clients + "/panel.example.com.crt", "--key", clients + "/panel.example.com.key"});
    if (!body.empty()) args.insert(args.end(), {"-d", body});
    args.push_back(url + path);
    return net.Run(ns, args);
  };
  std::string token = newTokenIn(dir, "web1");
  const std::string join_body = R"({"token":")" + token + R"(","csr":"not a request"})";

  // The ruleset drops the node's connection: no HTTP answer at all.
  Ran dropped = curl(net.node, base_url, "/join", join_body);
  EXPECT_TRUE(dropped.out.ends_with("000")) << dropped.out << dropped.err;

  // With the set opened by hand behind the service's back, the service
  // refuses on its own: a join answers exactly as a bad token does, and a
  // renewal names the command that would admit the address.
  ASSERT_EQ(nft("add element inet filter kelvra_ca_v4 { " + net.node_addr + " }").status, 0);
  const std::string refused = "{\"error\":{\"code\":\"invalid_token\",\"message\":\"invalid or expired token\"}}\n\n401";
  EXPECT_EQ(curl(net.node, base_url, "/join", join_body).out, refused);
  EXPECT_EQ(curl(net.ca, "https://127.0.0.1:9443", "/join", R"({"token":"web1.00.00","csr":""})").out, refused);
  EXPECT_TRUE(serve.WaitFor("[kelvra] refused a join from " + net.node_addr + ": not an admitted address\n"));
  Ran renew = curl(net.node, base_url, "/join/renew", "{}", true);
  EXPECT_EQ(renew.out, base::Sprintf("{\"error\":{\"code\":\"address_not_admitted\",\"message\":\"%s is not an address "
                                     "this certificate service admits for panel.example.com; if the server moved, run "
                                     "on the panel: kelvctl ca firewall admit --name panel.example.com --address %s\"}}"
                                     "\n\n403",
                                     net.node_addr, net.node_addr));
  EXPECT_TRUE(serve.WaitFor("[kelvra] refused to renew panel.example.com from " + net.node_addr +
                            ": not an admitted address\n"));

  // Admitted: the fragment, now loaded, holds the two addresses in their
  // sets and nothing else.
  Ran admit = inCA({"firewall", "admit", "--name", "Web1.Example.com", "--address", net.node_addr, "--address",
                    net.node_addr6});
  ASSERT_EQ(admit.status, 0) << admit.err;
  EXPECT_EQ(admit.out, "[kelvra] Web1.Example.com may reach the certificate service from " + net.node_addr + ", " +
                           net.node_addr6 + "\n");
  EXPECT_NE(Slurp(fragment).find("add element inet filter kelvra_ca_v4 { " + net.node_addr +
                                 " }\nadd element inet filter kelvra_ca_v6 { " + net.node_addr6 + " }\n"),
            std::string::npos);
  EXPECT_NE(nft("list set inet filter kelvra_ca_v4").out.find("elements = { " + net.node_addr + " }"), std::string::npos);
  EXPECT_NE(nft("list set inet filter kelvra_ca_v6").out.find("elements = { " + net.node_addr6 + " }"), std::string::npos);
  ASSERT_TRUE(curl(net.node, base_url, "/healthz", "").out.ends_with("\n200"));
  const std::string url6 = "https://[" + net.ca_addr6 + "]:9443";
  ASSERT_TRUE(curl(net.node, url6, "/healthz", "").out.ends_with("\n200"));

  // The refused join left the token unspent. A dual-stack machine asking
  // for an IPv6 address nobody admitted for it still enrols: the
  // certificate names what the service vouches for, and the answer names
  // the address left out and how to admit it.
  const std::string node_dir = tmp.path() + "/agent";
  base::Result<ca::JoinResult> joined = base::Fail(base::New("not run"));
  auto join = [&](const std::string& tok, const std::vector<std::string>& addrs) {
    EXPECT_TRUE(Netns::Within(net.node, [&] {
      joined = ca::Join(net.ca_addr, 9443, tok, node_dir, "web1.example.com", addrs);
    }));
  };
  join(token, {net.node_addr, "2001:db8:ff::7"});
  ASSERT_TRUE(joined) << joined.error().Message();
  auto vouched = ca::LoadNodeCert(node_dir);
  ASSERT_TRUE(vouched);
  EXPECT_EQ(vouched->GetNames().ips, std::vector<std::string>{net.node_addr});
  EXPECT_EQ(joined->Notes, std::vector<std::string>{
                               "2001:db8:ff::7 is left out of the certificate: this certificate service does not "
                               "admit it for web1.example.com; to have it named, run on the panel: kelvctl ca "
                               "firewall admit --name web1.example.com --address 2001:db8:ff::7, then join again "
                               "with a new token"});
  EXPECT_TRUE(serve.WaitFor("[kelvra] left 2001:db8:ff::7 out of the certificate for web1.example.com: not an "
                            "address admitted for it\n"));
  join(newTokenIn(dir, "web1"), {net.node_addr, net.node_addr6});
  ASSERT_TRUE(joined) << joined.error().Message();
  EXPECT_EQ(joined->Notes, std::vector<std::string>{});
  auto cert = ca::LoadNodeCert(node_dir);
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->GetNames().ips, (std::vector<std::string>{net.node_addr, net.node_addr6}));
  EXPECT_TRUE(serve.WaitFor("[kelvra] signed node certificate for web1.example.com\n"));
  // Joining from the admitted address settles nothing new: the console's
  // entry stands as it was.
  Ran show = inCA({"firewall", "show"});
  std::string row = "%-32s %-40s %-12s %s\n";
  EXPECT_EQ(show.out, base::Sprintf("firewall   on (%s)\n\n" + row + row + row, fragment, "server", "address", "source",
                                    "until", "web1.example.com", net.node_addr, "console", "in the fleet",
                                    "web1.example.com", net.node_addr6, "console", "in the fleet"));
  // Renewal over IPv6, to the bare literal as a node keeps it.
  base::Result<ca::JoinResult> renewed = base::Fail(base::New("not run"));
  EXPECT_TRUE(Netns::Within(net.node, [&] { renewed = ca::Renew(node_dir, net.ca_addr6 + ":9443"); }));
  EXPECT_TRUE(renewed) << renewed.error().Message();
  EXPECT_TRUE(serve.WaitFor("[kelvra] renewed certificate for web1.example.com\n"));

  // Forgotten: the set is empty again and the ruleset drops the node; let
  // through by hand, the service refuses the renewal itself.
  Ran forget = inCA({"firewall", "forget", "--name", "web1.example.com"});
  ASSERT_EQ(forget.status, 0) << forget.err;
  EXPECT_EQ(forget.out, "[kelvra] removed 2 admission(s)\n");
  EXPECT_EQ(nft("list set inet filter kelvra_ca_v4").out.find("elements"), std::string::npos);
  EXPECT_EQ(nft("list set inet filter kelvra_ca_v6").out.find("elements"), std::string::npos);
  EXPECT_TRUE(curl(net.node, base_url, "/healthz", "").out.ends_with("000"));
  EXPECT_TRUE(curl(net.node, url6, "/healthz", "").out.ends_with("000"));
  ASSERT_EQ(nft("add element inet filter kelvra_ca_v4 { " + net.node_addr + " }").status, 0);
  base::Result<ca::JoinResult> late = base::Fail(base::New("not run"));
  EXPECT_TRUE(Netns::Within(net.node, [&] { late = ca::Renew(node_dir, net.ca_addr + ":9443"); }));
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().Message().find("(address_not_admitted)"), std::string::npos) << late.error().Message();

  // Invited over HTTPS: a token for a full name and its address opens the
  // set at once as a pending admission, which the join settles as its own.
  const std::string local = "https://127.0.0.1:9443";
  struct Case {
    std::string body, want;
  } refusals[] = {
      {R"({"node":"web2"})", R"({"error":{"code":"invalid_parameter","message":"this certificate service admits servers by their full name: send common_name"}})"},
      {R"({"node":"web2","common_name":"web3.example.com"})", R"({"error":{"code":"invalid_parameter","message":"common_name \"web3.example.com\" does not start with the node label \"web2\""}})"},
      {R"({"node":"web2","common_name":"web2.example.com"})", R"({"error":{"code":"addresses_required","message":"this certificate service admits only the servers it invites: name the address the new server connects from"}})"},
      {R"({"node":"web2","common_name":"web2.example.com","addresses":["127.0.0.2"]})", R"({"error":{"code":"invalid_parameter","message":"127.0.0.2 is not an address a server connects from"}})"},
  };
  for (const auto& c : refusals) EXPECT_EQ(curl(net.ca, local, "/tokens", c.body, true).out, c.want + "\n\n400") << c.body;
  Ran invited = curl(net.ca, local, "/tokens",
                     R"({"node":"Web2","common_name":" WEB2.example.com","addresses":[")" + net.node_addr + R"("]})", true);
  ASSERT_TRUE(invited.out.ends_with("\n200")) << invited.out;
  EXPECT_NE(invited.out.find(R"("node":"Web2")"), std::string::npos) << invited.out;
  EXPECT_NE(nft("list set inet filter kelvra_ca_v4").out.find("elements = { " + net.node_addr + " }"), std::string::npos);
  EXPECT_NE(inCA({"firewall", "show"}).out.find(base::Sprintf("%-32s %-40s %-12s 20", "web2.example.com", net.node_addr, "invitation")),
            std::string::npos);
  // Revoking the node's tokens withdraws the invitation; a new one is joined.
  EXPECT_EQ(curl(net.ca, local, "/tokens/revoke", R"({"node":"Web2"})", true).out, R"({"node":"Web2","revoked":1})"
                                                                                      "\n\n200");
  EXPECT_EQ(nft("list set inet filter kelvra_ca_v4").out.find("elements"), std::string::npos);
  invited = curl(net.ca, local, "/tokens",
                 R"({"node":"web2","common_name":"web2.example.com","addresses":[")" + net.node_addr + R"("]})", true);
  ASSERT_TRUE(invited.out.ends_with("\n200")) << invited.out;
  size_t at = invited.out.find(R"("token":")") + 9;
  std::string token2 = invited.out.substr(at, invited.out.find('"', at) - at);
  EXPECT_TRUE(Netns::Within(net.node, [&] {
    joined = ca::Join(net.ca_addr, 9443, token2, tmp.path() + "/agent2", "web2.example.com", {net.node_addr});
  }));
  ASSERT_TRUE(joined) << joined.error().Message();
  EXPECT_EQ(inCA({"firewall", "show"}).out,
            base::Sprintf("firewall   on (%s)\n\n" + row + row, fragment, "server", "address", "source", "until",
                          "web2.example.com", net.node_addr, "join", "in the fleet"));
}

// Wrong join tokens spread over a prefix, one from each source: from one
// IPv6 /48 (a /64 each) the /48 is paced after twenty, and from one IPv4 /16
// (a /24 each) the /16 after fifty; the rest are answered 429 and unlogged,
// the log says once that the prefix is paced, and a valid join from another
// source of that prefix, and one from elsewhere, are signed meanwhile. A
// source that sent wrong tokens itself waits: the node's client takes the
// wait its 429 names and joins after it.
TEST(CAJoin, WrongTokensSpreadOverAPrefixArePaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  if (!haveTool("ip") || !haveTool("openssl")) GTEST_SKIP() << "needs ip and openssl";
  testing::TempDir tmp;
  const std::string dir = tmp.path() + "/ca";
  ASSERT_EQ(ca({"init", "--dir", dir}).status, 0);
  ASSERT_EQ(RunProgram("/bin/sh", {"sh", "-c", "cd " + tmp.path() + " && openssl req -new -newkey ec -pkeyopt "
                                   "ec_paramgen_curve:P-256 -nodes -keyout n.key -out n.csr -subj /CN=legit.example.com "
                                   "2>/dev/null"}).status,
            0);
  std::string csr;
  for (char c : Slurp(tmp.path() + "/n.csr")) csr += c == '\n' ? std::string("\\n") : std::string(1, c);
  auto body = [&](const std::string& token) { return "{\"token\":\"" + token + "\",\"csr\":\"" + csr + "\"}"; };
  const std::string wrong = body("legit.00000000000000000000000000000000.0000000000000000");
  // A token for each valid join: one inside each paced prefix, one from
  // elsewhere, one for the node's client.
  std::vector<std::string> tokens;
  for (int i = 0; i < 4; i++) {
    Ran tok = ca({"token", "new", "--dir", dir, "--node", i < 3 ? "legit" : "waits"});
    ASSERT_EQ(tok.status, 0) << tok.err;
    tokens.push_back(tok.out.substr(0, tok.out.find('\n')));
  }
  auto signs = [&](const std::string& target, const std::string& source, const std::string& token) {
    tls::TestClient::Options as{"", "", dir + "/ca.crt"};
    as.source = source;
    auto conn = tls::TestClient::Dial(target, as);
    if (!conn) return conn.error().Message();
    auto a = (*conn)->Do("POST", "/join", body(token));
    if (!a) return a.error().Message();
    return a->status == 200 ? std::string() : base::Sprintf("answered %d: %s", a->status, a->body);
  };
  // This thread, `ca serve` and the callers in a network namespace of their
  // own, its loopback holding a whole /48.
  std::thread([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    Ran up = RunProgram("/bin/sh", {"sh", "-c", "ip link set lo up && ip -6 route add local 2001:db8:48::/48 dev lo"});
    ASSERT_EQ(up.status, 0) << up.err;
    Background serve;
    serve.Start({Kelvctl(), "ca", "serve", "--dir", dir, "--listen", ":9443", "--host", "localhost"},
                tmp.path() + "/serve.log");
    ASSERT_TRUE(serve.WaitFor("CA serving on")) << Slurp(serve.log);
    struct Case {
      std::string what, target, prefix;
      std::function<std::string(int)> source;
      int before;  // the prefix's allowance of wrong tokens
      std::chrono::milliseconds every;  // then one each so often
      std::string fresh;  // a source of the prefix that sent none
    } cases[] = {
        {"one /48", "[::1]:9443", "2001:db8:48::/48", [](int i) { return base::Sprintf("2001:db8:48:%x::1", i + 1); }, 20,
         std::chrono::milliseconds(1000), "2001:db8:48:ffff::5"},
        {"one /16", "127.0.0.1:9443", "127.9.0.0/16", [](int i) { return base::Sprintf("127.9.%d.1", i); }, 50,
         std::chrono::milliseconds(500), "127.9.200.5"},
    };
    size_t next_token = 0;
    long let_through = 0;
    for (auto& c : cases) {
      std::vector<int> got;
      const auto began = std::chrono::steady_clock::now();
      for (int i = 0; i < c.before + 20; i++) {
        tls::TestClient::Options as{"", "", dir + "/ca.crt"};
        as.source = c.source(i);
        auto conn = tls::TestClient::Dial(c.target, as);
        auto a = conn ? (*conn)->Do("POST", "/join", wrong) : base::Fail(conn.error());
        got.push_back(a ? a->status : -1);
      }
      // The prefix's allowance, then one more that starts its pause, then
      // 429; but the allowance grows back by one each `every`, so a loaded
      // machine, slower over the calls, may let a few more through: never
      // more than the time they took gives back.
      const auto took = std::chrono::steady_clock::now() - began;
      const long wrong401 = std::count(got.begin(), got.end(), 401), paced = std::count(got.begin(), got.end(), 429);
      EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + c.before + 1), std::vector<int>(size_t(c.before + 1), 401))
          << c.what;
      EXPECT_LE(wrong401, c.before + 2 + long(took / c.every)) << c.what << ", its calls took "
                                                                  << std::chrono::duration<double>(took).count() << " s";
      EXPECT_EQ(wrong401 + paced, long(got.size())) << c.what;
      let_through += wrong401;
      EXPECT_TRUE(serve.WaitFor("[kelvra] joins from " + c.prefix + " are paced: one every ")) << Slurp(serve.log);
      // The prefix still paced (its last wrong token just now), a valid
      // join from a source of it that sent none is signed.
      EXPECT_EQ(signs(c.target, c.fresh, tokens[next_token++]), "") << c.what << ": a valid join from " << c.fresh;
    }
    // Each wrong token the prefixes let through is logged, none after.
    const std::string log = Slurp(serve.log);
    size_t refused = 0;
    for (size_t p = log.find("refused a join from"); p != std::string::npos; p = log.find("refused a join from", p + 1))
      refused++;
    EXPECT_EQ(long(refused), let_through) << log;
    // A valid join from another source is signed meanwhile.
    EXPECT_EQ(signs("127.0.0.1:9443", "127.0.0.1", tokens[next_token++]), "");
    // 127.0.0.1 sends wrong tokens past its own allowance (five, then one
    // every 2 s): it waits, and the node's client joins after the wait.
    tls::TestClient::Options local{"", "", dir + "/ca.crt"};
    local.source = "127.0.0.1";
    int paced = 0;
    for (int i = 0; i < 8 && paced == 0; i++) {
      auto conn = tls::TestClient::Dial("127.0.0.1:9443", local);
      ASSERT_TRUE(conn) << conn.error().Message();
      auto a = (*conn)->Do("POST", "/join", wrong);
      ASSERT_TRUE(a) << a.error().Message();
      paced += a->status == 429;
    }
    ASSERT_EQ(paced, 1) << "127.0.0.1 was paced";
    auto joined = ca::Join("127.0.0.1", 9443, tokens[next_token++], tmp.path() + "/node", "waits.example.com", {});
    EXPECT_TRUE(joined) << joined.error().Message();
    EXPECT_TRUE(serve.WaitFor("[kelvra] signed node certificate for waits.example.com")) << Slurp(serve.log);
  }).join();
}

}  // namespace
}  // namespace kelvra::e2e
