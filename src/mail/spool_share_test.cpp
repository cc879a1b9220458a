// Whose spool share a queued message counts in: by the uid that posted it,
// the login that submitted it, or the local recipients it still waits for
// (as first addressed), each its part, never by its envelope sender (which the message does not even carry
// here). Real queue files are read in the daemon test bed
// (tests/isolation/mail_bedtest.cpp).
#include "mail/spool_share.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvra::mail {
namespace {

spoolNames names() {
  spoolNames n;
  n.accountOfUID = [](int64_t uid) -> std::string {
    switch (uid) {
      case 1001: return "ali";
      case 1002: return "bob";
      case 1003: return "rea1";
      default: return "";
    }
  };
  n.accountOfDomain = {{"ali.test", "ali"}, {"bob.test", "bob"}, {"bob-alias.test", "bob"}, {"rea1.test", "rea1"},
                       {"rea2.test", "rea2"}};
  n.hostname = "web1.example";
  n.isAccount = [](const std::string& name) { return name == "ali" || name == "bob"; };
  return n;
}

TEST(SpoolShare, WhoHoldsAQueuedMessage) {
  using held = std::vector<std::pair<std::string, int64_t>>;
  struct Case {
    std::string what;
    queuedMessage m;
    held holders;
  };
  const std::vector<Case> cases = {
      {"her page's mail through the door", {.size = 900, .uid = 1001, .recipients = {"friend@outside.example"}},
       {{"ali", 900}}},
      {"her mail through the door to bob", {.size = 900, .uid = 1001, .recipients = {"bob@bob.test"}}, {{"ali", 900}}},
      {"her mail through the door, delivered to all", {.size = 900, .uid = 1001}, {{"ali", 900}}},
      {"root's mail to bob", {.size = 900, .uid = 0, .recipients = {"bob@bob.test"}}, {}},
      {"a uid that is no account's", {.size = 900, .uid = 33, .recipients = {"bob@bob.test"}}, {}},
      {"bob's login", {.size = 900, .login = "bob@bob.test", .recipients = {"friend@outside.example"}}, {{"bob", 900}}},
      {"a login in upper case", {.size = 900, .login = "Bob@BOB.test", .recipients = {"x@ali.test"}}, {{"bob", 900}}},
      {"a login of no hosted domain", {.size = 900, .login = "relay-client", .recipients = {"bob@bob.test"}}, {}},
      {"mail from outside for ali's mailbox (whatever sender it names)",
       {.size = 900, .recipients = {"ali@ali.test"}}, {{"ali", 900}}},
      {"bob's forwarder, as first addressed", {.size = 900, .recipients = {"info@bob-alias.test"}}, {{"bob", 900}}},
      {"from outside, delivered to every recipient", {.size = 900}, {}},
      {"from outside for three: each recipient a third",
       {.size = 900, .recipients = {"bob@bob.test", "ali@ali.test", "x@ALI.TEST"}}, {{"ali", 600}, {"bob", 300}}},
      {"a part rounded down, never past the whole", {.size = 10, .recipients = {"ali@ali.test", "bob@bob.test", "x@bob.test"}},
       {{"ali", 3}, {"bob", 6}}},
      {"an outside recipient's part is no one's",
       {.size = 900, .recipients = {"ali@ali.test", "friend@outside.example"}}, {{"ali", 450}}},
      {"a bounce to her name at the host name", {.size = 900, .recipients = {"ali+tag@Web1.Example"}}, {{"ali", 900}}},
      {"the host name's other users", {.size = 900, .recipients = {"root@web1.example", "postmaster@web1.example"}}, {}},
      {"relayed to outside for a neighbour", {.size = 900, .recipients = {"friend@outside.example"}}, {}},
      {"a recipient without a domain", {.size = 900, .recipients = {"ali"}}, {}},
  };
  const spoolNames n = names();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(spoolHolders(c.m, n), c.holders);
  }
}

// A reseller's accounts share one share: what each queued adds up, a
// message two of her accounts wait for counts once, and bob's is his own.
TEST(SpoolShare, PartiesAddUp) {
  const std::vector<queuedMessage> queue = {
      {.size = 100, .uid = 1003},
      {.size = 20, .recipients = {"x@rea2.test"}},
      {.size = 6, .recipients = {"x@rea1.test", "y@rea2.test"}},
      {.size = 4000, .recipients = {}},
      {.size = 7, .login = "bob@bob.test"},
      {.size = 1000, .recipients = {"friend@outside.example"}},
  };
  auto partyOf = [](const std::string& account) { return account.starts_with("rea") ? std::string("rea") : account; };
  const std::map<std::string, int64_t> want = {{"rea", 126}, {"bob", 7}};
  EXPECT_EQ(spoolByParty(queue, names(), partyOf), want);
}

}  // namespace
}  // namespace kelvra::mail
