// LiteSpeed's listeners and server file: the address list, the maps of each
// listener, and both editions' files against golden files
// (testdata/litespeed), the XML form also through xmllint.
#include "web/litespeed_server.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include "sys/render.hpp"
#include "testsupport/testsupport.hpp"
#include "web/golden_testing.hpp"
#include "web/web_testing.hpp"

namespace kelvra::web {
namespace {

using Strings = std::vector<std::string>;

// The blanks around the e-mail are part of the fixture: the administrator's address must come out
// trimmed.
state::NodeState nodeWith(std::vector<state::NodeIP> ips) {
  state::NodeState n;
  n.Hostname = "node1.example.net";
  n.Webserver = "litespeed";
  n.ACMEEmail = "  ops@example.net \n";
  n.IPs = std::move(ips);
  return n;
}

// Without v4 the site names no address of its own, and the cases below expect it on the shared
// address or the wildcard. With v4 set to a dedicated address it is expected there and nowhere
// else.
state::Domain site(std::string name, std::string account, bool ssl, std::string v4 = "") {
  state::Domain d;
  d.Name = std::move(name);
  d.Account = std::move(account);
  d.SSL = ssl;
  d.IPv4 = std::move(v4);
  return d;
}

// Keyed by user name, which must match the Account given to site() for a site's owner to be found
// in the table.
AccountTable accounts(const Strings& users) {
  AccountTable t;
  for (auto& u : users) {
    state::Account a;
    a.Username = u;
    a.State = "active";
    t[u] = a;
  }
  return t;
}

// Keyed by Name, as litespeedListeners expects its websites. Two sites of the same name would
// leave only the later one.
std::map<std::string, state::Domain> table(const std::vector<state::Domain>& sites) {
  std::map<std::string, state::Domain> t;
  for (auto& d : sites) t[d.Name] = d;
  return t;
}

// A listener as one line: "name address [cert] | vhost=domains; ...".
std::string line(const litespeedListener& l) {
  std::string out = l.Name + " " + l.Address;
  // Certificate first, then key. A plain listener prints neither, so a path set on one by mistake
  // would not show up in these comparisons.
  if (l.Secure) out += " " + l.CertFile + " " + l.KeyFile;
  out += " |";
  for (auto& m : l.Maps) out += " " + m.Vhost + "=" + m.Domains + ";";
  return out;
}

// Keeps the order of the listeners, so comparing the result checks their sequence as well as their
// content.
Strings lines(const std::vector<litespeedListener>& ls) {
  Strings out;
  for (auto& l : ls) out.push_back(line(l));
  return out;
}

// The host is copied into the record and not moved, because it is used again for the certificate
// directory.
webapps::webappSite webapp(std::string host, bool ssl) {
  webapps::webappSite w;
  w.Host = host;
  w.SSL = ssl;
  w.CertDir = "/etc/kelvra/ssl/" + host;
  return w;
}

TEST(LiteSpeedServer, JoinHostPort) {
  struct {
    const char* host;
    int port;
    const char* want;
  } cases[] = {
      {"192.0.2.7", 80, "192.0.2.7:80"},
      {"2001:db8::7", 443, "[2001:db8::7]:443"},
      {"ANY", 443, "ANY:443"},
      {"127.0.0.1", 80, "127.0.0.1:80"},
  };
  // The host is printed on failure to tell which row went wrong.
  for (auto& c : cases) EXPECT_EQ(joinHostPort(c.host, c.port), c.want) << c.host;
}

TEST(LiteSpeedServer, AddressesSharedByFamilyThenDedicatedThenLoopback) {
  // With no address at all the list is the wildcard alone, without loopback.
  EXPECT_EQ(litespeedAddresses(nodeWith({})), (std::vector<litespeedAddress>{{"ANY", true, false}}));
  // Addresses of another type count as neither.
  EXPECT_EQ(litespeedAddresses(nodeWith({nodeIP("192.0.2.9", "reserved")})),
            (std::vector<litespeedAddress>{{"ANY", true, false}}));
  // The input mixes families and types on purpose of the check: shared 2001:db8::1 is listed first
  // yet must come third, after both shared IPv4 addresses. Dedicated addresses are not regrouped
  // by family but keep the order they have on the node.
  auto n = nodeWith({nodeIP("2001:db8::1", "shared"), nodeIP("192.0.2.20", "dedicated"), nodeIP("192.0.2.1", "shared"),
                     nodeIP("2001:db8::20", "dedicated"), nodeIP("192.0.2.2", "shared")});
  EXPECT_EQ(litespeedAddresses(n), (std::vector<litespeedAddress>{{"192.0.2.1", false, false},
                                                                  {"192.0.2.2", false, false},
                                                                  {"2001:db8::1", false, false},
                                                                  {"192.0.2.20", false, true},
                                                                  {"2001:db8::20", false, true},
                                                                  {"127.0.0.1", false, false}}));
}

TEST(LiteSpeedServer, SortedDomainsByByteOrder) {
  // Capitals precede small letters in byte order, so B.example (0x42) must come before a.example
  // (0x61). A comparison that ignored case would put a.example first.
  auto t = table({site("b.example", "u", false), site("B.example", "u", false), site("a.example", "u", false)});
  Strings names;
  for (auto& d : sortedDomains(t)) names.push_back(d.Name);
  EXPECT_EQ(names, (Strings{"B.example", "a.example", "b.example"}));
}

TEST(LiteSpeedServer, SiteNamesServingAliasesWildcardThenRedirects) {
  auto d = site("example.com", "alice", false);
  // The redirecting alias is declared first but must be printed last, after the serving alias and
  // the wildcard, so the result cannot simply follow the order of declaration.
  d.Aliases = {{.Name = "old.example.com", .Redirect = true}, {.Name = "www.example.com"}};
  d.Wildcard = true;
  auto t = table({d});
  auto got = litespeedListeners(nodeWith({}), accounts({"alice"}), t, {d}, {}, {});
  // Stops the test here if the count is wrong, so got[0] below is not read from an empty list. One
  // listener is right: the node has no address, giving the wildcard, and the site has no TLS,
  // giving no https.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(line(got[0]),
            "http-0 ANY:80 | example.com=example.com, www.example.com, *.example.com, old.example.com; _default=*;");
}

// One row of the table below: the node's addresses, what it serves, and the expected listeners in
// the form line() prints. The sites are given in any order, since the result is sorted by name.
struct ListenerCase {
  const char* name;
  std::vector<state::NodeIP> ips;
  std::vector<state::Domain> sites;
  std::vector<mailsec::mtaStsSite> mtaSts;
  std::vector<webapps::webappSite> webapps;
  Strings want;
};

TEST(LiteSpeedServer, Listeners) {
  // Certificate and key paths in the order line() prints them. They follow the one layout used for
  // sites and by webapp(): a directory named after the host, holding fullchain.pem and
  // privkey.pem.
  const std::string a = "/etc/kelvra/ssl/a.example/fullchain.pem /etc/kelvra/ssl/a.example/privkey.pem";
  const std::string b = "/etc/kelvra/ssl/b.example/fullchain.pem /etc/kelvra/ssl/b.example/privkey.pem";
  const std::string mail = "/etc/kelvra/ssl/mail.example/fullchain.pem /etc/kelvra/ssl/mail.example/privkey.pem";
  mailsec::mtaStsSite sts;
  sts.Domain = "b.example";
  sts.Host = "mta-sts.b.example";
  // The policy host has TLS while its site b.example has none. Its https map is therefore made,
  // but no certificate is chosen, and the expected result holds only the plain listener.
  sts.SSL = true;
  const std::vector<ListenerCase> cases = {
      {"no address, no TLS: one plain listener, no secure one although _default exists",
       {},
       {site("b.example", "alice", false), site("a.example", "alice", false)},
       {},
       {},
       {"http-0 ANY:80 | a.example=a.example; b.example=b.example; _default=*;"}},
      {"no address, TLS: the first TLS site by name gives the certificate",
       {},
       {site("c.example", "alice", true), site("b.example", "alice", true), site("a.example", "alice", false)},
       {},
       {},
       {"http-0 ANY:80 | a.example=a.example; b.example=b.example; c.example=c.example; _default=*;",
        "https-0 ANY:443 /etc/kelvra/ssl/b.example/fullchain.pem /etc/kelvra/ssl/b.example/privkey.pem | "
        "b.example=b.example; c.example=c.example; _default=*;"}},
      {"only a web-application host has TLS: its certificate",
       {},
       {site("a.example", "alice", false)},
       {},
       {webapp("mail.example", true), webapp("pma.example", false)},
       {"http-0 ANY:80 | a.example=a.example; mail.example=mail.example; pma.example=pma.example; _default=*;",
        "https-0 ANY:443 " + mail + " | mail.example=mail.example; _default=*;"}},
      {"a site's certificate comes before a web-application host's",
       {},
       {site("a.example", "alice", true)},
       {},
       {webapp("mail.example", true)},
       {"http-0 ANY:80 | a.example=a.example; mail.example=mail.example; _default=*;",
        "https-0 ANY:443 " + a + " | a.example=a.example; mail.example=mail.example; _default=*;"}},
      {"shared IPv4 and IPv6: numbered in order, each followed by its secure listener",
       {nodeIP("2001:db8::1", "shared"), nodeIP("192.0.2.1", "shared")},
       {site("a.example", "alice", true)},
       {},
       {},
       {"http-0 192.0.2.1:80 | a.example=a.example; _default=*;",
        "https-0 192.0.2.1:443 " + a + " | a.example=a.example; _default=*;",
        "http-1 [2001:db8::1]:80 | a.example=a.example; _default=*;",
        "https-1 [2001:db8::1]:443 " + a + " | a.example=a.example; _default=*;",
        "http-2 127.0.0.1:80 | _default=*;"}},
      {"dedicated address: only its sites, the owner's map ends in *, no _default nor web applications",
       {nodeIP("192.0.2.1", "shared"), nodeIP("192.0.2.20", "dedicated")},
       {site("b.example", "alice", true, "192.0.2.20"), site("a.example", "alice", false),
        site("c.example", "alice", false, "192.0.2.20")},
       {},
       {webapp("mail.example", false)},
       {"http-0 192.0.2.1:80 | a.example=a.example; mail.example=mail.example; _default=*;",
        "http-1 192.0.2.20:80 | b.example=b.example, *; c.example=c.example;",
        "https-1 192.0.2.20:443 " + b + " | b.example=b.example, *;",
        "http-2 127.0.0.1:80 | mail.example=mail.example; _default=*;"}},
      {"an MTA-STS host follows its site and gives no certificate",
       {},
       {site("b.example", "alice", false)},
       {sts},
       {},
       {"http-0 ANY:80 | b.example=b.example; mta-sts.b.example=mta-sts.b.example; _default=*;"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, mailsec::mtaStsSite> sts;
    // Keyed by mail domain and not by policy host, because litespeedListeners looks the entry up
    // by the site's name.
    for (auto& m : c.mtaSts) sts[m.Domain] = m;
    // The same sites go in twice: as the table that is served and as the full list the bindings
    // are computed from. The account alice owns every site in the cases.
    EXPECT_EQ(lines(litespeedListeners(nodeWith(c.ips), accounts({"alice"}), table(c.sites), c.sites, sts,
                                       c.webapps)),
              c.want);
  }
}

TEST(LiteSpeedServer, AdminEmailFallsBackToRootAtHostnameAndQUICDefaultsOn) {
  auto n = nodeWith({});
  EXPECT_EQ(litespeedServerData(n, {}, {}).AdminEmail, "ops@example.net");
  // Blanks alone count as no address, so the mailbox falls back to root at the hostname.
  n.ACMEEmail = " \t";
  auto v = litespeedServerData(n, {}, {});
  EXPECT_EQ(v.AdminEmail, "root@node1.example.net");
  // Nothing has set QUIC yet, so this checks the default; the lines below check that an explicit
  // false is respected.
  EXPECT_TRUE(v.QUIC);
  n.LiteSpeed.QUIC = false;
  EXPECT_FALSE(litespeedServerData(n, {}, {}).QUIC);
}

// A node on one shared and one dedicated address, a TLS site with aliases,
// a plain site, a web-application host and the default host.
litespeedServerValues goldenData(bool enterprise) {
  auto n = nodeWith({nodeIP("192.0.2.1", "shared"), nodeIP("192.0.2.20", "dedicated")});
  // Cleared so that the rendered files show the root@ fallback and not the fixture's address.
  n.ACMEEmail = "";
  n.LiteSpeed.Edition = enterprise ? "lsws" : "ols";
  n.LiteSpeed.LSCache = true;
  n.LiteSpeed.QUIC = false;
  // Bound to the dedicated address, while blog.example below names none and goes to the shared
  // one. Only shop.example and mail.example have TLS, so the shared address gets its certificate
  // from mail.example and the dedicated one from shop.example. Loopback gets its secure listener
  // through mail.example as well.
  auto shop = site("shop.example", "alice", true, "192.0.2.20");
  shop.Aliases = {{.Name = "www.shop.example"}};
  auto blog = site("blog.example", "bob", false);
  blog.Wildcard = true;
  std::vector<state::Domain> sites = {shop, blog};
  auto listeners = litespeedListeners(n, accounts({"alice", "bob"}), table(sites), sites, {},
                                      {webapp("mail.example", true)});
  const std::string ext = enterprise ? ".xml" : ".conf";
  // Written out by hand and passed through unchanged, so the files list the virtual hosts in
  // exactly this order. Only _default has SetUIDMode 0; the others use 2.
  std::vector<litespeedVhost> vhosts = {
      {"blog.example", "/home/bob/", "/etc/kelvra/rendered/litespeed/blog.example" + ext, 2},
      {"shop.example", "/home/alice/", "/etc/kelvra/rendered/litespeed/shop.example" + ext, 2},
      {"mail.example", "/var/lib/kelvra/webapps/", "/etc/kelvra/rendered/litespeed/kelvra-webapps" + ext, 2},
      {"_default", "/var/lib/kelvra/default/", "/etc/kelvra/rendered/litespeed/_default" + ext, 0},
  };
  auto v = litespeedServerData(n, std::move(vhosts), std::move(listeners));
  // Replaces what litespeedServerData took from the firewall code, so the golden files depend on
  // these fixed values and not on how that code renders a node. The firewall is on only in the
  // Enterprise data.
  v.WAF = {enterprise, "/etc/kelvra/waf/litespeed.conf", "/var/log/kelvra/waf/audit.log", "deny,log,status:403"};
  return v;
}

TEST(LiteSpeedServer, ServerFilesOfBothEditions) {
  for (bool enterprise : {false, true}) {
    // This node only picks the template. goldenData builds its own, so both must be given the same
    // edition or the data would be rendered into the other form.
    auto n = nodeWith({});
    n.LiteSpeed.Edition = enterprise ? "lsws" : "ols";
    const std::string_view tmpl = litespeedServerTemplate(n);
    auto text = sys::RenderTemplate(tmpl, goldenData(enterprise));
    // Must stop the test on failure, because the text is dereferenced right after.
    ASSERT_TRUE(text) << text.error().Message();
    compareGolden("litespeed", enterprise ? "httpd_config.xml" : "httpd_config.conf", *text);
  }
}

TEST(LiteSpeedServer, XMLFormParsesAndEscapesItsValues) {
  auto v = goldenData(true);
  // Holds an ampersand, angle brackets and double quotes, which would break the XML if they were
  // written as they are.
  v.Hostname = "odd & <host> \"name\"";
  // Index 0 exists because the fixture's node has addresses, and each address yields a plain
  // listener. The escaping of this map is not compared as text; it is covered by the parse below.
  v.Listeners[0].Maps.push_back({"x&y", "a<b>, \"c\""});
  auto text = sys::RenderTemplate(kLiteSpeedXMLTemplate, v);
  ASSERT_TRUE(text) << text.error().Message();
  // The exact escapes matter here: the quotes come out as the numeric form &#34;, not as &quot;.
  EXPECT_NE(text->find("<serverName>odd &amp; &lt;host&gt; &#34;name&#34;</serverName>"), std::string::npos);
  testing::TempDir dir;
  const std::string file = dir.path() + "/httpd_config.xml";
  testing::WriteFile(file, *text);
  // Leaves only the parsing out where the tool is absent; the escaping check above has already run
  // by then.
  if (access("/usr/bin/xmllint", X_OK) != 0) GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
  EXPECT_EQ(std::system(("xmllint --noout " + file).c_str()), 0);
  // The stored golden file is parsed too, so a badly formed one cannot pass merely because the
  // renderer produces the same text.
  EXPECT_EQ(std::system(("xmllint --noout " + goldenPath("litespeed", "httpd_config.xml")).c_str()), 0);
}

}  // namespace
}  // namespace kelvra::web
