// LiteSpeed's site, MTA-STS, catch-all and web-application virtual hosts in
// both editions (golden files under testdata/litespeed, the XML forms also
// through xmllint), the whole pass on a scratch root (files, pruning, the ini
// directory, nothing rewritten on a second pass), and the configuration test
// against stand-ins for lshttpd.
#include "web/litespeed_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/ascii.hpp"
#include "base/paths.hpp"
#include "sys/process.hpp"
#include "sys/render.hpp"
#include "testsupport/testsupport.hpp"
#include "web/golden_testing.hpp"
#include "web/litespeed_cage.hpp"
#include "web/protected.hpp"

namespace kelvra::web {
namespace {

using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// siteData names this path in its build record, and LiteSpeedPass puts a stub file there under the
// scratch root. Both belong to the "84" that lsSite sets.
constexpr const char* kLSPHP84 = "/opt/kelvra/lsphp/84/bin/lsphp";

state::NodeState lsNode(std::string edition) {
  state::NodeState n;
  n.Hostname = "node1.example.net";
  n.Webserver = "litespeed";
  n.Roles = {"web"};
  n.LiteSpeed.Edition = std::move(edition);
  n.IPs = {{.Address = "192.0.2.10", .Type = "shared"}};
  return n;
}

// A bare site without certificate, aliases, protected folders or mail; each test adds just what it
// is about.
state::Domain lsSite(std::string name, std::string account = "alice") {
  state::Domain d;
  d.Name = std::move(name);
  d.Account = std::move(account);
  d.PHP = "84";
  return d;
}

// The limits 6 and 64 differ from the defaults 1 and 10 of litespeedVhostValues, so a value
// carried over from the account can be told from one left at its default.
state::Account lsAccount(std::string user, std::string state = "active") {
  state::Account a;
  a.Username = std::move(user);
  a.State = std::move(state);
  a.Limits.PHPWorkers = 6;
  a.Limits.TasksMax = 64;
  return a;
}

// xmllint's verdict on a text ("" when it parses).
std::string xmlProblems(const std::string& text) {
  // Standard error is merged into the output because xmllint reports its problems there. The
  // error's own message is appended, so a run that fails without printing anything still returns a
  // text that is not empty.
  sys::Completed r = sys::Execute({.program = "xmllint", .args = {"--noout", "-"}, .input = text,
                                   .out = sys::Stream::Capture, .err = sys::Stream::Merge});
  return r.err ? r.out + r.err.Message() : "";
}

std::string xpath(const std::string& text, const std::string& expr) {
  // Here standard error is kept apart, so that a diagnostic cannot mix with the value. Trimming
  // the result drops the newline xmllint adds, and with it any blanks at the ends of the value
  // itself.
  sys::Completed r = sys::Execute({.program = "xmllint", .args = {"--xpath", expr, "-"}, .input = text,
                                   .out = sys::Stream::Capture, .err = sys::Stream::Capture});
  EXPECT_FALSE(r.err) << r.errout;
  return std::string(base::ascii::TrimSpace(r.out));
}

// siteCases fills this by position, so a new field belongs at the end, with a default. The state
// is that of the owning account, not of the site; siteData hands it to lsAccount.
struct siteCase {
  std::string name;  // golden file stem
  state::Domain site;
  std::string state = "active";
  bool caged = false;
  std::string socket;
  // Left empty, it leaves node.WAF.Mode as lsNode made it.
  std::string wafMode;  // the node's firewall mode
};

// The order counts: OddFolderNamesStayOneValue takes entry 3, "protected-odd", by its index. New
// cases go after it, and each name also needs a golden file for both editions.
std::vector<siteCase> siteCases() {
  std::vector<siteCase> out;
  state::Domain shop = lsSite("shop.example");
  shop.SSL = true;
  // One alias is served as it is and two redirect, so the redirect has more than one name to
  // match.
  shop.Aliases = {{.Name = "www.shop.example"}, {.Name = "old.example", .Redirect = true},
                  {.Name = "shop.example.org", .Redirect = true}};
  // The root folder stands beside an ordinary one because the template data holds it apart, as
  // ProtectedRoot. The second entry names no users.
  shop.ProtectedFolders = {{.Path = "/admin", .Realm = "Admin area", .Users = {"amy"}}, {.Path = "/", .Realm = "Members"}};
  out.push_back({"site", shop});
  out.push_back({"suspended", shop, "suspended"});
  out.push_back({"caged", shop, "active", true, "/run/kelvra/lsphp/alice-84.sock"});
  // Folder names and a realm that would end a value or a context if written bare.
  state::Domain odd = lsSite("odd.example");
  // The blank would split a plain-form context into two words, and the ampersand, angle brackets
  // and quotes have a meaning in XML. The second folder leaves its realm unset.
  odd.ProtectedFolders = {{.Path = "/members only", .Realm = "Tom & Jerry <club> 'x'"},
                          {.Path = "/a&b<c>\"d\""}};
  out.push_back({"protected-odd", odd});
  state::Domain wp = lsSite("wp.example");
  out.push_back({"waf", wp, "active", false, "", "block"});
  state::Domain off = lsSite("off.example");
  // The site's own "off" meets a node in "block" mode, whereas wp.example above sets nothing and
  // takes the node's mode.
  off.WAF.Mode = "off";
  out.push_back({"waf-off", off, "active", false, "", "block"});
  return out;
}

// Goes from a case to template data without a pass: a table of one account and a list of one site
// feed the bindings, siteVhostOf works out the edition-neutral vhost, and litespeedSiteData turns
// that into LiteSpeed's values. The account is named after the site's Account, so a lookup by that
// name finds it.
litespeedVhostValues siteData(const siteCase& c, const state::NodeState& node) {
  const state::Account account = lsAccount(c.site.Account, c.state);
  AccountTable table = {{account.Username, account}};
  std::vector<state::Domain> sites = {c.site};
  Bindings bindings(node, table, sites);
  // Hooks() is shared state that outlives this call. The real protectedRenderFor is put in just
  // for siteVhostOf, and the former value goes back afterwards so that later tests find what they
  // had.
  auto saved = Hooks().protectedRenderFor;
  Hooks().protectedRenderFor = protectedRenderFor;
  const siteVhost v = siteVhostOf(node, c.site, account, table, bindings);
  Hooks().protectedRenderFor = saved;
  // The build is written out by hand, so these cases do not depend on which PHP versions are
  // installed.
  const state::PHPVersion build{"8.4", "lsphp", kLSPHP84, "kelvra-lsphp84", ""};
  return litespeedSiteData(node, c.site, account, v, build, c.caged, c.socket);
}

// An empty `webmail` describes a host that serves phpMyAdmin without webmail. The certificate
// directory remains that of shop.example whatever the host is called.
webapps::webappSite webappHost(std::string host, std::string webmail) {
  webapps::webappSite s;
  s.Domain = "shop.example";
  s.Host = std::move(host);
  s.Webmail = webmail;
  // With "roundcube" this gives /srv/kelvra/webapps/roundcube; with no webmail the root must stay
  // empty too, rather than name the parent directory.
  s.WebmailRoot = webmail.empty() ? "" : "/srv/kelvra/webapps/" + webmail;
  s.SSL = true;
  s.CertDir = "/etc/kelvra/ssl/shop.example";
  return s;
}

class LiteSpeedConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda holds a pointer to the fixture, which is sound because ctx is a member of the
    // same object. Warnings are collected in the order given, with their line breaks.
    ctx.Warn = [this](const std::string& l) { warnings.push_back(l); };
  }
  // Renders the edition's template of a vhost, checks it against its golden
  // file and, for the XML form, that it parses.
  std::string golden(const std::string& stem, bool xml, std::string_view tmpl, base::Ref data) {
    // The streamed message is evaluated only when the expectation fails, so error() is not asked
    // of a successful result. An expectation does not end the function, hence the separate return
    // below.
    auto text = sys::RenderTemplate(tmpl, data);
    EXPECT_TRUE(text) << stem << ": " << text.error().Message();
    if (!text) return "";
    // The stem "caged" becomes vhost-caged.conf or vhost-caged.xml, so the two editions never
    // share a golden file.
    const std::string file = "vhost-" + stem + (xml ? ".xml" : ".conf");
    compareGolden("litespeed", file, *text);
    if (xml) { EXPECT_EQ(xmlProblems(*text), "") << file; }
    return *text;
  }

