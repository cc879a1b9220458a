#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "state/certattempt.hpp"
#include "state/certredact.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::state {
namespace {

using base::Duration;
using base::Time;

const Time kT0 = Time::Unix(1767225600);  // 2026-01-01T00:00:00Z

Time At(int64_t minutes) { return kT0.Add(Duration(minutes * Duration::Minute)); }

CertAttempts Loaded() { return CertAttempts{LoadCertAttempts()}; }

TEST(CertAttemptKey, Normalises) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Example.COM", "example.com"},
      {"  Example.COM.", "example.com"},
      {" www.Example.com. ", "www.example.com."},  // the dot is looked at before the trim, so this one stays
      {"example.com.", "example.com"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(certAttemptKey(c.in), c.want) << "[" << c.in << "]";
}

TEST(CertAttemptBackoff, Schedule) {
  struct Case {
    int64_t failures;
    Duration wait;
  } cases[] = {
      {1, Duration(5 * Duration::Minute)}, {2, Duration(15 * Duration::Minute)}, {3, Duration(30 * Duration::Minute)},
      {4, Duration(Duration::Hour)},       {5, Duration(12 * Duration::Hour)},   {6, Duration(24 * Duration::Hour)},
      {7, Duration(168 * Duration::Hour)}, {9, Duration(168 * Duration::Hour)},
  };
  for (const auto& c : cases) {
    CertAttempt rec{.Name = "a", .Failures = c.failures, .LastAt = kT0};
    EXPECT_TRUE(rec.RetryAfter().Equal(kT0.Add(c.wait))) << c.failures;
    EXPECT_FALSE(rec.Due(kT0.Add(c.wait - Duration(1)))) << c.failures;
    EXPECT_TRUE(rec.Due(kT0.Add(c.wait))) << c.failures;
  }
  CertAttempt clean{.Name = "a", .Failures = 0, .LastAt = kT0};
  EXPECT_TRUE(clean.RetryAfter().Equal(kT0));
  EXPECT_TRUE(clean.Due(kT0));
  EXPECT_TRUE(CertAttempts{}.Due("nothing.example", kT0));
}

TEST(TrimAttemptError, StoredForm) {
  // Words, so no run is long enough to be redacted as a token.
  std::string long700;
  for (int i = 0; i < 70; i++) long700 += "abcdefghi ";
  std::string want600 = long700.substr(0, 599) + "\u2026";  // cut at 600, the trailing space trimmed
  // A two-byte character straddling byte 600 is left out whole.
  std::string straddle = long700.substr(0, 590) + "abcdefghx\u00e9tail";
  std::string straddleWant = straddle.substr(0, 599) + "\u2026";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  \n ", ""},
      {"  order failed  ", "order failed"},
      {"first line\nsecond   line", "first line \u00b7 second line"},
      {"tabs\tand\r\nbreaks", "tabs and \u00b7 breaks"},
      {long700, want600},
      {straddle, straddleWant},
  };
  for (const auto& c : cases) EXPECT_EQ(trimAttemptError(c.in), c.want) << c.in.substr(0, 40);
}

TEST(RedactCertLog, Patterns) {
  std::string run44 = "abcd+efgh/ijklmnopqrstuvwxyzABCDEFGHIJ012345";  // 44 characters with + and /
  ASSERT_EQ(run44.size(), 44u);
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"Authorization: Bearer abcdefghijkl rest", "Authorization: [redacted] rest"},
      {"proxy-authorization=Basic Zm9vOmJhcg== tail", "proxy-authorization: [redacted] tail"},
      {"sent bearer abcdefgh12345678 to it", "sent bearer [redacted] to it"},
      {"X-Api-Key: sekrit123 end", "X-Api-Key: [redacted] end"},
      {"client_secret : abc", "client_secret : [redacted]"},
      {"GET /x?token=abc123&page=2 HTTP", "GET /x?token=[redacted]&page=2 HTTP"},
      {"password=hunter2\" and pwd='x'", "password=[redacted]\" and pwd='x'"},
      {"key: -----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\n-----END EC PRIVATE KEY----- done",
       "key: [redacted] done"},
      {"id " + std::string(40, 'A') + " end", "id [redacted] end"},
      {"id " + std::string(39, 'A') + " end", "id " + std::string(39, 'A') + " end"},
      {"blob " + run44 + "== end", "blob [redacted] end"},
      {"path /" + run44 + " end", "path /" + run44 + " end"},
      {"no secrets in this one: 404 Not Found", "no secrets in this one: 404 Not Found"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactCertLog(c.in), c.want) << c.in;
}

