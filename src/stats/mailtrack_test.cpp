// The tracking reader over fixture day files: which days it reads, the
// filter, the order, the limit, and what it skips.
#include "stats/mailtrack.hpp"

#include <gtest/gtest.h>

#include "base/fmt.hpp"
#include "stats/mailtrack_testing.hpp"

namespace kelvra::stats {
namespace {

using testing::At;
using testing::Message;
using testing::WriteTrackDay;

// Renders the answer as "domain/id" words in result order, so one comparison checks selection and
// order.
std::string ids(const TrackedMessagesResult& r) {
  std::string out;
  for (const TrackedMessage& m : r.Messages) out += (out.empty() ? "" : " ") + m.Domain + "/" + m.ID;
  return out;
}

class TrackReader : public ::testing::Test {
 protected:
  void SetUp() override {
    // A1 lies in the oldest file but has the latest update, so file order and result order differ.
    WriteTrackDay("shop.test", "2026-08-05",
                  {Message("A1", "a@shop.test", "2026-08-05T10:00:00Z", "2026-08-07T09:00:00Z", {"x@far.example"})});
    // B1 and B2 share both times, which leaves the id to order them. B2's recipients are given as
    // z before m so that the sort by address shows.
    WriteTrackDay("shop.test", "2026-08-06",
                  {Message("B2", "b@shop.test", "2026-08-06T10:00:00Z", "2026-08-06T11:00:00Z",
                           {"z@far.example", "m@near.example"}, "deferred"),
                   Message("B1", "b@shop.test", "2026-08-06T10:00:00Z", "2026-08-06T11:00:00Z", {"q@far.example"})});
    WriteTrackDay("blog.test", "2026-08-07",
                  {Message("C1", "c@blog.test", "2026-08-07T08:00:00Z", "2026-08-07T08:30:00Z", {"y@far.example"},
                           "bounced")});
    // Text that does not decode, and below it a name that is no day; both must be passed over
    // without an error.
    kelvra::testing::WriteFile(root_.path() + "/var/lib/kelvra/stats/mailtrack/blog.test/2026-08-06.json", "{broken");
    kelvra::testing::WriteFile(root_.path() + "/var/lib/kelvra/stats/mailtrack/blog.test/notes.json", "{}");
  }
  // Collector gets no path here; it has to find the store under the root that ScopedRoot sets up.
  base::Result<TrackedMessagesResult> ask(const TrackQuery& q) { return Collector{}.TrackedMessages(q); }
  kelvra::testing::ScopedRoot root_;
};

TEST_F(TrackReader, DaysFilterAndOrder) {
  // A Since of 10:30 on 2026-08-06 keeps B1 and B2 through their update at 11:00, though they were
  // queued at 10:00. An Until of 10:00:00 keeps them because the bound is inclusive, and a second
  // less drops them.
  struct Case {
    const char* what;
    TrackQuery q;
    std::string want;
  } cases[] = {
      // Latest update first, the queue id among equals; the damaged file is skipped.
      {"everything", {}, "shop.test/A1 blog.test/C1 shop.test/B1 shop.test/B2"},
      {"one domain", {.Domains = {"blog.test"}}, "blog.test/C1"},
      {"a name that is no file name", {.Domains = {"../stats"}}, ""},
      // The 2026-08-05 file lies before the day of since, although A1 was touched later.
      {"since", {.Since = At("2026-08-06T10:30:00Z")}, "blog.test/C1 shop.test/B1 shop.test/B2"},
      {"until", {.Until = At("2026-08-06T10:00:00Z")}, "shop.test/A1 shop.test/B1 shop.test/B2"},
      {"until, a second early", {.Until = At("2026-08-06T09:59:59Z")}, "shop.test/A1"},
      {"status", {.Status = "deferred"}, "shop.test/B2"},
      {"address in a recipient", {.Address = "NEAR.example"}, "shop.test/B2"},
      {"address in the sender", {.Address = "@blog"}, "blog.test/C1"},
      {"id without regard to case", {.ID = "c1"}, "blog.test/C1"},
  };
  for (const Case& c : cases) {
    auto r = ask(c.q);
    ASSERT_TRUE(r) << c.what << ": " << r.error().Message();
    EXPECT_EQ(ids(*r), c.want) << c.what;
    EXPECT_FALSE(r->Truncated) << c.what;
  }
  auto b2 = ask({.ID = "B2"});
  ASSERT_EQ(b2->Messages.size(), 1u);
  ASSERT_EQ(b2->Messages[0].Recipients.size(), 2u);
  EXPECT_EQ(b2->Messages[0].Recipients[0].To, "m@near.example");
}

TEST_F(TrackReader, LimitAndFailures) {
  // Four messages match and the two latest updates stay, so the cut has to fall after the sort.
  auto two = ask({.Limit = 2});
  EXPECT_EQ(ids(*two), "shop.test/A1 blog.test/C1");
  EXPECT_TRUE(two->Truncated);

  std::vector<TrackedMessage> many;
  // One more than the default limit of 500. Equal times leave the id to order them, and %03d makes
  // text order equal number order, so M500 is the one cut off.
  for (int i = 0; i < 501; i++)
    many.push_back(
        Message(base::Sprintf("M%03d", i), "m@many.test", "2026-08-07T00:00:00Z", "2026-08-07T00:00:00Z", {}));
  WriteTrackDay("many.test", "2026-08-07", many);
  for (int limit : {0, -1}) {
    auto r = ask({.Domains = {"many.test"}, .Limit = limit});
    EXPECT_EQ(r->Messages.size(), 500u) << limit;
    EXPECT_TRUE(r->Truncated);
    EXPECT_EQ(r->Messages.back().ID, "M499");
  }

  // A store that was never written holds nothing; one that cannot be listed fails.
  kelvra::testing::ScopedRoot empty;
  // From here the new root is in force, not root_, and it has no mailtrack directory: the answer
  // is empty, not an error.
  EXPECT_TRUE(ask({})->Messages.empty());
  kelvra::testing::WriteFile(empty.path() + "/var/lib/kelvra/stats/mailtrack", "not a directory");
  EXPECT_FALSE(ask({}));
}

}  // namespace
}  // namespace kelvra::stats
