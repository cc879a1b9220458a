/*
 * Checks the visitor sets and top lists in memory, and the files, lock and passes of the store
 * under a temporary root. The set tests compare against references built independently with
 * standard containers. The Store fixture fixes the clock at 2024-03-10T15:00Z, which makes the
 * retention cutoff a known day. Interrupted passes are imitated by writing their leftover
 * directories by hand.
 */
#include "stats/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>

#include "base/codec.hpp"
#include "stats/mailtrack_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::stats {
namespace {

using testing::At;
bool exists(const std::string& p) { return std::filesystem::exists(p); }

TEST(VisitorSet, CapOrderAndDecoding) {
  visitorSet full;
  // The loop runs on the set's size, not on i, because two visitors may share a hash and count
  // once. Reading the size settles the pending hashes each time, so the loop stops exactly at the
  // cap.
  for (int i = 0; full.size() < visitorSet::kCap; i++) full.add("visitor-" + std::to_string(i));
  EXPECT_TRUE(full.full());
  full.add("one more");
  EXPECT_EQ(full.size(), visitorSet::kCap);
  const visitorSet back = visitorSet::decode(full.encode(), true);
  EXPECT_EQ(back.size(), visitorSet::kCap);
  EXPECT_TRUE(back.full());

  visitorSet a, b;
  for (const char* v : {"203.0.113.1", "203.0.113.2", "2001:db8::1"}) a.add(v);
  // The same three visitors in another order and with a repeat must encode to the same text.
  for (const char* v : {"2001:db8::1", "203.0.113.2", "203.0.113.1", "203.0.113.2"}) b.add(v);
  EXPECT_EQ(a.encode(), b.encode());
  EXPECT_EQ(a.size(), 3u);
  a.add("");
  EXPECT_EQ(a.size(), 3u);  // an empty visitor is never counted
  EXPECT_EQ(visitorSet{}.encode(), "");

  // The stored form: ascending hashes, 4 bytes little-endian each.
  visitorSet one;
  one.add("a");
  const uint32_t h = fnv1a("a");
  EXPECT_EQ(h, 0xe40c292cu);
  // The bytes are spelled out with shifts, 2c 29 0c e4, so the expectation does not depend on the
  // host's byte order.
  EXPECT_EQ(one.encode(), base::Base64(std::string{char(h & 0xff), char(h >> 8 & 0xff), char(h >> 16 & 0xff),
                                                   char(h >> 24)}));

  // Text that does not decode gives an empty set, while the full flag passed beside it survives.
  EXPECT_EQ(visitorSet::decode("not base64!", false).size(), 0u);
  EXPECT_TRUE(visitorSet::decode("not base64!", true).full());
  EXPECT_EQ(visitorSet::decode(base::Base64("abcdef"), false).size(), 1u);  // a short tail is dropped
}

// The stored form holds a set's hashes in ascending order whatever its size:
// sets of every size around the point where the sort changes, with the
// extreme hashes and runs that differ in one byte only.
TEST(VisitorSet, EncodesItsHashesAscending) {
  // A fixed seed gives the same hashes on every run.
  std::mt19937 rng(11);
  // n counts the hashes fed, not those held. Of 50000 fed, two in seven collapse to just three
  // values, so even the largest set stays below the cap and must keep every distinct hash.
  for (size_t n : {1, 2, 255, 256, 257, 1000, 4099, 50000}) {
    visitorSet s;
    std::vector<uint32_t> fed;
    for (size_t i = 0; i < n; i++) {
      uint32_t h = rng();
      // i = 1 feeds 0xffffffff, which the set keeps as a flag, and i = 8 feeds 0, which it stores
      // as 1.
      if (i % 7 == 1) h = i % 2 ? 0xffffffffu : 0;
      if (i % 7 == 2) h = 0x80000000u;
      // The low byte follows i here and the top byte in the next case, so the first and the last
      // sorting pass both get varied bytes.
      if (i % 7 == 3) h = (h & 0xffffff00u) | uint32_t(i & 0xff);
      if (i % 7 == 4) h = (h & 0x00ffffffu) | uint32_t(i & 0xff) << 24;
      s.addHash(h);
      fed.push_back(h);
    }
    // The reference: sorted and without repeats, as the set should hold them.
    std::sort(fed.begin(), fed.end());
    fed.erase(std::unique(fed.begin(), fed.end()), fed.end());
    std::string raw;
    for (uint32_t h : fed)
      for (int b = 0; b < 4; b++) raw += char(h >> (8 * b) & 0xff);
    EXPECT_EQ(s.encode(), base::Base64(raw)) << n;
    // A set read back must encode to the same text, which shows that decoding loses no hash.
    EXPECT_EQ(visitorSet::decode(s.encode(), false).encode(), base::Base64(raw)) << n;
  }
}

// Hashes are put into the table a list at a time: fed past the cap in long
// runs (repeats, 0xffffffff, reads in between or not), a set holds exactly
// the first kCap distinct hashes in the order they came.
TEST(VisitorSet, HoldsTheFirstDistinctHashesInOrder) {
  // Reading in between settles the pending list at points other than its 1024th hash, which must
  // not change the result.
  for (bool readBetween : {false, true}) {
    visitorSet s;
    std::vector<uint32_t> first;
    std::set<uint32_t> seen;
    auto add = [&](uint32_t h) {
      s.addHash(h);
      // The size is tested before the insert, so the reference stops at the cap just as the set
      // should.
      if (seen.size() < visitorSet::kCap && seen.insert(h).second) first.push_back(h);
    };
    for (uint32_t i = 0; i < visitorSet::kCap + 3000; i++) {
      // The factor is odd, so the products stay distinct modulo 2^32: 53000 different hashes, 3000
      // over the cap.
      add(i * 2654435761u);
      if (i % 4 == 0) add(i * 2654435761u);
      // i / 2 was fed in an earlier round, or in this one when i is 0, so this is always a repeat.
      if (i % 5 == 0) add(i / 2 * 2654435761u);
      if (i % 7 == 3) add(0xffffffffu);
      if (readBetween && i % 997 == 0) { EXPECT_EQ(s.size(), std::min(seen.size(), visitorSet::kCap)) << i; }
    }
    ASSERT_EQ(first.size(), visitorSet::kCap);
    EXPECT_TRUE(s.full());
    EXPECT_EQ(s.size(), visitorSet::kCap);
    // hashes() comes in table order, so both sides are sorted before they are compared.
    std::vector<uint32_t> held = s.hashes();
    std::sort(held.begin(), held.end());
    std::sort(first.begin(), first.end());
    EXPECT_EQ(held, first) << readBetween;
  }
}

// With "a" and "c" both at 2 and room for two rows, the lower key "a" wins the place after "b".
// trimCounts must pick the same rows.
TEST(TopLists, HighestFirstTiesByKey) {
  const std::map<std::string, int64_t> counts = {{"a", 2}, {"b", 5}, {"c", 2}};
  const auto top = topN(counts, 2);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].Key, "b");
  EXPECT_EQ(top[1].Key, "a");
  EXPECT_EQ(trimCounts(counts, 2), (std::map<std::string, int64_t>{{"a", 2}, {"b", 5}}));
  EXPECT_TRUE(topN(std::map<std::string, int64_t>{}, 3).empty());
}

