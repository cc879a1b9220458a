#include "logtail/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "logtail/entry_testing.hpp"
#include "logtail/journal.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::logtail {
namespace {

using namespace std::chrono_literals;

std::pair<LogEntry, bool> asText(std::string_view, std::string_view line) {
  LogEntry e;
  e.Level = "info";
  e.Text = std::string(line);
  return {std::move(e), true};
}

void write(const std::string& path, const std::string& data, bool append = false) {
  std::ofstream out(path, append ? std::ios::app | std::ios::binary : std::ios::trunc | std::ios::binary);
  out << data;
}

// A follow on its own thread, collecting what it emits.
struct Following {
  std::mutex mu;
  std::vector<std::string> got;
  base::Error result;
  std::atomic<bool> done{false};
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Context::Background());
  std::thread th;

  Following(const Reader& r, Query q = {}, EntryFunc fn = {}) {
    th = std::thread([this, &r, q, fn] {
      result = r.Follow(ctx.first, q, [this, fn](const LogEntry& e) -> base::Error {
        {
          std::lock_guard lock(mu);
          got.push_back(e.Text);
        }
        return fn ? fn(e) : base::Error{};
      });
      done = true;
    });
  }
  ~Following() {
    ctx.second();
    th.join();
  }
  // Waits (at most 5 s) until `n` entries came.
  std::vector<std::string> waitFor(size_t n) {
    for (int i = 0; i < 500; i++) {
      {
        std::lock_guard lock(mu);
        if (got.size() >= n) return got;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mu);
    return got;
  }
};

TEST(Files, TailWindowLastLineAndMissingFiles) {
  testing::TempDir dir;
  const std::string exact = dir.path() + "/exact.log", over = dir.path() + "/over.log";
  // Lines of 1 KiB fill the window up to "first" and "last".
  std::string filler;
  while (filler.size() < kTailWindow - 12 - 1024) filler += std::string(1023, 'x') + "\n";
  filler += std::string(kTailWindow - 12 - filler.size(), 'x');
  const size_t fillerLines = (kTailWindow - 12 + 1023) / 1024;
  write(exact, "first\n" + filler + "\nlast\n");
  ASSERT_EQ(std::filesystem::file_size(exact), kTailWindow);
  write(over, "first\n" + filler + "\nlast\n!");  // one byte more, and a last line without line feed
  Files files;
  files.Parse = asText;
  files.Paths = {exact};
  auto got = files.Tail(base::Context::Background(), {.Lines = 5000});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), fillerLines + 2);
  EXPECT_EQ(got->front().Text, "first");
  EXPECT_EQ(got->back().Text, "last");
  files.Paths = {dir.path() + "/missing.log", over};
  got = files.Tail(base::Context::Background(), {.Lines = 5000});
  ASSERT_TRUE(got) << got.error().Message();
  // The jump lands one byte into "first": that partial line is dropped.
  ASSERT_EQ(got->size(), fillerLines + 2);
  EXPECT_EQ(got->front().Text, std::string(1023, 'x'));
  EXPECT_EQ((*got)[got->size() - 2].Text, "last");
  EXPECT_EQ(got->back().Text, "!");

  // A FIFO in a log's place is passed over rather than blocking the open.
  ASSERT_EQ(::mkfifo((dir.path() + "/fifo.log").c_str(), 0600), 0);
  files.Paths = {dir.path() + "/fifo.log", exact};
  got = files.Tail(base::Context::Background(), {.Lines = 1});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(texts(*got), (std::vector<std::string>{"last"}));
}

TEST(Files, WindowSortAndQuery) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/x.log";
  {
    std::ofstream out(path);
    out << std::string(100, 'x') << "\n";
    for (int i = 0; i < 10; ++i) out << "line " << (9 - i) << "\n";
  }
  Files files;
  files.Paths = {path};
  files.Parse = [](std::string_view, std::string_view line) -> std::pair<LogEntry, bool> {
    if (!line.starts_with("line ")) return {{}, false};
    LogEntry e;
    e.At = base::Time::Unix(1000 + (line.back() - '0'));
    e.Level = line.back() == '3' ? "error" : "info";
    e.Text = std::string(line);
    return {e, true};
  };
  Query q;
  q.Lines = 3;
  auto got = files.Tail(base::Context::Background(), q);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Text, "line 7");  // sorted by time, the newest three kept
  EXPECT_EQ((*got)[2].Text, "line 9");
  q = {};
  q.Level = "warning";
  got = files.Tail(base::Context::Background(), q);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Text, "line 3");
  q = {};
  q.Since = base::Time::Unix(1008);
  q.Grep = "LINE";
  got = files.Tail(base::Context::Background(), q);
  ASSERT_EQ(got->size(), 2u);
  // An ended context ends the tail before the first file.
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(files.Tail(ended, {}));
}

