/*
 * Checks the user database look-ups against the machine the test runs on, and the cover rules
 * against a table of made-up name service texts. The first test reads names from /etc/passwd and
 * holds a UserDirectory to what userIDs answers for the same names; the second builds a
 * ReadThroughCover per row and touches no system file.
 */
#include "sys/account.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace kelvra::sys {
namespace {

// The names of the machine's /etc/passwd, which the name service lists first.
std::vector<std::string> localUsers() {
  // The name is what stands before the first colon, so "root:x:0:0" gives "root"; a line without a
  // colon, or with an empty name, is passed over.
  std::vector<std::string> out;
  std::ifstream in("/etc/passwd");
  for (std::string line; std::getline(in, line);)
    if (auto colon = line.find(':'); colon != std::string::npos && colon > 0) out.push_back(line.substr(0, colon));
  return out;
}

TEST(UserDirectory, AnswersAsTheLookUpOfEachName) {
  std::vector<std::string> names = localUsers();
  // Must come before the made-up names are added: after that the list is never empty, and the loop
  // could pass without comparing a single real user.
  ASSERT_FALSE(names.empty());
  names.insert(names.end(), {"kelvra-no-such-user", "", "root:x", "a/b"});
  UserDirectory users;
  for (const std::string& name : names) {
    base::Result<UnixIDs> listed = users.IDs(name), one = userIDs(name);
    // An assertion that ends the test, since the branch below reads listed's ids on the strength
    // of one having a value.
    ASSERT_EQ(listed.has_value(), one.has_value()) << name;
    if (one) {
      EXPECT_EQ(listed->uid, one->uid) << name;
      EXPECT_EQ(listed->gid, one->gid) << name;
    } else {
      EXPECT_EQ(listed.error().Message(), one.error().Message()) << name;
    }
  }
  // Fixed answers, because the loop only shows that both ways agree, not that what they agree on
  // is right.
  EXPECT_EQ(users.IDs("root")->uid, 0);
  EXPECT_EQ(users.IDs("kelvra-no-such-user").error().Message(),
            "unix user kelvra-no-such-user not found: user: unknown user kelvra-no-such-user");
}

TEST(ReadThroughCover, OnlyWhereEverySourceListsAllItAnswers) {
  // The comment line names another source for passwd: were it read as a setting, the rows that
  // expect cover would fail.
  const std::string debian = "# comment: passwd: nis\npasswd:         files systemd\ngroup:          files systemd\n";
  using Services = std::optional<std::vector<std::string>>;
  // An empty list means the directory was read and held no service, which differs from nullopt.
  const Services none = std::vector<std::string>{};
  const Services systemd = std::vector<std::string>{"io.systemd.DynamicUser", "io.systemd.Multiplexer",
                                                    "io.systemd.Machine", "io.systemd.NameServiceSwitch"};
  struct Case {
    std::string nsswitch;
    Services services;
    std::string name;
    bool covers;
  } cases[] = {
      {debian, none, "user0001", true},
      {debian, systemd, "user0001", true},
      {"passwd: files\n", std::nullopt, "user0001", true},
      {"passwd:files\n", none, "user0001", true},
      {debian, std::nullopt, "user0001", false},  // the services could not be listed
      {debian, systemd, "vu-box-1000", false},     // machined's users are not listed
      {debian, none, "root", false},               // nss-systemd makes up root and nobody
      {debian, none, "nobody", false},
      {"passwd: files\n", none, "root", true},
      {debian, std::vector<std::string>{"io.example.Directory"}, "user0001", false},
      {"passwd: files ldap\n", none, "user0001", false},
      {"passwd: sss files\n", none, "user0001", false},
      {"passwd: compat\n", none, "user0001", false},
      {"passwd: files [NOTFOUND=return] systemd\n", none, "user0001", false},
      {"passwd: files\npasswd: files ldap\n", none, "user0001", false},
      {"passwd: files\nPASSWD: files ldap\n", none, "user0001", false},
      {"passwd:\n", none, "user0001", false},
      {"group: files\n", none, "user0001", false},  // no passwd line: the library's own default
      {"", none, "user0001", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReadThroughCover(c.nsswitch, c.services).Covers(c.name), c.covers) << c.nsswitch << " / " << c.name;
}

}  // namespace
}  // namespace kelvra::sys