  // Declared first, so it is in place before the other members are built and is taken down after
  // them. Paths passed through paths::At then land under the scratch root.
  testing::ScopedRoot root;
  opreg::Ctx ctx;
  // Grows over all passes of one test; a test that compares the whole list after a second pass has
  // to clear it first.
  Strings warnings;
};

TEST_F(LiteSpeedConfig, SiteFilesOfBothEditions) {
  for (bool xml : {false, true}) {
    for (const siteCase& c : siteCases()) {
      state::NodeState node = lsNode(xml ? "lsws" : "ols");
      // The cache is switched on for every site case, so the golden files show the templates with
      // LSCache set on the node.
      node.LiteSpeed.LSCache = true;
      if (!c.wafMode.empty()) node.WAF.Mode = c.wafMode;
      golden(c.name, xml, xml ? kLiteSpeedVhostXML : kLiteSpeedVhostConf, base::RefOf(siteData(c, node)));
    }
    std::string_view tmpl = xml ? kLiteSpeedVhostXML : kLiteSpeedVhostConf;
    // The policy host has a name of its own but uses the certificate directory of the domain it
    // speaks for.
    mailsec::mtaStsSite host{.Domain = "shop.example", .Host = "mta-sts.shop.example",
                             .Root = "/var/lib/kelvra/mta-sts/shop.example", .CertDir = "/etc/kelvra/ssl/shop.example",
                             .SSL = true};
    golden("mta-sts", xml, tmpl, base::RefOf(litespeedMTASTSData(host)));
    golden("default", xml, tmpl, base::RefOf(litespeedDefaultData()));
  }
}

