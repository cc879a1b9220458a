// The count of uids given to accounts, and the next uid it gives.
#include "account/uids.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::account {
namespace {

using kelvra::testing::ReadFile;
using kelvra::testing::WriteFile;

const UIDRange kRange{.Min = 1000, .Max = 1010};
constexpr const char* kPasswd =
    "root:x:0:0::/root:/bin/sh\nnobody:x:65534:65534::/:/usr/sbin/nologin\nadmin:x:1000:1000::/home/admin:/bin/sh\n"
    "ann:x:1003:1003::/home/ann:/usr/sbin/nologin\n";

// The next uid lies above the count and above every user of the range, never
// below either (a removed account's uid stays spent), passes over what the
// caller finds unfit, and fails where the range is spent.
TEST(NextUID, AboveEveryUidGivenWithinTheRange) {
  const auto given = [](std::initializer_list<std::pair<const int64_t, std::string>> l) {
    return GivenUIDs{.byUID = l};
  };
  const struct {
    const char* name;
    GivenUIDs given;
    std::string passwd;
    int64_t want;  // 0: spent
  } cases[] = {
      {"nothing given, nobody there", {}, "", 1000},
      {"the users of the range count", {}, kPasswd, 1004},
      {"a removed account's uid above them", given({{1003, "ann"}, {1007, "gone"}}), kPasswd, 1008},
      {"a user above the count", given({{1001, "bea"}}), kPasswd, 1004},
      {"users outside the range do not", {}, "sys:x:999:999::/:/bin/sh\nhigh:x:5000:5000::/:/bin/sh\n", 1000},
      {"the last one", given({{1009, "x"}}), "", 1010},
      {"spent", given({{1010, "x"}}), "", 0},
      {"spent by a user", {}, "top:x:1010:1010::/:/bin/sh\n", 0},
  };
  for (const auto& c : cases) {
    auto got = nextUID(c.given, c.passwd, kRange, nullptr);
    if (c.want == 0) {
      ASSERT_FALSE(got) << c.name;
      auto* f = base::As<opreg::Failure>(got.error());
      ASSERT_NE(f, nullptr) << c.name;
      EXPECT_EQ(f->Code, "limit_reached") << c.name;
      EXPECT_EQ(got.error().Message(),
                "no uid is left for a new account: every uid from 1000 to 1010 (UID_MIN and UID_MAX of "
                "/etc/login.defs) up to 1010 has been given, and a uid is never given twice — widen the range")
          << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  auto skipped = nextUID({}, kPasswd, kRange, [](int64_t uid) { return uid < 1006; });
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, 1006);
  EXPECT_FALSE(nextUID({}, kPasswd, kRange, [](int64_t) { return true; }));
}

// The file keeps what was given across loads; missing, it is made from the
// users of the range, and a uid given is written before it is used.
TEST(GivenUIDs, SeededFromTheUsersAndKept) {
  kelvra::testing::ScopedRoot root;
  WriteFile(paths::At("/etc/passwd"), kPasswd);
  auto seeded = loadGivenUIDs(kRange);
  ASSERT_TRUE(seeded) << seeded.error().Message();
  EXPECT_EQ(seeded->byUID, (std::map<int64_t, std::string>{{1000, "admin"}, {1003, "ann"}}));
  EXPECT_EQ(ReadFile(paths::At(kGivenUIDsFile)), "1000 admin\n1003 ann\n");
  ASSERT_EQ(recordGivenUID(*seeded, 1004, "bea"), nullptr);
  // The users no longer read once the count is there: ann gone stays counted.
  WriteFile(paths::At("/etc/passwd"), "root:x:0:0::/root:/bin/sh\n");
  auto again = loadGivenUIDs(kRange);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->High(), 1004);
  EXPECT_TRUE(again->GivenTo(1003, "ann"));
  EXPECT_FALSE(again->GivenTo(1003, "bea"));
  // Lines that are not "<uid> <name>" are passed over.
  EXPECT_EQ(parseGivenUIDs("1001 a\nx b\n 1002 c\n1003\n-4 d\n1005 e").byUID,
            (std::map<int64_t, std::string>{{1001, "a"}, {1005, "e"}}));
  // Without the count or the users no uid can be chosen.
  std::filesystem::remove(paths::At(kGivenUIDsFile));
  std::filesystem::remove(paths::At("/etc/passwd"));
  EXPECT_FALSE(loadGivenUIDs(kRange));
}

// A restore that writes an older count back (or none, or one it could not
// finish) leaves every uid given before it counted, with the name it was
// given to, beside whatever the restored count holds.
TEST(GivenUIDs, KeptOverARestoreThatWritesAnOlderCount) {
  kelvra::testing::ScopedRoot root;
  const GivenUIDs live{.byUID = {{1001, "ann"}, {1006, "gone"}}};
  const struct {
    const char* name;
    std::optional<std::string> restored;  // the file the restore left; none: no file
    std::string kept;
  } cases[] = {
      {"an older count", "1001 ann\n", "1001 ann\n1006 gone\n"},
      {"the same count", "1001 ann\n1006 gone\n", "1001 ann\n1006 gone\n"},
      {"a count that knows a uid no longer here", "1001 ann\n1004 bea\n", "1001 ann\n1004 bea\n1006 gone\n"},
      {"another name at a uid given since", "1006 other\n", "1001 ann\n1006 gone\n"},
      {"no count", std::nullopt, "1001 ann\n1006 gone\n"},
      {"not a count", "\x7f garbage\n", "1001 ann\n1006 gone\n"},
  };
  for (const auto& c : cases) {
    ::unlink(paths::At(kGivenUIDsFile).c_str());
    if (c.restored) WriteFile(paths::At(kGivenUIDsFile), *c.restored);
    ASSERT_EQ(keepGivenUIDs(live), nullptr) << c.name;
    EXPECT_EQ(ReadFile(paths::At(kGivenUIDsFile)), c.kept) << c.name;
    auto next = nextUID(parseGivenUIDs(ReadFile(paths::At(kGivenUIDsFile))), "", kRange, nullptr);
    ASSERT_TRUE(next) << c.name;
    EXPECT_GT(*next, 1006) << c.name;
  }
}

}  // namespace
}  // namespace kelvra::account
