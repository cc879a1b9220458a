// The learning spool's reader against hostile files, and the drain's caps
// and refusals against a stand-in controller on loopback (real Rspamd
// learning from the spool is in the isolation suites' mail bed).
#include "mail/learn_spool.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mail/mail_filter.hpp"
#include "testsupport/loopback_server.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::mail {
namespace {

std::string request(const std::string& mailbox, const std::string& body = "Subject: hi\n\nhello\n") {
  return std::string(kLearnForHeader) + mailbox + "\n" + body;
}

// Each hostile form is refused before anything past its size is read; the
// ordinary file, up to the cap, is read whole.
TEST(LearnSpool, ReaderBounds) {
  testing::TempDir tmp;
  const std::string d = tmp.path();
  testing::WriteFile(d + "/target", request("bob@bob.test"));
  struct Case {
    std::string what, name, make;  // make: a shell line run in the directory
    std::string err;               // empty: read; else the error's end
  } cases[] = {
      {"an ordinary request", "spam.ok", "cp target spam.ok", ""},
      {"at the cap exactly", "spam.cap",
       "head -c 64 /dev/zero | tr '\\0' x | sed '1s/^/X-Kelvra-Learn-For: a@b.test\\n/' | head -c 64 > spam.cap", ""},
      {"over the cap", "spam.big", "head -c 65 /dev/zero > spam.big", "spam.big holds 65 bytes, more than 64"},
      {"a giant sparse file", "spam.sparse", "truncate -s 60 spam.sparse",
       "spam.sparse holds fewer blocks than its 60 bytes (a sparse file)"},
      {"a FIFO", "spam.fifo", "mkfifo spam.fifo", "spam.fifo is not a regular file"},
      {"a directory", "spam.dir", "mkdir spam.dir", "spam.dir is not a regular file"},
      {"a link to /dev/zero", "spam.zero", "ln -s /dev/zero spam.zero", "too many levels of symbolic links"},
      {"a link to a request", "spam.link", "ln -s target spam.link", "too many levels of symbolic links"},
      {"a hard link to a request", "spam.hard", "ln target spam.hard", "spam.hard has 2 links"},
      {"no mailbox line", "spam.bare", "printf 'Subject: hi\\n\\nhello\\n' > spam.bare", "spam.bare names no mailbox"},
      {"a mailbox line that is no address", "spam.odd",
       "printf 'X-Kelvra-Learn-For: a b@c\\n\\nx\\n' > spam.odd", "spam.odd names no mailbox"},
      {"an empty file", "spam.empty", ": > spam.empty", "spam.empty names no mailbox"},
  };
  for (const Case& c : cases)
    ASSERT_EQ(std::system(("cd '" + d + "' && " + c.make).c_str()), 0) << c.what;
  int dirfd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  for (const Case& c : cases) {
    auto got = readSpooled(dirfd, c.name, 64);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
      EXPECT_EQ(got->owner, ::getuid()) << c.what;
      continue;
    }
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(got.error().Message().ends_with(c.err)) << c.what << ": " << got.error().Message();
  }
  auto ok = readSpooled(dirfd, "spam.ok", 64);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->mailbox, "bob@bob.test");
  EXPECT_EQ(ok->message, "Subject: hi\n\nhello\n");
  auto upper = readSpooled(dirfd, "spam.cap", 64);
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->mailbox, "a@b.test");
  ::close(dirfd);
}

class LearnDrain : public ::testing::Test {
 protected:
  void SetUp() override {
    savedURL = learnControllerAddress();
    savedOwners = learnMailboxOwners();
    learnMailboxOwners() = [this]() -> base::Result<MailboxOwners> { return owners; };
    testing::WriteFile(rspamdPasswordPath(), "Secret123\n");
  }
  void TearDown() override {
    learnControllerAddress() = savedURL;
    learnMailboxOwners() = savedOwners;
  }
  void spool(const std::string& name, const std::string& text) {
    testing::WriteFile(learnSpoolDir() + "/" + name, text);
  }
  bool spooled(const std::string& name) { return ::access((learnSpoolDir() + "/" + name).c_str(), F_OK) == 0; }

