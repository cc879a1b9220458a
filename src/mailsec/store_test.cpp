/*
 * Runs the report store against real files in a temporary folder, with the clock fixed so that day
 * names and ages come out the same on each run. A typical test writes messages into the incoming
 * spool, calls Ingest, then checks three things against each other: the returned counts, what is
 * left in the incoming and rejected folders, and the day files under the state folder. Later tests
 * build on those day files to check windows, limits and purging. The last two run Ingest from two
 * threads at once, and alongside forked processes that are still delivering mail.
 */
#include "mailsec/store.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/paths_testing.hpp"
#include "mailsec/fixtures_testing.hpp"
#include "mailsec/receive.hpp"

namespace kelvra::mailsec {
namespace {

namespace fs = std::filesystem;
using testing::Feedback;
using testing::GzipReportMail;
using testing::kDay;

// 2024-03-10T12:00:00Z; reports begin at midnight UTC of their day.
const base::Time kStoreNow = base::Time::Unix(1710072000);
// Midnight of the same UTC day, 43200 seconds before kStoreNow. Subtracting n * kDay from it gives
// a report that belongs to the day file n days earlier.
const int64_t kStoreToday = 1710028800;

class StoreTest : public ::testing::Test {
 protected:
  // Creates neither the state nor the spool folder, so a test that spools nothing starts with both
  // missing. The store gets a fixed clock, on which received times and the purge cutoff depend.
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's folders.
    root_ = fs::temp_directory_path() / ("mailsec-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that died before TearDown may have left a folder of this
    // very name.
    fs::remove_all(root_);
    store_ = Store{root_ / "state", root_ / "spool", [] { return kStoreNow; }};
  }
  void TearDown() override { fs::remove_all(root_); }

