#include "stats/web.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "stats/mailtrack_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::stats {
namespace {

using testing::At;

// One access-log line as nginx writes it: 100 bytes out, 50 in.
std::string L(const std::string& when, const std::string& client = "203.0.113.1", const std::string& path = "/",
              int status = 200, const std::string& agent = "Mozilla/5.0", const std::string& ref = "-") {
  return client + " - - [" + when + "] \"GET " + path + " HTTP/1.1\" " + std::to_string(status) + " 100 \"" + ref +
         "\" \"" + agent + "\" 50 192.0.2.1\n";
}

class Web : public ::testing::Test {
 protected:
  Collector collector(const std::string& store) const {
    return Collector{.Root = store, .LogDir = root_.path() + "/log", .WebServer = "nginx",
                     .Now = [] { return At("2024-03-11T12:00:00Z"); }};
  }
  std::string log(const std::string& domain = "a.test") const {
    return LogPath(root_.path() + "/log", domain, "nginx");
  }
  void append(const std::string& path, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::app) << text;
  }
  webDayFile day(const std::string& store, const std::string& domain, const std::string& d) const {
    webDayFile f;
    EXPECT_TRUE(*readJSON(store + "/web/" + domain + "/" + d + ".json", f)) << domain << " " << d;
    return f;
  }
  kelvra::testing::ScopedRoot root_;
  const std::string store_ = root_.path() + "/stats";
};

