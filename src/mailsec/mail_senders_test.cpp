// The top senders over a fixture senders file: the days, the domain, the
// order, the limit, the states of the file and the text.
#include "mailsec/mail_senders.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "mailsec/views_testing.hpp"
#include "stats/store.hpp"

namespace kelvra::mailsec {
namespace {

// 2026-08-10T12:00:00Z.
const base::Time kSendersNow = base::Time::Unix(1786363200);

// The domain is the text after the last '@'. Without one, rfind gives npos, npos + 1 wraps to 0
// and the whole text becomes the domain.
stats::SenderProfile profile(const char* day, const char* sender, int64_t messages) {
  std::string s = sender;
  return {.Day = day, .Domain = s.substr(s.rfind('@') + 1), .Sender = s, .Messages = messages};
}

std::string senders(const std::vector<stats::SenderProfile>& list) {
  std::string out;
  for (const auto& p : list) out += (out.empty() ? "" : " ") + p.Sender.substr(0, p.Sender.find('@'));
  return out;
}

TEST(MailSenders, DaysDomainOrderAndLimit) {
  // The rows are out of rank order on purpose: b stands before a with the same count and day, so a
  // stable sort without the sender rule would leave b first. The profile g has by far the highest
  // count but an old day, so it shows up only when the window reaches back to it.
  const std::vector<stats::SenderProfile> file = {
      profile("2026-08-10", "b@x.test", 5), profile("2026-08-10", "a@x.test", 5), profile("2026-08-10", "c@y.test", 7),
      profile("2026-08-10", "d@y.test", 1), profile("2026-08-09", "e@x.test", 5), profile("2026-08-09", "f@x.test", 9),
      profile("2026-08-07", "g@x.test", 99),
  };
  struct Case {
    MailSendersParams p;
    std::string want;
  } cases[] = {
      {{}, "c a b d"},
      {{.Days = 0}, "c a b d"},
      // Equal counts: the same day by sender, different days the later first.
      {{.Days = 2}, "f c a b e d"},
      {{.Days = 2, .Limit = 2}, "f c"},
      {{.Days = 2, .Limit = 0}, "f c a b e d"},
      {{.Domain = " X.TEST ", .Days = 2}, "f a b e"},
      {{.Days = 4, .Limit = 1}, "g"},
  };
  // For Days 2 the window starts at 2026-08-09, which leaves f 9, c 7, then a, b and e with 5, and
  // d 1. For Days 4 it starts at 2026-08-07, so g with 99 takes the single place.
  for (const Case& c : cases) EXPECT_EQ(senders(topSenders(file, c.p, kSendersNow)), c.want) << c.p.Domain << c.p.Days;
  // The fixture above is smaller than the default limit, so twelve rows are needed to see that a
  // limit of 0 becomes 10 and does not mean unlimited.
  std::vector<stats::SenderProfile> many;
  for (int i = 0; i < 12; i++) many.push_back(profile("2026-08-10", "s@x.test", i));
  EXPECT_EQ(topSenders(many, {.Limit = 0}, kSendersNow).size(), 10u);
}

TEST(MailSenders, Text) {
  stats::SenderProfile traced = profile("2026-08-10", "news@shop.test", 120);
  traced.Script = 118;
  traced.AuthUsers = {"a@shop.test", "b@shop.test"};
  traced.ClientIPs = {"192.0.2.1"};
  traced.UIDs = {"1001"};
  traced.Scripts = {"mailer.php"};
  const MailSenders two{{traced, profile("2026-08-10", "bob@shop.test", 3)}};
  EXPECT_EQ(two.Text(),
            "SENDER                                   MESSAGES   SCRIPT  ORIGIN\n"
            "news@shop.test                                120      118  login a@shop.test,b@shop.test; from "
            "192.0.2.1; uid 1001; script mailer.php\n"
            "bob@shop.test                                   3        0  -");
  EXPECT_EQ(MailSenders{}.Text(), "no outgoing mail was recorded");
  // The record is written as its bare list, so an empty result is an empty JSON array rather than
  // an object or null.
  EXPECT_EQ(base::ToJSON(MailSenders{}), "[]");
}

class SendersFile : public testing::AccountsNode {
 protected:
  // The file name is spelled out here, so changing the name the reader uses without changing this
  // one makes the test fail.
  std::string path() const { return paths::At(std::string(stats::kStatsRoot) + "/mail-senders.json"); }
};

TEST_F(SendersFile, TheOperation) {
  opreg::Ctx ctx;
  auto missing = mailSendersTop(ctx, {});
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_TRUE(missing->Profiles.empty());

  // The operation takes the real clock and the default window is one day, so the row must carry
  // today's UTC date to be kept.
  const std::string today = base::Time::Now().UTC().Format("2006-01-02");
  kelvra::testing::WriteFile(path(), R"([{"day":")" + today +
                                         R"(","domain":"shop.test","sender":"a@shop.test","messages":4,"script":0,)"
                                         R"("first_at":"2026-08-10T00:00:00Z","last_at":"2026-08-10T01:00:00Z"}])");
  auto one = mailSendersTop(ctx, {});
  ASSERT_TRUE(one);
  ASSERT_EQ(one->Profiles.size(), 1u);
  EXPECT_EQ(one->Profiles[0].Messages, 4);

  // An object instead of a list, a field of the wrong type, plain text and an empty file all have
  // to read as no profiles, not as a failure.
  for (const char* damaged : {"{\"day\":1}", "[{\"messages\":\"many\"}]", "not json", ""}) {
    kelvra::testing::WriteFile(path(), damaged);
    auto r = mailSendersTop(ctx, {});
    ASSERT_TRUE(r) << damaged;
    EXPECT_EQ(r->Text(), "no outgoing mail was recorded") << damaged;
  }

  std::filesystem::remove(path());
  std::filesystem::create_directories(path());  // cannot be read as a file
  EXPECT_FALSE(mailSendersTop(ctx, {}));

  // The directory still blocks the senders file at this point, so getting role_required rather
  // than a read error shows that the role is checked first.
  state::NodeState node = *state::LoadNode();
  node.Roles = {"web"};
  ASSERT_TRUE(node.Save());
  auto refused = mailSendersTop(ctx, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(failure(refused.error()), "role_required/: this node does not have the mail role (kelvctl role add mail)");
}

}  // namespace
}  // namespace kelvra::mailsec