TEST_F(LiteSpeedConfig, WebApplicationFilesOfBothEditions) {
  for (bool xml : {false, true}) {
    state::NodeState node = lsNode(xml ? "lsws" : "ols");
    node.WAF.Mode = "block";
    node.Webapps.Webmail = "roundcube";
    node.Webapps.PHPMyAdmin = true;
    std::string_view tmpl = xml ? kLiteSpeedWebappsXML : kLiteSpeedWebappsConf;
    // This is the path as the server will read it, not passed through paths::At. A scratch path in
    // the text would make the golden files differ from run to run.
    const std::string ini = "/etc/kelvra/rendered/litespeed-phpini/_webapps";
    golden("webapps-webmail", xml, tmpl,
           base::RefOf(webapps::webappsLiteSpeedData(node, ini, webappHost("webmail.shop.example", "roundcube"))));
    std::string text = golden("webapps-pma", xml, tmpl,
                              base::RefOf(webapps::webappsLiteSpeedData(node, ini, webappHost("node1.example.net", ""))));
    // Without webmail only the two applications and the challenges answer;
    // phpMyAdmin's setup is never served.
    EXPECT_NE(text.find("!^/(kelvra|phpmyadmin)/"), std::string::npos);
    // The setup path has to appear in the text because a rule must name it in order to refuse it.
    EXPECT_NE(text.find("/phpmyadmin/setup/"), std::string::npos);
  }
}

TEST_F(LiteSpeedConfig, OddFolderNamesStayOneValue) {
  state::NodeState node = lsNode("lsws");
  // Entry 3 of siteCases is "protected-odd". The XML form is used because it carries the folder as
  // stored, leaving the protection to escaping.
  const std::string text = *sys::RenderTemplate(kLiteSpeedVhostXML, siteData(siteCases()[3], node));
  // XPath counts from 1, so the two folders are the third and fourth contexts of the list. A
  // context added ahead of them in the template shifts both numbers. string() returns the text
  // with its entities resolved, which is why the raw names are expected.
  EXPECT_EQ(xpath(text, "string(//contextList/context[3]/uri)"), "/members only/");
  EXPECT_EQ(xpath(text, "string(//contextList/context[3]/authName)"), "Tom & Jerry <club> 'x'");
  EXPECT_EQ(xpath(text, "string(//contextList/context[4]/uri)"), "/a&b<c>\"d\"/");

  // One byte outside the plain set turns the whole URI into an expression, and then its other
  // characters need quoting too. The dot stays bare in "/a-b_c.d~e@f+g/" but becomes "\." in "/a.b
  // c/", where the blank forces the expression form; a bare dot there would match any character.
  // The tab, byte 9, becomes \x09.
  struct {
    std::string uri, want;
  } cases[] = {
      {"/", "/"},
      {"/a-b_c.d~e@f+g/", "/a-b_c.d~e@f+g/"},
      {"/members only/", "exp:^\\/members\\x20only\\/"},
      {"/a.b c/", "exp:^\\/a\\.b\\x20c\\/"},
      {"/x;{}$#y/", "exp:^\\/x\\;\\{\\}\\$\\#y\\/"},
      {"/tab\there/", "exp:^\\/tab\\x09here\\/"},
  };
  for (const auto& c : cases) EXPECT_EQ(litespeedContextURI(c.uri), c.want) << c.uri;
}

