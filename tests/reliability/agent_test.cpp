// The agent as a process under faults: killed mid-task and restarted,
// contending the node write lock with command-line processes on one counter,
// and stopped by SIGTERM while clients keep calling it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "agent_fixture.hpp"

namespace kelvra::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::set<std::string> Temporaries(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d))
      if (std::string n = e->d_name; n.ends_with(".tmp")) out.insert(n);
    ::closedir(d);
  }
  return out;
}

// Sets the modification time `age` into the past by the real-time clock, the
// one the prune judges temporaries with.
void Age(const std::string& path, std::chrono::seconds age) {
  timespec t[2];
  ::clock_gettime(CLOCK_REALTIME, &t[0]);
  t[0].tv_sec -= age.count();
  t[1] = t[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

// A command-line mutation (`tb touch`) allowed one second for the lock.
Ran TouchFromTheCommandLine(const std::vector<std::string>& env = {}) {
  std::vector<std::string> all = {"KELVCTL_TESTBED_CLI=1", "KELVCTL_LOCK_WAIT=1"};
  all.insert(all.end(), env.begin(), env.end());
  return RunProgram(Testbed(), {"kelvctl-testbed", "tb", "touch", "site"}, all);
}

class AgentKilled : public AgentTest {};

// SIGKILL while a batch runs and saves its record: after a restart the task
// reads interrupted, the lock is free at once for the command line, and the
// first prune leaves no old temporary behind (a fresh one, which may be
// another process's save in progress, stays).
TEST_F(AgentKilled, MidTaskLeavesInterruptedFreeLockNoStrays) {
  Ran r = Curl("admin", "POST", "/v1/testbed/task/batch", {"-d", "{\"n\":200}"});
  ASSERT_NE(r.out.find("\n202"), std::string::npos) << r.out << r.err;
  std::string id = JSONString(r.out, "task");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(WaitState(id, "running"));
  // Under way (its fifth of 200 units of 20 ms logged), far from its end.
  for (int i = 0; i < 6000 && Slurp(TasksDir() + "/" + id + ".json").find("unit 5") == std::string::npos; i++)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(agent.Stop(SIGKILL), 128 + SIGKILL);

  // What killed saves leave, beside whatever this kill left: both kinds of
  // temporary named after the task, ten minutes and more old.
  const std::string dir = TasksDir();
  Spit(dir + "/" + id + ".json.999.tmp", "{\"id\": \"" + id + "\", \"sta");
  Spit(dir + "/" + id + ".json.new-99999.tmp", "{");
  Spit(dir + "/t-gone.json.3.tmp", "{");
  for (auto& name : Temporaries(dir)) Age(dir + "/" + name, 11min);
  Spit(dir + "/t-fresh.json.1.tmp", "{");
  Age(dir + "/t-fresh.json.1.tmp", 0s);

  StartAgent();
  ASSERT_TRUE(agent.WaitFor("agent listening on", 2)) << Slurp(agent.log);
  r = Curl("admin", "GET", "/v1/tasks/" + id);
  EXPECT_NE(r.out.find("\"state\": \"interrupted\""), std::string::npos) << r.out;
  EXPECT_EQ(Temporaries(dir), std::set<std::string>{"t-fresh.json.1.tmp"});

  // The command line says it waits the moment its first try finds the lock
  // held, so a run without that line took the lock at once.
  Ran touch = TouchFromTheCommandLine();
  EXPECT_EQ(touch.status, 0) << touch.err;
  EXPECT_EQ(touch.err.find("waiting for the node write lock"), std::string::npos) << touch.err;
}

// The agent rooted in a temporary tree (KELVCTL_TESTBED_ROOT) with the
// command-line test ops, so its tasks and `tb count` share one counter file
// and one node write lock.
class AgentContends : public AgentTest {
 protected:
  AgentContends() {
    root = tmp.path() + "/root";
    agent_env = {"KELVCTL_TESTBED_CLI=1", "KELVCTL_TESTBED_ROOT=" + root};
  }
};

// Eight command-line processes count in turn while the agent runs counter
// tasks submitted over HTTPS: every increment lands once, and the busy marker
// of the counter never finds a second holder ("overlap").
TEST_F(AgentContends, EightProcessesAndTheAgentCountExactly) {
  constexpr int kWorkers = 8, kEach = 6, kClients = 2, kTasks = 16;
  std::mutex mu;
  std::vector<std::string> errors, ids;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; w++)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; i++) {
        Ran ran = RunProgram(Testbed(), {"kelvctl-testbed", "tb", "count", "--sleep-ms", "2"}, agent_env);
        std::lock_guard g(mu);
        if (ran.status != 0) errors.push_back("cli: " + ran.err);
      }
    });
  for (int c = 0; c < kClients; c++)
    threads.emplace_back([&] {
      auto client = tls::TestClient::Dial(addr, As("admin"));
      if (!client) {
        std::lock_guard g(mu);
        errors.push_back("dial: " + client.error().Message());
        return;
      }
      for (int i = 0; i < kTasks; i++) {
        auto a = (*client)->Do("POST", "/v1/testbed/cli/count", "{\"sleep_ms\":2}");
        std::lock_guard g(mu);
        if (!a || a->status != 202) {
          errors.push_back(a ? a->body : a.error().Message());
          continue;
        }
        ids.push_back(JSONString(a->body, "task"));
        std::this_thread::sleep_for(5ms);
      }
    });
  for (auto& t : threads) t.join();
  for (auto& id : ids) {
    for (int i = 0; i < 800 && TaskState(id) != "done" && TaskState(id) != "failed"; i++)
      std::this_thread::sleep_for(25ms);
    if (TaskState(id) != "done") errors.push_back("task: " + Slurp(TasksDir() + "/" + id + ".json"));
  }
  EXPECT_TRUE(errors.empty()) << errors.size() << " failed, the first: " << errors.front();
  EXPECT_EQ(ids.size(), size_t{kClients * kTasks});
  EXPECT_EQ(Slurp(root + "/counter"), std::to_string(kWorkers * kEach + kClients * kTasks) + "\n");
}

