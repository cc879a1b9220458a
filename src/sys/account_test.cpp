#include "sys/account.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace kelvra::sys {
namespace {

// The names of the machine's /etc/passwd, which the name service lists first.
std::vector<std::string> localUsers() {
  std::vector<std::string> out;
  std::ifstream in("/etc/passwd");
  for (std::string line; std::getline(in, line);)
    if (auto colon = line.find(':'); colon != std::string::npos && colon > 0) out.push_back(line.substr(0, colon));
  return out;
}

TEST(UserDirectory, AnswersAsTheLookUpOfEachName) {
  std::vector<std::string> names = localUsers();
  ASSERT_FALSE(names.empty());
  names.insert(names.end(), {"kelvra-no-such-user", "", "root:x", "a/b"});
  UserDirectory users;
  for (const std::string& name : names) {
    base::Result<UnixIDs> listed = users.IDs(name), one = userIDs(name);
    ASSERT_EQ(listed.has_value(), one.has_value()) << name;
    if (one) {
      EXPECT_EQ(listed->uid, one->uid) << name;
      EXPECT_EQ(listed->gid, one->gid) << name;
    } else {
      EXPECT_EQ(listed.error().Message(), one.error().Message()) << name;
    }
  }
  EXPECT_EQ(users.IDs("root")->uid, 0);
  EXPECT_EQ(users.IDs("kelvra-no-such-user").error().Message(),
            "unix user kelvra-no-such-user not found: user: unknown user kelvra-no-such-user");
}

}  // namespace
}  // namespace kelvra::sys
