// The mail pass's pieces that need no daemon: the imapc file in both
// Dovecot forms and with hostile logins, the imapsync arguments and throttle
// profiles, file names, secret files, the destination count's parser, the
// comparison table and the refusals before any mailbox is touched.
#include "livemig/mail.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.hpp"
#include "livemig/record_testing.hpp"
#include "livemig/vault.hpp"
#include "opreg/failure.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::livemig {
namespace {

TEST(ImapcConf, BothFormsInFull) {
  liveIMAPCredential c{.Host = "imap.example.net", .User = "ann@example.net", .Pass = "pw", .Dest = "ann@shop.test"};
  auto v24 = imapcConf(c, false);
  ASSERT_TRUE(v24);
  EXPECT_EQ(*v24,
            "# Kelvra — generated for one live-migration pass; deleted when it ends.\n"
            "dovecot_config_version = 2.4.0\n"
            "!include /etc/dovecot/dovecot.conf\n\n"
            "imapc_host = \"imap.example.net\"\n"
            "imapc_port = 993\n"
            "imapc_user = \"ann@example.net\"\n"
            "imapc_password = \"pw\"\n"
            "imapc_ssl = imaps\n"
            "ssl_client_require_valid_cert = yes\n"
            "mail_prefetch_count = 20\n");
  auto v23 = imapcConf(c, true);
  ASSERT_TRUE(v23);
  EXPECT_EQ(*v23,
            "# Kelvra — generated for one live-migration pass; deleted when it ends.\n"
            "!include /etc/dovecot/dovecot.conf\n\n"
            "imapc_host = \"imap.example.net\"\n"
            "imapc_port = 993\n"
            "imapc_user = \"ann@example.net\"\n"
            "imapc_password = \"pw\"\n"
            "imapc_ssl = imaps\n"
            "imapc_ssl_verify = yes\n"
            "mail_prefetch_count = 20\n");
}

std::string lineOf(const std::string& text, const std::string& key) {
  size_t at = text.find("\n" + key + " = ");
  if (at == std::string::npos) return "";
  at += key.size() + 4;
  return text.substr(at, text.find('\n', at) - at);
}

TEST(ImapcConf, SecurityAndPorts) {
  struct Case {
    std::string security;
    int64_t port;
    std::string ssl, wantPort, verify;
  } cases[] = {
      {"", 0, "imaps", "993", "yes"},
      {"SSL", 0, "imaps", "993", "yes"},
      {"tls", 0, "imaps", "993", "yes"},
      {"imaps", 1993, "imaps", "1993", "yes"},
      {"SSL-NoVerify", 0, "imaps", "993", "no"},
      {"starttls", 0, "starttls", "143", "yes"},
      {"plain", 0, "no", "143", "no"},
      {"none", 10143, "no", "10143", "no"},
      {"bogus", 0, "no", "143", "no"},
  };
  for (const Case& k : cases) {
    liveIMAPCredential c{.Host = "h", .Port = k.port, .User = "u", .Pass = "p", .Security = k.security};
    for (bool v23 : {false, true}) {
      auto conf = imapcConf(c, v23);
      ASSERT_TRUE(conf);
      EXPECT_EQ(lineOf(*conf, "imapc_ssl"), k.ssl) << k.security;
      EXPECT_EQ(lineOf(*conf, "imapc_port"), k.wantPort) << k.security;
      EXPECT_EQ(lineOf(*conf, v23 ? "imapc_ssl_verify" : "ssl_client_require_valid_cert"), k.verify) << k.security;
    }
  }
}

// A "%" of the login is no variable of Dovecot 2.3's imapc_user; the
// password, which 2.3 takes literally, and the 2.4 form stay as given.
TEST(ImapcConf, PercentSignsOfTheLogin) {
  liveIMAPCredential c{.Host = "h", .User = "50%u%%x@example.net", .Pass = "%u%%", .Dest = "ann@shop.test"};
  struct Case {
    bool v23;
    std::string user;
  } cases[] = {{true, "\"50%%u%%%%x@example.net\""}, {false, "\"50%u%%x@example.net\""}};
  for (const Case& k : cases) {
    auto conf = imapcConf(c, k.v23);
    ASSERT_TRUE(conf);
    EXPECT_EQ(lineOf(*conf, "imapc_user"), k.user) << k.v23;
    EXPECT_EQ(lineOf(*conf, "imapc_password"), "\"%u%%\"") << k.v23;
  }
}

// Whatever a source login holds, it stays one quoted value of its own line.
TEST(ImapcConf, HostileLoginsStayValues) {
  liveIMAPCredential c{.Host = "h", .User = "a\"b", .Pass = "<\\etc\\shadow\" # x", .Dest = "ann@shop.test"};
  auto conf = imapcConf(c, true);
  ASSERT_TRUE(conf);
  EXPECT_EQ(lineOf(*conf, "imapc_user"), "\"a\\\"b\"");
  EXPECT_EQ(lineOf(*conf, "imapc_password"), "\"<\\\\etc\\\\shadow\\\" # x\"");
  for (std::string bad : {std::string("pw\nmail_location = maildir:/etc"), std::string("pw\r"),
                          std::string("p\0w", 3)}) {
    for (int field = 0; field < 3; field++) {
      liveIMAPCredential h = c;
      (field == 0 ? h.Host : field == 1 ? h.User : h.Pass) = bad;
      auto r = imapcConf(h, false);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(),
                "the source login for ann@shop.test holds a line break; it cannot be written into Dovecot's "
                "configuration");
    }
  }
}

