// The credential vault: sealing and opening, what refuses to open, the
// master key, merging, minted secrets, expiry, wiping, and a seal killed at
// any moment leaving a whole file (and nothing once wiped).
#include "livemig/vault.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <thread>

#include "base/ascii.hpp"
#include "base/codec.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "livemig/conn.hpp"
#include "opreg/failure.hpp"
#include "sys/seal.hpp"
#include "testsupport/killed.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::livemig {
namespace {

namespace fs = std::filesystem;

// Two valid ids that differ in their last part; the second is for the test that copies a sealed
// file under another migration.
constexpr const char* kID = "lm-1772366400-0a1b2c";
constexpr const char* kOther = "lm-1772366400-ffffff";

// Leaves FTP out and gives a port and security to the second mailbox alone, so that the JSON check
// sees unset members omitted and the merge test has a login to add.
liveCredentials sample() {
  liveCredentials c;
  c.SSH = liveSSHCredential{.Host = "old.example.net", .Port = 2222, .User = "web1", .Password = "ssh-secret-1"};
  c.MySQL = liveMySQLCredential{.Host = "db.example.net", .User = "web1", .Password = "mysql-secret-2"};
  c.IMAP = {
      {.Host = "mail.example.net", .User = "a@example.com", .Pass = "imap-pass-a", .Dest = "a@example.com"},
      {.Host = "mail.example.net", .Port = 143, .User = "b@example.com", .Pass = "imap-pass-b",
       .Security = "starttls", .Dest = "b@example.com"},
  };
  return c;
}

// Empty when the error is not an opreg failure, which is how the table in WhatDoesNotOpen expects
// a key file of the wrong length to be reported.
std::string codeOf(const base::Error& e) {
  auto* f = base::As<opreg::Failure>(e);
  return f ? f->Code : "";
}

// The plaintext of the sealed file, opened with the derived key directly.
std::string sealedJSON(const std::string& id) {
  // Goes round openCredentials to see the plaintext as it was sealed, before opening fills in
  // members. With create false the key has to exist already from the seal.
  auto key = liveAEAD(false);
  EXPECT_TRUE(key);
  auto raw = base::Base64Decode(base::ascii::TrimSpace(kelvra::testing::MustRead(liveCredentialsPath(id))));
  std::string plain;
  // The id is passed as the additional data; with a different one the tag check fails and there is
  // no plaintext to compare.
  EXPECT_TRUE(sys::GCMOpen(*key, id, *raw, plain));
  return plain;
}

TEST(LiveVault, RoundTripKeepsEveryMemberAndSealsNoInMemoryOne) {
  kelvra::testing::ScopedRoot root;
  liveCredentials c = sample();
  // These three values must not come back: the path and the run id are replaced on opening, and
  // the minted secret is gone.
  c.sshKeyPath = "/elsewhere";
  c.runID = "not-sealed";
  c.mint("minted-token-1");
  ASSERT_TRUE(sealCredentials(kID, c));
  auto back = openCredentials(kID);
  ASSERT_TRUE(back) << back.error().Message();
  // JSON leaves out the in-memory members, so this compares the sealed ones alone and the next
  // three checks take the others one by one.
  EXPECT_EQ(base::ToJSON(*back), base::ToJSON(sample()));
  EXPECT_EQ(back->runID, kID);
  EXPECT_EQ(back->sshKeyPath, root.path() + "/var/lib/kelvra/live-migrations/" + kID + "/id_ed25519");
  EXPECT_TRUE(back->mintedSecrets().empty());
  // Each opening is a job of its own: its SSH transports share connections
  // among themselves, never with another opening's.
  auto again = openCredentials(kID);
  ASSERT_TRUE(again);
  auto t1 = liveSSHFor(*back), t2 = liveSSHFor(*back), t3 = liveSSHFor(*again);
  ASSERT_TRUE(t1 && t2 && t3);
  // Without this, two null shares would pass the equality below and prove nothing.
  ASSERT_NE(t1->Share, nullptr);
  EXPECT_EQ(t1->Share, t2->Share);
  EXPECT_NE(t1->Share, t3->Share);
  // Pins the stored form: ssh, mysql and imap in that order, no ftp, and no port on the first
  // mailbox. A renamed member would still round-trip within one build, but values sealed under the
  // old name would no longer be found.
  EXPECT_EQ(sealedJSON(kID),
            R"({"ssh":{"host":"old.example.net","port":2222,"user":"web1","password":"ssh-secret-1"},)"
            R"("mysql":{"host":"db.example.net","user":"web1","password":"mysql-secret-2"},)"
            R"("imap":[{"host":"mail.example.net","user":"a@example.com","pass":"imap-pass-a","dest":"a@example.com"},)"
            R"({"host":"mail.example.net","port":143,"user":"b@example.com","pass":"imap-pass-b",)"
            R"("security":"starttls","dest":"b@example.com"}]})");
  struct stat st;
  ASSERT_EQ(::stat(liveCredentialsPath(kID).c_str(), &st), 0);
  // The mask 07777 includes the setuid, setgid and sticky bits, so a stray one of those fails the
  // check as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(fs::path(liveCredentialsPath(kID)).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // No password in the clear anywhere under the root.
  for (const auto& e : fs::recursive_directory_iterator(root.path())) {
    if (!e.is_regular_file()) continue;
    auto text = kelvra::testing::MustRead(e.path());
    for (const char* secret : {"ssh-secret-1", "mysql-secret-2", "imap-pass-a", "imap-pass-b"})
      EXPECT_EQ(text.find(secret), std::string::npos) << e.path() << " holds " << secret;
  }
}

// Goes through three states: nothing on the node, a sealed file without a master key, and a first
// seal that makes the key. The two failed opens share the code no_credentials and differ in their
// message.
TEST(LiveVault, NoKeyFileOpensNothingAndCreatesNone) {
  kelvra::testing::ScopedRoot root;
  // There is no record for this id either, so the account lookup finds nothing and the message
  // shows <account>.
  auto none = openCredentials(kID);
  ASSERT_FALSE(none);
  EXPECT_EQ(codeOf(none.error()), "no_credentials");
  EXPECT_EQ(none.error().Message(),
            std::string("live migration ") + kID +
                " has no credentials on this node — they were wiped, expired, or never given. Add them again with "
                "`kelvctl migrate source add <account> --id " + kID +
                "` and the credentials as JSON on standard input");
  // A sealed file but no key: nothing sealed can be opened, and no key is made.
  base::MkdirAll(fs::path(liveCredentialsPath(kID)).parent_path(), 0700);
  // AAAA decodes to 3 bytes, too short to be a sealed file. The failure expected is still the
  // missing key, so the key is asked for before the content is judged.
  ASSERT_TRUE(base::WriteFileAtomic(liveCredentialsPath(kID), "AAAA\n", 0600));
  auto nokey = openCredentials(kID, "web1");
  ASSERT_FALSE(nokey);
  EXPECT_EQ(codeOf(nokey.error()), "no_credentials");
  EXPECT_EQ(nokey.error().Message(), "this node has no migration credential key yet (" + liveMasterKeyPath() +
                                         " is missing), so there is nothing sealed to open");
  // A key made by an open could not decrypt anything already sealed, and it would hide that the
  // right key is missing.
  EXPECT_FALSE(fs::exists(liveMasterKeyPath()));
  ASSERT_TRUE(sealCredentials(kID, sample()));
  auto text = kelvra::testing::MustRead(liveMasterKeyPath());
  // 32 bytes in base64 take 11 groups of 4 characters, 44 in all, and the newline makes 45.
  EXPECT_EQ(text.size(), 45u);
  EXPECT_EQ(text.back(), '\n');
  struct stat st;
  ASSERT_EQ(::stat(liveMasterKeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(fs::path(liveMasterKeyPath()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Each case begins with a good seal, spoils one thing and then opens. Content that cannot be taken
// apart is reported as corrupt, such as bad base64 or 11 bytes where the nonce alone needs 12.
// Content that can be read but fails the tag check is reported as undecryptable.
TEST(LiveVault, WhatDoesNotOpen) {
  kelvra::testing::ScopedRoot root;
  // Writes a key file that decodes to n bytes: 31 and 33 fall on either side of the valid length,
  // while 32 is a well-formed key that is merely the wrong one.
  auto keyOf = [](size_t n) { return base::Base64(std::string(n, 'k')) + "\n"; };
  const std::string undecryptable = std::string("could not be decrypted (wrong or replaced ") +
                                    root.path() + "/etc/kelvra/secrets/live-migration.key)";
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string id, code, message;
  } cases[] = {
      {"copied under another id",
       [] {
         // The master key is still the right one here; it is the id bound in as additional data
         // that makes the copy fail. Without that binding the file would open as the other
         // migration's credentials.
         base::MkdirAll(fs::path(liveCredentialsPath(kOther)).parent_path(), 0700);
         fs::copy_file(liveCredentialsPath(kID), liveCredentialsPath(kOther));
       },
       kOther, "bad_credentials", std::string("the credentials of ") + kOther + " " + undecryptable},
      {"master key replaced", [&] { base::WriteFileAtomic(liveMasterKeyPath(), keyOf(32), 0600); }, kID,
       "bad_credentials", std::string("the credentials of ") + kID + " " + undecryptable},
      {"key of 31 bytes", [&] { base::WriteFileAtomic(liveMasterKeyPath(), keyOf(31), 0600); }, kID, "",
       liveMasterKeyPath() + " is not a valid key (32 bytes, base64)"},
      {"key of 33 bytes", [&] { base::WriteFileAtomic(liveMasterKeyPath(), keyOf(33), 0600); }, kID, "",
       liveMasterKeyPath() + " is not a valid key (32 bytes, base64)"},
      {"not base64", [] { base::WriteFileAtomic(liveCredentialsPath(kID), "#!*\n", 0600); }, kID,
       "bad_credentials", std::string("the credentials of ") + kID + " are corrupt"},
      {"shorter than a nonce",
       [] { base::WriteFileAtomic(liveCredentialsPath(kID), base::Base64("12345678901") + "\n", 0600); }, kID,
       "bad_credentials", std::string("the credentials of ") + kID + " are corrupt"},
      {"one byte altered",
       [] {
         // The file holds base64, so it is decoded, altered and encoded again; changing the text
         // itself could give invalid base64 and end in the corrupt case instead.
         auto raw = *base::Base64Decode(base::ascii::TrimSpace(kelvra::testing::MustRead(liveCredentialsPath(kID))));
         // A single flipped bit is enough for the tag check to fail.
         raw[20] ^= 1;
         base::WriteFileAtomic(liveCredentialsPath(kID), base::Base64(raw) + "\n", 0600);
       },
       kID, "bad_credentials", std::string("the credentials of ") + kID + " " + undecryptable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both trees go, so that neither a spoilt key nor a leftover sealed file reaches the next
    // case. The seal below then makes a new master key.
    fs::remove_all(root.path() + "/var");
    fs::remove_all(root.path() + "/etc");
    ASSERT_TRUE(sealCredentials(kID, sample()));
    // The key as the seal made it, taken before the spoiling so that the end of the loop can show
    // that a failed open leaves it alone.
    const std::string key = kelvra::testing::MustRead(liveMasterKeyPath());
    c.spoil();
    // Read after the spoiling and under the id to be opened, which in the first case is the copy
    // and not the original.
    const std::string sealedBefore = kelvra::testing::MustRead(liveCredentialsPath(c.id));
    auto got = openCredentials(c.id);
    ASSERT_FALSE(got);
    EXPECT_EQ(codeOf(got.error()), c.code);
    EXPECT_EQ(got.error().Message(), c.message);
    // A failed open changes nothing.
    EXPECT_EQ(kelvra::testing::MustRead(liveCredentialsPath(c.id)), sealedBefore);
    if (c.code.empty()) {
      // Nothing ever replaces an unusable key file, not even a seal.
      const std::string bad = kelvra::testing::MustRead(liveMasterKeyPath());
      EXPECT_FALSE(sealCredentials(kID, sample()));
      EXPECT_EQ(kelvra::testing::MustRead(liveMasterKeyPath()), bad);
    } else if (c.name != "master key replaced") {
      // The replaced key is left out because there the case itself changed the file, so it can no
      // longer match the key read before.
      EXPECT_EQ(kelvra::testing::MustRead(liveMasterKeyPath()), key);
    }
  }
}

TEST(LiveVault, MergeRules) {
  liveCredentials stored = sample();
  liveCredentials in;
  in.FTP = liveFTPCredential{.Host = "ftp.example.net", .User = "u", .Password = "ftp-pass"};
  in.MySQL = liveMySQLCredential{.Host = "db2.example.net", .User = "other", .Password = "new-mysql"};
  in.IMAP = {
      {.User = "A", .Pass = "replaced-a", .Dest = "A@Example.COM"},
      {.User = "c1", .Pass = "first-c", .Dest = "c@example.com"},
      {.User = "c2", .Pass = "second-c", .Dest = "C@example.com"},
  };
  // The stored record has ssh, mysql and mailboxes a and b. Afterwards ftp is added, mysql is
  // replaced, a is replaced in its place, b is kept, and c is appended once although it was given
  // twice.
  stored.merge(in);
  ASSERT_TRUE(stored.SSH);  // absent in the new record: kept
  EXPECT_EQ(stored.SSH->Password, "ssh-secret-1");
  ASSERT_TRUE(stored.FTP);
  EXPECT_EQ(stored.FTP->Password, "ftp-pass");
  // Replaced whole, never field by field: the port of the old login is gone.
  EXPECT_EQ(base::ToJSON(*stored.MySQL), R"({"host":"db2.example.net","user":"other","password":"new-mysql"})");
  ASSERT_EQ(stored.IMAP.size(), 3u);
  EXPECT_EQ(stored.IMAP[0].Pass, "replaced-a");
  // The spelling of the address changes too, because the whole entry is replaced and not just its
  // login.
  EXPECT_EQ(stored.IMAP[0].Dest, "A@Example.COM");
  EXPECT_EQ(stored.IMAP[1].Pass, "imap-pass-b");
  EXPECT_EQ(stored.IMAP[2].Pass, "second-c");  // two for one mailbox: the later wins
  // An empty record takes nothing away, so the three mailboxes remain.
  liveCredentials empty;
  stored.merge(empty);
  EXPECT_EQ(stored.IMAP.size(), 3u);
}

TEST(LiveVault, MintFromManyThreads) {
  // Eight threads released at once, each minting a 7-byte secret (dropped)
  // and an 8-byte one (kept) in turn while the others read and copy the
  // record: every kept secret is there exactly once, in its thread's order.
  constexpr int kThreads = 8, kEach = 2000;
  liveCredentials c;
  // Holds the threads until all eight have built their strings, so that the minting overlaps and
  // does not run one thread after another.
  std::latch start(kThreads);
  std::atomic<size_t> seenMost{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      // Built before the start so that the timed part is spent in mint and not in formatting.
      std::vector<std::string> shortOnes, kept;
      for (int i = 0; i < kEach; i++) {
        // The first digit is the thread and the rest is the counter: thread 3 at i = 42 gives
        // 3000042 here and 30000042 below. One digit is enough for the thread as long as kThreads
        // is at most 10.
        shortOnes.push_back(base::Sprintf("%d%06d", t, i));  // 7 bytes
        kept.push_back(base::Sprintf("%d%07d", t, i));       // 8 bytes
      }
      start.arrive_and_wait();
      for (int i = 0; i < kEach; i++) {
        c.mint(std::move(shortOnes[i]));
        c.mint(std::move(kept[i]));
        // True for i = 0, 128 and so on up to 1920, which makes 16 copies per thread spread over
        // the run.
        if (i % 128 == 0) {
          const liveCredentials copy = c;  // copies the list under its lock
          const size_t n = copy.mintedSecrets().size();
          size_t most = seenMost.load();
          // Raises the shared maximum without a lock. A failed exchange reloads most, so the loop
          // ends once n is stored or another thread has stored a value at least as large.
          while (n > most && !seenMost.compare_exchange_weak(most, n)) {
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::vector<std::string> got = c.mintedSecrets();
  // 8 threads of 2000 make 16000; a short secret let in, or a kept one lost or doubled, would
  // change the count.
  ASSERT_EQ(got.size(), size_t{kThreads} * kEach);
  // next[t] is the counter expected next from thread t. The threads may interleave in any way, but
  // within one thread the counters must rise by one, so a secret that is lost, doubled or out of
  // place fails at its position.
  std::vector<int> next(kThreads, 0);
  for (const std::string& s : got) {
    ASSERT_EQ(s.size(), 8u) << s;
    const int t = s[0] - '0';
    // Checked before t is used as an index, so a damaged string fails the test and does not read
    // outside next.
    ASSERT_TRUE(t >= 0 && t < kThreads) << s;
    ASSERT_EQ(s, base::Sprintf("%d%07d", t, next[t])) << "out of order or lost";
    ++next[t];
  }
  // Copies taken while the others minted saw part of the list, never more.
  EXPECT_GT(seenMost.load(), 0u);
  // The last copy in a thread is taken at i = 1920, when it still has 79 secrets to keep, so no
  // copy can hold the full list.
  EXPECT_LT(seenMost.load(), got.size());
  liveCredentials one;
  one.mint("1234567");
  EXPECT_TRUE(one.mintedSecrets().empty());
  one.mint("12345678");
  EXPECT_EQ(one.mintedSecrets(), std::vector<std::string>{"12345678"});
  mint(nullptr, "12345678");
  EXPECT_TRUE(mintedSecrets(nullptr).empty());
}

// Zero and a negative period both give the default of 336 hours, 1209600 seconds, while 30 days is
// kept as asked.
TEST(LiveVault, StampExpiry) {
  struct Case {
    int64_t d;
    int64_t want;
  } cases[] = {{0, 336 * 3600}, {-5, 336 * 3600}, {30 * 24 * base::Duration::Hour, 30 * 24 * 3600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d);
    // WipedAt starts out set so that its clearing can be seen.
    LiveMigration m{.ID = kID, .WipedAt = "2026-01-01T00:00:00Z"};
    // The clock is read on both sides of the call, so the expiry must fall between the two
    // readings plus the period, even when a second turns over in between.
    const int64_t before = base::Time::Now().Unix();
    stampExpiry(m, base::Duration(c.d));
    const int64_t after = base::Time::Now().Unix();
    auto at = base::ParseRFC3339(m.ExpiresAt);
    ASSERT_TRUE(at) << m.ExpiresAt;
    EXPECT_TRUE(m.ExpiresAt.ends_with("Z"));
    EXPECT_GE(at->Unix(), before + c.want);
    EXPECT_LE(at->Unix(), after + c.want);
    EXPECT_TRUE(m.WipedAt.empty());
  }
}

// Takes one migration through four calls: within its period, just expired, expired with no context
// to warn through, and with a time that cannot be read.
TEST(LiveVault, ExpiredCredentialsAreWipedOnFirstUse) {
  kelvra::testing::ScopedRoot root;
  LiveMigration m{.ID = kID, .Account = "web1", .CreatedAt = "2026-03-01T12:00:00Z"};
  // The wipe stamps the record by reloading it from disk, so it must have been saved first.
  ASSERT_TRUE(m.Save());
  ASSERT_TRUE(sealCredentials(kID, sample()));
  kelvra::testing::WriteFile(liveKeyFile(kID), "PRIVATE KEY");
  // The public half is planted to show that the wipe removes the private key and leaves this file.
  kelvra::testing::WriteFile(liveKeyFile(kID) + ".pub", "ssh-ed25519 AAAA");
  std::vector<std::string> warnings;
  opreg::Ctx ctx{.Warn = [&](const std::string& l) { warnings.push_back(l); }};

  // Set in m and not saved: whether credentials have expired is judged on the caller's copy, not
  // on the stored record.
  stampExpiry(m, base::Duration(base::Duration::Hour));
  auto fine = requireLiveCredentials(&ctx, m);
  ASSERT_TRUE(fine) << fine.error().Message();
  EXPECT_EQ(fine->SSH->Password, "ssh-secret-1");

  // One second in the past is already expired.
  m.ExpiresAt = liveStamp(base::Time::Now().Add(base::Duration(-base::Duration::Second)));
  auto gone = requireLiveCredentials(&ctx, m);
  ASSERT_FALSE(gone);
  EXPECT_EQ(codeOf(gone.error()), "credentials_expired");
  EXPECT_EQ(gone.error().Message(), std::string("the credentials of ") + kID + " expired at " + m.ExpiresAt +
                                        " and were wiped. Add them again with `kelvctl migrate source add web1 "
                                        "--id " + kID + "` and the credentials as JSON on standard input");
  EXPECT_EQ(warnings, std::vector<std::string>{std::string("warning: the credentials of ") + kID + " expired at " +
                                               m.ExpiresAt + " and have been wiped"});
  EXPECT_FALSE(hasCredentials(kID));
  EXPECT_FALSE(fs::exists(liveKeyFile(kID)));
  EXPECT_TRUE(fs::exists(liveKeyFile(kID) + ".pub"));
  EXPECT_FALSE(m.WipedAt.empty());
  auto saved = LoadLiveMigration(kID);
  ASSERT_TRUE(saved);
  // The caller's copy and the stored record carry the same stamp, so a caller that goes on using m
  // sees the wipe without reloading.
  EXPECT_EQ(saved->WipedAt, m.WipedAt);
  // Without a sink it still refuses; an unparsable time never expires.
  EXPECT_FALSE(requireLiveCredentials(nullptr, m));
  m.ExpiresAt = "soon";
  // An unreadable time passes the expiry check, so the call goes on to open, finds the sealed file
  // gone and gives no_credentials, not credentials_expired. The account in the message comes from
  // m.
  auto after = requireLiveCredentials(nullptr, m);
  ASSERT_FALSE(after);
  EXPECT_EQ(codeOf(after.error()), "no_credentials");
  EXPECT_NE(after.error().Message().find("migrate source add web1 --id"), std::string::npos);
}

// The first wipe removes both files and the second finds neither, which still counts as success.
TEST(LiveVault, WipingTwiceSucceeds) {
  kelvra::testing::ScopedRoot root;
  ASSERT_TRUE(sealCredentials(kID, sample()));
  kelvra::testing::WriteFile(liveKeyFile(kID), "PRIVATE KEY");
  EXPECT_TRUE(hasCredentials(kID));
  EXPECT_TRUE(wipeCredentials(kID));
  EXPECT_FALSE(hasCredentials(kID));
  EXPECT_FALSE(fs::exists(liveKeyFile(kID)));
  EXPECT_TRUE(wipeCredentials(kID));
  // An id that would lead out of the migration directories is refused both ways: the query answers
  // no, and the wipe fails before anything is unlinked.
  EXPECT_FALSE(hasCredentials("../x"));
  EXPECT_FALSE(wipeCredentials("../x"));
}

// A seal killed at any moment leaves the old file or the new one, whole.
TEST(LiveVault, KilledSealLeavesAWholeFile) {
  kelvra::testing::ScopedRoot root;
  liveCredentials older = sample(), newer = sample();
  newer.SSH->Password = "the-new-password";
  ASSERT_TRUE(sealCredentials(kID, older));
  // Counts the rounds in which the newer login was found. At 0 the test would only have seen the
  // older file and shown nothing about replacing it.
  int sawNew = 0;
  kelvra::testing::KillDuringSaves(
      200,
      [&](unsigned round, const std::function<void()>& sealed) {
        // Starting at the round number varies which login is sealed first: round 3 begins with the
        // newer and round 4 with the older, and after that they alternate.
        for (unsigned i = round;; i++) {
          // _exit ends the process without running exit handlers or destructors.
          if (!sealCredentials(kID, (i % 2) ? newer : older)) ::_exit(2);
          sealed();
        }
      },
      [&](int round) {
        auto got = openCredentials(kID);
        // Opening verifies the tag over the entire content, so a file that was cut short or mixed
        // from two seals would fail here and could not pass for either login.
        ASSERT_TRUE(got) << "after kill " << round << ": " << got.error().Message();
        ASSERT_TRUE(got->SSH->Password == "ssh-secret-1" || got->SSH->Password == "the-new-password");
        if (got->SSH->Password == "the-new-password") sawNew++;
      });
  EXPECT_GT(sawNew, 0);
  // A seal killed before its rename leaves its temporary, the sealed logins
  // in it: the wipe takes those too.
  kelvra::testing::WriteFile(LiveMigrationDir(kID) + "/.credentials.enc.4242", "sealed");
  ASSERT_TRUE(wipeCredentials(kID));
  for (const auto& e : fs::directory_iterator(LiveMigrationDir(kID)))
    EXPECT_FALSE(e.path().filename().string().starts_with(".credentials.enc.")) << e.path();
}

}  // namespace
}  // namespace kelvra::livemig