  // Places a message straight into the incoming folder, without the receive command. The domain is
  // used as the folder name in the case given, which lets a test spool under "Example.COM".
  void spool(const std::string& domain, const std::string& name, const std::string& content) {
    fs::path dir = root_ / "spool" / "incoming" / domain;
    fs::create_directories(dir);
    // The stream is a temporary, so the file is flushed and closed by the end of this statement
    // and a following Ingest reads it whole.
    std::ofstream(dir / name, std::ios::binary) << content;
  }
  // Counts direct entries of every sort, dot files and sub-folders included. A missing folder
  // counts as 0, so a check for 0 holds whether the emptied folder was removed or kept.
  size_t count(const fs::path& dir) {
    if (!fs::exists(dir)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
  fs::path incoming(const std::string& d) { return root_ / "spool" / "incoming" / d; }
  fs::path rejected(const std::string& d) { return root_ / "spool" / "rejected" / d; }
  // Reads a day file raw, so that tests can check its exact text and key order; `kind` is the
  // folder name, such as "dmarc".
  std::string dayFile(const std::string& kind, const std::string& d, const std::string& day) {
    return kelvra::testing::MustRead(store_.StateDir + "/" + kind + "/" + d + "/" + day + ".json");
  }

  fs::path root_;
  Store store_;
};

TEST_F(StoreTest, EmptyOrMissingSpool) {
  auto r = store_.Ingest();
  ASSERT_TRUE(r);
  // An empty Warnings list is left out of the JSON altogether, while zero counts are still
  // written.
  EXPECT_EQ(base::ToJSON(*r), R"({"files":0,"aggregate_reports":0,"tls_reports":0,"duplicates":0,"skipped":0})");
}

// One spool with a message of each sort. Messages 1 to 7 are taken: 1 gives one report, 2 gives
// two from a single zip, 3 gives one, 6 repeats the report of 1, and 7 is a bare TLS report. That
// makes 4 aggregate, 1 TLS and 1 duplicate, and leaves 4 and 5 to be rejected.
TEST_F(StoreTest, FilesReportsAndRejectsTheRest) {
  std::string xml = Feedback("google.com", "a1", kStoreToday, 2);
  spool("Example.COM", "1.eml", GzipReportMail(xml));
  spool("example.com", "2.eml",
        testing::Message(
            {{"application/zip", "base64",
              testing::Base64Lines(testing::Zip({{"x.xml", Feedback("yahoo.com", "y1", kStoreToday)},
                                                 {"y.xml", Feedback("yahoo.com", "y2", kStoreToday)}}))}}));
  // One readable part is enough: the broken second part neither raises a warning nor sends the
  // message to the rejected folder.
  spool("example.com", "3.eml",
        testing::Message({{"text/xml", "", Feedback("mail.ru", "m1", kStoreToday)}, {"text/xml", "", "<feedback>"}}));
  spool("example.com", "4.eml", testing::Message({{"text/xml", "", "<feedback><nothing/></feedback>"}}));
  spool("example.com", "5.eml", testing::Message({{"text/plain", "", "hello"}}));
  // The first copy lies in the folder "Example.COM". It counts as a duplicate only because both
  // folders file into the day files of example.com.
  spool("example.com", "6.eml", GzipReportMail(xml));  // the same report again
  spool("example.com", "7.eml", testing::TLSReportJSON("Google Inc.", "t1", "2024-03-10"));
  spool("example.com", ".8.eml", "still being written");
  fs::create_directories(incoming("example.com") / "sub");

  auto r = store_.Ingest();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Files, 7);
  EXPECT_EQ(r->Aggregate, 4);
  EXPECT_EQ(r->TLS, 1);
  EXPECT_EQ(r->Duplicate, 1);
  ASSERT_EQ(r->Warnings.size(), 2u);
  EXPECT_EQ(r->Warnings[0], "example.com/4.eml: not a DMARC aggregate report: no report metadata");
  EXPECT_EQ(r->Warnings[1], "example.com/5.eml: no report document in the message");
  // The upper-case folder's message went; the dot file and the sub-folder stay.
  EXPECT_EQ(count(incoming("Example.COM")), 0u);
  EXPECT_TRUE(fs::exists(incoming("example.com") / ".8.eml"));
  EXPECT_EQ(count(incoming("example.com")), 2u);
  EXPECT_EQ(count(rejected("example.com")), 2u);
  // Rejected messages are open to the owner alone (0700), which is tighter than the 0750 of the
  // day folders checked below.
  EXPECT_EQ(fs::status(rejected("example.com")).permissions(), fs::perms::owner_all);

  std::string day = dayFile("dmarc", "example.com", "2024-03-10");
  EXPECT_TRUE(day.starts_with(R"({"domain":"example.com","day":"2024-03-10","reports":{"google.com|a1":{)"));
  EXPECT_TRUE(day.ends_with(R"("updated_at":"2024-03-10T12:00:00Z"})"));
  // Reports stand in the order of their keys, so "mail.ru|m1" comes before "yahoo.com|y1" although
  // its message was the later of the two.
  EXPECT_LT(day.find("\"mail.ru|m1\""), day.find("\"yahoo.com|y1\""));
  struct stat st;
  ASSERT_EQ(::stat((store_.StateDir + "/dmarc/example.com/2024-03-10.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((store_.StateDir + "/dmarc/example.com").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_TRUE(store_.HasReports("EXAMPLE.com"));
  EXPECT_FALSE(store_.HasReports("other.org"));
  EXPECT_FALSE(store_.HasReports("../state"));
}

// Tests two limits that are both 500. The first run takes messages 0000 to 0499 and fills the day
// without marking it. The second run takes 0500, finds no room, counts it as a duplicate and
// writes the "full" mark. The message still leaves the spool, so a full day does not make it come
// back on each run.
TEST_F(StoreTest, DayFileHolds500Reports) {
  for (int i = 0; i < 501; ++i)
    spool("example.com", base::Sprintf("%04d.eml", i), Feedback("r.org", std::to_string(i), kStoreToday));
  auto r = store_.Ingest();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Files, 500);
  EXPECT_EQ(r->Aggregate, 500);
  EXPECT_FALSE(dayFile("dmarc", "example.com", "2024-03-10").contains("\"full\""));
  r = store_.Ingest();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Files, 1);
  EXPECT_EQ(r->Aggregate, 0);
  EXPECT_EQ(r->Duplicate, 1);
  EXPECT_TRUE(dayFile("dmarc", "example.com", "2024-03-10").contains(R"("full":true,"updated_at")"));
  EXPECT_EQ(count(incoming("example.com")), 0u);
}

// The refused domain's message adds 1 to Skipped and gives no warning, so the 21 warnings are
// those of the junk messages. Rejecting 21 with room for 20 drops the one with the lowest name,
// 00.eml.
TEST_F(StoreTest, RefusedDomainsAndRejectedTrim) {
  spool("gone.org", "1.eml", Feedback("r.org", "1", kStoreToday, 1, "gone.org"));
  for (int i = 0; i < 21; ++i) spool("example.com", base::Sprintf("%02d.eml", i), "junk");
  auto r = store_.Ingest([](std::string_view d) { return d != "gone.org"; });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Skipped, 1);
  EXPECT_EQ(r->Warnings.size(), 21u);
  EXPECT_EQ(count(incoming("gone.org")), 0u);
  EXPECT_EQ(count(rejected("example.com")), 20u);
  EXPECT_FALSE(fs::exists(rejected("example.com") / "00.eml"));
  EXPECT_TRUE(fs::exists(rejected("example.com") / "20.eml"));
}

// The two reports belong to different days, 2024-03-10 and 2024-03-05. Only the first day is
// blocked, so the second report must still be filed and its message removed: a failure costs just
// the messages of its own day file.
TEST_F(StoreTest, AFailedDayFileWriteRejectsItsMessages) {
  // A folder where the day file should be makes its write fail.
  fs::create_directories(fs::path(store_.StateDir) / "dmarc/example.com/2024-03-10.json");
  spool("example.com", "1.eml", Feedback("r.org", "1", kStoreToday));
  spool("example.com", "2.eml", Feedback("r.org", "2", kStoreToday - 5 * kDay));
  auto r = store_.Ingest();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Aggregate, 1);
  ASSERT_EQ(r->Warnings.size(), 1u);
  EXPECT_TRUE(r->Warnings[0].starts_with("example.com/1.eml: ")) << r->Warnings[0];
  EXPECT_TRUE(fs::exists(rejected("example.com") / "1.eml"));
  EXPECT_FALSE(fs::exists(incoming("example.com") / "2.eml"));
}

// A second copy of a report in the same run, whose first copy's day file
// failed to write, is no duplicate: it stays for the next run, which files it.
TEST_F(StoreTest, ACopyOfAReportWhoseDayFileFailedStaysForTheNextRun) {
  const fs::path blocker = fs::path(store_.StateDir) / "dmarc/example.com/2024-03-10.json";
  fs::create_directories(blocker);
  const std::string xml = Feedback("r.org", "1", kStoreToday);
  spool("example.com", "1.eml", xml);
  spool("example.com", "2.eml", xml);  // the same report again
  auto r = store_.Ingest();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Aggregate, 0);
  EXPECT_EQ(r->Duplicate, 0);
  ASSERT_EQ(r->Warnings.size(), 1u);
  EXPECT_TRUE(r->Warnings[0].starts_with("example.com/1.eml: ")) << r->Warnings[0];
  EXPECT_TRUE(fs::exists(rejected("example.com") / "1.eml"));
  EXPECT_TRUE(fs::exists(incoming("example.com") / "2.eml"));