class Ledger : public ::testing::Test {
 protected:
  testing::ScopedRoot root;
};

TEST_F(Ledger, RecordsUnderTheKeyAndRollsHistory) {
  ASSERT_TRUE(RecordCertAttempt("  Example.COM.", "", At(0)));  // key "example.com."
  ASSERT_TRUE(RecordCertAttempt("Shop.Example.com.", "boom 1", At(1)));
  for (int i = 2; i <= 3; i++) ASSERT_TRUE(RecordCertAttempt("shop.example.com", "boom " + std::to_string(i), At(i)));
  CertAttempts l = Loaded();
  const CertAttempt* rec = l.For("SHOP.example.com.");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Name, "shop.example.com");
  EXPECT_EQ(rec->Failures, 3);
  EXPECT_EQ(rec->LastError, "boom 3");
  EXPECT_FALSE(l.Due("shop.example.com", At(3 + 29)));
  EXPECT_TRUE(l.Due("shop.example.com", At(3 + 30)));

  ASSERT_TRUE(RecordCertAttempt("shop.example.com", "", At(4)));
  ASSERT_TRUE(RecordCertAttempt("shop.example.com", "", At(5)));
  ASSERT_TRUE(RecordCertAttempt("shop.example.com", "boom 6", At(6)));
  l = Loaded();
  rec = l.For("shop.example.com");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Failures, 1);
  ASSERT_EQ(rec->History.size(), 5u);
  EXPECT_TRUE(rec->History[0].At.Equal(At(6)));  // newest first, the first attempt pushed out
  EXPECT_TRUE(rec->History[4].At.Equal(At(2)));
  EXPECT_EQ(rec->History[1].Outcome, "ok");
  EXPECT_EQ(rec->History[1].Error, "");
  ASSERT_NE(l.For("EXAMPLE.com."), nullptr);

  // Nothing for an empty key.
  struct stat before {};
  ASSERT_EQ(::stat(CertAttemptsPath().c_str(), &before), 0);
  ASSERT_TRUE(RecordCertAttempt("   ", "boom", At(7)));
  EXPECT_EQ(LoadCertAttempts().size(), 2u);
}

