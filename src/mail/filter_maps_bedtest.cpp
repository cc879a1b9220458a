// The rule module's tables in real Rspamd 3.4: the account map and the
// filter's tables are files the module reads itself, so a domain given to an
// account or taken from it is signed and limited, or no longer, on the very
// next message, with no reload. Real Rspamd and Redis, started by the test
// in mount and network namespaces of its own (a copy of /etc/rspamd, a tmpfs
// over /etc/kelvra).
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "mail/dkim.hpp"
#include "mail/mail_bed_testing.hpp"
#include "mail/mail_conf.hpp"
#include "mail/mail_filter.hpp"
#include "mail/mail_limits.hpp"
#include "mail/sender_domains.hpp"
#include "state/domain.hpp"
#include "sys/render.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::mail {
namespace {

constexpr const char* kAccountMap = "/etc/kelvra/rendered/mail/accounts.map";

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The node's tables for these domains and accounts (and their uids), as
// reconcileMailFilter writes them, with a mailbox cy@fresh.test of bob's
// when fresh.test is his.
void writeNodeTables(const std::vector<state::Domain>& domains, const std::vector<std::string>& accounts,
                     const std::map<std::string, int>& uids = {}) {
  state::NodeState node;
  node.Hostname = "mail.example.test";
  const auto byAccount = accountDomains(domains);
  std::vector<mailboxFilter> filters;
  for (const state::Domain& d : domains)
    if (d.Name == "fresh.test") filters.push_back({"cy@fresh.test", d.Account, "fresh.test", "/home/bob/imap/cy", true, 6, "junk"});
  ASSERT_EQ(writeModuleTable(kAccountMap, accountMapTable(node, filters, accounts, byAccount, uids)), nullptr);
  ASSERT_EQ(writeModuleTable(kFilterTablesFile, filterTablesText(domainOwners(byAccount), accounts, {})), nullptr);
}

// One authenticated message of cy@fresh.test, as the milter hands it over
// (Rspamd's rate limiter passes over rspamc's own scans).
std::string sendAsCy() {
  return run({"curl", "-sS", "--max-time", "30", "--unix-socket", "/run/kelvra-rspamd/scan.sock",
              "http://localhost/checkv2", "-H", "User: cy@fresh.test", "-H", "From: cy@fresh.test", "-H",
              "Rcpt: z@other.test", "-H", "IP: 198.51.100.7", "--data-binary", "@-"},
             "From: cy@fresh.test\r\nTo: z@other.test\r\nSubject: hi\r\nMessage-Id: <" +
                 std::to_string(::time(nullptr)) + "@fresh.test>\r\n\r\nhello\r\n")
      .out;
}

bool signedForFresh(const std::string& reply) {
  return reply.find("\"DKIM_SIGNED\"") != std::string::npos &&
         reply.find("\"fresh.test:s=kelvra\"") != std::string::npos;
}
bool overTheFigure(const std::string& reply) {
  return reply.find("Kelvra: hourly sending limit reached, please try again later") != std::string::npos;
}

// Real Rspamd and Redis in this test's own mount and network namespaces, on
// the module, the buckets and the signing as the node renders them for
// `node` and `lua`, with a key for each of `keyed`.
class ModuleRspamd {
 public:
  void Start(const state::NodeState& node, const KelvraMailLuaData& lua, const std::vector<std::string>& keyed) {
    ASSERT_EQ(::unshare(CLONE_NEWNS | CLONE_NEWNET), 0);
    ASSERT_EQ(run({"mount", "--make-rprivate", "/"}).err, nullptr);
    ASSERT_EQ(run({"ip", "link", "set", "lo", "up"}).err, nullptr);
    ASSERT_TRUE(mountRspamdPlaces());
    MailLimitOverrides none;
    auto module = sys::RenderTemplate("rspamd/kelvra_mail.lua.tmpl", lua);
    ASSERT_TRUE(module) << module.error().Message();
    auto buckets = sys::RenderTemplate("rspamd/ratelimit.conf.tmpl", ratelimitData(node, none));
    ASSERT_TRUE(buckets) << buckets.error().Message();
    auto signing = sys::RenderTemplate("rspamd/dkim_signing.conf.tmpl", RspamdModulesData{});
    ASSERT_TRUE(signing) << signing.error().Message();
    auto options = sys::RenderTemplate("rspamd/options.inc.tmpl", RspamdOptionsData{lua.Neighbours});
    ASSERT_TRUE(options) << options.error().Message();
    struct File {
      std::string path, text;
    } files[] = {
        {"/etc/rspamd/lua/kelvra_mail.lua", *module},
        {"/etc/rspamd/local.d/ratelimit.conf", *buckets},
        {"/etc/rspamd/local.d/dkim_signing.conf", *signing},
        {"/etc/rspamd/rspamd.conf.local", rspamdConfLocal()},
        {"/etc/rspamd/local.d/redis.conf", "servers = \"127.0.0.1:6379\";\n"},
        {"/etc/rspamd/local.d/options.inc", *options},
        {"/etc/rspamd/local.d/logging.inc", "type = \"console\";\nlevel = \"info\";\n"},
    };
    for (const File& f : files) testing::WriteFile(f.path, f.text);
    ASSERT_EQ(base::MkdirAll("/etc/kelvra/rendered/mail", 0755), nullptr);
    for (const std::string& d : keyed) ASSERT_EQ(dkimEnsure(d), nullptr) << d;
    // As the mail reconcile leaves the key store: Rspamd's group reaches it.
    if (!keyed.empty()) {
      ASSERT_EQ(run({"chown", "-R", "root:_rspamd", "/etc/kelvra/dkim"}).err, nullptr);
    }
    pids_ = sh("mkdir -p /run/rspamd && chown _rspamd:_rspamd /run/rspamd; " +
               storeRedisCommand(">" + tmp_.path() + "/redis.log 2>&1 & echo $!; ") +
               "rspamd -f -u _rspamd -g _rspamd >" + tmp_.path() + "/rspamd.log 2>&1 & echo $!");
    bool up = false;
    for (int i = 0; i < 600 && !up; i++) {  // the workers' start, bounded far above it
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      up = !run({"rspamc", "-h", "127.0.0.1:11334", "stat"}).err;
    }
    ASSERT_TRUE(up) << Log();
    ASSERT_GT(occurrences(Log(), "kelvra mail rules loaded"), 0u) << Log();
  }
  ~ModuleRspamd() {
    for (const std::string& pid : {pids_.substr(0, pids_.find('\n')), pids_.substr(pids_.find('\n') + 1)})
      if (!base::ascii::TrimSpace(pid).empty()) run({"kill", std::string(base::ascii::TrimSpace(pid))});
  }
  std::string Log() const { return testing::ReadFile(tmp_.path() + "/rspamd.log"); }
  std::string Tail() const {
    const std::string log = Log();
    return log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  }

