/*
 * Drives the revoked-serial list and the refusal ledger through real files in temporary
 * directories, plus plain string checks of the list's parser and renderer. The list tests feed
 * what the writer produced back into the parser, so both ends must agree on the canonical form.
 * The ledger tests mostly pass their own path and time, which makes counts, eviction order and the
 * exact JSON predictable. The concurrent tests join their threads before reading the result, then
 * list the directory to see that just the target file remains.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/files.hpp"
#include "base/oserror.hpp"
#include "state/security_ledger.hpp"
#include "testsupport/dir_entries.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::state {
namespace {

namespace fs = std::filesystem;

// Must equal RenderDenylist's header byte for byte, since the render tests compare whole strings.
// The escaped dash takes three bytes in UTF-8, so the first line is 74 characters but 76 bytes
// with its line feed.
const std::string kHeader =
    "# Kelvra revocation list \u2014 written by the panel from the fleet authority.\n"
    "# One certificate serial per line. Edit by hand only when the panel is gone;\n"
    "# the next distribution replaces this file with the authority's list.\n";

using kelvra::testing::Entries;

TEST(SerialLists, HeaderLineLengths) {
  std::vector<size_t> lengths;
  // Each pass measures one line including its line feed, then moves just past it. Text after the
  // last line feed would not be counted here, but the comparison with RenderDenylist({}) below
  // would still catch it.
  for (size_t start = 0, nl; (nl = kHeader.find('\n', start)) != std::string::npos; start = nl + 1)
    lengths.push_back(nl + 1 - start);
  EXPECT_EQ(lengths, (std::vector<size_t>{76, 77, 70}));
  EXPECT_EQ(RenderDenylist({}), kHeader);
}

TEST(SerialLists, Parse) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> want;
  };
  // Expected values are in file order, not sorted: 10 stays ahead of 9. Forms that normalise alike
  // collapse to the first one, so 0A, 0x0a and "a # again" give a single "a".
  const Case cases[] = {
      {"forms of one serial", "0A\n0x0a\na # again\n", {"a"}},
      {"windows line endings", "0A\r\n# note\r\n\r\n0x1F\r\n", {"a", "1f"}},
      {"file order, comments, blanks", "  ff:01  \n#only a comment\n\n10\n9 #x\n", {"ff01", "10", "9"}},
      {"zeros are kept", "000\n0x0\n", {"0"}},
      {"no trailing newline", "abc", {"abc"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDenylist(c.content), c.want) << c.name;
}

TEST(SerialLists, Render) {
  struct Case {
    const char* name;
    std::vector<std::string> serials;
    std::string body;
  };
  // Sorting is by bytes, not by numeric value, so "10" comes before "9"; 0x09 normalises to 9 and
  // is dropped as a repeat. An empty string normalises to "0" and so disappears with the zeros,
  // unlike in the parser, which keeps "0".
  const Case cases[] = {
      {"byte order, repeats dropped", {"9", "10", "0x09"}, "10\n9\n"},
      {"zero dropped", {"0", "0x00", ""}, ""},
      {"normalised", {" 0X00:AB:cd "}, "abcd\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderDenylist(c.serials), kHeader + c.body) << c.name;
}

TEST(SerialLists, WriteDenylistReplacesDurablyAndReadsBack) {
  testing::TempDir dir;
  // The agent directory does not exist yet, so the write has to create it, and its mode can be
  // checked below.
  std::string path = dir.path() + "/agent/revoked";
  ASSERT_TRUE(WriteDenylist(path, {"0x0b", "a"}));
  EXPECT_EQ(ParseDenylist(testing::ReadFile(path)), (std::vector<std::string>{"a", "b"}));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644);
  ASSERT_EQ(::stat((dir.path() + "/agent").c_str(), &st), 0);
  // A process can read its umask only by setting one. The call returns the mask that was in force
  // when the directory was created, and that mask is taken out of the expected 0750.
  EXPECT_EQ(st.st_mode & 07777, 0750 & ~::umask(022) & 0777);
  ::umask(022);
  EXPECT_EQ(Entries(dir.path() + "/agent"), std::vector<std::string>{"revoked"});
}

// Many threads writing lists at once: no writer fails on another's temporary,
// the file is always one whole list, and no temporary is left behind.
TEST(SerialLists, ConcurrentWritersNeverShareATemporary) {
  testing::TempDir dir;
  std::string path = dir.path() + "/revoked";
  std::vector<std::thread> threads;
  // Counted atomically and asserted after the join, so a failed write does not end its thread
  // early.
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      // 8 threads with 25 writes each make 200 replacements of one path.
      for (int i = 0; i < 25; i++)
        if (!WriteDenylist(path, {std::to_string(t + 1), "ff"})) failures++;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto serials = ParseDenylist(testing::ReadFile(path));
  // Which thread wins is not fixed, but each list holds one serial from 1 to 8 plus ff. Both
  // digits and letters sort by byte, so ff is second whoever wrote last.
  ASSERT_EQ(serials.size(), 2u);
  EXPECT_EQ(serials[1], "ff");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"revoked"});
}

TEST(SecurityLedger, SameSerialTwiceCountsAndKeepsFirstValues) {
  testing::TempDir dir;
  std::string path = dir.path() + "/sub/agent-security.json";
  // 60 seconds apart on the whole second, with half a second added to the first time so that the
  // JSON shows a fraction only where there is one.
  base::Time t1 = base::Time::Unix(1740824430, 500000000), t2 = base::Time::Unix(1740824490);
  ASSERT_TRUE(recordRefusalIn(path, "ab", "node-a", "198.51.100.1:5000", t1));
  // The second presentation changes both name and address: the stored name must stay node-a while
  // the address moves to the latest one.
  ASSERT_TRUE(recordRefusalIn(path, "ab", "other-name", "198.51.100.2:6000", t2));
  auto ledger = loadSecurityFrom(path);
  ASSERT_TRUE(ledger) << ledger.error().Message();
  ASSERT_EQ(ledger->Refusals.size(), 1u);
  const Refusal& r = ledger->Refusals[0];
  EXPECT_EQ(r.Count, 2);
  EXPECT_EQ(r.CommonName, "node-a");
  EXPECT_EQ(r.RemoteAddr, "198.51.100.2:6000");
  EXPECT_TRUE(r.First.Before(r.Last));
  // Compares the whole file, which pins key names, field order, two-space indent and the closing
  // line feed as the stored format.
  EXPECT_EQ(testing::ReadFile(path),
            "{\n"
            "  \"revoked_presentations\": [\n"
            "    {\n"
            "      \"serial\": \"ab\",\n"
            "      \"common_name\": \"node-a\",\n"
            "      \"remote_addr\": \"198.51.100.2:6000\",\n"
            "      \"first\": \"2025-03-01T10:20:30.5Z\",\n"
            "      \"last\": \"2025-03-01T10:21:30Z\",\n"
            "      \"count\": 2\n"
            "    }\n"
            "  ]\n"
            "}\n");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);
}

TEST(SecurityLedger, Bounds) {
  // Serials 0..63 are presented at 1000+i, serial 0 once more at 5000, then
  // the serials from 64 on at 6000+i. Once the bound is passed the ledger is
  // latest first and serial 1 (the oldest latest presentation) is gone.
  struct Case {
    int distinct;
    size_t kept;
    std::string front;
  };
  // With 64 serials the front is still "0" although 63 was presented last: the order changes only
  // once an entry has to go. With 70, six entries are evicted, serials 1 to 6.
  const Case cases[] = {{1, 1, "0"}, {64, 64, "0"}, {65, 64, "64"}, {70, 64, "69"}};
  for (const auto& c : cases) {
    testing::TempDir dir;
    std::string path = dir.path() + "/ledger.json";
    for (int i = 0; i < c.distinct; i++) {
      if (i == 64) {
        // Serial 0 has the oldest first time, 1000, but this raises its latest time to 5000. It
        // therefore outlives serial 1, last seen at 1001, which shows that eviction goes by Last
        // and not by First.
        ASSERT_TRUE(recordRefusalIn(path, "0", "cn", "a:1", base::Time::Unix(5000)));
      }
      ASSERT_TRUE(recordRefusalIn(path, std::to_string(i), "cn", "a:1", base::Time::Unix((i < 64 ? 1000 : 6000) + i)));
    }
    auto ledger = loadSecurityFrom(path);
    ASSERT_TRUE(ledger);
    const auto& e = ledger->Refusals;
    ASSERT_EQ(e.size(), c.kept) << c.distinct;
    EXPECT_EQ(e.front().Serial, c.front) << c.distinct;
    if (c.distinct > 64) {
      // Equal times would pass too, as the check only forbids an earlier entry being older than
      // the one after it.
      for (size_t i = 1; i < e.size(); i++) EXPECT_FALSE(e[i - 1].Last.Before(e[i].Last)) << c.distinct;
      for (const auto& r : e) EXPECT_NE(r.Serial, "1") << c.distinct;
    }
  }
}

TEST(SecurityLedger, DamagedFileFailsTheReportButNotTheNextRecording) {
  testing::TempDir dir;
  std::string path = dir.path() + "/ledger.json";
  testing::WriteFile(path, "{not json");
  auto bad = loadSecurityFrom(path);
  ASSERT_FALSE(bad);
  // rfind with position 0 is a starts-with test. A parse failure names the path in its message,
  // while the read failure at the end of this test has a shorter prefix.
  EXPECT_EQ(bad.error().Message().rfind("security ledger " + path + ": ", 0), 0u) << bad.error().Message();
  ASSERT_TRUE(recordRefusalIn(path, "ab", "cn", "a:1", base::Time::Unix(1)));
  auto good = loadSecurityFrom(path);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->Refusals.size(), 1u);

  auto missing = loadSecurityFrom(dir.path() + "/none.json");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->Refusals.empty());
  // The directory itself is passed as the path: it exists, so it is not treated as a missing file,
  // yet it cannot be read as one.
  auto unreadable = loadSecurityFrom(dir.path());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Message().rfind("security ledger: ", 0), 0u) << unreadable.error().Message();
}

// Concurrent refusals in one process keep every count.
TEST(SecurityLedger, ConcurrentRecordingsLoseNoCount) {
  testing::TempDir dir;
  std::string path = dir.path() + "/ledger.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++)
    threads.emplace_back([&, t] {
      // ASSERT_TRUE returns from the lambda only, so a failure ends that thread's loop and the
      // others run on. Odd threads record "a" and even ones "b", three threads contending for each
      // entry.
      for (int i = 0; i < 20; i++) ASSERT_TRUE(recordRefusalIn(path, t % 2 ? "a" : "b", "cn", "x:1", base::Time::Unix(i)));
    });
  for (auto& th : threads) th.join();
  auto ledger = loadSecurityFrom(path);
  ASSERT_TRUE(ledger);
  int64_t total = 0;
  for (const auto& r : ledger->Refusals) total += r.Count;
  // 6 threads times 20 recordings; an update lost between load and rename would make the sum
  // smaller.
  EXPECT_EQ(total, 120);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"ledger.json"});
}

TEST(SecurityLedger, RecordRefusalWritesTheNodeLedger) {
  testing::ScopedRoot root;
  ASSERT_TRUE(RecordRefusal("ab", "cn", "a:1"));
  // RecordRefusal takes no path, so the ledger is looked up through the same paths root that the
  // scoped root sets for the test.
  auto ledger = loadSecurityFrom(paths::VarLib() + "/agent-security.json");
  ASSERT_TRUE(ledger);
  ASSERT_EQ(ledger->Refusals.size(), 1u);
  EXPECT_EQ(ledger->Refusals[0].Last.ZoneName(), "UTC");
}

}  // namespace
}  // namespace kelvra::state
