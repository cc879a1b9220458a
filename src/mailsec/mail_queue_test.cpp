/*
 * Checks the mail queue operations against fixed tables: how ids are parsed, which postqueue and
 * postsuper command lines an action runs, how failures are reported, and how a listing is filtered
 * and printed. Tests that go through runQueueAction or mailQueueList first build a Recorder, which
 * swaps replaceable global hooks for fakes, so no Postfix command runs there. runPostfix is
 * exercised for real, but with sh as the tool. The view tests feed queueView made-up messages and
 * a fixed moment, so ages and dates come out the same on every run. Because the hooks are globals,
 * tests that hold a Recorder cannot run side by side in one process.
 */
#include "mailsec/mail_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "mailsec/failure_testing.hpp"
#include "opreg/failure.hpp"
#include "textfmt/text.hpp"

namespace kelvra::mailsec {
namespace {

// Records every postqueue and postsuper run; answers from `fail` (a joined
// command line to its error) and passes the root and mail-role checks.
struct Recorder {
  // Command lines in the order they were issued. It keeps growing over the Recorder's life, so a
  // test clears it before looking at one action alone.
  std::vector<std::string> runs;
  // The key must match the joined line exactly, e.g. "postsuper -d BBBBB"; a line without an entry
  // succeeds.
  std::map<std::string, std::string> fail;
  // These members copy the current hooks in their initializers, which run before the constructor
  // body. Saving them after the swap would keep the fakes and leave nothing to restore.
  decltype(postqueueRun) pq = postqueueRun;
  decltype(postsuperRun) ps = postsuperRun;
  decltype(queueRequireRoot) root = queueRequireRoot;
  decltype(queueRequireMailRole) role = queueRequireMailRole;
  base::Duration pause = queuePause;

  Recorder() {
    // The fakes capture `this`, so a Recorder must stay where it was built and outlive every call
    // made through the hooks.
    auto record = [this](const char* tool) {
      return [this, tool](const sys::Args& args) -> base::Error {
        std::string line = std::string(tool) + " " + textfmt::Join(args, " ");
        // Recorded before the lookup in `fail`, so an attempt shows up in `runs` even when it is
        // made to fail.
        runs.push_back(line);
        if (auto it = fail.find(line); it != fail.end()) return base::Errorf("%s", it->second);
        return nullptr;
      };
    };
    postqueueRun = record("postqueue");
    postsuperRun = record("postsuper");
    queueRequireRoot = [] { return base::Error(); };
    queueRequireMailRole = [] { return base::Result<state::NodeState>(state::NodeState{}); };
    queuePause = base::Duration(0);
  }
  // Runs also when an ASSERT leaves the test early, so a failed test does not pass its fakes on to
  // the next one.
  ~Recorder() {
    postqueueRun = pq;
    postsuperRun = ps;
    queueRequireRoot = root;
    queueRequireMailRole = role;
    queuePause = pause;
  }
};

using mailsec::testing::refusalText;

// Ids are trimmed, blank parts are skipped and repeats are dropped in order of first appearance.
// Case counts: "ABCDE, abcde,,ABCDE , FGHIJ" gives three ids, since ABCDE and abcde differ. The
// length limits show at their edges: 4 characters are refused and 5 taken, 40 taken and 41
// refused. One bad id refuses the whole list. ALL must never pass as an id, because postsuper
// reads that word as every message.
TEST(ParseQueueIDs, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {"ABCDE, abcde,,ABCDE , FGHIJ", {"ABCDE", "abcde", "FGHIJ"}, ""},
      {"", {}, ""},
      {" , ,", {}, ""},
      {"ABCD", {}, R"(invalid_parameter ids: "ABCD" is not a queue id)"},
      {std::string(41, 'A'), {}, base::Sprintf(R"(invalid_parameter ids: %q is not a queue id)", std::string(41, 'A'))},
      {std::string(40, 'A'), {std::string(40, 'A')}, ""},
      {"ABCDE,AB-CDE", {}, R"(invalid_parameter ids: "AB-CDE" is not a queue id)"},
      {"ALL", {}, R"(invalid_parameter ids: "ALL" is not a queue id)"},
  };
  for (const Case& c : cases) {
    auto ids = parseQueueIDs(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(ids) << c.text << ": " << ids.error().Message();
      EXPECT_EQ(*ids, c.want) << c.text;
    } else {
      ASSERT_FALSE(ids) << c.text;
      EXPECT_EQ(refusalText(ids.error()), c.err);
    }
  }
  // Builds n different ids, Q000000, Q000001 and so on. They have to differ, since repeats are
  // dropped and would not show up in the size checked below.
  auto many = [](int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += base::Sprintf("%sQ%06d", i ? "," : "", i);
    return s;
  };
  auto ok = parseQueueIDs(many(2000));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2000u);
  auto over = parseQueueIDs(many(2001));
  ASSERT_FALSE(over);
  EXPECT_EQ(refusalText(over.error()),
            "invalid_parameter ids: 2001 ids at once is more than the 2000 this operation takes");
}