TEST_F(Ledger, FileForm) {
  ASSERT_TRUE(RecordCertAttempt("b.example", "", At(0)));
  ASSERT_TRUE(RecordCertAttempt("a.example", "line one\nline two", kT0.Add(Duration(1500 * Duration::Millisecond))));
  ASSERT_TRUE(RecordCertRenewals({{"c.example", CertRenewalNote{.At = At(2), .Source = "schedule", .Due = false,
                                                                 .Reason = "  token=abc&x=1 "}}}));
  auto text = base::ReadFile(CertAttemptsPath());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "attempts": [
    {
      "name": "a.example",
      "failures": 1,
      "last_at": "2026-01-01T00:00:01.5Z",
      "last_outcome": "failed",
      "last_error": "line one · line two",
      "history": [
        {
          "at": "2026-01-01T00:00:01.5Z",
          "outcome": "failed",
          "error": "line one · line two"
        }
      ]
    },
    {
      "name": "b.example",
      "failures": 0,
      "last_at": "2026-01-01T00:00:00Z",
      "last_outcome": "ok",
      "history": [
        {
          "at": "2026-01-01T00:00:00Z",
          "outcome": "ok"
        }
      ]
    },
    {
      "name": "c.example",
      "failures": 0,
      "last_at": "0001-01-01T00:00:00Z",
      "last_outcome": "",
      "renewal": {
        "at": "2026-01-01T00:02:00Z",
        "source": "schedule",
        "due": false,
        "reason": "token=[redacted]\u0026x=1",
        "window_start": "0001-01-01T00:00:00Z",
        "window_end": "0001-01-01T00:00:00Z"
      }
    }
  ]
}
)");
  struct stat st {};
  ASSERT_EQ(::stat(CertAttemptsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((paths::Etc() + "/ssl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(CertAttemptsLockPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The renewal note leaves the attempt fields alone and an attempt keeps the note.
  ASSERT_TRUE(RecordCertAttempt("c.example", "", At(3)));
  CertAttempts l = Loaded();
  ASSERT_TRUE(l.For("c.example")->Renewal.has_value());
  EXPECT_EQ(l.For("c.example")->LastOutcome, "ok");
}

TEST_F(Ledger, ForgetWithoutRecordWritesNothing) {
  ASSERT_TRUE(RecordCertAttempt("keep.example", "", At(0)));
  struct stat before {}, after {};
  ASSERT_EQ(::stat(CertAttemptsPath().c_str(), &before), 0);
  ASSERT_TRUE(ForgetCertAttempt("other.example"));
  ASSERT_EQ(::stat(CertAttemptsPath().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);

  ASSERT_TRUE(ForgetCertAttempt("KEEP.example."));
  EXPECT_TRUE(LoadCertAttempts().empty());
  EXPECT_EQ(kelvra::testing::MustRead(CertAttemptsPath()), "{}\n");
}

TEST_F(Ledger, InvalidJSONIsReplaced) {
  testing::WriteFile(CertAttemptsPath(), "{\"attempts\": [ {\"name\": ");
  EXPECT_TRUE(LoadCertAttempts().empty());
  testing::WriteFile(CertAttemptsPath(), "{\"attempts\": 7}");
  EXPECT_TRUE(LoadCertAttempts().empty());
  ASSERT_TRUE(RecordCertAttempt("new.example", "bad", At(0)));
  auto list = LoadCertAttempts();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "new.example");
}

TEST_F(Ledger, CapDropsTheOldestCleanRecord) {
  std::vector<CertAttempt> list;
  for (int i = 0; i < 2000; i++) {
    char name[32];
    snprintf(name, sizeof name, "n%04d.example", i);
    // The failing records are the oldest of all: they survive all the same.
    list.push_back(CertAttempt{.Name = name, .Failures = i < 10 ? 2 : 0, .LastAt = At(i < 10 ? i : 100 + i),
                               .LastOutcome = i < 10 ? "failed" : "ok"});
  }
  {
    auto lock = certAttemptLock();
    ASSERT_TRUE(lock);
    ASSERT_TRUE(SaveCertAttempts(list));
  }
  ASSERT_TRUE(RecordCertAttempt("zz.example", "", At(5000)));
  CertAttempts l = Loaded();
  EXPECT_EQ(l.Attempts.size(), 2000u);
  EXPECT_EQ(l.For("n0010.example"), nullptr);  // the clean record with the oldest last_at
  for (int i = 0; i < 10; i++) EXPECT_NE(l.For("n000" + std::to_string(i) + ".example"), nullptr);
  EXPECT_NE(l.For("zz.example"), nullptr);
  EXPECT_NE(l.For("n0011.example"), nullptr);
  EXPECT_EQ(l.Attempts.front().Name, "n0000.example");  // sorted by key again
}

TEST_F(Ledger, TwoProcessesRecordAtOnce) {
  constexpr int kEach = 25;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  const char* who = child == 0 ? "child" : "parent";
  bool ok = true;
  for (int i = 0; i < kEach; i++)
    ok = RecordCertAttempt(std::string(who) + std::to_string(i) + ".example", "", At(i)).has_value() && ok;
  if (child == 0) ::_exit(ok ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(ok);
  CertAttempts l = Loaded();
  EXPECT_EQ(l.Attempts.size(), 2u * kEach);
  for (int i = 0; i < kEach; i++) {
    EXPECT_NE(l.For("child" + std::to_string(i) + ".example"), nullptr) << i;
    EXPECT_NE(l.For("parent" + std::to_string(i) + ".example"), nullptr) << i;
  }
}

}  // namespace
}  // namespace kelvra::state
