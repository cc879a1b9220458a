// Saves interrupted by SIGKILL at random moments: every file left behind
// loads, and loads as a version that was written, for state records, the
// security ledger and task records.
#include <dirent.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "state/account.hpp"
#include "state/security_ledger.hpp"
#include "task/store.hpp"
#include "testsupport/killed.hpp"
#include "testsupport/testsupport.hpp"
#include "yaml/yaml.hpp"

namespace kelvra {
namespace {

constexpr int kRounds = 150;

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d))
      if (e->d_type == DT_REG) out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

// Two versions of each kind of file, one small and one large, written in
// turn; a load must give back exactly one of them.
TEST(KilledSaves, StateRecordsAndLedgerKeepOneWholeVersion) {
  testing::ScopedRoot root;
  state::Account small;
  small.Username = "alice";
  small.Type = "user";
  small.State = "active";
  state::Account large = small;
  large.State = "suspended";
  for (int i = 0; i < 2000; i++) large.Nameservers.push_back("ns" + std::to_string(i) + ".example.test");

  state::SecurityLedger few, many;
  few.Refusals.push_back({"ab01", "web1", "192.0.2.1", base::Time::Unix(1700000000, 0), base::Time::Unix(1700000000, 0), 1});
  for (int i = 0; i < 64; i++)
    many.Refusals.push_back({base::Sprintf("%x", 4096 + i), "node" + std::to_string(i) + std::string(200, 'x'),
                             "198.51.100." + std::to_string(i), base::Time::Unix(1700000000 + i, 0),
                             base::Time::Unix(1700001000 + i, 0), i + 1});
  const std::string ledger = root.path() + "/var/lib/kelvra/agent-security.json";

  struct Kind {
    const char* name;
    std::function<void(bool)> save;        // large or small
    std::function<std::string()> load;     // the loaded record as text, or "error: ..."
    std::string want_small, want_large;
  } kinds[] = {
      {"state record", [&](bool big) { (void)(big ? large : small).Save(); },
       [] {
         auto got = state::LoadAccount("alice");
         return got ? *yaml::ToYAML(*got) : "error: " + got.error().Message();
       },
       *yaml::ToYAML(small), *yaml::ToYAML(large)},
      {"security ledger", [&](bool big) { (void)state::writeSecurity(ledger, big ? many : few); },
       [&] {
         auto got = state::loadSecurityFrom(ledger);
         return got ? base::ToJSON(*got) : "error: " + got.error().Message();
       },
       base::ToJSON(few), base::ToJSON(many)},
  };
  for (auto& k : kinds) {
    SCOPED_TRACE(k.name);
    k.save(false);
    int saw_large = 0;
    testing::KillDuringSaves(
        kRounds,
        [&](unsigned i, const std::function<void()>& saved) {
          for (;; i++) {
            k.save(i % 2);
            saved();
          }
        },
        [&](int round) {
          std::string text = k.load();
          ASSERT_TRUE(text == k.want_small || text == k.want_large) << "round " << round << ": " << text.substr(0, 200);
          saw_large += text == k.want_large;
        });
    EXPECT_GT(saw_large, 0);
  }
}

// A child creates, starts, logs into and finishes tasks without pause. Every
// record file left behind parses whole and is a state the child passed
// through, and a store opened afterwards loads them all.
TEST(KilledSaves, TaskRecordsStayWhole) {
  testing::TempDir tmp;
  const std::string dir = tmp.path() + "/tasks";
  { ASSERT_TRUE(task::NewStore(dir)); }
  auto line = [](int64_t n) { return "line " + std::to_string(n) + std::string(100, '.'); };
  // Records found terminal: no later store rewrites them, so they are read once.
  std::set<std::string> settled;
  testing::KillDuringSaves(
      kRounds,
      [&](unsigned, const std::function<void()>& saved) {
        auto store = task::NewStore(dir);
        if (!store) ::_exit(3);
        for (int i = 0;; i++) {
          auto t = (*store)->CreateWithDeadline("reliability.save", "tester", {{"i", base::Any::Of(int64_t{i})}}, {});
          if (!t) ::_exit(4);
          (void)(*store)->Start(t->ID);
          for (int n = 1; n <= 40; n++) (*store)->Append(t->ID, "info", line(n));
          (void)(*store)->Finish(t->ID, base::Any::Of(std::string("finished")), {});
          saved();
        }
      },
      [&](int round) {
        for (auto& name : Names(dir)) {
          if (name.size() < 6 || name.substr(name.size() - 5) != ".json") continue;  // temporaries
          if (settled.contains(name)) continue;
          std::string text = testing::ReadFile(dir + "/" + name);
          task::Task t;
          auto r = base::UnmarshalJSON(text, t);
          ASSERT_TRUE(r) << "round " << round << " " << name << ": " << r.error().Message();
          ASSERT_EQ(t.ID + ".json", name);
          ASSERT_EQ(t.Op, "reliability.save");
          ASSERT_TRUE(t.State == task::Pending || t.State == task::Running || t.State == task::Done ||
                      t.State == task::Interrupted)
              << t.State;
          for (size_t n = 0; n < t.Log.size(); n++) {
            ASSERT_EQ(t.Log[n].N, static_cast<int64_t>(n + 1)) << name;
            ASSERT_EQ(t.Log[n].Text, line(t.Log[n].N)) << name;
          }
          if (t.State == task::Done) {
            ASSERT_EQ(t.Log.size(), 40u) << name;
          }
          if (t.Terminal()) settled.insert(name);
        }
      });
  // A fresh store loads every record; none is left pending or running.
  auto store = task::NewStore(dir);
  ASSERT_TRUE(store) << store.error().Message();
  auto all = (*store)->List("", 0);
  EXPECT_GT(all.size(), 0u);
  for (auto& t : all) EXPECT_TRUE(t.Terminal()) << t.ID << " " << t.State;
}

}  // namespace
}  // namespace kelvra
