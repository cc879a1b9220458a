/*
 * Checks log planning, reading and printing against a small node with two accounts that own one
 * website each. The first three tests call planLogRead and logsTail directly, as root or as an
 * account user, and compare refusals, the readers chosen and the text. The last sends whole HTTP
 * requests to the account socket's server, which also covers registration and the status code of
 * each refusal. Planning loads the node record from disk, so a change to node_ counts only after
 * Save.
 */
#include "telemetry/tail.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "http/server.hpp"
#include "logtail/files.hpp"
#include "logtail/journal.hpp"
#include "logtail/waffold.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "opreg/registry_testing.hpp"
#include "opreg/validator.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "telemetry/logs.hpp"
#include "telemetry/register.hpp"
#include "testsupport/testsupport.hpp"
#include "usersock/server.hpp"

namespace kelvra::telemetry {
namespace {

using List = std::vector<std::string>;

// Joins code, field and message so that one comparison checks all three. An error that is no
// opreg::Failure comes out as its bare message, as the unknown account ghost does for cron in the
// table below.
std::string failure(const base::Error& err) {
  auto* f = base::As<opreg::Failure>(err);
  return f ? f->Code + "/" + f->Field + ": " + f->Message : err.Message();
}

// bob owns shop.test, carol owns a.test (in detect mode).
class LogTail : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.Hostname = "node1.host.test";
    node_.Webserver = "nginx";
    node_.WAF.Mode = "block";
    ASSERT_TRUE(node_.Save());
    for (const char* name : {"bob", "carol"}) {
      state::Account a;
      a.Username = name;
      ASSERT_TRUE(a.Save());
    }
    for (auto [name, account] : {std::pair{"shop.test", "bob"}, {"a.test", "carol"}}) {
      state::Domain d;
      d.Name = name;
      d.Account = account;
      // name is a const char*, so it is made a string to compare text and not pointers. shop.test
      // gets no mode of its own.
      if (std::string(name) == "a.test") d.WAF.Mode = "detect";
      ASSERT_TRUE(d.Save());
    }
  }
  static base::Result<logPlan> plan(const std::string& actor, LogTailParams p) {
    opreg::Ctx ctx;
    ctx.Actor = actor;
    return planLogRead(ctx, p);
  }
  static base::Result<LogTailView> tail(const std::string& actor, LogTailParams p) {
    opreg::Ctx ctx;
    ctx.Actor = actor;
    return logsTail(ctx, p);
  }
  static void write(const std::string& absolute, const std::string& text) {
    kelvra::testing::WriteFile(paths::At(absolute), text);
  }
  // gtest builds a new fixture object for each test, so a test may change and save node_ without
  // affecting the next one.
  kelvra::testing::ScopedRoot root_;
  state::NodeState node_;
};

