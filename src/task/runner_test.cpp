#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "task/runner.hpp"
#include "task/testbed_ops.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::task {
namespace {

using namespace std::chrono_literals;

const opreg::Op& Op(const char* name) {
  registerTaskTestOps();
  return *opreg::Lookup(name);
}

// An operation whose fields carry URLs, as a backup endpoint, a DNS
// provider's API root and a git remote do; it logs and fails with them.
struct URLParams {
  std::string Endpoint;
  std::string APIURL;
  std::string Remote;
};
KV_RECORD(URLParams, KV_FIELD(Endpoint, R"(json:"endpoint" cli:"endpoint")"),
          KV_FIELD(APIURL, R"(json:"api_url" cli:"api-url")"), KV_FIELD(Remote, R"(json:"remote" cli:"remote")"));

const opreg::Op& urlOp() {
  static const bool registered = [] {
    opreg::Register<URLParams, TestResult>(
        {.Name = "testbed.task.urls", .Summary = "Log and fail with URLs", .Method = "POST",
         .Path = "/v1/testbed/task/urls", .Mutates = true},
        [](opreg::Ctx& c, const URLParams& p) -> base::Result<TestResult> {
          c.Logf("cloning %s into the site", p.Remote);
          return base::Fail(opreg::Fail("transfer_failed", "", base::Sprintf("GET %q: refused; endpoint %s",
                                                                             p.APIURL + "/zones", p.Endpoint)));
        });
    opreg::Register<URLParams, URLParams>(
        {.Name = "testbed.task.urls.echo", .Summary = "Return the URLs it was given", .Method = "POST",
         .Path = "/v1/testbed/task/urls/echo", .Mutates = true},
        [](opreg::Ctx&, const URLParams& p) -> base::Result<URLParams> { return p; });
    return true;
  }();
  (void)registered;
  return *opreg::Lookup("testbed.task.urls");
}

// Two operations that note who they ran for, in the order they started:
// testbed.task.turn (locked, at once) and testbed.task.gate (Unlocked, until
// the gate opens or its clock ends).
struct Turns {
  std::mutex mu;
  std::vector<std::string> started;
  std::atomic<bool> open{false};
  void note(const std::string& actor) {
    std::lock_guard l(mu);
    started.push_back(actor);
  }
  std::vector<std::string> list() {
    std::lock_guard l(mu);
    return started;
  }
};
Turns& turns() {
  static Turns t;
  return t;
}
const opreg::Op& turnOp(bool unlocked) {
  static const bool registered = [] {
    opreg::Register<TestParams, TestResult>(
        {.Name = "testbed.task.turn", .Summary = "Note who it ran for", .Method = "POST",
         .Path = "/v1/testbed/task/turn", .Mutates = true},
        [](opreg::Ctx& c, const TestParams& p) -> base::Result<TestResult> {
          turns().note(c.Actor);
          return TestResult{p.N};
        });
    opreg::Register<TestParams, TestResult>(
        {.Name = "testbed.task.gate", .Summary = "Note who it ran for and wait for the gate", .Method = "POST",
         .Path = "/v1/testbed/task/gate", .Mutates = true, .Unlocked = true},
        [](opreg::Ctx& c, const TestParams& p) -> base::Result<TestResult> {
          turns().note(c.Actor);
          while (!turns().open) {
            if (auto err = c.Err()) return base::Fail(err);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          return TestResult{p.N};
        });
    return true;
  }();
  (void)registered;
  return *opreg::Lookup(unlocked ? "testbed.task.gate" : "testbed.task.turn");
}

base::Any P(int64_t n, std::string secret = "") { return base::Any::Of(TestParams{n, std::move(secret)}); }

struct RunnerFixture : ::testing::Test {
  kelvra::testing::TempDir tmp;
  std::unique_ptr<Store> store = std::move(*NewStore(tmp.path() + "/tasks"));
  std::unique_ptr<Runner> runner = std::make_unique<Runner>(*store);
  std::pair<base::Context, base::CancelFunc> worker = base::WithCancel(base::Context::Background());
  void SetUp() override { runner->Start(worker.first); }
  void TearDown() override {
    runner->Drain(base::Duration(10 * base::Duration::Second));
    worker.second();
    runner.reset();
  }
  Task submit(const char* op, int64_t n, base::Duration timeout = {}) {
    auto s = runner->SubmitWith(Op(op), P(n), "admin", timeout, "");
    EXPECT_TRUE(s) << s.error().Message();
    return s->task;
  }
  // Generous: sanitizer builds on a loaded machine run many times slower.
  Task wait(const Task& t) { return *store->Wait(t.ID, base::Duration(60 * base::Duration::Second)); }
  void waitRunning(const Task& t) {
    for (int i = 0; i < 500 && store->Get(t.ID)->State != Running; i++) std::this_thread::sleep_for(5ms);
  }
};

TEST_F(RunnerFixture, OutcomesAndStopReasons) {
  struct Case {
    const char* name;
    const char* op;
    int64_t n;
    base::Duration timeout;
    enum { None, CancelRunning, CancelQueued } cancel;
    State state;
    std::string code, message, key;
  } cases[] = {
      {"done", "testbed.task.sleep", 10, {}, Case::None, Done, "", "", ""},
      {"fails", "testbed.task.fail", 0, {}, Case::None, Failed, "invalid_parameter", "n is wrong", ""},
      {"throws", "testbed.task.throw", 0, {}, Case::None, Failed, "internal", "testbed.task.throw failed unexpectedly: boom", ""},
      {"limit passes while running", "testbed.task.sleep", 5000, base::Duration(200 * base::Duration::Millisecond),
       Case::None, Interrupted, "interrupted",
       "testbed.task.sleep did not finish within its 200ms limit and was interrupted", "task.stop.overranLimit"},
      {"cancel while running", "testbed.task.sleep", 5000, {}, Case::CancelRunning, Cancelled, "cancelled",
       "testbed.task.sleep was cancelled before it finished", "task.stop.cancelled"},
      {"cancel while queued", "testbed.task.sleep", 10, {}, Case::CancelQueued, Cancelled, "cancelled",
       "cancelled by ops before it started; nothing on this node was changed", ""},
      {"limit passes while queued", "testbed.task.sleep", 10, base::Duration(100 * base::Duration::Millisecond),
       Case::None, Interrupted, "interrupted", "testbed.task.sleep waited longer than its 100ms limit and never started",
       "task.stop.neverStarted"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool queued = c.cancel == Case::CancelQueued || std::string(c.name) == "limit passes while queued";
    Task blocker;
    if (queued) {
      blocker = submit("testbed.task.sleep", 400);
      waitRunning(blocker);
    }
    Task t = submit(c.op, c.n, c.timeout);
    if (c.cancel == Case::CancelRunning) {
      waitRunning(t);
      EXPECT_EQ(*runner->Cancel(t.ID, "ops"), Requested);
    }
    if (c.cancel == Case::CancelQueued) {
      EXPECT_EQ(*runner->Cancel(t.ID, "ops"), Stopped);
    }
    Task end = wait(t);
    EXPECT_EQ(end.State, c.state);
    if (c.code.empty()) {
      EXPECT_FALSE(end.Error);
      continue;
    }
    ASSERT_TRUE(end.Error);
    EXPECT_EQ(end.Error->Code, c.code);
    EXPECT_EQ(end.Error->Message, c.message);
    if (c.key.empty()) {
      EXPECT_FALSE(end.Error->MessageMsg);
    } else {
      ASSERT_TRUE(end.Error->MessageMsg);
      EXPECT_EQ(end.Error->MessageMsg->Key, c.key);
      EXPECT_EQ(end.Error->MessageMsg->Args.at("op"), "testbed.task.sleep");
    }
    if (queued) wait(blocker);
    EXPECT_EQ(*runner->Cancel(t.ID, "ops"), TooLate);
  }
  auto limit = store->List(Interrupted, 0);
  bool warned = false;
  for (auto& t : limit)
    for (auto& l : t.Log) warned |= l.Level == "warning" && l.Text == "the 200ms limit for this task has passed; it stops at its next safe point";
  EXPECT_TRUE(warned);
}

TEST_F(RunnerFixture, CancelRefusals) {
  auto r = runner->Cancel("t-0-000000", "ops");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no such task: t-0-000000");
  auto foreign = store->CreateWithDeadline("x", "y", {}, std::nullopt)->ID;
  r = runner->Cancel(foreign, "ops");
  ASSERT_FALSE(r);
  EXPECT_EQ(base::As<opreg::Failure>(r.error())->Code, "conflict");
}

TEST_F(RunnerFixture, FullSlotsAndFullQueueRefuseAtOnce) {
  std::vector<Task> held;
  for (int i = 0; i < Runner::kSlots; i++) held.push_back(submit("testbed.task.unlocked", 3000));
  auto over = runner->SubmitWith(Op("testbed.task.unlocked"), P(1), "admin", {}, "k-over");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "the node is busy: 8 file operations are already running");
  // The blocker holds the lock until the full queue has been refused: a short
  // sleep could end while the queue is being filled on a slow build.
  auto blocker = submit("testbed.task.sleep", 120000);
  waitRunning(blocker);
  for (size_t i = 0; i < Runner::kQueue; i++) submit("testbed.task.sleep", 0);
  auto busy = runner->SubmitWith(Op("testbed.task.sleep"), P(0), "admin", {}, "");
  ASSERT_FALSE(busy);
  EXPECT_EQ(base::As<opreg::Failure>(busy.error())->Code, "node_busy");
  EXPECT_TRUE(busy.error().Message().starts_with("this node is busy with testbed.task.sleep (task " + blocker.ID))
      << busy.error().Message();
  // Each refusal is answered and leaves its task, failed with it.
  auto refused = store->List(Failed, 0);
  ASSERT_EQ(refused.size(), 2u);
  std::map<std::string, std::string> got;
  for (auto& t : refused) {
    ASSERT_TRUE(t.Error) << t.ID;
    got[t.Op] = t.Error->Code + ": " + t.Error->Message;
    EXPECT_EQ(t.Actor, "admin");
  }
  EXPECT_EQ(got["testbed.task.unlocked"], "queue_full: the node is busy: 8 file operations are already running");
  EXPECT_EQ(got["testbed.task.sleep"], "node_busy: " + busy.error().Message());
  EXPECT_EQ(store->List("", 0).size(), Runner::kSlots + 1 + Runner::kQueue + 2);
  EXPECT_EQ(*runner->Cancel(blocker.ID, "ops"), Requested);
  EXPECT_TRUE(runner->Drain(base::Duration(20 * base::Duration::Second)));
  // The refused one's key was not kept: its retry is a submission of its own.
  auto again = runner->SubmitWith(Op("testbed.task.unlocked"), P(1), "admin", {}, "k-over");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(again->replayed);
  EXPECT_EQ(wait(again->task).State, Done);
}

// Each account's share while the node is held: its locked tasks waiting,
// its unlocked tasks running and waiting for its own slots; past its share
// it alone is refused, naming the share. The others (the panel, an
// administrator) are held to the runner's own bounds only.
TEST_F(RunnerFixture, EachAccountHasItsOwnShare) {
  turns().open = false;
  turns().started.clear();
  auto blocker = submit("testbed.task.sleep", 120000);
  waitRunning(blocker);
  struct Case {
    std::string actor;
    bool unlocked;
    int submitted, accepted;
    std::string refusal;  // the last refusal's code and message
  } cases[] = {
      {"user:ali", false, 6, 4,
       "rate_limited: ali already has 4 changes waiting for the node, as many as an account may; this one did not "
       "start. Try again when one of them has finished"},
      {"user:ali", true, 8, 6,
       "rate_limited: ali already runs 2 file operations and has 4 more waiting, as many as an account may; this one "
       "did not start. Try again when one of them has finished"},
      {"user:bob", false, 4, 4, ""},
      {"user:bob", true, 2, 2, ""},
      {"panel", false, 10, 10, ""},
      {"panel", true, Runner::kSlots + 1, Runner::kSlots,
       "queue_full: the node is busy: 8 file operations are already running"},
  };
  std::vector<Task> accepted;
  for (auto& c : cases) {
    SCOPED_TRACE(c.actor + (c.unlocked ? " unlocked" : " locked"));
    int ok = 0;
    std::string refusal;
    for (int i = 0; i < c.submitted; i++) {
      auto s = runner->SubmitWith(turnOp(c.unlocked), P(i), c.actor, {}, "");
      if (s) {
        ok++;
        accepted.push_back(s->task);
      } else {
        auto* f = base::As<opreg::Failure>(s.error());
        refusal = f ? f->Code + ": " + f->Message : s.error().Message();
      }
    }
    EXPECT_EQ(ok, c.accepted);
    EXPECT_EQ(refusal, c.refusal);
  }
  // Unlocked: ali's two and bob's two run, ali's four wait for her own slots;
  // the panel's eight run in slots no account takes.
  for (int i = 0; i < 100 && turns().list().size() < 12; i++) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  auto started = turns().list();
  EXPECT_EQ(std::count(started.begin(), started.end(), "user:ali"), 2);
  EXPECT_EQ(std::count(started.begin(), started.end(), "user:bob"), 2);
  EXPECT_EQ(std::count(started.begin(), started.end(), "panel"), Runner::kSlots);
  turns().open = true;
  EXPECT_EQ(*runner->Cancel(blocker.ID, "ops"), Requested);
  for (auto& t : accepted) EXPECT_EQ(wait(t).State, Done) << t.Actor << " " << t.Op;
  // Every accepted task ended; the full slots' refusal of the panel left its
  // task failed, an account's past its share none.
  auto failed = store->List(Failed, 0);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Actor, "panel");
  ASSERT_TRUE(failed[0].Error);
  EXPECT_EQ(failed[0].Error->Code, "queue_full");
}

// The locked tasks waiting for the node: the others' first, in submission
// order, then the accounts' in turn, one task of each account at a time.
TEST_F(RunnerFixture, AccountsAreServedInTurn) {
  turns().started.clear();
  auto blocker = submit("testbed.task.sleep", 120000);
  waitRunning(blocker);
  std::vector<Task> queued;
  for (const char* actor : {"user:ali", "user:ali", "user:ali", "user:ali", "user:bob", "panel", "user:bob",
                            "user:carl", "root"})
    queued.push_back(runner->SubmitWith(turnOp(false), P(0), actor, {}, "")->task);
  EXPECT_EQ(*runner->Cancel(blocker.ID, "ops"), Requested);
  for (auto& t : queued) EXPECT_EQ(wait(t).State, Done);
  EXPECT_EQ(turns().list(), (std::vector<std::string>{"panel", "root", "user:ali", "user:bob", "user:carl", "user:ali",
                                                      "user:bob", "user:ali", "user:ali"}));
}

// A process waiting for the node write lock (the administrator's command
// line) takes it between two of an account's tasks: it waits for the one
// that holds the lock, never for the account's queue.
TEST_F(RunnerFixture, TheCommandLineGoesBeforeAnAccountsNextTask) {
  turns().started.clear();
  auto holding = runner->SubmitWith(Op("testbed.task.sleep"), P(400), "user:ali", {}, "");
  ASSERT_TRUE(holding);
  waitRunning(holding->task);
  std::vector<Task> next;
  for (int i = 0; i < 3; i++) next.push_back(runner->SubmitWith(turnOp(false), P(i), "user:ali", {}, "")->task);
  std::thread cli([&] {
    auto h = nodelock::AcquireWait(store->Dir(), base::Duration(30 * base::Duration::Second));
    ASSERT_TRUE(h) << h.error().Message();
    turns().note("cli");
    std::this_thread::sleep_for(200ms);
  });
  cli.join();
  for (auto& t : next) EXPECT_EQ(wait(t).State, Done);
  EXPECT_EQ(turns().list(), (std::vector<std::string>{"cli", "user:ali", "user:ali", "user:ali"}));
}

// An account starts at most a burst of tasks at once and then a few a
// second, whatever it submits; the others are not rated.
TEST(Runner, AnAccountsRate) {
  kelvra::testing::TempDir tmp;
  auto store = std::move(*NewStore(tmp.path() + "/tasks"));
  auto now = std::chrono::steady_clock::now();
  Runner runner(*store, {.Now = [&] { return now; }});
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  runner.Start(ctx);
  auto one = [&](const std::string& actor) -> std::string {
    auto s = runner.SubmitWith(turnOp(false), P(0), actor, {}, "");
    if (!s) return s.error().Message();
    store->Wait(s->task.ID, base::Duration(60 * base::Duration::Second));
    return "";
  };
  for (int i = 0; i < Runner::kAccountBurst; i++) ASSERT_EQ(one("user:ali"), "") << i;
  const std::string refused = "ali has started more changes than an account may in a short while (120 at once, then 2 a "
                              "second); this one did not start. Try again in 1s";
  EXPECT_EQ(one("user:ali"), refused);
  EXPECT_EQ(one("user:bob"), "");
  EXPECT_EQ(one("panel"), "");
  now += std::chrono::seconds(1);
  EXPECT_EQ(one("user:ali"), "");
  EXPECT_EQ(one("user:ali"), "");
  EXPECT_EQ(one("user:ali"), refused);
  runner.Drain(base::Duration(10 * base::Duration::Second));
  stop();
}

// testbed.task.hold (Unlocked): notes who it ran for and holds its place
// until its own number is freed (or its clock ends), as a long operation does.
struct Holds {
  std::mutex mu;
  std::condition_variable cv;
  std::set<int64_t> freed;
  std::vector<std::string> started;
  bool waitStarted(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 60s, [&] { return started.size() >= n; });
  }
  size_t count(const std::string& prefix) {
    std::lock_guard l(mu);
    return std::count_if(started.begin(), started.end(), [&](const std::string& a) { return a.starts_with(prefix); });
  }
  void free(int64_t n) {
    std::lock_guard l(mu);
    freed.insert(n);
    cv.notify_all();
  }
};
Holds& holds() {
  static Holds h;
  return h;
}
const opreg::Op& holdOp() {
  static const bool registered = [] {
    opreg::Register<TestParams, TestResult>(
        {.Name = "testbed.task.hold", .Summary = "Hold a place until freed", .Method = "POST",
         .Path = "/v1/testbed/task/hold", .Mutates = true, .Unlocked = true},
        [](opreg::Ctx& c, const TestParams& p) -> base::Result<TestResult> {
          auto& h = holds();
          std::unique_lock l(h.mu);
          h.started.push_back(c.Actor);
          h.cv.notify_all();
          while (!h.freed.contains(p.N))
            if (auto err = c.Err()) return base::Fail(err);
            else h.cv.wait_for(l, 10ms);
          return TestResult{p.N};
        });
    return true;
  }();
  (void)registered;
  return *opreg::Lookup("testbed.task.hold");
}