// Ids and `all` exclude each other, so a row passes either "ABCDE" or an empty list. Release over
// the whole queue names the hold queue by itself. Bounce takes two steps, marking first and then
// asking for delivery; with a queue named, only the marking is narrowed, as in "postsuper -f ALL
// active" followed by a plain "postqueue -f".
TEST(QueueVerbs, CommandsOfEachVerb) {
  Recorder rec;
  struct Case {
    std::string verb;
    bool all;
    std::string queue;
    std::vector<std::string> runs;
  } cases[] = {
      {"deliver", false, "", {"postqueue -i ABCDE"}},
      {"deliver", true, "", {"postqueue -f"}},
      {"hold", false, "", {"postsuper -h ABCDE"}},
      {"hold", true, "", {"postsuper -h ALL"}},
      {"hold", true, "deferred", {"postsuper -h ALL deferred"}},
      {"release", false, "hold", {"postsuper -H ABCDE"}},  // --queue beside ids is not used
      {"release", true, "", {"postsuper -H ALL hold"}},
      {"delete", false, "", {"postsuper -d ABCDE"}},
      {"delete", true, "deferred", {"postsuper -d ALL deferred"}},
      {"bounce", false, "", {"postsuper -f ABCDE", "postqueue -i ABCDE"}},
      {"bounce", true, "", {"postsuper -f ALL", "postqueue -f"}},
      {"bounce", true, "active", {"postsuper -f ALL active", "postqueue -f"}},
  };
  for (const Case& c : cases) {
    rec.runs.clear();
    opreg::Ctx ctx;
    auto r = runQueueAction(ctx, c.verb, c.all ? "" : "ABCDE", c.all, c.queue);
    ASSERT_TRUE(r) << c.verb << ": " << r.error().Message();
    EXPECT_EQ(rec.runs, c.runs) << c.verb << " all=" << c.all;
    EXPECT_EQ(r->Scope, c.all ? "queue" : "messages");
  }
  // Ties the table to the verb list: a sixth verb fails here until this number, and with it the
  // rows above, is looked at again.
  EXPECT_EQ(queueVerbs().size(), 5u);
}