// Several rows break two rules at once and expect the refusal of the earlier check, which is what
// pins the order. The source nope comes with the account Bob, whose capital fails the account
// pattern, yet only the source is reported.
TEST_F(LogTail, EveryRefusalInCheckOrder) {
  struct Case {
    std::string actor;
    LogTailParams p;
    std::string want;
  } cases[] = {
      // 1. the source: before the caller is looked at
      {"user:bob", {.Source = "nope", .Account = "Bob"},
       R"(invalid_parameter/source: "nope" is not a log source; the sources are web-access,web-error,php,waf,mail,security,db-slow,cron,journald,task)"},
      // 2. node-wide sources are not an account user's, before the account is checked
      {"user:bob", {.Source = " MAIL ", .Account = "Bob"},
       "forbidden/source: the mail log describes the whole machine, so it is not a hosting account's to read"},
      {"user:bob", {.Source = "security"},
       "forbidden/source: the security log describes the whole machine, so it is not a hosting account's to read"},
      {"user:bob", {.Source = "journald", .Unit = "nginx"},
       "forbidden/source: the journald log describes the whole machine, so it is not a hosting account's to read"},
      {"user:bob", {.Source = "task", .Task = "t-1-abcdef"},
       "forbidden/source: the task log describes the whole machine, so it is not a hosting account's to read"},
      // 3. the account's form, before the filters
      {"root", {.Source = "php", .Account = "Bob", .Level = "loud"}, R"(invalid_parameter/account: "Bob" is not an account name)"},
      // 5. the filters, before the target
      {"root", {.Source = "web-access", .Level = "loud"},
       R"(invalid_parameter/level: "loud" is not a level; the levels are emerg, alert, crit, error, warning, notice, info and debug)"},
      {"root", {.Source = "web-access", .Since = "soon"},
       "invalid_parameter/since: since is an RFC3339 moment (2026-08-12T00:00:00Z) or a duration back from now (-2h)"},
      {"root", {.Source = "web-access", .Since = "-1h", .Until = "-2h"}, "invalid_parameter/until: until is before since"},
      // 7. the targets
      {"root", {.Source = "web-access"}, "parameter_required/domain: name the website: --domain example.com"},
      {"root", {.Source = "waf", .Domain = "  "}, "parameter_required/domain: name the website: --domain example.com"},
      {"user:bob", {.Source = "web-error", .Domain = "a.test"}, "not_found/domain: bob has no domain a.test"},
      {"root", {.Source = "web-access", .Domain = "../a.test"}, "not_found/domain: no website ../a.test here"},
      {"user:bob", {.Source = "waf", .Domain = "shop.test/x"}, "not_found/domain: no website shop.test/x here"},
      {"root", {.Source = "php"}, "parameter_required/account: name the account: --account <user>"},
      {"user:carol", {.Source = "php", .Account = "bob"}, R"(forbidden/account: account "bob" is not yours)"},
      {"user:ghost", {.Source = "db-slow"}, "forbidden/account: ghost is not a hosting account on this node"},
      {"root", {.Source = "cron", .Account = "ghost"}, R"(account "ghost" does not exist)"},
      {"root", {.Source = "journald", .Unit = " "}, "parameter_required/unit: name the unit: --unit kelvra-agent"},
      {"root", {.Source = "journald", .Unit = "php*-fpm"}, R"(invalid_parameter/unit: "php*-fpm" is not a unit name)"},
      {"root", {.Source = "journald", .Unit = "a b"}, R"(invalid_parameter/unit: "a b" is not a unit name)"},
      {"root", {.Source = "journald", .Unit = "../x/y"}, R"(invalid_parameter/unit: "../x/y" is not a unit name)"},
      {"root", {.Source = "task"}, "parameter_required/task: name the task: --task t-\u2026"},
      {"root", {.Source = "task", .Task = "t-1-ABCDEF"}, R"(invalid_parameter/task: "t-1-ABCDEF" is not a task id)"},
      {"root", {.Source = "task", .Task = "../../etc/passwd"}, R"(invalid_parameter/task: "../../etc/passwd" is not a task id)"},
  };
  // The assertion stops the test when a plan is granted, because error() is read right after it;
  // the expected refusal is printed to identify the row.
  for (const Case& c : cases) {
    auto got = plan(c.actor, c.p);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(failure(got.error()), c.want);
  }
  // 4. the node record, after the account's form and before the filters
  std::remove(paths::At("/etc/kelvra/node.yaml").c_str());
  auto none = plan("root", {.Source = "web-access", .Level = "loud"});
  ASSERT_FALSE(none);
  // rfind at position 0 can match only at the start, so this tests a prefix. The level loud would
  // have been refused instead, had the filters run first.
  EXPECT_EQ(none.error().Message().rfind("node not set up", 0), 0u) << none.error().Message();
}