  // fs::remove deletes only an empty folder, so this also relies on the failed write having left
  // nothing inside the blocker.
  fs::remove(blocker);
  r = store_.Ingest();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Aggregate, 1);
  EXPECT_EQ(r->Duplicate, 0);
  EXPECT_EQ(count(incoming("example.com")), 0u);
  EXPECT_NE(dayFile("dmarc", "example.com", "2024-03-10").find("\"r.org|1\""), std::string::npos);
}

TEST_F(StoreTest, WindowsLimitsAndPurge) {
  // One report a day for 200 days, and a file whose name is no date.
  for (int i = 0; i < 200; ++i)
    spool("example.com", base::Sprintf("%03d.eml", i), Feedback("r.org", std::to_string(i), kStoreToday - i * kDay));
  spool("other.org", "1.eml", Feedback("r.org", "o", kStoreToday, 1, "other.org"));
  ASSERT_TRUE(store_.Ingest());
  // The copy is still read by the windows below, since a name that is no date cannot rule a file
  // out by its day.
  fs::copy_file(fs::path(store_.StateDir) / "dmarc/other.org/2024-03-10.json",
                fs::path(store_.StateDir) / "dmarc/other.org/archive.json");

  Query q;
  q.Since = base::Time::Unix(kStoreToday - 10 * kDay);
  auto w = store_.Aggregates(q);
  // Eleven reports of example.com, for days 0 to 10, plus one from each of the two files of
  // other.org make 13. Equal keys are not merged across files.
  ASSERT_TRUE(w);
  // Days 0..10 overlap the window, day 11 ends a second before it; other.org's two files hold the same key.
  EXPECT_EQ(w->Reports.size(), 13u);
  EXPECT_FALSE(w->Truncated);
  EXPECT_EQ(w->Reports.front().Begin.Unix(), kStoreToday);
  // Three reports begin at kStoreToday: this one and the two copies of "r.org|o". The order among
  // equal begin times must therefore be settled too, with this one first.
  EXPECT_EQ(w->Reports.front().Key, "r.org|0");
  EXPECT_EQ(w->Reports.back().Key, "r.org|10");

  q = {};
  // A list that is present but empty selects no domain, unlike an absent list, which selects them
  // all.
  q.Domains = std::vector<std::string>{};
  EXPECT_TRUE(store_.Aggregates(q)->Reports.empty());
  q.Domains = std::vector<std::string>{"EXAMPLE.COM"};
  q.Limit = 150;
  w = store_.Aggregates(q);
  EXPECT_EQ(w->Reports.size(), 150u);
  EXPECT_TRUE(w->Truncated);
  q = {};
  // Ten seconds into the oldest day. Day 199 began before that and overlaps; day 198 begins almost
  // a day later and does not.
  q.Until = base::Time::Unix(kStoreToday - 199 * kDay + 10);
  EXPECT_EQ(store_.Aggregates(q)->Reports.size(), 1u);
  EXPECT_TRUE(store_.TLSReports({})->Reports.empty());

  // Purge: day files whose midnight lies more than 180 days back go.
  std::ofstream(fs::path(store_.StateDir) / "dmarc/stray.org.tmp");
  fs::create_directories(fs::path(store_.StateDir) / "dmarc/empty.org");
  fs::create_directories(fs::path(store_.StateDir) / "dmarc/keeps.org");
  // Not a day file name, so its 2023 date does not get it purged, and its presence keeps the
  // folder.
  std::ofstream(fs::path(store_.StateDir) / "dmarc/keeps.org/2023-01-01.json.tmp");
  store_.Purge();
  std::string base = store_.StateDir + "/dmarc/example.com/";
  EXPECT_TRUE(fs::exists(base + "2023-09-13.json"));  // 179 days and 12 hours back
  // Its midnight lies 180 days and 12 hours before kStoreNow. Days 0 to 179 remain, which gives
  // the 180 files counted next.
  EXPECT_FALSE(fs::exists(base + "2023-09-12.json"));
  EXPECT_EQ(count(base), 180u);
  EXPECT_FALSE(fs::exists(fs::path(store_.StateDir) / "dmarc/empty.org"));
  EXPECT_TRUE(fs::exists(fs::path(store_.StateDir) / "dmarc/keeps.org"));
}