TEST(SafeFileName, Table) {
  std::pair<std::string, std::string> cases[] = {
      {"ann@shop.test", "ann@shop.test"},
      {"a b/c\\d:e", "a_b_c_d_e"},
      {"../../etc/x", "____etc_x"},
      {"a...b", "a_.b"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safeFileName(in), want) << in;
}

TEST(ThrottleFor, ProfileThenProvider) {
  struct Case {
    std::string profile, provider, want;
  } cases[] = {
      {"", "Gmail ", "gmail"}, {"", " M365", "m365"}, {"none", "gmail", "none"}, {"GMAIL", "", "gmail"},
      {"m365", "gmail", "m365"}, {"other", "gmail", "gmail"}, {"", "", "none"}, {"x", "y", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(throttleFor(c.profile, c.provider).Name, c.want) << c.profile << "/" << c.provider;
  EXPECT_EQ(throttleFor("m365", "").Args,
            (std::vector<std::string>{"--maxbytespersecond", "1000000", "--maxsize", "36700160", "--nofoldersizes"}));
  EXPECT_TRUE(throttleFor("", "").Note.empty());
}

TEST(ImapsyncArgs, OrderAndSecurity) {
  liveMailJob job{.Cred = {.Host = "imap.gmail.com", .Port = 993, .User = "ann@gmail.com", .Pass = "x",
                           .Security = "ssl", .Provider = "Gmail ", .Dest = "ann@shop.test"},
                  .Pass = "final"};
  auto a = imapsyncArgs(job, throttleFor("", job.Cred.Provider), "/s/.src.pass", "/s/.dst.pass", "ann@shop.test*kvr_sso_0",
                        "/s");
  EXPECT_EQ(a, (std::vector<std::string>{
                   "--host1", "imap.gmail.com", "--user1", "ann@gmail.com", "--passfile1", "/s/.src.pass", "--host2",
                   "127.0.0.1", "--port2", "143", "--user2", "ann@shop.test*kvr_sso_0", "--passfile2", "/s/.dst.pass",
                   "--nossl2", "--notls2", "--automap", "--useheader", "Message-Id", "--addheader",
                   "--no-modulesversion", "--nofoldersizes", "--tmpdir", "/s", "--port1", "993", "--ssl1",
                   "--resyncflags", "--maxbytespersecond", "300000", "--maxbytesafter", "3000000000",
                   "--exitwhenover", "2400000000", "--skipcrossduplicates", "--exclude", "^\\[Gmail\\]$",
                   "--folderlast", "[Gmail]/All Mail"}));
  struct Case {
    std::string security;
    std::vector<std::string> tail;
  } cases[] = {
      {"", {"--ssl1"}},
      {"IMAPS", {"--ssl1"}},
      {"starttls", {"--tls1"}},
      {"ssl-noverify", {"--ssl1", "--sslargs1", "SSL_verify_mode=0"}},
      {"plain", {"--nossl1", "--notls1"}},
  };
  for (const Case& c : cases) {
    liveMailJob j{.Cred = {.Host = "h", .User = "u", .Security = c.security}, .Pass = "delta"};
    auto got = imapsyncArgs(j, throttleFor("none", ""), "s", "d", "l", "t");
    std::vector<std::string> want{"--host1", "h", "--user1", "u", "--passfile1", "s", "--host2", "127.0.0.1",
                                  "--port2", "143", "--user2", "l", "--passfile2", "d", "--nossl2", "--notls2",
                                  "--automap", "--useheader", "Message-Id", "--addheader", "--no-modulesversion",
                                  "--nofoldersizes", "--tmpdir", "t"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(got, want) << c.security;  // no --port1 for 0, no --resyncflags off the final pass
  }
}

TEST(LiveSecretFile, PrivateAndNeverThroughALink) {
  kelvra::testing::TempDir t;
  const std::string victim = t.path() + "/victim";
  kelvra::testing::WriteFile(victim, "keep\n");
  std::filesystem::create_symlink(victim, t.path() + "/.src-a.pass");
  auto p = liveSecretFile(t.path(), "src-a", "s3cret");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, t.path() + "/.src-a.pass");
  struct stat st {};
  ASSERT_EQ(::lstat(p->c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(kelvra::testing::MustRead(*p), "s3cret\n");
  EXPECT_EQ(kelvra::testing::MustRead(victim), "keep\n");
}

TEST(MailboxStatus, ParseAndNumbers) {
  struct Case {
    std::string out;
    int64_t folders, messages, unseen;
  } cases[] = {
      {"mailbox\tmessages\tunseen\nINBOX\t5\t1\nSent\t3\t0\n", 2, 8, 1},
      {"INBOX\t5\t1\nSent\t3\t0\n", 2, 8, 1},  // no header line
      {"\n  INBOX\t7\t2  \n\nshort\tline\n", 1, 7, 2},
      {"INBOX\t4\t1\nJunk\tx\ty\n", 2, 4, 1},  // a field that does not parse adds 0
      {"Old Mail\tmessages\t0\n", 0, 0, 0},     // a first line without a number is the header
      {"", 0, 0, 0},
  };
  for (const Case& c : cases) {
    mailTotals t = parseMailboxStatus(c.out);
    EXPECT_EQ(t.folders, c.folders) << c.out;
    EXPECT_EQ(t.messages, c.messages) << c.out;
    EXPECT_EQ(t.unseen, c.unseen) << c.out;
  }
  for (auto [s, want] : {std::pair{"12", true}, {" 12 ", true}, {"-3", true}, {"", false}, {"1x", false},
                         {"9223372036854775807", true}, {"9223372036854775808", false}})
    EXPECT_EQ(isNumeric(s), want) << s;
}

TEST(CompareMailCounts, Table) {
  const mailTotals src{.folders = 2, .messages = 10, .unseen = 2};
  struct Case {
    mailTotals s, d;
    std::string status, detail;
  } cases[] = {
      {src, {.messages = 10, .unseen = 2}, "OK", "10 message(s), 2 unread — counts and flags match"},
      {src, {.messages = 10, .unseen = 3}, "WARN",
       "10 message(s) arrived, but 3 unread here against 2 on the source; a --pass final run re-converges the flags"},
      {src, {.messages = 9, .unseen = 2}, "FAIL", "9 of 10 message(s) arrived"},
      {src, {.messages = 12, .unseen = 2}, "WARN",
       "12 message(s) here against 10 on the source — mail that was already in this mailbox, or a duplicate"},
      {{}, {.messages = 3}, "WARN",
       "the source mailbox is empty, so this pass proves nothing — check the source credentials point at the right "
       "account"},
  };
  for (const Case& c : cases) {
    auto [status, detail] = compareMailCounts(c.s, c.d);
    EXPECT_EQ(status, c.status) << c.detail;
    EXPECT_EQ(detail, c.detail);
  }
}

// The refusals that come before any mailbox is looked at.
TEST(SyncMail, RefusedWithoutMatchingCredentials) {
  kelvra::testing::ScopedRoot root;
  ASSERT_TRUE((state::Account{.Username = "web1", .Type = "user", .State = "active"}.Save()));
  auto m = CreateLiveMigration("web1");
  ASSERT_TRUE(m);
  liveCredentials c;
  c.IMAP = {{.Host = "h", .User = "u", .Pass = "p", .Dest = "Ann@Shop.test"}};
  ASSERT_TRUE(sealCredentials(m->ID, c));
  auto run = [&](std::string mailbox, liveCredentials* replace) {
    return runStep(nullptr, m->ID, "mail", "mail", "initial", "",
                   [&](stepLog& log, LiveMigration& mig, const state::Account& a, liveCredentials& creds,
                       LiveStepResult& r) -> base::Error {
                     if (replace) creds = *replace;
                     return syncMail(log, mig, a, creds, r, mailbox, "initial", "auto", "", "",
                                     base::Duration(base::Duration::Second), false);
                   });
  };
  auto [r1, e1] = run("bob@shop.test", nullptr);
  ASSERT_EQ(failureCode(e1), "not_found");
  EXPECT_EQ(base::As<opreg::Failure>(e1)->Field, "mailbox");
  EXPECT_EQ(base::As<opreg::Failure>(e1)->Message,
            "this migration has no source credentials for bob@shop.test; add them with `kelvctl migrate source add "
            "web1 --id " + m->ID + "` and the credentials as JSON on standard input");
  liveCredentials none;
  auto [r2, e2] = run("", &none);
  EXPECT_EQ(failureCode(e2), "no_credentials");
  EXPECT_EQ(e2.Message(), "this migration has no IMAP credentials, so there is no mail to move");
}

}  // namespace
}  // namespace kelvra::livemig
