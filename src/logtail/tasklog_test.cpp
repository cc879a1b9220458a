/*
 * Checks taskLogReader against record files written by a real task store, so writer and reader are
 * tested on the same format. The fixture starts a task, appends numbered lines and flushes them;
 * the reader is given the id and reads the file itself. The follow tests run a second thread
 * beside the reader, and their short periods and sleeps decide which read sees which line.
 */
#include "logtail/tasklog.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/paths.hpp"
#include "logtail/entry_testing.hpp"
#include "opreg/failure.hpp"
#include "task/store.hpp"
#include "testsupport/failure_text.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::logtail {
namespace {

using kelvra::testing::said;

class TaskLog : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = task::NewStore(paths::Tasks(), {.PruneIdempotency = false});
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
  }
  std::string running(int lines) {
    auto t = store_->CreateWithDeadline("site.add", "admin", {}, std::nullopt);
    EXPECT_TRUE(t);
    EXPECT_FALSE(store_->Start(t->ID));
    for (int i = 1; i <= lines; i++) store_->Append(t->ID, i % 3 == 0 ? "warning" : "info", "line " + std::to_string(i));
    store_->Flush();
    return t->ID;
  }
  // Declared before store_, so it is built first and destroyed last; the store is gone before the
  // root is.
  kelvra::testing::ScopedRoot root_;
  std::unique_ptr<task::Store> store_;
};

TEST_F(TaskLog, TailOfARecordTheStoreWrote) {
  const std::string id = running(10);
  taskLogReader r(id);
  auto all = r.Tail(base::Context::Background(), {});
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 10u);  // no default of 300 here, and no cap
  EXPECT_EQ((*all)[2].Level, "warning");
  EXPECT_EQ((*all)[0].Level, "info");
  EXPECT_EQ((*all)[0].Fields, (std::map<std::string, std::string>{{"n", "1"}, {"op", "site.add"}, {"task", id}}));
  EXPECT_FALSE((*all)[0].At.IsZero());
  auto last3 = r.Tail(base::Context::Background(), {.Lines = 3});
  ASSERT_TRUE(last3);
  EXPECT_EQ(texts(*last3), (std::vector<std::string>{"line 8", "line 9", "line 10"}));
  auto warnings = r.Tail(base::Context::Background(), {.Level = "warning"});
  ASSERT_TRUE(warnings);
  EXPECT_EQ(texts(*warnings), (std::vector<std::string>{"line 3", "line 6", "line 9"}));

  auto missing = taskLogReader("t-1-abcdef").Tail(base::Context::Background(), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(said(missing.error()), "not_found/task: no task t-1-abcdef on this node");
  // JSON cut off after its first key: the file exists, so the error must differ from that of a
  // missing record.
  kelvra::testing::WriteFile(paths::Tasks() + "/t-2-abcdef.json", "{\"id\": ");
  auto broken = taskLogReader("t-2-abcdef").Tail(base::Context::Background(), {});
  ASSERT_FALSE(broken);
  EXPECT_EQ(said(broken.error()), "log_unreadable/task: task t-2-abcdef has an unreadable record");
}

TEST_F(TaskLog, FollowSeesExactlyTheNewLinesAndEndsWithTheTask) {
  const std::string id = running(2);
  taskLogReader r(id);
  r.Period = base::Duration(50 * base::Duration::Millisecond);
  std::vector<std::string> seen;
  // Starts as an error, so the check after the join passes only if Follow returned an empty one.
  base::Error result = base::New("not returned");
  std::thread follow([&] {
    result = r.Follow(base::Context::Background(), {}, [&](const LogEntry& e) {
      seen.push_back(e.Text);
      return base::Error();
    });
  });
  // The first read has to come before the append; a first read after it would take "third" for an
  // old line and not give it.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  store_->Append(id, "info", "third");
  store_->Append(id, "warn", "fourth");
  ASSERT_FALSE(store_->Finish(id, {}, {}));  // writes the record with its last lines
  follow.join();
  EXPECT_FALSE(result) << result.Message();
  EXPECT_EQ(seen, (std::vector<std::string>{"third", "fourth"}));

  // A task that has ended: nothing, at once.
  seen.clear();
  EXPECT_FALSE(r.Follow(base::Context::Background(), {}, [&](const LogEntry& e) {
    seen.push_back(e.Text);
    return base::Error();
  }));
  EXPECT_TRUE(seen.empty());
}

TEST_F(TaskLog, FollowEndsWhenTheRecordGoesAndPassesTheCallbacksError) {
  const std::string id = running(1);
  taskLogReader r(id);
  r.Period = base::Duration(30 * base::Duration::Millisecond);
  // The record goes away while the follow is running, and that must end it without an error.
  std::thread gone([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    std::remove((paths::Tasks() + "/" + id + ".json").c_str());
  });
  EXPECT_FALSE(r.Follow(base::Context::Background(), {}, [](const LogEntry&) { return base::Error(); }));
  gone.join();

  const std::string other = running(1);
  taskLogReader o(other);
  o.Period = base::Duration(30 * base::Duration::Millisecond);
  // The line already in the record is not passed on, so the callback first runs for "x", and its
  // error ends a follow whose task is still running.
  std::thread more([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    store_->Append(other, "info", "x");
    store_->Flush();
  });
  base::Error err = o.Follow(base::Context::Background(), {}, [](const LogEntry&) { return base::New("stop here"); });
  more.join();
  EXPECT_EQ(err.Message(), "stop here");
}

}  // namespace
}  // namespace kelvra::logtail
