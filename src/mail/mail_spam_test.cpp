// Sender patterns and the renderings of spam settings and sender rules. The
// operations against the real mail database are in mail_spam_bedtest.cpp.
#include "mail/mail_spam.hpp"

#include <gtest/gtest.h>

#include <string>

#include "opreg/failure.hpp"
#include "testsupport/failure_text.hpp"

namespace kelvra::mail {
namespace {

using kelvra::testing::failureCodeField;

TEST(SenderPattern, NormalisedOrRefused) {
  // One leading "@" is taken off, not more, so "@@example.com" still starts with "@" and is
  // refused. "  @ " has nothing left after trimming and counts as missing, not as malformed. The
  // messages quote the text as typed: " localhost" keeps its space. The long case has 310 + 12 =
  // 322 characters.
  struct Case {
    std::string in, want, code, message;
  } cases[] = {
      {"  Friend@Example.COM ", "friend@example.com", "", ""},
      {"@Spam.Example", "spam.example", "", ""},
      {"spam.example", "spam.example", "", ""},
      {"  @ ", "", "parameter_required/pattern", "a sender rule needs an address or a domain"},
      {std::string(310, 'a') + "@example.com", "", "invalid_parameter/pattern", "that sender is too long"},
      {"a@b@example.com", "", "invalid_parameter/pattern", "\"a@b@example.com\" is neither an address nor a domain"},
      {"a+tag@example.com", "", "invalid_parameter/pattern",
       "\"a+tag@example.com\" is neither an address nor a domain"},
      {" localhost", "", "invalid_parameter/pattern", "\" localhost\" is neither an address nor a domain"},
      {"@@example.com", "", "invalid_parameter/pattern", "\"@@example.com\" is neither an address nor a domain"},
  };
  for (const Case& c : cases) {
    auto got = senderPattern(c.in);
    // An empty code marks a case that must succeed; its message is then not compared.
    if (c.code.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(failureCodeField(got.error()), c.code) << c.in;
    EXPECT_EQ(got.error().Message(), c.message) << c.in;
  }
}

// Defaults adds one line between the action and the senders and changes nothing else.
TEST(MailboxSpam, Renderings) {
  MailboxSpam d{.Address = "ann@shop.test",
                .Enabled = true,
                .Threshold = 6,
                .Action = "junk",
                .Defaults = true,
                .Allow = 2,
                .Block = 1};
  EXPECT_EQ(d.Text(),
            "spam filter for ann@shop.test\n  filter:    on\n  threshold: 6\n  action:    junk\n"
            "  (platform defaults)\n  senders:   2 always allowed, 1 always blocked");
  // Enabled and the two counts keep their initial values, false and 0. The threshold and the
  // action are still printed while the filter is off.
  MailboxSpam off{.Address = "ann@shop.test", .Threshold = 6, .Action = "junk"};
  EXPECT_EQ(off.Text(),
            "spam filter for ann@shop.test\n  filter:    off\n  threshold: 6\n  action:    junk\n"
            "  senders:   0 always allowed, 0 always blocked");
  EXPECT_EQ(SenderRuleList{}.Text(), "no sender rules");
  // An empty list prints a sentence instead of a bare header. With rules, the columns are padded
  // to line up under the header, and no newline follows the last row.
  SenderRuleList rules{{{"friend@ok.test", "allow", "address"}, {"spam.test", "block", "domain"}}};
  EXPECT_EQ(rules.Text(),
            "SENDER                                   LIST     SCOPE\n"
            "friend@ok.test                           allow    address\n"
            "spam.test                                block    domain");
}

}  // namespace
}  // namespace kelvra::mail
