// Spam settings and sender rules against the bed's real mail database, the
// spam filter's apply replaced by a recorder.
#include <gtest/gtest.h>

#include <string>

#include "mail/mail_filter.hpp"
#include "mail/mail_spam.hpp"
#include "mail/mailbox_ops_bed_testing.hpp"
#include "mail/register.hpp"
#include "testsupport/inbed.hpp"

namespace kelvra::mail {
namespace {

using testing::InBed;

// The counter sits at file scope because recordApply is a free function with nowhere else to keep
// it. SpamNode sets it to 0, so a test counts from its own node on.
int g_applied = 0;
base::Error recordApply(const opreg::Ctx&, const state::NodeState&) {
  g_applied++;
  return nullptr;
}

// mailFilterApply() hands out a reference to one process-wide hook. The constructor keeps the old
// value before it puts the recorder in, and the destructor puts it back; without that, later tests
// in this program would still run with the recorder.
struct SpamNode : MailboxRowsNode {
  SpamNode() : MailboxRowsNode(MailEngine::customer, {registerMailSpam}) {
    saved = mailFilterApply();
    mailFilterApply() = recordApply;
    g_applied = 0;
    Mailbox("ann");
  }
  ~SpamNode() { mailFilterApply() = saved; }
  // Reads the three columns straight from the row, tab-separated ("1\t6\tjunk"), not through the
  // show operation, so a wrong write cannot hide behind a matching mistake in the reporting.
  std::string Settings() {
    return Q("SELECT spam_enabled, spam_threshold, spam_action FROM mailboxes WHERE email='ann@shop.test'");
  }
  MailFilterApplyFn saved = nullptr;
};

// The steps run in order on one mailbox, so a row's stored values and apply count build on the
// rows before it. Threshold 0 is the parameter's default and means "not given", so it passes
// without a change while 16 and -1 are refused. A reset comes before the other flags: from
// 1/9/delete, "--reset --threshold 8" stores 1/8/junk.
TEST(MailSpam, SettingsChangeOnlyWhatDiffers) {
  if (!InBed()) return;
  SpamNode n;
  struct Step {
    std::vector<std::string> flags;
    std::string code, message, stored;
    int applies;  // after the step, in total
    // Compared only when the step succeeds; the false in the refused rows is not checked. The last
    // step expects true without a reset: switching the filter back on makes the row equal to the
    // defaults, and that alone decides it.
    bool defaults;
  } steps[] = {
      {{}, "", "", "1\t6\tjunk", 0, true},
      {{"--reset"}, "", "", "1\t6\tjunk", 0, true},
      {{"--threshold", "0"}, "", "", "1\t6\tjunk", 0, true},
      {{"--threshold", "16"},
       "invalid_parameter/threshold",
       "--threshold is between 1 and 15, got 16",
       "1\t6\tjunk",
       0,
       false},
      {{"--threshold", "-1"},
       "invalid_parameter/threshold",
       "--threshold is between 1 and 15, got -1",
       "1\t6\tjunk",
       0,
       false},
      {{"--filter", "maybe"},
       "invalid_parameter/filter",
       "filter: \"maybe\" is not one of on, off",
       "1\t6\tjunk",
       0,
       false},
      {{"--threshold", "9", "--action", "delete"}, "", "", "1\t9\tdelete", 1, false},
      {{"--reset", "--threshold", "8"}, "", "", "1\t8\tjunk", 2, false},
      {{"--reset", "--filter", "off"}, "", "", "0\t6\tjunk", 3, false},
      {{"--filter", "on"}, "", "", "1\t6\tjunk", 4, true},
  };
  for (const Step& s : steps) {
    std::vector<std::string> w = {"mailbox", "spam", "set", "Ann@Shop.test"};
    w.insert(w.end(), s.flags.begin(), s.flags.end());
    Ran got = n.Op(w, "cli", 3);
    std::string what = s.flags.empty() ? "(none)" : s.flags[0] + (s.flags.size() > 1 ? " " + s.flags[1] : "");
    EXPECT_EQ(got.Code(), s.code) << what << ": " << got.Error();
    if (!s.code.empty()) { EXPECT_EQ(got.Error(), s.message) << what; }
    if (s.code.empty()) { EXPECT_EQ(got.As<MailboxSpam>().Defaults, s.defaults) << what; }
    EXPECT_EQ(n.Settings(), s.stored) << what;
    // A running total: a refused step, or one that changes nothing, must leave it where the step
    // before put it.
    EXPECT_EQ(g_applied, s.applies) << what;
  }
  // The loop ended on 1/6/junk, so only the action differs here, yet the log line names all three
  // settings.
  Ran changed = n.Op({"mailbox", "spam", "set", "ann@shop.test", "--action", "reject"}, "cli", 3);
  EXPECT_EQ(changed.logs,
            std::vector<std::string>{"spam settings for ann@shop.test: filter on, threshold 6, action reject"});
  Ran shown = n.Op({"mailbox", "spam", "show", "ann@shop.test"}, "cli", 3);
  ASSERT_EQ(shown.Error(), "");
  EXPECT_EQ(shown.As<MailboxSpam>().Text(),
            "spam filter for ann@shop.test\n  filter:    on\n  threshold: 6\n  action:    reject\n"
            "  senders:   0 always allowed, 0 always blocked");
  // The set call carries no flags, so a missing mailbox is reported even when there would be
  // nothing to change.
  for (const char* op : {"show", "set"}) {
    Ran none = n.Op({"mailbox", "spam", op, "zed@shop.test"}, "cli", 3);
    EXPECT_EQ(none.Code(), "not_found/address") << op;
    EXPECT_EQ(none.Error(), "mailbox zed@shop.test does not exist") << op;
  }
  // A malformed address fails while it is being split, before any row is looked up, and that error
  // carries neither a specific code nor a field name.
  EXPECT_EQ(n.Op({"mailbox", "spam", "show", "not an address"}, "cli", 3).Code(), "error/");
}

TEST(MailSpam, SenderRules) {
  if (!InBed()) return;
  SpamNode n;
  auto add = [&](const std::string& pattern, const std::string& kind = "") {
    std::vector<std::string> w = {"mailbox", "senders", "add", "ann@shop.test", pattern};
    // An empty kind leaves the flag out altogether, which is how the default "allow" is reached.
    if (!kind.empty()) w.insert(w.end(), {"--kind", kind});
    return n.Op(w, "cli", 3);
  };
  Ran friendly = add("  Friend@OK.test ");
  ASSERT_EQ(friendly.Error(), "");
  EXPECT_EQ(friendly.As<SenderRule>().Pattern, "friend@ok.test");
  EXPECT_EQ(friendly.As<SenderRule>().Kind, "allow");
  EXPECT_EQ(friendly.As<SenderRule>().Scope, "address");
  EXPECT_EQ(friendly.logs, std::vector<std::string>{"friend@ok.test is now on the allow list of ann@shop.test"});
  Ran blocked = add("@Spam.TEST", "block");
  ASSERT_EQ(blocked.Error(), "");
  EXPECT_EQ(blocked.As<SenderRule>().Scope, "domain");
  EXPECT_EQ(g_applied, 2);
  // The caller gave only an address and a pattern; the operation filled in the domain and the
  // account itself.
  EXPECT_EQ(n.Q("SELECT email, domain, account, kind, pattern FROM sender_rules ORDER BY pattern"),
            "ann@shop.test\tshop.test\tbob\tallow\tfriend@ok.test\nann@shop.test\tshop.test\tbob\tblock\tspam.test");
  EXPECT_EQ(add("nobody@x.test", "").Code(), "");  // the default kind
  EXPECT_EQ(n.Op({"mailbox", "senders", "add", "zed@shop.test", "x.test"}, "cli", 3).Error(),
            "mailbox zed@shop.test does not exist");
  // A kind given as empty text is refused, unlike a flag left out, which becomes "allow".
  EXPECT_EQ(n.Op({"mailbox", "senders", "add", "ann@shop.test", "x.test", "--kind", ""}, "cli", 3).Error(),
            "--kind is allow or block, got \"\"");
  Ran listed = n.Op({"mailbox", "senders", "list", "ann@shop.test"}, "cli", 3);
  ASSERT_EQ(listed.Error(), "");
  EXPECT_EQ(listed.As<SenderRuleList>().Text(),
            "SENDER                                   LIST     SCOPE\n"
            "friend@ok.test                           allow    address\n"
            "nobody@x.test                            allow    address\n"
            "spam.test                                block    domain");
  // Listing an unknown mailbox gives an empty list, not the not_found error that add and show
  // return.
  EXPECT_EQ(n.Op({"mailbox", "senders", "list", "zed@shop.test"}, "cli", 3).As<SenderRuleList>().Text(),
            "no sender rules");
  EXPECT_EQ(n.Op({"mailbox", "spam", "show", "ann@shop.test"}, "cli", 3).As<MailboxSpam>().Block, 1);

  // Removing: a kind that does not match finds nothing; without a kind the
  // rule goes from whichever list holds it, found by its normalised form.
  const int before = g_applied;
  Ran wrong = n.Op({"mailbox", "senders", "remove", "ann@shop.test", "spam.test", "--kind", "allow"}, "cli", 3);
  EXPECT_EQ(wrong.Code(), "not_found/pattern");
  EXPECT_EQ(wrong.Error(), "ann@shop.test has no rule for spam.test");
  // A removal that deletes nothing must not make the spam filter apply again.
  EXPECT_EQ(g_applied, before);
  Ran gone = n.Op({"mailbox", "senders", "remove", "ann@shop.test", " @SPAM.test"}, "cli", 3);
  ASSERT_EQ(gone.Error(), "");
  EXPECT_EQ(gone.As<SenderRule>().Kind, "block");
  EXPECT_EQ(gone.As<SenderRule>().Scope, "domain");
  EXPECT_EQ(gone.logs, std::vector<std::string>{"spam.test is no longer on a sender list of ann@shop.test"});
  EXPECT_EQ(g_applied, before + 1);
  EXPECT_EQ(n.Q("SELECT COUNT(*) FROM sender_rules WHERE pattern='spam.test'"), "0");
}

TEST(MailSpam, TwoHundredRulesAtMost) {
  if (!InBed()) return;
  SpamNode n;
  // The first 199 rules go in by one direct INSERT, one short of the limit, so the operation
  // itself adds number 200 and is refused at number 201. The comma goes before each row but the
  // first.
  std::string values;
  for (int i = 1; i <= 199; i++)
    values += base::Sprintf("%s('ann@shop.test','shop.test','bob','block','s%d.test')", i > 1 ? "," : "", i);
  n.Exec("INSERT INTO sender_rules (email, domain, account, kind, pattern) VALUES " + values + ";");
  auto add = [&](const std::string& pattern, const std::string& kind) {
    return n.Op({"mailbox", "senders", "add", "ann@shop.test", pattern, "--kind", kind}, "cli", 3);
  };
  EXPECT_EQ(add("s200.test", "block").Error(), "") << "the 200th rule";
  Ran over = add("s201.test", "block");
  EXPECT_EQ(over.Code(), "limit_reached/pattern");
  EXPECT_EQ(over.Error(), "ann@shop.test already has 200 sender rules, which is the maximum — remove one first");
  // At the limit a listed pattern still moves to the other list.
  EXPECT_EQ(add("s7.test", "allow").Error(), "");
  EXPECT_EQ(n.Q("SELECT kind FROM sender_rules WHERE pattern='s7.test'"), "allow");
  // Still 200 and not 201: moving s7.test from block to allow replaced its row instead of adding a
  // second one.
  EXPECT_EQ(n.Q("SELECT COUNT(*) FROM sender_rules"), "200");
}

}  // namespace
}  // namespace kelvra::mail
