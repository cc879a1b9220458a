// The range of uids the node gives accounts, read from login.defs.
#include "account/passwd.hpp"

#include <gtest/gtest.h>

namespace kelvra::account {
namespace {

TEST(AccountUIDRange, ReadFromLoginDefs) {
  const struct {
    const char* defs;
    int64_t min, max;
  } cases[] = {
      {"# Min/max values for automatic uid selection in useradd\nUID_MIN\t\t\t 1000\nUID_MAX\t\t\t60000\n"
       "SYS_UID_MIN\t\t  100\nSYS_UID_MAX\t\t  999\n",
       1000, 60000},
      {"UID_MIN 20000\nUID_MAX 20099\nGID_MIN 20000\n", 20000, 20099},
      {"", 1000, 60000},                                  // useradd's own figures
      {"#UID_MIN 5\nUID_MINIMUM 7\n", 1000, 60000},       // a comment, another key
      {"UID_MIN 500\n", 500, 60000},                      // what the file says, the rest useradd's
      {"UID_MIN ten\nUID_MAX 70000x\n", 1000, 60000},     // no number
      {"UID_MIN 5000\nUID_MAX 4000\n", 1000, 60000},      // out of order
      {"  UID_MAX 30000  \r\nUID_MIN 2000", 2000, 30000}, // blanks, no final line break
  };
  for (const auto& c : cases) {
    const UIDRange r = UIDRangeOf(c.defs);
    EXPECT_EQ(r.Min, c.min) << c.defs;
    EXPECT_EQ(r.Max, c.max) << c.defs;
  }
  const UIDRange debian = UIDRangeOf(cases[0].defs);
  EXPECT_FALSE(debian.Holds(500));
  EXPECT_FALSE(debian.Holds(999));
  EXPECT_TRUE(debian.Holds(1000));
  EXPECT_TRUE(debian.Holds(60000));
  EXPECT_FALSE(debian.Holds(60001));
  EXPECT_FALSE(debian.Holds(65534));
}

// Users by uid: lines of fewer than four fields, and a third field that is
// no number, are passed over; the first line of a uid wins.
TEST(PasswdUsersByUID, TheThirdFieldOfFullLines) {
  const auto users = passwdUsersByUID(
      "root:x:0:0::/root:/bin/sh\nann:x:1001:1001::/home/ann:/bin/sh\nshort:1002\nodd:x:10x3:1::/:/bin/sh\n"
      "twin:x:1001:1::/:/bin/sh\nlast:x:1004:1");
  EXPECT_EQ(users, (std::map<int64_t, std::string>{{0, "root"}, {1001, "ann"}, {1004, "last"}}));
}

}  // namespace
}  // namespace kelvra::account