  testing::ScopedRoot root;
  std::string savedURL;
  std::function<base::Result<MailboxOwners>()> savedOwners;
  MailboxOwners owners;
};

// Each request is learned for its own mailbox and no more than the caps a
// run allows for its owner; requests for another user's mailbox, or none,
// are dropped unlearned.
TEST_F(LearnDrain, EachOwnerForItsOwnMailboxWithinItsShare) {
  owners = {{"bob@bob.test", ::getuid()}, {"carol@carol.test", ::getuid() + 4242}};
  testing::LoopbackServer controller(
      "HTTP/1.1 200 OK\r\nContent-Length: 15\r\nConnection: close\r\n\r\n{\"success\":true}");
  learnControllerAddress() = controller.address();
  spool("spam.a1", request("Bob@bob.test"));
  spool("ham.a2", request("bob@bob.test"));
  spool("spam.a3", request("bob@bob.test"));
  spool("spam.c1", request("carol@carol.test"));  // carol's mailbox, not this file's owner's
  spool("spam.x1", request("nobody@bob.test"));   // no such mailbox
  spool("spam.x2", "Subject: no mailbox line\n\nx\n");
  spool("other", request("bob@bob.test"));        // not the learning programs' name
  auto d = drainSpamLearning(opreg::Ctx{});
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->learned, 3);
  EXPECT_EQ(d->refused, 3);
  EXPECT_EQ(d->left, 0);
  for (const char* gone : {"spam.a1", "ham.a2", "spam.a3", "spam.c1", "spam.x1", "spam.x2"})
    EXPECT_FALSE(spooled(gone)) << gone;
  EXPECT_TRUE(spooled("other"));
  std::vector<std::string> requests = controller.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const std::string& r : requests) {
    EXPECT_TRUE(r.starts_with("POST /learnspam ") || r.starts_with("POST /learnham ")) << r;
    EXPECT_NE(r.find("\r\nDeliver-To: bob@bob.test\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("\r\nPassword: Secret123\r\n"), std::string::npos) << r;
  }
  // One owner's share of a run: the rest waits for the next run, refused
  // files counting as much as learned ones.
  for (const char* name : {"spam.b1", "spam.b2", "spam.b3"}) spool(name, request("bob@bob.test"));
  spool("spam.b4", request("carol@carol.test"));
  auto capped = drainSpamLearning(opreg::Ctx{}, SpoolLimits{.perOwner = 2});
  ASSERT_TRUE(capped) << capped.error().Message();
  EXPECT_EQ(capped->learned + capped->refused, 2);
  EXPECT_EQ(capped->left, 2);
  auto next = drainSpamLearning(opreg::Ctx{}, SpoolLimits{.perOwner = 2});
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->learned + next->refused, 2);
  EXPECT_EQ(next->left, 0);
  EXPECT_EQ(capped->learned + next->learned, 3);
  // A run's share in bytes: a file past it waits too.
  spool("spam.c2", request("bob@bob.test"));
  auto bytes = drainSpamLearning(opreg::Ctx{}, SpoolLimits{.runBytes = 0});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->left, 1);
  EXPECT_TRUE(spooled("spam.c2"));
}

// The controller away: the drain stops with its error and the spooled
// messages stay for the next one; an empty or missing spool does nothing.
TEST_F(LearnDrain, KeepsTheSpoolWhileTheControllerIsAway) {
  owners = {{"bob@bob.test", ::getuid()}};
  learnControllerAddress() = "127.0.0.1:1";
  auto none = drainSpamLearning(opreg::Ctx{});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(none->learned + none->failed + none->refused, 0);
  spool("ham.x1", request("bob@bob.test"));
  auto away = drainSpamLearning(opreg::Ctx{});
  ASSERT_FALSE(away);
  EXPECT_TRUE(away.error().Message().starts_with("rspamd controller: ")) << away.error().Message();
  EXPECT_TRUE(away.error().Message().ends_with(" (is rspamd running? systemctl status rspamd)"))
      << away.error().Message();
  EXPECT_EQ(testing::ReadFile(learnSpoolDir() + "/ham.x1"), request("bob@bob.test"));
}

}  // namespace
}  // namespace kelvra::mail