 private:
  testing::TempDir tmp_;
  std::string pids_;
};

TEST(FilterTables, ADomainIsSignedAndLimitedOnTheNextMessageWithoutAReload) {
  if (!InBed()) return;
  // One message per mailbox and hour; bob holding shop.test only.
  state::NodeState node;
  node.Hostname = "mail.example.test";
  node.Mail.Limits.Mailbox = 1;
  MailLimitOverrides none;
  KelvraMailLuaData lua = kelvraMailLuaData(none);
  lua.Hostname = node.Hostname;
  const state::Domain shop{.Name = "shop.test", .Account = "bob"};
  const state::Domain fresh{.Name = "fresh.test", .Account = "bob"};
  ModuleRspamd rspamd;
  ASSERT_NO_FATAL_FAILURE(rspamd.Start(node, lua, {"fresh.test"}));
  ASSERT_NO_FATAL_FAILURE(writeNodeTables({shop}, {"bob"}));
  const auto log = [&] { return rspamd.Log(); };
  const size_t loads = occurrences(log(), "kelvra mail rules loaded");

  // Before bob has the domain: his login's mail of it is not signed, and no
  // bucket counts it.
  for (int i = 0; i < 2; i++) {
    const std::string before = sendAsCy();
    EXPECT_FALSE(signedForFresh(before)) << before.substr(0, 600);
    EXPECT_FALSE(overTheFigure(before)) << before.substr(0, 600);
  }

  // The domain added: the very next message is signed and counted, the one
  // after it over the figure.
  ASSERT_NO_FATAL_FAILURE(writeNodeTables({fresh, shop}, {"bob"}));
  const std::string first = sendAsCy();
  EXPECT_TRUE(signedForFresh(first)) << first.substr(0, 1200) << rspamd.Tail();
  EXPECT_FALSE(overTheFigure(first)) << first.substr(0, 600);
  const std::string second = sendAsCy();
  EXPECT_TRUE(overTheFigure(second)) << second.substr(0, 600);

  // Taken away again, at once: unsigned and counted by nothing.
  ASSERT_NO_FATAL_FAILURE(writeNodeTables({shop}, {"bob"}));
  const std::string after = sendAsCy();
  EXPECT_FALSE(signedForFresh(after)) << after.substr(0, 600);
  EXPECT_FALSE(overTheFigure(after)) << after.substr(0, 600);

  // Nothing loaded the module again.
  EXPECT_EQ(occurrences(log(), "kelvra mail rules loaded"), loads) << rspamd.Tail();
}

// One message as the milter hands it over: the request headers Rspamd
// reads (the client's address, the envelope, a login, the daemon name of
// the Postfix service it came through; empty ones left out) and the message
// (a Message-Id of its own when it has none).
struct Hop {
  std::string ip, from, rcpt, user, daemon, message;
};
std::string scanAsMilter(const Hop& h) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30", "--unix-socket", "/run/kelvra-rspamd/scan.sock",
                                   "http://localhost/checkv2"};
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"IP", h.ip}, {"From", h.from}, {"Rcpt", h.rcpt}, {"User", h.user}, {"MTA-Name", h.daemon}})
    if (!value.empty()) argv.insert(argv.end(), {"-H", name + ": " + value});
  argv.insert(argv.end(), {"--data-binary", "@-"});
  static int n = 0;
  const std::string id = h.message.find("Message-Id: ") == std::string::npos
                             ? "Message-Id: <" + std::to_string(++n) + "." + std::to_string(::time(nullptr)) + "@hop.test>\r\n"
                             : "";
  return run(argv, h.message + id + "\r\nhello\r\n").out;
}