// A runner whose accounts "user:ali..." belong to the reseller ali's party
// when `reseller` is set, and are each a party of their own otherwise; its
// held tasks are all freed at the end, also when an assertion fails.
struct PartyRunner {
  kelvra::testing::TempDir tmp;
  std::unique_ptr<Store> store = std::move(*NewStore(tmp.path() + "/tasks"));
  std::unique_ptr<Runner> runner;
  std::pair<base::Context, base::CancelFunc> worker = base::WithCancel(base::Context::Background());
  std::vector<Task> tasks;
  int64_t n = 0;
  explicit PartyRunner(bool reseller) {
    {
      std::lock_guard l(holds().mu);
      holds().started.clear();
      holds().freed.clear();
    }
    RunnerOptions o;
    if (reseller)
      o.Party = [](const std::string& a) { return a.starts_with("user:ali") ? std::string("user:ali") : a; };
    runner = std::make_unique<Runner>(*store, std::move(o));
    runner->Start(worker.first);
  }
  ~PartyRunner() {
    for (int64_t i = 0; i < n; i++) holds().free(i);
    runner->Drain(base::Duration(60 * base::Duration::Second));
    worker.second();
    runner.reset();
  }
  // Submits a held task for the actor; its number frees it.
  int64_t hold(const std::string& actor) {
    auto s = runner->SubmitWith(holdOp(), P(n), actor, {}, "");
    EXPECT_TRUE(s) << actor << ": " << s.error().Message();
    if (s) tasks.push_back(s->task);
    return n++;
  }
};