TEST_F(LiteSpeedConfig, HostAlternation) {
  EXPECT_EQ(hostAlternation({}), "");
  // Quoting keeps a dot from matching any character: without it "old.example" would also match
  // "oldxexample". The dash is quoted as well, though it has no special meaning outside brackets.
  EXPECT_EQ(hostAlternation({"old.example", "a-b.example.org"}), "old\\.example|a\\-b\\.example\\.org");
}

// The whole pass on a scratch root.
class LiteSpeedPass : public LiteSpeedConfig {
 protected:
  void SetUp() override {
    // The override hides the base version, so it must be called by hand; without it ctx.Warn would
    // not collect anything.
    LiteSpeedConfig::SetUp();
    testing::WriteFile(paths::At(kLSPHP84), "#!/bin/sh\n");
    // alice is active and bob suspended. carol, who owns orphan.example below, is left out on
    // purpose: a site without an account is skipped and does not fail the pass.
    accounts = {{"alice", lsAccount("alice")}, {"bob", lsAccount("bob", "suspended")}};
    state::Domain a = lsSite("a.example");
    a.PHPOverrides = {{"memory_limit", "256M"}};
    a.PHPExtensions = {"Imagick", "redis"};
    state::Domain b = lsSite("b.example", "bob");
    // The same override as a.example, so its absence from bob's ini can be laid to the suspension
    // alone. "Imagick" above is capitalised to show that the extension line comes out in lower
    // case.
    b.PHPOverrides = {{"memory_limit", "256M"}};
    sites = {a, b, lsSite("orphan.example", "carol")};
  }
  std::string rendered(const std::string& name) { return paths::At("/etc/kelvra/rendered/litespeed/" + name); }
  std::string ini(const std::string& dir) { return paths::At("/etc/kelvra/rendered/litespeed-phpini/" + dir); }
  Strings listing(const std::string& dir) {
    Strings out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // A directory iterator promises no order, so the names are sorted for comparison with a fixed
    // list. Byte order applies: "README" comes before "_pools", and "_pools" before "a.example".
    std::sort(out.begin(), out.end());
    return out;
  }

  AccountTable accounts;
  // Tests change this list between passes and hand it over twice, as all the records and as the
  // servable domains.
  std::vector<state::Domain> sites;
};

