// The hosts of the shared web applications in a temporary root: which
// domains get a webmail.<domain> host and with which client, whether a
// certificate covers it (wildcards and an expired one included), the node's
// own name, and the shared pool's listen values.
#include <gtest/gtest.h>

#include <ctime>

#include "base/paths.hpp"
#include "ca/openssl.hpp"
#include "testsupport/testsupport.hpp"
#include "web/webapps_hosts.hpp"
#include "webapps/converge.hpp"
#include "webapps/served.hpp"

namespace kelvra::web {
namespace {

// A self-signed certificate for `names` in /etc/kelvra/ssl/<dir>/fullchain.pem.
void certificate(const std::string& dir, std::vector<std::string> names, bool expired = false) {
  auto key = ca::PrivateKey::GenerateP256();
  ASSERT_TRUE(key);
  const int64_t now = std::time(nullptr);
  ca::CertTemplate t{.serial = "\x01", .subject = {.common_name = names.front(), .dns = names}};
  t.not_before = expired ? now - 10 * 86400 : now - 60;
  t.not_after = expired ? now - 86400 : now + 86400;
  auto cert = ca::Certificate::Sign(t, *key, nullptr, *key);
  ASSERT_TRUE(cert) << cert.error().Message();
  testing::WriteFile(paths::At("/etc/kelvra/ssl/" + dir + "/fullchain.pem"), cert->PEM());
}

state::Domain domain(std::string name, std::string account, std::string mail = "local", bool ssl = true) {
  state::Domain d;
  d.Name = std::move(name);
  d.Account = std::move(account);
  d.Mail = std::move(mail);
  d.SSL = ssl;
  return d;
}

class WebappsHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    webapps::poolListen() = {poolNginxListen, poolApacheAddr};
    node_.Hostname = "host.a.example";
    node_.Webserver = "nginx";
    node_.Webapps.Webmail = "roundcube";
    node_.Webapps.PHPMyAdmin = true;
    node_.IPs = {{.Address = "192.0.2.1", .Type = "shared"}, {.Address = "192.0.2.9", .Type = "dedicated"},
                 {.Address = "2001:db8::1", .Type = "shared"}};
    accounts_["ann"].Username = "ann";
  }
  std::vector<std::string> hosts(const std::vector<state::Domain>& domains) {
    std::vector<std::string> out;
    for (const webapps::webappSite& s : webapps::webappsSites(node_, domains, accounts_))
      out.push_back(s.Host + "|" + s.Webmail + "|" + (s.SSL ? "tls" : "plain"));
    return out;
  }
  testing::ScopedRoot root_;
  state::NodeState node_;
  AccountTable accounts_;
};

TEST_F(WebappsHosts, WhichDomainsGetAHostAndWhetherTLSCoversIt) {
  certificate("b.example", {"b.example", "webmail.b.example"});
  certificate("c.example", {"*.c.example"});
  certificate("d.example", {"webmail.d.example"}, true);
  certificate("e.example", {"e.example", "www.e.example"});
  std::vector<state::Domain> domains = {
      domain("b.example", "ann"),                          // named by its certificate
      domain("c.example", "ann"),                          // under a wildcard
      domain("d.example", "ann"),                          // expired, still names the host
      domain("e.example", "ann"),                          // a certificate without the host
      domain("f.example", "ann", "local", false),          // no TLS asked
      domain("g.example", "ann", "remote"),                // mail elsewhere
      domain("h.example", "gone"),                         // no account
      domain("i.example", "ann"), domain("j.example", "ann"), domain("k.example", "ann"),
  };
  domains[7].Webmail.Provider = "snappymail";
  domains[8].Webmail = {.Provider = "external", .URL = "https://mail.example.net/"};
  domains[9].Webmail.Provider = "off";
  EXPECT_EQ(hosts(domains),
            (std::vector<std::string>{"webmail.b.example|roundcube|tls", "webmail.c.example|roundcube|tls",
                                      "webmail.d.example|roundcube|tls", "webmail.e.example|roundcube|plain",
                                      "webmail.f.example|roundcube|plain", "webmail.i.example|snappymail|plain",
                                      "webmail.j.example||plain", "webmail.k.example||plain"}));

  // phpMyAdmin alone: every local mail domain, none with a webmail.
  node_.Webapps.Webmail.clear();
  EXPECT_EQ(hosts({domain("f.example", "ann", "local", false), domain("i.example", "ann")}),
            (std::vector<std::string>{"webmail.f.example||plain", "webmail.i.example||plain"}));
  node_.Webapps.PHPMyAdmin = false;
  EXPECT_TRUE(hosts({domain("f.example", "ann")}).empty());
}

TEST_F(WebappsHosts, TheNodesOwnNameAndTheListenValues) {
  std::vector<state::Domain> domains = {domain("b.example", "ann", "local", false)};
  EXPECT_EQ(hosts(domains), (std::vector<std::string>{"webmail.b.example|roundcube|plain"}));
  // Its fullchain.pem is enough, whatever it names; it sorts by byte order.
  certificate("host.a.example", {"other.example"});
  EXPECT_EQ(hosts(domains),
            (std::vector<std::string>{"host.a.example|roundcube|tls", "webmail.b.example|roundcube|plain"}));
  // A website named like the node keeps its webmail host, the bare name goes.
  domains.push_back(domain("host.a.example", "ann", "local", false));
  EXPECT_EQ(hosts(domains), (std::vector<std::string>{"webmail.b.example|roundcube|plain",
                                                      "webmail.host.a.example|roundcube|plain"}));

  node_.Hostname = "uncertified.example";
  auto sites = webapps::webappsSites(node_, {domains[0]}, accounts_);
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0].Listen, (std::vector<std::string>{"192.0.2.1:80", "[2001:db8::1]:80"}));
  EXPECT_EQ(sites[0].ListenSSL, (std::vector<std::string>{"192.0.2.1:443 ssl", "[2001:db8::1]:443 ssl"}));
  EXPECT_EQ(sites[0].Addr80, "192.0.2.1:80 [2001:db8::1]:80");
  EXPECT_EQ(sites[0].CertDir, "/etc/kelvra/ssl/b.example");
  EXPECT_EQ(sites[0].WebmailRoot, webapps::webmailDocroot("roundcube"));
  node_.IPs.clear();
  sites = webapps::webappsSites(node_, {domains[0]}, accounts_);
  EXPECT_EQ(sites[0].Listen, (std::vector<std::string>{"80", "[::]:80"}));
  EXPECT_EQ(sites[0].ListenSSL, (std::vector<std::string>{"443 ssl", "[::]:443 ssl"}));
  EXPECT_EQ(sites[0].Addr80, "*:80");
  EXPECT_EQ(sites[0].Addr443, "*:443");
}

}  // namespace
}  // namespace kelvra::web