// One party's long operations fill what the accounts share: another account
// that runs nothing starts at once, without waiting for any of them to end.
// Her own accounts, each a party (16 of them, two places each), fill the pool:
// bob starts beside it. A reseller's accounts are one party: she takes her
// part of the pool and waits for herself, and bob's two places are his.
TEST(RunnerParties, AnAccountRunningNothingStartsBesideAnotherPartysFlood) {
  struct Case {
    const char* name;
    bool reseller;
    size_t herRunning;  // of her 32
    size_t bobStarts;   // of his 2, while hers still run
  } cases[] = {
      {"sixteen accounts of her own", false, Runner::kAccountsRunning, 1},
      {"a reseller's sixteen accounts", true, Runner::kPartyRunning, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PartyRunner r(c.reseller);
    for (int a = 0; a < 16; a++)
      for (int i = 0; i < Runner::kAccountSlots; i++) r.hold(base::Sprintf("user:ali%02d", a));
    ASSERT_TRUE(holds().waitStarted(c.herRunning));
    r.hold("user:bob");
    r.hold("user:bob");
    ASSERT_TRUE(holds().waitStarted(c.herRunning + c.bobStarts));
    EXPECT_EQ(holds().count("user:ali"), c.herRunning);
    EXPECT_EQ(holds().count("user:bob"), c.bobStarts);
    for (int64_t i = 0; i < r.n; i++) holds().free(i);
    for (auto& t : r.tasks) EXPECT_EQ(r.store->Wait(t.ID, base::Duration(60 * base::Duration::Second))->State, Done);
  }
}

// A place freed in a full pool goes to a party below its fair part first,
// however early another party's accounts queued for one.
TEST(RunnerParties, AFreedPlaceGoesToAPartyBelowItsFairPart) {
  PartyRunner r(true);
  // The reseller ali: twelve accounts running one each; ten others two each.
  for (int a = 0; a < 12; a++) r.hold(base::Sprintf("user:ali%02d", a));
  std::vector<int64_t> c0;
  for (int a = 0; a < 10; a++)
    for (int i = 0; i < 2; i++) {
      auto n = r.hold(base::Sprintf("user:c%d", a));
      if (a == 0) c0.push_back(n);
    }
  ASSERT_TRUE(holds().waitStarted(Runner::kAccountsRunning));
  // The pool is full: ali's second ones wait, before bob's second.
  for (int a = 0; a < 12; a++) r.hold(base::Sprintf("user:ali%02d", a));
  r.hold("user:bob");
  ASSERT_TRUE(holds().waitStarted(Runner::kAccountsRunning + 1));  // bob's first, beside the full pool
  r.hold("user:bob");
  for (auto n : c0) holds().free(n);
  ASSERT_TRUE(holds().waitStarted(Runner::kAccountsRunning + 2));
  EXPECT_EQ(holds().count("user:bob"), 2u);
  EXPECT_EQ(holds().count("user:ali"), 12u);
}

// The locked tasks waiting for the node are served in turn by party: the
// reseller's accounts take one turn between them.
TEST(RunnerParties, LockedTasksAreServedInTurnByParty) {
  PartyRunner r(true);
  turns().started.clear();
  auto blocker = r.runner->SubmitWith(Op("testbed.task.sleep"), P(120000), "admin", {}, "");
  ASSERT_TRUE(blocker);
  for (int i = 0; i < 500 && r.store->Get(blocker->task.ID)->State != Running; i++) std::this_thread::sleep_for(5ms);
  std::vector<Task> queued;
  for (const char* actor : {"user:ali00", "user:ali00", "user:ali01", "user:ali01", "user:bob"})
    queued.push_back(r.runner->SubmitWith(turnOp(false), P(0), actor, {}, "")->task);
  EXPECT_EQ(*r.runner->Cancel(blocker->task.ID, "ops"), Requested);
  for (auto& t : queued) EXPECT_EQ(r.store->Wait(t.ID, base::Duration(60 * base::Duration::Second))->State, Done);
  EXPECT_EQ(turns().list(),
            (std::vector<std::string>{"user:ali00", "user:bob", "user:ali00", "user:ali01", "user:ali01"}));
}

TEST_F(RunnerFixture, BatchHandsTheLockToQueuedTasksBetweenUnits) {
  auto batch = submit("testbed.task.batch", 10);
  waitRunning(batch);
  auto a = submit("testbed.task.sleep", 0);
  auto b = submit("testbed.task.lines", 3);
  EXPECT_EQ(wait(a).State, Done);
  EXPECT_EQ(wait(b).State, Done);
  EXPECT_NE(store->Get(batch.ID)->State, Done);  // both ran inside the batch
  Task end = wait(batch);
  EXPECT_EQ(end.State, Done);
  EXPECT_EQ(end.Progress->Done, 10);
  EXPECT_EQ(end.Log.size(), 10u);
}

// No login or key of a URL reaches a task record: not its parameters, not
// its log, not its failure, in memory and on disk.
TEST_F(RunnerFixture, URLsInTheRecordHoldNoLogin) {
  const URLParams p{.Endpoint = "https://user:pw1@backup.example/",
                    .APIURL = "https://dns.example/client/v4?key=k3y&acct=7",
                    .Remote = "https://deploy:tok3n@git.example/acme/site.git"};
  auto s = runner->SubmitWith(urlOp(), base::Any::Of(p), "admin", {}, "");
  ASSERT_TRUE(s) << s.error().Message();
  Task t = wait(s->task);
  ASSERT_EQ(t.State, Failed);
  struct Case {
    std::string what, got, want;
  } cases[] = {
      {"endpoint", t.Params.at("endpoint").Get<std::string>()[0], "https://backup.example/"},
      {"api_url", t.Params.at("api_url").Get<std::string>()[0], "https://dns.example/client/v4?key=***&acct=***"},
      {"remote", t.Params.at("remote").Get<std::string>()[0], "https://git.example/acme/site.git"},
      {"log", t.Log.at(0).Text, "cloning https://git.example/acme/site.git into the site"},
      {"error", t.Error->Message, "GET \"https://dns.example/client/v4?key=***&acct=***\": refused; endpoint "
                                  "https://backup.example/"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  // A result that hands the URLs back keeps them redacted too.
  urlOp();
  auto echo = runner->SubmitWith(*opreg::Lookup("testbed.task.urls.echo"), base::Any::Of(p), "admin", {}, "");
  ASSERT_TRUE(echo) << echo.error().Message();
  Task e = wait(echo->task);
  ASSERT_EQ(e.State, Done);
  EXPECT_EQ(base::ToJSON(e.Result),
            R"({"api_url":"https://dns.example/client/v4?key=***\u0026acct=***","endpoint":"https://backup.example/",)"
            R"("remote":"https://git.example/acme/site.git"})");
  for (const Task& done : {t, e}) {
    const std::string file = kelvra::testing::ReadFile(tmp.path() + "/tasks/" + done.ID + ".json");
    for (const char* secret : {"pw1", "k3y", "tok3n", "user:", "deploy:"})
      EXPECT_EQ(file.find(secret), std::string::npos) << secret << " in " << file;
  }
}

TEST_F(RunnerFixture, IdempotencyKeyReplaysTheFirstTask) {
  auto first = runner->SubmitWith(Op("testbed.task.fail"), P(1, "s1"), "admin", {}, "key");
  ASSERT_TRUE(first);
  wait(first->task);
  auto again = runner->SubmitWith(Op("testbed.task.fail"), P(1, "s2"), "admin", {}, "key");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->task.ID, first->task.ID);
  EXPECT_EQ(again->task.State, Failed);
  EXPECT_EQ(first->task.Params.at("secret").Get<std::string>()[0], "***");
  auto other = runner->SubmitWith(Op("testbed.task.fail"), P(2, "s1"), "admin", {}, "key");
  ASSERT_FALSE(other);
  EXPECT_EQ(base::As<opreg::Failure>(other.error())->Code, "idempotency_conflict");
  // The same key from another caller is that caller's own request.
  auto theirs = runner->SubmitWith(Op("testbed.task.fail"), P(2, "s1"), "panel", {}, "key");
  ASSERT_TRUE(theirs);
  EXPECT_FALSE(theirs->replayed);
  EXPECT_NE(theirs->task.ID, first->task.ID);
  EXPECT_EQ(theirs->task.Actor, "panel");
  wait(theirs->task);
}

// Meant for ThreadSanitizer; bounded so it runs in a normal build too.
TEST_F(RunnerFixture, StressUnlockedTasksWithReaders) {
  constexpr int kLines = 3000;
  std::vector<Task> tasks;
  for (int i = 0; i < Runner::kSlots; i++) tasks.push_back(submit("testbed.task.unlocked", kLines));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; r++)
    readers.emplace_back([&, r] {
      while (!stop) {
        for (auto& t : store->List("", 0))
          for (size_t i = 0; i < t.Log.size(); i++) ASSERT_EQ(t.Log[i].N, static_cast<int64_t>(i + 1));
        store->Counts();
        store->Get(tasks[r].ID);
        store->Wait(tasks[r + 4].ID, base::Duration(2 * base::Duration::Millisecond));
      }
    });
  for (auto& t : tasks) EXPECT_EQ(wait(t).State, Done);
  stop = true;
  for (auto& th : readers) th.join();
  for (auto& t : tasks) {
    auto mem = *store->Get(t.ID);
    ASSERT_EQ(mem.Log.size(), static_cast<size_t>(kLines));
    EXPECT_EQ(mem.Log.back().N, kLines);
    EXPECT_EQ(kelvra::testing::ReadFile(store->Dir() + "/" + t.ID + ".json"),
              base::MarshalJSON(base::RefOf(mem), {.indent = 2}) + "\n");
  }
}

}  // namespace
}  // namespace kelvra::task
