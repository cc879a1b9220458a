// Message tracking and the report view through the account socket's server:
// an account user sees only its own domains; root sees all.
#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "mailsec/fixtures_testing.hpp"
#include "mailsec/mail_reports.hpp"
#include "mailsec/mail_senders.hpp"
#include "mailsec/mail_track.hpp"
#include "mailsec/views_testing.hpp"
#include "opreg/validator.hpp"
#include "stats/mailtrack_testing.hpp"
#include "usersock/call_testing.hpp"
#include "usersock/server.hpp"

namespace kelvra::mailsec {
namespace {

using stats::testing::Message;

// Fixture that gives shop.test and blog.test one tracked message and one ingested report each,
// then builds the server that the calls go through. Both domains hold the same kind of data, so an
// answer that differs between actors differs because of who asked.
class ViewsSocket : public testing::AccountsNode {
 protected:
  void SetUp() override {
    AccountsNode::SetUp();
    // SetUp runs before each test, while this flag lasts as long as the process, so the
    // registrations run once however many tests use the fixture.
    static bool registered = false;
    if (!registered) {
      opreg::registerValidators();
      registerMailReports();
      registerMailTrack();
      registerMailSendersTop();
    }
    registered = true;
    const std::string today = base::Time::Now().UTC().Format("2006-01-02");
    // Midnight of the day that also names the track file, so message and file agree on the UTC
    // day.
    const std::string at = today + "T00:00:00Z";
    stats::testing::WriteTrackDay("shop.test", today, {Message("SHOP1", "a@shop.test", at.c_str(), at.c_str(), {})});
    stats::testing::WriteTrackDay("blog.test", today, {Message("BLOG1", "c@blog.test", at.c_str(), at.c_str(), {})});
    // Integer division cuts the clock to midnight UTC, then one day comes off: 1700000000 becomes
    // 1699920000, then 1699833600.
    const int64_t yesterday = base::Time::Now().Unix() / 86400 * 86400 - 86400;
    // The report id carries its domain, as in id-shop.test, so a body search tells whose report
    // was shown.
    for (const char* d : {"shop.test", "blog.test"})
      kelvra::testing::WriteFile(paths::At(std::string(kSpoolRoot) + "/incoming/" + d + "/1.eml"),
                                 testing::Feedback("google.com", std::string("id-") + d, yesterday, 1, d));
    // The files must lie in the spool before this call, or the report cases would find no ids.
    ASSERT_TRUE(Store::Machine().Ingest());
    srv_ = std::move(*usersock::NewLocalServer(
        {paths::At("/run/kelvra/user.sock"), usersock::identifyAccountPeer, usersock::scopeParams}, api::Handler{}));
  }
  std::pair<int, std::string> call(const std::string& actor, const std::string& op, const std::string& params) {
    return usersock::testing::CallOp(*srv_, actor, op, params);
  }
  std::unique_ptr<usersock::LocalServer> srv_;
};

TEST_F(ViewsSocket, AccountUsersSeeTheirOwnDomainsOnly) {
  struct Case {
    std::string actor, op, params;
    int status;
    // The body must contain `has` and must not contain `lacks`. Root sees both domains, so its
    // rows fill `lacks` with a text that matches neither.
    std::string has, lacks;
  } cases[] = {
      {"user:bob", "mail.track", "{}", 200, "SHOP1", "BLOG1"},
      {"user:carol", "mail.track", "{}", 200, "BLOG1", "SHOP1"},
      {"user:nobody", "mail.track", "{}", 200, R"("messages": [])", "SHOP1"},
      {"root", "mail.track", "{}", 200, "BLOG1", "no such"},
      {"user:bob", "mail.track", R"({"account":"carol"})", 403, R"(account \"carol\" is not yours)", "BLOG1"},
      {"user:bob", "mail.security.reports", "{}", 200, "id-shop.test", "id-blog.test"},
      {"user:carol", "mail.security.reports", R"({"domain":"shop.test"})", 404, "carol has no domain shop.test",
       "id-shop.test"},
      {"root", "mail.security.reports", "{}", 200, "id-blog.test", "no such"},
      {"user:bob", "mail.security.collect", "{}", 403, "is not something a hosting account may do", "files"},
      {"user:bob", "mail.senders.top", "{}", 403, "is not something a hosting account may do", "day"},
  };
  for (const Case& c : cases) {
    auto [status, body] = call(c.actor, c.op, c.params);
    EXPECT_EQ(status, c.status) << c.actor << " " << c.op << ": " << body;
    EXPECT_NE(body.find(c.has), std::string::npos) << c.actor << " " << c.op << ": " << body;
    EXPECT_EQ(body.find(c.lacks), std::string::npos) << c.actor << " " << c.op << ": " << body;
  }
  // A table row looks for one text only, and root's report row took id-blog.test; this call checks
  // that root gets the other domain too.
  auto [status, body] = call("root", "mail.security.reports", "{}");
  EXPECT_NE(body.find("id-shop.test"), std::string::npos) << body;
}

}  // namespace
}  // namespace kelvra::mailsec
