/*
 * Tests the saved trust state, its alarms and refusals, and the wording of time spans. The tests
 * that touch the disk open a ScopedRoot first and reach the file through updateTrustPath,
 * comparing its exact text or modes where the format matters. The alarm, staleness and wording
 * tests work on values in memory with fixed times. The last test forks two processes to show that
 * lock, load, change and save in that order loses nothing.
 */
#include "update/trust.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/paths.hpp"
#include "opreg/ctx.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::update {
namespace {

// For literals in this file only: value() is taken without a check, so the text must be valid RFC
// 3339.
base::Time At(const char* rfc3339) { return base::ParseRFC3339(rfc3339).value(); }

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits. If
  // stat fails, the zeroed struct makes this 0 after the failure is recorded.
  return st.st_mode & 07777;
}

TEST(UpdateTrust, NoFileThenFirstSave) {
  kelvra::testing::ScopedRoot root;
  auto trust = LoadUpdateTrust();
  ASSERT_TRUE(trust) << trust.error().Message();
  EXPECT_TRUE(trust->HighestVersion.empty() && trust->Channels.empty() && trust->Alarms.empty() &&
              trust->WorkingKeys.empty());
  // Save returns an error that is true on failure, so ASSERT_FALSE here means the save worked.
  ASSERT_FALSE(trust->Save());
  EXPECT_EQ(ModeOf(paths::VarLib()), 0755u);  // the shared directory's mode, whoever makes it
  EXPECT_EQ(ModeOf(updateTrustPath()), 0600u);
  // The empty maps and the zero serial vanish through omitempty. last_verified_at has no
  // omitempty, so the zero time is written out as year 1.
  EXPECT_EQ(kelvra::testing::ReadFile(updateTrustPath()),
            "{\n"
            "  \"_note\": \"kelvctl keeps this file. Editing it by hand lowers the anti-rollback floor.\",\n"
            "  \"last_verified_at\": \"0001-01-01T00:00:00Z\"\n"
            "}\n");
}

// Fills every top-level part of the state, so that each key appears in the text, then loads and
// saves again. Equal bytes at the end show that no written field is lost or changed on the way
// back in.
TEST(UpdateTrust, RoundTripKeepsTheKeyOrder) {
  kelvra::testing::ScopedRoot root;
  UpdateTrust t;
  t.HighestVersion["kelvra-agent"] = "1.2.3";
  t.Channels["stable"] = ChannelTrust{.SignedAt = At("2026-01-01T00:00:00Z"),
                                      .ExpiresAt = At("2026-01-08T00:00:00Z"),
                                      .SeenAt = At("2026-01-02T03:04:05Z")};
  t.Raise("key", "the working key ... expired", At("2026-01-03T00:00:00Z"));
  // Reason is left unset on purpose; the check for "reason" below relies on it.
  t.Downgrades.push_back({.Package = "kelvra-agent", .From = "1.2.3", .To = "1.2.2", .At = At("2026-01-04T00:00:00Z"), .Actor = "root"});
  t.RevocationSerial = 4;
  t.WorkingKeys["0807060504030201"] = WorkingKeyTrust{.Serial = 3, .Purpose = {"latest", "manifest"},
                                                      .NotBefore = At("2026-01-01T00:00:00Z"),
                                                      .NotAfter = At("2027-01-01T00:00:00Z"), .IssuedBy = "aa",
                                                      .SeenAt = At("2026-01-02T00:00:00Z"), .Revoked = true};
  ASSERT_FALSE(t.Save());
  std::string text = kelvra::testing::ReadFile(updateTrustPath());
  std::vector<size_t> at;
  for (const char* key : {"\"_note\"", "\"highest_version\"", "\"channels\"", "\"alarms\"", "\"downgrades\"",
                          "\"last_verified_at\"", "\"revocation_serial\": 4", "\"working_keys\""})
    at.push_back(text.find(key));
  // Rising positions prove the key order. The npos check has to come first: npos is the largest
  // size_t, so a missing last key would otherwise pass the less-than test.
  for (size_t i = 0; i < at.size(); i++) {
    ASSERT_NE(at[i], std::string::npos) << i << "\n" << text;
    if (i) { EXPECT_LT(at[i - 1], at[i]) << i; }
  }
  EXPECT_EQ(text.find("\"reason\""), std::string::npos);
  EXPECT_NE(text.find("\"revoked\": true"), std::string::npos);
  auto back = LoadUpdateTrust();
  ASSERT_TRUE(back) << back.error().Message();
  // Saves what was loaded, with no change between, so any difference in the text comes from
  // decoding or encoding.
  back->Save();
  EXPECT_EQ(kelvra::testing::ReadFile(updateTrustPath()), text);
}