TEST(Files, OverlongLineFailsTheTailWhileMultiPassesOverIt) {
  testing::TempDir dir;
  const std::string big = dir.path() + "/big.log", small = dir.path() + "/small.log";
  write(big, "a\n" + std::string(kMaxLine + 1, 'y') + "\nb\n");
  write(small, "c\n");
  auto bigFiles = std::make_shared<Files>(), smallFiles = std::make_shared<Files>();
  bigFiles->Parse = smallFiles->Parse = asText;
  bigFiles->Paths = {big};
  smallFiles->Paths = {small};
  auto got = bigFiles->Tail(base::Context::Background(), {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrTooLong()));

  // A journal that cannot start and a file that fails beside one that works.
  auto broken = std::make_shared<Journal>();
  broken->Runner = [](const base::Context&, const std::vector<std::string>&) -> base::Result<JournalRun> {
    return base::Fail(base::New("journalctl: exec: \"journalctl\": executable file not found in $PATH"));
  };
  Multi m;
  m.Readers = {broken, bigFiles, smallFiles};
  auto merged = m.Tail(base::Context::Background(), {});
  ASSERT_TRUE(merged) << merged.error().Message();
  EXPECT_EQ(texts(*merged), (std::vector<std::string>{"c"}));
}

TEST(Files, PruningWhileReadingGivesTheFullSortsNewest) {
  // Three files of lines with times out of order (duplicates too): the tail
  // of 100 equals the newest 100 of every entry sorted, whatever it dropped
  // on the way.
  testing::TempDir dir;
  Files files;
  files.Parse = [](std::string_view, std::string_view line) -> std::pair<LogEntry, bool> {
    LogEntry e;
    e.At = base::Time::Unix(std::stoll(std::string(line.substr(0, line.find(' ')))));
    e.Text = std::string(line);
    return {e, true};
  };
  uint64_t seed = 7;
  for (int f = 0; f < 3; f++) {
    std::string body;
    for (int i = 0; i < 12000; i++) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      body += std::to_string(1000 + (seed >> 33) % 5000) + " f" + std::to_string(f) + " " + std::to_string(i) + "\n";
    }
    files.Paths.push_back(dir.path() + "/" + std::to_string(f) + ".log");
    write(files.Paths.back(), body);
  }
  std::vector<LogEntry> all;
  for (const std::string& p : files.Paths) {
    std::ifstream in(p);
    for (std::string l; std::getline(in, l);) all.push_back(files.Parse(p, l).first);
  }
  sortEntries(all);
  all.erase(all.begin(), all.end() - 100);
  auto got = files.Tail(base::Context::Background(), {.Lines = 100});
  ASSERT_TRUE(got);
  EXPECT_EQ(texts(*got), texts(all));
}

// "<unix time or -> <level> <text>": the glance reads the same words.
LineGlance glanceTimed(std::string_view, std::string_view line) {
  if (line.empty()) return {};
  LineGlance g{.Ok = true, .Text = line};
  const size_t a = line.find(' '), b = line.find(' ', a + 1);
  if (line[0] != '-') g.At = base::Time::Unix(std::stoll(std::string(line.substr(0, a))));
  g.Level = std::string(line.substr(a + 1, b - a - 1));
  return g;
}

TEST(Files, AGlancedTailBuildsOnlyTheEntriesItReturns) {
  // Files with times out of order, ties, undated lines and every level,
  // between a missing file and an empty one: with a glance the tail gives
  // what it gives without, for each query, and parses only what it returns.
  testing::TempDir dir;
  std::atomic<int> parsed{0};
  Files plain;
  plain.Parse = [&parsed](std::string_view path, std::string_view line) -> std::pair<LogEntry, bool> {
    parsed++;
    const LineGlance g = glanceTimed(path, line);
    LogEntry e;
    e.At = g.At;
    e.Level = g.Level;
    e.Text = std::string(line);
    e.Fields["file"] = std::string(path);
    return {e, g.Ok};
  };
  const char* kLevels[] = {"error", "warning", "info", "debug"};
  uint64_t seed = 11;
  plain.Paths.push_back(dir.path() + "/missing.log");
  for (int f = 0; f < 3; f++) {
    std::string body;
    for (int i = 0; i < 9000; i++) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      const uint64_t r = seed >> 33;
      body += (r % 7 == 0 ? std::string("-") : std::to_string(1000 + r % 3000)) + " " + kLevels[r % 4] + " f" +
              std::to_string(f) + " " + std::to_string(i) + "\n";
      if (r % 13 == 0) body += "\n";  // a blank line gives no entry
    }
    plain.Paths.push_back(dir.path() + "/" + std::to_string(f) + ".log");
    write(plain.Paths.back(), body);
  }
  plain.Paths.push_back(dir.path() + "/empty.log");
  write(plain.Paths.back(), "");
  Files glanced = plain;
  glanced.Glance = glanceTimed;
  const Query queries[] = {
      {.Lines = 100},
      {.Lines = 1},
      {.Lines = 5000},
      {.Lines = 300, .Level = "warning"},
      {.Lines = 50, .Since = base::Time::Unix(1500), .Until = base::Time::Unix(2500)},
      {.Lines = 200, .Grep = "F2 1"},
  };
  for (const Query& q : queries) {
    SCOPED_TRACE("lines " + std::to_string(q.Lines) + " level " + q.Level + " grep " + q.Grep);
    auto want = plain.Tail(base::Context::Background(), q);
    ASSERT_TRUE(want) << want.error().Message();
    parsed = 0;
    auto got = glanced.Tail(base::Context::Background(), q);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(texts(*got), texts(*want));
    ASSERT_EQ(got->size(), want->size());
    for (size_t i = 0; i < got->size(); i++) {
      EXPECT_EQ(field((*got)[i], "file"), field((*want)[i], "file"));
      EXPECT_TRUE((*got)[i].At.Equal((*want)[i].At));
    }
    EXPECT_EQ(static_cast<size_t>(parsed), got->size());
    EXPECT_GT(got->size(), 0u);
  }
  // An over-long line fails the glanced tail as it fails the other.
  write(glanced.Paths[1], "1 info a\n" + std::string(kMaxLine + 1, 'y') + "\n");
  auto got = glanced.Tail(base::Context::Background(), {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrTooLong()));
}

