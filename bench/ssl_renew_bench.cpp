// The renewal run over many websites whose certificates are far from expiry.
//   ssl_renew_bench [websites]
// Builds a temporary tree with that many websites (2,000 by default), each
// with a certificate of its own valid for 90 more days, and a CA on loopback
// whose directory has no renewal information. `ssl renew --all` then asks
// the CA once, falls back to the schedule and orders nothing. Prints the
// whole run, the time per website and what the run reported.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/paths_testing.hpp"
#include "ca/openssl.hpp"
#include "opreg/ctx.hpp"
#include "ssl/renew.hpp"

namespace {

using namespace kelvra;

// Answers every request with the directory (without renewalInfo).
struct DirectoryServer {
  int fd = -1;
  // Set by start() before the thread exists, so the thread can read it without a lock.
  int port = 0;
  // Atomic because the server thread counts while main reads the total with that thread still
  // running.
  std::atomic<int> requests{0};
  std::thread th;
  // On a false return no thread has been started; the destructor still closes the socket and skips
  // the join.
  bool start() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port, so runs side by side don't collide; getsockname
    // reads back the one chosen.
    sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) return false;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    th = std::thread([this] {
      for (;;) {
        // Blocks between requests. It fails once the destructor shuts the listening socket down,
        // and that is the loop's only way out.
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buf[4096];
        (void)!::read(c, buf, sizeof buf);
        // Counts connections, which equal requests here because each connection gets one answer
        // and is then closed. The request itself is never parsed, so any path receives the
        // directory.
        requests++;
        std::string base = "http://127.0.0.1:" + std::to_string(port);
        std::string body = "{\"newNonce\":\"" + base + "/nonce\",\"newAccount\":\"" + base + "/acct\",\"newOrder\":\"" +
                           base + "/order\"}";
        std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
        (void)!::write(c, resp.data(), resp.size());
        ::close(c);
      }
    });
    return true;
  }
  // The shutdown wakes a thread blocked in accept4, so the join can finish. Without the join,
  // destroying a joinable std::thread would terminate the process.
  ~DirectoryServer() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    if (th.joinable()) th.join();
  }
};

}  // namespace

int main(int argc, char** argv) {
  int sites = argc > 1 ? std::atoi(argv[1]) : 2000;
  char tmpl[] = "/tmp/ssl-renew-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  // Must come before paths::Etc() is asked for, so that everything written below lands in the
  // temporary tree.
  paths::SetRootForTesting(tmpl);
  DirectoryServer srv;
  // Has to run before node.yaml is written, since the file carries the port chosen here.
  if (!srv.start()) return 1;
  std::string etc = paths::Etc();
  if (!base::WriteFileAtomic(etc + "/node.yaml",
                             "hostname: node.bench.test\nroles: []\nwebserver: nginx\nipv4: 127.0.0.1\n"
                             "acme:\n  directory: http://127.0.0.1:" + std::to_string(srv.port) +
                                 "/dir\n  hostname_cert: \"off\"\n",
                             0644, {.dir_mode = 0755}))
    return 1;
  // An account the CA knows already, so the planner registers nothing.
  if (!base::WriteFileAtomic(etc + "/ssl/account/registration.json",
                             "{\"status\":\"valid\",\"accountURL\":\"http://127.0.0.1/acct/1\"}", 0600,
                             {.dir_mode = 0700}))
    return 1;
  auto caKey = ca::PrivateKey::GenerateP256();
  int64_t now = time(nullptr);
  ca::CertTemplate caT{.serial = "\x01", .subject = {.common_name = "Bench CA"}, .not_before = now - 86400,
                       .not_after = now + 400 * 86400, .cert_sign = true, .is_ca = true};
  auto caCert = ca::Certificate::Sign(caT, *caKey, nullptr, *caKey);
  // One key serves every website's certificate, so the setup pays for a signature per site but not
  // for a key.
  auto leafKey = ca::PrivateKey::GenerateP256();
  for (int i = 0; i < sites; i++) {
    std::string name = "site" + std::to_string(i) + ".bench.test";
    // The site number's digits follow a fixed byte, so serials differ: site 12 gets the bytes 02
    // 31 32. The validity runs from 30 days ago to 90 days ahead, 120 days with a quarter used up.
    ca::CertTemplate t{.serial = std::string("\x02", 1) + std::to_string(i),
                       .subject = {.common_name = name, .dns = {name}}, .not_before = now - 30 * 86400,
                       .not_after = now + 90 * 86400, .digital_signature = true};
    auto leaf = ca::Certificate::Sign(t, *leafKey, &*caCert, *caKey);
    if (!leaf) return 1;
    // The chain holds the leaf first, then its issuer. Syncing is off because the tree is thrown
    // away and need not survive a crash.
    if (!base::WriteFileAtomic(etc + "/ssl/" + name + "/fullchain.pem", leaf->PEM() + caCert->PEM(), 0644,
                               {.sync = false, .dir_mode = 0755}) ||
        !base::WriteFileAtomic(etc + "/domains/" + name + ".yaml",
                               "name: " + name + "\naccount: bob\nphp: \"84\"\nssl: true\ncert_source: acme\n", 0644,
                               {.sync = false, .dir_mode = 0755}))
      return 1;
  }
  int logged = 0;
  opreg::Ctx ctx;
  // Counts every line but prints the first three, which keeps terminal output from weighing on the
  // timed run.
  ctx.Log = [&](const std::string& l) {
    if (logged++ < 3) std::printf("  log: %s\n", l.c_str());
  };
  // Only the renewal call is timed; keys, signatures and files are all made before this point.
  auto start = std::chrono::steady_clock::now();
  auto r = ssl::sslRenewOp(ctx, {.All = true});
  std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  if (!r) {
    std::printf("failed: %s\n", r.error().Message().c_str());
    return 1;
  }
  // Milliseconds times 1000 over the site count gives microseconds each: 50 ms for 2,000 websites
  // prints 25.0 us.
  std::printf("%d websites: %.1f ms, %.1f us per website; %d requests to the CA; %zu renewed, %lld left alone, "
              "planner %s\n",
              sites, took.count(), took.count() * 1000 / sites, srv.requests.load(), r->Renewed.size(),
              static_cast<long long>(r->Skipped), r->Planner.c_str());
  std::filesystem::remove_all(tmpl);
  return 0;
}