// What a sequence of log changes gives, pass after pass.
TEST_F(Web, LogsFollowedAcrossPasses) {
  enum Op { Append, Rotate, Truncate };
  struct Step {
    Op op;
    std::string before, after;  // appended before the change; written after it
    int64_t lines, skipped, rotated, files;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    int64_t requests;  // the domain's total at the end
  };
  const std::string t = "10/Mar/2024:10:00:00 +0000";
  const std::vector<Case> cases = {
      {"a log that does not exist yet", {{Append, "", "", 0, 0, 0, 0}}, 0},
      {"rotation: the rest of .1, then the new file",
       {{Append, L(t) + L(t), "", 2, 0, 0, 1}, {Rotate, L(t), L(t) + L(t), 3, 0, 1, 1}, {Append, L(t), "", 1, 0, 0, 1}},
       6},
      {"truncation in place",
       {{Append, L(t) + L(t) + L(t), "", 3, 0, 0, 1}, {Truncate, "", L(t), 1, 0, 1, 1}},
       4},
      {"a last line without line feed waits until it is whole",
       {{Append, L(t) + L(t).substr(0, 30), "", 1, 0, 0, 1},
        {Append, L(t).substr(30), "", 1, 0, 0, 1},
        {Append, "", "", 0, 0, 0, 0}},
       2},
      {"unreadable lines are skipped", {{Append, "garbage\n" + L(t) + "\n", "", 1, 2, 0, 1}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string store = store_ + "/" + std::to_string(&c - cases.data());
    std::filesystem::remove_all(root_.path() + "/log");
    const Collector col = collector(store);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(&s - c.steps.data());
      if (!s.before.empty()) append(log(), s.before);
      if (s.op == Rotate) std::filesystem::rename(log(), log() + ".1");
      if (s.op == Truncate) { ASSERT_EQ(::truncate(log().c_str(), 0), 0); }
      if (!s.after.empty()) append(log(), s.after);
      auto [r, err] = col.CollectWeb({"a.test"});
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(r.Domains, 1);
      EXPECT_EQ(r.Lines, s.lines);
      EXPECT_EQ(r.Skipped, s.skipped);
      EXPECT_EQ(r.Rotated, s.rotated);
      EXPECT_EQ(r.Files, s.files);
    }
    EXPECT_EQ(col.loadWebTotals()["a.test"].Requests, c.requests);
    webCursors cur;
    ASSERT_TRUE(*readJSON(store + "/web/cursor.json", cur));
    ASSERT_EQ(cur.Files.count(log()), 1u);  // a missing log keeps a zero entry
    if (c.requests > 0) { EXPECT_EQ(day(store, "a.test", "2024-03-10").Total->Requests, c.requests); }
  }
}

// How lines count towards their day.
TEST_F(Web, LinesCountTowardsTheirUTCDay) {
  append(log(), L("10/Mar/2024:23:59:59 +0000", "198.51.100.1", "/a?x=1", 200, "Mozilla", "https://ref.example/") +
                    L("11/Mar/2024:00:30:00 +0100", "198.51.100.2", "/style.css", 304) +
                    L("10/Mar/2024:22:10:00 +0000", "198.51.100.3", "/ws", 101) +
                    L("10/Mar/2024:22:20:00 +0000", "198.51.100.4", "/wp-login.php", 404, "Googlebot/2.1", "https://spam.example/") +
                    L("10/Mar/2024:22:30:00 +0000", "198.51.100.5", "/b", 503) +
                    // Older than the days the store keeps: counted in the totals only.
                    L("01/Jan/2024:10:00:00 +0000"));
  auto [r, err] = collector(store_).CollectWeb({"a.test"});
  ASSERT_FALSE(err);
  EXPECT_EQ(r.Lines, 6);
  EXPECT_EQ(collector(store_).loadWebTotals()["a.test"].Requests, 6);
  EXPECT_FALSE(std::filesystem::exists(store_ + "/web/a.test/2024-01-01.json"));
  const webDayFile f = day(store_, "a.test", "2024-03-10");
  ASSERT_TRUE(f.Total);
  const webHourJSON& total = *f.Total;
  EXPECT_EQ(total.Requests, 5);
  EXPECT_EQ(total.Bots, 1);
  EXPECT_EQ(total.Pageviews, 2);  // /a and /ws (101); not the asset, the bot or the 503
  EXPECT_EQ(total.Status, (std::vector<int64_t>{1, 1, 1, 1}));  // 101 counts in no class
  EXPECT_EQ(total.BytesOut, 500);
  EXPECT_EQ(total.BytesIn, 250);
  EXPECT_TRUE(total.BytesInSeen);
  EXPECT_EQ(visitorSet::decode(total.Visitors, false).size(), 4u);  // not the bot
  EXPECT_EQ(f.Hours.at("23").Requests, 2);  // 23:59:59 +0000 and 00:30 +0100
  EXPECT_EQ(f.Hours.at("22").Requests, 3);
  EXPECT_EQ(f.Pages, (std::map<std::string, int64_t>{{"/a", 1}, {"/ws", 1}}));
  EXPECT_EQ(f.Referrers, (std::map<std::string, int64_t>{{"https://ref.example/", 1}}));
  EXPECT_EQ(f.Agents.at("Googlebot/2.1"), 1);
  EXPECT_EQ(f.Agents.at("Mozilla"), 1);
}

// A pass that fails after writing its day files leaves nothing behind: the
// next one counts exactly what a pass that never failed counts.
TEST_F(Web, FailedPassCountsNothingTwice) {
  for (int i = 0; i < 20; i++) {
    append(log("a.test"), L("10/Mar/2024:1" + std::to_string(i % 10) + ":00:00 +0000", "203.0.113." + std::to_string(i)));
    append(log("b.test"), L("10/Mar/2024:09:00:00 +0000"));
  }
  const std::string clean = store_ + "/clean", failing = store_ + "/failing";
  ASSERT_FALSE(collector(clean).CollectWeb({"a.test", "b.test"}).second);

  std::filesystem::create_directories(failing + "/web/totals.json");
  auto [r, err] = collector(failing).CollectWeb({"a.test", "b.test"});
  ASSERT_TRUE(err);
  EXPECT_FALSE(std::filesystem::exists(failing + "/web/a.test"));
  std::filesystem::remove(failing + "/web/totals.json");
  auto [again, err2] = collector(failing).CollectWeb({"a.test", "b.test"});
  ASSERT_FALSE(err2);
  EXPECT_EQ(again.Lines, 40);
  for (const char* f : {"web/totals.json", "web/a.test/2024-03-10.json", "web/b.test/2024-03-10.json"})
    EXPECT_EQ(kelvra::testing::MustRead(failing + "/" + f), kelvra::testing::MustRead(clean + "/" + f)) << f;
}

// A line is read when it holds at most 64 KiB - 1 bytes before its line
// feed; a longer one is skipped and consumed, however much longer it is.
TEST_F(Web, LinesUpTo64KiBAreRead) {
  const std::string t = "10/Mar/2024:10:00:00 +0000";
  auto sized = [&](size_t n) {  // a line of n bytes before its line feed
    const size_t base = L(t).size() - 1;
    return L(t, "203.0.113.1", "/" + std::string(n - base, 'a'));
  };
  const std::string text = L(t) + sized(65535) + sized(65536) + sized(5 << 20) + sized(65535) + L(t);
  append(log(), text);
  auto [r, err] = collector(store_).CollectWeb({"a.test"});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(r.Lines, 4);
  EXPECT_EQ(r.Skipped, 2);
  EXPECT_EQ(r.Bytes, int64_t(text.size()));
  webCursors cur;
  ASSERT_TRUE(*readJSON(store_ + "/web/cursor.json", cur));
  EXPECT_EQ(cur.Files[log()].Offset, int64_t(text.size()));
  EXPECT_EQ(day(store_, "a.test", "2024-03-10").Total->Requests, 4);
}

// One bot asking for a million URLs cannot grow a day's tables without bound.
TEST_F(Web, DayTablesStayBounded) {
  countTable t;
  for (int i = 0; i < 30; i++) t.add("/popular");
  for (size_t i = 0; i < countTable::kCountCap * 3; i++) {
    t.add("/scan/" + std::to_string(i));
    ASSERT_LT(t.size(), countTable::kCountCap);
  }
  EXPECT_EQ(t.top(1), (std::map<std::string, int64_t>{{"/popular", 30}}));

  std::string lines;
  for (int i = 0; i < 12000; i++) lines += L("10/Mar/2024:10:00:00 +0000", "198.51.100.7", "/p" + std::to_string(i));
  for (int i = 0; i < 5; i++) lines += L("10/Mar/2024:11:00:00 +0000", "198.51.100.8", "/top");
  append(log(), lines);
  ASSERT_FALSE(collector(store_).CollectWeb({"a.test"}).second);
  const webDayFile f = day(store_, "a.test", "2024-03-10");
  EXPECT_EQ(f.Pages.size(), 50u);
  EXPECT_EQ(f.Pages.at("/top"), 5);
}

// Lines are added in batches whose table reads overlap: a day's file is the
// same whether its lines come alone or interleaved line by line with
// another day's. Both days see more clients than a visitor set holds (which
// ones it holds depends on the order of the lines) and tables trimmed.
TEST_F(Web, InterleavedDaysCountAsEachDayAlone) {
  auto dayLines = [](const std::string& date, int i) {
    const std::string when = date + "/Mar/2024:" + (i % 24 < 10 ? "0" : "") + std::to_string(i % 24) + ":10:00 +0000";
    const std::string client = "198.51." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    const std::string agent =
        i % 10 ? "Mozilla/5.0 Firefox/" + std::to_string(i % 97) : "Examplebot/" + std::to_string(i % 13);
    const std::string ref = i % 4 ? "https://ref" + std::to_string(i % 31) + ".example/" : "-";
    const std::string path = i % 7 == 0 ? "/top" : i % 11 == 0 ? "/app.js" : "/p" + std::to_string(i);
    return L(when, client, path, i % 17 ? 200 : 404, agent, ref);
  };
  std::string mixed, ten, nine;
  const int n = int(visitorSet::kCap) * 10 / 9 + 500;
  for (int i = 0; i < n; i++) {
    ten += dayLines("10", i);
    nine += dayLines("09", i + 5);
    mixed += dayLines("10", i) + dayLines("09", i + 5);
  }
  append(log("mixed.test"), mixed);
  append(log("ten.test"), ten);
  append(log("nine.test"), nine);
  const std::string mixedStore = store_ + "/mixed", aloneStore = store_ + "/alone";
  ASSERT_FALSE(collector(mixedStore).CollectWeb({"mixed.test"}).second);
  ASSERT_FALSE(collector(aloneStore).CollectWeb({"ten.test", "nine.test"}).second);
  auto file = [](const std::string& store, const std::string& domain, const std::string& d) {
    auto text = base::ReadFile(store + "/web/" + domain + "/" + d + ".json");
    EXPECT_TRUE(text) << domain << " " << d;
    std::string out = text ? *text : "";
    for (size_t at; (at = out.find(domain)) != std::string::npos;) out.replace(at, domain.size(), "D");
    return out;
  };
  EXPECT_EQ(file(mixedStore, "mixed.test", "2024-03-10"), file(aloneStore, "ten.test", "2024-03-10"));
  EXPECT_EQ(file(mixedStore, "mixed.test", "2024-03-09"), file(aloneStore, "nine.test", "2024-03-09"));
  const webDayFile f = day(mixedStore, "mixed.test", "2024-03-10");
  EXPECT_EQ(f.Total->Requests, n);
  EXPECT_EQ(f.Total->Bots, (n + 9) / 10);
  EXPECT_TRUE(f.Total->VisitorsFull);
  EXPECT_EQ(f.Pages.size(), 50u);
}

// Keys that share a hash (forced here: the table's probe and key
// comparison, below the size where it trims itself) count apart.
TEST(CountTable, KeysSharingAHashCountApart) {
  countTable t;
  t.prefetch(7);
  t.prefetchKey(7);
  const std::string a(300, 'a');
  const std::string b = a.substr(0, 299) + "b";  // differs only in its last byte
  for (int i = 0; i < 3; i++) t.add(a, 7);
  t.prefetch(7);
  t.prefetchKey(7);
  for (int i = 0; i < 2; i++) t.add(b, 7);
  for (int i = 0; i < 200; i++) t.add("k" + std::to_string(i), 7);  // grows the table past its first size
  t.add(a.substr(0, 299), 7);
  EXPECT_EQ(t.size(), 203u);
  const auto top = t.top(3);
  EXPECT_EQ(top, (std::map<std::string, int64_t>{{a, 3}, {b, 2}, {a.substr(0, 299), 1}}));
}

// An empty key (an empty request's page, an empty agent) counts like any
// other: as the first key of a new table and of a loaded one, and after a
// trim.
TEST(CountTable, AnEmptyKeyCountsAsTheFirstKey) {
  countTable fresh;
  fresh.add("");
  fresh.add("");
  fresh.add("a");
  EXPECT_EQ(fresh.top(5), (std::map<std::string, int64_t>{{"", 2}, {"a", 1}}));
  countTable loaded;
  loaded.load({});
  loaded.add("");
  EXPECT_EQ(loaded.top(5), (std::map<std::string, int64_t>{{"", 1}}));
  countTable trimmed;
  for (size_t i = 0; i < countTable::kCountCap; i++) trimmed.add("k" + std::to_string(i));
  trimmed.add("");
  EXPECT_EQ(trimmed.size(), countTable::kCountKeep + 1);
  EXPECT_EQ(trimmed.top(1), (std::map<std::string, int64_t>{{"", 1}}));
}

TEST_F(Web, ADayMayStartWithAnEmptyRequestAndAgent) {
  const std::string empty = "203.0.113.1 - - [11/Mar/2024:10:00:00 +0000] \"\" 200 5 \"\" \"\" 0 -\n";
  append(log(), empty + L("11/Mar/2024:10:00:01 +0000") + empty);
  auto [res, err] = collector(store_).CollectWeb({"a.test"});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(res.Lines, 3);
  const webDayFile f = day(store_, "a.test", "2024-03-11");
  ASSERT_TRUE(f.Total);
  EXPECT_EQ(f.Total->Requests, 3);
  EXPECT_EQ(f.Total->Bots, 2);  // an empty agent is a bot's
  EXPECT_EQ(f.Agents, (std::map<std::string, int64_t>{{"", 2}, {"Mozilla/5.0", 1}}));
  EXPECT_EQ(f.Pages, (std::map<std::string, int64_t>{{"/", 1}}));
}

// The bot answer is IsBot's for the agent whole: agents that share a long
// prefix (or all of the part a day's agent table keeps), agents longer than
// the cache holds, and agents forced onto one hash, asked in turn and again
// after the cache has started over.
TEST(BotAnswers, EveryAnswerIsTheWholeAgents) {
  const std::string p118(118, 'm'), p300(300, 'm');
  const std::vector<std::string> agents = {
      p118 + "ab", p118 + "bo", p118 + "abot", p118 + "acat",  // the same first 120 bytes
      p118 + "bot",                                            // a marker across byte 120
      std::string(botAnswers::kAgentMax - 3, 'x') + "bot", std::string(botAnswers::kAgentMax - 3, 'x') + "cat",
      std::string(botAnswers::kAgentMax - 2, 'x') + "bot", std::string(botAnswers::kAgentMax - 2, 'x') + "cat",
      p300 + "bot", p300 + "cat",  // longer than any held agent
      "Mozilla/5.0", "Googlebot/2.1", "", "-"};
  for (bool sameHash : {false, true}) {
    botAnswers bots;
    for (int round = 0; round < 3; round++) {
      for (const std::string& a : agents) {
        const uint64_t h = sameHash ? 42 : countTable::hashOf(a);
        EXPECT_EQ(bots.isBot(a, h), IsBot(a)) << sameHash << " " << round << " " << a;
      }
      if (round == 1)  // fill it until it starts over
        for (size_t i = 0; i <= botAnswers::kEntries; i++) {
          const std::string a = "agent/" + std::to_string(i) + (i % 2 ? "bot" : "");
          ASSERT_EQ(bots.isBot(a, countTable::hashOf(a)), i % 2 == 1) << a;
        }
    }
  }
}

// In the pass: two agents the agents table counts as one (the same first
// 120 bytes), one a bot, the other not, each counted as what it is.
TEST_F(Web, AgentsSharingTheirTableKeyAreEachAskedWhole) {
  const std::string t = "10/Mar/2024:10:00:00 +0000", prefix(120, 'm');
  std::string lines;
  for (int i = 0; i < 4; i++)
    lines += L(t, "198.51.100." + std::to_string(i), "/p", 200, prefix + (i % 2 ? "Bot/1" : "Cat/1"));
  append(log(), lines);
  ASSERT_FALSE(collector(store_).CollectWeb({"a.test"}).second);
  const webDayFile f = day(store_, "a.test", "2024-03-10");
  EXPECT_EQ(f.Total->Requests, 4);
  EXPECT_EQ(f.Total->Bots, 2);
  EXPECT_EQ(f.Total->Pageviews, 2);
  EXPECT_EQ(f.Agents, (std::map<std::string, int64_t>{{prefix, 4}}));
}

TEST_F(Web, Buckets) {
  append(log("a.test"), L("10/Mar/2024:13:10:00 +0000") + L("10/Mar/2024:14:10:00 +0000", "x", "/two") +
                            L("10/Mar/2024:14:20:00 +0000", "x", "/two"));
  append(log("b.test"), L("09/Mar/2024:08:00:00 +0000", "y", "/", 200, "curl/8"));
  const Collector c = collector(store_);
  ASSERT_FALSE(c.CollectWeb({"a.test", "b.test"}).second);

  auto hours = c.WebBuckets(Query{.Resolution = "hour", .Top = true});
  ASSERT_TRUE(hours);
  ASSERT_EQ(hours->Buckets.size(), 3u);
  EXPECT_EQ(hours->Buckets[0].Domain, "b.test");  // earliest first
  EXPECT_EQ(hours->Buckets[0].Visitors, 0);
  EXPECT_EQ(hours->Buckets[2].Start.RFC3339(), "2024-03-10T14:00:00Z");
  EXPECT_EQ(hours->Buckets[2].Requests, 2);
  EXPECT_EQ(hours->Buckets[2].Visitors, 1);
  EXPECT_EQ(*hours->Buckets[2].BytesIn, 100);
  EXPECT_TRUE(hours->Buckets[2].TopPages.empty());  // hours carry no top lists

  auto since = c.WebBuckets(Query{.Since = At("2024-03-10T13:00:00Z"), .Resolution = "hour"});
  ASSERT_EQ(since->Buckets.size(), 1u);
  EXPECT_EQ(since->Buckets[0].Start.RFC3339(), "2024-03-10T14:00:00Z");

  auto days = c.WebBuckets(Query{.Domains = {"a.test"}, .Resolution = "day", .Top = true});
  ASSERT_EQ(days->Buckets.size(), 1u);
  ASSERT_EQ(days->Buckets[0].TopPages.size(), 2u);
  EXPECT_EQ(days->Buckets[0].TopPages[0].Key, "/two");

  auto cut = c.WebBuckets(Query{.Resolution = "hour", .Limit = 2});
  EXPECT_EQ(cut->Buckets.size(), 2u);
  EXPECT_TRUE(cut->Truncated);
  EXPECT_TRUE(c.WebBuckets(Query{.Domains = {"none.test"}, .Resolution = "day"})->Buckets.empty());
}

}  // namespace
}  // namespace kelvra::stats
