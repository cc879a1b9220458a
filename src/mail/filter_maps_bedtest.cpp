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

// The node's tables for these domains and accounts, as reconcileMailFilter
// writes them, with a mailbox cy@fresh.test of bob's when fresh.test is his.
void writeNodeTables(const std::vector<state::Domain>& domains, const std::vector<std::string>& accounts) {
  state::NodeState node;
  node.Hostname = "mail.example.test";
  const auto byAccount = accountDomains(domains);
  std::vector<mailboxFilter> filters;
  for (const state::Domain& d : domains)
    if (d.Name == "fresh.test") filters.push_back({"cy@fresh.test", d.Account, "fresh.test", "/home/bob/imap/cy", true, 6, "junk"});
  ASSERT_EQ(writeModuleTable(kAccountMap, accountMapTable(node, filters, accounts, byAccount)), nullptr);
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

TEST(FilterTables, ADomainIsSignedAndLimitedOnTheNextMessageWithoutAReload) {
  if (!InBed()) return;
  ASSERT_EQ(::unshare(CLONE_NEWNS | CLONE_NEWNET), 0);
  ASSERT_EQ(run({"mount", "--make-rprivate", "/"}).err, nullptr);
  ASSERT_EQ(run({"ip", "link", "set", "lo", "up"}).err, nullptr);
  testing::TempDir tmp;
  const std::string t = tmp.path();
  ASSERT_TRUE(mountRspamdPlaces());

  // One message per mailbox and hour; the module and the buckets as the
  // node renders them, and bob holding shop.test only.
  state::NodeState node;
  node.Hostname = "mail.example.test";
  node.Mail.Limits.Mailbox = 1;
  MailLimitOverrides none;
  KelvraMailLuaData lua = kelvraMailLuaData(none);
  lua.Hostname = node.Hostname;
  auto module = sys::RenderTemplate("rspamd/kelvra_mail.lua.tmpl", lua);
  ASSERT_TRUE(module) << module.error().Message();
  auto buckets = sys::RenderTemplate("rspamd/ratelimit.conf.tmpl", ratelimitData(node, none));
  ASSERT_TRUE(buckets) << buckets.error().Message();
  auto signing = sys::RenderTemplate("rspamd/dkim_signing.conf.tmpl", RspamdModulesData{});
  ASSERT_TRUE(signing) << signing.error().Message();
  struct File {
    std::string path, text;
  } files[] = {
      {"/etc/rspamd/lua/kelvra_mail.lua", *module},
      {"/etc/rspamd/local.d/ratelimit.conf", *buckets},
      {"/etc/rspamd/local.d/dkim_signing.conf", *signing},
      {"/etc/rspamd/rspamd.conf.local", rspamdConfLocal()},
      {"/etc/rspamd/local.d/redis.conf", "servers = \"127.0.0.1:6379\";\n"},
      {"/etc/rspamd/local.d/options.inc", "gtube_patterns = \"disabled\";\n"},
      {"/etc/rspamd/local.d/logging.inc", "type = \"console\";\nlevel = \"info\";\n"},
  };
  for (const File& f : files) testing::WriteFile(f.path, f.text);
  ASSERT_EQ(base::MkdirAll("/etc/kelvra/rendered/mail", 0755), nullptr);
  ASSERT_EQ(dkimEnsure("fresh.test"), nullptr);
  // As the mail reconcile leaves the key store: Rspamd's group reaches it.
  ASSERT_EQ(run({"chown", "-R", "root:_rspamd", "/etc/kelvra/dkim"}).err, nullptr);
  const state::Domain shop{.Name = "shop.test", .Account = "bob"};
  const state::Domain fresh{.Name = "fresh.test", .Account = "bob"};
  ASSERT_NO_FATAL_FAILURE(writeNodeTables({shop}, {"bob"}));

  const std::string pids = sh("mkdir -p /run/rspamd && chown _rspamd:_rspamd /run/rspamd; " +
                              storeRedisCommand(">" + t + "/redis.log 2>&1 & echo $!; ") +
                              "rspamd -f -u _rspamd -g _rspamd >" + t + "/rspamd.log 2>&1 & echo $!");
  struct Stop {
    std::string pids;
    ~Stop() {
      for (const std::string& pid : {pids.substr(0, pids.find('\n')), pids.substr(pids.find('\n') + 1)})
        run({"kill", std::string(base::ascii::TrimSpace(pid))});
    }
  } stop{pids};
  bool up = false;
  for (int i = 0; i < 600 && !up; i++) {  // the workers' start, bounded far above it
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    up = !run({"rspamc", "-h", "127.0.0.1:11334", "stat"}).err;
  }
  const auto log = [&] { return testing::ReadFile(t + "/rspamd.log"); };
  ASSERT_TRUE(up) << log();
  const size_t loads = occurrences(log(), "kelvra mail rules loaded");
  ASSERT_GT(loads, 0u) << log();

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
  EXPECT_TRUE(signedForFresh(first)) << first.substr(0, 1200) << log().substr(log().size() > 4000 ? log().size() - 4000 : 0);
  EXPECT_FALSE(overTheFigure(first)) << first.substr(0, 600);
  const std::string second = sendAsCy();
  EXPECT_TRUE(overTheFigure(second)) << second.substr(0, 600);

  // Taken away again, at once: unsigned and counted by nothing.
  ASSERT_NO_FATAL_FAILURE(writeNodeTables({shop}, {"bob"}));
  const std::string after = sendAsCy();
  EXPECT_FALSE(signedForFresh(after)) << after.substr(0, 600);
  EXPECT_FALSE(overTheFigure(after)) << after.substr(0, 600);

  // Nothing loaded the module again.
  EXPECT_EQ(occurrences(log(), "kelvra mail rules loaded"), loads) << log().substr(log().size() > 4000 ? log().size() - 4000 : 0);
}

}  // namespace
}  // namespace kelvra::mail