// The limit is shared by all domains, not granted to each. Of 300 messages per domain, the first
// run takes all of a.org's and 200 of b.org's, the second the last 100, and the third finds
// nothing.
TEST_F(StoreTest, Takes500MessagesARun) {
  for (int i = 0; i < 600; ++i)
    spool(i % 2 ? "b.org" : "a.org", base::Sprintf("%03d.eml", i),
          Feedback("r.org", std::to_string(i), kStoreToday, 1, i % 2 ? "b.org" : "a.org"));
  EXPECT_EQ(store_.Ingest()->Files, 500);
  EXPECT_EQ(count(incoming("a.org")), 0u);
  EXPECT_EQ(store_.Ingest()->Files, 100);
  EXPECT_EQ(store_.Ingest()->Files, 0);
}

// Both threads start on the same full spool. No duplicates may be counted: a run that worked from
// a list of messages another run had already filed would show up here.
TEST_F(StoreTest, ConcurrentRunsFileEachReportOnce) {
  for (int i = 0; i < 300; ++i)
    spool("example.com", base::Sprintf("%03d.eml", i), Feedback("r.org", std::to_string(i), kStoreToday));
  std::atomic<int64_t> filed = 0, dups = 0;
  std::vector<std::thread> runs;
  for (int t = 0; t < 2; ++t)
    runs.emplace_back([&] {
      auto r = store_.Ingest();
      ASSERT_TRUE(r);
      filed += r->Aggregate;
      dups += r->Duplicate;
    });
  // The threads write to `filed` and `dups` by reference, so both must end before the totals are
  // read.
  for (auto& t : runs) t.join();
  EXPECT_EQ(filed.load(), 300);
  EXPECT_EQ(dups.load(), 0);
}