class Store : public ::testing::Test {
 protected:
  // Declared before c_, whose initializer uses its path.
  kelvra::testing::ScopedRoot root_;
  Collector c_{.Root = root_.path() + "/stats", .Now = [] { return At("2024-03-10T15:00:00Z"); }};
};

TEST_F(Store, TolerantReads) {
  for (const char* body : {"", "{"}) {
    kelvra::testing::WriteFile(c_.root() + "/web/totals.json", body);
    // Starts with an entry to show that a failed decode empties the value instead of leaving old
    // content in it.
    WebTotals t{{"x", {}}};
    auto found = readJSON(c_.root() + "/web/totals.json", t);
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found);
    EXPECT_TRUE(t.empty());
  }
  // A base::Error tests true when it holds an error, so ASSERT_FALSE here means success.
  ASSERT_FALSE(writeJSONAtomic(c_.root() + "/web/totals.json", WebTotals{{"a.test", {3, 4, 5}}}));
  EXPECT_EQ(kelvra::testing::MustRead(c_.root() + "/web/totals.json"), R"({"a.test":{"requests":3,"bytes_out":4,"bytes_in":5}})");
  struct stat st;
  ASSERT_EQ(::stat((c_.root() + "/web/totals.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No mail totals were written, so the missing file reads as an empty table.
  auto [web, mail] = ReadTotals(c_.root());
  EXPECT_EQ(web["a.test"].BytesIn, 5);
  EXPECT_TRUE(mail.empty());
}

TEST_F(Store, DaysWindowAndRetention) {
  // The clock's day less 35 is 2024-02-04, so the first two files lie on either side of the
  // cutoff. "2024-13-01" is no date, and sub.json is a directory with a day file's suffix.
  const std::string d = c_.root() + "/web/a.test";
  for (const char* f : {"2024-02-03.json", "2024-02-04.json", "2024-03-10.json", "2024-13-01.json", "notes.txt"})
    kelvra::testing::WriteFile(d + "/" + f, "{}");
  std::filesystem::create_directories(d + "/sub.json");
  kelvra::testing::WriteFile(c_.root() + "/web/gone.test/2024-01-01.json", "{}");
  kelvra::testing::WriteFile(c_.root() + "/web/left.test/2024-01-01.json", "{}");
  // Not a day file by its name, yet it must keep left.test from being removed although the only
  // dated file there expires.
  kelvra::testing::WriteFile(c_.root() + "/web/left.test/2024-03-09.json.tmp", "{}");

  EXPECT_EQ(*c_.dayFiles("web", "a.test", {}, {}),
            (std::vector<std::string>{"2024-02-03", "2024-02-04", "2024-03-10"}));
  // `since` at 13:00 still includes its own day, and `until` on 03-09 shuts out 03-10.
  EXPECT_EQ(*c_.dayFiles("web", "a.test", At("2024-02-04T13:00:00Z"), At("2024-03-09T00:00:00Z")),
            (std::vector<std::string>{"2024-02-04"}));
  c_.purgeDays(c_.root() + "/web", kKeepDays);
  EXPECT_FALSE(exists(d + "/2024-02-03.json"));
  EXPECT_TRUE(exists(d + "/2024-02-04.json"));
  EXPECT_TRUE(exists(d + "/2024-13-01.json"));
  EXPECT_TRUE(exists(d + "/notes.txt"));
  EXPECT_FALSE(exists(c_.root() + "/web/gone.test"));
  EXPECT_TRUE(exists(c_.root() + "/web/left.test/2024-03-09.json.tmp"));

  // Neither name has a directory: given names come back sorted without a look at the disk.
  EXPECT_EQ(*c_.domainDirs("web", {"z.test", "b.test"}), (std::vector<std::string>{"b.test", "z.test"}));
  // gone.test is missing because the sweep above removed it with its only file.
  EXPECT_EQ(*c_.domainDirs("web", {}), (std::vector<std::string>{"a.test", "left.test"}));
  EXPECT_TRUE(c_.domainDirs("mail", {})->empty());
  EXPECT_EQ(*c_.domainDirs("web", {"../etc", "b.test"}), (std::vector<std::string>{"b.test"}));

  Query q{.Since = At("2024-03-10T13:00:00Z")};
  EXPECT_FALSE(inWindow(At("2024-03-10T13:00:00Z"), q));
  EXPECT_TRUE(inWindow(At("2024-03-10T14:00:00Z"), q));
  q = Query{.Until = At("2024-03-10T13:00:00Z")};
  EXPECT_TRUE(inWindow(At("2024-03-10T13:00:00Z"), q));
  EXPECT_FALSE(inWindow(At("2024-03-10T14:00:00Z"), q));
}

TEST_F(Store, OneCollectionAtATime) {
  auto first = c_.lock();
  ASSERT_TRUE(first);
  // flock belongs to the open file, and each lock() opens the path anew, so a second call is
  // refused even within one process.
  auto second = c_.lock();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "another statistics collection is running");
  { StoreLock released = std::move(*first); }
  // The block above moved the lock out of `first` and ended its life, so the store is free again.
  EXPECT_TRUE(c_.lock());
}

TEST_F(Store, PassCommitsWholeOrNotAtAll) {
  const std::string r = c_.root();
  {
    Pass p(r, "web");
    ASSERT_FALSE(p.write("web/a.test/2024-03-10.json", "{}"));
    ASSERT_FALSE(p.write("web/cursor.json", R"({"files":{}})"));
    std::filesystem::create_directories(r + "/web/totals.json");  // no file can take this place
    ASSERT_FALSE(p.write("web/totals.json", "{}"));
    // commit must report an error: the directory in the place of totals.json is found before
    // anything moves, so the other two files do not appear either.
    EXPECT_TRUE(p.commit());
    EXPECT_FALSE(exists(r + "/web/a.test/2024-03-10.json"));
    EXPECT_FALSE(exists(r + "/web/cursor.json"));
    EXPECT_FALSE(exists(r + "/.web-pass"));
  }
  // A pass that committed and stopped while moving its files: the next one
  // finishes the move; one that never committed is dropped.
  kelvra::testing::WriteFile(r + "/.web-pass.done/web/b.test/2024-03-10.json", R"({"day":"2024-03-10"})");
  // The list names a.test too, which has no file here, as if it had been moved before the
  // interruption; recover must pass over it.
  kelvra::testing::WriteFile(r + "/.web-pass.done/.files", R"(["web/a.test/2024-03-10.json","web/b.test/2024-03-10.json"])");
  kelvra::testing::WriteFile(r + "/.web-pass/web/c.test/2024-03-10.json", "{}");
  // A new Pass has staged nothing itself, so the recovery rests on the directories alone.
  ASSERT_FALSE(Pass(r, "web").recover());
  EXPECT_EQ(kelvra::testing::MustRead(r + "/web/b.test/2024-03-10.json"), R"({"day":"2024-03-10"})");
  EXPECT_FALSE(exists(r + "/.web-pass.done"));
  EXPECT_FALSE(exists(r + "/.web-pass"));
  EXPECT_FALSE(exists(r + "/web/c.test"));
}

}  // namespace
}  // namespace kelvra::stats