TEST(Files, TailMergesByTimeAndKeepsUndatedLinesWithTheirLine) {
  std::vector<LogEntry> es;
  for (auto [s, text] : std::initializer_list<std::pair<int, const char*>>{
           {3, "a3"}, {0, "a3-more"}, {5, "a5"}, {1, "b1"}, {4, "b4"}, {0, "b4-more"}, {3, "b3"}}) {
    LogEntry e;
    if (s) e.At = base::Time::Unix(s);
    e.Text = text;
    es.push_back(e);
  }
  sortEntries(es);
  EXPECT_EQ(texts(es), (std::vector<std::string>{"b1", "a3", "a3-more", "b3", "b4", "b4-more", "a5"}));
}

TEST(Files, FollowRotationPartialLinesAndOverlongLines) {
  testing::TempDir dir;
  const std::string log = dir.path() + "/a.log", later = dir.path() + "/later.log";
  write(log, "old 1\nold 2\n");
  Files files;
  files.Parse = asText;
  files.Paths = {log, later};
  files.PollInterval = base::Duration(20 * base::Duration::Millisecond);
  Following f(files);
  std::this_thread::sleep_for(60ms);  // the cursors are set at the start
  write(log, "new 1\nhalf", true);
  EXPECT_EQ(f.waitFor(1), (std::vector<std::string>{"new 1"}));
  write(log, " done\n", true);
  EXPECT_EQ(f.waitFor(2).back(), "half done");

  // Rotated: an empty file that grows below the old cursor within one tick.
  {
    const std::string tmp = dir.path() + "/a.log.new";
    write(tmp, "r1\n");
    ASSERT_EQ(::rename(tmp.c_str(), log.c_str()), 0);
  }
  EXPECT_EQ(f.waitFor(3).back(), "r1");
  // A path that appears later is read from its start.
  write(later, "l1\n");
  EXPECT_EQ(f.waitFor(4).back(), "l1");
  // A line over 1 MiB (written in two steps, so a tick may see it unfinished)
  // is dropped whole; the lines after it come.
  write(log, std::string(kMaxLine + kMaxLine / 4, 'z'), true);
  std::this_thread::sleep_for(50ms);
  write(log, std::string(kMaxLine / 4, 'z') + "\nafter 1\nafter 2\n", true);
  auto got = f.waitFor(6);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[4], "after 1");
  EXPECT_EQ(got[5], "after 2");
  // More than one tick's bound at once: it comes over several ticks, whole.
  std::string many;
  for (int i = 0; i < 60000; i++) many += "bulk " + std::to_string(i) + " " + std::string(80, 'q') + "\n";
  ASSERT_GT(many.size(), kFollowChunk);
  write(log, many, true);
  got = f.waitFor(6 + 60000);
  ASSERT_EQ(got.size(), 6u + 60000);
  EXPECT_EQ(got.back().substr(0, 11), "bulk 59999 ");
  EXPECT_FALSE(f.done);
}

TEST(Multi, FollowEndsWithTheCallbacksError) {
  testing::TempDir dir;
  const std::string a = dir.path() + "/a.log", b = dir.path() + "/b.log";
  write(a, "");
  write(b, "");
  auto fa = std::make_shared<Files>(), fb = std::make_shared<Files>();
  fa->Parse = fb->Parse = asText;
  fa->Paths = {a};
  fb->Paths = {b};
  fa->PollInterval = fb->PollInterval = base::Duration(20 * base::Duration::Millisecond);
  Multi m;
  m.Readers = {fa, fb};
  const base::Error stop = base::New("the viewer went away");
  Following f(m, {}, [&](const LogEntry& e) { return e.Text == "from a" ? stop : base::Error{}; });
  std::this_thread::sleep_for(60ms);
  write(b, "from b\n", true);
  EXPECT_EQ(f.waitFor(1), (std::vector<std::string>{"from b"}));
  write(a, "from a\n", true);
  for (int i = 0; i < 500 && !f.done; i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(f.done);  // both readers stopped, without the caller's context ending
  EXPECT_TRUE(base::Is(f.result, stop)) << f.result.Message();
}

}  // namespace
}  // namespace kelvra::logtail