// A refusal names its code, the parameter and the reason. " , " counts as no ids at all, so it is
// reported as a missing parameter and not as a malformed id.
TEST(QueueVerbs, Refusals) {
  Recorder rec;
  struct Case {
    std::string verb, ids;
    bool all;
    std::string queue, want;
  } cases[] = {
      {"hold", "ABCDE", true, "", "invalid_parameter all: name messages or use --all, not both"},
      {"hold", " , ", false, "",
       "parameter_required ids: name at least one queue id, or use --all for the whole queue"},
      {"deliver", "", true, "deferred",
       "invalid_parameter queue: delivering the whole queue is a flush and Postfix has no per-queue flush; drop "
       "--queue, or name the messages"},
      {"release", "", true, "hold",
       "invalid_parameter queue: releasing takes messages out of the hold queue; there is no other queue to name"},
      {"requeue", "ABCDE", false, "", R"(invalid_parameter action: unknown queue action "requeue")"},
      {"hold", "ABCDE,ALL", false, "", R"(invalid_parameter ids: "ALL" is not a queue id)"},
  };
  for (const Case& c : cases) {
    opreg::Ctx ctx;
    auto r = runQueueAction(ctx, c.verb, c.ids, c.all, c.queue);
    ASSERT_FALSE(r) << c.verb;
    EXPECT_EQ(refusalText(r.error()), c.want);
  }
  // Shared by all rows: checking ends before the first command starts. For "ABCDE,ALL" this means
  // that ABCDE is not held even though it is valid and comes first.
  EXPECT_TRUE(rec.runs.empty());

  // Replaces the Recorder's own fake; the destructor still restores the real check, because that
  // was saved at construction. An error without a code comes out of refusalText with the "plain: "
  // prefix.
  queueRequireRoot = [] { return base::Errorf("this command requires root"); };
  opreg::Ctx ctx;
  auto r = runQueueAction(ctx, "hold", "ABCDE", false, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(refusalText(r.error()), "plain: this command requires root");
}

TEST(QueueAction, FailuresWarningsProgressAndCancel) {
  Recorder rec;
  // Two lines on purpose: the warning carries the full text, while Failed and the printed result
  // keep the first line only.
  rec.fail["postsuper -d BBBBB"] = "postfix found nothing to do: gone\nsecond line";
  rec.fail["postqueue -i CCCCC"] = "postqueue -i CCCCC: exit status 1: fatal";
  std::vector<std::string> logs, warns;
  std::vector<std::string> progress;
  opreg::Ctx ctx;
  ctx.Log = [&](const std::string& l) { logs.push_back(l); };
  ctx.Warn = [&](const std::string& l) { warns.push_back(l); };
  ctx.Count = [&](int64_t done, int64_t total, const std::string& unit) {
    progress.push_back(base::Sprintf("%d/%d %s", done, total, unit));
  };
  int offers = 0;
  ctx.Offer = [&] {
    offers++;
    return base::Error();
  };
  // One id succeeds and one fails, and the operation still succeeds. Count covers only what was
  // done (1), whereas progress also advances on the failed id and ends at 2/2.
  auto del = runQueueAction(ctx, "delete", "AAAAA,BBBBB", false, "");
  ASSERT_TRUE(del) << del.error().Message();
  EXPECT_EQ(del->Messages, std::vector<std::string>{"AAAAA"});
  EXPECT_EQ(del->Count, 1);
  ASSERT_EQ(del->Failed.size(), 1u);
  EXPECT_EQ(del->Failed[0].Reason, "postfix found nothing to do: gone");
  EXPECT_EQ(logs, std::vector<std::string>{"AAAAA: deleted"});
  EXPECT_EQ(warns, std::vector<std::string>{"warning: mail queue delete: BBBBB: postfix found nothing to do: gone\nsecond line"});
  EXPECT_EQ(progress, (std::vector<std::string>{"1/2 messages", "2/2 messages"}));
  // Two messages have one gap between them, hence one offer; offering before the first or after
  // the last id would raise this number.
  EXPECT_EQ(offers, 1) << "the lock is offered between two messages";
  EXPECT_EQ(del->Text(), "delete: 1 message(s)\n  BBBBB: postfix found nothing to do: gone");

  // Every id failing fails the operation with the first reason.
  auto none = runQueueAction(ctx, "delete", "BBBBB", false, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(refusalText(none.error()),
            "queue_action_failed ids: the delete did not happen for any of the 1 message(s): postfix found nothing "
            "to do: gone");

  // A bounce whose delivery request fails is done, with a remark.
  auto bounce = runQueueAction(ctx, "bounce", "CCCCC", false, "");
  ASSERT_TRUE(bounce);
  ASSERT_EQ(bounce->Warnings.size(), 1u);
  EXPECT_EQ(bounce->Warnings[0].Reason,
            "marked for return, but the delivery attempt could not be asked for (it will happen on the next queue "
            "run): postqueue -i CCCCC: exit status 1: fatal");
  EXPECT_EQ(bounce->Count, 1);

  // Cancelled after the first id: what was done stays done.
  rec.runs.clear();
  // An error from Offer ends the loop. It comes after AAAAA, so DDDDD and EEEEE are never tried,
  // and the error reaches the caller unchanged instead of as a queue_action_failed.
  ctx.Offer = [] { return base::Errorf("context canceled"); };
  auto cancelled = runQueueAction(ctx, "hold", "AAAAA,DDDDD,EEEEE", false, "");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Message(), "context canceled");
  EXPECT_EQ(rec.runs, std::vector<std::string>{"postsuper -h AAAAA"});

  // A whole-queue command's error is the operation's.
  rec.fail["postsuper -h ALL"] = "postsuper -h ALL took longer than 15m0s and was stopped";
  // The Offer that refuses is still installed, yet the command's own error comes back: the single
  // command of a whole-queue action is not preceded by an offer that could stop it.
  auto wide = runQueueAction(ctx, "hold", "", true, "");
  ASSERT_FALSE(wide);
  EXPECT_EQ(refusalText(wide.error()), "plain: postsuper -h ALL took longer than 15m0s and was stopped");
}

// Adds up the numbers of the summary lines, so 2 released and 3 requeued give 5. `found` separates
// a reported zero ("Deleted: 0 messages") from output without a usable summary. The prefix is
// matched by case, which is why "Postsuper: Deleted: 4 messages" does not count, and a number too
// large for int64_t is treated as not found.
TEST(PostsuperCount, Table) {
  struct Case {
    std::string out;
    int64_t sum;
    bool found;
  } cases[] = {
      {"postsuper: ABCDE: placed on hold\npostsuper: Placed on hold: 1 message", 1, true},
      {"postsuper: Deleted: 0 messages", 0, true},
      {"postsuper: Released from hold: 2 messages\npostsuper: Requeued: 3 messages", 5, true},
      {"postsuper: warning: ABCDE: no such file\nPostsuper: Deleted: 4 messages", 0, false},
      {"", 0, false},
      {"postsuper: Deleted: 99999999999999999999 messages", 0, false},
      {"postsuper: Forcibly expired: 2 messages", 2, true},
  };
  for (const Case& c : cases) {
    auto [sum, found] = postsuperCount(c.out);
    EXPECT_EQ(sum, c.sum) << c.out;
    EXPECT_EQ(found, c.found) << c.out;
  }
}

// The deadline is worked out from the arguments alone, without the tool's name. Hence "-f ABCDE"
// gets the same 15 minutes as the bare flush "-f", while -i and -h with one id get one minute; ALL
// always means the long limit in these rows.
TEST(RunPostfix, DeadlinesAndFailures) {
  struct Case {
    sys::Args args;
    std::string want;
  } deadlines[] = {
      {{"-i", "ABCDE"}, "1m0s"}, {{"-f"}, "15m0s"},          {{"-h", "ABCDE"}, "1m0s"},
      {{"-f", "ABCDE"}, "15m0s"}, {{"-H", "ALL", "hold"}, "15m0s"}, {{"-d", "ALL", "deferred"}, "15m0s"},
  };
  for (const Case& c : deadlines) EXPECT_EQ(postfixDeadline(c.args).String(), c.want) << textfmt::Join(c.args, " ");

  // Standard output and standard error end up in one text, trimmed at both ends only: the leading
  // spaces and the final newline go, while the space after "out" stays because it lies inside.
  sys::Captured ok = runPostfix("sh", base::Duration(base::Duration::Minute), {"-c", "echo '  out '; echo err >&2"});
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.text, "out \nerr");
  sys::Captured bad = runPostfix("sh", base::Duration(base::Duration::Minute), {"-c", "echo no; exit 2"});
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.Message(), "sh -c echo no; exit 2: exit status 2: no");
  auto t0 = std::chrono::steady_clock::now();
  // The shell starts a second sleep in the background, which inherits the output pipe. Killing the
  // shell alone would leave that child holding the pipe for up to 20 seconds; the 5-second bound
  // below shows that it ends too.
  sys::Captured slow = runPostfix("sh", base::Duration(300 * base::Duration::Millisecond), {"-c", "sleep 20 & sleep 20"});
  ASSERT_TRUE(slow.err);
  EXPECT_EQ(slow.err.Message(), "sh -c sleep 20 & sleep 20 took longer than 300ms and was stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << "the whole group is killed";
}

