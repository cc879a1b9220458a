#include "web/reconcile_web.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/entry_exists.hpp"
#include "testsupport/testsupport.hpp"
#include "web/seams.hpp"
#include "web/nginx.hpp"
#include "web/vhosts.hpp"
#include "web/web_testing.hpp"
#include "web/webserver.hpp"

namespace kelvra::web {
namespace {

using Calls = std::vector<std::string>;
namespace fs = std::filesystem;

using kelvra::testing::EntryExists;
std::string read(std::string_view p) { return testing::ReadFile(at(p)); }
void put(std::string_view p, const std::string& content) { testing::WriteFile(at(p), content); }

state::Account account(std::string user, int64_t memory = 512, std::string st = "active") {
  state::Account a;
  a.Username = std::move(user);
  a.State = std::move(st);
  a.Limits.CPUPercent = 100;
  a.Limits.MemoryMB = memory;
  a.Limits.TasksMax = 200;
  a.Limits.IOWeight = 100;
  return a;
}

state::Domain phpSite(std::string name, std::string acct, std::string php = "84") {
  state::Domain d;
  d.Name = std::move(name);
  d.Account = std::move(acct);
  d.PHP = std::move(php);
  return d;
}

// Every test runs in its own root with a recording service manager, a
// goaccess on PATH and an apt-get that only logs.
class WebTest : public ::testing::Test {
 protected:
  testing::ScopedRoot root;
  sys::StandIns bin;
  RecordingServices services;
  Seams saved = Hooks();
  opreg::Ctx ctx;
  std::vector<std::string> logs, warnings;

  void SetUp() override {
    bin.Add("goaccess", "echo 'GoAccess - 1.7.'");
    bin.Add("apt-get", "echo \"apt-get $*\" >> \"$LOG\"");
    ctx.Log = [this](const std::string& l) { logs.push_back(l); };
    ctx.Warn = [this](const std::string& l) { warnings.push_back(l); };
    services.effect = enableApacheConf;
    put("/opt/kelvra/php/84/sbin/php-fpm", "");
  }
  void TearDown() override { Hooks() = saved; }