TEST_F(StoreTest, ReceiveWhileIngestingLosesNothing) {
  // Writer processes run the receive command's code under a moved root; a
  // run takes the folder over and over meanwhile.
  constexpr int kWriters = 4, kEach = 40;
  // The same folders that the children reach by moving the paths root, spelled out here because
  // the parent's own root stays unchanged.
  Store machine{root_ / "var/lib/kelvra/mailsec", root_ / "var/spool/kelvra/mailsec", [] { return kStoreNow; }};
  std::vector<pid_t> kids;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    if (pid == 0) {
      paths::SetRootForTesting(root_.string());
      int failures = 0;
      for (int i = 0; i < kEach; ++i) {
        int fd = ::memfd_create("report", 0);
        // Writer and index make each key distinct, and the 160 reports stay below the 500 a day
        // file holds, so none can be counted as a duplicate.
        std::string doc = Feedback("r.org", base::Sprintf("%d-%d", w, i), kStoreToday);
        (void)!::write(fd, doc.data(), doc.size());
        ::lseek(fd, 0, SEEK_SET);
        if (ReceiveReport("example.com", fd)) ++failures;
        ::close(fd);
      }
      ::_exit(failures);
    }
    kids.push_back(pid);
  }
  int64_t filed = 0;
  size_t running = kids.size();
  while (running > 0) {
    for (pid_t& k : kids) {
      int status = 0;
      // WNOHANG returns 0 for a child that is still running, so the loop goes on to ingest instead
      // of waiting. A reaped child is set to 0 and skipped from then on.
      if (k > 0 && ::waitpid(k, &status, WNOHANG) == k) {
        EXPECT_EQ(status, 0) << "a receive failed";
        k = 0;
        --running;
      }
    }
    auto r = machine.Ingest();
    ASSERT_TRUE(r);
    // A message picked up half written would give no report and so leave a warning.
    EXPECT_TRUE(r->Warnings.empty());
    filed += r->Aggregate;
  }
  filed += machine.Ingest()->Aggregate;
  EXPECT_EQ(filed, kWriters * kEach);
}

}  // namespace
}  // namespace kelvra::mailsec