// Three messages, not sorted by age: the held one is the oldest. Mixed-case addresses, an empty
// sender and an empty recipient list are there for the filters and for the "-" placeholders in the
// table.
std::vector<postq::Message> sampleListing() {
  auto msg = [](std::string id, std::string queue, int64_t at, std::string from, std::vector<std::string> to) {
    postq::Message m;
    m.ID = std::move(id);
    m.Queue = std::move(queue);
    m.At = base::Time::Unix(at);
    m.Size = 2048;
    m.From = std::move(from);
    for (std::string& t : to) m.Recipients.push_back({std::move(t), ""});
    m.Held = m.Queue == "hold";
    return m;
  };
  return {
      msg("4Q1kQx3bZ9z", "deferred", 1700000000, "Ann@Shop.test", {"a@x.test", "b@x.test", "c@x.test"}),
      msg("ABCDE", "hold", 1699990000, "", {}),
      msg("FGHIJ", "deferred", 1700000500, "very.long.sender.address@example.test", {"BOB@Other.test"}),
  };
}

// The id filter is trimmed and ignores case; the address filter finds part of a sender or a
// recipient, also ignoring case. Total counts the matches before the limit is applied, so Limit 1
// shows one message with Total 3 and Truncated set.
TEST(QueueView, FiltersLimitAndTexts) {
  base::Time at = base::Time::Unix(1700001000, 500000000);
  struct Case {
    MailQueueListParams p;
    std::vector<std::string> ids;
    int64_t total;
    bool truncated;
  } cases[] = {
      {{}, {"4Q1kQx3bZ9z", "ABCDE", "FGHIJ"}, 3, false},
      {{.Queue = "deferred"}, {"4Q1kQx3bZ9z", "FGHIJ"}, 2, false},
      {{.ID = " abcde "}, {"ABCDE"}, 1, false},
      {{.Address = "SHOP"}, {"4Q1kQx3bZ9z"}, 1, false},
      {{.Address = "bob@other"}, {"FGHIJ"}, 1, false},
      {{.Limit = 1}, {"4Q1kQx3bZ9z"}, 3, true},
      {{.Queue = "active"}, {}, 0, false},
  };
  for (const Case& c : cases) {
    auto v = queueView(sampleListing(), c.p, at);
    ASSERT_TRUE(v);
    std::vector<std::string> ids;
    for (const postq::Message& m : v->Messages) ids.push_back(m.ID);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(v->Total, c.total);
    EXPECT_EQ(v->Truncated, c.truncated);
    EXPECT_EQ(v->Sizes, (std::map<std::string, int64_t>{{"deferred", 2}, {"hold", 1}})) << "filters not applied";
    // Age of the oldest message in the whole listing, whatever the filter: 1700001000.5 -
    // 1699990000 = 11000.5 seconds, printed below as 3h03m.
    EXPECT_DOUBLE_EQ(v->OldestSeconds, 11000.5);
  }

  auto all = queueView(sampleListing(), {}, at);
  EXPECT_EQ(all->Text(),
            "queue: 3 message(s) — deferred 2, hold 1; oldest 3h03m\n"
            "\n"
            "QUEUE ID         QUEUE     ARRIVED           SIZE      FROM                         TO\n"
            "4Q1kQx3bZ9z      deferred  2023-11-14 22:13  2.0 KiB   Ann@Shop.test                a@x.test (+2)\n"
            "ABCDE            hold      2023-11-14 19:26  2.0 KiB   -                            -\n"
            "FGHIJ            deferred  2023-11-14 22:21  2.0 KiB   very.long.sender.address@ex… BOB@Other.test");
  auto one = queueView(sampleListing(), {.Limit = 1}, at);
  EXPECT_TRUE(one->Text().ends_with("a@x.test (+2)\n(truncated — narrow the filter or lower --limit)"));
  // The headline keeps describing the whole queue even when the filter matches nothing.
  auto nothing = queueView(sampleListing(), {.Queue = "active"}, at);
  EXPECT_TRUE(nothing->Text().ends_with("oldest 3h03m\nnothing matches this filter"));

  // With no messages there is no oldest one: the text leaves that part out, while the JSON still
  // carries 0 along with empty, non-null containers.
  auto empty = queueView({}, {}, at);
  EXPECT_EQ(empty->Text(), "queue: 0 message(s)\nnothing matches this filter");
  EXPECT_EQ(base::ToJSON(*empty),
            R"({"sizes":{},"total":0,"oldest_seconds":0,"messages":[],"truncated":false,"at":"2023-11-14T22:30:00.5Z"})");
}