TEST_F(LiteSpeedPass, RendersPrunesAndThenWritesNothing) {
  const state::NodeState node = lsNode("ols");
  // A note is judged by its name without ".txt": this one stays because a.example.conf is
  // rendered, while gone.example.conf.txt goes with its site.
  testing::WriteFile(rendered("a.example.conf.txt"), "a note kept beside its file\n");
  testing::WriteFile(rendered("gone.example.conf"), "old\n");
  testing::WriteFile(rendered("gone.example.conf.txt"), "old\n");
  testing::WriteFile(ini("gone.example/kelvra.ini"), "old\n");
  // No site is called _pools; the directory survives because litespeedPass puts that name in
  // iniKeep from the start.
  testing::WriteFile(ini("_pools/alice-84/kelvra.ini"), "pool\n");
  testing::WriteFile(ini("README"), "a plain file stays\n");

  // A null plan means no caging, so the pass writes an ini file for each site itself.
  sys::ChangeResult r = reconcileLiteSpeed(ctx, node, sites, sites, accounts, nullptr);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(listing(paths::At("/etc/kelvra/rendered/litespeed")),
            (Strings{"_default.conf", "a.example.conf", "a.example.conf.txt", "b.example.conf"}));
  EXPECT_EQ(listing(paths::At("/etc/kelvra/rendered/litespeed-phpini")),
            (Strings{"README", "_pools", "a.example", "b.example"}));
  EXPECT_EQ(testing::ReadFile(ini("a.example/kelvra.ini")),
            "; Kelvra — generated by kelvctl.\nerror_log=/home/alice/logs/php-84.error.log\nlog_errors=On\n"
            "mail.add_x_header=On\nmemory_limit=256M\nextension=imagick.so\nextension=redis.so\n");
  // A suspended site's ini holds only the base lines.
  EXPECT_EQ(testing::ReadFile(ini("b.example/kelvra.ini")),
            "; Kelvra — generated by kelvctl.\nerror_log=/home/bob/logs/php-84.error.log\nlog_errors=On\n"
            "mail.add_x_header=On\n");
  const std::string server = testing::ReadFile(paths::At("/usr/local/lsws/conf/httpd_config.conf"));
  const size_t a = server.find("virtualHost a.example"), b = server.find("virtualHost b.example"),
               d = server.find("virtualHost _default");
  EXPECT_TRUE(a < b && b < d) << server;
  EXPECT_EQ(server.find("orphan.example"), std::string::npos);

  // Nothing changed: nothing is written, not even touched.
  struct stat before {};
  ASSERT_EQ(::stat(rendered("a.example.conf").c_str(), &before), 0);
  r = reconcileLiteSpeed(ctx, node, sites, sites, accounts, nullptr);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_FALSE(r.changed);
  struct stat after {};
  ASSERT_EQ(::stat(rendered("a.example.conf").c_str(), &after), 0);
  // A file replaced by a new one with equal contents would have another inode, so this catches a
  // rewrite that comparing the text would miss.
  EXPECT_EQ(before.st_ino, after.st_ino);

  // The site goes: its file and its note go with it.
  sites.erase(sites.begin());
  // a.example was first in the list. Its ini directory disappears as well, since a pass keeps just
  // the names it has rendered itself.
  r = reconcileLiteSpeed(ctx, node, sites, sites, accounts, nullptr);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(listing(paths::At("/etc/kelvra/rendered/litespeed")), (Strings{"_default.conf", "b.example.conf"}));
  EXPECT_FALSE(fs::exists(ini("a.example")));

  // Leaving the provider empties the render directory.
  r = pruneLiteSpeedRenderDir({});
  EXPECT_TRUE(r.changed);
  EXPECT_TRUE(listing(paths::At("/etc/kelvra/rendered/litespeed")).empty());
}

// A failure ends the pass at once: what was written stays, nothing is
// pruned, and the server file is not written.
TEST_F(LiteSpeedPass, AFailureEndsThePassBeforeAnyPruning) {
  testing::WriteFile(rendered("gone.example.conf"), "old\n");
  // b.example comes second, so a.example is already written when the pass tries to use this name
  // as a directory and fails.
  testing::WriteFile(ini("b.example"), "a file where the site's ini directory belongs\n");
  sys::ChangeResult r = reconcileLiteSpeed(ctx, lsNode("ols"), sites, sites, accounts, nullptr);
  ASSERT_TRUE(r.err);
  // An error and `changed` can be set together, so a caller must not take a failed pass to mean
  // that the files are as before.
  EXPECT_TRUE(r.changed);  // a.example was written before
  EXPECT_TRUE(fs::exists(rendered("a.example.conf")));
  EXPECT_TRUE(fs::exists(rendered("gone.example.conf")));
  EXPECT_FALSE(fs::exists(paths::At("/usr/local/lsws/conf/httpd_config.conf")));
}

TEST_F(LiteSpeedPass, AnAddressTheNodeLacksIsWarnedAbout) {
  // The node has only 192.0.2.10. A foreign address is no error: the pass succeeds and the site is
  // served from the shared pool.
  sites[0].IPv4 = "203.0.113.9";
  sys::ChangeResult r = reconcileLiteSpeed(ctx, lsNode("ols"), sites, sites, accounts, nullptr);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(warnings,
            Strings{"[kelvra] warning: a.example is assigned to 203.0.113.9, which is not one of this node's addresses.\n"
                    "         The site falls back to the shared pool. Fix with: kelvctl ip assign a.example --ip "
                    "<address>\n"});
}

