// Hostile callers of the agent's task machinery, against the real `agent
// serve`: a burst of submissions far beyond what the runner takes, after
// which every accepted task can still be read, and one idempotency key sent
// by two callers.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "agent_fixture.hpp"

namespace kelvra::e2e {
namespace {

using namespace std::chrono_literals;

// The task records in the task directory.
size_t TaskFiles(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string name = e->d_name;
      n += name.starts_with("t-") && name.ends_with(".json");
    }
    ::closedir(d);
  }
  return n;
}

class HostileTasks : public AgentTest {};

// 1,000 submissions from eight connections at once, half of them unlocked
// (8 slots) and half locked (a queue of 64): the runner refuses most of them
// at once, each refusal leaving its task failed with it, and every task the
// agent accepted is answered with its outcome afterwards.
TEST_F(HostileTasks, BurstLeavesEveryAcceptedTaskReadable) {
  constexpr int kConnections = 8, kEach = 125;
  std::mutex mu;
  std::vector<std::string> accepted, odd;
  int refused = 0;
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; c++)
    threads.emplace_back([&, c] {
      auto client = tls::TestClient::Dial(addr, As("admin"));
      if (!client) {
        std::lock_guard g(mu);
        odd.push_back("dial: " + client.error().Message());
        return;
      }
      for (int i = 0; i < kEach; i++) {
        bool unlocked = (c + i) % 2 == 0;
        auto a = unlocked ? (*client)->Do("POST", "/v1/testbed/task/unlocked", "{\"n\":50}")
                          : (*client)->Do("POST", "/v1/testbed/task/sleep", "{\"n\":10}");
        std::lock_guard g(mu);
        if (!a) {
          odd.push_back(a.error().Message());
          return;
        }
        if (a->status == 202) {
          accepted.push_back(JSONString(a->body, "task"));
        } else if ((a->status == 503 && a->body.find("\"code\": \"queue_full\"") != std::string::npos) ||
                   (a->status == 429 && a->body.find("\"code\": \"node_busy\"") != std::string::npos)) {
          refused++;
        } else {
          odd.push_back(std::to_string(a->status) + " " + a->body);
        }
      }
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(odd.empty()) << odd.size() << " odd answers, the first: " << odd.front();
  EXPECT_EQ(static_cast<int>(accepted.size()) + refused, kConnections * kEach);
  EXPECT_GT(refused, 0) << "the burst should overrun the runner";
  std::printf("burst of %d: %zu accepted, %d refused\n", kConnections * kEach, accepted.size(), refused);

  // Every accepted task finishes and reads back; nothing else was recorded.
  auto client = tls::TestClient::Dial(addr, As("admin"));
  ASSERT_TRUE(client) << client.error().Message();
  auto until = std::chrono::steady_clock::now() + 120s;
  for (auto& id : accepted) {
    ASSERT_FALSE(id.empty());
    std::string state;
    for (;;) {
      auto a = (*client)->Do("GET", "/v1/tasks/" + id);
      ASSERT_TRUE(a) << a.error().Message();
      ASSERT_EQ(a->status, 200) << id << ": " << a->body;
      state = JSONString(a->body, "state");
      if (state != "pending" && state != "running") break;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << id << " still " << state;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(state, "done") << id;
  }
  EXPECT_EQ(TaskFiles(TasksDir()), accepted.size() + size_t(refused));
  auto alive = (*client)->Do("GET", "/v1/node/capabilities");
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->status, 200);
}

// The same Idempotency-Key from two callers names two requests: the second
// caller's differing request is neither replayed nor refused as a conflict,
// and each caller's repeat replays its own task.
TEST_F(HostileTasks, OneKeyTwoCallersTwoTasks) {
  // The answer's own task: a request queued behind another also names the
  // task it waits for, inside "blocked_by".
  auto taskOf = [](const std::string& out) {
    size_t top = out.rfind("\n  \"task\": ");
    return top == std::string::npos ? std::string() : JSONString(out.substr(top), "task");
  };
  auto submit = [&](const std::string& who, int n) {
    return Curl(who, "POST", "/v1/testbed/task/sleep",
                {"-D", "-", "-H", "Idempotency-Key: shared-key", "-d", "{\"n\":" + std::to_string(n) + "}"});
  };
  Ran a = submit("admin", 10);
  Ran b = submit("plain", 20);
  ASSERT_TRUE(a.out.ends_with("\n202")) << a.out << a.err;
  ASSERT_TRUE(b.out.ends_with("\n202")) << b.out << b.err;
  std::string ta = taskOf(a.out), tb = taskOf(b.out);
  EXPECT_NE(ta, tb);
  EXPECT_EQ(b.out.find("Idempotent-Replay"), std::string::npos) << b.out;

  Ran again_a = submit("admin", 10), again_b = submit("plain", 20);
  EXPECT_EQ(taskOf(again_a.out), ta);
  EXPECT_EQ(taskOf(again_b.out), tb);
  EXPECT_NE(again_b.out.find("Idempotent-Replay: true"), std::string::npos) << again_b.out;
  // Within one caller the key still names one request.
  Ran changed = submit("plain", 30);
  EXPECT_TRUE(changed.out.ends_with("\n409")) << changed.out;
  EXPECT_NE(changed.out.find("idempotency_conflict"), std::string::npos);
  ASSERT_TRUE(WaitState(ta, "done"));
  ASSERT_TRUE(WaitState(tb, "done"));
  EXPECT_EQ(JSONString(Slurp(TasksDir() + "/" + tb + ".json"), "actor"), "plain");
}

}  // namespace
}  // namespace kelvra::e2e