// A limit below 1 falls back to 200 and one above 2000 is cut to 2000. The listing has 2500
// messages, more than the cap, so each row must come out truncated.
TEST(QueueView, LimitBounds) {
  std::vector<postq::Message> many;
  for (int i = 0; i < 2500; i++) {
    postq::Message m;
    m.ID = base::Sprintf("Q%06d", i);
    m.Queue = "deferred";
    many.push_back(m);
  }
  struct Case {
    int64_t limit;
    size_t shown;
  } cases[] = {{0, 200}, {-3, 200}, {5000, 2000}, {2000, 2000}, {7, 7}};
  for (const Case& c : cases) {
    auto v = queueView(many, {.Limit = c.limit}, base::Time::Unix(0));
    EXPECT_EQ(v->Messages.size(), c.shown) << c.limit;
    EXPECT_TRUE(v->Truncated);
    EXPECT_EQ(v->Total, 2500);
  }
  // Exactly 200 matches under the default limit of 200: a full page alone must not set the flag.
  auto exact = queueView(std::vector<postq::Message>(many.begin(), many.begin() + 200), {}, base::Time::Unix(0));
  EXPECT_FALSE(exact->Truncated) << "truncated only when more matched";
}

TEST(MailQueueList, RefusesAnIDFilterThatIsNoQueueID) {
  // Needed for its fake root and role checks: without them the call could fail for another reason
  // before the id is judged.
  Recorder rec;
  opreg::Ctx ctx;
  auto v = mailQueueList(ctx, {.ID = "not-an-id"});
  ASSERT_FALSE(v);
  EXPECT_EQ(refusalText(v.error()), R"(invalid_parameter id: "not-an-id" is not a queue id)");
}

// Failed ids are listed before warnings, both in the same "id: reason" form. In JSON the empty
// lists are left out, but a zero count stays.
TEST(QueueResult, Texts) {
  MailQueueResult whole{.Action = "delete", .Scope = "queue", .Detail = "every queue"};
  EXPECT_EQ(whole.Text(), "delete: the whole queue (every queue)");
  whole.Detail = "deferred";
  EXPECT_EQ(whole.Text(), "delete: the whole queue (deferred)");
  MailQueueResult some{.Action = "bounce", .Scope = "messages", .Messages = {"AAAAA"}, .Count = 1,
                       .Failed = {{"BBBBB", "gone"}}, .Warnings = {{"AAAAA", "later"}}};
  EXPECT_EQ(some.Text(), "bounce: 1 message(s)\n  BBBBB: gone\n  AAAAA: later");
  EXPECT_EQ(base::ToJSON(MailQueueResult{.Action = "hold", .Scope = "queue", .Detail = "every queue"}),
            R"({"action":"hold","scope":"queue","count":0,"detail":"every queue"})");
}

}  // namespace
}  // namespace kelvra::mailsec
