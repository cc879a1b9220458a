/*
 * Exercises the task store and its idempotency records against real files in a temporary
 * directory, checking both what the store answers and what it leaves on disk. A test opens a store
 * through the fixture, creates tasks, drives them with calls such as Start, Append, Finish or
 * Stop, and then compares Get or List with the JSON files. The store reads its time from a clock
 * the test holds, so ages of days are reached by assignment, while file ages and delayed saves run
 * on real time. Several tests open a second store on the same directory, which makes the order of
 * opening and destroying stores part of what they check.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>

#include "base/json.hpp"
#include "task/idempotency.hpp"
#include "task/store.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::task {
namespace {

using kelvra::testing::ReadFile;
using kelvra::testing::WriteFile;

// The clock handed to the store captures this, so assigning to now moves the time of a store that
// is already open. The fixture therefore has to stay in place and outlive its stores. The tests
// declare it first, so a store is destroyed before the clock and the temporary directory it uses.
struct Fixture {
  kelvra::testing::TempDir tmp;
  std::string dir = tmp.path() + "/tasks";
  base::Time now = base::Time::Unix(1700000000);
  StoreOptions opts() {
    StoreOptions o;
    o.Now = [this] { return now; };
    return o;
  }
  std::unique_ptr<Store> open() { return std::move(*NewStore(dir, opts())); }
};

std::string taskJSON(const std::string& dir, const std::string& id) { return ReadFile(dir + "/" + id + ".json"); }

TEST(Store, NewTaskFileHasThePinnedForm) {
  Fixture f;
  auto s = f.open();
  auto t = s->CreateWithDeadline("site.add", "admin", {}, std::nullopt);
  ASSERT_TRUE(t);
  // The length is 2 for "t-", 10 for the seconds, 1 for the dash and 6 for a suffix, 19 in all.
  EXPECT_TRUE(t->ID.starts_with("t-1700000000-") && t->ID.size() == 19) << t->ID;
  // The whole text is compared, so key order, indentation and the final newline are all pinned.
  // Params, deadline and the start and finish times are left out while unset, but an empty log is
  // still written as [].
  EXPECT_EQ(taskJSON(f.dir, t->ID), "{\n  \"id\": \"" + t->ID +
                                        "\",\n  \"op\": \"site.add\",\n  \"actor\": \"admin\",\n  \"state\": "
                                        "\"pending\",\n  \"created_at\": \"2023-11-14T22:13:20Z\",\n  \"log\": []\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat((f.dir + "/" + t->ID + ".json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The deadline is 90 seconds after 22:13:20, which gives 22:14:50. The params object has to come
  // directly before the state.
  auto d = s->CreateWithDeadline("x", "a", {{"n", base::Any::Of(int64_t{3})}}, f.now.Add(base::Duration(90 * base::Duration::Second)));
  auto text = taskJSON(f.dir, d->ID);
  EXPECT_NE(text.find("\"params\": {\n    \"n\": 3\n  },\n  \"state\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"deadline\": \"2023-11-14T22:14:50Z\""), std::string::npos) << text;
}

TEST(Store, OpeningMarksUnfinishedRecordsInterruptedAndSkipsTheRest) {
  Fixture f;
  // The record carries seven log lines so that the later Append can show numbering going on from
  // the loaded log, with 8, instead of starting again at 1.
  WriteFile(f.dir + "/t-1-aaaaaa.json", R"({"id":"t-1-aaaaaa","op":"a","actor":"x","state":"running","created_at":"2023-01-01T00:00:00Z","log":[{"n":1,"time":"2023-01-01T00:00:00Z","level":"info","text":"a"},{"n":2,"time":"2023-01-01T00:00:00Z","level":"info","text":"b"},{"n":3,"time":"t","level":"info","text":"c"},{"n":4,"time":"t","level":"info","text":"d"},{"n":5,"time":"t","level":"info","text":"e"},{"n":6,"time":"t","level":"info","text":"f"},{"n":7,"time":"t","level":"info","text":"g"}]})");
  // This text is compact, unlike the indented form the store writes. Finding it unchanged after
  // the opening shows that a finished record is not saved again.
  const std::string done = R"({"id":"t-2-bbbbbb","op":"b","actor":"x","state":"done","created_at":"2023-01-01T00:00:00Z","log":[]})";
  WriteFile(f.dir + "/t-2-bbbbbb.json", done);
  WriteFile(f.dir + "/t-3-cccccc.json", "{broken");
  // These names sit beside the records without being records: lock files and a leftover temporary
  // save. Opening has to pass over them and over the idem directory as well.
  for (auto name : {".lock", ".lock.want", ".lock.holder", "t-9-999999.json.3.tmp"}) WriteFile(f.dir + "/" + name, "x");
  std::filesystem::create_directories(f.dir + "/idem");
  auto s = f.open();
  auto t = s->Get("t-1-aaaaaa");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->State, Interrupted);
  ASSERT_TRUE(t->Error);
  EXPECT_EQ(t->Error->Code, "interrupted");
  EXPECT_EQ(t->Error->Message, "the agent restarted while this task was running");
  EXPECT_EQ(t->Error->MessageMsg->Key, "task.stop.agentRestarted");
  EXPECT_EQ(t->FinishedAt, "2023-11-14T22:13:20Z");
  EXPECT_NE(taskJSON(f.dir, "t-1-aaaaaa").find("\"interrupted\""), std::string::npos);
  EXPECT_EQ(taskJSON(f.dir, "t-2-bbbbbb"), done);
  EXPECT_EQ(taskJSON(f.dir, "t-3-cccccc"), "{broken");
  EXPECT_FALSE(s->Get("t-3-cccccc"));
  s->Append("t-1-aaaaaa", "info", "h");
  EXPECT_EQ(s->Get("t-1-aaaaaa")->Log.back().N, 8);
  // Counts names all six states, including those with no task. The unreadable third file is
  // counted nowhere.
  EXPECT_EQ(s->Counts(), (std::map<State, int>{{Pending, 0}, {Running, 0}, {Done, 1}, {Failed, 0}, {Interrupted, 1}, {Cancelled, 0}}));
}

TEST(Store, LiveOwnersKeepTheirTasksAcrossAnotherStoresOpening) {
  Fixture f;
  auto a = f.open();
  auto t = a->CreateWithDeadline("a", "x", {}, std::nullopt);
  ASSERT_FALSE(a->Start(t->ID));
  {
    // Both stores are open on one directory here. The task belongs to a store that is still alive,
    // so the second one has to load it as running and neither interrupt nor prune it.
    auto b = f.open();  // the other daemon, while a is alive
    EXPECT_EQ(b->Get(t->ID)->State, Running);
    EXPECT_EQ(*b->Prune(), 0);
  }
  // Read after b is destroyed, so this covers its closing as well as its opening: neither may have
  // rewritten the state.
  EXPECT_NE(taskJSON(f.dir, t->ID).find("\"running\""), std::string::npos);
  // Destroying the store gives up its ownership without finishing the task. That is what lets the
  // next opening treat the task as interrupted.
  a.reset();  // a's process went away without finishing
  auto c = f.open();
  EXPECT_EQ(c->Get(t->ID)->State, Interrupted);
}

TEST(Store, ProgressNeverGoesBackwards) {
  Fixture f;
  auto s = f.open();
  auto id = s->CreateWithDeadline("a", "x", {}, std::nullopt)->ID;
  // The cases run in order on one task, so each starts from the values the one before left. Done
  // only rises, while a positive total replaces the old one even when it is smaller: 4 of 2 after
  // 5 of 10 gives 5 of 2. A total of 0 drops the whole update, so the 9 is not taken. With -1 of 7
  // only the total changes.
  struct Case { int64_t done, total, want_done, want_total; } cases[] = {{5, 10, 5, 10}, {3, 10, 5, 10}, {4, 2, 5, 2}, {9, 0, 5, 2}, {-1, 7, 5, 7}};
  for (auto& c : cases) {
    s->SetProgress(id, c.done, c.total, "sites");
    auto p = s->Get(id)->Progress;
    EXPECT_EQ(p->Done, c.want_done);
    EXPECT_EQ(p->Total, c.want_total);
  }
}

TEST(Store, StopAndFinishRules) {
  Fixture f;
  auto s = f.open();
  opreg::Failure fl;
  fl.Code = "cancelled";
  auto a = s->CreateWithDeadline("a", "x", {}, std::nullopt)->ID;
  // Finish is called on a task that was never started, and with no error it goes straight from
  // pending to done.
  ASSERT_FALSE(s->Finish(a, base::Any::Of(int64_t{1}), {}));
  // Stop returns an error value, so false means it succeeded. Stopping a finished task changes
  // nothing and is no error, whereas starting it is refused.
  EXPECT_FALSE(s->Stop(a, Cancelled, fl));
  EXPECT_EQ(s->Get(a)->State, Done);
  EXPECT_TRUE(base::Is(s->Start(a), ErrAlreadyFinished()));
  auto b = s->CreateWithDeadline("b", "x", {}, std::nullopt)->ID;
  ASSERT_FALSE(s->Start(b));
  // The call itself succeeds and yields false, because b is already running. It stays running,
  // which the Finish in the thread below depends on.
  EXPECT_EQ(*s->StopIfPending(b, Cancelled, fl), false);
  EXPECT_EQ(s->Stop(b, Done, fl).Message(), "task " + b + ": \"done\" is not a stop state");
  EXPECT_EQ(s->Start("t-0-000000").Message(), "task t-0-000000 not found");
  EXPECT_FALSE(s->Wait("t-0-000000", base::Duration(base::Duration::Second)));
  // The thread uses s and b by reference and has to be joined before they go. Keep ASSERT macros
  // out of the stretch up to the join: one that fails returns from the test and destroys a
  // joinable thread, which ends the process.
  std::thread fin([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s->Finish(b, {}, base::New("it broke"));
  });
  auto w = s->Wait(b, base::Duration(10 * base::Duration::Second));
  fin.join();
  EXPECT_EQ(w->State, Failed);
  // A plain error carries no failure code of its own, so it is recorded as internal with its text
  // as the message.
  EXPECT_EQ(w->Error->Code, "internal");
  EXPECT_EQ(w->Error->Message, "it broke");
}

TEST(Store, ListsNewestFirstAndPrunes) {
  Fixture f;
  auto opts = f.opts();
  opts.KeepNewest = 5;
  auto s = std::move(*NewStore(f.dir, opts));
  // Seven finished tasks, one a second, the last finishing now.
  for (int i = 0; i < 7; i++) {
    // Creation and finishing share one second, so the seven tasks finish at +0 to +6 seconds from
    // the base time.
    f.now = base::Time::Unix(1700000000 + i);
    s->Finish(s->CreateWithDeadline("a", "x", {}, std::nullopt)->ID, {}, {});
  }
  // The clock goes back 40 days so that the next two tasks are the oldest by creation. One stays
  // running and the other finishes at +7, later than all the rest.
  f.now = base::Time::Unix(1700000000 - 40 * 86400);
  auto old_running = s->CreateWithDeadline("a", "x", {}, std::nullopt)->ID;
  s->Start(old_running);
  // Created 40 days ago, finished just now: its 30 days count from now.
  auto long_run = s->CreateWithDeadline("a", "x", {}, std::nullopt)->ID;
  f.now = base::Time::Unix(1700000000 + 7);
  s->Finish(long_run, {}, {});
  auto list = s->List("", 0);
  ASSERT_EQ(list.size(), 9u);
  EXPECT_EQ(list.front().CreatedAt, "2023-11-14T22:13:26Z");
  EXPECT_EQ(s->List(Running, 0).size(), 1u);
  EXPECT_EQ(s->List("", 3).size(), 3u);
  // The list runs from +6 down to +0 and ends with the two tasks created 40 days earlier, so index
  // 6 is the task from +0.
  auto oldest = list[6].ID;  // the first task
  WriteFile(f.dir + "/t-5-555555.json.2.tmp", "x");   // stray, old
  WriteFile(f.dir + "/t-6-666666.json.2.tmp", "x");   // young: perhaps another process's save
  // Their ages by the clock the store reads them with, not by the kernel's stamps.
  struct utimbuf old {std::time(nullptr) - 3600, std::time(nullptr) - 3600};
  struct utimbuf young {std::time(nullptr), std::time(nullptr)};
  ::utime((f.dir + "/t-5-555555.json.2.tmp").c_str(), &old);
  ::utime((f.dir + "/t-6-666666.json.2.tmp").c_str(), &young);
  WriteFile(f.dir + "/" + old_running + ".json.7.tmp", "x");  // a kept task's, left by a killed save
  ::utime((f.dir + "/" + old_running + ".json.7.tmp").c_str(), &old);
  // Beyond the newest five, but finished less than a day ago: all kept.
  EXPECT_EQ(*s->Prune(), 0);
  // Prune returned 0 although it removed this file and the next one. Its result counts task
  // records, not leftover temporary files.
  EXPECT_FALSE(std::filesystem::exists(f.dir + "/t-5-555555.json.2.tmp"));
  EXPECT_FALSE(std::filesystem::exists(f.dir + "/" + old_running + ".json.7.tmp"));
  EXPECT_TRUE(std::filesystem::exists(f.dir + "/t-6-666666.json.2.tmp"));
  // A day after they finished, the two oldest beyond the newest five go; the
  // one that finished later, the running one and the newest five stay.
  f.now = base::Time::Unix(1700000000 + 86400 + 3);
  // At +86403 the one-day limit falls at +3. The tasks from +0 and +1 are past it and outside the
  // newest five by creation. The one from +2 is past it too but is the fifth newest, and the long
  // run finished at +7.
  EXPECT_EQ(*s->Prune(), 2);
  EXPECT_FALSE(s->Get(oldest));
  EXPECT_FALSE(std::filesystem::exists(f.dir + "/" + oldest + ".json"));
  EXPECT_TRUE(s->Get(old_running));
  EXPECT_TRUE(s->Get(long_run));
  EXPECT_EQ(s->List("", 0).size(), 7u);
  // 30 days after they finished every terminal task is old.
  f.now = base::Time::Unix(1700000000 + 30 * 86400 + 8);
  // The 30-day limit now falls at +8, after the last finish at +7. Age outweighs the newest five,
  // so those and the long run go, six in all, and only the running task is left.
  EXPECT_EQ(*s->Prune(), 6);
  EXPECT_EQ(s->List("", 0).size(), 1u);
}

// An account keeps its newest ended records only, however young the others
// are; its running task, other accounts' records and the administrators'
// are not counted against it.
TEST(Store, AnAccountKeepsItsNewestEndedRecordsOnly) {
  Fixture f;
  auto opts = f.opts();
  opts.KeepPerAccount = 3;
  auto s = std::move(*NewStore(f.dir, opts));
  std::vector<std::string> ali;
  for (int i = 0; i < 6; i++) {
    f.now = base::Time::Unix(1700000000 + i);
    ali.push_back(s->CreateWithDeadline("a", "user:ali", {}, std::nullopt)->ID);
    s->Finish(ali.back(), {}, {});
  }
  auto running = s->CreateWithDeadline("a", "user:ali", {}, std::nullopt)->ID;
  s->Start(running);
  std::vector<std::string> others;
  // The four records of panel exceed the limit of three on purpose: that actor has no "user:"
  // prefix, so the limit does not apply to it. The two of user:bob stay below it.
  for (const char* actor : {"user:bob", "user:bob", "panel", "panel", "panel", "panel"}) {
    others.push_back(s->CreateWithDeadline("a", actor, {}, std::nullopt)->ID);
    s->Finish(others.back(), {}, {});
  }
  // The clock has moved only five seconds, so none of these records is old. The three that go are
  // the first three of user:ali, removed by the account limit alone.
  EXPECT_EQ(*s->Prune(), 3);
  for (size_t i = 0; i < ali.size(); i++) {
    EXPECT_EQ(s->Get(ali[i]).has_value(), i >= 3) << i;
    EXPECT_EQ(std::filesystem::exists(f.dir + "/" + ali[i] + ".json"), i >= 3) << i;
  }
  EXPECT_TRUE(s->Get(running));
  for (auto& id : others) EXPECT_TRUE(s->Get(id)) << id;
}

// An account's task keeps a bounded log, and says so; the others' do not.
TEST(Store, AnAccountsTaskKeepsABoundedLog) {
  Fixture f;
  auto opts = f.opts();
  opts.AccountLogLines = 3;
  auto s = std::move(*NewStore(f.dir, opts));
  auto ali = s->CreateWithDeadline("a", "user:ali", {}, std::nullopt)->ID;
  auto panel = s->CreateWithDeadline("a", "panel", {}, std::nullopt)->ID;
  for (int i = 1; i <= 6; i++)
    for (auto& id : {ali, panel}) s->Append(id, "info", "line " + std::to_string(i));
  auto a = *s->Get(ali);
  ASSERT_EQ(a.Log.size(), 4u);
  EXPECT_EQ(a.Log[2].Text, "line 3");
  EXPECT_EQ(a.Log[3].N, 4);
  EXPECT_EQ(a.Log[3].Level, "warning");
  EXPECT_EQ(a.Log[3].Text, "warning: the rest of this task's log was left out: an account's task keeps 3 lines");
  EXPECT_EQ(s->Get(panel)->Log.size(), 6u);
}

TEST(Store, SameSecondListsByDescendingID) {
  Fixture f;
  auto s = f.open();
  std::vector<std::string> ids;
  for (int i = 0; i < 5; i++) ids.push_back(s->CreateWithDeadline("a", "x", {}, std::nullopt)->ID);
  // The clock stands still, so all five share a creation time and only the ID can order them.
  // Sorting through reverse iterators gives descending order.
  std::sort(ids.rbegin(), ids.rend());
  auto list = s->List("", 0);
  for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ(list[i].ID, ids[i]);
}

TEST(Store, LogLinesReachTheFileBehindAndFinishWritesAtOnce) {
  Fixture f;
  auto s = f.open();
  auto id = s->CreateWithDeadline("a", "x", {}, std::nullopt)->ID;
  for (int i = 0; i < 2000; i++) s->Append(id, "info", "line");
  // Append does not wait for the file, so the test gives the delayed save real time to happen.
  // Moving the fixture's clock would not make this thread wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  Task on_disk;
  ASSERT_TRUE(base::UnmarshalJSON(taskJSON(f.dir, id), on_disk));
  EXPECT_EQ(on_disk.Log.size(), 2000u);
  s->Append(id, "warning", "last");
  ASSERT_FALSE(s->Finish(id, {}, {}));
  // There is no pause after Finish, so the last line and the final state must already be in the
  // file when it returns.
  EXPECT_EQ(taskJSON(f.dir, id), base::MarshalJSON(base::RefOf(*s->Get(id)), {.indent = 2}) + "\n");
}

TEST(Idempotency, KeysReplayConflictAndExpire) {
  Fixture f;
  auto s = f.open();
  Params p{{"name", base::Any::Of(std::string("a"))}, {"secret", base::Any::Of(std::string("***"))}};
  EXPECT_FALSE(s->Remember("", "x", "a.add", p, "t-1"));
  EXPECT_FALSE(std::filesystem::exists(f.dir + "/idem"));
  auto t = s->CreateWithDeadline("a.add", "x", p, std::nullopt)->ID;
  ASSERT_FALSE(s->Remember("k1", "x", "a.add", p, t));
  EXPECT_EQ(s->idemPath("k1", "x"), f.dir + "/idem/" + idemName("k1", "x") + ".json");
  EXPECT_EQ(idemName("k1", "x").size(), 64u);
  // Remembered has three outcomes: a task, an empty optional when there is no matching record, or
  // an error for a conflict. The two dereferences unwrap the result and then the optional.
  EXPECT_EQ((**s->Remembered("k1", "x", "a.add", p)).ID, t);
  // Another caller's same key is another request: no replay, no conflict.
  EXPECT_NE(idemName("k1", "x"), idemName("k1", "y"));
  EXPECT_FALSE(s->Remembered("k1", "y", "a.add", p)->has_value());
  EXPECT_FALSE(s->Remembered("k1", "y", "b.add", p)->has_value());
  Params changed = p;
  changed["name"] = base::Any::Of(std::string("b"));
  Params empty_secret = p;
  empty_secret["secret"] = base::Any::Of(std::string(""));
  // The same key and caller come back with a changed parameter, with another operation and with a
  // changed secret placeholder. Each one is a conflict, and the message names the operation first
  // recorded, a.add, even when b.add was asked for.
  for (auto [op, params] : {std::pair{"a.add", changed}, {"b.add", p}, {"a.add", empty_secret}}) {
    auto r = s->Remembered("k1", "x", op, params);
    ASSERT_FALSE(r);
    // The error has to be found both as the conflict, which carries the task ID, and as a failure
    // with a code.
    auto* c = base::As<ErrIdempotencyConflict>(r.error());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->TaskID, t);
    EXPECT_EQ(base::As<opreg::Failure>(r.error())->Code, "idempotency_conflict");
    EXPECT_EQ(r.error().Message(), "this idempotency key was already used for a.add (task " + t +
                                       "); a key names one request, so reuse it only to repeat that exact request");
  }
  WriteFile(s->idemPath("broken", "x"), "{");
  struct utimbuf written {std::time(nullptr), std::time(nullptr)};  // its age by the clock the prune reads it with
  ::utime(s->idemPath("broken", "x").c_str(), &written);
  // A record that cannot be parsed counts as absent, not as an error, and the look-up leaves its
  // file in place.
  EXPECT_FALSE(s->Remembered("broken", "x", "a.add", p)->has_value());
  // A record whose task has gone is removed at the look-up.
  ASSERT_FALSE(s->Remember("gone", "x", "a.add", p, "t-0-000000"));
  EXPECT_FALSE(s->Remembered("gone", "x", "a.add", p)->has_value());
  EXPECT_FALSE(std::filesystem::exists(s->idemPath("gone", "x")));
  // A record of an earlier version, named by the key alone, still replays
  // for the caller whose task it names, and for nobody else.
  auto legacy = ReadFile(s->idemPath("k1", "x"));
  // The content is a copy of the record for k1, so only the file name differs. With no caller in
  // the name, the caller has to be checked in another way.
  WriteFile(f.dir + "/idem/" + legacyIdemName("old") + ".json", legacy);
  EXPECT_EQ((**s->Remembered("old", "x", "a.add", p)).ID, t);
  EXPECT_FALSE(s->Remembered("old", "y", "a.add", p)->has_value());
  EXPECT_FALSE(s->Remembered("old", "x", "b.add", p));  // a conflict, as before
  // Only the agent's store prunes: the other daemon's store keeps records it cannot see the task of.
  ASSERT_FALSE(s->Remember("other", "x", "a.add", p, "t-0-000001"));
  auto opts = f.opts();
  opts.PruneIdempotency = false;
  // The first store is closed here and the next one lives in its own scope, so the two prunes
  // below run one after the other with no other store open.
  s.reset();
  {
    auto u = std::move(*NewStore(f.dir, opts));
    ASSERT_TRUE(u->Prune());
    EXPECT_TRUE(std::filesystem::exists(f.dir + "/idem/" + idemName("other", "x") + ".json"));
  }
  auto agent = f.open();
  // This store uses the fixture's options, which leave idempotency pruning at its default, and
  // that default is on. The record naming a missing task goes, the one with a live task stays.
  ASSERT_TRUE(agent->Prune());
  EXPECT_FALSE(std::filesystem::exists(f.dir + "/idem/" + idemName("other", "x") + ".json"));
  EXPECT_TRUE(std::filesystem::exists(f.dir + "/idem/" + idemName("k1", "x") + ".json"));
  EXPECT_TRUE(std::filesystem::exists(f.dir + "/idem/" + idemName("broken", "x") + ".json"));  // young
}

TEST(Idempotency, FingerprintIgnoresParameterOrderAndSecretValues) {
  Params a{{"x", base::Any::Of(int64_t{1})}, {"y", base::Any::Of(std::string("v"))}};
  Params b;
  // The keys go in as y then x, the reverse of the first map, and the fingerprint has to come out
  // the same.
  b["y"] = base::Any::Of(std::string("v"));
  b["x"] = base::Any::Of(int64_t{1});
  EXPECT_EQ(idemFingerprint("op", a), idemFingerprint("op", b));
  EXPECT_NE(idemFingerprint("op", a), idemFingerprint("op2", a));
  EXPECT_EQ(idemFingerprint("op", a).size(), 64u);
}

}  // namespace
}  // namespace kelvra::task
