/*
 * Checks the log source listing through direct calls to logsSources, through its policy, unit and
 * path helpers, and through the registered operation behind the account socket's server. The
 * fixture saves one node, three accounts and three domains before each test, and its static
 * helpers reduce results and errors to short strings that can be compared whole. The retention
 * test writes configuration files step by step, so its later expectations depend on files left by
 * earlier ones.
 */
#include "telemetry/logs.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "http/server.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry_testing.hpp"
#include "opreg/validator.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "telemetry/register.hpp"
#include "testsupport/testsupport.hpp"
#include "usersock/server.hpp"

namespace kelvra::telemetry {
namespace {

// bob owns Shop.test and blog.test, carol owns a.test, dave owns nothing.
class LogSources : public ::testing::Test {
 protected:
  // A failed ASSERT here is fatal, and GoogleTest then skips the test body, so no test runs on
  // half-saved records.
  void SetUp() override {
    state::NodeState node;
    node.Hostname = "node1.host.test";
    node.Roles = {"mail", "db"};
    node.Webserver = "nginx";
    ASSERT_TRUE(node.Save());
    for (const char* name : {"carol", "bob", "dave"}) {
      state::Account a;
      a.Username = name;
      ASSERT_TRUE(a.Save());
    }
    // The first element spells out std::pair so that the plain braces after it take the same type.
    // "Shop.test" is the one name with a capital, which makes the lowercasing visible in the
    // expected lists.
    for (auto [name, account] : {std::pair{"Shop.test", "bob"}, {"blog.test", "bob"}, {"a.test", "carol"}}) {
      state::Domain d;
      d.Name = name;
      d.Account = account;
      ASSERT_TRUE(d.Save());
    }
  }
  // Uses a fresh context with nothing but the actor set. "user:bob" stands for an account user and
  // "root" for an administrator.
  static base::Result<LogSourcesView> list(std::string actor, std::string account = "") {
    opreg::Ctx ctx;
    ctx.Actor = std::move(actor);
    return logsSources(ctx, {.Account = std::move(account)});
  }
  // Joins names in the same form as logSourceNames, so a full listing can be compared with it
  // directly.
  static std::string names(const LogSourcesView& v) {
    std::string s;
    for (const LogSourceInfo& i : v.Sources) s += (s.empty() ? "" : ",") + i.Name;
    return s;
  }
  // A missing name returns a static empty record, since a reference to a local one would dangle. A
  // check that a field is empty would also pass for a missing source, so it relies on the names
  // having been compared first.
  static const LogSourceInfo& source(const LogSourcesView& v, std::string_view name) {
    for (const LogSourceInfo& i : v.Sources)
      if (i.Name == name) return i;
    static LogSourceInfo none;
    return none;
  }
  // Shows a Failure as "code/field: message" and another error as its bare message, so an expected
  // string also tells which kind came back.
  static std::string failure(const base::Error& err) {
    auto* f = base::As<opreg::Failure>(err);
    return f ? f->Code + "/" + f->Field + ": " + f->Message : err.Message();
  }
  // As a member it is constructed before SetUp and destroyed after the test body, so it is in
  // place for the saves and the reads alike.
  kelvra::testing::ScopedRoot root_;
};

using List = std::vector<std::string>;

TEST_F(LogSources, FullListingScopedListingsAndTheirTargets) {
  auto full = list("root");
  ASSERT_TRUE(full) << full.error().Message();
  // An unscoped listing drops nothing, so its names must equal the whole catalogue in order.
  EXPECT_EQ(names(*full), logSourceNames());
  EXPECT_EQ(logSourceNames(), "web-access,web-error,php,waf,mail,security,db-slow,cron,journald,task");
  std::string adminOnly;
  for (const LogSourceInfo& i : full->Sources)
    if (i.AdminOnly) adminOnly += i.Name + " ";
  EXPECT_EQ(adminOnly, "mail security journald task ");
  EXPECT_EQ(source(*full, "web-access").Targets, (List{"a.test", "blog.test", "shop.test"}));
  EXPECT_EQ(source(*full, "db-slow").Targets, (List{"bob", "carol", "dave"}));
  // Thirteen units: the six fixed ones, nginx, four from the mail role and two from the db role.
  EXPECT_EQ(source(*full, "journald").Targets,
            (List{"cron", "dovecot", "fail2ban", "kelvra-agent", "mariadb", "mysql", "nftables", "nginx", "postfix@-",
                  "postsrsd", "rspamd", "ssh", "systemd-journald"}));
  // The full listing never picks a sample domain, so the placeholder appears although three
  // domains exist.
  EXPECT_EQ(source(*full, "web-error").Paths, (List{"/var/log/kelvra/domains/<domain>.nginx.error.log"}));
  EXPECT_EQ(source(*full, "php").Paths, (List{"/home/<account>/logs/php-*.error.log"}));
  EXPECT_TRUE(source(*full, "mail").Paths.empty());
  EXPECT_TRUE(source(*full, "mail").Targets.empty());
  EXPECT_EQ(full->Node, "node1.host.test");

  // An account user and an administrator naming that account see the same.
  auto asUser = list("user:bob");
  auto asAdmin = list("root", "bob");
  ASSERT_TRUE(asUser) << asUser.error().Message();
  ASSERT_TRUE(asAdmin) << asAdmin.error().Message();
  for (const LogSourcesView* v : {&*asUser, &*asAdmin}) {
    // The four node-wide sources are gone. The cron source stays although it lives in the journal,
    // because being scoped depends on the node-wide flag and not on the journal flag.
    EXPECT_EQ(names(*v), "web-access,web-error,php,waf,db-slow,cron");
    EXPECT_EQ(source(*v, "waf").Targets, (List{"blog.test", "shop.test"}));
    EXPECT_EQ(source(*v, "cron").Targets, (List{"bob"}));
    // The example uses the first name of the sorted, lowercased list, so it is blog.test and not
    // the Shop.test that was saved first.
    EXPECT_EQ(source(*v, "web-access").Paths, (List{"/var/log/kelvra/domains/blog.test.nginx.access.log"}));
    EXPECT_EQ(source(*v, "php").Paths, (List{"/home/bob/logs/php-*.error.log"}));
    EXPECT_EQ(source(*v, "db-slow").Paths.size(), 3u);
  }
  // No domains: no targets, and the example names "<domain>".
  auto dave = list("user:dave");
  ASSERT_TRUE(dave);
  EXPECT_TRUE(source(*dave, "web-error").Targets.empty());
  EXPECT_EQ(source(*dave, "web-error").Paths, (List{"/var/log/kelvra/domains/<domain>.nginx.error.log"}));

  struct Refused {
    std::string actor, account, want;
  } refused[] = {
      {"user:bob", "carol", R"(forbidden/account: account "carol" is not yours)"},
      {"user:ghost", "", "forbidden/account: ghost is not a hosting account on this node"},
      {"root", "ghost", R"(account "ghost" does not exist)"},
  };
  for (const Refused& r : refused) {
    auto got = list(r.actor, r.account);
    ASSERT_FALSE(got) << r.actor;
    // A search limited to position 0 is a prefix test, so a message may go on after the expected
    // part. The last case has no "code/field" prefix and so expects an error that is not a
    // Failure.
    EXPECT_EQ(failure(got.error()).rfind(r.want, 0), 0u) << failure(got.error());
  }
}

TEST_F(LogSources, RetentionFromLogrotateAndJournald) {
  auto write = [](const std::string& file, const std::string& text) {
    kelvra::testing::WriteFile(paths::At(file), text);
  };
  // Runs a whole listing on each call, so it sees the files as they are at that moment.
  auto retention = [](std::string_view name) {
    auto v = list("root");
    return v ? source(*v, name).Retention : v.error().Message();
  };
  const std::string journalDefault = "journald's own limit (10% of /var, no time limit configured)";
  // No policy file has been written yet, so these are the fallback texts and the fixed ones.
  EXPECT_EQ(retention("web-access"), "the node's logrotate policy");
  EXPECT_EQ(retention("mail"), journalDefault);
  EXPECT_EQ(retention("waf"), "the firewall audit log is rotated daily, 14 kept, compressed");
  EXPECT_EQ(retention("task"), "tasks are kept 30 days or the last 500, whichever comes first");
  EXPECT_EQ(retention("db-slow"), "the database server's own rotation");

  // The third row has no usable frequency, because "#" is the first word of its comment and
  // "hourly" is not recognised. The fourth shows that the last directive wins and that the count
  // is not checked as a number.
  struct Rotate {
    std::string file, want;
  } rotates[] = {
      {"/var/log/kelvra/domains/*.log {\n  daily\n  rotate 14\n  compress\n  delaycompress\n}\n",
       "rotated daily, 14 kept, compressed"},
      {"weekly\nrotate 4\nnocompress\n", "rotated weekly, 4 kept"},
      {"  rotate   7  \n# daily\nhourly\n", "rotated -, 7 kept"},
      {"daily\nmonthly\nrotate 3\nrotate many\n", "rotated monthly, many kept"},
      {"compress\n", ""},
  };
  for (const Rotate& r : rotates) {
    write("/etc/logrotate.d/kelvra", r.file);
    EXPECT_EQ(readLogrotatePolicy(), r.want) << r.file;
  }
  // The file still holds the last row, a lone "compress", so the policy is empty and the general
  // wording returns.
  EXPECT_EQ(retention("php"), "the node's logrotate policy");

  // The commented line and the empty assignment are both passed over, and the spaces around "2G"
  // are trimmed.
  write("/etc/systemd/journald.conf", "[Journal]\n#SystemMaxUse=1G\nSystemMaxUse=\nSystemMaxUse = 2G \n");
  EXPECT_EQ(retention("cron"), "journald keeps up to 2G");
  // The main file still says 2G, so this shows that the drop-in takes precedence.
  write("/etc/systemd/journald.conf.d/kelvra.conf", "[Journal]\nMaxRetentionSec=1month\n");
  EXPECT_EQ(retention("security"), "journald keeps 1month");
  // The lowercase key does not match and Storage is no limit, so reading falls through to the main
  // file.
  write("/etc/systemd/journald.conf.d/kelvra.conf", "[Journal]\nmaxretentionsec=1week\nStorage=persistent\n");
  EXPECT_EQ(readJournaldPolicy(), "journald keeps up to 2G");
}

TEST_F(LogSources, TextFormAndUnitsByWebServer) {
  auto v = list("user:bob");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Text(),
            "SOURCE       TARGET   WHAT IT IS\n"
            "web-access   domain   Requests to one website, as the front-facing server logged them\n"
            "web-error    domain   What the web server complained about for one website\n"
            "php          account  One hosting account's PHP errors, every interpreter in one stream\n"
            "waf          domain   Firewall hits on one website: which rule fired, and whether the request was refused\n"
            "db-slow      account  Queries the database server considered slow\n"
            "cron         account  Scheduled jobs as they ran");
  auto full = list("root");
  ASSERT_TRUE(full);
  // The empty target of a node-wide source prints as "-", which keeps the columns aligned.
  EXPECT_NE(full->Text().find("\nmail         -        Postfix, Dovecot and Rspamd, from the journal\n"), std::string::npos);
  const std::string json = base::ToJSON(*full);
  EXPECT_EQ(json.find(R"({"node":"node1.host.test","sources":[{"name":"web-access","summary":)"), 0u) << json;
  EXPECT_NE(json.find(R"({"name":"task","summary":"One kelvctl task's own output","target":"task","admin_only":true,"level_from":"task-level","paths":["/var/lib/kelvra/tasks/\u003ctask\u003e.json"],"retention":)"),
            std::string::npos)
      << json;

  struct Web {
    std::string server;
    List units;
    std::string errorPath;
  } webs[] = {
      {"", {"nginx"}, "<domain>.nginx.error.log"},
      {"nginx_apache", {"apache2", "nginx"}, "<domain>.nginx.error.log"},
      {"apache", {"apache2"}, "<domain>.apache.error.log"},
      {"litespeed", {"lshttpd", "lsws"}, "<domain>.litespeed.error.log"},
  };
  for (const Web& w : webs) {
    state::NodeState node;
    node.Webserver = w.server;
    // The "web" role adds no unit of its own, so the web units here come from the server value
    // alone.
    node.Roles = {"dns", "ftp", "web"};
    List want = {"cron", "fail2ban", "kelvra-agent", "nftables", "pdns", "proftpd", "ssh", "systemd-journald"};
    want.insert(want.end(), w.units.begin(), w.units.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(suggestedUnits(node), want) << w.server;
    EXPECT_EQ(examplePaths("web-error", node, "", {}), (List{"/var/log/kelvra/domains/" + w.errorPath})) << w.server;
  }
}

TEST_F(LogSources, AccountUsersThroughTheAccountSocket) {
  opreg::ResetRegistryForTesting();
  opreg::registerValidators();
  registerLogs();
  // The server is called in memory through its handler, so the test opens no connection of its
  // own.
  auto srv = usersock::NewLocalServer(
      {paths::At("/run/kelvra/user.sock"), usersock::identifyAccountPeer, usersock::scopeParams}, api::Handler{});
  ASSERT_TRUE(srv) << srv.error().Message();
  auto call = [&](const std::string& actor, const std::string& params) -> std::pair<int, std::string> {
    // The caller's identity travels in the peer and not in the request body. Both account users
    // share uid 1001, so only the actor string tells them apart.
    usersock::peer who{actor == "root" ? 0u : 1001u, actor, actor == "root" ? "" : "user"};
    const std::string body = R"({"op":"logs.sources","params":)" + params + "}";
    http::Peer p;
    p.Transport = who;
    std::string raw = "POST /call HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string out = http::RoundTrip([&](http::Request& r, http::ResponseWriter& w) { (*srv)->serve(r, w); }, raw, p);
    size_t at = out.find("\r\n\r\n");
    // "HTTP/1.1 " takes nine characters, so the three status digits start at offset 9. The body
    // starts after the four characters of the blank-line separator.
    return {std::atoi(out.substr(9, 3).c_str()), at == std::string::npos ? "" : out.substr(at + 4)};
  };
  // A reply must contain one text and lack the other, which checks both what is shown and what is
  // withheld. The quotes in "journald" matter: bob's cron entry mentions journald-priority, and a
  // bare word would match that.
  struct Case {
    std::string actor, params;
    int status;
    std::string has, lacks;
  } cases[] = {
      {"user:bob", "{}", 200, "shop.test", "a.test"},
      {"user:bob", "{}", 200, "/home/bob/logs/php-*.error.log", R"("journald")"},
      {"user:carol", "{}", 200, "a.test", "shop.test"},
      {"user:carol", R"({"account":"bob"})", 403, R"(account \"bob\" is not yours)", "shop.test"},
      {"root", "{}", 200, R"("name": "journald")", "not yours"},
  };
  for (const Case& c : cases) {
    auto [status, body] = call(c.actor, c.params);
    EXPECT_EQ(status, c.status) << c.actor << ": " << body;
    EXPECT_NE(body.find(c.has), std::string::npos) << c.actor << ": " << body;
    EXPECT_EQ(body.find(c.lacks), std::string::npos) << c.actor << ": " << body;
  }
}

}  // namespace
}  // namespace kelvra::telemetry
