// mail.senders.top reads the profiles the statistics' mail pass wrote.
#include <gtest/gtest.h>

#include "mailsec/mail_senders.hpp"
#include "stats/mail.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::mailsec {
namespace {

TEST(MailSenders, ReadsWhatTheMailPassWrote) {
  kelvra::testing::ScopedRoot root;
  // journalctl stands in here for the journal only: the pass itself is real.
  sys::StandIns bin;
  bin.AddPrinter("journalctl");
  const std::string today = base::Time::Now().UTC().Format("2006-01-02");
  // The two log lines share the queue id 3F2A1B0C9D: the first carries the client address and the
  // login, the second the envelope sender. The pass has to join them by that id for one profile to
  // hold all three.
  bin.Print("systemd 257 (257.9)\n" + today + "T08:00:00+00:00 mx postfix/smtpd[1]: 3F2A1B0C9D: client=h[203.0.113.5], "
            "sasl_username=Alice@Example.com\n" + today +
            "T08:00:01+00:00 mx postfix/qmgr[2]: 3F2A1B0C9D: from=<alice@example.com>, size=10, nrcpt=1\n"
            "-- cursor: s=1;i=2\n");
  // The callback accepts example.com alone, the domain of the from= address above.
  auto [res, err] = stats::Collector{}.CollectMail([](std::string_view d) { return d == "example.com"; });
  ASSERT_FALSE(err) << err.Message();
  auto profiles = readMailSenders();
  ASSERT_TRUE(profiles);
  ASSERT_EQ(profiles->size(), 1u);
  EXPECT_EQ((*profiles)[0].Sender, "alice@example.com");
  EXPECT_EQ((*profiles)[0].Messages, 1);
  EXPECT_EQ((*profiles)[0].Script, 0);
  EXPECT_EQ((*profiles)[0].AuthUsers, std::vector<std::string>{"alice@example.com"});
  EXPECT_EQ((*profiles)[0].ClientIPs, std::vector<std::string>{"203.0.113.5"});
}

}  // namespace
}  // namespace kelvra::mailsec