class AgentDrains : public AgentTest {};

// Four clients submit short tasks and read them back without pause while
// SIGTERM arrives: every answer is a success or 503 shutting_down, every
// accepted task finishes, and the agent exits 0.
TEST_F(AgentDrains, UnderLoadAnswersSuccessOrShuttingDown) {
  constexpr int kClients = 4;
  // A request written as the agent closes must fail the call, not kill the
  // test; ignored only here, so no child inherits it.
  struct IgnorePipe {
    void (*old)(int) = ::signal(SIGPIPE, SIG_IGN);
    ~IgnorePipe() { ::signal(SIGPIPE, old); }
  } ignore_pipe;
  std::atomic<bool> stop{false};
  std::atomic<int> answers{0}, shutting{0};
  std::mutex mu;
  std::vector<std::string> bad, accepted;
  auto deadline = Clock::now() + 60s;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; c++)
    clients.emplace_back([&] {
      std::unique_ptr<tls::TestClient> client;
      // One call; false when the connection is gone.
      auto call = [&](const std::string& method, const std::string& path, const std::string& body,
                      tls::ClientAnswer& a) {
        auto got = client->Do(method, path, body);
        if (!got) return client.reset(), false;
        a = *got;
        answers++;
        if (a.status == 503 && a.body.find("shutting_down") != std::string::npos) {
          shutting++;
        } else if (a.status < 200 || a.status > 299) {
          std::lock_guard g(mu);
          bad.push_back(std::to_string(a.status) + " " + method + " " + path + ": " + a.body);
        }
        return true;
      };
      while (!stop && Clock::now() < deadline) {
        if (!client) {
          auto d = tls::TestClient::Dial(addr, As("admin"));
          if (!d) return;  // the listener is closed
          client = std::move(*d);
        }
        tls::ClientAnswer a;
        if (!call("POST", "/v1/testbed/task/sleep", "{\"n\":300}", a)) continue;
        if (a.status != 202) {
          std::this_thread::sleep_for(5ms);
          continue;
        }
        std::string id = JSONString(a.body, "task");
        {
          std::lock_guard g(mu);
          accepted.push_back(id);
        }
        while (!stop && Clock::now() < deadline && call("GET", "/v1/tasks/" + id, "", a) && a.status == 200 &&
               JSONString(a.body, "state") != "done")
          std::this_thread::sleep_for(5ms);
      }
    });
  // SIGTERM once the clients have had as many tasks accepted as there are
  // clients (not after a guessed time): the drain then has tasks to wait for,
  // and the clients' calls land while it does.
  while (Clock::now() < deadline) {
    {
      std::lock_guard g(mu);
      if (accepted.size() >= size_t{kClients}) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  int status = agent.Stop(SIGTERM, 20);
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(status, 0) << Slurp(agent.log);
  EXPECT_TRUE(bad.empty()) << bad.size() << " bad answers, the first: " << bad.front();
  EXPECT_GT(answers.load(), 0);
  EXPECT_GT(shutting.load(), 0) << "no call landed during the drain";
  EXPECT_FALSE(accepted.empty());
  for (auto& id : accepted) EXPECT_EQ(TaskState(id), "done") << Slurp(TasksDir() + "/" + id + ".json");
}

}  // namespace
}  // namespace kelvra::e2e