// Casts each plan's reader back to its concrete type and compares its fields, without reading any
// log. Files are written only for php and security, the sources that look for log files while
// planning.
TEST_F(LogTail, ReadersPerSource) {
  // A reader of another type gives a marker list, so a wrong type shows up as a failed comparison
  // and not as a null dereference.
  auto files = [](const logPlan& p) -> List {
    auto* f = dynamic_cast<const logtail::Files*>(p.reader.get());
    return f ? f->Paths : List{"<not files>"};
  };
  auto at = [](std::string p) { return paths::At(p); };

  // The web sources: the front server's access log; nginx and Apache error logs behind nginx.
  node_.Webserver = "nginx_apache";
  ASSERT_TRUE(node_.Save());
  // The capitals check that the label and the file name both use the lower-case domain.
  auto access = plan("user:bob", {.Source = "web-access", .Domain = "Shop.Test"});
  ASSERT_TRUE(access) << failure(access.error());
  EXPECT_EQ(access->label, "shop.test");
  EXPECT_EQ(access->retention, "the node's logrotate policy");
  EXPECT_EQ(files(*access), (List{at("/var/log/kelvra/domains/shop.test.nginx.access.log")}));
  auto error = plan("root", {.Source = "web-error", .Domain = "elsewhere.test"});  // any domain for an administrator
  ASSERT_TRUE(error);
  EXPECT_EQ(files(*error), (List{at("/var/log/kelvra/domains/elsewhere.test.nginx.error.log"),
                                 at("/var/log/kelvra/domains/elsewhere.test.apache.error.log")}));
  // Lines was left at 0, which planning turns into the default of 300.
  EXPECT_EQ(error->query.Lines, 300);

  // php: every interpreter's file in order, else php-error.log.
  auto php = plan("user:bob", {.Source = "php"});
  ASSERT_TRUE(php);
  EXPECT_EQ(php->label, "bob");
  EXPECT_EQ(files(*php), (List{at("/home/bob/logs/php-error.log")}));
  write("/home/bob/logs/php-8.3.error.log", "");
  write("/home/bob/logs/php-8.2.error.log", "");
  // A rotated copy does not end in .error.log, so the pattern passes it over and two names are
  // expected, not three. They come sorted, although 8.3 was written first.
  write("/home/bob/logs/php-error.log.1", "");
  php = plan("root", {.Source = "php", .Account = "bob"});
  ASSERT_TRUE(php);
  EXPECT_EQ(files(*php), (List{at("/home/bob/logs/php-8.2.error.log"), at("/home/bob/logs/php-8.3.error.log")}));

  // waf: the audit log through a fold of the website's own, in its mode.
  auto waf = plan("user:carol", {.Source = "waf", .Domain = "a.test"});
  ASSERT_TRUE(waf);
  EXPECT_EQ(files(*waf), (List{at("/var/log/kelvra/waf/modsec_audit.log")}));
  EXPECT_EQ(waf->retention, "the firewall audit log is rotated daily, 14 kept, compressed");
  EXPECT_NE(waf->fresh(), waf->reader);  // a follow gets its own fold

  // The journal sources.
  auto journal = [](const logPlan& p) { return dynamic_cast<const logtail::Journal*>(p.reader.get()); };
  auto cron = plan("user:bob", {.Source = "cron"});
  ASSERT_TRUE(cron);
  EXPECT_EQ(cron->label, "bob");
  ASSERT_TRUE(journal(*cron));
  EXPECT_EQ(journal(*cron)->Contains, (List{"(bob)"}));
  EXPECT_EQ(journal(*cron)->Identifiers, (List{"CRON", "cron"}));
  // With no account named, an administrator gets the whole node's cron log: the label becomes the
  // host name and the text filter disappears.
  cron = plan("root", {.Source = "cron"});
  ASSERT_TRUE(cron);
  EXPECT_EQ(cron->label, "node1.host.test");
  EXPECT_TRUE(journal(*cron)->Contains.empty());
  auto mail = plan("root", {.Source = "mail"});
  ASSERT_TRUE(mail);
  EXPECT_EQ(journal(*mail)->Units, (List{"postfix@*", "postfix", "dovecot", "rspamd"}));
  // The same pointer is right here: a journal reader has no fold, so a follow can use the plan's
  // own.
  EXPECT_EQ(mail->fresh(), mail->reader);
  for (const char* unit : {"php8.3-fpm", "php8.3-*", "postfix@-", "systemd-journald.service"}) {
    auto j = plan("root", {.Source = "journald", .Unit = unit});
    ASSERT_TRUE(j) << unit;
    EXPECT_EQ(j->label, unit);
  }

  // security: the journal alone, then with the log files present at planning.
  auto multi = [](const logPlan& p) { return dynamic_cast<const logtail::Multi*>(p.reader.get()); };
  auto security = plan("root", {.Source = "security"});
  ASSERT_TRUE(security && multi(*security));
  EXPECT_EQ(multi(*security)->Readers.size(), 1u);
  // targetOf looks for these files once per plan, so the source has to be planned again before the
  // count goes from 1 to 3.
  write("/var/log/fail2ban.log", "");
  write("/opt/cpguard/logs/cpglfd.log", "");
  security = plan("root", {.Source = "security"});
  ASSERT_TRUE(security);
  EXPECT_EQ(multi(*security)->Readers.size(), 3u);
}