TEST(UpdateTrust, DamagedOrUnreadableFileFailsAndStays) {
  kelvra::testing::ScopedRoot root;
  // JSON cut off after a key, as a partly written file might be.
  kelvra::testing::WriteFile(updateTrustPath(), "{\"highest_version\": ");
  auto trust = LoadUpdateTrust();
  ASSERT_FALSE(trust);
  EXPECT_EQ(trust.error().Message(), updateTrustPath() +
                                         " is unreadable (unexpected end of JSON input); repair it or remove it "
                                         "deliberately — removing it clears the anti-rollback floor");
  // A failed load must leave the damaged bytes in place, since they may still be repaired by hand.
  EXPECT_EQ(kelvra::testing::ReadFile(updateTrustPath()), "{\"highest_version\": ");
  // A directory in the file's place: the read error itself.
  ::unlink(updateTrustPath().c_str());
  // A directory cannot be read as a file, yet it exists, so the load must fail and not fall back
  // to the empty state. The error names the path but lacks the "is unreadable" wording used for
  // content that does not decode.
  ASSERT_EQ(::mkdir(updateTrustPath().c_str(), 0700), 0);
  trust = LoadUpdateTrust();
  ASSERT_FALSE(trust);
  EXPECT_EQ(trust.error().Message().find("is unreadable"), std::string::npos) << trust.error().Message();
  EXPECT_NE(trust.error().Message().find(updateTrustPath()), std::string::npos) << trust.error().Message();
}

TEST(UpdateTrust, Alarms) {
  UpdateTrust t;
  EXPECT_TRUE(t.Raise("key", "first", At("2026-01-02T00:00:00Z")));
  // The second raise of an open kind returns false. It moves LastSeen and Message on, while Since
  // stays at the first time and Count reaches 2.
  EXPECT_FALSE(t.Raise("key", "second", At("2026-01-03T00:00:00Z")));
  // The reference survives the later raises, because std::map does not move its entries on
  // insertion. It must not be used after Clear("key") below, which erases the entry.
  const TrustAlarm& key = t.Alarms.at("key");
  EXPECT_TRUE(key.Since.Equal(At("2026-01-02T00:00:00Z")));
  EXPECT_TRUE(key.LastSeen.Equal(At("2026-01-03T00:00:00Z")));
  EXPECT_EQ(key.Message, "second");
  EXPECT_EQ(key.Count, 2);
  // Raised later but dated earlier, so insertion order and time order differ. "artifact" must come
  // first, then "key" and "signature", which share a time and fall back to kind order.
  t.Raise("artifact", "older", At("2026-01-01T00:00:00Z"));
  t.Raise("signature", "same time", At("2026-01-02T00:00:00Z"));
  std::vector<std::string> order;
  for (const TrustAlarm& a : t.OpenAlarms()) order.push_back(a.Kind);
  EXPECT_EQ(order, (std::vector<std::string>{"artifact", "key", "signature"}));
  EXPECT_FALSE(t.Clear("rollback"));
  EXPECT_EQ(t.Alarms.size(), 3u);
  EXPECT_TRUE(t.Clear("key"));
  EXPECT_FALSE(t.Alarms.contains("key"));
}

TEST(UpdateTrust, RefusalsAndTheirAlarms) {
  kelvra::testing::ScopedRoot root;
  base::Error inner = base::New("inner cause");
  // The %w argument has to stay reachable by Is as well as appear in the message.
  base::Error refusal = refuse("rollback", "version below the floor: %w", inner);
  EXPECT_EQ(refusal.Message(), "version below the floor: inner cause");
  EXPECT_TRUE(base::Is(refusal, inner));
  // A second layer of wrapping, as a caller adding context would make; the kind must still be
  // found beneath it.
  base::Error wrapped = base::Errorf("refusing the update: %w", refusal);
  ASSERT_NE(base::As<errUpdateRefused>(wrapped), nullptr);
  EXPECT_EQ(base::As<errUpdateRefused>(wrapped)->Kind, "rollback");

  std::vector<std::string> log;
  // The lambda holds log by reference, so log is declared before ctx and outlives it.
  opreg::Ctx ctx{.Log = [&](const std::string& line) { log.push_back(line); }};
  UpdateTrust t;
  // An error with no refusal inside is filed under "signature".
  recordRefusal(&ctx, t, base::New("plain failure"));
  recordRefusal(&ctx, t, wrapped);
  recordRefusal(&ctx, t, wrapped);
  EXPECT_EQ(t.Alarms.at("signature").Message, "plain failure");
  EXPECT_EQ(t.Alarms.at("rollback").Message, "refusing the update: version below the floor: inner cause");
  EXPECT_EQ(t.Alarms.at("rollback").Count, 2);
  // Three refusals give two lines, because the second "rollback" only refreshes an open alarm.
  EXPECT_EQ(log, (std::vector<std::string>{"ALARM: plain failure",
                                           "ALARM: refusing the update: version below the floor: inner cause"}));
  auto saved = LoadUpdateTrust();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Alarms.size(), 2u);

  // A save that fails is logged; the refusal stays the caller's to return.
  ::unlink(updateTrustPath().c_str());
  // Puts a non-empty directory where the state file belongs, so the rename at the end of Save
  // cannot succeed. The unlink above has to free the name first.
  kelvra::testing::WriteFile(updateTrustPath() + "/in-the-way", "");
  log.clear();
  recordRefusal(&ctx, t, base::New("another"));
  // A kind not yet open would have logged an ALARM line too, making two.
  ASSERT_EQ(log.size(), 1u);  // the signature alarm was open already
  EXPECT_TRUE(log[0].starts_with("could not record the refusal in " + updateTrustPath() + ": ")) << log[0];
}