// Each way mail naming bob's domain reaches Rspamd, from empty buckets
// (every figure 1 an hour, the node's too): whether it is refused or held
// back, whether it is signed for shop.test, and whether bob's page's next
// message is held back after it, as it is when the case spent bob's
// buckets or the node's. The answers of his autoresponder to what the node
// took for his mailbox, whoever sent it, and the copies of his list spend
// buckets of their own (the answers the node's as well) and are signed;
// his own mail marked as an answer is his, as are answers to what he sent
// himself and a second answer to one writer's messages; the node's own addresses (the loopback, one off it,
// a link-local one) naming his domain without a login are refused; a
// private or link-local address is no neighbour, and what a relay client
// hands over for a mailbox here spends nothing of his.
TEST(FilterTables, RepliesAndTheNodesOwnProcessesSpendNoAccountsBuckets) {
  if (!InBed()) return;
  state::NodeState node;
  node.Hostname = "mail.example.test";
  node.Mail.Limits = {.Mailbox = 1, .Account = 1, .Node = 1, .Burst = 1};
  MailLimitOverrides none;
  KelvraMailLuaData lua = kelvraMailLuaData(none);
  lua.Hostname = node.Hostname;
  lua.Neighbours = {"192.0.2.50"};
  ModuleRspamd rspamd;
  ASSERT_NO_FATAL_FAILURE(rspamd.Start(node, lua, {"shop.test"}));
  ASSERT_NO_FATAL_FAILURE(writeNodeTables({{.Name = "shop.test", .Account = "bob"}, {.Name = "ali.test", .Account = "ali"}},
                                          {"ali", "bob"}, {{"bob", 1001}, {"ali", 1002}}));
  // The node's own addresses off the loopback in this namespace.
  ASSERT_EQ(run({"ip", "addr", "add", "10.77.0.2/32", "dev", "lo"}).err, nullptr);
  sys::Completed v6 = run({"ip", "-6", "addr", "add", "fe80::77/64", "dev", "lo", "nodad"});
  ASSERT_EQ(v6.err, nullptr) << v6.errout;

  const std::string sendmail(kSendmailTag), lists(kListDoorTag);
  auto queuedBy = [](int uid) { return std::string(kQueuedByHeader) + ": " + std::to_string(uid) + "\r\n"; };
  const Hop page{"", "bob@shop.test", "z@other.test", "", sendmail,
                 queuedBy(1001) + "From: bob@shop.test\r\nTo: z@other.test\r\nSubject: page\r\n"};
  // A message from outside for his mailbox (from a private host, which
  // Rspamd does not greylist), and an answer to one.
  auto asking = [](const std::string& from) {
    return Hop{"10.66.0.9", from, "ann@shop.test", "", "",
               "From: " + from + "\r\nTo: ann@shop.test\r\nSubject: there?\r\nMessage-Id: <q." + from + ">\r\n"};
  };
  auto answer = [&](const std::string& to) {
    return Hop{"", "", to, "", sendmail,
               queuedBy(1001) + "From: ann@shop.test\r\nTo: " + to +
                   "\r\nSubject: Away\r\nAuto-Submitted: auto-replied (vacation)\r\nIn-Reply-To: <q." + to + ">\r\n"};
  };
  // The same message from elsewhere: the node's own SMTP (whose client's
  // uid the scan socket gives no port to find), another account's
  // sendmail, a Message-ID not of the form <...>, which Pigeonhole's
  // answer names in no In-Reply-To.
  auto askingFrom = [](const std::string& ip, const std::string& from) {
    return Hop{ip, from, "ann@shop.test", "", "",
               "From: " + from + "\r\nTo: ann@shop.test\r\nSubject: there?\r\nMessage-Id: <q." + from + ">\r\n"};
  };
  auto askingByUid = [&](int uid, const std::string& from) {
    return Hop{"", from, "ann@shop.test", "", sendmail,
               queuedBy(uid) + "From: " + from + "\r\nTo: ann@shop.test\r\nSubject: writing\r\n"};
  };
  auto askingBare = [](const std::string& from) {
    return Hop{"10.66.0.9", from, "ann@shop.test", "", "",
               "From: " + from + "\r\nTo: ann@shop.test\r\nSubject: there?\r\nMessage-Id: q." + from + "\r\n"};
  };
  auto answerNamingNone = [&](const std::string& to) {
    return Hop{"", "", to, "", sendmail,
               queuedBy(1001) + "From: ann@shop.test\r\nTo: " + to + "\r\nSubject: Away\r\nAuto-Submitted: auto-replied (vacation)\r\n"};
  };
  auto naming = [](const std::string& ip, const std::string& from, const std::string& rcpt) {
    return Hop{ip, from, rcpt, "", "", "From: " + from + "\r\nTo: " + rcpt + "\r\nSubject: naming\r\n"};
  };
  struct Case {
    std::string what;
    std::vector<Hop> hops;
    std::string last;  // the last hop: "", "refused", "held" or "dropped" (an answer past its buckets)
    bool signedForShop, bobHeld;
  };
  const std::vector<Case> cases = {
      {"bob's login", {{"198.51.100.7", "bob@shop.test", "z@other.test", "bob@shop.test", "",
                        "From: bob@shop.test\r\nTo: z@other.test\r\nSubject: login\r\n"}}, "", true, true},
      {"ali's page", {{"", "ali@ali.test", "z@other.test", "", sendmail,
                       queuedBy(1002) + "From: ali@ali.test\r\nTo: z@other.test\r\nSubject: ali\r\n"}}, "", false, true},
      {"an answer of bob's autoresponder", {asking("s1@outside.test"), answer("s1@outside.test")}, "", true, true},
      {"a second answer within the hour",
       {asking("s1@outside.test"), asking("s2@outside.test"), answer("s1@outside.test"), answer("s2@outside.test")},
       "dropped", false, true},
      {"bob's own mail marked as an answer", {answer("s1@outside.test")}, "", true, true},
      // Whoever else writes over the node's own SMTP, from another
      // account's sendmail, or with a bare Message-ID is owed its answers:
      // the second is dropped past the answers' bucket, never held as bob's.
      {"answers to the node's own SMTP", {askingFrom("127.0.0.1", "s1@outside.test"), askingFrom("127.0.0.1", "s2@outside.test"),
                                          answer("s1@outside.test"), answer("s2@outside.test")}, "dropped", false, true},
      {"an answer to ali's sendmail (which spent the node's bucket)",
       {askingByUid(1002, "s1@outside.test"), answer("s1@outside.test")}, "dropped", false, true},
      {"answers to bare Message-IDs", {askingBare("s1@outside.test"), askingBare("s2@outside.test"),
                                       answerNamingNone("s1@outside.test"), answerNamingNone("s2@outside.test")},
       "dropped", false, true},
      // What bob writes to himself earns him no answer, and one writer's
      // messages over and over one answer while it is owed: the rest of
      // his answers are his own mail (held past his buckets, the node's
      // spent by the first).
      {"answers to bob's sendmail", {askingByUid(1001, "s1@outside.test"), answer("s1@outside.test")}, "held", false, true},
      {"one writer's two messages answered twice", {asking("s1@outside.test"), asking("s1@outside.test"),
                                                    answer("s1@outside.test"), answer("s1@outside.test")},
       "held", false, true},
      {"a copy of bob's list", {{"127.0.0.1", "news+bounces-7@shop.test", "m1@outside.test", "", lists,
                                 "From: poster@outside.test\r\nTo: news@shop.test\r\nSubject: post\r\n"}}, "", true, false},
      {"a copy of a list of no account's", {{"127.0.0.1", "news+bounces-7@else.test", "m1@outside.test", "", lists,
                                             "From: poster@outside.test\r\nTo: news@else.test\r\nSubject: post\r\n"}},
       "", false, false},
      {"the loopback naming bob", {naming("127.0.0.1", "bob@shop.test", "ann@shop.test")}, "refused", false, false},
      {"the node's address naming bob", {naming("10.77.0.2", "billing@shop.test", "ann@shop.test")}, "refused", false, false},
      {"the node's link-local address naming bob", {naming("fe80::77", "bob@shop.test", "ann@shop.test")}, "refused", false, false},
      {"the node's address naming an outsider", {naming("10.77.0.2", "friend@outside.test", "ann@shop.test")}, "", false, false},
      {"another private host naming bob", {naming("10.66.0.9", "bob@shop.test", "z@other.test")}, "", false, false},
      {"another link-local host naming bob", {naming("fe80::99", "bob@shop.test", "z@other.test")}, "", false, false},
      {"a relay client naming bob for a mailbox here", {naming("192.0.2.50", "bob@shop.test", "ann@shop.test")}, "", false, false},
      {"a relay client naming bob elsewhere", {naming("192.0.2.50", "bob@shop.test", "z@other.test")}, "", false, true},
  };
  auto held = [](const std::string& reply) {
    return reply.find("Kelvra: hourly sending limit reached") != std::string::npos ||
           reply.find("Kelvra: sending too fast") != std::string::npos;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(run({"redis-cli", "FLUSHALL"}).err, nullptr);
    std::string reply;
    for (const Hop& h : c.hops) reply = scanAsMilter(h);
    const bool refused = reply.find("A sender of this node's domains needs a login to send here") != std::string::npos;
    EXPECT_EQ(refused, c.last == "refused") << reply.substr(0, 800) << rspamd.Tail();
    EXPECT_EQ(held(reply), c.last == "held") << reply.substr(0, 800);
    const bool dropped = reply.find("Kelvra: an automatic answer past its sending limit is dropped") != std::string::npos;
    EXPECT_EQ(dropped, c.last == "dropped") << reply.substr(0, 800);
    EXPECT_EQ(reply.find("\"shop.test:s=kelvra\"") != std::string::npos, c.signedForShop) << reply.substr(0, 1200);
    const std::string after = scanAsMilter(page);
    EXPECT_EQ(held(after), c.bobHeld) << after.substr(0, 800) << rspamd.Tail();
  }
}

}  // namespace
}  // namespace kelvra::mail