TEST_F(LogTail, TailsAndTheirText) {
  // One of the three slow log names is written, and the reads succeed without the others. bobby_x
  // begins with the letters bob but not with the prefix bob_, so user bob must get SELECT 1 alone.
  write("/var/log/mysql/mariadb-slow.log",
        "# Time: 261216 10:00:00\n# User@Host: bob_wp[bob_wp] @ localhost []\nSELECT 1;\n"
        "# User@Host: bobby_x[bobby_x] @ localhost []\nSELECT 2;\n"
        "# User@Host: carol_wp[carol_wp] @ localhost []\nSELECT 3;\n");
  struct Case {
    std::string actor;
    LogTailParams p;
    List texts;
    std::string label;
  } cases[] = {
      {"user:bob", {.Source = "db-slow"}, {"SELECT 1;"}, "bob"},
      {"root", {.Source = "db-slow", .Account = "carol"}, {"SELECT 3;"}, "carol"},
      {"root", {.Source = "db-slow"}, {"SELECT 1;", "SELECT 2;", "SELECT 3;"}, "node1.host.test"},
  };
  for (const Case& c : cases) {
    auto v = tail(c.actor, c.p);
    ASSERT_TRUE(v) << failure(v.error());
    List texts;
    for (const auto& e : v->Lines) texts.push_back(e.Text);
    EXPECT_EQ(texts, c.texts) << c.actor;
    EXPECT_EQ(v->Label, c.label);
    EXPECT_FALSE(v->Truncated);
  }

  write("/var/log/kelvra/domains/shop.test.nginx.access.log",
        "192.0.2.1 - - [16/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200 5 \"-\" \"curl\"\n"
        "192.0.2.1 - - [16/Dec/2026:10:00:01 +0000] \"GET /x HTTP/1.1\" 404 5 \"-\" \"curl\"\n");
  // Two requests are logged and one is asked for; a tail counts from the end, so the later one,
  // the 404, is expected.
  auto two = tail("user:bob", {.Source = "web-access", .Domain = "shop.test", .Lines = 1});
  ASSERT_TRUE(two);
  ASSERT_EQ(two->Lines.size(), 1u);
  EXPECT_TRUE(two->Truncated);  // as many as asked for
  // warning fills the seven columns of the level, so no padding shows. The entry keeps its raw
  // line whole, and no newline follows the closing hint.
  EXPECT_EQ(two->Text(),
            "2026-12-16 10:00:01Z warning 192.0.2.1 - - [16/Dec/2026:10:00:01 +0000] \"GET /x HTTP/1.1\" 404 5 \"-\" "
            "\"curl\"\n(truncated \u2014 raise --lines or narrow the filters)");
  const std::string json = base::ToJSON(*two);
  // A find result of 0 pins the start of the JSON, and with it the order of the first fields.
  EXPECT_EQ(json.find(R"({"source":"web-access","label":"shop.test","lines":[{"at":"2026-12-16T10:00:01Z","level":"warning",)"), 0u)
      << json;

  // No error log was written for this website; that gives an empty view and not a failure.
  auto empty = tail("user:bob", {.Source = "web-error", .Domain = "shop.test"});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Text(), "no lines in web-error (the node's logrotate policy)");
  // An empty result is written as an empty array, not as null.
  EXPECT_NE(base::ToJSON(*empty).find(R"("lines":[],"truncated":false)"), std::string::npos);
  // A zero time prints as 20 blanks and a space. Then info is padded with three spaces to seven
  // and one more separates it from the text, hence the four before t.
  LogTailView undated{.Source = "x", .Lines = {{.Level = "info", .Text = "t"}}};
  EXPECT_EQ(undated.Text(), std::string(20, ' ') + " info    t");
  EXPECT_EQ(LogTailView{.Source = "x"}.Text(), "no lines in x (-)");

  // The id fits the pattern, so planning succeeds. That there is no such task comes out only when
  // Tail reads, which makes the code log_unreadable and not invalid_parameter.
  auto task = tail("root", {.Source = "task", .Task = "t-1-abcdef"});
  ASSERT_FALSE(task);
  EXPECT_EQ(failure(task.error()), "log_unreadable/source: reading the task log failed: no task t-1-abcdef on this node");
}

