// Whose spool share a queued message counts in: by the uid that posted it,
// the login that submitted it, or its local recipients as first addressed,
// never by its envelope sender (which the message does not even carry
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
  struct Case {
    std::string what;
    queuedMessage m;
    std::vector<std::string> holders;
  };
  const std::vector<Case> cases = {
      {"her page's mail through the door", {.uid = 1001, .recipients = {"friend@outside.example"}}, {"ali"}},
      {"her mail through the door to bob", {.uid = 1001, .recipients = {"bob@bob.test"}}, {"ali"}},
      {"root's mail to bob", {.uid = 0, .recipients = {"bob@bob.test"}}, {}},
      {"a uid that is no account's", {.uid = 33, .recipients = {"bob@bob.test"}}, {}},
      {"bob's login", {.login = "bob@bob.test", .recipients = {"friend@outside.example"}}, {"bob"}},
      {"a login in upper case", {.login = "Bob@BOB.test", .recipients = {"x@ali.test"}}, {"bob"}},
      {"a login of no hosted domain", {.login = "relay-client", .recipients = {"bob@bob.test"}}, {}},
      {"mail from outside for ali's mailbox (whatever sender it names)", {.recipients = {"ali@ali.test"}}, {"ali"}},
      {"bob's forwarder, as first addressed", {.recipients = {"info@bob-alias.test"}}, {"bob"}},
      {"two accounts' mailboxes: each holds it", {.recipients = {"bob@bob.test", "ali@ali.test", "x@ALI.TEST"}},
       {"ali", "bob"}},
      {"a bounce to her name at the host name", {.recipients = {"ali+tag@Web1.Example"}}, {"ali"}},
      {"the host name's other users", {.recipients = {"root@web1.example", "postmaster@web1.example"}}, {}},
      {"relayed to outside for a neighbour", {.recipients = {"friend@outside.example"}}, {}},
      {"no recipient at all", {}, {}},
      {"a recipient without a domain", {.recipients = {"ali"}}, {}},
  };
  const spoolNames n = names();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(spoolHolders(c.m, n), c.holders);
  }
}

// A reseller's accounts share one share: what each queued adds up, a
// message two of her accounts hold counts once, and bob's is his own.
TEST(SpoolShare, PartiesAddUp) {
  const std::vector<queuedMessage> queue = {
      {.size = 100, .uid = 1003},
      {.size = 20, .recipients = {"x@rea2.test"}},
      {.size = 5, .recipients = {"x@rea1.test", "y@rea2.test"}},
      {.size = 7, .login = "bob@bob.test"},
      {.size = 1000, .recipients = {"friend@outside.example"}},
  };
  auto partyOf = [](const std::string& account) { return account.starts_with("rea") ? std::string("rea") : account; };
  const std::map<std::string, int64_t> want = {{"rea", 125}, {"bob", 7}};
  EXPECT_EQ(spoolByParty(queue, names(), partyOf), want);
}

}  // namespace
}  // namespace kelvra::mail