TEST_F(LiteSpeedPass, OnlyTheExactEnterpriseNameGivesXML) {
  struct {
    std::string edition, file, server;
  } cases[] = {
      {"lsws", "a.example.xml", "/usr/local/lsws/conf/httpd_config.xml"},
      {"LSWS", "a.example.conf", "/usr/local/lsws/conf/httpd_config.conf"},
      {"", "a.example.conf", "/usr/local/lsws/conf/httpd_config.conf"},
  };
  // The runs share one scratch root, so each starts from what the one before left. The comparison
  // is case-sensitive: "LSWS" is treated like an empty edition and gives the plain form.
  for (const auto& c : cases) {
    sys::ChangeResult r = reconcileLiteSpeed(ctx, lsNode(c.edition), sites, sites, accounts, nullptr);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_TRUE(fs::exists(rendered(c.file))) << c.edition;
    EXPECT_TRUE(fs::exists(paths::At(c.server))) << c.edition;
    if (c.edition == "lsws") {
      EXPECT_EQ(xmlProblems(testing::ReadFile(rendered(c.file))), "");
      EXPECT_EQ(xmlProblems(testing::ReadFile(paths::At(c.server))), "");
    }
  }
}

TEST_F(LiteSpeedPass, CagedSitesTakeThePlansSocket) {
  lsphpPlan plan;
  // The plan knows a socket for a.example alone. c.example, added next, is an active site the plan
  // has no socket for, and bob's suspended b.example needs none.
  plan.socketFor["a.example"] = "/run/kelvra/lsphp/alice.a.example-84.sock";
  sites.push_back(lsSite("c.example"));
  testing::WriteFile(ini("c.example/kelvra.ini"), "kept while the site is rendered\n");
  sys::ChangeResult r = reconcileLiteSpeed(ctx, lsNode("ols"), sites, sites, accounts, &plan);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_NE(testing::ReadFile(rendered("a.example.conf")).find("uds://run/kelvra/lsphp/alice.a.example-84.sock"),
            std::string::npos);
  // Without a socket in the plan the site still gets the address that lsphpSocketPath derives from
  // version and account. It answers 503 until something listens there, and the pass goes on with a
  // warning.
  EXPECT_NE(testing::ReadFile(rendered("c.example.conf")).find("uds:/" + lsphpSocketPath("84", "alice")),
            std::string::npos);
  EXPECT_EQ(warnings, Strings{"[kelvra] warning: c.example has no PHP service yet; it answers 503 until it does\n"});
  EXPECT_FALSE(fs::exists(ini("a.example/kelvra.ini")));  // caged: no ini written
  // A caged pass does not write this file but still keeps the site's name, so the pruning spares
  // what is already there.
  EXPECT_EQ(testing::ReadFile(ini("c.example/kelvra.ini")), "kept while the site is rendered\n");
}

TEST_F(LiteSpeedPass, WebApplicationHosts) {
  state::NodeState node = lsNode("ols");
  node.Webapps.PHPMyAdmin = true;
  node.DefaultPHP = "84";
  // Local mail is what gives a domain its webmail host. For a.example that host is
  // webmail.a.example, which the next lines turn into a website with local mail of its own, and so
  // with a host one level deeper.
  sites[0].Mail = "local";
  state::Domain webmailSite = lsSite("webmail.a.example");
  webmailSite.Mail = "local";
  sites.push_back(webmailSite);
  sys::ChangeResult r = reconcileLiteSpeed(ctx, node, sites, sites, accounts, nullptr);
  ASSERT_FALSE(r.err) << r.err.Message();
  // webmail.a.example is a website: its own file stays, the applications
  // are served on webmail.webmail.a.example only.
  EXPECT_EQ(testing::ReadFile(rendered("webmail.a.example.conf")).find("lsphp-kelvra-webapps"), std::string::npos);
  EXPECT_NE(testing::ReadFile(rendered("webmail.webmail.a.example.conf")).find("lsphp-kelvra-webapps"),
            std::string::npos);
  EXPECT_EQ(warnings, Strings{"[kelvra] warning: webmail.a.example is a website on this node, so the webapps are not "
                              "served on it.\n"});
  const std::string appsIni = testing::ReadFile(ini("_webapps/kelvra.ini"));
  // rfind with position 0 tests a prefix: further settings may follow these lines without failing
  // the test.
  EXPECT_EQ(appsIni.rfind("; Kelvra — generated by kelvctl.\nerror_log=/var/log/kelvra/webapps/php.error.log\n"
                          "log_errors=On\nmemory_limit=512M\n", 0), 0u) << appsIni;

  // On, but no domain delivers mail here and the node's name has no certificate.
  warnings.clear();
  // With local mail gone no host is left, but phpMyAdmin is still on. The virtual hosts follow the
  // mail setting while the ini directory follows the switch, so the one disappears and the other
  // stays.
  for (state::Domain& d : sites) d.Mail = "";
  r = reconcileLiteSpeed(ctx, node, sites, sites, accounts, nullptr);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(warnings, Strings{"[kelvra] warning: webmail/phpMyAdmin are on but no host serves them yet.\n"
                              "         A host appears once a domain delivers mail locally, or once this\n"
                              "         node's own name has a certificate.\n"});
  EXPECT_FALSE(fs::exists(rendered("webmail.webmail.a.example.conf")));
  EXPECT_TRUE(fs::exists(ini("_webapps/kelvra.ini")));

  // Switched off: no application file, and the ini directory goes.
  node.Webapps.PHPMyAdmin = false;
  r = reconcileLiteSpeed(ctx, node, sites, sites, accounts, nullptr);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_FALSE(fs::exists(rendered("webmail.webmail.a.example.conf")));
  EXPECT_FALSE(fs::exists(ini("_webapps")));
}

