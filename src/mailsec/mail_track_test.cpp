// Message tracking over fixture day files: who sees which domains, the
// filters the operation passes on, show, and the two texts.
#include "mailsec/mail_track.hpp"

#include <gtest/gtest.h>

#include "mailsec/views_testing.hpp"
#include "stats/mailtrack_testing.hpp"

namespace kelvra::mailsec {
namespace {

using stats::testing::Message;
using stats::testing::WriteTrackDay;

// Fills two domains of different accounts with messages of one day: three for shop.test, which bob
// owns, and one for blog.test, which is carol's. Leaks between accounts therefore show up as a
// foreign id prefix, BB for bob or AA for carol.
class MailTrack : public testing::AccountsNode {
 protected:
  void SetUp() override {
    // The base fixture sets up the node and has to run before the day files are written.
    AccountsNode::SetUp();
    WriteTrackDay("shop.test", "2026-08-07",
                  {Message("AA1", "a@shop.test", "2026-08-07T14:05:00Z", "2026-08-07T14:06:00Z",
                           {"x@far.example", "z@near.example", "m@near.example"}),
                   Message("AA2", "b@shop.test", "2026-08-07T14:00:00Z", "2026-08-07T14:01:00Z", {"q@far.example"},
                           "deferred"),
                   Message("AA3", "c@shop.test", "2026-08-07T13:00:00Z", "2026-08-07T13:00:00Z", {"q@far.example"})});
    WriteTrackDay("blog.test", "2026-08-07",
                  {Message("BB1", "carol@blog.test", "2026-08-07T09:00:00Z", "2026-08-07T09:00:00Z", {})});
  }
  // Keeps the returned order, so the expected strings also check that the latest queued message
  // comes first.
  static std::string ids(const MailTrackView& v) {
    std::string out;
    for (const auto& m : v.Messages) out += (out.empty() ? "" : " ") + m.ID;
    return out;
  }
};

TEST_F(MailTrack, ScopeAndFilters) {
  // The two time filters look at different moments. Since 16:00+02:00 is 14:00 UTC and is held
  // against the last update, so AA1 (14:06) and AA2 (14:01) pass. Until 13:30 is held against the
  // queued time, so AA3 (13:00) and BB1 (09:00) pass.
  struct Case {
    const char* actor;
    MailTrackParams p;
    std::string want;  // the ids, or the failure
  } cases[] = {
      {"root", {}, "AA1 AA2 AA3 BB1"},
      {"root", {.Domain = "BLOG.test"}, "BB1"},
      {"root", {.Account = "bob"}, "AA1 AA2 AA3"},
      {"user:bob", {}, "AA1 AA2 AA3"},
      {"user:carol", {}, "BB1"},
      {"user:nobody", {}, ""},  // no domains: nothing, not everything
      {"user:bob", {.Account = "carol"}, "forbidden/account: account \"carol\" is not yours"},
      {"user:bob", {.Domain = "blog.test"}, "not_found/domain: bob has no domain blog.test"},
      {"root", {.Status = "deferred"}, "AA2"},
      {"root", {.Address = "  Near.EXAMPLE "}, "AA1"},
      {"root", {.Since = "2026-08-07T16:00:00+02:00"}, "AA1 AA2"},
      {"root", {.Until = "2026-08-07T13:30:00Z"}, "AA3 BB1"},
      {"root", {.Since = "yesterday"}, "invalid_parameter/since: since is an RFC3339 moment, e.g. 2026-08-07T00:00:00Z"},
      {"root", {.Until = "2026-08-07"}, "invalid_parameter/until: until is an RFC3339 moment, e.g. 2026-08-07T00:00:00Z"},
  };
  for (const Case& c : cases) {
    opreg::Ctx ctx = as(c.actor);
    auto v = mailTrack(ctx, c.p);
    // Success and failure are folded into one string, so a case that should be refused cannot pass
    // by returning an empty list.
    EXPECT_EQ(v ? ids(*v) : failure(v.error()), c.want) << c.actor;
    if (v) { EXPECT_EQ(v->RetentionDays, 30); }
  }
}

TEST_F(MailTrack, LimitAndListText) {
  opreg::Ctx root = as("root");
  // A limit of 0 returns all three messages and is not reported as truncated, whereas the limit of
  // 2 below leaves one out and sets the flag.
  auto all = mailTrack(root, {.Domain = "shop.test", .Limit = 0});
  ASSERT_TRUE(all);
  EXPECT_FALSE(all->Truncated);
  EXPECT_EQ(all->Messages[0].Recipients[0].To, "m@near.example");

  auto two = mailTrack(root, {.Domain = "shop.test", .Limit = 2});
  ASSERT_TRUE(two);
  EXPECT_EQ(ids(*two), "AA1 AA2");
  EXPECT_TRUE(two->Truncated);
  // Changes only the loaded view, not the day files, to reach two branches of the text: 35
  // characters are cut to 29 plus the ellipsis, and a message without recipients shows "-".
  two->Messages[1].From = "a.sender.with.a.long.name@shop.test";  // 35 bytes
  two->Messages[1].Recipients.clear();
  EXPECT_EQ(two->Text(),
            "QUEUE ID         WHEN              STATE     FROM                           TO\n"
            "AA1              2026-08-07 14:05  accepted  a@shop.test                    m@near.example (+2)\n"
            "AA2              2026-08-07 14:00  deferred  a.sender.with.a.long.name@sho… -\n"
            "(truncated — narrow the filter or lower --limit)");

  opreg::Ctx nobody = as("user:nobody");
  EXPECT_EQ(mailTrack(nobody, {})->Text(), "no tracked mail (the node keeps 30 days)");
}

TEST_F(MailTrack, Show) {
  opreg::Ctx bob = as("user:bob");
  // The spaces and the lower case are deliberate: the id must still find AA1.
  auto shown = mailTrackShow(bob, {.ID = " aa1 "});
  ASSERT_TRUE(shown) << shown.error().Message();
  shown->Message.Size = 2048;
  shown->Message.Recipients[1].DSN = "4.2.0";
  shown->Message.Recipients[1].Reason = "mailbox busy";
  EXPECT_EQ(shown->Text(),
            "message AA1\n"
            "  domain:    shop.test (outgoing)\n"
            "  queued:    2026-08-07 14:05:00\n"
            "  updated:   2026-08-07 14:06:00\n"
            "  from:      a@shop.test\n"
            "  size:      2.0 KiB\n"
            "  state:     accepted\n"
            "\n"
            "RECIPIENT                            STATE     CODE     WHAT THE OTHER END SAID\n"
            "m@near.example                       accepted  -        \n"
            "x@far.example                        accepted  4.2.0    mailbox busy\n"
            "z@near.example                       accepted  -        ");

  // The message BB1 exists but belongs to carol's domain, so bob gets not_found, which does not
  // reveal that it is there. The blank id is refused before any search.
  for (const auto& [actor, id, want] : {
           std::tuple{"user:bob", "bb1", "not_found/id: no tracked message bb1 in the last 30 days"},
           std::tuple{"root", "  ", "parameter_required/id: name the queue id to show"},
       }) {
    opreg::Ctx ctx = as(actor);
    auto r = mailTrackShow(ctx, {.ID = id});
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(failure(r.error()), want);
  }
  // Root has no domain restriction and finds the same message that was hidden from bob.
  opreg::Ctx root = as("root");
  auto detail = mailTrackShow(root, {.ID = "BB1"});
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->Message.Domain, "blog.test");
}

}  // namespace
}  // namespace kelvra::mailsec