  AccountTable table(const std::vector<state::Account>& accounts) {
    AccountTable t;
    for (const auto& a : accounts) t[a.Username] = a;
    return t;
  }
  base::Error run(const state::NodeState& node, const std::vector<state::Account>& accounts,
                  const std::vector<state::Domain>& domains) {
    return reconcileWeb(ctx, node, accounts, domains, table(accounts));
  }
  static state::NodeState node(std::string provider) {
    state::NodeState n;
    n.Webserver = std::move(provider);
    n.Roles = {"web"};
    return n;
  }
  // The calls that reload or restart a server.
  static Calls bounces(const Calls& calls) {
    Calls out;
    for (const auto& c : calls)
      if (c.find("restart") != std::string::npos || c.find(" reload") != std::string::npos) out.push_back(c);
    return out;
  }
};

// ---- servableDomains ----

TEST_F(WebTest, ServableDomainsKeepsSuspendedAndOrphanSitesAndWarnsForMissingPHP) {
  put("/usr/local/lsws/lsphp84/bin/lsphp", "");
  AccountTable t = table({account("alice"), account("sus", 512, "suspended")});
  std::vector<state::Domain> sites = {phpSite("ok.example", "alice", "84"), phpSite("old.example", "alice", "74"),
                                      phpSite("parked.example", "sus", "74"), phpSite("orphan.example", "ghost", "74")};
  struct Case {
    std::string provider;
    std::vector<std::string> kept;
    std::string warning;
  } cases[] = {
      {"nginx",
       {"ok.example", "parked.example", "orphan.example"},
       "[kelvra] warning: old.example asks for PHP 74, which is not installed with the fpm SAPI that the nginx provider "
       "needs.\n         The site is not served. Install it with: kelvctl php add 74 (kelvra-php74)"},
      {"litespeed",
       {"ok.example", "parked.example", "orphan.example"},
       "[kelvra] warning: old.example asks for PHP 74, which is not installed with the lsphp SAPI that the litespeed "
       "provider needs.\n         The site is not served. Install it with: kelvctl php add 74 (kelvra-lsphp74)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    warnings.clear();
    std::vector<std::string> kept;
    for (const auto& d : servableDomains(ctx, node(c.provider), sites, t)) kept.push_back(d.Name);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
  }
}

// ---- the shared web applications' hosts ----

// Their hosts come from every domain record, not from the websites served:
// a domain whose site is not served (its PHP is not installed) keeps the
// webmail host of its mail, and a domain named like the node keeps the bare
// node-name host away.
TEST_F(WebTest, WebApplicationHostsComeFromEveryDomainRecord) {
  state::NodeState n = node("nginx");
  n.Hostname = "host.a.example";
  n.Webapps.Webmail = "roundcube";
  put("/etc/kelvra/ssl/host.a.example/fullchain.pem", "");
  state::Domain mailOnly = phpSite("mail.example", "alice", "74");
  mailOnly.Mail = "local";
  state::Domain named = phpSite("host.a.example", "alice", "74");
  named.Mail = "remote";
  ASSERT_FALSE(run(n, {account("alice")}, {mailOnly, named}));
  const std::string conf = read("/etc/kelvra/rendered/nginx/kelvra-webapps.conf");
  EXPECT_NE(conf.find("server_name webmail.mail.example;"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("server_name host.a.example;"), std::string::npos) << conf;
}

// The MTA-STS step takes every domain record too: a mail domain whose site
// is not served (its PHP is not installed) keeps its policy file and its
// mta-sts host while its _mta-sts record stays published.
TEST_F(WebTest, AMailDomainWhoseSiteIsNotServedKeepsItsMTASTSPolicy) {
  state::NodeState n = node("nginx");
  n.Roles = {"web", "mail"};
  n.Hostname = "mx.a.example";
  state::Domain mailOnly = phpSite("mail.example", "alice", "74");
  mailOnly.Mail = "local";
  mailOnly.DNS = "local";
  ASSERT_FALSE(run(n, {account("alice")}, {mailOnly}));
  const std::string policy = read("/var/lib/kelvra/mta-sts/mail.example/.well-known/mta-sts.txt");
  EXPECT_NE(policy.find("version: STSv1"), std::string::npos) << policy;
  EXPECT_NE(policy.find("mx: mx.a.example"), std::string::npos) << policy;
  const std::string conf = read("/etc/kelvra/rendered/nginx/kelvra-mta-sts.conf");
  EXPECT_NE(conf.find("server_name mta-sts.mail.example;"), std::string::npos) << conf;
  EXPECT_FALSE(EntryExists(at("/etc/kelvra/rendered/nginx/mail.example.conf"))) << "the site itself is not served";
}

// ---- the web application firewall ----

// A firewall that cannot be installed stops no one's change: the web step
// serves the sites without it and says why.
TEST_F(WebTest, AFirewallThatCannotBeInstalledIsLeftOutWithAWarning) {
  state::NodeState n = node("nginx");
  n.WAF.Mode = "detect";
  ASSERT_FALSE(run(n, {account("alice")}, {phpSite("a.example", "alice")}));
  const std::string said = "the web application firewall is not applied, so the websites are served without it: ";
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) { return w.starts_with(said); }))
      << (warnings.empty() ? std::string("no warning") : warnings.front());
  EXPECT_FALSE(EntryExists(at("/etc/kelvra/rendered/waf/main.conf")));
  EXPECT_TRUE(EntryExists(at("/etc/nginx/conf.d/kelvra.conf"))) << "the rest of the web step went on";
}

// ---- slices ----// ---- slices ----

TEST_F(WebTest, SlicesFollowTheAccountsAndReloadOnlyOnChange) {
  Hooks().fpmUnitsFor = [](const std::string& user) {
    return std::vector<std::string>{"kelvra-php84-fpm-" + user + ".service"};
  };
  put("/etc/systemd/system/kelvra-gone.slice", "[Slice]\n");
  put("/etc/systemd/system/kelvra.slice", "[Slice]\n");  // the parent is not an account's

  std::vector<state::Account> accounts = {account("alice"), account("bob", 256, "suspended")};
  ASSERT_FALSE(reconcileSlices(accounts));
  EXPECT_EQ(services.take(), (Calls{"systemctl stop kelvra-gone.slice", "systemctl daemon-reload",
                                    "systemctl try-restart kelvra-php84-fpm-alice.service",
                                    "systemctl try-restart kelvra-php84-fpm-bob.service"}));
  EXPECT_FALSE(EntryExists(at("/etc/systemd/system/kelvra-gone.slice")));
  EXPECT_TRUE(EntryExists(at("/etc/systemd/system/kelvra.slice")));
  EXPECT_EQ(read("/etc/systemd/system/kelvra-bob.slice"),
            "# Kelvra: generated by kelvctl. Manual changes are overwritten.\n"
            "[Unit]\nDescription=Kelvra account bob\nBefore=slices.target\n\n"
            "[Slice]\nCPUQuota=100%\nMemoryMax=256M\nTasksMax=200\nIOWeight=100\n");

  ASSERT_FALSE(reconcileSlices(accounts));
  EXPECT_EQ(services.take(), Calls{});

  accounts[1].Limits.MemoryMB = 1024;  // bob's units restart; alice's slice is as it was, and so are her units
  ASSERT_FALSE(reconcileSlices(accounts));
  EXPECT_EQ(services.take(), (Calls{"systemctl daemon-reload", "systemctl try-restart kelvra-php84-fpm-bob.service"}));

  accounts.push_back(account("carol"));  // a new account restarts none of the others' units
  ASSERT_FALSE(reconcileSlices(accounts));
  EXPECT_EQ(services.take(), (Calls{"systemctl daemon-reload", "systemctl try-restart kelvra-php84-fpm-carol.service"}));

  ASSERT_FALSE(reconcileSlices({}));
  EXPECT_EQ(services.take(), (Calls{"systemctl stop kelvra-alice.slice", "systemctl stop kelvra-bob.slice",
                                    "systemctl stop kelvra-carol.slice", "systemctl daemon-reload"}));
}

// A slice changed by hand, even in place with its size and times kept, is
// written anew and the units restarted, as when its account changed.
TEST_F(WebTest, SlicesChangedByHandArePutBack) {
  Hooks().fpmUnitsFor = [](const std::string& user) {
    return std::vector<std::string>{"kelvra-php84-fpm-" + user + ".service"};
  };
  const std::vector<state::Account> accounts = {account("alice"), account("bob", 256)};
  ASSERT_FALSE(reconcileSlices(accounts));
  (void)services.take();
  const std::string path = at("/etc/systemd/system/kelvra-bob.slice");
  const std::string rendered = read("/etc/systemd/system/kelvra-bob.slice");
  ASSERT_FALSE(reconcileSlices(accounts));
  ASSERT_EQ(services.take(), Calls{});

  struct stat was{};
  ASSERT_EQ(::stat(path.c_str(), &was), 0);
  std::string edited = rendered;
  edited.replace(edited.find("256M"), 4, "999M");
  {
    std::FILE* f = std::fopen(path.c_str(), "r+");
    ASSERT_TRUE(f);
    std::fputs(edited.c_str(), f);
    std::fclose(f);
  }
  const timespec times[2] = {was.st_atim, was.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  ASSERT_EQ(read("/etc/systemd/system/kelvra-bob.slice"), edited);

  ASSERT_FALSE(reconcileSlices(accounts));
  EXPECT_EQ(read("/etc/systemd/system/kelvra-bob.slice"), rendered);
  EXPECT_EQ(services.take(), (Calls{"systemctl daemon-reload", "systemctl try-restart kelvra-php84-fpm-bob.service"}));
}

// Her logins and user manager run in logind's user-<uid>.slice: it gets her
// bounds beside her own slice, and loses them with her.
TEST_F(WebTest, SlicesBoundEachAccountsLogindSlice) {
  Hooks().accountUID = [](const std::string& user) {
    if (user == "alice") return 1000;
    if (user == "bob") return 1001;
    if (user == "sys") return 998;  // a system user's slice is never touched
    return -1;                      // no unix user
  };
  put("/etc/systemd/system/user-1005.slice.d/50-kelvra-account.conf", "[Slice]\nTasksMax=1\n");
  put("/etc/systemd/system/user-1006.slice.d/50-kelvra-account.conf", "[Slice]\nTasksMax=1\n");
  put("/etc/systemd/system/user-1006.slice.d/10-local.conf", "[Slice]\n");  // the administrator's own
  const std::string cron = "@include common-session-noninteractive\nsession required pam_limits.so\n";
  put("/etc/pam.d/cron", cron);
  std::vector<state::Account> accounts = {account("alice"), account("bob", 256), account("sys"), account("ghost")};
  ASSERT_FALSE(reconcileSlices(accounts));
  EXPECT_EQ(services.take(), (Calls{"systemctl daemon-reload"}));
  EXPECT_EQ(read("/etc/systemd/system/user-1001.slice.d/50-kelvra-account.conf"),
            "# Kelvra: generated by kelvctl. Manual changes are overwritten.\n"
            "# The logins, su sessions and user manager of account bob run in this\n"
            "# slice: they are held to the bounds of her own slice.\n"
            "[Slice]\nCPUQuota=100%\nMemoryMax=256M\nTasksMax=200\nIOWeight=100\n");
  EXPECT_TRUE(EntryExists(at("/etc/systemd/system/user-1000.slice.d/50-kelvra-account.conf")));
  EXPECT_FALSE(EntryExists(at("/etc/systemd/system/user-998.slice.d")));
  EXPECT_FALSE(EntryExists(at("/etc/systemd/system/user-1005.slice.d")));
  EXPECT_FALSE(EntryExists(at("/etc/systemd/system/user-1006.slice.d/50-kelvra-account.conf")));
  EXPECT_TRUE(EntryExists(at("/etc/systemd/system/user-1006.slice.d/10-local.conf")));
  // Her user manager, and all it runs, in her own slice: no second pool.
  EXPECT_EQ(read("/etc/systemd/system/user@1001.service.d/50-kelvra-account.conf"),
            "# Kelvra: generated by kelvctl. Manual changes are overwritten.\n"
            "# The user manager of account bob, and everything it runs, live in her\n"
            "# own slice and count against its bounds, not in a second pool of her size.\n"
            "# A manager that runs already moves at its next start.\n"
            "[Service]\nSlice=kelvra-bob.slice\n");
  EXPECT_FALSE(EntryExists(at("/etc/systemd/system/user@998.service.d")));
  // Her cron jobs: the cron daemon opens no logind session, so its PAM
  // stack moves each job into her own slice.
  EXPECT_EQ(read("/etc/pam.d/cron"),
            cron + "\n# Kelvra account slices — rendered by kelvctl: each cron job runs in its account's slice.\n"
                   "session [default=1 success=ignore] pam_succeed_if.so quiet uid >= 1000 # kelvra-slice\n"
                   "session optional pam_exec.so quiet /usr/bin/kelvctl pam-slice # kelvra-slice\n");

  ASSERT_FALSE(reconcileSlices(accounts));
  EXPECT_EQ(services.take(), Calls{});
  accounts[0].Limits.TasksMax = 50;  // systemd reloads her bounds
  ASSERT_FALSE(reconcileSlices(accounts));
  EXPECT_EQ(services.take(), (Calls{"systemctl daemon-reload"}));
  EXPECT_NE(read("/etc/systemd/system/user-1000.slice.d/50-kelvra-account.conf").find("TasksMax=50\n"),
            std::string::npos);

  ASSERT_FALSE(reconcileSlices({accounts[1]}));
  EXPECT_FALSE(EntryExists(at("/etc/systemd/system/user-1000.slice.d")));
  EXPECT_FALSE(EntryExists(at("/etc/systemd/system/user@1000.service.d")));
  EXPECT_TRUE(EntryExists(at("/etc/systemd/system/user@1001.service.d/50-kelvra-account.conf")));
  EXPECT_TRUE(EntryExists(at("/etc/systemd/system/user-1001.slice.d/50-kelvra-account.conf")));
  ASSERT_FALSE(reconcileSlices({}));
  EXPECT_EQ(read("/etc/pam.d/cron"), cron);
}

TEST_F(WebTest, SlicesRefuseAUserNameThatIsNoFileName) {
  base::Error err = reconcileSlices({account("../etc")});
  ASSERT_TRUE(err);
  EXPECT_FALSE(EntryExists(at("/etc/systemd/system/kelvra-../etc.slice")));
}

// ---- the web role's steps ----

TEST_F(WebTest, DirectoriesGoaccessAndPolicySeam) {
  // A goaccess that does not run counts as missing, whatever the machine has.
  bin.Add("goaccess", "exit 127");
  int policyCalls = 0;
  static int* counter = nullptr;
  counter = &policyCalls;
  Hooks().writeDefaultPHPPolicy = [](opreg::Ctx&) {
    ++*counter;
    return base::Error();
  };
  ASSERT_FALSE(run(node("litespeed"), {}, {}));
  EXPECT_EQ(bin.Calls(), "");  // a LiteSpeed node never installs goaccess
  for (const char* dir : {"/etc/kelvra/rendered/nginx", "/etc/kelvra/rendered/apache",
                          "/var/lib/kelvra/acme/.well-known/acme-challenge", "/var/lib/kelvra/pages",
                          "/var/log/kelvra/domains", "/var/log/kelvra/php", "/etc/kelvra/php", "/var/log/kelvra/mta-sts"})
    EXPECT_TRUE(fs::is_directory(at(dir))) << dir;

  bin.Add("apt-get", "echo \"apt-get $*\" >> \"$LOG\"; exit 100");
  ASSERT_FALSE(run(node("nginx"), {}, {}));
  EXPECT_EQ(bin.Calls(), "apt-get -o DPkg::Lock::Timeout=600 install -y -qq goaccess\n");
  ASSERT_FALSE(logs.empty());
  EXPECT_TRUE(logs[0].starts_with("goaccess could not be installed, so this node writes no visitor reports: "))
      << logs[0];
  EXPECT_EQ(policyCalls, 2);
}

TEST_F(WebTest, EachProviderRendersTestsAndReloadsExactlyWhatChanged) {
  // What configureApache runs on a fresh Apache, where the first a2enconf
  // finds no conf yet.
  const Calls configure = {"a2enmod -q proxy_fcgi", "a2enmod -q setenvif", "a2enmod -q rewrite", "a2enmod -q headers",
                           "a2enmod -q remoteip",   "a2enmod -q ssl",      "a2enmod -q lua",     "a2dismod -q http2",
                           "a2dissite 000-default", "a2dissite default-ssl", "a2enconf kelvra",  "a2enconf kelvra"};
  auto expand = [&](const Calls& calls) {
    Calls out;
    for (const auto& c : calls) {
      if (c == "configureApache")
        out.insert(out.end(), configure.begin(), configure.end());
      else
        out.push_back(c);
    }
    return out;
  };
  struct Case {
    std::string provider;
    Calls first, second;
  } cases[] = {
      {"nginx",
       {"nginx -t", "disable-now apache2.service", "disable-now lshttpd.service",
        "enable-now nginx", "systemctl restart nginx"},
       {"nginx -t", "disable-now apache2.service", "disable-now lshttpd.service",
        "enable-now nginx"}},
      {"apache",
       {"configureApache", "apachectl configtest", "disable-now nginx.service",
        "disable-now lshttpd.service", "enable-now apache2", "systemctl reload-or-restart apache2"},
       {"apachectl configtest", "disable-now nginx.service", "disable-now lshttpd.service",
        "enable-now apache2"}},
      {"nginx_apache",
       {"configureApache", "apachectl configtest", "nginx -t",
        "disable-now lshttpd.service", "enable-now apache2", "systemctl reload-or-restart apache2",
        "enable-now nginx", "systemctl restart nginx"},
       {"apachectl configtest", "nginx -t", "disable-now lshttpd.service", "enable-now apache2",
        "enable-now nginx"}},
      {"something-else",
       {"disable-now apache2.service", "disable-now nginx.service",
        "disable-now lshttpd.service"},
       {"disable-now apache2.service", "disable-now nginx.service",
        "disable-now lshttpd.service"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    testing::ScopedRoot fresh;
    put("/opt/kelvra/php/84/sbin/php-fpm", "");
    put("/etc/kelvra/rendered/nginx/stale.conf", "# left over\n");
    put("/etc/kelvra/rendered/apache/stale.conf", "# left over\n");
    services.take();
    std::vector<state::Account> accounts = {account("alice")};
    ASSERT_FALSE(run(node(c.provider), accounts, {phpSite("a.example", "alice")}));
    Calls first = {"systemctl daemon-reload"};  // alice's new slice
    for (const auto& call : expand(c.first)) first.push_back(call);
    EXPECT_EQ(services.take(), first);
    ASSERT_FALSE(run(node(c.provider), accounts, {phpSite("a.example", "alice")}));
    EXPECT_EQ(services.take(), c.second);

    Sides s = sidesOf(c.provider);
    EXPECT_FALSE(EntryExists(at("/etc/kelvra/rendered/nginx/stale.conf")));
    EXPECT_FALSE(EntryExists(at("/etc/kelvra/rendered/apache/stale.conf")));
    EXPECT_FALSE(EntryExists(at("/etc/kelvra/rendered/nginx.reload-pending")));
    EXPECT_FALSE(EntryExists(at("/etc/kelvra/rendered/apache2.reload-pending")));
    EXPECT_EQ(EntryExists(at("/etc/nginx/conf.d/kelvra.conf")), s.nginx);
    EXPECT_EQ(EntryExists(at("/etc/kelvra/rendered/nginx-listen.signature")), s.nginx);
    EXPECT_EQ(EntryExists(at("/etc/apache2/conf-available/kelvra.conf")), s.apache);
    EXPECT_EQ(EntryExists(at("/etc/apache2/kelvra-php-guard.lua")), s.apache);
    if (s.apache) { EXPECT_EQ(read("/etc/apache2/ports.conf"), portsConf(s.hybrid)); }
  }
}

// A server the run starts reads the configuration it was started with: it is
// neither reloaded nor restarted after its start, and the run leaves no
// marker or signature behind as though it had not been applied. Once it
// runs, the next change reloads it as before.
TEST_F(WebTest, AServerTheRunStartsIsNotReloadedAfterItsStart) {
  auto bounces = [](const Calls& calls) {
    Calls out;
    for (const auto& c : calls)
      if (c.starts_with("systemctl restart ") || c.starts_with("systemctl reload-or-restart ")) out.push_back(c);
    return out;
  };
  const std::vector<state::Account> accounts = {account("alice")};
  for (const std::string provider : {"nginx", "apache", "nginx_apache"}) {
    SCOPED_TRACE(provider);
    testing::ScopedRoot fresh;
    put("/opt/kelvra/php/84/sbin/php-fpm", "");
    services.take();
    services.stopped = {"nginx", "apache2"};
    ASSERT_FALSE(run(node(provider), accounts, {phpSite("a.example", "alice")}));
    const Sides s = sidesOf(provider);
    const Calls calls = services.take();
    EXPECT_EQ(std::ranges::count(calls, "enable-now nginx"), s.nginx ? 1 : 0);
    EXPECT_EQ(std::ranges::count(calls, "enable-now apache2"), s.apache ? 1 : 0);
    EXPECT_EQ(bounces(calls), Calls{});
    EXPECT_FALSE(EntryExists(at("/etc/kelvra/rendered/nginx.reload-pending")));
    EXPECT_FALSE(EntryExists(at("/etc/kelvra/rendered/apache2.reload-pending")));
    EXPECT_EQ(EntryExists(at("/etc/kelvra/rendered/nginx-listen.signature")), s.nginx);

    ASSERT_FALSE(run(node(provider), accounts, {phpSite("a.example", "alice"), phpSite("b.example", "alice")}));
    Calls reloads;  // the new site is also a new name nginx listens for
    if (s.apache) reloads.push_back("systemctl reload-or-restart apache2");
    if (s.nginx) reloads.push_back("systemctl restart nginx");
    EXPECT_EQ(bounces(services.take()), reloads);
  }
}

TEST_F(WebTest, GlobalFilesAndPortsOfTheHybridProvider) {
  state::NodeState n = node("nginx_apache");
  n.IPs = {state::NodeIP{.Address = "192.0.2.1", .Type = "shared"}, state::NodeIP{.Address = "2001:db8::1", .Type = "shared"}};
  ASSERT_FALSE(run(n, {}, {}));
  EXPECT_EQ(read("/etc/apache2/ports.conf"), "# Kelvra — gegenereerd door kelvctl.\nListen 127.0.0.80:81\n");
  EXPECT_EQ(portsConf(false),
            "# Kelvra — gegenereerd door kelvctl.\nListen 80\n<IfModule ssl_module>\n\tListen 443\n</IfModule>\n");
  std::string apache = read("/etc/apache2/conf-available/kelvra.conf");
  EXPECT_NE(apache.find("\nRemoteIPHeader X-Real-IP\nRemoteIPInternalProxy 127.0.0.1\n"), std::string::npos) << apache;
  EXPECT_NE(apache.find("LogFormat \"%h %l %u %t \\\"%r\\\" %>s %O \\\"%{Referer}i\\\" \\\"%{User-Agent}i\\\" %I\" kelvra\n"),
            std::string::npos)
      << apache;
  EXPECT_TRUE(apache.ends_with("\nIncludeOptional /etc/kelvra/rendered/apache/*.conf\n")) << apache;
  std::string nginx = read("/etc/nginx/conf.d/kelvra.conf");
  for (const char* line : {"\nserver_names_hash_bucket_size 128;\n", "    listen 80 default_server;\n",
                           "    listen [::]:80 default_server;\n", "    listen 192.0.2.1:80 default_server;\n",
                           "    listen [2001:db8::1]:80 default_server;\n", "        return 444;\n",
                           "        root /var/lib/kelvra/acme;\n", "\ninclude /etc/kelvra/rendered/nginx/*.conf;\n",
                           "'$request_length $server_addr';\n"})
    EXPECT_NE(nginx.find(line), std::string::npos) << line << nginx;
  EXPECT_EQ(nginx.find("modsecurity"), std::string::npos);
  EXPECT_EQ(read("/etc/kelvra/rendered/nginx-listen.signature"), "192.0.2.1:80\n[2001:db8::1]:80\ndefault");

  // Without the firewall's door any local process reaches Apache: it then
  // believes no client address, and the step says why.
  services.untrusted = true;
  warnings.clear();
  ASSERT_FALSE(run(n, {}, {}));
  apache = read("/etc/apache2/conf-available/kelvra.conf");
  EXPECT_EQ(apache.find("RemoteIP"), std::string::npos) << apache;
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Apache takes no client address from nginx: the firewall's door on 127.0.0.80"))
      << warnings[0];
}

// A vhost that changes, then a failing nginx -t that fails without the
// changed site too (the fault is elsewhere): the site's file is put back,
// the marker stays, and the next run reloads although it renders nothing new.
TEST_F(WebTest, AFailedTestLeavesTheMarkerAndTheNextRunReloads) {
  static std::string content;
  content = "server { server_name a.example; }\n";
  Hooks().renderSiteVhosts = [](opreg::Ctx&, const state::NodeState&, const state::Domain& d, const Sites&,
                                const AccountTable&, const Sides&, const Bindings&, bool, sys::WriteBatch&) {
    sys::ChangeResult r = sys::WriteFileIfChanged(paths::At("/etc/kelvra/rendered/nginx/" + d.Name + ".conf"), content, 0644);
    return VhostChanges{r.changed, false, r.err};
  };
  std::vector<state::Account> accounts = {account("alice")};
  std::vector<state::Domain> sites = {phpSite("a.example", "alice")};
  ASSERT_FALSE(run(node("nginx"), accounts, sites));
  services.take();

  content = "server { server_name a.example www.a.example; }\n";
  services.fail["nginx -t"] = "exit status 1";
  base::Error err = run(node("nginx"), accounts, sites);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("nginx -t failed: exit status 1")) << err.Message();
  EXPECT_EQ(read("/etc/kelvra/rendered/nginx.reload-pending"),
            "written by a reconcile that has not reloaded nginx yet\n");
  EXPECT_EQ(services.take(), (Calls{"nginx -t", "nginx -t"}));
  EXPECT_EQ(read("/etc/kelvra/rendered/nginx/a.example.conf"), content);

  services.fail.clear();
  ASSERT_FALSE(run(node("nginx"), accounts, sites));
  EXPECT_EQ(bounces(services.take()), Calls{"systemctl reload-or-restart nginx"});
  EXPECT_FALSE(EntryExists(at("/etc/kelvra/rendered/nginx.reload-pending")));
  EXPECT_TRUE(EntryExists(at("/etc/nginx/conf.d/kelvra.conf"))) << "the rest of the web step went on";

  ASSERT_FALSE(run(node("nginx"), accounts, sites));
  EXPECT_EQ(bounces(services.take()), Calls{});
}

// Renders each site's nginx file from its name and siteVersion, so that a
// test changes every site at once by changing the version.
std::string siteVersion;
VhostChanges renderVersioned(opreg::Ctx&, const state::NodeState&, const state::Domain& d, const Sites&,
                             const AccountTable&, const Sides&, const Bindings&, bool, sys::WriteBatch&) {
  sys::ChangeResult r = sys::WriteFileIfChanged(paths::At("/etc/kelvra/rendered/nginx/" + d.Name + ".conf"),
                                                "server { server_name " + d.Name + "; } # " + siteVersion + "\n",
                                                0644);
  return VhostChanges{r.changed, false, r.err};
}

// One site's configuration fails nginx's test: that site is left out with a
// warning that gives the test's reason, and the other sites' changes are
// tested and applied. Once its cause is gone, the next run takes it in.
TEST_F(WebTest, ASiteWhoseConfigurationFailsIsLeftOutAndTheRestApplied) {
  siteVersion = "1";
  Hooks().renderSiteVhosts = renderVersioned;
  std::vector<state::Account> accounts = {account("alice"), account("bob")};
  std::vector<state::Domain> sites = {phpSite("a.example", "alice"), phpSite("b.example", "bob")};
  ASSERT_FALSE(run(node("nginx"), accounts, sites));
  services.take();

  // nginx -t fails while alice's file is in nginx's configuration.
  static bool broken;
  broken = true;
  services.effect = [](const std::string& call) -> std::string {
    if (call != "nginx -t" || !broken || !EntryExists(paths::At("/etc/kelvra/rendered/nginx/a.example.conf")))
      return "";
    return "nginx: [emerg] could not build server_names_hash";
  };
  siteVersion = "2";
  warnings.clear();
  ASSERT_FALSE(run(node("nginx"), accounts, sites));
  EXPECT_EQ(bounces(services.take()), Calls{"systemctl reload-or-restart nginx"});
  EXPECT_FALSE(EntryExists(at("/etc/kelvra/rendered/nginx/a.example.conf")));
  EXPECT_EQ(read("/etc/kelvra/rendered/nginx/b.example.conf"), "server { server_name b.example; } # 2\n");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("[kelvra] warning: a.example is left out of nginx, whose test fails with its "
                                      "configuration: nginx: [emerg] could not build server_names_hash"))
      << warnings[0];
  EXPECT_FALSE(EntryExists(at("/etc/kelvra/rendered/nginx.reload-pending")));
  // What an operation on one site asks after its reconcile.
  EXPECT_EQ(leftOutOfNginx("a.example").value_or("not left out"), "nginx: [emerg] could not build server_names_hash");
  EXPECT_FALSE(leftOutOfNginx("b.example"));

  broken = false;
  warnings.clear();
  ASSERT_FALSE(run(node("nginx"), accounts, sites));
  EXPECT_FALSE(leftOutOfNginx("a.example"));
  EXPECT_EQ(read("/etc/kelvra/rendered/nginx/a.example.conf"), "server { server_name a.example; } # 2\n");
  EXPECT_EQ(warnings, std::vector<std::string>{});
}

// Among many changed sites, the failing ones are found by halves: each
// stays out, every other site is applied.
TEST_F(WebTest, SeveralFailingSitesAmongManyAreEachLeftOut) {
  siteVersion = "1";
  Hooks().renderSiteVhosts = renderVersioned;
  std::vector<state::Account> accounts = {account("alice")};
  std::vector<state::Domain> sites;
  for (int i = 0; i < 64; i++) sites.push_back(phpSite(base::Sprintf("s%02d.example", int64_t{i}), "alice"));
  ASSERT_FALSE(run(node("nginx"), accounts, sites));
  services.take();

  services.effect = [](const std::string& call) -> std::string {
    if (call != "nginx -t") return "";
    for (const char* bad : {"s05.example", "s41.example"})
      if (EntryExists(paths::At(std::string("/etc/kelvra/rendered/nginx/") + bad + ".conf")))
        return std::string("nginx: [emerg] in ") + bad;
    return "";
  };
  siteVersion = "2";
  warnings.clear();
  ASSERT_FALSE(run(node("nginx"), accounts, sites));
  for (const state::Domain& d : sites) {
    const bool bad = d.Name == "s05.example" || d.Name == "s41.example";
    EXPECT_EQ(EntryExists(at("/etc/kelvra/rendered/nginx/" + d.Name + ".conf")), !bad) << d.Name;
  }
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("[kelvra] warning: s05.example is left out of nginx")) << warnings[0];
  EXPECT_TRUE(warnings[1].starts_with("[kelvra] warning: s41.example is left out of nginx")) << warnings[1];
  // Two tests, then two halvings of six levels each: far fewer than a test per site.
  const Calls calls = services.take();
  EXPECT_LE(std::count(calls.begin(), calls.end(), "nginx -t"), 2 + 2 * 2 * 6 + 1);
}

// The hash of server names holds the longest name the node serves: a site
// of the longest name DNS carries (253 octets, with "webmail." before it
// 261) takes buckets of 320 octets, where short names keep 128.
TEST(ServerNames, BucketSizeFollowsTheLongestName) {
  struct {
    size_t longest, bucket;
  } cases[] = {{0, 128}, {110, 128}, {111, 192}, {174, 192}, {175, 256}, {238, 256}, {239, 320}, {261, 320}};
  for (const auto& c : cases) EXPECT_EQ(serverNamesBucketSize(c.longest), c.bucket) << c.longest;
}

// A run that fails after rendering but before the reload (here: the
// configuration test of Apache) leaves the marker of every changed server.
TEST_F(WebTest, FilesWrittenBeforeAFailureAreReloadedNextTime) {
  ASSERT_FALSE(run(node("nginx_apache"), {}, {}));
  services.take();
  state::NodeState n = node("nginx_apache");
  n.IPs = {state::NodeIP{.Address = "192.0.2.1", .Type = "shared"}};  // changes both global nginx file and signature
  services.fail["apachectl configtest"] = "exit status 1";
  ASSERT_TRUE(run(n, {}, {}));
  EXPECT_TRUE(EntryExists(at("/etc/kelvra/rendered/nginx.reload-pending")));
  services.fail.clear();
  ASSERT_FALSE(run(n, {}, {}));
  EXPECT_EQ(bounces(services.take()), Calls{"systemctl restart nginx"});
}

// The listen signature is recorded only once the restart it asked for
// succeeded, so a failed restart is repeated by the next run.
TEST_F(WebTest, ListenSignatureWaitsForTheRestart) {
  state::NodeState n = node("nginx");
  ASSERT_FALSE(run(n, {}, {}));
  std::string before = read("/etc/kelvra/rendered/nginx-listen.signature");
  services.take();

  n.IPs = {state::NodeIP{.Address = "192.0.2.1", .Type = "shared"}};
  services.fail["systemctl restart nginx"] = "Job for nginx.service failed";
  base::Error err = run(n, {}, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(read("/etc/kelvra/rendered/nginx-listen.signature"), before);
  EXPECT_TRUE(EntryExists(at("/etc/kelvra/rendered/nginx.reload-pending")));

  services.fail.clear();
  services.take();
  ASSERT_FALSE(run(n, {}, {}));
  EXPECT_EQ(bounces(services.take()), Calls{"systemctl restart nginx"});
  EXPECT_EQ(read("/etc/kelvra/rendered/nginx-listen.signature"), "192.0.2.1:80\ndefault");
  EXPECT_EQ(logs.back(), "nginx restarted: the set of listen addresses changed");
}

// The site files are read only where the record of the last run cannot
// vouch for them: an unchanged run writes and reloads nothing, a file changed
// by hand with its size and times kept is put back, and a changed site is
// rendered anew.
TEST_F(WebTest, SiteFilesChangedByHandArePutBackAndChangedSitesRenderedAnew) {
  Hooks().renderSiteVhosts = renderSiteVhosts;
  std::vector<state::Account> accounts = {account("alice")};
  std::vector<state::Domain> sites = {phpSite("a.example", "alice")};
  const std::string file = "/etc/kelvra/rendered/nginx/a.example.conf";
  ASSERT_FALSE(run(node("nginx"), accounts, sites));
  const std::string rendered = read(file);
  ASSERT_NE(rendered.find("server_name a.example;"), std::string::npos) << rendered;
  services.take();
  ASSERT_FALSE(run(node("nginx"), accounts, sites));
  EXPECT_EQ(bounces(services.take()), Calls{});

  struct stat was {};
  ASSERT_EQ(::stat(at(file).c_str(), &was), 0);
  std::string edited = rendered;
  edited.replace(edited.find("server_name a.example;"), 22, "server_name b.example;");
  FILE* f = std::fopen(at(file).c_str(), "r+");
  ASSERT_TRUE(f);
  std::fwrite(edited.data(), 1, edited.size(), f);
  std::fclose(f);
  const timespec times[2] = {was.st_atim, was.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, at(file).c_str(), times, 0), 0);
  ASSERT_EQ(read(file), edited);
  ASSERT_FALSE(run(node("nginx"), accounts, sites));
  EXPECT_EQ(read(file), rendered);
  EXPECT_EQ(bounces(services.take()), Calls{"systemctl reload-or-restart nginx"});

  sites[0].Aliases = {{.Name = "www.a.example"}};
  ASSERT_FALSE(run(node("nginx"), accounts, sites));
  EXPECT_NE(read(file).find("server_name a.example www.a.example;"), std::string::npos) << read(file);
  EXPECT_EQ(bounces(services.take()), Calls{"systemctl reload-or-restart nginx"});
}

TEST_F(WebTest, SwitchingFromNginxToApache) {
  Hooks().renderSiteVhosts = [](opreg::Ctx&, const state::NodeState&, const state::Domain& d, const Sites&,
                                const AccountTable&, const Sides& s, const Bindings&, bool, sys::WriteBatch&) {
    VhostChanges c;
    for (auto [on, dir, flag] : {std::tuple{s.nginx, "nginx", &c.nginx}, {s.apache, "apache", &c.apache}}) {
      if (!on) continue;
      auto r = sys::WriteFileIfChanged(paths::At(std::string("/etc/kelvra/rendered/") + dir + "/" + d.Name + ".conf"),
                                       "# " + d.Name + "\n", 0644);
      *flag = r.changed;
    }
    return c;
  };
  std::vector<state::Account> accounts = {account("alice")};
  std::vector<state::Domain> sites = {phpSite("a.example", "alice"), phpSite("b.example", "alice")};
  ASSERT_FALSE(run(node("nginx"), accounts, sites));
  EXPECT_TRUE(EntryExists(at("/etc/kelvra/rendered/nginx/b.example.conf")));
  fs::remove(at("/etc/nginx/conf.d/kelvra.conf"));
  services.take();

  ASSERT_FALSE(run(node("apache"), accounts, sites));
  EXPECT_TRUE(fs::is_empty(at("/etc/kelvra/rendered/nginx")));
  EXPECT_FALSE(EntryExists(at("/etc/nginx/conf.d/kelvra.conf")));
  EXPECT_TRUE(EntryExists(at("/etc/kelvra/rendered/apache/a.example.conf")));
  Calls calls = services.take();
  auto pos = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
  EXPECT_LT(pos("a2enmod -q proxy_fcgi"), pos("apachectl configtest"));
  EXPECT_LT(pos("apachectl configtest"), pos("disable-now nginx.service"));
  EXPECT_LT(pos("disable-now nginx.service"), static_cast<long>(calls.size()));
  EXPECT_EQ(bounces(calls), Calls{"systemctl reload-or-restart apache2"});
}

}  // namespace
}  // namespace kelvra::web