// lshttpd stand-ins: the [ERROR] lines decide, not the exit status; a test
// that did not run to its end is a failure.
TEST_F(LiteSpeedConfig, ConfigTestReadsTheErrorLines) {
  EXPECT_EQ(litespeedConfigTest().Message(), "litespeed is not installed at /usr/local/lsws");
  const std::string server = paths::At("/usr/local/lsws/bin/lshttpd");
  // The first script exits with 1 and passes, having printed no [ERROR] line. The second exits
  // with 0 and fails: its error lines from both streams are joined, trimmed, without the warning.
  // In the last two the program was killed or could not be started, so there is no verdict to read
  // and the run's own error is reported.
  struct {
    std::string script;
    mode_t mode;
    std::string want;  // "" passes
  } cases[] = {
      {"echo '[INFO] fine'; echo 'ok' >&2; exit 1", 0755, ""},
      {"echo ' 2026 [ERROR] bad vhost a '; echo '[WARN] x' >&2; echo '[ERROR] bad listener' >&2", 0755,
       "2026 [ERROR] bad vhost a\n[ERROR] bad listener"},
      {"kill -KILL $$", 0755, "/usr/local/lsws/bin/lshttpd -t: signal: killed"},
      {"exit 0", 0644, "/usr/local/lsws/bin/lshttpd -t: exec: \"" + server + "\": permission denied"},
  };
  for (const auto& c : cases) {
    testing::WriteFile(server, "#!/bin/sh\n" + c.script + "\n");
    ::chmod(server.c_str(), c.mode);
    base::Error err = litespeedConfigTest();
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.script;
  }
  // A line counts wherever the mark stands in it, and the last one counts without a newline.
  // "[ERROR] x \r" loses its trailing blank and carriage return.
  EXPECT_EQ(litespeedErrors("a\n[ERROR] x \r\nb [ERROR]"), (Strings{"[ERROR] x", "b [ERROR]"}));
}

TEST_F(LiteSpeedConfig, EnsureDirsStopsAtTheFirstFailure) {
  ASSERT_FALSE(ensureLiteSpeedDirs());
  for (const char* dir : {"/etc/kelvra/rendered/litespeed", "/var/lib/kelvra/lscache", "/tmp/lshttpd",
                          "/var/log/kelvra/domains"})
    EXPECT_TRUE(fs::is_directory(paths::At(dir))) << dir;
  // Both directories are removed but only the first is blocked. The log directory would be made
  // after it, so its absence at the end shows that the work stopped at the failure. All of this
  // happens under the scratch root, not in the real /tmp.
  fs::remove_all(paths::At("/tmp/lshttpd"));
  fs::remove_all(paths::At("/var/log/kelvra"));
  testing::WriteFile(paths::At("/tmp/lshttpd"), "a file in the way\n");
  EXPECT_TRUE(ensureLiteSpeedDirs());
  EXPECT_FALSE(fs::exists(paths::At("/var/log/kelvra/domains")));
}

}  // namespace
}  // namespace kelvra::web