TEST(UpdateTrust, ChannelStale) {
  ChannelTrust c;
  // A default ChannelTrust has a zero expiry and is stale at any time.
  EXPECT_TRUE(c.Stale(At("2026-01-01T00:00:00Z")));
  c.ExpiresAt = At("2026-01-02T00:00:00Z");
  // Exactly at the expiry is still current; one second later is not.
  EXPECT_FALSE(c.Stale(At("2026-01-02T00:00:00Z")));
  EXPECT_TRUE(c.Stale(At("2026-01-02T00:00:01Z")));
}

TEST(UpdateTrust, SpansInWords) {
  using D = base::Duration;
  base::Time now = At("2026-03-01T12:00:00Z");
  // The spans sit on both sides of each change of format: 59m59s is cut to "59m", 47h59m is the
  // last in hours, and 71h is still "2 days" because days are cut, not rounded.
  struct Case {
    D span;
    std::string text;
  } cases[] = {
      {D(0), "0m"},
      {D(59 * D::Minute + 59 * D::Second), "59m"},
      {D(D::Hour), "1h00m"},
      {D(47 * D::Hour + 59 * D::Minute), "47h59m"},
      {D(48 * D::Hour), "2 days"},
      {D(71 * D::Hour), "2 days"},
      {D(72 * D::Hour), "3 days"},
  };
  for (const Case& c : cases) EXPECT_EQ(roundDuration(c.span), c.text) << c.span.String();
  EXPECT_EQ(humanSince(base::Time(), now), "— there has never been one");
  EXPECT_EQ(humanSince(now.Add(D(-90 * D::Minute)), now), "1h30m ago");
  // One second ahead is enough to leave the "ago" form.
  EXPECT_EQ(humanSince(now.Add(D(D::Second)), now), "in the future");
  EXPECT_EQ(humanUntil(now.Add(D(-5 * D::Minute)), now), "no time at all");
  EXPECT_EQ(humanUntil(now.Add(D(3 * D::Hour)), now), "3h00m");
}

// Two writers doing load, change and save at once: under the writers' lock
// neither loses the other's entries.
TEST(UpdateTrust, ConcurrentWritersKeepBothChanges) {
  kelvra::testing::ScopedRoot root;
  constexpr int kRounds = 40;
  pid_t children[2];
  for (int w = 0; w < 2; w++) {
    // Separate processes share no memory, so the writers' changes can meet only in the file.
    children[w] = ::fork();
    ASSERT_GE(children[w], 0);
    if (children[w] == 0) {
      for (int i = 0; i < kRounds; i++) {
        // Declared inside the loop body, so the lock is released at the end of each round, after
        // Save, and the other writer can get in between rounds.
        auto lock = LockUpdateTrust();
        // The child leaves through _exit, so it runs none of the parent's test or cleanup code,
        // such as the destructor of root. Codes 2, 3 and 4 tell a failed lock, load and save
        // apart.
        if (!lock) ::_exit(2);
        auto t = LoadUpdateTrust();
        if (!t) ::_exit(3);
        t->HighestVersion["writer" + std::to_string(w) + "-" + std::to_string(i)] = "1.0";
        if (t->Save()) ::_exit(4);
      }
      ::_exit(0);
    }
  }
  for (pid_t c : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(c, &status, 0), c);
    // The raw status is printed on failure; the exit code is in its second byte, so a child that
    // left with 3 shows 768.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto t = LoadUpdateTrust();
  ASSERT_TRUE(t) << t.error().Message();
  // The keys are distinct, "writer0-0" to "writer1-39", so 80 entries must remain. A save built on
  // an outdated load would drop some of them.
  EXPECT_EQ(t->HighestVersion.size(), 2u * kRounds);
  // No writer's temporary is left behind.
  auto entries = base::ReadDir(paths::VarLib());
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  // The lock file stays after its release; only the two lasting names may be present.
  EXPECT_EQ(names, (std::vector<std::string>{"update-trust.json", "update-trust.json.lock"}));
}

}  // namespace
}  // namespace kelvra::update