// An account user may not read the node-wide sources through the account
// socket, nor another account's logs.
TEST_F(LogTail, AccountUsersThroughTheAccountSocket) {
  // The validators are registered as well as the log operations, because the account field of
  // LogTailParams names the username rule. The requests below then find logs.tail by its name.
  opreg::ResetRegistryForTesting();
  opreg::registerValidators();
  registerLogs();
  auto srv = usersock::NewLocalServer(
      {paths::At("/run/kelvra/user.sock"), usersock::identifyAccountPeer, usersock::scopeParams}, api::Handler{});
  ASSERT_TRUE(srv) << srv.error().Message();
  // Passes one request straight to the server's handler, with no connection to the socket. The
  // caller's identity is put into Transport by hand, so the test can act as an account that has no
  // system user.
  auto call = [&](const std::string& actor, const std::string& params) -> std::pair<int, std::string> {
    usersock::peer who{1001u, actor, "user"};
    const std::string body = R"({"op":"logs.tail","params":)" + params + "}";
    http::Peer p;
    p.Transport = who;
    std::string raw = "POST /call HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string out = http::RoundTrip([&](http::Request& r, http::ResponseWriter& w) { (*srv)->serve(r, w); }, raw, p);
    size_t at = out.find("\r\n\r\n");
    // HTTP/1.1 and a space take nine characters, so the status is the three digits from index 9.
    // An answer without the blank line after its headers yields an empty body.
    return {std::atoi(out.substr(9, 3).c_str()), at == std::string::npos ? "" : out.substr(at + 4)};
  };
  // unit and task hold well-formed values for every source, so a refusal cannot come from a
  // missing or malformed parameter.
  for (const char* source : {"mail", "security", "journald", "task"}) {
    auto [status, body] = call("user:bob", base::Sprintf(R"({"source":"%s","unit":"ssh","task":"t-1-abcdef"})", source));
    EXPECT_EQ(status, 403) << source << ": " << body;
    EXPECT_NE(body.find("describes the whole machine"), std::string::npos) << body;
  }
  struct Case {
    std::string params;
    int status;
    std::string has;
  } cases[] = {
      {R"({"source":"php"})", 200, R"("label": "bob")"},
      {R"({"source":"php","account":"carol"})", 403, "not yours"},
      {R"({"source":"web-access","domain":"a.test"})", 404, "bob has no domain a.test"},
      {R"({"source":"cron","account":"carol"})", 403, "not yours"},
  };
  // In the first row bob names no account and gets his own, with 200 although no PHP log was
  // written. Naming carol gives 403, while her website gives 404, so the text is checked along
  // with the status.
  for (const Case& c : cases) {
    auto [status, body] = call("user:bob", c.params);
    EXPECT_EQ(status, c.status) << c.params << ": " << body;
    EXPECT_NE(body.find(c.has), std::string::npos) << c.params << ": " << body;
  }
}

}  // namespace
}  // namespace kelvra::telemetry
