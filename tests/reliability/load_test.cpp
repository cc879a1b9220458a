// The node write lock and the runner under load: eight command-line
// processes incrementing one counter, and a flood of unlocked submissions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "run.hpp"
#include "task/runner.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra {
namespace {

using namespace std::chrono_literals;

// Eight workers each run `kelvctl tb count` in turn, so up to eight processes
// wait on the lock at once. Each increment marks its critical section with a
// file created exclusively: a second holder would fail with "overlap".
TEST(LockContention, EightProcessesCountExactly) {
  testing::TempDir root;
  constexpr int kWorkers = 8, kEach = 12;
  std::vector<std::string> env = {"KELVCTL_TESTBED_ROOT=" + root.path(), "KELVCTL_TESTBED_CLI=1"};
  std::atomic<int> failures{0};
  std::vector<std::string> errors(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; w++)
    workers.emplace_back([&, w] {
      for (int i = 0; i < kEach; i++) {
        auto ran = e2e::RunProgram(e2e::Testbed(), {"kelvctl-testbed", "tb", "count", "--sleep-ms", "2"}, env);
        if (ran.status != 0) {
          failures++;
          errors[w] += ran.err;
        }
      }
    });
  for (auto& t : workers) t.join();
  for (auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(testing::ReadFile(root.path() + "/counter"), std::to_string(kWorkers * kEach) + "\n");
}

struct NoParams {};
KV_RECORD(NoParams);
struct NoResult {};
KV_RECORD(NoResult);

std::atomic<int> running{0}, most{0}, ran{0};

base::Result<NoResult> briefly(opreg::Ctx&, const NoParams&) {
  int now = ++running;
  for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
  }
  std::this_thread::sleep_for(2ms);
  --running;
  ++ran;
  return NoResult{};
}

// 1,000 unlocked submissions from four threads at once: never more than eight
// run together, every other one is refused at once with queue_full and leaves
// its task failed with it, and every accepted one finishes and can be read
// back.
TEST(UnlockedFlood, NeverMoreThanEightAndTheRestRefused) {
  // The counters belong to the process: a repeat starts them from nothing.
  running = 0;
  most = 0;
  ran = 0;
  if (!opreg::Lookup("reliability.unlocked"))
    opreg::Register<NoParams, NoResult>({.Name = "reliability.unlocked", .Summary = "Sleeps 2 ms", .Method = "POST",
                                         .Path = "/v1/reliability/unlocked", .Mutates = true, .Unlocked = true},
                                        briefly);
  const opreg::Op& op = *opreg::Lookup("reliability.unlocked");
  testing::TempDir tmp;
  auto store = std::move(*task::NewStore(tmp.path() + "/tasks"));
  auto runner = std::make_unique<task::Runner>(*store);
  auto worker = base::WithCancel(base::Context::Background());
  runner->Start(worker.first);

  constexpr int kThreads = 4, kEach = 250;
  std::mutex mu;
  std::vector<std::string> accepted, odd;
  int refused = 0;
  std::vector<std::thread> submitters;
  auto started = std::chrono::steady_clock::now();
  for (int s = 0; s < kThreads; s++)
    submitters.emplace_back([&] {
      for (int i = 0; i < kEach; i++) {
        auto sub = runner->SubmitWith(op, base::Any::Of(NoParams{}), "flood", {}, "");
        std::lock_guard<std::mutex> g(mu);
        if (sub) {
          accepted.push_back(sub->task.ID);
          continue;
        }
        auto* f = base::As<opreg::Failure>(sub.error());
        if (f && f->Code == "queue_full" && f->Message == "the node is busy: 8 file operations are already running")
          refused++;
        else
          odd.push_back(sub.error().Message());
      }
    });
  for (auto& t : submitters) t.join();
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(runner->Drain(base::Duration(30 * base::Duration::Second)));

  EXPECT_TRUE(odd.empty()) << odd.front();
  EXPECT_EQ(static_cast<int>(accepted.size()) + refused, kThreads * kEach);
  EXPECT_GE(accepted.size(), static_cast<size_t>(task::Runner::kSlots));
  EXPECT_GT(refused, 0);
  EXPECT_LE(most.load(), task::Runner::kSlots);
  // Submission never waits: 1,000 calls take far less than 1,000 runs would.
  EXPECT_LT(took, 10s);
  EXPECT_EQ(ran.load(), static_cast<int>(accepted.size()));
  ASSERT_TRUE(store->Prune());
  EXPECT_EQ(store->List("", 0).size(), accepted.size() + size_t(refused));
  for (auto& t : store->List(task::Failed, 0))
    EXPECT_TRUE(t.Error && t.Error->Code == "queue_full") << t.ID;
  EXPECT_EQ(store->List(task::Failed, 0).size(), size_t(refused));
  for (auto& id : accepted) {
    auto t = store->Get(id);
    ASSERT_TRUE(t) << id;
    EXPECT_EQ(t->State, task::Done) << id;
  }
  worker.second();
  runner.reset();
}

}  // namespace
}  // namespace kelvra
